#include <fstream>

#include "json_value.h"
#include "scenario.h"
#include "scenario_files.h"
#include <gtest/gtest.h>

namespace {

nlohmann::json RunProcessScenario(const std::string& steps) {
  return oxtest::RunScenarioText("{\"steps\": " + steps + "}");
}

TEST(ScenarioProcessTest, StepsCreateEndAndShowProcesses) {
  nlohmann::json report = RunProcessScenario(R"([
    {"process": {"name": "shell", "image": "\\shell.exe", "pid": 2000}},
    {"process": {"name": "tool", "creator": "shell", "commandLine": "tool.exe -v", "pid": 2008}},
    {"thread": {"name": "worker", "process": "tool"}},
    {"exitThread": "worker"},
    {"exitProcess": "tool"},
    {"showProcesses": true}
  ])");
  const auto& steps = report["steps"];
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0], "created process shell pid 2000, first thread 1000");
  EXPECT_EQ(steps[4], "process tool pid 2008 exited");
  std::string table = steps[5];
  EXPECT_NE(table.find("process table (2 live)"), std::string::npos) << table;
  EXPECT_NE(table.find("\\shell.exe"), std::string::npos);
  EXPECT_NE(table.find("exited, kept"), std::string::npos);
  EXPECT_NE(table.find("\"tool.exe -v\""), std::string::npos);
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
}

TEST(ScenarioProcessTest, UnknownNamesAreScenarioErrors) {
  for (const char* steps : {R"([{"exitProcess": "ghost"}])", R"([{"thread": {"process": "ghost"}}])",
                            R"([{"exitThread": "ghost"}])", R"([{"process": {"user": "not-a-sid"}}])"}) {
    EXPECT_THROW(RunProcessScenario(steps), oxsim::ScenarioError) << steps;
  }
}

}  // namespace
