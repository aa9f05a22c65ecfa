// Placeholder boot hooks until the room is written.
#include "core/rooms.h"
namespace oxk {
void TraceBoot(const oxm::MachineConfig&) {}
void TraceShutdown() {}
}  // namespace oxk
