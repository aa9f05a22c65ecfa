// Dynamic filter sets: both kinds, following enable, disable and replace.
#include <oxkrnl/machine.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "events/filtering/dynamic_filter_set.h"
#include "events/filtering/filter_credit.h"
#include "events/filtering/filter_registry.h"
#include "filter_fixture.h"

namespace oxtest {
namespace {

constexpr ULONG kParam = 500;

ULONG ReferenceCount(PVOID object) { return static_cast<EvObjectHeader*>(object)->ReferenceCount; }
// The references held on a filter, not those banked in advance for registry lookups.
ULONG FilterReferences(EvFilter* filter) { return ReferenceCount(filter) - EvBankedCreditCount(filter); }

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
  // The cache's tag, read and rewritten under the set's lock as the library does (which half of
  // the lock the kind takes is beyond the thread-safety analysis).
  void SetReplacementCount(ULONG value) NO_THREAD_SAFETY_ANALYSIS {
    Lock();
    set->ReplacementCount = value;
    Unlock();
  }
  void SetRevision(LONG64 value) NO_THREAD_SAFETY_ANALYSIS {
    Lock();
    set->Revision = value;
    Unlock();
  }
  ULONG ReplacementCount() NO_THREAD_SAFETY_ANALYSIS {
    Lock();
    ULONG value = set->ReplacementCount;
    Unlock();
    return value;
  }
  void Lock() NO_THREAD_SAFETY_ANALYSIS {
    if (dpc) irql = ExAcquireSpinLockExclusive(&set->Lock.SpinLock);
    else FltAcquirePushLockExclusive(&set->Lock.PushLock);
  }
  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    if (dpc) ExReleaseSpinLockExclusive(&set->Lock.SpinLock, irql);
    else FltReleasePushLock(&set->Lock.PushLock);
  }
  KIRQL irql = PASSIVE_LEVEL;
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
  ULONG references = FilterReferences(first);
  EvDisableFilter(first);
  EXPECT_EQ(FilterReferences(first), references - 2);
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
  ULONG references = FilterReferences(old);
  ASSERT_EQ(EvReplaceFilter(old, replacement), STATUS_SUCCESS);
  EXPECT_EQ(FilterReferences(old), references - 2);
  EXPECT_EQ(dynamic.Clone(), (std::vector<EvFilter*>{replacement, other}));
}

// Clones the set on a thread of its own; a clone that does not end in about ten seconds is a
// failure, and Unstick then lets it end so that the test can finish.
std::vector<EvFilter*> CloneOrUnstick(DynamicSet* dynamic, const std::function<void()>& unstick) {
  std::atomic<bool> done{false};
  std::vector<EvFilter*> members;
  std::thread clone([&] {
    members = dynamic->Clone();
    done = true;
  });
  for (int i = 0; i < 10000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done) {
    ADD_FAILURE() << "the clone does not end";
    unstick();
  }
  clone.join();
  return members;
}

// The replacement count of a bucket is 32 bits and wraps: a cache built just before the wrap is
// still replaced by one built after it (here the cache's tag is made to read as the one before).
TEST_P(DynamicFilterSetTest, CacheBuiltBeforeTheReplacementCountWrapped_IsRebuilt) {
  DynamicSet dynamic(Dpc(), TestEventId(1));
  EvFilter* filter = MakeFilter(TestEventId(1), Flags());
  EvEnableFilter(filter);
  ASSERT_EQ(dynamic.Clone(), (std::vector<EvFilter*>{filter}));
  const ULONG replacements = EvGetFilterReplacementCountForEventId(TestEventId(1));
  ASSERT_EQ(replacements, 0u) << "a new machine has replaced nothing: the count reads as wrapped";
  dynamic.SetReplacementCount(0xFFFFFFFF);
  EvFilter* second = MakeFilter(TestEventId(1), Flags(), 5);
  EvEnableFilter(second);
  dynamic.SetRevision(EvGetGlobalFilterSetRevisionForEventId(TestEventId(1)));
  EXPECT_EQ(CloneOrUnstick(&dynamic, [&] { dynamic.SetReplacementCount(replacements); }),
            (std::vector<EvFilter*>{second, filter}));
  EXPECT_EQ(dynamic.ReplacementCount(), replacements);
}

// A clone whose cache can never be brought to the registry's tag (here it claims a revision the
// registry has not reached) still ends, with the set as the registry holds it.
TEST_P(DynamicFilterSetTest, CacheThatCannotBeReplaced_StillGivesTheRegistrysSet) {
  DynamicSet dynamic(Dpc(), TestEventId(1));
  EvFilter* filter = MakeFilter(TestEventId(1), Flags());
  EvEnableFilter(filter);
  dynamic.SetRevision(EvGetGlobalFilterSetRevisionForEventId(TestEventId(1)) + 1000);
#ifndef NDEBUG
  LONG before = gEvDynamicCloneCounters.OwnBuilds;
#endif
  EXPECT_EQ(CloneOrUnstick(&dynamic, [&] { dynamic.SetRevision(0); }), (std::vector<EvFilter*>{filter}));
#ifndef NDEBUG
  EXPECT_EQ(gEvDynamicCloneCounters.OwnBuilds, before + 1);
#endif
}

// Real threads; the concurrency suites also run under ThreadSanitizer.
class DynamicFilterSetConcurrencyTest : public DynamicFilterSetTest {};

// While another thread keeps enabling and disabling a filter of the identifier, every clone ends
// after a bounded number of rebuilds, with the set of some instant: the steady filter always,
// the toggled one or not.
TEST_P(DynamicFilterSetConcurrencyTest, ClonesWhileAFilterKeepsChanging_EndAfterFewRebuilds) {
  DynamicSet dynamic(Dpc(), TestEventId(1));
  EvFilter* steady = MakeFilter(TestEventId(1), Flags(), 1);
  EvFilter* toggled = MakeFilter(TestEventId(1), Flags(), 2);
  EvEnableFilter(steady);
#ifndef NDEBUG
  InterlockedExchange(&gEvDynamicCloneCounters.MostRebuilds, 0);
#endif
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    while (!stop) {
      EvEnableFilter(toggled);
      EvDisableFilter(toggled);
    }
  });
  for (int i = 0; i < 2000; i++) {
    std::vector<EvFilter*> members = dynamic.Clone();
    bool whole = members == std::vector<EvFilter*>{steady} || members == std::vector<EvFilter*>{toggled, steady};
    if (!whole) {
      ADD_FAILURE() << "clone " << i << " holds " << members.size() << " filters";
      break;
    }
  }
  stop = true;
  changer.join();
#ifndef NDEBUG
  EXPECT_LE(gEvDynamicCloneCounters.MostRebuilds, 5);
#endif
}

INSTANTIATE_TEST_SUITE_P(BothKinds, DynamicFilterSetConcurrencyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Dpc" : "Passive"; });

TEST_F(FilterTest, DynamicSets_EnableDisableSetLeavesNoDisabledFilterInEitherKind) {
  DynamicSet passive(false, TestEventId(1));
  DynamicSet dpc(true, TestEventId(1));
  EvFilter* filter = MakeFilter(TestEventId(1), EvFilterDispatchLevel);
  EvEnableFilter(filter);
  EXPECT_EQ(passive.Clone().size(), 1u);
  EXPECT_EQ(dpc.Clone().size(), 1u);
  ULONG references = FilterReferences(filter);
  ScopedFilterSet set;
  EvAddToFilterSet(set.get(), filter);
  EvEnableDisableFilterSet(nullptr, set.get());
  EXPECT_EQ(FilterReferences(filter), references + 1 - 3);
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
