// Client queues: the offline modes, the depth limit with its two drop policies and the count of
// lost events, the offline time-out on the manual clock, and queued filter indications that are
// self-contained copies of their events.
#include <oxkrnl/machine.h>

#include "delivery_fixture.h"
#include "events/delivery/client.h"
#include "events/delivery/client_queue.h"

namespace oxtest {
namespace {

class ClientQueueTest : public DeliveryTest {
 protected:
  // A client whose one filter queues its events offline, in mode 1 with the depth given.
  EvClient* MakeQueueingClient(ULONG id, ULONG depth, ULONG offlineFlags = 0, ULONG filterFlags = 0) {
    EvClient* client = MakeClient(id);
    AddFilter(client, TestEventId(1), EvFilterNotify | EvFilterOfflineQueueing | filterFlags);
    if (depth != 0) EvSetMaxQueueDepthClient(client, depth);
    EvUpdateOfflineLogFlagsClient(client, offlineFlags, 0);
    EvSetOfflineLogModeClient(client, EvOfflineModeQueueing);
    return client;
  }
  // Sends events numbered first..last (parameter 600 holds the number).
  void SendNumbered(ULONG first, ULONG last) {
    for (ULONG n = first; n <= last; ++n) {
      Event event(0x10, 1);
      event.Param(600, U32(n));
      verdicts_.push_back(Process(event));
      results_.push_back(resultFlags_);
    }
  }
  // Takes the queue: the numbers of the queued events, oldest first, and the events lost.
  std::pair<std::vector<ULONG>, ULONG> Take(EvClient* client) {
    EvOfflineQueue queue;
    EXPECT_EQ(EvGetOfflineQueueClient(client, &queue), STATUS_SUCCESS);
    std::vector<ULONG> numbers;
    for (PLIST_ENTRY e = queue.Events.Flink; e != &queue.Events; e = e->Flink) {
      EvEventParams* copy = EvGetEventQueuedFilterIndication(CONTAINING_RECORD(e, EvQueuedFilterIndicationRef, Link)->Indication);
      ULONG n = 0;
      std::memcpy(&n, reinterpret_cast<uint8_t*>(EvGetFirstEventParam(copy)) + 12, 4);
      numbers.push_back(n);
    }
    EvClearQueuedFilterIndicationSet(&queue.Events);
    EXPECT_TRUE(IsListEmpty(&queue.Events));
    return {numbers, queue.EventsLost};
  }
  std::vector<ULONG> verdicts_;
  std::vector<ULONG> results_;
};

TEST_F(ClientQueueTest, FullQueue_DropsTheOldestOrRefusesTheNewest) {
  struct Case {
    const char* name;
    ULONG offlineFlags;
    std::vector<ULONG> kept;
    ULONG fourthResult;
  };
  const Case cases[] = {
      {"drop oldest", 0, {2, 3, 4}, EvResultOffline},
      {"drop newest", EvOfflineDropNewest, {1, 2, 3}, EvResultError},
  };
  ULONG id = 10;
  for (const Case& c : cases) {
    EvClient* client = MakeQueueingClient(++id, 3, c.offlineFlags);
    verdicts_.clear();
    results_.clear();
    SendNumbered(1, 4);
    EXPECT_EQ(results_[0], EvResultOffline) << c.name;
    EXPECT_EQ(results_[3], c.fourthResult) << c.name;
    EXPECT_EQ(verdicts_[3] & EvVerdictError, (c.fourthResult & EvResultError) != 0 ? EvVerdictError : 0u) << c.name;
    auto [kept, lost] = Take(client);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(lost, 1u) << c.name;
    // Taking resets the count of lost events.
    EXPECT_EQ(Take(client), std::make_pair(std::vector<ULONG>{}, 0u)) << c.name;
    EvUnregisterAllFiltersClient(client);
  }
}

TEST_F(ClientQueueTest, DepthNeverSet_RefusesEveryEventWithoutCountingLosses) {
  EvClient* client = MakeQueueingClient(7, 0);
  SendNumbered(1, 2);
  EXPECT_EQ(results_, (std::vector<ULONG>{EvResultError, EvResultError}));
  EXPECT_EQ(Take(client), std::make_pair(std::vector<ULONG>{}, 0u));
}

TEST_F(ClientQueueTest, CopyWithoutMemory_IsAnErrorAndNoLoss) {
  oxm::SetLookasideDepthLimit(0);
  EvClient* client = MakeQueueingClient(7, 4);
  oxm::FailAllocationsWithTag("oxfq");
  SendNumbered(1, 1);
  oxm::ClearAllocationFailures();
  EXPECT_EQ(results_[0], EvResultError);
  EXPECT_EQ(Take(client), std::make_pair(std::vector<ULONG>{}, 0u));
}

TEST_F(ClientQueueTest, Modes_DecideBetweenQueueLiveDeliveryAndDrop) {
  EvClient* client = MakeQueueingClient(7, 4);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  // Attaching leaves mode 1: the events still go into the queue.
  SendNumbered(1, 1);
  EXPECT_EQ(results_.back(), EvResultOffline);
  EXPECT_TRUE(connection->deliveries().empty());
  // The consumer collects the queue and switches to ready: live delivery.
  EXPECT_EQ(Take(client).first, std::vector<ULONG>{1});
  EvSetOfflineReadyStatusClient(client, 1);
  SendNumbered(2, 2);
  EXPECT_EQ(results_.back(), EvResultDelivered);
  EXPECT_EQ(connection->deliveries().size(), 1u);
  // Mode 0 without a connection drops the event, reporting it offline.
  ASSERT_EQ(EvUnregisterClientConnection(connection->get(), client), STATUS_SUCCESS);
  EvSetOfflineLogModeClient(client, EvOfflineModeOff);
  AddFilter(client, TestEventId(1), EvFilterNotify | EvFilterOfflineQueueing);  // the detach dropped the first
  SendNumbered(3, 3);
  EXPECT_EQ(results_.back(), EvResultOffline);
  EXPECT_EQ(Take(client).first, std::vector<ULONG>{});
}

TEST_F(ClientQueueTest, Detach_StartsQueueingAndTheTimeOutEndsIt) {
  struct Case {
    const char* name;
    LONG64 timeout;
    ULONG offlineFlags;
    ULONG modeAfterDetach;
    ULONG modeAfterTwoSeconds;
  };
  const Case cases[] = {
      {"no time-out keeps queueing", 0, 0, EvOfflineModeQueueing, EvOfflineModeQueueing},
      {"one second ends queueing", oxm::kSecond, 0, EvOfflineModeQueueing, EvOfflineModeOff},
      {"flag 0x1 goes straight to off", oxm::kSecond, EvOfflineDetachToOff, EvOfflineModeOff, EvOfflineModeOff},
  };
  ULONG id = 20;
  for (const Case& c : cases) {
    EvClient* client = MakeClient(++id);
    EvFilter* permanent = nullptr;
    ASSERT_EQ(EvCreateFilter(client, TestEventId(1), EvFilterNotify | EvFilterOfflineQueueing, 0, 0, &permanent),
              STATUS_SUCCESS);
    const GUID permanentId = {id, 0, 0, {}};
    EvAttachPermanentIdFilter(permanent, &permanentId);
    ASSERT_EQ(EvRegisterFilterClient(client, permanent), STATUS_SUCCESS);
    ASSERT_EQ(EvEnableFilterClient(client, permanent), STATUS_SUCCESS);
    EvDereferenceObject(permanent);
    EvSetMaxQueueDepthClient(client, 4);
    EvSetOfflineQueueTimeoutClient(client, c.timeout);
    EvUpdateOfflineLogFlagsClient(client, c.offlineFlags, 0);
    ScriptedConnection* connection = MakeConnection();
    Attach(connection, client);
    EvSetOfflineReadyStatusClient(client, 1);
    ASSERT_EQ(EvUnregisterClientConnection(connection->get(), client), STATUS_SUCCESS);
    EXPECT_EQ(EvGetOfflineLogModeClient(client), c.modeAfterDetach) << c.name;
    SendNumbered(1, 1);
    oxm::AdvanceClock(2 * oxm::kSecond);
    EXPECT_EQ(EvGetOfflineLogModeClient(client), c.modeAfterTwoSeconds) << c.name;
    // Events queued before the time-out stay.
    std::vector<ULONG> expected;
    if (c.modeAfterDetach == EvOfflineModeQueueing) expected.push_back(1);
    EXPECT_EQ(Take(client).first, expected) << c.name;
  }
}

TEST_F(ClientQueueTest, AttachAndUnregister_CancelTheOfflineTimer) {
  EvClient* client = MakeQueueingClient(7, 4);
  EvSetOfflineQueueTimeoutClient(client, oxm::kSecond);
  ScriptedConnection* first = MakeConnection();
  ScriptedConnection* second = MakeConnection();
  Attach(first, client);
  ASSERT_EQ(EvUnregisterClientConnection(first->get(), client), STATUS_SUCCESS);
  Attach(second, client);
  oxm::AdvanceClock(2 * oxm::kSecond);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeQueueing);
  ASSERT_EQ(EvUnregisterClientConnection(second->get(), client), STATUS_SUCCESS);
  ASSERT_EQ(EvUnregisterClient(client), STATUS_SUCCESS);
  oxm::AdvanceClock(2 * oxm::kSecond);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeQueueing);
}

