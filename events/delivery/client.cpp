// Clients: creation and destruction, the global client list, the client's collections and its
// properties.
#include "events/delivery/client.h"

#include "collections/collection.h"
#include "ev_filter.h"
#include "events/filtering/filter.h"
#include "frame/globals.h"
#include "frame/modules.h"

namespace {

LOOKASIDE_LIST_EX gClientLookaside;
volatile LONG gClientModuleStarted;
// Held by every client from creation until its destruction ends, so that the module's stop waits
// for the last client.
EX_RUNDOWN_REF gClientModuleRundown;
EX_PUSH_LOCK gClientListLock;
LIST_ENTRY gClientList;

void EvMakeIdentity(ULONG Id, GUID* Identity) {
  RtlZeroMemory(Identity, sizeof(*Identity));
  RtlCopyMemory(reinterpret_cast<PUCHAR>(Identity) + 12, &Id, sizeof(Id));
}

// The registered client with the identity; the caller holds the list lock.
EvClient* EvFindClientLocked(const GUID* Identity) {
  for (PLIST_ENTRY entry = gClientList.Flink; entry != &gClientList; entry = entry->Flink) {
    EvClient* client = CONTAINING_RECORD(entry, EvClient, GlobalLink);
    if (RtlEqualMemory(&client->Identity, Identity, sizeof(GUID))) return client;
  }
  return nullptr;
}

NTSTATUS EvRegisterClientIdentity(EvClient* Client, const GUID* Identity) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&gClientListLock);
  if ((__atomic_load_n(&Client->Flags, __ATOMIC_ACQUIRE) & EvClientRegistered) != 0 ||
      EvFindClientLocked(Identity) != nullptr) {
    FltReleasePushLock(&gClientListLock);
    return STATUS_UNSUCCESSFUL;
  }
  InsertTailList(&gClientList, &Client->GlobalLink);
  InterlockedOr(&Client->Flags, static_cast<LONG>(EvClientRegistered));
  RtlCopyMemory(&Client->Identity, Identity, sizeof(GUID));
  EvReferenceObject(Client);
  EvSetIdentityClientQueue(Client->Queue, Identity);
  FltReleasePushLock(&gClientListLock);
  return STATUS_SUCCESS;
}

NTSTATUS EvOpenClientIdentity(const GUID* Identity, EvClient** Client) {
  PAGED_CODE();
  if (__atomic_load_n(&gClientModuleStarted, __ATOMIC_ACQUIRE) == 0) return STATUS_NOT_FOUND;
  FltAcquirePushLockShared(&gClientListLock);
  EvClient* client = EvFindClientLocked(Identity);
  if (client != nullptr) EvReferenceObject(client);
  FltReleasePushLock(&gClientListLock);
  if (client == nullptr) return STATUS_NOT_FOUND;
  *Client = client;
  return STATUS_SUCCESS;
}

void EvDestroyClient(PVOID Object) {
  PAGED_CODE();
  auto* client = static_cast<EvClient*>(Object);

  // Registered filters: each is disabled and the list's reference dropped.
  while (!IsListEmpty(&client->Filters)) {
    EvFilter* filter = CONTAINING_RECORD(RemoveHeadList(&client->Filters), EvFilter, ClientLink);
    InitializeListHead(&filter->ClientLink);
    ULONG flags = EvClearFlagsFilter(filter, EvFilterRegistered);
    if ((flags & EvFilterPermanent) != 0 && client->PermanentFilterCount != 0 &&
        --client->PermanentFilterCount == 0) {
      InterlockedAnd(&client->Flags, ~static_cast<LONG>(EvClientHasPermanentFilters));
    }
    EvDisableFilter(filter);
    EvDereferenceObject(filter);
  }
  while (!IsListEmpty(&client->Collections)) {
    EvCollection* collection = CONTAINING_RECORD(RemoveHeadList(&client->Collections), EvCollection, ClientLink);
    InitializeListHead(&collection->ClientLink);
    EvDetachClientCollection(collection);
    EvDereferenceObject(collection);
  }

  // Every filter of the client holds the queue's run-down until it is destroyed, also filters
  // still held by filter sets and deliveries: wait for the last one.
  EvClientQueue* queue = client->Queue;
  EvWaitForRundownClientQueue(queue);

  FltDeletePushLock(&client->FilterLock);
  FltDeletePushLock(&client->CollectionLock);
  ExFreeToLookasideListEx(&gClientLookaside, client);
  EvFreeClientQueue(queue);
  ExReleaseRundownProtection(&gClientModuleRundown);
}

}  // namespace

