#include "machine_fixture.h"

#include <oxkrnl/machine_memory.h>

#include "ox.h"

namespace oxtest {

const char16_t kServiceKeyPath[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";

oxm::MachineConfig MachineTest::MachineConfiguration() const {
  oxm::MachineConfig config;
  config.hivePath = ":memory:";
  config.manualClock = true;
  config.bootTime = oxm::SystemTimeFromDate(2026, 1, 5, 8, 0, 0);
  return config;
}

void MachineTest::SetUp() { oxm::Boot(MachineConfiguration()); }

void MachineTest::TearDown() { oxm::Shutdown(); }

NTSTATUS LibraryTest::StartLibrary() {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, kServiceKeyPath);
  NTSTATUS status = DllInitialize(&path);
  libraryStarted_ = NT_SUCCESS(status);
  return status;
}

void LibraryTest::StopLibrary() {
  if (!libraryStarted_) return;
  DllUnload();
  libraryStarted_ = false;
}

void LibraryTest::SetUp() {
  MachineTest::SetUp();
  if (StartsLibrary()) {
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  }
}

void LibraryTest::TearDown() {
  StopLibrary();
  ExpectNoLibraryAllocations();
  MachineTest::TearDown();
}

void ExpectNoLibraryAllocations() {
  std::string report = oxm::PoolLeakReport("ox");
  EXPECT_TRUE(report.empty()) << "live library allocations:\n" << report;
}

}  // namespace oxtest
