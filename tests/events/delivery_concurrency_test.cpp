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
#include "ef.h"
#include "ox.h"
#include "pst.h"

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

// Eight threads deliver events of live processes that match notify filters asking for origin
// fields, while filters are enabled, disabled and destroyed, and processes start (some with
// HIPS privileges set) and exit, beside one process with an exclusion counter set. Every delivered
// indication is one of the client's, no event of the excluded process is delivered, and the
// unload afterwards finds nothing left.
TEST_F(DeliveryConcurrencyTest, EventPathStress_FiltersAndProcessesGoWhileEightThreadsDeliver) {
  EvClient* client = MakeClient(11, 1);
  ScriptedConnection* connection = MakeConnection();
  connection->record = false;
  constexpr ULONG kSlots = 8;
  struct Slot {
    std::atomic<ULONG> pid{0}, tid{0};
    std::atomic<bool> excluded{false};
  };
  Slot slots[kSlots];
  std::atomic<int> foreign{0}, excludedDelivered{0};
  std::atomic<uint64_t> indications{0};
  connection->answer([&](EvFilterIndicationSet* set, ULONG) {
    for (PLIST_ENTRY e = set->Indications.Flink; e != &set->Indications; e = e->Flink) {
      if (CONTAINING_RECORD(e, EvFilterIndication, Link)->ClientId != 11) ++foreign;
      ++indications;
    }
    return STATUS_SUCCESS;
  });
  Attach(connection, client);
  const ULONG origin = EvFilterNotify | EvFilterWantsProcessUid | EvFilterWantsThreadUid | EvFilterWantsImagePath;
  AddFilter(client, TestEventId(kOperation), origin, 1);  // one that stays

  const uint8_t privileges[12] = {1, 0, 0, 0, 5};
  auto start = [&](ULONG index, bool exclude, bool privileged) {
    oxm::ProcessResult process = oxm::CreateProcess({});
    ASSERT_EQ(process.status, STATUS_SUCCESS);
    if (exclude) ASSERT_EQ(EfAddProcessCounter(process.pid, 0), STATUS_SUCCESS);
    if (privileged) {
      PstProcess* record = nullptr;
      OxBufferRef* buffer = nullptr;
      ASSERT_EQ(PstLookupByPidProcess(process.pid, &record), STATUS_SUCCESS);
      ASSERT_EQ(OxAllocateBufferRef(privileges, sizeof(privileges), NonPagedPoolNx, &buffer), STATUS_SUCCESS);
      PstUpdateHipsPrivilegesProcess(record, buffer, nullptr);
      OxDereferenceBufferRef(buffer);
      PstDereferenceProcess(record);
    }
    slots[index].excluded = exclude;
    slots[index].tid = static_cast<ULONG>(process.initialTid);
    slots[index].pid = static_cast<ULONG>(process.pid);
  };
  for (ULONG i = 0; i < kSlots; ++i) start(i, i == 0, i % 2 == 1);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> events{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (uint64_t n = i; !stop; ++n) {
        Slot& slot = slots[n % kSlots];
        bool excluded = slot.excluded;
        ULONG pid = slot.pid, tid = slot.tid;
        Event event(0x10, kOperation);
        event.Process(pid).Thread(tid);
        std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                                   reinterpret_cast<const uint8_t*>(event.block()) + sizeof(EvEventParams));
        ULONG result = 0;
        EvExVerdict* exVerdict = nullptr;
        EvProcessEventEx4(reinterpret_cast<EvEventParams*>(block.data()), nullptr, nullptr, 0, &result, &exVerdict);
        if (exVerdict != nullptr) EvDereferenceObject(exVerdict);
        if (excluded && (result & EvResultDelivered) != 0) ++excludedDelivered;
        ++events;
      }
    });
  }
  std::thread filters([&] {
    for (int round = 0; round < 300; ++round) {
      EvFilter* filter = nullptr;
      ASSERT_EQ(EvCreateFilter(client, TestEventId(kOperation), origin, 0, round % 3, &filter), STATUS_SUCCESS);
      ASSERT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
      ASSERT_EQ(EvEnableFilterClient(client, filter), STATUS_SUCCESS);
      std::this_thread::yield();
      EvDisableFilterClient(client, filter);
      ASSERT_EQ(EvUnregisterFilterClient(client, filter), STATUS_SUCCESS);
      EvDereferenceObject(filter);
    }
  });
  std::thread processes([&] {
    for (ULONG round = 0; round < 200; ++round) {
      // Slot 0 keeps its excluded process for the whole run, so its id is never reused.
      ULONG index = 1 + round % (kSlots - 1);
      ULONG old = slots[index].pid;
      slots[index].pid = 0;
      oxm::ExitProcess(old);
      start(index, false, round % 2 == 0);
    }
  });
  filters.join();
  processes.join();
  stop = true;
  for (std::thread& t : threads) t.join();
  for (Slot& slot : slots) oxm::ExitProcess(slot.pid);

  EXPECT_GT(events.load(), 0u);
  EXPECT_GT(indications.load(), 0u);
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(excludedDelivered.load(), 0);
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
