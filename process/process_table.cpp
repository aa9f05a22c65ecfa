// The process table: process records, their three hash tables and the exited list, the life of a
// record from entry to trim, the lookups and enumerations, registration by clients, the exit, and
// the module's start and stop.
#include "process/process_table.h"

#include "frame/globals.h"
#include "frame/interlocked.h"
#include "frame/locks.h"
#include "frame/modules.h"
#include "frame/trace.h"
#include "process/process_filters.h"
#include "process/process_notify.h"
#include "process/thread_table.h"
#include "process/token_information.h"

PstModuleState gPst;

namespace {

// Work stack node of the subtree-mark walk.
struct PstSubtreeNode {
  PstSubtreeNode* Next;
  ULONG64 Uid;
  ULONG64 Reserved[2];
};
static_assert(sizeof(PstSubtreeNode) == 32);

inline PstProcess** PstPidBucket(ULONG64 Pid) { return &gPst.ProcessesByPid[PstHashPid(Pid) & (PST_PROCESS_BUCKETS - 1)]; }
inline PstProcess** PstUidBucket(ULONG64 Uid) { return &gPst.ProcessesByUid[PstHashUid(Uid) & (PST_PROCESS_BUCKETS - 1)]; }
inline PstProcess** PstPointerBucket(PVOID Object) {
  return &gPst.ProcessesByPointer[PstHashUid(reinterpret_cast<ULONG_PTR>(Object)) & (PST_PROCESS_BUCKETS - 1)];
}

// Unlinks Process from the chain at Head whose links are at Offset in the record.
void PstUnlinkChain(PstProcess** Head, PstProcess* Process, PstProcess* PstProcess::*Next) {
  for (PstProcess** link = Head; *link != nullptr; link = &((*link)->*Next)) {
    if (*link == Process) {
      *link = Process->*Next;
      Process->*Next = nullptr;
      return;
    }
  }
}

LONG64 PstTickTime() {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  return ticks.QuadPart * static_cast<LONG64>(KeQueryTimeIncrement());
}

void PstDestroyProcess(PVOID Object) {
  auto* process = static_cast<PstProcess*>(Object);
  // Only a record that entered the tables (it has a UID) can carry filter contexts.
  if (process->Uid != 0) PstReleaseProcessContexts(process);
  OxBufferRef* hips;
  {
    KIRQL oldIrql = ExAcquireSpinLockExclusive(&process->HipsPrivilegesLock);
    hips = process->HipsPrivileges;
    process->HipsPrivileges = nullptr;
    if (hips != nullptr) InterlockedDecrement(&gPstHolders.HipsPrivileges);
    ExReleaseSpinLockExclusive(&process->HipsPrivilegesLock, oldIrql);
  }
  PstForgetCounters(gPstHolders.Process, process->Counters);
  if (hips != nullptr) OxDereferenceBufferRef(hips);
  if (process->ImagePath != nullptr) FntReleaseFileNameRef(process->ImagePath);
  if (process->HashedName != nullptr) OxDereferenceStringRef(process->HashedName);
  if (process->CommandLine != nullptr) OxDereferenceStringRef(process->CommandLine);
  if (process->StartingCurrentDirectory != nullptr) OxDereferenceStringRef(process->StartingCurrentDirectory);
  FltAcquirePushLockExclusive(&process->Lock);
  OxTokenInformation* token = process->TokenInformation;
  PEPROCESS kernelProcess = process->KernelProcess;
  PFILE_OBJECT file = process->ProcessFileObject;
  process->TokenInformation = nullptr;
  process->KernelProcess = nullptr;
  process->ProcessFileObject = nullptr;
  FltReleasePushLock(&process->Lock);
  if (token != nullptr) EvDereferenceObject(token);
  if (kernelProcess != nullptr) ObDereferenceObject(kernelProcess);
  if (file != nullptr) ObDereferenceObject(file);
  BOOLEAN removed = static_cast<BOOLEAN>(process->Uid != 0);
  FltDeletePushLock(&process->Lock);
  ExFreeToLookasideListEx(&gPst.ProcessLookaside, process);
  if (removed) InterlockedDecrement(&gPst.ProcessesPendingDestroy);
}

// Removes a record from the tables (Pst lock and process-table spin lock held exclusive). FALSE
// when another remover was first.
BOOLEAN PstRemoveFromTablesLocked(PstProcess* Process) {
  ULONG64 before = static_cast<ULONG64>(InterlockedAnd64(&Process->Flags, ~static_cast<LONG64>(PST_PROCESS_IN_TABLE)));
  if ((before & PST_PROCESS_IN_TABLE) == 0) return FALSE;
  if (!IsListEmpty(&Process->ExitedLink)) {
    RemoveEntryList(&Process->ExitedLink);
    InitializeListHead(&Process->ExitedLink);
  }
  PstUnlinkChain(PstUidBucket(Process->Uid), Process, &PstProcess::UidNext);
  PstUnlinkChain(PstPidBucket(Process->Pid), Process, &PstProcess::PidNext);
  if (Process->KernelProcessKey != nullptr) {
    PstUnlinkChain(PstPointerBucket(Process->KernelProcessKey), Process, &PstProcess::PointerNext);
    Process->KernelProcessKey = nullptr;
  }
  InterlockedDecrement(&gPst.ProcessesInTable);
  InterlockedIncrement(&gPst.ProcessesPendingDestroy);
  if ((before & PST_PROCESS_EXITED) == 0) InterlockedDecrement(&gPst.LiveProcesses);
  return TRUE;
}

// Moves every record that exited 300 seconds ago or earlier from the tables onto TrimList (both
// table locks held exclusive).
void PstTrimExitedLocked(PLIST_ENTRY TrimList) {
  const LONG64 limit = PstTickTime() - PST_EXITED_RETENTION;
  while (!IsListEmpty(&gPst.ExitedList)) {
    PstProcess* oldest = CONTAINING_RECORD(gPst.ExitedList.Flink, PstProcess, ExitedLink);
    if (oldest->ExitTickTime > limit) break;
    PstRemoveFromTablesLocked(oldest);
    InsertTailList(TrimList, &oldest->ExitedLink);
  }
}

// Clears the subtree mark on Process and every marked descendant (Pst lock exclusive).
void PstClearSubtreeMarkLocked(PstProcess* Process) {
  InterlockedAnd64(&Process->Flags, ~static_cast<LONG64>(PST_PROCESS_SUBTREE_MARK));
  auto* stack = static_cast<PstSubtreeNode*>(ExAllocatePoolWithTag(PagedPool, sizeof(PstSubtreeNode), PST_TAG_SUBTREE));
  if (stack == nullptr) return;
  stack->Next = nullptr;
  stack->Uid = Process->Uid;
  while (stack != nullptr) {
    PstSubtreeNode* node = stack;
    stack = node->Next;
    const ULONG64 parentUid = node->Uid;
    ExFreePoolWithTag(node, PST_TAG_SUBTREE);
    for (ULONG bucket = 0; bucket < PST_PROCESS_BUCKETS; ++bucket) {
      for (PstProcess* child = gPst.ProcessesByUid[bucket]; child != nullptr; child = child->UidNext) {
        if (child->ParentUid != parentUid || (PstReadFlags(&child->Flags) & PST_PROCESS_SUBTREE_MARK) == 0) continue;
        InterlockedAnd64(&child->Flags, ~static_cast<LONG64>(PST_PROCESS_SUBTREE_MARK));
        auto* next = static_cast<PstSubtreeNode*>(ExAllocatePoolWithTag(PagedPool, sizeof(PstSubtreeNode), PST_TAG_SUBTREE));
        if (next == nullptr) continue;  // that record's descendants keep their marks
        next->Next = stack;
        next->Uid = child->Uid;
        stack = next;
      }
    }
  }
}

void PstFreeTables() {
  if (gPst.ProcessesByPid != nullptr) ExFreePoolWithTag(gPst.ProcessesByPid, PST_TAG_PROCESS_TABLE);
  if (gPst.ProcessesByUid != nullptr) ExFreePoolWithTag(gPst.ProcessesByUid, PST_TAG_PROCESS_TABLE);
  if (gPst.ProcessesByPointer != nullptr) ExFreePoolWithTag(gPst.ProcessesByPointer, PST_TAG_PROCESS_TABLE);
  gPst.ProcessesByPid = nullptr;
  gPst.ProcessesByUid = nullptr;
  gPst.ProcessesByPointer = nullptr;
  PstFreeThreadTables();
}

PstProcess** PstAllocateProcessTable() {
  const SIZE_T size = PST_PROCESS_BUCKETS * sizeof(PstProcess*);
  auto* table = static_cast<PstProcess**>(ExAllocatePoolWithTag(gNonPagedPoolType, size, PST_TAG_PROCESS_TABLE));
  if (table != nullptr) RtlZeroMemory(table, size);
  return table;
}

}  // namespace

