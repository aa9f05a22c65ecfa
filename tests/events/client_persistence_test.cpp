// Client persistence across reboots on a file hive: saved clients with their permanent filters and
// queue settings, continuation chunks past 1 MiB, saved offline events, deletion, the records the
// restore skips, and that no failure of a save or of the restore loses the previous state.
#include <gtest/gtest.h>
#include <oxkrnl/machine.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ev.h"
#include "events/delivery/client.h"
#include "events/delivery/client_persistence.h"
#include "events/delivery/client_queue.h"
#include "frame/trace.h"
#include "filter_fixture.h"
#include "persistence_helpers.h"
#include "reboot_fixture.h"

namespace oxtest {
namespace {

const std::u16string kClientData = ParametersPath(u"ClientData");
const std::u16string kOfflineEvents = ParametersPath(u"OfflineEvents");
constexpr uint32_t kClientMagic = 0x5792DBEBu;
constexpr ULONG kLimit = 0x100000;
const ULONG kEventId = TestEventId(3);

class ClientPersistenceTest : public RebootTest {
 protected:
  void TearDown() override {
    ReleaseClients();
    RebootTest::TearDown();
  }
  void Reboot(const std::function<void()>& beforeStart = {}) {
    ReleaseClients();
    RebootTest::Reboot(beforeStart);
  }
  void ReleaseClients() {
    for (EvClient* client : held_) EvDereferenceObject(client);
    held_.clear();
  }

  // A client registered under TestGuid(n); the fixture drops its reference (the client stays
  // registered until the library stops).
  EvClient* MakeClient(uint32_t n, ULONG flags = 0, ULONG priority = 3) {
    EvClient* client = nullptr;
    EXPECT_EQ(EvCreateExClient(flags, priority, &client), STATUS_SUCCESS);
    GUID guid = TestGuid(n);
    EXPECT_EQ(EvRegisterExClient(client, &guid), STATUS_SUCCESS);
    held_.push_back(client);
    return client;
  }
  // A permanent filter (permanent id TestGuid(1000 + n)), registered and, when asked, enabled.
  EvFilter* AddPermanent(EvClient* client, uint32_t n, bool enable = true, const Predicates* predicates = nullptr,
                         ULONG flags = 0, bool permanent = true) {
    EvFilter* filter = nullptr;
    EXPECT_EQ(EvCreateFilter(client, kEventId, flags, 0, n, &filter), STATUS_SUCCESS);
    GUID id = TestGuid(1000 + n);
    if (permanent) EXPECT_EQ(EvAttachPermanentIdFilter(filter, &id), STATUS_SUCCESS);
    if (predicates != nullptr) {
      EXPECT_EQ(EvAttachPredicateFilter(filter, predicates->count(), predicates->data()), STATUS_SUCCESS);
    }
    EXPECT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
    if (enable) EvEnableFilterClient(client, filter);
    EvDereferenceObject(filter);
    return filter;
  }
  // A filter whose record is about extra + 120 bytes: one Equal predicate with extra constant bytes.
  EvFilter* AddSized(EvClient* client, uint32_t n, size_t extra) {
    Predicates predicates;
    predicates.Add(501, EvPredicateEqual, 0, Bytes(extra, static_cast<uint8_t>(n)));
    return AddPermanent(client, n, true, &predicates);
  }
  EvClient* Restored(uint32_t n) {
    GUID guid = TestGuid(n);
    EvClient* client = nullptr;
    if (!NT_SUCCESS(EvOpenExClient(&guid, &client))) return nullptr;
    held_.push_back(client);
    return client;
  }
  // The permanent ids of the client's filters, in list order, with their enabled bit.
  std::vector<std::pair<uint32_t, bool>> Filters(EvClient* client) {
    std::vector<std::pair<uint32_t, bool>> filters;
    for (ULONG id = 1; id < 100000; ++id) {
      EvFilter* filter = nullptr;
      if (!NT_SUCCESS(EvOpenFilterClient(client, id, &filter))) break;
      GUID guid{};
      EvGetPermanentIdFilter(filter, &guid);
      filters.push_back({guid.Data1 - TestGuid(1000).Data1, (EvGetFlagsFilter(filter) & EvFilterEnabled) != 0});
      EvDereferenceObject(filter);
    }
    return filters;
  }
  std::optional<RecordBytes> Record(uint32_t n) { return ReadValue(kClientData, GuidName(TestGuid(n))); }
  std::u16string Chunks(uint32_t n) { return kClientData + u"\\" + GuidName(TestGuid(n)); }
  uint32_t SavedFlags(uint32_t n) {
    auto record = Record(n);
    auto flags = record ? PropertiesWithId(*record, 2) : std::vector<RecordBytes>{};
    uint32_t value = 0xFFFFFFFF;
    if (flags.size() == 1 && flags[0].size() == 4) std::memcpy(&value, flags[0].data(), 4);
    return value;
  }

