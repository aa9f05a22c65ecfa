// The system's process list as ZwQuerySystemInformation reports it: the idle process, then every
// running process in creation order with its live threads.
#include <oxkrnl/process.h>

#include <algorithm>
#include <cstring>

#include "process/process_room.h"

namespace oxk {
namespace {

struct ListedThread {
  ULONG_PTR tid;
  uint64_t start;
  uint64_t win32Start;
  LONGLONG createTime;
};

struct ListedProcess {
  uint64_t sequence;
  ULONG_PTR pid;
  ULONG_PTR parentPid;
  ULONG sessionId;
  LONGLONG createTime;
  std::u16string name;
  std::vector<ListedThread> threads;
};

size_t Align8(size_t value) { return (value + 7) & ~size_t{7}; }

}  // namespace

NTSTATUS QueryProcessList(ULONG informationClass, PVOID buffer, ULONG length, PULONG returnLength) {
  const bool extended = informationClass == SystemExtendedProcessInformation;
  const size_t threadSize = extended ? sizeof(SYSTEM_EXTENDED_THREAD_INFORMATION) : sizeof(SYSTEM_THREAD_INFORMATION);

  std::vector<ListedProcess> processes;
  processes.push_back(ListedProcess{0, 0, 0, 0, 0, u"", {}});  // the idle process
  {
    std::lock_guard<std::mutex> guard(RoomLock());
    // Every process whose id is in use and that still runs.
    ForEachProcessLocked(
        [](ProcessRecord* record, void* context) {
          if (record->exited) return;
          auto* list = static_cast<std::vector<ListedProcess>*>(context);
          ListedProcess listed{record->sequence + 1, record->pid, record->parentPid, record->sessionId,
                               record->createTime, {}, {}};
          const std::u16string& path = record->imagePath;
          size_t slash = path.find_last_of(u"\\/");
          listed.name = slash == std::u16string::npos ? path : path.substr(slash + 1);
          if (record->pid == 4) listed.name = u"System";
          for (const ThreadRecord* thread : record->threads) {
            listed.threads.push_back({thread->tid, thread->startAddress, thread->win32StartAddress, thread->createTime});
          }
          list->push_back(std::move(listed));
        },
        &processes);
  }
  std::sort(processes.begin(), processes.end(),
            [](const ListedProcess& a, const ListedProcess& b) { return a.sequence < b.sequence; });

  size_t needed = 0;
  for (const ListedProcess& process : processes) {
    needed += Align8(sizeof(SYSTEM_PROCESS_INFORMATION) + process.threads.size() * threadSize +
                     (process.name.size() + 1) * sizeof(char16_t));
  }
  if (returnLength != nullptr) *returnLength = static_cast<ULONG>(needed);
  if (buffer == nullptr || length < needed) return STATUS_INFO_LENGTH_MISMATCH;

  auto* bytes = static_cast<uint8_t*>(buffer);
  std::memset(bytes, 0, needed);
  size_t offset = 0;
  for (size_t i = 0; i < processes.size(); ++i) {
    const ListedProcess& process = processes[i];
    const size_t entrySize = Align8(sizeof(SYSTEM_PROCESS_INFORMATION) + process.threads.size() * threadSize +
                                    (process.name.size() + 1) * sizeof(char16_t));
    auto* entry = reinterpret_cast<PSYSTEM_PROCESS_INFORMATION>(bytes + offset);
    entry->NextEntryOffset = i + 1 < processes.size() ? static_cast<ULONG>(entrySize) : 0;
    entry->NumberOfThreads = static_cast<ULONG>(process.threads.size());
    entry->CreateTime.QuadPart = process.createTime;
    entry->BasePriority = 8;
    entry->UniqueProcessId = reinterpret_cast<HANDLE>(process.pid);
    entry->InheritedFromUniqueProcessId = reinterpret_cast<HANDLE>(process.parentPid);
    entry->SessionId = process.sessionId;
    uint8_t* at = bytes + offset + sizeof(SYSTEM_PROCESS_INFORMATION);
    for (const ListedThread& thread : process.threads) {
      SYSTEM_EXTENDED_THREAD_INFORMATION info = {};
      info.ThreadInfo.CreateTime.QuadPart = thread.createTime;
      info.ThreadInfo.StartAddress = reinterpret_cast<PVOID>(thread.start);
      info.ThreadInfo.ClientId.UniqueProcess = reinterpret_cast<HANDLE>(process.pid);
      info.ThreadInfo.ClientId.UniqueThread = reinterpret_cast<HANDLE>(thread.tid);
      info.ThreadInfo.Priority = 8;
      info.ThreadInfo.BasePriority = 8;
      info.Win32StartAddress = reinterpret_cast<PVOID>(thread.win32Start);
      std::memcpy(at, &info, threadSize);
      at += threadSize;
    }
    auto* name = reinterpret_cast<char16_t*>(at);
    std::memcpy(name, process.name.data(), process.name.size() * sizeof(char16_t));
    entry->ImageName.Length = static_cast<USHORT>(process.name.size() * sizeof(char16_t));
    entry->ImageName.MaximumLength = static_cast<USHORT>(entry->ImageName.Length + sizeof(char16_t));
    entry->ImageName.Buffer = process.name.empty() ? nullptr : reinterpret_cast<PWCH>(name);
    offset += entrySize;
  }
  return STATUS_SUCCESS;
}

}  // namespace oxk
