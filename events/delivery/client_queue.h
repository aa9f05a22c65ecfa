// The client queue: every client's meeting point with its consumer. It carries the run-down that
// every filter of the client holds from creation to destruction (so that the client's
// destruction waits for its last filter), the run-down of the connection the client is attached
// to, the offline queue of queued filter indications with its depth limit and count of lost
// events, and the offline mode with its time-out timer.
//
// Lock: the queue's executive spin lock, taken up to DISPATCH_LEVEL, guards the connection, the
// queued entries, their count and the events lost. Entries taken out under it are released only
// after it is dropped. The offline mode, flags, depth and time-out are plain words read and
// written without it.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_client.h"
#include "ev_processing.h"

#define EV_TAG_CLIENT_QUEUE OX_TAG("oxep")
#define EV_TAG_QUEUED_INDICATION OX_TAG("oxfq")

// EvClientQueue::TimerState
#define EV_OFFLINE_TIMER_ARMED 0x1L

typedef struct _EvClientQueue EvClientQueue;

struct _EvClientQueue {
  EX_RUNDOWN_REF Rundown;       // held by every filter of the client
  EvClient* Client;             // the owner, not referenced
  EX_SPIN_LOCK Lock;            // guards Connection, Queue, Count and EventsLost
  PEX_RUNDOWN_REF_CACHE_AWARE Connection GUARDED_BY(Lock);  // run-down of the attached connection, or null
  LIST_ENTRY Queue GUARDED_BY(Lock);            // EvQueuedFilterIndicationRef, oldest first
  ULONG Count GUARDED_BY(Lock);
  volatile LONG MaximumDepth;   // 0 until set: nothing can be queued
  volatile LONG TimerState;     // EV_OFFLINE_TIMER_ARMED while the offline timer is set
  volatile LONG OfflineMode;    // EvOfflineMode*
  volatile LONG OfflineFlags;   // EvOffline* flags and the consumer's bits
  GUID Identity;                // the client's identity, copied at registration
  ULONG EventsLost GUARDED_BY(Lock);
  KTIMER OfflineTimer;
  KDPC OfflineDpc;              // ends the queueing mode when the time-out passes
  volatile LONG64 OfflineTimeout;  // 100-ns units; 0: the queueing mode never ends by itself
};

// A zeroed queue for Client in mode 0, its run-down ready. STATUS_INSUFFICIENT_RESOURCES, or
// STATUS_FLT_DELETING_OBJECT when the module is not running. PASSIVE_LEVEL or APC_LEVEL.
NTSTATUS EvAllocateClientQueue(_In_ EvClient* Client, _Outptr_ EvClientQueue** Queue);
// Cancels the offline timer, releases every queued entry and returns the queue to its lookaside
// list. Its run-down must have been waited for. PASSIVE_LEVEL.
void EvFreeClientQueue(_In_ EvClientQueue* Queue);
// Waits until every holder of the queue's run-down released it; later acquisitions fail.
// PASSIVE_LEVEL.
void EvWaitForRundownClientQueue(_In_ EvClientQueue* Queue);
// Copies the client's identity into the queue (at registration).
void EvSetIdentityClientQueue(_In_ EvClientQueue* Queue, _In_ const GUID* Identity);

// Offers an event of an offline-queueing filter. Outside the queueing mode it hands back the
// attached connection's run-down, held, in *Connection (null when there is none or it is run
// down) and succeeds. In the queueing mode it queues a copy of the event and succeeds with a null
// *Connection; a full queue drops its oldest entry (counted as lost) or, with
// EvOfflineDropNewest, refuses the copy (counted as lost) with STATUS_INSUFFICIENT_RESOURCES; a
// depth of 0 refuses it with STATUS_UNSUCCESSFUL; a copy that cannot be made gives
// STATUS_INSUFFICIENT_RESOURCES. Up to DISPATCH_LEVEL.
NTSTATUS EvOfferClientQueue(_In_ EvClientQueue* Queue, _In_ const EvEventParams* Event,
                            _In_ const EvExtendedInfo* ExtendedInfo, _In_ const EvFilterIndication* Indication,
                            _Outptr_result_maybenull_ PEX_RUNDOWN_REF_CACHE_AWARE* Connection);
// The attached connection's run-down, held for the caller, or null. When it is Held, a run-down
// the caller already holds, no second hold is taken. Up to DISPATCH_LEVEL.
PEX_RUNDOWN_REF_CACHE_AWARE EvTakeConnectionClientQueue(_In_ EvClientQueue* Queue, _In_opt_ PEX_RUNDOWN_REF_CACHE_AWARE Held);
// Attaches the connection's run-down; STATUS_ALREADY_REGISTERED if the queue has one. Cancels
// the offline timer either way; the mode does not change. PASSIVE_LEVEL.
NTSTATUS EvAttachConnectionClientQueue(_In_ EvClientQueue* Queue, _In_ PEX_RUNDOWN_REF_CACHE_AWARE Connection);
// Detaches the connection: the mode becomes 1 with the offline timer armed, or 0 with
// EvOfflineDetachToOff. Up to DISPATCH_LEVEL.
void EvDetachConnectionClientQueue(_In_ EvClientQueue* Queue);
// Cancels the offline timer under the queue lock (not to be held by the caller); a time-out that
// fired but whose DPC has not run yet then changes nothing, and the DPC is waited for.
// PASSIVE_LEVEL.
void EvCancelOfflineTimerClientQueue(_In_ EvClientQueue* Queue);
// Arms the offline timer for the queue's time-out unless the time-out is 0 or the timer is armed.
// The caller holds the queue lock, or is the queue's only user. Up to DISPATCH_LEVEL.
void EvArmOfflineTimerClientQueue(_In_ EvClientQueue* Queue);

// Appends a new reference to every queued event, oldest first, to List (initialised here) and
// stores the count of lost events. STATUS_NO_MORE_ENTRIES for an empty queue;
// STATUS_INSUFFICIENT_RESOURCES leaves List empty. The queue keeps its events. Up to
// DISPATCH_LEVEL.
NTSTATUS EvSnapshotClientQueue(_In_ EvClientQueue* Queue, _Out_ PLIST_ENTRY List, _Out_ PULONG EventsLost);
// Makes the events of the list (oldest first, emptied here) the content of a restored queue with
// EventsLost lost events; while the count exceeds the maximum depth, the oldest event is dropped
// and counted as lost. PASSIVE_LEVEL or APC_LEVEL (dropped events are released after the lock).
void EvLoadClientQueue(_In_ EvClientQueue* Queue, _Inout_ PLIST_ENTRY Events, ULONG EventsLost);
