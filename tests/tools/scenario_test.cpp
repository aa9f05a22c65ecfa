#include <fstream>

#include "json_value.h"
#include "scenario.h"
#include <gtest/gtest.h>

namespace {

// Runs a scenario text through the runner on an in-memory hive.
nlohmann::json RunText(const std::string& text) {
  // One file per test: CTest runs the tests of this file in parallel processes.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::string path = ::testing::TempDir() + name + ".json";
  std::ofstream(path) << text;
  oxsim::RunOptions options;
  options.hivePath = ":memory:";
  return oxsim::RunScenarioFile(path, options);
}

struct ErrorCase {
  const char* name;
  const char* text;
  int line;
  int column;
  const char* message;
};

class ScenarioErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScenarioErrorTest, NamesLineAndColumn) {
  const ErrorCase& c = GetParam();
  try {
    RunText(c.text);
    FAIL() << "no error";
  } catch (const oxsim::ScenarioError& error) {
    EXPECT_EQ(error.line(), c.line);
    EXPECT_EQ(error.column(), c.column);
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioErrorTest,
    ::testing::Values(ErrorCase{"Syntax", "{\n  \"machine\": {\n    \"version\": \"10.0\",,\n", 3, 23, "expected"},
                      ErrorCase{"UnknownMember", "{\n  \"machnie\": {}\n}\n", 2, 14, "unknown member \"machnie\""},
                      ErrorCase{"WrongType", "{\"machine\": {\"server\": \"yes\"}}", 1, 24, "expected a boolean"},
                      ErrorCase{"BadVersion", "{\"machine\": {\"version\": \"ten\"}}", 1, 25, "MAJOR.MINOR"},
                      ErrorCase{"BadDword", "{\"registry\": [{\"value\": \"V\", \"dword\": -1}]}", 1, 39, "out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScenarioTest, ReportsModulesAndRegistryChanges) {
  nlohmann::json report = RunText(R"({
    "machine": {"version": "6.1", "servicePack": 1},
    "registry": [{"key": "Parameters", "value": "Runs", "increment": 2}]
  })");
  EXPECT_EQ(report["dllInitialize"], "STATUS_SUCCESS (0x00000000)");
  EXPECT_EQ(report["modulesStarted"].size(), 26u);
  EXPECT_EQ(report["registryAfter"][0]["values"][0]["data"], "dword:00000002");
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
}

TEST(ScenarioTest, TimedStartLockOfThisBootStartsNoModule) {
  nlohmann::json report = RunText(R"({
    "registry": [{"key": "Parameters", "value": "TimedStartLock", "qword": "bootTime"}]
  })");
  EXPECT_EQ(report["dllInitialize"], "STATUS_SUCCESS (0x00000000)");
  EXPECT_TRUE(report["modulesStarted"].empty());
}

TEST(ScenarioTest, ReportsQueueThreadsAndTiming) {
  nlohmann::json report = RunText(R"({
    "machine": {"server": true, "systemSize": "large"},
    "registry": [{"key": "Parameters", "value": "TimingType", "dword": 2}],
    "steps": [{"queryTiming": true}, {"queryTiming": true}]
  })");
  EXPECT_EQ(report["steps"][0], "TmngGetData: STATUS_DEVICE_NOT_READY (0xC00000A3), 0 entries");
  EXPECT_EQ(report["steps"][1], "TmngGetData: STATUS_SUCCESS (0x00000000), 0 entries");
  EXPECT_EQ(report["timing"]["measuring"], true);
  EXPECT_EQ(report["timing"]["clockKind"], 2);
  const unsigned threads[] = {10, 5, 3};
  ASSERT_EQ(report["workQueues"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report["workQueues"][i]["threadsAtStart"], threads[i]) << i;
    EXPECT_EQ(report["workQueues"][i]["threadsAtStop"], threads[i]) << i;
  }
}

}  // namespace