BOOLEAN PstBeginRead(PEX_SPIN_LOCK SpinLock) NO_THREAD_SAFETY_ANALYSIS {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    ExAcquireSpinLockSharedAtDpcLevel(SpinLock);
    return TRUE;
  }
  FltAcquirePushLockShared(&gPst.Lock);
  return FALSE;
}

void PstEndRead(PEX_SPIN_LOCK SpinLock, BOOLEAN AtDpcLevel) NO_THREAD_SAFETY_ANALYSIS {
  if (AtDpcLevel) {
    ExReleaseSpinLockSharedFromDpcLevel(SpinLock);
    return;
  }
  FltReleasePushLock(&gPst.Lock);
}

void PstAcquireExclusive() { FltAcquirePushLockExclusive(&gPst.Lock); }
void PstAcquireShared() { FltAcquirePushLockShared(&gPst.Lock); }
void PstRelease() { FltReleasePushLock(&gPst.Lock); }

PstProcess* PstFindLiveByPidLocked(ULONG64 Pid) {
  if (Pid == 0) return nullptr;
  for (PstProcess* process = *PstPidBucket(Pid); process != nullptr; process = process->PidNext) {
    if (process->Pid == Pid && (PstReadFlags(&process->Flags) & PST_PROCESS_EXITED) == 0) return process;
  }
  return nullptr;
}

