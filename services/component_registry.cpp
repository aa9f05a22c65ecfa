// The component registry: a provider list, a client list and the bindings between them, all
// under one push lock.
//
// Entries are found by searching the lists, by GUID or by address; a caller's pointer is never
// read before it was found there, so a second unregistration or a stale binding is refused
// without touching freed memory. Each entry's run-down protection is held by its partner's
// unregistration while that calls the entry's routines after the lock, and waited for before the
// entry is freed.
#include "comr.h"

#include "frame/modules.h"

#define COMR_TAG_PROVIDER OX_TAG("oxcp")
#define COMR_TAG_CLIENT OX_TAG("oxcc")
#define COMR_TAG_BINDING OX_TAG("oxcb")
#define COMR_CLIENT_SIGNATURE OX_TAG("OXCR")
#define COMR_FREED_SIGNATURE 0x0BADF00DUL

// What both sides' entries hold, in order.
struct ComrEntry {
  LIST_ENTRY Link;       // in the side's list, under the registry lock
  ComrBinding* Binding;  // the current binding, or null; under the registry lock
  ComrInterfaceId InterfaceId;
  union {
    ComrAttachRoutine* Attach;  // a provider's routine 1
    ComrBoundRoutine* Bound;    // a client's routine 1
  } Routine1;
  ComrDetachRoutine* Detach;
  ComrObjectRoutine* CompleteDetach;
  ComrObjectRoutine* Cleanup;
  PVOID Context;
  EX_RUNDOWN_REF Rundown;  // held by the partner's unregistration while it calls these routines
};

struct _ComrProvider {
  ComrEntry Entry;
};

struct _ComrClient {
  ULONG Signature;  // "OXCR"; 0x0BADF00D once freed. Written for debuggers, never trusted.
  ComrEntry Entry;
};

struct _ComrBinding {
  ComrProvider* Provider;
  ComrClient* Client;
  PVOID ProviderObject;  // set by ComrAttachClient
  PVOID ClientObject;    // set by ComrAttachClient
};
static_assert(sizeof(ComrBinding) == 32);

