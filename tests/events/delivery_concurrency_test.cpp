// Event delivery under threads: events processed on many threads, below and at DISPATCH_LEVEL,
// while connections are run down, torn down and opened again, clients are suspended and resumed,
// and clients come and go; nothing reaches a connection after its run-down returned, and the
// unload that follows leaves no allocation behind. Also the client module's stop, which waits for
// the last client.
#include <oxkrnl/machine.h>

#include <atomic>
#include <thread>
#include <vector>

#include "delivery_fixture.h"

namespace oxtest {
namespace {

class DeliveryConcurrencyTest : public DeliveryTest {};

constexpr ULONG kOperation = 1;

EvFilter* AddPermanent(EvClient* client, ULONG flags, ULONG salt) {
  EvFilter* filter = nullptr;
  EXPECT_EQ(EvCreateFilter(client, TestEventId(kOperation), flags, 0, 0, &filter), STATUS_SUCCESS);
  const GUID permanentId = {salt, 0x7, 0x7, {}};
  EvAttachPermanentIdFilter(filter, &permanentId);
  EXPECT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
  EXPECT_EQ(EvEnableFilterClient(client, filter), STATUS_SUCCESS);
  EvDereferenceObject(filter);
  return filter;
}

// A connection whose owner keeps its own record of when the connection is open: a delivery that
// starts while the owner considers it closed is a violation.
struct Guarded {
  ScriptedConnection* connection;
  std::atomic<bool> open{true};
  std::atomic<int> violations{0};
};

void Guard(Guarded* guarded, ULONG answer) {
  guarded->connection->record = false;
  guarded->connection->answer([guarded, answer](EvFilterIndicationSet* set, ULONG) {
    if (!guarded->open.load()) ++guarded->violations;
    for (PLIST_ENTRY e = set->Indications.Flink; e != &set->Indications; e = e->Flink) {
      CONTAINING_RECORD(e, EvFilterIndication, Link)->Verdict = answer;
    }
    return STATUS_SUCCESS;
  });
}

void Close(Guarded* guarded) {
  EvRundownConnection(guarded->connection->get());
  guarded->open = false;
}

void Open(Guarded* guarded) {
  guarded->open = true;
  EvReinitializeConnection(guarded->connection->get());
}

TEST_F(DeliveryConcurrencyTest, EventsWhileConnectionsCycleAndClientsChange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Client 7: synchronous and notify filters on a connection that is run down and opened again.
  EvClient* cycled = MakeClient(7, 3);
  AddFilter(cycled, TestEventId(kOperation), EvFilterSynchronous, 2);
  AddFilter(cycled, TestEventId(kOperation), EvFilterNotify | EvFilterDispatchLevel, 1);
  // Client 8: suspended and resumed, on its own connection.
  EvClient* suspended = MakeClient(8, 2);
  AddFilter(suspended, TestEventId(kOperation), EvFilterNotify | EvFilterDispatchLevel);
  // Client 9: permanent offline-queueing filters on a connection that is torn down and rebuilt.
  EvClient* torn = MakeClient(9, 1);
  AddPermanent(torn, EvFilterNotify | EvFilterOfflineQueueing | EvFilterDispatchLevel, 9);
  EvSetMaxQueueDepthClient(torn, 16);

  Guarded a{MakeConnection()}, b{MakeConnection()}, c{MakeConnection()};
  Guard(&a, 0x100);
  Guard(&b, 0x200 | EvVerdictAdvisory);
  Guard(&c, EvVerdictSkipClient);
  Attach(a.connection, cycled);
  Attach(b.connection, suspended);
  Attach(c.connection, torn);
  ScriptedConnection* churnConnection = MakeConnection();
  churnConnection->record = false;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> events{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      Event event(0x10, kOperation);
      event.Process(100 + i).Thread(200 + i);
      std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                                 reinterpret_cast<const uint8_t*>(event.block()) + sizeof(EvEventParams));
      auto* e = reinterpret_cast<EvEventParams*>(block.data());
      while (!stop) {
        ULONG result = 0;
        EvExVerdict* exVerdict = nullptr;
        if (i == 0) {
          oxm::RunAtIrql(DISPATCH_LEVEL, [&] { EvProcessEventEx4AtDpcLevel(e, nullptr, nullptr, 0, &result, &exVerdict); });
        } else {
          EvProcessEventEx4(e, nullptr, nullptr, 0, &result, &exVerdict);
        }
        if (exVerdict != nullptr) EvDereferenceObject(exVerdict);
        ++events;
      }
    });
  }
  // The owners of the connections and the clients.
  threads.emplace_back([&] {
    for (int round = 0; round < 1000; ++round) {
      Close(&a);
      Open(&a);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 1000; ++round) {
      ASSERT_EQ(EvSuspendClient(suspended), STATUS_SUCCESS);
      ASSERT_EQ(EvResumeClient(suspended), STATUS_SUCCESS);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 300; ++round) {
      EvTeardownConnection(c.connection->get());
      c.open = false;
      ASSERT_EQ(EvRegisterClientConnection(c.connection->get(), torn), STATUS_SUCCESS);
      EvSetOfflineReadyStatusClient(torn, round % 2);
      EvOfflineQueue queue;
      EvGetOfflineQueueClient(torn, &queue);
      EvClearQueuedFilterIndicationSet(&queue.Events);
      Open(&c);
    }
  });
  threads.emplace_back([&] {
    // Clients that come and go while events hold their filters.
    for (int round = 0; round < 300; ++round) {
      EvClient* client = nullptr;
      ASSERT_EQ(EvCreateExClient(0, 5, &client), STATUS_SUCCESS);
      EvFilter* filter = nullptr;
      ASSERT_EQ(EvCreateFilter(client, TestEventId(kOperation), EvFilterNotify, 0, 0, &filter), STATUS_SUCCESS);
      ASSERT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
      ASSERT_EQ(EvEnableFilterClient(client, filter), STATUS_SUCCESS);
      EvDereferenceObject(filter);
      ASSERT_EQ(EvRegisterClientConnection(churnConnection->get(), client), STATUS_SUCCESS);
      ASSERT_EQ(EvUnregisterClientConnection(churnConnection->get(), client), STATUS_SUCCESS);
      EvUnregisterAllFiltersClient(client);
      EvDereferenceObject(client);
    }
  });
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 4; ++i) threads[i].join();

  EXPECT_GT(events.load(), 0u);
  EXPECT_GT(a.connection->calls() + b.connection->calls() + c.connection->calls(), 0u);
  EXPECT_EQ(a.violations.load(), 0);
  EXPECT_EQ(b.violations.load(), 0);
  EXPECT_EQ(c.violations.load(), 0);
  // The unload in the fixture's tear-down follows with deferred releases still pending.
}

