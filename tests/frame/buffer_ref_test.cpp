#include <cstring>

#include "frame/buffer_ref.h"
#include "machine_fixture.h"

namespace {

using BufferRefTest = oxtest::LibraryTest;
using BufferRefDeathTest = oxtest::LibraryTest;

TEST_F(BufferRefTest, BufferHoldsACopyAndIsOneBlockOfLengthPlusEight) {
  const char bytes[] = "event parameter";
  OxBufferRef* buffer = nullptr;
  ASSERT_EQ(OxAllocateBufferRef(bytes, sizeof(bytes), NonPagedPoolNx, &buffer), STATUS_SUCCESS);
  EXPECT_EQ(OxGetLengthBufferRef(buffer), sizeof(bytes));
  EXPECT_EQ(std::memcmp(OxGetDataBufferRef(buffer), bytes, sizeof(bytes)), 0);
  EXPECT_NE(OxGetDataBufferRef(buffer), static_cast<const void*>(bytes));
  auto usage = oxm::PoolUsage("oxbr");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].bytes, sizeof(bytes) + 8);
  OxDereferenceBufferRef(buffer);
  EXPECT_EQ(oxm::LiveAllocations("oxbr"), 0u);
}

TEST_F(BufferRefTest, EmptyBufferIsEightBytesWithDataJustPastTheLength) {
  OxBufferRef* buffer = nullptr;
  ASSERT_EQ(OxAllocateBufferRef(nullptr, 0, PagedPool, &buffer), STATUS_SUCCESS);
  EXPECT_EQ(OxGetLengthBufferRef(buffer), 0u);
  EXPECT_EQ(static_cast<PUCHAR>(OxGetDataBufferRef(buffer)), reinterpret_cast<PUCHAR>(buffer) + 8);
  EXPECT_EQ(oxm::PoolUsage("oxbr").at(0).bytes, 8u);
  OxDereferenceBufferRef(buffer);
}

TEST_F(BufferRefTest, CountsFreeOnlyAtZero) {
  OxBufferRef* buffer = nullptr;
  ASSERT_EQ(OxAllocateBufferRef("x", 1, PagedPool, &buffer), STATUS_SUCCESS);
  OxReferenceBufferRefEx(buffer, 0);   // changes nothing
  OxDereferenceBufferRefEx(buffer, 0);
  OxReferenceBufferRef(buffer);
  OxReferenceBufferRefEx(buffer, 3);
  OxDereferenceBufferRefEx(buffer, 4);
  EXPECT_EQ(oxm::LiveAllocations("oxbr"), 1u);
  OxReferenceBufferRef(buffer);
  OxDereferenceBufferRefEx(buffer, 2);  // count 2 dropped by 2: freed
  EXPECT_EQ(oxm::LiveAllocations("oxbr"), 0u);
}

