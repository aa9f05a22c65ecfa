// Lookaside lists: a lock-free cache of fixed-size entries in front of pool (or of the owner's
// allocate and free routines).
//
// An entry freed to the list is cached while the list holds fewer than its depth, bounded again by
// the machine's depth limit; otherwise it goes back through the free routine. The limit is 0 under
// AddressSanitizer so that every free reaches pool, where a use after free is caught. Statistics
// are counted with relaxed atomic increments: they are exact, but not ordered with the list.
#include <oxkrnl/machine_memory.h>
#include <oxkrnl/memory.h>

#include <algorithm>
#include <atomic>

#include "core/verifier.h"
#include "memory/memory_room.h"

namespace oxk {
namespace {

constexpr ULONG kLookasideMagic = 0x4B4F4F4C;  // "LOOK"
// The depth a list gets when its owner passes 0, as the kernel documents callers should.
constexpr USHORT kDefaultDepth = 256;
constexpr ULONG kPoolNxAllocation = 0x200;
constexpr ULONG kKnownExFlags = EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL | EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE;
constexpr NTSTATUS kStatusInvalidParameter5 = OX_STATUS(0xC00000F3);

#if defined(OXK_ASAN)
constexpr unsigned kDefaultDepthLimit = 0;
#else
constexpr unsigned kDefaultDepthLimit = ~0u;
#endif
std::atomic<unsigned> gDepthLimit{kDefaultDepthLimit};

void CountOne(ULONG& field) { std::atomic_ref<ULONG>(field).fetch_add(1, std::memory_order_relaxed); }

void VerifyList(PLOOKASIDE_LIST_EX list, const char* routine) {
  if (list == nullptr) BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierLookasideNotInitialized, 0, 0, 0, routine);
  ULONG magic = std::atomic_ref<ULONG>(list->Magic).load(std::memory_order_acquire);
  if (magic != kLookasideMagic)
    BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierLookasideNotInitialized,
                  reinterpret_cast<ULONG_PTR>(list), magic, 0, routine);
  VerifyIrqlAtMost((list->Type & 1) ? APC_LEVEL : DISPATCH_LEVEL, routine);
}

void InitializeList(PLOOKASIDE_LIST_EX list, PALLOCATE_FUNCTION_EX allocateEx, PFREE_FUNCTION_EX freeEx,
                    PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free, POOL_TYPE type, ULONG flags, SIZE_T size,
                    ULONG tag, USHORT depth) {
  InitializeSListHead(&list->ListHead);
  list->Depth = depth != 0 ? depth : kDefaultDepth;
  list->MaximumDepth = list->Depth;
  list->TotalAllocates = 0;
  list->AllocateMisses = 0;
  list->TotalFrees = 0;
  list->FreeMisses = 0;
  list->Type = type;
  list->Tag = tag;
  // Every entry has to hold the list link while it is cached.
  list->Size = static_cast<ULONG>(std::max<SIZE_T>(size, sizeof(SLIST_ENTRY)));
  list->AllocateEx = allocateEx;
  list->FreeEx = freeEx;
  list->Allocate = allocate;
  list->Free = free;
  list->Flags = flags;
  std::atomic_ref<ULONG>(list->Magic).store(kLookasideMagic, std::memory_order_release);
}

void ReleaseEntry(PLOOKASIDE_LIST_EX list, PVOID entry) {
  if (list->FreeEx) return list->FreeEx(entry, list);
  if (list->Free) return list->Free(entry);
  ExFreePoolWithTag(entry, list->Tag);
}

PVOID AllocateEntry(PLOOKASIDE_LIST_EX list, const char* routine) {
  VerifyList(list, routine);
  CountOne(list->TotalAllocates);
  if (PSLIST_ENTRY cached = ExpInterlockedPopEntrySList(&list->ListHead)) return cached;
  CountOne(list->AllocateMisses);
  PVOID entry;
  if (list->AllocateEx) {
    entry = list->AllocateEx(list->Type, list->Size, list->Tag, list);
  } else if (list->Allocate) {
    entry = list->Allocate(list->Type, list->Size, list->Tag);
  } else {
    entry = ExAllocatePoolWithTag(list->Type, list->Size, list->Tag);
  }
  // A raised status with no handler to catch it is what the kernel stops with.
  if (entry == nullptr && (list->Flags & EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL))
    BugCheckNamed(kKmodeExceptionNotHandled, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES), 0, 0, 0, routine);
  return entry;
}

