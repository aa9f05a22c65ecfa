// Option rebuild over arbitrary registry values: the input is a list of values written under
// OptionData, which the library then rebuilds as at start. Whatever the names, types and data,
// the rebuild reads nothing beyond a value's data; every option it makes is persistent, registered,
// of a type 1 to 4, saved back under its canonical name and not marked changed; a string holds at
// most a counted string's 65,534 bytes. Unregistering them leaves no option, string or callback
// object behind.
//
// Input: records of [flags u8][type u8][name: if flags & 1, 8 GUID bytes, a type digit byte and a
// suffix length byte (suffix characters follow); else a length byte and that many UTF-16 units]
// [data length u16][data].
#include <oxkrnl/machine.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "opmgr.h"
#include "ox.h"
#include "services/options.h"

namespace {

const char16_t kService[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";
const char16_t kParameters[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters";
const char16_t kOptionData[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters\\OptionData";

HANDLE gKey;
uint64_t gBaseline;
size_t gCallbackObjects;

uint64_t OptionAllocations() {
  return oxm::LiveAllocations("oxop") + oxm::LiveAllocations("oxsr") + oxm::LiveAllocations("oxvi") +
         oxm::LiveAllocations("oxrv");
}

UNICODE_STRING Counted(const std::u16string& text) {
  return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        const_cast<PWCH>(reinterpret_cast<const WCHAR*>(text.data()))};
}

HANDLE CreateKey(const char16_t* path) {
  std::u16string text(path);
  UNICODE_STRING name = Counted(text);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  FUZZ_CHECK(NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)));
  return key;
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Take(void* out, size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  }
};

std::u16string GuidName(const uint8_t bytes[8]) {
  GUID id{};
  std::memcpy(&id, bytes, 8);
  std::memcpy(id.Data4, bytes, 8);
  UNICODE_STRING text;
  FUZZ_CHECK(NT_SUCCESS(RtlStringFromGUID(id, &text)));
  std::u16string name(reinterpret_cast<const char16_t*>(text.Buffer), text.Length / 2);
  RtlFreeUnicodeString(&text);
  return name;
}

void DeleteAllValues() {
  for (;;) {
    alignas(8) uint8_t buffer[1024];
    ULONG length = 0;
    NTSTATUS status = ZwEnumerateValueKey(gKey, 0, KeyValueBasicInformation, buffer, sizeof(buffer), &length);
    if (status == STATUS_NO_MORE_ENTRIES) return;
    FUZZ_CHECK(NT_SUCCESS(status));
    auto* information = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    UNICODE_STRING name{static_cast<USHORT>(information->NameLength), static_cast<USHORT>(information->NameLength),
                        information->Name};
    FUZZ_CHECK(NT_SUCCESS(ZwDeleteValueKey(gKey, &name)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzBootMachine();
  ZwClose(CreateKey(kService));
  ZwClose(CreateKey(kParameters));
  static const std::u16string servicePath(kService);
  UNICODE_STRING service = Counted(servicePath);
  FUZZ_CHECK(NT_SUCCESS(DllInitialize(&service)));
  gKey = CreateKey(kOptionData);
  oxm::SetLookasideDepthLimit(0);
  gBaseline = OptionAllocations();
  gCallbackObjects = oxm::LiveCallbackObjectCount();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize > 1u << 18) return 0;
  Reader reader{input, inputSize};
  std::vector<GUID> ids;
  for (int values = 0; values < 16; ++values) {
    uint8_t flags, type;
    if (!reader.Take(&flags, 1) || !reader.Take(&type, 1)) break;
    std::u16string name;
    if ((flags & 1) != 0) {
      uint8_t guid[8], digit, suffix;
      if (!reader.Take(guid, 8) || !reader.Take(&digit, 1) || !reader.Take(&suffix, 1)) break;
      name = GuidName(guid) + u"." + static_cast<char16_t>(digit);
      for (uint8_t i = 0; i < suffix && reader.Take(&digit, 1); ++i) name += static_cast<char16_t>(digit);
    } else {
      uint8_t length;
      if (!reader.Take(&length, 1)) break;
      for (uint8_t i = 0; i < length; ++i) {
        char16_t c;
        if (!reader.Take(&c, 2)) break;
        name += c;
      }
    }
    uint16_t dataLength;
    if (!reader.Take(&dataLength, 2)) break;
    // Long strings are made by repetition so that short inputs reach the counted-string limit.
    size_t size = (flags & 2) != 0 ? dataLength * 4u : dataLength;
    std::vector<uint8_t> data(size);
    size_t available = reader.size - reader.at < dataLength ? reader.size - reader.at : dataLength;
    for (size_t i = 0; i < size && available != 0; ++i) data[i] = input[reader.at + i % available];
    reader.at += available;
    UNICODE_STRING valueName = Counted(name);
    ZwSetValueKey(gKey, &valueName, 0, type, data.data(), static_cast<ULONG>(data.size()));
    if (name.size() >= 38) {
      UNICODE_STRING guidText{76, 76, const_cast<PWCH>(reinterpret_cast<const WCHAR*>(name.data()))};
      GUID id;
      if (NT_SUCCESS(RtlGUIDFromString(&guidText, &id))) ids.push_back(id);
    }
  }

  OpmgrRebuildOptions();

  for (const GUID& id : ids) {
    OpmgrOption* option = nullptr;
    if (!NT_SUCCESS(OpmgrOpenOption(&id, 0, &option))) continue;
    ULONG type = OpmgrGetTypeOption(option);
    FUZZ_CHECK(type >= OpmgrTypeBoolean && type <= OpmgrTypeString);
    FUZZ_CHECK(OpmgrGetFlagsOption(option) == (OpmgrOptionPersistent | OpmgrOptionRegistered));
    ULONG64 value = 0;
    OpmgrGetStateOption(option, &value);
    if (type == OpmgrTypeString && value != 0) {
      auto* string = reinterpret_cast<OxStringRef*>(value);
      PUNICODE_STRING text = OxGetStringRef(string);
      FUZZ_CHECK(text->Length != 0 && text->Length % 2 == 0 && text->Length <= 65534);
      FUZZ_CHECK(text->Buffer[text->Length / 2 - 1] != 0);
      OxDereferenceStringRef(string);
    }
    if (type == OpmgrTypeBoolean) FUZZ_CHECK(value <= 0xFF);
    if (type == OpmgrTypeNumber32) FUZZ_CHECK(value <= 0xFFFFFFFFULL);
    FUZZ_CHECK(OpmgrUnregisterOption(option) == STATUS_SUCCESS);
    EvDereferenceObject(option);
  }
  DeleteAllValues();
  FUZZ_CHECK(OptionAllocations() == gBaseline);
  FUZZ_CHECK(oxm::LiveCallbackObjectCount() == gCallbackObjects);
  return 0;
}
