// Work queues: three queues (critical, delayed, background) of the library's own system worker
// threads, their growth and shrinking, stop tokens, control handles, and the module's start and
// stop.
//
// A queue is a kernel queue that its worker threads remove items from. Every worker owns one
// stop token, kept in the queue's spare list while the worker lives: removing a worker means
// queuing its token, and whichever worker takes it parks the token with a reference on its own
// thread object and exits; a later worker (or teardown) reaps the parked token once the thread
// has really ended. The manager thread of each queue adds workers when the growth timer finds
// that items have not moved, and removes them when the shrink event says too few are pending.
#include "frame/work_queue.h"

#include "frame/globals.h"
#include "frame/modules.h"
#include "frame/registry_util.h"
#include "frame/trace.h"
#include "frame/observe.h"

#define WQ_TAG_WORK_ITEM OX_TAG("oxqi")
#define WQ_TAG_CONTROL_HANDLE OX_TAG("oxql")

#define WQ_FLAG_GROWTH_ARMED_BIT 0
#define WQ_STOP_TOKEN (reinterpret_cast<WqWorkRoutine*>(~static_cast<ULONG_PTR>(0)))

#define WQ_DEFAULT_CRITICAL_THREADS 3
#define WQ_DEFAULT_CRITICAL_THREADS_LARGE 5
#define WQ_DEFAULT_DELAYED_THREADS 5
#define WQ_DEFAULT_BACKGROUND_THREADS 3

