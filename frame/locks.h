// Lock helpers shared by the rooms: the statement that an object is not shared yet, and the one
// guard for state that code reads both below and at DISPATCH_LEVEL.
//
// The clang thread-safety analysis checks every field marked GUARDED_BY against the locks a
// function holds. Two patterns fall outside what it can see, and these helpers state them once:
//
// - An object being made or destroyed is reachable from one thread only; its fields are written
//   without its lock. OxAssumeUnshared says so at the top of such a routine (it compiles to
//   nothing).
// - A level lock (OxLevelLock) guards state that readers below DISPATCH_LEVEL reach through a push
//   lock and readers at DISPATCH_LEVEL through an executive spin lock; a writer takes the push lock
//   exclusive and, when the state is read at DISPATCH_LEVEL, the spin lock exclusive inside it.
//   The analysis sees the pair as one capability; OxLevelGuard takes the right half (or both)
//   for the calling IRQL and releases it in its destructor.
#pragma once

#include <oxkrnl/kernel.h>

inline void OxAssumeUnshared(const EX_PUSH_LOCK* Lock) ASSERT_CAPABILITY(Lock) { (void)Lock; }
inline void OxAssumeUnshared(const EX_SPIN_LOCK* Lock) ASSERT_CAPABILITY(Lock) { (void)Lock; }

struct CAPABILITY("levellock") OxLevelLock {
  alignas(64) EX_PUSH_LOCK PushLock;  // readers below DISPATCH_LEVEL, and every writer
  alignas(64) EX_SPIN_LOCK SpinLock;  // readers of the DISPATCH_LEVEL state, and its writers
};

inline void OxAssumeUnshared(const OxLevelLock* Lock) ASSERT_CAPABILITY(Lock) { (void)Lock; }

// Readies both halves. PASSIVE_LEVEL.
inline void OxInitializeLevelLock(OxLevelLock* Lock) {
  FltInitializePushLock(&Lock->PushLock);
  Lock->SpinLock = {};
}
inline void OxDeleteLevelLock(OxLevelLock* Lock) { FltDeletePushLock(&Lock->PushLock); }

// A reader takes one half shared: the push lock (below DISPATCH_LEVEL), or the spin lock (up to
// DISPATCH_LEVEL, raising to it). A writer takes the push lock exclusive, and the spin lock
// exclusive inside it when it changes state read at DISPATCH_LEVEL.
enum class OxLevelRead { kPushLock, kSpinLock };
enum class OxLevelWrite { kPushLock, kBoth };

class SCOPED_CAPABILITY OxLevelGuard {
 public:
  OxLevelGuard(OxLevelLock* Lock, OxLevelRead Half) ACQUIRE_SHARED(Lock) NO_THREAD_SAFETY_ANALYSIS
      : lock_(Lock), shared_(TRUE) {
    if (Half == OxLevelRead::kSpinLock) {
      irql_ = ExAcquireSpinLockShared(&Lock->SpinLock);
      spinHeld_ = TRUE;
      return;
    }
    FltAcquirePushLockShared(&Lock->PushLock);
    pushHeld_ = TRUE;
  }
  OxLevelGuard(OxLevelLock* Lock, OxLevelWrite Halves) ACQUIRE(Lock) NO_THREAD_SAFETY_ANALYSIS
      : lock_(Lock), shared_(FALSE) {
    FltAcquirePushLockExclusive(&Lock->PushLock);
    pushHeld_ = TRUE;
    if (Halves == OxLevelWrite::kBoth) {
      irql_ = ExAcquireSpinLockExclusive(&Lock->SpinLock);
      spinHeld_ = TRUE;
    }
  }
  ~OxLevelGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    DropSpinLock();
    if (pushHeld_) FltReleasePushLock(&lock_->PushLock);
  }
  // A writer that holds the push lock alone takes the spin lock exclusive inside it, for a change of
  // the DISPATCH_LEVEL state.
  void TakeSpinLock() NO_THREAD_SAFETY_ANALYSIS {
    if (shared_ || spinHeld_) return;
    irql_ = ExAcquireSpinLockExclusive(&lock_->SpinLock);
    spinHeld_ = TRUE;
  }
  // A writer done with the DISPATCH_LEVEL state lets its readers in again while it goes on under
  // the push lock.
  void DropSpinLock() NO_THREAD_SAFETY_ANALYSIS {
    if (!spinHeld_) return;
    spinHeld_ = FALSE;
    if (shared_) {
      ExReleaseSpinLockShared(&lock_->SpinLock, irql_);
    } else {
      ExReleaseSpinLockExclusive(&lock_->SpinLock, irql_);
    }
  }
  OxLevelGuard(const OxLevelGuard&) = delete;
  OxLevelGuard& operator=(const OxLevelGuard&) = delete;

 private:
  OxLevelLock* lock_;
  BOOLEAN shared_;
  BOOLEAN pushHeld_ = FALSE;
  BOOLEAN spinHeld_ = FALSE;
  KIRQL irql_ = PASSIVE_LEVEL;
};
