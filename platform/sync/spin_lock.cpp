// Classic spin locks (KSPIN_LOCK) and executive shared spin locks (EX_SPIN_LOCK).
//
// A KSPIN_LOCK word holds its owner's lock id while held, so that acquiring a lock the thread
// already owns (a certain deadlock) and releasing one it does not own stop the machine.
//
// An EX_SPIN_LOCK word is: bit 31, a writer has claimed the lock (it owns it once the readers have
// drained); bit 30, the lock is reader biased (sync_room.h); bits 0-29, readers holding it through
// the word. A claimed writer bit turns new readers away, so a stream of readers cannot starve a
// writer. While the bias is set, readers hold the lock in their reader slots and never write the
// word.
#include <oxkrnl/sync.h>

#include "core/verifier.h"
#include "sync/lock_order.h"
#include "sync/sync_room.h"

namespace oxk {
namespace {

constexpr ULONG kExWriter = 0x80000000u;
constexpr ULONG kExBias = 0x40000000u;
constexpr ULONG kExReaders = 0x3FFFFFFFu;

std::atomic_ref<ULONG> ExWord(PEX_SPIN_LOCK lock) {
  return std::atomic_ref<ULONG>(*reinterpret_cast<ULONG*>(const_cast<LONG*>(&lock->Value)));
}

std::atomic_ref<ULONG_PTR> KWord(PKSPIN_LOCK lock) { return std::atomic_ref<ULONG_PTR>(*lock); }

// ---------------------------------------------------------------------------------------------
// KSPIN_LOCK

void AcquireKSpinLock(PKSPIN_LOCK lock, const char* routine) {
  auto word = KWord(lock);
  ULONG_PTR me = ThisThreadLockId();
  unsigned spins = 0;
  for (;;) {
    ULONG_PTR owner = word.load(std::memory_order_relaxed);
    if (owner == 0) {
      if (word.compare_exchange_weak(owner, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    if (owner == me) BugCheckNamed(kSpinLockAlreadyOwned, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0, routine);
    SpinBackoff(spins);
  }
}

void ReleaseKSpinLock(PKSPIN_LOCK lock, const char* routine) {
  auto word = KWord(lock);
  ULONG_PTR me = ThisThreadLockId();
  if (!word.compare_exchange_strong(me, 0, std::memory_order_release, std::memory_order_relaxed))
    BugCheckNamed(kSpinLockNotOwned, reinterpret_cast<ULONG_PTR>(lock), me, 0, 0, routine);
}

// ---------------------------------------------------------------------------------------------
// EX_SPIN_LOCK

// A reader that took the lock through its word sets the bias again once the row allows it.
void RestoreExBias(PEX_SPIN_LOCK lock) {
  auto word = ExWord(lock);
  ULONG value = word.load(std::memory_order_relaxed);
  if ((value & (kExBias | kExWriter)) != 0 || !BiasAllowed(lock)) return;
  word.compare_exchange_strong(value, value | kExBias, std::memory_order_relaxed, std::memory_order_relaxed);
}

void AcquireExShared(PEX_SPIN_LOCK lock) {
  auto word = ExWord(lock);
  if (word.load(std::memory_order_relaxed) & kExBias) {
    if (ReaderSlot* slot = PublishReader(lock)) {
      if (word.load(std::memory_order_seq_cst) & kExBias) return;
      // Step aside to the word. If a thread of the same column released through this slot in
      // the meantime, its hold on the word became this thread's, and the lock is held.
      const void* expected = lock;
      if (!slot->lock.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) return;
    }
  }
  unsigned spins = 0;
  ULONG value = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((value & kExWriter) == 0) {
      if (word.compare_exchange_weak(value, value + 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
      continue;
    }
    SpinBackoff(spins);
    value = word.load(std::memory_order_relaxed);
  }
  RestoreExBias(lock);
}

void ReleaseExShared(PEX_SPIN_LOCK lock, const char* routine) {
  if (RetractReader(lock)) return;
  auto word = ExWord(lock);
  ULONG value = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((value & kExReaders) == 0)
      BugCheckNamed(kSpinLockNotOwned, reinterpret_cast<ULONG_PTR>(lock), value, 0, 0, routine);
    if (word.compare_exchange_weak(value, value - 1, std::memory_order_release, std::memory_order_relaxed)) return;
  }
}

// Claims the writer bit (clearing the bias); returns the word as it was before the claim.
ULONG ClaimExWriter(PEX_SPIN_LOCK lock) {
  auto word = ExWord(lock);
  unsigned spins = 0;
  ULONG value = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((value & kExWriter) == 0) {
      if (word.compare_exchange_weak(value, (value | kExWriter) & ~kExBias, std::memory_order_seq_cst,
                                     std::memory_order_relaxed))
        return value;
      continue;
    }
    SpinBackoff(spins);
    value = word.load(std::memory_order_relaxed);
  }
}

void AcquireExExclusive(PEX_SPIN_LOCK lock) {
  ULONG before = ClaimExWriter(lock);
  if (before & kExBias) {
    DrainSlotReaders(lock, [spins = 0u](ReaderSlot&) mutable { SpinBackoff(spins); });
  }
  auto word = ExWord(lock);
  unsigned spins = 0;
  while (word.load(std::memory_order_acquire) & kExReaders) SpinBackoff(spins);
}

void ReleaseExExclusive(PEX_SPIN_LOCK lock, const char* routine) {
  auto word = ExWord(lock);
  ULONG value = word.load(std::memory_order_relaxed);
  if ((value & kExWriter) == 0 || (value & kExReaders) != 0)
    BugCheckNamed(kSpinLockNotOwned, reinterpret_cast<ULONG_PTR>(lock), value, 0, 0, routine);
  word.fetch_and(~kExWriter, std::memory_order_release);
}

// Converts the caller's shared hold to exclusive when it is the only holder. The writer bit is
// claimed first so that no reader can arrive while the holders are counted; a reader that is only
// passing through its slot can make the count look larger, which at worst fails the attempt.
LONG TryConvertExShared(PEX_SPIN_LOCK lock) {
  auto word = ExWord(lock);
  ULONG before = word.load(std::memory_order_relaxed);
  for (;;) {
    if (before & kExWriter) return FALSE;
    if (word.compare_exchange_weak(before, (before | kExWriter) & ~kExBias, std::memory_order_seq_cst,
                                   std::memory_order_relaxed))
      break;
  }
  ULONG wordReaders = word.load(std::memory_order_seq_cst) & kExReaders;
  unsigned slotReaders = CountSlotReaders(lock);
  if (wordReaders + slotReaders == 1) {
    if (wordReaders == 1) {
      word.fetch_sub(1, std::memory_order_relaxed);
      return TRUE;
    }
    // The only holder is the caller, in its own column's slot.
    if (RetractReader(lock)) return TRUE;
  }
  // Give the claim back in one step, bias included: other readers may still hold the lock through
  // their slots, and a writer that found the bias clear would not wait for them.
  word.fetch_xor(kExWriter | (before & kExBias), std::memory_order_release);
  return FALSE;
}

}  // namespace
}  // namespace oxk

// Each acquire checks the IRQL before raising it, so that the STOP line names the routine the
// caller used; each release checks that the caller still runs at DISPATCH_LEVEL. The lock-order
// validator sees each acquisition before it can spin, so that an order that can deadlock is
// reported rather than waited out.

NTKERNELAPI void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  oxk::KWord(SpinLock).store(0, std::memory_order_relaxed);
  if (oxk::LockValidationOn()) oxk::LockInitialized(SpinLock, oxk::LockKind::kSpinLock, __builtin_return_address(0));
}

NTKERNELAPI void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
  if (oxk::LockValidationOn())
    oxk::LockAcquiring(SpinLock, oxk::LockKind::kSpinLock, false, __builtin_return_address(0), "KeAcquireSpinLock");
  KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
  oxk::AcquireKSpinLock(SpinLock, "KeAcquireSpinLock");
}

