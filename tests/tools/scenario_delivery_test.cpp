// Delivery in scenarios: scripted answers, passes and decoded verdict words in the report, and the
// errors of malformed delivery parts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "json_value.h"
#include "scenario.h"
#include "scenario_delivery.h"
#include "scenario_files.h"

namespace {

nlohmann::json RunText(const std::string&, const std::string& text) { return oxtest::RunScenarioText(text); }

const char kScenario[] = R"json({
  "clients": [{"name": "av", "id": 7, "priority": 5, "completion": true,
               "callback": [{"filter": "log", "setVerdict": 256}]},
              {"name": "audit", "id": 8, "priority": 1, "queue": {"depth": 4, "mode": "queueing"}}],
  "filters": [
    {"name": "scan", "client": "av", "facility": 16, "operation": 1, "priority": 2, "flags": ["synchronous"], "timeout": 500},
    {"name": "log", "client": "av", "facility": 16, "operation": 1, "priority": 1, "flags": ["notify"]},
    {"name": "keep", "client": "audit", "facility": 16, "operation": 1, "flags": ["notify", "offlineQueueing"]}
  ],
  "connections": [{"name": "scanner", "clients": ["av"], "oneIndicationPerCall": true,
                   "answers": [{"verdict": 0}, {"verdict": ["final(0x4)", "notifyClient"], "exVerdict": {"type": 3}}]}],
  "events": [{"name": "open", "facility": 16, "operation": 1, "process": 200, "thread": 204}],
  "delivery": [{"send": "open"}, {"client": "audit", "do": "takeQueue"}]
})json";

// Per filter: each filter's check, match and indication are counted once; its verdicts are those
// its client's filter callback changed and the answers its indications got, as the report lists.
TEST(ScenarioDeliveryTest, CountsEachFiltersChecksIndicationsAndVerdicts) {
  nlohmann::json report = RunText("statistics", kScenario);
  std::map<std::string, unsigned> verdicts;
  for (const auto& item : report["delivery"]["steps"][0]["timeline"]) {
    if (item.contains("filterCallback") && item["filterCallback"].contains("verdict"))
      ++verdicts[item["filterCallback"]["filter"].get<std::string>()];
    if (item.contains("pass")) {
      for (const auto& i : item["pass"]["indications"])
        if (i.contains("answer")) ++verdicts[i["filter"].get<std::string>()];
    }
  }
  const auto& stats = report["filterStatistics"];
  ASSERT_EQ(stats.size(), 3u);
  for (const auto& f : stats) {
    std::string name = f["filter"];
    SCOPED_TRACE(name);
    EXPECT_EQ(f["checked"], 1u);
    EXPECT_EQ(f["matched"], 1u);
    // scan and log reach the connection; keep's event waits in the audit client's queue.
    EXPECT_EQ(f["indications"], 1u);
    EXPECT_EQ(f["verdicts"], verdicts[name]);
  }
  EXPECT_GT(verdicts["log"], 0u);
  EXPECT_NE(oxsim::RenderReport(report).find("filter statistics"), std::string::npos);
}

// Observing a run for its timeline changes nothing of what the run reports.
TEST(ScenarioDeliveryTest, TimelineLeavesTheReportAsItIs) {
  oxtest::TestFolder folder;
  std::string path = folder.Write("scenario.json", kScenario);
  oxsim::RunOptions options;
  options.hivePath = ":memory:";
  nlohmann::json plain = oxsim::RunScenarioFile(path, options);
  options.timelinePath = folder.File("timeline.json");
  nlohmann::json observed = oxsim::RunScenarioFile(path, options);
  EXPECT_EQ(observed, plain);
  nlohmann::json timeline = nlohmann::json::parse(std::ifstream(options.timelinePath));
  EXPECT_GT(timeline["traceEvents"].size(), 10u);
}

TEST(ScenarioDeliveryTest, ReportsPassesAnswersAndDecodedWords) {
  nlohmann::json report = RunText("scenario_delivery_report", kScenario);
  ASSERT_TRUE(report.contains("delivery"));
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
  const auto& steps = report["delivery"]["steps"];
  ASSERT_EQ(steps.size(), 2u);
  const auto& send = steps[0];
  EXPECT_EQ(send["verdict"]["value"], "0x00001004");
  EXPECT_EQ(send["verdict"]["bits"], "final(0x4)|notifyClient");
  EXPECT_EQ(send["resultFlags"]["bits"], "delivered|deliveredSynchronously|offline");
  EXPECT_EQ(send["exVerdict"]["type"], 3);
  // One indication per call: the synchronous filter, then the notify filter in a second pass.
  std::vector<std::string> order;
  for (const auto& item : send["timeline"]) {
    if (item.contains("pass")) order.push_back("pass " + item["pass"]["indications"][0]["filter"].get<std::string>());
    if (item.contains("completion")) order.push_back("completion " + item["completion"]["filter"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"pass scan", "pass log", "completion log"}));
  // The audit client's filter was collected in the second pass, before its answer: queued.
  EXPECT_EQ(steps[1]["queue"]["events"].size(), 1u);

  std::string text = oxsim::RenderReport(report);
  EXPECT_NE(text.find("pass 2 to scanner"), std::string::npos);
  EXPECT_NE(text.find("verdict 0x00001004 (final(0x4)|notifyClient)"), std::string::npos);
}

TEST(ScenarioDeliveryTest, MalformedDeliveryPartsNameThePlace) {
  struct Case {
    const char* name;
    const char* step;
    const char* message;
  };
  const Case cases[] = {
      {"variant", R"({"send": "open", "variant": "EvProcessEventEx9"})", "unknown event-processing form"},
      {"irql", R"({"send": "open", "variant": "EvProcessEventEx4", "irql": "dispatch"})", "only the AtDpcLevel forms"},
      {"set", R"({"send": "open", "variant": "EvProcessEventWithSet"})", "needs a \"set\""},
      {"event", R"({"send": "close"})", "no event named"},
      {"action", R"({"connection": "scanner", "do": "explode"})", "expected reinitialize"},
  };
  for (const Case& c : cases) {
    std::string text = std::string(R"({
      "clients": [{"name": "av", "id": 7}],
      "connections": [{"name": "scanner", "clients": ["av"]}],
      "events": [{"name": "open", "facility": 16, "operation": 1}],
      "delivery": [)") + c.step + "]}";
    try {
      RunText(std::string("scenario_delivery_error_") + c.name, text);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const oxsim::ScenarioError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
      EXPECT_GT(error.line(), 0) << c.name;
    }
  }
}

TEST(ScenarioDeliveryTest, WordsDecodeIntoNamedBits) {
  EXPECT_EQ(oxsim::VerdictBits(0x01020226), "skipClient|final(0x4)|final(0x20)|final(0x200)|error|none");
  EXPECT_EQ(oxsim::VerdictBits(0x100), "0x00000100");
  EXPECT_EQ(oxsim::ResultBits(0), "no bits");
  EXPECT_EQ(oxsim::ProcessingBits(0x91), "nonBlocking|synchronous|offline");
}

}  // namespace
