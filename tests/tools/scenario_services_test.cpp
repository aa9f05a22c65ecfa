// The service scenario steps, through the examples that show them.
#include <gtest/gtest.h>

#include <string>

#include "json_value.h"
#include "scenario.h"

namespace {

nlohmann::json RunExample(const std::string& name) {
  oxsim::RunOptions options;
  options.hivePath = ":memory:";
  return oxsim::RunScenarioFile(std::string(OX_SOURCE_DIR) + "/examples/" + name, options);
}

// The index of the first step line containing every fragment, or -1.
int Find(const nlohmann::json& steps, std::initializer_list<const char*> fragments, int from = 0) {
  for (int i = from; i < static_cast<int>(steps.size()); ++i) {
    std::string line = steps[i].get<std::string>();
    bool all = true;
    for (const char* fragment : fragments) all = all && line.find(fragment) != std::string::npos;
    if (all) return i;
  }
  return -1;
}

TEST(ScenarioServicesTest, LogonSessionsExample_AsksOnceThenAnswersFromTheCache) {
  nlohmann::json report = RunExample("logon_sessions.json");
  const auto& steps = report["steps"];
  int first = Find(steps, {"0x0000000000010000: STATUS_SUCCESS", "the provider was asked"});
  ASSERT_GE(first, 0) << steps.dump(1);
  EXPECT_GE(Find(steps, {"0x0000000000010000: STATUS_SUCCESS", "answered from the cache"}, first + 1), 0);
  EXPECT_GE(Find(steps, {"process notepad's logon session", "answered from the cache"}), 0);
  EXPECT_GE(Find(steps, {"0x00000000000003E7: STATUS_INVALID_ACCOUNT_NAME"}), 0);
  int ended = Find(steps, {"ended logon session 0x0000000000010001"});
  ASSERT_GE(ended, 0);
  EXPECT_GE(Find(steps, {"0x0000000000010001: STATUS_NO_SUCH_LOGON_SESSION", "the provider was asked"}, ended), 0);
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
}

}  // namespace
