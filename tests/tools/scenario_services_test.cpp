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

namespace {

TEST(ScenarioServicesTest, ComponentRegistryExample_BindsAttachesAndTearsDownInOrder) {
  nlohmann::json report = RunExample("component_registry.json");
  const auto& steps = report["steps"];
  EXPECT_GE(Find(steps, {"ComrRegisterProvider storage ", "STATUS_SUCCESS", "scanner bound to the provider of version 2"}), 0)
      << steps.dump(1);
  EXPECT_GE(Find(steps, {"ComrRegisterProvider impostor", "STATUS_INVALID_PARAMETER"}), 0);
  EXPECT_GE(Find(steps, {"ComrUnregisterProvider storage:", "storage detach -> STATUS_SUCCESS\n  scanner detach -> STATUS_PENDING\n"
                         "  scanner completes its detach\n  storage cleans up\n  scanner cleans up"}),
            0);
  EXPECT_GE(Find(steps, {"ComrUnregisterClient scanner: STATUS_SUCCESS", "storage2 detach -> STATUS_UNSUCCESSFUL\n  storage2 cleans up"}), 0);
  EXPECT_GE(Find(steps, {"ComrRegisterClient picky", "STATUS_ACCESS_DENIED"}), 0);
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
}

}  // namespace

namespace {

TEST(ScenarioServicesTest, MediaStreamsExample_AnnouncesInFilterOrderAndShutsDown) {
  nlohmann::json report = RunExample("media_streams.json");
  const auto& steps = report["steps"];
  EXPECT_GE(Find(steps, {"MstRegisterStream mic: registered\n  audit: media type 0 active\n  privacy: media type 0 active\n"
                         "  overlay: media type 0 active\n  audit: mic registered"}),
            0)
      << steps.dump(1);
  EXPECT_GE(Find(steps, {"mic-again: STATUS_OBJECT_NAME_COLLISION"}), 0);
  EXPECT_GE(Find(steps, {"MstCreateStream bad: STATUS_INVALID_PARAMETER_1"}), 0);
  EXPECT_GE(Find(steps, {"MstShutdownSubsystem 1\n  audit: media type 0 inactive\n  privacy: media type 0 inactive\n"
                         "  audit: media type 1 inactive\n  privacy: media type 1 inactive\n  audit: mic unregistered"}),
            0);
  EXPECT_GE(Find(steps, {"streams (0 listed)"}), 0);
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
}

}  // namespace
