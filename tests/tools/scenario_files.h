// Scenario files for host tests: each test writes into a folder of its own, removed when the test
// ends, so that tests running in parallel processes never share a file and none is left behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "scenario.h"

namespace oxtest {

class TestFolder {
 public:
  TestFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("oxsim-") + test->test_suite_name() + "." + test->name() + "." +
                       std::to_string(::getpid());
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ec;
    // A test may have made something read-only; give the owner write access back first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = File(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a scenario text on a hive (in memory unless given), from a file in a folder of the test's own.
inline nlohmann::json RunScenarioText(const std::string& text, oxsim::RunOptions options = {}) {
  TestFolder folder;
  if (options.hivePath.empty()) options.hivePath = ":memory:";
  return oxsim::RunScenarioFile(folder.Write("scenario.json", text), options);
}

}  // namespace oxtest
