// Client queues: allocation with the client, the run-down that filters hold, and freeing.
#include "events/delivery/client_queue.h"

#include "frame/globals.h"
#include "frame/modules.h"

namespace {

LOOKASIDE_LIST_EX gClientQueueLookaside;
volatile LONG gClientQueueModuleStarted;

}  // namespace

NTSTATUS EvClientQueueModuleStart() {
  PAGED_CODE();
  NTSTATUS status = ExInitializeLookasideListEx(&gClientQueueLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(EvClientQueue), EV_TAG_CLIENT_QUEUE, 0);
  if (!NT_SUCCESS(status)) return status;
  __atomic_store_n(&gClientQueueModuleStarted, 1, __ATOMIC_RELEASE);
  return STATUS_SUCCESS;
}

void EvClientQueueModuleStop() {
  PAGED_CODE();
  if (__atomic_exchange_n(&gClientQueueModuleStarted, 0, __ATOMIC_ACQ_REL) == 0) return;
  ExDeleteLookasideListEx(&gClientQueueLookaside);
}

NTSTATUS EvAllocateClientQueue(EvClient* Client, EvClientQueue** Queue) {
  PAGED_CODE();
  if (__atomic_load_n(&gClientQueueModuleStarted, __ATOMIC_ACQUIRE) == 0) return STATUS_FLT_DELETING_OBJECT;
  auto* queue = static_cast<EvClientQueue*>(ExAllocateFromLookasideListEx(&gClientQueueLookaside));
  if (queue == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(queue, sizeof(*queue));
  ExInitializeRundownProtection(&queue->Rundown);
  queue->Client = Client;
  InitializeListHead(&queue->Queue);
  *Queue = queue;
  return STATUS_SUCCESS;
}

void EvFreeClientQueue(EvClientQueue* Queue) {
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
