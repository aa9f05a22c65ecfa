// The processes room's seam to the dispatcher: process and thread objects of the dispatcher's
// types, their end, and who a host thread is.
#include <oxkrnl/threads.h>

#include "core/object.h"
#include "dispatcher/dispatcher_room.h"
#include "process/process_room.h"

namespace oxk {
namespace {

constexpr KPRIORITY kNormalPriority = 8;

_OBJECT_TYPE gFileType{"File", nullptr, nullptr};

}  // namespace

POBJECT_TYPE FileObjectType() { return &gFileType; }

PEPROCESS NewProcessObject(ULONG_PTR pid) {
  auto* process = static_cast<PEPROCESS>(CreateObject(*PsProcessType, sizeof(EPROCESS), false));
  InitializeHeader(&process->Pcb.Header, kProcessObject, 0);
  process->Pcb.BasePriority = kNormalPriority;
  process->UniqueProcessId = reinterpret_cast<HANDLE>(pid);
  return process;
}

PKTHREAD NewThreadObject(PEPROCESS process, ULONG_PTR tid) {
  auto* thread = static_cast<PKTHREAD>(CreateObject(*PsThreadType, sizeof(ETHREAD), false));
  InitializeHeader(&thread->Header, kThreadObject, 0);
  thread->UniqueThread = reinterpret_cast<HANDLE>(tid);
  thread->Process = process;
  thread->BasePriority = process->Pcb.BasePriority;
  thread->Priority = process->Pcb.BasePriority;
  thread->ExitStatus = STATUS_PENDING;
  thread->SystemThread = false;
  thread->KernelOwned = false;
  thread->UserApcPending = false;
  thread->Wait = nullptr;
  return thread;
}

void EndThreadObject(PKTHREAD thread, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  thread->ExitStatus = status;
  thread->Header.SignalState = 1;
  SatisfyWaiters(&thread->Header);
}

void EndProcessObject(PEPROCESS process) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  process->Pcb.Header.SignalState = 1;
  SatisfyWaiters(&process->Pcb.Header);
}

ThreadIdentity::ThreadIdentity(PKTHREAD thread) : thread_(thread) {
  ThreadWait& wait = CurrentWait();
  std::lock_guard<std::mutex> guard(DispatcherLock());
  previous_ = wait.thread;
  previousWait_ = thread->Wait;
  wait.thread = thread;
  thread->Wait = &wait;
}

ThreadIdentity::~ThreadIdentity() {
  ThreadWait& wait = CurrentWait();
  std::lock_guard<std::mutex> guard(DispatcherLock());
  thread_->Wait = static_cast<ThreadWait*>(previousWait_);
  wait.thread = previous_;
}

}  // namespace oxk
