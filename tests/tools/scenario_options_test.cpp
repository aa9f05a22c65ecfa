#include "scenario.h"
#include "scenario_files.h"
#include <gtest/gtest.h>

namespace {

TEST(ScenarioOptionsTest, OptionsComeBackOnASecondRunOnTheSameHive) {
  oxtest::TestFolder folder;
  oxsim::RunOptions options;
  options.hivePath = folder.File("hive.db");
  nlohmann::json first = oxsim::RunScenarioFile(OX_SOURCE_DIR "/examples/options.json", options);
  const auto& steps = first["steps"];
  ASSERT_GE(steps.size(), 13u);
  EXPECT_EQ(steps[1], "option {5D7A1C00-0001-4C8E-9A11-0123456789AB} (boolean) created, value 0, persistent");
  EXPECT_EQ(steps[12], "OpmgrSaveOptions: STATUS_SUCCESS (0x00000000)");
  EXPECT_EQ(first["libraryAllocationsLeft"], "");

  nlohmann::json second = oxsim::RunScenarioFile(OX_SOURCE_DIR "/examples/options.json", options);
  const auto& again = second["steps"];
  EXPECT_EQ(again[2], "option {5D7A1C00-0002-4C8E-9A11-0123456789AB} (number32) found, value 4096, persistent");
  EXPECT_EQ(again[3], "option {5D7A1C00-0003-4C8E-9A11-0123456789AB} (number64) found, value 20015998343868, persistent");
  EXPECT_EQ(again[4],
            "option {5D7A1C00-0004-4C8E-9A11-0123456789AB} (string) found, value \"\\Device\\HarddiskVolume2\\Logs\", "
            "persistent");
  EXPECT_EQ(again[5], "option {5D7A1C00-0005-4C8E-9A11-0123456789AB} (number32) created, value 0");  // not persistent
}

TEST(ScenarioOptionsTest, DataLogDemoDeliversEveryRecordInOrder) {
  nlohmann::json report = oxtest::RunScenarioText(R"({"steps": [
    {"dataLog": {"producers": 6, "records": 3000, "recordSize": 40, "bufferSize": 8192}},
    {"dataLog": {"producers": 2, "records": 500, "recordSize": 100, "deferred": true}},
    {"unregisterOption": "{5D7A1C00-0009-4C8E-9A11-0123456789AB}"}
  ]})");
  const auto& steps = report["steps"];
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[1], "data log: the reader received 18000 records, each producer's in order");
  EXPECT_EQ(steps[4], "data log: the reader received 1000 records, each producer's in order");
  EXPECT_EQ(steps[6], "unregistered option {5D7A1C00-0009-4C8E-9A11-0123456789AB}: STATUS_NOT_FOUND (0xC0000225)");
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
}

TEST(ScenarioOptionsTest, MalformedStepsAreScenarioErrors) {
  for (const char* steps : {R"([{"option": {"id": "nope", "type": "boolean"}}])",
                            R"([{"option": {"id": "{5D7A1C00-0009-4C8E-9A11-0123456789AB}", "type": "float"}}])",
                            R"([{"option": {"id": "{5D7A1C00-0009-4C8E-9A11-0123456789AB}", "type": "boolean", "set": 2}}])",
                            R"([{"dataLog": {"recordSize": 8}}])", R"([{"dataLog": {"readers": 2}}])"}) {
    EXPECT_THROW(oxtest::RunScenarioText(std::string("{\"steps\": ") + steps + "}"), oxsim::ScenarioError) << steps;
  }
}

}  // namespace
