// Collection objects: creation and destruction, the global registry by GUID, dispatch of the
// item operations to the storage of each type, and the module's start and stop.
#include "collections/collection.h"

#include "collections/mask_set.h"
#include "collections/string_set.h"
#include "collections/value_set.h"
#include "frame/globals.h"
#include "frame/modules.h"

namespace {

struct CollectionModule {
  volatile LONG Running;  // between a successful start and the beginning of the stop
  EX_RUNDOWN_REF Rundown;  // one reference per existing collection object
  LOOKASIDE_LIST_EX Objects;
  LIST_ENTRY Registry GUARDED_BY(RegistryLock);
  EX_PUSH_LOCK RegistryLock;
};
CollectionModule gModule;

bool IsValueType(ULONG type) {
  return type == EvCollectionValue32 || type == EvCollectionValue64 || type == EvCollectionProcessIds;
}
bool IsStringType(ULONG type) { return type == EvCollectionStringNoCase || type == EvCollectionString; }
bool IsMaskType(ULONG type) { return type == EvCollectionMaskNoCase || type == EvCollectionMask; }
bool IsVariableType(ULONG type) { return IsStringType(type) || IsMaskType(type); }

ULONG LoadFlags(const EvCollection* collection) { return static_cast<ULONG>(ReadAcquire(&collection->Flags)); }

EvValueSet* ValueSetOf(EvCollection* c) { return static_cast<EvValueSet*>(c->Storage); }
EvStringSet* StringSetOf(EvCollection* c) { return static_cast<EvStringSet*>(c->Storage); }
EvMaskSet* MaskSetOf(EvCollection* c) { return static_cast<EvMaskSet*>(c->Storage); }

NTSTATUS CreateStorage(EvCollection* collection) {
  ULONG type = collection->Type;
  if (IsValueType(type)) return EvCreateValueSet(type, reinterpret_cast<EvValueSet**>(&collection->Storage));
  if (IsStringType(type)) {
    return EvCreateStringSet(static_cast<BOOLEAN>(type == EvCollectionStringNoCase),
                             reinterpret_cast<EvStringSet**>(&collection->Storage));
  }
  return EvCreateMaskSet(static_cast<BOOLEAN>(type == EvCollectionMaskNoCase),
                         reinterpret_cast<EvMaskSet**>(&collection->Storage));
}

// Destroy routine of the object header: runs when the last reference goes, below DISPATCH_LEVEL.
void DestroyCollection(PVOID Object) {
  auto* collection = static_cast<EvCollection*>(Object);
  ULONG type = collection->Type;
  if (IsValueType(type)) {
    EvDestroyValueSet(ValueSetOf(collection), type);
  } else if (IsStringType(type)) {
    EvDestroyStringSet(StringSetOf(collection));
  } else {
    EvDestroyMaskSet(MaskSetOf(collection));
  }
  ExFreeToLookasideListEx(&gModule.Objects, collection);
  ExReleaseRundownProtection(&gModule.Rundown);
}

EvCollection* FindRegisteredLocked(const GUID* id) REQUIRES_SHARED(gModule.RegistryLock) {
  for (PLIST_ENTRY entry = gModule.Registry.Flink; entry != &gModule.Registry; entry = entry->Flink) {
    EvCollection* collection = CONTAINING_RECORD(entry, EvCollection, RegistryLink);
    if (RtlEqualMemory(&collection->PermanentId, id, sizeof(GUID))) return collection;
  }
  return nullptr;
}

// Takes the module's run-down protection for work that does not go through a collection.
bool EnterModule() {
  return ReadAcquire(&gModule.Running) != 0 && ExAcquireRundownProtection(&gModule.Rundown);
}

}  // namespace

NTSTATUS EvCollectionModuleStart() {
  PAGED_CODE();
  ExInitializeRundownProtection(&gModule.Rundown);
  NTSTATUS status = ExInitializeLookasideListEx(&gModule.Objects, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(EvCollection), OX_TAG_COLLECTION, 0);
  if (!NT_SUCCESS(status)) return status;
  status = EvStartStringSets();
  if (!NT_SUCCESS(status)) {
    ExDeleteLookasideListEx(&gModule.Objects);
    return status;
  }
  FltInitializePushLock(&gModule.RegistryLock);
  FltAcquirePushLockExclusive(&gModule.RegistryLock);
  InitializeListHead(&gModule.Registry);
  FltReleasePushLock(&gModule.RegistryLock);
  EvStartValueSets();
  WriteRelease(&gModule.Running, 1);
  return STATUS_SUCCESS;
}

void EvCollectionModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gModule.Running, 0) == 0) return;

  // Take every collection out of the registry; drop the registry's references after the lock.
  LIST_ENTRY unlinked;
  InitializeListHead(&unlinked);
  FltAcquirePushLockExclusive(&gModule.RegistryLock);
  while (!IsListEmpty(&gModule.Registry)) {
    PLIST_ENTRY entry = RemoveHeadList(&gModule.Registry);
    EvCollection* collection = CONTAINING_RECORD(entry, EvCollection, RegistryLink);
    InterlockedAnd(&collection->Flags, ~static_cast<LONG>(EvCollectionRegistered));
    InsertTailList(&unlinked, entry);
  }
  FltReleasePushLock(&gModule.RegistryLock);
  while (!IsListEmpty(&unlinked)) {
    PLIST_ENTRY entry = RemoveHeadList(&unlinked);
    InitializeListHead(entry);
    EvDereferenceObject(CONTAINING_RECORD(entry, EvCollection, RegistryLink));
  }

  // Wait until every collection still referenced by a client or caller has been destroyed.
  ExWaitForRundownProtectionRelease(&gModule.Rundown);
  ExRundownCompleted(&gModule.Rundown);
  EvStopValueSets();
  FltDeletePushLock(&gModule.RegistryLock);
  EvStopStringSets();
  ExDeleteLookasideListEx(&gModule.Objects);
}

OX_API NTSTATUS EvCreateCollection(ULONG Type, ULONG Flags, EvCollection** Collection) {
  PAGED_CODE();
  if ((Flags & (EvCollectionRegistered | EvCollectionClientAttached)) != 0) return STATUS_INVALID_PARAMETER;
  if ((Flags & EvCollectionPersistContent) != 0 && (Flags & EvCollectionPersistent) == 0) return STATUS_INVALID_PARAMETER;
  if (!IsValueType(Type) && !IsVariableType(Type)) return STATUS_INVALID_PARAMETER;
  // Process ids are of this boot only: their content is never saved.
  if (Type == EvCollectionProcessIds && (Flags & EvCollectionPersistContent) != 0) return STATUS_INVALID_PARAMETER;
  if (!EnterModule()) return STATUS_FLT_DELETING_OBJECT;

  auto* collection = static_cast<EvCollection*>(ExAllocateFromLookasideListEx(&gModule.Objects));
  if (collection == nullptr) {
    ExReleaseRundownProtection(&gModule.Rundown);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(collection, sizeof(*collection));
  EvInitializeObjectHeader(&collection->Header, EV_MAGIC_COLLECTION, DestroyCollection);
  collection->Type = Type;
  collection->Flags = static_cast<LONG>(Flags);
  InitializeListHead(&collection->ClientLink);
  InitializeListHead(&collection->RegistryLink);
  NTSTATUS status = CreateStorage(collection);
  if (!NT_SUCCESS(status)) {
    ExFreeToLookasideListEx(&gModule.Objects, collection);
    ExReleaseRundownProtection(&gModule.Rundown);
    return status;
  }
  *Collection = collection;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvRegisterCollection(EvCollection* Collection, const GUID* PermanentId) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockExclusive(&gModule.RegistryLock);
  if ((LoadFlags(Collection) & EvCollectionRegistered) != 0 || FindRegisteredLocked(PermanentId) != nullptr) {
    status = STATUS_OBJECT_NAME_COLLISION;
  } else {
    Collection->PermanentId = *PermanentId;
    InsertTailList(&gModule.Registry, &Collection->RegistryLink);
    InterlockedOr(&Collection->Flags, static_cast<LONG>(EvCollectionRegistered));
    EvReferenceObject(Collection);
  }
  FltReleasePushLock(&gModule.RegistryLock);
  return status;
}

OX_API NTSTATUS EvOpenCollection(const GUID* PermanentId, ULONG Type, EvCollection** Collection) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockShared(&gModule.RegistryLock);
  EvCollection* found = FindRegisteredLocked(PermanentId);
  if (found == nullptr) {
    status = STATUS_NOT_FOUND;
  } else if (!EvIsTypeAcceptedCollection(found, Type)) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  } else {
    EvReferenceObject(found);
    *Collection = found;
  }
  FltReleasePushLock(&gModule.RegistryLock);
  return status;
}

OX_API NTSTATUS EvUnregisterCollection(EvCollection* Collection) { return EvUnregisterCollectionEx(Collection, TRUE); }

