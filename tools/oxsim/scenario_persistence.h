// Persistence in scenarios: persistent collections and saved clients with their permanent filters
// and offline queues, steps that save, delete, send events, take a queue and reboot the machine on
// the same hive, and the decoding of the library's registry records for `reg query --decode`.
//
// The section "persistence" holds "collections", "clients" and "steps". A collection or client
// whose GUID the library already restored at start is reported as restored (with what came back)
// instead of being made again, so that running a scenario twice on one hive shows what the first
// run saved. The section runs after DllInitialize and before the delivery part.
#pragma once

#include <oxkrnl/kernel.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "json_value.h"
#include "reg_file.h"

namespace oxsim {

struct PersistenceScenario;

// Reads "persistence"; null when the scenario has none. ScenarioError for anything malformed.
std::shared_ptr<const PersistenceScenario> ReadPersistenceScenario(const JsonValue& scenario);
// Makes or finds the collections and clients, runs the steps (a reboot unloads the library,
// boots the machine again on the same hive and loads it again), releases its references and
// stores the outcome in report["persistence"]. Needs the library started; the library is
// started again when the section ends.
void RunPersistenceScenario(const PersistenceScenario& persistence, nlohmann::json* report);
// The text form of report["persistence"], or nothing when the report has none.
std::string RenderPersistenceReport(const nlohmann::json& report);

// The named properties of a value of the library's persistent keys (a collection, client, chunk
// or offline events record), one line each, indented; empty when the value is not such a record.
std::string DecodePersistentValue(const RegValue& value);

}  // namespace oxsim
