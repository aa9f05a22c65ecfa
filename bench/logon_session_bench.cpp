// Cost of LstQueryLogonSessionType answered from the cache, for 256 cached sessions, at 1 and 8
// threads, beside a std::shared_mutex-guarded std::unordered_map of the same ids in the same run.
// Lock-order validation is off unless --validate is given.
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_machine.h"
#include "lst.h"
#include "ox.h"

namespace {

constexpr size_t kSessions = 256;

std::vector<uint64_t> gIds;  // shuffled
std::unordered_map<uint64_t, ULONG> gMap;
std::shared_mutex gMapLock;

void BM_LstQueryLogonSessionType(benchmark::State& state) {
  size_t i = state.thread_index() * 31;
  for (auto _ : state) {
    uint64_t id = gIds[i++ % kSessions];
    LUID luid{static_cast<ULONG>(id), static_cast<LONG>(id >> 32)};
    ULONG type;
    LstQueryLogonSessionType(&luid, &type);
    benchmark::DoNotOptimize(type);
  }
}
BENCHMARK(BM_LstQueryLogonSessionType)->Threads(1)->Threads(8)->UseRealTime();

void BM_SharedMutexUnorderedMap(benchmark::State& state) {
  size_t i = state.thread_index() * 31;
  for (auto _ : state) {
    uint64_t id = gIds[i++ % kSessions];
    ULONG type = 0;
    {
      std::shared_lock<std::shared_mutex> guard(gMapLock);
      auto it = gMap.find(id);
      if (it != gMap.end()) type = it->second;
    }
    benchmark::DoNotOptimize(type);
  }
}
BENCHMARK(BM_SharedMutexUnorderedMap)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The emulated kernel's lock-order validation costs every push-lock acquisition; a real kernel
  // has none. Give --validate to measure with it.
  bool validate = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--validate") {
      validate = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  uint64_t queries = 0;
  auto setUp = [&] {
    for (size_t i = 0; i < kSessions; ++i) {
      oxm::LogonSessionSpec setup;
      setup.logonType = 2 + i % 9;
      uint64_t id = 0;
      if (!NT_SUCCESS(oxm::CreateLogonSession(setup, &id))) return false;
      gIds.push_back(id);
      gMap.emplace(id, setup.logonType);
      LUID luid{static_cast<ULONG>(id), static_cast<LONG>(id >> 32)};
      ULONG type;
      if (!NT_SUCCESS(LstQueryLogonSessionType(&luid, &type))) return false;  // cached from here on
    }
    std::mt19937_64 random(42);
    std::shuffle(gIds.begin(), gIds.end(), random);
    queries = oxm::LogonSessionStatistics().dataQueries;
    oxm::SetLockValidation(validate);
    std::printf("lock-order validation %s\n", validate ? "on" : "off");
    return true;
  };
  auto tearDown = [&] {
    if (oxm::LogonSessionStatistics().dataQueries != queries) std::fprintf(stderr, "the cache missed\n");
  };
  return oxbench::RunBenchmarks(kept, argv, {}, setUp, tearDown);
}