BOOLEAN EvIsCollectionModuleRunning() { return static_cast<BOOLEAN>(ReadAcquire(&gModule.Running) != 0); }

NTSTATUS EvUnregisterCollectionEx(EvCollection* Collection, BOOLEAN DeleteRecord) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&gModule.RegistryLock);
  if ((LoadFlags(Collection) & EvCollectionRegistered) == 0 ||
      FindRegisteredLocked(&Collection->PermanentId) != Collection) {
    FltReleasePushLock(&gModule.RegistryLock);
    return STATUS_NOT_FOUND;
  }
  // The record goes under the same exclusive hold, so no save can write it back afterwards; a
  // failure to delete it does not keep the collection registered.
  if (DeleteRecord && (LoadFlags(Collection) & EvCollectionPersistent) != 0) {
    EvDeleteCollectionRecord(&Collection->PermanentId);
  }
  RemoveEntryList(&Collection->RegistryLink);
  InitializeListHead(&Collection->RegistryLink);
  InterlockedAnd(&Collection->Flags, ~static_cast<LONG>(EvCollectionRegistered));
  FltReleasePushLock(&gModule.RegistryLock);
  EvDereferenceObject(Collection);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvSaveCollection(EvCollection* Collection) {
  PAGED_CODE();
  const ULONG required = EvCollectionRegistered | EvCollectionPersistent;
  if ((LoadFlags(Collection) & required) != required) return STATUS_INVALID_PARAMETER;
  // The record is built and written while the registry lock is held shared: an unregistration,
  // which deletes the record under the lock held exclusive, comes wholly before or after.
  FltAcquirePushLockShared(&gModule.RegistryLock);
  NTSTATUS status = (LoadFlags(Collection) & EvCollectionRegistered) != 0 ? EvWriteCollectionRecord(Collection)
                                                                        : STATUS_INVALID_PARAMETER;
  FltReleasePushLock(&gModule.RegistryLock);
  return status;
}

OX_API NTSTATUS EvAddItemCollection(EvCollection* Collection, const VOID* Item, ULONG ItemSize) {
  ULONG type = Collection->Type;
  if (IsValueType(type)) return EvAddValueSet(ValueSetOf(Collection), type, Item, ItemSize);
  if (IsStringType(type)) return EvAddStringSet(StringSetOf(Collection), Item, ItemSize);
  if (IsMaskType(type)) return EvAddMaskSet(MaskSetOf(Collection), Item, ItemSize);
  return STATUS_NOT_SUPPORTED;
}

OX_API NTSTATUS EvRemoveItemCollection(EvCollection* Collection, const VOID* Item, ULONG ItemSize) {
  ULONG type = Collection->Type;
  if (IsValueType(type)) return EvRemoveValueSet(ValueSetOf(Collection), type, Item, ItemSize);
  if (IsStringType(type)) return EvRemoveStringSet(StringSetOf(Collection), Item, ItemSize);
  if (IsMaskType(type)) return EvRemoveMaskSet(MaskSetOf(Collection), Item, ItemSize);
  return STATUS_NOT_SUPPORTED;
}

OX_API NTSTATUS EvAddRemoveItemsCollection(EvCollection* Collection, const VOID* RemoveList, ULONG RemoveListSize,
                                           const VOID* AddList, ULONG AddListSize) {
  ULONG type = Collection->Type;
  if (IsStringType(type)) return EvAddRemoveStringSet(StringSetOf(Collection), RemoveList, RemoveListSize, AddList, AddListSize);
  if (IsMaskType(type)) return EvAddRemoveMaskSet(MaskSetOf(Collection), RemoveList, RemoveListSize, AddList, AddListSize);
  return STATUS_NOT_SUPPORTED;
}

OX_API NTSTATUS EvUpdateCollection(EvCollection* Collection, const VOID* List, ULONG ListSize) {
  ULONG type = Collection->Type;
  if (IsStringType(type)) return EvUpdateStringSet(StringSetOf(Collection), List, ListSize);
  if (IsMaskType(type)) return EvUpdateMaskSet(MaskSetOf(Collection), List, ListSize);
  return STATUS_NOT_SUPPORTED;
}

OX_API NTSTATUS EvGetContentCollection(EvCollection* Collection, PVOID Buffer, ULONG BufferSize, PULONG NeededSize) {
  ULONG type = Collection->Type;
  if (IsStringType(type)) return EvGetContentStringSet(StringSetOf(Collection), Buffer, BufferSize, NeededSize);
  if (IsMaskType(type)) return EvGetContentMaskSet(MaskSetOf(Collection), Buffer, BufferSize, NeededSize);
  return STATUS_NOT_SUPPORTED;
}

