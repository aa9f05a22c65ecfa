// Passages: event processing holds the filters it found without references, and a filter whose
// last reference goes during an event is destroyed only after every event in flight then ended.
// Reference credits: references banked per processor for registry lookups all return to the
// count once the filter leaves the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "delivery_fixture.h"
#include "events/filtering/filter_credit.h"
#include "events/filtering/filter_passage.h"

namespace oxtest {
namespace {

// The identifier of a default Event.
ULONG EventIdOfDefaultEvent() { return EvMakeEventId(0x10, 1, 0, 0); }

// Polls until the condition holds or five seconds pass.
template <typename Condition>
bool Eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An object of the common header whose destruction is recorded.
struct Retiree {
  EvObjectHeader header;
  std::atomic<bool> reclaimed{false};
};

void ReclaimRetiree(PVOID object) { static_cast<Retiree*>(object)->reclaimed = true; }

void Retire(Retiree* retiree) {
  EvInitializeObjectHeader(&retiree->header, 0x6F78FFF0, ReclaimRetiree);
  retiree->header.ReferenceCount = 0;
  EvRetireAfterPassages(&retiree->header, ReclaimRetiree);
}

// A thread that stays inside a passage until released.
class HeldPassage {
 public:
  HeldPassage() {
    thread_ = std::thread([this] {
      ULONG passage = EvEnterFilterPassage();
      inside_ = true;
      while (!release_) std::this_thread::yield();
      EvLeaveFilterPassage(passage);
    });
    while (!inside_) std::this_thread::yield();
  }
  ~HeldPassage() { Release(); }
  void Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> release_{false};
};

using FilterPassageConcurrencyTest = DeliveryTest;

TEST_F(FilterPassageConcurrencyTest, RetiredObjectWaitsForThePassagesInFlightOnlyAndNewPassagesDoNotHoldItBack) {
  Retiree idle;
  Retire(&idle);
  EXPECT_TRUE(idle.reclaimed) << "nothing in flight: destroyed at once";

  HeldPassage held;
  // Short passages on other threads go on all along: they must neither free the object early
  // nor keep it from being freed once the held passage left.
  std::atomic<bool> stop{false};
  std::vector<std::thread> streams;
  for (int i = 0; i < 4; ++i) {
    streams.emplace_back([&stop] {
      while (!stop) EvLeaveFilterPassage(EvEnterFilterPassage());
    });
  }
  Retiree retirees[16];
  for (Retiree& retiree : retirees) Retire(&retiree);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (Retiree& retiree : retirees) EXPECT_FALSE(retiree.reclaimed) << "destroyed under a passage that could see it";
  EXPECT_EQ(EvRetiredObjectCount(), 16u);

  held.Release();
  EXPECT_TRUE(Eventually([&] { return EvRetiredObjectCount() == 0; }));
  for (Retiree& retiree : retirees) EXPECT_TRUE(retiree.reclaimed);
  stop = true;
  for (std::thread& stream : streams) stream.join();
}

TEST_F(FilterPassageConcurrencyTest, FilterReleasedInsideItsOwnDeliveryIsDestroyedAfterTheEvent) {
  EvClient* client = MakeClient(1);
  EvFilter* filter = AddFilter(client, EventIdOfDefaultEvent(), EvFilterNotify);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  ULONG flagsSeen = 0;
  ULONG retiredInside = 0;
  connection->answer([&](EvFilterIndicationSet* set, ULONG) {
    auto* indication = CONTAINING_RECORD(set->Indications.Flink, EvFilterIndication, Link);
    // The client's list held the last reference: the filter goes now, during its own event.
    EXPECT_EQ(EvUnregisterFilterClient(client, indication->Filter), STATUS_SUCCESS);
    retiredInside = EvRetiredObjectCount();
    flagsSeen = EvGetFlagsFilter(indication->Filter);  // still valid: the event's passage holds it
    return STATUS_SUCCESS;
  });
  Event event;
  Process(event);
  EXPECT_EQ(retiredInside, 1u) << "what the filter's release left waits for the event's passage";
  EXPECT_EQ(flagsSeen & (EvFilterEnabled | EvFilterRegistered), 0u);
  EXPECT_TRUE(Eventually([] { return EvRetiredObjectCount() == 0; }));
  EXPECT_FALSE(EvFilterPassagesInFlight());
  (void)filter;
}

// A client's last reference waits for its filters; a filter released while another thread's event
// holds it must keep that wait going until the event ends, and no longer.
TEST_F(FilterPassageConcurrencyTest, ClientTeardownWaitsForAnEventHoldingItsReleasedFilter) {
  EvClient* client = nullptr;
  ASSERT_EQ(EvCreateClient(0, 0, nullptr, nullptr, &client), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterClient(client, 7), STATUS_SUCCESS);
  EvFilter* filter = nullptr;
  ASSERT_EQ(EvCreateFilter(client, EventIdOfDefaultEvent(), EvFilterNotify, 0, 0, &filter), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
  ASSERT_EQ(EvEnableFilterClient(client, filter), STATUS_SUCCESS);
  EvDereferenceObject(filter);

  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  std::atomic<bool> delivering{false}, release{false};
  std::atomic<ULONG> filterIdInside{0};
  connection->answer([&](EvFilterIndicationSet* set, ULONG) {
    delivering = true;
    while (!release) std::this_thread::yield();
    auto* indication = CONTAINING_RECORD(set->Indications.Flink, EvFilterIndication, Link);
    filterIdInside = EvGetIdFilter(indication->Filter);
    return STATUS_SUCCESS;
  });
  std::thread eventThread([&] {
    Event event;
    Process(event);
  });
  while (!delivering) std::this_thread::yield();

  std::atomic<bool> tornDown{false};
  std::thread teardown([&] {
    EXPECT_EQ(EvUnregisterClientConnection(connection->get(), client), STATUS_SUCCESS);
    EvUnregisterAllFiltersClient(client);
    EvUnregisterClient(client);
    EvDereferenceObject(client);
    tornDown = true;
  });
  // The teardown has released the filter once what it left waits for the event; it must then stay
  // waiting while the event goes on.
  EXPECT_TRUE(Eventually([] { return EvRetiredObjectCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(tornDown) << "the client went while an event still held its filter";
  EXPECT_EQ(EvRetiredObjectCount(), 1u);

  release = true;
  eventThread.join();
  teardown.join();
  EXPECT_TRUE(tornDown);
  EXPECT_NE(filterIdInside.load(), 0u);
  EXPECT_EQ(EvRetiredObjectCount(), 0u);
}

// The library's stop destroys what is still retired, after the passages in flight end.
TEST_F(FilterPassageConcurrencyTest, StopWaitsForAPassageInFlightAndDestroysTheRetired) {
  auto held = std::make_unique<HeldPassage>();
  Retiree retiree;
  Retire(&retiree);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    StopLibrary();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(retiree.reclaimed);
  held->Release();
  stopper.join();
  EXPECT_TRUE(retiree.reclaimed);
}

ULONG ReferenceCount(EvFilter* filter) {
  return ReadULongAcquire(&reinterpret_cast<EvObjectHeader*>(filter)->ReferenceCount);
}
// The references held on the filter, without those banked in advance.
ULONG HeldReferences(EvFilter* filter) { return ReferenceCount(filter) - EvBankedCreditCount(filter); }

// Runs the work on a thread of its own, which the emulated kernel gives a processor of its own.
template <typename Work>
void OnNewThread(Work work) {
  std::thread thread(work);
  thread.join();
}

using FilterCreditConcurrencyTest = FilterTest;

TEST_F(FilterCreditConcurrencyTest, ReferencesBankedOnManyProcessorsAllReturnWhenTheFilterLeavesTheRegistry) {
  EvFilter* filter = MakeFilter(TestEventId(1));
  EvEnableFilter(filter);
  const ULONG base = HeldReferences(filter);  // the test's and the registry's
  EXPECT_EQ(base, 2u);

  // Ten sets taken on each of four threads, released on other threads than they came from.
  std::vector<std::unique_ptr<ScopedFilterSet>> sets;
  for (int i = 0; i < 40; ++i) sets.push_back(std::make_unique<ScopedFilterSet>());
  for (int t = 0; t < 4; ++t) {
    OnNewThread([&, t] {
      for (int i = 0; i < 10; ++i) EvFilterByEventId(TestEventId(1), sets[t * 10 + i]->get());
    });
  }
  EXPECT_EQ(HeldReferences(filter), base + 40);
  EXPECT_GT(EvBankedCreditCount(filter), 0u) << "lookups took banked references";
  OnNewThread([&] {
    for (int i = 0; i < 20; ++i) EvClearFilterSet(sets[i]->get());
  });
  EXPECT_EQ(HeldReferences(filter), base + 20);

  EvDisableFilter(filter);  // no passage in flight: the banks are emptied at once
  EXPECT_EQ(EvBankedCreditCount(filter), 0u);
  EXPECT_EQ(ReferenceCount(filter), base - 1 + 20);
  OnNewThread([&] {
    for (int i = 20; i < 40; ++i) EvClearFilterSet(sets[i]->get());
  });
  EXPECT_EQ(ReferenceCount(filter), base - 1);

  // Enabled again, the filter goes on without banks.
  EvEnableFilter(filter);
  EvFilterByEventId(TestEventId(1), sets[0]->get());
  EXPECT_EQ(EvBankedCreditCount(filter), 0u);
  EXPECT_EQ(ReferenceCount(filter), base + 1);
  EvClearFilterSet(sets[0]->get());
}

// The banks' stop hands over to releases while a passage that may be releasing into them is in
// flight: their emptying waits for it, and releases meanwhile go to the count.
TEST_F(FilterCreditConcurrencyTest, BanksAreEmptiedOnlyAfterThePassagesInFlightAtTheirStop) {
  EvFilter* filter = MakeFilter(TestEventId(1));
  EvEnableFilter(filter);
  ScopedFilterSet kept, released;
  EvFilterByEventId(TestEventId(1), kept.get());
  EvFilterByEventId(TestEventId(1), released.get());
  ULONG banked = EvBankedCreditCount(filter);
  ASSERT_GT(banked, 0u);

  auto held = std::make_unique<HeldPassage>();
  EvDisableFilter(filter);
  EXPECT_EQ(EvBankedCreditCount(filter), banked) << "emptied under a passage in flight";
  EXPECT_EQ(EvRetiredObjectCount(), 1u);
  ULONG count = ReferenceCount(filter);
  EvClearFilterSet(released.get());
  EXPECT_EQ(ReferenceCount(filter), count - 1) << "a release after the stop goes to the count";
  EXPECT_EQ(EvBankedCreditCount(filter), banked);

  held->Release();
  EXPECT_TRUE(Eventually([&] { return EvRetiredObjectCount() == 0; }));
  EXPECT_EQ(EvBankedCreditCount(filter), 0u);
  EXPECT_EQ(ReferenceCount(filter), 2u) << "the test's and the kept set's";
}

// Fresh filters enter the registry, are looked up from eight threads at once and leave it again,
// over and over: every banked reference returns to the filter's count.
TEST_F(FilterCreditConcurrencyTest, FreshFiltersComeAndGoWhileEightThreadsLookThemUp) {
  std::atomic<bool> done{false};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      Event event(0x10, 1);
      ScopedFilterSet set;
      while (!done) {
        if (t % 2 == 0) {
          EvFilterEvent(event.block(), set.get());
        } else {
          EvFilterByEventId(TestEventId(1), set.get());
        }
        found += static_cast<long>(set.members().size());
        EvClearFilterSet(set.get());
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    EvFilter* filter = MakeFilter(TestEventId(1), round % 2 == 0 ? EvFilterDispatchLevel : 0);
    EvEnableFilter(filter);
    std::this_thread::yield();
    EvDisableFilter(filter);
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(found.load(), 0) << "the readers never met a filter";
  EXPECT_TRUE(Eventually([] { return EvRetiredObjectCount() == 0; }));
  // Only the test's own reference is left on each: every banked one came back.
  for (EvFilter* filter : filters_) {
    EXPECT_EQ(ReferenceCount(filter), 1u);
    EXPECT_EQ(EvBankedCreditCount(filter), 0u);
  }
}

}  // namespace
}  // namespace oxtest
