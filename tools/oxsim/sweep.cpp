// oxsim sweep: the low-resource sweep (sweep.h).
//
// The parent process never boots a machine: it starts `oxsim sweep-run` children, at most `jobs`
// at once, each with its own hive copy and output files in a temporary directory, and judges what
// each left behind once it has ended.
#include "sweep.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <oxkrnl/machine.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "json_value.h"
#include "scenario.h"

extern char** environ;

namespace oxsim {
namespace {

namespace fs = std::filesystem;

constexpr char kLibraryTagPrefix[] = "ox";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Run {
  uint64_t failAt = 0;
  fs::path hive, output, errors;
  int status = 0;  // from waitpid
  bool timedOut = false;
  std::chrono::steady_clock::time_point started;
};

// Starts `oxsim sweep-run` for the run; its standard output and error go to files.
pid_t StartRun(const std::string& self, const SweepOptions& options, const Run& run) {
  std::error_code error;
  if (!options.hivePath.empty() && fs::exists(options.hivePath)) {
    fs::copy_file(options.hivePath, run.hive, fs::copy_options::overwrite_existing, error);
  }
  std::vector<std::string> args = {self, "sweep-run", "--hive", run.hive.string(), "--fail-at",
                                   std::to_string(run.failAt), "--output", run.output.string()};
  if (options.allAfter) args.push_back("--all-after");
  args.push_back(options.scenarioPath);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, run.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int result = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

// Runs every run, at most jobs at once. A run still going after the time limit has hung (or
// spins): it is killed, by its own pid, and judged a crash.
void RunAll(const std::string& self, const SweepOptions& options, std::vector<Run>& runs, unsigned jobs) {
  std::map<pid_t, Run*> running;
  size_t next = 0;
  const auto limit = std::chrono::seconds(options.timeLimitSeconds);
  while (next < runs.size() || !running.empty()) {
    while (next < runs.size() && running.size() < jobs) {
      Run& run = runs[next++];
      run.started = std::chrono::steady_clock::now();
      pid_t pid = StartRun(self, options, run);
      if (pid < 0) {
        run.status = -1;
        continue;
      }
      running[pid] = &run;
    }
    if (running.empty()) continue;
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0) break;
    if (pid == 0) {
      auto now = std::chrono::steady_clock::now();
      for (auto& [child, run] : running) {
        if (!run->timedOut && now - run->started > limit) {
          run->timedOut = true;
          kill(child, SIGKILL);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    it->second->status = status;
    running.erase(it);
  }
}

// Every failure the report's strings show, outside the trace: each "STATUS_..." name, and each
// `error` bit of a decoded word (the result flags, verdicts and processing flags of delivery).
void CollectStatuses(const nlohmann::json& value, std::multiset<std::string>* out) {
  static const std::regex kStatus("STATUS_[A-Z0-9_]+");
  static const std::regex kErrorBit("(^|\\|)error(\\||$)");
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    for (std::sregex_iterator it(text.begin(), text.end(), kStatus), end; it != end; ++it) out->insert(it->str());
    if (std::regex_search(text, kErrorBit)) out->insert("error bit");
    return;
  }
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) CollectStatuses(item, out);
  }
}

// Removes every member called key, at any depth.
void EraseMembers(nlohmann::json& value, const std::string& key) {
  if (value.is_object()) value.erase(key);
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) EraseMembers(item, key);
  }
}

// What the scenario's results are: the report without what names the run (hive, trace, counts),
// and without what the library documents as done without, silently, when memory runs out: the
// matched parameters of an indication, the processes, threads and volumes it tracks (a process
// without a record is simply not tracked; a volume's arrival fails quietly), which the machine
// steps list, and the filters an exported filtering routine finds (it skips a filter it cannot add
// to the set). A machine step that shows a status is still compared. The event processing forms
// report their skipped filters.
bool MatchesAny(const nlohmann::json& value, const std::vector<std::regex>& patterns) {
  if (!value.is_string()) return false;
  for (const std::regex& pattern : patterns) {
    if (std::regex_search(value.get_ref<const std::string&>(), pattern)) return true;
  }
  return false;
}

