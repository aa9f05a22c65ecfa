// .reg files: import of every form, refusal of malformed files with their line, undo of a failed
// import, export and the round trip back to the same hive, and the key listing.
#include "reg_file.h"

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace {

using oxsim::ExportRegFile;
using oxsim::ImportRegFile;
using oxsim::QueryRegKey;
using oxsim::RegKeyListing;

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> Wide(std::u16string_view text) {
  std::vector<uint8_t> out(text.size() * 2);
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

// Everything below a key: path -> (value name -> (type, data)), plus the key paths in order.
struct Snapshot {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::pair<ULONG, std::vector<uint8_t>>>> values;
  std::map<std::string, std::vector<std::string>> valueNames;
  bool operator==(const Snapshot&) const = default;
};

void TakeSnapshot(const std::string& path, Snapshot* snapshot) {
  RegKeyListing listing;
  ASSERT_TRUE(QueryRegKey(path, &listing)) << path;
  snapshot->keys.push_back(listing.path);
  for (auto& v : listing.values) {
    snapshot->valueNames[listing.path].push_back(v.name);
    snapshot->values[listing.path].push_back({v.type, v.data});
  }
  for (const std::string& sub : listing.subkeys) TakeSnapshot(path + "\\" + sub, snapshot);
}

Snapshot SnapshotOf(const std::string& path) {
  Snapshot s;
  TakeSnapshot(path, &s);
  return s;
}

const oxsim::RegValue* FindValue(const RegKeyListing& listing, const std::string& name) {
  for (const auto& v : listing.values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

bool KeyExists(const std::string& path) {
  RegKeyListing listing;
  return static_cast<bool>(QueryRegKey(path, &listing));
}

HANDLE OpenOrCreate(const std::u16string& path, ULONG options = REG_OPTION_NON_VOLATILE) {
  UNICODE_STRING name;
  name.Buffer = const_cast<PWCH>(path.data());
  name.Length = name.MaximumLength = static_cast<USHORT>(path.size() * 2);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, options, nullptr), STATUS_SUCCESS);
  return key;
}

void Set(HANDLE key, std::u16string name, ULONG type, const std::vector<uint8_t>& data) {
  UNICODE_STRING n;
  n.Buffer = name.data();
  n.Length = n.MaximumLength = static_cast<USHORT>(name.size() * 2);
  ASSERT_EQ(ZwSetValueKey(key, &n, 0, type, const_cast<uint8_t*>(data.data()), static_cast<ULONG>(data.size())),
            STATUS_SUCCESS);
}

using RegFileTest = oxtest::MachineTest;

TEST_F(RegFileTest, ImportCreatesKeysAndValuesInEveryForm) {
  const char* text =
      "\xEF\xBB\xBF"
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]\r\n"
      "@=\"default\"\r\n"
      "\"Str\"=\"a \\\"quoted\\\" C:\\\\path\"\r\n"
      "\"Dw\"=dword:0000002A\r\n"
      "\"Bin\"=hex:01,02,ff\r\n"
      "\"Q\"=hex(b):08,07,06,05,04,03,02,01\r\n"
      "\"Exp\"=hex(2):25,00,41,00,00,00\r\n"
      "\"Multi\"=hex(7):61,00,00,00,\\\r\n"
      "  62,00,00,00,\\\r\n"
      "  00,00\r\n"
      "\"Typed\"=hex(1a2b):aa\r\n"
      "\"Empty\"=hex:\r\n"
      "\"\xC3\xA9t\xC3\xA9\"=\"\xE2\x9C\x93 \xF0\x9F\x98\x80\"\r\n"
      "\r\n"
      "[HKEY_USERS\\S-1-5-18\\Environment]\r\n"
      "\"Path\"=\"x\"\r\n";
  oxsim::RegResult result = ImportRegFile(text);
  ASSERT_TRUE(result) << result.Describe();

  RegKeyListing listing;
  ASSERT_TRUE(QueryRegKey("HKLM\\software\\vendor\\product", &listing));
  EXPECT_EQ(listing.path, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product");
  struct Expected {
    std::string name;
    ULONG type;
    std::vector<uint8_t> data;
  } expected[] = {
      {"", REG_SZ, Wide(std::u16string(u"default") + u'\0')},
      {"Str", REG_SZ, Wide(std::u16string(u"a \"quoted\" C:\\path") + u'\0')},
      {"Dw", REG_DWORD, Bytes({0x2A, 0, 0, 0})},
      {"Bin", REG_BINARY, Bytes({1, 2, 0xFF})},
      {"Q", REG_QWORD, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"Exp", REG_EXPAND_SZ, Wide(std::u16string(u"%A") + u'\0')},
      {"Multi", REG_MULTI_SZ, Bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0})},
      {"Typed", 0x1A2B, Bytes({0xAA})},
      {"Empty", REG_BINARY, {}},
      {"\xC3\xA9t\xC3\xA9", REG_SZ, Wide(std::u16string(u"\u2713 \U0001F600") + u'\0')},
  };
  ASSERT_EQ(listing.values.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(listing.values[i].name, expected[i].name) << "values keep the file's order";
    EXPECT_EQ(listing.values[i].type, expected[i].type);
    EXPECT_EQ(listing.values[i].data, expected[i].data);
  }
  ASSERT_TRUE(QueryRegKey("\\REGISTRY\\USER\\S-1-5-18\\Environment", &listing));
  ASSERT_NE(FindValue(listing, "Path"), nullptr);
}

