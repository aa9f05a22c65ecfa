// What happens during a run, seen from the host: a timeline of spans and instants on tracks (one
// per simulated thread the host plays, one per work-queue thread, one for DPCs), and per-filter
// statistics.
//
// Sources: the host's own steps (events sent, client callbacks, passes with their connection's
// answer, offline-queue drains), the library's observation points (filter checks, offline-queue
// offers, work items; see frame/observe.h, compiled only into the host's copy of the library) and
// the dispatcher's observer (timer expiries and DPCs).
//
// Times are on the emulated clock (interrupt time) in microseconds. The manual clock stands still
// between steps, so each record also moves at least 1 us past the one before: spans keep their
// order and nesting, and a span that took no emulated time is a few microseconds long.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxsim {

class RunObserver {
 public:
  // The observer of the run in progress, or null: host code records through it when it is set.
  static RunObserver* Active();

  // Installs the library's and the dispatcher's observers; Stop removes them. One run at a time.
  void Start();
  void Stop();

  // Spans of the calling thread; they nest.
  void Begin(const std::string& name, const std::string& category, nlohmann::json args = nlohmann::json::object());
  void End(nlohmann::json args = nlohmann::json::object());
  void Instant(const std::string& name, const std::string& category, nlohmann::json args = nlohmann::json::object());
  // While set, what the calling thread records lies on the track of this simulated thread
  // ("" goes back to the thread's own track).
  void PlayThread(const std::string& track);

  // Names for the library's objects, and what only the host sees.
  void NameFilter(const void* filter, const std::string& name);
  void NameClient(const void* client, const std::string& name);
  void CountIndication(const void* filter);
  void CountVerdict(const void* filter);

  // Per filter: events checked, matched, indications made, verdicts given, and the time spent
  // checking while measuring is on (in the timing clock's units).
  nlohmann::json Statistics() const;
  // The timeline as Trace Event data (Perfetto, Chromium's trace viewer), and as an SVG picture.
  nlohmann::json TraceEvents() const;
  std::string Svg(const std::string& title) const;

  // Called by the hooks.
  void Library(unsigned long observation, const void* a, const void* b, uintptr_t value);
  void Dispatch(int event, const void* object);

 private:
  struct Record {
    std::string name;
    std::string category;
    int track;
    int64_t start;
    int64_t end;  // == start for an instant
    bool instant;
    int depth;
    nlohmann::json args;
  };
  struct Open {
    size_t record;
  };
  struct Stats {
    uint64_t checked = 0, matched = 0, indications = 0, verdicts = 0, measured = 0;
    std::vector<uint64_t> starts;  // clock readings of checks in progress
  };

  int64_t NowLocked(int64_t at = -1);
  int TrackLocked(const std::string& name);
  int CurrentTrackLocked();
  void LabelCurrentLocked(const std::string& name);
  std::string FilterNameLocked(const void* filter) const;

  mutable std::mutex mutex_;
  int64_t last_ = -1;
  std::vector<std::string> trackNames_;
  std::map<std::thread::id, int> threadTracks_;
  std::map<std::thread::id, int> playing_;
  std::map<int, std::vector<Open>> open_;
  std::vector<Record> records_;
  std::map<const void*, std::string> filterNames_;
  std::map<const void*, std::string> clientNames_;
  std::map<const void*, Stats> stats_;
  std::map<uintptr_t, int> workers_;  // worker threads seen, by queue type
};

// Begin on construction, End on destruction, when a run observes.
class ObservedSpan {
 public:
  ObservedSpan(const std::string& name, const std::string& category, nlohmann::json args = nlohmann::json::object());
  ~ObservedSpan();
  ObservedSpan(const ObservedSpan&) = delete;
  ObservedSpan& operator=(const ObservedSpan&) = delete;
  // Arguments added to the span when it ends.
  nlohmann::json endArgs = nlohmann::json::object();

 private:
  RunObserver* observer_;
};

}  // namespace oxsim
