// The dispatcher: events, waits and their status codes, timers driven by the manual clock, DPCs,
// kernel queues, and the verifier's IRQL checks on waits.
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"

namespace {

class DispatcherTest : public oxtest::MachineTest {};

LARGE_INTEGER Relative(LONGLONG interval) {
  LARGE_INTEGER value;
  value.QuadPart = -interval;
  return value;
}

LARGE_INTEGER Absolute(LONGLONG systemTime) {
  LARGE_INTEGER value;
  value.QuadPart = systemTime;
  return value;
}

LARGE_INTEGER gZero{};

NTSTATUS WaitAnyNow(std::vector<PVOID> objects) {
  return KeWaitForMultipleObjects(static_cast<ULONG>(objects.size()), objects.data(), WaitAny, Executive, KernelMode,
                                  FALSE, &gZero, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Events and the wait status table

TEST_F(DispatcherTest, Events_SetResetAndReadReportThePreviousState) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 0);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  KeClearEvent(&event);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(DispatcherTest, WaitStatusTable_ImmediateWaits) {
  struct Case {
    const char* name;
    std::vector<int> kinds;     // 0 notification event, 1 synchronization event
    std::vector<int> signaled;  // initial states
    WAIT_TYPE type;
    NTSTATUS expected;
    std::vector<int> after;  // states afterwards
  };
  const Case cases[] = {
      {"any: lowest signalled index", {0, 0, 0}, {0, 1, 1}, WaitAny, STATUS_WAIT_1, {0, 1, 1}},
      {"any: synchronization event resets", {1, 0}, {1, 1}, WaitAny, STATUS_WAIT_0, {0, 1}},
      {"any: second object is the synchronization one", {0, 1}, {0, 1}, WaitAny, STATUS_WAIT_1, {0, 0}},
      {"any: none signalled", {0, 1}, {0, 0}, WaitAny, STATUS_TIMEOUT, {0, 0}},
      {"all: every one signalled", {0, 1, 1}, {1, 1, 1}, WaitAll, STATUS_WAIT_0, {1, 0, 0}},
      {"all: one missing consumes nothing", {0, 1}, {0, 1}, WaitAll, STATUS_TIMEOUT, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KEVENT> events(c.kinds.size());
    std::vector<PVOID> objects;
    for (size_t i = 0; i < events.size(); ++i) {
      KeInitializeEvent(&events[i], c.kinds[i] ? SynchronizationEvent : NotificationEvent, c.signaled[i] != 0);
      objects.push_back(&events[i]);
    }
    NTSTATUS status = KeWaitForMultipleObjects(static_cast<ULONG>(objects.size()), objects.data(), c.type, Executive,
                                               KernelMode, FALSE, &gZero, nullptr);
    EXPECT_EQ(status, c.expected);
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(KeReadStateEvent(&events[i]), c.after[i]) << "event " << i;
  }
}

TEST_F(DispatcherTest, BlockedWaitAny_ReturnsTheIndexOfTheObjectThatWasSet) {
  KEVENT events[3];
  for (KEVENT& event : events) KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    PVOID objects[] = {&events[0], &events[1], &events[2]};
    status = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
  });
  oxm::WaitForWaitingThreads(1);
  KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
  waiter.join();
  EXPECT_EQ(status, STATUS_WAIT_0 + 2);
  EXPECT_EQ(KeReadStateEvent(&events[2]), 0);  // consumed by the wait
}

TEST_F(DispatcherTest, BlockedWaitAll_IsSatisfiedAtomicallyOnlyWhenAllAreSignalled) {
  KEVENT synchronization, notification;
  KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::thread waiter([&] {
    PVOID objects[] = {&synchronization, &notification};
    status = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
  });
  oxm::WaitForWaitingThreads(1);
  KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
  // Half the objects: the wait goes on and the synchronization event keeps its signal for others.
  EXPECT_EQ(KeReadStateEvent(&synchronization), 1);
  EXPECT_EQ(oxm::WaitingThreadCount(), 1u);
  EXPECT_EQ(WaitAnyNow({&synchronization}), STATUS_WAIT_0);
  EXPECT_EQ(oxm::WaitingThreadCount(), 1u);

  KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
  waiter.join();
  EXPECT_EQ(status.load(), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
  EXPECT_EQ(KeReadStateEvent(&notification), 1);
}

TEST_F(DispatcherTest, Events_NotificationReleasesEveryWaiterSynchronizationOnlyOne) {
  for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
    SCOPED_TRACE(type == NotificationEvent ? "notification" : "synchronization");
    KEVENT event;
    KeInitializeEvent(&event, type, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        ++released;
      });
    }
    oxm::WaitForWaitingThreads(3);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    if (type == SynchronizationEvent) {
      while (released == 0) std::this_thread::yield();
      // Reset by the one wait it satisfied: the others stay blocked.
      EXPECT_EQ(KeReadStateEvent(&event), 0);
      EXPECT_EQ(oxm::WaitingThreadCount(), 2u);
      KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
      while (released < 2) std::this_thread::yield();
      KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    }
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_EQ(KeReadStateEvent(&event), type == NotificationEvent ? 1 : 0);
  }
}

