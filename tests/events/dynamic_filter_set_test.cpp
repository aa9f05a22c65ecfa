// Dynamic filter sets: both kinds, following enable, disable and replace.
#include <oxkrnl/machine.h>

#include "filter_fixture.h"

namespace oxtest {
namespace {

constexpr ULONG kParam = 500;

ULONG ReferenceCount(PVOID object) { return static_cast<EvObjectHeader*>(object)->ReferenceCount; }

// One dynamic set of either kind, deleted at the end.
struct DynamicSet {
  DynamicSet(bool dpc, ULONG eventId, std::vector<EvDynamicFilterParameter> parameters = {}) : dpc(dpc) {
    NTSTATUS status = dpc ? EvCreateDynamicDpcFilterSet(eventId, parameters.data(), static_cast<ULONG>(parameters.size()), &set)
                          : EvCreateDynamicFilterSet(eventId, parameters.data(), static_cast<ULONG>(parameters.size()), &set);
    EXPECT_EQ(status, STATUS_SUCCESS);
  }
  ~DynamicSet() {
    if (set == nullptr) return;
    if (dpc) EvDeleteDynamicDpcFilterSet(set);
    else EvDeleteDynamicFilterSet(set);
  }
  // The current copy, taken at DISPATCH_LEVEL for the Dpc kind.
  std::vector<EvFilter*> Clone(NTSTATUS* status = nullptr, LONG64* revision = nullptr) {
    ScopedFilterSet target;
    NTSTATUS result;
    if (dpc) {
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      result = EvCloneWithRevisionDynamicDpcFilterSet(set, target.get(), revision);
      KeLowerIrql(irql);
    } else {
      result = EvCloneWithRevisionDynamicFilterSet(set, target.get(), revision);
    }
    if (status != nullptr) *status = result;
    return target.members();
  }
  bool dpc;
  EvDynamicFilterSet* set = nullptr;
};

class DynamicFilterSetTest : public FilterTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Dpc() const { return GetParam(); }
  ULONG Flags() const { return Dpc() ? EvFilterDispatchLevel : 0; }
};

TEST_P(DynamicFilterSetTest, FollowsEnableAndDisable) {
  DynamicSet dynamic(Dpc(), TestEventId(1));
  EXPECT_TRUE(dynamic.Clone().empty());
  EvFilter* first = MakeFilter(TestEventId(1), Flags(), 2);
  EvFilter* second = MakeFilter(TestEventId(1), Flags(), 1);
  EvFilter* elsewhere = MakeFilter(TestEventId(2), Flags());
  for (EvFilter* f : {second, first, elsewhere}) EvEnableFilter(f);
  LONG64 revision = 0;
  EXPECT_EQ(dynamic.Clone(nullptr, &revision), (std::vector<EvFilter*>{first, second}));
  EXPECT_EQ(revision, EvGetGlobalFilterSetRevisionForEventId(TestEventId(1)));

  // Disabling takes the filter out of the cache at once: the cache's reference goes with it.
  ULONG references = ReferenceCount(first);
  EvDisableFilter(first);
  EXPECT_EQ(ReferenceCount(first), references - 2);
  EXPECT_EQ(dynamic.Clone(), (std::vector<EvFilter*>{second}));
}

TEST_P(DynamicFilterSetTest, FollowsReplacement) {
  DynamicSet dynamic(Dpc(), TestEventId(1));
  EvFilter* old = MakeFilter(TestEventId(1), Flags(), 2);
  EvFilter* other = MakeFilter(TestEventId(1), Flags(), 1);
  EvFilter* replacement = MakeFilter(TestEventId(1), Flags(), 3);
  EvEnableFilter(old);
  EvEnableFilter(other);
  EXPECT_EQ(dynamic.Clone(), (std::vector<EvFilter*>{old, other}));
  ULONG references = ReferenceCount(old);
  ASSERT_EQ(EvReplaceFilter(old, replacement), STATUS_SUCCESS);
  EXPECT_EQ(ReferenceCount(old), references - 2);
  EXPECT_EQ(dynamic.Clone(), (std::vector<EvFilter*>{replacement, other}));
}

TEST_F(FilterTest, DynamicSets_EnableDisableSetLeavesNoDisabledFilterInEitherKind) {
  DynamicSet passive(false, TestEventId(1));
  DynamicSet dpc(true, TestEventId(1));
  EvFilter* filter = MakeFilter(TestEventId(1), EvFilterDispatchLevel);
  EvEnableFilter(filter);
  EXPECT_EQ(passive.Clone().size(), 1u);
  EXPECT_EQ(dpc.Clone().size(), 1u);
  ULONG references = ReferenceCount(filter);
  ScopedFilterSet set;
  EvAddToFilterSet(set.get(), filter);
  EvEnableDisableFilterSet(nullptr, set.get());
  EXPECT_EQ(ReferenceCount(filter), references + 1 - 3);
  EXPECT_TRUE(passive.Clone().empty());
  EXPECT_TRUE(dpc.Clone().empty());
}

TEST_P(DynamicFilterSetTest, NarrowsByTheStoredParameters) {
  ULONG value = 5;
  DynamicSet dynamic(Dpc(), TestEventId(1), {{kParam, sizeof(value), &value}, {kParam + 1, 0, nullptr}});
  value = 6;  // the set keeps its own copy
  EvFilter* equal = MakeFilter(TestEventId(1), Predicates().Add(kParam, 2, 0, U32(5)), Flags());
  EvFilter* differs = MakeFilter(TestEventId(1), Predicates().Add(kParam, 2, 0, U32(6)), Flags());
  EvFilter* needsSecond = MakeFilter(TestEventId(1), Predicates().Add(kParam + 1, 2, EvPredicateRequired, U32(1)), Flags());
  EvFilter* plain = MakeFilter(TestEventId(1), Flags());
  for (EvFilter* f : {equal, differs, needsSecond, plain}) EvEnableFilter(f);
  EXPECT_EQ(dynamic.Clone(), (std::vector<EvFilter*>{equal, plain}));
}

TEST_P(DynamicFilterSetTest, ChangeInTheSameBucketRebuildsTheSameSet) {
  auto bucket = [](ULONG id) {
    ULONG h = id * 0x9E370001u;
    return (((h >> 16) | (h & 0xFFFF00FFu)) >> 8) & 0x7FFu;
  };
  ULONG neighbourId = 0;
  for (ULONG sub = 1; neighbourId == 0; ++sub) {
    if (bucket(EvMakeEventId(0x10, 1, sub, 0)) == bucket(TestEventId(1))) neighbourId = EvMakeEventId(0x10, 1, sub, 0);
  }
  DynamicSet dynamic(Dpc(), TestEventId(1));
  EvFilter* filter = MakeFilter(TestEventId(1), Flags());
  EvEnableFilter(filter);
  LONG64 first = 0, second = 0;
  EXPECT_EQ(dynamic.Clone(nullptr, &first), (std::vector<EvFilter*>{filter}));
  EvEnableFilter(MakeFilter(neighbourId, Flags()));
  EXPECT_EQ(dynamic.Clone(nullptr, &second), (std::vector<EvFilter*>{filter}));
  EXPECT_EQ(second, first + 1);
}

TEST_P(DynamicFilterSetTest, CopyWithoutMemoryIsReported) {
  oxm::SetLookasideDepthLimit(0);  // every element comes from pool, where failures are injected
  DynamicSet dynamic(Dpc(), TestEventId(1));
  for (int i = 0; i < 3; ++i) EvEnableFilter(MakeFilter(TestEventId(1), Flags()));
  ASSERT_EQ(dynamic.Clone().size(), 3u);
  oxm::FailNthAllocation(2, "oxfr");
  NTSTATUS status;
  EXPECT_EQ(dynamic.Clone(&status).size(), 1u);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  // A rebuild that ran out of memory is reported too, and leaves no partial cache behind.
  EvEnableFilter(MakeFilter(TestEventId(1), Flags()));
  oxm::FailNthAllocation(1, "oxfr");
  EXPECT_TRUE(dynamic.Clone(&status).empty());
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(dynamic.Clone(&status).size(), 4u);
  EXPECT_EQ(status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, DynamicFilterSetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dpc" : "Passive"; });

TEST_F(FilterTest, DynamicDpcSet_HoldsOnlyDispatchLevelFilters) {
  DynamicSet passive(false, TestEventId(1));
  DynamicSet dpc(true, TestEventId(1));
  EvFilter* plain = MakeFilter(TestEventId(1));
  EvFilter* atDpc = MakeFilter(TestEventId(1), EvFilterDispatchLevel);
  EvEnableFilter(plain);
  EvEnableFilter(atDpc);
  EXPECT_EQ(passive.Clone(), (std::vector<EvFilter*>{plain, atDpc}));
  EXPECT_EQ(dpc.Clone(), (std::vector<EvFilter*>{atDpc}));
}

TEST_F(FilterTest, DynamicSet_CloneByProcessIdMarksTheListsTested) {
  EvCollection* include;
  ASSERT_EQ(EvCreateCollection(EvCollectionValue32, 0, &include), STATUS_SUCCESS);
  ULONG pid = 100;
  EvAddItemCollection(include, &pid, sizeof(pid));
  EvFilter* listed = MakeFilter(TestEventId(1));
  EvAttachInclusiveProcessListFilter(listed, include);
  EvFilter* plain = MakeFilter(TestEventId(1));
  EvEnableFilter(listed);
  EvEnableFilter(plain);
  DynamicSet dynamic(false, TestEventId(1));
  ScopedFilterSet target;
  ASSERT_EQ(EvCloneAndFilterByProcessIdDynamicFilterSet(dynamic.set, 200, target.get()), STATUS_SUCCESS);
  EXPECT_EQ(target.members(), (std::vector<EvFilter*>{plain}));
  ASSERT_EQ(EvCloneAndFilterByProcessIdDynamicFilterSet(dynamic.set, 100, target.get()), STATUS_SUCCESS);
  EXPECT_EQ(target.members(), (std::vector<EvFilter*>{listed, plain}));
  EXPECT_EQ(CONTAINING_RECORD(target.get()->Head.Flink, EvFilterRef, Link)->Flags, EvFilterRefProcessListsDone);
  EvDereferenceObject(include);
}

}  // namespace
}  // namespace oxtest
