// Processes and threads: their records, ids, lookups and facts, the create and exit
// notifications and the process and thread queries. The machine control that creates, changes and
// ends them is in machine_processes.cpp.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_process.h>
#include <oxkrnl/memory.h>
#include <oxkrnl/system.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/object.h"
#include "core/rooms.h"
#include "core/verifier.h"
#include "dispatcher/dispatcher_room.h"
#include "process/process_room.h"

namespace oxk {
namespace {

constexpr size_t kMaximumNotifyRoutines = 64;
constexpr ULONG_PTR kFirstAllocatedId = 1000;

enum class RoutineKind {
  ProcessLegacy,
  ProcessEx,
  ProcessEx2,
  ThreadLegacy,
  ThreadExNonSystem,
  ThreadExSubsystems,
};

struct NotifyRoutine {
  RoutineKind kind;
  PVOID routine;
  int calls = 0;
  bool removed = false;
};

std::mutex gLock;
std::condition_variable gNotifyIdle;  // a call of a routine ended (room lock)
std::unordered_map<PVOID, std::unique_ptr<ProcessRecord>> gProcesses;
std::unordered_map<ULONG_PTR, ProcessRecord*> gProcessIds;
std::unordered_map<PVOID, std::unique_ptr<ThreadRecord>> gThreads;
std::unordered_map<ULONG_PTR, ThreadRecord*> gThreadIds;
std::vector<std::shared_ptr<NotifyRoutine>> gProcessRoutines;
std::vector<std::shared_ptr<NotifyRoutine>> gThreadRoutines;
ULONG_PTR gNextId = kFirstAllocatedId;
uint64_t gNextSequence = 0;
void (*gDispatcherProcessDestroy)(PVOID) = nullptr;
void (*gDispatcherThreadDestroy)(PVOID) = nullptr;

bool IdInUseLocked(ULONG_PTR id) { return gProcessIds.count(id) != 0 || gThreadIds.count(id) != 0; }

// An id for a new process or thread: the requested one, or the next free multiple of 4.
// The object's last reference went: its id becomes free and its record goes.
void OnProcessDestroyed(PVOID object) {
  std::unique_ptr<ProcessRecord> record;
  {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gProcesses.find(object);
    if (it != gProcesses.end()) {
      record = std::move(it->second);
      gProcesses.erase(it);
      auto id = gProcessIds.find(record->pid);
      if (id != gProcessIds.end() && id->second == record.get()) gProcessIds.erase(id);
    }
  }
  if (record != nullptr) {
    if (record->token != nullptr) DereferenceObject(record->token);
    if (record->imageFile != nullptr) DereferenceObject(record->imageFile);
  }
  if (gDispatcherProcessDestroy != nullptr) gDispatcherProcessDestroy(object);
}

void OnThreadDestroyed(PVOID object) {
  std::unique_ptr<ThreadRecord> record;
  {
    std::lock_guard<std::mutex> guard(gLock);
    auto it = gThreads.find(object);
    if (it != gThreads.end()) {
      record = std::move(it->second);
      gThreads.erase(it);
      auto id = gThreadIds.find(record->tid);
      if (id != gThreadIds.end() && id->second == record.get()) gThreadIds.erase(id);
    }
  }
  if (record != nullptr) {
    if (record->impersonation != nullptr) DereferenceObject(record->impersonation);
    // A simulated thread keeps its process object, and so its record, alive.
    DereferenceObject(record->process->object);
  }
  if (gDispatcherThreadDestroy != nullptr) gDispatcherThreadDestroy(object);
}

// Calls fn for every routine of the list, in registration order, without the room lock; a routine
// removed meanwhile is skipped, and its removal waits for a call in progress.
template <typename Fn>
void ForEachRoutine(std::vector<std::shared_ptr<NotifyRoutine>>& list, Fn fn) {
  std::vector<std::shared_ptr<NotifyRoutine>> routines;
  {
    std::lock_guard<std::mutex> guard(gLock);
    routines = list;
    for (auto& routine : routines) ++routine->calls;
  }
  for (auto& routine : routines) {
    bool removed;
    {
      std::lock_guard<std::mutex> guard(gLock);
      removed = routine->removed;
    }
    if (!removed) {
      KeEnterCriticalRegion();
      fn(*routine);
      KeLeaveCriticalRegion();
    }
    std::lock_guard<std::mutex> guard(gLock);
    --routine->calls;
    gNotifyIdle.notify_all();
  }
}

NTSTATUS AddRoutine(std::vector<std::shared_ptr<NotifyRoutine>>& list, RoutineKind kind, PVOID routine,
                    NTSTATUS fullStatus) {
  if (routine == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(gLock);
  for (auto& entry : list) {
    if (entry->routine == routine) return STATUS_INVALID_PARAMETER;
  }
  if (list.size() >= kMaximumNotifyRoutines) return fullStatus;
  auto entry = std::make_shared<NotifyRoutine>();
  entry->kind = kind;
  entry->routine = routine;
  list.push_back(std::move(entry));
  return STATUS_SUCCESS;
}

// Removes the routine (of one of the kinds accepted by match) and waits for its calls in progress.
template <typename Match>
bool RemoveRoutine(std::vector<std::shared_ptr<NotifyRoutine>>& list, PVOID routine, Match match) {
  std::unique_lock<std::mutex> lock(gLock);
  auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<NotifyRoutine>& entry) {
    return entry->routine == routine && match(entry->kind);
  });
  if (it == list.end()) return false;
  std::shared_ptr<NotifyRoutine> entry = *it;
  list.erase(it);
  entry->removed = true;
  gNotifyIdle.wait(lock, [&] { return entry->calls == 0; });
  return true;
}

}  // namespace

