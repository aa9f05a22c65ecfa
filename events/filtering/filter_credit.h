// Reference credits: references on a filter taken in advance, banked per processor, so that
// registry lookups on many processors do not all write the filter's reference count.
//
// A lookup that adds an enabled filter to a set takes one banked reference from the current
// processor's bank (refilled from the count in batches), and releasing a set element gives the
// reference back to the bank of the processor it runs on. Every banked reference is a real one in
// the filter's count, so a reference taken from a bank may be dropped like any other and any
// reference may be given back to a bank.
//
// Banks live from a filter's first entry into the registry until its first removal: removal
// stops them, and once the releases in flight then have ended (a passage each,
// filter_passage.h), the banks' references are returned to the count. A filter enabled again
// later takes and drops its references on the count.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_filter.h"

#define EvCreditNone 0L     // no banks (never in the registry, or no slot could be had)
#define EvCreditLive 1L     // banks in use
#define EvCreditStopped 2L  // removed from the registry: banks being emptied, or emptied

// Gives the filter banks at its first entry into the registry. Under the registry's push lock
// exclusive, up to DISPATCH_LEVEL; without a slot the filter goes on without banks.
void EvStartCredits(_Inout_ EvFilter* Filter);
// At the filter's removal from the registry, under the same locks: no reference is banked after
// this, and the banks are emptied into the count once the releases in flight have ended.
void EvStopCredits(_Inout_ EvFilter* Filter);
// A reference for a set element, taken while the filter is in the registry under one of the
// registry's locks. Up to DISPATCH_LEVEL.
void EvReferenceFilterByCredit(_In_ EvFilter* Filter);
// Releases a reference on the filter (one of any origin), into a bank while the banks are live.
// Up to DISPATCH_LEVEL.
void EvDereferenceFilterByCredit(_In_ EvFilter* Filter);

// Module start and stop, from the filter module's; PASSIVE_LEVEL. Stop expects every filter gone.
NTSTATUS EvFilterCreditStart();
void EvFilterCreditStop();

// Tests: the references banked for the filter over all processors.
ULONG EvBankedCreditCount(_In_ EvFilter* Filter);
