// Passages and the grace periods that retired objects wait out.
//
// Every processor has two pairs of counters, one pair per epoch: passages entered and passages
// left. A passage enters the current epoch on its processor's counter and leaves it on whichever
// processor it runs on then. An epoch is empty when, over all processors, the passages left equal
// the passages entered; the left counts are summed first, so that every leave counted has its
// enter counted too (both only grow), and equal sums mean no passage of the epoch is in flight.
// A passage that read the epoch before a flip and entered after it sees the flip on its second
// read and leaves again, so a passage inside epoch e had e current at a moment after it entered.
//
// Retired objects wait on a lock-free list. A reclaim takes that list as one batch, flips the
// epoch, and destroys the batch once the old epoch is empty: every passage that could have found
// one of them entered before its retirement, so before the flip, and is counted in the old epoch
// or was counted in the epoch before, which the previous batch waited out (reclaims run one at a
// time). While the old epoch is not empty the reclaim asks for a wake and returns: the next
// passage of the old epoch to leave queues it again. No worker waits for a passage, and no timer
// is needed.
#include "events/filtering/filter_passage.h"

#include "frame/interlocked.h"
#include "wq.h"

// Processors share slots beyond this many. A fixed count needs no start: passages work before
// the module starts and after it stopped.
#define EV_PASSAGE_SLOTS 64UL

namespace {

struct alignas(64) EvPassageSlot {
  volatile LONG64 Entered[2];
  volatile LONG64 Left[2];
};

struct EvPassages {
  EvPassageSlot Slots[EV_PASSAGE_SLOTS];
  alignas(64) volatile LONG Epoch;               // the current epoch is its lowest bit
  volatile LONG WakeWanted;                      // the reclaim waits for a passage of the old epoch to leave
  alignas(64) EvObjectHeader* volatile Retired;  // newest first, linked through DeferredNext
  volatile LONG RetiredCount;
  volatile LONG ReclaimScheduled;  // a reclaim is queued, running, or waiting for a wake
  EvObjectHeader* Waiting;         // the batch of the last flip; the reclaim's own
  // Held by whoever queues the reclaim, so that stop never frees the item or the handle under it.
  EX_RUNDOWN_REF QueueRundown;
  WqWorkItem* Item;
  WqControlHandle ControlHandle;
  KEVENT StopWake;  // set by a wake that finds the queue closed: the stop waits for passages
};

EvPassages gPassages;

EvPassageSlot* EvSlotOfProcessor() { return &gPassages.Slots[KeGetCurrentProcessorNumber() % EV_PASSAGE_SLOTS]; }

BOOLEAN EvEpochEmpty(ULONG Epoch) {
  LONG64 left = 0;
  for (ULONG index = 0; index < EV_PASSAGE_SLOTS; ++index) left += ReadAcquire64(&gPassages.Slots[index].Left[Epoch]);
  KeMemoryBarrier();
  LONG64 entered = 0;
  for (ULONG index = 0; index < EV_PASSAGE_SLOTS; ++index) {
    entered += ReadAcquire64(&gPassages.Slots[index].Entered[Epoch]);
  }
  return static_cast<BOOLEAN>(left == entered);
}

BOOLEAN EvNoPassageInFlight() { return static_cast<BOOLEAN>(EvEpochEmpty(0) && EvEpochEmpty(1)); }

void EvDestroyBatch(EvObjectHeader* Batch) {
  while (Batch != nullptr) {
    EvObjectHeader* next = Batch->DeferredNext;
    Batch->Destroy(Batch);
    InterlockedDecrement(&gPassages.RetiredCount);  // after: a count of 0 means the routines ran
    Batch = next;
  }
}

EvObjectHeader* EvTakeRetired() { return OxExchangePointer(&gPassages.Retired, static_cast<EvObjectHeader*>(nullptr)); }

void EvReclaimWork(WqWorkItem* Item, PVOID Context);

// Queues the reclaim; FALSE when the module cannot take it (stopping), which leaves the retired
// objects to the stop.
BOOLEAN EvQueueReclaim() {
  if (!ExAcquireRundownProtection(&gPassages.QueueRundown)) return FALSE;
  BOOLEAN queued = static_cast<BOOLEAN>(
      gPassages.Item != nullptr &&
      NT_SUCCESS(WqQueueWorkItem(gPassages.Item, gPassages.ControlHandle, EvReclaimWork, WqDelayedQueue, nullptr)));
  ExReleaseRundownProtection(&gPassages.QueueRundown);
  return queued;
}

// A passage of the old epoch left after the reclaim asked for a wake.
void EvWakeReclaim() {
  if (!EvQueueReclaim()) KeSetEvent(&gPassages.StopWake, IO_NO_INCREMENT, FALSE);
}

// TRUE when the old epoch is empty. Otherwise asks the next passage of the old epoch to leave
// for a wake, and answers FALSE unless the epoch emptied meanwhile without anyone taking the
// request (the wake and this check are ordered by the interlocked operations on both sides).
BOOLEAN EvOldEpochEmptyOrWake() {
  ULONG old = static_cast<ULONG>(ReadNoFence(&gPassages.Epoch) & 1) ^ 1;
  if (EvEpochEmpty(old)) return TRUE;
  InterlockedExchange(&gPassages.WakeWanted, 1);
  if (!EvEpochEmpty(old)) return FALSE;
  return static_cast<BOOLEAN>(InterlockedExchange(&gPassages.WakeWanted, 0) != 0);
}

// Destroys what it can; FALSE when it waits for a wake. Only one runs at a time.
BOOLEAN EvReclaimStep() {
  for (;;) {
    if (gPassages.Waiting != nullptr) {
      if (!EvOldEpochEmptyOrWake()) return FALSE;
      EvObjectHeader* batch = gPassages.Waiting;
      gPassages.Waiting = nullptr;
      EvDestroyBatch(batch);
    }
    EvObjectHeader* batch = EvTakeRetired();
    if (batch == nullptr) return TRUE;
    gPassages.Waiting = batch;
    InterlockedIncrement(&gPassages.Epoch);
  }
}

void EvReclaimWork(WqWorkItem* Item, PVOID Context) {
  for (;;) {
    if (!EvReclaimStep()) return;  // a wake queues the next run
    // A retirement after the last take saw the reclaim scheduled and did not queue one: look again.
    WriteRelease(&gPassages.ReclaimScheduled, 0);
    if (OxReadPointerAcquire(&gPassages.Retired) == nullptr ||
        InterlockedCompareExchange(&gPassages.ReclaimScheduled, 1, 0) != 0) {
      return;
    }
  }
}

}  // namespace

