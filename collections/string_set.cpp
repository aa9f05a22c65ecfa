// String sets on an AVL generic table.
#include "collections/string_set.h"

#include "collections/item_list.h"
#include "frame/globals.h"
#include "frame/locks.h"

namespace {

LOOKASIDE_LIST_EX gStringNodes;
constexpr SIZE_T kNodeSize = sizeof(RTL_BALANCED_LINKS) + sizeof(EvStringElement);

// A holder of the push lock excludes every writer (each takes it exclusive before the spin lock),
// so it reads the table as a holder of the spin lock shared would.
inline void ReadableUnderPushLock(const EvStringSet* set) REQUIRES_SHARED(set->PushLock)
    ASSERT_SHARED_CAPABILITY(set->SpinLock) {
  (void)set;
}

EvStringElement* ElementOfBlock(PVOID block) {
  return reinterpret_cast<EvStringElement*>(static_cast<PUCHAR>(block) + sizeof(RTL_BALANCED_LINKS));
}

// One UTF-16 code unit of a string that may sit at an odd address, upcased for a folding key.
WCHAR EvStringUnitAt(const EvStringElement* e, ULONG i) {
  WCHAR c;
  RtlCopyMemory(&c, e->String.Buffer + i, sizeof(c));
  return e->FoldOnCompare ? RtlUpcaseUnicodeChar(c) : c;
}

// The comparison of a folding lookup key, unit by unit, with the same byte order as below.
RTL_GENERIC_COMPARE_RESULTS EvCompareFoldedElements(const EvStringElement* a, const EvStringElement* b) {
  for (ULONG i = 0; i < a->String.Length / sizeof(WCHAR); i++) {
    WCHAR x = EvStringUnitAt(a, i);
    WCHAR y = EvStringUnitAt(b, i);
    if (x == y) continue;
    // Little-endian units: the low byte comes first in memory.
    UCHAR first = static_cast<UCHAR>((x & 0xFF) != (y & 0xFF) ? x & 0xFF : x >> 8);
    UCHAR second = static_cast<UCHAR>((x & 0xFF) != (y & 0xFF) ? y & 0xFF : y >> 8);
    return first < second ? GenericLessThan : GenericGreaterThan;
  }
  if ((a->String.Length & 1) == 0) return GenericEqual;
  // An odd last byte is compared as it stands, as a copy would leave it.
  UCHAR first = reinterpret_cast<const UCHAR*>(a->String.Buffer)[a->String.Length - 1];
  UCHAR second = reinterpret_cast<const UCHAR*>(b->String.Buffer)[b->String.Length - 1];
  if (first == second) return GenericEqual;
  return first < second ? GenericLessThan : GenericGreaterThan;
}

RTL_GENERIC_COMPARE_RESULTS CompareElements(PRTL_AVL_TABLE, PVOID First, PVOID Second) {
  const auto* a = static_cast<const EvStringElement*>(First);
  const auto* b = static_cast<const EvStringElement*>(Second);
  if (a->Hash != b->Hash) return a->Hash < b->Hash ? GenericLessThan : GenericGreaterThan;
  if (a->String.Length != b->String.Length) {
    return a->String.Length < b->String.Length ? GenericLessThan : GenericGreaterThan;
  }
  if (a->FoldOnCompare || b->FoldOnCompare) return EvCompareFoldedElements(a, b);
  // Byte order, as an unsigned byte comparison orders them.
  SIZE_T same = RtlCompareMemory(a->String.Buffer, b->String.Buffer, a->String.Length);
  if (same == a->String.Length) return GenericEqual;
  const auto* first = reinterpret_cast<const UCHAR*>(a->String.Buffer);
  const auto* second = reinterpret_cast<const UCHAR*>(b->String.Buffer);
  return first[same] < second[same] ? GenericLessThan : GenericGreaterThan;
}

PVOID AllocateNode(PRTL_AVL_TABLE, CLONG ByteSize) {
  if (ByteSize > kNodeSize) return nullptr;
  return ExAllocateFromLookasideListEx(&gStringNodes);
}

// Frees a node and the string its element owns.
void FreeNode(PRTL_AVL_TABLE, PVOID Block) {
  EvStringElement* element = ElementOfBlock(Block);
  if (element->String.Buffer != nullptr) ExFreePoolWithTag(element->String.Buffer, OX_TAG_STRING_ITEM);
  ExFreeToLookasideListEx(&gStringNodes, Block);
}

// A string as the table compares it. Owned is the buffer made for it, if any.
struct StringKey {
  EvStringElement Element;
  PWCH Owned;
};

// Makes the key of an item: the caller's characters, or a copy when Copy is set or the set folds
// case (the copy then upcased).
NTSTATUS PrepareKey(const EvStringSet* set, const VOID* item, ULONG size, bool copy, StringKey* key) {
  if (size > OX_MAX_ITEM_STRING_SIZE) return STATUS_INVALID_PARAMETER;
  key->Owned = nullptr;
  auto* characters = static_cast<PWCH>(const_cast<VOID*>(item));
  bool fold = (set->Flags & EV_STRING_SET_FOLD_CASE) != 0;
  if ((copy || fold) && size != 0) {
    key->Owned = static_cast<PWCH>(ExAllocatePoolWithTag(gNonPagedPoolType, size, OX_TAG_STRING_ITEM));
    if (key->Owned == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(key->Owned, item, size);
    if (fold) {
      for (ULONG i = 0; i < size / sizeof(WCHAR); i++) key->Owned[i] = RtlUpcaseUnicodeChar(key->Owned[i]);
    }
    characters = key->Owned;
  }
  if (size == 0) characters = nullptr;
  key->Element.FoldOnCompare = FALSE;
  key->Element.String.Length = static_cast<USHORT>(size);
  key->Element.String.MaximumLength = static_cast<USHORT>(size);
  key->Element.String.Buffer = characters;
  key->Element.Hash = EvHashString(characters, size);
  return STATUS_SUCCESS;
}

// The key of a lookup: the caller's characters as they stand, folded as they are hashed and
// compared when the set folds case. It owns nothing and cannot fail for want of memory.
NTSTATUS PrepareLookupKey(const EvStringSet* set, const VOID* item, ULONG size, EvStringElement* key) {
  if (size > OX_MAX_ITEM_STRING_SIZE) return STATUS_INVALID_PARAMETER;
  key->FoldOnCompare = static_cast<BOOLEAN>((set->Flags & EV_STRING_SET_FOLD_CASE) != 0);
  key->String.Length = static_cast<USHORT>(size);
  key->String.MaximumLength = static_cast<USHORT>(size);
  key->String.Buffer = size == 0 ? nullptr : static_cast<PWCH>(const_cast<VOID*>(item));
  ULONG hash = 0;
  for (ULONG i = 0; i < size / sizeof(WCHAR); i++) hash = hash * 65599 + EvStringUnitAt(key, i);
  key->Hash = hash;
  return STATUS_SUCCESS;
}

void ReleaseKey(StringKey* key) {
  if (key->Owned != nullptr) ExFreePoolWithTag(key->Owned, OX_TAG_STRING_ITEM);
  key->Owned = nullptr;
}

enum class InsertResult { Inserted, Present, NoRoom };

// Inserts under the spin lock; the table takes the key's buffer when it stores a new element.
InsertResult InsertLocked(EvStringSet* set, StringKey* key) REQUIRES(set->PushLock) {
  BOOLEAN isNew = FALSE;
  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  PVOID element = RtlInsertElementGenericTableAvl(&set->Table, &key->Element, sizeof(key->Element), &isNew);
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  if (element == nullptr) {
    ReleaseKey(key);
    return InsertResult::NoRoom;
  }
  if (!isNew) {
    ReleaseKey(key);
    return InsertResult::Present;
  }
  key->Owned = nullptr;
  return InsertResult::Inserted;
}

BOOLEAN DeleteLocked(EvStringSet* set, StringKey* key) REQUIRES(set->PushLock) {
  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  BOOLEAN deleted = RtlDeleteElementGenericTableAvl(&set->Table, &key->Element);
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  return deleted;
}

// Deletes every element; the caller holds the spin lock exclusive (or is the only user).
void DeleteAllElements(EvStringSet* set) REQUIRES(set->SpinLock) {
  for (PVOID first = RtlGetElementGenericTableAvl(&set->Table, 0); first != nullptr;
       first = RtlGetElementGenericTableAvl(&set->Table, 0)) {
    RtlDeleteElementGenericTableAvl(&set->Table, first);
  }
}

// Adds each record of a validated list, under the push lock held exclusive; the first failure
// ends it.
NTSTATUS AddListLocked(EvStringSet* set, const VOID* list, ULONG size) REQUIRES(set->PushLock) {
  EvItemListCursor cursor;
  EvStartItemList(&cursor, list, size);
  const WCHAR* characters;
  ULONG length;
  while (EvNextItemListRecord(&cursor, &characters, &length)) {
    StringKey key;
    NTSTATUS status = PrepareKey(set, characters, length, true, &key);
    if (!NT_SUCCESS(status)) return status;
    if (InsertLocked(set, &key) == InsertResult::NoRoom) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

}  // namespace

ULONG EvHashString(const WCHAR* Characters, ULONG Length) {
  // Read with unaligned loads: the characters may be an event parameter at an odd address.
  ULONG hash = 0;
  for (ULONG i = 0; i < Length / sizeof(WCHAR); i++) {
    WCHAR c;
    RtlCopyMemory(&c, Characters + i, sizeof(c));
    hash = hash * 65599 + c;
  }
  return hash;
}

NTSTATUS EvStartStringSets() {
  return ExInitializeLookasideListEx(&gStringNodes, nullptr, nullptr, gNonPagedPoolType, 0, kNodeSize,
                                     OX_TAG_STRING_NODE, 0);
}

void EvStopStringSets() { ExDeleteLookasideListEx(&gStringNodes); }

NTSTATUS EvCreateStringSet(BOOLEAN FoldCase, EvStringSet** Set) {
  auto* set = static_cast<EvStringSet*>(ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(EvStringSet), OX_TAG_COLLECTION_SET));
  if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(set, sizeof(*set));
  set->Flags = FoldCase ? EV_STRING_SET_FOLD_CASE : 0;
  FltInitializePushLock(&set->PushLock);
  RtlInitializeGenericTableAvl(&set->Table, CompareElements, AllocateNode, FreeNode, set);
  *Set = set;
  return STATUS_SUCCESS;
}

void EvDestroyStringSet(EvStringSet* Set) {
  OxAssumeUnshared(&Set->SpinLock);  // the set is being destroyed
  DeleteAllElements(Set);
  FltDeletePushLock(&Set->PushLock);
  ExFreePoolWithTag(Set, OX_TAG_COLLECTION_SET);
}

NTSTATUS EvAddStringSet(EvStringSet* Set, const VOID* Item, ULONG Size) {
  StringKey key;
  NTSTATUS status = PrepareKey(Set, Item, Size, true, &key);
  if (!NT_SUCCESS(status)) return status;
  FltAcquirePushLockExclusive(&Set->PushLock);
  InsertResult result = InsertLocked(Set, &key);
  FltReleasePushLock(&Set->PushLock);
  return result == InsertResult::NoRoom ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
}

NTSTATUS EvRemoveStringSet(EvStringSet* Set, const VOID* Item, ULONG Size) {
  StringKey key;
  NTSTATUS status = PrepareKey(Set, Item, Size, false, &key);
  if (!NT_SUCCESS(status)) return status;
  FltAcquirePushLockExclusive(&Set->PushLock);
  BOOLEAN deleted = DeleteLocked(Set, &key);
  FltReleasePushLock(&Set->PushLock);
  ReleaseKey(&key);
  return deleted ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS EvAddRemoveStringSet(EvStringSet* Set, const VOID* RemoveList, ULONG RemoveSize, const VOID* AddList,
                              ULONG AddSize) {
  NTSTATUS status = EvValidateItemList(RemoveList, RemoveSize);
  if (NT_SUCCESS(status)) status = EvValidateItemList(AddList, AddSize);
  if (!NT_SUCCESS(status)) return status;

  FltAcquirePushLockExclusive(&Set->PushLock);
  EvItemListCursor cursor;
  EvStartItemList(&cursor, RemoveList, RemoveSize);
  const WCHAR* characters;
  ULONG length;
  while (EvNextItemListRecord(&cursor, &characters, &length)) {
    StringKey key;
    status = PrepareKey(Set, characters, length, false, &key);
    if (!NT_SUCCESS(status)) goto release_push_lock;
    DeleteLocked(Set, &key);
    ReleaseKey(&key);
  }
  status = AddListLocked(Set, AddList, AddSize);

release_push_lock:
  FltReleasePushLock(&Set->PushLock);
  return status;
}

NTSTATUS EvUpdateStringSet(EvStringSet* Set, const VOID* List, ULONG Size) {
  NTSTATUS status = EvValidateItemList(List, Size);
  if (!NT_SUCCESS(status)) return status;
  FltAcquirePushLockExclusive(&Set->PushLock);
  KIRQL irql = ExAcquireSpinLockExclusive(&Set->SpinLock);
  DeleteAllElements(Set);
  ExReleaseSpinLockExclusive(&Set->SpinLock, irql);
  status = AddListLocked(Set, List, Size);
  FltReleasePushLock(&Set->PushLock);
  return status;
}

NTSTATUS EvGetContentStringSet(EvStringSet* Set, PVOID Buffer, ULONG BufferSize, PULONG NeededSize) {
  EvContentWriter writer;
  EvStartContentWriter(&writer, Buffer, BufferSize);
  FltAcquirePushLockShared(&Set->PushLock);
  ReadableUnderPushLock(Set);
  PVOID restart = nullptr;
  for (PVOID p = RtlEnumerateGenericTableWithoutSplayingAvl(&Set->Table, &restart); p != nullptr;
       p = RtlEnumerateGenericTableWithoutSplayingAvl(&Set->Table, &restart)) {
    const auto* element = static_cast<const EvStringElement*>(p);
    EvWriteContentRecord(&writer, element->String.Buffer, element->String.Length);
  }
  FltReleasePushLock(&Set->PushLock);
  return EvFinishContentWriter(&writer, NeededSize);
}

NTSTATUS EvClearStringSet(EvStringSet* Set) {
  FltAcquirePushLockExclusive(&Set->PushLock);
  KIRQL irql = ExAcquireSpinLockExclusive(&Set->SpinLock);
  DeleteAllElements(Set);
  ExReleaseSpinLockExclusive(&Set->SpinLock, irql);
  FltReleasePushLock(&Set->PushLock);
  return STATUS_SUCCESS;
}

BOOLEAN EvMatchStringSet(EvStringSet* Set, const VOID* Item, ULONG Size) {
  EvStringElement key;
  if (!NT_SUCCESS(PrepareLookupKey(Set, Item, Size, &key))) return FALSE;
  FltAcquirePushLockShared(&Set->PushLock);
  ReadableUnderPushLock(Set);
  BOOLEAN found = static_cast<BOOLEAN>(RtlLookupElementGenericTableAvl(&Set->Table, &key) != nullptr);
  FltReleasePushLock(&Set->PushLock);
  return found;
}

BOOLEAN EvMatchStringSetAtDpcLevel(EvStringSet* Set, const VOID* Item, ULONG Size) {
  // Folding needs the upcase routine and pool, neither of which is for DISPATCH_LEVEL.
  if ((Set->Flags & EV_STRING_SET_FOLD_CASE) != 0) return FALSE;
  StringKey key;
  if (!NT_SUCCESS(PrepareKey(Set, Item, Size, false, &key))) return FALSE;
  ExAcquireSpinLockSharedAtDpcLevel(&Set->SpinLock);
  BOOLEAN found = static_cast<BOOLEAN>(RtlLookupElementGenericTableAvl(&Set->Table, &key.Element) != nullptr);
  ExReleaseSpinLockSharedFromDpcLevel(&Set->SpinLock);
  return found;
}

NTSTATUS EvEnumerateStringSet(EvStringSet* Set, EvCollectionItemRoutine* Routine, PVOID Context) {
  NTSTATUS status = STATUS_SUCCESS;
  FltAcquirePushLockShared(&Set->PushLock);
  ReadableUnderPushLock(Set);
  PVOID restart = nullptr;
  for (PVOID p = RtlEnumerateGenericTableWithoutSplayingAvl(&Set->Table, &restart); p != nullptr && NT_SUCCESS(status);
       p = RtlEnumerateGenericTableWithoutSplayingAvl(&Set->Table, &restart)) {
    const auto* element = static_cast<const EvStringElement*>(p);
    status = Routine(element->String.Buffer, element->String.Length, Context);
  }
  FltReleasePushLock(&Set->PushLock);
  return status;
}