// Shared with the machine control (machine_processes.cpp); the room lock is held where the name
// ends in Locked.

NTSTATUS AllocateIdLocked(ULONG_PTR requested, ULONG_PTR* id) {
  if (requested != 0) {
    if (requested % 4 != 0) return STATUS_INVALID_PARAMETER;
    if (IdInUseLocked(requested)) return STATUS_OBJECT_NAME_COLLISION;
    *id = requested;
    return STATUS_SUCCESS;
  }
  while (IdInUseLocked(gNextId)) gNextId += 4;
  *id = gNextId;
  gNextId += 4;
  return STATUS_SUCCESS;
}

void InsertProcessLocked(std::unique_ptr<ProcessRecord> record) {
  record->sequence = gNextSequence++;
  ProcessRecord* raw = record.get();
  gProcessIds[raw->pid] = raw;
  gProcesses.emplace(raw->object, std::move(record));
}

size_t NotifyRoutineCountLocked(bool processes) {
  return processes ? gProcessRoutines.size() : gThreadRoutines.size();
}

ULONG BuildNumber() { return oxm::Config().buildNumber & 0xFFFF; }

// Process notifications of a creation (Info given) or an exit (Info null), on the calling thread.
void NotifyProcess(ProcessRecord* record, PPS_CREATE_NOTIFY_INFO info) {
  const bool win32 = record->subsystem == oxm::Subsystem::Win32;
  const HANDLE pid = reinterpret_cast<HANDLE>(record->pid);
  ForEachRoutine(gProcessRoutines, [&](NotifyRoutine& routine) {
    switch (routine.kind) {
      case RoutineKind::ProcessLegacy:
        if (win32) {
          reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE>(routine.routine)(reinterpret_cast<HANDLE>(record->parentPid),
                                                                           pid, info != nullptr ? TRUE : FALSE);
        }
        break;
      case RoutineKind::ProcessEx:
        if (win32) reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE_EX>(routine.routine)(record->object, pid, info);
        break;
      case RoutineKind::ProcessEx2:
        reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE_EX>(routine.routine)(record->object, pid, info);
        break;
      default:
        break;
    }
  });
}

// Thread notifications: creation on the creator (legacy) or the new thread (Ex), exit on the thread.
void NotifyThread(ThreadRecord* thread, PKTHREAD creator, bool create) {
  const bool win32 = thread->process->subsystem == oxm::Subsystem::Win32;
  const bool system = thread->process->object == SystemProcess();
  const HANDLE pid = reinterpret_cast<HANDLE>(thread->process->pid);
  const HANDLE tid = reinterpret_cast<HANDLE>(thread->tid);
  ForEachRoutine(gThreadRoutines, [&](NotifyRoutine& routine) {
    bool wanted = routine.kind == RoutineKind::ThreadExSubsystems ||
                  (routine.kind == RoutineKind::ThreadLegacy && win32) ||
                  (routine.kind == RoutineKind::ThreadExNonSystem && win32 && !system);
    if (!wanted) return;
    PKTHREAD on = (create && routine.kind == RoutineKind::ThreadLegacy) ? creator : thread->object;
    ThreadIdentity identity(on);
    reinterpret_cast<PCREATE_THREAD_NOTIFY_ROUTINE>(routine.routine)(pid, tid, create ? TRUE : FALSE);
  });
}

