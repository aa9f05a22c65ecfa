// Process and thread filters: registration with the catch-up of existing processes and threads,
// the notification passes, per-record contexts and their release, and unregistration.
#include "process/process_filters.h"

#include "frame/globals.h"
#include "process/thread_table.h"

namespace {

enum PstPassKind { PstPassProcessCreate, PstPassProcessExit, PstPassThreadCreate, PstPassThreadExit };

PstContextEntry* PstEntryFromObjectLink(PLIST_ENTRY Link) { return CONTAINING_RECORD(Link, PstContextEntry, ObjectLink); }
PstContextEntry* PstEntryFromFilterLink(PLIST_ENTRY Link) { return CONTAINING_RECORD(Link, PstContextEntry, FilterLink); }

// Runs one filter's process context routine for a record (Pst lock exclusive).
void PstAttachProcessContext(PstFilter* Filter, PstProcess* Process) {
  const PstFilterRegistrationEx& registration = Filter->Registration;
  if (registration.ProcessContextCreate == nullptr) return;
  ULONG_PTR value = registration.ProcessContextCreate(Filter->Context, Process);
  if (value == 0) return;
  auto* entry = static_cast<PstContextEntry*>(ExAllocateFromLookasideListEx(&gPst.ProcessContextLookaside));
  if (entry == nullptr) {
    registration.ProcessContextFree(Filter->Context, Process, value);
    return;
  }
  entry->Filter = Filter;
  entry->Object = Process;
  entry->Value = value;
  InsertTailList(&Process->Contexts, &entry->ObjectLink);
  InsertTailList(&Filter->ProcessContexts, &entry->FilterLink);
}

void PstAttachThreadContext(PstFilter* Filter, PstThread* Thread) {
  const PstFilterRegistrationEx& registration = Filter->Registration;
  if (registration.ThreadContextCreate == nullptr) return;
  ULONG_PTR value = registration.ThreadContextCreate(Filter->Context, Thread);
  if (value == 0) return;
  auto* entry = static_cast<PstContextEntry*>(ExAllocateFromLookasideListEx(&gPst.ThreadContextLookaside));
  if (entry == nullptr) {
    registration.ThreadContextFree(Filter->Context, Thread, value);
    return;
  }
  entry->Filter = Filter;
  entry->Object = Thread;
  entry->Value = value;
  InsertTailList(&Thread->Contexts, &entry->ObjectLink);
  InsertTailList(&Filter->ThreadContexts, &entry->FilterLink);
}

ULONG_PTR PstFindContextLocked(PLIST_ENTRY Contexts, PstFilter* Filter) {
  for (PLIST_ENTRY link = Contexts->Flink; link != Contexts; link = link->Flink) {
    PstContextEntry* entry = PstEntryFromObjectLink(link);
    if (entry->Filter == Filter) return entry->Value;
  }
  return 0;
}

// Catch-up order: earlier start first; for equal start times a parent before its child.
BOOLEAN PstStartsBefore(const PstProcess* A, const PstProcess* B) {
  if (A->StartTime != B->StartTime) return static_cast<BOOLEAN>(A->StartTime < B->StartTime);
  return static_cast<BOOLEAN>(A->Pid == B->ParentPid);
}

void PstSiftDown(PstProcess** Items, ULONG Root, ULONG Count) {
  for (;;) {
    ULONG largest = Root;
    ULONG left = 2 * Root + 1;
    ULONG right = left + 1;
    if (left < Count && PstStartsBefore(Items[largest], Items[left])) largest = left;
    if (right < Count && PstStartsBefore(Items[largest], Items[right])) largest = right;
    if (largest == Root) return;
    PstProcess* swap = Items[Root];
    Items[Root] = Items[largest];
    Items[largest] = swap;
    Root = largest;
  }
}

void PstHeapSort(PstProcess** Items, ULONG Count) {
  if (Count < 2) return;
  for (ULONG i = Count / 2; i-- > 0;) PstSiftDown(Items, i, Count);
  for (ULONG end = Count - 1; end > 0; --end) {
    PstProcess* swap = Items[0];
    Items[0] = Items[end];
    Items[end] = swap;
    PstSiftDown(Items, 0, end);
  }
}

// Attaches the new filter's contexts to every live process and references them in start order
// (Pst lock exclusive). Null when there are none or no memory.
PstProcess** PstCollectProcessesLocked(PstFilter* Filter, PULONG Count) {
  *Count = 0;
  const LONG live = ReadNoFence(&gPst.LiveProcesses);
  if (live <= 0) return nullptr;
  auto* items = static_cast<PstProcess**>(
      ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(live) * sizeof(PstProcess*), PST_TAG_PROCESS));
  if (items == nullptr) return nullptr;
  ULONG count = 0;
  for (ULONG bucket = 0; bucket < PST_PROCESS_BUCKETS; ++bucket) {
    for (PstProcess* process = gPst.ProcessesByPid[bucket]; process != nullptr; process = process->PidNext) {
      if (PstReadFlags(&process->Flags) & PST_PROCESS_EXITED) continue;
      if (count == static_cast<ULONG>(live)) break;
      PstAttachProcessContext(Filter, process);
      EvReferenceObject(process);
      items[count++] = process;
    }
  }
  PstHeapSort(items, count);
  *Count = count;
  return items;
}

