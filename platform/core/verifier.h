// Internal to the emulated kernel: per-thread kernel state and the verifier checks that stop the
// machine when a routine is called where the kernel forbids it.
#pragma once

#include <oxkrnl/bugcheck.h>
#include <oxkrnl/types.h>

namespace oxk {

// Kernel state of the calling host thread.
struct ThreadState {
  KIRQL irql = PASSIVE_LEVEL;
  int criticalRegion = 0;  // KeEnterCriticalRegion nesting (normal kernel APCs disabled)
  int guardedRegion = 0;   // KeEnterGuardedRegion nesting (all APCs disabled)
  int processor = -1;      // emulated processor slot, assigned on first use
  KAFFINITY systemAffinity = 0;  // set by KeSetSystemAffinityThreadEx, 0 without
  int userProcessor = -1;        // the slot before the first system affinity
};

ThreadState& CurrentThread();

// Stops the machine; the routine's name, when given, ends the STOP line.
[[noreturn]] void BugCheckNamed(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                                const char* routine);

// Stops the machine with IRQL_NOT_LESS_OR_EQUAL naming the routine if the calling thread runs
// above maxIrql.
void VerifyIrqlAtMost(KIRQL maxIrql, const char* routine);

// Number of emulated processors of the running machine.
unsigned ProcessorCount();

}  // namespace oxk