TEST_F(DispatcherTest, WaitBlockArray_AllowsMoreThanTheBuiltInCount) {
  KEVENT events[5];
  PVOID objects[5];
  for (int i = 0; i < 5; ++i) {
    KeInitializeEvent(&events[i], NotificationEvent, i == 4);
    objects[i] = &events[i];
  }
  KWAIT_BLOCK blocks[5];
  EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
            STATUS_WAIT_0 + 4);
}

// ---------------------------------------------------------------------------------------------
// Time-outs and delays with the manual clock

TEST_F(DispatcherTest, Timeouts_EndWhenTheClockPassesThemAndNotBefore) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> relative{STATUS_PENDING}, absolute{STATUS_PENDING}, delay{STATUS_PENDING};
  LONGLONG deadline = oxm::SystemTime() + 300 * oxm::kMillisecond;
  std::thread a([&] {
    LARGE_INTEGER timeout = Relative(100 * oxm::kMillisecond);
    relative = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  });
  std::thread b([&] {
    LARGE_INTEGER timeout = Absolute(deadline);
    absolute = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  });
  std::thread c([&] {
    LARGE_INTEGER interval = Relative(200 * oxm::kMillisecond);
    delay = KeDelayExecutionThread(KernelMode, FALSE, &interval);
  });
  oxm::WaitForWaitingThreads(3);

  oxm::AdvanceClock(99 * oxm::kMillisecond);
  EXPECT_EQ(oxm::WaitingThreadCount(), 3u);
  oxm::AdvanceClock(oxm::kMillisecond);
  a.join();
  EXPECT_EQ(relative.load(), STATUS_TIMEOUT);
  oxm::AdvanceClock(100 * oxm::kMillisecond);
  c.join();
  EXPECT_EQ(delay.load(), STATUS_SUCCESS);
  EXPECT_EQ(oxm::WaitingThreadCount(), 1u);
  oxm::AdvanceClock(100 * oxm::kMillisecond);
  b.join();
  EXPECT_EQ(absolute.load(), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, Timeouts_InThePastOrZeroReturnAtOnce) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  oxm::AdvanceClock(oxm::kSecond);
  LARGE_INTEGER past = Absolute(oxm::SystemTime() - oxm::kMillisecond);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &gZero), STATUS_TIMEOUT);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &gZero), STATUS_SUCCESS);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &gZero), STATUS_SUCCESS);
}

class RealClockDispatcherTest : public DispatcherTest {
 protected:
  oxm::MachineConfig MachineConfiguration() const override {
    oxm::MachineConfig config = DispatcherTest::MachineConfiguration();
    config.manualClock = false;
    return config;
  }
};

