// Logon sessions: the session data of the kernel security support provider and the kernel's
// report of a session's end.
//
// A logon session is named by a locally unique id (the authentication id of the tokens made for
// it). It terminates once it has been ended and the last token naming it is gone; from then on it
// is unknown. A driver that wants to hear of the end marks the session and registers a routine,
// which the kernel calls with the session's id on a system worker thread.
#pragma once

#include <oxkrnl/process.h>
#include <oxkrnl/types.h>

typedef UNICODE_STRING LSA_UNICODE_STRING, *PLSA_UNICODE_STRING;

typedef struct _LSA_LAST_INTER_LOGON_INFO {
  LARGE_INTEGER LastSuccessfulLogon;
  LARGE_INTEGER LastFailedLogon;
  ULONG FailedAttemptCountSinceLastSuccessfulLogon;
} LSA_LAST_INTER_LOGON_INFO, *PLSA_LAST_INTER_LOGON_INFO;

// What the provider knows of a session; one buffer holds the record and everything it points at.
typedef struct _SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  LSA_UNICODE_STRING UserName;
  LSA_UNICODE_STRING LogonDomain;
  LSA_UNICODE_STRING AuthenticationPackage;
  ULONG LogonType;
  ULONG Session;
  PSID Sid;
  LARGE_INTEGER LogonTime;
  LSA_UNICODE_STRING LogonServer;
  LSA_UNICODE_STRING DnsDomainName;
  LSA_UNICODE_STRING Upn;
  ULONG UserFlags;
  LSA_LAST_INTER_LOGON_INFO LastLogonInfo;
  LSA_UNICODE_STRING LogonScript;
  LSA_UNICODE_STRING ProfilePath;
  LSA_UNICODE_STRING HomeDirectory;
  LSA_UNICODE_STRING HomeDirectoryDrive;
  LARGE_INTEGER LogoffTime;
  LARGE_INTEGER KickOffTime;
  LARGE_INTEGER PasswordLastSet;
  LARGE_INTEGER PasswordCanChange;
  LARGE_INTEGER PasswordMustChange;
} SECURITY_LOGON_SESSION_DATA, *PSECURITY_LOGON_SESSION_DATA;
static_assert(offsetof(SECURITY_LOGON_SESSION_DATA, LogonType) == 64);
static_assert(offsetof(SECURITY_LOGON_SESSION_DATA, Sid) == 72);
static_assert(offsetof(SECURITY_LOGON_SESSION_DATA, LogonTime) == 80);

// Well-known sessions that exist from boot: the system, local service and network service.
#define SYSTEM_LUID 0x3E7
#define LOCALSERVICE_LUID 0x3E5
#define NETWORKSERVICE_LUID 0x3E4

// The session's data in *LogonSessionData, a buffer the caller frees with LsaFreeReturnBuffer. The
// system session answers STATUS_SUCCESS with null data; an unknown or terminated session fails with
// STATUS_NO_SUCH_LOGON_SESSION. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS LsaGetLogonSessionData(PLUID LogonId, PSECURITY_LOGON_SESSION_DATA* LogonSessionData);
NTKERNELAPI NTSTATUS LsaFreeReturnBuffer(PVOID Buffer);

typedef NTSTATUS SE_LOGON_SESSION_TERMINATED_ROUTINE(PLUID LogonId);
typedef SE_LOGON_SESSION_TERMINATED_ROUTINE* PSE_LOGON_SESSION_TERMINATED_ROUTINE;

// Adds a routine called, on a system worker thread, with the id of every marked session that
// terminates. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS SeRegisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE CallbackRoutine);
// Removes the routine and returns once no call of it is in progress; STATUS_NOT_FOUND if it was not
// registered. PASSIVE_LEVEL; not from the routine itself.
NTKERNELAPI NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE CallbackRoutine);
// Asks for the session's end to be reported to the registered routines. STATUS_NOT_FOUND for an
// unknown or terminated session. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS SeMarkLogonSessionForTerminationNotification(PLUID LogonId);
