// Machine control of system information: optional routines and driver objects.
#pragma once

#include <oxkrnl/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace oxm {

// Makes an optional routine findable (or not) through MmGetSystemRoutineAddress.
void SetRoutineAvailable(std::string_view name, bool available);
bool IsRoutineAvailable(std::string_view name);

// Names of the driver objects that exist ("\Driver\oxflt").
std::vector<std::string> DriverObjects();

}  // namespace oxm
