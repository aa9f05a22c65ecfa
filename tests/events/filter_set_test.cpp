// Filter sets and their narrowing operations.
#include <oxkrnl/machine.h>

#include "filter_fixture.h"

namespace oxtest {
namespace {

constexpr ULONG kParam = 500;

ULONG ReferenceCount(PVOID object) { return static_cast<EvObjectHeader*>(object)->ReferenceCount; }

class FilterSetTest : public FilterTest {
 protected:
  void TearDown() override {
    if (other_ != nullptr) {
      ReleaseFilters();
      EvUnregisterClient(other_);
      EvDereferenceObject(other_);
    }
    FilterTest::TearDown();
  }
  EvClient* OtherClient() {
    EXPECT_EQ(EvCreateExClient(0, 1, &other_), STATUS_SUCCESS);
    EXPECT_EQ(EvRegisterClient(other_, 8), STATUS_SUCCESS);
    return other_;
  }
  EvClient* other_ = nullptr;
};

TEST_F(FilterSetTest, AddCloneMoveAndClear_KeepOrderAndReferences) {
  EvFilter* a = MakeFilter(TestEventId(1));
  EvFilter* b = MakeFilter(TestEventId(1));
  ScopedFilterSet source, target;
  ASSERT_EQ(EvAddToFilterSet(source.get(), a), STATUS_SUCCESS);
  ASSERT_EQ(EvAddToFilterSet(source.get(), b), STATUS_SUCCESS);
  EXPECT_EQ(ReferenceCount(a), 2u);

  // Cloning onto a non-empty target first drops what the target held.
  ASSERT_EQ(EvAddToFilterSet(target.get(), b), STATUS_SUCCESS);
  ASSERT_EQ(EvCloneFilterSet(source.get(), target.get()), STATUS_SUCCESS);
  EXPECT_EQ(target.members(), (std::vector<EvFilter*>{a, b}));
  EXPECT_EQ(ReferenceCount(b), 3u);

  EvMoveAppendFilterSet(source.get(), target.get());
  EXPECT_TRUE(source.members().empty());
  EXPECT_EQ(target.members(), (std::vector<EvFilter*>{a, b, a, b}));
  EXPECT_EQ(ReferenceCount(a), 3u);
  EvMoveAppendFilterSet(source.get(), target.get());
  EXPECT_EQ(target.members().size(), 4u);

  EvClearFilterSet(target.get());
  EXPECT_TRUE(target.members().empty());
  EXPECT_EQ(ReferenceCount(a), 1u);
}

TEST_F(FilterSetTest, Clone_StopsAtTheFirstAllocationFailure) {
  EvFilter* a = MakeFilter(TestEventId(1));
  ScopedFilterSet source, target;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(EvAddToFilterSet(source.get(), a), STATUS_SUCCESS);
  oxm::SetLookasideDepthLimit(0);
  oxm::FailNthAllocation(2, "oxfr");
  EXPECT_EQ(EvCloneFilterSet(source.get(), target.get()), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(target.members().size(), 1u);
}

TEST_F(FilterSetTest, AllocateFilterRef_IsZeroed) {
  EvFilterRef* ref = EvAllocateFilterRef();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->Filter, nullptr);
  EXPECT_EQ(ref->Flags, 0u);
  EvReleaseFilterRef(ref);
}

TEST_F(FilterSetTest, Purity_FollowsTheCreatorBits) {
  ScopedFilterSet set;
  EXPECT_TRUE(EvIsPureFilterSet(set.get()));
  EvAddToFilterSet(set.get(), MakeFilter(TestEventId(1), EvFilterDispatchLevel | 0x100));
  EXPECT_TRUE(EvIsPureFilterSet(set.get()));
  for (ULONG bit : {0x20u, 0x2000u, 0x4000u, 0x8000u}) {
    ScopedFilterSet impure;
    EvAddToFilterSet(impure.get(), MakeFilter(TestEventId(1)));
    EvAddToFilterSet(impure.get(), MakeFilter(TestEventId(1), bit));
    EXPECT_FALSE(EvIsPureFilterSet(impure.get())) << bit;
  }
}

TEST_F(FilterSetTest, ByClientId_KeepsOrDropsTheClientsFilters) {
  EvFilter* mine = MakeFilter(TestEventId(1));
  EvFilter* theirs = MakeFilter(TestEventId(1), 0, 0, OtherClient());
  ScopedFilterSet only, without;
  for (EvFilterSet* set : {only.get(), without.get()}) {
    EvAddToFilterSet(set, mine);
    EvAddToFilterSet(set, theirs);
  }
  EvFilterSetByClientId(only.get(), 8);
  EvFilterSetExcludeClientId(without.get(), 8);
  EXPECT_EQ(only.members(), (std::vector<EvFilter*>{theirs}));
  EXPECT_EQ(without.members(), (std::vector<EvFilter*>{mine}));
}

TEST_F(FilterSetTest, UsingProcessId_AppliesBothLists) {
  EvCollection* include;
  EvCollection* exclude;
  ASSERT_EQ(EvCreateCollection(EvCollectionValue32, 0, &include), STATUS_SUCCESS);
  ASSERT_EQ(EvCreateCollection(EvCollectionProcessIds, 0, &exclude), STATUS_SUCCESS);
  for (ULONG pid : {100u, 200u}) EvAddItemCollection(include, &pid, sizeof(pid));
  ULONG excluded = 200;
  EvAddItemCollection(exclude, &excluded, sizeof(excluded));
  EvFilter* included = MakeFilter(TestEventId(1));
  EvFilter* both = MakeFilter(TestEventId(1));
  EvFilter* none = MakeFilter(TestEventId(1));
  EvAttachInclusiveProcessListFilter(included, include);
  EvAttachInclusiveProcessListFilter(both, include);
  EvAttachExclusiveProcessListFilter(both, exclude);
  struct {
    ULONG pid;
    std::vector<EvFilter*> kept;
  } cases[] = {{100, {included, both, none}}, {200, {included, none}}, {300, {none}}};
  for (const auto& c : cases) {
    ScopedFilterSet set;
    for (EvFilter* f : {included, both, none}) EvAddToFilterSet(set.get(), f);
    EvFilterSetUsingProcessId(set.get(), c.pid);
    EXPECT_EQ(set.members(), c.kept) << c.pid;
  }
  EvDereferenceObject(include);
  EvDereferenceObject(exclude);
}

TEST_F(FilterSetTest, CheckParameter_LooksAtEveryPredicate) {
  ScopedFilterSet set;
  EXPECT_FALSE(EvCheckParameterInFilterSet(set.get(), kParam));
  EvAddToFilterSet(set.get(), MakeFilter(TestEventId(1)));
  EvAddToFilterSet(set.get(), MakeFilter(TestEventId(1), Predicates().Add(1, 6, 0, {}).Add(kParam, 6, 0, {})));
  EXPECT_TRUE(EvCheckParameterInFilterSet(set.get(), kParam));
  EXPECT_FALSE(EvCheckParameterInFilterSet(set.get(), kParam + 1));
}

struct NarrowingCase {
  const char* name;
  Predicates predicates;
  bool keptWithValue;    // narrowed by the value 5
  bool keptWithoutValue;
  bool keptAtDpcWithValue;
};

std::vector<NarrowingCase> NarrowingCases() {
  return {
      {"no predicate on it", Predicates().Add(kParam + 1, 2, EvPredicateRequired, U32(1)), true, true, true},
      {"presence", Predicates().Add(kParam, 25, 0, {}), true, false, true},
      {"negated presence", Predicates().Add(kParam, 25, EvPredicateNegate, {}), false, true, false},
      {"required, holds", Predicates().Add(kParam, 2, EvPredicateRequired, U32(5)), true, false, true},
      {"required, fails", Predicates().Add(kParam, 2, EvPredicateRequired, U32(6)), false, false, false},
      {"not required, fails", Predicates().Add(kParam, 2, 0, U32(6)), false, true, false},
      {"compares with another parameter", Predicates().Add(kParam, 23, EvPredicateRequired, U32(kParam + 1)), true,
       true, true},
      {"second predicate fails", Predicates().Add(kParam, 8, 0, U32(1)).Add(kParam, 7, 0, U32(4)), false, true, true},
      {"passive-only type", Predicates().Add(kParam, 18, 0, {}), false, true, false},
  };
}

TEST_F(FilterSetTest, UsingParameter_WithAndWithoutValue_BelowAndAtDispatch) {
  const ULONG five = 5;
  for (const NarrowingCase& c : NarrowingCases()) {
    EvFilter* filter = MakeFilter(TestEventId(1), c.predicates);
    ScopedFilterSet withValue, withoutValue, zeroSize, atDpc;
    for (EvFilterSet* set : {withValue.get(), withoutValue.get(), zeroSize.get(), atDpc.get()})
      EvAddToFilterSet(set, filter);
    EvFilterSetUsingParameter(withValue.get(), kParam, &five, sizeof(five));
    EvFilterSetUsingParameter(withoutValue.get(), kParam, nullptr, 0);
    EvFilterSetUsingParameter(zeroSize.get(), kParam, &five, 0);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EvFilterSetUsingParameterAtDpcLevel(atDpc.get(), kParam, &five, sizeof(five));
    KeLowerIrql(irql);
    EXPECT_EQ(withValue.members().size(), c.keptWithValue ? 1u : 0u) << c.name;
    EXPECT_EQ(withoutValue.members().size(), c.keptWithoutValue ? 1u : 0u) << c.name;
    EXPECT_EQ(zeroSize.members().size(), c.keptWithoutValue ? 1u : 0u) << c.name;
    EXPECT_EQ(atDpc.members().size(), c.keptAtDpcWithValue ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace oxtest
