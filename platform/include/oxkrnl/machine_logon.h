// Machine control of logon sessions: create and end them, make the security support provider's
// answers fail, and count what drivers asked of it.
//
// The system (0x3E7), local service (0x3E5) and network service (0x3E4) sessions exist from boot.
// A session terminates once it has been ended and the last token naming it (its authentication
// id, machine_process.h) is gone; if a driver marked it, every registered routine is then called
// with its id on a system worker thread (oxm::WaitForSystemWorkIdle waits for those calls).
#pragma once

#include <oxkrnl/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace oxm {

struct LogonSessionSpec {
  uint64_t id = 0;        // 0: the next free id; a live id fails with STATUS_OBJECT_NAME_COLLISION
  ULONG logonType = 2;    // interactive
  LONGLONG logonTime = 0;  // system time; 0: now
  ULONG session = 1;      // terminal services session
  // The user SID handed out: the bytes of rawSid when given (any length or revision, for provider
  // data a driver must not trust), else the text form; with neither the data has no SID.
  std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  std::optional<std::vector<uint8_t>> rawSid;
  std::u16string userName = u"user";
  std::u16string logonDomain = u"OXSIM";
  std::u16string authenticationPackage = u"Negotiate";
};

// Creates a live session; returns STATUS_SUCCESS and its id in *id, or STATUS_OBJECT_NAME_COLLISION.
NTSTATUS CreateLogonSession(const LogonSessionSpec& setup, uint64_t* id = nullptr);
// Ends the session: it terminates now if no token names it, else when the last one goes.
// STATUS_NO_SUCH_LOGON_SESSION for an unknown, ended or terminated session.
NTSTATUS EndLogonSession(uint64_t id);

constexpr uint64_t kAllLogonSessions = ~0ULL;
// From now on the data query for the session (or every session) fails with status; STATUS_SUCCESS
// removes the rule.
void FailLogonSessionDataQuery(uint64_t id, NTSTATUS status);
// The data query for the session answers STATUS_SUCCESS with no data (as for the system session).
void AnswerLogonSessionWithoutData(uint64_t id, bool withoutData = true);
// SeMarkLogonSessionForTerminationNotification and SeRegisterLogonSessionTerminatedRoutine fail
// with the status until it is set back to STATUS_SUCCESS.
void FailLogonSessionMark(NTSTATUS status);
void FailLogonSessionRoutineRegistration(NTSTATUS status);
// Called with the id on the querying thread after each successful data query, before the query
// returns: the window before the driver's next mark. Null removes it.
void SetLogonSessionQueryHook(std::function<void(uint64_t id)> hook);

struct LogonSessionCounts {
  uint64_t dataQueries = 0;       // LsaGetLogonSessionData calls since boot
  uint64_t unfreedBuffers = 0;    // provider buffers not yet given back
  uint64_t registeredRoutines = 0;
  uint64_t markedSessions = 0;    // live sessions a driver marked
  uint64_t terminations = 0;      // sessions terminated since boot
};
LogonSessionCounts LogonSessionStatistics();

struct LogonSessionInfo {
  uint64_t id = 0;
  ULONG logonType = 0;
  bool ended = false;
  bool marked = false;
  uint64_t tokens = 0;  // live tokens naming it
};
// The live sessions, by id.
std::vector<LogonSessionInfo> LogonSessions();

}  // namespace oxm
