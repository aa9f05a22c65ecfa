// The common object header's reference functions and deferred deletion.
//
// Objects whose last reference drops through EvDereferenceObjectDeferDelete wait on a lock-free
// list, gDeferredDeleteList, until a drain destroys them at PASSIVE_LEVEL. The head is 0 when the
// list is empty and no drain is active, 1 while a drain runs and nothing new has arrived, and
// otherwise the newest object. Only the push that finds 0 starts a drain, so at most one drain is
// queued or running at a time.
//
// The drain runs on the library's critical work queue. Where that queue cannot take it (the
// module never started, or has stopped) the drain runs on the caller's thread when the caller is
// at PASSIVE_LEVEL with kernel APCs enabled (so it holds no spin lock, push lock or critical
// region that a Destroy routine might need), and on the system's delayed work queue otherwise.
#include "frame/object_header.h"

#include "ev_object.h"
#include "frame/interlocked.h"
#include "frame/modules.h"
#include "wq.h"

#define OX_BUGCHECK_REFERENCE 0x0BAD0012UL
#define OX_BUGCHECK_OBJECT_CONTRACT 0x0BAD0011UL
#define OX_REFERENCE_OF_RELEASED 0x10
#define OX_REFERENCE_OVERFLOW 0x11
#define OX_DEREFERENCE_OF_RELEASED 0x12
#define OX_DEFER_DEREFERENCE_OF_RELEASED 0x13

#define OX_DEFERRED_EMPTY ((ULONG_PTR)0)
#define OX_DEFERRED_DRAINING ((ULONG_PTR)1)

namespace {

volatile ULONG_PTR gDeferredDeleteList = OX_DEFERRED_EMPTY;
// Held by whoever queues the drain's work item, so that module stop never frees the item or the
// handle under a queuer. Run down (completed) once the module stopped: queuers then fall back.
EX_RUNDOWN_REF gDeferredRundown;
WqWorkItem* gDeferredWorkItem = nullptr;
WqControlHandle gDeferredControlHandle = nullptr;
// Fallback drain on the system's delayed work queue. Only one drain exists at a time, and the
// item is free again once its routine has been called, so one item serves every fallback drain.
WORK_QUEUE_ITEM gDeferredSystemItem;

EvObjectHeader* OxHeader(PVOID Object) { return static_cast<EvObjectHeader*>(Object); }

[[noreturn]] void OxObjectBugCheck(ULONG Code, ULONG Case, EvObjectHeader* Header) {
  KeBugCheckEx(Code, Case, reinterpret_cast<ULONG_PTR>(Header), Header->Magic, 0);
}

// Destroys every waiting object, newest first, until no object arrived during the walk.
void OxDrainDeferredDeleteList() {
  for (;;) {
    ULONG_PTR taken = OxExchangeULongPtr(&gDeferredDeleteList, OX_DEFERRED_DRAINING);
    while (taken != OX_DEFERRED_EMPTY && taken != OX_DEFERRED_DRAINING) {
      auto* header = reinterpret_cast<EvObjectHeader*>(taken);
      taken = reinterpret_cast<ULONG_PTR>(header->DeferredNext);
      header->Destroy(header);
    }
    if (OxCompareExchangeULongPtr(&gDeferredDeleteList, OX_DEFERRED_EMPTY, OX_DEFERRED_DRAINING) ==
        OX_DEFERRED_DRAINING) {
      return;
    }
  }
}

void OxDeferredDeleteWorker(WqWorkItem* Item, PVOID Context) { OxDrainDeferredDeleteList(); }

void OxDeferredDeleteSystemWorker(PVOID Context) { OxDrainDeferredDeleteList(); }

// Queues the drain on the library's critical queue; FALSE when the module cannot take it.
BOOLEAN OxQueueDeferredDrain() {
  if (!ExAcquireRundownProtection(&gDeferredRundown)) return FALSE;
  BOOLEAN queued = FALSE;
  WqWorkItem* item = OxReadPointerAcquire(&gDeferredWorkItem);
  if (item != nullptr) {
    queued = static_cast<BOOLEAN>(
        NT_SUCCESS(WqQueueWorkItem(item, gDeferredControlHandle, OxDeferredDeleteWorker, WqCriticalQueue, nullptr)));
  }
  ExReleaseRundownProtection(&gDeferredRundown);
  return queued;
}

// Starts a drain for a list that was empty and had no drain.
void OxStartDeferredDrain() {
  if (OxQueueDeferredDrain()) return;
  if (KeGetCurrentIrql() == PASSIVE_LEVEL && !KeAreApcsDisabled()) {
    OxDrainDeferredDeleteList();
    return;
  }
  ExInitializeWorkItem(&gDeferredSystemItem, OxDeferredDeleteSystemWorker, nullptr);
  ExQueueWorkItem(&gDeferredSystemItem, DelayedWorkQueue);
}

}  // namespace

