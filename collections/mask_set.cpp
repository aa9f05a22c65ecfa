// Mask sets: items, locks and the collection operations over a mask tree.
#include "collections/mask_set.h"

#include "collections/item_list.h"
#include "frame/globals.h"
#include "frame/locks.h"

namespace {

// A mask as the set stores it: the counted string, with its characters following.
struct EvMaskItem {
  UNICODE_STRING Mask;
};

bool FoldsCase(const EvMaskSet* set) { return (set->Flags & EV_MASK_SET_FOLD_CASE) != 0; }

// A holder of the push lock excludes every writer (each takes it exclusive before the spin lock),
// so it reads the tree as a holder of the spin lock shared would.
inline void ReadableUnderPushLock(const EvMaskSet* set) REQUIRES_SHARED(set->PushLock)
    ASSERT_SHARED_CAPABILITY(set->SpinLock) {
  (void)set;
}

NTSTATUS MakeItem(bool fold, const VOID* characters, ULONG size, EvMaskItem** item) {
  auto* made = static_cast<EvMaskItem*>(
      ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(EvMaskItem) + size, OX_TAG_MASK_ITEM));
  if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  made->Mask.Buffer = reinterpret_cast<PWCH>(made + 1);
  made->Mask.Length = static_cast<USHORT>(size);
  made->Mask.MaximumLength = static_cast<USHORT>(size);
  RtlCopyMemory(made->Mask.Buffer, characters, size);
  if (fold) {
    for (ULONG i = 0; i < size / sizeof(WCHAR); i++) made->Mask.Buffer[i] = RtlUpcaseUnicodeChar(made->Mask.Buffer[i]);
  }
  *item = made;
  return STATUS_SUCCESS;
}

void FreeItem(EvMaskItem* item) { ExFreePoolWithTag(item, OX_TAG_MASK_ITEM); }

NTSTATUS MaskPresent(PVOID, PVOID) { return STATUS_UNSUCCESSFUL; }

BOOLEAN ReleaseItem(PVOID Value, PCUNICODE_STRING Mask) {
  auto* item = static_cast<EvMaskItem*>(Value);
  if (Mask != nullptr && (Mask->Length != item->Mask.Length ||
                          !RtlEqualMemory(Mask->Buffer, item->Mask.Buffer, Mask->Length))) {
    return FALSE;
  }
  FreeItem(item);
  return TRUE;
}

BOOLEAN StopAtFirstMatch(EvMaskTreeNode*, PVOID) { return TRUE; }

// The form in which a mask is looked for: the caller's characters, or an upcased copy in a
// folding set (freed with ReleaseKey).
struct MaskKey {
  UNICODE_STRING Mask;
  EvMaskItem* Copy;
};

NTSTATUS PrepareKey(const EvMaskSet* set, const VOID* characters, ULONG size, MaskKey* key) {
  key->Copy = nullptr;
  if (FoldsCase(set)) {
    NTSTATUS status = MakeItem(true, characters, size, &key->Copy);
    if (!NT_SUCCESS(status)) return status;
    key->Mask = key->Copy->Mask;
    return STATUS_SUCCESS;
  }
  // The tree reads a mask it looks for as characters: one at an odd address is copied first.
  if ((reinterpret_cast<ULONG_PTR>(characters) & (sizeof(WCHAR) - 1)) != 0) {
    NTSTATUS status = MakeItem(false, characters, size, &key->Copy);
    if (!NT_SUCCESS(status)) return status;
    key->Mask = key->Copy->Mask;
    return STATUS_SUCCESS;
  }
  key->Mask.Buffer = static_cast<PWCH>(const_cast<VOID*>(characters));
  key->Mask.Length = static_cast<USHORT>(size);
  key->Mask.MaximumLength = static_cast<USHORT>(size);
  return STATUS_SUCCESS;
}

void ReleaseKey(MaskKey* key) {
  if (key->Copy != nullptr) FreeItem(key->Copy);
}

