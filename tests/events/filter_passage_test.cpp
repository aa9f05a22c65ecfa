// Passages: event processing holds the filters it found without references, and a filter whose
// last reference goes during an event is destroyed only after every event in flight then ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "delivery_fixture.h"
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
    EXPECT_FALSE(EvReferenceObjectSafe(indication->Filter));
    return STATUS_SUCCESS;
  });
  Event event;
  Process(event);
  EXPECT_EQ(retiredInside, 1u);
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

}  // namespace
}  // namespace oxtest
