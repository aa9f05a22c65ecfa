// Machine control of processes and threads: creating, changing and ending them, so that the
// kernel's notify routines fire as they would on a real machine, and listing them.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_process.h>
#include <oxkrnl/memory.h>
#include <oxkrnl/system.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/object.h"
#include "core/verifier.h"
#include "dispatcher/dispatcher_room.h"
#include "process/process_room.h"

namespace oxm {

ProcessResult CreateProcess(const ProcessSpec& setup) {
  ProcessResult result;
  PKTHREAD creator = nullptr;
  if (setup.creatorTid != 0) {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    oxk::ThreadRecord* record = oxk::ThreadOfIdLocked(setup.creatorTid);
    if (record == nullptr || record->exited) {
      result.status = STATUS_INVALID_CID;
      return result;
    }
    creator = record->object;
  } else {
    creator = oxk::CurrentThreadObject();
  }
  const ULONG_PTR creatorPid = reinterpret_cast<ULONG_PTR>(PsGetThreadProcessId(reinterpret_cast<PETHREAD>(creator)));
  const ULONG_PTR parentPid = setup.parentPid != 0 ? setup.parentPid : creatorPid;
  const bool win32 = setup.subsystem == Subsystem::Win32;

  PEPROCESS process = oxk::NewProcessObject(0);
  PKTHREAD initial = setup.initialThread ? oxk::NewThreadObject(process, 0) : nullptr;
  if (initial != nullptr) oxk::ReferenceObject(process);  // held by the thread
  auto record = std::make_unique<oxk::ProcessRecord>();
  record->object = process;
  record->parentPid = parentPid;
  record->creatorPid = creatorPid;
  record->sessionId = setup.sessionId;
  record->subsystem = setup.subsystem;
  record->imagePath = setup.imagePath;
  record->commandLine = setup.commandLine;
  record->currentDirectory = setup.currentDirectory;
  record->createTime = setup.createTime != 0 ? setup.createTime : oxk::Now();
  record->token = oxk::CreateToken(setup.token, TokenPrimary, SecurityAnonymous);
  if (win32) {
    oxk::SetShortName(record.get());
    // Any non-null value: the image's section is mapped somewhere in the process.
    record->sectionBase = reinterpret_cast<PVOID>(0x00007FF6'00000000ULL);
    if (setup.imageFileObject) record->imageFile = static_cast<PFILE_OBJECT>(oxk::CreateObject(oxk::FileObjectType(), 16, false));
    oxk::BuildUserMemory(record.get(), setup.unnormalizedParameters);
  }
  record->creating = true;

  oxk::ThreadRecord* thread = nullptr;
  NTSTATUS status;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    oxk::ProcessRecord* parent = oxk::ProcessOfIdLocked(parentPid);
    ULONG_PTR pid = 0;
    ULONG_PTR tid = 0;
    status = parent == nullptr || parent->exited ? STATUS_INVALID_CID : oxk::AllocateIdLocked(setup.pid, &pid);
    if (NT_SUCCESS(status) && initial != nullptr) {
      status = setup.initialThreadId == pid ? STATUS_OBJECT_NAME_COLLISION : oxk::AllocateIdLocked(setup.initialThreadId, &tid);
    }
    if (NT_SUCCESS(status)) {
      process->UniqueProcessId = reinterpret_cast<HANDLE>(pid);
      record->pid = pid;
      oxk::ProcessRecord* raw = record.get();
      oxk::InsertProcessLocked(std::move(record));
      if (initial != nullptr) {
        thread = oxk::InsertThreadLocked(raw, initial, tid, setup.startAddress, setup.win32StartAddress,
                                         raw->createTime);
      }
    }
  }
  if (!NT_SUCCESS(status)) {
    // Nothing was published: the objects go with their references.
    if (record->token != nullptr) oxk::DereferenceObject(record->token);
    if (record->imageFile != nullptr) oxk::DereferenceObject(record->imageFile);
    record.reset();
    if (initial != nullptr) {
      oxk::DereferenceObject(initial);
      oxk::DereferenceObject(process);
    }
    oxk::DereferenceObject(process);
    result.status = status;
    return result;
  }
  oxk::ProcessRecord* published;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    published = oxk::ProcessOfObjectLocked(process);
  }
  result.pid = published->pid;
  result.initialTid = thread != nullptr ? thread->tid : 0;
  if (setup.beforeNotify) setup.beforeNotify(process);