PstProcess* PstFindByUidLocked(ULONG64 Uid) {
  if (Uid == 0) return nullptr;
  for (PstProcess* process = *PstUidBucket(Uid); process != nullptr; process = process->UidNext) {
    if (process->Uid == Uid) return process;
  }
  return nullptr;
}

NTSTATUS PstMakeProcessRecord(const PstRecordArguments& Arguments, PstProcess** Process) {
  auto* process = static_cast<PstProcess*>(ExAllocateFromLookasideListEx(&gPst.ProcessLookaside));
  if (process == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(process, sizeof(*process));
  OxAssumeUnshared(&process->Lock);
  EvInitializeObjectHeader(&process->Header, EV_MAGIC_PROCESS, PstDestroyProcess);
  InitializeListHead(&process->Contexts);
  InitializeListHead(&process->Threads);
  InitializeListHead(&process->ExitedLink);
  FltInitializePushLock(&process->Lock);
  if (Arguments.Subsystem) process->Flags = static_cast<LONG64>(PST_PROCESS_SUBSYSTEM);

  NTSTATUS status = FntCreateFileNameRef(nullptr, &process->ImagePath);
  if (!NT_SUCCESS(status)) {
    process->ImagePath = nullptr;
    EvDereferenceObject(process);
    return status;
  }
  // A name or command line that cannot be copied stays empty; the record is still made.
  if (Arguments.ImageFileName != nullptr) PstInstallImagePath(process, Arguments.ImageFileName);
  if (Arguments.CommandLine != nullptr) {
    OxStringRef* line = nullptr;
    if (Arguments.Subsystem) {
      line = PstJoinSubsystemCommandLine(Arguments.CommandLine);
    } else if (!NT_SUCCESS(OxAllocateStringRef(Arguments.CommandLine, PagedPool, &line))) {
      line = nullptr;
    }
    process->CommandLine = line;
  }

  PEPROCESS kernelProcess = Arguments.KernelProcess;
  process->Pid = reinterpret_cast<ULONG_PTR>(PsGetProcessId(kernelProcess));
  process->InheritedFromPid = reinterpret_cast<ULONG_PTR>(PsGetProcessInheritedFromUniqueProcessId(kernelProcess));
  process->ParentPid = Arguments.ParentPid;
  process->StartTime = PsGetProcessCreateTimeQuadPart(kernelProcess);
  if (process->StartTime == 0 && (process->Pid == 0 || process->Pid == PstSystemProcessId())) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    process->StartTime = now.QuadPart;
  }
  process->SessionId = PsGetProcessSessionId(kernelProcess);
  ObReferenceObject(kernelProcess);
  process->KernelProcess = kernelProcess;

  PACCESS_TOKEN token = PsReferencePrimaryToken(kernelProcess);
  if (token != nullptr) {
    OxTokenInformation* information = nullptr;
    if (NT_SUCCESS(OxCreateTokenInformation(token, &information))) process->TokenInformation = information;
    process->PrimaryToken = token;
    process->PrimaryTokenId = OxQueryTokenId(token);
    PsDereferencePrimaryToken(token);
  }
  if (Arguments.FileObject != nullptr) {
    ObReferenceObject(Arguments.FileObject);
    process->ProcessFileObject = Arguments.FileObject;
  }
  *Process = process;
  return STATUS_SUCCESS;
}

