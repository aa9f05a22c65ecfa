// Placeholder boot hooks until the room is written.
#include "core/rooms.h"
namespace oxk {
void SystemBoot(const oxm::MachineConfig&) {}
void SystemShutdown() {}
}  // namespace oxk
