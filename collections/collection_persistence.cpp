// Collection persistence: the record of a persistent collection under the CollectionData key,
// written by EvSaveCollection, deleted by EvUnregisterCollection, and the load of every record at
// start.
//
// A record is one registry value, so a save is all or nothing by itself: the value holds the old
// record or the new one. The load never deletes a record for a passing reason: a record whose
// items cannot be added for want of memory leaves its collection unloaded for this start and is
// kept for the next one; only a record whose items are damaged is removed (through
// unregistration). PASSIVE_LEVEL throughout; buffers are paged.
#include "collections/collection.h"
#include "collections/property_record.h"
#include "frame/globals.h"
#include "frame/modules.h"
#include "frame/registry_util.h"

namespace {

#define EV_COLLECTION_RECORD_MAGIC 0xC1EEE481UL
enum EvCollectionRecordProperty : ULONG {
  EvCollectionRecordMagic = 0,
  EvCollectionRecordPermanentId = 1,
  EvCollectionRecordType = 2,
  EvCollectionRecordFlags = 3,
  EvCollectionRecordItem = 4,
};

// Tag of the list of values read at start.
#define OX_TAG_COLLECTION_LOAD OX_TAG("oxcs")

NTSTATUS EvOpenCollectionDataKey(ACCESS_MASK Access, BOOLEAN Create, PHANDLE Key) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, OX_COLLECTION_DATA_KEY_PATH);
  return OxOpenKeyPath(nullptr, &path, Access, Create, Key);
}

NTSTATUS EvAddItemProperty(const VOID* Item, ULONG ItemSize, PVOID Context) {
  return EvAddProperty(static_cast<EvPropertyWriter*>(Context), EvCollectionRecordItem, Item, ItemSize);
}

// One pass over the record: the header properties, then the items when the content persists.
NTSTATUS EvWriteCollectionProperties(EvCollection* Collection, ULONG Flags, EvPropertyWriter* Writer) {
  const ULONG magic = EV_COLLECTION_RECORD_MAGIC;
  NTSTATUS status;
  if (!NT_SUCCESS(status = EvAddProperty(Writer, EvCollectionRecordMagic, &magic, sizeof(magic))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EvCollectionRecordPermanentId, &Collection->PermanentId, sizeof(GUID))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EvCollectionRecordType, &Collection->Type, sizeof(ULONG))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EvCollectionRecordFlags, &Flags, sizeof(Flags)))) {
    return status;
  }
  if ((Flags & EvCollectionPersistContent) == 0 || Collection->Type == EvCollectionProcessIds) return STATUS_SUCCESS;
  return EvEnumerateItemsCollection(Collection, EvAddItemProperty, Writer);
}


BOOLEAN EvIsLoadableType(ULONG Type) {
  switch (Type) {
    case EvCollectionValue32:
    case EvCollectionValue64:
    case EvCollectionProcessIds:
    case EvCollectionStringNoCase:
    case EvCollectionString:
    case EvCollectionMaskNoCase:
    case EvCollectionMask:
      return TRUE;
  }
  return FALSE;
}

// Value items of the record's size, gathered into one array and set in one update: adding a
// million values one by one would move the array for each of them.
NTSTATUS EvLoadValueItems(EvCollection* Collection, const EvPropertyReader* Reader) {
  const ULONG itemSize = Collection->Type == EvCollectionValue64 ? sizeof(ULONG64) : sizeof(ULONG);
  ULONG64 count = 0;
  for (int pass = 0; pass < 2; ++pass) {
    PUCHAR array = nullptr;
    if (pass == 1) {
      if (count == 0) return STATUS_SUCCESS;
      array = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, static_cast<SIZE_T>(count * itemSize),
                                                        OX_TAG_COLLECTION_LOAD));
      if (array == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG64 filled = 0;
    ULONG cursor = 0;
    NTSTATUS status;
    for (;;) {
      const UCHAR* item;
      ULONG size;
      status = EvFindProperty(Reader, EvCollectionRecordItem, &item, &size, &cursor);
      if (!NT_SUCCESS(status)) break;
      // Items of another size are passed over.
      if (size != itemSize) continue;
      if (array != nullptr) RtlCopyMemory(array + filled * itemSize, item, itemSize);
      ++filled;
    }
    if (status != STATUS_NO_MORE_ENTRIES) {
      if (array != nullptr) ExFreePoolWithTag(array, OX_TAG_COLLECTION_LOAD);
      return status;
    }
    if (pass == 0) {
      // The array's size is a 32-bit byte count; a record cannot hold more than that anyway.
      if (filled * itemSize > 0xFFFFFFFFULL) return STATUS_DATA_ERROR;
      count = filled;
      continue;
    }
    status = EvUpdateUniformCollection(Collection, array, static_cast<ULONG>(count * itemSize));
    ExFreePoolWithTag(array, OX_TAG_COLLECTION_LOAD);
    // A duplicate value does no harm.
    return status == STATUS_OBJECT_NAME_COLLISION ? STATUS_SUCCESS : status;
  }
  return STATUS_SUCCESS;
}

