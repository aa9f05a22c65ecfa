// Cache-aware rundown protection.
//
// One word per processor, each on a cache line of its own, counts that processor's holds in steps
// of two; bit 0 of every word says the run-down has begun. A hold is taken on the current
// processor's word and given back on the word of the processor that releases it, so a single
// word may count below zero: only the sum over all words is the number of holders, and it is
// taken modulo the word size. The waiter marks every word, after which no hold can be taken, and
// sleeps until the sum is zero; a release on a marked word wakes it to look again.
#include <oxkrnl/memory.h>
#include <oxkrnl/sync.h>
#include <oxkrnl/system.h>

#include <atomic>
#include <cstddef>

#include "core/verifier.h"
#include "sync/sync_room.h"

struct _EX_RUNDOWN_REF_CACHE_AWARE {
  ULONG Slots;
  BOOLEAN Allocated;  // from ExAllocateCacheAwareRundownProtection
};

namespace oxk {
namespace {

constexpr ULONG_PTR kActive = 1;
constexpr ULONG_PTR kUnit = 2;
constexpr SIZE_T kLine = 64;

ULONG ProcessorSlots() {
  ULONG count = KeQueryActiveProcessorCount(nullptr);
  return count == 0 ? 1 : count;
}

std::atomic_ref<ULONG_PTR> Slot(PEX_RUNDOWN_REF_CACHE_AWARE ref, ULONG index) {
  auto* base = reinterpret_cast<UCHAR*>(ref) + kLine * (index + 1);
  return std::atomic_ref<ULONG_PTR>(*reinterpret_cast<ULONG_PTR*>(base));
}

std::atomic_ref<ULONG_PTR> CurrentSlot(PEX_RUNDOWN_REF_CACHE_AWARE ref) {
  return Slot(ref, KeGetCurrentProcessorNumber() % ref->Slots);
}

ULONG_PTR Holders(PEX_RUNDOWN_REF_CACHE_AWARE ref) {
  ULONG_PTR sum = 0;
  for (ULONG i = 0; i < ref->Slots; ++i) sum += Slot(ref, i).load(std::memory_order_seq_cst) & ~kActive;
  return sum;
}

void SetAll(PEX_RUNDOWN_REF_CACHE_AWARE ref, ULONG_PTR value) {
  for (ULONG i = 0; i < ref->Slots; ++i) Slot(ref, i).store(value, std::memory_order_release);
}

void VerifyNoHolders(PEX_RUNDOWN_REF_CACHE_AWARE ref, const char* routine) {
  ULONG_PTR holders = Holders(ref);
  if (holders != 0)
    BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierRundownStillHeld, reinterpret_cast<ULONG_PTR>(ref),
                  holders, 0, routine);
}

}  // namespace
}  // namespace oxk

NTKERNELAPI SIZE_T ExSizeOfRundownProtectionCacheAware(void) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "ExSizeOfRundownProtectionCacheAware");
  return oxk::kLine * (oxk::ProcessorSlots() + 1);
}

NTKERNELAPI void ExInitializeRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware,
                                                         SIZE_T RunRefSize) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "ExInitializeRundownProtectionCacheAware");
  // A smaller block holds fewer processor words; the holds of the others share them.
  SIZE_T slots = RunRefSize / oxk::kLine;
  slots = slots > 1 ? slots - 1 : 1;
  if (slots > oxk::ProcessorSlots()) slots = oxk::ProcessorSlots();
  RunRefCacheAware->Slots = static_cast<ULONG>(slots);
  RunRefCacheAware->Allocated = FALSE;
  oxk::SetAll(RunRefCacheAware, 0);
}

NTKERNELAPI PEX_RUNDOWN_REF_CACHE_AWARE ExAllocateCacheAwareRundownProtection(POOL_TYPE PoolType, ULONG PoolTag) {
  SIZE_T size = ExSizeOfRundownProtectionCacheAware();
  auto* ref = static_cast<PEX_RUNDOWN_REF_CACHE_AWARE>(ExAllocatePoolWithTag(PoolType, size, PoolTag));
  if (ref == nullptr) return nullptr;
  ExInitializeRundownProtectionCacheAware(ref, size);
  ref->Allocated = TRUE;
  return ref;
}

NTKERNELAPI void ExFreeCacheAwareRundownProtection(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware) {
  oxk::VerifyNoHolders(RunRefCacheAware, "ExFreeCacheAwareRundownProtection");
  if (RunRefCacheAware->Allocated) ExFreePool(RunRefCacheAware);
}

NTKERNELAPI BOOLEAN ExAcquireRundownProtectionCacheAwareEx(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware, ULONG Count) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "ExAcquireRundownProtectionCacheAwareEx");
  auto word = oxk::CurrentSlot(RunRefCacheAware);
  ULONG_PTR step = ULONG_PTR{Count} * oxk::kUnit;
  ULONG_PTR value = word.load(std::memory_order_relaxed);
  for (;;) {
    if (value & oxk::kActive) return FALSE;
    if (word.compare_exchange_weak(value, value + step, std::memory_order_seq_cst, std::memory_order_relaxed))
      return TRUE;
  }
}

NTKERNELAPI BOOLEAN ExAcquireRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware) {
  return ExAcquireRundownProtectionCacheAwareEx(RunRefCacheAware, 1);
}

NTKERNELAPI void ExReleaseRundownProtectionCacheAwareEx(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware, ULONG Count) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "ExReleaseRundownProtectionCacheAwareEx");
  ULONG_PTR after =
      oxk::CurrentSlot(RunRefCacheAware).fetch_sub(ULONG_PTR{Count} * oxk::kUnit, std::memory_order_seq_cst);
  if (after & oxk::kActive) oxk::Unpark(RunRefCacheAware);
}

NTKERNELAPI void ExReleaseRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware) {
  ExReleaseRundownProtectionCacheAwareEx(RunRefCacheAware, 1);
}

NTKERNELAPI void ExWaitForRundownProtectionReleaseCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "ExWaitForRundownProtectionReleaseCacheAware");
  for (ULONG i = 0; i < RunRefCacheAware->Slots; ++i) {
    oxk::Slot(RunRefCacheAware, i).fetch_or(oxk::kActive, std::memory_order_seq_cst);
  }
  auto held = [&] { return oxk::Holders(RunRefCacheAware) != 0; };
  while (held()) oxk::ParkIf(RunRefCacheAware, held);
}

NTKERNELAPI void ExRundownCompletedCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware) {
  oxk::VerifyNoHolders(RunRefCacheAware, "ExRundownCompletedCacheAware");
  oxk::SetAll(RunRefCacheAware, oxk::kActive);
}

NTKERNELAPI void ExReInitializeRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware) {
  oxk::VerifyNoHolders(RunRefCacheAware, "ExReInitializeRundownProtectionCacheAware");
  oxk::SetAll(RunRefCacheAware, 0);
}
