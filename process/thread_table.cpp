// The thread table: thread records, their two hash tables and the per-process thread lists, the
// thread notify routine, the lookups, attributes and enumerations.
#include "process/thread_table.h"

#include "frame/globals.h"
#include "frame/interlocked.h"
#include "frame/locks.h"
#include "process/process_filters.h"
#include "process/process_notify.h"

namespace {

inline PstThread** PstTidBucket(ULONG64 Tid) { return &gPst.ThreadsByTid[PstHashPid(Tid) & (PST_THREAD_BUCKETS - 1)]; }
inline PstThread** PstThreadUidBucket(ULONG64 Uid) {
  return &gPst.ThreadsByUid[PstHashUid(Uid) & (PST_THREAD_BUCKETS - 1)];
}

inline BOOLEAN PstValidCounterIndex(ULONG Index) { return static_cast<BOOLEAN>(Index < PST_COUNTER_COUNT); }

void PstUnlinkThreadChain(PstThread** Head, PstThread* Thread, PstThread* PstThread::*Next) {
  for (PstThread** link = Head; *link != nullptr; link = &((*link)->*Next)) {
    if (*link == Thread) {
      *link = Thread->*Next;
      Thread->*Next = nullptr;
      return;
    }
  }
}

PstThread* PstFindThreadLocked(ULONG64 Tid) {
  for (PstThread* thread = *PstTidBucket(Tid); thread != nullptr; thread = thread->TidNext) {
    if (thread->Tid == Tid) return thread;
  }
  return nullptr;
}

PstThread* PstFindThreadByUidLocked(ULONG64 Uid) {
  for (PstThread* thread = *PstThreadUidBucket(Uid); thread != nullptr; thread = thread->UidNext) {
    if (thread->Uid == Uid) return thread;
  }
  return nullptr;
}

void PstDestroyThread(PVOID Object) {
  auto* thread = static_cast<PstThread*>(Object);
  // Only a thread that entered the tables (it has a UID) can carry filter contexts.
  const BOOLEAN entered = static_cast<BOOLEAN>(thread->Uid != 0);
  if (entered) PstReleaseThreadContexts(thread);
  if (thread->Process != nullptr) PstDereferenceProcess(thread->Process);
  // Nobody else can reach the record now.
  OxAssumeUnshared(&thread->Lock);
  if (thread->KernelThread != nullptr) ObDereferenceObject(thread->KernelThread);
  if (thread->StartModuleImagePath != nullptr) FntReleaseFileNameRef(thread->StartModuleImagePath);
  PstForgetCounters(gPstHolders.Thread, thread->Counters);
  FltDeletePushLock(&thread->Lock);
  ExFreeToLookasideListEx(&gPst.ThreadLookaside, thread);
  if (entered) InterlockedDecrement(&gPst.ThreadsPendingDestroy);
}

NTSTATUS PstMakeThreadRecord(PETHREAD KernelThread, PstThread** Thread) {
  auto* thread = static_cast<PstThread*>(ExAllocateFromLookasideListEx(&gPst.ThreadLookaside));
  if (thread == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(thread, sizeof(*thread));
  EvInitializeObjectHeader(&thread->Header, EV_MAGIC_THREAD, PstDestroyThread);
  InitializeListHead(&thread->Contexts);
  InitializeListHead(&thread->ProcessLink);
  FltInitializePushLock(&thread->Lock);
  OxAssumeUnshared(&thread->Lock);
  ObReferenceObject(KernelThread);
  thread->KernelThread = KernelThread;
  thread->Tid = reinterpret_cast<ULONG_PTR>(PsGetThreadId(KernelThread));
  *Thread = thread;
  return STATUS_SUCCESS;
}

// Enters a made record with Process, StartTime and StartAddress set (Pst lock exclusive).
void PstEnterThreadTablesLocked(PstThread* Thread) {
  Thread->Uid = PstMakeUid(Thread->StartTime, InterlockedIncrement(&gPst.ThreadSequence));
  EvReferenceObject(Thread);
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&gPst.ThreadTableLock);
  PstThread** tidBucket = PstTidBucket(Thread->Tid);
  Thread->TidNext = *tidBucket;
  *tidBucket = Thread;
  PstThread** uidBucket = PstThreadUidBucket(Thread->Uid);
  Thread->UidNext = *uidBucket;
  *uidBucket = Thread;
  InterlockedOr64(&Thread->Flags, static_cast<LONG64>(PST_THREAD_IN_TABLE));
  InterlockedIncrement(&gPst.ThreadsInTable);
  ExReleaseSpinLockExclusive(&gPst.ThreadTableLock, oldIrql);

  PstProcess* process = Thread->Process;
  FltAcquirePushLockExclusive(&process->Lock);
  if (IsListEmpty(&process->Threads)) InterlockedOr64(&Thread->Flags, static_cast<LONG64>(PST_THREAD_FIRST));
  InsertTailList(&process->Threads, &Thread->ProcessLink);
  FltReleasePushLock(&process->Lock);
}

NTSTATUS PstRemoveThread(PstThread* Thread) {
  PstAcquireExclusive();
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&gPst.ThreadTableLock);
  ULONG64 before = static_cast<ULONG64>(InterlockedAnd64(&Thread->Flags, ~static_cast<LONG64>(PST_THREAD_IN_TABLE)));
  const BOOLEAN removed = static_cast<BOOLEAN>((before & PST_THREAD_IN_TABLE) != 0);
  if (removed) {
    InterlockedIncrement(&gPst.ThreadsPendingDestroy);
    InterlockedDecrement(&gPst.ThreadsInTable);
    PstUnlinkThreadChain(PstTidBucket(Thread->Tid), Thread, &PstThread::TidNext);
    PstUnlinkThreadChain(PstThreadUidBucket(Thread->Uid), Thread, &PstThread::UidNext);
  }
  ExReleaseSpinLockExclusive(&gPst.ThreadTableLock, oldIrql);
  if (removed) {
    PstProcess* process = Thread->Process;
    FltAcquirePushLockExclusive(&process->Lock);
    RemoveEntryList(&Thread->ProcessLink);
    InitializeListHead(&Thread->ProcessLink);
    FltReleasePushLock(&process->Lock);
  }
  PstRelease();
  if (!removed) return STATUS_NOT_FOUND;

