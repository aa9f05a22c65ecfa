#include "timeline.h"

#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>

#include "ev.h"
#include "frame/observe.h"
#include "tmng.h"

namespace oxsim {
namespace {

std::atomic<RunObserver*> gActive{nullptr};
// The timing clock's reading at the start of the calling thread's filter check (0: not measured).
thread_local uint64_t tCheckStart = 0;

void LibraryHook(ULONG observation, const void* a, const void* b, ULONG_PTR value) {
  if (RunObserver* observer = gActive.load(std::memory_order_acquire)) observer->Library(observation, a, b, value);
}

void DispatchHook(oxm::DispatchEvent event, const void* object) {
  if (RunObserver* observer = gActive.load(std::memory_order_acquire)) observer->Dispatch(static_cast<int>(event), object);
}

// The clock the library measures with, as it reads it.
TmngClockRoutine* MeasuringClock() {
  return reinterpret_cast<TmngClockRoutine*>(
      ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&gTmngControl.ClockRoutine)));
}

const char* QueueName(uintptr_t type) {
  switch (type) {
    case 0: return "critical";
    case 1: return "delayed";
    case 2: return "background";
  }
  return "?";
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

RunObserver* RunObserver::Active() { return gActive.load(std::memory_order_acquire); }

void RunObserver::Start() {
  gActive.store(this, std::memory_order_release);
  WritePointerRelease(reinterpret_cast<PVOID volatile*>(&gOxObserver), reinterpret_cast<PVOID>(&LibraryHook));
  oxm::SetDispatchObserver(&DispatchHook);
  std::lock_guard<std::mutex> guard(mutex_);
  LabelCurrentLocked("host (scenario steps)");
}

void RunObserver::Stop() {
  WritePointerRelease(reinterpret_cast<PVOID volatile*>(&gOxObserver), nullptr);
  oxm::SetDispatchObserver(nullptr);
  gActive.store(nullptr, std::memory_order_release);
}

int64_t RunObserver::NowLocked(int64_t at) {
  int64_t t = at >= 0 ? at : oxm::InterruptTime() / 10;
  if (t <= last_) t = last_ + 1;
  last_ = t;
  return t;
}

int RunObserver::TrackLocked(const std::string& name) {
  for (size_t i = 0; i < trackNames_.size(); ++i) {
    if (trackNames_[i] == name) return static_cast<int>(i);
  }
  trackNames_.push_back(name);
  return static_cast<int>(trackNames_.size() - 1);
}

int RunObserver::CurrentTrackLocked() {
  std::thread::id self = std::this_thread::get_id();
  if (auto it = playing_.find(self); it != playing_.end()) return it->second;
  auto it = threadTracks_.find(self);
  if (it != threadTracks_.end()) return it->second;
  int track = TrackLocked("thread " + std::to_string(threadTracks_.size() + 1));
  threadTracks_[self] = track;
  return track;
}

// Names the calling thread's own track the first time it is known what the thread does.
void RunObserver::LabelCurrentLocked(const std::string& name) {
  std::thread::id self = std::this_thread::get_id();
  auto it = threadTracks_.find(self);
  if (it == threadTracks_.end()) {
    threadTracks_[self] = TrackLocked(name);
  } else if (trackNames_[it->second].rfind("thread ", 0) == 0) {
    trackNames_[it->second] = name;
  }
}

std::string RunObserver::FilterNameLocked(const void* filter) const {
  auto it = filterNames_.find(filter);
  return it != filterNames_.end() ? it->second : "filter";
}

void RunObserver::Begin(const std::string& name, const std::string& category, nlohmann::json args) {
  std::lock_guard<std::mutex> guard(mutex_);
  int track = CurrentTrackLocked();
  int64_t now = NowLocked();
  auto& stack = open_[track];
  records_.push_back({name, category, track, now, now, false, static_cast<int>(stack.size()), std::move(args)});
  stack.push_back({records_.size() - 1});
}

void RunObserver::End(nlohmann::json args) {
  std::lock_guard<std::mutex> guard(mutex_);
  int track = CurrentTrackLocked();
  auto& stack = open_[track];
  if (stack.empty()) return;
  Record& record = records_[stack.back().record];
  stack.pop_back();
  record.end = NowLocked();
  for (auto& [key, value] : args.items()) record.args[key] = value;
}

void RunObserver::Instant(const std::string& name, const std::string& category, nlohmann::json args) {
  std::lock_guard<std::mutex> guard(mutex_);
  int track = CurrentTrackLocked();
  int64_t now = NowLocked();
  records_.push_back({name, category, track, now, now, true, static_cast<int>(open_[track].size()), std::move(args)});
}

void RunObserver::PlayThread(const std::string& track) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (track.empty()) {
    playing_.erase(std::this_thread::get_id());
  } else {
    playing_[std::this_thread::get_id()] = TrackLocked(track);
  }
}

