// The system's delayed work queue: a kernel queue served by a few system worker threads.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_dispatcher.h>
#include <oxkrnl/threads.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/object.h"
#include "core/verifier.h"
#include "dispatcher/dispatcher_room.h"

namespace oxk {
namespace {

constexpr int kWorkerThreads = 3;
constexpr LONG kWorkerPriorityIncrement = 4;  // delayed workers run above the system process
// How long shutdown waits for queued items before it reports them as stuck.
constexpr auto kShutdownGrace = std::chrono::seconds(30);

KQUEUE gWorkQueue;
std::vector<PKTHREAD> gWorkers;

std::mutex gIdleLock;  // guards the two fields below
std::condition_variable& gIdle = *new std::condition_variable;  // never destroyed: threads may wait at exit
uint64_t gPendingItems = 0;  // queued and not yet returned
std::atomic<bool> gAccepting{false};

void WorkerMain(PVOID) {
  KeSetBasePriorityThread(KeGetCurrentThread(), kWorkerPriorityIncrement);
  for (;;) {
    PLIST_ENTRY entry = KeRemoveQueue(&gWorkQueue, KernelMode, nullptr);
    if (entry == reinterpret_cast<PLIST_ENTRY>(static_cast<ULONG_PTR>(STATUS_ABANDONED))) return;
    if (entry == reinterpret_cast<PLIST_ENTRY>(static_cast<ULONG_PTR>(STATUS_TIMEOUT)) ||
        entry == reinterpret_cast<PLIST_ENTRY>(static_cast<ULONG_PTR>(STATUS_USER_APC))) {
      continue;
    }
    PWORK_QUEUE_ITEM item = CONTAINING_RECORD(entry, WORK_QUEUE_ITEM, List);
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    // From here on the item belongs to the routine, which may queue it again or free it.
    item->List.Flink = nullptr;
    routine(parameter);
    ThreadState& state = CurrentThread();
    if (state.irql != PASSIVE_LEVEL)
      BugCheckNamed(WORKER_THREAD_RETURNED_AT_BAD_IRQL, reinterpret_cast<ULONG_PTR>(routine), state.irql,
                    reinterpret_cast<ULONG_PTR>(item), reinterpret_cast<ULONG_PTR>(item), "ExQueueWorkItem");
    if (KeAreApcsDisabled())
      BugCheckNamed(APC_INDEX_MISMATCH, reinterpret_cast<ULONG_PTR>(routine), 0,
                    static_cast<ULONG_PTR>(state.criticalRegion + state.guardedRegion), 0, "ExQueueWorkItem");
    std::lock_guard<std::mutex> guard(gIdleLock);
    if (--gPendingItems == 0) gIdle.notify_all();
  }
}

}  // namespace

void WorkQueueBoot() {
  // Every worker may run at once, however many processors the machine has: a routine that blocks
  // outside a kernel wait (a push lock, say) must not hold back the others.
  KeInitializeQueue(&gWorkQueue, kWorkerThreads);
  {
    std::lock_guard<std::mutex> guard(gIdleLock);
    gPendingItems = 0;
  }
  gAccepting.store(true, std::memory_order_release);
  for (int i = 0; i < kWorkerThreads; ++i) {
    PKTHREAD worker = nullptr;
    if (!NT_SUCCESS(CreateSystemThread(SystemProcess(), WorkerMain, nullptr, true, &worker))) {
      std::fprintf(stderr, "oxm::Boot: cannot start the system worker threads\n");
      std::abort();
    }
    gWorkers.push_back(worker);
  }
}

void WorkQueueShutdown() {
  // Items still queued run first; a queue that stays busy is reported, not abandoned quietly.
  {
    std::unique_lock<std::mutex> lock(gIdleLock);
    if (!gIdle.wait_for(lock, kShutdownGrace, [] { return gPendingItems == 0; })) {
      std::fprintf(stderr, "oxm::Shutdown: %llu system work item(s) did not finish\n",
                   static_cast<unsigned long long>(gPendingItems));
      std::fflush(stderr);
      std::abort();
    }
  }
  gAccepting.store(false, std::memory_order_release);
  KeRundownQueue(&gWorkQueue);
  for (PKTHREAD worker : gWorkers) {
    KeWaitForSingleObject(worker, Executive, KernelMode, FALSE, nullptr);
    DereferenceObject(worker);
  }
  gWorkers.clear();
}

}  // namespace oxk

NTKERNELAPI void ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
  if (WorkItem->List.Flink != nullptr)
    oxk::BugCheckNamed(WORKER_INVALID, 1, reinterpret_cast<ULONG_PTR>(WorkItem), static_cast<ULONG_PTR>(QueueType), 0,
                       "ExQueueWorkItem");
  if (!oxk::gAccepting.load(std::memory_order_acquire)) {
    std::fprintf(stderr, "ExQueueWorkItem: the system work queue is not running\n");
    std::fflush(stderr);
    std::abort();
  }
  {
    std::lock_guard<std::mutex> guard(oxk::gIdleLock);
    ++oxk::gPendingItems;
  }
  KeInsertQueue(&oxk::gWorkQueue, &WorkItem->List);
}

namespace oxm {

void WaitForSystemWorkIdle() {
  std::unique_lock<std::mutex> lock(oxk::gIdleLock);
  oxk::gIdle.wait(lock, [] { return oxk::gPendingItems == 0; });
}

}  // namespace oxm