NTSTATUS EvClientModuleStart() {
  PAGED_CODE();
  NTSTATUS status = ExInitializeLookasideListEx(&gClientLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(EvClient), EV_TAG_CLIENT, 0);
  if (!NT_SUCCESS(status)) return status;
  ExInitializeRundownProtection(&gClientModuleRundown);
  FltInitializePushLock(&gClientListLock);
  InitializeListHead(&gClientList);
  __atomic_store_n(&gClientModuleStarted, 1, __ATOMIC_RELEASE);
  return STATUS_SUCCESS;
}

void EvClientModuleStop() {
  PAGED_CODE();
  if (__atomic_load_n(&gClientModuleStarted, __ATOMIC_ACQUIRE) == 0) return;

  LIST_ENTRY clients;
  InitializeListHead(&clients);
  FltAcquirePushLockExclusive(&gClientListLock);
  while (!IsListEmpty(&gClientList)) InsertTailList(&clients, RemoveHeadList(&gClientList));
  FltReleasePushLock(&gClientListLock);
  while (!IsListEmpty(&clients)) {
    EvClient* client = CONTAINING_RECORD(RemoveHeadList(&clients), EvClient, GlobalLink);
    InitializeListHead(&client->GlobalLink);
    InterlockedAnd(&client->Flags, ~static_cast<LONG>(EvClientRegistered));
    EvDereferenceObject(client);
  }

  ExWaitForRundownProtectionRelease(&gClientModuleRundown);
  __atomic_store_n(&gClientModuleStarted, 0, __ATOMIC_RELEASE);
  ExRundownCompleted(&gClientModuleRundown);
  FltDeletePushLock(&gClientListLock);
  ExDeleteLookasideListEx(&gClientLookaside);
}

OX_API NTSTATUS EvCreateClient(ULONG Flags, ULONG Priority, EvClientFilterCallback* FilterCallback,
                               EvClientCompletionCallback* CompletionCallback, EvClient** Client) {
  PAGED_CODE();
  if ((Flags & (EvClientRegistered | EvClientAttached)) != 0) return STATUS_INVALID_PARAMETER;
  if (__atomic_load_n(&gClientModuleStarted, __ATOMIC_ACQUIRE) == 0 ||
      !ExAcquireRundownProtection(&gClientModuleRundown)) {
    return STATUS_FLT_DELETING_OBJECT;
  }
  auto* client = static_cast<EvClient*>(ExAllocateFromLookasideListEx(&gClientLookaside));
  if (client == nullptr) goto release_rundown;
  RtlZeroMemory(client, sizeof(*client));
  if (!NT_SUCCESS(EvAllocateClientQueue(client, &client->Queue))) goto free_client;

  EvInitializeObjectHeader(&client->Header, EV_MAGIC_CLIENT, EvDestroyClient);
  InitializeListHead(&client->GlobalLink);
  InitializeListHead(&client->ConnectionLink);
  client->Flags = static_cast<LONG>(Flags);
  client->Priority = Priority;
  client->FilterCallback = FilterCallback;
  client->CompletionCallback = CompletionCallback;
  FltInitializePushLock(&client->FilterLock);
  InitializeListHead(&client->Filters);
  client->NextFilterId = 1;
  FltInitializePushLock(&client->CollectionLock);
  InitializeListHead(&client->Collections);
  client->NextCollectionId = 1;
  *Client = client;
  return STATUS_SUCCESS;

free_client:
  ExFreeToLookasideListEx(&gClientLookaside, client);
release_rundown:
  ExReleaseRundownProtection(&gClientModuleRundown);
  return STATUS_INSUFFICIENT_RESOURCES;
}

OX_API NTSTATUS EvCreateExClient(ULONG Flags, ULONG Priority, EvClient** Client) {
  return EvCreateClient(Flags, Priority, nullptr, nullptr, Client);
}

