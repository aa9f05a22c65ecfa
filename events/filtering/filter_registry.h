// The global filter registry inside the library.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_filter.h"
#include "events/diagnostics.h"
#include "events/filtering/filter_passage.h"

// The number of replacements made in the identifier's bucket. Replacing a filter leaves the
// bucket's revision alone; caches that must follow replacements too (the dynamic filter sets)
// compare this count as well. Any IRQL, no lock.
ULONG EvGetFilterReplacementCountForEventId(ULONG EventId);

// EvFilterByEventId (Dpc FALSE) or EvFilterByEventIdAtDpcLevel (Dpc TRUE), telling whether every
// filter could be added: STATUS_INSUFFICIENT_RESOURCES when one was missed. With a Hold the new
// elements borrow their filters (EvFilterRefBorrowed, filter_set.h) from the hold's passage, which
// the first of them enters; the caller releases the hold after the set. Without one each element
// holds a reference.
NTSTATUS EvCollectFiltersByEventId(ULONG EventId, BOOLEAN Dpc, _Inout_ EvFilterSet* Set,
                                   _Inout_opt_ EvPassageHold* Hold);

// EvFilterEvent (Dpc FALSE) or EvFilterEventAtDpcLevel (Dpc TRUE), telling whether every
// matching filter could be added: STATUS_INSUFFICIENT_RESOURCES when one was missed. Hold as
// above.
NTSTATUS EvCollectFilteredEvent(_In_ const EvEventParams* Event, BOOLEAN Dpc, _Inout_ EvFilterSet* Set,
                                _Inout_opt_ EvPassageHold* Hold);
