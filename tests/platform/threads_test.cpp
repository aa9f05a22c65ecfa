// System threads, thread identity and priorities, waits on threads, and the system work queue.
#include <gtest/gtest.h>
#include <oxkrnl/kernel.h>
#include <oxkrnl/machine.h>

#include <atomic>
#include <thread>

#include "machine_fixture.h"

namespace {

class ThreadsTest : public oxtest::MachineTest {};

LARGE_INTEGER gZero{};

// Opens the thread object of a handle; the caller dereferences it.
PETHREAD ThreadOf(HANDLE handle) {
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  return static_cast<PETHREAD>(object);
}

struct Observed {
  KEVENT go;
  KIRQL irql = HIGH_LEVEL;
  HANDLE processId = nullptr;
  HANDLE threadId = nullptr;
  PETHREAD self = nullptr;
  BOOLEAN system = FALSE;
};

void Observe(PVOID context) {
  auto* observed = static_cast<Observed*>(context);
  observed->irql = KeGetCurrentIrql();
  observed->processId = PsGetCurrentProcessId();
  observed->threadId = PsGetCurrentThreadId();
  observed->self = PsGetCurrentThread();
  observed->system = PsIsSystemThread(observed->self);
  KeWaitForSingleObject(&observed->go, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(ThreadsTest, SystemThread_RunsAtPassiveInTheSystemProcessAndIsWaitable) {
  Observed observed;
  KeInitializeEvent(&observed.go, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  CLIENT_ID client{};
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &client, Observe, &observed),
            STATUS_SUCCESS);
  EXPECT_EQ(oxm::LiveSystemThreadCount(), 1u);
  PETHREAD thread = ThreadOf(handle);
  PVOID wrongType = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsProcessType, KernelMode, &wrongType, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);

  // Running: not signalled.
  oxm::WaitForWaitingThreads(1);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &gZero), STATUS_TIMEOUT);
  EXPECT_EQ(oxm::ThreadExitStatus(thread), STATUS_PENDING);
  KeSetEvent(&observed.go, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

  EXPECT_EQ(observed.irql, PASSIVE_LEVEL);
  EXPECT_EQ(observed.processId, reinterpret_cast<HANDLE>(4));
  EXPECT_EQ(observed.self, thread);
  EXPECT_TRUE(observed.system);
  EXPECT_EQ(client.UniqueProcess, reinterpret_cast<HANDLE>(4));
  EXPECT_EQ(client.UniqueThread, observed.threadId);
  EXPECT_NE(observed.threadId, PsGetCurrentThreadId());
  EXPECT_EQ(oxm::ThreadExitStatus(thread), STATUS_SUCCESS);
  EXPECT_EQ(oxm::LiveSystemThreadCount(), 0u);
  ObDereferenceObject(thread);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

void WaitOnEvent(PVOID context) {
  KeWaitForSingleObject(static_cast<PKEVENT>(context), Executive, KernelMode, FALSE, nullptr);
}

// A host can wait for threads whose handles it no longer holds to end.
TEST_F(ThreadsTest, WaitForLiveSystemThreads_ReturnsOnceEnoughThreadsEnded) {
  KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  for (int i = 0; i < 3; ++i) {
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitOnEvent, &go),
              STATUS_SUCCESS);
    ZwClose(handle);
  }
  oxm::WaitForWaitingThreads(3);
  oxm::WaitForLiveSystemThreads(3);  // already true: returns at once
  EXPECT_EQ(oxm::LiveSystemThreadCount(), 3u);
  KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
  oxm::WaitForLiveSystemThreads(0);
  EXPECT_EQ(oxm::LiveSystemThreadCount(), 0u);
}

void EndDeepInside(PVOID context) {
  auto nested = [](PVOID c) {
    PsTerminateSystemThread(STATUS_CANCELLED);
    *static_cast<bool*>(c) = true;  // never reached
  };
  nested(context);
  *static_cast<bool*>(context) = true;
}

TEST_F(ThreadsTest, PsTerminateSystemThread_EndsTheThreadWithItsStatus) {
  bool ranOn = false;
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, EndDeepInside, &ranOn),
            STATUS_SUCCESS);
  PETHREAD thread = ThreadOf(handle);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(oxm::ThreadExitStatus(thread), STATUS_CANCELLED);
  EXPECT_FALSE(ranOn);
  ObDereferenceObject(thread);
  ZwClose(handle);

  // Not a system thread of the library: refused.
  EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