TEST_F(RealClockDispatcherTest, TimersAndTimeoutsFollowTheHostClock) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LONGLONG start = oxm::InterruptTime();
  KeSetTimer(&timer, Relative(2 * oxm::kMillisecond), nullptr);
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_GE(oxm::InterruptTime(), start + 2 * oxm::kMillisecond);
  LARGE_INTEGER timeout = Relative(2 * oxm::kMillisecond);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);

  // Back to a manual clock, a time-out waits for the clock to be advanced.
  oxm::UseManualClock();
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::thread waiter([&] {
    LARGE_INTEGER t = Relative(oxm::kMillisecond);
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t);
  });
  oxm::WaitForWaitingThreads(1);
  EXPECT_EQ(status.load(), STATUS_PENDING);
  oxm::AdvanceClock(oxm::kMillisecond);
  waiter.join();
  EXPECT_EQ(status.load(), STATUS_TIMEOUT);
}

// ---------------------------------------------------------------------------------------------
// Timers and DPCs

struct DpcLog {
  std::vector<LONGLONG> times;  // interrupt time when the DPC ran
  std::vector<KIRQL> irqls;
  std::vector<PVOID> contexts;
};

void LogDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* log = static_cast<DpcLog*>(context);
  log->times.push_back(static_cast<LONGLONG>(KeQueryInterruptTime()));
  log->irqls.push_back(KeGetCurrentIrql());
}

TEST_F(DispatcherTest, RelativeTimer_FiresWhenDueAndRunsItsDpcAtDispatchLevel) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  EXPECT_FALSE(KeSetTimer(&timer, Relative(100 * oxm::kMillisecond), &dpc));

  oxm::AdvanceClock(99 * oxm::kMillisecond);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  EXPECT_TRUE(log.times.empty());
  uint64_t runs = oxm::DpcCount();
  oxm::AdvanceClock(oxm::kSecond);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  ASSERT_EQ(log.times.size(), 1u);
  EXPECT_EQ(log.times[0], 100 * oxm::kMillisecond);
  EXPECT_EQ(log.irqls[0], DISPATCH_LEVEL);
  EXPECT_EQ(oxm::DpcCount(), runs + 1);
  // A notification timer stays signalled until set again.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &gZero), STATUS_SUCCESS);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  KeSetTimer(&timer, Relative(oxm::kSecond), nullptr);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  KeCancelTimer(&timer);
}

TEST_F(DispatcherTest, AbsoluteAndPeriodicTimers_FireInDueOrderAsOftenAsTheyFallDue) {
  DpcLog periodicLog, absoluteLog;
  KDPC periodicDpc, absoluteDpc;
  KeInitializeDpc(&periodicDpc, LogDpc, &periodicLog);
  KeInitializeDpc(&absoluteDpc, LogDpc, &absoluteLog);
  KTIMER periodic, absolute;
  KeInitializeTimerEx(&periodic, SynchronizationTimer);
  KeInitializeTimer(&absolute);
  KeSetTimerEx(&periodic, Relative(100 * oxm::kMillisecond), 250, &periodicDpc);
  KeSetTimer(&absolute, Absolute(oxm::BootTime() + 400 * oxm::kMillisecond), &absoluteDpc);

  oxm::AdvanceClock(oxm::kSecond);
  std::vector<LONGLONG> expected = {100 * oxm::kMillisecond, 350 * oxm::kMillisecond, 600 * oxm::kMillisecond,
                                    850 * oxm::kMillisecond};
  EXPECT_EQ(periodicLog.times, expected);
  EXPECT_EQ(absoluteLog.times, std::vector<LONGLONG>{400 * oxm::kMillisecond});
  // Still set: the next period is due at 1.1 s.
  EXPECT_TRUE(KeCancelTimer(&periodic));
  oxm::AdvanceClock(oxm::kSecond);
  EXPECT_EQ(periodicLog.times.size(), 4u);
}

void RearmDpc(PKDPC, PVOID context, PVOID, PVOID);

