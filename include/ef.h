// Execution counters by process and thread id.
//
// Every process and thread record has PST_COUNTER_COUNT counters (pst.h). These operations reach
// them by id, for a driver that knows only the ids of the current process and thread. Event
// processing skips the events of a thread whose counter 0 is not zero and of a process whose
// counter 0 or 1 is not zero; counter 1 of a process passes to the processes it creates
// afterwards.
//
// Each operation looks up the live record (an exited process counts as unknown), applies the
// record operation and drops its reference. Ids without a live record give STATUS_NOT_FOUND, or 0
// from the getters; an index of PST_COUNTER_COUNT or above gives STATUS_INVALID_PARAMETER, or 0.
// All run below DISPATCH_LEVEL; the lookups take the Pst lock shared, a process counter 0 or 1
// change also the record's uncounted-flag spin lock. No reference is returned.
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

// Adds 1 to the counter (for a process, counter 0 or 1 also clears PST_PROCESS_UNCOUNTED).
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EfAddProcessCounter(ULONG64 Pid, ULONG Index);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EfAddThreadCounter(ULONG64 Tid, ULONG Index);
// Subtracts 1; STATUS_NOT_FOUND when the counter is already 0.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EfReleaseProcessCounter(ULONG64 Pid, ULONG Index);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EfReleaseThreadCounter(ULONG64 Tid, ULONG Index);
// Sets the counter to 0.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EfForceReleaseProcessCounter(ULONG64 Pid, ULONG Index);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EfForceReleaseThreadCounter(ULONG64 Tid, ULONG Index);
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EfGetProcessCounter(ULONG64 Pid, ULONG Index);
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EfGetThreadCounter(ULONG64 Tid, ULONG Index);
// The 32-bit sum of two counters.
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EfGet2ProcessCounters(ULONG64 Pid, ULONG IndexA, ULONG IndexB);
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EfGet2ThreadCounters(ULONG64 Tid, ULONG IndexA, ULONG IndexB);
// The thread's counter mask: bit i set when counter i is not zero.
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EfGetThreadFlags(ULONG64 Tid);