// A time-out whose DPC runs only after the timer was cancelled (it was already queued when a
// detach and EvUnregisterClient raced) leaves the mode alone; a time-out that nothing cancelled
// still ends queueing.
TEST_F(ClientQueueTest, TimeOutCancelledBeforeItsDpcRuns_LeavesQueueing) {
  EvClient* client = MakeQueueingClient(7, 4);
  EvSetOfflineQueueTimeoutClient(client, oxm::kSecond);
  ScriptedConnection* connection = MakeConnection();
  Attach(connection, client);
  ASSERT_EQ(EvUnregisterClientConnection(connection->get(), client), STATUS_SUCCESS);
  ASSERT_EQ(EvUnregisterClient(client), STATUS_SUCCESS);
  // The DPC of an expiry that the cancel came too late to stop, as it runs afterwards.
  EvClientQueue* queue = EvGetQueueClient(client);
  oxm::RunAtIrql(DISPATCH_LEVEL,
                 [&] { queue->OfflineDpc.DeferredRoutine(&queue->OfflineDpc, queue, nullptr, nullptr); });
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeQueueing);
  oxm::AdvanceClock(2 * oxm::kSecond);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeQueueing);

  // Armed again by a detach and left alone, the time-out ends queueing.
  ASSERT_EQ(EvRegisterClient(client, 7), STATUS_SUCCESS);
  Attach(connection, client);
  ASSERT_EQ(EvUnregisterClientConnection(connection->get(), client), STATUS_SUCCESS);
  oxm::AdvanceClock(2 * oxm::kSecond);
  EXPECT_EQ(EvGetOfflineLogModeClient(client), EvOfflineModeOff);
}

