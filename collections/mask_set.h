// Mask sets: the storage of the mask collections (EvCollectionMaskNoCase, EvCollectionMask),
// a mask tree and its locks.
//
// Each mask is an item (tag "oxcm", non-paged) owned by the terminal node where it ends; in a
// case-folding set the item is upcased when it is made, so the tree holds only upcased masks.
// A trailing odd byte of an item takes no part in matching.
//
// Locks: writers take the push lock exclusive and the spin lock exclusive around each tree change
// (list operations hold the push lock for the whole list); EvMatchCollection walks under the push
// lock shared, EvMatchCollectionAtDpcLevel under the spin lock shared. An update builds a new tree
// without any lock and exchanges the trees under both locks.
#pragma once

#include <oxkrnl/kernel.h>

#include "collections/collection.h"
#include "collections/mask_tree.h"

#define OX_TAG_MASK_ITEM OX_TAG("oxcm")

#define EV_MASK_SET_FOLD_CASE 0x1UL

struct EvMaskSet {
  ULONG Flags;  // fixed at creation
  EX_PUSH_LOCK PushLock;
  EX_SPIN_LOCK SpinLock;
  // The tree and its contents: changed under both locks, read under either.
  EvMaskTree* Tree GUARDED_BY(SpinLock) PT_GUARDED_BY(SpinLock);
};

NTSTATUS EvCreateMaskSet(BOOLEAN FoldCase, _Outptr_ EvMaskSet** Set);
void EvDestroyMaskSet(_In_ EvMaskSet* Set);

NTSTATUS EvAddMaskSet(_In_ EvMaskSet* Set, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
NTSTATUS EvRemoveMaskSet(_In_ EvMaskSet* Set, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
NTSTATUS EvAddRemoveMaskSet(_In_ EvMaskSet* Set, _In_reads_bytes_opt_(RemoveSize) const VOID* RemoveList,
                            ULONG RemoveSize, _In_reads_bytes_opt_(AddSize) const VOID* AddList, ULONG AddSize);
NTSTATUS EvUpdateMaskSet(_In_ EvMaskSet* Set, _In_reads_bytes_opt_(Size) const VOID* List, ULONG Size);
NTSTATUS EvGetContentMaskSet(_In_ EvMaskSet* Set, _Out_writes_bytes_opt_(BufferSize) PVOID Buffer, ULONG BufferSize,
                             _Out_ PULONG NeededSize);
NTSTATUS EvClearMaskSet(_In_ EvMaskSet* Set);
BOOLEAN EvMatchMaskSet(_In_ EvMaskSet* Set, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN EvMatchMaskSetAtDpcLevel(_In_ EvMaskSet* Set, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
NTSTATUS EvEnumerateMaskSet(_In_ EvMaskSet* Set, _In_ EvCollectionItemRoutine* Routine, _In_opt_ PVOID Context);
