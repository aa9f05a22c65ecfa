// Internal to the emulated kernel: the dispatcher room's shared state.
//
// One dispatcher lock guards every dispatcher object's signal state and wait list, the timer
// queue, the timed waits, queue associations and the wait state of every thread. Lock order:
// dispatcher lock, then the DPC queue's lock, then the clock's leaf lock. The object manager's
// lock is never taken under the dispatcher lock (objects are created and released outside it).
#pragma once

#include <oxkrnl/dispatcher.h>
#include <oxkrnl/machine_dispatcher.h>
#include <oxkrnl/threads.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace oxk {
struct ThreadWait;
}

// The body of a thread object (PKTHREAD and PETHREAD point at the same object). A thread does
// not keep its process object alive. Process may be changed under the dispatcher lock by whoever
// plays a host thread as a thread of another process.
struct _KTHREAD {
  DISPATCHER_HEADER Header;  // signalled when the thread ends
  HANDLE UniqueThread;
  PEPROCESS Process;
  KPRIORITY BasePriority;
  KPRIORITY Priority;
  NTSTATUS ExitStatus;  // STATUS_PENDING while the thread runs
  bool SystemThread;    // made by PsCreateSystemThread or by the kernel itself
  bool KernelOwned;     // one of the kernel's own threads
  bool UserApcPending;
  oxk::ThreadWait* Wait;  // the running host thread's wait state; null once it has ended
};
struct _ETHREAD {
  KTHREAD Tcb;
};

// The body of a process object.
struct _KPROCESS {
  DISPATCHER_HEADER Header;
  KPRIORITY BasePriority;
};
struct _EPROCESS {
  KPROCESS Pcb;
  HANDLE UniqueProcessId;
};

namespace oxk {

std::mutex& DispatcherLock();

// Kinds of dispatcher objects (DISPATCHER_HEADER::Type) and DPC records (KDPC::Type).
enum ObjectKind : UCHAR {
  kEventNotification = 0,
  kEventSynchronization = 1,
  kProcessObject = 3,
  kQueueObject = 4,
  kThreadObject = 6,
  kTimerNotification = 8,
  kTimerSynchronization = 9,
  kDpcObject = 19,
  kDpcBarrier = 20,
};
constexpr unsigned KindBit(ObjectKind kind) { return 1u << kind; }
constexpr unsigned kEventKinds = KindBit(kEventNotification) | KindBit(kEventSynchronization);
constexpr unsigned kTimerKinds = KindBit(kTimerNotification) | KindBit(kTimerSynchronization);
constexpr unsigned kWaitableKinds =
    kEventKinds | kTimerKinds | KindBit(kQueueObject) | KindBit(kThreadObject) | KindBit(kProcessObject);

constexpr UCHAR kHeaderSignature = 0xD5;
constexpr UCHAR kTimerInserted = 0x01;  // DISPATCHER_HEADER::Flags of a timer
constexpr UCHAR kQueueRunDown = 0x01;   // DISPATCHER_HEADER::Flags of a queue
constexpr UCHAR kQueueRemoveWait = 2;   // KWAIT_BLOCK::WaitType of a KeRemoveQueue waiter
constexpr ULONG_PTR kUninitializedObject = 0x1001;

void InitializeHeader(DISPATCHER_HEADER* header, ObjectKind kind, LONG signalState);
// Stops the machine unless object is an initialised dispatcher object of one of the kinds.
void VerifyObject(const void* object, unsigned kinds, const char* routine);
// Waits above APC_LEVEL are allowed only with a zero time-out, and never above DISPATCH_LEVEL.
void VerifyWaitIrql(const LARGE_INTEGER* timeout, const char* routine);

// Wait state of one host thread.
struct ThreadWait {
  std::condition_variable wake;
  bool blocked = false;
  NTSTATUS status = STATUS_PENDING;  // set by whoever ends the wait
  ULONG count = 0;                   // wait blocks linked to objects
  PKWAIT_BLOCK blocks = nullptr;
  bool userApcWakes = false;  // a user APC ends this wait
  bool counted = false;       // counted among the blocked waits until the wait ends
  bool timed = false;
  NTSTATUS timeoutStatus = STATUS_TIMEOUT;
  std::multimap<LONGLONG, ThreadWait*>::iterator timedPosition;
  PLIST_ENTRY queueEntry = nullptr;  // handed over by KeInsertQueue
  KWAIT_BLOCK builtin[THREAD_WAIT_OBJECTS];
  // The queue the thread takes entries from, and its link in the queue's thread list.
  struct QueueLink {
    LIST_ENTRY entry;
    ThreadWait* owner;
  };
  PKQUEUE queue = nullptr;
  QueueLink queueLink{{}, this};
  // Who the thread is: its thread object (referenced when adopted) for this boot.
  PKTHREAD thread = nullptr;
  bool adopted = false;
  uint64_t generation = 0;