// Replaces every string that one of the patterns matches, and every object with such a string as
// a member (a registry value by its name), by ""; in an array (a key's subkeys) such an element is
// left out.
void BlankMatching(nlohmann::json& value, const std::vector<std::regex>& patterns) {
  if (MatchesAny(value, patterns)) {
    value = "";
    return;
  }
  if (value.is_array()) {
    nlohmann::json kept = nlohmann::json::array();
    for (auto& item : value) {
      if (!MatchesAny(item, patterns)) kept.push_back(std::move(item));
    }
    value = std::move(kept);
  }
  if (value.is_object()) {
    for (const auto& item : value) {
      if (MatchesAny(item, patterns)) {
        value = "";
        return;
      }
    }
  }
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) BlankMatching(item, patterns);
  }
}

std::vector<std::regex> gSilent;

nlohmann::json Results(nlohmann::json report) {
  BlankMatching(report, gSilent);
  for (const char* key : {"hive", "trace", "traceFilter", "sweep", "libraryAllocationsLeft"}) report.erase(key);
  EraseMembers(report, "matchedParameters");
  report.erase("filterStatistics");  // counts of the same exported filtering
  if (report.contains("filtering")) {
    for (auto& event : report["filtering"]["events"]) {
      event.erase("matched");
      event.erase("explanations");
    }
  }
  if (report.contains("steps")) {
    for (auto& step : report["steps"]) {
      if (step.is_string() && step.get_ref<const std::string&>().find("STATUS_") == std::string::npos) step = "";
    }
  }
  return report;
}

// Whether the run shows a failure where its results differ: the library failed to load, or a unit
// of the report that holds a difference (a step, an event, a client, a filter, a module's start)
// reports a status other than success or an error bit. What vanished with that failure (the steps
// after a client that could not be made) follows from it.
bool ReportsFailure(const nlohmann::json& report, const nlohmann::json& full) {
  // A library that did not load said so; nothing after it ran.
  if (report.value("dllInitialize", "").rfind("STATUS_SUCCESS", 0) != 0) return true;
  nlohmann::json mine = Results(report);
  nlohmann::json patch = nlohmann::json::diff(Results(full), mine);
  for (const auto& op : patch) {
    std::string path = op.value("path", "");
    std::vector<std::string> tokens;
    for (size_t at = 1; at <= path.size();) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      tokens.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    size_t depth = !tokens.empty() && (tokens[0] == "delivery" || tokens[0] == "filtering") ? 3 : 2;
    std::string unit;
    for (size_t i = 0; i < tokens.size() && i < depth; ++i) unit += "/" + tokens[i];
    nlohmann::json::json_pointer pointer(unit);
    if (unit.empty() || !mine.contains(pointer)) continue;
    std::multiset<std::string> failures;
    // The statuses come from the report as it stands, lines not compared included.
    CollectStatuses(report.contains(pointer) ? report.at(pointer) : mine.at(pointer), &failures);
    for (const std::string& status : failures) {
      if (status != "STATUS_SUCCESS") return true;
    }
  }
  return false;
}

enum class Verdict { kClean, kUnreached, kCrash, kLeak, kSuccessDespiteFailure };

struct Judgement {
  Verdict verdict = Verdict::kClean;
  std::string tag;     // of the failed allocation
  std::string detail;  // STOP line, leak lines, first difference
};

