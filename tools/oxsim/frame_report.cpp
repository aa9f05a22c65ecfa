#include "frame_report.h"

#include <oxkrnl/kernel.h>

#include <cstdio>
#include <cstring>

#include "frame/trace_messages.h"
#include "text.h"
#include "tmng.h"

namespace oxsim {
namespace {

const char* const kQueueNames[] = {"critical", "delayed", "background"};

uint64_t Argument(const oxm::TraceRecord& record, size_t index) {
  uint64_t value = 0;
  if (index < record.arguments.size()) {
    const std::vector<uint8_t>& bytes = record.arguments[index];
    std::memcpy(&value, bytes.data(), bytes.size() < 8 ? bytes.size() : 8);
  }
  return value;
}

nlohmann::json Entries(const std::vector<TmngEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const TmngEntry& e : entries) {
    list.push_back({{"key", Hex64(e.Key)}, {"count", e.Count}, {"minimum", e.Minimum}, {"maximum", e.Maximum},
                    {"total", e.Total}});
  }
  return list;
}

}  // namespace

nlohmann::json WorkQueueReport(const std::vector<oxm::TraceRecord>& records) {
  nlohmann::json queues = nlohmann::json::array();
  auto queue = [&](uint64_t index) -> nlohmann::json* {
    if (index >= 3) return nullptr;
    for (auto& q : queues) {
      if (q["queue"] == kQueueNames[index]) return &q;
    }
    queues.push_back({{"queue", kQueueNames[index]}});
    return &queues.back();
  };
  for (const oxm::TraceRecord& record : records) {
    nlohmann::json* q = nullptr;
    switch (record.messageNumber) {
      case OxMsgWorkQueueStarted:
        if ((q = queue(Argument(record, 0)))) (*q)["threadsAtStart"] = (*q)["mostThreads"] = Argument(record, 1);
        break;
      case OxMsgWorkQueueStartFailed:
        if ((q = queue(Argument(record, 0)))) (*q)["startStatus"] = StatusText(static_cast<NTSTATUS>(Argument(record, 1)));
        break;
      case OxMsgWorkQueueGrown:
        if ((q = queue(Argument(record, 0))) && Argument(record, 1) > (*q).value("mostThreads", uint64_t{0}))
          (*q)["mostThreads"] = Argument(record, 1);
        break;
      case OxMsgWorkQueueStopping:
        if ((q = queue(Argument(record, 0)))) (*q)["threadsAtStop"] = Argument(record, 1);
        break;
      case OxMsgWorkQueueCompleted:
        if ((q = queue(Argument(record, 1)))) (*q)["itemsCompleted"] = Argument(record, 0);
        break;
      default:
        break;
    }
  }
  return queues;
}

nlohmann::json QueryTiming() {
  ULONG size = 0;
  std::vector<TmngEntry> entries(16);
  NTSTATUS status;
  for (;;) {
    status = TmngGetData(static_cast<ULONG>(entries.size() * sizeof(TmngEntry)), entries.data(), &size);
    if (status != STATUS_BUFFER_OVERFLOW) break;
    entries.resize(size / sizeof(TmngEntry) + 16);
  }
  entries.resize(NT_SUCCESS(status) ? size / sizeof(TmngEntry) : 0);
  return {{"status", StatusText(status)}, {"entries", Entries(entries)}};
}

nlohmann::json FinalTiming(const std::vector<oxm::TraceRecord>& records) {
  nlohmann::json timing = {{"measuring", gTmngControl.Enabled != 0}};
  if (timing["measuring"]) timing.update(QueryTiming());
  for (const oxm::TraceRecord& record : records) {
    if (record.messageNumber == OxMsgTimingStarted) timing["clockKind"] = Argument(record, 0);
  }
  return timing;
}

void RenderWorkQueues(const nlohmann::json& queues, std::ostream& out) {
  if (queues.empty()) return;
  out << "work queues:\n";
  for (const auto& q : queues) {
    char line[200];
    if (q.contains("startStatus")) {
      std::snprintf(line, sizeof(line), "  %-10s did not start: %s\n", q["queue"].get<std::string>().c_str(),
                    q["startStatus"].get<std::string>().c_str());
    } else {
      std::snprintf(line, sizeof(line), "  %-10s %llu threads at start, at most %llu, %llu at stop; %llu items completed\n",
                    q["queue"].get<std::string>().c_str(), q.value("threadsAtStart", 0ULL), q.value("mostThreads", 0ULL),
                    q.value("threadsAtStop", 0ULL), q.value("itemsCompleted", 0ULL));
    }
    out << line;
  }
}

void RenderTiming(const nlohmann::json& timing, std::ostream& out) {
  static const char* const kClocks[] = {"interrupt time", "performance counter in 100 ns", "raw performance counter"};
  out << "timing: ";
  if (timing.contains("clockKind") && timing["clockKind"].get<uint64_t>() < 3)
    out << "clock " << kClocks[timing["clockKind"].get<uint64_t>()] << ", ";
  if (!timing.value("measuring", false)) {
    out << "measuring off (a queryTiming step switches it on)\n";
    return;
  }
  out << timing["entries"].size() << " keys\n";
  for (const auto& e : timing["entries"]) {
    out << "  key " << e["key"].get<std::string>() << ": " << e["count"].get<uint64_t>() << " samples, min "
        << e["minimum"].get<uint64_t>() << ", max " << e["maximum"].get<uint64_t>() << ", total "
        << e["total"].get<uint64_t>() << "\n";
  }
}

}  // namespace oxsim