// Ends a thread: its exit notifications on itself, then its object. Drops the machine's reference.
void EndThread(ThreadRecord* thread, NTSTATUS status) {
  NotifyThread(thread, nullptr, false);
  {
    std::lock_guard<std::mutex> guard(gLock);
    thread->exited = true;
    auto& threads = thread->process->threads;
    threads.erase(std::remove(threads.begin(), threads.end(), thread), threads.end());
  }
  EndThreadObject(thread->object, status);
  DereferenceObject(thread->object);
}

// Ends a process whose threads have ended except last (may be null): the last thread's exit
// notification, the process exit notifications on it, then the objects.
void FinishProcess(ProcessRecord* record, ThreadRecord* last, NTSTATUS status, bool notifyLast) {
  if (last != nullptr && notifyLast) NotifyThread(last, nullptr, false);
  {
    std::unique_ptr<ThreadIdentity> identity;
    if (last != nullptr) identity = std::make_unique<ThreadIdentity>(last->object);
    NotifyProcess(record, nullptr);
  }
  {
    std::lock_guard<std::mutex> guard(gLock);
    record->exited = true;
    record->exitStatus = status;
    if (last != nullptr) {
      last->exited = true;
      record->threads.clear();
    }
  }
  if (last != nullptr) {
    EndThreadObject(last->object, status);
    DereferenceObject(last->object);
  }
  EndProcessObject(record->object);
  DereferenceObject(record->object);
}

void SetShortName(ProcessRecord* record) {
  const std::u16string& path = record->imagePath;
  size_t slash = path.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  size_t i = 0;
  for (; i < name.size() && i < 14; ++i) record->shortName[i] = name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
  record->shortName[i] = '\0';
}

// A new thread record and object in the process (room lock held by the caller for the insert).
ThreadRecord* InsertThreadLocked(ProcessRecord* process, PKTHREAD object, ULONG_PTR tid, uint64_t start,
                                 uint64_t win32Start, LONGLONG createTime) {
  auto thread = std::make_unique<ThreadRecord>();
  thread->object = object;
  thread->tid = tid;
  thread->process = process;
  thread->startAddress = start;
  thread->win32StartAddress = win32Start;
  thread->createTime = createTime;
  ThreadRecord* raw = thread.get();
  object->UniqueThread = reinterpret_cast<HANDLE>(tid);
  gThreads.emplace(object, std::move(thread));
  gThreadIds[tid] = raw;
  process->threads.push_back(raw);
  return raw;
}

LONGLONG Now() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