TEST_F(ThreadsTest, HostThreads_ActAsThreadsOfTheSystemProcessAndAreSignalledWhenTheyEnd) {
  PETHREAD self = PsGetCurrentThread();
  EXPECT_EQ(self, PsGetCurrentThread());
  EXPECT_EQ(reinterpret_cast<PKTHREAD>(self), KeGetCurrentThread());
  EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(4));
  EXPECT_EQ(PsGetCurrentProcess(), PsGetCurrentProcess());
  EXPECT_FALSE(PsIsSystemThread(self));
  EXPECT_EQ(oxm::ThreadBasePriority(self), 8);

  PETHREAD other = nullptr;
  HANDLE otherId = nullptr;
  std::thread host([&] {
    other = PsGetCurrentThread();
    otherId = PsGetCurrentThreadId();
    ObReferenceObject(other);
  });
  host.join();
  EXPECT_NE(other, self);
  EXPECT_NE(otherId, PsGetCurrentThreadId());
  EXPECT_EQ(KeWaitForSingleObject(other, Executive, KernelMode, FALSE, &gZero), STATUS_SUCCESS);
  ObDereferenceObject(other);
}

TEST_F(ThreadsTest, Priorities_AreRecordedRelativeToTheSystemProcess) {
  PKTHREAD self = KeGetCurrentThread();
  PETHREAD thread = PsGetCurrentThread();
  struct Step {
    LONG increment;
    LONG previous;
    KPRIORITY base;
  };
  const Step steps[] = {{4, 0, 12}, {-4, 4, 4}, {20, -4, 15}, {-20, 7, 1}, {0, -7, 8}};
  for (const Step& step : steps) {
    EXPECT_EQ(KeSetBasePriorityThread(self, step.increment), step.previous) << step.increment;
    EXPECT_EQ(oxm::ThreadBasePriority(thread), step.base) << step.increment;
    EXPECT_EQ(KeQueryPriorityThread(self), step.base);
  }
  EXPECT_EQ(KeSetPriorityThread(self, 13), 8);
  EXPECT_EQ(oxm::ThreadPriority(thread), 13);
  EXPECT_EQ(oxm::ThreadBasePriority(thread), 8);
}

void Nothing(PVOID) {}

TEST_F(ThreadsTest, FailNthSystemThreadCreation_FailsOnlyThatOne) {
  oxm::FailNthSystemThreadCreation(2);
  NTSTATUS results[3];
  for (NTSTATUS& result : results) {
    HANDLE handle = nullptr;
    result = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Nothing, nullptr);
    if (!NT_SUCCESS(result)) continue;
    PETHREAD thread = ThreadOf(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    ZwClose(handle);
  }
  EXPECT_EQ(results[0], STATUS_SUCCESS);
  EXPECT_EQ(results[1], STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(results[2], STATUS_SUCCESS);
}

void Sleep(PVOID context) {
  LARGE_INTEGER interval;
  interval.QuadPart = -10 * oxm::kSecond;
  *static_cast<NTSTATUS*>(context) = KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

TEST_F(ThreadsTest, SystemThreadDelay_EndsWhenTheManualClockPassesIt) {
  NTSTATUS delay = STATUS_PENDING;
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Sleep, &delay), STATUS_SUCCESS);
  PETHREAD thread = ThreadOf(handle);
  oxm::WaitForWaitingThreads(1);
  oxm::AdvanceClock(10 * oxm::kSecond - 1);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &gZero), STATUS_TIMEOUT);
  oxm::AdvanceClock(1);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(delay, STATUS_SUCCESS);
  ObDereferenceObject(thread);
  ZwClose(handle);
}

// ---------------------------------------------------------------------------------------------
// The system work queue

struct Work {
  WORK_QUEUE_ITEM item;
  std::atomic<int> runs{0};
  int again = 0;  // times the routine queues the item again
  KIRQL irql = HIGH_LEVEL;
  BOOLEAN system = FALSE;
  HANDLE processId = nullptr;
  KEVENT done;
};

