// Machine control of the dispatcher and of system threads: running code at a chosen IRQL, and
// looking at threads, DPCs and the system work queue.
#pragma once

#include <oxkrnl/threads.h>
#include <oxkrnl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace oxm {

// Runs fn on the calling thread at irql (raised or lowered to it), then restores the previous
// IRQL. fn must return at irql; otherwise the machine stops with IRQL_UNEXPECTED_VALUE (0xC8).
void RunAtIrql(KIRQL irql, const std::function<void()>& fn);

// System threads made by PsCreateSystemThread that have not ended. The kernel's own threads
// (DPC, clock and system worker threads) are not counted. Shutdown stops the machine loudly
// (message on standard error, then abort) when this is not 0.
size_t LiveSystemThreadCount();
// Waits until at most count of those threads have not ended, so that a test can tell when threads
// that it made exit have really gone.
void WaitForLiveSystemThreads(size_t count);

// What the scheduler recorded for a thread: its base priority, its current priority, and the
// status it ended with (STATUS_PENDING while it runs).
KPRIORITY ThreadBasePriority(PETHREAD thread);
KPRIORITY ThreadPriority(PETHREAD thread);
NTSTATUS ThreadExitStatus(PETHREAD thread);

// Gives the thread a pending user APC: its next user-mode alertable wait, user-mode
// KeRemoveQueue or alertable user-mode delay (or the one it is in) ends with STATUS_USER_APC.
void QueueUserApc(PETHREAD thread);

// Makes the nth PsCreateSystemThread from now (1 = the next one) fail with
// STATUS_INSUFFICIENT_RESOURCES; 0 clears it.
void FailNthSystemThreadCreation(unsigned n);

// Threads blocked in a kernel wait (KeWaitFor..., KeRemoveQueue, KeDelayExecutionThread), not
// counting the kernel's own; and a wait until at least count of them are blocked, so that a test
// can advance the clock knowing where its threads stand. A thread stops counting the moment its
// wait is satisfied (an entry handed over, an object signalled, a time-out passed), not when it
// next runs.
size_t WaitingThreadCount();
void WaitForWaitingThreads(size_t count);

// Waits until every item queued with ExQueueWorkItem (including those queued by the routines
// themselves) has returned. With the manual clock, an item that waits for time to pass keeps the
// queue busy until the clock is advanced.
void WaitForSystemWorkIdle();

// DPC routines run since boot (timer DPCs included).
uint64_t DpcCount();

// What the dispatcher tells its observer: a timer expired (object: the KTIMER), a DPC routine
// begins or ends (object: the KDPC). The observer runs where these happen (a timer expires on the
// thread that advances the clock, or on the clock thread, with the dispatcher's lock held; a DPC
// on the DPC thread at DISPATCH_LEVEL), so it may only record: it must not call the kernel, wait
// or block. nullptr (the default) observes nothing. Tools use it to draw timelines.
enum class DispatchEvent { TimerExpired, DpcBegin, DpcEnd };
using DispatchObserver = void (*)(DispatchEvent event, const void* object);
void SetDispatchObserver(DispatchObserver observer);

}  // namespace oxm
