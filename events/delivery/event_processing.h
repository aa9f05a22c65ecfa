// Event processing inside the library: the tags of its allocations and the timing key of its
// delivery callbacks.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_processing.h"

#define EV_TAG_INDICATION OX_TAG("oxfi")         // filter indications
#define EV_TAG_MATCHED_PARAMETERS OX_TAG("oxmp")  // matched-parameter arrays of indications

// Timing measurements of event paths: the event identifier in the low 32 bits (bit 0 cleared for
// the phases 3 and 4) and the kind of measurement in the next byte.
#define EV_TIMING_KIND_DELIVERY 7ULL

inline ULONG64 EvMakeTimingKey(const EvEventParams* Event, ULONG64 Kind) {
  ULONG eventId = EvGetEventId(Event);
  if (Event->Phase == 3 || Event->Phase == 4) eventId &= ~1UL;
  return static_cast<ULONG64>(eventId) | (Kind << 32);
}