void DoWork(PVOID context) {
  auto* work = static_cast<Work*>(context);
  work->irql = KeGetCurrentIrql();
  work->system = PsIsSystemThread(PsGetCurrentThread());
  work->processId = PsGetCurrentProcessId();
  if (++work->runs <= work->again) {
    ExInitializeWorkItem(&work->item, DoWork, work);
    ExQueueWorkItem(&work->item, DelayedWorkQueue);
    return;
  }
  KeSetEvent(&work->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(ThreadsTest, ExQueueWorkItem_RunsOnASystemWorkerAtPassiveAndMayQueueItselfAgain) {
  Work work;
  work.again = 3;
  KeInitializeEvent(&work.done, NotificationEvent, FALSE);
  ExInitializeWorkItem(&work.item, DoWork, &work);
  // Queuing is allowed up to DISPATCH_LEVEL.
  oxm::RunAtIrql(DISPATCH_LEVEL, [&] { ExQueueWorkItem(&work.item, DelayedWorkQueue); });
  oxm::WaitForSystemWorkIdle();
  EXPECT_EQ(work.runs.load(), 4);
  EXPECT_EQ(KeReadStateEvent(&work.done), 1);
  EXPECT_EQ(work.irql, PASSIVE_LEVEL);
  EXPECT_TRUE(work.system);
  EXPECT_EQ(work.processId, reinterpret_cast<HANDLE>(4));
  // The kernel's own workers are not counted as the library's threads.
  EXPECT_EQ(oxm::LiveSystemThreadCount(), 0u);
}

struct TimedWork {
  KTIMER timer;
  KDPC dpc;
  Work work;
};

void QueueFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* timed = static_cast<TimedWork*>(context);
  ExInitializeWorkItem(&timed->work.item, DoWork, &timed->work);
  ExQueueWorkItem(&timed->work.item, DelayedWorkQueue);
}

TEST_F(ThreadsTest, TimerDpcQueuingWork_RunsWhenTheClockReachesTheTimer) {
  TimedWork timed;
  KeInitializeEvent(&timed.work.done, NotificationEvent, FALSE);
  KeInitializeTimer(&timed.timer);
  KeInitializeDpc(&timed.dpc, QueueFromDpc, &timed);
  LARGE_INTEGER due;
  due.QuadPart = -300 * oxm::kSecond;
  KeSetTimer(&timed.timer, due, &timed.dpc);
  oxm::AdvanceClock(299 * oxm::kSecond);
  oxm::WaitForSystemWorkIdle();
  EXPECT_EQ(timed.work.runs.load(), 0);
  oxm::AdvanceClock(oxm::kSecond);
  EXPECT_EQ(KeWaitForSingleObject(&timed.work.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  oxm::WaitForSystemWorkIdle();
  EXPECT_EQ(timed.work.runs.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Verifier checks and shutdown

class ThreadsDeathTest : public ThreadsTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadsTest::SetUp();
  }
};

void WaitForever(PVOID context) { KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr); }

TEST_F(ThreadsDeathTest, ShutdownWithALibraryThreadRunning_FailsLoudly) {
  EXPECT_DEATH(
      {
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        HANDLE handle;
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitForever, &never);
        oxm::Shutdown();
      },
      "1 system thread\\(s\\) created with PsCreateSystemThread are still running");
}

void ReturnAtDispatch(PVOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
}

void ReturnInCriticalRegion(PVOID) { KeEnterCriticalRegion(); }

TEST_F(ThreadsDeathTest, RoutinesReturningAtRaisedIrqlOrWithApcsDisabled_StopTheMachine) {
  auto runThread = [](PKSTART_ROUTINE routine) {
    HANDLE handle;
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, nullptr);
    PETHREAD thread = ThreadOf(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  };
  EXPECT_DEATH(
      runThread(ReturnAtDispatch),
      "STOP 0x00000020 \\(0x0000000000000000, 0x0000000000000000, 0x0000000000000002.*PsTerminateSystemThread");
  EXPECT_DEATH(
      runThread(ReturnInCriticalRegion),
      "STOP 0x00000020 \\(0x0000000000000000, 0x0000000000000001, 0x0000000000000000.*PsTerminateSystemThread");

  auto runWork = [](PWORKER_THREAD_ROUTINE routine) {
    static WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(&item, routine, nullptr);
    ExQueueWorkItem(&item, DelayedWorkQueue);
    oxm::WaitForSystemWorkIdle();
  };
  EXPECT_DEATH(runWork(ReturnAtDispatch), "STOP 0x000000E1 \\(0x[0-9A-F]+, 0x0000000000000002.*ExQueueWorkItem");
  EXPECT_DEATH(runWork(ReturnInCriticalRegion),
               "STOP 0x00000001 \\(0x[0-9A-F]+, 0x0000000000000000, 0x0000000000000001");
}

TEST_F(ThreadsDeathTest, QueuingAQueuedWorkItem_StopsWithWorkerInvalid) {
  EXPECT_DEATH(
      {
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        static WORK_QUEUE_ITEM item;
        // Keep every worker busy so that the item stays queued.
        static WORK_QUEUE_ITEM busy[3];
        for (WORK_QUEUE_ITEM& b : busy) {
          ExInitializeWorkItem(&b, WaitForever, &never);
          ExQueueWorkItem(&b, DelayedWorkQueue);
        }
        ExInitializeWorkItem(&item, Nothing, nullptr);
        ExQueueWorkItem(&item, DelayedWorkQueue);
        ExQueueWorkItem(&item, CriticalWorkQueue);
      },
      "STOP 0x000000E4 \\(0x0000000000000001, 0x[0-9A-F]+, 0x0000000000000000");
}

}  // namespace
