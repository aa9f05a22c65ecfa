// Execution counters by process and thread id: each operation looks up the live record, applies
// the record's counter operation and drops the lookup's reference.
#include "ef.h"
#include "process/process_table.h"
#include "pst.h"

namespace {

inline BOOLEAN EfValidIndex(ULONG Index) { return static_cast<BOOLEAN>(Index < PST_COUNTER_COUNT); }

template <typename Operation>
NTSTATUS EfWithProcess(ULONG64 Pid, ULONG Index, Operation Apply) {
  if (!EfValidIndex(Index)) return STATUS_INVALID_PARAMETER;
  PstProcess* process;
  NTSTATUS status = PstLookupByPidProcess(Pid, &process);
  if (!NT_SUCCESS(status)) return status;
  status = Apply(process);
  // The lookup's reference may be the last one (the record left its table meanwhile).
  PstDereferenceProcess(process);
  return status;
}

template <typename Operation>
NTSTATUS EfWithThread(ULONG64 Tid, ULONG Index, Operation Apply) {
  if (!EfValidIndex(Index)) return STATUS_INVALID_PARAMETER;
  PstThread* thread;
  NTSTATUS status = PstLookupByTidThread(Tid, &thread);
  if (!NT_SUCCESS(status)) return status;
  status = Apply(thread);
  PstDereferenceThread(thread);
  return status;
}

}  // namespace

OX_API NTSTATUS EfAddProcessCounter(ULONG64 Pid, ULONG Index) {
  return EfWithProcess(Pid, Index, [Index](PstProcess* process) { return PstIncrementCounterProcess(process, Index); });
}

OX_API NTSTATUS EfAddThreadCounter(ULONG64 Tid, ULONG Index) {
  return EfWithThread(Tid, Index, [Index](PstThread* thread) { return PstIncrementCounterThread(thread, Index); });
}

OX_API NTSTATUS EfReleaseProcessCounter(ULONG64 Pid, ULONG Index) {
  return EfWithProcess(Pid, Index, [Index](PstProcess* process) { return PstDecrementCounterProcess(process, Index); });
}

OX_API NTSTATUS EfReleaseThreadCounter(ULONG64 Tid, ULONG Index) {
  return EfWithThread(Tid, Index, [Index](PstThread* thread) { return PstDecrementCounterThread(thread, Index); });
}

OX_API NTSTATUS EfForceReleaseProcessCounter(ULONG64 Pid, ULONG Index) {
  return EfWithProcess(Pid, Index, [Index](PstProcess* process) { return PstResetCounterProcess(process, Index); });
}

OX_API NTSTATUS EfForceReleaseThreadCounter(ULONG64 Tid, ULONG Index) {
  return EfWithThread(Tid, Index, [Index](PstThread* thread) { return PstResetCounterThread(thread, Index); });
}

// The counter reads first look at the holder counts: when no record has the counter above zero,
// the answer is zero without a lookup, and the event path's exclusion check writes nothing.
inline BOOLEAN EfAnyProcessHolds(ULONG Index) {
  return static_cast<BOOLEAN>(ReadNoFence(&gPstHolders.Process[Index]) != 0);
}
inline BOOLEAN EfAnyThreadHolds(ULONG Index) {
  return static_cast<BOOLEAN>(ReadNoFence(&gPstHolders.Thread[Index]) != 0);
}

OX_API ULONG EfGetProcessCounter(ULONG64 Pid, ULONG Index) {
  if (EfValidIndex(Index) && !EfAnyProcessHolds(Index)) return 0;
  ULONG value = 0;
  EfWithProcess(Pid, Index, [&](PstProcess* process) {
    value = PstGetCounterProcess(process, Index);
    return STATUS_SUCCESS;
  });
  return value;
}

OX_API ULONG EfGetThreadCounter(ULONG64 Tid, ULONG Index) {
  if (EfValidIndex(Index) && !EfAnyThreadHolds(Index)) return 0;
  ULONG value = 0;
  EfWithThread(Tid, Index, [&](PstThread* thread) {
    value = PstGetCounterThread(thread, Index);
    return STATUS_SUCCESS;
  });
  return value;
}

OX_API ULONG EfGet2ProcessCounters(ULONG64 Pid, ULONG IndexA, ULONG IndexB) {
  if (!EfValidIndex(IndexB)) return 0;
  if (EfValidIndex(IndexA) && !EfAnyProcessHolds(IndexA) && !EfAnyProcessHolds(IndexB)) return 0;
  ULONG value = 0;
  EfWithProcess(Pid, IndexA, [&](PstProcess* process) {
    value = PstGetCounterProcess(process, IndexA) + PstGetCounterProcess(process, IndexB);
    return STATUS_SUCCESS;
  });
  return value;
}

OX_API ULONG EfGet2ThreadCounters(ULONG64 Tid, ULONG IndexA, ULONG IndexB) {
  if (!EfValidIndex(IndexB)) return 0;
  if (EfValidIndex(IndexA) && !EfAnyThreadHolds(IndexA) && !EfAnyThreadHolds(IndexB)) return 0;
  ULONG value = 0;
  EfWithThread(Tid, IndexA, [&](PstThread* thread) {
    value = PstGetCounterThread(thread, IndexA) + PstGetCounterThread(thread, IndexB);
    return STATUS_SUCCESS;
  });
  return value;
}

OX_API ULONG EfGetThreadFlags(ULONG64 Tid) {
  ULONG mask = 0;
  if (!NT_SUCCESS(PstLookupFlagsByTidThread(Tid, nullptr, &mask))) return 0;
  return mask;
}