  UNICODE_STRING image = {};
  UNICODE_STRING commandLine = {};
  std::u16string imageText = published->imagePath;
  std::u16string lineText = published->commandLine;
  image = {static_cast<USHORT>(imageText.size() * 2), static_cast<USHORT>(imageText.size() * 2), imageText.data()};
  commandLine = {static_cast<USHORT>(lineText.size() * 2), static_cast<USHORT>(lineText.size() * 2), lineText.data()};
  PS_CREATE_NOTIFY_INFO info = {};
  info.Size = sizeof(info);
  const ULONG build = oxk::BuildNumber();
  if (win32) {
    info.FileOpenNameAvailable = setup.fileOpenNameAvailable ? 1 : 0;
    info.FileObject = published->imageFile;
    info.ImageFileName = imageText.empty() ? nullptr : &image;
  } else if (build >= oxk::kBuildSubsystemFlagInSign) {
    info.IsSubsystemProcess = 1;
    if (build == oxk::kBuildSubsystemFlagInSign) info.Flags |= 0x80000000UL;
  }
  info.ParentProcessId = reinterpret_cast<HANDLE>(parentPid);
  info.CreatingThreadId.UniqueProcess = reinterpret_cast<HANDLE>(creatorPid);
  info.CreatingThreadId.UniqueThread = creator->UniqueThread;
  info.CommandLine = lineText.empty() ? nullptr : &commandLine;
  info.CreationStatus = STATUS_SUCCESS;
  {
    oxk::ThreadIdentity identity(creator);
    oxk::NotifyProcess(published, &info);
  }

  NTSTATUS refusal = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    published->creating = false;
    if (!NT_SUCCESS(info.CreationStatus)) refusal = info.CreationStatus;
    else if (published->terminateRequested) refusal = published->terminateStatus;
  }
  if (refusal != STATUS_SUCCESS) {
    // The process never starts: its first thread ends unannounced, then the process exits.
    oxk::FinishProcess(published, thread, refusal, false);
    result.status = refusal;
    return result;
  }
  if (thread != nullptr) oxk::NotifyThread(thread, creator, true);
  return result;
}

NTSTATUS ExitProcess(ULONG_PTR pid, NTSTATUS exitStatus) {
  oxk::ProcessRecord* record;
  std::vector<oxk::ThreadRecord*> threads;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    record = oxk::ProcessOfIdLocked(pid);
    if (record == nullptr || record->exited || record->creating || record->object == oxk::SystemProcess()) {
      return STATUS_INVALID_CID;
    }
    record->creating = true;  // no second exit, no new thread
    threads = record->threads;
    oxk::ReferenceObject(record->object);  // the record stays while this runs
  }
  PEPROCESS process = record->object;
  oxk::ThreadRecord* last = threads.empty() ? nullptr : threads.front();
  for (size_t i = threads.size(); i-- > 1;) oxk::EndThread(threads[i], exitStatus);
  oxk::FinishProcess(record, last, exitStatus, true);
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    record->creating = false;
  }
  oxk::DereferenceObject(process);
  return STATUS_SUCCESS;
}

NTSTATUS CreateThread(const ThreadSpec& setup, ULONG_PTR* tid) {
  PKTHREAD creator = nullptr;
  if (setup.creatorTid != 0) {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    oxk::ThreadRecord* record = oxk::ThreadOfIdLocked(setup.creatorTid);
    if (record == nullptr || record->exited) return STATUS_INVALID_CID;
    creator = record->object;
  } else {
    creator = oxk::CurrentThreadObject();
  }
  PEPROCESS process = nullptr;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    oxk::ProcessRecord* record = oxk::ProcessOfIdLocked(setup.pid);
    if (record == nullptr || record->exited || record->creating) return STATUS_INVALID_CID;
    process = record->object;
    oxk::ReferenceObject(process);
  }
  PKTHREAD object = oxk::NewThreadObject(process, 0);
  oxk::ThreadRecord* thread = nullptr;
  NTSTATUS status;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    oxk::ProcessRecord* record = oxk::ProcessOfObjectLocked(process);
    ULONG_PTR id = 0;
    status = record->exited || record->creating ? STATUS_INVALID_CID : oxk::AllocateIdLocked(setup.tid, &id);
    if (NT_SUCCESS(status)) {
      thread = oxk::InsertThreadLocked(record, object, id, setup.startAddress, setup.win32StartAddress,
                                       setup.createTime != 0 ? setup.createTime : oxk::Now());
    }
  }
  if (!NT_SUCCESS(status)) {
    oxk::DereferenceObject(object);
    oxk::DereferenceObject(process);
    return status;
  }
  if (tid != nullptr) *tid = thread->tid;
  oxk::NotifyThread(thread, creator, true);
  return STATUS_SUCCESS;
}

