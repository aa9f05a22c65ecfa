// Cost of the shared lock paths the library's event path takes on every processor, beside an
// atomic increment and decrement (uncontended, and on one shared line), and of pool and lookaside
// allocation. Run with --benchmark_filter to pick a family.
#include <benchmark/benchmark.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>

#include "bench_machine.h"

namespace {

struct alignas(64) PaddedCounter {
  std::atomic<long> value{0};
};

PaddedCounter gPerThread[256];
PaddedCounter gShared;
EX_SPIN_LOCK gSpinLock{0};
EX_PUSH_LOCK gPushLock{0};
NPAGED_LOOKASIDE_LIST gLookaside;

constexpr ULONG kTag = OX_TAG("bnch");

// Each thread on its own line: the floor any shared acquisition is measured against.
void BM_AtomicIncDecUncontended(benchmark::State& state) {
  std::atomic<long>& counter = gPerThread[state.thread_index()].value;
  for (auto _ : state) {
    counter.fetch_add(1, std::memory_order_acquire);
    counter.fetch_sub(1, std::memory_order_release);
  }
}
BENCHMARK(BM_AtomicIncDecUncontended)->Threads(1)->Threads(8);

// Every thread on one line: what a reader count in the lock word would cost.
void BM_AtomicIncDecShared(benchmark::State& state) {
  for (auto _ : state) {
    gShared.value.fetch_add(1, std::memory_order_acquire);
    gShared.value.fetch_sub(1, std::memory_order_release);
  }
}
BENCHMARK(BM_AtomicIncDecShared)->Threads(1)->Threads(8);

void BM_ExSpinLockShared(benchmark::State& state) NO_THREAD_SAFETY_ANALYSIS {
  for (auto _ : state) {
    KIRQL old = ExAcquireSpinLockShared(&gSpinLock);
    ExReleaseSpinLockShared(&gSpinLock, old);
  }
}
BENCHMARK(BM_ExSpinLockShared)->Threads(1)->Threads(8);

void BM_PushLockShared(benchmark::State& state) NO_THREAD_SAFETY_ANALYSIS {
  for (auto _ : state) {
    FltAcquirePushLockShared(&gPushLock);
    FltReleasePushLock(&gPushLock);
  }
}
BENCHMARK(BM_PushLockShared)->Threads(1)->Threads(8);

void BM_PushLockExclusiveUncontended(benchmark::State& state) NO_THREAD_SAFETY_ANALYSIS {
  EX_PUSH_LOCK lock;
  FltInitializePushLock(&lock);
  for (auto _ : state) {
    FltAcquirePushLockExclusive(&lock);
    FltReleasePushLock(&lock);
  }
}
BENCHMARK(BM_PushLockExclusiveUncontended)->Threads(1);

void BM_PoolAllocFree(benchmark::State& state) {
  SIZE_T size = static_cast<SIZE_T>(state.range(0));
  for (auto _ : state) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag);
    benchmark::DoNotOptimize(p);
    ExFreePoolWithTag(p, kTag);
  }
}
BENCHMARK(BM_PoolAllocFree)->Arg(64)->Arg(1024)->Threads(1)->Threads(8);

void BM_LookasideAllocFree(benchmark::State& state) {
  for (auto _ : state) {
    PVOID p = ExAllocateFromNPagedLookasideList(&gLookaside);
    benchmark::DoNotOptimize(p);
    ExFreeToNPagedLookasideList(&gLookaside, p);
  }
}
BENCHMARK(BM_LookasideAllocFree)->Threads(1)->Threads(8);

// A classic spin lock acquire and release with the lock-order validator off (0) and on (1): the
// validator's cost on the commonest lock path, which the goal keeps within twice the plain pair.
void BM_SpinLockPair(benchmark::State& state) NO_THREAD_SAFETY_ANALYSIS {
  oxm::SetLockValidation(state.range(0) != 0);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (auto _ : state) {
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
  }
  oxm::SetLockValidation(true);
}
BENCHMARK(BM_SpinLockPair)->ArgName("validation")->Arg(0)->Arg(1);

// Two nested spin locks: with validation on, the inner acquisition also looks its order up.
void BM_NestedSpinLockPair(benchmark::State& state) NO_THREAD_SAFETY_ANALYSIS {
  oxm::SetLockValidation(state.range(0) != 0);
  KSPIN_LOCK outer, inner;
  KeInitializeSpinLock(&outer);
  KeInitializeSpinLock(&inner);
  for (auto _ : state) {
    KIRQL old;
    KeAcquireSpinLock(&outer, &old);
    KeAcquireSpinLockAtDpcLevel(&inner);
    KeReleaseSpinLockFromDpcLevel(&inner);
    KeReleaseSpinLock(&outer, old);
  }
  oxm::SetLockValidation(true);
}
BENCHMARK(BM_NestedSpinLockPair)->ArgName("validation")->Arg(0)->Arg(1);

// The shared executive spin lock of the event path, off and on.
void BM_ExSpinLockSharedValidation(benchmark::State& state) NO_THREAD_SAFETY_ANALYSIS {
  oxm::SetLockValidation(state.range(0) != 0);
  for (auto _ : state) {
    KIRQL old = ExAcquireSpinLockShared(&gSpinLock);
    ExReleaseSpinLockShared(&gSpinLock, old);
  }
  oxm::SetLockValidation(true);
}
BENCHMARK(BM_ExSpinLockSharedValidation)->ArgName("validation")->Arg(0)->Arg(1);

// The lock-free list under the lookaside list, without its statistics.
struct alignas(16) BenchEntry {
  SLIST_ENTRY link;
};
BenchEntry gEntries[64];
SLIST_HEADER gSList;

void BM_SListPopPush(benchmark::State& state) {
  for (auto _ : state) {
    PSLIST_ENTRY e = InterlockedPopEntrySList(&gSList);
    if (e) InterlockedPushEntrySList(&gSList, e);
  }
}
BENCHMARK(BM_SListPopPush)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  oxbench::BenchOptions options;
  options.manualClock = false;
  options.loadLibrary = false;
  return oxbench::RunBenchmarks(
      argc, argv, options,
      [] {
        FltInitializePushLock(&gPushLock);
        InitializeSListHead(&gSList);
        for (BenchEntry& e : gEntries) InterlockedPushEntrySList(&gSList, &e.link);
        ExInitializeNPagedLookasideList(&gLookaside, nullptr, nullptr, 0, 64, kTag, 0);
        return true;
      },
      [] {
        ExDeleteNPagedLookasideList(&gLookaside);
        FltDeletePushLock(&gPushLock);
      });
}
