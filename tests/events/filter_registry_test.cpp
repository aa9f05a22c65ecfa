// The global filter registry: order, the two indexes, revisions, enable and disable, replacement
// and every lookup.
#include <oxkrnl/machine.h>

#include <atomic>

#include "filter_fixture.h"
#include "frame/timing.h"
#include "tmng.h"
#include "wq.h"

namespace oxtest {
namespace {

constexpr ULONG kParam = 500;

ULONG ReferenceCount(PVOID object) { return static_cast<EvObjectHeader*>(object)->ReferenceCount; }

// Two identifiers of the same registry bucket (as the registry hashes them).
std::pair<ULONG, ULONG> SameBucketIds() {
  auto bucket = [](ULONG id) {
    ULONG h = id * 0x9E370001u;
    return (((h >> 16) | (h & 0xFFFF00FFu)) >> 8) & 0x7FFu;
  };
  ULONG first = TestEventId(1);
  for (ULONG operation = 2;; ++operation) {
    for (ULONG sub = 0; sub < 0x10000; ++sub) {
      ULONG id = EvMakeEventId(0x10, operation, sub, 0);
      if (bucket(id) == bucket(first)) return {first, id};
    }
  }
}

class FilterRegistryTest : public FilterTest {
 protected:
  std::vector<EvFilter*> FilterEvent(Event& event, bool atDpc = false) {
    ScopedFilterSet set;
    if (atDpc) {
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      EvFilterEventAtDpcLevel(event.block(), set.get());
      KeLowerIrql(irql);
    } else {
      EvFilterEvent(event.block(), set.get());
    }
    return set.members();
  }
  std::vector<EvFilter*> ById(ULONG id, bool atDpc = false) {
    ScopedFilterSet set;
    if (atDpc) {
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      EvFilterByEventIdAtDpcLevel(id, set.get());
      KeLowerIrql(irql);
    } else {
      EvFilterByEventId(id, set.get());
    }
    return set.members();
  }
};

TEST_F(FilterRegistryTest, PriorityOrder_LargerFirstAndEqualInEnableOrder) {
  EvClient* high;
  ASSERT_EQ(EvCreateExClient(0, 6, &high), STATUS_SUCCESS);
  EvFilter* low = MakeFilter(TestEventId(1), 0, 1);
  EvFilter* first = MakeFilter(TestEventId(1), 0, 3);
  EvFilter* second = MakeFilter(TestEventId(1), 0, 3);
  EvFilter* otherClient = MakeFilter(TestEventId(1), 0, 0, high);
  for (EvFilter* f : {low, second, otherClient, first}) EvEnableFilter(f);
  Event event(0x10, 1);
  EXPECT_EQ(FilterEvent(event), (std::vector<EvFilter*>{otherClient, second, first, low}));
  ReleaseFilters();
  EvDereferenceObject(high);
}

TEST_F(FilterRegistryTest, DispatchLevelIndex_HoldsOnlyFiltersBuiltForIt) {
  EvFilter* passive = MakeFilter(TestEventId(1));
  EvFilter* dpc = MakeFilter(TestEventId(1), EvFilterDispatchLevel);
  EvEnableFilter(passive);
  EvEnableFilter(dpc);
  Event event(0x10, 1);
  EXPECT_EQ(FilterEvent(event), (std::vector<EvFilter*>{passive, dpc}));
  EXPECT_EQ(FilterEvent(event, true), (std::vector<EvFilter*>{dpc}));
  EXPECT_EQ(ById(TestEventId(1), true), (std::vector<EvFilter*>{dpc}));
  EvDisableFilter(dpc);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  EXPECT_FALSE(EvCheckForEventIdAtDpcLevel(TestEventId(1)));
  KeLowerIrql(irql);
  EXPECT_TRUE(EvCheckForEventId(TestEventId(1)));
}

TEST_F(FilterRegistryTest, EnableDisable_AreIdempotentAndMoveTheRevisionOncePerChange) {
  EvFilter* filter = MakeFilter(TestEventId(1));
  LONG64 start = EvGetGlobalFilterSetRevisionForEventId(TestEventId(1));
  ULONG references = ReferenceCount(filter);
  EvEnableFilter(filter);
  EvEnableFilter(filter);
  EXPECT_EQ(EvGetGlobalFilterSetRevisionForEventId(TestEventId(1)), start + 1);
  EXPECT_EQ(ReferenceCount(filter), references + 1);
  EXPECT_EQ(EvGetFlagsFilter(filter) & EvFilterEnabled, EvFilterEnabled);
  EXPECT_EQ(ById(TestEventId(1)).size(), 1u);
  EvDisableFilter(filter);
  EvDisableFilter(filter);
  EXPECT_EQ(EvGetGlobalFilterSetRevisionForEventId(TestEventId(1)), start + 2);
  EXPECT_EQ(ReferenceCount(filter), references);
  EXPECT_TRUE(ById(TestEventId(1)).empty());
}

TEST_F(FilterRegistryTest, Revision_IsPerBucket) {
  auto [first, second] = SameBucketIds();
  LONG64 before = EvGetGlobalFilterSetRevisionForEventId(first);
  LONG64 elsewhere = EvGetGlobalFilterSetRevisionForEventId(TestEventId(2));
  EvFilter* neighbour = MakeFilter(second);
  EvEnableFilter(neighbour);
  EXPECT_EQ(EvGetGlobalFilterSetRevisionForEventId(first), before + 1);
  EXPECT_EQ(EvGetGlobalFilterSetRevisionForEventId(TestEventId(2)), elsewhere);
  // Sharing a chain, the identifiers still answer only for themselves.
  EXPECT_FALSE(EvCheckForEventId(first));
  EXPECT_TRUE(EvCheckForEventId(second));
}

TEST_F(FilterRegistryTest, Lookups_MatchIdentifierProcessAndPredicates) {
  EvCollection* include;
  ASSERT_EQ(EvCreateCollection(EvCollectionValue32, 0, &include), STATUS_SUCCESS);
  ULONG pid = 100;
  EvAddItemCollection(include, &pid, sizeof(pid));
  EvFilter* listed = MakeFilter(TestEventId(1), 0, 3);
  EvAttachInclusiveProcessListFilter(listed, include);
  EvFilter* predicate = MakeFilter(TestEventId(1), Predicates().Add(kParam, 2, EvPredicateRequired, U32(9)), 0, 2);
  EvFilter* other = MakeFilter(TestEventId(2));
  for (EvFilter* f : {listed, predicate, other}) EvEnableFilter(f);

  ScopedFilterSet byProcess;
  EvFilterByEventIdAndProcessId(TestEventId(1), 200, byProcess.get());
  EXPECT_EQ(byProcess.members(), (std::vector<EvFilter*>{predicate}));
  EvClearFilterSet(byProcess.get());
  EvFilterByEventIdAndProcessId(TestEventId(1), 100, byProcess.get());
  ASSERT_EQ(byProcess.members(), (std::vector<EvFilter*>{listed, predicate}));
  EXPECT_EQ(CONTAINING_RECORD(byProcess.get()->Head.Flink, EvFilterRef, Link)->Flags, EvFilterRefProcessListsDone);

  Event matching(0x10, 1);
  matching.Process(100).Param(kParam, U32(9));
  EXPECT_EQ(FilterEvent(matching), (std::vector<EvFilter*>{listed, predicate}));
  Event elsewhere(0x10, 1);
  elsewhere.Process(200).Param(kParam, U32(8));
  EXPECT_TRUE(FilterEvent(elsewhere).empty());

  // With a set: elements marked as tested skip the process lists; other identifiers go.
  EvAddToFilterSet(byProcess.get(), other);
  EXPECT_TRUE(EvFilterEventWithSet(matching.block(), byProcess.get()));
  EXPECT_EQ(byProcess.members(), (std::vector<EvFilter*>{listed, predicate}));
  Event wrongProcess(0x10, 1);
  wrongProcess.Process(200).Param(kParam, U32(9));
  EXPECT_TRUE(EvFilterEventWithSet(wrongProcess.block(), byProcess.get()));
  EXPECT_EQ(byProcess.members().size(), 2u);
  ScopedFilterSet untested;
  EvAddToFilterSet(untested.get(), listed);
  EXPECT_FALSE(EvFilterEventWithSet(wrongProcess.block(), untested.get()));
  EXPECT_TRUE(untested.members().empty());
  EvDereferenceObject(include);
}

TEST_F(FilterRegistryTest, Facility_CountsFollowEnableAndDisable) {
  EXPECT_FALSE(EvCheckForFacility(0x10));
  EvFilter* a = MakeFilter(TestEventId(1));
  EvFilter* b = MakeFilter(TestEventId(2, 1));
  EvEnableFilter(a);
  EvEnableFilter(b);
  EXPECT_TRUE(EvCheckForFacility(0x10));
  EXPECT_FALSE(EvCheckForFacility(0x11));
  EXPECT_FALSE(EvCheckForFacility(0x90));  // identifiers keep seven bits of facility
  EvDisableFilter(a);
  EXPECT_TRUE(EvCheckForFacility(0x10));
  EvDisableFilter(b);
  EXPECT_FALSE(EvCheckForFacility(0x10));
}

TEST_F(FilterRegistryTest, Replace_TakesTheOldPlaceWithoutRevisionChange) {
  EvFilter* before = MakeFilter(TestEventId(1), EvFilterDispatchLevel, 9);
  EvFilter* old = MakeFilter(TestEventId(1), EvFilterDispatchLevel, 5);
  EvFilter* after = MakeFilter(TestEventId(1), EvFilterDispatchLevel, 1);
  EvFilter* replacement = MakeFilter(TestEventId(1), 0, 5);
  for (EvFilter* f : {before, old, after}) EvEnableFilter(f);
  LONG64 revision = EvGetGlobalFilterSetRevisionForEventId(TestEventId(1));
  ULONG oldReferences = ReferenceCount(old);

  EXPECT_EQ(EvReplaceFilter(old, replacement), STATUS_SUCCESS);
  EXPECT_EQ(EvGetGlobalFilterSetRevisionForEventId(TestEventId(1)), revision);
  EXPECT_EQ(ById(TestEventId(1)), (std::vector<EvFilter*>{before, replacement, after}));
  EXPECT_EQ(ById(TestEventId(1), true), (std::vector<EvFilter*>{before, after}));
  EXPECT_EQ(EvGetFlagsFilter(old) & EvFilterEnabled, 0u);
  EXPECT_EQ(EvGetFlagsFilter(replacement) & EvFilterEnabled, EvFilterEnabled);
  EXPECT_EQ(ReferenceCount(old), oldReferences - 1);

  // A disabled filter is not replaced.
  EvFilter* unused = MakeFilter(TestEventId(1));
  EXPECT_EQ(EvReplaceFilter(old, unused), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsFilter(unused) & EvFilterEnabled, 0u);
}

TEST_F(FilterRegistryTest, Replace_RefusesItselfAnotherIdentifierAndAnEnabledFilter) {
  EvFilter* old = MakeFilter(TestEventId(1));
  EvFilter* elsewhere = MakeFilter(TestEventId(2));
  EvFilter* enabled = MakeFilter(TestEventId(1));
  EvEnableFilter(old);
  EvEnableFilter(enabled);
  EXPECT_EQ(EvReplaceFilter(old, old), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvReplaceFilter(old, elsewhere), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvReplaceFilter(old, enabled), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ById(TestEventId(1)), (std::vector<EvFilter*>{old, enabled}));
  EXPECT_TRUE(ById(TestEventId(2)).empty());
}

TEST_F(FilterRegistryTest, EnableDisableSet_FilterInBothEndsEnabled) {
  EvFilter* both = MakeFilter(TestEventId(1));
  EvFilter* bothDpc = MakeFilter(TestEventId(1), EvFilterDispatchLevel);
  EvFilter* goes = MakeFilter(TestEventId(1), EvFilterDispatchLevel);
  EvFilter* comes = MakeFilter(TestEventId(1));
  EvEnableFilter(goes);
  ScopedFilterSet enable, disable;
  for (EvFilter* f : {both, bothDpc, comes}) EvAddToFilterSet(enable.get(), f);
  for (EvFilter* f : {both, bothDpc, goes}) EvAddToFilterSet(disable.get(), f);
  EvEnableDisableFilterSet(enable.get(), disable.get());
  EXPECT_EQ(ById(TestEventId(1)), (std::vector<EvFilter*>{both, comes, bothDpc}));
  EXPECT_EQ(ById(TestEventId(1), true), (std::vector<EvFilter*>{bothDpc}));
  EvEnableDisableFilterSet(nullptr, enable.get());
  EXPECT_TRUE(ById(TestEventId(1)).empty());
}

TEST_F(FilterRegistryTest, EnableDisableSet_NeedsNoMemory) {
  EvFilter* dpc = MakeFilter(TestEventId(1), EvFilterDispatchLevel);
  EvFilter* passive = MakeFilter(TestEventId(1));
  ScopedFilterSet set;
  EvAddToFilterSet(set.get(), dpc);
  EvAddToFilterSet(set.get(), passive);
  oxm::SetLookasideDepthLimit(0);
  oxm::FailAllocationsAtRate(1.0, 1, "ox");
  EvEnableDisableFilterSet(set.get(), nullptr);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(ById(TestEventId(1)).size(), 2u);
  oxm::FailAllocationsAtRate(1.0, 1, "ox");
  EvEnableDisableFilterSet(nullptr, set.get());
  oxm::ClearAllocationFailures();
  EXPECT_TRUE(ById(TestEventId(1)).empty());
}

std::atomic<ULONG64> gTicks{1000};
ULONG64 TickingClock() { return gTicks.fetch_add(7); }

TEST_F(FilterRegistryTest, Timing_FilteringIsMeasuredOnceMeasuringIsOn) {
  EvEnableFilter(MakeFilter(TestEventId(1, 1)));
  Event phase3(0x10, 1, 0, 3);
  ScopedFilterSet set;
  // The clock ticks on every reading, so that each filtering takes time on the manual clock.
  TmngClockRoutine* clock = gTmngControl.ClockRoutine;
  gTmngControl.ClockRoutine = TickingClock;
  EvFilterEvent(phase3.block(), set.get());
  ULONG size = 0;
  ASSERT_EQ(TmngGetData(0, nullptr, &size), STATUS_DEVICE_NOT_READY);  // switches measuring on
  EvFilterEvent(phase3.block(), set.get());
  EvFilterEventWithSet(phase3.block(), set.get());
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  EvFilterEventAtDpcLevel(phase3.block(), set.get());
  KeLowerIrql(irql);
  gTmngControl.ClockRoutine = clock;
  // The samples are folded on the background queue 100 ms after the first. The timer's DPC queues
  // the drain, which may come after a marker queued now: markers go round until the pending list
  // is empty (every sample folded), which is the state the check needs.
  oxm::AdvanceClock(100 * oxm::kMillisecond);
  WqControlHandle handle;
  ASSERT_EQ(WqCreateControlHandle(&handle), STATUS_SUCCESS);
  WqWorkItem* marker = WqAllocateWorkItem();
  ASSERT_NE(marker, nullptr);
  while (TmngPendingListHead() != 0) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    ASSERT_EQ(WqQueueWorkItem(
                  marker, handle, [](WqWorkItem*, PVOID event) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); },
                  WqBackgroundQueue, &done),
              STATUS_SUCCESS);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  WqDestroyControlHandle(handle);
  WqFreeWorkItem(marker);
  TmngEntry entries[4];
  ASSERT_EQ(TmngGetData(sizeof(entries), entries, &size), STATUS_SUCCESS);
  ASSERT_EQ(size, sizeof(TmngEntry));
  // Phase 3 clears the identifier's phase bit; kind 8 sits above the identifier.
  EXPECT_EQ(entries[0].Key, (8ULL << 32) | TestEventId(1, 0));
  EXPECT_EQ(entries[0].Count, 3u);
  EXPECT_EQ(entries[0].Minimum, 7u);
}

}  // namespace
}  // namespace oxtest
