#include "scenario.h"

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "frame/trace_messages.h"
#include "frame_report.h"
#include "host_registry.h"
#include "json_value.h"
#include "ox.h"
#include "wq.h"
#include "scenario_delivery.h"
#include "scenario_filters.h"
#include "scenario_options.h"
#include "scenario_persistence.h"
#include "scenario_process.h"
#include "scenario_services.h"
#include "scenario_volumes.h"
#include "text.h"
#include "timeline.h"

namespace oxsim {
namespace {

const char kServiceKeyPath[] = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt";
const GUID kLibraryControlGuid = {0x614B7C9E, 0x910B, 0x4757, {0x84, 0x0F, 0x4A, 0xFF, 0x0B, 0xE7, 0x43, 0x53}};

const char* const kStartSteps[] = {
    "version flags", "modern-application termination lookup", "ResetSettings", "work queues", "timing",
    "logon sessions", "file name references", "volumes", "collections", "handle tables", "processes and threads",
    "deferred deletion", "component registry", "queued filter indications", "client queues", "filters",
    "filter references", "clients", "filter indications", "dynamic filter sets", "global filter registry",
    "connections", "options", "media streams", "loading of persistent collections",
    "loading of persistent clients and their filters",
};

struct MessageInfo {
  const char* name;
  unsigned level;
  unsigned long flag;
  const char* text;
};

const MessageInfo* FindMessage(unsigned number) {
  static const struct {
    unsigned number;
    MessageInfo info;
  } kMessages[] = {
#define OXSIM_MESSAGE(number, name, level, flag, text) {number, {#name, level, flag, text}},
      OX_TRACE_MESSAGES(OXSIM_MESSAGE)
#undef OXSIM_MESSAGE
  };
  for (const auto& m : kMessages) {
    if (m.number == number) return &m.info;
  }
  return nullptr;
}

uint64_t ArgumentValue(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
  return v;
}

// The message text with %1 and %2 replaced by the arguments.
std::string MessageText(const oxm::TraceRecord& record) {
  const MessageInfo* info = FindMessage(record.messageNumber);
  std::string text = info ? info->text : "message " + std::to_string(record.messageNumber);
  for (size_t i = 0; i < record.arguments.size() && i < 9; ++i) {
    std::string marker = "%" + std::to_string(i + 1);
    uint64_t v = ArgumentValue(record.arguments[i]);
    std::string value = std::to_string(v);
    if (text.find("status " + marker) != std::string::npos) value = StatusText(static_cast<NTSTATUS>(v));
    size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), value);
  }
  return text;
}

oxm::MachineConfig ReadMachine(const JsonValue* machine, const RunOptions& options) {
  oxm::MachineConfig config;
  config.hivePath = options.hivePath;
  config.hiveBusyTimeoutMs = options.hiveBusyTimeoutMs;
  config.hiveSizeLimit = options.hiveSizeLimit;
  config.onHiveBusy = [path = options.hivePath, ms = options.hiveBusyTimeoutMs] {
    std::fprintf(stderr, "oxsim: the hive %s is in use by another machine; waiting up to %u ms\n", path.c_str(), ms);
  };
  config.manualClock = true;
  if (!ParseSystemTime("2026-01-05T08:00:00Z", &config.bootTime)) config.bootTime = 0;
  if (machine == nullptr) return config;
  machine->allowOnly({"version", "build", "servicePack", "server", "systemSize", "bootTime", "missingRoutines",
                      "processors", "clock"});
  if (const JsonValue* v = machine->find("version")) {
    unsigned major, minor;
    char extra;
    if (std::sscanf(v->asString().c_str(), "%u.%u%c", &major, &minor, &extra) != 2)
      v->fail("expected a version \"MAJOR.MINOR\", such as \"10.0\" or \"6.1\"");
    config.majorVersion = major;
    config.minorVersion = minor;
  }
  if (const JsonValue* v = machine->find("build")) config.buildNumber = static_cast<ULONG>(v->asUnsigned(0xFFFFFFFF));
  if (const JsonValue* v = machine->find("servicePack"))
    config.servicePackMajor = static_cast<USHORT>(v->asUnsigned(0xFFFF));
  if (const JsonValue* v = machine->find("server")) config.server = v->asBool();
  if (const JsonValue* v = machine->find("systemSize")) {
    const std::string& size = v->asString();
    if (size == "small") config.systemSize = MmSmallSystem;
    else if (size == "medium") config.systemSize = MmMediumSystem;
    else if (size == "large") config.systemSize = MmLargeSystem;
    else v->fail("expected \"small\", \"medium\" or \"large\"");
  }
  if (const JsonValue* v = machine->find("bootTime")) {
    if (!ParseSystemTime(v->asString(), &config.bootTime)) v->fail("expected a time such as \"2026-01-05T08:00:00Z\"");
  }
  if (const JsonValue* v = machine->find("missingRoutines")) {
    for (const JsonValue& routine : v->asArray()) config.missingRoutines.push_back(routine.asString());
  }
  if (const JsonValue* v = machine->find("processors")) config.processors = static_cast<unsigned>(v->asUnsigned(64));
  if (const JsonValue* v = machine->find("clock")) {
    if (v->asString() == "real") config.manualClock = false;
    else if (v->asString() != "manual") v->fail("expected \"manual\" or \"real\"");
  }
  return config;
}

