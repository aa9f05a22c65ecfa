// The lock orders the library's headers state, as the lock-order validator learns them from the
// library's own calls, and the machine stopping when a caller takes one of them the other way.
#include <oxkrnl/machine_sync.h>

#include "delivery_fixture.h"
#include "events/delivery/client.h"
#include "events/delivery/connection.h"
#include "events/diagnostics.h"
#include "process/process_table.h"

namespace {

using oxtest::TestEventId;

class LockOrdersTest : public oxtest::DeliveryTest {
 protected:
  // A registered client with a DISPATCH_LEVEL filter, attached to a connection, and detached
  // again: the calls that take the connection's, the client's, its queue's and the registry's
  // locks nested.
  void TakeTheDocumentedPaths() {
    client_ = MakeClient(7);
    connection_ = MakeConnection();
    Attach(connection_, client_);
    AddFilter(client_, TestEventId(1), EvFilterDispatchLevel);
    ASSERT_EQ(EvUnregisterClientConnection(connection_->get(), client_), STATUS_SUCCESS);
    oxm::ProcessSpec process;
    process.imagePath = u"\\Device\\HarddiskVolume2\\Windows\\app.exe";
    oxm::CreateProcess(process);
  }

  EvClient* client_ = nullptr;
  oxtest::ScriptedConnection* connection_ = nullptr;
};

// The client list's lock and a client's filter lock are stated to come before a client's filter
// lock and a queue's spin lock; no call nests them today, so only the orders taken are listed.
TEST_F(LockOrdersTest, LibraryTakesItsLocksInTheStatedOrders) {
  TakeTheDocumentedPaths();
  PEX_PUSH_LOCK registryLock;
  PEX_SPIN_LOCK registryDpcLock;
  EvGetLocksFilterRegistry(&registryLock, &registryDpcLock);
  const void* connectionLock = &connection_->get()->Lock;
  const void* filterLock = &client_->FilterLock;
  const void* queueLock = &EvGetQueueClient(client_)->Lock;
  struct Order {
    const char* name;
    const void* first;
    const void* second;
  } orders[] = {
      {"registry push lock, then its spin lock", registryLock, registryDpcLock},
      {"connection, then a client's filter lock", connectionLock, filterLock},
      {"connection, then a client queue's spin lock", connectionLock, queueLock},
      {"client's filter lock, then the registry", filterLock, registryLock},
      {"Pst lock, then the process table's spin lock", &gPst.Lock, &gPst.ProcessTableLock},
  };
  for (const Order& order : orders) {
    EXPECT_TRUE(oxm::LockOrderKnown(order.first, order.second)) << order.name;
    EXPECT_FALSE(oxm::LockOrderKnown(order.second, order.first)) << order.name;
  }
}

// A caller that holds a client's filter lock and then attaches a client to a connection takes the
// connection's lock after the filter lock, against the order the detach took: the machine stops
// on that acquisition, though nothing waits.
TEST_F(LockOrdersTest, ReverseOrderThroughTheLibraryStopsTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      ([this]() NO_THREAD_SAFETY_ANALYSIS {
        TakeTheDocumentedPaths();
        EvClient* other = MakeClient(8);
        FltAcquirePushLockExclusive(&client_->FilterLock);
        EvRegisterClientConnection(connection_->get(), other);
      })(),
      "acquiring push lock initialised in EvCreateConnection.* while holding push lock initialised in "
      "EvCreateClient(.|\n)*first taken: .*EvCreateConnection.*acquired in EvUnregisterClientConnection(.|\n)*"
      "STOP 0x000000C4 \\(0x0000000000006001, .*FltAcquirePushLockExclusive");
}

}  // namespace
