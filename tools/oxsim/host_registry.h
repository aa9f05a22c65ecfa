// Registry access for the host, through the emulated kernel's Zw routines (PASSIVE_LEVEL).
#pragma once

#include <oxkrnl/kernel.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reg_file.h"

namespace oxsim {


// Paths are kernel paths ("\REGISTRY\MACHINE\..."), or "HKEY_LOCAL_MACHINE\..." / "HKLM\..." /
// "HKEY_USERS\..." / "HKU\..." which map to them.
std::string KernelKeyPath(const std::string& path);

// Each returns the status of the first failing routine.
NTSTATUS CreateKeyPath(const std::string& path);
NTSTATUS SetValue(const std::string& keyPath, const RegValue& value);
NTSTATUS DeleteValue(const std::string& keyPath, const std::string& name);
NTSTATUS DeleteKeyTree(const std::string& keyPath);
NTSTATUS ReadValue(const std::string& keyPath, const std::string& name, RegValue* value);
NTSTATUS ListValues(const std::string& keyPath, std::vector<RegValue>* values);
NTSTATUS ListSubkeys(const std::string& keyPath, std::vector<std::string>* names);
bool KeyExists(const std::string& keyPath);

// "dword:00000005", "hex:01,02", "\"text\"" and so on, as a .reg file writes the data.
std::string FormatValueData(const RegValue& value);

}  // namespace oxsim
