// Connections: creation and destruction, the delivery callback and properties, opening and
// running down, and the attachment of clients.
#include "events/delivery/connection.h"

#include "events/delivery/client.h"
#include "frame/globals.h"
#include "frame/interlocked.h"
#include "frame/locks.h"
#include "frame/modules.h"
#include "frame/trace.h"

namespace {

LOOKASIDE_LIST_EX gConnectionLookaside;
SIZE_T gConnectionRundownSize;  // of the cache-aware run-down behind each connection
volatile LONG gConnectionModuleStarted;

// Marks the run-down completed once no delivery holds it; a connection already run down is left
// alone, and a caller that finds another run-down waiting waits for that one to end. The state
// lock is never held across the wait: a delivery callback, which holds the run-down, may call
// EvReinitializeConnection, which takes it. PASSIVE_LEVEL or APC_LEVEL.
void EvRundownConnectionState(EvConnection* Connection) {
  FltAcquirePushLockExclusive(&Connection->StateLock);
  while (Connection->Closing) {
    FltReleasePushLock(&Connection->StateLock);
    KeWaitForSingleObject(&Connection->NotClosing, Executive, KernelMode, FALSE, nullptr);
    FltAcquirePushLockExclusive(&Connection->StateLock);
  }
  if (Connection->RunDown) {
    FltReleasePushLock(&Connection->StateLock);
    return;
  }
  Connection->Closing = TRUE;
  KeClearEvent(&Connection->NotClosing);
  FltReleasePushLock(&Connection->StateLock);

  ExWaitForRundownProtectionReleaseCacheAware(Connection->Rundown);

  FltAcquirePushLockExclusive(&Connection->StateLock);
  ExRundownCompletedCacheAware(Connection->Rundown);
  Connection->RunDown = TRUE;
  Connection->Closing = FALSE;
  KeSetEvent(&Connection->NotClosing, IO_NO_INCREMENT, FALSE);
  FltReleasePushLock(&Connection->StateLock);
}

// Detaches a client taken off the connection's list: its flag, its non-permanent filters and its
// queue. The list's reference stays with the caller.
void EvDetachClient(EvClient* Client) {
  EvClearFlagsClient(Client, EvClientAttached);
  EvUnregisterNonPermanentFiltersClient(Client);
  EvDetachConnectionClientQueue(EvGetQueueClient(Client));
}

// Every client still attached is detached, as a teardown does without its unregistration from
// the global list; the caller is the only user of the connection.
void EvDetachAllClients(EvConnection* Connection, BOOLEAN UnregisterTransient) {
  while (!IsListEmpty(&Connection->Clients)) {
    EvClient* client = CONTAINING_RECORD(RemoveHeadList(&Connection->Clients), EvClient, ConnectionLink);
    InitializeListHead(&client->ConnectionLink);
    EvDetachClient(client);
    // A registered client that owns no permanent filter exists only for this consumer.
    if (UnregisterTransient &&
        (EvReadFlagsClient(client) & (EvClientRegistered | EvClientHasPermanentFilters)) == EvClientRegistered) {
      EvUnregisterClient(client);
    }
    EvDereferenceObject(client);
  }
}

void EvDestroyConnection(PVOID Object) {
  PAGED_CODE();
  auto* connection = static_cast<EvConnection*>(Object);
  // The owner tears the connection down before its last reference; clients it left attached
  // would keep pointing at this object, so they are detached here, and deliveries still holding
  // the run-down are waited for.
  EvDetachAllClients(connection, FALSE);
  EvRundownConnectionState(connection);
  FltDeletePushLock(&connection->StateLock);
  FltDeletePushLock(&connection->Lock);
  ExFreeCacheAwareRundownProtection(connection->Rundown);
  ExFreeToLookasideListEx(&gConnectionLookaside, connection);
}

}  // namespace

NTSTATUS EvConnectionModuleStart() {
  PAGED_CODE();
  gConnectionRundownSize = ExSizeOfRundownProtectionCacheAware();
  NTSTATUS status = ExInitializeLookasideListEx(&gConnectionLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                EV_CONNECTION_RUNDOWN_OFFSET + gConnectionRundownSize,
                                                EV_TAG_CONNECTION, 0);
  if (!NT_SUCCESS(status)) return status;
  WriteRelease(&gConnectionModuleStarted, 1);
  return STATUS_SUCCESS;
}

void EvConnectionModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gConnectionModuleStarted, 0) == 0) return;
  ExDeleteLookasideListEx(&gConnectionLookaside);
}