// A list of masks to add: the list format, and every mask at least one character long.
NTSTATUS ValidateMaskList(const VOID* list, ULONG size) {
  NTSTATUS status = EvValidateItemList(list, size);
  if (!NT_SUCCESS(status)) return status;
  EvItemListCursor cursor;
  EvStartItemList(&cursor, list, size);
  const WCHAR* characters;
  ULONG length;
  while (EvNextItemListRecord(&cursor, &characters, &length)) {
    if (length < sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// Makes the item and inserts it into the set's tree under the spin lock; the push lock is held
// exclusive.
NTSTATUS InsertMaskLocked(EvMaskSet* set, const VOID* characters, ULONG size) REQUIRES(set->PushLock) {
  EvMaskItem* item;
  NTSTATUS status = MakeItem(FoldsCase(set), characters, size, &item);
  if (!NT_SUCCESS(status)) return status;
  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  status = EvInsertMaskTree(set->Tree, &item->Mask, item);
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  if (!NT_SUCCESS(status)) FreeItem(item);
  return status;
}

// Makes the item and inserts it into a tree that no one else can see yet.
NTSTATUS InsertMaskPrivate(EvMaskTree* tree, bool fold, const VOID* characters, ULONG size) {
  EvMaskItem* item;
  NTSTATUS status = MakeItem(fold, characters, size, &item);
  if (!NT_SUCCESS(status)) return status;
  status = EvInsertMaskTree(tree, &item->Mask, item);
  if (!NT_SUCCESS(status)) FreeItem(item);
  return status;
}

// Removes one mask under the push lock held exclusive.
NTSTATUS RemoveMaskLocked(EvMaskSet* set, const VOID* characters, ULONG size) REQUIRES(set->PushLock) {
  if (size < sizeof(WCHAR)) return STATUS_SUCCESS;  // no mask is empty
  MaskKey key;
  NTSTATUS status = PrepareKey(set, characters, size, &key);
  if (!NT_SUCCESS(status)) return status;
  KIRQL irql = ExAcquireSpinLockExclusive(&set->SpinLock);
  EvRemoveMaskTree(set->Tree, &key.Mask);
  ExReleaseSpinLockExclusive(&set->SpinLock, irql);
  ReleaseKey(&key);
  return STATUS_SUCCESS;
}

struct WriteContext {
  EvContentWriter* Writer;
};

NTSTATUS WriteItemRecord(EvMaskTreeNode* Node, PVOID Context) {
  auto* item = static_cast<EvMaskItem*>(Node->Value);
  EvWriteContentRecord(static_cast<WriteContext*>(Context)->Writer, item->Mask.Buffer, item->Mask.Length);
  return STATUS_SUCCESS;
}

struct EnumerateContext {
  EvCollectionItemRoutine* Routine;
  PVOID Context;
};

NTSTATUS PassItem(EvMaskTreeNode* Node, PVOID Context) {
  auto* item = static_cast<EvMaskItem*>(Node->Value);
  auto* outer = static_cast<EnumerateContext*>(Context);
  return outer->Routine(item->Mask.Buffer, item->Mask.Length, outer->Context);
}

}  // namespace

NTSTATUS EvCreateMaskSet(BOOLEAN FoldCase, EvMaskSet** Set) {
  auto* set = static_cast<EvMaskSet*>(ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(EvMaskSet), OX_TAG_COLLECTION_SET));
  if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  OxAssumeUnshared(&set->SpinLock);  // the set is being made
  RtlZeroMemory(set, sizeof(*set));
  set->Flags = FoldCase ? EV_MASK_SET_FOLD_CASE : 0;
  NTSTATUS status = EvCreateMaskTree(FoldCase ? EV_MASK_TREE_FOLD_CASE : 0, MaskPresent, ReleaseItem, &set->Tree);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(set, OX_TAG_COLLECTION_SET);
    return status;
  }
  FltInitializePushLock(&set->PushLock);
  *Set = set;
  return STATUS_SUCCESS;
}

void EvDestroyMaskSet(EvMaskSet* Set) {
  OxAssumeUnshared(&Set->SpinLock);  // the set is being destroyed
  EvDestroyMaskTree(Set->Tree);
  FltDeletePushLock(&Set->PushLock);
  ExFreePoolWithTag(Set, OX_TAG_COLLECTION_SET);
}

