// Passages: how event processing holds the filters it evaluates without referencing them.
//
// An event's processing enters a passage before it looks filters up and leaves it once it has let
// go of every filter it found. Inside a passage a filter found in the registry needs no
// reference: a filter whose last reference drops is retired rather than destroyed, and destroyed
// once every passage that was in flight when it was retired has left. Entering and leaving write
// one counter of the current processor, so events on different processors share no written line
// for the filters they evaluate.
//
// What outlives the passage takes a reference of its own (filter sets handed to a caller, the
// filter of a queued copy); a filter that a passage found may be referenced only with
// EvReferenceObjectSafe, since its count may already have reached zero.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_object.h"

// Enters a passage; the result goes to EvLeaveFilterPassage. Any IRQL up to DISPATCH_LEVEL; the
// thread may change processors before it leaves.
ULONG EvEnterFilterPassage();
// Leaves the passage entered with that result. Any IRQL up to DISPATCH_LEVEL.
void EvLeaveFilterPassage(ULONG Passage);

// A passage entered on demand: by the first filter a lookup keeps, under the lock that keeps the
// filter in the registry, so that lookups that keep nothing cost nothing.
struct EvPassageHold {
  BOOLEAN Entered;
  ULONG Passage;
};

inline void EvHoldPassage(_Inout_ EvPassageHold* Hold) {
  if (Hold->Entered) return;
  Hold->Passage = EvEnterFilterPassage();
  Hold->Entered = TRUE;
}

inline void EvReleasePassage(_Inout_ EvPassageHold* Hold) {
  if (!Hold->Entered) return;
  Hold->Entered = FALSE;
  EvLeaveFilterPassage(Hold->Passage);
}

// Destroys the object with Reclaim once no passage in flight now can still see it: at once when
// no passage is in flight, otherwise later on a worker thread at PASSIVE_LEVEL. The object must
// no longer be reachable by a passage that starts from now on (out of the registry, no reference
// left). Any IRQL up to DISPATCH_LEVEL.
void EvRetireAfterPassages(_In_ EvObjectHeader* Header, _In_ EvDestroyRoutine* Reclaim);

// Module start and stop, from the filter module's. Stop waits for the passages in flight and
// destroys every retired object. PASSIVE_LEVEL.
NTSTATUS EvFilterPassageStart();
void EvFilterPassageStop();

// Tests: the number of objects retired and not yet destroyed, and whether a passage is in flight.
ULONG EvRetiredObjectCount();
BOOLEAN EvFilterPassagesInFlight();