PstThread** PstCollectThreadsLocked(PstFilter* Filter, PULONG Count) {
  *Count = 0;
  const LONG inTable = ReadNoFence(&gPst.ThreadsInTable);
  if (inTable <= 0) return nullptr;
  auto* items = static_cast<PstThread**>(
      ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(inTable) * sizeof(PstThread*), PST_TAG_THREAD));
  if (items == nullptr) return nullptr;
  ULONG count = 0;
  for (ULONG bucket = 0; bucket < PST_THREAD_BUCKETS; ++bucket) {
    for (PstThread* thread = gPst.ThreadsByTid[bucket]; thread != nullptr && count < static_cast<ULONG>(inTable);
         thread = thread->TidNext) {
      PstAttachThreadContext(Filter, thread);
      EvReferenceObject(thread);
      items[count++] = thread;
    }
  }
  *Count = count;
  return items;
}

// One notification pass over the filters that are not being unregistered.
NTSTATUS PstRunPass(PstPassKind Kind, PVOID Object) {
  PAGED_CODE();
  PstAcquireShared();
  ULONG count = 0;
  for (PLIST_ENTRY link = gPst.FilterList.Flink; link != &gPst.FilterList; link = link->Flink) ++count;
  PstFilter** filters = nullptr;
  ULONG taken = 0;
  if (count != 0) {
    filters = static_cast<PstFilter**>(ExAllocatePoolWithTag(PagedPool, count * sizeof(PstFilter*), PST_TAG_PASS));
  }
  if (filters != nullptr) {
    for (PLIST_ENTRY link = gPst.FilterList.Flink; link != &gPst.FilterList && taken < count; link = link->Flink) {
      PstFilter* filter = CONTAINING_RECORD(link, PstFilter, Link);
      if (ExAcquireRundownProtection(&filter->Rundown)) filters[taken++] = filter;
    }
  }
  PstRelease();
  if (filters == nullptr) return STATUS_SUCCESS;

  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG i = 0; i < taken; ++i) {
    PstFilter* filter = filters[i];
    // A filter still catching up is called only once its catch-up is done.
    if ((ReadAcquire(&filter->State) & PST_FILTER_READY) == 0) {
      KeWaitForSingleObject(&filter->ReadyEvent, Executive, KernelMode, FALSE, nullptr);
    }
    const PstFilterRegistrationEx& registration = filter->Registration;
    if (Kind == PstPassProcessCreate) {
      auto* process = static_cast<PstProcess*>(Object);
      NTSTATUS status = registration.ProcessCreateNotify(filter->Context, process, PstGetContextProcess(process, filter));
      if (!NT_SUCCESS(status)) {
        result = status;
        break;
      }
    } else if (Kind == PstPassProcessExit) {
      registration.ProcessExitNotify(filter->Context, static_cast<PstProcess*>(Object));
    } else if (Kind == PstPassThreadCreate) {
      auto* thread = static_cast<PstThread*>(Object);
      if (registration.ThreadCreateNotify != nullptr) {
        registration.ThreadCreateNotify(filter->Context, thread, PstGetContextThread(thread, filter));
      }
    } else if (registration.ThreadExitNotify != nullptr) {
      registration.ThreadExitNotify(filter->Context, static_cast<PstThread*>(Object));
    }
  }
  for (ULONG i = taken; i-- > 0;) ExReleaseRundownProtection(&filters[i]->Rundown);
  ExFreePoolWithTag(filters, PST_TAG_PASS);
  return result;
}

}  // namespace

void PstAttachProcessContexts(PstProcess* Process) {
  for (PLIST_ENTRY link = gPst.FilterList.Flink; link != &gPst.FilterList; link = link->Flink) {
    PstAttachProcessContext(CONTAINING_RECORD(link, PstFilter, Link), Process);
  }
}

void PstAttachThreadContexts(PstThread* Thread) {
  for (PLIST_ENTRY link = gPst.FilterList.Flink; link != &gPst.FilterList; link = link->Flink) {
    PstAttachThreadContext(CONTAINING_RECORD(link, PstFilter, Link), Thread);
  }
}