namespace {

// References the object of a handle of the type whose granted access has one of the bits of
// anyOf; NtCurrentProcess() and NtCurrentThread() stand for the caller's own.
NTSTATUS ReferenceHandle(HANDLE handle, POBJECT_TYPE type, ACCESS_MASK anyOf, PVOID* object) {
  if (handle == NtCurrentProcess() && type == *PsProcessType) {
    *object = PsGetCurrentProcess();
    ReferenceObject(*object);
    return STATUS_SUCCESS;
  }
  if (handle == NtCurrentThread() && type == *PsThreadType) {
    *object = PsGetCurrentThread();
    ReferenceObject(*object);
    return STATUS_SUCCESS;
  }
  ACCESS_MASK granted = 0;
  NTSTATUS status = ReferenceObjectByHandle(handle, 0, type, object, &granted, false);
  if (!NT_SUCCESS(status)) return status;
  if ((granted & anyOf) == 0) {
    DereferenceObject(*object);
    return STATUS_ACCESS_DENIED;
  }
  return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS Answer(const T& value, PVOID buffer, ULONG length, PULONG returnLength) {
  if (returnLength != nullptr) *returnLength = sizeof(T);
  if (length != sizeof(T)) return STATUS_INFO_LENGTH_MISMATCH;
  std::memcpy(buffer, &value, sizeof(T));
  return STATUS_SUCCESS;
}

}  // namespace

std::mutex& RoomLock() { return gLock; }

ProcessRecord* ProcessOfObjectLocked(PEPROCESS process) {
  auto it = gProcesses.find(process);
  return it == gProcesses.end() ? nullptr : it->second.get();
}

ProcessRecord* ProcessOfIdLocked(ULONG_PTR pid) {
  auto it = gProcessIds.find(pid);
  return it == gProcessIds.end() ? nullptr : it->second;
}

ThreadRecord* ThreadOfObjectLocked(PETHREAD thread) {
  auto it = gThreads.find(thread);
  return it == gThreads.end() ? nullptr : it->second.get();
}

ThreadRecord* ThreadOfIdLocked(ULONG_PTR tid) {
  auto it = gThreadIds.find(tid);
  return it == gThreadIds.end() ? nullptr : it->second;
}

void ForEachProcessLocked(void (*visit)(ProcessRecord* record, void* context), void* context) {
  for (auto& [object, record] : gProcesses) visit(record.get(), context);
}

void ProcessBoot(const oxm::MachineConfig& config) {
  TokensBoot();
  UserMemoryBoot();
  // Process and thread objects of the dispatcher's types: their records go with them.
  if ((*PsProcessType)->Destroy != OnProcessDestroyed) {
    gDispatcherProcessDestroy = (*PsProcessType)->Destroy;
    (*PsProcessType)->Destroy = OnProcessDestroyed;
  }
  if ((*PsThreadType)->Destroy != OnThreadDestroyed) {
    gDispatcherThreadDestroy = (*PsThreadType)->Destroy;
    (*PsThreadType)->Destroy = OnThreadDestroyed;
  }
  PEPROCESS system = SystemProcess();
  auto record = std::make_unique<ProcessRecord>();
  record->object = system;
  record->pid = oxm::kSystemProcessId;
  record->sessionId = 0;
  std::strcpy(record->shortName, "System");
  record->token = CreateToken(oxm::SystemToken(), TokenPrimary, SecurityAnonymous);
  std::lock_guard<std::mutex> guard(gLock);
  gNextId = kFirstAllocatedId;
  gNextSequence = 0;
  record->sequence = gNextSequence++;
  gProcessIds[record->pid] = record.get();
  gProcesses.emplace(system, std::move(record));
  PsInitialSystemProcess = system;
}

void ProcessShutdown() {
  std::unordered_map<PVOID, std::unique_ptr<ProcessRecord>> processes;
  std::unordered_map<PVOID, std::unique_ptr<ThreadRecord>> threads;
  {
    std::lock_guard<std::mutex> guard(gLock);
    processes.swap(gProcesses);
    threads.swap(gThreads);
    gProcessIds.clear();
    gThreadIds.clear();
    gProcessRoutines.clear();
    gThreadRoutines.clear();
    PsInitialSystemProcess = nullptr;
  }
  // The objects themselves, tokens included, go with the object manager at the end of shutdown.
  UserMemoryShutdown();
  TokensShutdown();
}

}  // namespace oxk

// ---------------------------------------------------------------------------------------------
// Kernel routines.

PEPROCESS PsInitialSystemProcess = nullptr;

NTKERNELAPI NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                                           ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                           KPROCESSOR_MODE AccessMode, PHANDLE Handle) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ObOpenObjectByPointer");
  if (Object == nullptr || Handle == nullptr) return STATUS_INVALID_PARAMETER;
  if (ObjectType != nullptr && oxk::TypeOfObject(Object) != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  *Handle = oxk::InsertHandle(Object, DesiredAccess);
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                KPROCESSOR_MODE AccessMode) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObjectByPointer");
  if (ObjectType != nullptr && oxk::TypeOfObject(Object) != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  oxk::ReferenceObject(Object);
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "PsLookupProcessByProcessId");
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ProcessRecord* record = oxk::ProcessOfIdLocked(reinterpret_cast<ULONG_PTR>(ProcessId));
  if (record == nullptr || !oxk::ReferenceObjectUnlessZero(record->object)) return STATUS_INVALID_CID;
  *Process = record->object;
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS PsLookupThreadByThreadId(HANDLE ThreadId, PETHREAD* Thread) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "PsLookupThreadByThreadId");
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ThreadRecord* record = oxk::ThreadOfIdLocked(reinterpret_cast<ULONG_PTR>(ThreadId));
  if (record == nullptr || !oxk::ReferenceObjectUnlessZero(record->object)) return STATUS_INVALID_CID;
  *Thread = reinterpret_cast<PETHREAD>(record->object);
  return STATUS_SUCCESS;
}

