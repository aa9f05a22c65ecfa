// The start-up every benchmark program shares: Google Benchmark's arguments, a booted machine
// (in-memory hive), the library loaded when the program measures it, the program's own set-up
// and tear-down around the run, and everything stopped in reverse order.
#pragma once

#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <functional>

#include "ox.h"

namespace oxbench {

struct BenchOptions {
  bool manualClock = true;  // false: the host's clock runs (timers and waits that must pass)
  bool loadLibrary = true;  // DllInitialize before the set-up, DllUnload after the tear-down
};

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
