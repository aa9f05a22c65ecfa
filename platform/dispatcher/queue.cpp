// Kernel queues: entries handed to the threads that remove them, under a concurrency limit.
//
// A thread that calls KeRemoveQueue becomes associated with the queue. The queue counts its
// associated threads that are running (CurrentCount); an entry is handed out only while that
// count is below the limit. A thread stops counting while it waits for an entry or blocks in any
// other wait, and starts again when it resumes.
#include <oxkrnl/dispatcher.h>
#include <oxkrnl/irql.h>
#include <oxkrnl/memory.h>

#include "core/verifier.h"
#include "dispatcher/clock_source.h"
#include "dispatcher/dispatcher_room.h"

namespace oxk {
namespace {

PLIST_ENTRY StatusEntry(NTSTATUS status) {
  return reinterpret_cast<PLIST_ENTRY>(static_cast<ULONG_PTR>(static_cast<ULONG>(status)));
}

// The most recent KeRemoveQueue waiter (they are linked at the head), or null.
ThreadWait* FirstRemover(PKQUEUE queue) {
  PLIST_ENTRY head = &queue->Header.WaitListHead;
  for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
    KWAIT_BLOCK* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
    if (block->WaitType == kQueueRemoveWait) return static_cast<ThreadWait*>(block->Thread);
  }
  return nullptr;
}

// Hands entries to waiting removers while the limit allows.
void QueueRelease(PKQUEUE queue) {
  while (!IsListEmpty(&queue->EntryListHead) && queue->CurrentCount < queue->MaximumCount) {
    ThreadWait* remover = FirstRemover(queue);
    if (remover == nullptr) return;
    remover->queueEntry = RemoveHeadList(&queue->EntryListHead);
    --queue->Header.SignalState;
    ++queue->CurrentCount;
    EndWait(*remover, STATUS_SUCCESS);
  }
}

void Associate(ThreadWait& wait, PKQUEUE queue) {
  wait.queue = queue;
  InsertTailList(&queue->ThreadListHead, &wait.queueLink.entry);
}

LONG Insert(PKQUEUE queue, PLIST_ENTRY entry, bool atHead, const char* routine) {
  VerifyIrqlAtMost(DISPATCH_LEVEL, routine);
  VerifyObject(queue, KindBit(kQueueObject), routine);
  std::lock_guard<std::mutex> guard(DispatcherLock());
  LONG previous = queue->Header.SignalState;
  if (atHead) {
    InsertHeadList(&queue->EntryListHead, entry);
  } else {
    InsertTailList(&queue->EntryListHead, entry);
  }
  ++queue->Header.SignalState;
  QueueRelease(queue);
  SatisfyWaiters(&queue->Header);
  return previous;
}

}  // namespace

void QueueThreadBlocking(ThreadWait& wait) {
  if (wait.queue == nullptr) return;
  --wait.queue->CurrentCount;
  QueueRelease(wait.queue);
}

void QueueThreadResuming(ThreadWait& wait) {
  if (wait.queue != nullptr) ++wait.queue->CurrentCount;
}

void QueueDisassociate(ThreadWait& wait) {
  PKQUEUE queue = wait.queue;
  if (queue == nullptr) return;
  RemoveEntryList(&wait.queueLink.entry);
  wait.queue = nullptr;
  --queue->CurrentCount;
  QueueRelease(queue);
}

}  // namespace oxk

NTKERNELAPI void KeInitializeQueue(PRKQUEUE Queue, ULONG Count) {
  oxk::InitializeHeader(&Queue->Header, oxk::kQueueObject, 0);
  InitializeListHead(&Queue->EntryListHead);
  InitializeListHead(&Queue->ThreadListHead);
  Queue->CurrentCount = 0;
  Queue->MaximumCount = Count != 0 ? Count : oxk::ProcessorCount();
}

NTKERNELAPI LONG KeInsertQueue(PRKQUEUE Queue, PLIST_ENTRY Entry) {
  return oxk::Insert(Queue, Entry, false, "KeInsertQueue");
}

NTKERNELAPI LONG KeInsertHeadQueue(PRKQUEUE Queue, PLIST_ENTRY Entry) {
  return oxk::Insert(Queue, Entry, true, "KeInsertHeadQueue");
}

