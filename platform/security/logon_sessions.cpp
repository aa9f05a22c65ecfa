// Logon sessions: the security support provider's session data and the report of a session's end.
//
// One room lock guards the sessions, the token counts, the routine list and the injected rules. It
// is a leaf: no driver routine and no hook runs while it is held. Termination reports run on the
// system delayed work queue, one work item per terminated session.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine.h>
#include <oxkrnl/machine_logon.h>
#include <oxkrnl/security.h>
#include <oxkrnl/threads.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/rooms.h"
#include "core/verifier.h"
#include "process/process_room.h"

namespace oxk {
namespace {

struct Session {
  oxm::LogonSessionSpec facts;
  std::vector<uint8_t> sid;  // as handed out; empty for none
  bool ended = false;
  bool marked = false;
  bool withoutData = false;
  NTSTATUS queryFailure = STATUS_SUCCESS;
};

struct Room {
  std::map<uint64_t, Session> sessions;
  std::map<uint64_t, uint64_t> tokens;  // live tokens by authentication id, known session or not
  std::vector<PSE_LOGON_SESSION_TERMINATED_ROUTINE> routines;
  std::map<PSE_LOGON_SESSION_TERMINATED_ROUTINE, uint64_t> callsInProgress;
  std::set<const void*> buffers;  // provider buffers not yet freed
  NTSTATUS allQueryFailure = STATUS_SUCCESS;
  NTSTATUS markFailure = STATUS_SUCCESS;
  NTSTATUS registrationFailure = STATUS_SUCCESS;
  std::function<void(uint64_t)> queryHook;
  uint64_t nextId = 0x10000;
  uint64_t dataQueries = 0;
  uint64_t terminations = 0;
  bool booted = false;
};

// Never destroyed: tokens can go after shutdown, when the object manager clears up.
std::mutex& gLock = *new std::mutex;
std::condition_variable& gCallsDone = *new std::condition_variable;
Room& gRoom = *new Room;

uint64_t IdOf(const LUID* luid) {
  return (static_cast<uint64_t>(static_cast<ULONG>(luid->HighPart)) << 32) | luid->LowPart;
}

LUID LuidOf(uint64_t id) {
  LUID luid;
  luid.LowPart = static_cast<ULONG>(id);
  luid.HighPart = static_cast<LONG>(id >> 32);
  return luid;
}

struct TerminationReport {
  WORK_QUEUE_ITEM item;
  uint64_t id;
};

// Calls every routine registered now, one at a time, each only if it is still registered.
void ReportTermination(PVOID parameter) {
  std::unique_ptr<TerminationReport> report(static_cast<TerminationReport*>(parameter));
  std::vector<PSE_LOGON_SESSION_TERMINATED_ROUTINE> routines;
  {
    std::lock_guard<std::mutex> guard(gLock);
    routines = gRoom.routines;
  }
  for (PSE_LOGON_SESSION_TERMINATED_ROUTINE routine : routines) {
    {
      std::lock_guard<std::mutex> guard(gLock);
      if (std::find(gRoom.routines.begin(), gRoom.routines.end(), routine) == gRoom.routines.end()) continue;
      ++gRoom.callsInProgress[routine];
    }
    LUID luid = LuidOf(report->id);
    routine(&luid);
    std::lock_guard<std::mutex> guard(gLock);
    if (--gRoom.callsInProgress[routine] == 0) gRoom.callsInProgress.erase(routine);
    gCallsDone.notify_all();
  }
}

// Terminates the session if it was ended and no token names it; returns the report to queue after
// the lock, or null.
TerminationReport* TerminateIfDoneLocked(uint64_t id) {
  auto it = gRoom.sessions.find(id);
  if (it == gRoom.sessions.end() || !it->second.ended) return nullptr;
  auto tokens = gRoom.tokens.find(id);
  if (tokens != gRoom.tokens.end() && tokens->second != 0) return nullptr;
  bool marked = it->second.marked;
  gRoom.sessions.erase(it);
  ++gRoom.terminations;
  if (!marked) return nullptr;
  auto* report = new TerminationReport{};
  report->id = id;
  ExInitializeWorkItem(&report->item, ReportTermination, report);
  return report;
}

void Queue(TerminationReport* report) {
  if (report != nullptr) ExQueueWorkItem(&report->item, DelayedWorkQueue);
}

void AddSessionLocked(uint64_t id, ULONG type, const std::string& sid) {
  Session session;
  session.facts.id = id;
  session.facts.logonType = type;
  session.facts.logonTime = oxm::SystemTime();
  session.facts.sid = sid;
  session.facts.session = 0;
  ParseSid(sid, &session.sid);
  gRoom.sessions[id] = std::move(session);
}

// Appends a counted string's text to the buffer and points the string at it.
void PlaceString(uint8_t* base, size_t* at, LSA_UNICODE_STRING* string, const std::u16string& text) {
  size_t bytes = text.size() * sizeof(char16_t);
  string->Length = static_cast<USHORT>(bytes);
  string->MaximumLength = static_cast<USHORT>(bytes + sizeof(char16_t));
  string->Buffer = reinterpret_cast<PWCH>(base + *at);
  std::memcpy(base + *at, text.data(), bytes);
  std::memset(base + *at + bytes, 0, sizeof(char16_t));
  *at += (bytes + sizeof(char16_t) + 7) & ~size_t{7};
}

}  // namespace

void LogonSessionsBoot(const oxm::MachineConfig&) {
  std::lock_guard<std::mutex> guard(gLock);
  gRoom.sessions.clear();
  gRoom.tokens.clear();
  gRoom.routines.clear();
  gRoom.callsInProgress.clear();
  gRoom.buffers.clear();
  gRoom.allQueryFailure = gRoom.markFailure = gRoom.registrationFailure = STATUS_SUCCESS;
  gRoom.queryHook = nullptr;
  gRoom.nextId = 0x10000;
  gRoom.dataQueries = gRoom.terminations = 0;
  AddSessionLocked(SYSTEM_LUID, 0, "S-1-5-18");
  AddSessionLocked(LOCALSERVICE_LUID, 5, "S-1-5-19");
  AddSessionLocked(NETWORKSERVICE_LUID, 5, "S-1-5-20");
  gRoom.booted = true;
}

void LogonSessionsShutdown() {
  oxm::WaitForSystemWorkIdle();
  std::lock_guard<std::mutex> guard(gLock);
  gRoom.booted = false;
  gRoom.sessions.clear();
  gRoom.routines.clear();
  gRoom.queryHook = nullptr;
  for (const void* buffer : gRoom.buffers) std::free(const_cast<void*>(buffer));
  gRoom.buffers.clear();
}

void LogonSessionTokenCreated(uint64_t id) {
  std::lock_guard<std::mutex> guard(gLock);
  if (gRoom.booted) ++gRoom.tokens[id];
}

void LogonSessionTokenDeleted(uint64_t id) {
  TerminationReport* report = nullptr;
  {
    std::lock_guard<std::mutex> guard(gLock);
    if (!gRoom.booted) return;
    auto it = gRoom.tokens.find(id);
    if (it == gRoom.tokens.end() || it->second == 0) return;
    if (--it->second == 0) gRoom.tokens.erase(it);
    report = TerminateIfDoneLocked(id);
  }
  Queue(report);
}

}  // namespace oxk