NTKERNELAPI void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyAtDispatchLevel(SpinLock, "KeReleaseSpinLock");
  oxk::LockReleasing(SpinLock, oxk::LockKind::kSpinLock, NewIrql < DISPATCH_LEVEL, "KeReleaseSpinLock");
  oxk::ReleaseKSpinLock(SpinLock, "KeReleaseSpinLock");
  KeLowerIrql(NewIrql);
}

NTKERNELAPI void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyAtDispatchLevel(SpinLock, "KeAcquireSpinLockAtDpcLevel");
  if (oxk::LockValidationOn())
    oxk::LockAcquiring(SpinLock, oxk::LockKind::kSpinLock, false, __builtin_return_address(0), "KeAcquireSpinLockAtDpcLevel");
  oxk::AcquireKSpinLock(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

NTKERNELAPI void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyAtDispatchLevel(SpinLock, "KeReleaseSpinLockFromDpcLevel");
  oxk::LockReleasing(SpinLock, oxk::LockKind::kSpinLock, false, "KeReleaseSpinLockFromDpcLevel");
  oxk::ReleaseKSpinLock(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

NTKERNELAPI KIRQL ExAcquireSpinLockExclusive(PEX_SPIN_LOCK SpinLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "ExAcquireSpinLockExclusive");
  if (oxk::LockValidationOn())
    oxk::LockAcquiring(SpinLock, oxk::LockKind::kExSpinLock, false, __builtin_return_address(0), "ExAcquireSpinLockExclusive");
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  oxk::AcquireExExclusive(SpinLock);
  return old;
}

NTKERNELAPI void ExReleaseSpinLockExclusive(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyAtDispatchLevel(SpinLock, "ExReleaseSpinLockExclusive");
  oxk::LockReleasing(SpinLock, oxk::LockKind::kExSpinLock, OldIrql < DISPATCH_LEVEL, "ExReleaseSpinLockExclusive");
  oxk::ReleaseExExclusive(SpinLock, "ExReleaseSpinLockExclusive");
  KeLowerIrql(OldIrql);
}

// The shared forms are taken for every event at DISPATCH_LEVEL on every processor: they look the
// calling thread's kernel state up once and raise and lower the IRQL on it directly, with the
// checks KeRaiseIrql and KeLowerIrql make.
NTKERNELAPI KIRQL ExAcquireSpinLockShared(PEX_SPIN_LOCK SpinLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::ThreadState& thread = oxk::CurrentThread();
  KIRQL old = thread.irql;
  if (old > DISPATCH_LEVEL) oxk::BugCheckNamed(IRQL_NOT_LESS_OR_EQUAL, 0, old, 0, 0, "ExAcquireSpinLockShared");
  if (oxk::LockValidationOn())
    oxk::LockAcquiring(SpinLock, oxk::LockKind::kExSpinLock, true, __builtin_return_address(0), "ExAcquireSpinLockShared");
  thread.irql = DISPATCH_LEVEL;
  oxk::AcquireExShared(SpinLock);
  return old;
}

NTKERNELAPI void ExReleaseSpinLockShared(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql) NO_THREAD_SAFETY_ANALYSIS {
  oxk::ThreadState& thread = oxk::CurrentThread();
  if (thread.irql != DISPATCH_LEVEL)
    oxk::BugCheckNamed(oxk::kIrqlNotDispatchLevel, reinterpret_cast<ULONG_PTR>(SpinLock), thread.irql, 0, 0,
                       "ExReleaseSpinLockShared");
  oxk::LockReleasing(SpinLock, oxk::LockKind::kExSpinLock, OldIrql < DISPATCH_LEVEL, "ExReleaseSpinLockShared");
  oxk::ReleaseExShared(SpinLock, "ExReleaseSpinLockShared");
  if (OldIrql > DISPATCH_LEVEL)
    oxk::BugCheckNamed(IRQL_NOT_LESS_OR_EQUAL, 0, DISPATCH_LEVEL, OldIrql, 0, "KeLowerIrql");
  thread.irql = OldIrql;
}

NTKERNELAPI void ExAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK SpinLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyAtDispatchLevel(SpinLock, "ExAcquireSpinLockExclusiveAtDpcLevel");
  if (oxk::LockValidationOn())
    oxk::LockAcquiring(SpinLock, oxk::LockKind::kExSpinLock, false, __builtin_return_address(0), "ExAcquireSpinLockExclusiveAtDpcLevel");
  oxk::AcquireExExclusive(SpinLock);
}

