// Filters, predicates and events in scenarios, and the explanation of each filter check.
#include <fstream>

#include "json_value.h"
#include <map>

#include "scenario.h"
#include "scenario_files.h"
#include <gtest/gtest.h>

namespace {

nlohmann::json RunText(const std::string& text, bool explain) {
  oxsim::RunOptions options;
  options.explain = explain;
  return oxtest::RunScenarioText(text, options);
}

const char kScenario[] = R"({
  "clients": [{"name": "av", "id": 7, "priority": 5}],
  "filters": [
    {"name": "exe", "client": "av", "facility": 16, "operation": 1, "priority": 2,
     "predicates": [{"param": 501, "type": "wildcardNoCase", "value": {"string": "*.exe"}},
                    {"param": 502, "type": "atLeast", "flags": ["required"], "value": {"u32": 10}}]},
    {"name": "listed", "client": "av", "eventId": "0x0120", "includeProcesses": [100]},
    {"name": "negated", "client": "av", "facility": 16, "operation": 1, "flags": ["dispatchLevel"],
     "predicates": [{"param": "processId", "type": "equal", "flags": ["negate"], "value": {"u32": 200}}]},
    {"name": "elsewhere", "client": "av", "facility": 16, "operation": 2}
  ],
  "events": [
    {"name": "a", "facility": 16, "operation": 1, "process": 200, "thread": 204,
     "params": [{"id": 501, "string": "x.EXE"}, {"id": 502, "u32": 12}]},
    {"name": "b", "facility": 16, "operation": 1, "process": 100, "thread": 104,
     "params": [{"id": 501, "string": "x.EXE"}]},
    {"name": "c", "facility": 16, "operation": 1, "process": 100, "atDpcLevel": true}
  ]
})";

TEST(ScenarioFiltersTest, EventsMatchInPriorityOrder) {
  nlohmann::json report = RunText(kScenario, false);
  const auto& events = report["filtering"]["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["matched"], nlohmann::json::parse(R"(["exe"])"));
  EXPECT_EQ(events[1]["matched"], nlohmann::json::parse(R"(["listed", "negated"])"));
  EXPECT_EQ(events[2]["matched"], nlohmann::json::parse(R"(["negated"])"));
  EXPECT_FALSE(events[0].contains("explain"));
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
}

// Each filter counts the events of its identifier it was checked against (at DISPATCH_LEVEL only
// the dispatch-level ones) and those it matched; filtering alone makes no indication or verdict.
TEST(ScenarioFiltersTest, StatisticsCountChecksAndMatchesPerFilter) {
  nlohmann::json report = RunText(kScenario, false);
  std::map<std::string, std::pair<unsigned, unsigned>> expected = {
      {"exe", {2, 1}}, {"listed", {2, 1}}, {"negated", {3, 2}}, {"elsewhere", {0, 0}}};
  ASSERT_EQ(report["filterStatistics"].size(), expected.size());
  for (const auto& f : report["filterStatistics"]) {
    std::string name = f["filter"];
    SCOPED_TRACE(name);
    EXPECT_EQ(f["checked"], expected[name].first);
    EXPECT_EQ(f["matched"], expected[name].second);
    EXPECT_EQ(f["indications"], 0u);
    EXPECT_EQ(f["verdicts"], 0u);
  }
}

TEST(ScenarioFiltersTest, ExplainNamesTheDecidingCheckAndTheValues) {
  nlohmann::json report = RunText(kScenario, true);
  const auto& events = report["filtering"]["events"];
  auto text = [&](size_t event, size_t line) { return events[event]["explain"][line]["text"].get<std::string>(); };
  ASSERT_EQ(events[0]["explain"].size(), 3u);
  EXPECT_EQ(events[0]["explain"][0]["filter"], "exe");
  EXPECT_EQ(text(0, 0), "matched");
  EXPECT_EQ(text(0, 1), "process 200 is not in its inclusive process list");
  EXPECT_NE(text(0, 2).find("predicate 0 (parameter processId, type equal, flags negate) did not hold: the comparison "
                            "held and the predicate negates it; event value 4 bytes = 200"),
            std::string::npos)
      << text(0, 2);
  EXPECT_NE(text(1, 0).find("predicate 1 (parameter 502, type atLeast, flags required) did not hold: the parameter is "
                            "absent and required"),
            std::string::npos)
      << text(1, 0);
  EXPECT_EQ(text(2, 0), "matched");
  EXPECT_NE(text(2, 1).find("not built for DISPATCH_LEVEL"), std::string::npos);
  EXPECT_EQ(report["libraryAllocationsLeft"], "");
  EXPECT_NE(oxsim::RenderReport(report).find("  listed: process 200 is not in its inclusive process list"),
            std::string::npos);
}

TEST(ScenarioFiltersTest, MalformedDefinitionsNameTheirPlace) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"clients": [{"name": "a", "id": 1}], "filters": [{"name": "f", "client": "a", "eventId": 1,
          "predicates": [{"param": 1, "type": "equals"}]}]})", "unknown type \"equals\""},
      {R"({"filters": [{"name": "f", "client": "nobody", "eventId": 1}]})", "no client named \"nobody\""},
      {R"({"events": [{"name": "e", "eventId": 1, "params": [{"id": 1, "u32": 1, "u16": 2}]}]})", "give one value"},
      {R"({"events": [{"name": "e", "eventId": 1, "params": [{"id": 1, "sid": "S-2-5"}]}]})", "expected a SID"},
      {R"({"events": [{"name": "e", "operation": 1}]})", "give \"eventId\""},
  };
  for (const auto& c : cases) {
    try {
      RunText(c.text, false);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const oxsim::ScenarioError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_GT(error.line(), 0);
    }
  }
}

}  // namespace
