// Machine control of processes, threads and tokens: create, change and end them so that the
// kernel's notifications fire, run code as one of their threads, make their user memory fault,
// and list them.
//
// Every operation that creates, changes or ends something runs on the calling host thread, which
// plays the thread the kernel would run it on (the creating thread, the new thread, the exiting
// thread) for the time of the notifications. Operations on different processes may run
// concurrently. The system process (id 4) exists from boot and never exits.
#pragma once

#include <oxkrnl/process.h>
#include <oxkrnl/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace oxm {

constexpr ULONG_PTR kSystemProcessId = 4;

struct TokenPrivilege {
  uint64_t luid = 0;  // the privilege's locally unique id (LowPart, HighPart)
  ULONG attributes = 0;
};

// What a primary or impersonation token holds. SIDs are written "S-1-5-21-...".
struct TokenSpec {
  std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  std::vector<std::string> groups;
  std::string owner;  // empty: the user
  std::vector<TokenPrivilege> privileges = {{23, 3}, {19, 0}};
  uint64_t authenticationId = 0x3E7;  // the logon session (LUID)
  ULONG integrityLevel = 0x2000;      // the mandatory label's relative id (medium)
  ULONG sessionId = 1;
  // Queries of these classes fail with STATUS_UNSUCCESSFUL, as a damaged token's would.
  std::vector<TOKEN_INFORMATION_CLASS> failingQueries;
};

// The machine's system token: S-1-5-18, system integrity, the system logon session, session 0.
TokenSpec SystemToken();

enum class Subsystem { Win32, Linux };

struct ProcessSpec {
  ULONG_PTR pid = 0;        // 0: the next free id; an id in use fails with STATUS_OBJECT_NAME_COLLISION
  ULONG_PTR parentPid = 0;  // the inherited-from process; 0: the creating thread's process
  ULONG_PTR creatorTid = 0;  // the creating thread; 0: the calling host thread as it is now
  // The image's full kernel path (\Device\HarddiskVolume2\Windows\notepad.exe). The short name
  // of PsGetProcessImageFileName is its last component, cut to 14 characters.
  std::u16string imagePath;
  std::u16string commandLine;
  std::u16string currentDirectory;
  ULONG sessionId = 1;
  TokenSpec token;
  Subsystem subsystem = Subsystem::Win32;
  LONGLONG createTime = 0;  // system time; 0: now
  // The create notification's facts: whether the image name is the one used to open the file, and
  // whether there is an image file object.
  bool fileOpenNameAvailable = true;
  bool imageFileObject = true;
  // Strings of the process parameters stored as offsets from the block (not yet normalized).
  bool unnormalizedParameters = false;
  // The first thread, made with the process; 0 makes a process without threads.
  bool initialThread = true;
  ULONG_PTR initialThreadId = 0;
  uint64_t startAddress = 0x00007FF6'12340000ULL;
  uint64_t win32StartAddress = 0x00007FF6'12341000ULL;
  // Called once the process object exists and is found by id, before any notification.
  std::function<void(PEPROCESS process)> beforeNotify;
};

struct ProcessResult {
  ULONG_PTR pid = 0;
  ULONG_PTR initialTid = 0;
  // STATUS_SUCCESS, or the status a notify routine refused the creation with (the process has
  // then exited).
  NTSTATUS status = STATUS_SUCCESS;
};

// Creates and starts a process: its object, token, user memory and first thread; the process
// create notifications (on the creating thread), then the first thread's notifications. A
// malformed ProcessSpec (unknown creator or parent, id in use or not a multiple of 4) gives its status
// in result.status with nothing created.
ProcessResult CreateProcess(const ProcessSpec& setup);
// Ends the process: every thread's exit notification (newest first, each on its own thread),
// then the process exit notifications on its last thread (or the calling host thread if it has
// none). The id stays in use until the object's last reference is gone. STATUS_INVALID_CID for an
// unknown or already ended process.
NTSTATUS ExitProcess(ULONG_PTR pid, NTSTATUS exitStatus = STATUS_SUCCESS);