// Key paths in a scenario are relative to the service key unless absolute.
std::string ScenarioKeyPath(const std::string& path) {
  std::string kernel = KernelKeyPath(path);
  if (kernel.rfind("\\REGISTRY", 0) == 0) return kernel;
  if (kernel.empty()) return kServiceKeyPath;
  return std::string(kServiceKeyPath) + "\\" + kernel;
}

template <typename T>
std::vector<uint8_t> Bytes(T v) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &v, sizeof(T));
  return bytes;
}

std::vector<uint8_t> StringBytes(const std::u16string& s) {
  std::vector<uint8_t> bytes((s.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), s.data(), s.size() * 2);
  return bytes;
}

// Reads one registry change: exactly one operation, each operand meaning what it says.
RegistryChange ReadRegistryChange(const JsonValue& change) {
  static const std::vector<std::string> kOperations = {"dword", "qword", "string", "multiString", "binary",
                                                       "increment", "delete", "deleteKey", "create"};
  std::vector<std::string> allowed = {"key", "value"};
  allowed.insert(allowed.end(), kOperations.begin(), kOperations.end());
  change.allowOnly(allowed);
  RegistryChange out;
  out.line = change.line();
  out.column = change.column();
  out.key = ScenarioKeyPath(change.find("key") ? change.at("key").asString() : "");
  const JsonValue* operation = nullptr;
  std::string operationName;
  for (const std::string& name : kOperations) {
    const JsonValue* v = change.find(name);
    if (v == nullptr) continue;
    if (operation != nullptr) v->fail("a registry change makes one change: \"" + operationName + "\" or \"" + name + "\", not both");
    operation = v;
    operationName = name;
  }
  if (operation == nullptr) {
    change.fail("a registry change needs one of dword, qword, string, multiString, binary, increment, delete, "
                "deleteKey or create");
  }
  const JsonValue& v = *operation;
  auto takesTrue = [&](RegistryChange::Kind kind) {
    if (!v.asBool()) v.fail("\"" + operationName + "\": false makes no change; leave the change out");
    if (change.find("value")) change.at("value").fail("\"" + operationName + "\" acts on a key and takes no value");
    out.kind = kind;
  };
  if (operationName == "deleteKey") {
    takesTrue(RegistryChange::kDeleteKey);
    return out;
  }
  if (operationName == "create") {
    takesTrue(RegistryChange::kCreateKey);
    return out;
  }
  if (operationName == "delete") {
    if (change.find("value")) change.at("value").fail("\"delete\" names the value itself");
    out.kind = RegistryChange::kDeleteValue;
    out.value.name = v.asString();
    return out;
  }
  out.value.name = change.at("value").asString();
  if (operationName == "dword") {
    out.value.type = REG_DWORD;
    out.value.data = Bytes(static_cast<uint32_t>(v.asUnsigned(0xFFFFFFFF)));
  } else if (operationName == "qword") {
    out.value.type = REG_QWORD;
    out.qwordBootTime = v.isString() && v.asString() == "bootTime";
    out.value.data = Bytes(out.qwordBootTime ? uint64_t{0} : v.asUnsigned());
  } else if (operationName == "string") {
    out.value.type = REG_SZ;
    out.value.data = StringBytes(Utf16(v.asString()));
  } else if (operationName == "multiString") {
    out.value.type = REG_MULTI_SZ;
    for (const JsonValue& item : v.asArray()) {
      std::vector<uint8_t> bytes = StringBytes(Utf16(item.asString()));
      out.value.data.insert(out.value.data.end(), bytes.begin(), bytes.end());
    }
    out.value.data.push_back(0);
    out.value.data.push_back(0);
  } else if (operationName == "binary") {
    out.value.type = REG_BINARY;
    out.value.data = ReadHexBytes(v);
  } else {
    out.kind = RegistryChange::kIncrement;
    out.increment = static_cast<uint32_t>(v.asUnsigned(0xFFFFFFFF));
  }
  return out;
}