struct Rearm {
  KTIMER timer;
  KDPC dpc;
  int runs = 0;
};

void RearmDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* rearm = static_cast<Rearm*>(context);
  if (++rearm->runs < 3) KeSetTimer(&rearm->timer, Relative(10 * oxm::kMillisecond), &rearm->dpc);
}

TEST_F(DispatcherTest, TimerSetByItsOwnDpc_FiresAgainWithinTheSameAdvance) {
  Rearm rearm;
  KeInitializeTimer(&rearm.timer);
  KeInitializeDpc(&rearm.dpc, RearmDpc, &rearm);
  KeSetTimer(&rearm.timer, Relative(10 * oxm::kMillisecond), &rearm.dpc);
  oxm::AdvanceClock(25 * oxm::kMillisecond);
  EXPECT_EQ(rearm.runs, 2);
  oxm::AdvanceClock(5 * oxm::kMillisecond);
  EXPECT_EQ(rearm.runs, 3);
  EXPECT_FALSE(KeCancelTimer(&rearm.timer));
}

TEST_F(DispatcherTest, KeCancelTimer_ReportsWhetherTheTimerWasStillSet) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  EXPECT_FALSE(KeCancelTimer(&timer));
  KeSetTimer(&timer, Relative(oxm::kSecond), &dpc);
  EXPECT_TRUE(KeSetTimer(&timer, Relative(oxm::kSecond), &dpc));  // was set: re-set
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  oxm::AdvanceClock(2 * oxm::kSecond);
  EXPECT_TRUE(log.times.empty());
  EXPECT_FALSE(KeReadStateTimer(&timer));

  KeSetTimer(&timer, Relative(oxm::kSecond), &dpc);
  oxm::AdvanceClock(oxm::kSecond);
  EXPECT_FALSE(KeCancelTimer(&timer));  // already expired
  EXPECT_EQ(log.times.size(), 1u);
}

TEST_F(DispatcherTest, TimerDueInThePast_ExpiresAtOnce) {
  DpcLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogDpc, &log);
  KTIMER timer;
  KeInitializeTimer(&timer);
  oxm::AdvanceClock(oxm::kSecond);
  KeSetTimer(&timer, Absolute(oxm::BootTime()), &dpc);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.times, std::vector<LONGLONG>{oxm::kSecond});
}

TEST_F(DispatcherTest, SynchronizationTimer_ReleasesOneWaiterAndResets) {
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  std::atomic<int> released{0};
  auto wait = [&] {
    KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
    ++released;
  };
  std::thread first(wait), second(wait);
  oxm::WaitForWaitingThreads(2);
  KeSetTimer(&timer, Relative(oxm::kMillisecond), nullptr);
  oxm::AdvanceClock(oxm::kMillisecond);
  while (released == 0) std::this_thread::yield();
  EXPECT_FALSE(KeReadStateTimer(&timer));
  EXPECT_EQ(oxm::WaitingThreadCount(), 1u);
  KeSetTimer(&timer, Relative(oxm::kMillisecond), nullptr);
  oxm::AdvanceClock(oxm::kMillisecond);
  first.join();
  second.join();
  EXPECT_EQ(released.load(), 2);
}

struct GateDpc {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

void BlockUntilOpen(PKDPC, PVOID context, PVOID, PVOID) {
  auto* gate = static_cast<GateDpc*>(context);
  gate->entered = true;
  while (!gate->open) std::this_thread::yield();
}

struct ArgumentLog {
  std::vector<PVOID> first;
};

void LogArguments(PKDPC, PVOID context, PVOID argument1, PVOID) {
  static_cast<ArgumentLog*>(context)->first.push_back(argument1);
}

TEST_F(DispatcherTest, Dpcs_QueuedOnceRemovableAndFlushed) {
  GateDpc gate;
  KDPC blocker, dpc;
  KeInitializeDpc(&blocker, BlockUntilOpen, &gate);
  ArgumentLog log;
  KeInitializeDpc(&dpc, LogArguments, &log);
  ASSERT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
  while (!gate.entered) std::this_thread::yield();

  int a = 0, b = 0;
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, &a, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, &b, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, &b, nullptr));
  std::thread flusher([] { KeFlushQueuedDpcs(); });
  gate.open = true;
  flusher.join();
  EXPECT_EQ(log.first, std::vector<PVOID>{&b});
}

