// Machine control: how a test, a scenario or a host plays the machine the library runs on.
//
// This is ordinary C++ for hosts and tests; library code never includes it. A machine is booted
// with a configuration, used, and shut down; booting again gives a fresh machine (the registry
// hive persists only when it is a file). Each room of the emulated kernel adds its controls in its
// own header, included below.
#pragma once

#include <oxkrnl/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace oxm {

struct MachineConfig {
  // Version as RtlGetVersion and PsGetVersion report it.
  ULONG majorVersion = 10;
  ULONG minorVersion = 0;
  ULONG buildNumber = 19045;
  USHORT servicePackMajor = 0;
  // MmIsThisAnNtAsSystem, and the product type of the version record.
  bool server = false;
  MM_SYSTEMSIZE systemSize = MmMediumSystem;
  // Boot time, in 100-nanosecond units since 1601-01-01 UTC. 0 takes the real time at boot.
  LONGLONG bootTime = 0;
  // A manual clock stands still until advanced (machine_clock.h); the real one follows the host.
  bool manualClock = true;
  // SQLite database of the registry hive: a file path, or ":memory:".
  std::string hivePath = ":memory:";
  // Optional routines that MmGetSystemRoutineAddress does not find on this machine.
  std::vector<std::string> missingRoutines;
  // Number of emulated processors (0: as many as the host has, at most 64).
  unsigned processors = 0;
  // How long boot waits for a hive file that another machine holds before giving up, in ms.
  unsigned hiveBusyTimeoutMs = 10000;
  // Largest size the hive file may grow to, in bytes (0: no limit). A change that would pass it
  // fails as on a full disk, and is undone.
  uint64_t hiveSizeLimit = 0;
  // Called once, on the booting thread, when another machine holds the hive and boot begins to
  // wait for it (so that a host can say so); may be empty.
  std::function<void()> onHiveBusy;
};

// Boots a fresh machine. Any previous machine must have been shut down. A hive that cannot be
// opened stops the host (abort); hosts that take the hive path from a user call TryBoot.
void Boot(const MachineConfig& config);
// Boots as Boot does, but when the hive cannot be opened returns false with the reason in *error
// and leaves no machine running. Reasons name the cause: "read-only", "not a regular file", "in use
// by another machine" (after waiting hiveBusyTimeoutMs), "not a registry hive", and so on.
bool TryBoot(const MachineConfig& config, std::string* error);
// Shuts the machine down: closes the hive, stops the clock and the emulated kernel's threads.
void Shutdown();
// The configuration of the running machine.
const MachineConfig& Config();

}  // namespace oxm

#include <oxkrnl/machine_callbacks.h>
#include <oxkrnl/machine_clock.h>
#include <oxkrnl/machine_dispatcher.h>
#include <oxkrnl/machine_logon.h>
#include <oxkrnl/machine_io.h>
#include <oxkrnl/machine_memory.h>
#include <oxkrnl/machine_probe.h>
#include <oxkrnl/machine_process.h>
#include <oxkrnl/machine_registry.h>
#include <oxkrnl/machine_sync.h>
#include <oxkrnl/machine_system.h>
#include <oxkrnl/machine_trace.h>