NTSTATUS PstNotifyProcessCreate(PstProcess* Process) { return PstRunPass(PstPassProcessCreate, Process); }
void PstNotifyProcessExit(PstProcess* Process) { PstRunPass(PstPassProcessExit, Process); }
void PstNotifyThreadCreate(PstThread* Thread) { PstRunPass(PstPassThreadCreate, Thread); }
void PstNotifyThreadExit(PstThread* Thread) { PstRunPass(PstPassThreadExit, Thread); }

ULONG_PTR PstFindProcessContextLocked(PstProcess* Process, PstFilter* Filter) {
  return PstFindContextLocked(&Process->Contexts, Filter);
}

ULONG_PTR PstFindThreadContextLocked(PstThread* Thread, PstFilter* Filter) {
  return PstFindContextLocked(&Thread->Contexts, Filter);
}

void PstReleaseProcessContexts(PstProcess* Process) {
  LIST_ENTRY deferred;
  InitializeListHead(&deferred);
  PstAcquireExclusive();
  while (!IsListEmpty(&Process->Contexts)) {
    PstContextEntry* entry = PstEntryFromObjectLink(RemoveHeadList(&Process->Contexts));
    PstFilter* filter = entry->Filter;
    RemoveEntryList(&entry->FilterLink);
    if (ExAcquireRundownProtection(&filter->Rundown)) {
      // Freed below, outside the lock; the filter stays while its rundown is held.
      InsertTailList(&deferred, &entry->FilterLink);
      continue;
    }
    // The filter is being unregistered and waits for the Pst lock: free the value now, once.
    filter->Registration.ProcessContextFree(filter->Context, Process, entry->Value);
    ExFreeToLookasideListEx(&gPst.ProcessContextLookaside, entry);
  }
  PstRelease();
  while (!IsListEmpty(&deferred)) {
    PstContextEntry* entry = PstEntryFromFilterLink(RemoveHeadList(&deferred));
    PstFilter* filter = entry->Filter;
    filter->Registration.ProcessContextFree(filter->Context, Process, entry->Value);
    ExReleaseRundownProtection(&filter->Rundown);
    ExFreeToLookasideListEx(&gPst.ProcessContextLookaside, entry);
  }
}

void PstReleaseThreadContexts(PstThread* Thread) {
  PstAcquireExclusive();
  while (!IsListEmpty(&Thread->Contexts)) {
    PstContextEntry* entry = PstEntryFromObjectLink(RemoveHeadList(&Thread->Contexts));
    PstFilter* filter = entry->Filter;
    filter->Registration.ThreadContextFree(filter->Context, Thread, entry->Value);
    RemoveEntryList(&entry->FilterLink);
    ExFreeToLookasideListEx(&gPst.ThreadContextLookaside, entry);
  }
  PstRelease();
}