void PstResolveParentLocked(PstProcess* Process) {
  if (Process->ParentPid != 0) {
    PstProcess* parent = PstFindLiveByPidLocked(Process->ParentPid);
    if (parent != nullptr) {
      Process->ParentUid = parent->Uid;
      if (ReadNoFence(&parent->Counters[1]) != 0) PstIncrementCounterProcessInternal(Process, 1);
    }
  }
  if (Process->InheritedFromPid == 0) return;
  if (Process->InheritedFromPid == Process->ParentPid) {
    Process->InheritedFromUid = Process->ParentUid;
    return;
  }
  PstProcess* inheritedFrom = PstFindLiveByPidLocked(Process->InheritedFromPid);
  Process->InheritedFromUid = inheritedFrom != nullptr ? inheritedFrom->Uid : 0;
}

// The record is not yet shared, so its KernelProcess is read without its lock.
void PstEnterTablesLocked(PstProcess* Process, PLIST_ENTRY TrimList) {
  OxAssumeUnshared(&Process->Lock);
  Process->Uid = PstMakeUid(Process->StartTime, InterlockedIncrement(&gPst.ProcessSequence));
  EvReferenceObject(Process);
  Process->KernelProcessKey = Process->KernelProcess;
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&gPst.ProcessTableLock);
  PstProcess** pidBucket = PstPidBucket(Process->Pid);
  Process->PidNext = *pidBucket;
  *pidBucket = Process;
  PstProcess** uidBucket = PstUidBucket(Process->Uid);
  Process->UidNext = *uidBucket;
  *uidBucket = Process;
  if (Process->KernelProcessKey != nullptr) {
    PstProcess** pointerBucket = PstPointerBucket(Process->KernelProcessKey);
    Process->PointerNext = *pointerBucket;
    *pointerBucket = Process;
  }
  InterlockedIncrement(&gPst.ProcessesInTable);
  InterlockedIncrement(&gPst.LiveProcesses);
  InterlockedOr64(&Process->Flags, static_cast<LONG64>(PST_PROCESS_IN_TABLE));
  if (TrimList != nullptr) PstTrimExitedLocked(TrimList);
  ExReleaseSpinLockExclusive(&gPst.ProcessTableLock, oldIrql);
}

