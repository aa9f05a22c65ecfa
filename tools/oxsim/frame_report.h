// The base services' part of a scenario report: the work queues' thread counts, read from the
// library's trace records, and the timing statistics, read through TmngGetData.
#pragma once

#include <oxkrnl/machine_trace.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <vector>

namespace oxsim {

// Per queue: the threads it started with, the most it grew to, the threads it stopped with and
// the items it completed, as far as the records tell.
nlohmann::json WorkQueueReport(const std::vector<oxm::TraceRecord>& records);
// Calls TmngGetData as a diagnostic client does: its status and the entries it returned (the
// first call of a load only switches measuring on).
nlohmann::json QueryTiming();
// The clock kind the module started with (from the records) and the statistics at the end of a
// run, without switching measuring on when it is off.
nlohmann::json FinalTiming(const std::vector<oxm::TraceRecord>& records);

void RenderWorkQueues(const nlohmann::json& queues, std::ostream& out);
void RenderTiming(const nlohmann::json& timing, std::ostream& out);

}  // namespace oxsim