namespace {

struct ComrState {
  EX_PUSH_LOCK Lock;
  LIST_ENTRY Providers GUARDED_BY(Lock);  // ComrProvider::Entry.Link
  LIST_ENTRY Clients GUARDED_BY(Lock);    // ComrClient::Entry.Link
  BOOLEAN Started;
};

ComrState gComr;

inline ComrEntry* ComrEntryOf(PLIST_ENTRY Link) { return CONTAINING_RECORD(Link, ComrEntry, Link); }
inline ComrProvider* ComrProviderOf(ComrEntry* Entry) { return CONTAINING_RECORD(Entry, ComrProvider, Entry); }
inline ComrClient* ComrClientOf(ComrEntry* Entry) { return CONTAINING_RECORD(Entry, ComrClient, Entry); }

ComrEntry* ComrFindByGuidLocked(PLIST_ENTRY List, const GUID* Guid) REQUIRES(gComr.Lock) {
  for (PLIST_ENTRY link = List->Flink; link != List; link = link->Flink) {
    ComrEntry* entry = ComrEntryOf(link);
    if (RtlEqualMemory(&entry->InterfaceId.InterfaceGuid, Guid, sizeof(GUID))) return entry;
  }
  return nullptr;
}

ComrEntry* ComrFindByAddressLocked(PLIST_ENTRY List, const ComrEntry* Wanted) REQUIRES(gComr.Lock) {
  for (PLIST_ENTRY link = List->Flink; link != List; link = link->Flink) {
    if (ComrEntryOf(link) == Wanted) return ComrEntryOf(link);
  }
  return nullptr;
}

// The side's entry block, zero-filled, or null.
ComrEntry* ComrAllocateEntry(BOOLEAN IsProvider) {
  if (IsProvider) {
    auto* provider = static_cast<ComrProvider*>(ExAllocatePoolWithTag(PagedPool, sizeof(ComrProvider), COMR_TAG_PROVIDER));
    if (provider == nullptr) return nullptr;
    RtlZeroMemory(provider, sizeof(*provider));
    return &provider->Entry;
  }
  auto* client = static_cast<ComrClient*>(ExAllocatePoolWithTag(PagedPool, sizeof(ComrClient), COMR_TAG_CLIENT));
  if (client == nullptr) return nullptr;
  RtlZeroMemory(client, sizeof(*client));
  client->Signature = COMR_CLIENT_SIGNATURE;
  return &client->Entry;
}

void ComrFreeEntry(BOOLEAN IsProvider, ComrEntry* Entry) {
  if (IsProvider) {
    ExFreePoolWithTag(ComrProviderOf(Entry), COMR_TAG_PROVIDER);
    return;
  }
  ComrClient* client = ComrClientOf(Entry);
  client->Signature = COMR_FREED_SIGNATURE;
  ExFreePoolWithTag(client, COMR_TAG_CLIENT);
}

// Binds the provider and the client and tells the client. On failure nothing of the binding
// remains and the status is the client's, or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ComrBindLocked(ComrEntry* Provider, ComrEntry* Client) REQUIRES(gComr.Lock) {
  auto* binding = static_cast<ComrBinding*>(ExAllocatePoolWithTag(PagedPool, sizeof(ComrBinding), COMR_TAG_BINDING));
  if (binding == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(binding, sizeof(*binding));
  binding->Provider = ComrProviderOf(Provider);
  binding->Client = ComrClientOf(Client);
  Provider->Binding = binding;
  Client->Binding = binding;
  ComrBoundRoutine* bound = Client->Routine1.Bound;
  NTSTATUS status = bound != nullptr ? bound(&Provider->InterfaceId, binding, Client->Context) : STATUS_SUCCESS;
  if (NT_SUCCESS(status)) return status;
  Provider->Binding = nullptr;
  Client->Binding = nullptr;
  ExFreePoolWithTag(binding, COMR_TAG_BINDING);
  return status;
}

NTSTATUS ComrRegister(BOOLEAN IsProvider, const ComrInterfaceId* InterfaceId, ComrAttachRoutine* Attach,
                      ComrBoundRoutine* Bound, ComrDetachRoutine* Detach,
                      ComrObjectRoutine* CompleteDetach, ComrObjectRoutine* Cleanup, PVOID Context, PVOID* Out) {
  PAGED_CODE();
  *Out = nullptr;
  // Before the module starts (a library that did not load) and after it stops there are no lists.
  if (!gComr.Started) return STATUS_FLT_DELETING_OBJECT;
  ComrEntry* entry = ComrAllocateEntry(IsProvider);
  if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  entry->InterfaceId = *InterfaceId;
  if (IsProvider) {
    entry->Routine1.Attach = Attach;
  } else {
    entry->Routine1.Bound = Bound;
  }
  entry->Detach = Detach;
  entry->CompleteDetach = CompleteDetach;
  entry->Cleanup = Cleanup;
  entry->Context = Context;
  ExInitializeRundownProtection(&entry->Rundown);

  PLIST_ENTRY own = IsProvider ? &gComr.Providers : &gComr.Clients;
  PLIST_ENTRY other = IsProvider ? &gComr.Clients : &gComr.Providers;
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockExclusive(&gComr.Lock);
  if (ComrFindByGuidLocked(own, &entry->InterfaceId.InterfaceGuid) != nullptr) {
    status = STATUS_INVALID_PARAMETER;
    goto unlock;
  }
  InsertTailList(own, &entry->Link);
  if (ComrEntry* partner = ComrFindByGuidLocked(other, &entry->InterfaceId.InterfaceGuid)) {
    if (!IsProvider && partner->Binding != nullptr) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      status = IsProvider ? ComrBindLocked(entry, partner) : ComrBindLocked(partner, entry);
    }
    if (!NT_SUCCESS(status)) RemoveEntryList(&entry->Link);
  }
unlock:
  FltReleasePushLock(&gComr.Lock);
  if (!NT_SUCCESS(status)) {
    ComrFreeEntry(IsProvider, entry);
    return status;
  }
  *Out = IsProvider ? static_cast<PVOID>(ComrProviderOf(entry)) : static_cast<PVOID>(ComrClientOf(entry));
  return STATUS_SUCCESS;
}

