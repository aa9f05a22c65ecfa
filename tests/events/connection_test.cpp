// Connections: opening and running down, the attachment of clients with the ids a connection
// gives, detaching, and the teardown that keeps registered clients with permanent filters.
#include <oxkrnl/machine.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "delivery_fixture.h"
#include "events/delivery/connection.h"

namespace oxtest {
namespace {

class ConnectionTest : public DeliveryTest {
 protected:
  EvFilter* AddPermanentFilter(EvClient* client, ULONG flags) {
    EvFilter* filter = nullptr;
    EXPECT_EQ(EvCreateFilter(client, TestEventId(1), flags, 0, 0, &filter), STATUS_SUCCESS);
    const GUID permanentId = {EvGetIdClient(client), 0x1, 0x2, {}};
    EXPECT_EQ(EvAttachPermanentIdFilter(filter, &permanentId), STATUS_SUCCESS);
    EXPECT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
    EXPECT_EQ(EvEnableFilterClient(client, filter), STATUS_SUCCESS);
    EvDereferenceObject(filter);
    return filter;
  }
  ULONG Send() {
    Event event(0x10, 1);
    return Process(event);
  }
};

// Real threads; the concurrency suites also run under ThreadSanitizer.
class ConnectionConcurrencyTest : public ConnectionTest {};

TEST_F(ConnectionTest, NewConnection_DeliversNothingUntilReinitialized) {
  EvClient* live = MakeClient(7);
  AddFilter(live, TestEventId(1), EvFilterNotify);
  EvClient* queueing = MakeClient(8);
  AddFilter(queueing, TestEventId(1), EvFilterNotify | EvFilterOfflineQueueing);
  EvSetMaxQueueDepthClient(queueing, 4);
  EvSetOfflineLogModeClient(queueing, EvOfflineModeQueueing);
  ScriptedConnection* connection = MakeConnection(0, false);
  Attach(connection, live);
  Attach(connection, queueing);

  Send();
  EXPECT_EQ(resultFlags_, EvResultOffline);
  EXPECT_TRUE(connection->deliveries().empty());
  EvOfflineQueue queue;
  EvGetOfflineQueueClient(queueing, &queue);
  EXPECT_FALSE(IsListEmpty(&queue.Events));
  EvClearQueuedFilterIndicationSet(&queue.Events);

  EvReinitializeConnection(connection->get());
  Send();
  EXPECT_EQ(connection->deliveries().size(), 1u);
  EvRundownConnection(connection->get());
  Send();
  EXPECT_EQ(connection->deliveries().size(), 1u);
  EvReinitializeConnection(connection->get());
  Send();
  EXPECT_EQ(connection->deliveries().size(), 2u);
}

TEST_F(ConnectionTest, NullCallback_IsADeliveryThatAnswersNothing) {
  EvClient* client = MakeClient(7);
  AddFilter(client, TestEventId(1), EvFilterSynchronous);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  EXPECT_EQ(EvSetupConnectionProperty(connection->get(), nullptr, 0), nullptr);
  EXPECT_EQ(Send(), EvVerdictNone);
  EXPECT_EQ(resultFlags_, EvResultDelivered | EvResultDeliveredSynchronously);
}

TEST_F(ConnectionTest, AttachingAClientWithoutIdentity_GivesItTheNextConnectionId) {
  EvClient* anonymous = MakeClient(0);
  EvClient* second = MakeClient(0);
  EvClient* registered = MakeClient(7);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, anonymous);
  Attach(connection, registered);
  Attach(connection, second);
  EXPECT_EQ(EvGetIdClient(anonymous), 0x09000001u);
  EXPECT_EQ(EvGetIdClient(second), 0x09000002u);
  EXPECT_EQ(EvGetIdClient(registered), 7u);
  EXPECT_EQ(EvGetFlagsClient(anonymous) & (EvClientAttached | EvClientRegistered), EvClientAttached);