// ---------------------------------------------------------------------------------------------
// Kernel queues

struct Item {
  LIST_ENTRY link;
  int value;
};

int ValueOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, Item, link)->value; }

TEST_F(DispatcherTest, Queue_OrderCountsAndTimeout) {
  KQUEUE queue;
  KeInitializeQueue(&queue, 0);
  Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  EXPECT_EQ(KeInsertQueue(&queue, &items[0].link), 0);
  EXPECT_EQ(KeInsertQueue(&queue, &items[1].link), 1);
  EXPECT_EQ(KeInsertHeadQueue(&queue, &items[2].link), 2);
  EXPECT_EQ(KeReadStateQueue(&queue), 3);
  // A queue with entries satisfies an ordinary wait without giving one up.
  EXPECT_EQ(KeWaitForSingleObject(&queue, Executive, KernelMode, FALSE, &gZero), STATUS_SUCCESS);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) order.push_back(ValueOf(KeRemoveQueue(&queue, KernelMode, &gZero)));
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(KeRemoveQueue(&queue, KernelMode, &gZero), reinterpret_cast<PLIST_ENTRY>(STATUS_TIMEOUT));

  PLIST_ENTRY result = nullptr;
  std::thread remover([&] {
    LARGE_INTEGER timeout = Relative(oxm::kSecond);
    result = KeRemoveQueue(&queue, KernelMode, &timeout);
  });
  oxm::WaitForWaitingThreads(1);
  oxm::AdvanceClock(oxm::kSecond);
  remover.join();
  EXPECT_EQ(result, reinterpret_cast<PLIST_ENTRY>(STATUS_TIMEOUT));
  KeRundownQueue(&queue);
}

TEST_F(DispatcherTest, Queue_WaitingRemoverGetsTheEntryInserted) {
  KQUEUE queue;
  KeInitializeQueue(&queue, 0);
  Item item{{}, 7};
  PLIST_ENTRY result = nullptr;
  std::thread remover([&] { result = KeRemoveQueue(&queue, KernelMode, nullptr); });
  oxm::WaitForWaitingThreads(1);
  EXPECT_EQ(KeInsertQueue(&queue, &item.link), 0);
  // Handed the entry, the remover no longer counts as blocked, whether or not it has run yet.
  EXPECT_EQ(oxm::WaitingThreadCount(), 0u);
  remover.join();
  EXPECT_EQ(result, &item.link);
  EXPECT_EQ(KeReadStateQueue(&queue), 0);
  KeRundownQueue(&queue);
}

TEST_F(DispatcherTest, QueueConcurrencyLimit_HoldsEntriesWhileARunningThreadCounts) {
  KQUEUE queue;
  KeInitializeQueue(&queue, 1);
  Item first{{}, 1}, second{{}, 2};
  KeInsertQueue(&queue, &first.link);
  std::atomic<PLIST_ENTRY> took{nullptr};
  std::atomic<bool> finish{false};
  std::thread running([&] {
    took = KeRemoveQueue(&queue, KernelMode, nullptr);
    while (!finish) std::this_thread::yield();
  });
  while (took.load() == nullptr) std::this_thread::yield();
  std::atomic<PLIST_ENTRY> result{nullptr};
  std::thread waiting([&] { result = KeRemoveQueue(&queue, KernelMode, nullptr); });
  oxm::WaitForWaitingThreads(1);
  KeInsertQueue(&queue, &second.link);
  // One associated thread runs and the limit is 1: the entry stays queued.
  EXPECT_EQ(KeReadStateQueue(&queue), 1);
  EXPECT_EQ(oxm::WaitingThreadCount(), 1u);

  // The running thread ends, which ends its association and lets the entry go.
  finish = true;
  running.join();
  waiting.join();
  EXPECT_EQ(took.load(), &first.link);
  EXPECT_EQ(result.load(), &second.link);
  KeRundownQueue(&queue);
}

