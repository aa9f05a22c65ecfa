// The client object inside the library.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_client.h"
#include "events/delivery/client_queue.h"

#define EV_TAG_CLIENT OX_TAG("oxcl")

struct _EvClient {
  EvObjectHeader Header;          // magic EV_MAGIC_CLIENT
  LIST_ENTRY GlobalLink;          // in the global client list while registered
  LIST_ENTRY ConnectionLink;      // in the client list of the attached connection
  GUID Identity;                  // zero until registered; the id is its last four bytes
  volatile LONG Flags;            // EvClient* flags, changed atomically
  ULONG Priority;
  EvClientFilterCallback* FilterCallback;
  EvClientCompletionCallback* CompletionCallback;
  EvClientQueue* Queue;           // made and freed with the client
  EX_PUSH_LOCK FilterLock;        // guards Filters, NextFilterId, PermanentFilterCount
  LIST_ENTRY Filters;             // registered filters, through their ClientLink
  ULONG NextFilterId;
  ULONG PermanentFilterCount;
  EX_PUSH_LOCK CollectionLock;    // guards Collections, NextCollectionId
  LIST_ENTRY Collections;         // attached collections, through their ClientLink
  ULONG NextCollectionId;
};

inline EvClientQueue* EvGetQueueClient(const EvClient* Client) { return Client->Queue; }
// The run-down that a filter of the client holds while it exists.
inline PEX_RUNDOWN_REF EvGetQueueRundownClient(const EvClient* Client) { return &Client->Queue->Rundown; }
