// Timing measurements: how long chosen code paths take, as per-key statistics.
//
// A measured path reads the clock of gTmngControl at its start and hands the elapsed time with a
// 64-bit key to TmngLog (or one of the finish routines) at its end. The module only queues the
// sample; a worker folds queued samples into the statistics within about 100 ms. Measuring is off
// until a diagnostic client first calls TmngGetData.
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

typedef ULONG64 TmngClockRoutine(void);

// Read directly by interceptors: a measurement is taken only while Enabled is 1 and ClockRoutine is
// set; its start value is ClockRoutine(), and a start value of 0 marks a measurement not taken.
typedef struct _TmngControl {
  TmngClockRoutine* volatile ClockRoutine;  // null when no clock is set
  volatile UCHAR Enabled;                   // 1 once measuring has been switched on
} TmngControl;
static_assert(offsetof(TmngControl, ClockRoutine) == 0);
static_assert(offsetof(TmngControl, Enabled) == 8);

OX_API TmngControl gTmngControl;

// Clock kinds of TmngSetType and of the registry value TimingType.
#define TmngClockInterruptTime 0UL       // interrupt time, 100-nanosecond units since boot
#define TmngClockPerformanceTime 1UL     // performance counter in 100-nanosecond units
#define TmngClockPerformanceCounter 2UL  // raw performance counter

// One entry of the statistics, as TmngGetData copies it out.
typedef struct _TmngEntry {
  ULONG64 Key;
  ULONG64 Minimum;
  ULONG64 Maximum;
  ULONG64 Count;
  ULONG64 Total;
} TmngEntry;
static_assert(sizeof(TmngEntry) == 40);
static_assert(offsetof(TmngEntry, Minimum) == 8);
static_assert(offsetof(TmngEntry, Total) == 32);

// Sets the clock routine; STATUS_INVALID_PARAMETER for a kind above 2, keeping the previous clock.
// Any IRQL.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API NTSTATUS TmngSetType(ULONG Kind);
// Queues a sample of *Elapsed for Key; an elapsed time of 0 is never recorded. Up to
// DISPATCH_LEVEL; never waits.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void TmngLog(ULONG64 Key, _In_ PULONG64 Elapsed);
// With a clock set and *Start not 0: queues (now - *Start) for Key. Up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void TmngFinishLog(ULONG64 Key, _In_ PULONG64 Start);
// As TmngFinishLog, then stores now in *Start for the next measurement. Up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void TmngFinishLogRestart(ULONG64 Key, _Inout_ PULONG64 Start);
// With a clock set and *Start not 0: adds (now - *Start) to *Accumulator. *Start becomes now, or 0
// when no clock is set. Up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void TmngFinishUpdateRestart(_Inout_ PULONG64 Accumulator, _Inout_ PULONG64 Start);
// The first call switches measuring on and returns STATUS_DEVICE_NOT_READY. Later calls copy as
// many whole TmngEntry records as fit into Buffer and store the size all entries need in *OutSize:
// STATUS_SUCCESS, or STATUS_BUFFER_OVERFLOW when they did not all fit. Takes each bucket's push
// lock shared. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS TmngGetData(ULONG BufferSize, _Out_writes_bytes_opt_(BufferSize) PVOID Buffer, _Out_ PULONG OutSize);
// Empties the statistics. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS TmngReset(void);