namespace {

struct WqQueue {
  KQUEUE Queue;
  volatile LONG Flags;
  LONG PriorityIncrement;
  ULONG ConcurrencyLimit;
  ULONG MinimumThreads;
  volatile LONG ThreadCount;
  volatile LONG PendingCount;
  volatile LONG64 CompletedCount;
  volatile LONG64 GrowthTarget;
  EX_RUNDOWN_REF ThreadRundown;  // one reference per worker thread
  HANDLE ManagerThread;
  KEVENT StopEvent;
  KEVENT ShrinkEvent;
  KTIMER GrowthTimer;
  LIST_ENTRY SpareTokens;  // touched by start, the manager thread and teardown, one at a time
  SLIST_HEADER ParkedTokens;
  // Written only by module start and stop; read by queuers under the module run-down.
  volatile LONG Running;
  NTSTATUS StartStatus;
  WqQueueType Type;
};

struct WqModule {
  LOOKASIDE_LIST_EX Lookaside;
  EX_RUNDOWN_REF Rundown;
  volatile LONG Started;
  ULONG ThreadCounts[WQ_QUEUE_COUNT];
  WqQueue Queues[WQ_QUEUE_COUNT];
};

WqModule gWq;

const LONG kPriorityIncrements[WQ_QUEUE_COUNT] = {5, 4, -4};
const PCWSTR kThreadCountValues[WQ_QUEUE_COUNT] = {OX_W("WorkerThreadsCritical"), OX_W("WorkerThreadsDelayed"),
                                                   OX_W("WorkerThreadsBackground")};

LONG WqReadLong(const volatile LONG* Value) { return ReadNoFence(Value); }
LONG64 WqReadLong64(const volatile LONG64* Value) { return ReadNoFence64(Value); }

PLIST_ENTRY WqStatusEntry(NTSTATUS Status) {
  return reinterpret_cast<PLIST_ENTRY>(static_cast<ULONG_PTR>(static_cast<ULONG>(Status)));
}

// A stop token: all zero but the routine.
WqWorkItem* WqAllocateStopToken() {
  WqWorkItem* token = WqAllocateWorkItem();
  if (token == nullptr) return nullptr;
  RtlZeroMemory(token, sizeof(*token));
  token->Routine = WQ_STOP_TOKEN;
  return token;
}

// Waits for each parked token's thread to end, then frees the token.
void WqReapParkedTokens(WqQueue* Queue) {
  while (PSLIST_ENTRY entry = ExpInterlockedPopEntrySList(&Queue->ParkedTokens)) {
    auto* token = reinterpret_cast<WqWorkItem*>(entry);
    PVOID thread = reinterpret_cast<PVOID>(token->Routine);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    WqFreeWorkItem(token);
  }
}

void WqWorkerThread(PVOID Context) {
  auto* queue = static_cast<WqQueue*>(Context);
  KeSetBasePriorityThread(KeGetCurrentThread(), queue->PriorityIncrement);
  for (;;) {
    PLIST_ENTRY entry = KeRemoveQueue(&queue->Queue, KernelMode, nullptr);
    if (entry == WqStatusEntry(STATUS_ABANDONED)) break;
    if (entry == WqStatusEntry(STATUS_TIMEOUT) || entry == WqStatusEntry(STATUS_USER_APC)) continue;

    auto* item = CONTAINING_RECORD(entry, WqWorkItem, QueueLink);
    WqWorkRoutine* routine = item->Routine;
    if (routine == WQ_STOP_TOKEN) {
      PKTHREAD self = KeGetCurrentThread();
      ObReferenceObject(self);
      item->Routine = reinterpret_cast<WqWorkRoutine*>(self);
      ExpInterlockedPushEntrySList(&queue->ParkedTokens, reinterpret_cast<PSLIST_ENTRY>(item));
      break;
    }

    // From the call on the item belongs to the routine: it may free it or queue it again.
    PVOID context = item->Context;
    WqControlHandle handle = item->ControlHandle;
    OX_OBSERVE(OxObserveWorkItemBegin, item, nullptr, queue->Type);
    routine(item, context);
    OX_OBSERVE(OxObserveWorkItemEnd, item, nullptr, queue->Type);
    InterlockedIncrement64(&queue->CompletedCount);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      KeBugCheckEx(WQ_BUGCHECK_WORK_ROUTINE, WQ_RETURNED_AT_RAISED_IRQL, reinterpret_cast<ULONG_PTR>(item),
                   reinterpret_cast<ULONG_PTR>(routine), reinterpret_cast<ULONG_PTR>(context));
    }
    if (KeAreApcsDisabled()) {
      KeBugCheckEx(WQ_BUGCHECK_WORK_ROUTINE, WQ_RETURNED_WITH_APCS_DISABLED, reinterpret_cast<ULONG_PTR>(item),
                   reinterpret_cast<ULONG_PTR>(routine), reinterpret_cast<ULONG_PTR>(context));
    }
    ExReleaseRundownProtection(handle);
    LONG pending = InterlockedDecrement(&queue->PendingCount);

    WqReapParkedTokens(queue);
    if (static_cast<ULONG>(WqReadLong(&queue->ThreadCount)) > queue->MinimumThreads &&
        static_cast<ULONG>(pending) < queue->MinimumThreads) {
      KeSetEvent(&queue->ShrinkEvent, IO_NO_INCREMENT, FALSE);
    }
  }
  ExReleaseRundownProtection(&queue->ThreadRundown);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS WqCreateWorkerThread(WqQueue* Queue) {
  if (!ExAcquireRundownProtection(&Queue->ThreadRundown)) return STATUS_FLT_DELETING_OBJECT;
  HANDLE thread;
  NTSTATUS status =
      PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WqWorkerThread, Queue);
  if (!NT_SUCCESS(status)) {
    ExReleaseRundownProtection(&Queue->ThreadRundown);
    return status;
  }
  InterlockedIncrement(&Queue->ThreadCount);
  ZwClose(thread);
  return STATUS_SUCCESS;
}

// Adds up to Count workers, each with its spare token; stops at the first failure.
void WqAddThreads(WqQueue* Queue, ULONG Count) {
  ULONG added = 0;
  for (; added < Count; ++added) {
    WqWorkItem* token = WqAllocateStopToken();
    if (token == nullptr) break;
    if (!NT_SUCCESS(WqCreateWorkerThread(Queue))) {
      WqFreeWorkItem(token);
      break;
    }
    InsertTailList(&Queue->SpareTokens, &token->QueueLink);
  }
  if (added != 0) OX_TRACE2(OxMsgWorkQueueGrown, Queue->Type, WqReadLong(&Queue->ThreadCount));
}

// Queues one spare token: the worker that takes it exits after every item queued before it.
void WqRemoveThread(WqQueue* Queue) {
  PLIST_ENTRY token = RemoveHeadList(&Queue->SpareTokens);
  InterlockedDecrement(&Queue->ThreadCount);
  KeInsertQueue(&Queue->Queue, token);
}

