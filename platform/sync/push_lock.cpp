// Filter-manager push locks: readers-writer locks for PASSIVE_LEVEL and APC_LEVEL code.
//
// The word is: bit 63, a writer has claimed the lock (it owns it once the readers have drained);
// bit 62, the lock is reader biased (sync_room.h); bits 32-61, the claiming writer's lock id;
// bits 0-31, readers holding it through the word. Waiters spin briefly and then sleep on the lock's
// parking spot; whoever changes the state a sleeper waits for wakes the spot.
//
// Release serves either mode. An exclusive hold has the caller's lock id in the word; a shared hold
// is in the caller's reader slot or counted in the word. While a writer owns the lock no reader
// holds it, and a reader never has its own id in the word, so the word and the slot tell the modes
// apart without any per-acquisition bookkeeping.
#include <oxkrnl/sync.h>

#include "core/verifier.h"
#include "sync/lock_order.h"
#include "sync/sync_room.h"

namespace oxk {
namespace {

constexpr ULONG_PTR kPlWriter = ULONG_PTR{1} << 63;
constexpr ULONG_PTR kPlBias = ULONG_PTR{1} << 62;
constexpr unsigned kPlOwnerShift = 32;
constexpr ULONG_PTR kPlOwner = ((ULONG_PTR{1} << 30) - 1) << kPlOwnerShift;
constexpr ULONG_PTR kPlReaders = 0xFFFFFFFFu;
constexpr unsigned kSpinsBeforeParking = 64;

std::atomic_ref<ULONG_PTR> PlWord(PEX_PUSH_LOCK lock) {
  return std::atomic_ref<ULONG_PTR>(*const_cast<ULONG_PTR*>(&lock->Value));
}

ULONG_PTR MyOwnerBits() { return ThisThreadLockId() << kPlOwnerShift; }

// Waits until blocked() turns false: a short spin, then sleeps on the lock's parking spot.
template <typename Blocked>
void WaitWhile(PEX_PUSH_LOCK lock, Blocked&& blocked) {
  for (unsigned spins = 0; blocked(); ++spins) {
    if (spins < kSpinsBeforeParking) {
      __builtin_ia32_pause();
      continue;
    }
    ParkIf(lock, blocked);
  }
}

void RestorePushLockBias(PEX_PUSH_LOCK lock) {
  auto word = PlWord(lock);
  ULONG_PTR value = word.load(std::memory_order_relaxed);
  if ((value & (kPlBias | kPlWriter)) != 0 || !BiasAllowed(lock)) return;
  word.compare_exchange_strong(value, value | kPlBias, std::memory_order_relaxed, std::memory_order_relaxed);
}

void AcquireShared(PEX_PUSH_LOCK lock, const char* routine) {
  auto word = PlWord(lock);
  if (word.load(std::memory_order_relaxed) & kPlBias) {
    if (ReaderSlot* slot = PublishReader(lock)) {
      if (word.load(std::memory_order_seq_cst) & kPlBias) return;
      // Step aside to the word; a writer revoking the bias may be asleep waiting for this slot.
      // If a thread of the same column released through this slot in the meantime, its hold on
      // the word became this thread's, and the lock is held.
      const void* expected = lock;
      if (!slot->lock.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) return;
      Unpark(lock);
    }
  }
  ULONG_PTR value = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((value & kPlWriter) == 0) {
      if (word.compare_exchange_weak(value, value + 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
      continue;
    }
    if ((value & kPlOwner) == MyOwnerBits())
      BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierSelfDeadlock, reinterpret_cast<ULONG_PTR>(lock), 0, 0,
                    routine);
    WaitWhile(lock, [&] { return (word.load(std::memory_order_seq_cst) & kPlWriter) != 0; });
    value = word.load(std::memory_order_relaxed);
  }
  RestorePushLockBias(lock);
}

void AcquireExclusive(PEX_PUSH_LOCK lock, const char* routine) {
  auto word = PlWord(lock);
  ULONG_PTR me = MyOwnerBits();
  // A thread that holds the lock shared through its own slot would wait for itself.
  if (ThisThreadOwnsColumn() &&
      ReaderRowOf(lock)[ThisThreadColumn()].lock.load(std::memory_order_relaxed) == static_cast<const void*>(lock))
    BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierSelfDeadlock, reinterpret_cast<ULONG_PTR>(lock), 1, 0,
                  routine);
  ULONG_PTR value = word.load(std::memory_order_relaxed);
  for (;;) {
    if ((value & kPlWriter) == 0) {
      ULONG_PTR claimed = ((value | kPlWriter) & ~(kPlBias | kPlOwner)) | me;
      if (word.compare_exchange_weak(value, claimed, std::memory_order_seq_cst, std::memory_order_relaxed)) break;
      continue;
    }
    if ((value & kPlOwner) == me)
      BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierSelfDeadlock, reinterpret_cast<ULONG_PTR>(lock), 0, 0,
                    routine);
    WaitWhile(lock, [&] { return (word.load(std::memory_order_seq_cst) & kPlWriter) != 0; });
    value = word.load(std::memory_order_relaxed);
  }
  if (value & kPlBias) {
    DrainSlotReaders(lock, [&](ReaderSlot& slot) {
      WaitWhile(lock, [&] { return slot.lock.load(std::memory_order_seq_cst) == static_cast<const void*>(lock); });
    });
  }
  WaitWhile(lock, [&] { return (word.load(std::memory_order_seq_cst) & kPlReaders) != 0; });
  std::atomic_thread_fence(std::memory_order_acquire);
}