OX_API NTSTATUS EvAddRemoveItemsUniformCollection(EvCollection* Collection, const VOID* RemoveArray, ULONG RemoveSize,
                                                  const VOID* AddArray, ULONG AddSize) {
  ULONG type = Collection->Type;
  if (!IsValueType(type)) return STATUS_NOT_SUPPORTED;
  return EvAddRemoveValueSet(ValueSetOf(Collection), type, RemoveArray, RemoveSize, AddArray, AddSize);
}

OX_API NTSTATUS EvUpdateUniformCollection(EvCollection* Collection, const VOID* Array, ULONG Size) {
  ULONG type = Collection->Type;
  if (!IsValueType(type)) return STATUS_NOT_SUPPORTED;
  return EvUpdateValueSet(ValueSetOf(Collection), type, Array, Size);
}

OX_API NTSTATUS EvGetContentUniformCollection(EvCollection* Collection, PVOID Buffer, ULONG BufferSize,
                                              PULONG NeededSize) {
  ULONG type = Collection->Type;
  if (!IsValueType(type)) return STATUS_NOT_SUPPORTED;
  return EvGetContentValueSet(ValueSetOf(Collection), type, Buffer, BufferSize, NeededSize);
}

OX_API NTSTATUS EvClearCollection(EvCollection* Collection) {
  ULONG type = Collection->Type;
  if (IsValueType(type)) return EvClearValueSet(ValueSetOf(Collection));
  if (IsStringType(type)) return EvClearStringSet(StringSetOf(Collection));
  if (IsMaskType(type)) return EvClearMaskSet(MaskSetOf(Collection));
  return STATUS_NOT_SUPPORTED;
}

OX_API BOOLEAN EvMatchCollection(EvCollection* Collection, const VOID* Item, ULONG ItemSize) {
  ULONG type = Collection->Type;
  if (IsValueType(type)) return EvMatchValueSet(ValueSetOf(Collection), type, Item, ItemSize);
  if (IsStringType(type)) return EvMatchStringSet(StringSetOf(Collection), Item, ItemSize);
  if (IsMaskType(type)) return EvMatchMaskSet(MaskSetOf(Collection), Item, ItemSize);
  return FALSE;
}

BOOLEAN EvMatchCollectionAtDpcLevel(EvCollection* Collection, const VOID* Item, ULONG ItemSize) {
  ULONG type = Collection->Type;
  if (IsValueType(type)) return EvMatchValueSetAtDpcLevel(ValueSetOf(Collection), type, Item, ItemSize);
  if (IsStringType(type)) return EvMatchStringSetAtDpcLevel(StringSetOf(Collection), Item, ItemSize);
  if (IsMaskType(type)) return EvMatchMaskSetAtDpcLevel(MaskSetOf(Collection), Item, ItemSize);
  return FALSE;
}

NTSTATUS EvEnumerateItemsCollection(EvCollection* Collection, EvCollectionItemRoutine* Routine, PVOID Context) {
  ULONG type = Collection->Type;
  if (IsValueType(type)) return EvEnumerateValueSet(ValueSetOf(Collection), type, Routine, Context);
  if (IsStringType(type)) return EvEnumerateStringSet(StringSetOf(Collection), Routine, Context);
  if (IsMaskType(type)) return EvEnumerateMaskSet(MaskSetOf(Collection), Routine, Context);
  return STATUS_NOT_SUPPORTED;
}

void EvRemoveExitedProcessIdCollections(ULONG ProcessId) {
  PAGED_CODE();
  if (!EnterModule()) return;
  EvRemoveProcessIdValueSets(ProcessId);
  ExReleaseRundownProtection(&gModule.Rundown);
}

OX_API NTSTATUS EvSwapCollection(EvCollection* First, EvCollection* Second) { return STATUS_NOT_IMPLEMENTED; }

OX_API ULONG EvGetIdCollection(EvCollection* Collection) { return Collection->Id; }
OX_API ULONG EvGetTypeCollection(EvCollection* Collection) { return Collection->Type; }
OX_API ULONG EvGetFlagsCollection(EvCollection* Collection) { return LoadFlags(Collection); }
OX_API const GUID* EvGetPermanentIdCollection(EvCollection* Collection) { return &Collection->PermanentId; }
