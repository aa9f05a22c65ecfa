// Events filtered on many threads while filters are enabled, disabled and replaced on others: no
// lookup or dynamic set copy shows a filter whose disable (or replacement) had returned before the
// lookup began, and every result is in priority order.
#include <atomic>
#include <thread>

#include "filter_fixture.h"

namespace oxtest {
namespace {

#if defined(OX_TSAN)
constexpr int kWriterRounds = 300;
#else
constexpr int kWriterRounds = 3000;
#endif
constexpr int kReaders = 4;
constexpr ULONG kParam = 500;

// A filter and its version: even while it is disabled and no change is under way, odd from just
// before it may be enabled until its disable has returned.
struct Tracked {
  EvFilter* filter = nullptr;
  std::atomic<uint32_t> version{0};
};

class FilterRegistryConcurrency : public FilterTest {
 protected:
  static constexpr int kToggled = 6;
  Tracked tracked_[kToggled + 2];  // the last two take turns through replacement

  Tracked* Find(EvFilter* filter) {
    for (Tracked& t : tracked_)
      if (t.filter == filter) return &t;
    return nullptr;
  }
  void Snapshot(uint32_t* versions) {
    for (size_t i = 0; i < std::size(tracked_); ++i) versions[i] = tracked_[i].version.load(std::memory_order_seq_cst);
  }
  // The members of a result must be filters of the event that were not stably disabled across the
  // lookup, in priority order.
  void CheckResult(EvFilterSet* set, const uint32_t* before, std::atomic<int>* faults) {
    uint32_t after[std::size(tracked_)];
    Snapshot(after);
    ULONG64 previous = ~0ULL;
    for (EvFilter* filter : Members(set)) {
      Tracked* t = Find(filter);
      if (t == nullptr) {
        ++*faults;
        continue;
      }
      size_t i = static_cast<size_t>(t - tracked_);
      if (before[i] == after[i] && before[i] % 2 == 0) ++*faults;
      if (EvGetPriorityFilter(filter) > previous) ++*faults;
      previous = EvGetPriorityFilter(filter);
    }
    EvClearFilterSet(set);
  }
};

TEST_F(FilterRegistryConcurrency, FilteringWhileEnablingDisablingAndReplacing) {
  for (int i = 0; i < kToggled + 2; ++i) {
    ULONG flags = (i % 2 == 0) ? EvFilterDispatchLevel : 0;
    tracked_[i].filter = MakeFilter(TestEventId(1), Predicates().Add(kParam, 2, 0, U32(1)), flags, static_cast<ULONG>(i % 3));
  }
  // The replacement pair starts with its first member enabled.
  tracked_[kToggled].version = 1;
  EvEnableFilter(tracked_[kToggled].filter);

  EvDynamicFilterSet* passive;
  EvDynamicFilterSet* dpc;
  ASSERT_EQ(EvCreateDynamicFilterSet(TestEventId(1), nullptr, 0, &passive), STATUS_SUCCESS);
  ASSERT_EQ(EvCreateDynamicDpcFilterSet(TestEventId(1), nullptr, 0, &dpc), STATUS_SUCCESS);

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::atomic<long> lookups{0};

  auto toggler = [&](int first) {
    ScopedFilterSet pair;
    for (int round = 0; round < kWriterRounds; ++round) {
      for (int i = first; i < kToggled; i += 2) {
        Tracked& t = tracked_[i];
        if (round % 4 == 3) {
          // Enable and disable through the set operation now and then.
          t.version.fetch_add(1);
          EvAddToFilterSet(pair.get(), t.filter);
          EvEnableDisableFilterSet(pair.get(), nullptr);
          EvEnableDisableFilterSet(nullptr, pair.get());
          EvClearFilterSet(pair.get());
          t.version.fetch_add(1);
          continue;
        }
        t.version.fetch_add(1);
        EvEnableFilter(t.filter);
        std::this_thread::yield();
        EvDisableFilter(t.filter);
        t.version.fetch_add(1);
      }
    }
  };
  auto replacer = [&] {
    for (int round = 0; round < kWriterRounds; ++round) {
      Tracked& from = tracked_[kToggled + round % 2];
      Tracked& to = tracked_[kToggled + (round + 1) % 2];
      to.version.fetch_add(1);
      EXPECT_EQ(EvReplaceFilter(from.filter, to.filter), STATUS_SUCCESS);
      from.version.fetch_add(1);
    }
  };
  auto reader = [&](int index) {
    Event event(0x10, 1);
    event.Param(kParam, U32(1));
    const EvEventParams* block = event.block();
    ScopedFilterSet set;
    uint32_t before[std::size(tracked_)];
    while (!done.load()) {
      Snapshot(before);
      switch (index % 4) {
        case 0:
          EvFilterEvent(block, set.get());
          break;
        case 1: {
          KIRQL irql;
          KeRaiseIrql(DISPATCH_LEVEL, &irql);
          EvFilterEventAtDpcLevel(block, set.get());
          KeLowerIrql(irql);
          break;
        }
        case 2:
          EvCloneDynamicFilterSet(passive, set.get());
          break;
        default: {
          KIRQL irql;
          KeRaiseIrql(DISPATCH_LEVEL, &irql);
          EvCloneDynamicDpcFilterSet(dpc, set.get());
          KeLowerIrql(irql);
          break;
        }
      }
      CheckResult(set.get(), before, &faults);
      lookups.fetch_add(1, std::memory_order_relaxed);
    }
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader, i);
  std::thread first(toggler, 0), second(toggler, 1), third(replacer);
  first.join();
  second.join();
  third.join();
  done = true;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  // Only the last replacement's filter is still enabled, and the dynamic sets agree.
  ScopedFilterSet set;
  EvCloneDynamicFilterSet(passive, set.get());
  EXPECT_EQ(set.members(), (std::vector<EvFilter*>{tracked_[kToggled + kWriterRounds % 2].filter}));
  EvDeleteDynamicFilterSet(passive);
  EvDeleteDynamicDpcFilterSet(dpc);
}

}  // namespace
}  // namespace oxtest
