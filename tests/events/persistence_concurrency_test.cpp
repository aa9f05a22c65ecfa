// Saves and deletions of clients on many threads while filters and clients come and go, events
// fill an offline queue and sleep notifications save the queues: nothing breaks, and what is saved
// last restores exactly after a reboot.
#include <gtest/gtest.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "ev.h"
#include "filter_fixture.h"
#include "persistence_helpers.h"
#include "reboot_fixture.h"

namespace oxtest {
namespace {

const ULONG kEventId = TestEventId(5);

class PersistenceConcurrencyTest : public RebootTest {};

EvFilter* AddPermanent(EvClient* client, uint32_t n, ULONG flags = 0) {
  EvFilter* filter = nullptr;
  if (!NT_SUCCESS(EvCreateFilter(client, kEventId, flags, 0, n, &filter))) return nullptr;
  GUID id = TestGuid(1000 + n);
  EvAttachPermanentIdFilter(filter, &id);
  if (!NT_SUCCESS(EvRegisterFilterClient(client, filter))) {
    EvDereferenceObject(filter);
    return nullptr;
  }
  EvEnableFilterClient(client, filter);
  return filter;  // the caller's reference
}

TEST_F(PersistenceConcurrencyTest, SavesAndDeletesOnManyThreads_TheLastSavedStateRestores) {
  EvClient* client = nullptr;
  ASSERT_EQ(EvCreateExClient(0, 1, &client), STATUS_SUCCESS);
  GUID guid = TestGuid(1);
  ASSERT_EQ(EvRegisterExClient(client, &guid), STATUS_SUCCESS);
  EvFilter* queueing = AddPermanent(client, 1, EvFilterNotify | EvFilterOfflineQueueing);
  EvSetMaxQueueDepthClient(client, 16);
  EvUpdateOfflineLogFlagsClient(client, EvOfflinePersistent, 0);
  EvSetOfflineLogModeClient(client, EvOfflineModeQueueing);

  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int saver = 0; saver < 3; ++saver) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        NTSTATUS status = EvSaveClient(client);
        if (!NT_SUCCESS(status)) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      NTSTATUS status = EvDeleteClient(client);
      if (status != STATUS_SUCCESS && status != STATUS_OBJECT_NAME_NOT_FOUND) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EvFilter* filter = AddPermanent(client, 100 + i);
      if (filter == nullptr) {
        ++failures;
        continue;
      }
      if (i % 2 == 0) EvUnregisterFilterClient(client, filter);
      EvDereferenceObject(filter);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EvClient* other = nullptr;
      if (!NT_SUCCESS(EvCreateExClient(0, 2, &other))) continue;
      GUID id = TestGuid(500 + i);
      EvRegisterExClient(other, &id);
      EvFilter* filter = AddPermanent(other, 1);
      if (filter != nullptr) EvDereferenceObject(filter);
      if (EvSaveAllClients() != STATUS_SUCCESS) ++failures;
      EvDeleteClient(other);
      EvUnregisterClient(other);
      EvDereferenceObject(other);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) oxm::SendPowerStateNotification(PO_CB_SYSTEM_STATE_LOCK, 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      Event event(0x10, 5);
      event.Param(501, U32(i));
      const EvEventParams* block = event.block();
      std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(block),
                                reinterpret_cast<const uint8_t*>(block) + 64 + 12 + 4);
      EvProcessEventEx4(reinterpret_cast<EvEventParams*>(copy.data()), nullptr, nullptr, 0, nullptr, nullptr);
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // The state saved last restores exactly.
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  std::set<uint32_t> live;
  for (ULONG id = 1; id < 1000; ++id) {
    EvFilter* filter = nullptr;
    if (!NT_SUCCESS(EvOpenFilterClient(client, id, &filter))) continue;
    GUID permanent{};
    EvGetPermanentIdFilter(filter, &permanent);
    live.insert(permanent.Data1 - TestGuid(1000).Data1);
    EvDereferenceObject(filter);
  }
  EvDereferenceObject(queueing);
  EvDereferenceObject(client);
  Reboot();
  EvClient* restored = nullptr;
  ASSERT_EQ(EvOpenExClient(&guid, &restored), STATUS_SUCCESS);
  std::set<uint32_t> back;
  for (ULONG id = 1; id < 1000; ++id) {
    EvFilter* filter = nullptr;
    if (!NT_SUCCESS(EvOpenFilterClient(restored, id, &filter))) break;
    GUID permanent{};
    EvGetPermanentIdFilter(filter, &permanent);
    back.insert(permanent.Data1 - TestGuid(1000).Data1);
    EvDereferenceObject(filter);
  }
  EXPECT_EQ(back, live);
  EvOfflineQueue queue;
  EXPECT_EQ(EvGetOfflineQueueClient(restored, &queue), STATUS_SUCCESS);
  EvClearQueuedFilterIndicationSet(&queue.Events);
  EvDereferenceObject(restored);
}

}  // namespace
}  // namespace oxtest
