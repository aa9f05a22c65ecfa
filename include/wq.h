// Work queues: three queues of the library's own system worker threads.
//
// A module allocates one work item and creates one control handle at its start, queues that item
// whenever it has new work and the previous run has started, and at its stop destroys the handle
// (which waits for the last run) and then frees the item.
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

typedef LONG WqQueueType;
#define WqCriticalQueue ((WqQueueType)0)
#define WqDelayedQueue ((WqQueueType)1)
#define WqBackgroundQueue ((WqQueueType)2)

typedef struct _WqWorkItem WqWorkItem;
typedef void WqWorkRoutine(_In_ WqWorkItem* Item, _In_opt_ PVOID Context);
// A control handle: run-down protection counting the items queued under it.
typedef PEX_RUNDOWN_REF WqControlHandle;

// Filled in by WqQueueWorkItem; the caller fills in nothing.
struct _WqWorkItem {
  LIST_ENTRY QueueLink;
  WqWorkRoutine* Routine;  // all ones marks a stop token
  PVOID Context;
  WqControlHandle ControlHandle;
};
static_assert(sizeof(WqWorkItem) == 40);
static_assert(offsetof(WqWorkItem, Routine) == 16);
static_assert(offsetof(WqWorkItem, Context) == 24);
static_assert(offsetof(WqWorkItem, ControlHandle) == 32);

// An uninitialised work item from the module's lookaside list, or null. Up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API WqWorkItem* WqAllocateWorkItem(void);
// Returns an item that is not queued. Up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void WqFreeWorkItem(_In_ WqWorkItem* Item);
// Queues Routine(Item, Context) on the queue under the control handle. STATUS_NOT_SUPPORTED for an
// unknown queue or one that could not start, STATUS_FLT_DELETING_OBJECT when the module is not
// running (not started, or stopping) or the handle is being destroyed; on failure
// the item stays with the caller. From queuing until its routine is called the item belongs to the
// queue. Up to DISPATCH_LEVEL; takes no lock across the insert.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS WqQueueWorkItem(_In_ WqWorkItem* Item, _In_ WqControlHandle Handle, _In_ WqWorkRoutine* Routine,
                                WqQueueType Queue, _In_opt_ PVOID Context);
// PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES leaves the out-argument unwritten.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS WqCreateControlHandle(_Out_ WqControlHandle* Handle);
// Returns when every item queued under the handle has returned from its routine, then frees it;
// queuing under it meanwhile fails. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API void WqDestroyControlHandle(_In_ WqControlHandle Handle);