// Applies one change inside the registry section's transaction; returns a line for the report, or
// throws ScenarioError at the change's place (the transaction then undoes the whole section).
std::string ApplyRegistryChange(const RegistryChange& change) {
  auto fail = [&](const std::string& message) { throw ScenarioError(change.line, change.column, message); };
  auto check = [&](NTSTATUS status, const std::string& what) {
    if (NT_SUCCESS(status)) return;
    std::string why = StatusText(status);
    std::string storage = oxm::RegistryStorageError();
    bool storageFailed = status == STATUS_INSUFFICIENT_RESOURCES || status == static_cast<NTSTATUS>(0xC000014D);
    if (storageFailed && !storage.empty()) why += ": " + storage;
    fail(what + " failed: " + why);
  };
  const std::string& key = change.key;
  switch (change.kind) {
    case RegistryChange::kDeleteKey:
      check(KeyExists(key) ? DeleteKeyTree(key) : STATUS_SUCCESS, "deleting the key");
      return "deleted key " + DisplayKeyPath(key);
    case RegistryChange::kCreateKey: {
      bool existed = KeyExists(key);
      check(CreateKeyPath(key), "creating the key");
      return (existed ? "key exists: " : "created key ") + DisplayKeyPath(key);
    }
    case RegistryChange::kDeleteValue: {
      NTSTATUS status = DeleteValue(key, change.value.name);
      if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        return "no value " + DisplayKeyPath(key) + "\\" + change.value.name + " to delete";
      check(status, "deleting the value");
      return "deleted " + DisplayKeyPath(key) + "\\" + change.value.name;
    }
    case RegistryChange::kIncrement: {
      RegValue value = change.value;
      RegValue old;
      uint64_t count = 0;
      NTSTATUS status = ReadValue(key, value.name, &old);
      if (NT_SUCCESS(status)) {
        if (old.type != REG_DWORD || old.data.size() != 4)
          fail("\"increment\" needs a REG_DWORD value; " + value.name + " is " + RegTypeName(old.type) + " of " +
               std::to_string(old.data.size()) + " bytes");
        uint32_t current;
        std::memcpy(&current, old.data.data(), 4);
        count = current;
      } else if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        check(status, "reading the value");
      }
      count += change.increment;
      if (count > 0xFFFFFFFFull) fail("\"increment\" takes " + value.name + " past 0xFFFFFFFF");
      value.type = REG_DWORD;
      value.data = Bytes(static_cast<uint32_t>(count));
      check(SetValue(key, value), "setting the value");
      return "set " + DisplayKeyPath(key) + "\\" + value.name + " = " + FormatValueData(value);
    }
    case RegistryChange::kSetValue: {
      RegValue value = change.value;
      if (change.qwordBootTime) value.data = Bytes(static_cast<uint64_t>(oxm::BootTime()));
      check(SetValue(key, value), "setting the value");
      return "set " + DisplayKeyPath(key) + "\\" + value.name + " = " + FormatValueData(value);
    }
  }
  return "";
}

