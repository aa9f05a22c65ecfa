// Work queues: internals shared with the module's tests.
//
// Each of the three queues keeps a minimum of worker threads, grows to one thread per pending item
// when its items have not moved for 500 ms, and shrinks back to the minimum once fewer items than
// the minimum are pending. Module start and stop are declared in frame/modules.h.
#pragma once

#include <oxkrnl/kernel.h>

#include "wq.h"

#define WQ_QUEUE_COUNT 3
// The most worker threads a queue has, and the concurrency limit of its kernel queue.
#define WQ_MAXIMUM_THREADS 1024
// How long pending items may wait before the queue grows, in 100-nanosecond units (relative).
#define WQ_GROWTH_DELAY (-5000000LL)

// A work routine that returns at raised IRQL or with kernel APCs disabled stops the system with
// this code, the first parameter saying which, then the item, the routine and the context.
#define WQ_BUGCHECK_WORK_ROUTINE 0x0BAD0011UL
#define WQ_RETURNED_AT_RAISED_IRQL 2
#define WQ_RETURNED_WITH_APCS_DISABLED 3

// What a queue looks like right now; the counters are read without a lock.
struct WqQueueInfo {
  BOOLEAN Running;           // started and not torn down
  NTSTATUS StartStatus;      // of its last start (STATUS_PENDING when never tried)
  LONG PriorityIncrement;    // relative to the system process
  ULONG MinimumThreads;
  ULONG ThreadCount;         // worker threads (a removed thread stops counting when its token is queued)
  ULONG PendingCount;        // items queued and not yet finished
  ULONG64 CompletedCount;    // items whose routine has returned
};

// Fills Info for a queue type; FALSE for a type outside 0 to 2. Any IRQL.
BOOLEAN WqQueryQueue(WqQueueType Queue, WqQueueInfo* Info);
