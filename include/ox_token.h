// Token information: reference-counted snapshots of the security facts of a primary token.
//
// A snapshot is made once and never changes; whoever holds a reference reads it without a lock
// and releases it with EvDereferenceObject (ev_object.h). Each process record holds the snapshot of
// its primary token (pst.h).
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_object.h"
#include "oxapi.h"

typedef struct _OxTokenInformation OxTokenInformation;

// Makes a snapshot of Token: its user SID, logon session id (the authentication id), integrity
// level and privileges. A fact that cannot be read stays empty (null or 0); only the failure to
// allocate the snapshot itself fails, with STATUS_INSUFFICIENT_RESOURCES. The caller owns the
// reference in *TokenInformation. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS OxCreateTokenInformation(_In_ PACCESS_TOKEN Token, _Outptr_ OxTokenInformation** TokenInformation);

// Getters; the results live as long as the caller's reference. Any IRQL up to DISPATCH_LEVEL.
// The user SID, or null.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API PSID OxGetUserSidTokenInformation(_In_ OxTokenInformation* TokenInformation);
// The authentication id as a 64-bit value (HighPart in the upper half), or 0.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 OxGetLogonSessionIdTokenInformation(_In_ OxTokenInformation* TokenInformation);
// The mandatory label's relative id (0x2000 for medium), or 0.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG OxGetIntegrityLevelTokenInformation(_In_ OxTokenInformation* TokenInformation);
// The privileges: a count followed by that many 12-byte entries, or null.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API PTOKEN_PRIVILEGES OxGetPrivilegesTokenInformation(_In_ OxTokenInformation* TokenInformation);
// Groups are not kept: always null.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API PTOKEN_GROUPS OxGetGroupsTokenInformation(_In_ OxTokenInformation* TokenInformation);