// Tests kill the host inside the registry section: with this variable naming a file, the host
// creates the file once every change is made and before they commit, then waits to be killed.
void HoldBeforeCommitIfAsked() {
  const char* path = std::getenv("OXSIM_HOLD_BEFORE_COMMIT");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path) << "holding\n";
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The whole registry section in one transaction: all of it, or none of it.
nlohmann::json ApplyRegistrySection(const std::vector<RegistryChange>& changes) {
  nlohmann::json lines = nlohmann::json::array();
  if (changes.empty()) return lines;
  std::exception_ptr failure;
  bool committed = oxm::RunHiveTransaction([&] {
    try {
      for (const RegistryChange& change : changes) lines.push_back(ApplyRegistryChange(change));
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
    HoldBeforeCommitIfAsked();
    return true;
  });
  if (failure) std::rethrow_exception(failure);
  if (!committed) {
    std::string storage = oxm::RegistryStorageError();
    throw RunError("the registry section could not be committed, and none of it was kept" +
                    (storage.empty() ? std::string() : ": " + storage));
  }
  return lines;
}

// Steps. Each kind names the members it handles; a step may combine members of several kinds.
// check reads a step without side effects while the scenario is read; run acts once the library
// is loaded, appending its report lines.
struct StepCheckState {
  ProcessStepNames processes;
  VolumeStepNames volumes;
};

struct StepKind {
  std::vector<std::string> keys;
  std::function<void(const JsonValue& step, StepCheckState& state)> check;
  std::function<void(const JsonValue& step, nlohmann::json& lines)> run;
};

const char* const kQueueNames[] = {"critical", "delayed", "background"};

WqQueueType ReadQueueName(const JsonValue& v) {
  for (WqQueueType type = 0; type < 3; ++type) {
    if (v.asString() == kQueueNames[type]) return type;
  }
  v.fail("expected \"critical\", \"delayed\" or \"background\"");
}

// Queues items on one of the library's work queues, as a driver using them would, and waits until
// each has run.
std::string RunQueueWork(const JsonValue& step) {
  const JsonValue& v = step.at("queueWork");
  WqQueueType type = ReadQueueName(v.at("queue"));
  unsigned count = v.find("count") ? static_cast<unsigned>(v.at("count").asUnsigned(64)) : 1;
  WqControlHandle handle;
  NTSTATUS status = WqCreateControlHandle(&handle);
  if (!NT_SUCCESS(status)) return "queueWork: " + StatusText(status);
  std::vector<KEVENT> done(count);
  std::vector<WqWorkItem*> items(count, nullptr);
  unsigned queued = 0;
  for (unsigned i = 0; i < count && NT_SUCCESS(status); ++i) {
    KeInitializeEvent(&done[i], NotificationEvent, FALSE);
    items[i] = WqAllocateWorkItem();
    status = items[i] == nullptr ? STATUS_INSUFFICIENT_RESOURCES
                                 : WqQueueWorkItem(items[i], handle,
                                                   [](WqWorkItem*, PVOID event) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); },
                                                   type, &done[i]);
    if (NT_SUCCESS(status)) ++queued;
  }
  for (unsigned i = 0; i < queued; ++i) KeWaitForSingleObject(&done[i], Executive, KernelMode, FALSE, nullptr);
  WqDestroyControlHandle(handle);
  for (WqWorkItem* item : items) {
    if (item != nullptr) WqFreeWorkItem(item);
  }
  return "queued " + std::to_string(queued) + " work items on the " + kQueueNames[type] + " queue: " + StatusText(status);
}

const std::vector<StepKind>& StepKinds() {
  static const std::vector<StepKind> kinds = {
      {{"advanceClock"},
       [](const JsonValue& step, StepCheckState&) { step.at("advanceClock").asUnsigned(1ULL << 40); },
       [](const JsonValue& step, nlohmann::json& lines) {
         uint64_t ms = step.at("advanceClock").asUnsigned(1ULL << 40);
         oxm::AdvanceClock(static_cast<LONGLONG>(ms) * oxm::kMillisecond);
         lines.push_back("advanced the clock by " + std::to_string(ms) + " ms");
       }},
      {{"note"},
       [](const JsonValue& step, StepCheckState&) { step.at("note").asString(); },
       [](const JsonValue& step, nlohmann::json& lines) { lines.push_back(step.at("note").asString()); }},
      {{"queryTiming"},
       [](const JsonValue& step, StepCheckState&) { step.at("queryTiming").asBool(); },
       [](const JsonValue& step, nlohmann::json& lines) {
         if (!step.at("queryTiming").asBool()) return;
         nlohmann::json answer = QueryTiming();
         lines.push_back("TmngGetData: " + answer["status"].get<std::string>() + ", " +
                         std::to_string(answer["entries"].size()) + " entries");
       }},
      {{"queueWork"},
       [](const JsonValue& step, StepCheckState&) {
         const JsonValue& v = step.at("queueWork");
         v.allowOnly({"queue", "count"});
         ReadQueueName(v.at("queue"));
         if (const JsonValue* c = v.find("count")) c->asUnsigned(64);
       },
       [](const JsonValue& step, nlohmann::json& lines) { lines.push_back(RunQueueWork(step)); }},
      {ProcessStepKeys(),
       [](const JsonValue& step, StepCheckState& state) { CheckProcessStep(step, &state.processes); },
       [](const JsonValue& step, nlohmann::json& lines) { RunProcessStep(step, lines); }},
      {ServiceStepKeys(), [](const JsonValue& step, StepCheckState&) { CheckServiceStep(step); },
       [](const JsonValue& step, nlohmann::json& lines) { RunServiceStep(step, lines); }},
      {OptionStepKeys(), [](const JsonValue& step, StepCheckState&) { CheckOptionStep(step); },
       [](const JsonValue& step, nlohmann::json& lines) { RunOptionStep(step, lines); }},
      {VolumeStepKeys(),
       [](const JsonValue& step, StepCheckState& state) { CheckVolumeStep(step, &state.volumes); },
       [](const JsonValue& step, nlohmann::json& lines) { RunVolumeStep(step, lines); }},
  };
  return kinds;
}

