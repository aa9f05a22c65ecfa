#include "collections/property_record.h"

#include <oxkrnl/machine_memory.h>

#include <cstring>
#include <vector>

#include "machine_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Appends a property whose length field says length, followed by dataBytes bytes of data; a
// length above dataBytes makes a property that runs past the end.
void AppendProperty(Bytes& record, ULONG id, ULONG length, size_t dataBytes, UCHAR fill = 0xA5) {
  const auto* idBytes = reinterpret_cast<const UCHAR*>(&id);
  const auto* lengthBytes = reinterpret_cast<const UCHAR*>(&length);
  record.insert(record.end(), idBytes, idBytes + 4);
  record.insert(record.end(), lengthBytes, lengthBytes + 4);
  record.insert(record.end(), dataBytes, fill);
}

void AppendProperty(Bytes& record, ULONG id, const Bytes& data) {
  AppendProperty(record, id, static_cast<ULONG>(data.size()), 0);
  record.insert(record.end(), data.begin(), data.end());
}

class PropertyRecordTest : public oxtest::LibraryTest {
 protected:
  void TearDown() override {
    EvFreePropertyReader(reader_);
    oxtest::LibraryTest::TearDown();
  }

  // Attaches the fixture's reader to record, whose storage is exactly the record's size so that
  // any read past its end is seen by the address sanitizer.
  EvPropertyReader* Read(const Bytes& record) { return Read(record.data(), static_cast<ULONG>(record.size())); }
  EvPropertyReader* Read(const void* data, ULONG size) {
    if (reader_ == nullptr) {
      EXPECT_EQ(EvCreatePropertyReader(&reader_), STATUS_SUCCESS);
    }
    EvAttachPropertyReader(reader_, data, size);
    return reader_;
  }

  EvPropertyReader* reader_ = nullptr;
};

constexpr ULONG kMagic = 0x4C4F4354;

TEST_F(PropertyRecordTest, TwoPassWritingProducesTheExactRecordWithoutRegrowth) {
  const ULONG magic = kMagic;
  const Bytes item1 = {1, 2, 3}, item2 = {};
  auto writeAll = [&](EvPropertyWriter* writer) {
    ASSERT_EQ(EvAddProperty(writer, 0, &magic, 4), STATUS_SUCCESS);
    ASSERT_EQ(EvAddProperty(writer, 5, item1.data(), 3), STATUS_SUCCESS);
    ASSERT_EQ(EvAddProperty(writer, 5, nullptr, 0), STATUS_SUCCESS);
  };
  EvPropertyWriter* writer;
  ASSERT_EQ(EvCreatePropertyWriter(0, 0, &writer), STATUS_SUCCESS);
  writeAll(writer);
  const ULONG size = EvGetSizePropertyWriter(writer);
  EXPECT_EQ(size, 12u + 11u + 8u);
  EXPECT_EQ(EvGetDataPropertyWriter(writer), nullptr);
  EXPECT_EQ(oxm::LiveAllocations("oxps"), 1u) << "measuring allocates nothing but the writer";

  ASSERT_EQ(EvAllocateExactPropertyWriter(writer, size), STATUS_SUCCESS);
  PUCHAR buffer = EvGetDataPropertyWriter(writer);
  writeAll(writer);
  EXPECT_EQ(EvGetDataPropertyWriter(writer), buffer) << "no regrowth on the second pass";
  EXPECT_EQ(writer->Capacity, size);

  Bytes expected;
  AppendProperty(expected, 0, {0x54, 0x43, 0x4F, 0x4C});
  AppendProperty(expected, 5, item1);
  AppendProperty(expected, 5, item2);
  ASSERT_EQ(EvGetSizePropertyWriter(writer), expected.size());
  EXPECT_EQ(Bytes(buffer, buffer + size), expected);

  EvResetPropertyWriter(writer);
  EXPECT_EQ(EvGetSizePropertyWriter(writer), 0u);
  EvFreePropertyWriter(writer);
}