void RunObserver::NameFilter(const void* filter, const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  filterNames_[filter] = name;
  stats_[filter];
}

void RunObserver::NameClient(const void* client, const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  clientNames_[client] = name;
}

void RunObserver::CountIndication(const void* filter) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++stats_[filter].indications;
}

void RunObserver::CountVerdict(const void* filter) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++stats_[filter].verdicts;
}

void RunObserver::Library(unsigned long observation, const void* a, const void* b, uintptr_t value) {
  switch (observation) {
    case OxObserveFilterCheckBegin: {
      tCheckStart = 0;
      TmngClockRoutine* clock = MeasuringClock();
      if (ReadUCharAcquire(&gTmngControl.Enabled) == 1 && clock != nullptr) tCheckStart = clock();
      std::string name;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        name = FilterNameLocked(a);
      }
      Begin("check " + name, "filter");
      return;
    }
    case OxObserveFilterCheckEnd: {
      uint64_t spent = 0;
      TmngClockRoutine* clock = MeasuringClock();
      if (tCheckStart != 0 && clock != nullptr) spent = clock() - tCheckStart;
      End({{"matched", value != 0}});
      std::lock_guard<std::mutex> guard(mutex_);
      Stats& stats = stats_[a];
      ++stats.checked;
      if (value != 0) ++stats.matched;
      stats.measured += spent;
      return;
    }
    case OxObserveQueueOffer: {
      const auto* indication = static_cast<const EvFilterIndication*>(b);
      std::string client, filter;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        client = clientNames_.count(a) ? clientNames_[a] : "client";
        filter = FilterNameLocked(indication->Filter);
        if (value == OxOfferQueued) ++stats_[indication->Filter].indications;
      }
      const char* outcome = value == OxOfferQueued ? "queued" : value == OxOfferLive ? "live" : "refused";
      Instant("offer " + filter + " to " + client + "'s queue: " + outcome, "queue",
              {{"client", client}, {"filter", filter}, {"outcome", outcome}});
      return;
    }
    case OxObserveQueueDrain: {
      std::string client;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        client = clientNames_.count(a) ? clientNames_[a] : "client";
      }
      Instant("drain " + client + "'s queue: " + std::to_string(value) + " events", "queue",
              {{"client", client}, {"events", value}});
      return;
    }
    case OxObserveWorkItemBegin: {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // Worker threads are numbered within their queue, in the order they first ran an item.
        std::thread::id self = std::this_thread::get_id();
        auto it = threadTracks_.find(self);
        if (it == threadTracks_.end() || trackNames_[it->second].rfind("thread ", 0) == 0)
          LabelCurrentLocked(std::string(QueueName(value)) + " work queue thread " + std::to_string(++workers_[value]));
      }
      Begin(std::string("work item (") + QueueName(value) + ")", "workQueue");
      return;
    }
    case OxObserveWorkItemEnd:
      End();
      return;
  }
}

void RunObserver::Dispatch(int event, const void* object) {
  switch (static_cast<oxm::DispatchEvent>(event)) {
    case oxm::DispatchEvent::TimerExpired: {
      // Under the dispatcher's lock: the clock is not read; the timer says when it was due.
      const auto* timer = static_cast<const KTIMER*>(object);
      std::lock_guard<std::mutex> guard(mutex_);
      int track = CurrentTrackLocked();
      int64_t now = NowLocked(static_cast<int64_t>(timer->DueTime.QuadPart) / 10);
      records_.push_back({"timer expired", "timer", track, now, now, true, static_cast<int>(open_[track].size()),
                          nlohmann::json::object()});
      return;
    }
    case oxm::DispatchEvent::DpcBegin: {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        LabelCurrentLocked("DPCs");
      }
      Begin("DPC", "dpc");
      return;
    }
    case oxm::DispatchEvent::DpcEnd:
      End();
      return;
  }
}

