// Clients: creation and destruction, the global client list, suspension, the client's filters
// and collections, its properties and queue settings, and the module's power-state callback.
#include "events/delivery/client.h"

#include "collections/collection.h"
#include "ev_filter.h"
#include "events/delivery/client_persistence.h"
#include "events/filtering/filter.h"
#include "frame/globals.h"
#include "frame/locks.h"
#include "frame/modules.h"
#include "frame/trace.h"

// The watchdog's due time: 10 seconds, relative.
#define EV_CLIENT_WATCHDOG_DUE_TIME (-100000000LL)
// The counter from which connections give ids; the first id given is one above it.
#define EV_CLIENT_ID_COUNTER_START 0x09000000L

namespace {

LOOKASIDE_LIST_EX gClientLookaside;
volatile LONG gClientModuleStarted;
// Held by every client from creation until its destruction ends, so that the module's stop waits
// for the last client.
EX_RUNDOWN_REF gClientModuleRundown;
EX_PUSH_LOCK gClientListLock;
LIST_ENTRY gClientList;
volatile LONG gClientIdCounter;
PCALLBACK_OBJECT gPowerStateObject;
PVOID gPowerStateRegistration;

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
  if ((EvReadFlagsClient(Client) & EvClientRegistered) != 0 || EvFindClientLocked(Identity) != nullptr) {
    FltReleasePushLock(&gClientListLock);
    ULONG id;
    RtlCopyMemory(&id, reinterpret_cast<const UCHAR*>(Identity) + 12, sizeof(id));
    OX_TRACE1(OxMsgClientRegistrationRefused, id);
    return STATUS_UNSUCCESSFUL;
  }
  InsertTailList(&gClientList, &Client->GlobalLink);
  EvSetFlagsClient(Client, EvClientRegistered);
  RtlCopyMemory(&Client->Identity, Identity, sizeof(GUID));
  EvReferenceObject(Client);
  EvSetIdentityClientQueue(Client->Queue, Identity);
  FltReleasePushLock(&gClientListLock);
  return STATUS_SUCCESS;
}

NTSTATUS EvOpenClientIdentity(const GUID* Identity, EvClient** Client) {
  PAGED_CODE();
  if (ReadAcquire(&gClientModuleStarted) == 0) return STATUS_NOT_FOUND;
  FltAcquirePushLockShared(&gClientListLock);
  EvClient* client = EvFindClientLocked(Identity);
  if (client != nullptr) EvReferenceObject(client);
  FltReleasePushLock(&gClientListLock);
  if (client == nullptr) return STATUS_NOT_FOUND;
  *Client = client;
  return STATUS_SUCCESS;
}

// Keeps the permanent filter count and EvClientHasPermanentFilters; the filter lock is held.
void EvCountPermanentFilter(EvClient* Client) REQUIRES(Client->FilterLock) {
  if (Client->PermanentFilterCount++ == 0) EvSetFlagsClient(Client, EvClientHasPermanentFilters);
}

void EvUncountPermanentFilter(EvClient* Client) REQUIRES(Client->FilterLock) {
  if (Client->PermanentFilterCount == 0) return;
  if (--Client->PermanentFilterCount == 0) EvClearFlagsClient(Client, EvClientHasPermanentFilters);
}

BOOLEAN EvIsPermanentFilter(const EvFilter* Filter) {
  return static_cast<BOOLEAN>((EvReadFlagsFilter(Filter) & EvFilterPermanent) != 0);
}

// The registered filter with the id; the filter lock is held.
EvFilter* EvFindFilterLocked(EvClient* Client, ULONG FilterId) REQUIRES_SHARED(Client->FilterLock) {
  for (PLIST_ENTRY entry = Client->Filters.Flink; entry != &Client->Filters; entry = entry->Flink) {
    EvFilter* filter = CONTAINING_RECORD(entry, EvFilter, ClientLink);
    if (EvReadIdFilter(filter) == FilterId) return filter;
  }
  return nullptr;
}

// Takes a registered filter off the list and out of the registry; the filter lock is held and the
// list's reference goes to the caller.
void EvUnlinkFilterLocked(EvClient* Client, EvFilter* Filter) REQUIRES(Client->FilterLock) {
  RemoveEntryList(&Filter->ClientLink);
  InitializeListHead(&Filter->ClientLink);
  EvClearFlagsFilter(Filter, EvFilterRegistered);
  if (EvIsPermanentFilter(Filter)) EvUncountPermanentFilter(Client);
  EvDisableFilter(Filter);
}

