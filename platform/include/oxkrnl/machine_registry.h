// Machine control of the registry hive.
#pragma once

#include <oxkrnl/types.h>

#include <string>

namespace oxm {

// Path of the open hive (":memory:" for an in-memory hive).
std::string HivePath();
// Number of keys and values in the hive, for tests and diagnostics.
uint64_t RegistryKeyCount();
uint64_t RegistryValueCount();

}  // namespace oxm