void PstReleaseTrimmed(PLIST_ENTRY TrimList) {
  while (!IsListEmpty(TrimList)) {
    PLIST_ENTRY entry = RemoveHeadList(TrimList);
    InitializeListHead(entry);
    EvDereferenceObject(CONTAINING_RECORD(entry, PstProcess, ExitedLink));
  }
}

void PstExitProcess(ULONG64 Pid) {
  PAGED_CODE();
  PstProcess* process;
  if (!NT_SUCCESS(PstLookupByPidProcess(Pid, &process))) return;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  WriteRelease64(&process->ExitTime, now.QuadPart);
  process->ExitTickTime = PstTickTime();

  // The filters see the record before it is marked exited.
  PstNotifyProcessExit(process);

  PstAcquireExclusive();
  if (PstReadFlags(&process->Flags) & PST_PROCESS_IN_TABLE) {
    InterlockedDecrement(&gPst.LiveProcesses);
    InsertTailList(&gPst.ExitedList, &process->ExitedLink);
    ULONG64 flags = static_cast<ULONG64>(InterlockedOr64(&process->Flags, static_cast<LONG64>(PST_PROCESS_EXITED)));
    if (flags & PST_PROCESS_SUBTREE_MARK) PstClearSubtreeMarkLocked(process);
  }
  PstRelease();

  FltAcquirePushLockExclusive(&process->Lock);
  PEPROCESS kernelProcess = process->KernelProcess;
  PFILE_OBJECT file = process->ProcessFileObject;
  // Lookups by object compare the pointer without the record's lock.
  OxWritePointerRelease(&process->KernelProcess, nullptr);
  process->ProcessFileObject = nullptr;
  if (kernelProcess != nullptr) ObDereferenceObject(kernelProcess);
  if (file != nullptr) ObDereferenceObject(file);
  FltReleasePushLock(&process->Lock);
  PstDereferenceProcess(process);
}

// ---------------------------------------------------------------------------------------------
// Lookups and enumerations.

namespace {

// The one shape of the lookups: the table read lock for the caller's IRQL, the record find()
// gives with a new reference for the caller, STATUS_NOT_FOUND when there is none.
template <typename Find>
NTSTATUS PstReferenceFoundProcess(Find&& find, PstProcess** Process) {
  BOOLEAN atDpc = PstBeginRead(&gPst.ProcessTableLock);
  PstProcess* found = find();
  if (found != nullptr) EvReferenceObject(found);
  PstEndRead(&gPst.ProcessTableLock, atDpc);
  if (found == nullptr) return STATUS_NOT_FOUND;
  *Process = found;
  return STATUS_SUCCESS;
}

// Of the records with the pid, the one alive at Time, else the one whose start or exit lies
// nearest to it.
PstProcess* PstFindByPidAndTimeLocked(ULONG64 Pid, ULONG64 time) {
  PstProcess* match = nullptr;
  PstProcess* candidate = nullptr;
  ULONG64 candidateDistance = 0;

  for (PstProcess* process = *PstPidBucket(Pid); process != nullptr; process = process->PidNext) {
    if (process->Pid != Pid) continue;
    const ULONG64 start = static_cast<ULONG64>(process->StartTime);
    const BOOLEAN exited = static_cast<BOOLEAN>((PstReadFlags(&process->Flags) & PST_PROCESS_EXITED) != 0);
    const ULONG64 exit = static_cast<ULONG64>(ReadAcquire64(&process->ExitTime));
    if (start <= time && (!exited || time <= exit)) {
      match = process;
      break;
    }
    ULONG64 distance = start > time ? start - time : time - start;
    if (exited) {
      ULONG64 exitDistance = exit > time ? exit - time : time - exit;
      if (exitDistance < distance) distance = exitDistance;
    }
    if (candidate == nullptr || distance < candidateDistance) {
      candidate = process;
      candidateDistance = distance;
    }
  }
  return match != nullptr ? match : candidate;
}

// The live record of the kernel process. KernelProcess is cleared at the exit under the record's
// lock; the address compare is all that is needed here, so an atomic read suffices.
PstProcess* PstFindLiveByPointerLocked(PEPROCESS KernelProcess) {
  for (PstProcess* process = *PstPointerBucket(KernelProcess); process != nullptr; process = process->PointerNext) {
    if (OxReadPointerAcquire(&process->KernelProcess) == KernelProcess &&
        (PstReadFlags(&process->Flags) & PST_PROCESS_EXITED) == 0) {
      return process;
    }
  }
  return nullptr;
}

}  // namespace

