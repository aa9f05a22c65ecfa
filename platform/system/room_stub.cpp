// Placeholder boot hooks until the room is written.
#include "core/rooms.h"
namespace oxk {
void ClockBoot(const oxm::MachineConfig&) {}
void ClockShutdown() {}
void SystemBoot(const oxm::MachineConfig&) {}
void SystemShutdown() {}
void TraceBoot(const oxm::MachineConfig&) {}
void TraceShutdown() {}
}  // namespace oxk