  ~ThreadWait();
};

// The calling thread's wait state, reset if it belongs to an earlier boot.
ThreadWait& CurrentWait();
// Bumped at every boot and shutdown, under the dispatcher lock.
extern std::atomic<uint64_t> gGeneration;

// Everything below requires the dispatcher lock.

// Blocked waits with a deadline, by deadline (interrupt time).
std::multimap<LONGLONG, ThreadWait*>& TimedWaits();

// Ends a blocked wait with status: unlinks its wait blocks and its time-out, wakes the thread.
void EndWait(ThreadWait& wait, NTSTATUS status);
// Releases the waiters that the object's state now satisfies, consuming it as they do.
void SatisfyWaiters(DISPATCHER_HEADER* header);
// Tells the dispatch observer (oxm::SetDispatchObserver), if any.
void ObserveDispatch(oxm::DispatchEvent event, const void* object);
// Blocks the calling thread until EndWait; the caller has linked its wait blocks. A deadline
// (interrupt time) ends the wait with timeoutStatus unless something else ends it first.
NTSTATUS BlockCurrentThread(std::unique_lock<std::mutex>& lock, ThreadWait& wait, const LONGLONG* deadline,
                            NTSTATUS timeoutStatus, bool userApcWakes);
// Converts a time-out to an interrupt-time deadline (null for none).
std::optional<LONGLONG> DeadlineOf(const LARGE_INTEGER* timeout);
// The earliest timer expiry or wait deadline.
std::optional<LONGLONG> NextDeadline();
// Expires every timer and ends every wait whose time is at or before now, in time order.
void ExpireDue(LONGLONG now);
void WakeClockThread();
// Queue association of the calling thread while it blocks in another wait.
void QueueThreadBlocking(ThreadWait& wait);
void QueueThreadResuming(ThreadWait& wait);
void QueueDisassociate(ThreadWait& wait);
// Ends the thread object's life as a running thread: signals it and detaches the wait state.
void SignalThreadEnded(PKTHREAD thread, NTSTATUS status);

// DPCs (the DPC queue has its own lock, taken under the dispatcher lock or alone).
BOOLEAN InsertDpc(PKDPC dpc, PVOID argument1, PVOID argument2);
// Returns when every DPC queued before the call has run; not from the DPC thread.
void FlushDpcs();
bool OnDpcThread();
uint64_t DpcRunCount();

// Threads.
PEPROCESS SystemProcess();
PKTHREAD CurrentThreadObject();
// Creates a system thread running start(context) in process. Kernel-owned threads are not
// counted as the library's and ignore failure injection. On success *thread holds a reference.
NTSTATUS CreateSystemThread(PEPROCESS process, PKSTART_ROUTINE start, PVOID context, bool kernelOwned,
                            PKTHREAD* thread);

// Room pieces, in boot order (shutdown in reverse).
void TimerBoot();
void TimerShutdown();
void DpcBoot();
void DpcShutdown();
void ThreadsBoot();
// Stops the machine loudly if threads made by PsCreateSystemThread still run; refuses new ones.
void ThreadsCheckShutdown();
// Joins every ended host thread (the kernel's own must have been told to end) and forgets this
// boot's thread identities.
void ThreadsShutdown();
void WorkQueueBoot();
void WorkQueueShutdown();

}  // namespace oxk
