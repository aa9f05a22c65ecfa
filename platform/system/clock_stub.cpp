// Placeholder boot hooks until the room is written.
#include "core/rooms.h"
namespace oxk {
void ClockBoot(const oxm::MachineConfig&) {}
void ClockShutdown() {}
}  // namespace oxk
