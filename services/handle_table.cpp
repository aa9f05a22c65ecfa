// Handle tables: object types, the handle hash, and opening, referencing and closing handles.
//
// Lock rules: each table has one push lock. Exclusive for type registration, handle creation,
// close, clean, run-down and destruction; shared for reference. Reference routines run under the
// lock; dereference routines run after it is released (close, clean), except in run-down and
// destruction, which call them under the exclusive hold. The sequence counter is one 64-bit
// interlocked counter for every table of the library.
#include "services/handle_table.h"

#include "frame/modules.h"

namespace {

LOOKASIDE_LIST_EX gHtbEntryLookaside;
LOOKASIDE_LIST_EX gHtbTypeLookaside;
volatile LONG gHtbModuleStarted;
// The last sequence number handed out; the first handle after start gets 2.
volatile LONG64 gHtbSequence;

BOOLEAN HtbCompareHandles(const HtbHandleEntry* First, const HtbHandleEntry* Second) {
  return (BOOLEAN)(First->Handle == Second->Handle);
}

HtbHandleEntry** HtbBucketOf(HtbHandleTable* Table, ULONG64 Handle) REQUIRES_SHARED(Table->Lock) {
  HtbHandleHash* hash = Table->Hash;
  return &hash->Buckets[Handle & hash->BucketMask];
}

HtbTypeRecord* HtbFindType(HtbHandleTable* Table, ULONG TypeId) REQUIRES_SHARED(Table->Lock) {
  for (PLIST_ENTRY link = Table->Types.Flink; link != &Table->Types; link = link->Flink) {
    auto* type = CONTAINING_RECORD(link, HtbTypeRecord, Link);
    if (type->TypeId == TypeId) return type;
  }
  return nullptr;
}

// The entry of the handle, or null; with Unlink, the entry is also taken out of its bucket.
HtbHandleEntry* HtbLookupHandle(HtbHandleTable* Table, ULONG64 Handle, BOOLEAN Unlink) REQUIRES_SHARED(Table->Lock) {
  HtbHandleEntry key = {nullptr, Handle, nullptr, nullptr};
  for (HtbHandleEntry** slot = HtbBucketOf(Table, Handle); *slot != nullptr; slot = &(*slot)->Next) {
    HtbHandleEntry* entry = *slot;
    if (!Table->Hash->Compare(entry, &key)) continue;
    if (Unlink) *slot = entry->Next;
    return entry;
  }
  return nullptr;
}

void HtbReferenceEntryObject(const HtbTypeRecord* Type, PVOID Object) {
  if (Type->Reference != nullptr) {
    Type->Reference(Object);
  } else if (Type->ReferenceEx != nullptr) {
    Type->ReferenceEx(Type->Context, Object);
  }
}

// Drops the table's reference on the entry's object and frees the entry.
void HtbReleaseEntry(HtbHandleEntry* Entry) {
  const HtbTypeRecord* type = Entry->Type;
  if (type->Dereference != nullptr) {
    type->Dereference(Entry->Object);
  } else if (type->DereferenceEx != nullptr) {
    type->DereferenceEx(type->Context, Entry->Object);
  }
  ExFreeToLookasideListEx(&gHtbEntryLookaside, Entry);
}

void HtbRundownLocked(HtbHandleTable* Table) REQUIRES(Table->Lock) {
  HtbHandleHash* hash = Table->Hash;
  for (ULONG bucket = 0; bucket < hash->BucketCount; ++bucket) {
    while (hash->Buckets[bucket] != nullptr) {
      HtbHandleEntry* entry = hash->Buckets[bucket];
      hash->Buckets[bucket] = entry->Next;
      HtbReleaseEntry(entry);
    }
  }
  Table->Flags |= HTB_TABLE_RUN_DOWN;
}

NTSTATUS HtbAddType(HtbHandleTable* Table, const HtbTypeRecord* Template) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockExclusive(&Table->Lock);
  if (HtbFindType(Table, Template->TypeId) != nullptr) {
    status = STATUS_ALREADY_REGISTERED;
    goto release_lock;
  }
  {
    auto* type = static_cast<HtbTypeRecord*>(ExAllocateFromLookasideListEx(&gHtbTypeLookaside));
    if (type == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      goto release_lock;
    }
    *type = *Template;
    InsertTailList(&Table->Types, &type->Link);
  }

release_lock:
  FltReleasePushLock(&Table->Lock);
  return status;
}

}  // namespace

