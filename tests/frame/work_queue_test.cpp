// Work queues: thread counts by system kind and from the registry, priorities, queuing and its
// refusals, growth and shrinking under the manual clock, control handles, module stop, a queue
// start that fails half-way, and the bug checks for routines that return in the wrong state.
#include <oxkrnl/machine.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "fixed_page.h"
#include "frame/work_queue.h"
#include "machine_fixture.h"
#include "registry_helpers.h"
#include "wq.h"

namespace {

using oxtest::ParametersPath;

constexpr LONGLONG kGrowthDelay = 500 * oxm::kMillisecond;

WqQueueInfo Info(WqQueueType queue) {
  WqQueueInfo info{};
  EXPECT_TRUE(WqQueryQueue(queue, &info));
  return info;
}

// The library's threads at rest: every worker of a running queue and one manager per queue.
size_t RestingLibraryThreads() {
  size_t threads = 0;
  for (WqQueueType queue = WqCriticalQueue; queue <= WqBackgroundQueue; ++queue) {
    WqQueueInfo info = Info(queue);
    if (info.Running) threads += info.ThreadCount + 1;
  }
  return threads;
}

void FreeItem(WqWorkItem* item, PVOID) { WqFreeWorkItem(item); }

// Items that wait at a gate until the test opens it. The gate must outlive the items: a routine
// still touches it after the gate opens, so the test destroys the control handle the items were
// queued under (which waits for every routine to return) before the gate goes out of scope.
struct Gate {
  Gate() {
    KeInitializeEvent(&open, NotificationEvent, FALSE);
    KeInitializeEvent(&arrived, SynchronizationEvent, FALSE);
  }
  // Returns once count items have reached the gate.
  void WaitEntered(int count) {
    while (entered.load() < count) KeWaitForSingleObject(&arrived, Executive, KernelMode, FALSE, nullptr);
  }
  KEVENT open;
  KEVENT arrived;  // set by every item that reaches the gate
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
};

void PassGate(WqWorkItem* item, PVOID context) {
  auto* gate = static_cast<Gate*>(context);
  gate->entered.fetch_add(1);
  KeSetEvent(&gate->arrived, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&gate->open, Executive, KernelMode, FALSE, nullptr);
  WqFreeWorkItem(item);
  gate->finished.fetch_add(1);
}

void QueueGated(WqControlHandle handle, WqQueueType queue, Gate* gate, int count) {
  for (int i = 0; i < count; ++i) {
    WqWorkItem* item = WqAllocateWorkItem();
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(WqQueueWorkItem(item, handle, PassGate, queue, gate), STATUS_SUCCESS);
  }
}

class WorkQueueTest : public oxtest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(WqCreateControlHandle(&handle_), STATUS_SUCCESS);
    resting_ = RestingLibraryThreads();
    oxm::WaitForWaitingThreads(resting_);
  }
  void TearDown() override {
    if (handle_ != nullptr) WqDestroyControlHandle(handle_);
    LibraryTest::TearDown();
  }

  WqControlHandle handle_ = nullptr;
  size_t resting_ = 0;
};

// --- Thread counts -------------------------------------------------------------------------------

struct SystemKindCase {
  const char* name;
  bool server;
  MM_SYSTEMSIZE size;
  ULONG critical;
  ULONG delayed;
  ULONG background;
};

class WorkQueueDefaultsTest : public oxtest::LibraryTest, public ::testing::WithParamInterface<SystemKindCase> {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = LibraryTest::MachineConfiguration();
    config.server = GetParam().server;
    config.systemSize = GetParam().size;
    return config;
  }
};

TEST_P(WorkQueueDefaultsTest, WithoutRegistryValuesThreadCountsFollowTheSystemKind) {
  const SystemKindCase& c = GetParam();
  const ULONG expected[] = {c.critical, c.delayed, c.background};
  for (WqQueueType queue = WqCriticalQueue; queue <= WqBackgroundQueue; ++queue) {
    WqQueueInfo info = Info(queue);
    EXPECT_TRUE(info.Running) << queue;
    EXPECT_EQ(info.StartStatus, STATUS_SUCCESS) << queue;
    EXPECT_EQ(info.MinimumThreads, expected[queue]) << queue;
    EXPECT_EQ(info.ThreadCount, expected[queue]) << queue;
  }
  EXPECT_EQ(oxm::LiveSystemThreadCount(), c.critical + c.delayed + c.background + 3);
}

