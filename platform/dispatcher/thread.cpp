// Thread and process objects, who each host thread is, system threads and their priorities.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_dispatcher.h>
#include <oxkrnl/threads.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <system_error>
#include <thread>

#include "core/object.h"
#include "core/verifier.h"
#include "dispatcher/dispatcher_room.h"

namespace oxk {

std::atomic<uint64_t> gGeneration{0};

namespace {

// Thrown by PsTerminateSystemThread and caught where the thread started.
struct ThreadTermination {
  NTSTATUS status;
};

_OBJECT_TYPE gThreadType{"Thread", nullptr, nullptr};
_OBJECT_TYPE gProcessType{"Process", nullptr, nullptr};
POBJECT_TYPE gThreadTypePointer = &gThreadType;
POBJECT_TYPE gProcessTypePointer = &gProcessType;

constexpr ULONG_PTR kSystemProcessId = 4;
constexpr KPRIORITY kSystemProcessBasePriority = 8;

struct HostThread {
  std::thread thread;
  std::atomic<bool> ended{false};
};

std::mutex gHostThreadsLock;              // guards gHostThreads and the std::thread objects in it
std::list<HostThread>& gHostThreads = *new std::list<HostThread>;  // system threads not yet joined; never destroyed
PEPROCESS gSystemProcess = nullptr;       // set at boot, cleared at shutdown
std::atomic<ULONG_PTR> gNextClientId{8};  // thread ids, multiples of 4 after the system process
size_t gLiveLibraryThreads = 0;           // dispatcher lock
std::condition_variable& gLiveLibraryThreadsChanged = *new std::condition_variable;  // never destroyed: threads may wait at exit
std::atomic<unsigned> gFailCountdown{0};
std::atomic<bool> gAcceptingThreads{false};

thread_local bool tInLibrarySystemThread = false;

PKTHREAD NewThreadObject(PEPROCESS process, bool systemThread, bool kernelOwned) {
  auto* thread = static_cast<PKTHREAD>(CreateObject(&gThreadType, sizeof(ETHREAD), false));
  InitializeHeader(&thread->Header, kThreadObject, 0);
  thread->UniqueThread = reinterpret_cast<HANDLE>(gNextClientId.fetch_add(4, std::memory_order_relaxed));
  thread->Process = process;
  thread->BasePriority = process->Pcb.BasePriority;
  thread->Priority = process->Pcb.BasePriority;
  thread->ExitStatus = STATUS_PENDING;
  thread->SystemThread = systemThread;
  thread->KernelOwned = kernelOwned;
  thread->UserApcPending = false;
  thread->Wait = nullptr;
  return thread;
}

[[noreturn]] void NoMachine(const char* routine) {
  std::fprintf(stderr, "%s: no machine is running\n", routine);
  std::abort();
}

// Whether the nth-creation failure injection fires for this creation.
bool InjectedFailure() {
  unsigned n = gFailCountdown.load(std::memory_order_relaxed);
  while (n != 0) {
    if (gFailCountdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}

void JoinEndedThreads(bool all) {
  std::list<HostThread> done;
  {
    std::lock_guard<std::mutex> guard(gHostThreadsLock);
    for (auto it = gHostThreads.begin(); it != gHostThreads.end();) {
      auto next = std::next(it);
      if (all || it->ended.load(std::memory_order_acquire)) done.splice(done.end(), gHostThreads, it);
      it = next;
    }
  }
  for (HostThread& host : done) host.thread.join();
}

void ThreadMain(PKTHREAD thread, PKSTART_ROUTINE start, PVOID context, HostThread* host) {
  ThreadWait& wait = CurrentWait();
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    wait.thread = thread;
    wait.adopted = false;
    thread->Wait = &wait;
  }
  tInLibrarySystemThread = !thread->KernelOwned;
  NTSTATUS status = STATUS_SUCCESS;
  try {
    start(context);
  } catch (const ThreadTermination& termination) {
    status = termination.status;
  }
  tInLibrarySystemThread = false;
  ThreadState& state = CurrentThread();
  if (state.irql != PASSIVE_LEVEL || state.criticalRegion != 0 || state.guardedRegion != 0) {
    BugCheckNamed(KERNEL_APC_PENDING_DURING_EXIT, 0, static_cast<ULONG_PTR>(state.criticalRegion + state.guardedRegion),
                  state.irql, 0, "PsTerminateSystemThread");
  }
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    QueueDisassociate(wait);
    SignalThreadEnded(thread, status);
    wait.thread = nullptr;
    if (!thread->KernelOwned) {
      --gLiveLibraryThreads;
      gLiveLibraryThreadsChanged.notify_all();
    }
  }
  DereferenceObject(thread);
  host->ended.store(true, std::memory_order_release);
}

}  // namespace

ThreadWait& CurrentWait() {
  static thread_local ThreadWait wait;
  if (wait.generation != gGeneration.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    wait.thread = nullptr;
    wait.adopted = false;
    wait.queue = nullptr;
    wait.count = 0;
    wait.timed = false;
    wait.generation = gGeneration.load(std::memory_order_relaxed);
  }
  return wait;
}

ThreadWait::~ThreadWait() {
  PKTHREAD release = nullptr;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    if (generation != gGeneration.load(std::memory_order_relaxed)) return;
    QueueDisassociate(*this);
    if (thread != nullptr && adopted) {
      // A host thread that acted as a kernel thread ends like one.
      SignalThreadEnded(thread, STATUS_SUCCESS);
      release = thread;
    } else if (thread != nullptr) {
      thread->Wait = nullptr;
    }
    thread = nullptr;
  }
  if (release != nullptr) DereferenceObject(release);
}

