// Persistence in scenarios: a reboot step on the same hive, a second run of the quickstart that
// finds what the first one saved (its queued events too), and the decoding of saved records.
#include <gtest/gtest.h>
#include <oxkrnl/machine.h>

#include "reg_file.h"
#include "scenario.h"
#include "scenario_files.h"
#include "scenario_persistence.h"

namespace {

TEST(ScenarioPersistenceTest, RebootStep_RestoresTheSavedClientCollectionAndQueuedEvent) {
  oxtest::TestFolder folder;
  oxsim::RunOptions options;
  options.hivePath = folder.File("hive.db");
  nlohmann::json report = oxsim::RunScenarioFile(OX_SOURCE_DIR "/examples/persistence_reboot.json", options);
  const auto& p = report["persistence"];
  ASSERT_EQ(p["clients"].size(), 2u);
  EXPECT_EQ(p["clients"][0]["outcome"], "made and saved: STATUS_SUCCESS (0x00000000)");
  EXPECT_EQ(p["clients"][1]["outcome"], "restored");
  EXPECT_EQ(p["clients"][1]["filters"], 2);
  EXPECT_EQ(p["collections"][1]["outcome"], "restored");
  EXPECT_EQ(p["steps"][0]["resultFlags"], "offline");
  EXPECT_EQ(p["steps"][3], "monitor takeQueue: 1 events");
  EXPECT_EQ(p["steps"][5], "monitor delete: STATUS_SUCCESS (0x00000000)");
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
  // Unregistered and deleted: a second run makes both again.
  report = oxsim::RunScenarioFile(OX_SOURCE_DIR "/examples/persistence_reboot.json", options);
  EXPECT_EQ(report["persistence"]["clients"][0]["outcome"], "made and saved: STATUS_SUCCESS (0x00000000)");
}

// The allocation sweep's counts from a run of the scenario with the failAt-th library allocation
// failing (0: none): allocations counted, failures injected.
std::pair<uint64_t, uint64_t> SweptRun(const std::string& scenario, uint64_t failAt, nlohmann::json* report) {
  oxtest::TestFolder folder;
  oxsim::RunOptions options;
  options.hivePath = folder.File("hive.db");
  std::pair<uint64_t, uint64_t> counts;
  options.afterBoot = [&] { oxm::SweepAllocations("ox", failAt, false); };
  options.beforeShutdown = [&](nlohmann::json&) { counts = {oxm::SweptAllocations(), oxm::InjectedFailures()}; };
  *report = oxsim::RunScenarioFile(scenario, options);
  return counts;
}

// The sweep goes on over a reboot step, so the library's second start is swept too; and the
// quickstart's last allocation, the offline-events save at the unload, reports its failure.
TEST(ScenarioPersistenceTest, Sweep_CountsOverTheRebootAndTheUnloadSaveShowsItsFailure) {
  nlohmann::json report;
  const std::string reboot = OX_SOURCE_DIR "/examples/persistence_reboot.json";
  uint64_t total = SweptRun(reboot, 0, &report).first;
  EXPECT_GT(total, 0u);
  EXPECT_EQ(SweptRun(reboot, total, &report), std::make_pair(total, uint64_t{1}));

  const std::string quickstart = OX_SOURCE_DIR "/examples/quickstart.json";
  total = SweptRun(quickstart, 0, &report).first;
  EXPECT_FALSE(report.contains("tracedFailures"));
  SweptRun(quickstart, total, &report);
  ASSERT_TRUE(report.contains("tracedFailures"));
  EXPECT_NE(report["tracedFailures"][0].get<std::string>().find("STATUS_INSUFFICIENT_RESOURCES"), std::string::npos);
}

TEST(ScenarioPersistenceTest, QuickstartSecondRun_FindsTheSavedClientAndTheEventsTheFirstQueued) {
  oxtest::TestFolder folder;
  oxsim::RunOptions options;
  options.hivePath = folder.File("hive.db");
  nlohmann::json first = oxsim::RunScenarioFile(OX_SOURCE_DIR "/examples/quickstart.json", options);
  EXPECT_EQ(first["persistence"]["clients"][0]["outcome"], "made and saved: STATUS_SUCCESS (0x00000000)");
  EXPECT_EQ(first["persistence"]["steps"][1], "journal takeQueue: 0 events");
  nlohmann::json second = oxsim::RunScenarioFile(OX_SOURCE_DIR "/examples/quickstart.json", options);
  EXPECT_EQ(second["persistence"]["clients"][0]["outcome"], "restored");
  EXPECT_EQ(second["persistence"]["collections"][0]["outcome"], "restored");
  EXPECT_EQ(second["persistence"]["steps"][1], "journal takeQueue: 1 events");
}

TEST(ScenarioPersistenceTest, Decode_NamesTheRecordsProperties) {
  struct Case {
    std::vector<uint8_t> data;
    const char* expected;
  };
  auto prop = [](uint32_t id, std::vector<uint8_t> data) {
    std::vector<uint8_t> out(8);
    uint32_t size = static_cast<uint32_t>(data.size());
    std::memcpy(out.data(), &id, 4);
    std::memcpy(out.data() + 4, &size, 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  auto u32 = [](uint32_t v) { return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  std::vector<Case> cases = {
      {cat({prop(0, u32(0xC1EEE481)), prop(1, std::vector<uint8_t>(16, 0)), prop(2, u32(2)), prop(3, u32(6)),
            prop(4, u32(9))}),
       "item 9"},
      {cat({prop(0, u32(0x5792DBEB)), prop(2, u32(0x12)), prop(6, u32(16))}), "maxQueueDepth 16"},
      {cat({prop(0, u32(0x5A8B555B)), prop(1, u32(3))}), "eventsLost 3"},
      {cat({prop(5, cat({prop(0, u32(0xFEE17A01)), prop(3, u32(0x120))}))}), "eventId 0x00000120"},
  };
  for (const Case& c : cases) {
    oxsim::RegValue value;
    value.type = REG_BINARY;
    value.data = c.data;
    EXPECT_NE(oxsim::DecodePersistentValue(value).find(c.expected), std::string::npos) << c.expected;
  }
  oxsim::RegValue other;
  other.type = REG_BINARY;
  other.data = cat({prop(0, u32(0x12345678))});
  EXPECT_EQ(oxsim::DecodePersistentValue(other), "");
}

}  // namespace