void EvLeaveFilterPassage(ULONG Passage) {
  InterlockedIncrement64(&EvSlotOfProcessor()->Left[Passage & 1]);
  // Only a passage of the old epoch can empty it. The request is read before the epoch: a request
  // seen is newer than the flip it follows.
  if (ReadAcquire(&gPassages.WakeWanted) != 0 &&
      static_cast<ULONG>(ReadNoFence(&gPassages.Epoch) & 1) != (Passage & 1) &&
      InterlockedExchange(&gPassages.WakeWanted, 0) != 0) {
    EvWakeReclaim();
  }
}

ULONG EvEnterFilterPassage() {
  for (;;) {
    ULONG epoch = static_cast<ULONG>(ReadAcquire(&gPassages.Epoch) & 1);
    InterlockedIncrement64(&EvSlotOfProcessor()->Entered[epoch]);
    if (static_cast<ULONG>(ReadAcquire(&gPassages.Epoch) & 1) == epoch) return epoch;
    // Entered an epoch that is no longer current: leave it as a passage does, which may be what
    // the reclaim waits for.
    EvLeaveFilterPassage(epoch);
  }
}

void EvRetireAfterPassages(EvObjectHeader* Header, EvDestroyRoutine* Reclaim) {
  // Nothing in flight: no passage can hold the object, and none that starts can find it.
  if (EvNoPassageInFlight()) {
    Reclaim(Header);
    return;
  }
  Header->Destroy = Reclaim;
  InterlockedIncrement(&gPassages.RetiredCount);
  EvObjectHeader* head = OxReadPointerNoFence(&gPassages.Retired);
  for (;;) {
    Header->DeferredNext = head;
    EvObjectHeader* seen = OxCompareExchangePointer(&gPassages.Retired, Header, head);
    if (seen == head) break;
    head = seen;
  }
  if (InterlockedCompareExchange(&gPassages.ReclaimScheduled, 1, 0) == 0 && !EvQueueReclaim()) {
    WriteRelease(&gPassages.ReclaimScheduled, 0);
  }
}

NTSTATUS EvFilterPassageStart() {
  PAGED_CODE();
  // The counters and the epoch carry on from an earlier start: passages may be in flight.
  gPassages.Retired = nullptr;
  gPassages.RetiredCount = 0;
  gPassages.ReclaimScheduled = 0;
  gPassages.Waiting = nullptr;
  gPassages.WakeWanted = 0;
  ExInitializeRundownProtection(&gPassages.QueueRundown);
  KeInitializeEvent(&gPassages.StopWake, NotificationEvent, FALSE);
  gPassages.Item = WqAllocateWorkItem();
  if (gPassages.Item == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = WqCreateControlHandle(&gPassages.ControlHandle);
  if (!NT_SUCCESS(status)) {
    WqFreeWorkItem(gPassages.Item);
    gPassages.Item = nullptr;
    gPassages.ControlHandle = nullptr;
  }
  return status;
}

void EvFilterPassageStop() {
  PAGED_CODE();
  // No reclaim is queued from here on and the one queued or running ends; wakes set StopWake.
  ExWaitForRundownProtectionRelease(&gPassages.QueueRundown);
  if (gPassages.ControlHandle != nullptr) WqDestroyControlHandle(gPassages.ControlHandle);
  gPassages.ControlHandle = nullptr;
  if (gPassages.Item != nullptr) WqFreeWorkItem(gPassages.Item);
  gPassages.Item = nullptr;

  // What is still retired waits here for the passages in flight.
  for (;;) {
    KeClearEvent(&gPassages.StopWake);
    if (EvReclaimStep()) break;
    KeWaitForSingleObject(&gPassages.StopWake, Executive, KernelMode, FALSE, nullptr);
  }
  WriteRelease(&gPassages.ReclaimScheduled, 0);
  ExRundownCompleted(&gPassages.QueueRundown);
}

ULONG EvRetiredObjectCount() { return static_cast<ULONG>(ReadAcquire(&gPassages.RetiredCount)); }

BOOLEAN EvFilterPassagesInFlight() { return static_cast<BOOLEAN>(!EvNoPassageInFlight()); }