TEST_F(PropertyRecordTest, MeasuringCountsEightBytesPerPropertyPlusData) {
  EvPropertyWriter* writer;
  ASSERT_EQ(EvCreatePropertyWriter(0, 0, &writer), STATUS_SUCCESS);
  Bytes data(16, 1);
  ASSERT_EQ(EvAddProperty(writer, 1, data.data(), 4), STATUS_SUCCESS);
  ASSERT_EQ(EvAddProperty(writer, 2, data.data(), 16), STATUS_SUCCESS);
  EXPECT_EQ(EvGetSizePropertyWriter(writer), 36u);
  EXPECT_EQ(oxm::LiveAllocations("oxps"), 1u);
  EvResetPropertyWriter(writer);
  EXPECT_EQ(EvGetSizePropertyWriter(writer), 0u);
  EvFreePropertyWriter(writer);
}

TEST_F(PropertyRecordTest, FullBufferGrowsInWholeStepsAndKeepsItsBytes) {
  EvPropertyWriter* writer;
  ASSERT_EQ(EvCreatePropertyWriter(4096, 0, &writer), STATUS_SUCCESS);
  Bytes big(5000, 0x77);
  ASSERT_EQ(EvAddProperty(writer, 9, big.data(), 5000), STATUS_SUCCESS);
  EXPECT_EQ(writer->Capacity, 8192u);
  ASSERT_EQ(EvAddProperty(writer, 10, big.data(), 3176), STATUS_SUCCESS);  // fills 8192 exactly
  EXPECT_EQ(writer->Capacity, 8192u);
  ASSERT_EQ(EvAddProperty(writer, 11, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(writer->Capacity, 12288u);

  EvPropertyReader* reader = Read(EvGetDataPropertyWriter(writer), EvGetSizePropertyWriter(writer));
  const UCHAR* data;
  ULONG length;
  ASSERT_EQ(EvFindProperty(reader, 9, &data, &length, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(data, data + length), big);
  ASSERT_EQ(EvFindProperty(reader, 11, &data, &length, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(length, 0u);
  EvFreePropertyWriter(writer);
}

TEST_F(PropertyRecordTest, SizeLimitAdmitsARecordOfExactlyTheLimit) {
  for (ULONG capacity : {0UL, 4096UL}) {
    SCOPED_TRACE(capacity);
    EvPropertyWriter* writer;
    ASSERT_EQ(EvCreatePropertyWriter(capacity, 36, &writer), STATUS_SUCCESS);
    Bytes data(16, 3);
    ASSERT_EQ(EvAddProperty(writer, 1, data.data(), 4), STATUS_SUCCESS);
    EXPECT_EQ(EvAddProperty(writer, 2, data.data(), 17), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(EvAddProperty(writer, 2, data.data(), 16), STATUS_SUCCESS);
    EXPECT_EQ(EvGetSizePropertyWriter(writer), 36u);
    EXPECT_EQ(EvAddProperty(writer, 3, nullptr, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(EvGetSizePropertyWriter(writer), 36u) << "a refused property writes nothing";
    EvFreePropertyWriter(writer);
  }
}

TEST_F(PropertyRecordTest, LengthsNearFourGigabytesAreRefusedWithoutWrapping) {
  // Length + 8 and used + Length + 8 wrap in 32 bits for these; the writer must refuse them
  // rather than treat them as small.
  struct Case {
    ULONG limit;
    ULONG used;  // bytes of data in a first property
    ULONG length;
  } cases[] = {
      {0, 0, 0xFFFFFFF8},
      {0, 0, 0xFFFFFFFF},
      {0, 100, 0xFFFFFFF0},
      {1000, 100, 0xFFFFFFF9},
  };
  Bytes data(100, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    for (ULONG capacity : {0UL, 4096UL}) {
      EvPropertyWriter* writer;
      ASSERT_EQ(EvCreatePropertyWriter(capacity, c.limit, &writer), STATUS_SUCCESS);
      if (c.used != 0) {
        ASSERT_EQ(EvAddProperty(writer, 1, data.data(), c.used), STATUS_SUCCESS);
      }
      ULONG before = EvGetSizePropertyWriter(writer);
      EXPECT_EQ(EvAddProperty(writer, 2, data.data(), c.length), STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(EvGetSizePropertyWriter(writer), before);
      EvFreePropertyWriter(writer);
    }
  }
}

TEST_F(PropertyRecordTest, AllocationFailuresLeaveTheRecordUnchanged) {
  EvPropertyWriter* writer = nullptr;
  oxm::FailNthAllocation(2, "oxps");  // the initial buffer
  EXPECT_EQ(EvCreatePropertyWriter(4096, 0, &writer), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(oxm::LiveAllocations("oxps"), 0u);

  ASSERT_EQ(EvCreatePropertyWriter(4096, 0, &writer), STATUS_SUCCESS);
  const ULONG magic = kMagic;
  ASSERT_EQ(EvAddProperty(writer, 0, &magic, 4), STATUS_SUCCESS);
  PUCHAR buffer = EvGetDataPropertyWriter(writer);
  Bytes big(5000, 1);
  oxm::FailNthAllocation(1, "oxps");
  EXPECT_EQ(EvAddProperty(writer, 1, big.data(), 5000), STATUS_INSUFFICIENT_RESOURCES);
  oxm::FailNthAllocation(1, "oxps");
  EXPECT_EQ(EvAllocateExactPropertyWriter(writer, 64), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(EvGetDataPropertyWriter(writer), buffer);
  EXPECT_EQ(EvGetSizePropertyWriter(writer), 12u);
  EXPECT_EQ(EvCheckExactProperty(Read(buffer, 12), 0, &magic, 4), STATUS_SUCCESS);
  EXPECT_EQ(EvAllocateExactPropertyWriter(writer, 0), STATUS_INVALID_PARAMETER);
  EvFreePropertyWriter(writer);

  EvPropertyReader* reader = nullptr;
  oxm::FailNthAllocation(1, "oxps");
  EXPECT_EQ(EvCreatePropertyReader(&reader), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(reader, nullptr);
}

TEST_F(PropertyRecordTest, FindWithCursorVisitsEveryPropertyOfTheIdInOrder) {
  Bytes record;
  AppendProperty(record, 0, {1, 2, 3, 4});
  AppendProperty(record, 7, {0x10});
  AppendProperty(record, 8, {});
  AppendProperty(record, 7, {});  // zero data bytes: a header alone, still found
  AppendProperty(record, 7, {0x30, 0x31, 0x32});
  EvPropertyReader* reader = Read(record);

  struct Found {
    size_t offset;
    ULONG length;
  } expected[] = {{12 + 8, 1}, {12 + 9 + 8 + 8, 0}, {12 + 9 + 8 + 8 + 8, 3}};
  ULONG cursor = 0;
  for (const Found& found : expected) {
    const UCHAR* data;
    ULONG length;
    ASSERT_EQ(EvFindProperty(reader, 7, &data, &length, &cursor), STATUS_SUCCESS);
    EXPECT_EQ(data, record.data() + found.offset);
    EXPECT_EQ(length, found.length);
    EXPECT_EQ(cursor, found.offset + found.length);
  }
  EXPECT_EQ(cursor, record.size());
  const UCHAR* data = record.data();
  ULONG length = 5;
  EXPECT_EQ(EvFindProperty(reader, 7, &data, &length, &cursor), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(cursor, record.size());

  // A null cursor searches from the start.
  ASSERT_EQ(EvFindProperty(reader, 8, &data, &length, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(data, record.data() + 12 + 9 + 8);
}

TEST_F(PropertyRecordTest, FindRefusesBadArguments) {
  Bytes record;
  AppendProperty(record, 1, {1});
  const UCHAR* data;
  ULONG length;
  EvPropertyReader* reader = Read(record);
  ULONG beyond = static_cast<ULONG>(record.size()) + 1;
  EXPECT_EQ(EvFindProperty(reader, 1, &data, &length, &beyond), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(beyond, record.size() + 1);
  EXPECT_EQ(EvFindProperty(reader, 1, nullptr, &length, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvFindProperty(reader, 1, &data, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EvAttachPropertyReader(reader, record.data(), 0);
  EXPECT_EQ(EvFindProperty(reader, 1, &data, &length, nullptr), STATUS_INVALID_PARAMETER);
  EvAttachPropertyReader(reader, nullptr, 9);
  EXPECT_EQ(EvFindProperty(reader, 1, &data, &length, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(PropertyRecordTest, MalformedRecordsAreNeverReadPastTheirEnd) {
  struct Case {
    const char* name;
    Bytes record;
    ULONG id;
    NTSTATUS status;
  };
  Bytes truncated;
  AppendProperty(truncated, 1, {1, 2});
  AppendProperty(truncated, 2, 4, 3);  // says 4 bytes, 3 remain
  Bytes wrapping;
  AppendProperty(wrapping, 1, {1});
  AppendProperty(wrapping, 2, 0xFFFFFFEF, 8);  // 9 + 8 + length wraps round to 0 in 32 bits
  AppendProperty(wrapping, 3, {3});
  Bytes partialHeader;
  AppendProperty(partialHeader, 1, {1});
  partialHeader.insert(partialHeader.end(), {3, 0, 0, 0, 0, 0, 0});
  std::vector<Case> cases = {
      {"property before a truncated one", truncated, 1, STATUS_SUCCESS},
      {"truncated last property", truncated, 2, STATUS_DATA_ERROR},
      {"absent, behind a truncated property", truncated, 3, STATUS_DATA_ERROR},
      {"length that wraps the offset", wrapping, 3, STATUS_DATA_ERROR},
      {"fewer than 8 trailing bytes", partialHeader, 3, STATUS_NO_MORE_ENTRIES},
      {"record shorter than a header", Bytes{1, 0, 0}, 1, STATUS_NO_MORE_ENTRIES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvPropertyReader* reader = Read(c.record);
    const UCHAR* data = reinterpret_cast<const UCHAR*>(1);
    ULONG length = 99;
    ULONG cursor = 0;
    EXPECT_EQ(EvFindProperty(reader, c.id, &data, &length, &cursor), c.status);
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(cursor, 0u);
    }
    UCHAR four[4];
    NTSTATUS exact = EvReadExactProperty(reader, c.id, four, 4);
    EXPECT_EQ(exact, c.status == STATUS_SUCCESS ? STATUS_INVALID_PARAMETER : c.status);
  }
}

TEST_F(PropertyRecordTest, ReadAndCheckExactDemandTheExpectedLengthAndBytes) {
  Bytes record;
  const ULONG magic = kMagic;
  AppendProperty(record, 0, Bytes(reinterpret_cast<const UCHAR*>(&magic), reinterpret_cast<const UCHAR*>(&magic) + 4));
  AppendProperty(record, 3, {0x11, 0x22});
  AppendProperty(record, 3, {0x33, 0x44, 0x55});
  EvPropertyReader* reader = Read(record);

  ULONG value = 0;
  EXPECT_EQ(EvReadExactProperty(reader, 0, &value, 4), STATUS_SUCCESS);
  EXPECT_EQ(value, kMagic);
  UCHAR two[2] = {};
  EXPECT_EQ(EvReadExactProperty(reader, 3, two, 2), STATUS_SUCCESS) << "the first property of the id";
  EXPECT_EQ(two[0], 0x11);
  UCHAR three[3] = {9, 9, 9};
  EXPECT_EQ(EvReadExactProperty(reader, 3, three, 3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(three[0], 9) << "nothing copied on a length mismatch";
  EXPECT_EQ(EvReadExactProperty(reader, 4, three, 3), STATUS_NO_MORE_ENTRIES);

  const ULONG otherMagic = kMagic + 1;
  EXPECT_EQ(EvCheckExactProperty(reader, 0, &magic, 4), STATUS_SUCCESS);
  EXPECT_EQ(EvCheckExactProperty(reader, 0, &otherMagic, 4), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvCheckExactProperty(reader, 0, &magic, 3), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvCheckExactProperty(reader, 4, &magic, 4), STATUS_NO_MORE_ENTRIES);
}

}  // namespace