NTKERNELAPI HANDLE PsGetProcessId(PEPROCESS Process) { return Process->UniqueProcessId; }

NTKERNELAPI HANDLE PsGetThreadId(PETHREAD Thread) { return Thread->Tcb.UniqueThread; }

NTKERNELAPI PEPROCESS PsGetThreadProcess(PETHREAD Thread) {
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return Thread->Tcb.Process;
}

NTKERNELAPI HANDLE PsGetThreadProcessId(PETHREAD Thread) { return PsGetThreadProcess(Thread)->UniqueProcessId; }

NTKERNELAPI LONGLONG PsGetProcessCreateTimeQuadPart(PEPROCESS Process) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(Process);
  return record != nullptr ? record->createTime : 0;
}

NTKERNELAPI HANDLE PsGetProcessInheritedFromUniqueProcessId(PEPROCESS Process) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(Process);
  return reinterpret_cast<HANDLE>(record != nullptr ? record->parentPid : 0);
}

NTKERNELAPI ULONG PsGetProcessSessionId(PEPROCESS Process) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(Process);
  return record != nullptr ? record->sessionId : 0;
}

NTKERNELAPI NTSTATUS PsGetProcessExitStatus(PEPROCESS Process) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(Process);
  return record != nullptr ? record->exitStatus : STATUS_PENDING;
}

NTKERNELAPI PVOID PsGetProcessSectionBaseAddress(PEPROCESS Process) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(Process);
  return record != nullptr ? record->sectionBase : nullptr;
}

NTKERNELAPI PCHAR PsGetProcessImageFileName(PEPROCESS Process) {
  static char empty[1] = {0};
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(Process);
  return record != nullptr ? record->shortName : empty;
}

NTKERNELAPI BOOLEAN PsIsThreadTerminating(PETHREAD Thread) {
  std::lock_guard<std::mutex> guard(oxk::DispatcherLock());
  return Thread->Tcb.ExitStatus != STATUS_PENDING ? TRUE : FALSE;
}

NTKERNELAPI PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS Process) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "PsReferencePrimaryToken");
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(Process);
  if (record == nullptr || record->token == nullptr) return nullptr;
  oxk::ReferenceObject(record->token);
  return record->token;
}

NTKERNELAPI void PsDereferencePrimaryToken(PACCESS_TOKEN PrimaryToken) { oxk::DereferenceObject(PrimaryToken); }

NTKERNELAPI PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD Thread, PBOOLEAN CopyOnOpen, PBOOLEAN EffectiveOnly,
                                                        PSECURITY_IMPERSONATION_LEVEL ImpersonationLevel) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "PsReferenceImpersonationToken");
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::ThreadRecord* record = oxk::ThreadOfObjectLocked(Thread);
  if (record == nullptr || record->impersonation == nullptr) return nullptr;
  oxk::ReferenceObject(record->impersonation);
  *CopyOnOpen = FALSE;
  *EffectiveOnly = FALSE;
  *ImpersonationLevel = record->impersonationLevel;
  return record->impersonation;
}

NTKERNELAPI void PsDereferenceImpersonationToken(PACCESS_TOKEN ImpersonationToken) {
  if (ImpersonationToken != nullptr) oxk::DereferenceObject(ImpersonationToken);
}