struct ThreadSpec {
  ULONG_PTR pid = 0;
  ULONG_PTR tid = 0;         // 0: the next free id
  ULONG_PTR creatorTid = 0;  // 0: the calling host thread as it is now
  uint64_t startAddress = 0x00007FFB'00010000ULL;
  uint64_t win32StartAddress = 0x00007FFB'00011000ULL;
  LONGLONG createTime = 0;  // 0: now
};
// Creates a thread in a running process and sends its create notifications. Returns the status
// (STATUS_INVALID_CID for an unknown or ended process) and the id in *tid.
NTSTATUS CreateThread(const ThreadSpec& setup, ULONG_PTR* tid);
// Ends a thread other than a process's last (use ExitProcess for that), with its exit
// notifications on the thread itself.
NTSTATUS ExitThread(ULONG_PTR tid, NTSTATUS exitStatus = STATUS_SUCCESS);

// Gives the process a new primary token. The old one is released; once nothing references it,
// its address is handed to the next token created, as the kernel's pool reuses freed blocks.
NTSTATUS ReplacePrimaryToken(ULONG_PTR pid, const TokenSpec& token);
// The process's current primary token (not referenced), or null.
PACCESS_TOKEN PrimaryToken(ULONG_PTR pid);
// Starts (token given) or ends (null) impersonation by the thread.
NTSTATUS SetImpersonationToken(ULONG_PTR tid, const TokenSpec* token,
                               SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation);

// Runs fn on the calling host thread as the simulated thread tid (PsGetCurrentThread and
// PsGetCurrentProcess report it, user memory is that process's), then restores who the host
// thread was. STATUS_INVALID_CID for an unknown or ended thread (fn is not called).
NTSTATUS RunAsThread(ULONG_PTR tid, const std::function<void()>& fn);

// User memory of a process, for provoking faults.
enum class UserRegion {
  Peb,                // the process environment block
  Parameters,         // the process parameters block
  CommandLine,        // the command line's text
  CurrentDirectory,   // the current directory's text
};
// Address and size of the region (null, 0 when the process has none).
std::pair<void*, size_t> UserRegionOf(ULONG_PTR pid, UserRegion region);
// From now on every read of [address, address + length) of the process's user memory faults.
NTSTATUS MakeUserMemoryFault(ULONG_PTR pid, const void* address, size_t length);
// Stores value at address in the process's user memory, as a thread of the process would (for
// example a parameters pointer that leads outside user memory). The range must be user memory.
NTSTATUS WriteUserMemory(ULONG_PTR pid, void* address, const void* value, size_t length);
// Called before every read of user memory by kernel code, with the range about to be read; may
// change user memory, as a racing user thread would. Null removes it.
void SetUserMemoryReadHook(std::function<void(ULONG_PTR pid, const void* address, size_t length)> hook);

struct ThreadInfo {
  ULONG_PTR tid = 0;
  ULONG_PTR pid = 0;
  uint64_t startAddress = 0;
  uint64_t win32StartAddress = 0;
  LONGLONG createTime = 0;
  bool impersonating = false;
};

struct ProcessInfo {
  ULONG_PTR pid = 0;
  ULONG_PTR parentPid = 0;   // inherited-from
  ULONG_PTR creatorPid = 0;  // the creating thread's process
  ULONG sessionId = 0;
  Subsystem subsystem = Subsystem::Win32;
  std::u16string imagePath;
  std::u16string commandLine;
  std::u16string currentDirectory;
  LONGLONG createTime = 0;
  bool exited = false;
  NTSTATUS exitStatus = STATUS_PENDING;
  std::vector<ThreadInfo> threads;  // live threads, oldest first
};

// Processes whose ids are in use, running or exited but still referenced, by id.
std::vector<ProcessInfo> Processes();
// Number of registered process and thread notify routines (all forms).
size_t ProcessNotifyRoutineCount();
size_t ThreadNotifyRoutineCount();

}  // namespace oxm
