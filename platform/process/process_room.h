// Internal to the emulated kernel: the processes room's shared state. Processes, threads and
// tokens are objects of the object manager; what the kernel knows about them besides their object
// bodies lives in records kept here, found by object or by id.
//
// One room lock guards every record, the id maps and the notify routine lists. It is a leaf:
// nothing that can call back into library code, drop an object reference or take the dispatcher
// lock runs while it is held.
#pragma once

#include <oxkrnl/machine_process.h>
#include <oxkrnl/process.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace oxk {

// ---------------------------------------------------------------------------------------------
// Tokens (tokens.cpp).

struct TokenData {
  std::vector<uint8_t> user;
  std::vector<std::vector<uint8_t>> groups;
  std::vector<uint8_t> owner;
  std::vector<oxm::TokenPrivilege> privileges;
  uint64_t authenticationId = 0;
  uint64_t tokenId = 0;
  ULONG integrityLevel = 0;
  ULONG sessionId = 0;
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  std::vector<TOKEN_INFORMATION_CLASS> failing;
};

// Makes a token object with one reference for the caller. A malformed SID in the TokenSpec stops the
// host with a message (it is a test's or scenario's mistake).
PACCESS_TOKEN CreateToken(const oxm::TokenSpec& setup, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level);
// The token's data, or null when Token is not a live token object.
const TokenData* TokenDataOf(PACCESS_TOKEN token);
// Binary SID from "S-1-...", false when malformed.
bool ParseSid(const std::string& text, std::vector<uint8_t>* sid);
// Counts the tokens naming each logon session (logon_sessions.cpp): a session terminates only
// once it was ended and its last token is gone.
void LogonSessionTokenCreated(uint64_t id);
void LogonSessionTokenDeleted(uint64_t id);
void TokensBoot();
void TokensShutdown();

// ---------------------------------------------------------------------------------------------
// Kernel objects (kernel_objects.cpp): the seam to the dispatcher's thread and process bodies.

// A process object (not signalled) with the id, one reference for the caller.
PEPROCESS NewProcessObject(ULONG_PTR pid);
// A thread object of the process with the id, one reference for the caller.
PKTHREAD NewThreadObject(PEPROCESS process, ULONG_PTR tid);
// Signals a thread or process object as ended, releasing its waiters.
void EndThreadObject(PKTHREAD thread, NTSTATUS status);
void EndProcessObject(PEPROCESS process);
// Makes the calling host thread act as thread until the guard goes.
class ThreadIdentity {
 public:
  explicit ThreadIdentity(PKTHREAD thread);
  ~ThreadIdentity();
  ThreadIdentity(const ThreadIdentity&) = delete;
  ThreadIdentity& operator=(const ThreadIdentity&) = delete;

 private:
  PKTHREAD previous_;
  PKTHREAD thread_;
  void* previousWait_;
};
// The image file objects of processes.
POBJECT_TYPE FileObjectType();

// ---------------------------------------------------------------------------------------------
// Records (processes.cpp).

struct ProcessRecord;

struct ThreadRecord {
  PKTHREAD object = nullptr;
  ULONG_PTR tid = 0;
  ProcessRecord* process = nullptr;
  uint64_t startAddress = 0;
  uint64_t win32StartAddress = 0;
  LONGLONG createTime = 0;
  bool exited = false;
  PACCESS_TOKEN impersonation = nullptr;  // referenced
  SECURITY_IMPERSONATION_LEVEL impersonationLevel = SecurityAnonymous;
};

// Host memory standing for one region of a process's user address space.
struct UserBlock {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

struct ProcessRecord {
  PEPROCESS object = nullptr;
  uint64_t sequence = 0;  // creation order
  ULONG_PTR pid = 0;
  ULONG_PTR parentPid = 0;
  ULONG_PTR creatorPid = 0;
  ULONG sessionId = 0;
  oxm::Subsystem subsystem = oxm::Subsystem::Win32;
  std::u16string imagePath;
  std::u16string commandLine;
  std::u16string currentDirectory;
  char shortName[16] = {};
  LONGLONG createTime = 0;
  PACCESS_TOKEN token = nullptr;      // referenced
  PFILE_OBJECT imageFile = nullptr;   // referenced, or null
  PVOID sectionBase = nullptr;
  NTSTATUS exitStatus = STATUS_PENDING;
  bool exited = false;
  bool creating = false;  // in its create notifications
  bool terminateRequested = false;
  NTSTATUS terminateStatus = STATUS_SUCCESS;
  std::vector<ThreadRecord*> threads;  // live threads, oldest first
  // User memory.
  std::vector<UserBlock> memory;
  std::vector<std::pair<uintptr_t, uintptr_t>> faults;  // [begin, end)
  void* peb = nullptr;
  void* parameters = nullptr;
  void* commandLineText = nullptr;
  size_t commandLineBytes = 0;
  void* directoryText = nullptr;
  size_t directoryBytes = 0;
};

std::mutex& RoomLock();
// Lookups, under the room lock.
ProcessRecord* ProcessOfObjectLocked(PEPROCESS process);
ProcessRecord* ProcessOfIdLocked(ULONG_PTR pid);
ThreadRecord* ThreadOfObjectLocked(PETHREAD thread);
ThreadRecord* ThreadOfIdLocked(ULONG_PTR tid);
// Calls visit for every process record, in no order, under the room lock.
void ForEachProcessLocked(void (*visit)(ProcessRecord* record, void* context), void* context);

// What the machine control (machine_processes.cpp) shares with the kernel routines
// (processes.cpp). The room lock is held where the name ends in Locked.
constexpr ULONG kBuildSubsystemFlagInSign = 14393;
// A free id for a process or thread: the requested one (a multiple of 4 not in use) or the next.
NTSTATUS AllocateIdLocked(ULONG_PTR requested, ULONG_PTR* id);
// Publishes a process record under its object and id, in creation order.
void InsertProcessLocked(std::unique_ptr<ProcessRecord> record);
size_t NotifyRoutineCountLocked(bool processes);
ThreadRecord* InsertThreadLocked(ProcessRecord* process, PKTHREAD object, ULONG_PTR tid, uint64_t start,
                                 uint64_t win32Start, LONGLONG createTime);
// The notify routines of a process creation (info) or exit (null), and of a thread's creation or
// exit. The room lock is not held.
void NotifyProcess(ProcessRecord* record, PPS_CREATE_NOTIFY_INFO info);
void NotifyThread(ThreadRecord* thread, PKTHREAD creator, bool create);
void EndThread(ThreadRecord* thread, NTSTATUS status);
void FinishProcess(ProcessRecord* record, ThreadRecord* last, NTSTATUS status, bool notifyLast);
void SetShortName(ProcessRecord* record);
LONGLONG Now();
ULONG BuildNumber();
// The process whose user memory the calling host thread sees: the innermost attached one, else its
// own thread's process.
PEPROCESS CurrentAddressSpace();

// User memory (user_memory.cpp).
void BuildUserMemory(ProcessRecord* record, bool unnormalized);
void UserMemoryBoot();
void UserMemoryShutdown();

// The process list of ZwQuerySystemInformation (process_list.cpp), under no lock.
NTSTATUS QueryProcessList(ULONG informationClass, PVOID buffer, ULONG length, PULONG returnLength);

}  // namespace oxk