OX_API NTSTATUS PstRegisterExFilter(const PstFilterRegistrationEx* Registration, PVOID FilterContext,
                                    PstFilter** Filter) {
  PAGED_CODE();
  if (Registration == nullptr || Filter == nullptr) return STATUS_INVALID_PARAMETER;
  if (Registration->ProcessCreateNotify == nullptr || Registration->ProcessExitNotify == nullptr ||
      (Registration->Version >= 1 &&
       (Registration->ThreadCreateNotify == nullptr || Registration->ThreadExitNotify == nullptr))) {
    return STATUS_INVALID_PARAMETER;
  }
  if ((Registration->ProcessContextCreate == nullptr) != (Registration->ProcessContextFree == nullptr)) {
    return STATUS_INVALID_PARAMETER_1;
  }
  if ((Registration->ThreadContextCreate == nullptr) != (Registration->ThreadContextFree == nullptr)) {
    return STATUS_INVALID_PARAMETER_2;
  }
  if (!PstTablesReady() || !ExAcquireRundownProtection(&gPst.Rundown)) return STATUS_FLT_DELETING_OBJECT;

  auto* filter = static_cast<PstFilter*>(ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(PstFilter), PST_TAG_FILTER));
  if (filter == nullptr) {
    ExReleaseRundownProtection(&gPst.Rundown);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(filter, sizeof(*filter));
  filter->Registration = *Registration;
  filter->Context = FilterContext;
  ExInitializeRundownProtection(&filter->Rundown);
  KeInitializeEvent(&filter->ReadyEvent, NotificationEvent, FALSE);
  InitializeListHead(&filter->ProcessContexts);
  InitializeListHead(&filter->ThreadContexts);
  *Filter = filter;

  PstAcquireExclusive();
  PLIST_ENTRY before = &gPst.FilterList;
  for (PLIST_ENTRY link = gPst.FilterList.Flink; link != &gPst.FilterList; link = link->Flink) {
    if (CONTAINING_RECORD(link, PstFilter, Link)->Registration.Priority < Registration->Priority) {
      before = link;
      break;
    }
  }
  InsertTailList(before, &filter->Link);  // in front of `before`
  ULONG processCount;
  PstProcess** processes = PstCollectProcessesLocked(filter, &processCount);
  ULONG threadCount;
  PstThread** threads = PstCollectThreadsLocked(filter, &threadCount);
  PstRelease();

  if (processes != nullptr) {
    for (ULONG i = 0; i < processCount; ++i) {
      filter->Registration.ProcessCreateNotify(FilterContext, processes[i], PstGetContextProcess(processes[i], filter));
    }
    for (ULONG i = 0; i < processCount; ++i) EvDereferenceObject(processes[i]);
    ExFreePoolWithTag(processes, PST_TAG_PROCESS);
  }
  if (threads != nullptr) {
    for (ULONG i = 0; i < threadCount; ++i) {
      if (filter->Registration.ThreadCreateNotify != nullptr) {
        filter->Registration.ThreadCreateNotify(FilterContext, threads[i], PstGetContextThread(threads[i], filter));
      }
    }
    for (ULONG i = 0; i < threadCount; ++i) EvDereferenceObject(threads[i]);
    ExFreePoolWithTag(threads, PST_TAG_THREAD);
  }

  InterlockedOr(&filter->State, static_cast<LONG>(PST_FILTER_READY));
  KeSetEvent(&filter->ReadyEvent, IO_NO_INCREMENT, FALSE);
  ExReleaseRundownProtection(&gPst.Rundown);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS PstRegisterFilter(const PstFilterRegistration* Registration, PVOID FilterContext, PstFilter** Filter) {
  PAGED_CODE();
  if (Registration == nullptr) return STATUS_INVALID_PARAMETER;
  PstFilterRegistrationEx extended;
  RtlZeroMemory(&extended, sizeof(extended));
  extended.Priority = Registration->Priority;
  extended.ProcessCreateNotify = Registration->ProcessCreateNotify;
  extended.ProcessExitNotify = Registration->ProcessExitNotify;
  extended.ProcessContextCreate = Registration->ProcessContextCreate;
  extended.ProcessContextFree = Registration->ProcessContextFree;
  return PstRegisterExFilter(&extended, FilterContext, Filter);
}

OX_API NTSTATUS PstUnregisterFilter(PstFilter* Filter) {
  PAGED_CODE();
  if (!PstTablesReady() || !ExAcquireRundownProtection(&gPst.Rundown)) return STATUS_FLT_DELETING_OBJECT;
  ExWaitForRundownProtectionRelease(&Filter->Rundown);
  ExRundownCompleted(&Filter->Rundown);

  PstAcquireExclusive();
  RemoveEntryList(&Filter->Link);
  const PstFilterRegistrationEx& registration = Filter->Registration;
  while (!IsListEmpty(&Filter->ProcessContexts)) {
    PstContextEntry* entry = PstEntryFromFilterLink(RemoveHeadList(&Filter->ProcessContexts));
    registration.ProcessContextFree(Filter->Context, static_cast<PstProcess*>(entry->Object), entry->Value);
    RemoveEntryList(&entry->ObjectLink);
    ExFreeToLookasideListEx(&gPst.ProcessContextLookaside, entry);
  }
  while (!IsListEmpty(&Filter->ThreadContexts)) {
    PstContextEntry* entry = PstEntryFromFilterLink(RemoveHeadList(&Filter->ThreadContexts));
    registration.ThreadContextFree(Filter->Context, static_cast<PstThread*>(entry->Object), entry->Value);
    RemoveEntryList(&entry->ObjectLink);
    ExFreeToLookasideListEx(&gPst.ThreadContextLookaside, entry);
  }
  PstRelease();

  ExFreePoolWithTag(Filter, PST_TAG_FILTER);
  ExReleaseRundownProtection(&gPst.Rundown);
  return STATUS_SUCCESS;
}

OX_API ULONG_PTR PstGetContextProcess(PstProcess* Process, PstFilter* Filter) {
  PAGED_CODE();
  if (Filter == nullptr) return 0;
  PstAcquireShared();
  ULONG_PTR value = PstFindContextLocked(&Process->Contexts, Filter);
  PstRelease();
  return value;
}

OX_API ULONG_PTR PstGetContextThread(PstThread* Thread, PstFilter* Filter) {
  PAGED_CODE();
  if (Filter == nullptr) return 0;
  PstAcquireShared();
  ULONG_PTR value = PstFindContextLocked(&Thread->Contexts, Filter);
  PstRelease();
  return value;
}
