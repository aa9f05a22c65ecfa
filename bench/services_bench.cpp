// Data log publishing and handle table references beside the obvious user-mode structures:
// 64-byte records into a log (a reader draining it meanwhile) against a mutex-guarded std::deque
// that a consumer empties, and HtbReferenceObjectHandleTable over 100,000 handles against a
// std::shared_mutex-guarded std::unordered_map. Run at 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_machine.h"
#include "dl.h"
#include "htb.h"
#include "ox.h"

namespace {


struct Record64 {
  ULONG length = 64;
  UCHAR data[60] = {};
};
static_assert(sizeof(Record64) == 64);

// A log drained by one reader thread for the whole run.
DlLog* gLog;
std::atomic<bool> gStopReader{false};
std::thread gReader;

void StartReader() {
  gReader = std::thread([] {
    std::vector<UCHAR> buffer(1 << 20);
    while (!gStopReader.load(std::memory_order_relaxed)) {
      ULONG length;
      LARGE_INTEGER timeout;
      timeout.QuadPart = -10 * 10000;  // 10 ms
      DlWaitForDataLog(gLog, buffer.data(), static_cast<ULONG>(buffer.size()), &length, &timeout);
    }
  });
}

template <bool Deferred>
void BM_DataLogPublish64(benchmark::State& state) {
  Record64 record;
  record.data[0] = static_cast<UCHAR>(state.thread_index());
  const auto* data = reinterpret_cast<const DlRecord*>(&record);
  for (auto _ : state) {
    while ((Deferred ? DlPublishDataDeferReadyLog(gLog, data) : DlPublishDataLog(gLog, data)) != STATUS_SUCCESS) {
      YieldProcessor();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_DataLogPublish64, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_DataLogPublish64, true)->Threads(1)->Threads(8)->UseRealTime();

// The same records through a mutex-guarded deque, emptied by a consumer that swaps it out.
std::mutex gDequeLock;
std::deque<Record64> gDeque;
std::atomic<bool> gStopConsumer{false};
std::thread gConsumer;

void StartConsumer() {
  gConsumer = std::thread([] {
    std::deque<Record64> taken;
    while (!gStopConsumer.load(std::memory_order_relaxed)) {
      {
        std::lock_guard<std::mutex> guard(gDequeLock);
        taken.swap(gDeque);
      }
      taken.clear();
      std::this_thread::yield();
    }
  });
}

void BM_MutexDequePush64(benchmark::State& state) {
  Record64 record;
  record.data[0] = static_cast<UCHAR>(state.thread_index());
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(gDequeLock);
    gDeque.push_back(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexDequePush64)->Threads(1)->Threads(8)->UseRealTime();

// References over 100,000 open handles.
constexpr int kHandles = 100000;
HtbHandleTable* gTable;
std::vector<ULONG64> gHandles;
std::array<std::atomic<long>, 64> gObjects{};

void ReferenceObject(PVOID object) { static_cast<std::atomic<long>*>(object)->fetch_add(1, std::memory_order_relaxed); }
void DereferenceObject(PVOID object) { static_cast<std::atomic<long>*>(object)->fetch_sub(1, std::memory_order_relaxed); }

void BM_HtbReference(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    PVOID object;
    ULONG64 handle = gHandles[i++ % kHandles];
    if (HtbReferenceObjectHandleTable(gTable, handle, 0x10002, &object) == STATUS_SUCCESS) DereferenceObject(object);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HtbReference)->Threads(1)->Threads(8)->UseRealTime();

std::shared_mutex gMapLock;
std::unordered_map<ULONG64, std::atomic<long>*> gMap;

void BM_SharedMutexMapReference(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    ULONG64 handle = gHandles[i++ % kHandles];
    std::shared_lock<std::shared_mutex> guard(gMapLock);
    auto it = gMap.find(handle);
    if (it != gMap.end()) {
      ReferenceObject(it->second);
      DereferenceObject(it->second);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexMapReference)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto setUp = [] {
    if (!NT_SUCCESS(DlCreateLog(&gLog))) return false;
    DlSetMaxSizeLog(gLog, 131040 * 64);  // a reader that falls behind makes producers wait, not the pool grow
    if (!NT_SUCCESS(HtbCreateHandleTable(&gTable))) return false;
    HtbObjectType type{0x10002, ReferenceObject, DereferenceObject};
    HtbRegisterObjectTypeHandleTable(gTable, &type);
    for (int i = 0; i < kHandles; ++i) {
      ULONG64 handle;
      if (!NT_SUCCESS(HtbRegisterObjectHandleTable(gTable, &gObjects[i % 64], 0x10002, &handle))) return false;
      gHandles.push_back(handle);
      gMap.emplace(handle, &gObjects[i % 64]);
    }
    StartReader();
    StartConsumer();
    return true;
  };
  auto tearDown = [] {
    gStopReader = true;
    gStopConsumer = true;
    DlShutdownLog(gLog);
    gReader.join();
    gConsumer.join();
    DlReleaseLog(gLog);
    HtbDestroyHandleTable(gTable);
  };
  // The data log's deferred signal runs on a timer, so the host's clock runs.
  return oxbench::RunBenchmarks(argc, argv, {.manualClock = false}, setUp, tearDown);
}