bool HandlesStep(const StepKind& kind, const JsonValue& step) {
  for (const std::string& key : kind.keys) {
    if (step.find(key)) return true;
  }
  return false;
}

void CheckSteps(const JsonValue& steps, const VolumeScenario* volumes) {
  std::vector<std::string> keys;
  for (const StepKind& kind : StepKinds()) keys.insert(keys.end(), kind.keys.begin(), kind.keys.end());
  StepCheckState state;
  StartVolumeStepCheck(volumes, &state.volumes);
  for (const JsonValue& step : steps.asArray()) {
    step.allowOnly(keys);
    if (step.asObject().empty()) step.fail("an empty step; a step needs one of its members");
    for (const StepKind& kind : StepKinds()) {
      if (HandlesStep(kind, step)) kind.check(step, state);
    }
  }
}

void RunSteps(const JsonValue& steps, nlohmann::json& lines) {
  for (const JsonValue& step : steps.asArray()) {
    ObservedSpan span("step " + step.asObject().front().first, "step");
    for (const StepKind& kind : StepKinds()) {
      if (HandlesStep(kind, step)) kind.run(step, lines);
    }
  }
}

nlohmann::json DescribeKey(const std::string& path) {
  nlohmann::json key = {{"key", DisplayKeyPath(path)}};
  std::vector<RegValue> values;
  if (!NT_SUCCESS(ListValues(path, &values))) {
    key["missing"] = true;
    return key;
  }
  key["values"] = nlohmann::json::array();
  for (const RegValue& value : values) key["values"].push_back({{"name", value.name}, {"data", FormatValueData(value)}});
  std::vector<std::string> subkeys;
  ListSubkeys(path, &subkeys);
  key["subkeys"] = subkeys;
  return key;
}

std::string ReadFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw ScenarioError(0, 0, path + " is a folder, not a scenario file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(0, 0, "cannot read " + path + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Writes the run's timeline: Trace Event JSON, or an SVG picture, by the file's extension.
void WriteTimeline(const RunObserver& observer, const std::string& path, const std::string& scenario) {
  bool svg = path.size() >= 4 && path.compare(path.size() - 4, 4, ".svg") == 0;
  std::ofstream out(path, std::ios::binary);
  if (svg) {
    out << observer.Svg("oxsim run " + scenario);
  } else {
    out << observer.TraceEvents().dump(1) << "\n";
  }
  out.flush();
  if (!out) throw RunError("cannot write the timeline " + path + ": " + std::strerror(errno));
}

// The sections a scenario may have.
const std::vector<std::string> kSections = {"description", "machine", "registry", "steps", "show", "clients",
                                            "filters", "events", "connections", "delivery", "volumes",
                                            "persistence"};

}  // namespace

void EnableLibraryTrace() { oxm::EnableTrace(kLibraryControlGuid, 5, 0xFFFFFFFF); }

nlohmann::json TracedFailures(size_t from) {
  nlohmann::json lines = nlohmann::json::array();
  std::vector<oxm::TraceRecord> records = oxm::TraceRecords();
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].messageNumber == OxMsgOfflineEventsNotSaved || records[i].messageNumber == OxMsgOfflineEventsNotLoaded) {
      lines.push_back(MessageText(records[i]));
    }
  }
  return lines;
}