  EvClient* found = nullptr;
  ASSERT_EQ(EvOpenClientConnection(connection->get(), 0x09000001, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, anonymous);
  EvDereferenceObject(found);
  EXPECT_EQ(EvOpenClientConnection(connection->get(), 0x09000009, &found), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EvOpenClient(0x09000001, &found), STATUS_NOT_FOUND);
}

TEST_F(ConnectionTest, AttachAndDetach_RefuseClientsOfOtherConnections) {
  EvClient* client = MakeClient(7);
  AddFilter(client, TestEventId(1), EvFilterNotify);
  ScriptedConnection* first = MakeConnection();
  ScriptedConnection* second = MakeConnection();
  Attach(first, client);
  EXPECT_EQ(EvRegisterClientConnection(first->get(), client), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EvRegisterClientConnection(second->get(), client), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EvUnregisterClientConnection(second->get(), client), STATUS_UNSUCCESSFUL);
  Send();
  EXPECT_EQ(first->deliveries().size(), 1u);

  // Detaching unregisters the non-permanent filters and sends the queue offline.
  ASSERT_EQ(EvUnregisterClientConnection(first->get(), client), STATUS_SUCCESS);
  EXPECT_EQ(EvUnregisterClientConnection(first->get(), client), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EvGetFlagsClient(client) & EvClientAttached, 0u);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeQueueing);
  EvFilter* filter = nullptr;
  EXPECT_EQ(EvOpenFilterClient(client, 1, &filter), STATUS_NOT_FOUND);
  Attach(second, client);
}

TEST_F(ConnectionTest, TwoAttachedClientsWithOneIdentity_AreDetachedEachByItself) {
  // The first leaves the global list but stays attached; the second takes its identity.
  EvClient* first = MakeClient(7);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, first);
  ASSERT_EQ(EvUnregisterClient(first), STATUS_SUCCESS);
  EvClient* second = MakeClient(7);
  Attach(connection, second);
  ASSERT_EQ(EvUnregisterClientConnection(connection->get(), second), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsClient(second) & EvClientAttached, 0u);
  EXPECT_NE(EvGetFlagsClient(first) & EvClientAttached, 0u);
  ASSERT_EQ(EvUnregisterClientConnection(connection->get(), first), STATUS_SUCCESS);
}

