// A library on a machine whose registry hive is a file, so that what the library saves survives a
// reboot: Reboot() stops the library (failing the test if anything of it stayed allocated), shuts
// the machine down, boots it again on the same hive and starts the library again.
#pragma once

#include <gtest/gtest.h>
#include <oxkrnl/machine.h>

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

#include "machine_fixture.h"

namespace oxtest {

// A fresh hive file for the running test, in the test's temporary directory.
inline std::string TestHivePath(const char* suffix = "") {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return ::testing::TempDir() + "oxflt-" + std::to_string(getpid()) + "-" + name + suffix + ".db";
}

inline void RemoveHive(const std::string& path) {
  std::remove(path.c_str());
  std::remove((path + "-journal").c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
}

class RebootTest : public LibraryTest {
 protected:
  void SetUp() override {
    hivePath_ = TestHivePath();
    RemoveHive(hivePath_);
    LibraryTest::SetUp();
  }
  void TearDown() override {
    LibraryTest::TearDown();
    RemoveHive(hivePath_);
  }
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = LibraryTest::MachineConfiguration();
    config.hivePath = hivePath_;
    return config;
  }
  // Before the library starts again, beforeStart may play the machine (inject failures...).
  void Reboot(const std::function<void()>& beforeStart = {}) {
    StopLibrary();
    ExpectNoLibraryAllocations();
    oxm::Shutdown();
    oxm::Boot(MachineConfiguration());
    if (beforeStart) beforeStart();
    ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  }

  std::string hivePath_;
};

}  // namespace oxtest