nlohmann::json FailedStartSteps() {
  nlohmann::json lines = nlohmann::json::array();
  for (const oxm::TraceRecord& record : oxm::TraceRecords()) {
    if (record.messageNumber != OxMsgModuleStarted || record.arguments.size() != 2) continue;
    unsigned step = static_cast<unsigned>(ArgumentValue(record.arguments[0]));
    NTSTATUS result = static_cast<NTSTATUS>(ArgumentValue(record.arguments[1]));
    if (NT_SUCCESS(result) || result == STATUS_OBJECT_NAME_NOT_FOUND) continue;
    lines.push_back("start step " + std::to_string(step) + " (" + (step >= 1 && step <= 26 ? kStartSteps[step - 1] : "?") +
                    "): " + StatusText(result));
  }
  return lines;
}

Scenario ReadScenario(const std::string& path, const RunOptions& options) {
  Scenario scenario;
  scenario.path = path;
  scenario.document = JsonValue::parse(ReadFile(path));
  const JsonValue& document = scenario.document;
  document.allowOnly(kSections);
  if (const JsonValue* d = document.find("description")) scenario.description = d->asString();
  scenario.machine = ReadMachine(document.find("machine"), options);
  if (const JsonValue* changes = document.find("registry")) {
    for (const JsonValue& change : changes->asArray()) scenario.registry.push_back(ReadRegistryChange(change));
  }
  auto filters = std::make_shared<FilterScenario>(ReadFilterScenario(document));
  scenario.delivery = ReadDeliveryScenario(document, *filters);
  scenario.filters = filters;
  scenario.persistence = ReadPersistenceScenario(document);
  scenario.volumes = ReadVolumeScenario(document);
  if (const JsonValue* steps = document.find("steps")) CheckSteps(*steps, scenario.volumes.get());
  scenario.show = {"Parameters"};
  if (const JsonValue* show = document.find("show")) {
    scenario.show.clear();
    for (const JsonValue& key : show->asArray()) scenario.show.push_back(key.asString());
  }
  return scenario;
}

nlohmann::json RunScenarioFile(const std::string& path, const RunOptions& options) {
  return RunScenario(ReadScenario(path, options), options);
}

