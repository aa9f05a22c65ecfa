// Placeholder boot hooks until the room is written.
#include "core/rooms.h"
namespace oxk {
void MemoryBoot(const oxm::MachineConfig&) {}
void MemoryShutdown() {}
}  // namespace oxk
