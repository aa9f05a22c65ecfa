// Filters in scenarios: clients, filters with predicates in a readable form, and events with typed
// parameters. The scenario is read completely before the machine boots, so that a malformed one
// stops before anything is made; it runs after DllInitialize and leaves nothing behind.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "ev_filter.h"
#include "json_value.h"

namespace oxsim {

struct ScenarioClient {
  std::string name;
  uint32_t id = 0;
  uint32_t priority = 0;
};

struct ScenarioFilter {
  std::string name;
  std::string client;
  uint32_t eventId = 0;
  uint32_t flags = 0;
  uint32_t priority = 0;
  bool enabled = true;
  bool hasVerdict = false;
  uint32_t verdict = 0;
  std::vector<uint8_t> predicates;  // packed entries
  uint32_t predicateCount = 0;
  std::vector<uint8_t> schedule;    // empty: none
  std::vector<uint32_t> includeProcesses;
  std::vector<uint32_t> excludeProcesses;
  bool hasIncludeList = false;
  bool hasExcludeList = false;
};

struct ScenarioEvent {
  std::string name;
  std::vector<uint8_t> block;  // the event parameter block
  bool atDpcLevel = false;
  bool threadGiven = false;    // otherwise the process's first thread when the event runs
};

struct FilterScenario {
  std::vector<ScenarioClient> clients;
  std::vector<ScenarioFilter> filters;
  std::vector<ScenarioEvent> events;
  bool empty() const { return clients.empty() && filters.empty() && events.empty(); }
};

// Reads the "clients", "filters" and "events" members; ScenarioError for anything malformed.
FilterScenario ReadFilterScenario(const JsonValue& scenario);
// Makes the clients and filters, filters every event (with Explain, evaluates every filter of the
// event's identifier and says which check decided), releases everything, and stores the outcome
// in report["filtering"]. Needs the library started.
void RunFilterScenario(const FilterScenario& scenario, bool explain, nlohmann::json* report);
// Attaches a scenario filter's predicates, schedule, verdict and process lists to a new filter.
// Returns the first failure and names its step ("predicates", "schedule", ...) in *step.
NTSTATUS AttachScenarioFilterParts(EvFilter* filter, const ScenarioFilter& f, std::string* step);
// The text form of report["filtering"], or nothing when the report has none.
std::string RenderFilterReport(const nlohmann::json& report);

}  // namespace oxsim
