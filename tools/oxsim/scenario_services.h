// Scenario steps of the kernel object and service modules: logon sessions, media streams and the
// component registry. Each area lives in its own file (scenario_sessions.cpp, scenario_streams.cpp,
// scenario_components.cpp); this header joins them for the scenario runner.
//
// Logon sessions:
//   {"logonSession": {"name": "alice", "id": "0x20001", "type": 2, "time": "2026-01-05T07:59:00Z",
//                     "sid": "S-1-5-21-1-2-3-1001" | "none", "rawSid": "01 10 00 ...", "user": "alice"}}
//   {"endLogonSession": "alice"}                (a name or an id; waits for the end reports)
//   {"askLogonSession": "alice"} or {"askLogonSession": {"session": "alice" | "0x3e7", "sidBuffer": 68}}
//   {"askLogonSession": {"process": "explorer"}}   (the session of the process's token snapshot)
//   {"failLogonSessionQuery": {"session": "alice" | "all", "status": "STATUS_ACCESS_DENIED"}}
//   {"failLogonSessionMark": "STATUS_UNSUCCESSFUL"}  (STATUS_SUCCESS ends the rule)
// A process step may give "logonSession": "alice" for its token's authentication id. Each answer
// prints the status, the facts and whether the security support provider was asked.
#pragma once

#include <oxkrnl/kernel.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json_value.h"

namespace oxsim {

// The step keys of all three areas.
const std::vector<std::string>& ServiceStepKeys();
// Checks the shape of a step of these keys without running it (ScenarioError if malformed); names
// of sessions, streams, filters and parties are resolved when the step runs.
void CheckServiceStep(const JsonValue& step);
// Forgets the names and objects of an earlier run (and releases what a run left).
void ResetServiceSteps();
// Runs the step if it belongs to one of the areas, appending its report lines; false when not.
bool RunServiceStep(const JsonValue& step, nlohmann::json& lines);

// A logon session named by an earlier step, or an id written as a number.
uint64_t LogonSessionIdOf(const JsonValue& value);
// A status by name (STATUS_...) or number.
NTSTATUS ReadServiceStatus(const JsonValue& value);

// Component registry:
//   {"componentProvider": {"name": "storage", "interface": "{GUID}", "version": 2,
//                          "attach": "STATUS_SUCCESS", "detach": "STATUS_PENDING"}}
//   {"componentClient": {"name": "scanner", "interface": "{GUID}", "version": 1,
//                        "bound": "STATUS_ACCESS_DENIED", "detach": "STATUS_UNSUCCESSFUL"}}
//   {"attachComponent": "scanner"}        (through the binding its bound routine received)
//   {"unregisterComponent": "storage"}
// Every routine call is reported under its step with the answer the script gave it.

// Media streams:
//   {"streamFilter": {"name": "observer", "order": 5}}    (reports every call it receives)
//   {"stream": {"name": "mic", "mediaType": 0, "subsystem": 1, "privateId": 7, "process": "notepad",
//               "description": "Microphone"}}
//   {"registerStream": "mic"}  {"blockStream": "mic"}  {"unblockStream": "mic"}  {"unregisterStream": "mic"}
//   {"shutdownSubsystem": 1}   {"showStreams": true}   {"unregisterStreamFilter": "observer"}
// The creator's references are released when the run ends.

// Per area.
const std::vector<std::string>& SessionStepKeys();
void ResetSessionSteps();
bool RunSessionStep(const JsonValue& step, nlohmann::json& lines);
const std::vector<std::string>& ComponentStepKeys();
void ResetComponentSteps();
bool RunComponentStep(const JsonValue& step, nlohmann::json& lines);
const std::vector<std::string>& StreamStepKeys();
void ResetStreamSteps();
bool RunStreamStep(const JsonValue& step, nlohmann::json& lines);

}  // namespace oxsim