OX_API void EvReferenceObject(PVOID Object) {
  EvObjectHeader* header = OxHeader(Object);
  ULONG before = OxExchangeAddULong(&header->ReferenceCount, 1);
  if (before == 0) OxObjectBugCheck(OX_BUGCHECK_REFERENCE, OX_REFERENCE_OF_RELEASED, header);
  if (before == 0xFFFFFFFFUL) OxObjectBugCheck(OX_BUGCHECK_REFERENCE, OX_REFERENCE_OVERFLOW, header);
}

void OxReferenceObjectBy(PVOID Object, ULONG Count) {
  EvObjectHeader* header = OxHeader(Object);
  ULONG before = OxExchangeAddULong(&header->ReferenceCount, Count);
  if (before == 0) OxObjectBugCheck(OX_BUGCHECK_REFERENCE, OX_REFERENCE_OF_RELEASED, header);
  if (before > 0xFFFFFFFFUL - Count) OxObjectBugCheck(OX_BUGCHECK_REFERENCE, OX_REFERENCE_OVERFLOW, header);
}

void OxDereferenceObjectBy(PVOID Object, ULONG Count) {
  EvObjectHeader* header = OxHeader(Object);
  ULONG before = OxExchangeAddULong(&header->ReferenceCount, 0U - Count);
  if (before <= Count) OxObjectBugCheck(OX_BUGCHECK_REFERENCE, OX_DEREFERENCE_OF_RELEASED, header);
}

OX_API BOOLEAN EvReferenceObjectSafe(PVOID Object) {
  EvObjectHeader* header = OxHeader(Object);
  ULONG count = ReadULongNoFence(&header->ReferenceCount);
  for (;;) {
    if (count == 0) return FALSE;
    if (count == 0xFFFFFFFFUL) OxObjectBugCheck(OX_BUGCHECK_REFERENCE, OX_REFERENCE_OVERFLOW, header);
    ULONG seen = OxCompareExchangeULong(&header->ReferenceCount, count + 1, count);
    if (seen == count) return TRUE;
    count = seen;
  }
}

OX_API void EvDereferenceObject(PVOID Object) {
  EvObjectHeader* header = OxHeader(Object);
  ULONG before = OxExchangeAddULong(&header->ReferenceCount, 0U - 1U);
  if (before == 1) {
    header->Destroy(header);
    return;
  }
  if (before == 0) OxObjectBugCheck(OX_BUGCHECK_REFERENCE, OX_DEREFERENCE_OF_RELEASED, header);
}

OX_API void EvDereferenceObjectDeferDelete(PVOID Object) {
  EvObjectHeader* header = OxHeader(Object);
  ULONG before = OxExchangeAddULong(&header->ReferenceCount, 0U - 1U);
  if (before == 0) OxObjectBugCheck(OX_BUGCHECK_OBJECT_CONTRACT, OX_DEFER_DEREFERENCE_OF_RELEASED, header);
  if (before != 1) return;

  // Acquire as well as release: the push that finds 0 starts the next drain and must see the end
  // of the previous one (its work item free again).
  ULONG_PTR head = ReadULongPtrNoFence(&gDeferredDeleteList);
  for (;;) {
    header->DeferredNext = reinterpret_cast<EvObjectHeader*>(head);
    ULONG_PTR seen = OxCompareExchangeULongPtr(&gDeferredDeleteList, reinterpret_cast<ULONG_PTR>(header), head);
    if (seen == head) break;
    head = seen;
  }
  if (head == OX_DEFERRED_EMPTY) OxStartDeferredDrain();
}

ULONG_PTR EvDeferredDeleteListHead() { return ReadULongPtrAcquire(&gDeferredDeleteList); }

NTSTATUS EvDeferredDeleteModuleStart() {
  PAGED_CODE();
  ExInitializeRundownProtection(&gDeferredRundown);
  WqWorkItem* item = WqAllocateWorkItem();
  if (item == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = WqCreateControlHandle(&gDeferredControlHandle);
  if (!NT_SUCCESS(status)) {
    WqFreeWorkItem(item);
    gDeferredControlHandle = nullptr;
    return status;
  }
  OxWritePointerRelease(&gDeferredWorkItem, item);
  return STATUS_SUCCESS;
}

void EvDeferredDeleteModuleStop() {
  PAGED_CODE();
  // No queuer holds the item or the handle after this wait, and none can take them again.
  ExWaitForRundownProtectionRelease(&gDeferredRundown);
  WqWorkItem* item = OxExchangePointer(&gDeferredWorkItem, nullptr);
  if (gDeferredControlHandle != nullptr) {
    WqDestroyControlHandle(gDeferredControlHandle);
    gDeferredControlHandle = nullptr;
  }
  if (item != nullptr) WqFreeWorkItem(item);
  ExRundownCompleted(&gDeferredRundown);
}
