// Client queues and queued filter indications: the offer of an event, the connection that an
// attached client reaches its consumer through, the offline mode and its timer, and the
// self-contained copies of events that wait in the queues.
#include "events/delivery/client_queue.h"

#include "events/delivery/client.h"
#include "frame/globals.h"
#include "frame/locks.h"
#include "frame/modules.h"
#include "frame/observe.h"

namespace {

LOOKASIDE_LIST_EX gClientQueueLookaside;
volatile LONG gClientQueueModuleStarted;

// Queued indications and the list entries that reference them. Every queued indication holds the
// module's run-down from its making to the end of its destruction, which may be deferred past the
// stop of the modules that queued it: the module's stop waits for the last one.
LOOKASIDE_LIST_EX gQueuedIndicationLookaside;
LOOKASIDE_LIST_EX gQueuedIndicationRefLookaside;
EX_RUNDOWN_REF gQueuedIndicationRundown;
volatile LONG gQueuedIndicationModuleStarted;

// The largest data buffer of a queued indication: its size is kept in 32 bits like every size of
// an event block.
#define EV_QUEUED_DATA_LIMIT 0xFFFFFFFFULL

// The byte size of Count entries in the event parameter format, in 64 bits so that no sum wraps.
ULONG64 EvMeasureParams(ULONG Count, const EvEventParam* First) {
  ULONG64 size = 0;
  const EvEventParam* param = First;
  for (ULONG index = 0; index < Count; ++index) {
    ULONG dataSize;
    RtlCopyMemory(&dataSize, &param->Size, sizeof(dataSize));
    size += EV_EVENT_PARAM_HEADER_SIZE + static_cast<ULONG64>(dataSize);
    if (size > EV_QUEUED_DATA_LIMIT) return size;
    param = EvGetNextEventParam(param);
  }
  return size;
}

// Runs below DISPATCH_LEVEL: an indication whose last reference drops higher is destroyed later
// (EvDropQueuedIndication).
void EvDestroyQueuedIndication(PVOID Object) {
  auto* queued = static_cast<EvQueuedFilterIndication*>(Object);
  if (queued->ExtendedInfo.Privileges != nullptr) OxDereferenceBufferRef(queued->ExtendedInfo.Privileges);
  if (queued->ExtendedInfo.ImagePath != nullptr) OxDereferenceStringRef(queued->ExtendedInfo.ImagePath);
  if (queued->Indication.ExVerdict != nullptr) EvDereferenceObject(queued->Indication.ExVerdict);
  if (queued->Data != nullptr) ExFreePoolWithTag(queued->Data, EV_TAG_QUEUED_INDICATION);
  ExFreeToLookasideListEx(&gQueuedIndicationLookaside, queued);
  ExReleaseRundownProtection(&gQueuedIndicationRundown);
}

// Drops a reference on a queued indication at any IRQL up to DISPATCH_LEVEL. Its data may be
// paged, so above APC_LEVEL the last reference destroys it later at PASSIVE_LEVEL.
void EvDropQueuedIndication(EvQueuedFilterIndication* Queued) {
  if (KeGetCurrentIrql() <= APC_LEVEL) {
    EvDereferenceObject(Queued);
    return;
  }
  EvDereferenceObjectDeferDelete(Queued);
}

// The time-out passed. Under the queue lock, where arming and cancelling decide too: an expiry
// that a cancel came after (the armed bit is clear) or that a new arming replaced (the timer is
// no longer signalled) changes nothing.
void EvOfflineTimerDpc(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2) {
  auto* queue = static_cast<EvClientQueue*>(Context);
  ExAcquireSpinLockExclusiveAtDpcLevel(&queue->Lock);
  if ((ReadNoFence(&queue->TimerState) & EV_OFFLINE_TIMER_ARMED) != 0 && KeReadStateTimer(&queue->OfflineTimer)) {
    WriteRelease(&queue->OfflineMode, static_cast<LONG>(EvOfflineModeOff));
    InterlockedAnd(&queue->TimerState, ~EV_OFFLINE_TIMER_ARMED);
  }
  ExReleaseSpinLockExclusiveFromDpcLevel(&queue->Lock);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module start and stop.

NTSTATUS EvQueuedIndicationModuleStart() {
  PAGED_CODE();
  NTSTATUS status = ExInitializeLookasideListEx(&gQueuedIndicationLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(EvQueuedFilterIndication), EV_TAG_QUEUED_INDICATION, 0);
  if (!NT_SUCCESS(status)) return status;
  status = ExInitializeLookasideListEx(&gQueuedIndicationRefLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                       sizeof(EvQueuedFilterIndicationRef), EV_TAG_QUEUED_INDICATION, 0);
  if (!NT_SUCCESS(status)) {
    ExDeleteLookasideListEx(&gQueuedIndicationLookaside);
    return status;
  }
  ExInitializeRundownProtection(&gQueuedIndicationRundown);
  WriteRelease(&gQueuedIndicationModuleStarted, 1);
  return STATUS_SUCCESS;
}

void EvQueuedIndicationModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gQueuedIndicationModuleStarted, 0) == 0) return;
  // Queued indications whose destruction is still deferred are waited for.
  ExWaitForRundownProtectionRelease(&gQueuedIndicationRundown);
  ExRundownCompleted(&gQueuedIndicationRundown);
  ExDeleteLookasideListEx(&gQueuedIndicationRefLookaside);
  ExDeleteLookasideListEx(&gQueuedIndicationLookaside);
}

