// Cost of the event path of the filter registry: the interest check on an identifier without
// filters beside one uncontended atomic increment and decrement, and filtering an event against
// 64 enabled filters over 16 identifiers with 3 predicates each, on 1 and 8 threads. Throughput
// is reported as items per second over all threads (real time).
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "bench_machine.h"
#include "ev.h"
#include "ox.h"

namespace {

constexpr ULONG kIdentifiers = 16;
constexpr ULONG kFiltersPerIdentifier = 4;
constexpr ULONG kParamA = 10, kParamB = 11, kParamC = 12;

EvClient* gClient;
std::vector<EvFilter*> gFilters;
std::vector<uint8_t> gEvent;
std::vector<std::vector<uint8_t>> gEvents;  // one event per identifier

ULONG IdentifierOf(ULONG index) { return EvMakeEventId(0x20, 1 + index, 0, 0); }

void AddPredicate(std::vector<uint8_t>* array, ULONG id, ULONG type, ULONG flags, const void* data, ULONG size) {
  EvPredicate header{id, flags, type, size};
  const auto* h = reinterpret_cast<const uint8_t*>(&header);
  array->insert(array->end(), h, h + sizeof(header));
  array->insert(array->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}

std::vector<uint8_t> MakeEvent(ULONG identifierIndex) {
  EvEventParams header{};
  header.Facility = 0x20;
  header.Operation = 1 + identifierIndex;
  header.ProcessId = 100;
  header.ThreadId = 104;
  header.ParameterCount = 3;
  std::vector<uint8_t> block(sizeof(header));
  std::memcpy(block.data(), &header, sizeof(header));
  for (ULONG id : {kParamA, kParamB, kParamC}) {
    EvEventParam entry{4, id, 0};
    ULONG value = id == kParamA ? 7 : id == kParamB ? 50 : 3;
    const auto* e = reinterpret_cast<const uint8_t*>(&entry);
    block.insert(block.end(), e, e + sizeof(entry));
    const auto* v = reinterpret_cast<const uint8_t*>(&value);
    block.insert(block.end(), v, v + 4);
  }
  return block;
}

void SetUpFilters() {
  EvCreateExClient(0, 1, &gClient);
  EvRegisterClient(gClient, 1);
  for (ULONG index = 0; index < kIdentifiers; ++index) {
    for (ULONG n = 0; n < kFiltersPerIdentifier; ++n) {
      EvFilter* filter;
      EvCreateFilter(gClient, IdentifierOf(index), EvFilterDispatchLevel, 0, n, &filter);
      // Three predicates; the last one holds for half of the filters.
      std::vector<uint8_t> predicates;
      ULONG equal = 7, atLeast = 40;
      ULONG list[2] = {n % 2 == 0 ? 3u : 4u, 9};
      AddPredicate(&predicates, kParamA, EvPredicateEqual, EvPredicateRequired, &equal, 4);
      AddPredicate(&predicates, kParamB, EvPredicateAtLeast, 0, &atLeast, 4);
      AddPredicate(&predicates, kParamC, EvPredicateInList, 0, list, sizeof(list));
      EvAttachPredicateFilter(filter, 3, predicates.data());
      EvEnableFilter(filter);
      gFilters.push_back(filter);
    }
  }
  gEvent = MakeEvent(5);
  for (ULONG index = 0; index < kIdentifiers; ++index) gEvents.push_back(MakeEvent(index));
}

void TearDownFilters() {
  for (EvFilter* filter : gFilters) {
    EvDisableFilter(filter);
    EvDereferenceObject(filter);
  }
  gFilters.clear();
  EvUnregisterClient(gClient);
  EvDereferenceObject(gClient);
}

void BM_AtomicIncDecUncontended(benchmark::State& state) { oxbench::RunNothingSharedLoop(state); }
BENCHMARK(BM_AtomicIncDecUncontended)->Threads(1)->Threads(8)->UseRealTime();

// An identifier without filters: one hash, the shared lock, an empty chain.
void BM_CheckForEventIdWithoutFilters(benchmark::State& state) {
  oxbench::OwnProcessor pin(state);
  ULONG id = EvMakeEventId(0x30, 1, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(EvCheckForEventId(id));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckForEventIdWithoutFilters)->Threads(1)->Threads(8)->UseRealTime();

void BM_CheckForEventIdAtDpcLevelWithoutFilters(benchmark::State& state) {
  oxbench::OwnProcessor pin(state);
  ULONG id = EvMakeEventId(0x30, 1, 0, 0);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  for (auto _ : state) benchmark::DoNotOptimize(EvCheckForEventIdAtDpcLevel(id));
  KeLowerIrql(irql);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckForEventIdAtDpcLevelWithoutFilters)->Threads(1)->Threads(8)->UseRealTime();

// 64 filters over 16 identifiers: 4 on the event's identifier, 2 of which match.
void BM_FilterEvent(benchmark::State& state) {
  oxbench::OwnProcessor pin(state);
  const auto* event = reinterpret_cast<const EvEventParams*>(gEvent.data());
  EvFilterSet set;
  EvInitializeFilterSet(&set);
  for (auto _ : state) {
    EvFilterEvent(event, &set);
    EvClearFilterSet(&set);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterEvent)->Threads(1)->Threads(8)->UseRealTime();

// The same over events of all 16 identifiers, each thread starting at another one: threads then
// rarely take references on the same filters at the same moment.
void BM_FilterEventMixedIdentifiers(benchmark::State& state) {
  oxbench::OwnProcessor pin(state);
  EvFilterSet set;
  EvInitializeFilterSet(&set);
  ULONG next = static_cast<ULONG>(state.thread_index()) * 2;
  for (auto _ : state) {
    EvFilterEvent(reinterpret_cast<const EvEventParams*>(gEvents[next++ % kIdentifiers].data()), &set);
    EvClearFilterSet(&set);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterEventMixedIdentifiers)->Threads(1)->Threads(8)->UseRealTime();

void BM_FilterEventAtDpcLevel(benchmark::State& state) {
  oxbench::OwnProcessor pin(state);
  const auto* event = reinterpret_cast<const EvEventParams*>(gEvent.data());
  EvFilterSet set;
  EvInitializeFilterSet(&set);
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  for (auto _ : state) {
    EvFilterEventAtDpcLevel(event, &set);
    EvClearFilterSet(&set);
  }
  KeLowerIrql(irql);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterEventAtDpcLevel)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return oxbench::RunBenchmarks(
      argc, argv, {},
      [] {
        SetUpFilters();
        return true;
      },
      TearDownFilters);
}