nlohmann::json RunScenario(const Scenario& scenario, const RunOptions& options) {
  const oxm::MachineConfig& config = scenario.machine;
  const FilterScenario& filters = *scenario.filters;
  const std::shared_ptr<const DeliveryScenario>& delivery = scenario.delivery;

  nlohmann::json report;
  report["scenario"] = scenario.path;
  if (!scenario.description.empty()) report["description"] = scenario.description;
  report["hive"] = config.hivePath;

  std::string hiveError;
  if (!oxm::TryBoot(config, &hiveError)) throw RunError("cannot open the hive " + config.hivePath + ": " + hiveError);
  struct Shutdown {
    ~Shutdown() { oxm::Shutdown(); }
  } shutdown;
  if (options.afterBoot) options.afterBoot();

  report["machine"] = {
      {"version", std::to_string(config.majorVersion) + "." + std::to_string(config.minorVersion)},
      {"build", config.buildNumber},
      {"servicePack", config.servicePackMajor},
      {"server", config.server},
      {"systemSize", config.systemSize == MmSmallSystem ? "small" : config.systemSize == MmLargeSystem ? "large" : "medium"},
      {"bootTime", FormatSystemTime(oxm::BootTime())},
      {"clock", config.manualClock ? "manual" : "real"},
  };

  // The host's own trace session sees every record; the report filters what it shows.
  EnableLibraryTrace();

  report["registryChanges"] = ApplyRegistrySection(scenario.registry);
  SetUpVolumeScenario(scenario.volumes.get());

  // Statistics always; the timeline when asked for. The observer stops before the machine does.
  RunObserver observer;
  observer.Start();
  struct StopObserving {
    RunObserver& observer;
    ~StopObserving() { observer.Stop(); }
  } stopObserving{observer};

  std::u16string servicePath = Utf16(kServiceKeyPath);
  UNICODE_STRING service{static_cast<USHORT>(servicePath.size() * 2), static_cast<USHORT>(servicePath.size() * 2),
                         servicePath.data()};
  NTSTATUS status;
  {
    ObservedSpan span("DllInitialize", "step");
    status = DllInitialize(&service);
  }
  report["dllInitialize"] = StatusText(status);
  report["traceProvider"] = oxm::TraceProviderRegistration(kLibraryControlGuid);

  report["steps"] = nlohmann::json::array();
  ResetProcessSteps();
  ResetServiceSteps();
  // A step that fails while running ends the run; the library is unloaded first so that nothing
  // of it stays.
  struct UnloadOnError {
    bool armed;
    ~UnloadOnError() {
      if (!armed) return;
      ResetServiceSteps();  // the steps' references go first: the unload waits for them
      DllUnload();
    }
  } unloadOnError{NT_SUCCESS(status)};
  if (const JsonValue* steps = scenario.document.find("steps")) RunSteps(*steps, report["steps"]);
  unloadOnError.armed = false;
  ResetServiceSteps();  // what the steps left registered goes before the unload

  std::vector<oxm::TraceRecord> records = oxm::TraceRecords();
  report["modulesStarted"] = nlohmann::json::array();
  for (const oxm::TraceRecord& record : records) {
    if (record.messageNumber != OxMsgModuleStarted || record.arguments.size() != 2) continue;
    unsigned step = static_cast<unsigned>(ArgumentValue(record.arguments[0]));
    NTSTATUS result = static_cast<NTSTATUS>(ArgumentValue(record.arguments[1]));
    report["modulesStarted"].push_back({{"step", step},
                                        {"module", step >= 1 && step <= 26 ? kStartSteps[step - 1] : "?"},
                                        {"status", StatusText(result)}});
  }

  for (const oxm::TraceRecord& record : records) {
    if (record.messageNumber == OxMsgTimedStartLocked) report["timedStartLocked"] = true;
  }

  // Saved clients and collections first: a reboot step reloads the library, and the delivery
  // part's events then reach the saved clients' filters too.
  if (NT_SUCCESS(status) && scenario.persistence != nullptr) RunPersistenceScenario(*scenario.persistence, &report);
  // A scenario with delivery runs its events through event processing; the filter part alone
  // (or an explanation) filters them.
  if (NT_SUCCESS(status) && !filters.empty() && (delivery == nullptr || options.explain)) {
    RunFilterScenario(filters, options.explain, &report);
  }
  if (NT_SUCCESS(status) && delivery != nullptr) RunDeliveryScenario(filters, *delivery, &report);
  // Base services: the timing statistics before the unload, the queues' threads from its records.
  if (NT_SUCCESS(status)) report["timing"] = FinalTiming(oxm::TraceRecords());
  if (NT_SUCCESS(status)) {
    ObservedSpan span("DllUnload", "step");
    report["dllUnload"] = StatusText(DllUnload());
  }
  // What failed where no status is returned (the unload's saves, the start's loads) shows here.
  if (nlohmann::json failures = TracedFailures(); !failures.empty()) report["tracedFailures"] = failures;
  observer.Stop();
  report["filterStatistics"] = observer.Statistics();
  if (!options.timelinePath.empty()) WriteTimeline(observer, options.timelinePath, scenario.path);
  report["workQueues"] = WorkQueueReport(oxm::TraceRecords());
  report["libraryAllocationsLeft"] = oxm::PoolLeakReport("ox");

  report["registryAfter"] = nlohmann::json::array();
  for (const std::string& key : scenario.show) report["registryAfter"].push_back(DescribeKey(ScenarioKeyPath(key)));

  records = oxm::TraceRecords();
  report["trace"] = nlohmann::json::array();
  if (options.traceRequested) {
    for (const oxm::TraceRecord& record : records) {
      const MessageInfo* info = FindMessage(record.messageNumber);
      if (info && (info->level > options.traceLevel || (info->flag & options.traceFlags) == 0)) continue;
      report["trace"].push_back({{"time", FormatSystemTime(record.systemTime)},
                                 {"sequence", record.sequence},
                                 {"message", record.messageNumber},
                                 {"name", info ? info->name : ""},
                                 {"text", MessageText(record)}});
    }
    report["traceFilter"] = {{"level", options.traceLevel}, {"flags", Hex32(static_cast<uint32_t>(options.traceFlags))}};
  }
  if (options.beforeShutdown) options.beforeShutdown(report);
  return report;
}