NTKERNELAPI PLIST_ENTRY KeRemoveQueue(PRKQUEUE Queue, KPROCESSOR_MODE WaitMode, PLARGE_INTEGER Timeout) {
  oxk::VerifyWaitIrql(Timeout, "KeRemoveQueue");
  oxk::VerifyObject(Queue, oxk::KindBit(oxk::kQueueObject), "KeRemoveQueue");
  oxk::ThreadWait& wait = oxk::CurrentWait();
  std::unique_lock<std::mutex> lock(oxk::DispatcherLock());
  if (Queue->Header.Flags & oxk::kQueueRunDown) return oxk::StatusEntry(STATUS_ABANDONED);

  // The thread stops counting as running for the queue while it looks for its next entry.
  if (wait.queue == Queue) {
    --Queue->CurrentCount;
  } else {
    oxk::QueueDisassociate(wait);
    oxk::Associate(wait, Queue);
  }
  bool userApcWakes = WaitMode == UserMode;
  if (userApcWakes && wait.thread != nullptr && wait.thread->UserApcPending) {
    wait.thread->UserApcPending = false;
    ++Queue->CurrentCount;
    return oxk::StatusEntry(STATUS_USER_APC);
  }
  if (!IsListEmpty(&Queue->EntryListHead) && Queue->CurrentCount < Queue->MaximumCount) {
    PLIST_ENTRY entry = RemoveHeadList(&Queue->EntryListHead);
    --Queue->Header.SignalState;
    ++Queue->CurrentCount;
    return entry;
  }
  std::optional<LONGLONG> deadline = oxk::DeadlineOf(Timeout);
  if (deadline && *deadline <= oxk::ClockInterruptTime()) {
    ++Queue->CurrentCount;
    return oxk::StatusEntry(STATUS_TIMEOUT);
  }
  KWAIT_BLOCK* block = &wait.builtin[0];
  block->Thread = &wait;
  block->Object = Queue;
  block->WaitKey = 0;
  block->WaitType = oxk::kQueueRemoveWait;
  block->BlockState = 1;
  InsertHeadList(&Queue->Header.WaitListHead, &block->WaitListEntry);
  wait.count = 1;
  wait.blocks = block;
  wait.queueEntry = nullptr;
  NTSTATUS status = oxk::BlockCurrentThread(lock, wait, deadline ? &*deadline : nullptr, STATUS_TIMEOUT, userApcWakes);
  // An entry comes with the count already raised for this thread; a run-down ended the association.
  if (status == STATUS_SUCCESS) return wait.queueEntry;
  if (status == STATUS_ABANDONED) return oxk::StatusEntry(STATUS_ABANDONED);
  if (wait.queue == Queue) ++Queue->CurrentCount;
  return oxk::StatusEntry(status);
}

NTKERNELAPI PLIST_ENTRY KeRundownQueue(PRKQUEUE Queue) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeRundownQueue");
  oxk::VerifyObject(Queue, oxk::KindBit(oxk::kQueueObject), "KeRundownQueue");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  PLIST_ENTRY first = nullptr;
  if (!IsListEmpty(&Queue->EntryListHead)) {
    first = Queue->EntryListHead.Flink;
    // Taking the head out of the ring leaves the entries linked among themselves.
    RemoveEntryList(&Queue->EntryListHead);
    InitializeListHead(&Queue->EntryListHead);
  }
  Queue->Header.SignalState = 0;
  Queue->Header.Flags |= oxk::kQueueRunDown;
  while (oxk::ThreadWait* remover = oxk::FirstRemover(Queue)) {
    oxk::EndWait(*remover, STATUS_ABANDONED);
  }
  while (!IsListEmpty(&Queue->ThreadListHead)) {
    PLIST_ENTRY link = RemoveHeadList(&Queue->ThreadListHead);
    CONTAINING_RECORD(link, oxk::ThreadWait::QueueLink, entry)->owner->queue = nullptr;
  }
  Queue->CurrentCount = 0;
  return first;
}

NTKERNELAPI LONG KeReadStateQueue(PRKQUEUE Queue) {
  oxk::VerifyObject(Queue, oxk::KindBit(oxk::kQueueObject), "KeReadStateQueue");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return Queue->Header.SignalState;
}
