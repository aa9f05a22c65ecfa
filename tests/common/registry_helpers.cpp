#include "registry_helpers.h"

#include <cstring>

namespace oxtest {
namespace {

UNICODE_STRING Counted(const std::u16string& text) {
  return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        const_cast<PWCH>(text.data())};
}

}  // namespace

std::u16string ParametersPath(const std::u16string& subkey) {
  std::u16string path = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters";
  return subkey.empty() ? path : path + u"\\" + subkey;
}

NTSTATUS OpenKey(const std::u16string& path, ACCESS_MASK access, HANDLE* key) {
  UNICODE_STRING name = Counted(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(key, access, &attributes);
}

NTSTATUS CreateKey(const std::u16string& path) {
  size_t pos = std::u16string(u"\\REGISTRY").size();
  for (;;) {
    size_t next = path.find(u'\\', pos + 1);
    std::u16string prefix = path.substr(0, next);
    UNICODE_STRING name = Counted(prefix);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    ULONG disposition;
    NTSTATUS status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    if (!NT_SUCCESS(status)) return status;
    ZwClose(key);
    if (next == std::u16string::npos) return STATUS_SUCCESS;
    pos = next;
  }
}

NTSTATUS SetValue(const std::u16string& keyPath, const std::u16string& valueName, ULONG type, const void* data,
                  ULONG size) {
  NTSTATUS status = CreateKey(keyPath);
  if (!NT_SUCCESS(status)) return status;
  HANDLE key;
  status = OpenKey(keyPath, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name = Counted(valueName);
  status = ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), size);
  ZwClose(key);
  return status;
}

NTSTATUS SetDword(const std::u16string& key, const std::u16string& name, uint32_t value) {
  return SetValue(key, name, REG_DWORD, &value, sizeof(value));
}

NTSTATUS SetQword(const std::u16string& key, const std::u16string& name, uint64_t value) {
  return SetValue(key, name, REG_QWORD, &value, sizeof(value));
}

NTSTATUS SetString(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  return SetValue(key, name, REG_SZ, value.c_str(), static_cast<ULONG>((value.size() + 1) * 2));
}

bool KeyExists(const std::u16string& path) {
  HANDLE key;
  if (!NT_SUCCESS(OpenKey(path, KEY_READ, &key))) return false;
  ZwClose(key);
  return true;
}

bool ValueExists(const std::u16string& keyPath, const std::u16string& valueName) {
  HANDLE key;
  if (!NT_SUCCESS(OpenKey(keyPath, KEY_READ, &key))) return false;
  UNICODE_STRING name = Counted(valueName);
  ULONG size = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueBasicInformation, nullptr, 0, &size);
  ZwClose(key);
  return status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW || NT_SUCCESS(status);
}

// The key's full information, or false when the key cannot be opened or queried.
bool QueryFullInformation(const std::u16string& path, KEY_FULL_INFORMATION* information) {
  HANDLE key;
  if (!NT_SUCCESS(OpenKey(path, KEY_READ, &key))) return false;
  alignas(8) UCHAR buffer[512];
  ULONG size = 0;
  NTSTATUS status = ZwQueryKey(key, KeyFullInformation, buffer, sizeof(buffer), &size);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return false;
  std::memcpy(information, buffer, sizeof(*information));
  return true;
}

int ValueCount(const std::u16string& path) {
  KEY_FULL_INFORMATION information;
  return QueryFullInformation(path, &information) ? static_cast<int>(information.Values) : -1;
}

int SubkeyCount(const std::u16string& path) {
  KEY_FULL_INFORMATION information;
  return QueryFullInformation(path, &information) ? static_cast<int>(information.SubKeys) : -1;
}

}  // namespace oxtest