  std::vector<EvClient*> held_;
};

TEST_F(ClientPersistenceTest, WithoutPermanentFilters_IsSavedButNotRestored) {
  EvClient* client = MakeClient(1);
  AddPermanent(client, 1, true, nullptr, 0, /*permanent=*/false);
  EXPECT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  EXPECT_TRUE(Record(1).has_value());
  Reboot();
  EXPECT_EQ(Restored(1), nullptr);
  EXPECT_TRUE(Record(1).has_value()) << "the restore deletes no record";
}

TEST_F(ClientPersistenceTest, ThreePermanentOneDisabled_ComeBackInOrderTwoEnabled) {
  EvClient* client = MakeClient(2, /*flags=*/0x100, /*priority=*/9);
  AddPermanent(client, 1);
  AddPermanent(client, 2, /*enable=*/false);
  AddPermanent(client, 99, true, nullptr, 0, /*permanent=*/false);
  AddPermanent(client, 3);
  EXPECT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  Reboot();
  EvClient* restored = Restored(2);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(Filters(restored), (std::vector<std::pair<uint32_t, bool>>{{1, true}, {2, false}, {3, true}}));
  EXPECT_EQ(EvGetFlagsClient(restored), 0x100u | EvClientRegistered | EvClientHasPermanentFilters);
  EXPECT_EQ(EvGetPriorityClient(restored), 9u);
}

TEST_F(ClientPersistenceTest, SavedSuspended_RestoresSuspendedAndResumeEnablesTheEnabledOnes) {
  EvClient* client = MakeClient(3);
  AddPermanent(client, 1);
  AddPermanent(client, 2, /*enable=*/false);
  ASSERT_EQ(EvSuspendClient(client), STATUS_SUCCESS);
  EXPECT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  Reboot();
  EvClient* restored = Restored(3);
  ASSERT_NE(restored, nullptr);
  EXPECT_NE(EvGetFlagsClient(restored) & EvClientSuspended, 0u);
  EXPECT_EQ(Filters(restored), (std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, false}}));
  ASSERT_EQ(EvResumeClient(restored), STATUS_SUCCESS);
  EXPECT_EQ(Filters(restored), (std::vector<std::pair<uint32_t, bool>>{{1, true}, {2, false}}));
}

// A creator may give 0x10 itself; the saved word says whether this record's filters continue.
TEST_F(ClientPersistenceTest, CreatorsOwnContinuedBit_IsNotSavedOnAFittingRecord) {
  EvClient* client = MakeClient(4, EvClientFiltersContinued);
  AddPermanent(client, 1);
  EXPECT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  EXPECT_EQ(SavedFlags(4) & EvClientFiltersContinued, 0u);
  Reboot();
  EXPECT_NE(Restored(4), nullptr);
}

struct QueueCase {
  const char* name;
  ULONG depth;          // 0: never set
  LONG64 timeout;
  ULONG offlineFlags;
  ULONG mode;           // after the restore
  ULONG modeLater;      // after the time-out passed
};