OX_API NTSTATUS PstLookupByPidProcess(ULONG64 Pid, PstProcess** Process) {
  if (Pid == 0 || !PstTablesReady()) return STATUS_NOT_FOUND;
  return PstReferenceFoundProcess([Pid] { return PstFindLiveByPidLocked(Pid); }, Process);
}

OX_API NTSTATUS PstLookupByPidAndTimestampProcess(ULONG64 Pid, LONG64 Time, PstProcess** Process) {
  if (Pid == 0 || !PstTablesReady()) return STATUS_NOT_FOUND;
  const ULONG64 time = static_cast<ULONG64>(Time);
  return PstReferenceFoundProcess([Pid, time] { return PstFindByPidAndTimeLocked(Pid, time); }, Process);
}

OX_API NTSTATUS PstLookupByPointerProcess(PEPROCESS KernelProcess, PstProcess** Process) {
  if (KernelProcess == nullptr || !PstTablesReady()) return STATUS_NOT_FOUND;
  return PstReferenceFoundProcess([KernelProcess] { return PstFindLiveByPointerLocked(KernelProcess); }, Process);
}

OX_API NTSTATUS PstLookupProcess(ULONG64 Uid, PstProcess** Process) {
  if (Uid == 0 || !PstTablesReady()) return STATUS_NOT_FOUND;
  return PstReferenceFoundProcess([Uid] { return PstFindByUidLocked(Uid); }, Process);
}

