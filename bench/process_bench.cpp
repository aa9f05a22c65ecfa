// Cost of the process and thread lookups on the event path with 10,000 live processes (each with
// one thread): by pid, by tid and the flags by pid, below and at DISPATCH_LEVEL, beside a plain
// std::unordered_map lookup of the same keys in the same run. Keys are visited in a shuffled
// order, so that a lookup does not profit from the previous one's cache lines. The memory the
// tables and records take is printed before the runs.
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <nmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// The image-path hash of one process, beside a hand loop of the crc32 instruction over the same
// upcased UTF-16LE path (the most any form of the hash can do).
std::u16string gImagePath = u"\\Device\\HarddiskVolume2\\Windows\\System32\\svchost.exe";

void BM_PstGetImagePathHash(benchmark::State& state) {
  PstProcess* process;
  if (!NT_SUCCESS(PstLookupByPidProcess(gPids[0], &process))) {
    state.SkipWithError("no process");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(PstGetImagePathHashProcess(process));
  PstDereferenceProcess(process);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gImagePath.size() * 2));
}
BENCHMARK(BM_PstGetImagePathHash)->Threads(1)->Threads(4);

__attribute__((target("sse4.2"))) uint32_t Crc32InstructionLoop(const uint8_t* bytes, size_t length) {
  uint64_t crc = 0xFFFFFFFFu;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  for (; i < length; ++i) crc = _mm_crc32_u8(static_cast<uint32_t>(crc), bytes[i]);
  return ~static_cast<uint32_t>(crc);
}

void BM_Crc32InstructionLoop(benchmark::State& state) {
  std::u16string upcased = gImagePath;
  for (char16_t& ch : upcased) ch = ch >= u'a' && ch <= u'z' ? static_cast<char16_t>(ch - 32) : ch;
  const auto* bytes = reinterpret_cast<const uint8_t*>(upcased.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(Crc32InstructionLoop(bytes, upcased.size() * 2));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * upcased.size() * 2));
}
BENCHMARK(BM_Crc32InstructionLoop)->Threads(1)->Threads(4);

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
      setup.imagePath = gImagePath;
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
