// Logon sessions: the kind of logon, its time and its user for a logon session id (the
// authentication id of a token, ox_token.h), without asking the security subsystem each time.
//
// The first question about a session asks the kernel security support provider and, once the
// kernel has agreed to report the session's end, caches the answer; the report removes the entry,
// so the next question about an ended session asks again. A session whose end cannot be reported
// is answered but never cached. Entries never change once made.
//
// Locks: one push lock guards the session table; the provider and the kernel are asked without it
// held, except the request to report the end, made under it exclusive.
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

// Writes the requested facts of the session: *LogonType and *LogonTime when asked for, and always
// *SidLength, the length of the user SID kept (0 when the provider gave none, or one that is not a
// valid revision-1 SID of at most 68 bytes). With a SID buffer (optional) the SID is copied into it;
// a buffer smaller than *SidLength fails with STATUS_INVALID_BUFFER_SIZE, every other output
// written. Other results: the provider's failure unchanged (STATUS_NO_SUCH_LOGON_SESSION for an
// unknown session); STATUS_INVALID_ACCOUNT_NAME when it has no data (the system session 0x3E7);
// STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL; takes the session lock.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS LstGetLogonSessionData(_In_ PLUID LogonId, _Out_opt_ PULONG LogonType, _Out_opt_ PLONG64 LogonTime,
                                       ULONG SidBufferSize, _Out_writes_bytes_opt_(SidBufferSize) PVOID SidBuffer,
                                       _Out_ PULONG SidLength);

// Writes the session's logon type. Results as LstGetLogonSessionData. PASSIVE_LEVEL; takes the
// session lock.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS LstQueryLogonSessionType(_In_ PLUID LogonId, _Out_ PULONG LogonType);