  FltAcquirePushLockExclusive(&Thread->Lock);
  PETHREAD kernelThread = Thread->KernelThread;
  Thread->KernelThread = nullptr;
  FltReleasePushLock(&Thread->Lock);
  if (kernelThread != nullptr) ObDereferenceObject(kernelThread);
  EvDereferenceObject(Thread);
  return STATUS_SUCCESS;
}

ULONG64 PstQueryWin32StartAddress(PETHREAD KernelThread) {
  HANDLE handle;
  if (!NT_SUCCESS(ObOpenObjectByPointer(KernelThread, OBJ_KERNEL_HANDLE, nullptr, THREAD_QUERY_LIMITED_INFORMATION,
                                        *PsThreadType, KernelMode, &handle))) {
    return 0;
  }
  ULONG64 address = 0;
  if (!NT_SUCCESS(ZwQueryInformationThread(handle, ThreadQuerySetWin32StartAddress, &address, sizeof(address), nullptr))) {
    address = 0;
  }
  ZwClose(handle);
  return address;
}

void PstThreadCreated(HANDLE ProcessId, HANDLE ThreadId) {
  PETHREAD kernelThread;
  if (!NT_SUCCESS(PsLookupThreadByThreadId(ThreadId, &kernelThread))) return;
  PstThread* thread;
  if (!NT_SUCCESS(PstMakeThreadRecord(kernelThread, &thread))) {
    ObDereferenceObject(kernelThread);
    return;
  }
  const ULONG64 pid = reinterpret_cast<ULONG_PTR>(ProcessId);
  const ULONG64 startAddress = pid != PstSystemProcessId() ? PstQueryWin32StartAddress(kernelThread) : 0;

  BOOLEAN entered = FALSE;
  PstAcquireExclusive();
  PstProcess* process = PstFindLiveByPidLocked(pid);
  if (process != nullptr && PstFindThreadLocked(thread->Tid) == nullptr) {
    PstReferenceProcess(process);
    thread->Process = process;
    WriteNoFence64(&thread->StartAddress, static_cast<LONG64>(startAddress));
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    thread->StartTime = now.QuadPart;
    PstEnterThreadTablesLocked(thread);
    PstAttachThreadContexts(thread);
    entered = TRUE;
  }
  PstRelease();

  if (entered) {
    PstNotifyThreadCreate(thread);
    InterlockedOr64(&thread->Flags, static_cast<LONG64>(PST_THREAD_CREATED));
  }
  ObDereferenceObject(kernelThread);
  EvDereferenceObject(thread);
}

void PstThreadExited(HANDLE ThreadId) {
  PstThread* thread;
  if (!NT_SUCCESS(PstLookupByTidThread(reinterpret_cast<ULONG_PTR>(ThreadId), &thread))) return;
  InterlockedOr64(&thread->Flags, static_cast<LONG64>(PST_THREAD_EXITED));
  PstNotifyThreadExit(thread);
  PstRemoveThread(thread);
  PstDereferenceThread(thread);
}

}  // namespace

