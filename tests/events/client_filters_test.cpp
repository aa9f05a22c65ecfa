// Clients: their filters (registration, ids, replacement, permanent filters, enabling), suspension
// and resumption, queue settings, destruction with its watchdog, and the power-state callback.
#include <oxkrnl/machine.h>

#include <atomic>
#include <thread>

#include "delivery_fixture.h"

namespace oxtest {
namespace {

class ClientFiltersTest : public DeliveryTest {
 protected:
  // A filter of the client, not registered; the test owns the reference.
  EvFilter* NewFilter(EvClient* client, ULONG eventId = TestEventId(1), ULONG flags = 0) {
    EvFilter* filter = nullptr;
    EXPECT_EQ(EvCreateFilter(client, eventId, flags, 0, 0, &filter), STATUS_SUCCESS);
    return filter;
  }
  bool Matches(ULONG eventId) {
    ScopedFilterSet set;
    EvFilterByEventId(eventId, set.get());
    return !set.members().empty();
  }
};

class ClientConcurrencyTest : public ClientFiltersTest {};

const GUID kPermanentId = {0x0A0B0C0D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

TEST_F(ClientFiltersTest, RegisterFilter_IdsGrowAndAreNeverReused) {
  EvClient* client = MakeClient(7);
  EvFilter* a = NewFilter(client);
  EvFilter* b = NewFilter(client);
  EvFilter* c = NewFilter(client);
  ASSERT_EQ(EvRegisterFilterClient(client, a), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterFilterClient(client, b), STATUS_SUCCESS);
  EXPECT_EQ(EvRegisterFilterClient(client, b), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(EvUnregisterFilterClient(client, a), STATUS_SUCCESS);
  EXPECT_EQ(EvUnregisterFilterClient(client, a), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(EvRegisterFilterClient(client, c), STATUS_SUCCESS);
  EXPECT_EQ(EvGetIdFilter(a), 1u);
  EXPECT_EQ(EvGetIdFilter(b), 2u);
  EXPECT_EQ(EvGetIdFilter(c), 3u);
  EXPECT_NE(EvGetFlagsFilter(b) & EvFilterRegistered, 0u);
  EXPECT_EQ(EvGetFlagsFilter(a) & EvFilterRegistered, 0u);

  EvFilter* opened = nullptr;
  ASSERT_EQ(EvOpenFilterClient(client, 3, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, c);
  EvDereferenceObject(opened);
  EXPECT_EQ(EvOpenFilterClient(client, 1, &opened), STATUS_NOT_FOUND);

  // A clone carries its original's id: it can be registered only while no filter has that id.
  EvFilter* clone = nullptr;
  ASSERT_EQ(EvCloneFilter(b, &clone), STATUS_SUCCESS);
  EXPECT_EQ(EvRegisterFilterClient(client, clone), STATUS_NOT_FOUND);
  for (EvFilter* filter : {a, b, c, clone}) EvDereferenceObject(filter);
}

TEST_F(ClientFiltersTest, FiltersOfAnotherClient_AreRefused) {
  EvClient* client = MakeClient(7);
  EvClient* other = MakeClient(8);
  EvFilter* foreign = NewFilter(other);
  EXPECT_EQ(EvRegisterFilterClient(client, foreign), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvEnableFilterClient(client, foreign), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(Matches(TestEventId(1)));
  ASSERT_EQ(EvRegisterFilterClient(other, foreign), STATUS_SUCCESS);
  ASSERT_EQ(EvEnableFilterClient(other, foreign), STATUS_SUCCESS);
  EXPECT_EQ(EvDisableFilterClient(client, foreign), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Matches(TestEventId(1)));
  EXPECT_EQ(EvUnregisterFilterClient(client, foreign), STATUS_UNSUCCESSFUL);

  ScopedFilterSet set, empty;
  ASSERT_EQ(EvAddToFilterSet(set.get(), foreign), STATUS_SUCCESS);
  EXPECT_EQ(EvEnableDisableFilterSetClient(client, empty.get(), set.get()), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Matches(TestEventId(1)));
  EvDereferenceObject(foreign);
}

// A filter whose registration a connection's teardown undid cannot be enabled afterwards: it
// would sit enabled in the registry with no list to disable it, and the client's destruction and
// the module's stop would wait for it for ever.
TEST_F(ClientFiltersTest, EnableAfterTeardownUnregistered_IsRefused) {
  EvClient* client = MakeClient(7);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  EvFilter* one = NewFilter(client);
  EvFilter* inSet = NewFilter(client);
  EvFilter* never = NewFilter(client);
  ASSERT_EQ(EvRegisterFilterClient(client, one), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterFilterClient(client, inSet), STATUS_SUCCESS);
  EvTeardownConnection(connection->get());
  ASSERT_EQ(EvGetFlagsFilter(one) & EvFilterRegistered, 0u);

  EXPECT_EQ(EvEnableFilterClient(client, one), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EvEnableFilterClient(client, never), STATUS_UNSUCCESSFUL);
  ScopedFilterSet set, empty;
  ASSERT_EQ(EvAddToFilterSet(set.get(), inSet), STATUS_SUCCESS);
  EXPECT_EQ(EvEnableDisableFilterSetClient(client, set.get(), empty.get()), STATUS_UNSUCCESSFUL);
  for (EvFilter* filter : {one, inSet, never}) {
    EXPECT_EQ(EvGetFlagsFilter(filter) & EvFilterEnabled, 0u);
    EvDisableFilter(filter);  // so that the teardown of a failing run does not wait for ever
  }
  EXPECT_FALSE(Matches(TestEventId(1)));
  ASSERT_EQ(EvSuspendClient(client), STATUS_SUCCESS);
  EXPECT_EQ(EvEnableFilterClient(client, one), STATUS_UNSUCCESSFUL) << "nor marked to be enabled on resume";
  EXPECT_EQ(EvGetFlagsFilter(one) & EvFilterEnableOnResume, 0u);
  for (EvFilter* filter : {one, inSet, never}) EvDereferenceObject(filter);
}

TEST_F(ClientFiltersTest, Replacement_SwapsTheCloneInOrRefusesWhatItCannotSwap) {
  EvClient* client = MakeClient(7);
  EvClient* other = MakeClient(8);
  EvFilter* original = NewFilter(client, TestEventId(1), EvFilterNotify);
  ASSERT_EQ(EvRegisterFilterClient(client, original), STATUS_SUCCESS);
  ASSERT_EQ(EvEnableFilterClient(client, original), STATUS_SUCCESS);
  EvFilter* clone = nullptr;
  ASSERT_EQ(EvCloneFilter(original, &clone), STATUS_SUCCESS);

  EvFilter* foreign = NewFilter(other);
  // A clone of a filter that is no longer registered: no registered filter has its id.
  EvFilter* gone = NewFilter(client, TestEventId(2));
  ASSERT_EQ(EvRegisterFilterClient(client, gone), STATUS_SUCCESS);
  EvFilter* orphan = nullptr;
  ASSERT_EQ(EvCloneFilter(gone, &orphan), STATUS_SUCCESS);
  ASSERT_EQ(EvUnregisterFilterClient(client, gone), STATUS_SUCCESS);
  // A clone already in the registry.
  EvFilter* enabledClone = nullptr;
  ASSERT_EQ(EvCloneFilter(original, &enabledClone), STATUS_SUCCESS);
  EvEnableFilter(enabledClone);

  struct Case {
    const char* name;
    EvFilter* filter;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"the registered filter itself", original, STATUS_INVALID_PARAMETER},
      {"a filter of another client", foreign, STATUS_INVALID_PARAMETER},
      {"no registered filter with the id", orphan, STATUS_NOT_FOUND},
      {"an enabled filter", enabledClone, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(EvRegisterReplacementFilterClient(client, c.filter), c.expected) << c.name;
  EXPECT_EQ(EvGetFlagsFilter(original) & (EvFilterRegistered | EvFilterEnabled), EvFilterRegistered | EvFilterEnabled);
  EvDisableFilter(enabledClone);

  ASSERT_EQ(EvRegisterReplacementFilterClient(client, clone), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsFilter(original) & (EvFilterRegistered | EvFilterEnabled), 0u);
  EXPECT_EQ(EvGetFlagsFilter(clone) & (EvFilterRegistered | EvFilterEnabled), EvFilterRegistered | EvFilterEnabled);
  ScopedFilterSet set;
  EvFilterByEventId(TestEventId(1), set.get());
  EXPECT_EQ(set.members(), std::vector<EvFilter*>{clone});
  EvFilter* opened = nullptr;
  ASSERT_EQ(EvOpenFilterClient(client, EvGetIdFilter(original), &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, clone);
  EvDereferenceObject(opened);
  for (EvFilter* filter : {original, clone, foreign, gone, orphan, enabledClone}) EvDereferenceObject(filter);
}

TEST_F(ClientFiltersTest, PermanentFilters_NeedARegisteredClientAndAreCounted) {
  EvClient* unregistered = MakeClient(0);
  EvFilter* permanent = NewFilter(unregistered);
  ASSERT_EQ(EvAttachPermanentIdFilter(permanent, &kPermanentId), STATUS_SUCCESS);
  EXPECT_EQ(EvRegisterFilterClient(unregistered, permanent), STATUS_INVALID_PARAMETER);
  EvDereferenceObject(permanent);

  EvClient* client = MakeClient(7);
  EvFilter* first = NewFilter(client);
  EvFilter* second = NewFilter(client);
  EvFilter* plain = NewFilter(client);
  for (EvFilter* filter : {first, second}) ASSERT_EQ(EvAttachPermanentIdFilter(filter, &kPermanentId), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterFilterClient(client, plain), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsClient(client) & EvClientHasPermanentFilters, 0u);
  ASSERT_EQ(EvRegisterFilterClient(client, first), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterFilterClient(client, second), STATUS_SUCCESS);
  EXPECT_NE(EvGetFlagsClient(client) & EvClientHasPermanentFilters, 0u);

  EvFilter* opened = nullptr;
  ASSERT_EQ(EvOpenPermanentFilterClient(client, &kPermanentId, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, first);
  EvDereferenceObject(opened);

  ASSERT_EQ(EvUnregisterNonPermanentFiltersClient(client), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsFilter(plain) & EvFilterRegistered, 0u);
  ASSERT_EQ(EvUnregisterFilterClient(client, first), STATUS_SUCCESS);
  EXPECT_NE(EvGetFlagsClient(client) & EvClientHasPermanentFilters, 0u);
  ASSERT_EQ(EvUnregisterPermanentFiltersClient(client), STATUS_SUCCESS);
  EXPECT_EQ(EvGetFlagsClient(client) & EvClientHasPermanentFilters, 0u);
  EXPECT_EQ(EvOpenPermanentFilterClient(client, &kPermanentId, &opened), STATUS_NOT_FOUND);
  for (EvFilter* filter : {first, second, plain}) EvDereferenceObject(filter);
}

TEST_F(ClientFiltersTest, Suspension_TurnsFiltersOffAndBackOn) {
  EvClient* client = MakeClient(7);
  EvFilter* enabled = AddFilter(client, TestEventId(1), 0);
  EvFilter* disabled = NewFilter(client, TestEventId(2));
  ASSERT_EQ(EvRegisterFilterClient(client, disabled), STATUS_SUCCESS);
  EvDereferenceObject(disabled);

  ASSERT_EQ(EvSuspendClient(client), STATUS_SUCCESS);
  EXPECT_EQ(EvSuspendClient(client), STATUS_UNSUCCESSFUL);
  EXPECT_NE(EvGetFlagsClient(client) & EvClientSuspended, 0u);
  EXPECT_FALSE(Matches(TestEventId(1)));
  EXPECT_NE(EvGetFlagsFilter(enabled) & EvFilterEnableOnResume, 0u);
  // While suspended, enabling only marks the filter for the resumption.
  ASSERT_EQ(EvEnableFilterClient(client, disabled), STATUS_SUCCESS);
  EXPECT_FALSE(Matches(TestEventId(2)));
  ASSERT_EQ(EvDisableFilterClient(client, enabled), STATUS_SUCCESS);

  ASSERT_EQ(EvResumeClient(client), STATUS_SUCCESS);
  EXPECT_EQ(EvResumeClient(client), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Matches(TestEventId(2)));
  EXPECT_FALSE(Matches(TestEventId(1)));
  EXPECT_EQ(EvGetFlagsFilter(disabled) & EvFilterEnableOnResume, 0u);

  // A client created suspended starts so.
  EvClient* suspended = MakeClient(8, 0, nullptr, nullptr, EvClientSuspended);
  EXPECT_EQ(EvSuspendClient(suspended), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EvResumeClient(suspended), STATUS_SUCCESS);
}

TEST_F(ClientFiltersTest, SuspensionWithoutMemory_FailsAndChangesNothing) {
  oxm::SetLookasideDepthLimit(0);
  EvClient* client = MakeClient(7);
  EvFilter* filter = AddFilter(client, TestEventId(1), 0);
  oxm::FailAllocationsWithTag("oxfr");
  EXPECT_EQ(EvSuspendClient(client), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(EvGetFlagsClient(client) & EvClientSuspended, 0u);
  EXPECT_TRUE(Matches(TestEventId(1)));
  EXPECT_EQ(EvGetFlagsFilter(filter) & EvFilterEnableOnResume, 0u);

  ASSERT_EQ(EvSuspendClient(client), STATUS_SUCCESS);
  oxm::FailAllocationsWithTag("oxfr");
  EXPECT_EQ(EvResumeClient(client), STATUS_INSUFFICIENT_RESOURCES);
  oxm::ClearAllocationFailures();
  EXPECT_NE(EvGetFlagsClient(client) & EvClientSuspended, 0u);
  EXPECT_FALSE(Matches(TestEventId(1)));
  ASSERT_EQ(EvResumeClient(client), STATUS_SUCCESS);
  EXPECT_TRUE(Matches(TestEventId(1)));
}

TEST_F(ClientFiltersTest, QueueSettings_AreCheckedAndStored) {
  EvClient* client = MakeClient(7);
  EXPECT_EQ(EvGetMaxQueueDepthClient(client), 0u);
  EXPECT_EQ(EvSetMaxQueueDepthClient(client, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvSetMaxQueueDepthClient(client, 12), STATUS_SUCCESS);
  EXPECT_EQ(EvGetMaxQueueDepthClient(client), 12u);
  EXPECT_EQ(EvSetOfflineQueueTimeoutClient(client, -1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EvSetOfflineQueueTimeoutClient(client, oxm::kSecond), STATUS_SUCCESS);
  EXPECT_EQ(EvGetOfflineQueueTimeoutClient(client), oxm::kSecond);

  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeOff);
  EvSetOfflineReadyStatusClient(client, 0);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeQueueing);
  EvSetOfflineLogStatusClient(client, 1);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeQueueing);
  EvSetOfflineReadyStatusClient(client, 1);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeReady);
  EvSetOfflineLogStatusClient(client, 0);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeOff);
  EvSetOfflineLogModeClient(client, 7);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), 7u);

  EvUpdateOfflineLogFlagsClient(client, 0xF0 | EvOfflineDropNewest, 0);
  EvUpdateOfflineLogFlagsClient(client, EvOfflineDetachToOff, 0x30);
  EXPECT_EQ(EvGetOfflineLogFlagsClient(client), 0xC0u | EvOfflineDropNewest | EvOfflineDetachToOff);

  EXPECT_EQ(EvFlushQueueClient(client), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(EvGetEventsLostClient(client), 0u);
}

// Dropping the last reference of a client whose filter is held elsewhere waits for that
// reference; the watchdog sends the modern-application termination once, after 10 seconds.
TEST_F(ClientConcurrencyTest, DestroyWaitsForAHeldFilterAndTheWatchdogFiresOnce) {
  EvClient* client = nullptr;
  ASSERT_EQ(EvCreateExClient(0, 0, &client), STATUS_SUCCESS);
  EvFilter* held = NewFilter(client);
  ASSERT_EQ(EvRegisterFilterClient(client, held), STATUS_SUCCESS);
  oxm::ClearModernAppTerminationCalls();

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    EvDereferenceObject(client);
    destroyed = true;
  });
  // The destruction waits for the filter (its watchdog armed) once the client refuses new filters.
  EvFilter* clone = nullptr;
  while (EvCloneFilter(held, &clone) == STATUS_SUCCESS) {
    EvDereferenceObject(clone);
    std::this_thread::yield();
  }
  oxm::AdvanceClock(9 * oxm::kSecond);
  oxm::WaitForSystemWorkIdle();
  EXPECT_TRUE(oxm::ModernAppTerminationCalls().empty());
  oxm::AdvanceClock(oxm::kSecond);
  oxm::WaitForSystemWorkIdle();
  EXPECT_EQ(oxm::ModernAppTerminationCalls().size(), 1u);
  oxm::AdvanceClock(30 * oxm::kSecond);
  oxm::WaitForSystemWorkIdle();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(EvGetFlagsFilter(held) & (EvFilterRegistered | EvFilterEnabled), 0u);
  EvDereferenceObject(held);
  destroyer.join();
  EXPECT_TRUE(destroyed);
  auto calls = oxm::ModernAppTerminationCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments[0] | calls[0].arguments[1] | calls[0].arguments[2], 0u);
  EXPECT_EQ(calls[0].irql, PASSIVE_LEVEL);
}

TEST_F(ClientFiltersTest, PowerStateCallback_IsRegisteredWhileTheModuleRuns) {
  EXPECT_EQ(oxm::CallbackRegistrationCount(u"\\Callback\\PowerState"), 1u);
  EvClient* client = nullptr;
  ASSERT_EQ(EvCreateExClient(0, 0, &client), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterClient(client, 7), STATUS_SUCCESS);
  EvDereferenceObject(client);  // the global list keeps it
  // Before sleeping, every registered client's queue is saved through a referenced snapshot.
  oxm::PrepareForSleep();
  oxm::ResumeFromSleep();
  EvClient* found = nullptr;
  ASSERT_EQ(EvOpenClient(7, &found), STATUS_SUCCESS);
  EvDereferenceObject(found);
  StopLibrary();  // the module's stop releases the registered client
  EXPECT_EQ(oxm::CallbackRegistrationCount(u"\\Callback\\PowerState"), 0u);
}

}  // namespace
}  // namespace oxtest
