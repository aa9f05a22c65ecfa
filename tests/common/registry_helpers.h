// Registry shortcuts for tests, through the Zw routines (PASSIVE_LEVEL). Paths are kernel paths.
#pragma once

#include <oxkrnl/kernel.h>

#include <cstdint>
#include <string>
#include <vector>

namespace oxtest {

// "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\oxflt\Parameters" and below.
std::u16string ParametersPath(const std::u16string& subkey = u"");

NTSTATUS CreateKey(const std::u16string& path);  // with every missing parent
NTSTATUS SetValue(const std::u16string& key, const std::u16string& name, ULONG type, const void* data, ULONG size);
NTSTATUS SetDword(const std::u16string& key, const std::u16string& name, uint32_t value);
NTSTATUS SetQword(const std::u16string& key, const std::u16string& name, uint64_t value);
NTSTATUS SetString(const std::u16string& key, const std::u16string& name, const std::u16string& value);
bool KeyExists(const std::u16string& path);
bool ValueExists(const std::u16string& key, const std::u16string& name);
// Numbers of values and subkeys, or -1 when the key cannot be opened.
int ValueCount(const std::u16string& key);
int SubkeyCount(const std::u16string& key);
// Opens a key with the access; the caller closes the handle.
NTSTATUS OpenKey(const std::u16string& path, ACCESS_MASK access, HANDLE* key);

}  // namespace oxtest
