// Cost of the library's work queues (one item's round trip from queuing to its routine's signal,
// and a batch queued at once) and of the object header's reference functions (uncontended, on one
// shared object, and the deferred-deletion path at steady state). Runs over the started library.
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <memory>
#include <vector>

#include "bench_machine.h"
#include "ev_object.h"
#include "ox.h"
#include "wq.h"

namespace {

const char16_t kServicePath[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";

WqControlHandle gHandle;

void SignalEvent(WqWorkItem* item, PVOID context) { KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE); }

// One item queued and waited for, again and again: queuing, a worker's wake-up, the routine, and
// the waiter's wake-up.
void BM_QueueRoundTrip(benchmark::State& state) {
  auto queue = static_cast<WqQueueType>(state.range(0));
  KEVENT done;
  KeInitializeEvent(&done, SynchronizationEvent, FALSE);
  WqWorkItem* item = WqAllocateWorkItem();
  for (auto _ : state) {
    if (WqQueueWorkItem(item, gHandle, SignalEvent, queue, &done) != STATUS_SUCCESS) {
      state.SkipWithError("queuing failed");
      break;
    }
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  WqFreeWorkItem(item);
}
BENCHMARK(BM_QueueRoundTrip)->ArgName("queue")->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(4)->UseRealTime();

struct Batch {
  std::atomic<int> left{0};
  KEVENT done;
};

void CountDown(WqWorkItem* item, PVOID context) {
  auto* batch = static_cast<Batch*>(context);
  if (batch->left.fetch_sub(1, std::memory_order_acq_rel) == 1) KeSetEvent(&batch->done, IO_NO_INCREMENT, FALSE);
}

// A batch of items queued at once onto the delayed queue (5 workers), then waited for.
void BM_QueueBatch(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  std::vector<WqWorkItem*> items(size);
  for (WqWorkItem*& item : items) item = WqAllocateWorkItem();
  Batch batch;
  KeInitializeEvent(&batch.done, SynchronizationEvent, FALSE);
  for (auto _ : state) {
    batch.left.store(size, std::memory_order_relaxed);
    for (WqWorkItem* item : items) WqQueueWorkItem(item, gHandle, CountDown, WqDelayedQueue, &batch);
    KeWaitForSingleObject(&batch.done, Executive, KernelMode, FALSE, nullptr);
  }
  for (WqWorkItem* item : items) WqFreeWorkItem(item);
  state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_QueueBatch)->Arg(64)->Arg(1024)->UseRealTime();

void BM_AllocateFreeWorkItem(benchmark::State& state) {
  for (auto _ : state) {
    WqWorkItem* item = WqAllocateWorkItem();
    benchmark::DoNotOptimize(item);
    WqFreeWorkItem(item);
  }
}
BENCHMARK(BM_AllocateFreeWorkItem)->Threads(1)->Threads(8);

void NoDestroy(PVOID) {}

struct alignas(64) PaddedObject {
  EvObjectHeader header;
};

PaddedObject gPerThread[64];
PaddedObject gShared;

void BM_ReferenceDereference(benchmark::State& state) {
  PaddedObject& object = state.range(0) == 0 ? gPerThread[state.thread_index()] : gShared;
  for (auto _ : state) {
    EvReferenceObject(&object);
    EvDereferenceObject(&object);
  }
}
BENCHMARK(BM_ReferenceDereference)->ArgName("shared")->Arg(0)->Arg(1)->Threads(1)->Threads(8);

void BM_ReferenceSafeDereference(benchmark::State& state) {
  PaddedObject& object = state.range(0) == 0 ? gPerThread[state.thread_index()] : gShared;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EvReferenceObjectSafe(&object));
    EvDereferenceObject(&object);
  }
}
BENCHMARK(BM_ReferenceSafeDereference)->ArgName("shared")->Arg(0)->Arg(1)->Threads(1)->Threads(8);

// Deferred deletion at steady state: each iteration drops the last reference of an object at
// DISPATCH_LEVEL; the drain on the critical queue destroys it and hands it back for reuse.
struct RecycledObject {
  EvObjectHeader header;
  std::atomic<bool> free{true};
};

void Recycle(PVOID object) { static_cast<RecycledObject*>(object)->free.store(true, std::memory_order_release); }

void BM_DereferenceDeferDelete(benchmark::State& state) {
  constexpr size_t kRing = 4096;
  auto ring = std::make_unique<RecycledObject[]>(kRing);
  size_t next = 0;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto _ : state) {
    RecycledObject& object = ring[next];
    next = (next + 1) % kRing;
    while (!object.free.load(std::memory_order_acquire)) YieldProcessor();
    object.free.store(false, std::memory_order_relaxed);
    EvInitializeObjectHeader(&object.header, EV_MAGIC_FILTER, Recycle);
    EvDereferenceObjectDeferDelete(&object);
  }
  KeLowerIrql(old);
  for (size_t i = 0; i < kRing; ++i) {
    while (!ring[i].free.load(std::memory_order_acquire)) YieldProcessor();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DereferenceDeferDelete)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  oxbench::BenchOptions options;
  options.manualClock = false;
  return oxbench::RunBenchmarks(
      argc, argv, options,
      [] {
        for (PaddedObject& object : gPerThread) EvInitializeObjectHeader(&object.header, EV_MAGIC_FILTER, NoDestroy);
        EvInitializeObjectHeader(&gShared.header, EV_MAGIC_FILTER, NoDestroy);
        return NT_SUCCESS(WqCreateControlHandle(&gHandle));
      },
      [] { WqDestroyControlHandle(gHandle); });
}