NTSTATUS EvClientQueueModuleStart() {
  PAGED_CODE();
  NTSTATUS status = ExInitializeLookasideListEx(&gClientQueueLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(EvClientQueue), EV_TAG_CLIENT_QUEUE, 0);
  if (!NT_SUCCESS(status)) return status;
  WriteRelease(&gClientQueueModuleStarted, 1);
  return STATUS_SUCCESS;
}

void EvClientQueueModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gClientQueueModuleStarted, 0) == 0) return;
  ExDeleteLookasideListEx(&gClientQueueLookaside);
}

// ---------------------------------------------------------------------------------------------
// Queued filter indications.

OX_API EvQueuedFilterIndicationRef* EvAllocateQueuedFilterIndicationRef(const EvEventParams* Event,
                                                                        const EvExtendedInfo* ExtendedInfo,
                                                                        const EvFilterIndication* Indication) {
  if (ReadAcquire(&gQueuedIndicationModuleStarted) == 0) return nullptr;

  // The event's size and the matched parameters' size, measured without a 32-bit sum that wraps.
  ULONG64 eventSize = EV_EVENT_PARAMS_HEADER_SIZE + EvMeasureParams(Event->ParameterCount, EvGetFirstEventParam(Event));
  BOOLEAN hasMatched =
      static_cast<BOOLEAN>(Indication->MatchedParameters != nullptr && Indication->MatchedParameterCount != 0);
  ULONG64 matchedSize = hasMatched ? EvMeasureParams(Indication->MatchedParameterCount, Indication->MatchedParameters) : 0;
  if (eventSize > EV_QUEUED_DATA_LIMIT || matchedSize > EV_QUEUED_DATA_LIMIT - eventSize) return nullptr;

  if (!ExAcquireRundownProtection(&gQueuedIndicationRundown)) return nullptr;
  auto* queued = static_cast<EvQueuedFilterIndication*>(ExAllocateFromLookasideListEx(&gQueuedIndicationLookaside));
  if (queued == nullptr) {
    ExReleaseRundownProtection(&gQueuedIndicationRundown);
    return nullptr;
  }
  RtlZeroMemory(queued, sizeof(*queued));
  EvInitializeObjectHeader(&queued->Header, EV_MAGIC_QUEUED_FILTER_INDICATION, EvDestroyQueuedIndication);
  POOL_TYPE poolType = KeGetCurrentIrql() <= APC_LEVEL ? PagedPool : gNonPagedPoolType;
  queued->Data = static_cast<PUCHAR>(
      ExAllocatePoolWithTag(poolType, static_cast<SIZE_T>(eventSize + matchedSize), EV_TAG_QUEUED_INDICATION));
  if (queued->Data == nullptr) {
    EvDestroyQueuedIndication(queued);
    return nullptr;
  }
  auto* ref = static_cast<EvQueuedFilterIndicationRef*>(ExAllocateFromLookasideListEx(&gQueuedIndicationRefLookaside));
  if (ref == nullptr) {
    EvDestroyQueuedIndication(queued);
    return nullptr;
  }

  RtlCopyMemory(queued->Data, Event, static_cast<SIZE_T>(eventSize));
  RtlCopyMemory(&queued->Indication, Indication, sizeof(*Indication));
  InitializeListHead(&queued->Indication.Link);
  queued->Indication.Filter = nullptr;
  queued->Indication.MatchedParameters = nullptr;
  if (hasMatched) {
    RtlCopyMemory(queued->Data + eventSize, Indication->MatchedParameters, static_cast<SIZE_T>(matchedSize));
    queued->Indication.MatchedParameters = reinterpret_cast<EvEventParam*>(queued->Data + eventSize);
  }
  if (queued->Indication.ExVerdict != nullptr) EvReferenceObject(queued->Indication.ExVerdict);
  RtlCopyMemory(&queued->ExtendedInfo, ExtendedInfo, sizeof(*ExtendedInfo));
  if (queued->ExtendedInfo.ImagePath != nullptr) OxReferenceStringRef(queued->ExtendedInfo.ImagePath);
  if (queued->ExtendedInfo.Privileges != nullptr) OxReferenceBufferRef(queued->ExtendedInfo.Privileges);

  // The entry holds the only reference: the one the object was made with.
  InitializeListHead(&ref->Link);
  ref->Indication = queued;
  return ref;
}