NTSTATUS HtbModuleStart() {
  PAGED_CODE();
  NTSTATUS status = ExInitializeLookasideListEx(&gHtbEntryLookaside, nullptr, nullptr, PagedPool, 0,
                                                sizeof(HtbHandleEntry), HTB_TAG_ENTRY, 0);
  if (!NT_SUCCESS(status)) return status;
  status = ExInitializeLookasideListEx(&gHtbTypeLookaside, nullptr, nullptr, PagedPool, 0, sizeof(HtbTypeRecord),
                                       HTB_TAG_TYPE, 0);
  if (!NT_SUCCESS(status)) {
    ExDeleteLookasideListEx(&gHtbEntryLookaside);
    return status;
  }
  InterlockedExchange64(&gHtbSequence, 1);
  InterlockedExchange(&gHtbModuleStarted, 1);
  return STATUS_SUCCESS;
}

void HtbModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gHtbModuleStarted, 0) == 0) return;
  ExDeleteLookasideListEx(&gHtbTypeLookaside);
  ExDeleteLookasideListEx(&gHtbEntryLookaside);
}

OX_API NTSTATUS HtbCreateHandleTable(HtbHandleTable** Table) {
  PAGED_CODE();
  if (ReadAcquire(&gHtbModuleStarted) == 0) return STATUS_INSUFFICIENT_RESOURCES;
  auto* table = static_cast<HtbHandleTable*>(ExAllocatePoolWithTag(PagedPool, sizeof(HtbHandleTable), HTB_TAG_TABLE));
  if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* hash = static_cast<HtbHandleHash*>(ExAllocatePoolWithTag(PagedPool, sizeof(HtbHandleHash), HTB_TAG_HASH));
  if (hash == nullptr) {
    ExFreePoolWithTag(table, HTB_TAG_TABLE);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(hash, sizeof(*hash));
  hash->PoolType = PagedPool;
  hash->PoolTag = HTB_TAG_HASH;
  hash->BucketCount = HTB_BUCKET_COUNT;
  hash->BucketMask = HTB_BUCKET_COUNT - 1;
  hash->Compare = HtbCompareHandles;
  RtlZeroMemory(table, sizeof(*table));  // flags 0: accepting handles
  FltInitializePushLock(&table->Lock);
  InitializeListHead(&table->Types);
  table->Hash = hash;
  *Table = table;
  return STATUS_SUCCESS;
}

OX_API void HtbDestroyHandleTable(HtbHandleTable* Table) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&Table->Lock);
  HtbRundownLocked(Table);
  while (!IsListEmpty(&Table->Types)) {
    ExFreeToLookasideListEx(&gHtbTypeLookaside, CONTAINING_RECORD(RemoveHeadList(&Table->Types), HtbTypeRecord, Link));
  }
  FltReleasePushLock(&Table->Lock);
  ExFreePoolWithTag(Table->Hash, HTB_TAG_HASH);
  FltDeletePushLock(&Table->Lock);
  ExFreePoolWithTag(Table, HTB_TAG_TABLE);
}

OX_API NTSTATUS HtbRegisterObjectTypeHandleTable(HtbHandleTable* Table, const HtbObjectType* Type) {
  HtbTypeRecord record = {};
  record.Reference = Type->Reference;
  record.Dereference = Type->Dereference;
  record.TypeId = Type->TypeId;
  return HtbAddType(Table, &record);
}