// Adds the saved items in order. STATUS_SUCCESS; STATUS_INSUFFICIENT_RESOURCES when memory ran
// out (the record is sound); any other failure means the record's items are damaged.
NTSTATUS EvLoadCollectionItems(EvCollection* Collection, const EvPropertyReader* Reader) {
  if (Collection->Type == EvCollectionValue32 || Collection->Type == EvCollectionValue64) {
    return EvLoadValueItems(Collection, Reader);
  }
  ULONG cursor = 0;
  for (;;) {
    const UCHAR* item;
    ULONG size;
    NTSTATUS status = EvFindProperty(Reader, EvCollectionRecordItem, &item, &size, &cursor);
    if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    // Value items of another size are passed over.
    if (Collection->Type == EvCollectionValue32 && size != sizeof(ULONG)) continue;
    if (Collection->Type == EvCollectionValue64 && size != sizeof(ULONG64)) continue;
    status = EvAddItemCollection(Collection, item, size);
    if (NT_SUCCESS(status)) continue;
    // A duplicate item does no harm. A string set also reports a node it could not allocate as a
    // collision: the item is then missing, which is a want of memory, not damage.
    if (status == STATUS_OBJECT_NAME_COLLISION) {
      if (EvMatchCollection(Collection, item, size)) continue;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    return status;
  }
}

// Loads one record; a record that cannot be loaded is skipped (and, when its items are damaged,
// removed).
NTSTATUS EvLoadCollectionRecord(const KEY_VALUE_FULL_INFORMATION* Information, EvPropertyReader* Reader) {
  EvAttachPropertyReader(Reader, reinterpret_cast<const UCHAR*>(Information) + Information->DataOffset,
                         Information->DataLength);
  const ULONG magic = EV_COLLECTION_RECORD_MAGIC;
  GUID permanentId;
  ULONG type, flags;
  NTSTATUS status;
  if (!NT_SUCCESS(status = EvCheckExactProperty(Reader, EvCollectionRecordMagic, &magic, sizeof(magic))) ||
      !NT_SUCCESS(status = EvReadExactProperty(Reader, EvCollectionRecordPermanentId, &permanentId, sizeof(permanentId))) ||
      !NT_SUCCESS(status = EvReadExactProperty(Reader, EvCollectionRecordType, &type, sizeof(type)))) {
    return status;
  }
  // The value is found, saved and deleted by its name: a record under another name is not its own.
  if (!OxValueNameIsGuid(Information, &permanentId) || !EvIsLoadableType(type)) return STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status = EvReadExactProperty(Reader, EvCollectionRecordFlags, &flags, sizeof(flags)))) return status;
  if ((flags & EvCollectionPersistent) == 0) return STATUS_INVALID_PARAMETER;

  flags &= ~(EvCollectionRegistered | EvCollectionClientAttached);
  EvCollection* collection;
  if (!NT_SUCCESS(status = EvCreateCollection(type, flags, &collection))) return status;
  status = EvRegisterCollection(collection, &permanentId);
  if (NT_SUCCESS(status) && (flags & EvCollectionPersistContent) != 0) {
    status = EvLoadCollectionItems(collection, Reader);
    if (!NT_SUCCESS(status)) {
      EvUnregisterCollectionEx(collection, static_cast<BOOLEAN>(status != STATUS_INSUFFICIENT_RESOURCES));
    }
  }
  EvDereferenceObject(collection);
  return status;
}

// The values of the key, each in a buffer of OxEnumerateValueFull, read before any record is
// loaded: a record removed while loading would otherwise shift the indexes of the rest.
struct EvValueList {
  PKEY_VALUE_FULL_INFORMATION* Values;
  ULONG Count;
  ULONG Capacity;
};

