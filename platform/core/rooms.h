// Internal to the emulated kernel: boot and shutdown of each room, called in this order by
// oxm::Boot and in reverse by oxm::Shutdown.
#pragma once

#include <oxkrnl/machine.h>

namespace oxk {

void CoreBoot(const oxm::MachineConfig& config);
void CoreShutdown();
void ClockBoot(const oxm::MachineConfig& config);
void ClockShutdown();
void MemoryBoot(const oxm::MachineConfig& config);
void MemoryShutdown();
void SystemBoot(const oxm::MachineConfig& config);
void SystemShutdown();
// False with the reason when the hive cannot be opened; the room is then not booted.
bool RegistryBoot(const oxm::MachineConfig& config, std::string* error);
void RegistryShutdown();
void TraceBoot(const oxm::MachineConfig& config);
void TraceShutdown();
void DispatcherBoot(const oxm::MachineConfig& config);
void DispatcherShutdown();
void CallbacksBoot(const oxm::MachineConfig& config);
void CallbacksShutdown();
void ProbeBoot(const oxm::MachineConfig& config);
void ProbeShutdown();
// Logon sessions; before the processes, whose tokens name them.
void LogonSessionsBoot(const oxm::MachineConfig& config);
void LogonSessionsShutdown();
// Processes, threads and tokens; after the dispatcher (the system process comes from it).
void ProcessBoot(const oxm::MachineConfig& config);
void ProcessShutdown();
// The I/O manager and plug and play; after the processes (its workers are system threads).
void IoBoot(const oxm::MachineConfig& config);
void IoShutdown();

}  // namespace oxk
