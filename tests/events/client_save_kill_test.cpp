// A host killed (SIGKILL, as kill -9) right after each registry change of a large overflowing
// client save: the next boot restores the old saved state or the new one, never a mixture.
#include <gtest/gtest.h>
#include <oxkrnl/machine.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ev.h"
#include "filter_fixture.h"
#include "persistence_helpers.h"
#include "reboot_fixture.h"

namespace oxtest {
namespace {

const ULONG kEventId = TestEventId(4);

oxm::MachineConfig Config(const std::string& hive) {
  oxm::MachineConfig config;
  config.hivePath = hive;
  config.manualClock = true;
  config.bootTime = oxm::SystemTimeFromDate(2026, 1, 5, 8, 0, 0);
  return config;
}

void StartLibrary() {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, kServiceKeyPath);
  ASSERT_EQ(DllInitialize(&path), STATUS_SUCCESS);
}

void AddFilter(EvClient* client, uint32_t n) {
  EvFilter* filter = nullptr;
  ASSERT_EQ(EvCreateFilter(client, kEventId, 0, 0, n, &filter), STATUS_SUCCESS);
  GUID id = TestGuid(1000 + n);
  EvAttachPermanentIdFilter(filter, &id);
  Predicates predicates;
  predicates.Add(501, EvPredicateEqual, 0, Bytes(70000, static_cast<uint8_t>(n)));
  EvAttachPredicateFilter(filter, predicates.count(), predicates.data());
  ASSERT_EQ(EvRegisterFilterClient(client, filter), STATUS_SUCCESS);
  EvEnableFilterClient(client, filter);
  EvDereferenceObject(filter);
}

// The permanent-id numbers of the restored client's filters, in order; empty when not restored.
std::vector<uint32_t> RestoredFilters() {
  GUID guid = TestGuid(1);
  EvClient* client = nullptr;
  std::vector<uint32_t> ids;
  if (!NT_SUCCESS(EvOpenExClient(&guid, &client))) return ids;
  for (ULONG id = 1;; ++id) {
    EvFilter* filter = nullptr;
    if (!NT_SUCCESS(EvOpenFilterClient(client, id, &filter))) break;
    GUID permanent{};
    EvGetPermanentIdFilter(filter, &permanent);
    ids.push_back(permanent.Data1 - TestGuid(1000).Data1);
    EvDereferenceObject(filter);
  }
  EvDereferenceObject(client);
  return ids;
}

TEST(ClientSaveKillTest, KilledAfterEachRegistryChange_NextBootHasTheOldOrTheNewState) {
  std::string hive = TestHivePath();
  std::string saved = TestHivePath("-old");
  RemoveHive(hive);
  RemoveHive(saved);

  // The old state: 30 filters, two chunks.
  std::vector<uint32_t> before, after;
  oxm::Boot(Config(hive));
  StartLibrary();
  EvClient* client = nullptr;
  ASSERT_EQ(EvCreateExClient(0, 1, &client), STATUS_SUCCESS);
  GUID guid = TestGuid(1);
  ASSERT_EQ(EvRegisterExClient(client, &guid), STATUS_SUCCESS);
  for (uint32_t n = 1; n <= 30; ++n) {
    AddFilter(client, n);
    before.push_back(n);
  }
  ASSERT_EQ(EvSaveClient(client), STATUS_SUCCESS);
  EvDereferenceObject(client);
  DllUnload();
  oxm::Shutdown();
  std::filesystem::copy_file(hive, saved);
  // The new state: filters 11 to 20 gone, 31 to 50 added (three chunks).
  for (uint32_t n = 1; n <= 50; ++n) {
    if (n < 11 || n > 20) after.push_back(n);
  }

  bool completed = false;
  uint64_t k = 1;
  for (; !completed && k < 200; ++k) {
    RemoveHive(hive);
    std::filesystem::copy_file(saved, hive);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      oxm::Boot(Config(hive));
      StartLibrary();
      EvClient* restored = nullptr;
      if (!NT_SUCCESS(EvOpenExClient(&guid, &restored))) _exit(2);
      for (ULONG id = 11; id <= 20; ++id) {
        EvFilter* filter = nullptr;
        if (NT_SUCCESS(EvOpenFilterClient(restored, id, &filter))) {
          EvUnregisterFilterClient(restored, filter);
          EvDereferenceObject(filter);
        }
      }
      for (uint32_t n = 31; n <= 50; ++n) AddFilter(restored, n);
      oxm::KillAfterRegistryChanges(k);
      NTSTATUS status = EvSaveClient(restored);
      _exit(NT_SUCCESS(status) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    completed = WIFEXITED(status);
    if (completed) EXPECT_EQ(WEXITSTATUS(status), 0);

    oxm::Boot(Config(hive));
    StartLibrary();
    std::vector<uint32_t> restored = RestoredFilters();
    if (completed) {
      EXPECT_EQ(restored, after) << "after a save that completed";
    } else {
      EXPECT_TRUE(restored == before || restored == after) << "killed after change " << k << ": " << restored.size()
                                                          << " filters";
    }
    DllUnload();
    oxm::Shutdown();
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(k, 3u) << "the save makes several changes";
  RemoveHive(hive);
  RemoveHive(saved);
}

}  // namespace
}  // namespace oxtest
