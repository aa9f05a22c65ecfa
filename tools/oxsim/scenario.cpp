#include "scenario.h"

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <fstream>
#include <sstream>

#include "frame/trace_messages.h"
#include "frame_report.h"
#include "host_registry.h"
#include "json_value.h"
#include "ox.h"
#include "scenario_delivery.h"
#include "scenario_filters.h"
#include "scenario_process.h"
#include "scenario_services.h"
#include "text.h"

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

std::vector<uint8_t> ParseHexBytes(const JsonValue& value) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : value.asString()) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    else if (c != ' ' && c != ',' && c != ':') value.fail("expected hexadecimal bytes such as \"01 02 ff\"");
  }
  if (digits.size() % 2) value.fail("odd number of hexadecimal digits");
  for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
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

// One registry change of the scenario; returns a line for the report.
std::string ApplyRegistryChange(const JsonValue& change) {
  change.allowOnly({"key", "value", "dword", "qword", "string", "multiString", "binary", "increment", "delete",
                    "deleteKey", "create"});
  std::string key = ScenarioKeyPath(change.find("key") ? change.at("key").asString() : "");
  auto check = [&](NTSTATUS status, const std::string& what) {
    if (!NT_SUCCESS(status)) change.fail(what + " failed: " + StatusText(status));
  };
  if (const JsonValue* v = change.find("deleteKey")) {
    std::string path = v->asBool() ? key : key;
    NTSTATUS status = KeyExists(path) ? DeleteKeyTree(path) : STATUS_SUCCESS;
    check(status, "deleting the key");
    return "deleted key " + DisplayKeyPath(path);
  }
  if (const JsonValue* v = change.find("create")) {
    if (v->asBool()) check(CreateKeyPath(key), "creating the key");
    return "created key " + DisplayKeyPath(key);
  }
  if (const JsonValue* v = change.find("delete")) {
    const std::string& name = v->asString();
    NTSTATUS status = DeleteValue(key, name);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return "no value " + DisplayKeyPath(key) + "\\" + name + " to delete";
    check(status, "deleting the value");
    return "deleted " + DisplayKeyPath(key) + "\\" + name;
  }
  RegValue value;
  value.name = change.at("value").asString();
  if (const JsonValue* v = change.find("dword")) {
    value.type = REG_DWORD;
    value.data = Bytes(static_cast<uint32_t>(v->asUnsigned(0xFFFFFFFF)));
  } else if (const JsonValue* v = change.find("qword")) {
    value.type = REG_QWORD;
    uint64_t q = (v->isString() && v->asString() == "bootTime") ? static_cast<uint64_t>(oxm::BootTime()) : v->asUnsigned();
    value.data = Bytes(q);
  } else if (const JsonValue* v = change.find("string")) {
    value.type = REG_SZ;
    value.data = StringBytes(Utf16(v->asString()));
  } else if (const JsonValue* v = change.find("multiString")) {
    value.type = REG_MULTI_SZ;
    for (const JsonValue& item : v->asArray()) {
      std::vector<uint8_t> bytes = StringBytes(Utf16(item.asString()));
      value.data.insert(value.data.end(), bytes.begin(), bytes.end());
    }
    value.data.push_back(0);
    value.data.push_back(0);
  } else if (const JsonValue* v = change.find("binary")) {
    value.type = REG_BINARY;
    value.data = ParseHexBytes(*v);
  } else if (const JsonValue* v = change.find("increment")) {
    RegValue old;
    uint32_t count = 0;
    if (NT_SUCCESS(ReadValue(key, value.name, &old)) && old.type == REG_DWORD && old.data.size() == 4)
      std::memcpy(&count, old.data.data(), 4);
    count += static_cast<uint32_t>(v->asUnsigned(0xFFFFFFFF));
    value.type = REG_DWORD;
    value.data = Bytes(count);
  } else {
    change.fail("a registry change needs one of dword, qword, string, multiString, binary, increment, delete, "
                "deleteKey or create");
  }
  check(SetValue(key, value), "setting the value");
  return "set " + DisplayKeyPath(key) + "\\" + value.name + " = " + FormatValueData(value);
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
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(0, 0, "cannot read " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

nlohmann::json RunScenarioFile(const std::string& path, const RunOptions& options) {
  JsonValue scenario = JsonValue::parse(ReadFile(path));
  scenario.allowOnly({"description", "machine", "registry", "steps", "show", "clients", "filters", "events",
                      "connections", "delivery"});
  oxm::MachineConfig config = ReadMachine(scenario.find("machine"), options);
  FilterScenario filters = ReadFilterScenario(scenario);
  std::shared_ptr<const DeliveryScenario> delivery = ReadDeliveryScenario(scenario, filters);

  nlohmann::json report;
  report["scenario"] = path;
  if (const JsonValue* d = scenario.find("description")) report["description"] = d->asString();
  report["hive"] = config.hivePath;

  oxm::Boot(config);
  struct Shutdown {
    ~Shutdown() { oxm::Shutdown(); }
  } shutdown;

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
  oxm::EnableTrace(kLibraryControlGuid, 5, 0xFFFFFFFF);

  report["registryChanges"] = nlohmann::json::array();
  if (const JsonValue* changes = scenario.find("registry")) {
    for (const JsonValue& change : changes->asArray()) report["registryChanges"].push_back(ApplyRegistryChange(change));
  }

  std::u16string servicePath = Utf16(kServiceKeyPath);
  UNICODE_STRING service{static_cast<USHORT>(servicePath.size() * 2), static_cast<USHORT>(servicePath.size() * 2),
                         servicePath.data()};
  NTSTATUS status = DllInitialize(&service);
  report["dllInitialize"] = StatusText(status);
  report["traceProvider"] = oxm::TraceProviderRegistration(kLibraryControlGuid);

  report["steps"] = nlohmann::json::array();
  ResetProcessSteps();
  ResetServiceSteps();
  // A malformed step ends the run; the library is unloaded first so that nothing of it stays.
  struct UnloadOnError {
    bool armed;
    ~UnloadOnError() {
      if (armed) DllUnload();
    }
  } unloadOnError{NT_SUCCESS(status)};
  if (const JsonValue* steps = scenario.find("steps")) {
    for (const JsonValue& step : steps->asArray()) {
      std::vector<std::string> stepKeys = {"advanceClock", "note", "queryTiming"};
      stepKeys.insert(stepKeys.end(), ProcessStepKeys().begin(), ProcessStepKeys().end());
      stepKeys.insert(stepKeys.end(), ServiceStepKeys().begin(), ServiceStepKeys().end());
      step.allowOnly(stepKeys);
      if (RunProcessStep(step, report["steps"])) continue;
      if (RunServiceStep(step, report["steps"])) continue;
      if (const JsonValue* v = step.find("advanceClock")) {
        uint64_t ms = v->asUnsigned(1ULL << 40);
        oxm::AdvanceClock(static_cast<LONGLONG>(ms) * oxm::kMillisecond);
        report["steps"].push_back("advanced the clock by " + std::to_string(ms) + " ms");
      }
      if (const JsonValue* v = step.find("note")) report["steps"].push_back(v->asString());
      if (const JsonValue* v = step.find("queryTiming"); v && v->asBool()) {
        nlohmann::json answer = QueryTiming();
        report["steps"].push_back("TmngGetData: " + answer["status"].get<std::string>() + ", " +
                                  std::to_string(answer["entries"].size()) + " entries");
      }
    }
  }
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

  // A scenario with delivery runs its events through event processing; the filter part alone
  // (or an explanation) filters them.
  if (NT_SUCCESS(status) && !filters.empty() && (delivery == nullptr || options.explain)) {
    RunFilterScenario(filters, options.explain, &report);
  }
  if (NT_SUCCESS(status) && delivery != nullptr) RunDeliveryScenario(filters, *delivery, &report);
  // Base services: the timing statistics before the unload, the queues' threads from its records.
  if (NT_SUCCESS(status)) report["timing"] = FinalTiming(oxm::TraceRecords());
  if (NT_SUCCESS(status)) report["dllUnload"] = StatusText(DllUnload());
  report["workQueues"] = WorkQueueReport(oxm::TraceRecords());
  report["libraryAllocationsLeft"] = oxm::PoolLeakReport("ox");

  report["registryAfter"] = nlohmann::json::array();
  std::vector<std::string> shown = {"Parameters"};
  if (const JsonValue* show = scenario.find("show")) {
    shown.clear();
    for (const JsonValue& key : show->asArray()) shown.push_back(key.asString());
  }
  for (const std::string& key : shown) report["registryAfter"].push_back(DescribeKey(ScenarioKeyPath(key)));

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
  if (r["modulesStarted"].empty()) {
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
  out << RenderDeliveryReport(r);
  if (r.contains("timing")) RenderTiming(r["timing"], out);
  RenderWorkQueues(r["workQueues"], out);
  if (r.contains("dllUnload")) out << "DllUnload: " << r["dllUnload"].get<std::string>() << "\n";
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
