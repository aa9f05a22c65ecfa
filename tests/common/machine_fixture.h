// Test fixtures that boot a fresh emulated machine (in-memory hive, manual clock) and, for library
// tests, start and stop the library around each test.
#pragma once

#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

namespace oxtest {

// The service key path the fixtures hand to DllInitialize.
extern const char16_t kServiceKeyPath[];

// Boots a machine before each test and shuts it down after.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The configuration to boot with; tests override it to play another machine.
  virtual oxm::MachineConfig MachineConfiguration() const;
};

// Boots a machine and starts the library; after the test, stops it and fails the test if any
// allocation with an "ox" tag is still live.
class LibraryTest : public MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Whether SetUp starts the library (tests of start-up itself return false and call StartLibrary).
  virtual bool StartsLibrary() const { return true; }
  NTSTATUS StartLibrary();
  void StopLibrary();
  bool libraryStarted_ = false;
};

// Fails the current test, with the leak report, if any allocation with an "ox" tag is live.
void ExpectNoLibraryAllocations();

}  // namespace oxtest
