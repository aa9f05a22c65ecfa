// Shared by the option suites: GUIDs, the saved values under OptionData, and restarts.
#pragma once

#include <oxkrnl/machine.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "opmgr.h"
#include "registry_helpers.h"
#include "services/options.h"

namespace oxtest {

inline GUID OptionGuid(uint32_t n) { return GUID{0x0A0B0C00u + n, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }

inline std::u16string OptionDataPath() { return ParametersPath(u"OptionData"); }

// "{GUID}.<type>" as the library names a saved option.
inline std::u16string SavedName(const GUID& id, ULONG type) {
  UNICODE_STRING text;
  EXPECT_EQ(RtlStringFromGUID(id, &text), STATUS_SUCCESS);
  std::u16string name(reinterpret_cast<const char16_t*>(text.Buffer), text.Length / 2);
  RtlFreeUnicodeString(&text);
  return name + u"." + static_cast<char16_t>(u'0' + type);
}

struct SavedValue {
  bool present = false;
  ULONG type = 0;
  std::vector<uint8_t> data;
};

inline SavedValue ReadSaved(const std::u16string& name) {
  SavedValue saved;
  HANDLE key;
  if (!NT_SUCCESS(OpenKey(OptionDataPath(), KEY_QUERY_VALUE, &key))) return saved;
  std::vector<uint8_t> buffer(200000);
  UNICODE_STRING valueName{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                           const_cast<PWCH>(reinterpret_cast<const WCHAR*>(name.data()))};
  ULONG length = 0;
  NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(),
                                    static_cast<ULONG>(buffer.size()), &length);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return saved;
  auto* information = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
  saved.present = true;
  saved.type = information->Type;
  saved.data.assign(information->Data, information->Data + information->DataLength);
  return saved;
}

inline std::vector<uint8_t> Bytes(uint64_t value, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

inline std::u16string StringOf(OxStringRef* string) {
  if (string == nullptr) return u"<null>";
  PUNICODE_STRING text = OxGetStringRef(string);
  return std::u16string(reinterpret_cast<const char16_t*>(text->Buffer), text->Length / 2);
}

inline OxStringRef* MakeString(const std::u16string& text) {
  UNICODE_STRING source{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        const_cast<PWCH>(reinterpret_cast<const WCHAR*>(text.data()))};
  OxStringRef* string = nullptr;
  EXPECT_EQ(OxAllocateStringRef(&source, NonPagedPool, &string), STATUS_SUCCESS);
  return string;
}

// The service is installed with its Parameters key, under which the library makes OptionData.
class OptionsTest : public LibraryTest {
 protected:
  bool StartsLibrary() const override { return false; }
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(CreateKey(ParametersPath()), STATUS_SUCCESS);
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  }
  // A registered option with one reference for the test.
  OpmgrOption* Registered(ULONG type, ULONG flags, uint32_t n) {
    OpmgrOption* option = nullptr;
    EXPECT_EQ(OpmgrCreateOption(type, flags, &option), STATUS_SUCCESS);
    GUID id = OptionGuid(n);
    EXPECT_EQ(OpmgrRegisterOption(option, &id), STATUS_SUCCESS);
    return option;
  }
  void Restart() {
    StopLibrary();
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  }
  // The registered option of the GUID (a reference for the test), or null.
  OpmgrOption* Open(uint32_t n, ULONG type = 0) {
    GUID id = OptionGuid(n);
    OpmgrOption* option = nullptr;
    return NT_SUCCESS(OpmgrOpenOption(&id, type, &option)) ? option : nullptr;
  }
  static ULONG64 Get(OpmgrOption* option) {
    ULONG64 value = 0xDEAD;
    OpmgrGetStateOption(option, &value);
    return value;
  }
  static void Set(OpmgrOption* option, ULONG64 value) { OpmgrSetStateOption(option, &value); }
  static void SetString(OpmgrOption* option, OxStringRef* string) {
    ULONG64 value = reinterpret_cast<ULONG_PTR>(string);
    OpmgrSetStateOption(option, &value);
  }
};

}  // namespace oxtest
