// oxsim: the host. Boots a simulated machine over a persistent registry hive, loads the library,
// runs scenarios and edits the hive.
#include <oxkrnl/machine.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "host_registry.h"
#include "reg_file.h"
#include "json_value.h"
#include "scenario.h"
#include "sweep.h"
#include "text.h"

namespace {

// The hive under the user's state directory, made on first use.
std::string DefaultHivePath() {
  std::filesystem::path dir;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    dir = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = std::filesystem::path(home) / ".local" / "state";
  } else {
    dir = ".";
  }
  dir /= "oxflt";
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  return (dir / "hive.db").string();
}

bool ParseTraceSetting(const std::string& text, unsigned* level, unsigned long* flags) {
  size_t colon = text.find(':');
  try {
    size_t used = 0;
    *level = static_cast<unsigned>(std::stoul(text.substr(0, colon), &used, 0));
    if (used != (colon == std::string::npos ? text.size() : colon) || *level > 255) return false;
    *flags = 0xFFFFFFFF;
    if (colon != std::string::npos) {
      std::string f = text.substr(colon + 1);
      *flags = std::stoul(f, &used, 0);
      if (used != f.size()) return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Boots a machine on the hive for the registry commands.
struct HiveMachine {
  explicit HiveMachine(const std::string& hive) {
    oxm::MachineConfig config;
    config.hivePath = hive;
    oxm::Boot(config);
  }
  ~HiveMachine() { oxm::Shutdown(); }
};

int QueryKey(const std::string& path, bool recursive) {
  oxsim::RegKeyListing listing;
  oxsim::RegResult result = oxsim::QueryRegKey(path, &listing);
  if (!result) {
    std::fprintf(stderr, "oxsim: %s\n", result.Describe().c_str());
    return 1;
  }
  std::cout << oxsim::FormatRegKeyListing(listing);
  if (!recursive) return 0;
  for (const std::string& subkey : listing.subkeys) {
    std::cout << "\n";
    if (QueryKey(path + "\\" + subkey, true) != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"oxsim: runs the oxflt library on a simulated machine"};
  app.require_subcommand(1);
  std::string hive;

  auto* run = app.add_subcommand("run", "Run a scenario file");
  std::string scenarioPath, trace;
  bool json = false;
  run->add_option("--hive", hive, "Registry hive file (default: under the user's state directory)");
  run->add_option("--trace", trace, "Show trace records: LEVEL[:FLAGS], e.g. 5:0x1");
  run->add_flag("--json", json, "Print the report as JSON");
  run->add_option("scenario", scenarioPath, "Scenario file (JSON)")->required();

  auto* explain = app.add_subcommand("explain", "Run a scenario and say, for each event, why each filter of its identifier matched or not");
  explain->add_option("--hive", hive, "Registry hive file (default: under the user's state directory)");
  explain->add_option("--trace", trace, "Show trace records: LEVEL[:FLAGS], e.g. 5:0x1");
  explain->add_flag("--json", json, "Print the report as JSON");
  explain->add_option("scenario", scenarioPath, "Scenario file (JSON)")->required();

  auto* reg = app.add_subcommand("reg", "Edit and inspect the registry hive");
  reg->require_subcommand(1);
  auto* query = reg->add_subcommand("query", "List a key's values and subkeys");
  std::string queryKey;
  bool recursive = false;
  query->add_option("--hive", hive, "Registry hive file");
  query->add_flag("-s,--recursive", recursive, "Include every key below");
  query->add_option("key", queryKey, "Key, e.g. HKLM\\SYSTEM\\CurrentControlSet\\Services\\oxflt")->required();

  auto* import = reg->add_subcommand("import", "Apply a .reg file to the hive (all or nothing)");
  std::string importFile;
  import->add_option("--hive", hive, "Registry hive file");
  import->add_option("file", importFile, "The .reg file")->required()->check(CLI::ExistingFile);

  auto* exportCommand = reg->add_subcommand("export", "Write a key and everything below it as a .reg file");
  std::string exportKey, exportFile;
  exportCommand->add_option("--hive", hive, "Registry hive file");
  exportCommand->add_option("-o,--output", exportFile, "Output file (default: standard output)");
  exportCommand->add_option("key", exportKey, "Key, e.g. HKLM\\SYSTEM\\CurrentControlSet\\Services\\oxflt")->required();

  oxsim::AddSweepCommands(app);

  CLI11_PARSE(app, argc, argv);
  if (int code = 0; oxsim::RunSweepCommand(&code)) return code;
  if (hive.empty()) hive = DefaultHivePath();
  std::string hiveError;
  if (!oxm::CheckHive(hive, &hiveError)) {
    std::fprintf(stderr, "oxsim: cannot use the hive %s: %s\n", hive.c_str(), hiveError.c_str());
    return 2;
  }

  if (*run || *explain) {
    oxsim::RunOptions options;
    options.hivePath = hive;
    options.explain = explain->parsed();
    if (!trace.empty()) {
      options.traceRequested = true;
      if (!ParseTraceSetting(trace, &options.traceLevel, &options.traceFlags)) {
        std::fprintf(stderr, "oxsim: --trace takes LEVEL[:FLAGS], e.g. 5:0x1\n");
        return 2;
      }
    }
    try {
      nlohmann::json report = oxsim::RunScenarioFile(scenarioPath, options);
      if (json) {
        std::cout << report.dump(2) << "\n";
      } else {
        std::cout << oxsim::RenderReport(report);
      }
      return report["dllInitialize"].get<std::string>().rfind("STATUS_SUCCESS", 0) == 0 ? 0 : 1;
    } catch (const oxsim::ScenarioError& error) {
      if (error.line() > 0) {
        std::fprintf(stderr, "%s:%d:%d: error: %s\n", scenarioPath.c_str(), error.line(), error.column(), error.what());
      } else {
        std::fprintf(stderr, "oxsim: %s\n", error.what());
      }
      return 2;
    }
  }

  HiveMachine machine(hive);
  if (*query) return QueryKey(queryKey, recursive);
  if (*import) {
    std::ifstream in(importFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    oxsim::RegResult result = oxsim::ImportRegFile(text.str());
    if (!result) {
      std::fprintf(stderr, "%s:%d: error: %s\n", importFile.c_str(), result.line, result.message.c_str());
      return 1;
    }
    return 0;
  }
  if (*exportCommand) {
    std::string text;
    oxsim::RegResult result = oxsim::ExportRegFile(exportKey, &text);
    if (!result) {
      std::fprintf(stderr, "oxsim: %s\n", result.Describe().c_str());
      return 1;
    }
    if (exportFile.empty()) {
      std::cout << text;
      return 0;
    }
    std::ofstream out(exportFile, std::ios::binary);
    out << text;
    return out ? 0 : 1;
  }
  return 0;
}