std::string FirstLine(const std::string& text, const std::string& start) {
  size_t at = text.find(start);
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

Judgement Judge(const Run& run, const nlohmann::json& full) {
  Judgement judgement;
  std::string errors = ReadText(run.errors);
  std::string stop = FirstLine(errors, "*** STOP");
  bool ended = run.status >= 0 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
  if (!stop.empty() || !ended) {
    judgement.verdict = Verdict::kCrash;
    if (run.timedOut) {
      judgement.detail = "still running after the time limit: it hangs or spins";
    } else if (!stop.empty()) {
      judgement.detail = stop;
    } else if (run.status >= 0 && WIFSIGNALED(run.status)) {
      judgement.detail = "killed by signal " + std::to_string(WTERMSIG(run.status));
    } else {
      std::string last = errors.substr(0, errors.find('\n'));
      judgement.detail = "ended with status " + std::to_string(run.status >= 0 ? WEXITSTATUS(run.status) : -1) +
                         (last.empty() ? "" : ": " + last);
    }
    return judgement;
  }
  nlohmann::json report = nlohmann::json::parse(ReadText(run.output), nullptr, false);
  if (report.is_discarded()) {
    judgement.verdict = Verdict::kCrash;
    judgement.detail = "no report";
    return judgement;
  }
  judgement.tag = report["sweep"].value("failedTag", "");
  if (report["sweep"].value("injected", 0) == 0) {
    judgement.verdict = Verdict::kUnreached;
    return judgement;
  }
  std::string leaks = report.value("libraryAllocationsLeft", "");
  if (!leaks.empty()) {
    judgement.verdict = Verdict::kLeak;
    judgement.detail = leaks.substr(0, leaks.find('\n'));
    return judgement;
  }
  nlohmann::json mine = Results(report);
  nlohmann::json theirs = Results(full);
  if (mine != theirs && !ReportsFailure(report, full)) {
    judgement.verdict = Verdict::kSuccessDespiteFailure;
    nlohmann::json patch = nlohmann::json::diff(theirs, mine);
    if (!patch.empty()) judgement.detail = "results differ at " + patch[0].value("path", "");
  }
  return judgement;
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kClean: return "clean";
    case Verdict::kUnreached: return "not reached";
    case Verdict::kCrash: return "crash";
    case Verdict::kLeak: return "leak";
    case Verdict::kSuccessDespiteFailure: return "success despite failure";
  }
  return "?";
}

struct SweepCommands {
  CLI::App* sweep = nullptr;
  CLI::App* run = nullptr;
  SweepOptions options;
  std::string runHive, runOutput;
  uint64_t failAt = 0;
};

SweepCommands& Commands() {
  static SweepCommands commands;
  return commands;
}

}  // namespace

void AddSweepCommands(CLI::App& app) {
  SweepCommands& c = Commands();
  c.sweep = app.add_subcommand("sweep", "Run a scenario once per library allocation, with that allocation failing");
  c.sweep->add_option("--hive", c.options.hivePath, "Starting hive of every run, copied (default: an empty hive)");
  c.sweep->add_flag("--all-after", c.options.allAfter, "Fail every allocation from the chosen one on");
  c.sweep->add_option("-j,--jobs", c.options.jobs, "Runs at once (default: half the processors)");
  c.sweep->add_flag("-v,--verbose", c.options.verbose, "List every run, clean ones too");
  c.sweep->add_option("--time-limit", c.options.timeLimitSeconds, "Seconds a run may take before it counts as hung (default 60)");
  c.sweep->add_option("--silent", c.options.silent,
                      "Report lines (regular expression) the library may change without a status when memory runs out");
  c.sweep->add_option("scenario", c.options.scenarioPath, "Scenario file (JSON)")->required();

  // One run of a sweep; started by the sweep itself, so not listed in the help.
  c.run = app.add_subcommand("sweep-run", "")->group("");
  c.run->add_option("--hive", c.runHive)->required();
  c.run->add_option("--fail-at", c.failAt)->required();
  c.run->add_option("--output", c.runOutput)->required();
  c.run->add_flag("--all-after", c.options.allAfter);
  c.run->add_option("scenario", c.options.scenarioPath)->required();
}

bool RunSweepCommand(int* exitCode) {
  SweepCommands& c = Commands();
  if (c.sweep != nullptr && c.sweep->parsed()) {
    *exitCode = RunSweep(c.options);
    return true;
  }
  if (c.run != nullptr && c.run->parsed()) {
    *exitCode = RunSweepChild(c.options.scenarioPath, c.runHive, c.failAt, c.options.allAfter, c.runOutput);
    return true;
  }
  return false;
}