OX_API NTSTATUS PstLookupUidByPidProcess(ULONG64 Pid, PULONG64 Uid) {
  if (Pid == 0 || !PstTablesReady()) return STATUS_NOT_FOUND;
  BOOLEAN atDpc = PstBeginRead(&gPst.ProcessTableLock);
  PstProcess* found = PstFindLiveByPidLocked(Pid);
  if (found != nullptr && Uid != nullptr) *Uid = found->Uid;
  PstEndRead(&gPst.ProcessTableLock, atDpc);
  return found != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

OX_API NTSTATUS PstLookupFlagsByPidProcess(ULONG64 Pid, PULONG Flags, PULONG CounterMask) {
  if (Pid == 0 || !PstTablesReady()) return STATUS_NOT_FOUND;
  BOOLEAN atDpc = PstBeginRead(&gPst.ProcessTableLock);
  PstProcess* found = PstFindLiveByPidLocked(Pid);
  if (found != nullptr) {
    if (Flags != nullptr) *Flags = static_cast<ULONG>(PstReadFlags(&found->Flags));
    if (CounterMask != nullptr) *CounterMask = PstCounterMask(found->Counters);
  }
  PstEndRead(&gPst.ProcessTableLock, atDpc);
  return found != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

OX_API NTSTATUS PstEnumProcesses(PstEnumProcessesRoutine* Routine, PVOID Context) {
  PAGED_CODE();
  if (!PstTablesReady()) return STATUS_SUCCESS;
  PstAcquireShared();
  for (ULONG bucket = 0; bucket < PST_PROCESS_BUCKETS; ++bucket) {
    for (PstProcess* process = gPst.ProcessesByPid[bucket]; process != nullptr; process = process->PidNext) {
      if (PstReadFlags(&process->Flags) & PST_PROCESS_EXITED) continue;
      if (!Routine(process, Context)) goto done;
    }
  }
done:
  PstRelease();
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstEnumProcessesEx(PstFilter* Filter, PstEnumProcessesExRoutine* Routine, PVOID Context) {
  PAGED_CODE();
  if (!PstTablesReady()) return STATUS_SUCCESS;
  PstAcquireShared();
  for (ULONG bucket = 0; bucket < PST_PROCESS_BUCKETS; ++bucket) {
    for (PstProcess* process = gPst.ProcessesByPid[bucket]; process != nullptr; process = process->PidNext) {
      if (PstReadFlags(&process->Flags) & PST_PROCESS_EXITED) continue;
      ULONG_PTR value = Filter != nullptr ? PstFindProcessContextLocked(process, Filter) : 0;
      if (!Routine(process, value, Context)) goto done;
    }
  }
done:
  PstRelease();
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Registration by clients, unregistration and references.

OX_API NTSTATUS PstRegisterProcess(PEPROCESS KernelProcess, ULONG64 ParentPid, PCUNICODE_STRING ImagePath,
                                   PstProcess** Process) {
  PAGED_CODE();
  if (!PstTablesReady() || ReadAcquire(&gPst.Stopping)) return STATUS_FLT_DELETING_OBJECT;
  if (KernelProcess == nullptr || Process == nullptr) return STATUS_INVALID_PARAMETER;
  const BOOLEAN subsystem = PstIsSubsystemProcess(KernelProcess);
  if (subsystem && gPst.Build == PST_BUILD_SUBSYSTEM_FLAG_IN_SIGN) return STATUS_CANCELLED;

  PstRecordArguments arguments = {};
  arguments.KernelProcess = KernelProcess;
  arguments.ParentPid = ParentPid;
  arguments.ImageFileName = ImagePath;
  arguments.Subsystem = subsystem;
  PstProcess* process;
  NTSTATUS status = PstMakeProcessRecord(arguments, &process);
  if (!NT_SUCCESS(status)) return status;

  LIST_ENTRY trimmed;
  InitializeListHead(&trimmed);
  PstAcquireExclusive();
  if (PstFindLiveByPidLocked(process->Pid) != nullptr) {
    status = STATUS_ALREADY_REGISTERED;
  } else {
    PstResolveParentLocked(process);
    PstEnterTablesLocked(process, &trimmed);
    PstAttachProcessContexts(process);
  }
  PstRelease();
  PstReleaseTrimmed(&trimmed);
  if (!NT_SUCCESS(status)) {
    EvDereferenceObject(process);
    return status;
  }
  *Process = process;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstUnregisterProcess(PstProcess* Process) {
  PAGED_CODE();
  if (!PstTablesReady()) return STATUS_NOT_FOUND;
  PstAcquireExclusive();
  KIRQL oldIrql = ExAcquireSpinLockExclusive(&gPst.ProcessTableLock);
  BOOLEAN removed = PstRemoveFromTablesLocked(Process);
  ExReleaseSpinLockExclusive(&gPst.ProcessTableLock, oldIrql);
  PstRelease();
  if (!removed) return STATUS_NOT_FOUND;
  EvDereferenceObject(Process);
  return STATUS_SUCCESS;
}

OX_API void PstReferenceProcess(PstProcess* Process) { EvReferenceObject(Process); }
OX_API void PstDereferenceProcess(PstProcess* Process) { EvDereferenceObject(Process); }
OX_API void PstDereferenceProcessDeferDelete(PstProcess* Process) { EvDereferenceObjectDeferDelete(Process); }

// ---------------------------------------------------------------------------------------------
// Module start and stop.

NTSTATUS PstModuleStart() {
  PAGED_CODE();
  RtlZeroMemory(&gPst, sizeof(gPst));
  PstInitializeImagePathHash();
  ExInitializeRundownProtection(&gPst.Rundown);
  FltInitializePushLock(&gPst.Lock);
  InitializeListHead(&gPst.ExitedList);
  InitializeListHead(&gPst.FilterList);

  NTSTATUS status = ExInitializeLookasideListEx(&gPst.ProcessLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(PstProcess), PST_TAG_PROCESS, 0);
  if (!NT_SUCCESS(status)) goto delete_lock;
  status = ExInitializeLookasideListEx(&gPst.ProcessContextLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                       sizeof(PstContextEntry), PST_TAG_CONTEXT, 0);
  if (!NT_SUCCESS(status)) goto delete_process_lookaside;
  status = ExInitializeLookasideListEx(&gPst.ThreadContextLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                       sizeof(PstContextEntry), PST_TAG_CONTEXT, 0);
  if (!NT_SUCCESS(status)) goto delete_process_context_lookaside;
  status = ExInitializeLookasideListEx(&gPst.ThreadLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                       sizeof(PstThread), PST_TAG_THREAD, 0);
  if (!NT_SUCCESS(status)) goto delete_thread_context_lookaside;

  // The module needs all five tables; without one it does not start.
  gPst.ProcessesByPid = PstAllocateProcessTable();
  gPst.ProcessesByUid = PstAllocateProcessTable();
  gPst.ProcessesByPointer = PstAllocateProcessTable();
  status = (gPst.ProcessesByPid && gPst.ProcessesByUid && gPst.ProcessesByPointer) ? PstAllocateThreadTables()
                                                                                    : STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) goto free_tables;

  {
    ULONG build = 0;
    PsGetVersion(nullptr, nullptr, &build, nullptr);
    gPst.Build = build & 0xFFFF;
  }
  WriteRelease(&gPst.Started, 1);

  PstAcquireExclusive();
  PstRegisterNotifyRoutines();
  PstTakeStartupSnapshot();
  PstRelease();
  return STATUS_SUCCESS;

free_tables:
  PstFreeTables();
  ExDeleteLookasideListEx(&gPst.ThreadLookaside);
delete_thread_context_lookaside:
  ExDeleteLookasideListEx(&gPst.ThreadContextLookaside);
delete_process_context_lookaside:
  ExDeleteLookasideListEx(&gPst.ProcessContextLookaside);
delete_process_lookaside:
  ExDeleteLookasideListEx(&gPst.ProcessLookaside);
delete_lock:
  FltDeletePushLock(&gPst.Lock);
  OX_TRACE1(OxMsgProcessModuleNotStarted, static_cast<ULONG>(status));
  return status;
}

void PstModuleStopFirst() {
  PAGED_CODE();
  if (!PstTablesReady()) return;
  WriteRelease(&gPst.Stopping, 1);
  PstRemoveNotifyRoutines();
  ExWaitForRundownProtectionRelease(&gPst.Rundown);
  ExRundownCompleted(&gPst.Rundown);
  PstRemoveAllThreads();

  // Every record still in the tables, taken out one by one; each removal drops the tables'
  // reference after the locks are released.
  for (;;) {
    PstProcess* process = nullptr;
    PstAcquireShared();
    for (ULONG bucket = 0; bucket < PST_PROCESS_BUCKETS && process == nullptr; ++bucket) {
      process = gPst.ProcessesByUid[bucket];
    }
    if (process != nullptr) EvReferenceObject(process);
    PstRelease();
    if (process == nullptr) break;
    PstUnregisterProcess(process);
    EvDereferenceObject(process);
  }
}

void PstModuleStopSecond() {
  PAGED_CODE();
  if (!PstTablesReady()) return;
  WriteRelease(&gPst.Started, 0);
  PstFreeTables();
  ExDeleteLookasideListEx(&gPst.ThreadLookaside);
  ExDeleteLookasideListEx(&gPst.ThreadContextLookaside);
  ExDeleteLookasideListEx(&gPst.ProcessContextLookaside);
  ExDeleteLookasideListEx(&gPst.ProcessLookaside);
  FltDeletePushLock(&gPst.Lock);
}
