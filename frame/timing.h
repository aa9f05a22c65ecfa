// Timing measurements: internals shared with the module's tests. Module start and stop are
// declared in frame/modules.h.
#pragma once

#include <oxkrnl/kernel.h>

#include "tmng.h"

// The statistics table's buckets: bucket of key K is the low 5 bits of the 32-bit K * 0xFFFC0001.
#define TMNG_BUCKET_COUNT 32
// The pending samples are folded this long after the first of them arrived (relative, 100 ns).
#define TMNG_DRAIN_DELAY (-1000000LL)

// Counter ticks at Frequency in 100-nanosecond units, Counter * 1000 / (Frequency / 10000) computed
// without overflowing; Counter itself when Frequency / 10000 is 0.
ULONG64 TmngConvertPerformanceCounter(ULONG64 Counter, ULONG64 Frequency);

// The pending-sample list head: 0 when empty with no drain, 1 while a drain runs and nothing new
// has arrived, otherwise the newest sample. Any IRQL.
ULONG_PTR TmngPendingListHead();
