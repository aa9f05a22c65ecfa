// Label sets: creation in the given order, the adjusted form, checks, sizes that cannot be had and
// the failed allocation.
#include <oxkrnl/machine.h>

#include <algorithm>
#include <vector>

#include "lbs.h"
#include "machine_fixture.h"

namespace {

class LabelSetTest : public oxtest::LibraryTest {};

GUID Label(unsigned n) {
  GUID guid{};
  guid.Data1 = 0x1000 + n;
  guid.Data4[7] = static_cast<UCHAR>(n);
  return guid;
}

std::vector<unsigned> Contents(const LbsLabelSet* set) {
  std::vector<unsigned> numbers;
  for (ULONG i = 0; i < set->Count; ++i) numbers.push_back(set->Labels[i].Data1 - 0x1000);
  return numbers;
}

std::vector<GUID> Labels(const std::vector<unsigned>& numbers) {
  std::vector<GUID> labels;
  for (unsigned n : numbers) labels.push_back(Label(n));
  return labels;
}

TEST_F(LabelSetTest, Create_KeepsOrderAndDuplicates_AndChecksWholeGuids) {
  std::vector<GUID> labels = Labels({3, 1, 3});
  LbsLabelSet* set = nullptr;
  ASSERT_EQ(LbsCreateLabelSet(labels.data(), 3, &set), STATUS_SUCCESS);
  EXPECT_EQ(set->Header.Magic, EV_MAGIC_LABEL_SET);
  EXPECT_EQ(set->Header.ReferenceCount, 1u);
  EXPECT_EQ(Contents(set), (std::vector<unsigned>{3, 1, 3}));
  EXPECT_TRUE(LbsCheckLabelSet(set, &labels[1]));
  GUID almost = Label(1);
  almost.Data4[0] = 0xFF;  // differs in one byte of the last eight
  EXPECT_FALSE(LbsCheckLabelSet(set, &almost));
  // One block of (count + 2) x 16 bytes.
  auto usage = oxm::PoolUsage("oxlb");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].bytes, 5u * 16);
  EvDereferenceObject(set);
  EXPECT_EQ(oxm::LiveAllocations("oxlb"), 0u);
}

// Count 0 in both forms, and the adjusted orders: the remove list applies to base labels only, an
// added label is dropped only when the base has it.
TEST_F(LabelSetTest, Adjusted_Table) {
  struct Case {
    std::vector<unsigned> base, add, remove, expected;
  } cases[] = {
      {{}, {}, {}, {}},
      {{1, 2, 3}, {2, 4}, {3}, {1, 2, 4}},
      {{1}, {1}, {1}, {}},
      {{1}, {5}, {5}, {1, 5}},
      {{1, 2, 1}, {}, {1}, {2}},
      {{}, {6, 6}, {}, {6, 6}},
  };
  for (const Case& c : cases) {
    std::vector<GUID> base = Labels(c.base), add = Labels(c.add), remove = Labels(c.remove);
    LbsLabelSet* set = nullptr;
    ASSERT_EQ(LbsCreateAdjustedLabelSet(base.data(), static_cast<ULONG>(base.size()), add.data(),
                                        static_cast<ULONG>(add.size()), remove.data(),
                                        static_cast<ULONG>(remove.size()), &set),
              STATUS_SUCCESS);
    EXPECT_EQ(Contents(set), c.expected);
    for (unsigned n = 0; n < 8; ++n) {
      GUID label = Label(n);
      bool held = std::find(c.expected.begin(), c.expected.end(), n) != c.expected.end();
      EXPECT_EQ(LbsCheckLabelSet(set, &label) != FALSE, held) << "label " << n;
    }
    EvDereferenceObject(set);
  }
}

// Counts whose (count + 2) x 16 or base + added wrap in 32 bits would give a short block; they are
// refused before any label is read, as is a failed allocation.
TEST_F(LabelSetTest, SizesThatCannotBeHad_AndFailedBlock_GiveInsufficientResources) {
  LbsLabelSet* set = nullptr;
  GUID one = Label(1);
  EXPECT_EQ(LbsCreateLabelSet(&one, 0x0FFFFFFE, &set), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(LbsCreateLabelSet(&one, 0xFFFFFFFF, &set), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(LbsCreateAdjustedLabelSet(&one, 0x80000000, &one, 0x80000000, nullptr, 0, &set),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(set, nullptr);
  oxm::FailNthAllocation(1, "oxlb");
  EXPECT_EQ(LbsCreateLabelSet(&one, 1, &set), STATUS_INSUFFICIENT_RESOURCES);
  oxm::FailNthAllocation(1, "oxlb");
  EXPECT_EQ(LbsCreateAdjustedLabelSet(&one, 1, nullptr, 0, nullptr, 0, &set), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(oxm::LiveAllocations("oxlb"), 0u);
}

}  // namespace