// A filter enabled before its registration is delivered while the registration gives it its id:
// every indication carries 0 or that id, never a part of it (ThreadSanitizer checks the access).
TEST_F(DeliveryConcurrencyTest, FilterRegisteredWhileDelivered_IndicationsCarryZeroOrItsId) {
  EvClient* client = MakeClient(7);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  EvFilter* filter = nullptr;
  ASSERT_EQ(EvCreateFilter(client, TestEventId(kOperation), EvFilterNotify, 0, 0, &filter), STATUS_SUCCESS);
  EvEnableFilter(filter);
  std::atomic<bool> stop{false};
  std::thread deliveries([&] {
    while (!stop) {
      Event event(0x10, kOperation);
      Process(event);
    }
  });
  while (connection->calls() < 20) std::this_thread::yield();
  ASSERT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
  const ULONG id = EvGetIdFilter(filter);
  size_t seen = connection->calls();
  while (connection->calls() < seen + 20) std::this_thread::yield();
  stop = true;
  deliveries.join();
  bool sawId = false;
  for (const Delivery& delivery : connection->deliveries()) {
    for (const SeenIndication& indication : delivery.indications) {
      EXPECT_TRUE(indication.filterId == 0 || indication.filterId == id) << std::hex << indication.filterId;
      sawId = sawId || indication.filterId == id;
    }
  }
  EXPECT_TRUE(sawId);
  EvDereferenceObject(filter);
}

TEST_F(DeliveryConcurrencyTest, ClientModuleStopWaitsForTheLastClient) {
  EvClient* client = nullptr;
  ASSERT_EQ(EvCreateExClient(0, 0, &client), STATUS_SUCCESS);
  std::atomic<bool> stopped{false};
  std::thread unloader([&] {
    StopLibrary();
    stopped = true;
  });
  // The stop has reached the client module once new clients are refused.
  EvClient* refused = nullptr;
  while (EvCreateExClient(0, 0, &refused) == STATUS_SUCCESS) {
    EvDereferenceObject(refused);
    std::this_thread::yield();
  }
  for (int i = 0; i < 1000 && !stopped; ++i) std::this_thread::yield();
  EXPECT_FALSE(stopped);
  EvDereferenceObject(client);
  unloader.join();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace oxtest
