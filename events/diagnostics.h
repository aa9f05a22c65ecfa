// Host-only diagnostics: what a host (oxsim) and the tests reach inside the library beyond its
// exported interface, in one place. Nothing here is exported to drivers or listed in
// oxflt.exports; a host links the static library to use it. Each routine keeps the contract of the
// exported routine it stands beside.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_filter.h"

// ---------------------------------------------------------------------------------------------
// Explanation of one filter check: which check decided, and for a predicate the values compared.

enum EvFilterCheckStep : ULONG {
  EvFilterCheckMatched = 0,           // every check held
  EvFilterCheckSchedule = 1,          // the schedule does not hold now
  EvFilterCheckInclusiveList = 2,     // the process id is not in the inclusive list
  EvFilterCheckExclusiveList = 3,     // the process id is in the exclusive list
  EvFilterCheckPredicate = 4,         // a predicate did not hold
};

enum EvPredicateOutcome : ULONG {
  EvPredicateHeld = 0,
  EvPredicateRequiredAbsent = 1,      // parameter absent, required flag set
  EvPredicateOtherParamAbsent = 2,    // compared with another parameter, which is absent
  EvPredicatePresenceFailed = 3,      // type 25: presence differs from what was asked
  EvPredicateComparisonFailed = 4,    // the comparison was false (not negated)
  EvPredicateNegatedComparison = 5,   // the comparison was true and the predicate negates it
};

#define EV_EXPLAIN_VALUE_BYTES 64

struct EvFilterExplanation {
  EvFilterCheckStep Step;
  ULONG ProcessId;                    // the id the process lists were asked about
  ULONG PredicateIndex;               // with EvFilterCheckPredicate: 0-based position
  ULONG ParameterId;
  ULONG Type;
  ULONG Flags;
  EvPredicateOutcome Outcome;
  BOOLEAN ValuePresent;
  BOOLEAN UnsupportedHere;            // the type does not hold at this IRQL, before negation
  BOOLEAN NoCollection;               // a collection predicate without its collection
  ULONG ValueSize;                    // the event's value: full size, first bytes below
  UCHAR Value[EV_EXPLAIN_VALUE_BYTES];
  ULONG ConstantSize;                 // the constant compared with (another parameter's value for 0x800)
  UCHAR Constant[EV_EXPLAIN_VALUE_BYTES];
};

// Evaluates the filter against the event exactly as EvCheckFilter does and says which check
// decided. Returns whether the filter matched. Below DISPATCH_LEVEL, or up to DISPATCH_LEVEL with
// AtDpcLevel (then with the DISPATCH_LEVEL evaluation).
BOOLEAN EvExplainFilter(_In_ EvFilter* Filter, _In_ const EvEventParams* Event, BOOLEAN AtDpcLevel,
                        _Out_ EvFilterExplanation* Explanation);

// ---------------------------------------------------------------------------------------------
// Building filters from a host's own bytes.

// EvAttachScheduleFilter over a block of at most Length bytes. Below DISPATCH_LEVEL.
NTSTATUS EvAttachScheduleBlockFilter(_In_ EvFilter* Filter, _In_reads_bytes_(Length) const VOID* Schedule, ULONG64 Length);

// ---------------------------------------------------------------------------------------------
// Locks, for checks of the order they are taken in.

// The global filter registry's push lock and spin lock. Any IRQL.
void EvGetLocksFilterRegistry(_Out_ PEX_PUSH_LOCK* Lock, _Out_ PEX_SPIN_LOCK* DpcLock);