NTSTATUS PstAllocateThreadTables() {
  const SIZE_T size = PST_THREAD_BUCKETS * sizeof(PstThread*);
  gPst.ThreadsByTid = static_cast<PstThread**>(ExAllocatePoolWithTag(gNonPagedPoolType, size, PST_TAG_THREAD_TABLE));
  gPst.ThreadsByUid = static_cast<PstThread**>(ExAllocatePoolWithTag(gNonPagedPoolType, size, PST_TAG_THREAD_TABLE));
  if (gPst.ThreadsByTid == nullptr || gPst.ThreadsByUid == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(gPst.ThreadsByTid, size);
  RtlZeroMemory(gPst.ThreadsByUid, size);
  return STATUS_SUCCESS;
}

void PstFreeThreadTables() {
  if (gPst.ThreadsByTid != nullptr) ExFreePoolWithTag(gPst.ThreadsByTid, PST_TAG_THREAD_TABLE);
  if (gPst.ThreadsByUid != nullptr) ExFreePoolWithTag(gPst.ThreadsByUid, PST_TAG_THREAD_TABLE);
  gPst.ThreadsByTid = nullptr;
  gPst.ThreadsByUid = nullptr;
}

void PstRemoveAllThreads() {
  for (;;) {
    PstThread* thread = nullptr;
    PstAcquireShared();
    for (ULONG bucket = 0; bucket < PST_THREAD_BUCKETS && thread == nullptr; ++bucket) thread = gPst.ThreadsByTid[bucket];
    if (thread != nullptr) EvReferenceObject(thread);
    PstRelease();
    if (thread == nullptr) return;
    PstRemoveThread(thread);
    EvDereferenceObject(thread);
  }
}

void PstRegisterThreadAtStart(PstProcess* Process, ULONG64 Tid, ULONG64 StartAddress, LONG64 CreateTime) {
  PETHREAD kernelThread;
  if (!NT_SUCCESS(PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(Tid), &kernelThread))) return;
  PstThread* thread;
  if (NT_SUCCESS(PstMakeThreadRecord(kernelThread, &thread))) {
    PstReferenceProcess(Process);
    thread->Process = Process;
    thread->StartAddress = static_cast<LONG64>(StartAddress);
    thread->StartTime = CreateTime;
    thread->Flags = static_cast<LONG64>(PST_THREAD_CREATED);
    PstEnterThreadTablesLocked(thread);
    EvDereferenceObject(thread);
  }
  // The record holds its own reference on the kernel thread.
  ObDereferenceObject(kernelThread);
}

void PstThreadNotify(HANDLE ProcessId, HANDLE ThreadId, BOOLEAN Create) {
  PAGED_CODE();
  if (Create) {
    PstThreadCreated(ProcessId, ThreadId);
    return;
  }
  PstThreadExited(ThreadId);
}

// ---------------------------------------------------------------------------------------------
// Lookups.