int RunSweepChild(const std::string& scenarioPath, const std::string& hivePath, uint64_t failAt, bool allAfter,
                  const std::string& outputPath) {
  RunOptions options;
  options.hivePath = hivePath;
  options.afterBoot = [&] { oxm::SweepAllocations(kLibraryTagPrefix, failAt, allAfter); };
  // The counts survive the scenario's own reboots; the failing allocation was reached when the
  // sweep counted that far.
  options.beforeShutdown = [failAt](nlohmann::json& report) {
    uint64_t counted = oxm::SweptAllocations();
    report["sweep"] = {{"allocations", counted},
                       {"injected", failAt != 0 && counted >= failAt ? 1 : 0},
                       {"failedTag", oxm::SweepFailedTag()}};
  };
  nlohmann::json report;
  try {
    report = RunScenarioFile(scenarioPath, options);
  } catch (const ScenarioError& error) {
    std::fprintf(stderr, "oxsim: %s\n", error.what());
    return 2;
  }
  std::ofstream out(outputPath, std::ios::binary);
  out << report.dump();
  return out ? 0 : 2;
}

int RunSweep(const SweepOptions& options) {
  for (const std::string& pattern : options.silent) gSilent.emplace_back(pattern);
  std::error_code error;
  std::string self = fs::read_symlink("/proc/self/exe", error).string();
  if (error) {
    std::fprintf(stderr, "oxsim: cannot find its own program: %s\n", error.message().c_str());
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "oxsim-sweep-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "oxsim: cannot make a temporary directory\n");
    return 2;
  }
  fs::path dir = pattern;
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } removeDir{dir};
  auto makeRun = [&](uint64_t failAt) {
    std::string name = "run-" + std::to_string(failAt);
    return Run{failAt, dir / (name + ".db"), dir / (name + ".json"), dir / (name + ".err"), 0};
  };

  // The full run: the reference for the results and the number of allocations.
  std::vector<Run> runs{makeRun(0)};
  RunAll(self, options, runs, 1);
  Judgement fullRun = Judge(runs[0], nlohmann::json::object());
  nlohmann::json full = nlohmann::json::parse(ReadText(runs[0].output), nullptr, false);
  if (fullRun.verdict == Verdict::kCrash || full.is_discarded()) {
    std::fprintf(stderr, "oxsim: the full run of %s failed: %s\n%s", options.scenarioPath.c_str(),
                 fullRun.detail.c_str(), ReadText(runs[0].errors).c_str());
    return 2;
  }
  uint64_t count = full["sweep"].value("allocations", uint64_t{0});
  std::string leaks = full.value("libraryAllocationsLeft", "");
  std::printf("sweep of %s: %llu library allocations%s\n", options.scenarioPath.c_str(),
              static_cast<unsigned long long>(count), options.allAfter ? ", each failing with all after it" : "");
  if (!leaks.empty()) std::printf("  the full run leaks: %s\n", leaks.substr(0, leaks.find('\n')).c_str());

  runs.clear();
  for (uint64_t failAt = 1; failAt <= count; ++failAt) runs.push_back(makeRun(failAt));
  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
  RunAll(self, options, runs, jobs);

  std::map<Verdict, uint64_t> counts;
  for (const Run& run : runs) {
    Judgement judgement = Judge(run, full);
    ++counts[judgement.verdict];
    if (judgement.verdict == Verdict::kClean && !options.verbose) continue;
    if (judgement.verdict == Verdict::kUnreached && !options.verbose) continue;
    std::printf("  allocation %llu (%s): %s%s%s\n", static_cast<unsigned long long>(run.failAt),
                judgement.tag.empty() ? "?" : judgement.tag.c_str(), VerdictName(judgement.verdict),
                judgement.detail.empty() ? "" : ": ", judgement.detail.c_str());
  }
  uint64_t faults = counts[Verdict::kCrash] + counts[Verdict::kLeak] + counts[Verdict::kSuccessDespiteFailure];
  std::printf("  %llu runs: %llu clean, %llu crash, %llu leak, %llu success despite failure, %llu not reached\n",
              static_cast<unsigned long long>(runs.size()), static_cast<unsigned long long>(counts[Verdict::kClean]),
              static_cast<unsigned long long>(counts[Verdict::kCrash]),
              static_cast<unsigned long long>(counts[Verdict::kLeak]),
              static_cast<unsigned long long>(counts[Verdict::kSuccessDespiteFailure]),
              static_cast<unsigned long long>(counts[Verdict::kUnreached]));
  return faults == 0 && leaks.empty() ? 0 : 1;
}

}  // namespace oxsim
