// Scenario steps that drive options and data logs.
//
//   {"option": {"id": "{GUID}", "type": "boolean" | "number32" | "number64" | "string",
//               "persistent": true, "set": 5 | "text" | null}}
//       opens the registered option of that GUID (one a previous run saved is rebuilt at start),
//       or creates and registers it; then sets it when "set" is given, and reports its value.
//   {"unregisterOption": "{GUID}"}
//   {"saveOptions": true}                       (OpmgrSaveOptions and its status)
//   {"dataLog": {"producers": 4, "records": 2000, "recordSize": 64, "deferred": false,
//                "bufferSize": 4096, "maxSize": 0}}
//       runs that many producer threads publishing records into one log while one reader thread
//       drains it, then reports what arrived: every record once and each producer's in order,
//       and the pages in use at the end. With "deferred", the host advances the clock by 5 ms
//       at a time until the reader has everything.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json_value.h"

namespace oxsim {

// The step keys handled here.
const std::vector<std::string>& OptionStepKeys();
// Checks a step of these keys without running it (ScenarioError if malformed).
void CheckOptionStep(const JsonValue& step);
// Runs the step if it is one of these, appending its report lines; false when it is not.
bool RunOptionStep(const JsonValue& step, nlohmann::json& lines);

}  // namespace oxsim
