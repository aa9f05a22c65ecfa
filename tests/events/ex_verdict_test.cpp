#include "ev_verdict.h"

#include <oxkrnl/machine_memory.h>

#include <cstring>
#include <vector>

#include "machine_fixture.h"

namespace {

using ExVerdictTest = oxtest::LibraryTest;

// Appends an entry whose size field says size (which may lie) with dataBytes bytes of data.
void AppendEntry(std::vector<UCHAR>& buffer, ULONG size, ULONG type, size_t dataBytes) {
  EvExVerdictEntry header = {size, type};
  const auto* bytes = reinterpret_cast<const UCHAR*>(&header);
  buffer.insert(buffer.end(), bytes, bytes + sizeof(header));
  buffer.insert(buffer.end(), dataBytes, static_cast<UCHAR>(type));
}

std::vector<UCHAR> Entries(std::initializer_list<std::pair<ULONG, ULONG>> sizeAndType) {
  std::vector<UCHAR> buffer;
  for (auto [size, type] : sizeAndType) AppendEntry(buffer, size, type, size - 8);
  return buffer;
}

EvExVerdict* Create(const std::vector<UCHAR>& buffer, ULONG flags = 0) {
  EvExVerdict* verdict = nullptr;
  EXPECT_EQ(EvCreateExVerdict(buffer.data(), static_cast<ULONG>(buffer.size()), flags, &verdict), STATUS_SUCCESS);
  return verdict;
}

TEST_F(ExVerdictTest, CreateCopiesTheBufferIntoAnObjectWithOneReference) {
  std::vector<UCHAR> buffer = Entries({{12, 1}, {8, 2}});
  EvExVerdict* verdict = Create(buffer, 0xF00D);
  ASSERT_NE(verdict, nullptr);
  auto* header = reinterpret_cast<EvObjectHeader*>(verdict);
  EXPECT_EQ(header->Magic, EV_MAGIC_EX_VERDICT);
  EXPECT_EQ(header->ReferenceCount, 1u);
  EXPECT_EQ(EvGetFlagsExVerdict(verdict), 0xF00Du);
  ASSERT_EQ(EvGetBufferLengthExVerdict(verdict), buffer.size());
  EXPECT_NE(EvGetBufferExVerdict(verdict), buffer.data());
  std::vector<UCHAR> original = buffer;
  buffer.assign(buffer.size(), 0xEE);
  EXPECT_EQ(std::memcmp(EvGetBufferExVerdict(verdict), original.data(), original.size()), 0);
  EXPECT_EQ(oxm::LiveAllocations("oxxv"), 1u);

  EvReferenceObject(verdict);
  EvDereferenceObject(verdict);
  EXPECT_EQ(oxm::LiveAllocations("oxxv"), 1u);
  EvDereferenceObject(verdict);
  EXPECT_EQ(oxm::LiveAllocations("oxxv"), 0u);
}

TEST_F(ExVerdictTest, CreateFailsCleanly) {
  EvExVerdict* verdict = reinterpret_cast<EvExVerdict*>(0x1);
  oxm::FailNthAllocation(1, "oxxv");
  EXPECT_EQ(EvCreateExVerdict("abcdefgh", 8, 0, &verdict), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(EvCreateExVerdict(nullptr, 8, 0, &verdict), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(verdict, reinterpret_cast<EvExVerdict*>(0x1));

  ASSERT_EQ(EvCreateExVerdict(nullptr, 0, 0, &verdict), STATUS_SUCCESS);
  EXPECT_EQ(EvGetBufferLengthExVerdict(verdict), 0u);
  EXPECT_EQ(EvLookupEntryExVerdict(verdict, 0), nullptr);
  EvDereferenceObject(verdict);
}

TEST_F(ExVerdictTest, LookupFindsFirstEntryOfTypeAndStopsAtMalformedEntries) {
  struct Case {
    const char* name;
    std::vector<UCHAR> buffer;
    ULONG type;
    long offset;  // of the expected entry, -1 for null
  };
  std::vector<UCHAR> shortBuffer(7, 0);
  std::vector<UCHAR> overlong = Entries({{12, 1}});
  AppendEntry(overlong, 200, 2, 4);  // claims far more than the buffer holds
  std::vector<UCHAR> zeroSize = Entries({{12, 1}});
  AppendEntry(zeroSize, 0, 2, 8);
  std::vector<UCHAR> belowHeader = Entries({{12, 1}});
  AppendEntry(belowHeader, 4, 2, 8);
  std::vector<UCHAR> trailing = Entries({{12, 1}});
  trailing.insert(trailing.end(), {2, 0, 0, 0, 2, 0, 0});  // 7 bytes, not an entry
  std::vector<Case> cases = {
      {"empty", {}, 0, -1},
      {"shorter than a header", shortBuffer, 0, -1},
      {"first", Entries({{12, 1}, {9, 2}, {8, 3}}), 1, 0},
      {"unaligned", Entries({{12, 1}, {9, 2}, {8, 3}}), 3, 21},
      {"duplicate types give the first", Entries({{8, 5}, {16, 7}, {12, 7}}), 7, 8},
      {"absent", Entries({{12, 1}, {9, 2}}), 4, -1},
      {"entry exactly to the end", Entries({{12, 1}, {20, 2}}), 2, 12},
      {"before an overlong entry", overlong, 1, 0},
      {"the overlong entry", overlong, 2, -1},
      {"past an overlong entry", overlong, 3, -1},
      {"size 0 ends the walk", zeroSize, 3, -1},
      {"size below 8 ends the walk", belowHeader, 2, -1},
      {"a partial trailing header is not an entry", trailing, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvExVerdict* verdict = Create(c.buffer);
    ASSERT_NE(verdict, nullptr);
    EvExVerdictEntry* entry = EvLookupEntryExVerdict(verdict, c.type);
    auto* base = static_cast<PUCHAR>(EvGetBufferExVerdict(verdict));
    if (c.offset < 0) {
      EXPECT_EQ(entry, nullptr);
    } else {
      EXPECT_EQ(reinterpret_cast<PUCHAR>(entry), base + c.offset);
      if (entry != nullptr) {
        const ULONG type = entry->Type;  // a packed field: copy before gtest binds a reference
        EXPECT_EQ(type, c.type);
      }
    }
    EvDereferenceObject(verdict);
  }
}

}  // namespace
