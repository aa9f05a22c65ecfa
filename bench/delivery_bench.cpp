// Cost of event processing: EvProcessEventEx4 for one client with 64 filters over 16 identifiers
// and 3 predicates each, delivered to a connection whose callback answers nothing, on 1 and 8
// threads; the same events when no filter matches; filtering alone as the baseline; and the pool
// allocations one event makes on the paths where no indication is made. Throughput is reported as
// items per second over all threads (real time).
//
// The events come from a live simulated process and its first thread, so that the origin checks
// find their records. Side by side in the same run: an identifier without filters beside
// EvCheckForEventId of that identifier, one matching notify filter delivered, and a loop that
// shares nothing, whose 8-thread scaling is what the event path's scaling is measured against.
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "bench_machine.h"
#include "ev.h"

namespace {

constexpr ULONG kIdentifiers = 16;
constexpr ULONG kFiltersPerIdentifier = 4;
constexpr ULONG kParamA = 10, kParamB = 11, kParamC = 12;
// The origin of every event: a live process and its thread, set at start.
ULONG gPid, gTid;
// An identifier without filters, and one with a single notify filter without predicates.
constexpr ULONG kUnwantedOperation = 200, kSingleOperation = 201;
std::vector<uint8_t> gUnwanted, gSingle;

EvClient* gClient;
EvConnection* gConnection;
std::vector<EvFilter*> gFilters;
// Per identifier: an event two of its filters match, and one that none matches.
std::vector<std::vector<uint8_t>> gMatching;
std::vector<std::vector<uint8_t>> gMissing;

NTSTATUS AnswerNothing(PVOID, EvEventParams*, PVOID, EvFilterIndicationSet*, ULONG) { return STATUS_SUCCESS; }

void AddPredicate(std::vector<uint8_t>* array, ULONG id, ULONG type, ULONG flags, const void* data, ULONG size) {
  EvPredicate header{id, flags, type, size};
  const auto* h = reinterpret_cast<const uint8_t*>(&header);
  array->insert(array->end(), h, h + sizeof(header));
  array->insert(array->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}

// The identifier of the index; the filters of identifiers 8 to 15 only decide by their verdict.
ULONG IdentifierOf(ULONG index) { return EvMakeEventId(0x20, 1 + index, 0, 0); }

std::vector<uint8_t> MakeEventOf(ULONG operation, ULONG valueA) {
  EvEventParams header{};
  header.Facility = 0x20;
  header.Operation = operation;
  header.ProcessId = gPid;
  header.ThreadId = gTid;
  header.ParameterCount = 3;
  std::vector<uint8_t> block(sizeof(header));
  std::memcpy(block.data(), &header, sizeof(header));
  for (ULONG id : {kParamA, kParamB, kParamC}) {
    EvEventParam entry{4, id, 0};
    ULONG value = id == kParamA ? valueA : id == kParamB ? 50 : 3;
    const auto* e = reinterpret_cast<const uint8_t*>(&entry);
    block.insert(block.end(), e, e + sizeof(entry));
    const auto* v = reinterpret_cast<const uint8_t*>(&value);
    block.insert(block.end(), v, v + 4);
  }
  return block;
}

std::vector<uint8_t> MakeEvent(ULONG identifierIndex, ULONG valueA) { return MakeEventOf(1 + identifierIndex, valueA); }

void SetUp() {
  EvCreateExClient(0, 1, &gClient);
  EvRegisterClient(gClient, 1);
  for (ULONG index = 0; index < kIdentifiers; ++index) {
    for (ULONG n = 0; n < kFiltersPerIdentifier; ++n) {
      // Identifiers 0 to 7 notify the consumer; 8 to 15 have a non-final verdict and no indication.
      ULONG flags = index < kIdentifiers / 2 ? EvFilterNotify : 0;
      EvFilter* filter;
      EvCreateFilter(gClient, IdentifierOf(index), flags, 0, n, &filter);
      std::vector<uint8_t> predicates;
      ULONG equal = 7, atLeast = 40;
      ULONG list[2] = {n % 2 == 0 ? 3u : 4u, 9};  // the last predicate holds for half of the filters
      AddPredicate(&predicates, kParamA, EvPredicateEqual, EvPredicateRequired, &equal, 4);
      AddPredicate(&predicates, kParamB, EvPredicateAtLeast, 0, &atLeast, 4);
      AddPredicate(&predicates, kParamC, EvPredicateInList, 0, list, sizeof(list));
      EvAttachPredicateFilter(filter, 3, predicates.data());
      if (flags == 0) EvAttachVerdictFilter(filter, 0x100);
      EvRegisterFilterClient(gClient, filter);
      EvEnableFilterClient(gClient, filter);
      gFilters.push_back(filter);
    }
    gMatching.push_back(MakeEvent(index, 7));
    gMissing.push_back(MakeEvent(index, 8));
  }
  EvFilter* single;
  EvCreateFilter(gClient, EvMakeEventId(0x20, kSingleOperation, 0, 0), EvFilterNotify, 0, 0, &single);
  EvRegisterFilterClient(gClient, single);
  EvEnableFilterClient(gClient, single);
  gFilters.push_back(single);
  gUnwanted = MakeEventOf(kUnwantedOperation, 7);
  gSingle = MakeEventOf(kSingleOperation, 7);
  EvCreateConnection(nullptr, &gConnection);
  EvSetupConnectionProperty(gConnection, AnswerNothing, 0);
  EvRegisterClientConnection(gConnection, gClient);
  EvReinitializeConnection(gConnection);
}

void TearDown() {
  EvTeardownConnection(gConnection);
  EvDereferenceObject(gConnection);
  EvUnregisterAllFiltersClient(gClient);
  for (EvFilter* filter : gFilters) EvDereferenceObject(filter);
  gFilters.clear();
  EvUnregisterClient(gClient);
  EvDereferenceObject(gClient);
}

// Each thread works on its own copy of the events, starting at another identifier.
void RunEvents(benchmark::State& state, const std::vector<std::vector<uint8_t>>& source, ULONG first, ULONG count) {
  oxbench::OwnProcessor pin(state);
  std::vector<std::vector<uint8_t>> events(source.begin() + first, source.begin() + first + count);
  size_t next = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    auto* event = reinterpret_cast<EvEventParams*>(events[next++ % count].data());
    ULONG result;
    EvExVerdict* exVerdict;
    benchmark::DoNotOptimize(EvProcessEventEx4(event, nullptr, nullptr, 0, &result, &exVerdict));
  }
  state.SetItemsProcessed(state.iterations());
}

// Two of the four filters of the event's identifier match and notify: one delivery call carrying
// two indications per event.
void BM_ProcessEventEx4Delivered(benchmark::State& state) { RunEvents(state, gMatching, 0, kIdentifiers / 2); }
BENCHMARK(BM_ProcessEventEx4Delivered)->Threads(1)->Threads(8)->UseRealTime();

// The same events with a parameter no filter accepts: filtering only, EvVerdictNone.
void BM_ProcessEventEx4NoMatch(benchmark::State& state) { RunEvents(state, gMissing, 0, kIdentifiers / 2); }
BENCHMARK(BM_ProcessEventEx4NoMatch)->Threads(1)->Threads(8)->UseRealTime();

// Matching filters that only carry a verdict: the decision without any indication.
void BM_ProcessEventEx4VerdictOnly(benchmark::State& state) { RunEvents(state, gMatching, kIdentifiers / 2, kIdentifiers / 2); }
BENCHMARK(BM_ProcessEventEx4VerdictOnly)->Threads(1)->Threads(8)->UseRealTime();

// The baseline: filtering the delivered events into a set and clearing it.
void BM_FilterEventBaseline(benchmark::State& state) {
  oxbench::OwnProcessor pin(state);
  EvFilterSet set;
  EvInitializeFilterSet(&set);
  size_t next = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    EvFilterEvent(reinterpret_cast<const EvEventParams*>(gMatching[next++ % (kIdentifiers / 2)].data()), &set);
    EvClearFilterSet(&set);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterEventBaseline)->Threads(1)->Threads(8)->UseRealTime();

// The baseline of the two rows below: the interest check of the identifier without filters.
void BM_CheckForEventIdUnwanted(benchmark::State& state) {
  oxbench::OwnProcessor pin(state);
  ULONG id = EvMakeEventId(0x20, kUnwantedOperation, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(EvCheckForEventId(id));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckForEventIdUnwanted)->Threads(1)->Threads(8)->UseRealTime();

// Each thread processes its own copy of one event.
void RunOneEvent(benchmark::State& state, const std::vector<uint8_t>& source) {
  oxbench::OwnProcessor pin(state);
  std::vector<uint8_t> event = source;
  for (auto _ : state) {
    ULONG result;
    EvExVerdict* exVerdict;
    benchmark::DoNotOptimize(
        EvProcessEventEx4(reinterpret_cast<EvEventParams*>(event.data()), nullptr, nullptr, 0, &result, &exVerdict));
  }
  state.SetItemsProcessed(state.iterations());
}

// An event of an identifier no filter is registered for.
void BM_ProcessEventEx4Unwanted(benchmark::State& state) { RunOneEvent(state, gUnwanted); }
BENCHMARK(BM_ProcessEventEx4Unwanted)->Threads(1)->Threads(8)->UseRealTime();

// One matching notify filter, delivered to the connection: one indication per event.
void BM_ProcessEventEx4OneDelivered(benchmark::State& state) { RunOneEvent(state, gSingle); }
BENCHMARK(BM_ProcessEventEx4OneDelivered)->Threads(1)->Threads(8)->UseRealTime();

// The scaling reference (bench_machine.h).
void BM_NothingSharedLoop(benchmark::State& state) { oxbench::RunNothingSharedLoop(state); }
BENCHMARK(BM_NothingSharedLoop)->Threads(1)->Threads(8)->UseRealTime();

// The one global sequence counter every delivered event increments, between stretches of private
// work about as long as one delivered event on one thread: how far events that share nothing but
// that counter scale. Delivered events cannot scale past it.
alignas(64) std::atomic<long long> gSharedSequence{0};

void BM_SharedSequenceCeiling(benchmark::State& state) {
  oxbench::OwnProcessor pin(state);
  unsigned long long local = static_cast<unsigned long long>(state.thread_index()) + 1;
  for (auto _ : state) {
    for (int i = 0; i < 160; ++i) local = local * 6364136223846793005ULL + 1442695040888963407ULL;
    benchmark::DoNotOptimize(local);
    benchmark::DoNotOptimize(gSharedSequence.fetch_add(1, std::memory_order_seq_cst));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedSequenceCeiling)->Threads(1)->Threads(8)->UseRealTime();

// Pool allocations of one event: every allocation with an "ox" tag is made to fail and counted,
// after a warm-up that fills the lookaside lists. Lookaside hits are not pool allocations.
void PoolAllocationsPerEvent(benchmark::State& state, const std::vector<std::vector<uint8_t>>& source, ULONG first) {
  std::vector<std::vector<uint8_t>> events(source.begin() + first, source.begin() + first + kIdentifiers / 2);
  for (auto& event : events) {
    ULONG result;
    EvProcessEventEx4(reinterpret_cast<EvEventParams*>(event.data()), nullptr, nullptr, 0, &result, nullptr);
  }
  uint64_t before = oxm::InjectedFailures();
  uint64_t processed = 0;
  oxm::FailAllocationsAtRate(1.0, 1, "ox");
  for (auto _ : state) {
    ULONG result;
    EvProcessEventEx4(reinterpret_cast<EvEventParams*>(events[processed++ % events.size()].data()), nullptr, nullptr, 0,
                      &result, nullptr);
  }
  oxm::ClearAllocationFailures();
  state.counters["poolAllocationsPerEvent"] =
      processed == 0 ? 0.0 : static_cast<double>(oxm::InjectedFailures() - before) / static_cast<double>(processed);
  state.SetItemsProcessed(state.iterations());
}

void BM_PoolAllocationsNoMatch(benchmark::State& state) { PoolAllocationsPerEvent(state, gMissing, 0); }
BENCHMARK(BM_PoolAllocationsNoMatch)->Iterations(100000);

void BM_PoolAllocationsVerdictOnly(benchmark::State& state) { PoolAllocationsPerEvent(state, gMatching, kIdentifiers / 2); }
BENCHMARK(BM_PoolAllocationsVerdictOnly)->Iterations(100000);

void BM_PoolAllocationsDelivered(benchmark::State& state) { PoolAllocationsPerEvent(state, gMatching, 0); }
BENCHMARK(BM_PoolAllocationsDelivered)->Iterations(100000);

void BM_PoolAllocationsUnwanted(benchmark::State& state) {
  oxbench::OwnProcessor pin(state);
  std::vector<std::vector<uint8_t>> events(kIdentifiers / 2, gUnwanted);
  PoolAllocationsPerEvent(state, events, 0);
}
BENCHMARK(BM_PoolAllocationsUnwanted)->Iterations(100000);

}  // namespace

int main(int argc, char** argv) {
  ULONG_PTR originPid = 0;
  return oxbench::RunBenchmarks(
      argc, argv, {},
      [&originPid] {
        oxm::ProcessSpec process;
        process.imagePath = u"\\Device\\HarddiskVolume2\\Windows\\System32\\svchost.exe";
        oxm::ProcessResult origin = oxm::CreateProcess(process);
        if (!NT_SUCCESS(origin.status)) return false;
        originPid = origin.pid;
        gPid = static_cast<ULONG>(origin.pid);
        gTid = static_cast<ULONG>(origin.initialTid);
        SetUp();
        return true;
      },
      [&originPid] {
        TearDown();
        oxm::ExitProcess(originPid);
      });
}