enum EvFilterSelection { EvAllFilters, EvNonPermanentFilters, EvPermanentFilters };

NTSTATUS EvUnregisterFiltersClient(EvClient* Client, EvFilterSelection Selection) {
  PAGED_CODE();
  LIST_ENTRY released;
  InitializeListHead(&released);
  FltAcquirePushLockExclusive(&Client->FilterLock);
  PLIST_ENTRY entry = Client->Filters.Flink;
  while (entry != &Client->Filters) {
    EvFilter* filter = CONTAINING_RECORD(entry, EvFilter, ClientLink);
    entry = entry->Flink;
    BOOLEAN permanent = EvIsPermanentFilter(filter);
    if ((Selection == EvNonPermanentFilters && permanent) || (Selection == EvPermanentFilters && !permanent)) continue;
    EvUnlinkFilterLocked(Client, filter);
    InsertTailList(&released, &filter->ClientLink);
  }
  FltReleasePushLock(&Client->FilterLock);
  while (!IsListEmpty(&released)) {
    EvFilter* filter = CONTAINING_RECORD(RemoveHeadList(&released), EvFilter, ClientLink);
    InitializeListHead(&filter->ClientLink);
    EvDereferenceObject(filter);
  }
  return STATUS_SUCCESS;
}

BOOLEAN EvSetBelongsToClient(EvFilterSet* Set, EvClient* Client) {
  for (PLIST_ENTRY entry = Set->Head.Flink; entry != &Set->Head; entry = entry->Flink) {
    if (CONTAINING_RECORD(entry, EvFilterRef, Link)->Filter->Client != Client) return FALSE;
  }
  return TRUE;
}

void EvChangeEnableOnResume(EvFilterSet* Set, BOOLEAN Enable) {
  for (PLIST_ENTRY entry = Set->Head.Flink; entry != &Set->Head; entry = entry->Flink) {
    EvFilter* filter = CONTAINING_RECORD(entry, EvFilterRef, Link)->Filter;
    if (Enable) {
      EvSetFlagsFilter(filter, EvFilterEnableOnResume);
    } else {
      EvClearFlagsFilter(filter, EvFilterEnableOnResume);
    }
  }
}

