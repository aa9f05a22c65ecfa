// Interrupt request level, APC disabling and the interlocked operations.
//
// The IRQL is tracked per thread. Routines that must not run above a level (waits, push locks,
// paged pool, Zw calls) check it and stop the machine with bug check 0xA naming the routine.
#pragma once

#include <oxkrnl/types.h>

NTKERNELAPI KIRQL KeGetCurrentIrql(void);
// Raises to NewIrql, which must not be below the current level (bug check 0xA otherwise).
NTKERNELAPI void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
// Lowers to NewIrql, which must not be above the current level.
NTKERNELAPI void KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void);

// Critical regions disable normal kernel APCs; guarded regions disable all APCs. Both nest.
NTKERNELAPI void KeEnterCriticalRegion(void);
NTKERNELAPI void KeLeaveCriticalRegion(void);
NTKERNELAPI void KeEnterGuardedRegion(void);
NTKERNELAPI void KeLeaveGuardedRegion(void);
NTKERNELAPI BOOLEAN KeAreApcsDisabled(void);
NTKERNELAPI BOOLEAN KeAreAllApcsDisabled(void);

// The current processor number of the calling thread. Each host thread is pinned to one
// emulated processor slot, given on first use, until a system affinity moves it.
NTKERNELAPI ULONG KeGetCurrentProcessorNumber(void);
NTKERNELAPI ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
// Runs the calling thread on a processor of Affinity (the lowest one, unless it already runs on
// one of them) and returns the previous system affinity, 0 for none. An affinity without an
// active processor has no effect. Up to DISPATCH_LEVEL.
NTKERNELAPI KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY Affinity);
// Affinity 0: back to the processor before the first system affinity; otherwise as
// KeSetSystemAffinityThreadEx. No effect without a system affinity. Up to DISPATCH_LEVEL.
NTKERNELAPI void KeRevertToUserAffinityThreadEx(KAFFINITY Affinity);

// Pageable code: stops the machine when entered above APC_LEVEL.
NTKERNELAPI void OxkPagedCodeCheck(const char* Routine);
#define PAGED_CODE() OxkPagedCodeCheck(__func__)

// Interlocked operations. Each is one atomic read-modify-write with full ordering; the result is
// the documented one (the new value for increment/decrement/add, the old value for exchange and
// compare-exchange, the old value for the Exchange* and the bit operations).
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(volatile LONG* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(volatile LONG64* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(volatile LONG64* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAdd64(volatile LONG64* p, LONG64 v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(volatile LONG64* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(volatile LONG64* p, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG64 InterlockedOr64(volatile LONG64* p, LONG64 v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAnd64(volatile LONG64* p, LONG64 v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline BOOLEAN InterlockedBitTestAndSet(volatile LONG* p, LONG bit) {
  return (BOOLEAN)((__atomic_fetch_or(p, (LONG)(1UL << bit), __ATOMIC_SEQ_CST) >> bit) & 1);
}
inline BOOLEAN InterlockedBitTestAndReset(volatile LONG* p, LONG bit) {
  return (BOOLEAN)((__atomic_fetch_and(p, (LONG)~(1UL << bit), __ATOMIC_SEQ_CST) >> bit) & 1);
}
// Plain loads and stores of one naturally aligned value, as the kernel's volatile accessors define
// them: the NoFence forms are atomic without ordering, Acquire loads keep later accesses after
// them, Release stores keep earlier accesses before them. On the target these are volatile
// accesses that x64 orders in the same way; here they are atomic accesses with exactly those
// orders, so a data race on them is no race for the thread sanitizer either.
inline UCHAR ReadUCharNoFence(const volatile UCHAR* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline UCHAR ReadUCharAcquire(const volatile UCHAR* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteUCharNoFence(volatile UCHAR* p, UCHAR v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline void WriteUCharRelease(volatile UCHAR* p, UCHAR v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline LONG ReadNoFence(const volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline LONG ReadAcquire(const volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteNoFence(volatile LONG* p, LONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline void WriteRelease(volatile LONG* p, LONG v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline ULONG ReadULongNoFence(const volatile ULONG* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline ULONG ReadULongAcquire(const volatile ULONG* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteULongNoFence(volatile ULONG* p, ULONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline void WriteULongRelease(volatile ULONG* p, ULONG v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline LONG64 ReadNoFence64(const volatile LONG64* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline LONG64 ReadAcquire64(const volatile LONG64* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteNoFence64(volatile LONG64* p, LONG64 v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline void WriteRelease64(volatile LONG64* p, LONG64 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline ULONG_PTR ReadULongPtrNoFence(const volatile ULONG_PTR* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline ULONG_PTR ReadULongPtrAcquire(const volatile ULONG_PTR* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteULongPtrNoFence(volatile ULONG_PTR* p, ULONG_PTR v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline void WriteULongPtrRelease(volatile ULONG_PTR* p, ULONG_PTR v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline PVOID ReadPointerNoFence(PVOID const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline PVOID ReadPointerAcquire(PVOID const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WritePointerNoFence(PVOID volatile* p, PVOID v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline void WritePointerRelease(PVOID volatile* p, PVOID v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline void KeMemoryBarrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void YieldProcessor(void) { __builtin_ia32_pause(); }