NTSTATUS EvReadAllValues(HANDLE Key, EvValueList* List) {
  NTSTATUS skipped = STATUS_SUCCESS;
  for (ULONG index = 0;; ++index) {
    PKEY_VALUE_FULL_INFORMATION information;
    NTSTATUS status = OxEnumerateValueFull(Key, index, &information);
    if (status == STATUS_NO_MORE_ENTRIES) return skipped;
    // A value that cannot be read for want of memory is skipped, and the walk goes on to return
    // that failure at its end; other failures end the walk.
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
      skipped = status;
      continue;
    }
    if (!NT_SUCCESS(status)) return status;
    if (List->Count == List->Capacity) {
      ULONG capacity = List->Capacity == 0 ? 16 : List->Capacity * 2;
      auto* grown = static_cast<PKEY_VALUE_FULL_INFORMATION*>(
          ExAllocatePoolWithTag(PagedPool, capacity * sizeof(PVOID), OX_TAG_COLLECTION_LOAD));
      if (grown == nullptr) {
        ExFreePoolWithTag(information, OX_TAG_FULL_VALUE_INFORMATION);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      if (List->Count != 0) RtlCopyMemory(grown, List->Values, List->Count * sizeof(PVOID));
      if (List->Values != nullptr) ExFreePoolWithTag(List->Values, OX_TAG_COLLECTION_LOAD);
      List->Values = grown;
      List->Capacity = capacity;
    }
    List->Values[List->Count++] = information;
  }
}

void EvFreeValueList(EvValueList* List) {
  for (ULONG index = 0; index < List->Count; ++index) ExFreePoolWithTag(List->Values[index], OX_TAG_FULL_VALUE_INFORMATION);
  if (List->Values != nullptr) ExFreePoolWithTag(List->Values, OX_TAG_COLLECTION_LOAD);
}

}  // namespace

NTSTATUS EvWriteCollectionRecord(EvCollection* Collection) {
  PAGED_CODE();
  ULONG flags = static_cast<ULONG>(ReadAcquire(&Collection->Flags));
  EvPropertyWriter* writer;
  NTSTATUS status = EvCreatePropertyWriter(0, 0, &writer);
  if (!NT_SUCCESS(status)) return status;
  // Items may come and go between the passes: the second pass grows the buffer if it must.
  if (!NT_SUCCESS(status = EvWriteCollectionProperties(Collection, flags, writer)) ||
      !NT_SUCCESS(status = EvAllocateExactPropertyWriter(writer, EvGetSizePropertyWriter(writer))) ||
      !NT_SUCCESS(status = EvWriteCollectionProperties(Collection, flags, writer))) {
    goto free_writer;
  }

  {
    UNICODE_STRING name;
    if (!NT_SUCCESS(status = RtlStringFromGUID(Collection->PermanentId, &name))) goto free_writer;
    HANDLE key;
    status = EvOpenCollectionDataKey(KEY_SET_VALUE, TRUE, &key);
    if (NT_SUCCESS(status)) {
      status = ZwSetValueKey(key, &name, 0, REG_BINARY, EvGetDataPropertyWriter(writer), EvGetSizePropertyWriter(writer));
      ZwClose(key);
    }
    RtlFreeUnicodeString(&name);
  }

free_writer:
  EvFreePropertyWriter(writer);
  return status;
}

NTSTATUS EvDeleteCollectionRecord(const GUID* PermanentId) {
  PAGED_CODE();
  UNICODE_STRING name;
  NTSTATUS status = RtlStringFromGUID(*PermanentId, &name);
  if (!NT_SUCCESS(status)) return status;
  HANDLE key;
  status = EvOpenCollectionDataKey(KEY_SET_VALUE, TRUE, &key);
  if (NT_SUCCESS(status)) {
    status = ZwDeleteValueKey(key, &name);
    ZwClose(key);
  }
  RtlFreeUnicodeString(&name);
  return status;
}

NTSTATUS EvLoadPersistentCollections() {
  PAGED_CODE();
  if (!EvIsCollectionModuleRunning()) return STATUS_INVALID_DEVICE_STATE;
  HANDLE key;
  NTSTATUS status = EvOpenCollectionDataKey(KEY_QUERY_VALUE, FALSE, &key);
  if (!NT_SUCCESS(status)) return status;
  // The records read before a failure of the walk are still loaded; the failure is returned, as is
  // a lack of memory that left a record out.
  EvValueList list = {};
  status = EvReadAllValues(key, &list);
  ZwClose(key);
  EvPropertyReader* reader = nullptr;
  NTSTATUS readerStatus = EvCreatePropertyReader(&reader);
  if (NT_SUCCESS(readerStatus)) {
    // A damaged record is skipped; one not loaded for lack of memory is the start's failure.
    for (ULONG index = 0; index < list.Count; ++index) {
      if (list.Values[index]->NameLength == 0) continue;
      if (EvLoadCollectionRecord(list.Values[index], reader) == STATUS_INSUFFICIENT_RESOURCES && NT_SUCCESS(status)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
    }
    EvFreePropertyReader(reader);
  }
  EvFreeValueList(&list);
  return NT_SUCCESS(status) ? readerStatus : status;
}