NTKERNELAPI void ExReleaseSpinLockExclusiveFromDpcLevel(PEX_SPIN_LOCK SpinLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyAtDispatchLevel(SpinLock, "ExReleaseSpinLockExclusiveFromDpcLevel");
  oxk::LockReleasing(SpinLock, oxk::LockKind::kExSpinLock, false, "ExReleaseSpinLockExclusiveFromDpcLevel");
  oxk::ReleaseExExclusive(SpinLock, "ExReleaseSpinLockExclusiveFromDpcLevel");
}

NTKERNELAPI void ExAcquireSpinLockSharedAtDpcLevel(PEX_SPIN_LOCK SpinLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyAtDispatchLevel(SpinLock, "ExAcquireSpinLockSharedAtDpcLevel");
  if (oxk::LockValidationOn())
    oxk::LockAcquiring(SpinLock, oxk::LockKind::kExSpinLock, true, __builtin_return_address(0), "ExAcquireSpinLockSharedAtDpcLevel");
  oxk::AcquireExShared(SpinLock);
}

NTKERNELAPI void ExReleaseSpinLockSharedFromDpcLevel(PEX_SPIN_LOCK SpinLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::VerifyAtDispatchLevel(SpinLock, "ExReleaseSpinLockSharedFromDpcLevel");
  oxk::LockReleasing(SpinLock, oxk::LockKind::kExSpinLock, false, "ExReleaseSpinLockSharedFromDpcLevel");
  oxk::ReleaseExShared(SpinLock, "ExReleaseSpinLockSharedFromDpcLevel");
}

NTKERNELAPI LONG ExTryConvertSharedSpinLockExclusive(PEX_SPIN_LOCK SpinLock) {
  oxk::VerifyAtDispatchLevel(SpinLock, "ExTryConvertSharedSpinLockExclusive");
  LONG converted = oxk::TryConvertExShared(SpinLock);
  if (converted) oxk::LockConverted(SpinLock);
  return converted;
}