TEST_F(RegFileTest, ImportDeletesTreesAndValues) {
  ASSERT_TRUE(
      ImportRegFile("Windows Registry Editor Version 5.00\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone\\A\\B]\n\"v\"=dword:1\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone\\C]\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Stays]\n\"keep\"=dword:1\n\"drop\"=dword:2\n@=\"d\"\n"));
  uint64_t values = oxm::RegistryValueCount();
  oxsim::RegResult result = ImportRegFile(
      "Windows Registry Editor Version 5.00\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\NeverWas]\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Stays]\n\"drop\"=-\n@=-\n\"absent\"=-\n");
  ASSERT_TRUE(result) << result.Describe();
  EXPECT_FALSE(KeyExists("HKLM\\SOFTWARE\\Gone"));
  RegKeyListing listing;
  ASSERT_TRUE(QueryRegKey("HKLM\\SOFTWARE\\Stays", &listing));
  ASSERT_EQ(listing.values.size(), 1u);
  EXPECT_EQ(listing.values[0].name, "keep");
  EXPECT_EQ(oxm::RegistryValueCount(), values - 3);
}

TEST_F(RegFileTest, MalformedFileIsRefusedWithItsLineAndChangesNothing) {
  const std::string head =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Partial]\n\"ok\"=dword:1\n";
  struct Case {
    std::string text;
    int line;
    std::string fragment;
  } cases[] = {
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n", 1, "begins with"},
      {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n", 1, "REGEDIT4"},
      {"", 1, "begins with"},
      {head + "\"b\"=hex:01,0g\n", 5, "bad hex byte"},
      {head + "\"b\"=hex:01,,02\n", 5, "missing hex byte"},
      {head + "\"b\"=hex:01,\\\n  123\n", 5, "bad hex byte"},
      {head + "\"s\"=\"open\n", 5, "unterminated"},
      {head + "\"s\"=\"a\\nb\"\n", 5, "unknown escape"},
      {head + "\"s\"=\"a\" tail\n", 5, "after the quoted string"},
      {head + "\"d\"=dword:123456789\n", 5, "dword"},
      {head + "\"d\"=qword:1\n", 5, "unrecognised value data"},
      {head + "\"t\"=hex(zz):01\n", 5, "hex(N)"},
      {head + "\"n\" dword:1\n", 5, "expected ="},
      {head + "\"b\"=hex:01,\\\n", 5, "no continuation"},
      {head + "\"b\"=hex:01,\\\n\n\"c\"=dword:1\n", 5, "no continuation"},
      {head + "garbage\n", 5, "unrecognised line"},
      {head + "[HKEY_CURRENT_USER\\Software]\n", 5, "unsupported root"},
      {head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\Twice]\n", 5, "empty key name"},
      {head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trailing\\]\n", 5, "empty key name"},
      {head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\" + std::string(256, 'k') + "]\n", 5, "255"},
      {head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\n", 5, "closing ]"},
      {head + "[-HKEY_LOCAL_MACHINE]\n", 5, "root key cannot be deleted"},
      {head + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Partial]\n\"v\"=dword:1\n", 6, "deleted key"},
      {"Windows Registry Editor Version 5.00\n\"v\"=dword:1\n", 2, "before any key"},
      {head + "\"\xC3\x28\"=dword:1\n", 5, "UTF-8"},
  };
  uint64_t keys = oxm::RegistryKeyCount();
  uint64_t values = oxm::RegistryValueCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    oxsim::RegResult result = ImportRegFile(c.text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.line, c.line) << result.Describe();
    EXPECT_NE(result.message.find(c.fragment), std::string::npos) << result.Describe();
    EXPECT_EQ(oxm::RegistryKeyCount(), keys);
    EXPECT_EQ(oxm::RegistryValueCount(), values);
  }
}

