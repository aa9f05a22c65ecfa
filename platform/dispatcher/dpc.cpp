// Deferred procedure calls: one DPC queue, served in order by the kernel's DPC thread at
// DISPATCH_LEVEL.
#include <oxkrnl/dispatcher.h>
#include <oxkrnl/irql.h>
#include <oxkrnl/memory.h>

#include <thread>

#include "core/verifier.h"
#include "dispatcher/dispatcher_room.h"

namespace oxk {
namespace {

struct DpcQueue {
  std::mutex lock;  // guards the fields below and the DpcListEntry/DpcData of queued DPCs
  std::condition_variable work;
  std::condition_variable passed;  // a flush barrier was reached
  LIST_ENTRY list;
  bool running = false;
  bool stop = false;
  std::thread thread;
};

// Never destroyed: a process may exit with the machine still running, and its thread then must
// not be joined by a static destructor.
DpcQueue& Queue() {
  static DpcQueue* queue = new DpcQueue;
  return *queue;
}

std::atomic<uint64_t> gDpcRuns{0};
std::atomic<oxm::DispatchObserver> gDispatchObserver{nullptr};
thread_local bool tOnDpcThread = false;

void DpcThreadMain() {
  tOnDpcThread = true;
  DpcQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.lock);
  for (;;) {
    while (IsListEmpty(&q.list) && !q.stop) q.work.wait(lock);
    if (IsListEmpty(&q.list)) break;
    PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&q.list), KDPC, DpcListEntry);
    dpc->DpcData = nullptr;
    if (dpc->Type == kDpcBarrier) {
      q.passed.notify_all();
      continue;
    }
    // Once off the queue the DPC may be queued again, even by its own routine.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    lock.unlock();
    ThreadState& state = CurrentThread();
    state.irql = DISPATCH_LEVEL;
    oxm::DispatchObserver observer = gDispatchObserver.load(std::memory_order_acquire);
    if (observer != nullptr) observer(oxm::DispatchEvent::DpcBegin, dpc);
    routine(dpc, context, argument1, argument2);
    if (observer != nullptr) observer(oxm::DispatchEvent::DpcEnd, dpc);
    if (state.irql != DISPATCH_LEVEL)
      BugCheckNamed(IRQL_UNEXPECTED_VALUE, state.irql, DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(routine),
                    reinterpret_cast<ULONG_PTR>(dpc), nullptr);
    state.irql = PASSIVE_LEVEL;
    gDpcRuns.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
  }
}

}  // namespace

void ObserveDispatch(oxm::DispatchEvent event, const void* object) {
  oxm::DispatchObserver observer = gDispatchObserver.load(std::memory_order_acquire);
  if (observer != nullptr) observer(event, object);
}

BOOLEAN InsertDpc(PKDPC dpc, PVOID argument1, PVOID argument2) {
  DpcQueue& q = Queue();
  std::lock_guard<std::mutex> guard(q.lock);
  if (dpc->DpcData != nullptr) return FALSE;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  dpc->DpcData = &q;
  InsertTailList(&q.list, &dpc->DpcListEntry);
  q.work.notify_one();
  return TRUE;
}

void FlushDpcs() {
  DpcQueue& q = Queue();
  KDPC barrier{};
  barrier.Type = kDpcBarrier;
  std::unique_lock<std::mutex> lock(q.lock);
  if (!q.running) return;
  barrier.DpcData = &q;
  InsertTailList(&q.list, &barrier.DpcListEntry);
  q.work.notify_one();
  while (barrier.DpcData != nullptr) q.passed.wait(lock);
}

bool OnDpcThread() { return tOnDpcThread; }

uint64_t DpcRunCount() { return gDpcRuns.load(std::memory_order_relaxed); }

void DpcBoot() {
  DpcQueue& q = Queue();
  {
    std::lock_guard<std::mutex> guard(q.lock);
    InitializeListHead(&q.list);
    q.stop = false;
    q.running = true;
  }
  gDpcRuns.store(0, std::memory_order_relaxed);
  q.thread = std::thread(DpcThreadMain);
}

void DpcShutdown() {
  DpcQueue& q = Queue();
  {
    // The thread runs what is still queued, then stops.
    std::lock_guard<std::mutex> guard(q.lock);
    q.stop = true;
    q.work.notify_one();
  }
  if (q.thread.joinable()) q.thread.join();
  std::lock_guard<std::mutex> guard(q.lock);
  q.running = false;
  InitializeListHead(&q.list);
}

}  // namespace oxk

NTKERNELAPI void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->Type = oxk::kDpcObject;
  Dpc->Importance = 1;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = nullptr;
  Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
}

NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  if (Dpc == nullptr || Dpc->Type != oxk::kDpcObject)
    oxk::BugCheckNamed(0xC4 /* DRIVER_VERIFIER_DETECTED_VIOLATION */, oxk::kUninitializedObject,
                       reinterpret_cast<ULONG_PTR>(Dpc), 0, 0, "KeInsertQueueDpc");
  return oxk::InsertDpc(Dpc, SystemArgument1, SystemArgument2);
}

NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  oxk::DpcQueue& q = oxk::Queue();
  std::lock_guard<std::mutex> guard(q.lock);
  if (Dpc->DpcData == nullptr) return FALSE;
  RemoveEntryList(&Dpc->DpcListEntry);
  Dpc->DpcData = nullptr;
  return TRUE;
}

NTKERNELAPI void KeFlushQueuedDpcs(void) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
  oxk::FlushDpcs();
}

namespace oxm {

void SetDispatchObserver(DispatchObserver observer) { oxk::gDispatchObserver.store(observer, std::memory_order_release); }

}  // namespace oxm
