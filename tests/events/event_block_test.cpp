#include "events/filtering/event_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct ParamSpec {
  ULONG id;
  std::vector<UCHAR> data;
};

// Builds a block with the given entries, packed as an interceptor lays them out. The vector is
// exactly the block's size, so a read past the last entry is a heap overflow under ASan.
std::vector<UCHAR> MakeBlock(const std::vector<ParamSpec>& params) {
  std::vector<UCHAR> block(sizeof(EvEventParams));
  for (const ParamSpec& param : params) {
    EvEventParam header = {static_cast<ULONG>(param.data.size()), param.id, 0};
    const auto* bytes = reinterpret_cast<const UCHAR*>(&header);
    block.insert(block.end(), bytes, bytes + sizeof(header));
    block.insert(block.end(), param.data.begin(), param.data.end());
  }
  auto* header = reinterpret_cast<EvEventParams*>(block.data());
  header->ParameterCount = static_cast<ULONG>(params.size());
  return block;
}

std::vector<UCHAR> Bytes(size_t size, UCHAR fill) { return std::vector<UCHAR>(size, fill); }

TEST(EventIdTest, ComposesFromLowBitsOfHeaderFields) {
  struct Case {
    ULONG facility, operation, suboperation, phase, id;
  } cases[] = {
      {0x45, 0x12, 0x0300, 1, 0x0300128B},
      {0x45, 0x12, 0x0300, 2, 0x0300128A},
      {0xC5, 0x12, 0x0300, 1, 0x0300128B},          // facility above 127 loses its top bit
      {0x45, 0x7712, 0xABCD0300, 3, 0x0300128B},    // only the low 8 and 16 bits count
      {0x7F, 0xFF, 0xFFFF, 1, 0xFFFFFFFF},
      {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "facility " << c.facility << " phase " << c.phase);
    EvEventParams block = {};
    block.Facility = c.facility;
    block.Operation = c.operation;
    block.Suboperation = c.suboperation;
    block.Phase = c.phase;
    EXPECT_EQ(EvGetEventId(&block), c.id);
    EXPECT_EQ(EvGetFacilityOfEventId(c.id), c.facility & 0x7F);
  }
}

TEST(EventParamsSizeTest, SumsTwelveBytesPlusDataPerEntry) {
  struct Case {
    std::vector<size_t> sizes;
    ULONG expected;
  } cases[] = {
      {{}, 0},
      {{0}, 12},
      {{4, 10}, 38},
      {{4, 10, 1, 3}, 38 + 13 + 15},
  };
  for (const Case& c : cases) {
    std::vector<ParamSpec> params;
    for (size_t size : c.sizes) params.push_back({7, Bytes(size, 0xAB)});
    std::vector<UCHAR> block = MakeBlock(params);
    auto* header = reinterpret_cast<EvEventParams*>(block.data());
    EXPECT_EQ(EvCalcEventParamsSize(header->ParameterCount, EvGetFirstEventParam(header)), c.expected);
    EXPECT_EQ(block.size(), EV_EVENT_PARAMS_HEADER_SIZE + c.expected);
  }
  EXPECT_EQ(EvCalcEventParamsSize(0, nullptr), 0u);
}

TEST(EventParamsSizeTest, NextEntryStartsDirectlyBehindTheData) {
  std::vector<UCHAR> block = MakeBlock({{1, Bytes(4, 1)}, {2, Bytes(10, 2)}});
  EvEventParam* first = EvGetFirstEventParam(reinterpret_cast<EvEventParams*>(block.data()));
  EXPECT_EQ(reinterpret_cast<PUCHAR>(first), block.data() + 0x40);
  EXPECT_EQ(reinterpret_cast<PUCHAR>(EvGetNextEventParam(first)), reinterpret_cast<PUCHAR>(first) + 16);
}

TEST(EventParamLookupTest, ReturnsFirstEntryWithTheIdOrNothing) {
  // Sizes 4, 10 and 3 put the later entries at unaligned offsets.
  std::vector<UCHAR> block = MakeBlock({{10, {1, 2, 3, 4}},
                                        {20, Bytes(10, 0x20)},
                                        {30, {7, 8, 9}},
                                        {20, Bytes(2, 0x21)},
                                        {40, {}}});
  auto* header = reinterpret_cast<EvEventParams*>(block.data());
  struct Case {
    ULONG id;
    BOOLEAN found;
    size_t offset;  // of the data within the block
    ULONG size;
  } cases[] = {
      {10, TRUE, 64 + 12, 4},
      {20, TRUE, 64 + 16 + 12, 10},  // the first of the two
      {30, TRUE, 64 + 16 + 22 + 12, 3},
      {40, TRUE, 64 + 16 + 22 + 15 + 14 + 12, 0},
      {50, FALSE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    PUCHAR data = reinterpret_cast<PUCHAR>(1);
    ULONG size = 99;
    ASSERT_EQ(EvLookupEventParam(header, c.id, &data, &size), c.found);
    if (c.found) {
      EXPECT_EQ(data, block.data() + c.offset);
    } else {
      EXPECT_EQ(data, nullptr);
    }
    EXPECT_EQ(size, c.size);
  }
}

TEST(EventParamLookupTest, SearchesOnlyTheCountedEntries) {
  std::vector<UCHAR> block = MakeBlock({{1, {1}}, {2, {2}}});
  auto* header = reinterpret_cast<EvEventParams*>(block.data());
  header->ParameterCount = 1;
  PUCHAR data;
  ULONG size;
  EXPECT_TRUE(EvLookupEventParam(header, 1, &data, &size));
  EXPECT_FALSE(EvLookupEventParam(header, 2, &data, &size));
}

constexpr ULONG kCurrentThread = 0x1234;
constexpr ULONG kCurrentProcess = 0x88;
constexpr ULONG kKnownThread = 0x500;
constexpr ULONG kProcessOfKnownThread = 0x44;

const EvOriginQueries kQueries = {
    [] { return kCurrentThread; },
    [] { return kCurrentProcess; },
    [](ULONG threadId) -> ULONG { return threadId == kKnownThread ? kProcessOfKnownThread : 0; },
};

TEST(EventOriginTest, FillsOnlyTheIdsLeftUnset) {
  struct Case {
    ULONG thread, process, expectedThread, expectedProcess;
  } cases[] = {
      {0, 0, kCurrentThread, kCurrentProcess},
      {kKnownThread, 0, kKnownThread, kProcessOfKnownThread},
      {0x999, 0, 0x999, 0},                        // thread the kernel does not know
      {EV_EVENT_ID_NONE, 0, EV_EVENT_ID_NONE, 0},  // no thread: nothing to look up
      {0, 0x77, 0, 0x77},
      {kKnownThread, 0x77, kKnownThread, 0x77},
      {EV_EVENT_ID_NONE, EV_EVENT_ID_NONE, EV_EVENT_ID_NONE, EV_EVENT_ID_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.thread << "/" << c.process);
    EvEventParams block = {};
    std::memset(block.OriginData, 0x5A, sizeof(block.OriginData));
    block.ThreadId = c.thread;
    block.ProcessId = c.process;
    EvEventParams before = block;
    EvFillEventOrigin(&block, &kQueries);
    EXPECT_EQ(block.ThreadId, c.expectedThread);
    EXPECT_EQ(block.ProcessId, c.expectedProcess);
    block.ThreadId = before.ThreadId;
    block.ProcessId = before.ProcessId;
    EXPECT_EQ(std::memcmp(&block, &before, sizeof(block)), 0) << "only the two ids may change";
  }
}

}  // namespace