TEST_F(RegFileTest, FailureWhileApplyingUndoesTheWholeImport) {
  HANDLE vol = OpenOrCreate(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Session", REG_OPTION_VOLATILE);
  ZwClose(vol);
  uint64_t keys = oxm::RegistryKeyCount();
  oxsim::RegResult result = ImportRegFile(
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\First]\n\"v\"=dword:1\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Session\\Stable]\n");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.line, 4);
  EXPECT_NE(result.message.find("0xC0000181"), std::string::npos) << result.Describe();
  EXPECT_FALSE(KeyExists("HKLM\\SOFTWARE\\First"));
  EXPECT_EQ(oxm::RegistryKeyCount(), keys);
}

TEST_F(RegFileTest, ExportedFileImportsBackToTheSameHive) {
  HANDLE top = OpenOrCreate(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Round");
  std::vector<uint8_t> longBinary(300);
  for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<uint8_t>(i * 7);
  Set(top, u"", REG_SZ, Wide(std::u16string(u"default") + u'\0'));
  Set(top, u"Str", REG_SZ, Wide(std::u16string(u"with \"quotes\" and \\back\\slashes") + u'\0'));
  Set(top, u"EmptyStr", REG_SZ, Wide(std::u16string(1, u'\0')));
  Set(top, u"NoTerminator", REG_SZ, Wide(u"abc"));
  Set(top, u"InnerNul", REG_SZ, Wide(std::u16string(u"a\0b\0", 4)));
  Set(top, u"Lines", REG_SZ, Wide(std::u16string(u"one\r\ntwo") + u'\0'));
  Set(top, u"Odd", REG_SZ, Bytes({0x41}));
  Set(top, u"Dw", REG_DWORD, Bytes({0x2A, 0, 0, 0}));
  Set(top, u"ShortDw", REG_DWORD, Bytes({1, 2, 3}));
  Set(top, u"Big", REG_DWORD_BIG_ENDIAN, Bytes({0, 0, 0, 1}));
  Set(top, u"Q", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  Set(top, u"Exp", REG_EXPAND_SZ, Wide(std::u16string(u"%SystemRoot%") + u'\0'));
  Set(top, u"Multi", REG_MULTI_SZ, Wide(std::u16string(u"a\0bc\0\0", 6)));
  Set(top, u"None", REG_NONE, {});
  Set(top, u"LongBinary", REG_BINARY, longBinary);
  Set(top, u"Odd type", 0x12345, Bytes({9}));
  Set(top, u"name \"with\" \\ marks", REG_BINARY, Bytes({1}));
  Set(top, u"\u00E9t\u00E9 \U0001F600", REG_SZ, Wide(std::u16string(u"\u2713") + u'\0'));
  HANDLE sub = OpenOrCreate(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Round\\Sub key ]x[");
  Set(sub, u"v", REG_DWORD, Bytes({1, 0, 0, 0}));
  ZwClose(OpenOrCreate(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Round\\Sub key ]x[\\Deeper"));
  ZwClose(OpenOrCreate(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Round\\empty"));
  ZwClose(sub);
  ZwClose(top);

  Snapshot before = SnapshotOf("HKLM\\SOFTWARE\\Round");
  std::string exported;
  oxsim::RegResult result = ExportRegFile("HKEY_LOCAL_MACHINE\\SOFTWARE\\Round", &exported);
  ASSERT_TRUE(result) << result.Describe();
  EXPECT_EQ(exported.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Round]\n", 0), 0u)
      << exported;
  for (const char* line :
       {"@=\"default\"\n", "\"Str\"=\"with \\\"quotes\\\" and \\\\back\\\\slashes\"\n", "\"Dw\"=dword:0000002a\n",
        "\"Q\"=hex(b):01,02,03,04,05,06,07,08\n", "\"NoTerminator\"=hex(1):61,00,62,00,63,00\n",
        "\"ShortDw\"=hex(4):01,02,03\n", "\"None\"=hex(0):\n", "\"Odd type\"=hex(12345):09\n"}) {
    EXPECT_NE(exported.find(line), std::string::npos) << line << "\n" << exported;
  }
  std::istringstream lines(exported);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

  ASSERT_TRUE(ImportRegFile("Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Round]\n"));
  ASSERT_FALSE(KeyExists("HKLM\\SOFTWARE\\Round"));
  result = ImportRegFile(exported);
  ASSERT_TRUE(result) << result.Describe();
  EXPECT_TRUE(SnapshotOf("HKLM\\SOFTWARE\\Round") == before);
  std::string again;
  ASSERT_TRUE(ExportRegFile("\\REGISTRY\\MACHINE\\SOFTWARE\\Round\\", &again));
  EXPECT_EQ(again, exported);
}

TEST_F(RegFileTest, ImportReadsUtf16FilesWithByteOrderMark) {
  std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wide]\r\n\"N\u00E4me\"=\"v\"\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  oxsim::RegResult result = ImportRegFile(bytes);
  ASSERT_TRUE(result) << result.Describe();
  RegKeyListing listing;
  ASSERT_TRUE(QueryRegKey("HKLM\\SOFTWARE\\Wide", &listing));
  ASSERT_EQ(listing.values.size(), 1u);
  EXPECT_EQ(listing.values[0].name, "N\xC3\xA4me");
}

TEST_F(RegFileTest, WholeHiveExportCoversBothRoots) {
  ASSERT_TRUE(ImportRegFile("Windows Registry Editor Version 5.00\n[HKEY_USERS\\S-1-5-18]\n\"u\"=dword:1\n"));
  std::string exported;
  ASSERT_TRUE(ExportRegFile("\\REGISTRY", &exported));
  for (const char* header :
       {"\n[HKEY_LOCAL_MACHINE]\n", "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\n", "\n[HKEY_USERS]\n",
        "\n[HKEY_USERS\\S-1-5-18]\n\"u\"=dword:00000001\n"}) {
    EXPECT_NE(exported.find(header), std::string::npos) << header;
  }
  EXPECT_FALSE(ExportRegFile("HKLM\\SOFTWARE\\Missing", &exported));
  EXPECT_FALSE(ExportRegFile("HKEY_CLASSES_ROOT", &exported));
}

TEST_F(RegFileTest, QueryListsValuesAndSubkeysForPeople) {
  ASSERT_TRUE(
      ImportRegFile("Windows Registry Editor Version 5.00\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Shown]\n"
                    "@=\"d\"\n\"Count\"=dword:0000000a\n\"Big\"=hex(b):00,01,00,00,00,00,00,00\n"
                    "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n\"Raw\"=hex:de,ad\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Shown\\b]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Shown\\A]\n"));
  RegKeyListing listing;
  ASSERT_TRUE(QueryRegKey("hklm\\software\\shown", &listing));
  EXPECT_EQ(listing.subkeys, (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(oxsim::FormatRegKeyListing(listing),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Shown\n"
            "    (Default)    REG_SZ    d\n"
            "    Count    REG_DWORD    0xa\n"
            "    Big    REG_QWORD    0x100\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    Raw    REG_BINARY    DEAD\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Shown\\A\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Shown\\b\n");
  EXPECT_EQ(oxsim::RegTypeName(0x99), "REG_0x99");
  oxsim::RegResult missing = QueryRegKey("HKLM\\SOFTWARE\\Nope", &listing);
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.message.find("0xC0000034"), std::string::npos) << missing.Describe();
}

}  // namespace
