// The registry room: names and handles, the information classes and their size protocol,
// enumeration order, deletion, volatile keys, access rights, persistence and IRQL checks.
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace {

// A counted string over its own storage.
class UnicodeString {
 public:
  UnicodeString(std::u16string_view text) : text_(text) {  // NOLINT: implicit on purpose
    value_.Buffer = text_.data();
    value_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
    value_.MaximumLength = value_.Length;
  }
  UnicodeString(const UnicodeString&) = delete;
  UnicodeString& operator=(const UnicodeString&) = delete;
  PUNICODE_STRING get() { return &value_; }

 private:
  std::u16string text_;
  UNICODE_STRING value_;
};

NTSTATUS CreateKey(HANDLE* handle, std::u16string_view path, ULONG options = REG_OPTION_NON_VOLATILE,
                   HANDLE root = nullptr, ULONG* disposition = nullptr, std::u16string_view className = {},
                   ACCESS_MASK access = KEY_ALL_ACCESS) {
  UnicodeString name(path);
  UnicodeString cls(className);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwCreateKey(handle, access, &attributes, 0, className.empty() ? nullptr : cls.get(), options, disposition);
}

NTSTATUS OpenKey(HANDLE* handle, std::u16string_view path, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr) {
  UnicodeString name(path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwOpenKey(handle, access, &attributes);
}

NTSTATUS SetValue(HANDLE key, std::u16string_view name, ULONG type, const void* data, ULONG size) {
  UnicodeString valueName(name);
  return ZwSetValueKey(key, valueName.get(), 0, type, const_cast<void*>(data), size);
}

NTSTATUS SetDword(HANDLE key, std::u16string_view name, ULONG value) {
  return SetValue(key, name, REG_DWORD, &value, sizeof(value));
}

NTSTATUS DeleteValue(HANDLE key, std::u16string_view name) {
  UnicodeString valueName(name);
  return ZwDeleteValueKey(key, valueName.get());
}

// Reads a whole information record, sized by a first query.
template <typename Query>
NTSTATUS QueryRecord(Query query, std::vector<uint8_t>* record) {
  ULONG needed = 0;
  NTSTATUS status = query(nullptr, 0, &needed);
  if (status != STATUS_BUFFER_TOO_SMALL) return status;
  record->assign(needed, 0);
  return query(record->data(), needed, &needed);
}

std::u16string NameIn(const std::vector<uint8_t>& record, size_t offset, ULONG byteLength) {
  std::u16string name(byteLength / 2, u'\0');
  std::memcpy(name.data(), record.data() + offset, byteLength);
  return name;
}

std::u16string ValueNameAt(HANDLE key, ULONG index, NTSTATUS* status = nullptr) {
  std::vector<uint8_t> record;
  NTSTATUS s = QueryRecord(
      [&](PVOID b, ULONG l, PULONG r) { return ZwEnumerateValueKey(key, index, KeyValueBasicInformation, b, l, r); },
      &record);
  if (status) *status = s;
  if (!NT_SUCCESS(s)) return u"<none>";
  auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(record.data());
  return NameIn(record, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name), info->NameLength);
}

std::vector<std::u16string> SubkeyNames(HANDLE key) {
  std::vector<std::u16string> names;
  for (ULONG i = 0;; ++i) {
    std::vector<uint8_t> record;
    NTSTATUS s = QueryRecord(
        [&](PVOID b, ULONG l, PULONG r) { return ZwEnumerateKey(key, i, KeyBasicInformation, b, l, r); }, &record);
    if (s == STATUS_NO_MORE_ENTRIES) break;
    EXPECT_EQ(s, STATUS_SUCCESS);
    if (!NT_SUCCESS(s)) break;
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(record.data());
    names.push_back(NameIn(record, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name), info->NameLength));
  }
  return names;
}

std::vector<uint8_t> ValueData(HANDLE key, std::u16string_view name, ULONG* type = nullptr) {
  UnicodeString valueName(name);
  std::vector<uint8_t> record;
  NTSTATUS s =
      QueryRecord([&](PVOID b, ULONG l,
                      PULONG r) { return ZwQueryValueKey(key, valueName.get(), KeyValuePartialInformation, b, l, r); },
                  &record);
  EXPECT_EQ(s, STATUS_SUCCESS) << "value " << std::string(name.begin(), name.end());
  if (!NT_SUCCESS(s)) return {};
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(record.data());
  if (type) *type = info->Type;
  return std::vector<uint8_t>(info->Data, info->Data + info->DataLength);
}

constexpr char16_t kSoftware[] = u"\\REGISTRY\\MACHINE\\SOFTWARE";

class RegistryTest : public oxtest::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(OpenKey(&software_, kSoftware), STATUS_SUCCESS);
  }
  HANDLE software_ = nullptr;
};

