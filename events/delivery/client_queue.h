// The client queue: every client's meeting point with its consumer. It carries the run-down that
// every filter of the client holds from creation to destruction, so that the client's destruction
// waits for its last filter, and the queue settings and offline state of the client.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_client.h"

#define EV_TAG_CLIENT_QUEUE OX_TAG("oxep")

typedef struct _EvClientQueue EvClientQueue;

struct _EvClientQueue {
  EX_RUNDOWN_REF Rundown;       // held by every filter of the client
  EvClient* Client;             // the owner, not referenced
  EX_SPIN_LOCK Lock;            // guards Connection, Queue, Count and EventsLost
  PEX_RUNDOWN_REF Connection;   // run-down of the attached connection, or null
  LIST_ENTRY Queue;             // queued indications, oldest first
  ULONG Count;
  ULONG MaximumDepth;           // 0 until set: nothing can be queued
  volatile LONG TimerState;     // 0x1 while the offline timer is armed
  volatile LONG OfflineMode;    // 0 off, 1 queueing, 2 ready
  volatile LONG OfflineFlags;
  GUID Identity;                // the client's identity, copied at registration
  ULONG EventsLost;
  LONG64 OfflineTimeout;        // 100-ns units; 0: the offline mode never ends by itself
};

// A zeroed queue for Client with its run-down ready. STATUS_INSUFFICIENT_RESOURCES, or
// STATUS_FLT_DELETING_OBJECT when the module is not running. PASSIVE_LEVEL or APC_LEVEL.
NTSTATUS EvAllocateClientQueue(_In_ EvClient* Client, _Outptr_ EvClientQueue** Queue);
// Returns the queue to its lookaside list. Its run-down must have completed.
void EvFreeClientQueue(_In_ EvClientQueue* Queue);
// Waits until every holder of the queue's run-down released it; later acquisitions fail.
// PASSIVE_LEVEL.
void EvWaitForRundownClientQueue(_In_ EvClientQueue* Queue);
// Copies the client's identity into the queue (at registration).
void EvSetIdentityClientQueue(_In_ EvClientQueue* Queue, _In_ const GUID* Identity);
