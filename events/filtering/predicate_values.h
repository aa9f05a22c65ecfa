// The values predicates test: the computed parameter ids answered from the event's header and the
// process and thread tables, then the event's own parameters; and the token checks of the account
// predicates. This is the filter code's one seam to the process and thread tracking.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_event.h"
#include "ox.h"

// A looked-up value. References taken for it (a process record and its image path or privilege
// buffer) are held until EvReleasePredicateValue.
struct EvPredicateValue {
  const UCHAR* Data;
  ULONG Size;
  PVOID Process;           // PstProcess, referenced, or null
  OxStringRef* ImagePath;  // referenced, or null
  OxBufferRef* Privileges; // referenced, or null
  ULONG64 Inline[2];       // storage of the computed integer values
};

// Looks the parameter up: the computed ids first (at DISPATCH_LEVEL only those usable there), then
// the first entry of the event with that id. TRUE when present. Below DISPATCH_LEVEL unless
// AtDpcLevel; Value must be released in either case.
BOOLEAN EvLookupPredicateValue(_In_ const EvEventParams* Event, ULONG Id, BOOLEAN AtDpcLevel,
                               _Out_ EvPredicateValue* Value);
// Drops what the lookup referenced. Callable at the IRQL of the lookup.
void EvReleasePredicateValue(_Inout_ EvPredicateValue* Value, BOOLEAN AtDpcLevel);

// Types 15 and 16: ProcessAndThread is the 16-byte value of id 831 (process id, thread id, each a
// u64). The effective token is the thread's impersonation token, or else the primary token of the
// process; Sid (Size bytes) is compared with its user (GroupOrOwner FALSE) or with its groups and
// then its owner. Any failed lookup: FALSE. PASSIVE_LEVEL or APC_LEVEL.
BOOLEAN EvCheckTokenSid(_In_reads_bytes_(16) const UCHAR* ProcessAndThread, _In_reads_bytes_(Size) const UCHAR* Sid,
                        ULONG Size, BOOLEAN GroupOrOwner);
