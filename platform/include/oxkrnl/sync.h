// Spin locks, executive shared spin locks, filter-manager push locks and rundown protection.
//
// Lock types carry thread-safety capabilities so that a clang build can check their use.
#pragma once

#include <oxkrnl/irql.h>
#include <oxkrnl/types.h>

// Classic spin lock: acquiring raises to DISPATCH_LEVEL.
typedef ULONG_PTR KSPIN_LOCK CAPABILITY("spinlock");
typedef KSPIN_LOCK* PKSPIN_LOCK;
NTKERNELAPI void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) ACQUIRE(*SpinLock);
NTKERNELAPI void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) RELEASE(*SpinLock);
NTKERNELAPI void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) ACQUIRE(*SpinLock);
NTKERNELAPI void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) RELEASE(*SpinLock);

// Executive spin lock, exclusive or shared. The acquire routines raise to DISPATCH_LEVEL and
// return the previous IRQL; the AtDpcLevel forms require DISPATCH_LEVEL already.
typedef struct CAPABILITY("spinlock") _EX_SPIN_LOCK {
  volatile LONG Value;
} EX_SPIN_LOCK, *PEX_SPIN_LOCK;

NTKERNELAPI KIRQL ExAcquireSpinLockExclusive(PEX_SPIN_LOCK SpinLock) ACQUIRE(*SpinLock);
NTKERNELAPI void ExReleaseSpinLockExclusive(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql) RELEASE(*SpinLock);
NTKERNELAPI KIRQL ExAcquireSpinLockShared(PEX_SPIN_LOCK SpinLock) ACQUIRE_SHARED(SpinLock);
NTKERNELAPI void ExReleaseSpinLockShared(PEX_SPIN_LOCK SpinLock, KIRQL OldIrql) RELEASE_SHARED(SpinLock);
NTKERNELAPI void ExAcquireSpinLockExclusiveAtDpcLevel(PEX_SPIN_LOCK SpinLock) ACQUIRE(*SpinLock);
NTKERNELAPI void ExReleaseSpinLockExclusiveFromDpcLevel(PEX_SPIN_LOCK SpinLock) RELEASE(*SpinLock);
NTKERNELAPI void ExAcquireSpinLockSharedAtDpcLevel(PEX_SPIN_LOCK SpinLock) ACQUIRE_SHARED(SpinLock);
NTKERNELAPI void ExReleaseSpinLockSharedFromDpcLevel(PEX_SPIN_LOCK SpinLock) RELEASE_SHARED(SpinLock);
// Converts a shared hold to exclusive if no other reader holds it; TRUE on success.
NTKERNELAPI LONG ExTryConvertSharedSpinLockExclusive(PEX_SPIN_LOCK SpinLock);

// Filter-manager push lock: a readers-writer lock for state used below DISPATCH_LEVEL. Acquiring
// enters a critical region (normal kernel APCs disabled) until the release.
typedef struct CAPABILITY("pushlock") _EX_PUSH_LOCK {
  volatile ULONG_PTR Value;
} EX_PUSH_LOCK, *PEX_PUSH_LOCK;

NTKERNELAPI void FltInitializePushLock(PEX_PUSH_LOCK PushLock);
NTKERNELAPI void FltDeletePushLock(PEX_PUSH_LOCK PushLock);
NTKERNELAPI void FltAcquirePushLockExclusive(PEX_PUSH_LOCK PushLock) ACQUIRE(PushLock);
NTKERNELAPI void FltAcquirePushLockShared(PEX_PUSH_LOCK PushLock) ACQUIRE_SHARED(PushLock);
NTKERNELAPI void FltReleasePushLock(PEX_PUSH_LOCK PushLock) RELEASE_GENERIC(PushLock);

// Rundown protection: users acquire and release; the owner waits for all users once it has
// started the run-down, after which acquisition fails until re-initialisation.
typedef struct _EX_RUNDOWN_REF {
  volatile ULONG_PTR Count;
} EX_RUNDOWN_REF, *PEX_RUNDOWN_REF;

NTKERNELAPI void ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);
NTKERNELAPI void ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);
NTKERNELAPI BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef);
NTKERNELAPI BOOLEAN ExAcquireRundownProtectionEx(PEX_RUNDOWN_REF RunRef, ULONG Count);
NTKERNELAPI void ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef);
NTKERNELAPI void ExReleaseRundownProtectionEx(PEX_RUNDOWN_REF RunRef, ULONG Count);
// Marks the run-down active and waits (PASSIVE_LEVEL or APC_LEVEL) until every holder released.
NTKERNELAPI void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef);
NTKERNELAPI void ExRundownCompleted(PEX_RUNDOWN_REF RunRef);

// Cache-aware rundown protection: one counter per processor, each on a cache line of its own, so
// that holders on different processors write no shared line. A hold may be released on another
// processor than the one it was taken on. The structure is opaque; its memory comes from
// ExAllocateCacheAwareRundownProtection (pool of the given type and tag, freed with
// ExFreeCacheAwareRundownProtection), or is the caller's, of ExSizeOfRundownProtectionCacheAware
// bytes, set up with ExInitializeRundownProtectionCacheAware. Acquire and release at IRQL at most
// DISPATCH_LEVEL; the wait at most APC_LEVEL; allocation, size and initialisation at most
// APC_LEVEL.
typedef struct _EX_RUNDOWN_REF_CACHE_AWARE* PEX_RUNDOWN_REF_CACHE_AWARE;

NTKERNELAPI PEX_RUNDOWN_REF_CACHE_AWARE ExAllocateCacheAwareRundownProtection(POOL_TYPE PoolType, ULONG PoolTag);
NTKERNELAPI SIZE_T ExSizeOfRundownProtectionCacheAware(void);
NTKERNELAPI void ExInitializeRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware, SIZE_T RunRefSize);
NTKERNELAPI void ExFreeCacheAwareRundownProtection(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware);
NTKERNELAPI BOOLEAN ExAcquireRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware);
NTKERNELAPI BOOLEAN ExAcquireRundownProtectionCacheAwareEx(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware, ULONG Count);
NTKERNELAPI void ExReleaseRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware);
NTKERNELAPI void ExReleaseRundownProtectionCacheAwareEx(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware, ULONG Count);
// Marks the run-down active on every processor's counter and waits until every hold is released.
NTKERNELAPI void ExWaitForRundownProtectionReleaseCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware);
NTKERNELAPI void ExRundownCompletedCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware);
NTKERNELAPI void ExReInitializeRundownProtectionCacheAware(PEX_RUNDOWN_REF_CACHE_AWARE RunRefCacheAware);