TEST_F(DispatcherTest, QueueConcurrencyLimit_ARunningThreadThatBlocksStopsCounting) {
  KQUEUE queue;
  KeInitializeQueue(&queue, 1);
  Item first{{}, 1}, second{{}, 2};
  KeInsertQueue(&queue, &first.link);
  ASSERT_EQ(KeRemoveQueue(&queue, KernelMode, &gZero), &first.link);  // this thread now counts

  std::atomic<PLIST_ENTRY> result{nullptr};
  std::thread waiting([&] { result = KeRemoveQueue(&queue, KernelMode, nullptr); });
  oxm::WaitForWaitingThreads(1);
  KeInsertQueue(&queue, &second.link);
  EXPECT_EQ(KeReadStateQueue(&queue), 1);

  // Blocking in another wait hands the entry to the waiting thread; then that wait times out.
  std::thread clock([&] {
    while (result.load() == nullptr) std::this_thread::yield();
    oxm::AdvanceClock(oxm::kSecond);
  });
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = Relative(oxm::kSecond);
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  clock.join();
  waiting.join();
  EXPECT_EQ(result.load(), &second.link);
  KeRundownQueue(&queue);
}

TEST_F(DispatcherTest, QueueRundown_ReturnsTheEntriesAndAbandonsWaiters) {
  KQUEUE queue;
  KeInitializeQueue(&queue, 0);
  EXPECT_EQ(KeRundownQueue(&queue), nullptr);

  KeInitializeQueue(&queue, 0);
  PLIST_ENTRY result = nullptr;
  std::thread remover([&] { result = KeRemoveQueue(&queue, KernelMode, nullptr); });
  oxm::WaitForWaitingThreads(1);
  EXPECT_EQ(KeRundownQueue(&queue), nullptr);
  remover.join();
  EXPECT_EQ(result, reinterpret_cast<PLIST_ENTRY>(STATUS_ABANDONED));
  EXPECT_EQ(KeRemoveQueue(&queue, KernelMode, nullptr), reinterpret_cast<PLIST_ENTRY>(STATUS_ABANDONED));

  KeInitializeQueue(&queue, 0);
  Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (Item& item : items) KeInsertQueue(&queue, &item.link);
  PLIST_ENTRY first = KeRundownQueue(&queue);
  ASSERT_NE(first, nullptr);
  std::vector<int> values;
  PLIST_ENTRY entry = first;
  do {
    values.push_back(ValueOf(entry));
    entry = entry->Flink;
  } while (entry != first && values.size() < 10);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(first->Blink, &items[2].link);
  EXPECT_EQ(KeReadStateQueue(&queue), 0);
}

TEST_F(DispatcherTest, UserApc_EndsUserModeWaitsOnly) {
  KQUEUE queue;
  KeInitializeQueue(&queue, 0);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<PETHREAD> thread{nullptr};
  std::atomic<PLIST_ENTRY> removed{nullptr};
  NTSTATUS kernelWait = STATUS_PENDING, userWait = STATUS_PENDING;
  std::thread waiter([&] {
    thread = PsGetCurrentThread();
    removed = KeRemoveQueue(&queue, UserMode, nullptr);
    // A pending user APC leaves kernel-mode waits alone and ends the next alertable user-mode one.
    kernelWait = KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, nullptr);
    userWait = KeWaitForSingleObject(&event, UserRequest, UserMode, TRUE, nullptr);
  });
  oxm::WaitForWaitingThreads(1);
  oxm::QueueUserApc(thread.load());
  while (removed.load() == nullptr) std::this_thread::yield();
  EXPECT_EQ(removed.load(), reinterpret_cast<PLIST_ENTRY>(STATUS_USER_APC));
  oxm::QueueUserApc(thread.load());
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  waiter.join();
  EXPECT_EQ(kernelWait, STATUS_SUCCESS);
  EXPECT_EQ(userWait, STATUS_USER_APC);
  KeRundownQueue(&queue);
}

