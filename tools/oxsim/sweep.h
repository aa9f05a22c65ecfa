// Low-resource sweep: a scenario run once to count the library's allocations, then once per
// allocation with exactly that one failing (or, with allAfter, that one and every later one), each
// run in a child process of its own on a fresh copy of the hive. Each run is judged: a crash (the
// STOP line, any abnormal end, or a run that hangs past the time limit), a leak (library allocations live after the unload), a failure
// reported as success (the run's results differ from the full run's while every status it reports
// still says success), or clean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace oxsim {

// Adds `sweep` (and the hidden `sweep-run` that each run is) to the command line; after parsing,
// RunSweepCommand runs whichever was given and returns TRUE with its exit code.
void AddSweepCommands(CLI::App& app);
bool RunSweepCommand(int* exitCode);

struct SweepOptions {
  std::string scenarioPath;
  std::string hivePath;   // starting state of every run; empty for an empty hive
  bool allAfter = false;  // fail every allocation from the chosen one on
  unsigned jobs = 0;      // runs at once (0: half the host's processors, at least one)
  bool verbose = false;   // list clean runs too
  unsigned timeLimitSeconds = 60;  // a run still going after this long hangs: killed, a crash
  // Report lines (regular expressions) that show what the library documents as done without when
  // memory runs out (a stream's description, the process record behind a UID): not compared.
  std::vector<std::string> silent;
};

// Runs the sweep and prints one line per run that is not clean, then the counts. Returns 0 when
// every run was clean, 1 otherwise, 2 when the full run itself failed.
int RunSweep(const SweepOptions& options);

// One run of a sweep, in the child: the scenario with the failAt-th allocation failing (0: none),
// its report written as JSON to outputPath with the sweep's counts under "sweep".
int RunSweepChild(const std::string& scenarioPath, const std::string& hivePath, uint64_t failAt, bool allAfter,
                  const std::string& outputPath);

}  // namespace oxsim
