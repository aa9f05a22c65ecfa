// Dispatcher objects (events, timers, DPCs, kernel queues) and the waits on them.
//
// The structures live in their owners' memory (non-paged in a real kernel) and are set up by their
// KeInitializeXxx routine before any other use. Every field belongs to the kernel: callers only pass
// the addresses. All state changes and wait decisions are made under one dispatcher lock, so each
// routine here is atomic with respect to every other.
//
// Time-outs and due times are in 100-nanosecond units: negative values are relative to now,
// positive values absolute system times (since 1601), and a zero time-out means "do not wait".
//
// Verifier: waiting with a time-out other than zero (or none, which is infinite) above APC_LEVEL
// stops the machine with IRQL_NOT_LESS_OR_EQUAL (0xA) naming the routine; a zero time-out may be
// used up to DISPATCH_LEVEL. Using an object that was never initialised stops the machine with
// DRIVER_VERIFIER_DETECTED_VIOLATION (0xC4), first parameter 0x1001, second the object's address.
#pragma once

#include <oxkrnl/types.h>

// The common head of every object a thread can wait on.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;       // the kind of object
  UCHAR Signature;  // set by initialisation
  UCHAR Flags;      // per-kind state (timer inserted, queue run down)
  UCHAR Reserved;
  LONG SignalState;
  LIST_ENTRY WaitListHead;  // wait blocks of the threads waiting on the object
} DISPATCHER_HEADER;
static_assert(sizeof(DISPATCHER_HEADER) == 24);

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;

// Why a thread waits. Recorded only; it changes nothing in the emulated kernel.
typedef enum _KWAIT_REASON {
  Executive = 0,
  FreePage = 1,
  PageIn = 2,
  PoolAllocation = 3,
  DelayExecution = 4,
  Suspended = 5,
  UserRequest = 6,
  WrExecutive = 7,
  WrQueue = 15,
} KWAIT_REASON;

// Priority boosts passed to KeSetEvent. Accepted and ignored.
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

// A wait without a wait-block array may name this many objects; with one, up to
// MAXIMUM_WAIT_OBJECTS. Exceeding either stops the machine with MAXIMUM_WAIT_OBJECTS_EXCEEDED.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED 0x0000000CUL

// Links one waiting thread to one object. Callers of KeWaitForMultipleObjects with more than
// THREAD_WAIT_OBJECTS objects supply an array of Count blocks that stays untouched during the wait.
// Its size is the target's (48 bytes on x64), so that an array sized here fits there.
typedef struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  PVOID Thread;
  PVOID Object;
  PVOID NextWaitBlock;
  USHORT WaitKey;
  UCHAR WaitType;
  UCHAR BlockState;
  ULONG Reserved;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;
static_assert(sizeof(KWAIT_BLOCK) == 48);

