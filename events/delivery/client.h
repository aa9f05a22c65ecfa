// The client object inside the library, and what the client module offers the other modules of
// event delivery.
//
// Locks: the global client list's push lock is taken before a client's filter lock; a
// connection's push lock before a client's filter lock, before a client queue's spin lock. Event
// delivery takes none of the push locks: it reads flags and callbacks without locks and reaches
// the client queue through the filter's client.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_client.h"
#include "events/delivery/client_queue.h"

#define EV_TAG_CLIENT OX_TAG("oxcl")

struct _EvClient {
  EvObjectHeader Header;          // magic EV_MAGIC_CLIENT
  LIST_ENTRY GlobalLink;          // in the global client list while registered
  LIST_ENTRY ConnectionLink;      // in the client list of the attached connection
  GUID Identity;                  // zero until registered or attached; the id is its last four bytes
  volatile LONG Flags;            // EvClient* flags, changed atomically
  ULONG Priority;
  EvClientFilterCallback* FilterCallback;
  EvClientCompletionCallback* CompletionCallback;
  EvClientQueue* Queue;           // made and freed with the client
  EX_PUSH_LOCK FilterLock;        // guards Filters, NextFilterId, PermanentFilterCount
  LIST_ENTRY Filters GUARDED_BY(FilterLock);  // registered filters, through their ClientLink
  ULONG NextFilterId GUARDED_BY(FilterLock);
  ULONG PermanentFilterCount GUARDED_BY(FilterLock);
  EX_PUSH_LOCK CollectionLock;    // guards Collections, NextCollectionId
  LIST_ENTRY Collections GUARDED_BY(CollectionLock);  // attached collections, through their ClientLink
  ULONG NextCollectionId GUARDED_BY(CollectionLock);
};

inline EvClientQueue* EvGetQueueClient(const EvClient* Client) { return Client->Queue; }
// The run-down that a filter of the client holds while it exists.
inline PEX_RUNDOWN_REF EvGetQueueRundownClient(const EvClient* Client) { return &Client->Queue->Rundown; }
inline ULONG EvReadFlagsClient(const EvClient* Client) { return static_cast<ULONG>(ReadAcquire(&Client->Flags)); }
inline ULONG EvSetFlagsClient(EvClient* Client, ULONG Bits) {
  return static_cast<ULONG>(InterlockedOr(&Client->Flags, static_cast<LONG>(Bits)));
}
inline ULONG EvClearFlagsClient(EvClient* Client, ULONG Bits) {
  return static_cast<ULONG>(InterlockedAnd(&Client->Flags, ~static_cast<LONG>(Bits)));
}

// The identity {twelve zero bytes, Id}.
void EvMakeIdentityClient(ULONG Id, _Out_ GUID* Identity);
inline BOOLEAN EvHasZeroIdentityClient(const EvClient* Client) {
  static const GUID zero = {};
  return static_cast<BOOLEAN>(RtlEqualMemory(&Client->Identity, &zero, sizeof(GUID)));
}
// The next id of the counter from which connections give ids to clients that have none; the
// first of a load is 0x09000001. Any IRQL.
ULONG EvAssignIdClient();
// The identity is decided under the global client lock: registration stores it there, and an
// attachment gives a client whose identity is still zero an id from the counter there, so neither
// can overwrite the other. Both below DISPATCH_LEVEL; they take the global client lock.
void EvAssignIdentityIfZeroClient(_In_ EvClient* Client);
BOOLEAN EvHasIdentityClient(_In_ EvClient* Client, _In_ const GUID* Identity);

// For client persistence. Whether the client module started and has not begun to stop.
BOOLEAN EvIsClientModuleRunning();
// The global client list's push lock, shared: the list (and every client's registration) cannot
// change while it is held. Below DISPATCH_LEVEL.
void EvAcquireClientListShared();
void EvReleaseClientList();
// A referenced snapshot of the registered clients in list order: a paged array (tag "oxcl") of
// *Count references, or null with a count of 0 when the list is empty. Release it with
// EvReleaseClientSnapshot. STATUS_INSUFFICIENT_RESOURCES without memory. PASSIVE_LEVEL.
NTSTATUS EvSnapshotClients(_Outptr_result_maybenull_ EvClient*** Clients, _Out_ PULONG Count);
void EvReleaseClientSnapshot(_In_opt_ EvClient** Clients, ULONG Count);
