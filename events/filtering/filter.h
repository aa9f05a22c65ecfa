// The filter object inside the library: its fields, atomic flag changes, and its saved form.
#pragma once

#include <oxkrnl/kernel.h>

#include "collections/property_record.h"
#include "ev_filter.h"
#include "events/diagnostics.h"

#define EV_TAG_FILTER OX_TAG("oxfl")        // filter objects
#define EV_TAG_FILTER_PARTS OX_TAG("oxfa")  // predicate arrays, collection slots, schedules

struct _EvFilter {
  EvObjectHeader Header;      // magic EV_MAGIC_FILTER
  // Every processor that references the filter writes the count in the header; what evaluation
  // reads starts more than a cache line after it, whatever the block's alignment.
  UCHAR HeaderLine[48];
  volatile LONG Id;           // client-local id, 0 before registration; EvReadIdFilter, EvWriteIdFilter
  volatile LONG Flags;        // EvFilter* flags; the library changes them atomically
  ULONG EventId;
  ULONG64 Priority;           // client priority << 32 | own priority
  ULONG ClientId;             // the client's id at creation
  EvClient* Client;           // not referenced; the client outlives its filters
  ULONG Timeout;
  GUID PermanentId;           // valid with EvFilterPermanent
  PEX_RUNDOWN_REF QueueRundown;  // the client queue's run-down, held while the filter exists
  LIST_ENTRY ClientLink;      // in the client's filter list
  EvFilter* RegistryNext;     // next in the registry chain of its bucket
  EvFilter* DpcRegistryNext;  // next in the DISPATCH_LEVEL chain of its bucket
  ULONG PredicateCount;
  PUCHAR Predicates;          // packed EvPredicate entries, or null
  ULONG PredicateSize;        // byte size of Predicates
  EvCollection** CollectionSlots;  // PredicateCount entries with EvFilterHasCollections, else null
  EvFilterSchedule* Schedule;      // copy, or null
  EvCollection* InclusiveProcessList;  // counted reference, or null
  EvCollection* ExclusiveProcessList;  // counted reference, or null
  ULONG Verdict;              // valid with EvFilterHasVerdict
  EvExVerdict* ExVerdict;     // counted reference, or null
  // Reference credits (filter_credit.h): the filter's bank slot and whether its banks are in use.
  volatile LONG CreditSlot;    // slot + 1, or 0 without banks
  volatile LONG CreditState;   // EvCredit* state
  EvObjectHeader CreditDrain;  // queued to wait for the passages before the banks are emptied
};

// The id is written at registration under the client's filter lock while deliveries of a filter
// enabled before its registration may read it without any lock: both sides are atomic, so a
// reader sees 0 or the whole id.
inline ULONG EvReadIdFilter(const EvFilter* Filter) { return static_cast<ULONG>(ReadAcquire(&Filter->Id)); }
inline void EvWriteIdFilter(EvFilter* Filter, ULONG Id) { WriteRelease(&Filter->Id, static_cast<LONG>(Id)); }

inline ULONG EvReadFlagsFilter(const EvFilter* Filter) { return static_cast<ULONG>(ReadAcquire(&Filter->Flags)); }
// Set or clear bits; the result is the flag word as it was before.
inline ULONG EvSetFlagsFilter(EvFilter* Filter, ULONG Bits) {
  return static_cast<ULONG>(InterlockedOr(&Filter->Flags, static_cast<LONG>(Bits)));
}
inline ULONG EvClearFlagsFilter(EvFilter* Filter, ULONG Bits) {
  return static_cast<ULONG>(InterlockedAnd(&Filter->Flags, ~static_cast<LONG>(Bits)));
}

// The saved form: one property record per filter.
#define EV_FILTER_RECORD_MAGIC 0xFEE17A01UL
#define EV_FILTER_RECORD_MAGIC_ID 0UL
#define EV_FILTER_RECORD_FLAGS 2UL
#define EV_FILTER_RECORD_EVENT_ID 3UL
#define EV_FILTER_RECORD_TIMEOUT 4UL
#define EV_FILTER_RECORD_PERMANENT_ID 5UL
#define EV_FILTER_RECORD_PREDICATE_COUNT 6UL
#define EV_FILTER_RECORD_PREDICATES 7UL
#define EV_FILTER_RECORD_SCHEDULE 8UL
#define EV_FILTER_RECORD_PRIORITY 9UL
#define EV_FILTER_RECORD_VERDICT 12UL

// Appends the filter's record to Writer (which may be measuring). The writer's status on failure.
// Below DISPATCH_LEVEL.
NTSTATUS EvWriteFilterRecord(_In_ EvFilter* Filter, _Inout_ EvPropertyWriter* Writer);
// Rebuilds a filter for Client from Size bytes of Record, which may come from anywhere: every
// length is checked against the record. On success the caller owns the new filter (not
// registered, not enabled) and receives the saved flag word, whose EvFilterEnabled tells whether
// to enable it. STATUS_DATA_ERROR for a record whose parts do not agree (predicate count and
// array, schedule size and record length); the failures of the reader, of creation and of the
// attaches otherwise; nothing is left behind on failure. Below DISPATCH_LEVEL.
NTSTATUS EvReadFilterRecord(_In_ EvClient* Client, _In_reads_bytes_(Size) const VOID* Record, ULONG Size,
                            _Outptr_ EvFilter** Filter, _Out_ PULONG SavedFlags);

// EvAttachPredicateFilter over an array of at most Length bytes: entries must lie inside it and
// fill it exactly. EV_PREDICATES_UNBOUNDED (predicate.h) stands for a caller's array.
NTSTATUS EvAttachPredicateArrayFilter(_In_ EvFilter* Filter, ULONG Count, _In_reads_bytes_opt_(Length) const VOID* Predicates,
                                      ULONG64 Length);
