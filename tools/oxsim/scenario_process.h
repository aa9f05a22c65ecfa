// Scenario steps that play processes and threads, and show the library's process table.
//
//   {"process": {"name": "explorer", "image": "\\Device\\HarddiskVolume2\\Windows\\explorer.exe",
//                "commandLine": "explorer.exe", "directory": "C:\\Windows\\", "creator": "winlogon",
//                "pid": 1200, "session": 1, "subsystem": "win32" | "linux", "user": "S-1-5-...",
//                "integrity": 8192, "createTime": "2026-01-05T07:59:00Z"}}
//   {"thread": {"name": "worker", "process": "explorer", "startAddress": "0x7ffb00011000"}}
//   {"exitThread": "worker"}
//   {"exitProcess": "explorer"}              (a name, or a pid)
//   {"showProcesses": true}                  (the live records, then exited ones still kept)
//
// Processes and threads are named so that later steps can refer to them; "creator" names the
// process whose first thread creates the new one (the system otherwise).
#pragma once

#include <oxkrnl/types.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "json_value.h"

namespace oxsim {

// The step keys handled here.
const std::vector<std::string>& ProcessStepKeys();
// The names that earlier steps gave, while a scenario is read.
struct ProcessStepNames {
  std::set<std::string> processes;
  std::set<std::string> threads;
};
// Checks a step of these keys without running it (ScenarioError if malformed or if it names a
// process or thread no earlier step made), and notes the names it gives.
void CheckProcessStep(const JsonValue& step, ProcessStepNames* names);
// Forgets the names of an earlier run.
void ResetProcessSteps();
// The pid of a process named by an earlier step, or a pid written as a number.
ULONG_PTR ScenarioProcessId(const JsonValue& value);
// Runs the step if it is one of these, appending its report lines; false when it is not.
bool RunProcessStep(const JsonValue& step, nlohmann::json& lines);

}  // namespace oxsim