INSTANTIATE_TEST_SUITE_P(SystemKinds, WorkQueueDefaultsTest,
                         ::testing::Values(SystemKindCase{"SmallWorkstation", false, MmSmallSystem, 3, 5, 3},
                                           SystemKindCase{"MediumWorkstation", false, MmMediumSystem, 3, 5, 3},
                                           SystemKindCase{"LargeWorkstation", false, MmLargeSystem, 5, 5, 3},
                                           SystemKindCase{"SmallServer", true, MmSmallSystem, 3, 5, 3},
                                           SystemKindCase{"MediumServer", true, MmMediumSystem, 6, 5, 3},
                                           SystemKindCase{"LargeServer", true, MmLargeSystem, 10, 5, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RegistryCase {
  const char* name;
  const char16_t* value;
  WqQueueType queue;
  ULONG type;
  std::vector<uint8_t> data;
  ULONG expected;
};

std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

class WorkQueueRegistryTest : public oxtest::LibraryTest, public ::testing::WithParamInterface<RegistryCase> {
 protected:
  bool StartsLibrary() const override { return false; }
};

TEST_P(WorkQueueRegistryTest, ThreadCountIsReadClampedOrDefaulted) {
  const RegistryCase& c = GetParam();
  ASSERT_EQ(oxtest::CreateKey(ParametersPath()), STATUS_SUCCESS);
  ASSERT_EQ(oxtest::SetValue(ParametersPath(), c.value, c.type, c.data.data(), static_cast<ULONG>(c.data.size())),
            STATUS_SUCCESS);
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  WqQueueInfo info = Info(c.queue);
  EXPECT_EQ(info.MinimumThreads, c.expected);
  EXPECT_EQ(info.ThreadCount, c.expected);
  EXPECT_EQ(oxm::LiveSystemThreadCount(), RestingLibraryThreads());
}

INSTANTIATE_TEST_SUITE_P(
    Values, WorkQueueRegistryTest,
    ::testing::Values(RegistryCase{"DelayedDword", u"WorkerThreadsDelayed", WqDelayedQueue, REG_DWORD, Le32(7), 7},
                      RegistryCase{"DelayedAbove1024", u"WorkerThreadsDelayed", WqDelayedQueue, REG_DWORD, Le32(5000),
                                   1024},
                      RegistryCase{"DelayedZero", u"WorkerThreadsDelayed", WqDelayedQueue, REG_DWORD, Le32(0), 5},
                      RegistryCase{"DelayedQword", u"WorkerThreadsDelayed", WqDelayedQueue, REG_QWORD,
                                   {7, 0, 0, 0, 0, 0, 0, 0}, 5},
                      RegistryCase{"DelayedTwoBytes", u"WorkerThreadsDelayed", WqDelayedQueue, REG_BINARY, {7, 0}, 5},
                      RegistryCase{"CriticalFourBinaryBytes", u"WorkerThreadsCritical", WqCriticalQueue, REG_BINARY,
                                   Le32(2), 2},
                      RegistryCase{"BackgroundDword", u"WorkerThreadsBackground", WqBackgroundQueue, REG_DWORD,
                                   Le32(1), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Queuing -------------------------------------------------------------------------------------

struct Observation {
  Observation() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
  KEVENT done;
  KIRQL irql = HIGH_LEVEL;
  BOOLEAN system = FALSE;
  KPRIORITY basePriority = 0;
  PVOID context = nullptr;
};

void Observe(WqWorkItem* item, PVOID context) {
  auto* seen = static_cast<Observation*>(context);
  seen->irql = KeGetCurrentIrql();
  seen->system = PsIsSystemThread(PsGetCurrentThread());
  seen->basePriority = oxm::ThreadBasePriority(PsGetCurrentThread());
  seen->context = context;
  WqFreeWorkItem(item);
  KeSetEvent(&seen->done, IO_NO_INCREMENT, FALSE);
}

// The system process has base priority 8; the queues' threads run at +5, +4 and -4 from it.
TEST_F(WorkQueueTest, RoutinesRunAtPassiveOnSystemThreadsAtTheQueuesPriority) {
  const KPRIORITY expected[] = {13, 12, 4};
  for (WqQueueType queue = WqCriticalQueue; queue <= WqBackgroundQueue; ++queue) {
    Observation seen;
    WqWorkItem* item = WqAllocateWorkItem();
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(WqQueueWorkItem(item, handle_, Observe, queue, &seen), STATUS_SUCCESS);
    KeWaitForSingleObject(&seen.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL) << queue;
    EXPECT_TRUE(seen.system) << queue;
    EXPECT_EQ(seen.basePriority, expected[queue]) << queue;
    EXPECT_EQ(seen.context, &seen) << queue;
  }
}

TEST_F(WorkQueueTest, QueuingFromDispatchLevelRuns) {
  Observation seen;
  WqWorkItem* item = WqAllocateWorkItem();
  ASSERT_NE(item, nullptr);
  NTSTATUS status = STATUS_PENDING;
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] { status = WqQueueWorkItem(item, handle_, Observe, WqCriticalQueue, &seen); });
  ASSERT_EQ(status, STATUS_SUCCESS);
  KeWaitForSingleObject(&seen.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
}

TEST_F(WorkQueueTest, UnknownQueueTypeIsNotSupportedAndLeavesTheItemUntouched) {
  WqWorkItem item;
  std::memset(&item, 0xA5, sizeof(item));
  for (WqQueueType queue : {3, -1, 0x7FFFFFFF}) {
    EXPECT_EQ(WqQueueWorkItem(&item, handle_, FreeItem, queue, nullptr), STATUS_NOT_SUPPORTED) << queue;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&item);
  for (size_t i = 0; i < sizeof(item); ++i) ASSERT_EQ(bytes[i], 0xA5) << i;
}

struct Chain {
  Chain() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
  KEVENT done;
  WqControlHandle handle = nullptr;
  int runs = 0;  // the runs follow one another through the queue
  int limit = 0;
};

// Queues its own item again until the limit, then frees it: the worker must not touch the item
// once the routine has it.
void RequeueThenFree(WqWorkItem* item, PVOID context) {
  auto* chain = static_cast<Chain*>(context);
  if (++chain->runs < chain->limit) {
    WqQueueType next = static_cast<WqQueueType>(chain->runs % 3);
    if (NT_SUCCESS(WqQueueWorkItem(item, chain->handle, RequeueThenFree, next, chain))) return;
  }
  WqFreeWorkItem(item);
  KeSetEvent(&chain->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(WorkQueueTest, RoutineMayQueueItsItemAgainOrFreeIt) {
  Chain chain;
  chain.handle = handle_;
  chain.limit = 200;
  WqWorkItem* item = WqAllocateWorkItem();
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(WqQueueWorkItem(item, handle_, RequeueThenFree, WqCriticalQueue, &chain), STATUS_SUCCESS);
  KeWaitForSingleObject(&chain.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(chain.runs, 200);
}

// --- Growth and shrinking ------------------------------------------------------------------------

// Tests whose claims rest on several threads at once (run under ThreadSanitizer too).
class WorkQueueConcurrencyTest : public WorkQueueTest {};

TEST_F(WorkQueueConcurrencyTest, StuckItemsGrowTheQueueAfter500msAndItShrinksBackWhenTheyFinish) {
  Gate gate;
  QueueGated(handle_, WqBackgroundQueue, &gate, 50);
  oxm::AdvanceClock(kGrowthDelay - oxm::kMillisecond);
  EXPECT_EQ(Info(WqBackgroundQueue).ThreadCount, 3u);

  oxm::AdvanceClock(oxm::kMillisecond);
  // Every item at the gate, and every library thread blocked again (the manager included).
  gate.WaitEntered(50);
  oxm::WaitForWaitingThreads(resting_ + 47);
  EXPECT_EQ(Info(WqBackgroundQueue).ThreadCount, 50u);
  EXPECT_EQ(oxm::LiveSystemThreadCount(), resting_ + 47);

  KeSetEvent(&gate.open, IO_NO_INCREMENT, FALSE);
  oxm::WaitForLiveSystemThreads(resting_);
  WqDestroyControlHandle(handle_);
  handle_ = nullptr;
  WqQueueInfo info = Info(WqBackgroundQueue);
  EXPECT_EQ(info.ThreadCount, 3u);
  EXPECT_EQ(info.CompletedCount, 50u);
  EXPECT_EQ(gate.finished.load(), 50);
}

TEST_F(WorkQueueConcurrencyTest, GrowthStopsAtAThreadThatCannotBeMadeAndTheNextTimerTriesAgain) {
  Gate gate;
  QueueGated(handle_, WqBackgroundQueue, &gate, 50);
  oxm::FailNthSystemThreadCreation(11);
  oxm::AdvanceClock(kGrowthDelay);
  gate.WaitEntered(13);
  oxm::WaitForWaitingThreads(resting_ + 10);
  EXPECT_EQ(Info(WqBackgroundQueue).ThreadCount, 13u);
  EXPECT_EQ(gate.entered.load(), 13);
  EXPECT_EQ(oxm::LiveSystemThreadCount(), resting_ + 10);

  // The next item beyond the thread count arms the growth check again.
  QueueGated(handle_, WqBackgroundQueue, &gate, 1);
  oxm::AdvanceClock(kGrowthDelay);
  gate.WaitEntered(51);
  oxm::WaitForWaitingThreads(resting_ + 48);
  EXPECT_EQ(Info(WqBackgroundQueue).ThreadCount, 51u);

  KeSetEvent(&gate.open, IO_NO_INCREMENT, FALSE);
  oxm::WaitForLiveSystemThreads(resting_);
  // The queue is back at rest once the surplus workers ended, but a remaining worker may still be
  // inside PassGate; only the handle's destruction waits until every routine has returned.
  WqDestroyControlHandle(handle_);
  handle_ = nullptr;
  WqQueueInfo info = Info(WqBackgroundQueue);
  EXPECT_EQ(info.ThreadCount, 3u);
  EXPECT_EQ(info.CompletedCount, 51u);
  EXPECT_EQ(gate.finished.load(), 51);
}

// --- Control handles and module stop ------------------------------------------------------------

TEST_F(WorkQueueConcurrencyTest, DestroyControlHandleWaitsForItsItemsAndRefusesNewOnes) {
  WqControlHandle handle = nullptr;
  ASSERT_EQ(WqCreateControlHandle(&handle), STATUS_SUCCESS);
  Gate gate;
  QueueGated(handle, WqDelayedQueue, &gate, 3);

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    WqDestroyControlHandle(handle);
    destroyed = true;
  });
  // Items accepted until the destruction begins are waited for like the first three.
  int accepted = 3;
  NTSTATUS refused = STATUS_SUCCESS;
  while (refused == STATUS_SUCCESS) {
    WqWorkItem* item = WqAllocateWorkItem();
    refused = WqQueueWorkItem(item, handle, PassGate, WqDelayedQueue, &gate);
    if (refused == STATUS_SUCCESS) {
      ++accepted;
      std::this_thread::yield();
    } else {
      WqFreeWorkItem(item);
    }
  }
  EXPECT_EQ(refused, STATUS_FLT_DELETING_OBJECT);
  EXPECT_FALSE(destroyed.load());

  // Another handle is not affected.
  Observation seen;
  WqWorkItem* other = WqAllocateWorkItem();
  ASSERT_EQ(WqQueueWorkItem(other, handle_, Observe, WqCriticalQueue, &seen), STATUS_SUCCESS);
  KeWaitForSingleObject(&seen.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_FALSE(destroyed.load());

  KeSetEvent(&gate.open, IO_NO_INCREMENT, FALSE);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(gate.finished.load(), accepted);
}

struct HeldItem {
  Gate gate;
  WqControlHandle handle = nullptr;
  NTSTATUS requeue = STATUS_PENDING;
};

void HoldThenRequeue(WqWorkItem* item, PVOID context) {
  auto* held = static_cast<HeldItem*>(context);
  KeWaitForSingleObject(&held->gate.open, Executive, KernelMode, FALSE, nullptr);
  held->requeue = WqQueueWorkItem(item, held->handle, FreeItem, WqCriticalQueue, nullptr);
  if (!NT_SUCCESS(held->requeue)) WqFreeWorkItem(item);
  held->gate.finished.fetch_add(1);
}

TEST_F(WorkQueueConcurrencyTest, ModuleStopRefusesNewItemsWhileEarlierItemsRunToCompletion) {
  HeldItem held;
  held.handle = handle_;
  WqWorkItem* item = WqAllocateWorkItem();
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(WqQueueWorkItem(item, handle_, HoldThenRequeue, WqCriticalQueue, &held), STATUS_SUCCESS);

  std::thread stopper([&] { StopLibrary(); });
  NTSTATUS refused = STATUS_SUCCESS;
  while (refused == STATUS_SUCCESS) {
    WqWorkItem* probe = WqAllocateWorkItem();
    refused = WqQueueWorkItem(probe, handle_, FreeItem, WqDelayedQueue, nullptr);
    if (refused == STATUS_SUCCESS) {
      std::this_thread::yield();
    } else {
      WqFreeWorkItem(probe);  // the stop waits for the held item, so the items' list still exists
    }
  }
  EXPECT_EQ(refused, STATUS_FLT_DELETING_OBJECT);
  EXPECT_EQ(held.gate.finished.load(), 0);

  KeSetEvent(&held.gate.open, IO_NO_INCREMENT, FALSE);
  stopper.join();
  EXPECT_EQ(held.gate.finished.load(), 1);
  EXPECT_EQ(held.requeue, STATUS_FLT_DELETING_OBJECT);
  EXPECT_EQ(oxm::LiveSystemThreadCount(), 0u);
  EXPECT_EQ(WqAllocateWorkItem(), nullptr);
}

struct Tally {
  Tally() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
  KEVENT done;
  std::atomic<int> runs{0};
  std::atomic<int> outsidePassive{0};
  int expected = 0;
};

void CountRun(WqWorkItem* item, PVOID context) {
  auto* tally = static_cast<Tally*>(context);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) tally->outsidePassive.fetch_add(1);
  WqFreeWorkItem(item);
  if (tally->runs.fetch_add(1) + 1 == tally->expected) KeSetEvent(&tally->done, IO_NO_INCREMENT, FALSE);
}

// Threads queue at DISPATCH_LEVEL onto all three queues at once; every item runs exactly once,
// and destroying the handle waits for the last of them.
TEST_F(WorkQueueConcurrencyTest, ParallelQueuingRunsEveryItemOnce) {
  constexpr int kThreads = 8;
  constexpr int kItemsPerThread = 2000;
  Tally tally;
  tally.expected = kThreads * kItemsPerThread;
  WqControlHandle handle = nullptr;
  ASSERT_EQ(WqCreateControlHandle(&handle), STATUS_SUCCESS);
  std::atomic<int> refused{0};
  std::vector<std::thread> queuers;
  for (int t = 0; t < kThreads; ++t) {
    queuers.emplace_back([&, t] {
      oxm::RunAtIrql(DISPATCH_LEVEL, [&] {
        for (int i = 0; i < kItemsPerThread; ++i) {
          WqWorkItem* item = WqAllocateWorkItem();
          if (item == nullptr ||
              WqQueueWorkItem(item, handle, CountRun, static_cast<WqQueueType>((t + i) % 3), &tally) != STATUS_SUCCESS) {
            refused.fetch_add(1);
          }
        }
      });
    });
  }
  for (std::thread& queuer : queuers) queuer.join();
  WqDestroyControlHandle(handle);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(tally.runs.load(), tally.expected);
  EXPECT_EQ(tally.outsidePassive.load(), 0);
  // Each item counts as completed before it releases the handle (and only then stops pending).
  ULONG64 completed = 0;
  for (WqQueueType queue = WqCriticalQueue; queue <= WqBackgroundQueue; ++queue) {
    completed += Info(queue).CompletedCount;
  }
  EXPECT_EQ(completed, static_cast<ULONG64>(tally.expected));
}

// --- A queue start that fails half-way -----------------------------------------------------------

struct PartialStartCase {
  const char* name;
  unsigned failingThread;        // 1-based creation to fail, 0 for none
  uint64_t failingTokenAllocation;  // 1-based "oxqi" allocation to fail, 0 for none
};

class WorkQueuePartialStartTest : public oxtest::LibraryTest,
                                  public ::testing::WithParamInterface<PartialStartCase> {
 protected:
  bool StartsLibrary() const override { return false; }
};

// The critical queue (3 workers and a manager on this machine) fails to start: it is undone to
// the last token (the fixture's leak check sees any left), and the later queues are not started.
TEST_P(WorkQueuePartialStartTest, UndoesTheQueueAndStartsNoLaterOne) {
  const PartialStartCase& c = GetParam();
  if (c.failingThread != 0) oxm::FailNthSystemThreadCreation(c.failingThread);
  if (c.failingTokenAllocation != 0) oxm::FailNthAllocation(c.failingTokenAllocation, "oxqi");
  ASSERT_EQ(StartLibrary(), STATUS_SUCCESS);
  oxm::FailNthSystemThreadCreation(0);
  oxm::ClearAllocationFailures();

  EXPECT_EQ(Info(WqCriticalQueue).StartStatus, STATUS_INSUFFICIENT_RESOURCES);
  for (WqQueueType queue = WqCriticalQueue; queue <= WqBackgroundQueue; ++queue) {
    EXPECT_FALSE(Info(queue).Running) << queue;
  }
  EXPECT_EQ(Info(WqDelayedQueue).StartStatus, STATUS_PENDING);
  EXPECT_EQ(Info(WqBackgroundQueue).StartStatus, STATUS_PENDING);
  EXPECT_EQ(oxm::LiveSystemThreadCount(), 0u);

  WqControlHandle handle = nullptr;
  ASSERT_EQ(WqCreateControlHandle(&handle), STATUS_SUCCESS);
  WqWorkItem* item = WqAllocateWorkItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(WqQueueWorkItem(item, handle, FreeItem, WqCriticalQueue, nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(WqQueueWorkItem(item, handle, FreeItem, WqBackgroundQueue, nullptr), STATUS_NOT_SUPPORTED);
  WqFreeWorkItem(item);
  WqDestroyControlHandle(handle);
}

INSTANTIATE_TEST_SUITE_P(Failures, WorkQueuePartialStartTest,
                         ::testing::Values(PartialStartCase{"FirstWorker", 1, 0}, PartialStartCase{"SecondWorker", 2, 0},
                                           PartialStartCase{"ManagerThread", 4, 0},
                                           PartialStartCase{"SecondToken", 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Routines that return in the wrong state -----------------------------------------------------

void ReturnAtDispatchLevel(WqWorkItem*, PVOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
}

void ReturnAtApcLevel(WqWorkItem*, PVOID) {
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
}

void ReturnInCriticalRegion(WqWorkItem*, PVOID) { KeEnterCriticalRegion(); }

struct BadRoutineCase {
  const char* name;
  WqWorkRoutine* routine;
  ULONG firstParameter;
};

class WorkQueueDeathTest : public WorkQueueTest, public ::testing::WithParamInterface<BadRoutineCase> {};

TEST_P(WorkQueueDeathTest, RoutineReturningInTheWrongStateStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const BadRoutineCase& c = GetParam();
  // The item sits at the same address in the dying child, so the pattern can name it.
  void* page = oxtest::FixedAddressPage();
  static WqWorkItem fallback;
  auto* item = page != nullptr ? static_cast<WqWorkItem*>(page) : &fallback;
  std::string itemPattern = page != nullptr ? oxtest::StopParameter(reinterpret_cast<uint64_t>(page)) : "0x[0-9A-F]{16}";
  PVOID context = reinterpret_cast<PVOID>(uintptr_t{0x5EED});
  std::string pattern = "STOP 0x0BAD0011 \\(" + oxtest::StopParameter(c.firstParameter) + ", " + itemPattern +
                        ", 0x[0-9A-F]{16}, 0x0000000000005EED\\)";
  EXPECT_DEATH(
      {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        WqQueueWorkItem(item, handle_, c.routine, WqDelayedQueue, context);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
      },
      pattern);
}

INSTANTIATE_TEST_SUITE_P(Routines, WorkQueueDeathTest,
                         ::testing::Values(BadRoutineCase{"AtDispatchLevel", ReturnAtDispatchLevel, 2},
                                           BadRoutineCase{"AtApcLevel", ReturnAtApcLevel, 2},
                                           BadRoutineCase{"InCriticalRegion", ReturnInCriticalRegion, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