TEST_F(ClientQueueTest, QueuedCopy_OutlivesItsSourceAndReleasesWhatItHolds) {
  Event event(0x10, 1);
  event.Param(601, Text(u"abc")).Param(602, U32(9));
  std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                             reinterpret_cast<const uint8_t*>(event.block()) + BlockSize(event.block()));
  std::vector<uint8_t> matched;
  EvEventParam header = {4, 602, 2};
  matched.insert(matched.end(), reinterpret_cast<uint8_t*>(&header), reinterpret_cast<uint8_t*>(&header) + 12);
  for (uint8_t b : U32(9)) matched.push_back(b);

  oxm::SetLookasideDepthLimit(0);
  auto live = [] { return oxm::LiveAllocations("oxsr") + oxm::LiveAllocations("oxbr") + oxm::LiveAllocations("oxxv"); };
  const uint64_t before = live();
  UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Device\\HarddiskVolume2\\a.exe");
  OxStringRef* imagePath;
  ASSERT_EQ(OxAllocateStringRef(&path, PagedPool, &imagePath), STATUS_SUCCESS);
  OxBufferRef* privileges;
  ASSERT_EQ(OxAllocateBufferRef("p", 1, NonPagedPoolNx, &privileges), STATUS_SUCCESS);
  EvExVerdictEntry entry = {8, 3};
  EvExVerdict* exVerdict;
  ASSERT_EQ(EvCreateExVerdict(&entry, sizeof(entry), 0, &exVerdict), STATUS_SUCCESS);

  auto indication = std::make_unique<EvFilterIndication>();
  *indication = EvFilterIndication{};
  indication->ClientId = 7;
  indication->Verdict = 0x4;
  indication->MatchedParameters = reinterpret_cast<EvEventParam*>(matched.data());
  indication->MatchedParameterCount = 1;
  indication->ExVerdict = exVerdict;
  EvExtendedInfo info{};
  info.SequenceNumber = 5;
  info.ImagePath = imagePath;
  info.Privileges = privileges;
  EvQueuedFilterIndicationRef* ref =
      EvAllocateQueuedFilterIndicationRef(reinterpret_cast<EvEventParams*>(block.data()), &info, indication.get());
  ASSERT_NE(ref, nullptr);
  // The sources go; the copy holds references of its own.
  std::vector<uint8_t> original = block;
  std::fill(block.begin(), block.end(), 0xCC);
  std::fill(matched.begin(), matched.end(), 0xCC);
  indication.reset();
  OxDereferenceStringRef(imagePath);
  OxDereferenceBufferRef(privileges);
  EvDereferenceObject(exVerdict);

  EvQueuedFilterIndication* queued = ref->Indication;
  EvEventParams* copy = EvGetEventQueuedFilterIndication(queued);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(copy), reinterpret_cast<uint8_t*>(copy) + original.size()),
            original);
  EvFilterIndication* copied = EvGetFilterIndicationQueuedFilterIndication(queued);
  EXPECT_EQ(copied->Filter, nullptr);
  EXPECT_EQ(copied->ClientId, 7u);
  ASSERT_EQ(copied->MatchedParameterCount, 1u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(copied->MatchedParameters), reinterpret_cast<uint8_t*>(copy) + original.size());
  EvEventParam matchedHeader;
  std::memcpy(&matchedHeader, copied->MatchedParameters, sizeof(matchedHeader));
  EXPECT_EQ(matchedHeader.Id, 602u);
  EXPECT_NE(EvLookupEntryExVerdict(copied->ExVerdict, 3), nullptr);
  EvExtendedInfo* copiedInfo = EvGetExtendedInfoQueuedFilterIndication(queued);
  EXPECT_EQ(copiedInfo->SequenceNumber, 5u);
  EXPECT_EQ(OxGetStringRef(copiedInfo->ImagePath)->Length, path.Length);

  // The last reference releases the copied extended verdict, image path and privileges.
  EXPECT_EQ(live(), before + 3);
  EvReleaseQueuedFilterIndicationRef(ref);
  EXPECT_EQ(live(), before);
  EXPECT_EQ(oxm::LiveAllocations("oxfq"), 0u);
}

