// Shared by the fuzz targets: one machine booted for the whole run, and a check that stops the
// run (libFuzzer reports it as a crash with its input) when an invariant does not hold.
#pragma once

#include <oxkrnl/machine.h>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

inline void FuzzBootMachine() {
  oxm::MachineConfig config;
  config.hivePath = ":memory:";
  config.manualClock = true;
  oxm::Boot(config);
}
