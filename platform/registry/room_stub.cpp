// Placeholder boot hooks until the room is written.
#include "core/rooms.h"
namespace oxk {
void RegistryBoot(const oxm::MachineConfig&) {}
void RegistryShutdown() {}
}  // namespace oxk
