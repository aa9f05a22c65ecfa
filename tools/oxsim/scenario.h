// Scenarios: JSON files that set up a machine, change its registry, load the library, act, and
// unload it. The runner reports what happened as text or JSON.
//
// A scenario goes through two phases:
//   1. ReadScenario reads and checks the whole file without booting anything: every section is
//      parsed into plain data, and every step is checked, so that a malformed scenario (with its
//      line and column) is refused before the hive changes. `oxsim validate` stops here.
//   2. RunScenario boots the machine, applies the registry section in one hive transaction (all of
//      it or, on any failure or a kill, none of it), loads the library, runs the sections'
//      runners and the steps on the parsed data, and unloads the library.
//
// How a new part plugs in:
//   - a top-level section: add its key to kSections in scenario.cpp, a reader
//     `Read<Area>Scenario(const JsonValue&)` called from ReadScenario (it throws ScenarioError for
//     anything malformed and touches no machine state) whose result goes into Scenario, and a
//     runner called from RunScenario once the library is loaded;
//   - a kind of step: add a StepKind to StepKinds() in scenario.cpp, naming the members it handles,
//     a check that reads a step without side effects (phase 1) and a run (phase 2).
#pragma once

#include <oxkrnl/machine.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json_value.h"
#include "reg_file.h"

namespace oxsim {

struct RunOptions {
  std::string hivePath;     // the hive file of the machine
  bool traceRequested = false;
  unsigned traceLevel = 5;  // records printed: level at most this, flag in traceFlags
  unsigned long traceFlags = 0xFFFFFFFF;
  bool explain = false;     // say for every filter of each event's identifier why it matched or not
  std::string timelinePath; // write the run's timeline here (.json Trace Event data, or .svg)
  unsigned hiveBusyTimeoutMs = 10000;
  uint64_t hiveSizeLimit = 0;  // bytes; 0: none (tests simulate a full disk with it)
  // Called once the machine has booted, before the library loads, and once the report is complete,
  // before the machine shuts down (the allocation sweep arms and reads its counts there).
  std::function<void()> afterBoot;
  std::function<void(nlohmann::json& report)> beforeShutdown;
};

// One change of the registry section, read and checked.
struct RegistryChange {
  enum Kind { kSetValue, kIncrement, kDeleteValue, kDeleteKey, kCreateKey } kind = kSetValue;
  std::string key;          // kernel path
  RegValue value;           // kSetValue: the value; kIncrement, kDeleteValue: its name
  uint32_t increment = 0;
  bool qwordBootTime = false;  // a qword of the machine's boot time
  int line = 0;
  int column = 0;
};

struct FilterScenario;
struct DeliveryScenario;
struct PersistenceScenario;
struct VolumeScenario;

// A scenario read and checked, ready to run.
struct Scenario {
  std::string path;
  JsonValue document;
  std::string description;
  oxm::MachineConfig machine;
  std::vector<RegistryChange> registry;
  std::shared_ptr<const FilterScenario> filters;
  std::shared_ptr<const DeliveryScenario> delivery;
  std::shared_ptr<const PersistenceScenario> persistence;
  std::shared_ptr<const VolumeScenario> volumes;  // null without a "volumes" section
  std::vector<std::string> show;  // keys shown after the run
};

// Phase 1: reads the file and checks all of it; ScenarioError for anything malformed, with its
// line and column (0 for a file that cannot be read).
Scenario ReadScenario(const std::string& path, const RunOptions& options);
// Phase 2. Throws ScenarioError for a step that fails while running, and RunError when the hive
// cannot be opened, the registry section cannot be committed or the timeline cannot be written.
nlohmann::json RunScenario(const Scenario& scenario, const RunOptions& options);
// Both phases.
nlohmann::json RunScenarioFile(const std::string& path, const RunOptions& options);
std::string RenderReport(const nlohmann::json& report);
// Has the machine's trace session enable the library's provider, every level and flag (the
// records are the host's only view of failures no caller gets the status of). After each boot,
// before DllInitialize.
void EnableLibraryTrace();
// What the library's trace records since boot, from the from-th on, say of failures whose status no
// caller receives: an offline queue not saved (at the stop, before sleep), saved offline events of
// a restored client not loaded. One line each, with the status.
nlohmann::json TracedFailures(size_t from = 0);
// The start steps of this boot's DllInitialize that returned a failure, one line each ("nothing
// saved", STATUS_OBJECT_NAME_NOT_FOUND from a loading step, is none).
nlohmann::json FailedStartSteps();

// A run that could not go on for a reason outside the scenario: the hive could not be opened, a
// change could not be stored, an output file could not be written.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace oxsim
