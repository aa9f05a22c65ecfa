// Where an event comes from: the completion of its thread and process ids, the exclusion of
// events whose origin asks not to be seen, and the origin fields of the extended information.
// This is event delivery's one seam to the kernel's threads and the process and thread tables.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_processing.h"

typedef struct _PstProcess PstProcess;

// Completes the event's ids: when both are 0 they become the calling thread's and process's;
// then a process id still 0 beside a thread id that is neither 0 nor EV_EVENT_ID_NONE becomes
// that thread's process id as the kernel reports it (0 when it does not know the thread).
// PASSIVE_LEVEL or APC_LEVEL.
void EvCompleteEventIds(_Inout_ EvEventParams* Event);

// TRUE when the event is to be skipped for its origin: no process id, the System process, a
// thread whose execution counter 0 is not 0, or a process whose counters 0 and 1 are not both 0.
// PASSIVE_LEVEL or APC_LEVEL.
BOOLEAN EvIsExcludedOrigin(_In_ const EvEventParams* Event);

// The event's process record once found, kept for the event's other indications.
struct EvOriginLookup {
  PstProcess* Process;  // referenced, or null
};

// Fills the origin fields of Info that are still zero and that FilterFlags ask for: the process
// and thread UIDs and the image path (only at APC_LEVEL or below), and the privileges (always).
// A lookup that fails leaves its field zero, to be tried again for a later indication. Info's
// event time must be set. Up to DISPATCH_LEVEL.
void EvCompleteOriginFields(_In_ const EvEventParams* Event, ULONG FilterFlags, _Inout_ EvExtendedInfo* Info,
                            _Inout_ EvOriginLookup* Lookup);
// Drops what the lookup holds. At the IRQL of the lookups.
void EvReleaseOriginLookup(_Inout_ EvOriginLookup* Lookup);