class QueueSettingsTest : public ClientPersistenceTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueueSettingsTest, SettingsAndModeComeBack) {
  const QueueCase& c = GetParam();
  EvClient* client = MakeClient(5);
  AddPermanent(client, 1);
  if (c.depth != 0) EvSetMaxQueueDepthClient(client, c.depth);
  EvSetOfflineQueueTimeoutClient(client, c.timeout);
  EvUpdateOfflineLogFlagsClient(client, c.offlineFlags, 0);
  EvSetOfflineLogModeClient(client, EvOfflineModeReady);
  EXPECT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  Reboot();
  EvClient* restored = Restored(5);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(EvGetMaxQueueDepthClient(restored), c.depth);
  EXPECT_EQ(EvGetOfflineQueueTimeoutClient(restored), c.timeout);
  EXPECT_EQ(EvGetOfflineLogFlagsClient(restored), c.offlineFlags);
  EXPECT_EQ(EvGetOfflineLogModeClient(restored), c.mode);
  oxm::AdvanceClock(c.timeout + 1);
  EXPECT_EQ(EvGetOfflineLogModeClient(restored), c.modeLater);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueSettingsTest,
    ::testing::Values(QueueCase{"Queueing", 5, 0, 0, EvOfflineModeQueueing, EvOfflineModeQueueing},
                      QueueCase{"RestoreToOff", 5, 0, EvOfflineRestoreToOff | 0x100, EvOfflineModeOff, EvOfflineModeOff},
                      QueueCase{"TimerArmed", 3, 10000000, EvOfflineDropNewest, EvOfflineModeQueueing, EvOfflineModeOff},
                      QueueCase{"DepthNeverSet", 0, 0, 0, EvOfflineModeQueueing, EvOfflineModeQueueing}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

TEST_F(ClientPersistenceTest, FilterOnAPersistentCollection_IsRestoredAfterItsCollection) {
  EvCollection* collection = nullptr;
  ASSERT_EQ(EvCreateCollection(EvCollectionValue32, EvCollectionPersistent | EvCollectionPersistContent, &collection),
            STATUS_SUCCESS);
  GUID guid = TestGuid(77);
  ASSERT_EQ(EvRegisterCollection(collection, &guid), STATUS_SUCCESS);
  ULONG value = 42;
  EvAddItemCollection(collection, &value, sizeof(value));
  ASSERT_EQ(EvSaveCollection(collection), STATUS_SUCCESS);
  EvDereferenceObject(collection);

  EvClient* client = MakeClient(6);
  Predicates predicates;
  predicates.Add(501, EvPredicateInCollection, 0, Bytes(reinterpret_cast<uint8_t*>(&guid), reinterpret_cast<uint8_t*>(&guid) + 16));
  AddPermanent(client, 1, true, &predicates);
  EXPECT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  Reboot();
  EvClient* restored = Restored(6);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(Filters(restored), (std::vector<std::pair<uint32_t, bool>>{{1, true}}));
}

// A restore that leaves a saved collection or client out for lack of memory goes on with the rest
// and has its start step report the failure (a damaged record is skipped without one).
TEST_F(ClientPersistenceTest, RecordsLeftOutForLackOfMemory_FailTheirLoadingStep) {
  EvCollection* collection = nullptr;
  ASSERT_EQ(EvCreateCollection(EvCollectionValue32, EvCollectionPersistent | EvCollectionPersistContent, &collection),
            STATUS_SUCCESS);
  GUID guid = TestGuid(78);
  ASSERT_EQ(EvRegisterCollection(collection, &guid), STATUS_SUCCESS);
  ASSERT_EQ(EvSaveCollection(collection), STATUS_SUCCESS);
  EvDereferenceObject(collection);
  AddPermanent(MakeClient(8), 1);
  ASSERT_EQ(EvSaveClient(held_.back()), STATUS_SUCCESS);

  const uint64_t resources = static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES);
  struct Case {
    const char* tag;  // failing through the whole start
    std::vector<std::pair<uint64_t, uint64_t>> failedSteps;
  };
  for (const Case& c : {Case{"oxfa", {{25, resources}, {26, resources}}}, Case{"oxcl", {{26, resources}}}}) {
    SCOPED_TRACE(c.tag);
    Reboot([&] {
      oxm::EnableTrace(OxTraceControlGuid, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME);
      oxm::FailAllocationsWithTag(c.tag);
    });
    oxm::ClearAllocationFailures();
    std::vector<std::pair<uint64_t, uint64_t>> failed;
    for (const oxm::TraceRecord& record : oxm::TraceRecords()) {
      if (record.messageNumber != OxMsgPersistentLoadFailed || record.arguments.size() != 2) continue;
      uint32_t step = 0, status = 0;
      std::memcpy(&step, record.arguments[0].data(), 4);
      std::memcpy(&status, record.arguments[1].data(), 4);
      failed.emplace_back(step, status);
    }
    EXPECT_EQ(failed, c.failedSteps);
    EXPECT_TRUE(Record(8).has_value()) << "what was left out stays saved";
  }
}

// Filters whose saved form would not rebuild what they do fail the save; the saved state stays.
TEST_F(ClientPersistenceTest, UnsavableFilters_FailTheSaveAndKeepThePreviousRecord) {
  EvClient* client = MakeClient(7);
  AddPermanent(client, 1);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  auto previous = Record(7);

  EvCollection* local = nullptr;
  ASSERT_EQ(EvCreateCollection(EvCollectionValue32, 0, &local), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterCollectionClient(client, local), STATUS_SUCCESS);
  Predicates clientCollection;
  clientCollection.Add(501, EvPredicateInClientCollection, 0, U32(EvGetIdCollection(local)));
  EvFilter* withCollection = AddPermanent(client, 2, true, &clientCollection);
  EXPECT_EQ(EvSaveClient(client), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Record(7), previous);
  EvUnregisterFilterClient(client, withCollection);

  EvFilter* filter = nullptr;
  ASSERT_EQ(EvCreateFilter(client, kEventId, 0, 0, 0, &filter), STATUS_SUCCESS);
  GUID id = TestGuid(1003);
  EvAttachPermanentIdFilter(filter, &id);
  ASSERT_EQ(EvAttachInclusiveProcessListFilter(filter, local), STATUS_SUCCESS);
  ASSERT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
  EvDereferenceObject(filter);
  EXPECT_EQ(EvSaveClient(client), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Record(7), previous);
  EvUnregisterCollectionClient(client, local);
  EvDereferenceObject(local);
}

// ---------------------------------------------------------------------------------------------
// Continuation chunks.

TEST_F(ClientPersistenceTest, OverOneMebibyte_ChunksHoldTheRestAndEveryFilterComesBackInOrder) {
  EvClient* client = MakeClient(8);
  std::vector<std::pair<uint32_t, bool>> expected;
  for (uint32_t n = 1; n <= 40; ++n) {
    AddSized(client, n, 70000);
    expected.push_back({n, true});
  }
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  EXPECT_NE(SavedFlags(8) & EvClientFiltersContinued, 0u);
  EXPECT_LE(Record(8)->size(), kLimit);
  EXPECT_EQ(ValueCount(Chunks(8)), 2);  // 14 filters per MiB: 14 in the value, 14 and 12 in "0" and "1"
  EXPECT_TRUE(ReadValue(Chunks(8), u"0").has_value());
  EXPECT_TRUE(ReadValue(Chunks(8), u"1").has_value());
  EXPECT_LE(ReadValue(Chunks(8), u"0")->size(), kLimit);
  Reboot();
  EvClient* restored = Restored(8);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(Filters(restored), expected);
}

TEST_F(ClientPersistenceTest, SmallerSaves_LeaveNoStaleChunkAndNoSubkeyOnceTheyFit) {
  EvClient* client = MakeClient(9);
  std::vector<EvFilter*> filters;
  for (uint32_t n = 1; n <= 40; ++n) filters.push_back(AddSized(client, n, 70000));
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  ASSERT_EQ(ValueCount(Chunks(9)), 2);
  for (int i = 39; i >= 20; --i) EvUnregisterFilterClient(client, filters[i]);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  EXPECT_EQ(ValueCount(Chunks(9)), 1);
  Reboot();
  EvClient* restored = Restored(9);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(Filters(restored).size(), 20u);
  for (ULONG id = 20; id >= 3; --id) {
    EvFilter* filter = nullptr;
    ASSERT_EQ(EvOpenFilterClient(restored, id, &filter), STATUS_SUCCESS);
    EvUnregisterFilterClient(restored, filter);
    EvDereferenceObject(filter);
  }
  ASSERT_EQ(EvSaveClient(restored), STATUS_SUCCESS);
  EXPECT_FALSE(KeyExists(Chunks(9)));
  EXPECT_EQ(SavedFlags(9) & EvClientFiltersContinued, 0u);
}

TEST_F(ClientPersistenceTest, RecordOfExactlyTheLimitFits_OneByteMoreOverflows) {
  EvClient* client = MakeClient(10);
  EvFilter* probe = AddSized(client, 1, 1000);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  size_t fixedPart = Record(10)->size() - 1000;
  EvUnregisterFilterClient(client, probe);

  EvFilter* exact = AddSized(client, 2, kLimit - fixedPart);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  EXPECT_EQ(Record(10)->size(), kLimit);
  EXPECT_EQ(SavedFlags(10) & EvClientFiltersContinued, 0u);
  EXPECT_FALSE(KeyExists(Chunks(10)));
  EvUnregisterFilterClient(client, exact);

  AddSized(client, 3, kLimit - fixedPart + 1);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  EXPECT_NE(SavedFlags(10) & EvClientFiltersContinued, 0u);
  EXPECT_EQ(ValueCount(Chunks(10)), 1);
  Reboot();
  EvClient* restored = Restored(10);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(Filters(restored), (std::vector<std::pair<uint32_t, bool>>{{3, true}}));
}

TEST_F(ClientPersistenceTest, FilterLargerThanTheLimit_FailsTheSaveAndKeepsThePreviousState) {
  EvClient* client = MakeClient(11);
  AddPermanent(client, 1);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  auto previous = DumpKey(kClientData);
  AddSized(client, 2, kLimit);
  EXPECT_EQ(EvSaveClient(client), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(DumpKey(kClientData), previous);
}

// ---------------------------------------------------------------------------------------------
// Failures of a save, and of the restore.

// A save of 40 large filters (value and two chunks) replacing a saved state of 30: every
// allocation, then every registry call, failed in turn. Each failed save leaves the previous
// saved state exactly; the successful one restores after a reboot.
TEST_F(ClientPersistenceTest, FailureSweep_FailedSaveLeavesThePreviousSavedState) {
  EvClient* client = MakeClient(12);
  for (uint32_t n = 1; n <= 30; ++n) AddSized(client, n, 70000);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  auto previous = DumpKey(kClientData);
  for (uint32_t n = 31; n <= 40; ++n) AddSized(client, n, 70000);

  for (int kind = 0; kind < 2; ++kind) {
    uint64_t n = 1;
    for (;; ++n) {
      if (kind == 0) {
        oxm::FailNthAllocation(n);
      } else {
        oxm::FailNthRegistryCall(n, STATUS_INSUFFICIENT_RESOURCES);
      }
      NTSTATUS status = EvSaveClient(client);
      oxm::ClearAllocationFailures();
      oxm::ClearRegistryFailures();
      if (status == STATUS_SUCCESS) break;
      ASSERT_LT(n, 2000u);
      ASSERT_EQ(DumpKey(kClientData), previous) << "kind " << kind << ", failure " << n;
    }
    EXPECT_GT(n, 5u) << "kind " << kind;
    if (kind == 0) {
      // Back to the previous saved state for the registry sweep.
      for (ULONG id = 40; id >= 31; --id) {
        EvFilter* filter = nullptr;
        ASSERT_EQ(EvOpenFilterClient(client, id, &filter), STATUS_SUCCESS);
        EvUnregisterFilterClient(client, filter);
        EvDereferenceObject(filter);
      }
      ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
      previous = DumpKey(kClientData);
      for (uint32_t m = 41; m <= 50; ++m) AddSized(client, m, 70000);
    }
  }
  Reboot();
  EvClient* restored = Restored(12);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(Filters(restored).size(), 40u);
}

// Every allocation the start makes, failed in turn for the tags the restore uses: the library
// starts, leaks nothing (checked at each reboot), deletes no record, and the next clean start
// restores the client whole.
TEST_F(ClientPersistenceTest, FailureSweep_RestoreLeaksNothingAndDeletesNoRecord) {
  EvClient* client = MakeClient(13);
  EvUpdateOfflineLogFlagsClient(client, EvOfflinePersistent, 0);
  EvSetMaxQueueDepthClient(client, 4);
  for (uint32_t n = 1; n <= 20; ++n) AddSized(client, n, 70000);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  Reboot();
  auto saved = DumpKey(kClientData);
  for (const char* tag : {"oxfa", "oxps", "oxfl", "oxcl", "oxep", "oxfq", "Ustr"}) {
    for (uint64_t n = 1;; ++n) {
      Reboot([&] { oxm::FailNthAllocation(n, tag); });
      bool injected = oxm::InjectedFailures() != 0;
      oxm::ClearAllocationFailures();
      ASSERT_EQ(DumpKey(kClientData), saved) << tag << " failure " << n;
      if (!injected) break;
      ASSERT_LT(n, 500u) << tag;
    }
  }
  Reboot();
  EvClient* restored = Restored(13);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(Filters(restored).size(), 20u);
}

// ---------------------------------------------------------------------------------------------
// Deletion.

TEST_F(ClientPersistenceTest, Delete_NeverSavedChangesNothing_SavedRemovesValueChunksAndEvents) {
  EvClient* client = MakeClient(14);
  EXPECT_EQ(EvDeleteClient(client), STATUS_OBJECT_NAME_NOT_FOUND);
  for (uint32_t n = 1; n <= 20; ++n) AddSized(client, n, 70000);
  EvUpdateOfflineLogFlagsClient(client, EvOfflinePersistent, 0);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  ASSERT_EQ(EvSaveOfflineQueueClient(client), STATUS_SUCCESS);
  ASSERT_TRUE(KeyExists(Chunks(14)));
  ASSERT_TRUE(ReadValue(kOfflineEvents, GuidName(TestGuid(14))).has_value());
  EXPECT_EQ(EvDeleteClient(client), STATUS_SUCCESS);
  EXPECT_FALSE(Record(14).has_value());
  EXPECT_FALSE(KeyExists(Chunks(14)));
  EXPECT_FALSE(ReadValue(kOfflineEvents, GuidName(TestGuid(14))).has_value());
  EXPECT_EQ(EvDeleteClient(client), STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Offline events.

class OfflineEventsTest : public ClientPersistenceTest {
 protected:
  // A client with a permanent offline-queueing filter that reports parameter 501, its queue
  // queueing, saved.
  EvClient* MakeQueueingClient(uint32_t n, ULONG depth) {
    EvClient* client = MakeClient(n);
    Predicates predicates;
    predicates.Add(501, EvPredicateTrue, EvPredicateReport, {});
    AddPermanent(client, 1, true, &predicates, EvFilterOfflineQueueing | EvFilterNotify);
    EvSetMaxQueueDepthClient(client, depth);
    EvUpdateOfflineLogFlagsClient(client, EvOfflinePersistent, 0);
    EvSetOfflineLogModeClient(client, EvOfflineModeQueueing);
    EXPECT_EQ(EvSaveClient(client), STATUS_SUCCESS);
    return client;
  }
  void Send(uint32_t value) {
    Event event(0x10, 3);
    event.Param(501, U32(value)).Param(502, Text(u"payload"));
    std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(event.block()),
                               reinterpret_cast<const uint8_t*>(event.block()) + 64 + 2 * 12 + 4 + 14);
    EvExtendedInfo info{};
    info.EventTime = 1000 + value;
    info.ProcessUid = 0x8000000000000000ULL | value;
    info.ThreadUid = 0x8000000000000100ULL | value;
    EvProcessEventEx4(reinterpret_cast<EvEventParams*>(block.data()), nullptr, &info, 0, nullptr, nullptr);
  }
  // What was queued, as comparable bytes: event block, indication fields kept, extended fields kept.
  static std::vector<RecordBytes> Describe(PLIST_ENTRY list) {
    std::vector<RecordBytes> described;
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) {
      EvQueuedFilterIndication* q = CONTAINING_RECORD(e, EvQueuedFilterIndicationRef, Link)->Indication;
      const EvEventParams* event = EvGetEventQueuedFilterIndication(q);
      const EvFilterIndication* ind = EvGetFilterIndicationQueuedFilterIndication(q);
      const EvExtendedInfo* ext = EvGetExtendedInfoQueuedFilterIndication(q);
      RecordBuilder b;
      EvEventParams header = *event;
      header.Reserved = 0;
      b.Add(0, &header, sizeof(header));
      b.Add(1, reinterpret_cast<const uint8_t*>(event) + 64, EvCalcEventParamsSize(event->ParameterCount, EvGetFirstEventParam(event)));
      b.AddValue(2, ind->ClientId).Add(3, &ind->PermanentId, 16).AddValue(4, ind->FilterFlags);
      b.AddValue(5, ind->MatchedParameterCount);
      b.Add(6, ind->MatchedParameters, EvCalcEventParamsSize(ind->MatchedParameterCount, ind->MatchedParameters));
      b.AddValue(7, ext->LoadStamp).AddValue(8, ext->SequenceNumber).AddValue(9, ext->ProcessUid);
      b.AddValue(10, ext->ThreadUid).AddValue(11, ext->EventTime);
      described.push_back(b.bytes());
    }
    return described;
  }
  std::vector<RecordBytes> Snapshot(EvClient* client, ULONG* lost = nullptr) {
    LIST_ENTRY list;
    ULONG eventsLost = 0;
    EvSnapshotClientQueue(EvGetQueueClient(client), &list, &eventsLost);
    if (lost != nullptr) *lost = eventsLost;
    auto described = Describe(&list);
    EvClearQueuedFilterIndicationSet(&list);
    return described;
  }
  std::vector<RecordBytes> Take(EvClient* client, ULONG* lost) {
    EvOfflineQueue queue;
    EXPECT_EQ(EvGetOfflineQueueClient(client, &queue), STATUS_SUCCESS);
    *lost = queue.EventsLost;
    auto described = Describe(&queue.Events);
    EvClearQueuedFilterIndicationSet(&queue.Events);
    return described;
  }
};

TEST_F(OfflineEventsTest, QueuedEvents_ComeBackEqualInEverySavedField) {
  EvClient* client = MakeQueueingClient(20, 8);
  for (uint32_t v = 1; v <= 3; ++v) Send(v);
  ULONG lostBefore = 0;
  auto before = Snapshot(client, &lostBefore);
  ASSERT_EQ(before.size(), 3u);
  Reboot();  // the stop saves the queue
  EvClient* restored = Restored(20);
  ASSERT_NE(restored, nullptr);
  ULONG lost = 99;
  EXPECT_EQ(Take(restored, &lost), before);
  EXPECT_EQ(lost, lostBefore);
}

TEST_F(OfflineEventsTest, DepthTwoWithFiveSaved_KeepsTheNewestTwoAndCountsThreeMoreLost) {
  EvClient* client = MakeQueueingClient(21, 2);  // the record holds depth 2
  EvSetMaxQueueDepthClient(client, 6);
  for (uint32_t v = 1; v <= 7; ++v) Send(v);  // one dropped: 6 queued, 1 lost
  auto before = Snapshot(client);
  ASSERT_EQ(before.size(), 6u);
  Reboot();
  EvClient* restored = Restored(21);
  ASSERT_NE(restored, nullptr);
  ULONG lost = 0;
  auto after = Take(restored, &lost);
  EXPECT_EQ(after, std::vector<RecordBytes>(before.end() - 2, before.end()));
  EXPECT_EQ(lost, 1u + 4u);
}

TEST_F(OfflineEventsTest, QueueEmptiedBeforeTheStop_IsNotReplayed) {
  EvClient* client = MakeQueueingClient(22, 8);
  Send(1);
  Send(2);
  Reboot();
  EvClient* restored = Restored(22);
  ASSERT_NE(restored, nullptr);
  ULONG lost = 0;
  EXPECT_EQ(Take(restored, &lost).size(), 2u);
  Reboot();
  restored = Restored(22);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(Take(restored, &lost).size(), 0u);
}

TEST_F(OfflineEventsTest, PowerStateCallback_SavesTheQueueBeforeSleep) {
  EvClient* client = MakeQueueingClient(23, 8);
  Send(1);
  oxm::SendPowerStateNotification(PO_CB_SYSTEM_STATE_LOCK, 0);
  auto record = ReadValue(kOfflineEvents, GuidName(TestGuid(23)));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(PropertiesWithId(*record, 2).size(), 1u);
}

// The saves before sleep and at the stop return their status to nobody: a failed one leaves an
// error trace record with the client's id and the status, and the saved record stays as it was.
TEST_F(OfflineEventsTest, SavesNoCallerWaitsFor_TraceTheirFailure) {
  oxm::EnableTrace(OxTraceControlGuid, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_FRAME);
  EvClient* client = MakeQueueingClient(25, 8);
  const ULONG id = EvGetIdClient(client);
  Send(1);
  oxm::FailAllocationsWithTag("oxps");
  oxm::SendPowerStateNotification(PO_CB_SYSTEM_STATE_LOCK, 0);
  ReleaseClients();
  StopLibrary();
  oxm::ClearAllocationFailures();
  std::vector<std::pair<uint64_t, uint64_t>> notSaved;
  for (const oxm::TraceRecord& record : oxm::TraceRecords()) {
    if (record.messageNumber != OxMsgOfflineEventsNotSaved || record.arguments.size() != 2) continue;
    uint64_t values[2] = {};
    for (int i = 0; i < 2; ++i) std::memcpy(&values[i], record.arguments[i].data(), std::min<size_t>(8, record.arguments[i].size()));
    notSaved.emplace_back(values[0], values[1]);
  }
  const std::pair<uint64_t, uint64_t> expected{id, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES)};
  EXPECT_EQ(notSaved, (std::vector<std::pair<uint64_t, uint64_t>>{expected, expected}));  // before sleep, at the stop
  EXPECT_FALSE(ReadValue(kOfflineEvents, GuidName(TestGuid(25))).has_value());
}

// Saved events the restore cannot rebuild for lack of memory are counted in an error trace record.
TEST_F(OfflineEventsTest, EventsNotLoadedForLackOfMemory_AreTraced) {
  MakeQueueingClient(26, 8);
  Send(1);
  Send(2);
  Reboot([] {
    oxm::EnableTrace(OxTraceControlGuid, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_FRAME);
    oxm::FailAllocationsWithTag("oxfq");
  });
  oxm::ClearAllocationFailures();
  std::vector<std::vector<uint8_t>> arguments;
  for (const oxm::TraceRecord& record : oxm::TraceRecords()) {
    if (record.messageNumber == OxMsgOfflineEventsNotLoaded) arguments = record.arguments;
  }
  ASSERT_EQ(arguments.size(), 2u);
  uint32_t notLoaded = 0, status = 0;
  std::memcpy(&notLoaded, arguments[0].data(), 4);
  std::memcpy(&status, arguments[1].data(), 4);
  EXPECT_EQ(notLoaded, 2u);
  EXPECT_EQ(status, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
}

// Saved event entries whose counts disagree with their lengths are skipped one by one; a damaged
// record loads nothing.
TEST_F(OfflineEventsTest, DamagedEntries_AreSkippedAndTheRestLoad) {
  EvClient* client = MakeQueueingClient(24, 8);
  Send(1);
  Send(2);
  oxm::SendPowerStateNotification(PO_CB_SYSTEM_STATE_LOCK, 0);
  auto record = *ReadValue(kOfflineEvents, GuidName(TestGuid(24)));
  auto events = PropertiesWithId(record, 2);
  ASSERT_EQ(events.size(), 2u);
  auto withCount = [&](ULONG offset, uint32_t value) {
    auto props = ParseRecord(events[1]);
    std::memcpy(&props[1].second[offset], &value, 4);
    RecordBuilder b;
    for (auto& [id, data] : props) b.Add(id, data);
    return b.bytes();
  };
  struct Damage {
    const char* what;
    RecordBytes entry;
  };
  std::vector<Damage> damages = {
      {"one parameter more than the entries", withCount(0x50, 3)},
      {"one parameter fewer", withCount(0x50, 1)},
      {"matched count too large", withCount(0x54, 2)},
      {"parameter count wrapping 32 bits", withCount(0x50, 0xFFFFFFFF)},
      {"wrong magic", [&] {
         auto e = events[1];
         e[8] ^= 1;
         return e;
       }()},
      {"short block", [&] {
         auto props = ParseRecord(events[1]);
         props[1].second.pop_back();
         RecordBuilder b;
         for (auto& [id, data] : props) b.Add(id, data);
         return b.bytes();
       }()},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    RecordBuilder rebuilt;
    rebuilt.AddValue(0, 0x5A8B555Bu).AddValue(1, 0u).Add(2, events[0]).Add(2, damage.entry).Add(2, events[0]);
    ReleaseClients();
    StopLibrary();
    ASSERT_EQ(SetValue(kOfflineEvents, GuidName(TestGuid(24)), REG_BINARY, rebuilt.bytes().data(),
                       static_cast<ULONG>(rebuilt.bytes().size())),
              STATUS_SUCCESS);
    RebootTest::Reboot();
    EvClient* restored = Restored(24);
    ASSERT_NE(restored, nullptr);
    ULONG lost = 0;
    EXPECT_EQ(Take(restored, &lost).size(), 2u);
  }
}

// ---------------------------------------------------------------------------------------------
// Record validation: each invalid record is skipped alone, and a valid one after it restores.

TEST_F(ClientPersistenceTest, InvalidRecords_AreSkippedAloneAndLaterRecordsRestore) {
  EvClient* client = MakeClient(30);
  AddPermanent(client, 1);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  RecordBytes valid = *Record(30);
  ASSERT_EQ(EvDeleteClient(client), STATUS_SUCCESS);
  auto props = ParseRecord(valid);
  // Rebuilt with one property changed (or dropped, with an empty replacement id of 99) and
  // renamed for the value it goes to.
  auto variant = [&](uint32_t n, uint32_t id, std::optional<RecordBytes> data) {
    RecordBuilder b;
    for (auto [pid, bytes] : props) {
      if (pid == 1) {
        GUID guid = TestGuid(n);
        bytes.assign(reinterpret_cast<uint8_t*>(&guid), reinterpret_cast<uint8_t*>(&guid) + 16);
      }
      if (pid == id) {
        if (!data) continue;
        bytes = *data;
      }
      b.Add(pid, bytes);
    }
    return b.bytes();
  };
  auto le32 = [](uint32_t v) { return RecordBytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
  auto le64 = [](int64_t v) { return RecordBytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8); };
  struct Invalid {
    const char* what;
    uint32_t n;
    RecordBytes record;
    uint32_t nameAs;
  };
  std::vector<Invalid> invalid = {
      {"wrong magic", 31, variant(31, 0, le32(kClientMagic + 1)), 31},
      {"identity of 15 bytes", 32, variant(32, 1, RecordBytes(15, 1)), 32},
      {"no flags", 33, variant(33, 2, std::nullopt), 33},
      {"without permanent filters", 34, variant(34, 2, le32(0)), 34},
      {"no priority", 35, variant(35, 3, std::nullopt), 35},
      {"no depth", 36, variant(36, 6, std::nullopt), 36},
      {"no time-out", 37, variant(37, 7, std::nullopt), 37},
      {"time-out of 4 bytes", 38, variant(38, 7, le32(0)), 38},
      {"negative time-out", 39, variant(39, 7, le64(-1)), 39},
      {"no offline flags", 40, variant(40, 8, std::nullopt), 40},
      {"named by another GUID", 41, variant(41, 99, std::nullopt), 42},
      {"damaged filter record", 43, variant(43, 5, RecordBytes{1, 2, 3}), 43},
      {"continues without a subkey", 44, variant(44, 2, le32(EvClientHasPermanentFilters | EvClientFiltersContinued)), 44},
      {"permanent filters claimed but none saved", 45, variant(45, 5, std::nullopt), 45},
  };
  for (const Invalid& entry : invalid) {
    ASSERT_EQ(SetValue(kClientData, GuidName(TestGuid(entry.nameAs)), REG_BINARY, entry.record.data(),
                       static_cast<ULONG>(entry.record.size())),
              STATUS_SUCCESS);
  }
  RecordBytes good = variant(50, 99, std::nullopt);
  ASSERT_EQ(SetValue(kClientData, GuidName(TestGuid(50)), REG_BINARY, good.data(), static_cast<ULONG>(good.size())),
            STATUS_SUCCESS);
  Reboot();
  for (const Invalid& entry : invalid) {
    SCOPED_TRACE(entry.what);
    EXPECT_EQ(Restored(entry.n), nullptr);
    EXPECT_EQ(Restored(entry.nameAs), nullptr);
    EXPECT_TRUE(ReadValue(kClientData, GuidName(TestGuid(entry.nameAs))).has_value());
  }
  EXPECT_NE(Restored(50), nullptr);
}

// ---------------------------------------------------------------------------------------------
// A system without kernel transactions.

class UntransactedPersistenceTest : public ClientPersistenceTest {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = ClientPersistenceTest::MachineConfiguration();
    config.majorVersion = 5;
    config.minorVersion = 1;
    config.buildNumber = 2600;
    return config;
  }
};

TEST_F(UntransactedPersistenceTest, SavesWithoutTransactions_AndRestoresAllFilters) {
  EXPECT_FALSE(EvClientSavesAreTransacted());
  EvClient* client = MakeClient(60);
  for (uint32_t n = 1; n <= 30; ++n) AddSized(client, n, 70000);
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  EXPECT_EQ(ValueCount(Chunks(60)), 2);
  Reboot();
  EvClient* restored = Restored(60);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(Filters(restored).size(), 30u);
  EXPECT_EQ(EvDeleteClient(restored), STATUS_SUCCESS);
  EXPECT_FALSE(KeyExists(Chunks(60)));
}

}  // namespace
}  // namespace oxtest