OX_API NTSTATUS EvCreateConnection(PVOID Context, EvConnection** Connection) {
  PAGED_CODE();
  if (ReadAcquire(&gConnectionModuleStarted) == 0) return STATUS_FLT_DELETING_OBJECT;
  auto* connection = static_cast<EvConnection*>(ExAllocateFromLookasideListEx(&gConnectionLookaside));
  if (connection == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(connection, sizeof(*connection));
  EvInitializeObjectHeader(&connection->Header, EV_MAGIC_CONNECTION, EvDestroyConnection);
  FltInitializePushLock(&connection->Lock);
  InitializeListHead(&connection->Clients);
  FltInitializePushLock(&connection->StateLock);
  OxAssumeUnshared(&connection->StateLock);
  KeInitializeEvent(&connection->NotClosing, NotificationEvent, TRUE);
  // Made run down: nothing is delivered before EvReinitializeConnection.
  connection->Rundown =
      reinterpret_cast<PEX_RUNDOWN_REF_CACHE_AWARE>(reinterpret_cast<PUCHAR>(connection) + EV_CONNECTION_RUNDOWN_OFFSET);
  ExInitializeRundownProtectionCacheAware(connection->Rundown, gConnectionRundownSize);
  ExRundownCompletedCacheAware(connection->Rundown);
  connection->RunDown = TRUE;
  connection->Context = Context;
  *Connection = connection;
  return STATUS_SUCCESS;
}

OX_API EvConnectionCallback* EvSetupConnectionProperty(EvConnection* Connection, EvConnectionCallback* Callback,
                                                       ULONG Flags) {
  OxWritePointerRelease(&Connection->Callback, Callback);
  if ((Flags & EvConnectionOneIndicationPerCall) != 0) {
    InterlockedOr(&Connection->Properties, static_cast<LONG>(EvConnectionOneIndicationPerCall));
  }
  return Callback;
}

OX_API void EvReinitializeConnection(EvConnection* Connection) {
  PAGED_CODE();
  // Only a run-down connection is re-armed: re-arming one that deliveries hold would let a later
  // run-down return while they still run. While a run-down waits for the deliveries, the
  // connection is closing and stays so: the call then changes nothing and returns at once (it
  // may come from a delivery that the run-down waits for).
  FltAcquirePushLockExclusive(&Connection->StateLock);
  if (Connection->RunDown && !Connection->Closing) {
    ExReInitializeRundownProtectionCacheAware(Connection->Rundown);
    Connection->RunDown = FALSE;
  }
  FltReleasePushLock(&Connection->StateLock);
}

OX_API void EvRundownConnection(EvConnection* Connection) {
  PAGED_CODE();
  EvRundownConnectionState(Connection);
}

OX_API NTSTATUS EvRegisterClientConnection(EvConnection* Connection, EvClient* Client) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockExclusive(&Connection->Lock);
  if ((EvSetFlagsClient(Client, EvClientAttached) & EvClientAttached) != 0) {
    status = STATUS_UNSUCCESSFUL;
    goto release_lock;
  }
  status = EvAttachConnectionClientQueue(EvGetQueueClient(Client), Connection->Rundown);
  if (!NT_SUCCESS(status)) {
    EvClearFlagsClient(Client, EvClientAttached);
    goto release_lock;
  }
  InsertTailList(&Connection->Clients, &Client->ConnectionLink);
  EvReferenceObject(Client);
  // A client that was never registered gets an id, decided where registration decides it.
  EvAssignIdentityIfZeroClient(Client);

release_lock:
  FltReleasePushLock(&Connection->Lock);
  return status;
}

OX_API NTSTATUS EvUnregisterClientConnection(EvConnection* Connection, EvClient* Client) {
  PAGED_CODE();
  // The client itself is looked for, not its identity: two attached clients may share one.
  BOOLEAN found = FALSE;
  FltAcquirePushLockExclusive(&Connection->Lock);
  if ((EvReadFlagsClient(Client) & EvClientAttached) != 0) {
    for (PLIST_ENTRY entry = Connection->Clients.Flink; entry != &Connection->Clients; entry = entry->Flink) {
      if (entry == &Client->ConnectionLink) {
        found = TRUE;
        break;
      }
    }
  }
  if (found) {
    RemoveEntryList(&Client->ConnectionLink);
    InitializeListHead(&Client->ConnectionLink);
    EvDetachClient(Client);
  }
  FltReleasePushLock(&Connection->Lock);
  if (!found) return STATUS_UNSUCCESSFUL;
  EvDereferenceObject(Client);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvOpenClientConnection(EvConnection* Connection, ULONG Id, EvClient** Client) {
  PAGED_CODE();
  GUID identity;
  EvMakeIdentityClient(Id, &identity);
  EvClient* found = nullptr;
  FltAcquirePushLockShared(&Connection->Lock);
  for (PLIST_ENTRY entry = Connection->Clients.Flink; entry != &Connection->Clients; entry = entry->Flink) {
    EvClient* client = CONTAINING_RECORD(entry, EvClient, ConnectionLink);
    if (EvHasIdentityClient(client, &identity)) {
      found = client;
      EvReferenceObject(found);
      break;
    }
  }
  FltReleasePushLock(&Connection->Lock);
  if (found == nullptr) return STATUS_UNSUCCESSFUL;
  *Client = found;
  return STATUS_SUCCESS;
}

OX_API void EvTeardownConnection(EvConnection* Connection) {
  PAGED_CODE();
  EvDetachAllClients(Connection, TRUE);
  EvRundownConnectionState(Connection);
}