TEST_F(ClientQueueTest, QueuedCopy_OfABlockWhoseSizesOverflowIsRefused) {
  // One parameter claims nearly 4 GiB: its size would wrap a 32-bit sum to a few bytes.
  std::vector<uint8_t> block(sizeof(EvEventParams) + 12, 0);
  auto* header = reinterpret_cast<EvEventParams*>(block.data());
  header->ParameterCount = 1;
  header->ProcessId = 100;
  EvEventParam param = {0xFFFFFFF8u, 1, 0};
  std::memcpy(block.data() + sizeof(EvEventParams), &param, sizeof(param));
  EvFilterIndication indication{};
  EvExtendedInfo info{};
  EXPECT_EQ(EvAllocateQueuedFilterIndicationRef(header, &info, &indication), nullptr);
  EXPECT_EQ(oxm::LiveAllocations("oxfq"), 0u);
}

// A copy made at PASSIVE_LEVEL has paged data; dropping it as the oldest entry at DISPATCH_LEVEL
// must leave its destruction to a later time at PASSIVE_LEVEL.
TEST_F(ClientQueueTest, OldestDroppedAtDispatchLevel_IsDestroyedLater) {
  EvClient* client = MakeQueueingClient(7, 1, 0, EvFilterDispatchLevel);
  SendNumbered(1, 1);
  Event event(0x10, 1);
  event.Param(600, U32(2));
  std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                             reinterpret_cast<const uint8_t*>(event.block()) + BlockSize(event.block()));
  ULONG result = 0;
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
    EvProcessEventEx4AtDpcLevel(reinterpret_cast<EvEventParams*>(block.data()), nullptr, nullptr, 0, &result, nullptr);
  });
  EXPECT_EQ(result, EvResultOffline);
  oxm::WaitForSystemWorkIdle();
  EXPECT_EQ(Take(client), std::make_pair(std::vector<ULONG>{2}, 1u));
}

}  // namespace
}  // namespace oxtest
