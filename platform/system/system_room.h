// Internal to the emulated kernel: the parts of the system room and their boot hooks, called by
// oxk::SystemBoot and oxk::SystemShutdown.
#pragma once

#include <oxkrnl/machine.h>

#include <string>
#include <string_view>

namespace oxk {

void RoutinesBoot(const oxm::MachineConfig& config);
void RoutinesShutdown();
void DriverObjectsBoot();
void DriverObjectsShutdown();

// UTF-8 form of a UTF-16 string (unpaired surrogates become U+FFFD), for machine control.
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace oxk