void FreeEntry(PLOOKASIDE_LIST_EX list, PVOID entry, const char* routine) {
  VerifyList(list, routine);
  CountOne(list->TotalFrees);
  unsigned limit = std::min<unsigned>(list->Depth, gDepthLimit.load(std::memory_order_relaxed));
  if (limit != 0 &&
      PushEntrySListBelowDepth(&list->ListHead, static_cast<PSLIST_ENTRY>(entry), static_cast<USHORT>(limit)))
    return;
  CountOne(list->FreeMisses);
  ReleaseEntry(list, entry);
}

void DeleteList(PLOOKASIDE_LIST_EX list, const char* routine) {
  VerifyList(list, routine);
  PSLIST_ENTRY entry = ExpInterlockedFlushSList(&list->ListHead);
  while (entry != nullptr) {
    PSLIST_ENTRY next = entry->Next;
    ReleaseEntry(list, entry);
    entry = next;
  }
  std::atomic_ref<ULONG>(list->Magic).store(0, std::memory_order_release);
}

}  // namespace

void LookasideBoot() { gDepthLimit.store(kDefaultDepthLimit, std::memory_order_relaxed); }

}  // namespace oxk

NTKERNELAPI NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                                 PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags,
                                                 SIZE_T Size, ULONG Tag, USHORT Depth) {
  if (Lookaside == nullptr) return STATUS_INVALID_PARAMETER_1;
  if ((Flags & ~oxk::kKnownExFlags) != 0 || Flags == oxk::kKnownExFlags) return oxk::kStatusInvalidParameter5;
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "ExInitializeLookasideListEx");
  oxk::InitializeList(Lookaside, Allocate, Free, nullptr, nullptr, PoolType, Flags, Size, Tag, Depth);
  return STATUS_SUCCESS;
}

NTKERNELAPI void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
  oxk::DeleteList(Lookaside, "ExDeleteLookasideListEx");
}

NTKERNELAPI PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
  return oxk::AllocateEntry(Lookaside, "ExAllocateFromLookasideListEx");
}

NTKERNELAPI void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry) {
  oxk::FreeEntry(Lookaside, Entry, "ExFreeToLookasideListEx");
}

NTKERNELAPI void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                 PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                 USHORT Depth) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "ExInitializeNPagedLookasideList");
  POOL_TYPE type = (Flags & oxk::kPoolNxAllocation) ? NonPagedPoolNx : NonPagedPool;
  oxk::InitializeList(Lookaside, nullptr, nullptr, Allocate, Free, type, Flags, Size, Tag, Depth);
}

NTKERNELAPI void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  oxk::DeleteList(Lookaside, "ExDeleteNPagedLookasideList");
}

NTKERNELAPI PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  return oxk::AllocateEntry(Lookaside, "ExAllocateFromNPagedLookasideList");
}

NTKERNELAPI void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
  oxk::FreeEntry(Lookaside, Entry, "ExFreeToNPagedLookasideList");
}

NTKERNELAPI void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                USHORT Depth) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "ExInitializePagedLookasideList");
  oxk::InitializeList(Lookaside, nullptr, nullptr, Allocate, Free, PagedPool, Flags, Size, Tag, Depth);
}

NTKERNELAPI void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
  oxk::DeleteList(Lookaside, "ExDeletePagedLookasideList");
}

NTKERNELAPI PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
  return oxk::AllocateEntry(Lookaside, "ExAllocateFromPagedLookasideList");
}

NTKERNELAPI void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
  oxk::FreeEntry(Lookaside, Entry, "ExFreeToPagedLookasideList");
}

namespace oxm {

void SetLookasideDepthLimit(unsigned limit) { oxk::gDepthLimit.store(limit, std::memory_order_relaxed); }

}  // namespace oxm
