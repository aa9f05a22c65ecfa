// Predicate evaluation inside the library: the filter check with its switches, single predicates
// against a given value (for the narrowing operations of filter sets), the checks and adjustments
// made when an array is attached, schedules, and the explanation of one filter check.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_filter.h"
#include "events/diagnostics.h"

// Entry of a predicate array at Offset; arrays are packed, so entries are read byte-wise.
inline const EvPredicate* EvPredicateAt(const UCHAR* Array, ULONG Offset) {
  return reinterpret_cast<const EvPredicate*>(Array + Offset);
}
inline const UCHAR* EvPredicateData(const EvPredicate* Predicate) {
  return reinterpret_cast<const UCHAR*>(Predicate) + EV_PREDICATE_HEADER_SIZE;
}

// The filter check: schedule, process lists (unless ProcessListsDone), predicates in order.
// AtDpcLevel selects the DISPATCH_LEVEL lookups and comparisons. Below DISPATCH_LEVEL unless
// AtDpcLevel; never takes the registry's locks.
BOOLEAN EvCheckFilter(_In_ EvFilter* Filter, _In_ const EvEventParams* Event, BOOLEAN ProcessListsDone, BOOLEAN AtDpcLevel);

// TRUE when the filter's process lists accept the process id: no inclusive list or the id in it,
// and no exclusive list or the id not in it. Any IRQL up to DISPATCH_LEVEL.
BOOLEAN EvCheckProcessListsFilter(_In_ EvFilter* Filter, ULONG ProcessId);

// The comparison of one predicate with a present value (Value, Size), negation applied, as the
// narrowing operations need it: Slot is the predicate's collection (or null). Types 25 and the
// reference to another parameter are the caller's to handle.
BOOLEAN EvEvaluatePredicateWithValue(_In_ const EvPredicate* Predicate, _In_opt_ EvCollection* Slot,
                                     _In_reads_bytes_(Size) const UCHAR* Value, ULONG Size, BOOLEAN AtDpcLevel);

// The bound of a caller's array: trusted, but its total must stay below 4 GiB.
#define EV_PREDICATES_UNBOUNDED 0xFFFFFFFFULL

// Walks Count entries of Array within Length bytes (EV_PREDICATES_UNBOUNDED for a caller's array): every entry
// must lie inside and, for a bounded array, they must fill it exactly; the total must stay below
// 4 GiB. Stores the byte size and the filter flags the entries imply (EvFilterReportsValues,
// EvFilterHasCollections). STATUS_INVALID_PARAMETER otherwise.
NTSTATUS EvMeasurePredicateArray(_In_reads_bytes_(Length) const UCHAR* Array, ULONG Count, ULONG64 Length,
                                 _Out_ PULONG Size, _Out_ PULONG FilterFlags);
// Checks and adjusts a fresh copy of an array in place (type 23, types 15 and 16, type 0, the
// collection types, type 9), opening the collections of types 21 and 22 into Slots (Count
// entries, zeroed, or null when the array has none). On failure the slots opened so far stay in
// Slots for the caller to release. Below DISPATCH_LEVEL.
NTSTATUS EvAdjustPredicateArray(_In_ EvClient* Client, _Inout_updates_bytes_(Size) PUCHAR Array, ULONG Count, ULONG Size,
                                _Inout_opt_ EvCollection** Slots);

// A schedule block of Size bytes is usable: at least its header, and large enough for its kind.
BOOLEAN EvCheckScheduleBlock(_In_reads_bytes_(Size) const UCHAR* Schedule, ULONG Size);
// Whether the schedule holds at the system time Now (100 ns since 1601, UTC).
BOOLEAN EvScheduleHolds(_In_ const EvFilterSchedule* Schedule, LONG64 Now);

// Wildcard match of a UTF-16 pattern against a UTF-16 string (character counts): '?' matches one
// character, '*' any run. The match runs forward when the pattern ends in '*', else backward from
// the last characters; a pattern with more than eight '*' runs that do not end it (in the matching
// direction) never matches. IgnoreCase compares upper-cased characters; PatternUpcased says the
// pattern is upper-case already.
BOOLEAN EvMatchWildcard(_In_reads_(PatternLength) const WCHAR* Pattern, ULONG PatternLength,
                        _In_reads_(StringLength) const WCHAR* String, ULONG StringLength, BOOLEAN IgnoreCase,
                        BOOLEAN PatternUpcased);

// Explanations of filter checks (EvExplainFilter) are in events/diagnostics.h.
