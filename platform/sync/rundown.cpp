// Rundown protection.
//
// The word counts holders in steps of two; bit 0 says the run-down has begun (or completed), after
// which acquisition fails until the protection is re-initialised. The owner waiting for the
// holders to drain sleeps on the word's parking spot; the release that drops the last hold of an
// active run-down wakes it.
#include <oxkrnl/sync.h>

#include "core/verifier.h"
#include "sync/lock_order.h"
#include "sync/sync_room.h"

namespace oxk {
namespace {

constexpr ULONG_PTR kRundownActive = 1;
constexpr ULONG_PTR kRundownUnit = 2;

std::atomic_ref<ULONG_PTR> RundownWord(PEX_RUNDOWN_REF ref) {
  return std::atomic_ref<ULONG_PTR>(*const_cast<ULONG_PTR*>(&ref->Count));
}

BOOLEAN Acquire(PEX_RUNDOWN_REF ref, ULONG count, const char* routine) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, routine);
  auto word = RundownWord(ref);
  ULONG_PTR step = ULONG_PTR{count} * kRundownUnit;
  ULONG_PTR value = word.load(std::memory_order_relaxed);
  for (;;) {
    if (value & kRundownActive) return FALSE;
    if (word.compare_exchange_weak(value, value + step, std::memory_order_acquire, std::memory_order_relaxed))
      return TRUE;
  }
}

void Release(PEX_RUNDOWN_REF ref, ULONG count, const char* routine) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, routine);
  auto word = RundownWord(ref);
  ULONG_PTR step = ULONG_PTR{count} * kRundownUnit;
  ULONG_PTR value = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((value & ~kRundownActive) < step)
      BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierRundownOverRelease, reinterpret_cast<ULONG_PTR>(ref),
                    value, count, routine);
    if (word.compare_exchange_weak(value, value - step, std::memory_order_seq_cst, std::memory_order_relaxed)) break;
  }
  if (value - step == kRundownActive) Unpark(ref);
}

void VerifyNotHeld(PEX_RUNDOWN_REF ref, const char* routine) {
  ULONG_PTR value = RundownWord(ref).load(std::memory_order_acquire);
  if ((value & ~kRundownActive) != 0)
    BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierRundownStillHeld, reinterpret_cast<ULONG_PTR>(ref), value,
                  0, routine);
}

}  // namespace
}  // namespace oxk

NTKERNELAPI void ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef) {
  oxk::RundownWord(RunRef).store(0, std::memory_order_release);
  if (oxk::LockValidationOn()) oxk::LockInitialized(RunRef, oxk::LockKind::kRundown, __builtin_return_address(0));
}

NTKERNELAPI void ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef) {
  oxk::VerifyNotHeld(RunRef, "ExReInitializeRundownProtection");
  oxk::RundownWord(RunRef).store(0, std::memory_order_release);
}

NTKERNELAPI BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef) {
  return oxk::Acquire(RunRef, 1, "ExAcquireRundownProtection");
}

NTKERNELAPI BOOLEAN ExAcquireRundownProtectionEx(PEX_RUNDOWN_REF RunRef, ULONG Count) {
  return oxk::Acquire(RunRef, Count, "ExAcquireRundownProtectionEx");
}

NTKERNELAPI void ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef) {
  oxk::Release(RunRef, 1, "ExReleaseRundownProtection");
}

NTKERNELAPI void ExReleaseRundownProtectionEx(PEX_RUNDOWN_REF RunRef, ULONG Count) {
  oxk::Release(RunRef, Count, "ExReleaseRundownProtectionEx");
}

NTKERNELAPI void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "ExWaitForRundownProtectionRelease");
  if (oxk::LockValidationOn())
    oxk::WaitBeginning(RunRef, oxk::LockKind::kRundown, __builtin_return_address(0), "ExWaitForRundownProtectionRelease");
  auto word = oxk::RundownWord(RunRef);
  word.fetch_or(oxk::kRundownActive, std::memory_order_seq_cst);
  auto holders = [&] { return (word.load(std::memory_order_seq_cst) & ~oxk::kRundownActive) != 0; };
  while (holders()) oxk::ParkIf(RunRef, holders);
}

NTKERNELAPI void ExRundownCompleted(PEX_RUNDOWN_REF RunRef) {
  oxk::VerifyNotHeld(RunRef, "ExRundownCompleted");
  oxk::RundownWord(RunRef).store(oxk::kRundownActive, std::memory_order_release);
}