NTSTATUS ComrUnregister(BOOLEAN IsProvider, ComrEntry* Wanted) {
  PAGED_CODE();
  if (!gComr.Started) return STATUS_UNSUCCESSFUL;
  PLIST_ENTRY own = IsProvider ? &gComr.Providers : &gComr.Clients;
  FltAcquirePushLockExclusive(&gComr.Lock);
  ComrEntry* entry = ComrFindByAddressLocked(own, Wanted);
  if (entry == nullptr) {
    FltReleasePushLock(&gComr.Lock);
    return STATUS_UNSUCCESSFUL;
  }
  RemoveEntryList(&entry->Link);
  ComrBinding* binding = entry->Binding;
  ComrEntry* provider = nullptr;
  ComrEntry* client = nullptr;
  ComrEntry* partner = nullptr;
  BOOLEAN providerPending = FALSE;
  BOOLEAN clientPending = FALSE;
  if (binding != nullptr) {
    provider = &binding->Provider->Entry;
    client = &binding->Client->Entry;
    partner = IsProvider ? client : provider;
    // The partner's own unregistration cannot have begun its wait: it would have cleared the
    // binding under this lock first.
    ExAcquireRundownProtection(&partner->Rundown);
    provider->Binding = nullptr;
    client->Binding = nullptr;
    NTSTATUS status = provider->Detach != nullptr ? provider->Detach(binding->ProviderObject) : STATUS_SUCCESS;
    providerPending = status == STATUS_PENDING;
    if (NT_SUCCESS(status)) {
      status = client->Detach != nullptr ? client->Detach(binding->ClientObject) : STATUS_SUCCESS;
      clientPending = status == STATUS_PENDING;
    }
  }
  FltReleasePushLock(&gComr.Lock);

  if (binding != nullptr) {
    if (providerPending && provider->CompleteDetach != nullptr) provider->CompleteDetach(binding->ProviderObject);
    if (clientPending && client->CompleteDetach != nullptr) client->CompleteDetach(binding->ClientObject);
    if (provider->Cleanup != nullptr) provider->Cleanup(binding->ProviderObject);
    if (client->Cleanup != nullptr) client->Cleanup(binding->ClientObject);
    ExReleaseRundownProtection(&partner->Rundown);
    ExFreePoolWithTag(binding, COMR_TAG_BINDING);
  }
  // A partner's unregistration may still be calling this entry's routines.
  ExWaitForRundownProtectionRelease(&entry->Rundown);
  ComrFreeEntry(IsProvider, entry);
  return STATUS_SUCCESS;
}

}  // namespace

OX_API NTSTATUS ComrRegisterProvider(const ComrProviderRegistration* Registration, PVOID Context, ComrProvider** Provider) {
  return ComrRegister(TRUE, Registration->InterfaceId, Registration->Attach, nullptr, Registration->Detach,
                      Registration->CompleteDetach, Registration->Cleanup, Context, reinterpret_cast<PVOID*>(Provider));
}

OX_API NTSTATUS ComrRegisterClient(const ComrClientRegistration* Registration, PVOID Context, ComrClient** Client) {
  return ComrRegister(FALSE, Registration->InterfaceId, nullptr, Registration->Bound, Registration->Detach,
                      Registration->CompleteDetach, Registration->Cleanup, Context, reinterpret_cast<PVOID*>(Client));
}

OX_API NTSTATUS ComrAttachClient(ComrBinding* Binding, PVOID ClientObject, PVOID Argument, PVOID* ProviderObject,
                                 PVOID FurtherArgument) {
  PAGED_CODE();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  FltAcquirePushLockExclusive(&gComr.Lock);
  // Current only if a registered provider holds it; then its client is registered and holds it too.
  ComrEntry* provider = nullptr;
  for (PLIST_ENTRY link = gComr.Providers.Flink; link != &gComr.Providers; link = link->Flink) {
    if (Binding != nullptr && ComrEntryOf(link)->Binding == Binding) {
      provider = ComrEntryOf(link);
      break;
    }
  }
  if (provider == nullptr) goto unlock;
  if (Binding->ProviderObject != nullptr || Binding->ClientObject != nullptr) {
    status = STATUS_INVALID_PARAMETER;
    goto unlock;
  }
  {
    ComrAttachRoutine* attach = provider->Routine1.Attach;
    PVOID produced = nullptr;
    status = attach != nullptr ? attach(&Binding->Client->Entry.InterfaceId, Binding, provider->Context, ClientObject,
                                        Argument, &produced, FurtherArgument)
                               : STATUS_NOT_SUPPORTED;
    if (NT_SUCCESS(status)) {
      Binding->ProviderObject = produced;
      Binding->ClientObject = ClientObject;
      *ProviderObject = produced;
    }
  }
unlock:
  FltReleasePushLock(&gComr.Lock);
  return status;
}

OX_API NTSTATUS ComrUnregisterProvider(ComrProvider* Provider) {
  return ComrUnregister(TRUE, Provider != nullptr ? &Provider->Entry : nullptr);
}

OX_API NTSTATUS ComrUnregisterClient(ComrClient* Client) {
  return ComrUnregister(FALSE, Client != nullptr ? &Client->Entry : nullptr);
}

NTSTATUS ComrModuleStart() NO_THREAD_SAFETY_ANALYSIS {
  PAGED_CODE();
  if (gComr.Started) return STATUS_SUCCESS;
  FltInitializePushLock(&gComr.Lock);
  InitializeListHead(&gComr.Providers);
  InitializeListHead(&gComr.Clients);
  gComr.Started = TRUE;
  return STATUS_SUCCESS;
}

void ComrModuleStop() {
  PAGED_CODE();
  if (!gComr.Started) return;
  FltDeletePushLock(&gComr.Lock);
  gComr.Started = FALSE;
}