OX_API NTSTATUS EvRegisterClient(EvClient* Client, ULONG Id) {
  GUID identity;
  EvMakeIdentity(Id, &identity);
  return EvRegisterClientIdentity(Client, &identity);
}

OX_API NTSTATUS EvRegisterExClient(EvClient* Client, const GUID* Identity) {
  return EvRegisterClientIdentity(Client, Identity);
}

OX_API NTSTATUS EvUnregisterClient(EvClient* Client) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&gClientListLock);
  if ((__atomic_load_n(&Client->Flags, __ATOMIC_ACQUIRE) & EvClientRegistered) == 0) {
    FltReleasePushLock(&gClientListLock);
    return STATUS_UNSUCCESSFUL;
  }
  RemoveEntryList(&Client->GlobalLink);
  InitializeListHead(&Client->GlobalLink);
  InterlockedAnd(&Client->Flags, ~static_cast<LONG>(EvClientRegistered));
  FltReleasePushLock(&gClientListLock);
  EvDereferenceObject(Client);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvOpenClient(ULONG Id, EvClient** Client) {
  GUID identity;
  EvMakeIdentity(Id, &identity);
  return EvOpenClientIdentity(&identity, Client);
}

OX_API NTSTATUS EvOpenExClient(const GUID* Identity, EvClient** Client) { return EvOpenClientIdentity(Identity, Client); }

OX_API NTSTATUS EvRegisterCollectionClient(EvClient* Client, EvCollection* Collection) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&Client->CollectionLock);
  if (!EvAttachClientCollection(Collection, Client->NextCollectionId)) {
    FltReleasePushLock(&Client->CollectionLock);
    return STATUS_OBJECT_NAME_COLLISION;
  }
  ++Client->NextCollectionId;
  InsertTailList(&Client->Collections, &Collection->ClientLink);
  EvReferenceObject(Collection);
  FltReleasePushLock(&Client->CollectionLock);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvOpenCollectionClient(EvClient* Client, ULONG CollectionId, ULONG Type, EvCollection** Collection) {
  PAGED_CODE();
  NTSTATUS status = STATUS_NOT_FOUND;
  FltAcquirePushLockShared(&Client->CollectionLock);
  for (PLIST_ENTRY entry = Client->Collections.Flink; entry != &Client->Collections; entry = entry->Flink) {
    EvCollection* collection = CONTAINING_RECORD(entry, EvCollection, ClientLink);
    if (collection->Id != CollectionId) continue;
    if (!EvIsTypeAcceptedCollection(collection, Type)) {
      status = STATUS_OBJECT_TYPE_MISMATCH;
      break;
    }
    EvReferenceObject(collection);
    *Collection = collection;
    status = STATUS_SUCCESS;
    break;
  }
  FltReleasePushLock(&Client->CollectionLock);
  return status;
}

OX_API NTSTATUS EvUnregisterCollectionClient(EvClient* Client, EvCollection* Collection) {
  PAGED_CODE();
  BOOLEAN found = FALSE;
  FltAcquirePushLockExclusive(&Client->CollectionLock);
  if ((__atomic_load_n(&Collection->Flags, __ATOMIC_ACQUIRE) & EvCollectionClientAttached) != 0) {
    for (PLIST_ENTRY entry = Client->Collections.Flink; entry != &Client->Collections; entry = entry->Flink) {
      if (entry != &Collection->ClientLink) continue;
      RemoveEntryList(entry);
      InitializeListHead(entry);
      EvDetachClientCollection(Collection);
      found = TRUE;
      break;
    }
  }
  FltReleasePushLock(&Client->CollectionLock);
  if (!found) return STATUS_NOT_FOUND;
  EvDereferenceObject(Collection);
  return STATUS_SUCCESS;
}

OX_API ULONG EvGetIdClient(EvClient* Client) {
  ULONG id;
  RtlCopyMemory(&id, reinterpret_cast<const UCHAR*>(&Client->Identity) + 12, sizeof(id));
  return id;
}

OX_API const GUID* EvGetGuidClient(EvClient* Client) { return &Client->Identity; }

OX_API ULONG EvGetFlagsClient(EvClient* Client) {
  return static_cast<ULONG>(__atomic_load_n(&Client->Flags, __ATOMIC_ACQUIRE));
}

OX_API ULONG EvGetPriorityClient(EvClient* Client) { return Client->Priority; }