NTKERNELAPI NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                               PVOID ProcessInformation, ULONG ProcessInformationLength,
                                               PULONG ReturnLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationProcess");
  ACCESS_MASK needed = PROCESS_QUERY_INFORMATION;
  if (ProcessInformationClass == ProcessSessionInformation || ProcessInformationClass == ProcessSubsystemInformation ||
      ProcessInformationClass == ProcessImageFileName) {
    needed |= PROCESS_QUERY_LIMITED_INFORMATION;
  }
  PVOID object = nullptr;
  NTSTATUS status = oxk::ReferenceHandle(ProcessHandle, *PsProcessType, needed, &object);
  if (!NT_SUCCESS(status)) return status;
  auto* process = static_cast<PEPROCESS>(object);

  oxk::ProcessRecord snapshot;
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(oxk::gLock);
    if (oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(process)) {
      known = true;
      snapshot.pid = record->pid;
      snapshot.parentPid = record->parentPid;
      snapshot.sessionId = record->sessionId;
      snapshot.subsystem = record->subsystem;
      snapshot.imagePath = record->imagePath;
      snapshot.exitStatus = record->exitStatus;
      snapshot.exited = record->exited;
      snapshot.peb = record->peb;
    }
  }
  oxk::DereferenceObject(object);
  if (!known) return STATUS_INVALID_HANDLE;

  PROCESS_BASIC_INFORMATION basic = {};
  basic.ExitStatus = snapshot.exitStatus;
  basic.PebBaseAddress = static_cast<PPEB>(snapshot.peb);
  basic.AffinityMask = 1;
  basic.BasePriority = 8;
  basic.UniqueProcessId = snapshot.pid;
  basic.InheritedFromUniqueProcessId = snapshot.parentPid;
  switch (ProcessInformationClass) {
    case ProcessBasicInformation: {
      if (ProcessInformationLength == sizeof(PROCESS_EXTENDED_BASIC_INFORMATION)) {
        auto* extended = static_cast<PPROCESS_EXTENDED_BASIC_INFORMATION>(ProcessInformation);
        if (extended->Size != sizeof(PROCESS_EXTENDED_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
        PROCESS_EXTENDED_BASIC_INFORMATION answer = {};
        answer.Size = sizeof(answer);
        answer.BasicInfo = basic;
        if (snapshot.subsystem == oxm::Subsystem::Linux) answer.Flags |= PROCESS_EXTENDED_FLAG_SUBSYSTEM;
        if (snapshot.exited) answer.Flags |= PROCESS_EXTENDED_FLAG_DELETING;
        return oxk::Answer(answer, ProcessInformation, ProcessInformationLength, ReturnLength);
      }
      return oxk::Answer(basic, ProcessInformation, ProcessInformationLength, ReturnLength);
    }
    case ProcessSessionInformation:
      return oxk::Answer(snapshot.sessionId, ProcessInformation, ProcessInformationLength, ReturnLength);
    case ProcessSubsystemInformation: {
      ULONG type = snapshot.subsystem == oxm::Subsystem::Linux ? SubsystemInformationTypeWSL : SubsystemInformationTypeWin32;
      return oxk::Answer(type, ProcessInformation, ProcessInformationLength, ReturnLength);
    }
    case ProcessImageFileName: {
      ULONG bytes = static_cast<ULONG>(snapshot.imagePath.size() * sizeof(WCHAR));
      ULONG size = sizeof(UNICODE_STRING) + bytes + sizeof(WCHAR);
      if (ReturnLength != nullptr) *ReturnLength = size;
      if (ProcessInformationLength < size) return STATUS_INFO_LENGTH_MISMATCH;
      auto* name = static_cast<PUNICODE_STRING>(ProcessInformation);
      auto* text = reinterpret_cast<PWCH>(name + 1);
      std::memcpy(text, snapshot.imagePath.data(), bytes);
      text[bytes / sizeof(WCHAR)] = 0;
      name->Length = static_cast<USHORT>(bytes);
      name->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
      name->Buffer = text;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

NTKERNELAPI NTSTATUS ZwQueryInformationThread(HANDLE ThreadHandle, THREADINFOCLASS ThreadInformationClass,
                                              PVOID ThreadInformation, ULONG ThreadInformationLength,
                                              PULONG ReturnLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationThread");
  if (ThreadInformationClass != ThreadQuerySetWin32StartAddress) return STATUS_INVALID_INFO_CLASS;
  PVOID object = nullptr;
  NTSTATUS status = oxk::ReferenceHandle(ThreadHandle, *PsThreadType,
                                         THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION, &object);
  if (!NT_SUCCESS(status)) return status;
  ULONG64 address = 0;
  {
    std::lock_guard<std::mutex> guard(oxk::gLock);
    if (oxk::ThreadRecord* record = oxk::ThreadOfObjectLocked(static_cast<PETHREAD>(object))) {
      address = record->win32StartAddress;
    }
  }
  oxk::DereferenceObject(object);
  return oxk::Answer(address, ThreadInformation, ThreadInformationLength, ReturnLength);
}

NTKERNELAPI NTSTATUS ZwTerminateProcess(HANDLE ProcessHandle, NTSTATUS ExitStatus) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwTerminateProcess");
  PVOID object = nullptr;
  NTSTATUS status = oxk::ReferenceHandle(ProcessHandle == nullptr ? NtCurrentProcess() : ProcessHandle,
                                         *PsProcessType, PROCESS_TERMINATE, &object);
  if (!NT_SUCCESS(status)) return status;
  ULONG_PTR pid = 0;
  bool running = false;
  {
    std::lock_guard<std::mutex> guard(oxk::gLock);
    oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(static_cast<PEPROCESS>(object));
    if (record != nullptr && !record->exited) {
      if (record->creating) {
        record->terminateRequested = true;
        record->terminateStatus = ExitStatus;
      } else {
        running = true;
        pid = record->pid;
      }
    }
  }
  oxk::DereferenceObject(object);
  if (running) oxm::ExitProcess(pid, ExitStatus);
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "PsSetCreateProcessNotifyRoutine");
  PVOID routine = reinterpret_cast<PVOID>(NotifyRoutine);
  if (Remove) {
    return oxk::RemoveRoutine(oxk::gProcessRoutines, routine,
                              [](oxk::RoutineKind kind) { return kind == oxk::RoutineKind::ProcessLegacy; })
               ? STATUS_SUCCESS
               : STATUS_INVALID_PARAMETER;
  }
  return oxk::AddRoutine(oxk::gProcessRoutines, oxk::RoutineKind::ProcessLegacy, routine, STATUS_INVALID_PARAMETER);
}

NTKERNELAPI NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "PsSetCreateProcessNotifyRoutineEx");
  PVOID routine = reinterpret_cast<PVOID>(NotifyRoutine);
  if (Remove) {
    return oxk::RemoveRoutine(oxk::gProcessRoutines, routine,
                              [](oxk::RoutineKind kind) { return kind == oxk::RoutineKind::ProcessEx; })
               ? STATUS_SUCCESS
               : STATUS_INVALID_PARAMETER;
  }
  return oxk::AddRoutine(oxk::gProcessRoutines, oxk::RoutineKind::ProcessEx, routine, STATUS_INVALID_PARAMETER);
}