TEST_F(ConnectionTest, Teardown_KeepsRegisteredClientsWithPermanentFiltersQueueing) {
  EvClient* keeper = MakeClient(7);
  EvFilter* permanent = AddPermanentFilter(keeper, EvFilterNotify | EvFilterOfflineQueueing);
  ULONG transientId = EvGetIdFilter(AddFilter(keeper, TestEventId(1), EvFilterNotify));
  EvSetMaxQueueDepthClient(keeper, 4);
  EvClient* plain = MakeClient(8);
  AddFilter(plain, TestEventId(1), EvFilterNotify);
  EvClient* anonymous = MakeClient(0);
  auto* connection = new ScriptedConnection();
  for (EvClient* client : {keeper, plain, anonymous}) ASSERT_EQ(EvRegisterClientConnection(connection->get(), client), STATUS_SUCCESS);
  EvSetOfflineReadyStatusClient(keeper, 1);

  EvTeardownConnection(connection->get());
  EvClient* found = nullptr;
  ASSERT_EQ(EvOpenClient(7, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, keeper);
  EvDereferenceObject(found);
  EXPECT_EQ(EvOpenClient(8, &found), STATUS_NOT_FOUND);
  EXPECT_NE(EvGetFlagsFilter(permanent) & EvFilterRegistered, 0u);
  EvFilter* opened = nullptr;
  EXPECT_EQ(EvOpenFilterClient(keeper, transientId, &opened), STATUS_NOT_FOUND);
  EXPECT_EQ(EvGetOfflineLogModeClient(keeper), EvOfflineModeQueueing);
  for (EvClient* client : {keeper, plain, anonymous}) EXPECT_EQ(EvGetFlagsClient(client) & EvClientAttached, 0u);

  // The kept client goes on queueing its events.
  Send();
  EXPECT_EQ(resultFlags_, EvResultOffline);
  EvOfflineQueue queue;
  EvGetOfflineQueueClient(keeper, &queue);
  EXPECT_FALSE(IsListEmpty(&queue.Events));
  EvClearQueuedFilterIndicationSet(&queue.Events);
  delete connection;
}

TEST_F(ConnectionTest, ReinitializingAnOpenConnection_LeavesDeliveriesInProgressHeld) {
  EvClient* client = MakeClient(7);
  AddFilter(client, TestEventId(1), EvFilterNotify);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  // From inside a delivery, which holds the run-down, the owner opens the open connection again.
  connection->answer([connection](EvFilterIndicationSet*, ULONG) {
    EvReinitializeConnection(connection->get());
    return STATUS_SUCCESS;
  });
  Send();
  EXPECT_EQ(connection->deliveries().size(), 1u);
  connection->answer(nullptr);
  Send();
  EXPECT_EQ(connection->deliveries().size(), 2u);
}

// A run-down waits for a delivery whose callback then reopens the connection: the reopening
// must neither wait for the run-down (which waits for it) nor undo it.
TEST_F(ConnectionConcurrencyTest, ReinitializeFromADeliveryThatARundownWaitsFor_ReturnsAndTheRundownEnds) {
  EvClient* client = MakeClient(7);
  AddFilter(client, TestEventId(1), EvFilterNotify);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  std::atomic<bool> inside{false}, reopened{false};
  connection->answer([&](EvFilterIndicationSet*, ULONG) {
    inside = true;
    // Once the run-down has begun waiting, the run-down protection can no longer be taken.
    while (ExAcquireRundownProtectionCacheAware(connection->get()->Rundown)) {
      ExReleaseRundownProtectionCacheAware(connection->get()->Rundown);
      std::this_thread::yield();
    }
    // The reopening runs on a helper so that a failing run ends instead of hanging: this
    // delivery waits for it, as it would for its own call.
    std::thread reopen([&] {
      EvReinitializeConnection(connection->get());
      reopened = true;
    });
    for (int i = 0; i < 20000 && !reopened; i++) std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_TRUE(reopened) << "EvReinitializeConnection waited for the run-down that waits for this delivery";
    reopen.detach();
    return STATUS_SUCCESS;
  });
  std::thread delivery([&] { Send(); });
  while (!inside) std::this_thread::yield();
  EvRundownConnection(connection->get());
  delivery.join();
  while (!reopened) std::this_thread::yield();
  connection->answer(nullptr);
  size_t before = connection->calls();
  Send();
  EXPECT_EQ(connection->calls(), before) << "the connection stays run down";
  EvReinitializeConnection(connection->get());
  Send();
  EXPECT_EQ(connection->calls(), before + 1);
}

// Two run-downs at once: the second waits for the first and both return once the delivery ends.
TEST_F(ConnectionConcurrencyTest, TwoRundownsDuringADelivery_BothReturnAfterIt) {
  EvClient* client = MakeClient(7);
  AddFilter(client, TestEventId(1), EvFilterNotify);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  std::atomic<bool> inside{false}, delivered{false};
  connection->answer([&](EvFilterIndicationSet*, ULONG) {
    inside = true;
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    delivered = true;
    return STATUS_SUCCESS;
  });
  std::thread delivery([&] { Send(); });
  while (!inside) std::this_thread::yield();
  std::atomic<int> returned{0};
  std::vector<std::thread> rundowns;
  for (int i = 0; i < 2; i++) {
    rundowns.emplace_back([&] {
      EvRundownConnection(connection->get());
      if (!delivered) ADD_FAILURE() << "a run-down returned while the delivery ran";
      ++returned;
    });
  }
  while (ExAcquireRundownProtectionCacheAware(connection->get()->Rundown)) {
    ExReleaseRundownProtectionCacheAware(connection->get()->Rundown);
    std::this_thread::yield();
  }
  EXPECT_EQ(returned, 0);
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  for (auto& t : rundowns) t.join();
  delivery.join();
  EXPECT_EQ(returned, 2);
}

// Registration and an attachment of a new client race: whichever comes first, the client ends
// with its registered id, under which EvOpenClient finds it and no second client can register.
TEST_F(ConnectionConcurrencyTest, RegistrationRacingAnAttachment_KeepsTheRegisteredId) {
  ScriptedConnection* connection = MakeConnection();
  for (ULONG round = 0; round < 300; round++) {
    const ULONG id = 0x100 + round;
    EvClient* client = nullptr;
    ASSERT_EQ(EvCreateClient(0, 0, nullptr, nullptr, &client), STATUS_SUCCESS);
    std::atomic<int> ready{0};
    auto together = [&] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
    };
    std::thread registration([&] {
      together();
      EXPECT_EQ(EvRegisterClient(client, id), STATUS_SUCCESS);
    });
    std::thread attachment([&] {
      together();
      EXPECT_EQ(EvRegisterClientConnection(connection->get(), client), STATUS_SUCCESS);
    });
    registration.join();
    attachment.join();
    bool kept = EvGetIdClient(client) == id;
    EXPECT_TRUE(kept) << "round " << round << ": id " << std::hex << EvGetIdClient(client);
    EvClient* found = nullptr;
    EXPECT_EQ(EvOpenClient(id, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, client);
    if (found != nullptr) EvDereferenceObject(found);
    EXPECT_EQ(EvUnregisterClientConnection(connection->get(), client), STATUS_SUCCESS);
    EvUnregisterClient(client);
    EvDereferenceObject(client);
    if (!kept) break;
  }
}

TEST_F(ConnectionTest, ConnectionReleasedWithClientsAttached_DetachesThem) {
  EvClient* client = MakeClient(7);
  EvConnection* connection = nullptr;
  ASSERT_EQ(EvCreateConnection(nullptr, &connection), STATUS_SUCCESS);
  EvReinitializeConnection(connection);
  ASSERT_EQ(EvRegisterClientConnection(connection, client), STATUS_SUCCESS);
  EvDereferenceObject(connection);
  EXPECT_EQ(EvGetFlagsClient(client) & (EvClientAttached | EvClientRegistered), EvClientRegistered);
  AddFilter(client, TestEventId(1), EvFilterNotify);
  EXPECT_EQ(Send(), EvVerdictNone);  // the queue no longer points at the connection
  EXPECT_EQ(resultFlags_, 0u);
}

}  // namespace
}  // namespace oxtest