nlohmann::json RunObserver::Statistics() const {
  std::lock_guard<std::mutex> guard(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [filter, stats] : stats_) {
    auto name = filterNames_.find(filter);
    if (name == filterNames_.end()) continue;
    out.push_back({{"filter", name->second},
                   {"checked", stats.checked},
                   {"matched", stats.matched},
                   {"indications", stats.indications},
                   {"verdicts", stats.verdicts},
                   {"measuredTime", stats.measured}});
  }
  std::sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["filter"].get<std::string>() < b["filter"].get<std::string>();
  });
  return out;
}

nlohmann::json RunObserver::TraceEvents() const {
  std::lock_guard<std::mutex> guard(mutex_);
  nlohmann::json events = nlohmann::json::array();
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"tid", 0}, {"args", {{"name", "oxsim run"}}}});
  for (size_t i = 0; i < trackNames_.size(); ++i) {
    events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", i + 1}, {"args", {{"name", trackNames_[i]}}}});
    events.push_back({{"name", "thread_sort_index"}, {"ph", "M"}, {"pid", 1}, {"tid", i + 1}, {"args", {{"sort_index", i}}}});
  }
  for (const Record& r : records_) {
    nlohmann::json e = {{"name", r.name}, {"cat", r.category}, {"pid", 1}, {"tid", r.track + 1}, {"ts", r.start}};
    if (r.instant) {
      e["ph"] = "i";
      e["s"] = "t";
    } else {
      e["ph"] = "X";
      e["dur"] = r.end - r.start;
    }
    if (!r.args.empty()) e["args"] = r.args;
    events.push_back(e);
  }
  return {{"traceEvents", events}, {"displayTimeUnit", "ms"},
          {"otherData", {{"clock", "emulated interrupt time, microseconds; records at least 1 us apart"}}}};
}