namespace oxm {

NTSTATUS CreateLogonSession(const LogonSessionSpec& setup, uint64_t* id) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  uint64_t chosen = setup.id;
  if (chosen == 0) {
    while (oxk::gRoom.sessions.count(oxk::gRoom.nextId) != 0) ++oxk::gRoom.nextId;
    chosen = oxk::gRoom.nextId++;
  } else if (oxk::gRoom.sessions.count(chosen) != 0) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  oxk::Session session;
  session.facts = setup;
  session.facts.id = chosen;
  if (session.facts.logonTime == 0) session.facts.logonTime = SystemTime();
  if (setup.rawSid.has_value()) {
    session.sid = *setup.rawSid;
  } else if (!setup.sid.empty() && !oxk::ParseSid(setup.sid, &session.sid)) {
    std::fprintf(stderr, "oxm: malformed SID \"%s\" for a logon session\n", setup.sid.c_str());
    std::abort();
  }
  oxk::gRoom.sessions[chosen] = std::move(session);
  if (id != nullptr) *id = chosen;
  return STATUS_SUCCESS;
}

NTSTATUS EndLogonSession(uint64_t id) {
  oxk::TerminationReport* report = nullptr;
  {
    std::lock_guard<std::mutex> guard(oxk::gLock);
    auto it = oxk::gRoom.sessions.find(id);
    if (it == oxk::gRoom.sessions.end() || it->second.ended) return STATUS_NO_SUCH_LOGON_SESSION;
    it->second.ended = true;
    report = oxk::TerminateIfDoneLocked(id);
  }
  oxk::Queue(report);
  return STATUS_SUCCESS;
}

void FailLogonSessionDataQuery(uint64_t id, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  if (id == kAllLogonSessions) {
    oxk::gRoom.allQueryFailure = status;
    return;
  }
  auto it = oxk::gRoom.sessions.find(id);
  if (it != oxk::gRoom.sessions.end()) it->second.queryFailure = status;
}

void AnswerLogonSessionWithoutData(uint64_t id, bool withoutData) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  auto it = oxk::gRoom.sessions.find(id);
  if (it != oxk::gRoom.sessions.end()) it->second.withoutData = withoutData;
}

void FailLogonSessionMark(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::gRoom.markFailure = status;
}

void FailLogonSessionRoutineRegistration(NTSTATUS status) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::gRoom.registrationFailure = status;
}

void SetLogonSessionQueryHook(std::function<void(uint64_t id)> hook) {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  oxk::gRoom.queryHook = std::move(hook);
}

