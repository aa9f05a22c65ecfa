// Scenarios: JSON files that set up a machine, change its registry, load the library, act, and
// unload it. The runner reports what happened as text or JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace oxsim {

struct RunOptions {
  std::string hivePath;     // the hive file of the machine
  bool traceRequested = false;
  unsigned traceLevel = 5;  // records printed: level at most this, flag in traceFlags
  unsigned long traceFlags = 0xFFFFFFFF;
  bool explain = false;     // say for every filter of each event's identifier why it matched or not
  // Called once the machine has booted, before the library loads, and once the report is complete,
  // before the machine shuts down (the allocation sweep arms and reads its counts there).
  std::function<void()> afterBoot;
  std::function<void(nlohmann::json& report)> beforeShutdown;
};

// Runs the scenario file; throws ScenarioError for a malformed scenario. The report is a JSON
// object; RenderReport turns it into text for a person.
nlohmann::json RunScenarioFile(const std::string& path, const RunOptions& options);
std::string RenderReport(const nlohmann::json& report);

}  // namespace oxsim