// Events. A notification event stays signalled until reset and releases every waiter; a
// synchronisation event releases one waiter and resets itself as it does.
typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// Any IRQL.
NTKERNELAPI void KeInitializeEvent(_Out_ PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Signals the event and returns its previous state. Increment and Wait are accepted and ignored
// (the emulated kernel holds no lock across the return). Up to DISPATCH_LEVEL.
NTKERNELAPI LONG KeSetEvent(_Inout_ PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Clears the event and returns its previous state. Up to DISPATCH_LEVEL.
NTKERNELAPI LONG KeResetEvent(_Inout_ PRKEVENT Event);
// Clears the event. Any IRQL.
NTKERNELAPI void KeClearEvent(_Inout_ PRKEVENT Event);
// The current state (non-zero when signalled). Any IRQL.
NTKERNELAPI LONG KeReadStateEvent(_In_ PRKEVENT Event);

// Deferred procedure calls. A DPC runs once per insertion on the kernel's DPC thread at
// DISPATCH_LEVEL and must return at DISPATCH_LEVEL (IRQL_UNEXPECTED_VALUE otherwise).
typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;
typedef void KDEFERRED_ROUTINE(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext, _In_opt_ PVOID SystemArgument1,
                               _In_opt_ PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while queued
};

#define IRQL_UNEXPECTED_VALUE 0x000000C8UL

// Any IRQL.
NTKERNELAPI void KeInitializeDpc(_Out_ PRKDPC Dpc, _In_ PKDEFERRED_ROUTINE DeferredRoutine,
                                 _In_opt_ PVOID DeferredContext);
// Queues the DPC with the two arguments; FALSE (and nothing changes) when it is already queued.
// Any IRQL.
NTKERNELAPI BOOLEAN KeInsertQueueDpc(_Inout_ PRKDPC Dpc, _In_opt_ PVOID SystemArgument1,
                                     _In_opt_ PVOID SystemArgument2);
// Takes a queued DPC off the queue before it runs; FALSE when it was not queued. Any IRQL.
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(_Inout_ PRKDPC Dpc);
// Returns when every DPC queued before the call has run. PASSIVE_LEVEL.
NTKERNELAPI void KeFlushQueuedDpcs(void);

// Timers. Setting a timer clears its signal state; when it expires it is signalled like an event
// of its type (notification or synchronisation) and its DPC, if any, is queued with the low and
// high halves of the expiry's system time as arguments. A periodic timer is set again Period
// milliseconds after each expiry.
typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // interrupt time of the next expiry while set
  ULONGLONG Sequence;      // order among timers due at the same time
  PKDPC Dpc;
  LONG Period;
  ULONG Reserved;
} KTIMER, *PKTIMER, *PRKTIMER;

// A notification timer. Any IRQL.
NTKERNELAPI void KeInitializeTimer(_Out_ PKTIMER Timer);
NTKERNELAPI void KeInitializeTimerEx(_Out_ PKTIMER Timer, TIMER_TYPE Type);
// Sets (or re-sets) the timer; TRUE when it was already set. A due time that has passed expires
// the timer at once. Up to DISPATCH_LEVEL.
NTKERNELAPI BOOLEAN KeSetTimer(_Inout_ PKTIMER Timer, LARGE_INTEGER DueTime, _In_opt_ PKDPC Dpc);
NTKERNELAPI BOOLEAN KeSetTimerEx(_Inout_ PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, _In_opt_ PKDPC Dpc);
// Cancels the timer; TRUE when it was still set. Its signal state and an already queued DPC stay.
// Up to DISPATCH_LEVEL.
NTKERNELAPI BOOLEAN KeCancelTimer(_Inout_ PKTIMER Timer);
// TRUE when the timer is signalled. Any IRQL.
NTKERNELAPI BOOLEAN KeReadStateTimer(_In_ PKTIMER Timer);

// Kernel queues: lists of entries that threads remove one at a time, with a limit on how many of
// the threads that take entries from the queue run at once (a thread stops counting while it waits).
// The queue is signalled while it holds entries. Waiters in KeRemoveQueue are served last-in first-out.
typedef struct _KQUEUE {
  DISPATCHER_HEADER Header;  // SignalState: the number of entries
  LIST_ENTRY EntryListHead;
  ULONG CurrentCount;  // associated threads running
  ULONG MaximumCount;
  LIST_ENTRY ThreadListHead;  // associated threads
} KQUEUE, *PKQUEUE, *PRKQUEUE;

// Count 0 takes the number of processors. Any IRQL.
NTKERNELAPI void KeInitializeQueue(_Out_ PRKQUEUE Queue, ULONG Count);
// Inserts at the tail (head); returns the number of entries the queue held before. An entry goes
// straight to a waiting thread when the concurrency limit allows. Up to DISPATCH_LEVEL.
NTKERNELAPI LONG KeInsertQueue(_Inout_ PRKQUEUE Queue, _Inout_ PLIST_ENTRY Entry);
NTKERNELAPI LONG KeInsertHeadQueue(_Inout_ PRKQUEUE Queue, _Inout_ PLIST_ENTRY Entry);
// Removes the next entry, waiting for one up to the time-out. Instead of an entry the result may be
// a status cast to PLIST_ENTRY: STATUS_TIMEOUT, STATUS_USER_APC (user-mode waits only), or
// STATUS_ABANDONED once the queue was run down. The calling thread becomes associated with the
// queue. Up to APC_LEVEL (DISPATCH_LEVEL with a zero time-out).
NTKERNELAPI PLIST_ENTRY KeRemoveQueue(_Inout_ PRKQUEUE Queue, KPROCESSOR_MODE WaitMode,
                                      _In_opt_ PLARGE_INTEGER Timeout);
// Empties the queue for good: releases its waiting threads with STATUS_ABANDONED (and every later
// KeRemoveQueue), ends the association of its threads, and returns the entries it held as a ring
// without a head (the first entry, whose Blink is the last), or null when it was empty. Up to
// DISPATCH_LEVEL.
NTKERNELAPI PLIST_ENTRY KeRundownQueue(_Inout_ PRKQUEUE Queue);
// The number of entries. Any IRQL.
NTKERNELAPI LONG KeReadStateQueue(_In_ PRKQUEUE Queue);

// Waits. Objects are events, timers, queues, threads and processes (their body starts with a
// DISPATCHER_HEADER). Results: STATUS_WAIT_0 + the index of the object that satisfied a WaitAny
// (the lowest signalled one when several are), STATUS_WAIT_0 for a satisfied WaitAll, STATUS_TIMEOUT,
// or STATUS_USER_APC for an alertable user-mode wait that a user APC ended. Satisfying a wait on a
// synchronisation event or timer resets it; a WaitAll is satisfied, and its objects consumed, only
// when all are signalled at once.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(_In_ PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, _In_opt_ PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(ULONG Count, _In_ PVOID Object[], WAIT_TYPE WaitType,
                                              KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                              _In_opt_ PLARGE_INTEGER Timeout, _Out_opt_ PKWAIT_BLOCK WaitBlockArray);
// Sleeps for the interval (relative or absolute); STATUS_SUCCESS when it has passed, or
// STATUS_USER_APC as for waits. Up to APC_LEVEL.
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, _In_ PLARGE_INTEGER Interval);