LogonSessionCounts LogonSessionStatistics() {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  LogonSessionCounts counts;
  counts.dataQueries = oxk::gRoom.dataQueries;
  counts.unfreedBuffers = oxk::gRoom.buffers.size();
  counts.registeredRoutines = oxk::gRoom.routines.size();
  for (const auto& [id, session] : oxk::gRoom.sessions) counts.markedSessions += session.marked ? 1 : 0;
  counts.terminations = oxk::gRoom.terminations;
  return counts;
}

std::vector<LogonSessionInfo> LogonSessions() {
  std::lock_guard<std::mutex> guard(oxk::gLock);
  std::vector<LogonSessionInfo> sessions;
  for (const auto& [id, session] : oxk::gRoom.sessions) {
    LogonSessionInfo info;
    info.id = id;
    info.logonType = session.facts.logonType;
    info.ended = session.ended;
    info.marked = session.marked;
    auto tokens = oxk::gRoom.tokens.find(id);
    info.tokens = tokens == oxk::gRoom.tokens.end() ? 0 : tokens->second;
    sessions.push_back(info);
  }
  return sessions;
}

}  // namespace oxm

NTKERNELAPI NTSTATUS LsaGetLogonSessionData(PLUID LogonId, PSECURITY_LOGON_SESSION_DATA* LogonSessionData) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "LsaGetLogonSessionData");
  uint64_t id = oxk::IdOf(LogonId);
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard<std::mutex> guard(oxk::gLock);
    ++oxk::gRoom.dataQueries;
    auto it = oxk::gRoom.sessions.find(id);
    if (it == oxk::gRoom.sessions.end()) return STATUS_NO_SUCH_LOGON_SESSION;
    const oxk::Session& session = it->second;
    if (oxk::gRoom.allQueryFailure != STATUS_SUCCESS) return oxk::gRoom.allQueryFailure;
    if (session.queryFailure != STATUS_SUCCESS) return session.queryFailure;
    hook = oxk::gRoom.queryHook;
    if (id == SYSTEM_LUID || session.withoutData) {
      *LogonSessionData = nullptr;
    } else {
      const oxm::LogonSessionSpec& facts = session.facts;
      size_t size = sizeof(SECURITY_LOGON_SESSION_DATA) + session.sid.size() + 8 +
                    (facts.userName.size() + facts.logonDomain.size() + facts.authenticationPackage.size() + 3) * 2 + 24;
      auto* base = static_cast<uint8_t*>(std::calloc(1, size));
      auto* data = reinterpret_cast<PSECURITY_LOGON_SESSION_DATA>(base);
      data->Size = sizeof(SECURITY_LOGON_SESSION_DATA);
      data->LogonId = oxk::LuidOf(id);
      data->LogonType = facts.logonType;
      data->Session = facts.session;
      data->LogonTime.QuadPart = facts.logonTime;
      size_t at = sizeof(SECURITY_LOGON_SESSION_DATA);
      oxk::PlaceString(base, &at, &data->UserName, facts.userName);
      oxk::PlaceString(base, &at, &data->LogonDomain, facts.logonDomain);
      oxk::PlaceString(base, &at, &data->AuthenticationPackage, facts.authenticationPackage);
      if (!session.sid.empty()) {
        std::memcpy(base + at, session.sid.data(), session.sid.size());
        data->Sid = base + at;
      }
      oxk::gRoom.buffers.insert(base);
      *LogonSessionData = data;
    }
  }
  if (hook) hook(id);
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS LsaFreeReturnBuffer(PVOID Buffer) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "LsaFreeReturnBuffer");
  std::lock_guard<std::mutex> guard(oxk::gLock);
  if (oxk::gRoom.buffers.erase(Buffer) == 0) return STATUS_INVALID_PARAMETER;
  std::free(Buffer);
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS SeRegisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE CallbackRoutine) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "SeRegisterLogonSessionTerminatedRoutine");
  std::lock_guard<std::mutex> guard(oxk::gLock);
  if (CallbackRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  if (oxk::gRoom.registrationFailure != STATUS_SUCCESS) return oxk::gRoom.registrationFailure;
  oxk::gRoom.routines.push_back(CallbackRoutine);
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE CallbackRoutine) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "SeUnregisterLogonSessionTerminatedRoutine");
  std::unique_lock<std::mutex> lock(oxk::gLock);
  auto it = std::find(oxk::gRoom.routines.begin(), oxk::gRoom.routines.end(), CallbackRoutine);
  if (it == oxk::gRoom.routines.end()) return STATUS_NOT_FOUND;
  oxk::gRoom.routines.erase(it);
  oxk::gCallsDone.wait(lock, [&] { return oxk::gRoom.callsInProgress.count(CallbackRoutine) == 0; });
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS SeMarkLogonSessionForTerminationNotification(PLUID LogonId) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "SeMarkLogonSessionForTerminationNotification");
  std::lock_guard<std::mutex> guard(oxk::gLock);
  if (oxk::gRoom.markFailure != STATUS_SUCCESS) return oxk::gRoom.markFailure;
  auto it = oxk::gRoom.sessions.find(oxk::IdOf(LogonId));
  if (it == oxk::gRoom.sessions.end()) return STATUS_NOT_FOUND;
  it->second.marked = true;
  return STATUS_SUCCESS;
}