// ---------------------------------------------------------------------------------------------
// Verifier checks

class DispatcherDeathTest : public DispatcherTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DispatcherTest::SetUp();
  }
};

TEST_F(DispatcherDeathTest, WaitsAboveApcLevel_StopWithIrqlNotLessOrEqual) {
  static KEVENT event;
  static KQUEUE queue;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KeInitializeQueue(&queue, 0);
  struct Case {
    const char* routine;
    void (*wait)(LARGE_INTEGER* timeout);
  };
  const Case cases[] = {
      {"KeWaitForSingleObject",
       [](LARGE_INTEGER* t) { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, t); }},
      {"KeWaitForMultipleObjects",
       [](LARGE_INTEGER* t) {
         PVOID objects[] = {&event};
         KeWaitForMultipleObjects(1, objects, WaitAny, Executive, KernelMode, FALSE, t, nullptr);
       }},
      {"KeRemoveQueue", [](LARGE_INTEGER* t) { KeRemoveQueue(&queue, KernelMode, t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    std::string stop = std::string("STOP 0x0000000A \\(0x0000000000000000, 0x0000000000000002.*") + c.routine;
    EXPECT_DEATH(oxm::RunAtIrql(DISPATCH_LEVEL, [&] { c.wait(nullptr); }), stop);
    EXPECT_DEATH(oxm::RunAtIrql(DISPATCH_LEVEL,
                                [&] {
                                  LARGE_INTEGER timeout = Relative(oxm::kMillisecond);
                                  c.wait(&timeout);
                                }),
                 stop);
    // A zero time-out is allowed at DISPATCH_LEVEL.
    oxm::RunAtIrql(DISPATCH_LEVEL, [&] { c.wait(&gZero); });
  }
  EXPECT_DEATH(oxm::RunAtIrql(DISPATCH_LEVEL,
                              [] {
                                LARGE_INTEGER interval = Relative(oxm::kMillisecond);
                                KeDelayExecutionThread(KernelMode, FALSE, &interval);
                              }),
               "STOP 0x0000000A .*KeDelayExecutionThread");
  KeRundownQueue(&queue);
}

TEST_F(DispatcherDeathTest, MisusedWaits_StopTheMachine) {
  KEVENT events[4];
  PVOID objects[4];
  for (int i = 0; i < 4; ++i) {
    KeInitializeEvent(&events[i], NotificationEvent, TRUE);
    objects[i] = &events[i];
  }
  EXPECT_DEATH(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
               "STOP 0x0000000C \\(0x0000000000000004.*KeWaitForMultipleObjects");
  KEVENT garbage;
  std::memset(&garbage, 0x5A, sizeof(garbage));
  EXPECT_DEATH(KeWaitForSingleObject(&garbage, Executive, KernelMode, FALSE, &gZero),
               "STOP 0x000000C4 \\(0x0000000000001001.*KeWaitForSingleObject");
  EXPECT_DEATH(KeSetEvent(&garbage, IO_NO_INCREMENT, FALSE), "STOP 0x000000C4 \\(0x0000000000001001.*KeSetEvent");
}

void LeaveAtPassive(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }

TEST_F(DispatcherDeathTest, DpcReturningBelowDispatchLevel_StopsTheMachine) {
  EXPECT_DEATH(
      {
        static KDPC dpc;
        KeInitializeDpc(&dpc, LeaveAtPassive, nullptr);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeFlushQueuedDpcs();
      },
      "STOP 0x000000C8 \\(0x0000000000000000, 0x0000000000000002");
}

}  // namespace