OX_API NTSTATUS PstLookupByTidThread(ULONG64 Tid, PstThread** Thread) {
  if (!PstTablesReady()) return STATUS_NOT_FOUND;
  BOOLEAN atDpc = PstBeginRead(&gPst.ThreadTableLock);
  PstThread* found = PstFindThreadLocked(Tid);
  if (found != nullptr) EvReferenceObject(found);
  PstEndRead(&gPst.ThreadTableLock, atDpc);
  if (found == nullptr) return STATUS_NOT_FOUND;
  *Thread = found;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstLookupThread(ULONG64 Uid, PstThread** Thread) {
  if (Uid == 0 || !PstTablesReady()) return STATUS_NOT_FOUND;
  BOOLEAN atDpc = PstBeginRead(&gPst.ThreadTableLock);
  PstThread* found = PstFindThreadByUidLocked(Uid);
  if (found != nullptr) EvReferenceObject(found);
  PstEndRead(&gPst.ThreadTableLock, atDpc);
  if (found == nullptr) return STATUS_NOT_FOUND;
  *Thread = found;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstLookupFlagsByTidThread(ULONG64 Tid, PULONG Flags, PULONG CounterMask) {
  if (!PstTablesReady()) return STATUS_NOT_FOUND;
  BOOLEAN atDpc = PstBeginRead(&gPst.ThreadTableLock);
  PstThread* found = PstFindThreadLocked(Tid);
  if (found != nullptr) {
    if (Flags != nullptr) *Flags = static_cast<ULONG>(PstReadFlags(&found->Flags));
    if (CounterMask != nullptr) *CounterMask = PstCounterMask(found->Counters);
  }
  PstEndRead(&gPst.ThreadTableLock, atDpc);
  return found != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// ---------------------------------------------------------------------------------------------
// Attributes.

OX_API PstProcess* PstGetProcessThread(PstThread* Thread) { return Thread->Process; }
OX_API ULONG64 PstGetPidThread(PstThread* Thread) { return Thread->Process->Pid; }
OX_API ULONG64 PstGetTidThread(PstThread* Thread) { return Thread->Tid; }
OX_API ULONG64 PstGetUidThread(PstThread* Thread) { return Thread->Uid; }
OX_API LONG64 PstGetStartTimeThread(PstThread* Thread) { return Thread->StartTime; }
OX_API ULONG64 PstGetStartAddressThread(PstThread* Thread) {
  return static_cast<ULONG64>(ReadNoFence64(&Thread->StartAddress));
}
OX_API ULONG PstGetFlagsThread(PstThread* Thread) { return static_cast<ULONG>(PstReadFlags(&Thread->Flags)); }
OX_API ULONG64 PstGetFlagsExThread(PstThread* Thread) { return PstReadFlags(&Thread->Flags); }

OX_API ULONG64 PstUpdateFlagsExThread(PstThread* Thread, ULONG64 Set, ULONG64 Clear) {
  return PstExchangeFlags(&Thread->Flags, Set, Clear);
}

OX_API ULONG64 PstUpdateFlagsThread(PstThread* Thread, ULONG Set, ULONG Clear) {
  return PstExchangeFlags(&Thread->Flags, Set, Clear);
}

OX_API NTSTATUS PstSetStartAddressThread(PstThread* Thread, ULONG64 StartAddress) {
  InterlockedExchange64(&Thread->StartAddress, static_cast<LONG64>(StartAddress));
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstIncrementCounterThread(PstThread* Thread, ULONG Index) {
  if (!PstValidCounterIndex(Index)) return STATUS_INVALID_PARAMETER;
  LONG after = InterlockedIncrement(&Thread->Counters[Index]);
  PstNoteCounterChange(&gPstHolders.Thread[Index], after - 1, after);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstDecrementCounterThread(PstThread* Thread, ULONG Index) {
  if (!PstValidCounterIndex(Index)) return STATUS_INVALID_PARAMETER;
  volatile LONG* counter = &Thread->Counters[Index];
  LONG value = ReadNoFence(counter);
  for (;;) {
    if (value == 0) return STATUS_NOT_FOUND;
    LONG seen = InterlockedCompareExchange(counter, value - 1, value);
    if (seen == value) break;
    value = seen;
  }
  PstNoteCounterChange(&gPstHolders.Thread[Index], value, value - 1);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstResetCounterThread(PstThread* Thread, ULONG Index) {
  if (!PstValidCounterIndex(Index)) return STATUS_INVALID_PARAMETER;
  LONG before = InterlockedExchange(&Thread->Counters[Index], 0);
  PstNoteCounterChange(&gPstHolders.Thread[Index], before, 0);
  return STATUS_SUCCESS;
}

OX_API ULONG PstGetCounterThread(PstThread* Thread, ULONG Index) {
  if (!PstValidCounterIndex(Index)) return 0;
  return static_cast<ULONG>(ReadNoFence(&Thread->Counters[Index]));
}

OX_API ULONG PstGetCounterFlagsThread(PstThread* Thread) { return PstCounterMask(Thread->Counters); }

OX_API NTSTATUS PstReferenceObjectThread(PstThread* Thread, PETHREAD* KernelThread) {
  FltAcquirePushLockShared(&Thread->Lock);
  PETHREAD object = Thread->KernelThread;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (object != nullptr) status = ObReferenceObjectByPointer(object, 0, *PsThreadType, KernelMode);
  FltReleasePushLock(&Thread->Lock);
  if (NT_SUCCESS(status)) *KernelThread = object;
  return status;
}

OX_API OxStringRef* PstReferenceStartModuleImagePathThread(PstThread* Thread) {
  FntFileNameRef* holder = OxReadPointerAcquire(&Thread->StartModuleImagePath);
  OxStringRef* name;
  if (holder == nullptr || !NT_SUCCESS(FntReferenceFileNameRef(holder, &name))) return nullptr;
  return name;
}

OX_API NTSTATUS PstSetStartModuleImagePathThread(PstThread* Thread, PCUNICODE_STRING ImagePath) {
  PAGED_CODE();
  // Names of file name references are read under a spin lock: the copy must not be pageable.
  OxStringRef* name;
  NTSTATUS status = OxAllocateStringRef(ImagePath, gNonPagedPoolType, &name);
  if (!NT_SUCCESS(status)) return status;
  FntFileNameRef* holder = OxReadPointerAcquire(&Thread->StartModuleImagePath);
  if (holder == nullptr) {
    FntFileNameRef* created;
    status = FntCreateFileNameRef(name, &created);
    if (NT_SUCCESS(status)) {
      FntFileNameRef* expected = OxCompareExchangePointer(&Thread->StartModuleImagePath, created, nullptr);
      if (expected != nullptr) {
        // Another caller installed its holder first: this name replaces the one it holds.
        FntReleaseFileNameRef(created);
        status = FntUpdateFileNameRef(expected, name);
      }
    }
  } else {
    status = FntUpdateFileNameRef(holder, name);
  }
  OxDereferenceStringRef(name);
  return status;
}

OX_API NTSTATUS PstReferenceFirstThreadProcess(PstProcess* Process, PstThread** Thread) {
  FltAcquirePushLockExclusive(&Process->Lock);
  PstThread* first = nullptr;
  if (!IsListEmpty(&Process->Threads)) {
    first = CONTAINING_RECORD(Process->Threads.Flink, PstThread, ProcessLink);
    EvReferenceObject(first);
  }
  FltReleasePushLock(&Process->Lock);
  if (first == nullptr) return STATUS_INVALID_PARAMETER;
  *Thread = first;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Enumerations.

OX_API NTSTATUS PstEnumThreads(PstEnumThreadsRoutine* Routine, PVOID Context) {
  PAGED_CODE();
  if (!PstTablesReady()) return STATUS_SUCCESS;
  PstAcquireShared();
  for (ULONG bucket = 0; bucket < PST_THREAD_BUCKETS; ++bucket) {
    for (PstThread* thread = gPst.ThreadsByTid[bucket]; thread != nullptr; thread = thread->TidNext) {
      if (!Routine(thread, Context)) goto done;
    }
  }
done:
  PstRelease();
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstEnumThreadsEx(PstFilter* Filter, PstEnumThreadsExRoutine* Routine, PVOID Context) {
  PAGED_CODE();
  if (!PstTablesReady()) return STATUS_SUCCESS;
  PstAcquireShared();
  for (ULONG bucket = 0; bucket < PST_THREAD_BUCKETS; ++bucket) {
    for (PstThread* thread = gPst.ThreadsByTid[bucket]; thread != nullptr; thread = thread->TidNext) {
      ULONG_PTR value = Filter != nullptr ? PstFindThreadContextLocked(thread, Filter) : 0;
      if (!Routine(thread, value, Context)) goto done;
    }
  }
done:
  PstRelease();
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstEnumThreadsByProcess(PstProcess* Process, PstEnumThreadsRoutine* Routine, PVOID Context) {
  PAGED_CODE();
  FltAcquirePushLockShared(&Process->Lock);
  for (PLIST_ENTRY entry = Process->Threads.Flink; entry != &Process->Threads; entry = entry->Flink) {
    if (!Routine(CONTAINING_RECORD(entry, PstThread, ProcessLink), Context)) break;
  }
  FltReleasePushLock(&Process->Lock);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstEnumThreadsByProcessEx(PstProcess* Process, PstFilter* Filter, PstEnumThreadsExRoutine* Routine,
                                          PVOID Context) {
  PAGED_CODE();
  if (!PstTablesReady()) return STATUS_SUCCESS;
  PstAcquireShared();
  FltAcquirePushLockShared(&Process->Lock);
  for (PLIST_ENTRY entry = Process->Threads.Flink; entry != &Process->Threads; entry = entry->Flink) {
    PstThread* thread = CONTAINING_RECORD(entry, PstThread, ProcessLink);
    ULONG_PTR value = Filter != nullptr ? PstFindThreadContextLocked(thread, Filter) : 0;
    if (!Routine(thread, value, Context)) break;
  }
  FltReleasePushLock(&Process->Lock);
  PstRelease();
  return STATUS_SUCCESS;
}

OX_API void PstReferenceThread(PstThread* Thread) { EvReferenceObject(Thread); }
OX_API void PstDereferenceThread(PstThread* Thread) { EvDereferenceObject(Thread); }
OX_API void PstDereferenceThreadDeferDelete(PstThread* Thread) { EvDereferenceObjectDeferDelete(Thread); }