NTSTATUS ExitThread(ULONG_PTR tid, NTSTATUS exitStatus) {
  oxk::ThreadRecord* thread;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    thread = oxk::ThreadOfIdLocked(tid);
    if (thread == nullptr || thread->exited || thread->process->creating) return STATUS_INVALID_CID;
    if (thread->process->threads.size() == 1) return STATUS_INVALID_PARAMETER;  // end the process instead
    thread->exited = true;
  }
  oxk::EndThread(thread, exitStatus);
  return STATUS_SUCCESS;
}

NTSTATUS ReplacePrimaryToken(ULONG_PTR pid, const TokenSpec& token) {
  PACCESS_TOKEN fresh = oxk::CreateToken(token, TokenPrimary, SecurityAnonymous);
  PACCESS_TOKEN old = nullptr;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    oxk::ProcessRecord* record = oxk::ProcessOfIdLocked(pid);
    if (record != nullptr && !record->exited) {
      old = record->token;
      record->token = fresh;
      fresh = nullptr;
    }
  }
  if (fresh != nullptr) {
    oxk::DereferenceObject(fresh);
    return STATUS_INVALID_CID;
  }
  if (old != nullptr) oxk::DereferenceObject(old);
  return STATUS_SUCCESS;
}

PACCESS_TOKEN PrimaryToken(ULONG_PTR pid) {
  std::lock_guard<std::mutex> guard(oxk::RoomLock());
  oxk::ProcessRecord* record = oxk::ProcessOfIdLocked(pid);
  return record != nullptr ? record->token : nullptr;
}

NTSTATUS SetImpersonationToken(ULONG_PTR tid, const TokenSpec* token, SECURITY_IMPERSONATION_LEVEL level) {
  PACCESS_TOKEN fresh = token != nullptr ? oxk::CreateToken(*token, TokenImpersonation, level) : nullptr;
  PACCESS_TOKEN old = nullptr;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    oxk::ThreadRecord* record = oxk::ThreadOfIdLocked(tid);
    if (record != nullptr && !record->exited) {
      found = true;
      old = record->impersonation;
      record->impersonation = fresh;
      record->impersonationLevel = level;
    }
  }
  if (!found) {
    if (fresh != nullptr) oxk::DereferenceObject(fresh);
    return STATUS_INVALID_CID;
  }
  if (old != nullptr) oxk::DereferenceObject(old);
  return STATUS_SUCCESS;
}

NTSTATUS RunAsThread(ULONG_PTR tid, const std::function<void()>& fn) {
  PKTHREAD object;
  {
    std::lock_guard<std::mutex> guard(oxk::RoomLock());
    oxk::ThreadRecord* record = oxk::ThreadOfIdLocked(tid);
    if (record == nullptr || record->exited) return STATUS_INVALID_CID;
    object = record->object;
    oxk::ReferenceObject(object);
  }
  {
    oxk::ThreadIdentity identity(object);
    fn();
  }
  oxk::DereferenceObject(object);
  return STATUS_SUCCESS;
}

std::vector<ProcessInfo> Processes() {
  std::vector<std::pair<uint64_t, ProcessInfo>> ordered;
  std::lock_guard<std::mutex> guard(oxk::RoomLock());
  oxk::ForEachProcessLocked([](oxk::ProcessRecord* record, void* context) {
    auto& ordered = *static_cast<std::vector<std::pair<uint64_t, ProcessInfo>>*>(context);
    ProcessInfo info;
    info.pid = record->pid;
    info.parentPid = record->parentPid;
    info.creatorPid = record->creatorPid;
    info.sessionId = record->sessionId;
    info.subsystem = record->subsystem;
    info.imagePath = record->imagePath;
    info.commandLine = record->commandLine;
    info.currentDirectory = record->currentDirectory;
    info.createTime = record->createTime;
    info.exited = record->exited;
    info.exitStatus = record->exitStatus;
    for (const oxk::ThreadRecord* thread : record->threads) {
      ThreadInfo t;
      t.tid = thread->tid;
      t.pid = record->pid;
      t.startAddress = thread->startAddress;
      t.win32StartAddress = thread->win32StartAddress;
      t.createTime = thread->createTime;
      t.impersonating = thread->impersonation != nullptr;
      info.threads.push_back(t);
    }
    ordered.emplace_back(record->sequence, std::move(info));
  }, &ordered);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProcessInfo> result;
  for (auto& [sequence, info] : ordered) result.push_back(std::move(info));
  return result;
}

size_t ProcessNotifyRoutineCount() {
  std::lock_guard<std::mutex> guard(oxk::RoomLock());
  return oxk::NotifyRoutineCountLocked(true);
}

size_t ThreadNotifyRoutineCount() {
  std::lock_guard<std::mutex> guard(oxk::RoomLock());
  return oxk::NotifyRoutineCountLocked(false);
}

}  // namespace oxm