void WqManagerThread(PVOID Context) {
  auto* queue = static_cast<WqQueue*>(Context);
  KeSetBasePriorityThread(KeGetCurrentThread(), queue->PriorityIncrement);
  PVOID objects[3] = {&queue->ShrinkEvent, &queue->GrowthTimer, &queue->StopEvent};
  for (;;) {
    NTSTATUS status = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (status != STATUS_WAIT_0 && status != STATUS_WAIT_1) break;

    ULONG pending = static_cast<ULONG>(WqReadLong(&queue->PendingCount));
    if (status == STATUS_WAIT_1) {
      InterlockedBitTestAndReset(&queue->Flags, WQ_FLAG_GROWTH_ARMED_BIT);
      ULONG threads = static_cast<ULONG>(WqReadLong(&queue->ThreadCount));
      if (WqReadLong64(&queue->CompletedCount) < WqReadLong64(&queue->GrowthTarget) && pending > threads &&
          threads < WQ_MAXIMUM_THREADS) {
        ULONG wanted = pending < WQ_MAXIMUM_THREADS ? pending : WQ_MAXIMUM_THREADS;
        WqAddThreads(queue, wanted - threads);
      }
    }
    ULONG threads = static_cast<ULONG>(WqReadLong(&queue->ThreadCount));
    if (threads > queue->MinimumThreads && pending < queue->MinimumThreads) {
      for (ULONG surplus = threads - queue->MinimumThreads; surplus != 0; --surplus) WqRemoveThread(queue);
      OX_TRACE2(OxMsgWorkQueueShrunk, queue->Type, WqReadLong(&queue->ThreadCount));
    }
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void WqWaitForThreadHandle(HANDLE Thread) {
  PVOID object;
  if (NT_SUCCESS(ObReferenceObjectByHandle(Thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr))) {
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
  }
}

// Undoes whatever a start of the queue made, from any point of the start on. Items queued before
// the stop tokens run first; every token goes back to the lookaside list, including the spare
// tokens of threads that were never created.
void WqTearDownQueue(WqQueue* Queue) {
  if (Queue->ManagerThread != nullptr) {
    KeSetEvent(&Queue->StopEvent, IO_NO_INCREMENT, FALSE);
    WqWaitForThreadHandle(Queue->ManagerThread);
    ZwClose(Queue->ManagerThread);
    Queue->ManagerThread = nullptr;
  }
  KeCancelTimer(&Queue->GrowthTimer);

  for (LONG threads = WqReadLong(&Queue->ThreadCount); threads > 0; --threads) WqRemoveThread(Queue);
  while (!IsListEmpty(&Queue->SpareTokens)) {
    PLIST_ENTRY token = RemoveHeadList(&Queue->SpareTokens);
    WqFreeWorkItem(CONTAINING_RECORD(token, WqWorkItem, QueueLink));
  }

  ExWaitForRundownProtectionRelease(&Queue->ThreadRundown);
  ExRundownCompleted(&Queue->ThreadRundown);
  KeRundownQueue(&Queue->Queue);
  WqReapParkedTokens(Queue);
}

NTSTATUS WqStartQueue(WqQueue* Queue, WqQueueType Type, ULONG Threads) {
  Queue->Type = Type;
  Queue->PriorityIncrement = kPriorityIncrements[Type];
  Queue->MinimumThreads = Threads;
  Queue->ConcurrencyLimit = WQ_MAXIMUM_THREADS;
  Queue->Flags = 0;
  Queue->ThreadCount = 0;
  Queue->PendingCount = 0;
  Queue->CompletedCount = 0;
  Queue->GrowthTarget = 0;
  Queue->ManagerThread = nullptr;
  InitializeListHead(&Queue->SpareTokens);
  InitializeSListHead(&Queue->ParkedTokens);
  KeInitializeQueue(&Queue->Queue, WQ_MAXIMUM_THREADS);
  KeInitializeEvent(&Queue->StopEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&Queue->ShrinkEvent, SynchronizationEvent, FALSE);
  KeInitializeTimerEx(&Queue->GrowthTimer, SynchronizationTimer);
  ExInitializeRundownProtection(&Queue->ThreadRundown);

  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < Threads; ++i) {
    WqWorkItem* token = WqAllocateStopToken();
    if (token == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      goto tear_down;
    }
    InsertTailList(&Queue->SpareTokens, &token->QueueLink);
  }
  for (ULONG i = 0; i < Threads; ++i) {
    status = WqCreateWorkerThread(Queue);
    if (!NT_SUCCESS(status)) goto tear_down;
  }
  status = PsCreateSystemThread(&Queue->ManagerThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                WqManagerThread, Queue);
  if (!NT_SUCCESS(status)) {
    Queue->ManagerThread = nullptr;
    goto tear_down;
  }
  WriteRelease(&Queue->Running, TRUE);
  return STATUS_SUCCESS;

tear_down:
  WqTearDownQueue(Queue);
  return status;
}

// The configured minimum for a queue: a 4-byte registry value, at most 1024; 0 or absent takes
// the default of the system's kind.
ULONG WqConfiguredThreads(WqQueueType Type, BOOLEAN Server, MM_SYSTEMSIZE Size) {
  ULONG value = 0;
  if (!NT_SUCCESS(OxReadDwordValue(nullptr, kThreadCountValues[Type], &value))) value = 0;
  if (value > WQ_MAXIMUM_THREADS) value = WQ_MAXIMUM_THREADS;
  if (value != 0) return value;
  switch (Type) {
    case WqCriticalQueue: {
      ULONG threads = Size == MmLargeSystem ? WQ_DEFAULT_CRITICAL_THREADS_LARGE : WQ_DEFAULT_CRITICAL_THREADS;
      if (Server && Size != MmSmallSystem) threads *= 2;
      return threads;
    }
    case WqDelayedQueue:
      return WQ_DEFAULT_DELAYED_THREADS;
    default:
      return WQ_DEFAULT_BACKGROUND_THREADS;
  }
}

}  // namespace

