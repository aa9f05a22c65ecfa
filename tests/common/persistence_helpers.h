// Helpers of the persistence tests: property records built and taken apart in test code, GUID
// value names, and a dump of a registry subtree to compare saved states.
#pragma once

#include <oxkrnl/kernel.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry_helpers.h"

namespace oxtest {

using RecordBytes = std::vector<uint8_t>;

// A property record written property by property.
class RecordBuilder {
 public:
  RecordBuilder& Add(uint32_t id, const void* data, uint32_t size) {
    Append(&id, 4);
    Append(&size, 4);
    Append(data, size);
    return *this;
  }
  RecordBuilder& Add(uint32_t id, const RecordBytes& data) {
    return Add(id, data.data(), static_cast<uint32_t>(data.size()));
  }
  template <typename T>
  RecordBuilder& AddValue(uint32_t id, T value) {
    return Add(id, &value, sizeof(value));
  }
  const RecordBytes& bytes() const { return bytes_; }

 private:
  void Append(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  RecordBytes bytes_;
};

// The properties of a record in order: (id, data). Stops at a property that runs past the end.
inline std::vector<std::pair<uint32_t, RecordBytes>> ParseRecord(const RecordBytes& record) {
  std::vector<std::pair<uint32_t, RecordBytes>> properties;
  size_t offset = 0;
  while (record.size() - offset >= 8) {
    uint32_t id, size;
    std::memcpy(&id, &record[offset], 4);
    std::memcpy(&size, &record[offset + 4], 4);
    if (size > record.size() - offset - 8) break;
    properties.push_back({id, RecordBytes(record.begin() + offset + 8, record.begin() + offset + 8 + size)});
    offset += 8 + size;
  }
  return properties;
}

inline std::vector<RecordBytes> PropertiesWithId(const RecordBytes& record, uint32_t id) {
  std::vector<RecordBytes> found;
  for (auto& [pid, data] : ParseRecord(record)) {
    if (pid == id) found.push_back(data);
  }
  return found;
}

// "{XXXXXXXX-...}" as RtlStringFromGUID writes it.
inline std::u16string GuidName(const GUID& guid) {
  UNICODE_STRING text;
  if (!NT_SUCCESS(RtlStringFromGUID(guid, &text))) return u"";
  std::u16string name(reinterpret_cast<const char16_t*>(text.Buffer), text.Length / 2);
  RtlFreeUnicodeString(&text);
  return name;
}

inline GUID TestGuid(uint32_t n) {
  GUID guid{};
  guid.Data1 = 0x5E5E0000u + n;
  guid.Data2 = 0x1234;
  guid.Data3 = 0x5678;
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(n + i);
  return guid;
}

// The data of a value, or nothing when the key or the value is missing.
inline std::optional<RecordBytes> ReadValue(const std::u16string& keyPath, const std::u16string& valueName) {
  HANDLE key;
  if (!NT_SUCCESS(OpenKey(keyPath, KEY_QUERY_VALUE, &key))) return std::nullopt;
  UNICODE_STRING name{static_cast<USHORT>(valueName.size() * 2), static_cast<USHORT>(valueName.size() * 2),
                      const_cast<PWCH>(reinterpret_cast<const WCHAR*>(valueName.data()))};
  ULONG length = 0;
  ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &length);
  std::vector<uint8_t> buffer(length == 0 ? sizeof(KEY_VALUE_PARTIAL_INFORMATION) : length);
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(),
                                    static_cast<ULONG>(buffer.size()), &length);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return std::nullopt;
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
  return RecordBytes(info->Data, info->Data + info->DataLength);
}

// Every value below the key, by "subkey\...\name" (names upcased), with its data.
inline void DumpKeyInto(const std::u16string& keyPath, const std::u16string& prefix,
                        std::map<std::u16string, RecordBytes>* dump) {
  HANDLE key;
  if (!NT_SUCCESS(OpenKey(keyPath, KEY_READ, &key))) return;
  for (ULONG index = 0;; ++index) {
    std::vector<uint8_t> buffer(1 << 21);
    ULONG length = 0;
    if (!NT_SUCCESS(ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(),
                                        static_cast<ULONG>(buffer.size()), &length))) {
      break;
    }
    auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer.data());
    std::u16string name(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / 2);
    for (char16_t& c : name) c = RtlUpcaseUnicodeChar(c);
    (*dump)[prefix + name] = RecordBytes(buffer.data() + info->DataOffset, buffer.data() + info->DataOffset + info->DataLength);
  }
  for (ULONG index = 0;; ++index) {
    std::vector<uint8_t> buffer(1024);
    ULONG length = 0;
    if (!NT_SUCCESS(ZwEnumerateKey(key, index, KeyBasicInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                                   &length))) {
      break;
    }
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer.data());
    std::u16string name(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / 2);
    (*dump)[prefix + name + u"\\"] = {};
    DumpKeyInto(keyPath + u"\\" + name, prefix + name + u"\\", dump);
  }
  ZwClose(key);
}

inline std::map<std::u16string, RecordBytes> DumpKey(const std::u16string& keyPath) {
  std::map<std::u16string, RecordBytes> dump;
  DumpKeyInto(keyPath, u"", &dump);
  return dump;
}

}  // namespace oxtest
