// Lock-free singly linked lists (SLIST_HEADER) and RtlCompareMemory.
//
// The header is updated only with a 16-byte compare-and-swap of both words: the first entry, and
// the depth (low 16 bits) with a sequence number above it that every update advances, so a header
// that returns to an earlier first entry still compares different (no ABA).
//
// Pushing and flushing never wait. Popping has to read the first entry's Next before it can swing
// the header, and by then another popper could have taken that entry and its owner freed it. So
// poppers serialise on bit 0 of the header's first-entry word (entries are 16-byte aligned, so the
// bit is otherwise zero): the holder of the bit is the only thread that may remove entries, which
// keeps the first entry alive while it reads Next, and its final compare-and-swap clears the bit.
// Pushes carry the bit over, and a flush that finds a pop in progress waits for it, as another
// popper does; the bit is held for a handful of instructions. Nothing ever reads an entry that has
// left the list.
#include <oxkrnl/memory.h>

#include <thread>

#include "core/verifier.h"
#include "memory/memory_room.h"

namespace oxk {
namespace {

using Word128 = unsigned __int128;

constexpr ULONG64 kPopBit = 1;
constexpr ULONG64 kDepthMask = 0xFFFF;
constexpr ULONG64 kSequenceStep = ULONG64{1} << 16;

struct HeaderValue {
  ULONG64 first;  // entry address, with kPopBit while a pop is in progress
  ULONG64 depthAndSequence;
};

HeaderValue LoadHeader(PSLIST_HEADER head) {
  // The two halves are read separately; a torn pair never matches the compare-and-swap that follows.
  HeaderValue value;
  value.first = __atomic_load_n(&head->s.Alignment, __ATOMIC_ACQUIRE);
  value.depthAndSequence = __atomic_load_n(&head->s.Region, __ATOMIC_ACQUIRE);
  return value;
}

Word128 Pack(HeaderValue v) { return (static_cast<Word128>(v.depthAndSequence) << 64) | v.first; }

bool SwapHeader(PSLIST_HEADER head, HeaderValue expected, HeaderValue desired) {
  return __sync_bool_compare_and_swap(reinterpret_cast<Word128*>(head), Pack(expected), Pack(desired));
}

ULONG64 NextDepthAndSequence(ULONG64 current, int depthChange) {
  ULONG64 depth = (current + static_cast<ULONG64>(static_cast<int64_t>(depthChange))) & kDepthMask;
  return ((current & ~kDepthMask) + kSequenceStep) | depth;
}

// Waits for a pop in progress to finish: it is a few instructions long, so spin (reading only)
// with growing pauses, and yield only if the popper seems to have lost its processor.
void WaitForPopper(PSLIST_HEADER head, unsigned& spins) {
  while (__atomic_load_n(&head->s.Alignment, __ATOMIC_RELAXED) & kPopBit) {
    if (++spins > 2048) {
      std::this_thread::yield();
      continue;
    }
    for (unsigned i = 0, n = spins < 32 ? spins : 32; i < n; ++i) __builtin_ia32_pause();
  }
}

void VerifyEntryAlignment(PSLIST_ENTRY entry, const char* routine) {
  if (entry == nullptr || (reinterpret_cast<ULONG_PTR>(entry) & 15) != 0)
    BugCheckNamed(KERNEL_SECURITY_CHECK_FAILURE, kFastFailInvalidArg, reinterpret_cast<ULONG_PTR>(entry), 0, 0,
                  routine);
}

// Pushes entry; with a limit, only while the depth is below it. Returns whether it was pushed and,
// in previous, the former first entry.
bool Push(PSLIST_HEADER head, PSLIST_ENTRY entry, unsigned limit, PSLIST_ENTRY* previous) {
  for (;;) {
    HeaderValue old = LoadHeader(head);
    if ((old.depthAndSequence & kDepthMask) >= limit) return false;
    PSLIST_ENTRY first = reinterpret_cast<PSLIST_ENTRY>(old.first & ~kPopBit);
    __atomic_store_n(&entry->Next, first, __ATOMIC_RELAXED);
    HeaderValue desired{reinterpret_cast<ULONG64>(entry) | (old.first & kPopBit),
                        NextDepthAndSequence(old.depthAndSequence, +1)};
    if (SwapHeader(head, old, desired)) {
      *previous = first;
      return true;
    }
  }
}

}  // namespace

bool PushEntrySListBelowDepth(PSLIST_HEADER head, PSLIST_ENTRY entry, USHORT limit) {
  VerifyEntryAlignment(entry, "ExFreeToLookasideListEx");
  PSLIST_ENTRY previous;
  return Push(head, entry, limit, &previous);
}

}  // namespace oxk

NTKERNELAPI void InitializeSListHead(PSLIST_HEADER ListHead) {
  __atomic_store_n(&ListHead->s.Alignment, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&ListHead->s.Region, 0, __ATOMIC_RELEASE);
}

NTKERNELAPI PSLIST_ENTRY ExpInterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
  oxk::VerifyEntryAlignment(ListEntry, "ExpInterlockedPushEntrySList");
  PSLIST_ENTRY previous = nullptr;
  oxk::Push(ListHead, ListEntry, ~0u, &previous);
  return previous;
}

NTKERNELAPI PSLIST_ENTRY ExpInterlockedPopEntrySList(PSLIST_HEADER ListHead) {
  using namespace oxk;
  // Take the pop bit; an empty list needs no bit.
  unsigned spins = 0;
  for (;;) {
    HeaderValue old = LoadHeader(ListHead);
    if ((old.first & ~kPopBit) == 0) return nullptr;
    if (old.first & kPopBit) {
      WaitForPopper(ListHead, spins);
      continue;
    }
    if (SwapHeader(ListHead, old, {old.first | kPopBit, old.depthAndSequence})) break;
  }
  // Only this thread removes entries now, so the first entry stays in the list (pushes may put new
  // ones in front of it) and its Next can be read. The swap that removes it clears the bit.
  for (;;) {
    HeaderValue old = LoadHeader(ListHead);
    auto* first = reinterpret_cast<PSLIST_ENTRY>(old.first & ~kPopBit);
    PSLIST_ENTRY next = __atomic_load_n(&first->Next, __ATOMIC_RELAXED);
    HeaderValue desired{reinterpret_cast<ULONG64>(next), NextDepthAndSequence(old.depthAndSequence, -1)};
    if (SwapHeader(ListHead, old, desired)) return first;
  }
}

NTKERNELAPI PSLIST_ENTRY ExpInterlockedFlushSList(PSLIST_HEADER ListHead) {
  using namespace oxk;
  unsigned spins = 0;
  for (;;) {
    HeaderValue old = LoadHeader(ListHead);
    if (old.first == 0) return nullptr;
    if (old.first & kPopBit) {
      WaitForPopper(ListHead, spins);
      continue;
    }
    HeaderValue desired{0, (old.depthAndSequence & ~kDepthMask) + kSequenceStep};
    if (SwapHeader(ListHead, old, desired)) return reinterpret_cast<PSLIST_ENTRY>(old.first);
  }
}

NTKERNELAPI USHORT ExQueryDepthSList(PSLIST_HEADER ListHead) {
  return static_cast<USHORT>(__atomic_load_n(&ListHead->s.Region, __ATOMIC_RELAXED) & oxk::kDepthMask);
}

NTKERNELAPI SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
  auto* a = static_cast<const unsigned char*>(Source1);
  auto* b = static_cast<const unsigned char*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}