TEST_F(BufferRefTest, LengthWhoseBlockSizeWrapsIsRefused) {
  OxBufferRef* buffer = reinterpret_cast<OxBufferRef*>(1);
  static const char byte = 0;
  EXPECT_EQ(OxAllocateBufferRef(&byte, 0xFFFFFFF8UL, PagedPool, &buffer), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(buffer, reinterpret_cast<OxBufferRef*>(1));
  EXPECT_EQ(oxm::LiveAllocations("oxbr"), 0u);
}

TEST_F(BufferRefTest, AllocationFailureStoresNothing) {
  oxm::FailAllocationsWithTag("oxbr");
  oxm::FailAllocationsWithTag("oxsr");
  OxBufferRef* buffer = nullptr;
  EXPECT_EQ(OxAllocateBufferRef("x", 1, PagedPool, &buffer), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  OxStringRef* string = nullptr;
  UNICODE_STRING source = RTL_CONSTANT_STRING(u"name");
  EXPECT_EQ(OxAllocateStringRef(&source, PagedPool, &string), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(OxAllocateStringRefBuffer(8, PagedPool, &string), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(string, nullptr);
  oxm::ClearAllocationFailures();
}

TEST_F(BufferRefTest, StringCopiesWithoutNulAndPointsAtItsOwnStorage) {
  UNICODE_STRING source = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume1\\a.txt");
  OxStringRef* string = nullptr;
  ASSERT_EQ(OxAllocateStringRef(&source, NonPagedPoolNx, &string), STATUS_SUCCESS);
  PUNICODE_STRING copy = OxGetStringRef(string);
  EXPECT_EQ(reinterpret_cast<PUCHAR>(copy), reinterpret_cast<PUCHAR>(string) + 8);
  EXPECT_EQ(reinterpret_cast<PUCHAR>(copy->Buffer), reinterpret_cast<PUCHAR>(string) + 24);
  EXPECT_EQ(copy->Length, source.Length);
  EXPECT_EQ(copy->MaximumLength, source.Length);
  EXPECT_TRUE(RtlEqualUnicodeString(copy, &source, FALSE));
  EXPECT_EQ(oxm::PoolUsage("oxsr").at(0).bytes, source.Length + 24u);
  OxDereferenceStringRef(string);
}

TEST_F(BufferRefTest, EmptyStringAndWritableBuffer) {
  UNICODE_STRING empty = {0, 0, nullptr};
  OxStringRef* string = nullptr;
  ASSERT_EQ(OxAllocateStringRef(&empty, PagedPool, &string), STATUS_SUCCESS);
  EXPECT_EQ(OxGetStringRef(string)->Length, 0);
  EXPECT_EQ(OxGetStringRef(string)->MaximumLength, 0);
  OxDereferenceStringRef(string);

  ASSERT_EQ(OxAllocateStringRefBuffer(6, PagedPool, &string), STATUS_SUCCESS);
  PUNICODE_STRING s = OxGetStringRef(string);
  EXPECT_EQ(s->Length, 0);
  EXPECT_EQ(s->MaximumLength, 6);
  std::memcpy(s->Buffer, u"abc", 6);
  s->Length = 6;
  OxReferenceStringRefEx(string, 2);
  OxDereferenceStringRefEx(string, 3);
  EXPECT_EQ(oxm::LiveAllocations("oxsr"), 0u);
}

// Contract violations stop the system with 0x0BAD0011, the case code and the object's address.
TEST_F(BufferRefDeathTest, MisusedCountsStopTheSystem) {
  // The child must share the parent's addresses, which the messages carry.
  GTEST_FLAG_SET(death_test_style, "fast");
  OxBufferRef* buffer = nullptr;
  ASSERT_EQ(OxAllocateBufferRef("x", 1, PagedPool, &buffer), STATUS_SUCCESS);
  char address[32];
  std::snprintf(address, sizeof(address), "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(buffer)));
  EXPECT_DEATH(OxDereferenceBufferRefEx(buffer, 2), "STOP 0x0BAD0011 \\(0x0000000000000025, " + std::string(address));
  EXPECT_DEATH(OxReferenceBufferRefEx(buffer, -1), "STOP 0x0BAD0011 \\(0x0000000000000024");
  OxDereferenceBufferRef(buffer);

  OxStringRef* string = nullptr;
  ASSERT_EQ(OxAllocateStringRefBuffer(4, PagedPool, &string), STATUS_SUCCESS);
  std::snprintf(address, sizeof(address), "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(string)));
  EXPECT_DEATH(OxDereferenceStringRefEx(string, 2), "STOP 0x0BAD0011 \\(0x0000000000000022");
  EXPECT_DEATH(OxReferenceStringRefEx(string, 0x7FFFFFFF); OxReferenceStringRefEx(string, 0x7FFFFFFF);
               OxReferenceStringRefEx(string, 2),
               "STOP 0x0BAD0011 \\(0x0000000000000021");
  OxDereferenceStringRef(string);
}

TEST_F(BufferRefDeathTest, ReferencingAReleasedObjectStopsWithItsAddress) {
  // The child must share the parent's addresses, which the messages carry.
  GTEST_FLAG_SET(death_test_style, "fast");
  // A released object stays readable only as a block of our own that still holds count 0.
  alignas(8) static unsigned char fakeString[32] = {};
  auto* string = reinterpret_cast<OxStringRef*>(fakeString);
  char pattern[96];
  std::snprintf(pattern, sizeof(pattern), "STOP 0x0BAD0011 \\(0x0000000000000020, 0x%016llX, 0x0000000000000001",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(string)));
  EXPECT_DEATH(OxReferenceStringRef(string), pattern);
  alignas(8) static unsigned char fakeBuffer[16] = {};
  EXPECT_DEATH(OxReferenceBufferRef(reinterpret_cast<OxBufferRef*>(fakeBuffer)), "STOP 0x0BAD0011 \\(0x0000000000000023");
}

}  // namespace