OX_API NTSTATUS HtbRegisterObjectTypeExHandleTable(HtbHandleTable* Table, const HtbObjectTypeEx* Type) {
  HtbTypeRecord record = {};
  record.TypeId = Type->TypeId;
  record.Context = Type->Context;
  record.ReferenceEx = Type->Reference;
  record.DereferenceEx = Type->Dereference;
  return HtbAddType(Table, &record);
}

OX_API NTSTATUS HtbRegisterObjectHandleTable(HtbHandleTable* Table, PVOID Object, ULONG TypeId, PULONG64 Handle) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  HtbTypeRecord* type;
  HtbHandleEntry* entry;
  HtbHandleEntry** bucket;
  FltAcquirePushLockExclusive(&Table->Lock);
  if ((Table->Flags & HTB_TABLE_RUN_DOWN) != 0) {
    status = STATUS_FLT_DELETING_OBJECT;
    goto release_lock;
  }
  type = HtbFindType(Table, TypeId);
  if (type == nullptr) {
    status = STATUS_INVALID_PARAMETER_3;
    goto release_lock;
  }
  entry = static_cast<HtbHandleEntry*>(ExAllocateFromLookasideListEx(&gHtbEntryLookaside));
  if (entry == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto release_lock;
  }
  entry->Handle = HtbMakeHandle(static_cast<ULONG64>(InterlockedIncrement64(&gHtbSequence)), TypeId);
  entry->Type = type;
  entry->Object = Object;
  bucket = HtbBucketOf(Table, entry->Handle);
  entry->Next = *bucket;
  *bucket = entry;
  HtbReferenceEntryObject(type, Object);
  *Handle = entry->Handle;

release_lock:
  FltReleasePushLock(&Table->Lock);
  return status;
}

OX_API NTSTATUS HtbReferenceObjectHandleTable(HtbHandleTable* Table, ULONG64 Handle, ULONG TypeId, PVOID* Object) {
  PAGED_CODE();
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockShared(&Table->Lock);
  HtbHandleEntry* entry = HtbLookupHandle(Table, Handle, FALSE);
  if (entry == nullptr) {
    status = STATUS_NOT_FOUND;
  } else if (entry->Type->TypeId != TypeId) {
    status = STATUS_INVALID_HANDLE;
  } else {
    HtbReferenceEntryObject(entry->Type, entry->Object);
    *Object = entry->Object;
  }
  FltReleasePushLock(&Table->Lock);
  return status;
}

OX_API NTSTATUS HtbCloseObjectHandleTable(HtbHandleTable* Table, ULONG64 Handle) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&Table->Lock);
  HtbHandleEntry* entry = HtbLookupHandle(Table, Handle, TRUE);
  FltReleasePushLock(&Table->Lock);
  if (entry == nullptr) return STATUS_NOT_FOUND;
  HtbReleaseEntry(entry);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS HtbCleanHandleTable(HtbHandleTable* Table, ULONG TypeId) {
  PAGED_CODE();
  HtbHandleEntry* closed = nullptr;
  FltAcquirePushLockExclusive(&Table->Lock);
  HtbHandleHash* hash = Table->Hash;
  for (ULONG bucket = 0; bucket < hash->BucketCount; ++bucket) {
    HtbHandleEntry** slot = &hash->Buckets[bucket];
    while (*slot != nullptr) {
      HtbHandleEntry* entry = *slot;
      if (entry->Type->TypeId != TypeId) {
        slot = &entry->Next;
        continue;
      }
      *slot = entry->Next;
      entry->Next = closed;
      closed = entry;
    }
  }
  FltReleasePushLock(&Table->Lock);
  while (closed != nullptr) {
    HtbHandleEntry* entry = closed;
    closed = entry->Next;
    HtbReleaseEntry(entry);
  }
  return STATUS_SUCCESS;
}

OX_API void HtbRundownHandleTable(HtbHandleTable* Table) {
  PAGED_CODE();
  FltAcquirePushLockExclusive(&Table->Lock);
  HtbRundownLocked(Table);
  FltReleasePushLock(&Table->Lock);
}
