#include "frame/registry_util.h"
#include "machine_fixture.h"
#include "registry_helpers.h"

namespace {

using oxtest::ParametersPath;
using RegistryUtilTest = oxtest::LibraryTest;

TEST_F(RegistryUtilTest, DeleteKeyTreeRemovesThreeLevelsAndKeepsTheCallersHandle) {
  const std::u16string root = ParametersPath(u"Tree");
  for (const char16_t* a : {u"A", u"B", u"C"}) {
    for (const char16_t* b : {u"1", u"2"}) {
      for (const char16_t* c : {u"x", u"y", u"z"}) {
        std::u16string leaf = root + u"\\" + a + u"\\" + b + u"\\" + c;
        ASSERT_EQ(oxtest::SetDword(leaf, u"Value", 1), STATUS_SUCCESS);
      }
    }
  }
  ASSERT_EQ(oxtest::SetDword(root, u"RootValue", 1), STATUS_SUCCESS);

  HANDLE key;
  ASSERT_EQ(oxtest::OpenKey(root, DELETE | KEY_ENUMERATE_SUB_KEYS, &key), STATUS_SUCCESS);
  EXPECT_EQ(OxDeleteKeyTree(key), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);  // the walk never closes the caller's handle
  EXPECT_FALSE(oxtest::KeyExists(root));
  EXPECT_TRUE(oxtest::KeyExists(ParametersPath()));
}

TEST_F(RegistryUtilTest, DeleteKeyTreeOfALeafDeletesItDirectly) {
  ASSERT_EQ(oxtest::CreateKey(ParametersPath(u"Leaf")), STATUS_SUCCESS);
  HANDLE key;
  ASSERT_EQ(oxtest::OpenKey(ParametersPath(u"Leaf"), DELETE | KEY_ENUMERATE_SUB_KEYS, &key), STATUS_SUCCESS);
  EXPECT_EQ(OxDeleteKeyTree(key), STATUS_SUCCESS);
  ZwClose(key);
  EXPECT_FALSE(oxtest::KeyExists(ParametersPath(u"Leaf")));
}

TEST_F(RegistryUtilTest, DeleteKeyTreeEndsWhenASubkeyCannotBeOpenedForDeletion) {
  // A handle without enumeration rights cannot walk the tree: the walk fails instead of looping.
  ASSERT_EQ(oxtest::CreateKey(ParametersPath(u"Tree\\Child")), STATUS_SUCCESS);
  HANDLE key;
  ASSERT_EQ(oxtest::OpenKey(ParametersPath(u"Tree"), DELETE, &key), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(OxDeleteKeyTree(key)));
  ZwClose(key);
  EXPECT_TRUE(oxtest::KeyExists(ParametersPath(u"Tree\\Child")));
}

TEST_F(RegistryUtilTest, ResetKeyRecreatesAnExistingKeyEmptyAndLeavesAMissingOneMissing) {
  ASSERT_EQ(oxtest::SetDword(ParametersPath(u"State\\Sub"), u"V", 1), STATUS_SUCCESS);
  ASSERT_EQ(oxtest::SetDword(ParametersPath(u"State"), u"V", 1), STATUS_SUCCESS);
  std::u16string path = ParametersPath(u"State");
  UNICODE_STRING state{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
  EXPECT_EQ(OxResetKey(&state), STATUS_SUCCESS);
  EXPECT_EQ(oxtest::ValueCount(path), 0);
  EXPECT_EQ(oxtest::SubkeyCount(path), 0);

  std::u16string missingPath = ParametersPath(u"Missing");
  UNICODE_STRING missing{static_cast<USHORT>(missingPath.size() * 2), static_cast<USHORT>(missingPath.size() * 2),
                         missingPath.data()};
  EXPECT_EQ(OxResetKey(&missing), STATUS_SUCCESS);
  EXPECT_FALSE(oxtest::KeyExists(missingPath));
}

struct DwordCase {
  const char* name;
  ULONG type;
  std::vector<uint8_t> data;
  NTSTATUS expected;
  ULONG value;
};

class ReadDwordTest : public oxtest::LibraryTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(ReadDwordTest, AcceptsExactlyFourBytesOfAnyType) {
  const DwordCase& c = GetParam();
  ASSERT_EQ(oxtest::SetValue(ParametersPath(), u"Setting", c.type, c.data.data(), static_cast<ULONG>(c.data.size())),
            STATUS_SUCCESS);
  ULONG value = 0xDEADBEEF;
  EXPECT_EQ(OxReadDwordValue(nullptr, u"Setting", &value), c.expected);
  if (NT_SUCCESS(c.expected)) {
    EXPECT_EQ(value, c.value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDwordTest,
    ::testing::Values(DwordCase{"Dword", REG_DWORD, {5, 0, 0, 0}, STATUS_SUCCESS, 5},
                      DwordCase{"FourByteBinary", REG_BINARY, {0, 1, 0, 0}, STATUS_SUCCESS, 256},
                      DwordCase{"Qword", REG_QWORD, {5, 0, 0, 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL, 0},
                      DwordCase{"TwoBytes", REG_BINARY, {5, 0}, STATUS_UNSUCCESSFUL, 0},
                      DwordCase{"LongString", REG_SZ, std::vector<uint8_t>(200, 'a'), STATUS_UNSUCCESSFUL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryUtilTest, ReadDwordReportsAMissingValueAndAMissingKey) {
  ASSERT_EQ(oxtest::CreateKey(ParametersPath()), STATUS_SUCCESS);
  ULONG value;
  EXPECT_EQ(OxReadDwordValue(nullptr, u"Absent", &value), STATUS_UNSUCCESSFUL);
  std::u16string path = ParametersPath(u"NoSuchKey");
  UNICODE_STRING missing{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
  EXPECT_EQ(OxReadDwordValue(&missing, u"Absent", &value), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryUtilTest, EnumerateValueFullAllocatesExactlyAndEndsWithNoMoreEntries) {
  ASSERT_EQ(oxtest::SetString(ParametersPath(u"Values"), u"First", u"one"), STATUS_SUCCESS);
  ASSERT_EQ(oxtest::SetDword(ParametersPath(u"Values"), u"Second", 2), STATUS_SUCCESS);
  HANDLE key;
  ASSERT_EQ(oxtest::OpenKey(ParametersPath(u"Values"), KEY_READ, &key), STATUS_SUCCESS);

  PKEY_VALUE_FULL_INFORMATION info = nullptr;
  ASSERT_EQ(OxEnumerateValueFull(key, 1, &info), STATUS_SUCCESS);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
  EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2), u"Second");
  EXPECT_EQ(oxm::PoolUsage("oxfa").at(0).allocations, 1u);
  ExFreePoolWithTag(info, OX_TAG_FULL_VALUE_INFORMATION);

  info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(1);
  EXPECT_EQ(OxEnumerateValueFull(key, 2, &info), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(info, nullptr);
  ZwClose(key);
}

TEST_F(RegistryUtilTest, EnumerateValueFullReportsAllocationFailure) {
  ASSERT_EQ(oxtest::SetDword(ParametersPath(u"Values"), u"Only", 1), STATUS_SUCCESS);
  HANDLE key;
  ASSERT_EQ(oxtest::OpenKey(ParametersPath(u"Values"), KEY_READ, &key), STATUS_SUCCESS);
  oxm::FailAllocationsWithTag("oxfa");
  PKEY_VALUE_FULL_INFORMATION info;
  EXPECT_EQ(OxEnumerateValueFull(key, 0, &info), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  ZwClose(key);
}

}  // namespace