NTSTATUS EvAddMaskSet(EvMaskSet* Set, const VOID* Item, ULONG Size) {
  // An empty mask has no node to end at, and no item list could carry it.
  if (Size > OX_MAX_ITEM_STRING_SIZE || Size < sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockExclusive(&Set->PushLock);
  NTSTATUS status = InsertMaskLocked(Set, Item, Size);
  FltReleasePushLock(&Set->PushLock);
  return status;
}

NTSTATUS EvRemoveMaskSet(EvMaskSet* Set, const VOID* Item, ULONG Size) {
  if (Size > OX_MAX_ITEM_STRING_SIZE) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockExclusive(&Set->PushLock);
  NTSTATUS status = RemoveMaskLocked(Set, Item, Size);
  FltReleasePushLock(&Set->PushLock);
  return status;
}

NTSTATUS EvAddRemoveMaskSet(EvMaskSet* Set, const VOID* RemoveList, ULONG RemoveSize, const VOID* AddList,
                            ULONG AddSize) {
  NTSTATUS status = EvValidateItemList(RemoveList, RemoveSize);
  if (NT_SUCCESS(status)) status = ValidateMaskList(AddList, AddSize);
  if (!NT_SUCCESS(status)) return status;

  EvItemListCursor cursor;
  const WCHAR* characters;
  ULONG length;
  FltAcquirePushLockExclusive(&Set->PushLock);
  EvStartItemList(&cursor, RemoveList, RemoveSize);
  while (EvNextItemListRecord(&cursor, &characters, &length)) {
    status = RemoveMaskLocked(Set, characters, length);
    if (!NT_SUCCESS(status)) goto release_push_lock;
  }
  EvStartItemList(&cursor, AddList, AddSize);
  while (EvNextItemListRecord(&cursor, &characters, &length)) {
    status = InsertMaskLocked(Set, characters, length);
    if (!NT_SUCCESS(status)) goto release_push_lock;
  }

release_push_lock:
  FltReleasePushLock(&Set->PushLock);
  return status;
}

NTSTATUS EvUpdateMaskSet(EvMaskSet* Set, const VOID* List, ULONG Size) {
  NTSTATUS status = ValidateMaskList(List, Size);
  if (!NT_SUCCESS(status)) return status;

  // The new tree is private until the exchange, so it is built without any lock. Its case
  // folding comes from the set: the current tree may be replaced and freed by a concurrent update
  // at any moment before the exchange.
  EvMaskTree* tree;
  status = EvCreateMaskTree(FoldsCase(Set) ? EV_MASK_TREE_FOLD_CASE : 0, MaskPresent, ReleaseItem, &tree);
  if (!NT_SUCCESS(status)) return status;
  EvItemListCursor cursor;
  EvStartItemList(&cursor, List, Size);
  const WCHAR* characters;
  ULONG length;
  while (EvNextItemListRecord(&cursor, &characters, &length)) {
    status = InsertMaskPrivate(tree, FoldsCase(Set), characters, length);
    if (!NT_SUCCESS(status)) {
      EvDestroyMaskTree(tree);
      return status;
    }
  }

  FltAcquirePushLockExclusive(&Set->PushLock);
  KIRQL irql = ExAcquireSpinLockExclusive(&Set->SpinLock);
  EvMaskTree* old = Set->Tree;
  Set->Tree = tree;
  ExReleaseSpinLockExclusive(&Set->SpinLock, irql);
  FltReleasePushLock(&Set->PushLock);
  // No walk can still be in the old tree: walks hold one of the locks for their whole length.
  EvDestroyMaskTree(old);
  return STATUS_SUCCESS;
}

NTSTATUS EvGetContentMaskSet(EvMaskSet* Set, PVOID Buffer, ULONG BufferSize, PULONG NeededSize) {
  EvContentWriter writer;
  EvStartContentWriter(&writer, Buffer, BufferSize);
  WriteContext context = {&writer};
  FltAcquirePushLockShared(&Set->PushLock);
  ReadableUnderPushLock(Set);
  EvEnumerateMaskTree(Set->Tree, WriteItemRecord, &context);
  FltReleasePushLock(&Set->PushLock);
  return EvFinishContentWriter(&writer, NeededSize);
}

NTSTATUS EvClearMaskSet(EvMaskSet* Set) {
  FltAcquirePushLockExclusive(&Set->PushLock);
  KIRQL irql = ExAcquireSpinLockExclusive(&Set->SpinLock);
  EvClearMaskTree(Set->Tree);
  ExReleaseSpinLockExclusive(&Set->SpinLock, irql);
  FltReleasePushLock(&Set->PushLock);
  return STATUS_SUCCESS;
}

BOOLEAN EvMatchMaskSet(EvMaskSet* Set, const VOID* Item, ULONG Size) {
  if (Size > OX_MAX_ITEM_STRING_SIZE) return FALSE;
  FltAcquirePushLockShared(&Set->PushLock);
  ReadableUnderPushLock(Set);
  BOOLEAN match = EvMatchMaskTree(Set->Tree, static_cast<const WCHAR*>(Item), Size / sizeof(WCHAR), StopAtFirstMatch,
                                  nullptr);
  FltReleasePushLock(&Set->PushLock);
  return match;
}

BOOLEAN EvMatchMaskSetAtDpcLevel(EvMaskSet* Set, const VOID* Item, ULONG Size) {
  // Upcasing key characters is for lower IRQLs only.
  if (Size > OX_MAX_ITEM_STRING_SIZE || FoldsCase(Set)) return FALSE;
  ExAcquireSpinLockSharedAtDpcLevel(&Set->SpinLock);
  BOOLEAN match = EvMatchMaskTree(Set->Tree, static_cast<const WCHAR*>(Item), Size / sizeof(WCHAR), StopAtFirstMatch,
                                  nullptr);
  ExReleaseSpinLockSharedFromDpcLevel(&Set->SpinLock);
  return match;
}

NTSTATUS EvEnumerateMaskSet(EvMaskSet* Set, EvCollectionItemRoutine* Routine, PVOID Context) {
  EnumerateContext context = {Routine, Context};
  FltAcquirePushLockShared(&Set->PushLock);
  ReadableUnderPushLock(Set);
  NTSTATUS status = EvEnumerateMaskTree(Set->Tree, PassItem, &context);
  FltReleasePushLock(&Set->PushLock);
  return status;
}