void SignalThreadEnded(PKTHREAD thread, NTSTATUS status) {
  thread->ExitStatus = status;
  thread->Wait = nullptr;
  thread->Header.SignalState = 1;
  SatisfyWaiters(&thread->Header);
}

PEPROCESS SystemProcess() { return gSystemProcess; }

PKTHREAD CurrentThreadObject() {
  ThreadWait& wait = CurrentWait();
  if (wait.thread != nullptr) return wait.thread;
  PEPROCESS process = gSystemProcess;
  if (process == nullptr) NoMachine("KeGetCurrentThread");
  PKTHREAD thread = NewThreadObject(process, false, false);
  std::lock_guard<std::mutex> guard(DispatcherLock());
  wait.thread = thread;
  wait.adopted = true;
  thread->Wait = &wait;
  return thread;
}

NTSTATUS CreateSystemThread(PEPROCESS process, PKSTART_ROUTINE start, PVOID context, bool kernelOwned,
                            PKTHREAD* thread) {
  if (!kernelOwned) {
    JoinEndedThreads(false);
    if (!gAcceptingThreads.load(std::memory_order_acquire)) return STATUS_UNSUCCESSFUL;
    if (InjectedFailure()) return STATUS_INSUFFICIENT_RESOURCES;
  }
  PKTHREAD created = NewThreadObject(process, true, kernelOwned);
  ReferenceObject(created);  // held by the running thread until it ends
  if (!kernelOwned) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    ++gLiveLibraryThreads;
  }
  bool started = false;
  {
    std::lock_guard<std::mutex> guard(gHostThreadsLock);
    HostThread& host = gHostThreads.emplace_back();
    try {
      host.thread = std::thread(ThreadMain, created, start, context, &host);
      started = true;
    } catch (const std::system_error&) {
      gHostThreads.pop_back();
    }
  }
  if (!started) {
    if (!kernelOwned) {
      std::lock_guard<std::mutex> guard(DispatcherLock());
      --gLiveLibraryThreads;
      gLiveLibraryThreadsChanged.notify_all();
    }
    DereferenceObject(created);
    DereferenceObject(created);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *thread = created;
  return STATUS_SUCCESS;
}

void ThreadsBoot() {
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    gGeneration.fetch_add(1, std::memory_order_acq_rel);
    gLiveLibraryThreads = 0;
  }
  auto* process = static_cast<PEPROCESS>(CreateObject(&gProcessType, sizeof(EPROCESS), true));
  InitializeHeader(&process->Pcb.Header, kProcessObject, 0);
  process->Pcb.BasePriority = kSystemProcessBasePriority;
  process->UniqueProcessId = reinterpret_cast<HANDLE>(kSystemProcessId);
  gSystemProcess = process;
  gNextClientId.store(8, std::memory_order_relaxed);
  gFailCountdown.store(0, std::memory_order_relaxed);
  gAcceptingThreads.store(true, std::memory_order_release);
}

void ThreadsCheckShutdown() {
  gAcceptingThreads.store(false, std::memory_order_release);
  size_t live;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    live = gLiveLibraryThreads;
  }
  if (live != 0) {
    std::fprintf(stderr, "oxm::Shutdown: %zu system thread(s) created with PsCreateSystemThread are still running\n",
                 live);
    std::fflush(stderr);
    std::abort();
  }
}

void ThreadsShutdown() {
  JoinEndedThreads(true);
  std::lock_guard<std::mutex> guard(DispatcherLock());
  gGeneration.fetch_add(1, std::memory_order_acq_rel);
  // The object manager destroys the objects themselves when the machine goes down.
  gSystemProcess = nullptr;
}

}  // namespace oxk

POBJECT_TYPE* PsThreadType = &oxk::gThreadTypePointer;
POBJECT_TYPE* PsProcessType = &oxk::gProcessTypePointer;