TEST_F(RegistryTest, BootCreatesTheKeysEveryMachineHas) {
  for (const char16_t* path :
       {u"\\REGISTRY", u"\\REGISTRY\\MACHINE", u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services",
        u"\\REGISTRY\\MACHINE\\SOFTWARE", u"\\REGISTRY\\USER"}) {
    HANDLE key = nullptr;
    EXPECT_EQ(OpenKey(&key, path), STATUS_SUCCESS);
    ZwClose(key);
  }
  EXPECT_EQ(oxm::HivePath(), ":memory:");
}

TEST_F(RegistryTest, CreateKeyReportsDispositionAndNeedsItsParent) {
  ULONG disposition = 0;
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey(&key, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor", 0, nullptr, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ZwClose(key);
  ASSERT_EQ(CreateKey(&key, u"\\registry\\machine\\software\\VENDOR", 0, nullptr, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ZwClose(key);

  uint64_t keys = oxm::RegistryKeyCount();
  EXPECT_EQ(CreateKey(&key, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Missing\\Child"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(oxm::RegistryKeyCount(), keys);
  EXPECT_EQ(CreateKey(&key, u"Vendor", 0x10), STATUS_INVALID_PARAMETER);  // unknown option
}

TEST_F(RegistryTest, OpenKeyByAbsoluteOrRelativeNameIgnoringCase) {
  HANDLE child = nullptr;
  ASSERT_EQ(CreateKey(&child, u"Vendor", 0, software_), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(child, u"Marker", 7), STATUS_SUCCESS);
  HANDLE leaf = nullptr;
  ASSERT_EQ(CreateKey(&leaf, u"Product", 0, child), STATUS_SUCCESS);

  struct Case {
    const char16_t* path;
    bool relative;
  } cases[] = {{u"\\Registry\\Machine\\Software\\vendor", false}, {u"VENDOR", true}};
  for (const Case& c : cases) {
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(&key, c.path, KEY_READ, c.relative ? software_ : nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ValueData(key, u"marker"), (std::vector<uint8_t>{7, 0, 0, 0}));
    ZwClose(key);
  }
  HANDLE key = nullptr;
  EXPECT_EQ(OpenKey(&key, u"vendor\\PRODUCT", KEY_READ, software_), STATUS_SUCCESS);
  ZwClose(key);
  // An empty relative name opens the root key itself.
  EXPECT_EQ(OpenKey(&key, u"", KEY_READ, child), STATUS_SUCCESS);
  EXPECT_EQ(ValueData(key, u"Marker").size(), 4u);
  ZwClose(key);
}

TEST_F(RegistryTest, BadOrMissingNamesAreRefused) {
  struct Case {
    std::u16string path;
    bool relative;
    NTSTATUS expected;
  } cases[] = {
      {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Nothing", false, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\REGISTRY\\MACHINE\\Nothing\\Below", false, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"Nothing", true, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"REGISTRY\\MACHINE", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\REGISTRY\\MACHINE", true, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\REGISTRY\\\\MACHINE", false, STATUS_OBJECT_NAME_INVALID},
      {u"\\REGISTRY\\MACHINE\\", false, STATUS_OBJECT_NAME_INVALID},
      {u"\\REGISTRY\\MACHINE\\" + std::u16string(256, u'k'), false, STATUS_OBJECT_NAME_INVALID},
      {u"\\Device\\Something", false, STATUS_OBJECT_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    HANDLE key = nullptr;
    EXPECT_EQ(OpenKey(&key, c.path, KEY_READ, c.relative ? software_ : nullptr), c.expected)
        << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(key, nullptr);
  }
  // An odd byte length is not a name.
  UNICODE_STRING odd = RTL_CONSTANT_STRING(u"\\REGISTRY");
  odd.Length = 3;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &odd, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_INVALID);
  // A handle that is not a key is not a root.
  EXPECT_EQ(OpenKey(&key, u"Vendor", KEY_READ, reinterpret_cast<HANDLE>(0x7770)), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, ChildOfAVolatileKeyMustBeVolatile) {
  HANDLE vol = nullptr;
  ASSERT_EQ(CreateKey(&vol, u"Session", REG_OPTION_VOLATILE, software_), STATUS_SUCCESS);
  HANDLE child = nullptr;
  EXPECT_EQ(CreateKey(&child, u"Stable", REG_OPTION_NON_VOLATILE, vol), STATUS_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(CreateKey(&child, u"Passing", REG_OPTION_VOLATILE, vol), STATUS_SUCCESS);
  ZwClose(child);
  // A non-volatile key may hold volatile children.
  EXPECT_EQ(CreateKey(&child, u"Temp", REG_OPTION_VOLATILE, software_), STATUS_SUCCESS);
  ZwClose(child);
}

// Every query runs through the same size protocol. Each case is one routine and class with the
// record size and fixed-part size the kernel's structures give.
struct SizeCase {
  const char* label;
  ULONG fixedSize;
  ULONG fullSize;
  std::function<NTSTATUS(HANDLE, PVOID, ULONG, PULONG)> query;
  // Checks a complete record.
  std::function<void(const std::vector<uint8_t>&)> check;
};

TEST_F(RegistryTest, QueriesFollowTheSizeProtocolInEveryClass) {
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey(&key, u"Child", 0, software_, nullptr, u"Cls"), STATUS_SUCCESS);
  const ULONG dword = 0x11223344;
  ASSERT_EQ(SetValue(key, u"Name1", REG_DWORD, &dword, 4), STATUS_SUCCESS);  // 10-byte name
  const uint8_t blob[3] = {1, 2, 3};
  ASSERT_EQ(SetValue(key, u"Abcd", REG_BINARY, blob, 3), STATUS_SUCCESS);  // 8-byte name

  auto valueQuery = [](const char16_t* name, KEY_VALUE_INFORMATION_CLASS c) {
    return [name, c](HANDLE h, PVOID b, ULONG l, PULONG r) {
      UnicodeString n(name);
      return ZwQueryValueKey(h, n.get(), c, b, l, r);
    };
  };
  auto enumValue = [](ULONG index, KEY_VALUE_INFORMATION_CLASS c) {
    return [index, c](HANDLE h, PVOID b, ULONG l, PULONG r) { return ZwEnumerateValueKey(h, index, c, b, l, r); };
  };
  auto checkFull = [](ULONG dataOffset, ULONG dataLength, std::u16string name) {
    return [=](const std::vector<uint8_t>& rec) {
      auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(rec.data());
      EXPECT_EQ(info->DataOffset, dataOffset);
      EXPECT_EQ(info->DataLength, dataLength);
      EXPECT_EQ(NameIn(rec, 20, info->NameLength), name);
      EXPECT_EQ(rec[dataOffset], name == u"Name1" ? 0x44 : 1);
    };
  };
  auto checkNode = [](const std::vector<uint8_t>& rec) {
    auto* info = reinterpret_cast<const KEY_NODE_INFORMATION*>(rec.data());
    EXPECT_EQ(NameIn(rec, 24, info->NameLength), u"Child");
    EXPECT_EQ(info->ClassOffset, 34u);
    EXPECT_EQ(NameIn(rec, info->ClassOffset, info->ClassLength), u"Cls");
  };
  auto checkFullKey = [](const std::vector<uint8_t>& rec) {
    auto* info = reinterpret_cast<const KEY_FULL_INFORMATION*>(rec.data());
    EXPECT_EQ(info->ClassOffset, 44u);
    EXPECT_EQ(NameIn(rec, 44, info->ClassLength), u"Cls");
    EXPECT_EQ(info->Values, 2u);
    EXPECT_EQ(info->MaxValueNameLen, 10u);
    EXPECT_EQ(info->MaxValueDataLen, 4u);
    EXPECT_EQ(info->SubKeys, 0u);
  };
  auto checkBasicKey = [](const std::vector<uint8_t>& rec) {
    EXPECT_EQ(NameIn(rec, 16, reinterpret_cast<const KEY_BASIC_INFORMATION*>(rec.data())->NameLength), u"Child");
  };
  auto enumKey = [this](KEY_INFORMATION_CLASS c) {
    HANDLE parent = software_;
    return [parent, c](HANDLE, PVOID b, ULONG l, PULONG r) { return ZwEnumerateKey(parent, 0, c, b, l, r); };
  };
  auto queryKey = [](KEY_INFORMATION_CLASS c) {
    return [c](HANDLE h, PVOID b, ULONG l, PULONG r) { return ZwQueryKey(h, c, b, l, r); };
  };

  std::vector<SizeCase> cases = {
      {"value basic", 12, 22, valueQuery(u"Name1", KeyValueBasicInformation),
       [](const std::vector<uint8_t>& rec) {
         auto* info = reinterpret_cast<const KEY_VALUE_BASIC_INFORMATION*>(rec.data());
         EXPECT_EQ(info->Type, ULONG{REG_DWORD});
         EXPECT_EQ(NameIn(rec, 12, info->NameLength), u"Name1");
       }},
      // 20 + 10 rounds up to 32 before the data.
      {"value full, padded", 20, 36, valueQuery(u"name1", KeyValueFullInformation), checkFull(32, 4, u"Name1")},
      // 20 + 8 is already a ULONG boundary.
      {"value full, aligned", 20, 31, valueQuery(u"ABCD", KeyValueFullInformation), checkFull(28, 3, u"Abcd")},
      {"value partial", 12, 16, valueQuery(u"Name1", KeyValuePartialInformation),
       [](const std::vector<uint8_t>& rec) {
         auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(rec.data());
         EXPECT_EQ(info->DataLength, 4u);
         ULONG data;
         std::memcpy(&data, info->Data, 4);
         EXPECT_EQ(data, 0x11223344u);
       }},
      {"enumerated value full", 20, 31, enumValue(1, KeyValueFullInformation), checkFull(28, 3, u"Abcd")},
      {"enumerated value basic", 12, 22, enumValue(0, KeyValueBasicInformation), nullptr},
      {"key basic", 16, 26, queryKey(KeyBasicInformation), checkBasicKey},
      {"key node", 24, 40, queryKey(KeyNodeInformation), checkNode},
      {"key full", 44, 50, queryKey(KeyFullInformation), checkFullKey},
      {"enumerated key basic", 16, 26, enumKey(KeyBasicInformation), checkBasicKey},
      {"enumerated key node", 24, 40, enumKey(KeyNodeInformation), checkNode},
      {"enumerated key full", 44, 50, enumKey(KeyFullInformation), checkFullKey},
  };

  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const uint8_t fill = 0xCD;
    std::vector<uint8_t> buffer(c.fullSize + 8, fill);
    ULONG result = 0;
    EXPECT_EQ(c.query(key, nullptr, 0, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, c.fullSize);
    result = 0;
    EXPECT_EQ(c.query(key, buffer.data(), c.fixedSize - 1, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, c.fullSize);
    EXPECT_EQ(buffer[0], fill) << "nothing is written when the fixed part does not fit";

    for (ULONG length : {c.fixedSize, c.fullSize - 1}) {
      std::fill(buffer.begin(), buffer.end(), fill);
      result = 0;
      EXPECT_EQ(c.query(key, buffer.data(), length, &result), STATUS_BUFFER_OVERFLOW) << length;
      EXPECT_EQ(result, c.fullSize);
      EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.fixedSize),
                std::vector<uint8_t>(c.fixedSize, fill))
          << "the fixed part is written";
      EXPECT_EQ(buffer[c.fixedSize], fill) << "nothing past the fixed part";
    }

    std::fill(buffer.begin(), buffer.end(), fill);
    result = 0;
    ASSERT_EQ(c.query(key, buffer.data(), c.fullSize, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, c.fullSize);
    EXPECT_EQ(buffer[c.fullSize], fill);
    if (c.check) c.check(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.fullSize));
  }
}

TEST_F(RegistryTest, QueriesRefuseBadArguments) {
  ASSERT_EQ(SetDword(software_, u"V", 1), STATUS_SUCCESS);
  UnicodeString name(u"V");
  UCHAR buffer[64];
  ULONG result = 0;
  EXPECT_EQ(ZwQueryValueKey(software_, name.get(), static_cast<KEY_VALUE_INFORMATION_CLASS>(3), buffer, sizeof(buffer),
                            &result),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwQueryKey(software_, static_cast<KEY_INFORMATION_CLASS>(3), buffer, sizeof(buffer), &result),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwQueryValueKey(software_, name.get(), KeyValuePartialInformation, buffer, sizeof(buffer), nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwQueryValueKey(software_, name.get(), KeyValuePartialInformation, nullptr, 16, &result),
            STATUS_INVALID_PARAMETER);
  UnicodeString missing(u"W");
  EXPECT_EQ(ZwQueryValueKey(software_, missing.get(), KeyValuePartialInformation, buffer, sizeof(buffer), &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwQueryKey(reinterpret_cast<HANDLE>(0x7770), KeyBasicInformation, buffer, sizeof(buffer), &result),
            STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, SubkeysEnumerateInCaseInsensitiveNameOrder) {
  HANDLE parent = nullptr;
  ASSERT_EQ(CreateKey(&parent, u"Order", 0, software_), STATUS_SUCCESS);
  // Ordinal order would put "C" before "b"; byte order of little-endian code units would put
  // U+0200 before U+01FE.
  for (const char16_t* name : {u"C", u"b", u"A", u"\u0200", u"\u01FE", u"aa"}) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(&key, name, 0, parent), STATUS_SUCCESS);
    ZwClose(key);
  }
  EXPECT_EQ(SubkeyNames(parent), (std::vector<std::u16string>{u"A", u"aa", u"b", u"C", u"\u01FE", u"\u0200"}));
  UCHAR buffer[64];
  ULONG result = 0;
  EXPECT_EQ(ZwEnumerateKey(parent, 6, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_NO_MORE_ENTRIES);
}

TEST_F(RegistryTest, ValuesEnumerateInCreationOrderAndKeepTheirPlace) {
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey(&key, u"Values", 0, software_), STATUS_SUCCESS);
  for (const char16_t* name : {u"zeta", u"Alpha", u"mid"}) ASSERT_EQ(SetDword(key, name, 1), STATUS_SUCCESS);
  // Setting an existing value, under another case, changes its data but neither its place nor its name.
  ASSERT_EQ(SetValue(key, u"ZETA", REG_SZ, u"x", 4), STATUS_SUCCESS);
  EXPECT_EQ(ValueNameAt(key, 0), u"zeta");
  EXPECT_EQ(ValueNameAt(key, 1), u"Alpha");
  EXPECT_EQ(ValueNameAt(key, 2), u"mid");
  ULONG type = 0;
  EXPECT_EQ(ValueData(key, u"zeta", &type).size(), 4u);
  EXPECT_EQ(type, ULONG{REG_SZ});

  ASSERT_EQ(DeleteValue(key, u"alpha"), STATUS_SUCCESS);
  EXPECT_EQ(DeleteValue(key, u"alpha"), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(SetDword(key, u"Alpha", 2), STATUS_SUCCESS);  // a new value goes last
  EXPECT_EQ(ValueNameAt(key, 0), u"zeta");
  EXPECT_EQ(ValueNameAt(key, 1), u"mid");
  EXPECT_EQ(ValueNameAt(key, 2), u"Alpha");
  NTSTATUS status = STATUS_SUCCESS;
  ValueNameAt(key, 3, &status);
  EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
}

TEST_F(RegistryTest, DefaultValueAndEmptyData) {
  ASSERT_EQ(SetValue(software_, u"", REG_SZ, u"default", 16), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(software_, u"Empty", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(ValueData(software_, u"").size(), 16u);
  EXPECT_TRUE(ValueData(software_, u"Empty").empty());
  EXPECT_EQ(SetValue(software_, u"Bad", REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwSetValueKey(software_, nullptr, 0, REG_DWORD, nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ChangesUpdateTheLastWriteTime) {
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey(&key, u"Timed", 0, software_), STATUS_SUCCESS);
  auto lastWrite = [](HANDLE h) {
    KEY_BASIC_INFORMATION info[4];
    ULONG result = 0;
    EXPECT_EQ(ZwQueryKey(h, KeyBasicInformation, info, sizeof(info), &result), STATUS_SUCCESS);
    return info[0].LastWriteTime.QuadPart;
  };
  LONGLONG created = lastWrite(key);
  EXPECT_EQ(created, oxm::Config().bootTime);
  oxm::AdvanceClock(5 * oxm::kSecond);
  ASSERT_EQ(SetDword(key, u"V", 1), STATUS_SUCCESS);
  EXPECT_EQ(lastWrite(key), created + 5 * oxm::kSecond);
  oxm::AdvanceClock(oxm::kSecond);
  HANDLE child = nullptr;
  ASSERT_EQ(CreateKey(&child, u"Sub", 0, key), STATUS_SUCCESS);
  EXPECT_EQ(lastWrite(key), created + 6 * oxm::kSecond) << "a new subkey changes its parent";
}

TEST_F(RegistryTest, DeletedKeyAnswersKeyDeletedThroughEveryHandle) {
  HANDLE parent = nullptr;
  ASSERT_EQ(CreateKey(&parent, u"Tree", 0, software_), STATUS_SUCCESS);
  HANDLE leaf = nullptr;
  ASSERT_EQ(CreateKey(&leaf, u"Leaf", 0, parent), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(leaf, u"V", 1), STATUS_SUCCESS);
  HANDLE second = nullptr;
  ASSERT_EQ(OpenKey(&second, u"Tree\\Leaf", KEY_ALL_ACCESS, software_), STATUS_SUCCESS);

  EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE) << "a key with subkeys stays";
  uint64_t values = oxm::RegistryValueCount();
  ASSERT_EQ(ZwDeleteKey(leaf), STATUS_SUCCESS);
  EXPECT_EQ(oxm::RegistryValueCount(), values - 1) << "its values go with it";

  UCHAR buffer[128];
  ULONG result = 0;
  UnicodeString name(u"V");
  for (HANDLE h : {leaf, second}) {
    EXPECT_EQ(ZwQueryValueKey(h, name.get(), KeyValuePartialInformation, buffer, sizeof(buffer), &result),
              STATUS_KEY_DELETED);
    EXPECT_EQ(SetDword(h, u"W", 2), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwQueryKey(h, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(h), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwFlushKey(h), STATUS_KEY_DELETED);
    HANDLE below = nullptr;
    EXPECT_EQ(CreateKey(&below, u"Below", 0, h), STATUS_KEY_DELETED);
  }
  HANDLE key = nullptr;
  EXPECT_EQ(OpenKey(&key, u"Tree\\Leaf", KEY_READ, software_), STATUS_OBJECT_NAME_NOT_FOUND);
  // A new key of the same name is another key: the old handles still answer STATUS_KEY_DELETED.
  ASSERT_EQ(CreateKey(&key, u"Leaf", 0, parent), STATUS_SUCCESS);
  EXPECT_EQ(SetDword(second, u"W", 2), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwClose(leaf), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
  ASSERT_EQ(ZwDeleteKey(key), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS) << "deletable once its last subkey is gone";
}

TEST_F(RegistryTest, RootsOfTheHiveCannotBeDeleted) {
  for (const char16_t* path : {u"\\REGISTRY", u"\\REGISTRY\\MACHINE", u"\\REGISTRY\\USER"}) {
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(&key, path), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(key), STATUS_CANNOT_DELETE);
    ZwClose(key);
  }
}

TEST_F(RegistryTest, HandlesAllowOnlyTheAccessTheyWereGranted) {
  HANDLE setup = nullptr;
  ASSERT_EQ(CreateKey(&setup, u"Guarded", 0, software_), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(setup, u"V", 1), STATUS_SUCCESS);
  HANDLE sub = nullptr;
  ASSERT_EQ(CreateKey(&sub, u"Sub", 0, setup), STATUS_SUCCESS);
  ZwClose(sub);

  enum Op { kQueryValue, kEnumValue, kSetValue, kDeleteValue, kEnumKey, kQueryKey, kDeleteKey };
  auto run = [](HANDLE h, Op op) -> NTSTATUS {
    UCHAR buffer[128];
    ULONG result = 0;
    UnicodeString name(u"V");
    switch (op) {
      case kQueryValue:
        return ZwQueryValueKey(h, name.get(), KeyValuePartialInformation, buffer, sizeof(buffer), &result);
      case kEnumValue:
        return ZwEnumerateValueKey(h, 0, KeyValueBasicInformation, buffer, sizeof(buffer), &result);
      case kSetValue:
        return SetDword(h, u"V", 2);
      case kDeleteValue:
        return DeleteValue(h, u"Other");
      case kEnumKey:
        return ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, sizeof(buffer), &result);
      case kQueryKey:
        return ZwQueryKey(h, KeyBasicInformation, buffer, sizeof(buffer), &result);
      case kDeleteKey:
        return ZwDeleteKey(h);  // refused even if allowed: the key has a subkey
    }
    return STATUS_UNSUCCESSFUL;
  };
  struct Case {
    ACCESS_MASK access;
    Op op;
    NTSTATUS expected;
  } cases[] = {
      {KEY_QUERY_VALUE, kQueryValue, STATUS_SUCCESS},
      {KEY_QUERY_VALUE, kEnumValue, STATUS_SUCCESS},
      {KEY_QUERY_VALUE, kQueryKey, STATUS_SUCCESS},
      {KEY_QUERY_VALUE, kSetValue, STATUS_ACCESS_DENIED},
      {KEY_QUERY_VALUE, kDeleteValue, STATUS_ACCESS_DENIED},
      {KEY_QUERY_VALUE, kEnumKey, STATUS_ACCESS_DENIED},
      {KEY_QUERY_VALUE, kDeleteKey, STATUS_ACCESS_DENIED},
      {KEY_SET_VALUE, kQueryValue, STATUS_ACCESS_DENIED},
      {KEY_SET_VALUE, kSetValue, STATUS_SUCCESS},
      {KEY_SET_VALUE, kDeleteValue, STATUS_OBJECT_NAME_NOT_FOUND},
      {KEY_ENUMERATE_SUB_KEYS, kEnumKey, STATUS_SUCCESS},
      {KEY_ENUMERATE_SUB_KEYS, kQueryKey, STATUS_ACCESS_DENIED},
      {GENERIC_READ, kQueryValue, STATUS_SUCCESS},
      {GENERIC_READ, kEnumKey, STATUS_SUCCESS},
      {GENERIC_READ, kSetValue, STATUS_ACCESS_DENIED},
      {GENERIC_WRITE, kSetValue, STATUS_SUCCESS},
      {GENERIC_WRITE, kQueryValue, STATUS_ACCESS_DENIED},
      {KEY_READ, kDeleteKey, STATUS_ACCESS_DENIED},
      {DELETE, kDeleteKey, STATUS_CANNOT_DELETE},
      {0, kQueryKey, STATUS_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(&key, u"Guarded", c.access, software_), STATUS_SUCCESS);
    EXPECT_EQ(run(key, c.op), c.expected) << "access 0x" << std::hex << c.access << " op " << c.op;
    ZwClose(key);
  }
}

TEST_F(RegistryTest, ManyThreadsShareTheRegistry) {
  constexpr int kThreads = 8;
  constexpr int kKeysEach = 25;
  uint64_t before = oxm::RegistryKeyCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kKeysEach; ++i) {
        std::string n = "T" + std::to_string(t) + "K" + std::to_string(i);
        std::u16string name(n.begin(), n.end());
        HANDLE key = nullptr;
        ASSERT_EQ(CreateKey(&key, u"\\REGISTRY\\MACHINE\\SOFTWARE\\" + name), STATUS_SUCCESS);
        ASSERT_EQ(SetDword(key, u"Index", static_cast<ULONG>(i)), STATUS_SUCCESS);
        ASSERT_EQ(ZwClose(key), STATUS_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(oxm::RegistryKeyCount(), before + kThreads * kKeysEach);
  EXPECT_EQ(SubkeyNames(software_).size(), size_t{kThreads * kKeysEach});
}

TEST_F(RegistryTest, HiveTransactionCommitsOrUndoesAllItsChanges) {
  uint64_t keys = oxm::RegistryKeyCount();
  EXPECT_FALSE(oxm::RunHiveTransaction([&] {
    HANDLE key = nullptr;
    EXPECT_EQ(CreateKey(&key, u"Undone", 0, software_), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(software_, u"UndoneValue", 1), STATUS_SUCCESS);
    ZwClose(key);
    return false;
  }));
  EXPECT_EQ(oxm::RegistryKeyCount(), keys);
  UnicodeString name(u"UndoneValue");
  UCHAR buffer[64];
  ULONG result = 0;
  EXPECT_EQ(ZwQueryValueKey(software_, name.get(), KeyValuePartialInformation, buffer, sizeof(buffer), &result),
            STATUS_OBJECT_NAME_NOT_FOUND);

  EXPECT_TRUE(oxm::RunHiveTransaction([&] {
    HANDLE key = nullptr;
    EXPECT_EQ(CreateKey(&key, u"Kept", 0, software_), STATUS_SUCCESS);
    // A failing call inside undoes only itself.
    HANDLE missing = nullptr;
    EXPECT_EQ(CreateKey(&missing, u"No\\Such", 0, software_), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
    return true;
  }));
  HANDLE key = nullptr;
  EXPECT_EQ(OpenKey(&key, u"Kept", KEY_READ, software_), STATUS_SUCCESS);
}

TEST_F(RegistryTest, ZwRoutinesStopTheMachineAbovePassiveLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HANDLE key = software_;
  UnicodeString name(u"V");
  UCHAR buffer[64];
  ULONG result;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE, key, nullptr);
  struct Case {
    const char* routine;
    std::function<void()> call;
  } cases[] = {
      {"ZwCreateKey",
       [&] {
         HANDLE h;
         ZwCreateKey(&h, KEY_READ, &attributes, 0, nullptr, 0, nullptr);
       }},
      {"ZwOpenKey",
       [&] {
         HANDLE h;
         ZwOpenKey(&h, KEY_READ, &attributes);
       }},
      {"ZwQueryValueKey", [&] { ZwQueryValueKey(key, name.get(), KeyValueBasicInformation, buffer, 64, &result); }},
      {"ZwEnumerateValueKey", [&] { ZwEnumerateValueKey(key, 0, KeyValueBasicInformation, buffer, 64, &result); }},
      {"ZwEnumerateKey", [&] { ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, 64, &result); }},
      {"ZwQueryKey", [&] { ZwQueryKey(key, KeyBasicInformation, buffer, 64, &result); }},
      {"ZwSetValueKey", [&] { ZwSetValueKey(key, name.get(), 0, REG_BINARY, buffer, 1); }},
      {"ZwDeleteValueKey", [&] { ZwDeleteValueKey(key, name.get()); }},
      {"ZwDeleteKey", [&] { ZwDeleteKey(key); }},
      {"ZwFlushKey", [&] { ZwFlushKey(key); }},
  };
  for (const Case& c : cases) {
    for (KIRQL level : {KIRQL{APC_LEVEL}, KIRQL{DISPATCH_LEVEL}}) {
      std::string matcher =
          "STOP 0x0000000A \\(0x0000000000000000, 0x000000000000000" + std::to_string(level) + ", .*\\) " + c.routine;
      EXPECT_DEATH(
          {
            KIRQL old;
            KeRaiseIrql(level, &old);
            c.call();
          },
          matcher);
    }
  }
}

// Machines booted on a file hive, one after the other.
class FileHiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("oxflt-hive-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db"))
                .string();
    RemoveHive();
  }
  void TearDown() override {
    oxm::Shutdown();
    RemoveHive();
  }
  void Boot() {
    oxm::MachineConfig config;
    config.hivePath = path_;
    config.bootTime = oxm::SystemTimeFromDate(2026, 1, 5, 8, 0, 0);
    oxm::Boot(config);
  }
  void RemoveHive() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path_ + suffix);
  }
  std::string path_;
};

TEST_F(FileHiveTest, KeysAndValuesSurviveRebootButVolatileKeysDoNot) {
  Boot();
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey(&key, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Kept", 0, nullptr, nullptr, u"KeptClass"), STATUS_SUCCESS);
  const ULONGLONG qword = 0x0102030405060708ULL;
  ASSERT_EQ(SetValue(key, u"Q", REG_QWORD, &qword, 8), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(key, u"S", REG_SZ, u"text", 10), STATUS_SUCCESS);
  ASSERT_EQ(SetValue(key, u"\u00C9t\u00E9", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
  HANDLE vol = nullptr;
  ASSERT_EQ(CreateKey(&vol, u"Session", REG_OPTION_VOLATILE, key), STATUS_SUCCESS);
  HANDLE below = nullptr;
  ASSERT_EQ(CreateKey(&below, u"Below", REG_OPTION_VOLATILE, vol), STATUS_SUCCESS);
  ASSERT_EQ(SetDword(below, u"Gone", 1), STATUS_SUCCESS);
  HANDLE services = nullptr;
  ASSERT_EQ(OpenKey(&services, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services"), STATUS_SUCCESS);
  ASSERT_EQ(ZwDeleteKey(services), STATUS_SUCCESS);
  uint64_t values = oxm::RegistryValueCount();
  oxm::Shutdown();

  Boot();
  EXPECT_EQ(oxm::HivePath(), path_);
  ASSERT_EQ(OpenKey(&key, u"\\REGISTRY\\MACHINE\\SOFTWARE\\KEPT"), STATUS_SUCCESS);
  std::vector<uint8_t> q = ValueData(key, u"Q");
  ASSERT_EQ(q.size(), 8u);
  EXPECT_EQ(std::memcmp(q.data(), &qword, 8), 0);
  EXPECT_EQ(ValueData(key, u"s").size(), 10u);
  EXPECT_EQ(ValueNameAt(key, 2), u"\u00C9t\u00E9");
  EXPECT_TRUE(SubkeyNames(key).empty()) << "volatile keys are gone";
  EXPECT_EQ(oxm::RegistryValueCount(), values - 1);
  std::vector<uint8_t> record;
  ASSERT_EQ(
      QueryRecord([&](PVOID b, ULONG l, PULONG r) { return ZwQueryKey(key, KeyNodeInformation, b, l, r); }, &record),
      STATUS_SUCCESS);
  auto* node = reinterpret_cast<KEY_NODE_INFORMATION*>(record.data());
  EXPECT_EQ(NameIn(record, node->ClassOffset, node->ClassLength), u"KeptClass");
  // The keys every machine has come back too, even after being deleted.
  EXPECT_EQ(OpenKey(&services, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services"), STATUS_SUCCESS);
}

TEST_F(FileHiveTest, HostKilledAfterAChangeFindsItAtTheNextBoot) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No shutdown: the process dies with the hive open.
    Boot();
    HANDLE key = nullptr;
    if (CreateKey(&key, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Durable") != STATUS_SUCCESS) ::_exit(1);
    if (SetDword(key, u"V", 42) != STATUS_SUCCESS) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int wait = 0;
  ASSERT_EQ(::waitpid(child, &wait, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wait)) << "the child failed before it was killed";
  Boot();
  HANDLE key = nullptr;
  ASSERT_EQ(OpenKey(&key, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Durable"), STATUS_SUCCESS);
  EXPECT_EQ(ValueData(key, u"V"), (std::vector<uint8_t>{42, 0, 0, 0}));
}

TEST_F(FileHiveTest, UnusableHivePathIsRefusedByTheCheckAndStopsTheBoot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  path_ = "/nonexistent-oxflt-folder/hive.db";
  std::string reason;
  EXPECT_FALSE(oxm::CheckHive(path_, &reason));
  EXPECT_NE(reason.find("does not exist"), std::string::npos) << reason;
  EXPECT_DEATH(Boot(), "cannot open the registry hive \"/nonexistent-oxflt-folder/hive.db\"");
}

TEST_F(FileHiveTest, HiveInUseOrNotAHiveIsRefusedByTheCheck) {
  std::string reason;
  EXPECT_TRUE(oxm::CheckHive(path_, &reason)) << reason;
  EXPECT_FALSE(std::filesystem::exists(path_)) << "checking creates nothing";
  Boot();
  EXPECT_FALSE(oxm::CheckHive(path_, &reason));
  EXPECT_NE(reason.find("in use"), std::string::npos) << reason;
  oxm::Shutdown();
  EXPECT_TRUE(oxm::CheckHive(path_, &reason)) << reason;

  std::string other = path_ + ".txt";
  std::FILE* f = std::fopen(other.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("this is not a database, it is a text file of some length to be sure\n", f);
  std::fclose(f);
  EXPECT_FALSE(oxm::CheckHive(other, &reason));
  EXPECT_FALSE(reason.empty());
  std::filesystem::remove(other);
}

}  // namespace