std::string RunObserver::Svg(const std::string& title) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Long idle stretches are drawn short, with a break mark that says how long they were.
  constexpr int64_t kGapShown = 6;
  std::set<int64_t> times;
  for (const Record& r : records_) {
    times.insert(r.start);
    times.insert(r.end);
  }
  std::map<int64_t, double> position;
  std::vector<std::pair<double, int64_t>> breaks;  // where, how long
  double x = 0;
  int64_t previous = times.empty() ? 0 : *times.begin();
  for (int64_t t : times) {
    int64_t gap = t - previous;
    if (gap > kGapShown) {
      breaks.push_back({x + kGapShown / 2.0, gap});
      x += kGapShown;
    } else {
      x += static_cast<double>(gap);
    }
    position[t] = x;
    previous = t;
  }
  double span = std::max(x, 1.0);
  std::vector<int> depth(trackNames_.size(), 1);
  for (const Record& r : records_) depth[r.track] = std::max(depth[r.track], r.depth + 1);

  // Wide enough that a short span has room for a few characters of its label.
  const double plotWidth = std::clamp(static_cast<double>(times.size()) * 30.0, 1100.0, 4000.0);
  const double labelWidth = 250, rowHeight = 18, laneGap = 10, top = 58;
  std::vector<double> laneTop(trackNames_.size());
  double y = top;
  for (size_t i = 0; i < trackNames_.size(); ++i) {
    laneTop[i] = y;
    y += depth[i] * rowHeight + laneGap;
  }
  double height = y + 40;
  double width = labelWidth + plotWidth + 20;
  auto px = [&](int64_t t) { return labelWidth + position[t] / span * plotWidth; };
  static const std::map<std::string, std::string> kColors = {
      {"event", "#4e79a7"}, {"filter", "#f28e2b"}, {"callback", "#59a14f"}, {"pass", "#e15759"},
      {"queue", "#b07aa1"}, {"workQueue", "#76b7b2"}, {"dpc", "#edc948"}, {"timer", "#9c755f"}, {"step", "#bab0ac"}};
  auto color = [&](const std::string& category) {
    auto it = kColors.find(category);
    return it != kColors.end() ? it->second : std::string("#999999");
  };

  std::ostringstream out;
  char buffer[512];
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out << "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" << Escape(title) << "</text>\n";
  for (size_t i = 0; i < trackNames_.size(); ++i) {
    double laneHeight = depth[i] * rowHeight;
    std::snprintf(buffer, sizeof(buffer),
                  "<rect x=\"0\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n"
                  "<text x=\"8\" y=\"%.1f\">%s</text>\n",
                  laneTop[i] - laneGap / 2, width, laneHeight + laneGap, i % 2 ? "#ffffff" : "#f3f3f3",
                  laneTop[i] + rowHeight * 0.7, Escape(trackNames_[i]).c_str());
    out << buffer;
  }
  for (const Record& r : records_) {
    double ry = laneTop[r.track] + r.depth * rowHeight;
    if (r.instant) {
      double cx = px(r.start);
      std::snprintf(buffer, sizeof(buffer),
                    "<path d=\"M%.1f %.1f l5 7 l-5 7 l-5 -7 z\" fill=\"%s\"><title>%s</title></path>\n", cx, ry + 2,
                    color(r.category).c_str(), Escape(r.name).c_str());
      out << buffer;
      continue;
    }
    double x0 = px(r.start), x1 = std::max(px(r.end), x0 + 2);
    std::snprintf(buffer, sizeof(buffer),
                  "<g><title>%s</title><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" rx=\"2\" fill=\"%s\" "
                  "stroke=\"#333\" stroke-width=\"0.5\"/>",
                  Escape(r.name).c_str(), x0, ry + 1, x1 - x0, rowHeight - 2, color(r.category).c_str());
    out << buffer;
    // The label, when it fits (about 6 px a character).
    size_t fits = static_cast<size_t>((x1 - x0 - 4) / 6);
    if (fits >= 3) {
      std::string label = r.name.size() <= fits ? r.name : r.name.substr(0, fits - 1) + "~";
      std::snprintf(buffer, sizeof(buffer), "<text x=\"%.1f\" y=\"%.1f\" fill=\"black\">%s</text>", x0 + 3,
                    ry + rowHeight * 0.7, Escape(label).c_str());
      out << buffer;
    }
    out << "</g>\n";
  }
  // The time axis: the emulated time at the start, at each break and at the end.
  double axis = height - 30;
  std::snprintf(buffer, sizeof(buffer), "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n",
                labelWidth, axis, labelWidth + plotWidth, axis);
  out << buffer;
  out << "<text x=\"8\" y=\"" << axis + 4 << "\">emulated time</text>\n";
  // Times at the ends below the axis; the lengths of breaks above it, so that neither hides the other.
  auto tick = [&](double at, const std::string& text, const char* anchor = "middle", bool above = false) {
    std::snprintf(buffer, sizeof(buffer),
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" font-size=\"10\">%s</text>\n",
                  at, axis, at, axis + 5, at + (above ? 3 : 0), above ? axis - 4 : axis + 17, above ? "start" : anchor,
                  Escape(text).c_str());
    out << buffer;
  };
  auto format = [](int64_t us) {
    char text[48];
    std::snprintf(text, sizeof(text), "%.3f ms", static_cast<double>(us) / 1000.0);
    return std::string(text);
  };
  if (!times.empty()) {
    tick(labelWidth, format(*times.begin()));
    tick(labelWidth + plotWidth, format(*times.rbegin()), "end");
  }
  for (const auto& [at, gap] : breaks) {
    double bx = labelWidth + at / span * plotWidth;
    std::snprintf(buffer, sizeof(buffer),
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\" stroke-dasharray=\"3 3\"/>\n",
                  bx, top - 8, bx, axis);
    out << buffer;
    tick(bx, "+" + format(gap), "middle", true);
  }
  // What the colours mean.
  double lx = labelWidth;
  for (const auto& [category, fill] : kColors) {
    std::snprintf(buffer, sizeof(buffer),
                  "<rect x=\"%.1f\" y=\"30\" width=\"10\" height=\"10\" fill=\"%s\"/>"
                  "<text x=\"%.1f\" y=\"39\" font-size=\"10\">%s</text>\n",
                  lx, fill.c_str(), lx + 13, Escape(category).c_str());
    out << buffer;
    lx += 25 + 6.0 * static_cast<double>(category.size());
  }
  out << "</svg>\n";
  return out.str();
}

ObservedSpan::ObservedSpan(const std::string& name, const std::string& category, nlohmann::json args)
    : observer_(RunObserver::Active()) {
  if (observer_ != nullptr) observer_->Begin(name, category, std::move(args));
}

ObservedSpan::~ObservedSpan() {
  if (observer_ != nullptr) observer_->End(std::move(endArgs));
}

}  // namespace oxsim
