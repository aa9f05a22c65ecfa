// oxsim: the host. Boots a simulated machine over a persistent registry hive, loads the library,
// runs scenarios and edits the hive.
#include <oxkrnl/machine.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "host_registry.h"
#include "reg_file.h"
#include "json_value.h"
#include "scenario.h"
#include "scenario_persistence.h"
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
    std::string levelText = text.substr(0, colon);
    if (levelText.empty() || levelText[0] == '-' || levelText[0] == '+') return false;
    *level = static_cast<unsigned>(std::stoul(levelText, &used, 0));
    if (used != levelText.size() || *level > 255) return false;
    *flags = 0xFFFFFFFF;
    if (colon != std::string::npos) {
      std::string f = text.substr(colon + 1);
      if (f.empty() || f[0] == '-' || f[0] == '+') return false;
      unsigned long long value = std::stoull(f, &used, 0);
      // Trace flags are a 32-bit word.
      if (used != f.size() || value > 0xFFFFFFFFull) return false;
      *flags = static_cast<unsigned long>(value);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Boots a machine on the hive for the registry commands; booted() false after saying why.
struct HiveMachine {
  explicit HiveMachine(const std::string& hive) {
    oxm::MachineConfig config;
    config.hivePath = hive;
    config.onHiveBusy = [hive, ms = config.hiveBusyTimeoutMs] {
      std::fprintf(stderr, "oxsim: the hive %s is in use by another machine; waiting up to %u ms\n", hive.c_str(), ms);
    };
    std::string error;
    booted_ = oxm::TryBoot(config, &error);
    if (!booted_) std::fprintf(stderr, "oxsim: cannot open the hive %s: %s\n", hive.c_str(), error.c_str());
  }
  ~HiveMachine() {
    if (booted_) oxm::Shutdown();
  }
  bool booted() const { return booted_; }

 private:
  bool booted_;
};

void ReportScenarioError(const std::string& path, const oxsim::ScenarioError& error) {
  if (error.line() > 0) {
    std::fprintf(stderr, "%s:%d:%d: error: %s\n", path.c_str(), error.line(), error.column(), error.what());
  } else {
    std::fprintf(stderr, "oxsim: %s\n", error.what());
  }
}

int QueryKey(const std::string& path, bool recursive, bool decode) {
  oxsim::RegKeyListing listing;
  oxsim::RegResult result = oxsim::QueryRegKey(path, &listing);
  if (!result) {
    std::fprintf(stderr, "oxsim: %s\n", result.Describe().c_str());
    return 1;
  }
  std::cout << oxsim::FormatRegKeyListing(listing);
  if (decode) {
    for (const oxsim::RegValue& value : listing.values) {
      std::string decoded = oxsim::DecodePersistentValue(value);
      if (!decoded.empty()) std::cout << "    " << value.name << " decoded:\n" << decoded;
    }
  }
  if (!recursive) return 0;
  for (const std::string& subkey : listing.subkeys) {
    std::cout << "\n";
    if (QueryKey(path + "\\" + subkey, true, decode) != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"oxsim: runs the oxflt library on a simulated machine"};
  app.require_subcommand(1);
  // A word that names no command is named back, not taken for an extra argument.
  app.allow_extras(false);
  std::string hive;

  auto* run = app.add_subcommand("run", "Run a scenario file");
  std::string scenarioPath, trace;
  bool json = false;
  run->add_option("--hive", hive, "Registry hive file (default: under the user's state directory)");
  run->add_option("--trace", trace, "Show trace records: LEVEL[:FLAGS], e.g. 5:0x1");
  run->add_flag("--json", json, "Print the report as JSON");
  std::string timeline;
  run->add_option("--timeline", timeline, "Write the run's timeline: FILE.json (Trace Event format) or FILE.svg");
  run->add_option("scenario", scenarioPath, "Scenario file (JSON)")->required();

  auto* explain = app.add_subcommand("explain", "Run a scenario and say, for each event, why each filter of its identifier matched or not");
  explain->add_option("--hive", hive, "Registry hive file (default: under the user's state directory)");
  explain->add_option("--trace", trace, "Show trace records: LEVEL[:FLAGS], e.g. 5:0x1");
  explain->add_flag("--json", json, "Print the report as JSON");
  explain->add_option("scenario", scenarioPath, "Scenario file (JSON)")->required();

  auto* validate = app.add_subcommand("validate", "Check a scenario file without booting a machine");
  validate->add_flag("--json", json, "Print the outcome as JSON");
  validate->add_option("scenario", scenarioPath, "Scenario file (JSON)")->required();

  auto* reg = app.add_subcommand("reg", "Edit and inspect the registry hive");
  reg->require_subcommand(1);
  auto* query = reg->add_subcommand("query", "List a key's values and subkeys");
  std::string queryKey;
  bool recursive = false;
  query->add_option("--hive", hive, "Registry hive file");
  query->add_flag("-s,--recursive", recursive, "Include every key below");
  bool decode = false;
  query->add_flag("--decode", decode, "Show the library's saved records (clients, collections, offline events) as named properties");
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 takes an unknown first word for a surplus argument; name it as the command it is not.
    std::string first = argc > 1 ? argv[1] : "";
    bool known = first == "run" || first == "explain" || first == "validate" || first == "reg" ||
                 first == "sweep" || first == "sweep-run";
    if (!first.empty() && first[0] != '-' && !known) {
      std::fprintf(stderr, "oxsim: unknown command \"%s\" (commands: run, explain, validate, reg, sweep)\n", argv[1]);
      return 2;
    }
    std::string second = argc > 2 ? argv[2] : "";
    if (first == "reg" && !second.empty() && second[0] != '-' && second != "query" && second != "import" &&
        second != "export") {
      std::fprintf(stderr, "oxsim: unknown command \"reg %s\" (reg commands: query, import, export)\n", argv[2]);
      return 2;
    }
    // CLI11 prints the error (or the help asked for); any error is a bad command line: 2.
    return app.exit(error) == 0 ? 0 : 2;
  }
  if (int code = 0; oxsim::RunSweepCommand(&code)) return code;

  if (*validate) {
    oxsim::RunOptions options;
    try {
      oxsim::Scenario scenario = oxsim::ReadScenario(scenarioPath, options);
      if (json) {
        std::cout << nlohmann::json{{"scenario", scenarioPath}, {"valid", true}}.dump(2) << "\n";
      } else {
        std::cout << scenarioPath << ": valid\n";
      }
      return 0;
    } catch (const oxsim::ScenarioError& error) {
      if (json) {
        std::cout << nlohmann::json{{"scenario", scenarioPath}, {"valid", false}, {"line", error.line()},
                                    {"column", error.column()}, {"error", error.what()}}.dump(2)
                  << "\n";
      }
      ReportScenarioError(scenarioPath, error);
      return 2;
    }
  }

  if (hive.empty()) hive = DefaultHivePath();

  if (*run || *explain) {
    oxsim::RunOptions options;
    options.hivePath = hive;
    options.timelinePath = timeline;
    auto endsWith = [](const std::string& text, const char* end) {
      std::string e = end;
      return text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0;
    };
    if (!timeline.empty() && !endsWith(timeline, ".json") && !endsWith(timeline, ".svg")) {
      std::fprintf(stderr, "oxsim: --timeline takes FILE.json (Trace Event data) or FILE.svg (a picture)\n");
      return 2;
    }
    options.explain = explain->parsed();
    if (!trace.empty()) {
      options.traceRequested = true;
      if (!ParseTraceSetting(trace, &options.traceLevel, &options.traceFlags)) {
        std::fprintf(stderr, "oxsim: --trace takes LEVEL[:FLAGS], a level of 0 to 255 and 32-bit flags, e.g. 5:0x1\n");
        return 2;
      }
    }
    try {
      nlohmann::json report = oxsim::RunScenarioFile(scenarioPath, options);
      if (json) {
        // Text from the hive may hold what UTF-8 cannot carry (a lone surrogate): it is replaced.
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      } else {
        std::cout << oxsim::RenderReport(report);
      }
      return report["dllInitialize"].get<std::string>().rfind("STATUS_SUCCESS", 0) == 0 ? 0 : 1;
    } catch (const oxsim::ScenarioError& error) {
      ReportScenarioError(scenarioPath, error);
      return 2;
    } catch (const oxsim::RunError& error) {
      std::fprintf(stderr, "oxsim: %s\n", error.what());
      return 2;
    }
  }

  HiveMachine machine(hive);
  if (!machine.booted()) return 2;
  if (*query) return QueryKey(queryKey, recursive, decode);
  if (*import) {
    std::ifstream in(importFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    oxsim::RegResult result = oxsim::ImportRegFile(text.str());
    if (!result) {
      if (result.line > 0) {
        std::fprintf(stderr, "%s:%d: error: %s\n", importFile.c_str(), result.line, result.message.c_str());
      } else {
        std::fprintf(stderr, "%s: error: %s\n", importFile.c_str(), result.message.c_str());
      }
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
    if (!out) {
      std::fprintf(stderr, "oxsim: cannot write %s: %s\n", exportFile.c_str(), std::strerror(errno));
      return 1;
    }
    out << text;
    out.flush();
    if (!out) {
      std::fprintf(stderr, "oxsim: writing %s failed: %s\n", exportFile.c_str(), std::strerror(errno));
      return 1;
    }
    return 0;
  }
  return 0;
}