std::string RenderReport(const nlohmann::json& r) {
  std::ostringstream out;
  out << "scenario: " << r["scenario"].get<std::string>() << "\n";
  if (r.contains("description")) out << "  " << r["description"].get<std::string>() << "\n";
  const auto& m = r["machine"];
  out << "machine: Windows " << m["version"].get<std::string>() << " build " << m["build"].get<unsigned>();
  if (m["servicePack"].get<unsigned>() != 0) out << " service pack " << m["servicePack"].get<unsigned>();
  out << ", " << (m["server"].get<bool>() ? "server" : "workstation") << ", " << m["systemSize"].get<std::string>()
      << " system, booted " << m["bootTime"].get<std::string>() << ", " << m["clock"].get<std::string>() << " clock\n";
  out << "hive: " << r["hive"].get<std::string>() << "\n";
  if (!r["registryChanges"].empty()) {
    out << "registry changes:\n";
    for (const auto& line : r["registryChanges"]) out << "  " << line.get<std::string>() << "\n";
  }
  out << "DllInitialize: " << r["dllInitialize"].get<std::string>() << " (trace provider registered through "
      << r["traceProvider"].get<std::string>() << ")\n";
  if (r["modulesStarted"].empty() && r.value("timedStartLocked", false)) {
    out << "modules started: none: the value TimedStartLock under Parameters holds this boot's time, so the library\n"
           "  stays idle for this boot. A boot at another time removes it; or delete it with the registry change\n"
           "  {\"key\": \"Parameters\", \"delete\": \"TimedStartLock\"}.\n";
  } else if (r["modulesStarted"].empty()) {
    out << "modules started: none\n";
  } else {
    out << "modules started:\n";
    for (const auto& step : r["modulesStarted"]) {
      char line[160];
      std::snprintf(line, sizeof(line), "  %2u %-48s %s\n", step["step"].get<unsigned>(),
                    step["module"].get<std::string>().c_str(), step["status"].get<std::string>().c_str());
      out << line;
    }
  }
  for (const auto& step : r["steps"]) out << "step: " << step.get<std::string>() << "\n";
  out << RenderFilterReport(r);
  out << RenderPersistenceReport(r);
  out << RenderDeliveryReport(r);
  if (r.contains("filterStatistics") && !r["filterStatistics"].empty()) {
    out << "filter statistics (events checked, matched, indications made, verdicts given, time while measuring):\n";
    for (const auto& f : r["filterStatistics"]) {
      char line[200];
      std::snprintf(line, sizeof(line), "  %-24s %6llu checked %6llu matched %6llu indications %6llu verdicts %8llu ticks\n",
                    f["filter"].get<std::string>().c_str(), f["checked"].get<unsigned long long>(),
                    f["matched"].get<unsigned long long>(), f["indications"].get<unsigned long long>(),
                    f["verdicts"].get<unsigned long long>(), f["measuredTime"].get<unsigned long long>());
      out << line;
    }
  }
  if (r.contains("timing")) RenderTiming(r["timing"], out);
  RenderWorkQueues(r["workQueues"], out);
  if (r.contains("dllUnload")) out << "DllUnload: " << r["dllUnload"].get<std::string>() << "\n";
  if (r.contains("tracedFailures")) {
    for (const auto& line : r["tracedFailures"]) out << "  " << line.get<std::string>() << "\n";
  }
  std::string leaks = r["libraryAllocationsLeft"].get<std::string>();
  out << "library pool allocations left: " << (leaks.empty() ? "none\n" : "\n" + leaks);
  out << "registry after the run:\n";
  for (const auto& key : r["registryAfter"]) {
    out << "  [" << key["key"].get<std::string>() << "]";
    if (key.contains("missing")) {
      out << " (absent)\n";
      continue;
    }
    out << "\n";
    for (const auto& value : key["values"])
      out << "    \"" << value["name"].get<std::string>() << "\"=" << value["data"].get<std::string>() << "\n";
    for (const auto& subkey : key["subkeys"]) out << "    [" << subkey.get<std::string>() << "]\n";
  }
  if (r.contains("traceFilter")) {
    out << "trace records (level " << r["traceFilter"]["level"].get<unsigned>() << ", flags "
        << r["traceFilter"]["flags"].get<std::string>() << "): " << r["trace"].size() << "\n";
    for (const auto& t : r["trace"]) {
      out << "  " << t["time"].get<std::string>() << " #" << t["sequence"].get<unsigned>() << " ["
          << t["message"].get<unsigned>() << "] " << t["text"].get<std::string>() << "\n";
    }
  }
  return out.str();
}

}  // namespace oxsim