// Collects into Set the registered filters that have all of the Required filter flags; the filter
// lock is held. STATUS_INSUFFICIENT_RESOURCES leaves Set empty.
NTSTATUS EvCollectFiltersLocked(EvClient* Client, ULONG Required, EvFilterSet* Set) REQUIRES_SHARED(Client->FilterLock) {
  for (PLIST_ENTRY entry = Client->Filters.Flink; entry != &Client->Filters; entry = entry->Flink) {
    EvFilter* filter = CONTAINING_RECORD(entry, EvFilter, ClientLink);
    if ((EvReadFlagsFilter(filter) & Required) != Required) continue;
    NTSTATUS status = EvAddToFilterSet(Set, filter);
    if (!NT_SUCCESS(status)) {
      EvClearFilterSet(Set);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Destruction and its watchdog.

// Armed while a destruction waits for the client's last filter: after 10 seconds the timer's DPC
// queues a work item on the system's delayed queue, which sends the modern-application
// termination and then signals Done.
struct EvClientWatchdog {
  KTIMER Timer;
  KDPC Dpc;
  WORK_QUEUE_ITEM WorkItem;
  KEVENT Done;
};

void EvClientWatchdogWork(PVOID Context) {
  auto* watchdog = static_cast<EvClientWatchdog*>(Context);
  OX_TRACE0(OxMsgClientDestroyWatchdog);
  if (gModernAppTermination.Routine3 != nullptr) {
    gModernAppTermination.Routine3(nullptr, 0, 0);
  } else if (gModernAppTermination.Routine2 != nullptr) {
    gModernAppTermination.Routine2(nullptr, 0);
  }
  KeSetEvent(&watchdog->Done, IO_NO_INCREMENT, FALSE);
}

void EvClientWatchdogDpc(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2) {
  auto* watchdog = static_cast<EvClientWatchdog*>(Context);
  ExQueueWorkItem(&watchdog->WorkItem, DelayedWorkQueue);
}

void EvDestroyClient(PVOID Object) {
  PAGED_CODE();
  auto* client = static_cast<EvClient*>(Object);
  // The last reference is gone: nobody else reaches the client.
  OxAssumeUnshared(&client->FilterLock);
  OxAssumeUnshared(&client->CollectionLock);

  // Registered filters: each is disabled and the list's reference dropped.
  while (!IsListEmpty(&client->Filters)) {
    EvFilter* filter = CONTAINING_RECORD(RemoveHeadList(&client->Filters), EvFilter, ClientLink);
    InitializeListHead(&filter->ClientLink);
    ULONG flags = EvClearFlagsFilter(filter, EvFilterRegistered);
    if ((EvReadFlagsClient(client) & EvClientHasPermanentFilters) != 0 && (flags & EvFilterPermanent) != 0) {
      EvUncountPermanentFilter(client);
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

  BOOLEAN watchdogArmed = gModernAppTermination.Available != 0;
  EvClientWatchdog watchdog;
  if (watchdogArmed) {
    KeInitializeTimer(&watchdog.Timer);
    KeInitializeDpc(&watchdog.Dpc, EvClientWatchdogDpc, &watchdog);
    ExInitializeWorkItem(&watchdog.WorkItem, EvClientWatchdogWork, &watchdog);
    KeInitializeEvent(&watchdog.Done, NotificationEvent, FALSE);
    LARGE_INTEGER due;
    due.QuadPart = EV_CLIENT_WATCHDOG_DUE_TIME;
    KeSetTimer(&watchdog.Timer, due, &watchdog.Dpc);
  }

  // Every filter of the client holds the queue's run-down until it is destroyed, also filters
  // still held by filter sets, deliveries and indications: wait for the last one.
  EvClientQueue* queue = client->Queue;
  EvWaitForRundownClientQueue(queue);

  // A watchdog that already fired has its work queued or running; it ends by signalling Done.
  if (watchdogArmed && !KeCancelTimer(&watchdog.Timer)) {
    KeWaitForSingleObject(&watchdog.Done, Executive, KernelMode, FALSE, nullptr);
  }

  FltDeletePushLock(&client->FilterLock);
  FltDeletePushLock(&client->CollectionLock);
  ExFreeToLookasideListEx(&gClientLookaside, client);
  EvFreeClientQueue(queue);
  ExReleaseRundownProtection(&gClientModuleRundown);
}

// ---------------------------------------------------------------------------------------------
// The saves of offline queues that no caller waits for (before sleep, at the module's stop): a
// failed one is lost to the client's next run, so it leaves an error trace record with the
// client's id and the status, which is how a host sees it.

void EvSaveOfflineQueueClientTraced(EvClient* Client) {
  NTSTATUS status = EvSaveOfflineQueueClient(Client);
  if (!NT_SUCCESS(status)) OX_TRACE2(OxMsgOfflineEventsNotSaved, EvGetIdClient(Client), static_cast<ULONG>(status));
}

// ---------------------------------------------------------------------------------------------
// The power-state callback: before the system leaves its working state, every registered
// client's offline queue is saved.

void EvPowerStateCallback(PVOID Context, PVOID Argument1, PVOID Argument2) {
  if (reinterpret_cast<ULONG_PTR>(Argument1) != PO_CB_SYSTEM_STATE_LOCK || Argument2 != nullptr ||
      KeGetCurrentIrql() != PASSIVE_LEVEL) {
    return;
  }
  // A referenced snapshot of the list, so that the saves run without the list lock.
  EvClient** clients;
  ULONG count;
  if (!NT_SUCCESS(EvSnapshotClients(&clients, &count))) return;
  for (ULONG index = 0; index < count; ++index) EvSaveOfflineQueueClientTraced(clients[index]);
  EvReleaseClientSnapshot(clients, count);
}

void EvRegisterPowerStateCallback() {
  UNICODE_STRING name = RTL_CONSTANT_STRING(OX_W("\\Callback\\PowerState"));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  NTSTATUS status = ExCreateCallback(&gPowerStateObject, &attributes, FALSE, TRUE);
  if (!NT_SUCCESS(status)) {
    gPowerStateObject = nullptr;
    OX_TRACE1(OxMsgPowerCallbackNotRegistered, static_cast<ULONG>(status));
    return;
  }
  gPowerStateRegistration = ExRegisterCallback(gPowerStateObject, EvPowerStateCallback, nullptr);
  if (gPowerStateRegistration == nullptr) {
    ObDereferenceObject(gPowerStateObject);
    gPowerStateObject = nullptr;
    OX_TRACE1(OxMsgPowerCallbackNotRegistered, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
  }
}

void EvUnregisterPowerStateCallback() {
  if (gPowerStateRegistration != nullptr) ExUnregisterCallback(gPowerStateRegistration);
  if (gPowerStateObject != nullptr) ObDereferenceObject(gPowerStateObject);
  gPowerStateRegistration = nullptr;
  gPowerStateObject = nullptr;
}

}  // namespace

BOOLEAN EvIsClientModuleRunning() { return static_cast<BOOLEAN>(ReadAcquire(&gClientModuleStarted) != 0); }

// The hold spans the caller's work between the two calls, which the analysis cannot follow.
void EvAcquireClientListShared() NO_THREAD_SAFETY_ANALYSIS { FltAcquirePushLockShared(&gClientListLock); }

void EvReleaseClientList() NO_THREAD_SAFETY_ANALYSIS { FltReleasePushLock(&gClientListLock); }

NTSTATUS EvSnapshotClients(EvClient*** Clients, PULONG Count) {
  PAGED_CODE();
  *Clients = nullptr;
  *Count = 0;
  FltAcquirePushLockShared(&gClientListLock);
  ULONG count = 0;
  for (PLIST_ENTRY entry = gClientList.Flink; entry != &gClientList; entry = entry->Flink) ++count;
  if (count == 0) {
    FltReleasePushLock(&gClientListLock);
    return STATUS_SUCCESS;
  }
  auto* clients = static_cast<EvClient**>(ExAllocatePoolWithTag(PagedPool, count * sizeof(EvClient*), EV_TAG_CLIENT));
  if (clients == nullptr) {
    FltReleasePushLock(&gClientListLock);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG taken = 0;
  for (PLIST_ENTRY entry = gClientList.Flink; entry != &gClientList; entry = entry->Flink) {
    EvClient* client = CONTAINING_RECORD(entry, EvClient, GlobalLink);
    EvReferenceObject(client);
    clients[taken++] = client;
  }
  FltReleasePushLock(&gClientListLock);
  *Clients = clients;
  *Count = taken;
  return STATUS_SUCCESS;
}

void EvReleaseClientSnapshot(EvClient** Clients, ULONG Count) {
  PAGED_CODE();
  for (ULONG index = 0; index < Count; ++index) EvDereferenceObject(Clients[index]);
  if (Clients != nullptr) ExFreePoolWithTag(Clients, EV_TAG_CLIENT);
}

void EvMakeIdentityClient(ULONG Id, GUID* Identity) {
  RtlZeroMemory(Identity, sizeof(*Identity));
  RtlCopyMemory(reinterpret_cast<PUCHAR>(Identity) + 12, &Id, sizeof(Id));
}

ULONG EvAssignIdClient() { return static_cast<ULONG>(InterlockedIncrement(&gClientIdCounter)); }

void EvAssignIdentityIfZeroClient(EvClient* Client) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&gClientListLock);
  if (EvHasZeroIdentityClient(Client)) {
    ULONG id = EvAssignIdClient();
    EvMakeIdentityClient(id, &Client->Identity);
    OX_TRACE1(OxMsgClientIdAssigned, id);
  }
  FltReleasePushLock(&gClientListLock);
}

BOOLEAN EvHasIdentityClient(EvClient* Client, const GUID* Identity) {
  PAGED_CODE();
  FltAcquirePushLockShared(&gClientListLock);
  BOOLEAN same = static_cast<BOOLEAN>(RtlEqualMemory(&Client->Identity, Identity, sizeof(GUID)));
  FltReleasePushLock(&gClientListLock);
  return same;
}

// ---------------------------------------------------------------------------------------------
// Module start and stop.

NTSTATUS EvClientModuleStart() {
  PAGED_CODE();
  NTSTATUS status = ExInitializeLookasideListEx(&gClientLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(EvClient), EV_TAG_CLIENT, 0);
  if (!NT_SUCCESS(status)) return status;
  ExInitializeRundownProtection(&gClientModuleRundown);
  FltInitializePushLock(&gClientListLock);
  InitializeListHead(&gClientList);
  gClientIdCounter = EV_CLIENT_ID_COUNTER_START;
  EvClientPersistenceStart();
  WriteRelease(&gClientModuleStarted, 1);
  EvRegisterPowerStateCallback();
  return STATUS_SUCCESS;
}

void EvClientModuleStop() {
  PAGED_CODE();
  if (ReadAcquire(&gClientModuleStarted) == 0) return;
  EvUnregisterPowerStateCallback();

  LIST_ENTRY clients;
  InitializeListHead(&clients);
  FltAcquirePushLockExclusive(&gClientListLock);
  while (!IsListEmpty(&gClientList)) InsertTailList(&clients, RemoveHeadList(&gClientList));
  FltReleasePushLock(&gClientListLock);
  while (!IsListEmpty(&clients)) {
    EvClient* client = CONTAINING_RECORD(RemoveHeadList(&clients), EvClient, GlobalLink);
    InitializeListHead(&client->GlobalLink);
    EvClearFlagsClient(client, EvClientRegistered);
    EvSaveOfflineQueueClientTraced(client);
    EvDereferenceObject(client);
  }

  EvClientPersistenceStop();
  ExWaitForRundownProtectionRelease(&gClientModuleRundown);
  WriteRelease(&gClientModuleStarted, 0);
  ExRundownCompleted(&gClientModuleRundown);
  FltDeletePushLock(&gClientListLock);
  ExDeleteLookasideListEx(&gClientLookaside);
}

// ---------------------------------------------------------------------------------------------
// Creation, registration and lookup.

OX_API NTSTATUS EvCreateClient(ULONG Flags, ULONG Priority, EvClientFilterCallback* FilterCallback,
                               EvClientCompletionCallback* CompletionCallback, EvClient** Client) {
  PAGED_CODE();
  if ((Flags & (EvClientRegistered | EvClientAttached)) != 0) return STATUS_INVALID_PARAMETER;
  if (ReadAcquire(&gClientModuleStarted) == 0 || !ExAcquireRundownProtection(&gClientModuleRundown)) {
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
  OxAssumeUnshared(&client->FilterLock);
  InitializeListHead(&client->Filters);
  client->NextFilterId = 1;
  FltInitializePushLock(&client->CollectionLock);
  OxAssumeUnshared(&client->CollectionLock);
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
  EvMakeIdentityClient(Id, &identity);
  return EvRegisterClientIdentity(Client, &identity);
}

OX_API NTSTATUS EvRegisterExClient(EvClient* Client, const GUID* Identity) {
  return EvRegisterClientIdentity(Client, Identity);
}

OX_API NTSTATUS EvUnregisterClient(EvClient* Client) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&gClientListLock);
  if ((EvReadFlagsClient(Client) & EvClientRegistered) == 0) {
    FltReleasePushLock(&gClientListLock);
    return STATUS_UNSUCCESSFUL;
  }
  RemoveEntryList(&Client->GlobalLink);
  InitializeListHead(&Client->GlobalLink);
  EvClearFlagsClient(Client, EvClientRegistered);
  EvCancelOfflineTimerClientQueue(Client->Queue);
  FltReleasePushLock(&gClientListLock);
  EvDereferenceObject(Client);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvOpenClient(ULONG Id, EvClient** Client) {
  GUID identity;
  EvMakeIdentityClient(Id, &identity);
  return EvOpenClientIdentity(&identity, Client);
}

OX_API NTSTATUS EvOpenExClient(const GUID* Identity, EvClient** Client) { return EvOpenClientIdentity(Identity, Client); }

// ---------------------------------------------------------------------------------------------
// Suspension. The filters to change are collected first, so that a failure to collect them
// leaves the client and its filters as they were.

OX_API NTSTATUS EvSuspendClient(EvClient* Client) {
  PAGED_CODE();
  EvFilterSet set;
  EvInitializeFilterSet(&set);
  FltAcquirePushLockExclusive(&Client->FilterLock);
  if ((EvSetFlagsClient(Client, EvClientSuspended) & EvClientSuspended) != 0) {
    FltReleasePushLock(&Client->FilterLock);
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = EvCollectFiltersLocked(Client, EvFilterEnabled, &set);
  if (!NT_SUCCESS(status)) {
    EvClearFlagsClient(Client, EvClientSuspended);
    FltReleasePushLock(&Client->FilterLock);
    return status;
  }
  EvChangeEnableOnResume(&set, TRUE);
  EvEnableDisableFilterSet(nullptr, &set);
  FltReleasePushLock(&Client->FilterLock);
  EvClearFilterSet(&set);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvResumeClient(EvClient* Client) {
  PAGED_CODE();
  EvFilterSet set;
  EvInitializeFilterSet(&set);
  FltAcquirePushLockExclusive(&Client->FilterLock);
  if ((EvClearFlagsClient(Client, EvClientSuspended) & EvClientSuspended) == 0) {
    FltReleasePushLock(&Client->FilterLock);
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = EvCollectFiltersLocked(Client, EvFilterEnableOnResume, &set);
  if (!NT_SUCCESS(status)) {
    EvSetFlagsClient(Client, EvClientSuspended);
    FltReleasePushLock(&Client->FilterLock);
    return status;
  }
  EvChangeEnableOnResume(&set, FALSE);
  EvEnableDisableFilterSet(&set, nullptr);
  FltReleasePushLock(&Client->FilterLock);
  EvClearFilterSet(&set);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Filters of a client.

OX_API NTSTATUS EvRegisterFilterClient(EvClient* Client, EvFilter* Filter) {
  PAGED_CODE();
  if (Filter->Client != Client) return STATUS_INVALID_PARAMETER;
  if (EvIsPermanentFilter(Filter) && (EvReadFlagsClient(Client) & EvClientRegistered) == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  FltAcquirePushLockExclusive(&Client->FilterLock);
  if ((EvReadFlagsFilter(Filter) & EvFilterRegistered) != 0) {
    FltReleasePushLock(&Client->FilterLock);
    return STATUS_UNSUCCESSFUL;
  }
  // Ids start at 1: a filter never registered (id 0) cannot collide, and needs no walk of the list.
  ULONG filterId = EvReadIdFilter(Filter);
  if (filterId != 0 && EvFindFilterLocked(Client, filterId) != nullptr) {
    FltReleasePushLock(&Client->FilterLock);
    return STATUS_NOT_FOUND;
  }
  InsertTailList(&Client->Filters, &Filter->ClientLink);
  EvSetFlagsFilter(Filter, EvFilterRegistered);
  EvReferenceObject(Filter);
  if (EvIsPermanentFilter(Filter)) EvCountPermanentFilter(Client);
  EvWriteIdFilter(Filter, Client->NextFilterId++);
  FltReleasePushLock(&Client->FilterLock);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvRegisterReplacementFilterClient(EvClient* Client, EvFilter* New) {
  PAGED_CODE();
  // The new filter must be this client's, not registered and not enabled, for the old filter's
  // identifier: anything else would leave a filter in the registry that no list owns.
  ULONG newFlags = EvReadFlagsFilter(New);
  if (New->Client != Client || (newFlags & (EvFilterRegistered | EvFilterEnabled)) != 0) return STATUS_INVALID_PARAMETER;
  if ((newFlags & EvFilterPermanent) != 0 && (EvReadFlagsClient(Client) & EvClientRegistered) == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  FltAcquirePushLockExclusive(&Client->FilterLock);
  EvFilter* old = EvFindFilterLocked(Client, EvReadIdFilter(New));
  if (old == nullptr) {
    FltReleasePushLock(&Client->FilterLock);
    return STATUS_NOT_FOUND;
  }
  if (old->EventId != New->EventId) {
    FltReleasePushLock(&Client->FilterLock);
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = EvReplaceFilter(old, New);
  if (!NT_SUCCESS(status)) {
    FltReleasePushLock(&Client->FilterLock);
    return status;
  }
  RemoveEntryList(&old->ClientLink);
  InitializeListHead(&old->ClientLink);
  EvClearFlagsFilter(old, EvFilterRegistered);
  InsertTailList(&Client->Filters, &New->ClientLink);
  EvSetFlagsFilter(New, EvFilterRegistered);
  BOOLEAN oldPermanent = EvIsPermanentFilter(old);
  BOOLEAN newPermanent = static_cast<BOOLEAN>((newFlags & EvFilterPermanent) != 0);
  if (oldPermanent != newPermanent) {
    if (oldPermanent) EvUncountPermanentFilter(Client);
    if (newPermanent) EvCountPermanentFilter(Client);
  }
  EvReferenceObject(New);
  FltReleasePushLock(&Client->FilterLock);
  EvDereferenceObject(old);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvUnregisterFilterClient(EvClient* Client, EvFilter* Filter) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&Client->FilterLock);
  if ((EvReadFlagsFilter(Filter) & EvFilterRegistered) == 0 || EvFindFilterLocked(Client, EvReadIdFilter(Filter)) != Filter) {
    FltReleasePushLock(&Client->FilterLock);
    return STATUS_UNSUCCESSFUL;
  }
  EvUnlinkFilterLocked(Client, Filter);
  FltReleasePushLock(&Client->FilterLock);
  EvDereferenceObject(Filter);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvUnregisterAllFiltersClient(EvClient* Client) { return EvUnregisterFiltersClient(Client, EvAllFilters); }

OX_API NTSTATUS EvUnregisterNonPermanentFiltersClient(EvClient* Client) {
  return EvUnregisterFiltersClient(Client, EvNonPermanentFilters);
}

OX_API NTSTATUS EvUnregisterPermanentFiltersClient(EvClient* Client) {
  return EvUnregisterFiltersClient(Client, EvPermanentFilters);
}

OX_API NTSTATUS EvOpenFilterClient(EvClient* Client, ULONG FilterId, EvFilter** Filter) {
  PAGED_CODE();
  FltAcquirePushLockShared(&Client->FilterLock);
  EvFilter* filter = EvFindFilterLocked(Client, FilterId);
  if (filter != nullptr) EvReferenceObject(filter);
  FltReleasePushLock(&Client->FilterLock);
  if (filter == nullptr) return STATUS_NOT_FOUND;
  *Filter = filter;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvOpenPermanentFilterClient(EvClient* Client, const GUID* PermanentId, EvFilter** Filter) {
  PAGED_CODE();
  EvFilter* found = nullptr;
  FltAcquirePushLockShared(&Client->FilterLock);
  for (PLIST_ENTRY entry = Client->Filters.Flink; entry != &Client->Filters; entry = entry->Flink) {
    EvFilter* filter = CONTAINING_RECORD(entry, EvFilter, ClientLink);
    if (EvIsPermanentFilter(filter) && RtlEqualMemory(&filter->PermanentId, PermanentId, sizeof(GUID))) {
      found = filter;
      EvReferenceObject(found);
      break;
    }
  }
  FltReleasePushLock(&Client->FilterLock);
  if (found == nullptr) return STATUS_NOT_FOUND;
  *Filter = found;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvEnableFilterClient(EvClient* Client, EvFilter* Filter) {
  PAGED_CODE();
  if (Filter->Client != Client) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockExclusive(&Client->FilterLock);
  // Only a filter on the client's list may be enabled: the list is what unregistration and
  // teardown disable, and an enabled filter that no list holds would keep its client alive in
  // the registry for ever. Unregistration clears the flag under this lock.
  if ((EvReadFlagsFilter(Filter) & EvFilterRegistered) == 0) {
    FltReleasePushLock(&Client->FilterLock);
    return STATUS_UNSUCCESSFUL;
  }
  if ((EvReadFlagsClient(Client) & EvClientSuspended) != 0) {
    EvSetFlagsFilter(Filter, EvFilterEnableOnResume);
  } else {
    EvEnableFilter(Filter);
  }
  FltReleasePushLock(&Client->FilterLock);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvDisableFilterClient(EvClient* Client, EvFilter* Filter) {
  PAGED_CODE();
  if (Filter->Client != Client) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockExclusive(&Client->FilterLock);
  if ((EvReadFlagsClient(Client) & EvClientSuspended) != 0) {
    EvClearFlagsFilter(Filter, EvFilterEnableOnResume);
  } else {
    EvDisableFilter(Filter);
  }
  FltReleasePushLock(&Client->FilterLock);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvEnableDisableFilterSetClient(EvClient* Client, EvFilterSet* Enable, EvFilterSet* Disable) {
  PAGED_CODE();
  if (!EvSetBelongsToClient(Enable, Client) || !EvSetBelongsToClient(Disable, Client)) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockExclusive(&Client->FilterLock);
  // As for one filter: every filter to enable must be registered (see EvEnableFilterClient).
  for (PLIST_ENTRY entry = Enable->Head.Flink; entry != &Enable->Head; entry = entry->Flink) {
    if ((EvReadFlagsFilter(CONTAINING_RECORD(entry, EvFilterRef, Link)->Filter) & EvFilterRegistered) == 0) {
      FltReleasePushLock(&Client->FilterLock);
      return STATUS_UNSUCCESSFUL;
    }
  }
  if ((EvReadFlagsClient(Client) & EvClientSuspended) != 0) {
    EvChangeEnableOnResume(Enable, TRUE);
    EvChangeEnableOnResume(Disable, FALSE);
  } else {
    EvEnableDisableFilterSet(Enable, Disable);
  }
  FltReleasePushLock(&Client->FilterLock);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Collections of a client.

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
  if ((ReadAcquire(&Collection->Flags) & EvCollectionClientAttached) != 0) {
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

// ---------------------------------------------------------------------------------------------
// Properties and queue settings.

OX_API ULONG EvGetIdClient(EvClient* Client) {
  ULONG id;
  RtlCopyMemory(&id, reinterpret_cast<const UCHAR*>(&Client->Identity) + 12, sizeof(id));
  return id;
}

OX_API const GUID* EvGetGuidClient(EvClient* Client) { return &Client->Identity; }

OX_API ULONG EvGetFlagsClient(EvClient* Client) { return EvReadFlagsClient(Client); }

OX_API ULONG EvGetPriorityClient(EvClient* Client) { return Client->Priority; }

OX_API ULONG EvGetMaxQueueDepthClient(EvClient* Client) {
  return static_cast<ULONG>(ReadNoFence(&Client->Queue->MaximumDepth));
}

OX_API NTSTATUS EvSetMaxQueueDepthClient(EvClient* Client, ULONG Depth) {
  if (Depth == 0) return STATUS_INVALID_PARAMETER;
  WriteNoFence(&Client->Queue->MaximumDepth, static_cast<LONG>(Depth));
  return STATUS_SUCCESS;
}

OX_API LONG64 EvGetOfflineQueueTimeoutClient(EvClient* Client) { return ReadNoFence64(&Client->Queue->OfflineTimeout); }

OX_API NTSTATUS EvSetOfflineQueueTimeoutClient(EvClient* Client, LONG64 Timeout) {
  if (Timeout < 0) return STATUS_INVALID_PARAMETER;
  WriteNoFence64(&Client->Queue->OfflineTimeout, Timeout);
  return STATUS_SUCCESS;
}

OX_API ULONG EvGetOfflineLogModeClient(EvClient* Client) {
  return static_cast<ULONG>(ReadAcquire(&Client->Queue->OfflineMode));
}

OX_API NTSTATUS EvSetOfflineLogModeClient(EvClient* Client, ULONG Mode) {
  WriteRelease(&Client->Queue->OfflineMode, static_cast<LONG>(Mode));
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvSetOfflineLogStatusClient(EvClient* Client, UCHAR Status) {
  if (Status == 0) EvSetOfflineLogModeClient(Client, EvOfflineModeOff);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvSetOfflineReadyStatusClient(EvClient* Client, UCHAR Ready) {
  return EvSetOfflineLogModeClient(Client, Ready != 0 ? EvOfflineModeReady : EvOfflineModeQueueing);
}

OX_API ULONG EvGetOfflineLogFlagsClient(EvClient* Client) {
  return static_cast<ULONG>(ReadAcquire(&Client->Queue->OfflineFlags));
}

OX_API NTSTATUS EvUpdateOfflineLogFlagsClient(EvClient* Client, ULONG Set, ULONG Clear) {
  volatile LONG* flags = &Client->Queue->OfflineFlags;
  LONG current = ReadNoFence(flags);
  for (;;) {
    LONG wanted = static_cast<LONG>((static_cast<ULONG>(current) & ~Clear) | Set);
    LONG seen = InterlockedCompareExchange(flags, wanted, current);
    if (seen == current) break;
    current = seen;
  }
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvFlushQueueClient(EvClient* Client) { return STATUS_NOT_SUPPORTED; }

OX_API ULONG EvGetEventsLostClient(EvClient* Client) { return 0; }
