// Shared by the persistence fuzz targets: the library started once on an in-memory hive, and
// registry values written and removed around each input.
#pragma once

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine_memory.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ev.h"
#include "fuzz_common.h"
#include "ox.h"

inline void FuzzStartLibrary() {
  FuzzBootMachine();
  static char16_t path[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";
  UNICODE_STRING service{sizeof(path) - 2, sizeof(path), path};
  FUZZ_CHECK(NT_SUCCESS(DllInitialize(&service)));
  oxm::SetLookasideDepthLimit(0);
}

inline std::u16string FuzzParameters(const std::u16string& subkey) {
  return u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters\\" + subkey;
}

inline UNICODE_STRING FuzzCounted(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<PWCH>(reinterpret_cast<const WCHAR*>(s.data()))};
}

// Opens the key, making it and its missing parents.
inline HANDLE FuzzCreateKey(const std::u16string& path) {
  for (size_t at = path.find(u'\\', 1); at != std::u16string::npos; at = path.find(u'\\', at + 1)) {
    std::u16string prefix = path.substr(0, at);
    UNICODE_STRING parent = FuzzCounted(prefix);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &parent, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr))) ZwClose(key);
  }
  UNICODE_STRING name = FuzzCounted(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  FUZZ_CHECK(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr) == STATUS_SUCCESS);
  return key;
}

inline void FuzzSetValue(const std::u16string& keyPath, const std::u16string& valueName, const void* data, size_t size) {
  HANDLE key = FuzzCreateKey(keyPath);
  UNICODE_STRING name = FuzzCounted(valueName);
  FUZZ_CHECK(ZwSetValueKey(key, &name, 0, REG_BINARY, const_cast<void*>(data), static_cast<ULONG>(size)) ==
             STATUS_SUCCESS);
  ZwClose(key);
}

// Deletes every value and subkey below the key (one level of subkeys, as the library writes).
inline void FuzzEmptyKey(const std::u16string& keyPath) {
  HANDLE key = FuzzCreateKey(keyPath);
  for (;;) {
    alignas(8) uint8_t buffer[1024];
    ULONG length;
    if (!NT_SUCCESS(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof(buffer), &length))) break;
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    std::u16string name(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / 2);
    HANDLE subkey = FuzzCreateKey(keyPath + u"\\" + name);
    FuzzEmptyKey(keyPath + u"\\" + name);
    FUZZ_CHECK(ZwDeleteKey(subkey) == STATUS_SUCCESS);
    ZwClose(subkey);
  }
  for (;;) {
    alignas(8) uint8_t buffer[1024];
    ULONG length;
    if (!NT_SUCCESS(ZwEnumerateValueKey(key, 0, KeyValueBasicInformation, buffer, sizeof(buffer), &length))) break;
    auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
    UNICODE_STRING name{static_cast<USHORT>(info->NameLength), static_cast<USHORT>(info->NameLength), info->Name};
    FUZZ_CHECK(ZwDeleteValueKey(key, &name) == STATUS_SUCCESS);
  }
  ZwClose(key);
}

// "{...}" for the GUID.
inline std::u16string FuzzGuidName(const GUID& guid) {
  UNICODE_STRING text;
  FUZZ_CHECK(NT_SUCCESS(RtlStringFromGUID(guid, &text)));
  std::u16string name(reinterpret_cast<const char16_t*>(text.Buffer), text.Length / 2);
  RtlFreeUnicodeString(&text);
  return name;
}

// The GUID in property 1 of a record when it holds 16 bytes, else a fixed one: the record is
// stored under its own name so that the loaders get past the name check.
inline GUID FuzzRecordGuid(const uint8_t* data, size_t size) {
  GUID guid{0x0F0F0F0F, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  size_t offset = 0;
  while (size - offset >= 8) {
    uint32_t id, length;
    std::memcpy(&id, data + offset, 4);
    std::memcpy(&length, data + offset + 4, 4);
    if (length > size - offset - 8) break;
    if (id == 1) {
      if (length == 16) std::memcpy(&guid, data + offset + 8, 16);
      break;
    }
    offset += 8 + length;
  }
  return guid;
}
