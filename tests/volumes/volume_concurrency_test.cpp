/*
 * Runs eight threads against one started library to see whether its lookups, path conversions and
 * queries stay consistent while the machine changes. Three threads change the machine for a fixed
 * number of rounds and five read it until those three have finished. The threads share two
 * atomics: one counts finished machine threads and so ends the readers, the other counts wrong
 * answers and is compared with zero after the join. Volume 3 is left alone during the run, so its
 * answer must be exact, while volumes 1 and 2 may show one of a few states.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "volume_fixture.h"

namespace voltest {
namespace {

class VolumeConcurrencyTest : public VolumeTest {};

// Five threads look up, query and convert while three play the machine: volumes arrive and go,
// one is renamed back and forth, one is changed, dismounted and mounted. Every answer a reader gets
// must be one the machine could have given at some moment.
TEST_F(VolumeConcurrencyTest, LookupsQueriesAndConversions_WhileVolumesComeRenameAndGo_EightThreads) {
  // Differs from the GUID volume 1 starts with, so a lookup by either one shows which side of a
  // rename the reader saw.
  const GUID renamedGuid = {0xFEEDBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  oxm::CreateVolume(Disk(1, u"C:"));
  oxm::CreateVolume(Disk(2, u"D:"));
  oxm::CreateVolume(Disk(3, u"E:"));
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  const GUID firstGuid = oxm::VolumeGuid(u"\\Device\\HarddiskVolume1");
  constexpr int kRounds = 150;
  std::atomic<int> machineDone{0};
  std::atomic<int> failures{0};
  // Readers count wrong answers here and go on; the one expectation on the count runs in the main
  // thread after the joins.
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };

  std::vector<std::thread> threads;
  // Machine players.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Three names take turns: i = 4 gives volume 21, which was already created and removed at i
      // = 1. Each round removes what it created, so none of them is left at the end.
      oxm::CreateVolume(Disk(20 + i % 3, u"Z:"));
      oxm::RemoveVolume(Disk(20 + i % 3).deviceName);
    }
    machineDone++;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The last round is i = 149, which is odd, so volume 1 ends as C: with its first GUID.
      if (i % 2 == 0) {
        oxm::RenameVolume(u"\\Device\\HarddiskVolume1", u"G:", u"", true, renamedGuid);
      } else {
        oxm::RenameVolume(u"\\Device\\HarddiskVolume1", u"C:", u"", true, firstGuid);
      }
    }
    machineDone++;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      oxm::ChangeVolume(u"\\Device\\HarddiskVolume2", i % 2 ? u"Odd" : u"Even", 0x100 + (i % 2));
      if (i % 10 == 0) {
        oxm::DismountVolume(u"\\Device\\HarddiskVolume2");
        oxm::MountVolume(u"\\Device\\HarddiskVolume2");
      }
    }
    machineDone++;
  });
  // Readers.
  for (int reader = 0; reader < 5; ++reader) {
    threads.emplace_back([&, reader] {
      std::vector<WCHAR> buffer(256);
      int round = 0;
      // Readers run as long as a machine thread does, and for at least 50 rounds if those finish
      // early.
      while (machineDone.load() < 3 || round < 50) {
        ++round;
        ULONG length = 0;
        std::u16string kernelPath = u"\\Device\\HarddiskVolume3\\dir\\file";
        UNICODE_STRING path = View(kernelPath);
        check(VolmgrFilePathToDosFilePath(&path, 512, buffer.data(), &length) == STATUS_SUCCESS &&
              std::u16string(buffer.data(), length / 2) == u"E:\\dir\\file");
        std::u16string dosPath = u"C:\\x";
        UNICODE_STRING dos = View(dosPath);
        NTSTATUS status = VolmgrDosFilePathToFilePath(&dos, 512, buffer.data(), &length);
        // While volume 1 is called G:, no volume owns C:, so not found is a correct answer. A
        // success must name volume 1.
        check(status == STATUS_NOT_FOUND ||
              (status == STATUS_SUCCESS && std::u16string(buffer.data(), length / 2) == u"\\Device\\HarddiskVolume1\\x"));
        VolumeRef one = ByName(u"\\Device\\HarddiskVolume1");
        check(one != nullptr);
        if (one) {
          std::u16string name = DosNameOf(one.get());
          check(name == u"C:" || name == u"G:");
        }
        VolmgrVolume* byGuid = nullptr;
        status = VolmgrLookupVolumeByGuid(reader % 2 ? &renamedGuid : &firstGuid, &byGuid);
        // Volume 1 is renamed but never removed, so a hit by either GUID must be the very object
        // found by name.
        check(status == STATUS_NOT_FOUND || (status == STATUS_SUCCESS && byGuid == one.get()));
        if (NT_SUCCESS(status)) EvDereferenceObject(byGuid);
        VolumeRef two = ByName(u"\\Device\\HarddiskVolume2");
        if (two) {
          std::u16string label;
          status = LabelOf(two.get(), &label);
          // Between dismount and mount the label query may fail. "Data" is the label from before
          // the first change.
          check(status == STATUS_UNRECOGNIZED_VOLUME || status == STATUS_OBJECT_NAME_NOT_FOUND ||
                (status == STATUS_SUCCESS && (label == u"Odd" || label == u"Even" || label == u"Data")));
          ULONG attributes = 0;
          status = VolmgrQueryFileSystemAttributesVolume(two.get(), FALSE, &attributes);
          check(!NT_SUCCESS(status) || attributes == 0x100 || attributes == 0x101 || attributes == 0x00E700FF);
          ULONG type = 0;
          status = VolmgrQueryFileSystemTypeVolume(two.get(), FALSE, &type);
          check(!NT_SUCCESS(status) || type == 1 || type == 0);
        }
        std::u16string churnPath = Disk(20 + round % 3).deviceName + u"\\f";
        UNICODE_STRING churn = View(churnPath);
        VolmgrVolume* churned = nullptr;
        // The volume may go before or after this lookup. A hit brings a reference, which keeps the
        // name readable even if the removal comes next.
        if (NT_SUCCESS(VolmgrLookupVolumeByFilePath(&churn, nullptr, &churned))) {
          check(DosNameOf(churned) == u"Z:");
          EvDereferenceObject(churned);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(Listed(Disk(20).deviceName));
  EXPECT_EQ(oxm::LiveIoHoldings().registrations, 4u);  // three volumes and the interface
}

}  // namespace
}  // namespace voltest