NTKERNELAPI NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                          POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                          PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
  if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  PEPROCESS process = oxk::SystemProcess();
  if (process == nullptr) oxk::NoMachine("PsCreateSystemThread");
  PVOID referenced = nullptr;
  if (ProcessHandle == NtCurrentProcess()) {
    process = PsGetCurrentProcess();
  } else if (ProcessHandle != nullptr) {
    NTSTATUS status = oxk::ReferenceObjectByHandle(ProcessHandle, 0, *PsProcessType, &referenced, nullptr, false);
    if (!NT_SUCCESS(status)) return status;
    process = static_cast<PEPROCESS>(referenced);
  }
  PKTHREAD thread = nullptr;
  NTSTATUS status = oxk::CreateSystemThread(process, StartRoutine, StartContext, false, &thread);
  if (NT_SUCCESS(status)) {
    HANDLE handle = oxk::InsertHandle(thread, DesiredAccess);
    if (ClientId != nullptr) {
      ClientId->UniqueProcess = process->UniqueProcessId;
      ClientId->UniqueThread = thread->UniqueThread;
    }
    oxk::DereferenceObject(thread);
    *ThreadHandle = handle;
  }
  if (referenced != nullptr) oxk::DereferenceObject(referenced);
  return status;
}

NTKERNELAPI NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "PsTerminateSystemThread");
  if (!oxk::tInLibrarySystemThread) return STATUS_INVALID_PARAMETER;
  throw oxk::ThreadTermination{ExitStatus};
}

NTKERNELAPI PKTHREAD KeGetCurrentThread(void) { return oxk::CurrentThreadObject(); }

NTKERNELAPI PETHREAD PsGetCurrentThread(void) { return reinterpret_cast<PETHREAD>(oxk::CurrentThreadObject()); }

NTKERNELAPI HANDLE PsGetCurrentThreadId(void) { return oxk::CurrentThreadObject()->UniqueThread; }

NTKERNELAPI PEPROCESS PsGetCurrentProcess(void) {
  PKTHREAD thread = oxk::CurrentThreadObject();
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return thread->Process;
}

NTKERNELAPI HANDLE PsGetCurrentProcessId(void) { return PsGetCurrentProcess()->UniqueProcessId; }

NTKERNELAPI BOOLEAN PsIsSystemThread(PETHREAD Thread) { return Thread->Tcb.SystemThread ? TRUE : FALSE; }

NTKERNELAPI LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "KeSetBasePriorityThread");
  oxk::VerifyObject(Thread, oxk::KindBit(oxk::kThreadObject), "KeSetBasePriorityThread");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  KPRIORITY processBase = Thread->Process->Pcb.BasePriority;
  LONG previous = Thread->BasePriority - processBase;
  // The base priority stays in the class of the process: variable (1-15) or real-time (16-31).
  KPRIORITY low = processBase >= LOW_REALTIME_PRIORITY ? LOW_REALTIME_PRIORITY : LOW_PRIORITY + 1;
  KPRIORITY high = processBase >= LOW_REALTIME_PRIORITY ? HIGH_PRIORITY : LOW_REALTIME_PRIORITY - 1;
  LONGLONG wanted = static_cast<LONGLONG>(processBase) + Increment;
  KPRIORITY base = static_cast<KPRIORITY>(wanted < low ? low : wanted > high ? high : wanted);
  Thread->BasePriority = base;
  Thread->Priority = base;
  return previous;
}

NTKERNELAPI KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
  oxk::VerifyObject(Thread, oxk::KindBit(oxk::kThreadObject), "KeSetPriorityThread");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  KPRIORITY previous = Thread->Priority;
  Thread->Priority = Priority < LOW_PRIORITY + 1 ? LOW_PRIORITY + 1
                     : Priority > HIGH_PRIORITY  ? HIGH_PRIORITY
                                                 : Priority;
  return previous;
}

NTKERNELAPI KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
  oxk::VerifyObject(Thread, oxk::KindBit(oxk::kThreadObject), "KeQueryPriorityThread");
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return Thread->Priority;
}

namespace oxm {

size_t LiveSystemThreadCount() {
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return oxk::gLiveLibraryThreads;
}

void WaitForLiveSystemThreads(size_t count) {
  std::unique_lock<std::mutex> lock(oxk::DispatcherLock());
  oxk::gLiveLibraryThreadsChanged.wait(lock, [count] { return oxk::gLiveLibraryThreads <= count; });
}

KPRIORITY ThreadBasePriority(PETHREAD thread) {
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return thread->Tcb.BasePriority;
}

KPRIORITY ThreadPriority(PETHREAD thread) {
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return thread->Tcb.Priority;
}

NTSTATUS ThreadExitStatus(PETHREAD thread) {
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return thread->Tcb.ExitStatus;
}

void QueueUserApc(PETHREAD thread) {
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  KTHREAD& tcb = thread->Tcb;
  oxk::ThreadWait* wait = tcb.Wait;
  if (wait != nullptr && wait->blocked && wait->userApcWakes && wait->status == STATUS_PENDING) {
    oxk::EndWait(*wait, STATUS_USER_APC);
    return;
  }
  tcb.UserApcPending = true;
}

void FailNthSystemThreadCreation(unsigned n) { oxk::gFailCountdown.store(n, std::memory_order_relaxed); }

}  // namespace oxm