void Release(PEX_PUSH_LOCK lock, const char* routine) {
  auto word = PlWord(lock);
  // The owner is checked first: a thread sharing the caller's column may be passing through the
  // caller's slot, and that must not be mistaken for a shared hold of the caller. The caller's id
  // is looked up only when a writer holds the word.
  ULONG_PTR value = word.load(std::memory_order_relaxed);
  if ((value & kPlWriter) && (value & kPlOwner) == MyOwnerBits()) {
    word.fetch_and(~(kPlWriter | kPlOwner), std::memory_order_seq_cst);
    Unpark(lock);
    return;
  }
  if (RetractReader(lock)) {
    if (word.load(std::memory_order_seq_cst) & kPlWriter) Unpark(lock);
    return;
  }
  value = word.load(std::memory_order_relaxed);
  for (;;) {
    if (value & kPlReaders) {
      if (!word.compare_exchange_weak(value, value - 1, std::memory_order_seq_cst, std::memory_order_relaxed))
        continue;
      if ((value & kPlWriter) && (value & kPlReaders) == 1) Unpark(lock);
      return;
    }
    BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierPushLockNotHeld, reinterpret_cast<ULONG_PTR>(lock), value,
                  0, routine);
  }
}

}  // namespace
}  // namespace oxk

NTKERNELAPI void FltInitializePushLock(PEX_PUSH_LOCK PushLock) {
  oxk::PlWord(PushLock).store(0, std::memory_order_release);
  if (oxk::LockValidationOn()) oxk::LockInitialized(PushLock, oxk::LockKind::kPushLock, __builtin_return_address(0));
}

NTKERNELAPI void FltDeletePushLock(PEX_PUSH_LOCK PushLock) {
  auto word = oxk::PlWord(PushLock);
  ULONG_PTR value = word.load(std::memory_order_seq_cst);
  if ((value & (oxk::kPlWriter | oxk::kPlReaders)) != 0 || oxk::CountSlotReaders(PushLock) != 0)
    oxk::BugCheckNamed(oxk::kDriverVerifierDetectedViolation, oxk::kVerifierPushLockDeletedHeld,
                       reinterpret_cast<ULONG_PTR>(PushLock), value, 0, "FltDeletePushLock");
  word.store(0, std::memory_order_release);
  oxk::LocksForgotten(PushLock, sizeof(*PushLock));
}

// The entry points look the calling thread's kernel state up once and check the IRQL and enter or
// leave the critical region on it directly: the shared path is taken for every event on every
// processor, and each separate kernel call would cost as much as the lock itself.
namespace oxk {
namespace {

void EnterPushLock(const char* routine) {
  ThreadState& thread = CurrentThread();
  if (thread.irql > APC_LEVEL) BugCheckNamed(IRQL_NOT_LESS_OR_EQUAL, 0, thread.irql, 0, 0, routine);
  ++thread.criticalRegion;
}

}  // namespace
}  // namespace oxk

NTKERNELAPI void FltAcquirePushLockExclusive(PEX_PUSH_LOCK PushLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::EnterPushLock("FltAcquirePushLockExclusive");
  if (oxk::LockValidationOn())
    oxk::LockAcquiring(PushLock, oxk::LockKind::kPushLock, false, __builtin_return_address(0), "FltAcquirePushLockExclusive");
  oxk::AcquireExclusive(PushLock, "FltAcquirePushLockExclusive");
}

NTKERNELAPI void FltAcquirePushLockShared(PEX_PUSH_LOCK PushLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::EnterPushLock("FltAcquirePushLockShared");
  if (oxk::LockValidationOn())
    oxk::LockAcquiring(PushLock, oxk::LockKind::kPushLock, true, __builtin_return_address(0), "FltAcquirePushLockShared");
  oxk::AcquireShared(PushLock, "FltAcquirePushLockShared");
}

NTKERNELAPI void FltReleasePushLock(PEX_PUSH_LOCK PushLock) NO_THREAD_SAFETY_ANALYSIS {
  oxk::ThreadState& thread = oxk::CurrentThread();
  if (thread.irql > APC_LEVEL)
    oxk::BugCheckNamed(IRQL_NOT_LESS_OR_EQUAL, 0, thread.irql, 0, 0, "FltReleasePushLock");
  oxk::LockReleasing(PushLock, oxk::LockKind::kPushLock, false, "FltReleasePushLock");
  oxk::Release(PushLock, "FltReleasePushLock");
  if (thread.criticalRegion <= 0)
    oxk::BugCheckNamed(0x20 /* KERNEL_APC_PENDING_DURING_EXIT */, 0, 0, 0, 0, "FltReleasePushLock");
  --thread.criticalRegion;
}