NTKERNELAPI NTSTATUS PsSetCreateProcessNotifyRoutineEx2(PSCREATEPROCESSNOTIFYTYPE NotifyType, PVOID NotifyInformation,
                                                        BOOLEAN Remove) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "PsSetCreateProcessNotifyRoutineEx2");
  if (NotifyType != PsCreateProcessNotifySubsystems) return STATUS_INVALID_PARAMETER;
  if (Remove) {
    return oxk::RemoveRoutine(oxk::gProcessRoutines, NotifyInformation,
                              [](oxk::RoutineKind kind) { return kind == oxk::RoutineKind::ProcessEx2; })
               ? STATUS_SUCCESS
               : STATUS_INVALID_PARAMETER;
  }
  return oxk::AddRoutine(oxk::gProcessRoutines, oxk::RoutineKind::ProcessEx2, NotifyInformation,
                         STATUS_INVALID_PARAMETER);
}

NTKERNELAPI NTSTATUS PsSetCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE NotifyRoutine) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "PsSetCreateThreadNotifyRoutine");
  return oxk::AddRoutine(oxk::gThreadRoutines, oxk::RoutineKind::ThreadLegacy, reinterpret_cast<PVOID>(NotifyRoutine),
                         STATUS_INSUFFICIENT_RESOURCES);
}

NTKERNELAPI NTSTATUS PsSetCreateThreadNotifyRoutineEx(PSCREATETHREADNOTIFYTYPE NotifyType, PVOID NotifyInformation) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "PsSetCreateThreadNotifyRoutineEx");
  oxk::RoutineKind kind;
  if (NotifyType == PsCreateThreadNotifyNonSystem) {
    kind = oxk::RoutineKind::ThreadExNonSystem;
  } else if (NotifyType == PsCreateThreadNotifySubsystems) {
    kind = oxk::RoutineKind::ThreadExSubsystems;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  return oxk::AddRoutine(oxk::gThreadRoutines, kind, NotifyInformation, STATUS_INSUFFICIENT_RESOURCES);
}

NTKERNELAPI NTSTATUS PsRemoveCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE NotifyRoutine) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "PsRemoveCreateThreadNotifyRoutine");
  return oxk::RemoveRoutine(oxk::gThreadRoutines, reinterpret_cast<PVOID>(NotifyRoutine),
                            [](oxk::RoutineKind) { return true; })
             ? STATUS_SUCCESS
             : STATUS_PROCEDURE_NOT_FOUND;
}