OX_API WqWorkItem* WqAllocateWorkItem(void) {
  if (ReadAcquire(&gWq.Started) == FALSE) return nullptr;
  return static_cast<WqWorkItem*>(ExAllocateFromLookasideListEx(&gWq.Lookaside));
}

OX_API void WqFreeWorkItem(WqWorkItem* Item) { ExFreeToLookasideListEx(&gWq.Lookaside, Item); }

OX_API NTSTATUS WqQueueWorkItem(WqWorkItem* Item, WqControlHandle Handle, WqWorkRoutine* Routine, WqQueueType Queue,
                                PVOID Context) {
  if (Queue < WqCriticalQueue || Queue > WqBackgroundQueue) return STATUS_NOT_SUPPORTED;
  if (ReadAcquire(&gWq.Started) == FALSE || !ExAcquireRundownProtection(&gWq.Rundown)) {
    return STATUS_FLT_DELETING_OBJECT;
  }
  WqQueue* queue = &gWq.Queues[Queue];
  NTSTATUS status = STATUS_SUCCESS;
  if (ReadAcquire(&queue->Running) == FALSE) {
    status = STATUS_NOT_SUPPORTED;
    goto release_module;
  }
  if (!ExAcquireRundownProtection(Handle)) {
    status = STATUS_FLT_DELETING_OBJECT;
    goto release_module;
  }

  {
    LONG64 completed = WqReadLong64(&queue->CompletedCount);
    LONG pending = InterlockedIncrement(&queue->PendingCount);
    Item->Routine = Routine;
    Item->Context = Context;
    Item->ControlHandle = Handle;
    KeInsertQueue(&queue->Queue, &Item->QueueLink);
    // The item may already be running (or freed) here; only the queue is looked at.

    LONG threads = WqReadLong(&queue->ThreadCount);
    if (pending > threads && threads < WQ_MAXIMUM_THREADS &&
        !InterlockedBitTestAndSet(&queue->Flags, WQ_FLAG_GROWTH_ARMED_BIT)) {
      WriteNoFence64(&queue->GrowthTarget, completed + pending);
      LARGE_INTEGER due;
      due.QuadPart = WQ_GROWTH_DELAY;
      KeSetTimer(&queue->GrowthTimer, due, nullptr);
    }
  }

release_module:
  ExReleaseRundownProtection(&gWq.Rundown);
  return status;
}

