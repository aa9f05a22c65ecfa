#include <algorithm>

#include "json_value.h"
#include "scenario.h"
#include "scenario_files.h"
#include <gtest/gtest.h>

namespace {

bool HasLine(const nlohmann::json& steps, const std::string& line) {
  return std::any_of(steps.begin(), steps.end(), [&](const nlohmann::json& s) { return s.get<std::string>() == line; });
}

TEST(ScenarioVolumesTest, VolumesArriveAndStepsLookUpConvertAndLie) {
  nlohmann::json report = oxtest::RunScenarioText(R"({
    "volumes": [{"device": "\\Device\\HarddiskVolume1", "drive": "C:", "label": "Sys"},
                {"device": "\\Device\\HarddiskVolume2", "guid": false,
                 "answers": [{"request": "uniqueId", "status": "STATUS_INVALID_DEVICE_REQUEST"}]}],
    "steps": [
      {"addVolume": {"device": "\\Device\\HarddiskVolume3", "answers": [{"request": "deviceName", "hex": "03 00 41 00"}]}},
      {"toKernel": "c:\\a", "bufferSize": 10},
      {"toDos": "\\Device\\HarddiskVolume1\\a", "bufferSize": 512},
      {"query": "\\Device\\HarddiskVolume1", "what": "label"},
      {"dismount": "\\Device\\HarddiskVolume1"},
      {"showVolumes": true}
    ]})");
  const auto& steps = report["steps"];
  EXPECT_TRUE(HasLine(steps, "to kernel form c:\\a (10 bytes): STATUS_BUFFER_TOO_SMALL (0xC0000023), needs 50 bytes")) << steps;
  EXPECT_TRUE(HasLine(steps, "to DOS form \\Device\\HarddiskVolume1\\a (512 bytes): STATUS_SUCCESS (0x00000000) \"C:\\a\"")) << steps;
  EXPECT_TRUE(HasLine(steps, "query label of \\Device\\HarddiskVolume1: \"Sys\"")) << steps;
  EXPECT_TRUE(HasLine(steps, "  \\Device\\HarddiskVolume2: dos none, flags mounted, type 0x00000007")) << steps;
  EXPECT_TRUE(HasLine(steps, "  \\Device\\HarddiskVolume3: not listed")) << steps;
  std::string one = steps[steps.size() - 3];
  EXPECT_NE(one.find("dos C:, flags guid,"), std::string::npos) << one;
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
}

TEST(ScenarioVolumesTest, MalformedVolumesAndStepsAreRefusedBeforeTheRun) {
  for (const char* text : {
           R"({"volumes": [{"drive": "C:"}]})",
           R"({"volumes": [{"device": "\\Device\\A", "guid": "not a guid"}]})",
           R"({"volumes": [{"device": "\\Device\\A", "answers": [{"request": "lies"}]}]})",
           R"({"volumes": [{"device": "\\Device\\A"}, {"device": "\\Device\\A"}]})",
           R"({"steps": [{"dismount": "\\Device\\Ghost"}]})",
           R"({"volumes": [{"device": "\\Device\\A"}], "steps": [{"removeVolume": "\\Device\\A"}, {"mount": "\\Device\\A"}]})",
           R"({"volumes": [{"device": "\\Device\\A"}], "steps": [{"query": "\\Device\\A", "what": "colour"}]})",
           R"({"steps": [{"lookup": {"name": "x", "path": "y"}}]})",
           R"({"steps": [{"bufferSize": 10}]})",
       }) {
    EXPECT_THROW(oxtest::RunScenarioText(text), oxsim::ScenarioError) << text;
  }
}

}  // namespace
