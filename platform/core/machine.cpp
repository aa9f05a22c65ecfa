// Boot and shutdown of the emulated machine.
#include <oxkrnl/machine.h>

#include <cstdio>
#include <cstdlib>

#include "core/rooms.h"

namespace oxm {
namespace {

MachineConfig gConfig;
bool gBooted = false;

}  // namespace

void Boot(const MachineConfig& config) {
  std::string error;
  if (!TryBoot(config, &error)) {
    std::fprintf(stderr, "oxm::Boot: cannot open the registry hive \"%s\": %s\n", config.hivePath.c_str(),
                 error.c_str());
    std::abort();
  }
}

bool TryBoot(const MachineConfig& config, std::string* error) {
  if (gBooted) {
    std::fprintf(stderr, "oxm::Boot: the machine is already running\n");
    std::abort();
  }
  gConfig = config;
  oxk::CoreBoot(gConfig);
  oxk::ClockBoot(gConfig);
  oxk::MemoryBoot(gConfig);
  oxk::SystemBoot(gConfig);
  if (!oxk::RegistryBoot(gConfig, error)) {
    oxk::SystemShutdown();
    oxk::MemoryShutdown();
    oxk::ClockShutdown();
    oxk::CoreShutdown();
    return false;
  }
  oxk::TraceBoot(gConfig);
  oxk::DispatcherBoot(gConfig);
  oxk::ProbeBoot(gConfig);
  oxk::LogonSessionsBoot(gConfig);
  oxk::ProcessBoot(gConfig);
  oxk::CallbacksBoot(gConfig);
  oxk::IoBoot(gConfig);
  gBooted = true;
  return true;
}

void Shutdown() {
  if (!gBooted) return;
  oxk::IoShutdown();
  oxk::CallbacksShutdown();
  oxk::ProcessShutdown();
  oxk::LogonSessionsShutdown();
  oxk::ProbeShutdown();
  oxk::DispatcherShutdown();
  oxk::TraceShutdown();
  oxk::RegistryShutdown();
  oxk::SystemShutdown();
  oxk::MemoryShutdown();
  oxk::ClockShutdown();
  oxk::CoreShutdown();
  gBooted = false;
}

const MachineConfig& Config() { return gConfig; }

}  // namespace oxm
