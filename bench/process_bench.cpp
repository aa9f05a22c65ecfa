// Cost of the process and thread lookups on the event path with 10,000 live processes (each with
// one thread): by pid, by tid and the flags by pid, below and at DISPATCH_LEVEL, beside a plain
// std::unordered_map lookup of the same keys in the same run. Keys are visited in a shuffled
// order, so that a lookup does not profit from the previous one's cache lines. The memory the
// tables and records take is printed before the runs.
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench_machine.h"
#include "ox.h"
#include "pst.h"

namespace {

constexpr size_t kProcesses = 10000;

std::vector<ULONG64> gPids;  // shuffled
std::vector<ULONG64> gTids;  // shuffled
std::unordered_map<ULONG64, void*> gMap;

void BM_PstLookupByPid(benchmark::State& state) {
  size_t i = state.thread_index() * 997;
  for (auto _ : state) {
    PstProcess* process;
    PstLookupByPidProcess(gPids[i++ % kProcesses], &process);
    PstDereferenceProcess(process);
  }
}
BENCHMARK(BM_PstLookupByPid)->Threads(1)->Threads(4);

void BM_PstLookupByTid(benchmark::State& state) {
  size_t i = state.thread_index() * 997;
  for (auto _ : state) {
    PstThread* thread;
    PstLookupByTidThread(gTids[i++ % kProcesses], &thread);
    PstDereferenceThread(thread);
  }
}
BENCHMARK(BM_PstLookupByTid)->Threads(1)->Threads(4);

void BM_PstLookupFlagsByPid(benchmark::State& state) {
  size_t i = state.thread_index() * 997;
  for (auto _ : state) {
    ULONG flags;
    ULONG mask;
    PstLookupFlagsByPidProcess(gPids[i++ % kProcesses], &flags, &mask);
    benchmark::DoNotOptimize(flags);
    benchmark::DoNotOptimize(mask);
  }
}
BENCHMARK(BM_PstLookupFlagsByPid)->Threads(1)->Threads(4);

// At DISPATCH_LEVEL the lookups take the table spin lock shared instead of the Pst lock.
void BM_PstLookupByPidAtDispatch(benchmark::State& state) {
  size_t i = state.thread_index() * 997;
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    for (auto _ : state) {
      PstProcess* process;
      PstLookupByPidProcess(gPids[i++ % kProcesses], &process);
      PstDereferenceProcessDeferDelete(process);
    }
  });
}
BENCHMARK(BM_PstLookupByPidAtDispatch)->Threads(1)->Threads(4);

void BM_PstLookupByTidAtDispatch(benchmark::State& state) {
  size_t i = state.thread_index() * 997;
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    for (auto _ : state) {
      PstThread* thread;
      PstLookupByTidThread(gTids[i++ % kProcesses], &thread);
      PstDereferenceThreadDeferDelete(thread);
    }
  });
}
BENCHMARK(BM_PstLookupByTidAtDispatch)->Threads(1)->Threads(4);

void BM_PstLookupFlagsByPidAtDispatch(benchmark::State& state) {
  size_t i = state.thread_index() * 997;
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    for (auto _ : state) {
      ULONG flags;
      PstLookupFlagsByPidProcess(gPids[i++ % kProcesses], &flags, nullptr);
      benchmark::DoNotOptimize(flags);
    }
  });
}
BENCHMARK(BM_PstLookupFlagsByPidAtDispatch)->Threads(1)->Threads(4);

// The floor: a lookup of the same keys in a plain hash map, without locks or references.
void BM_UnorderedMapFind(benchmark::State& state) {
  size_t i = state.thread_index() * 997;
  for (auto _ : state) {
    auto it = gMap.find(gPids[i++ % kProcesses]);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_UnorderedMapFind)->Threads(1)->Threads(4);

uint64_t LibraryBytes() {
  uint64_t bytes = 0;
  for (const oxm::PoolTagUsage& usage : oxm::PoolUsage("ox")) bytes += usage.bytes;
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  return oxbench::RunBenchmarks(argc, argv, {}, [] {
    const uint64_t before = LibraryBytes();
    for (size_t i = 0; i < kProcesses; ++i) {
      oxm::ProcessSpec setup;
      setup.imagePath = u"\\Device\\HarddiskVolume2\\Windows\\System32\\svchost.exe";
      setup.commandLine = u"svchost.exe -k netsvcs -p";
      setup.currentDirectory = u"C:\\Windows\\system32\\";
      oxm::ProcessResult result = oxm::CreateProcess(setup);
      if (!NT_SUCCESS(result.status)) return false;
      gPids.push_back(result.pid);
      gTids.push_back(result.initialTid);
      gMap.emplace(result.pid, nullptr);
    }
    const uint64_t after = LibraryBytes();
    std::printf("library pool for %zu processes with one thread each: %llu bytes (%llu per process and thread)\n",
                kProcesses, static_cast<unsigned long long>(after - before),
                static_cast<unsigned long long>((after - before) / kProcesses));
    std::mt19937_64 random(42);
    std::shuffle(gPids.begin(), gPids.end(), random);
    std::shuffle(gTids.begin(), gTids.end(), random);
    return true;
  });
}