OX_API NTSTATUS WqCreateControlHandle(WqControlHandle* Handle) {
  PAGED_CODE();
  auto* rundown = static_cast<PEX_RUNDOWN_REF>(
      ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(EX_RUNDOWN_REF), WQ_TAG_CONTROL_HANDLE));
  if (rundown == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ExInitializeRundownProtection(rundown);
  *Handle = rundown;
  return STATUS_SUCCESS;
}

OX_API void WqDestroyControlHandle(WqControlHandle Handle) {
  PAGED_CODE();
  ExWaitForRundownProtectionRelease(Handle);
  ExRundownCompleted(Handle);
  ExFreePoolWithTag(Handle, WQ_TAG_CONTROL_HANDLE);
}

BOOLEAN WqQueryQueue(WqQueueType Queue, WqQueueInfo* Info) {
  if (Queue < WqCriticalQueue || Queue > WqBackgroundQueue) return FALSE;
  WqQueue* queue = &gWq.Queues[Queue];
  Info->Running = static_cast<BOOLEAN>(ReadAcquire(&queue->Running) != FALSE);
  Info->StartStatus = queue->StartStatus;
  Info->PriorityIncrement = kPriorityIncrements[Queue];
  Info->MinimumThreads = gWq.ThreadCounts[Queue];
  Info->ThreadCount = static_cast<ULONG>(WqReadLong(&queue->ThreadCount));
  Info->PendingCount = static_cast<ULONG>(WqReadLong(&queue->PendingCount));
  Info->CompletedCount = static_cast<ULONG64>(WqReadLong64(&queue->CompletedCount));
  return TRUE;
}

NTSTATUS WqModuleStart() {
  PAGED_CODE();
  for (WqQueue& queue : gWq.Queues) {
    queue.Running = FALSE;
    queue.StartStatus = STATUS_PENDING;
  }
  ExInitializeRundownProtection(&gWq.Rundown);
  NTSTATUS status = ExInitializeLookasideListEx(&gWq.Lookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(WqWorkItem), WQ_TAG_WORK_ITEM, 0);
  if (!NT_SUCCESS(status)) return status;
  WriteRelease(&gWq.Started, TRUE);

  BOOLEAN server = MmIsThisAnNtAsSystem();
  MM_SYSTEMSIZE size = MmQuerySystemSize();
  for (WqQueueType type = WqCriticalQueue; type <= WqBackgroundQueue; ++type) {
    gWq.ThreadCounts[type] = WqConfiguredThreads(type, server, size);
  }
  for (WqQueueType type = WqCriticalQueue; type <= WqBackgroundQueue; ++type) {
    WqQueue* queue = &gWq.Queues[type];
    status = WqStartQueue(queue, type, gWq.ThreadCounts[type]);
    queue->StartStatus = status;
    if (!NT_SUCCESS(status)) {
      OX_TRACE2(OxMsgWorkQueueStartFailed, type, static_cast<ULONG>(status));
      return status;
    }
    OX_TRACE2(OxMsgWorkQueueStarted, type, gWq.ThreadCounts[type]);
  }
  return STATUS_SUCCESS;
}

void WqModuleStop() {
  PAGED_CODE();
  if (ReadAcquire(&gWq.Started) == FALSE) return;
  // From here on every WqQueueWorkItem fails; items already queued still run.
  ExWaitForRundownProtectionRelease(&gWq.Rundown);
  for (WqQueue& queue : gWq.Queues) {
    if (ReadAcquire(&queue.Running) == FALSE) continue;
    OX_TRACE2(OxMsgWorkQueueStopping, queue.Type, WqReadLong(&queue.ThreadCount));
    WqTearDownQueue(&queue);
    OX_TRACE64(OxMsgWorkQueueCompleted, WqReadLong64(&queue.CompletedCount), queue.Type);
    WriteRelease(&queue.Running, FALSE);
  }
  ExRundownCompleted(&gWq.Rundown);
  WriteRelease(&gWq.Started, FALSE);
  ExDeleteLookasideListEx(&gWq.Lookaside);
}
