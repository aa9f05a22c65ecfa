// The start-up every benchmark program shares: Google Benchmark's arguments, a booted machine
// (in-memory hive), the library loaded when the program measures it, the program's own set-up
// and tear-down around the run, and everything stopped in reverse order.
#pragma once

#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <functional>

#include "ox.h"

namespace oxbench {

// Runs the calling benchmark thread on an emulated processor of its own (thread i on processor i,
// as benchmarks on real processors pin their threads): the emulated kernel otherwise hands out
// processors in turn, and two threads given the same one would run on it at once, which a real
// processor never does. Restores the thread's processor when it goes.
class OwnProcessor {
 public:
  explicit OwnProcessor(const benchmark::State& state)
      : previous_(KeSetSystemAffinityThreadEx(
            KAFFINITY{1} << (static_cast<ULONG>(state.thread_index()) % KeQueryActiveProcessorCount(nullptr)))) {}
  ~OwnProcessor() { KeRevertToUserAffinityThreadEx(previous_); }
  OwnProcessor(const OwnProcessor&) = delete;
  OwnProcessor& operator=(const OwnProcessor&) = delete;

 private:
  KAFFINITY previous_;
};

struct BenchOptions {
  bool manualClock = true;  // false: the host's clock runs (timers and waits that must pass)
  bool loadLibrary = true;  // DllInitialize before the set-up, DllUnload after the tear-down
};

// The scaling reference: each thread works on a cache line of its own, an atomic increment and
// decrement per item, as an ideal event path would write only its own processor's lines.
inline void RunNothingSharedLoop(benchmark::State& state) {
  struct alignas(64) PaddedCounter {
    std::atomic<long> value{0};
  };
  static PaddedCounter perThread[256];
  OwnProcessor pin(state);
  std::atomic<long>& counter = perThread[state.thread_index() % 256].value;
  for (auto _ : state) {
    counter.fetch_add(1, std::memory_order_acquire);
    counter.fetch_sub(1, std::memory_order_release);
  }
  state.SetItemsProcessed(state.iterations());
}

inline int RunBenchmarks(int argc, char** argv, const BenchOptions& options, const std::function<bool()>& setUp = {},
                         const std::function<void()>& tearDown = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  oxm::MachineConfig config;
  config.hivePath = ":memory:";
  config.manualClock = options.manualClock;
  oxm::Boot(config);
  if (options.loadLibrary) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, OX_W("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt"));
    if (!NT_SUCCESS(DllInitialize(&path))) return 1;
  }
  if (setUp && !setUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (tearDown) tearDown();
  if (options.loadLibrary) DllUnload();
  oxm::Shutdown();
  benchmark::Shutdown();
  return 0;
}

}  // namespace oxbench