OX_API void EvReleaseQueuedFilterIndicationRef(EvQueuedFilterIndicationRef* Ref) {
  EvQueuedFilterIndication* queued = Ref->Indication;
  ExFreeToLookasideListEx(&gQueuedIndicationRefLookaside, Ref);
  if (queued != nullptr) EvDropQueuedIndication(queued);
}

OX_API void EvClearQueuedFilterIndicationSet(PLIST_ENTRY List) {
  while (!IsListEmpty(List)) {
    EvReleaseQueuedFilterIndicationRef(CONTAINING_RECORD(RemoveHeadList(List), EvQueuedFilterIndicationRef, Link));
  }
}

OX_API EvEventParams* EvGetEventQueuedFilterIndication(EvQueuedFilterIndication* Indication) {
  return reinterpret_cast<EvEventParams*>(Indication->Data);
}

OX_API EvFilterIndication* EvGetFilterIndicationQueuedFilterIndication(EvQueuedFilterIndication* Indication) {
  return &Indication->Indication;
}

OX_API EvExtendedInfo* EvGetExtendedInfoQueuedFilterIndication(EvQueuedFilterIndication* Indication) {
  return &Indication->ExtendedInfo;
}

// ---------------------------------------------------------------------------------------------
// Client queues.

NTSTATUS EvAllocateClientQueue(EvClient* Client, EvClientQueue** Queue) {
  PAGED_CODE();
  if (ReadAcquire(&gClientQueueModuleStarted) == 0) return STATUS_FLT_DELETING_OBJECT;
  auto* queue = static_cast<EvClientQueue*>(ExAllocateFromLookasideListEx(&gClientQueueLookaside));
  if (queue == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(queue, sizeof(*queue));
  ExInitializeRundownProtection(&queue->Rundown);
  queue->Client = Client;
  InitializeListHead(&queue->Queue);
  KeInitializeTimer(&queue->OfflineTimer);
  KeInitializeDpc(&queue->OfflineDpc, EvOfflineTimerDpc, queue);
  *Queue = queue;
  return STATUS_SUCCESS;
}

void EvFreeClientQueue(EvClientQueue* Queue) {
  PAGED_CODE();
  // The queue's client is being destroyed: nobody else reaches the queue.
  OxAssumeUnshared(&Queue->Lock);
  EvCancelOfflineTimerClientQueue(Queue);
  EvClearQueuedFilterIndicationSet(&Queue->Queue);
  Queue->Count = 0;
  ExRundownCompleted(&Queue->Rundown);
  ExFreeToLookasideListEx(&gClientQueueLookaside, Queue);
}

void EvWaitForRundownClientQueue(EvClientQueue* Queue) {
  PAGED_CODE();
  ExWaitForRundownProtectionRelease(&Queue->Rundown);
}

void EvSetIdentityClientQueue(EvClientQueue* Queue, const GUID* Identity) {
  RtlCopyMemory(&Queue->Identity, Identity, sizeof(GUID));
}

NTSTATUS EvOfferClientQueue(EvClientQueue* Queue, const EvEventParams* Event, const EvExtendedInfo* ExtendedInfo,
                            const EvFilterIndication* Indication, PEX_RUNDOWN_REF_CACHE_AWARE* Connection) {
  *Connection = nullptr;
  // The copy is made outside the lock; in live mode it is thrown away again.
  EvQueuedFilterIndicationRef* entry = EvAllocateQueuedFilterIndicationRef(Event, ExtendedInfo, Indication);
  EvQueuedFilterIndicationRef* dropped = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG outcome = OxOfferQueued;

  KIRQL irql = ExAcquireSpinLockExclusive(&Queue->Lock);
  if (ReadAcquire(&Queue->OfflineMode) != static_cast<LONG>(EvOfflineModeQueueing)) {
    outcome = OxOfferLive;
    if (Queue->Connection != nullptr && ExAcquireRundownProtectionCacheAware(Queue->Connection)) {
      *Connection = Queue->Connection;
    }
  } else if (entry == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (Queue->Count < static_cast<ULONG>(ReadNoFence(&Queue->MaximumDepth))) {
    InsertTailList(&Queue->Queue, &entry->Link);
    ++Queue->Count;
    entry = nullptr;
  } else if ((ReadNoFence(&Queue->OfflineFlags) & static_cast<LONG>(EvOfflineDropNewest)) != 0) {
    ++Queue->EventsLost;
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else if (IsListEmpty(&Queue->Queue)) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    dropped = CONTAINING_RECORD(RemoveHeadList(&Queue->Queue), EvQueuedFilterIndicationRef, Link);
    ++Queue->EventsLost;
    InsertTailList(&Queue->Queue, &entry->Link);
    entry = nullptr;
  }
  ExReleaseSpinLockExclusive(&Queue->Lock, irql);
  OX_OBSERVE(OxObserveQueueOffer, Queue->Client, Indication, NT_SUCCESS(status) ? outcome : OxOfferRefused);

  if (dropped != nullptr) EvReleaseQueuedFilterIndicationRef(dropped);
  if (entry != nullptr) EvReleaseQueuedFilterIndicationRef(entry);
  return status;
}

PEX_RUNDOWN_REF_CACHE_AWARE EvTakeConnectionClientQueue(EvClientQueue* Queue, PEX_RUNDOWN_REF_CACHE_AWARE Held) {
  PEX_RUNDOWN_REF_CACHE_AWARE connection = nullptr;
  KIRQL irql = ExAcquireSpinLockShared(&Queue->Lock);
  if (Queue->Connection != nullptr && (Queue->Connection == Held || ExAcquireRundownProtectionCacheAware(Queue->Connection))) {
    connection = Queue->Connection;
  }
  ExReleaseSpinLockShared(&Queue->Lock, irql);
  return connection;
}

NTSTATUS EvAttachConnectionClientQueue(EvClientQueue* Queue, PEX_RUNDOWN_REF_CACHE_AWARE Connection) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql = ExAcquireSpinLockExclusive(&Queue->Lock);
  if (Queue->Connection != nullptr) {
    status = STATUS_ALREADY_REGISTERED;
  } else {
    Queue->Connection = Connection;
  }
  ExReleaseSpinLockExclusive(&Queue->Lock, irql);
  EvCancelOfflineTimerClientQueue(Queue);
  return status;
}

void EvDetachConnectionClientQueue(EvClientQueue* Queue) {
  KIRQL irql = ExAcquireSpinLockExclusive(&Queue->Lock);
  Queue->Connection = nullptr;
  if ((ReadNoFence(&Queue->OfflineFlags) & static_cast<LONG>(EvOfflineDetachToOff)) == 0) {
    WriteRelease(&Queue->OfflineMode, static_cast<LONG>(EvOfflineModeQueueing));
    EvArmOfflineTimerClientQueue(Queue);
  } else {
    WriteRelease(&Queue->OfflineMode, static_cast<LONG>(EvOfflineModeOff));
  }
  ExReleaseSpinLockExclusive(&Queue->Lock, irql);
}

void EvArmOfflineTimerClientQueue(EvClientQueue* Queue) {
  LONG64 timeout = ReadNoFence64(&Queue->OfflineTimeout);
  if (timeout == 0) return;
  if ((InterlockedOr(&Queue->TimerState, EV_OFFLINE_TIMER_ARMED) & EV_OFFLINE_TIMER_ARMED) != 0) return;
  LARGE_INTEGER due;
  due.QuadPart = -timeout;
  KeSetTimer(&Queue->OfflineTimer, due, &Queue->OfflineDpc);
}

void EvCancelOfflineTimerClientQueue(EvClientQueue* Queue) {
  PAGED_CODE();
  // Under the queue lock, so that a detach arming the timer at the same time comes wholly before
  // the cancel (and is cancelled) or wholly after it.
  KIRQL irql = ExAcquireSpinLockExclusive(&Queue->Lock);
  BOOLEAN armed = (InterlockedAnd(&Queue->TimerState, ~EV_OFFLINE_TIMER_ARMED) & EV_OFFLINE_TIMER_ARMED) != 0;
  BOOLEAN late = armed && !KeCancelTimer(&Queue->OfflineTimer);
  ExReleaseSpinLockExclusive(&Queue->Lock, irql);
  // Too late: the DPC is queued or running. It finds the bit clear and changes nothing; it is
  // waited for so that it no longer touches the queue once the caller goes on (or frees it).
  if (late) KeFlushQueuedDpcs();
}

// ---------------------------------------------------------------------------------------------
// The consumer's collection of the queue.

OX_API NTSTATUS EvGetOfflineQueueClient(EvClient* Client, EvOfflineQueue* OfflineQueue) {
  EvClientQueue* queue = EvGetQueueClient(Client);
  InitializeListHead(&OfflineQueue->Events);
  KIRQL irql = ExAcquireSpinLockExclusive(&queue->Lock);
  while (!IsListEmpty(&queue->Queue)) InsertTailList(&OfflineQueue->Events, RemoveHeadList(&queue->Queue));
  ULONG taken = queue->Count;
  queue->Count = 0;
  OfflineQueue->EventsLost = queue->EventsLost;
  queue->EventsLost = 0;
  ExReleaseSpinLockExclusive(&queue->Lock, irql);
  OX_OBSERVE(OxObserveQueueDrain, Client, nullptr, taken);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Saving and restoring the queue (client persistence).

NTSTATUS EvSnapshotClientQueue(EvClientQueue* Queue, PLIST_ENTRY List, PULONG EventsLost) {
  InitializeListHead(List);
  // References are taken under the lock, where the queue cannot change; their entries come from
  // a non-paged lookaside list, so they can be had at DISPATCH_LEVEL.
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql = ExAcquireSpinLockExclusive(&Queue->Lock);
  *EventsLost = Queue->EventsLost;
  if (IsListEmpty(&Queue->Queue)) status = STATUS_NO_MORE_ENTRIES;
  for (PLIST_ENTRY entry = Queue->Queue.Flink; NT_SUCCESS(status) && entry != &Queue->Queue; entry = entry->Flink) {
    EvQueuedFilterIndication* queued = CONTAINING_RECORD(entry, EvQueuedFilterIndicationRef, Link)->Indication;
    auto* ref = static_cast<EvQueuedFilterIndicationRef*>(ExAllocateFromLookasideListEx(&gQueuedIndicationRefLookaside));
    if (ref == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    EvReferenceObject(queued);
    ref->Indication = queued;
    InsertTailList(List, &ref->Link);
  }
  ExReleaseSpinLockExclusive(&Queue->Lock, irql);
  if (status == STATUS_INSUFFICIENT_RESOURCES) EvClearQueuedFilterIndicationSet(List);
  return status;
}

void EvLoadClientQueue(EvClientQueue* Queue, PLIST_ENTRY Events, ULONG EventsLost) {
  LIST_ENTRY dropped;
  InitializeListHead(&dropped);
  ULONG depth = static_cast<ULONG>(ReadNoFence(&Queue->MaximumDepth));
  KIRQL irql = ExAcquireSpinLockExclusive(&Queue->Lock);
  Queue->EventsLost = EventsLost;
  while (!IsListEmpty(Events)) {
    InsertTailList(&Queue->Queue, RemoveHeadList(Events));
    ++Queue->Count;
  }
  while (Queue->Count > depth) {
    InsertTailList(&dropped, RemoveHeadList(&Queue->Queue));
    --Queue->Count;
    if (Queue->EventsLost != 0xFFFFFFFFUL) ++Queue->EventsLost;
  }
  ExReleaseSpinLockExclusive(&Queue->Lock, irql);
  // The data of the dropped events may be paged: they go after the spin lock.
  EvClearQueuedFilterIndicationSet(&dropped);
}
