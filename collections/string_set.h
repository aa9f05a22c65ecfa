// String sets: the storage of the string collections (EvCollectionStringNoCase,
// EvCollectionString).
//
// The strings are elements of an AVL generic table, ordered by a 32-bit hash of the stored
// characters, then by byte length, then by the bytes. A case-folding set stores every string
// upcased. Table nodes come from the module's non-paged lookaside list; each element owns its
// string buffer (tag "oxsi", non-paged: strings are compared at DISPATCH_LEVEL and freed under the
// spin lock).
//
// Locks: writers take the push lock exclusive and the spin lock exclusive around each table
// change (list operations hold the push lock for the whole list); readers below DISPATCH_LEVEL
// take the push lock shared, readers at DISPATCH_LEVEL the spin lock shared.
#pragma once

#include <oxkrnl/kernel.h>

#include "collections/collection.h"

#define OX_TAG_STRING_ITEM OX_TAG("oxsi")
#define OX_TAG_STRING_NODE OX_TAG("oxsn")

#define EV_STRING_SET_FOLD_CASE 0x1UL

struct EvStringSet {
  ULONG Flags;  // fixed at creation
  EX_SPIN_LOCK SpinLock;
  EX_PUSH_LOCK PushLock;
  RTL_AVL_TABLE Table GUARDED_BY(SpinLock);  // changed under both locks; read under either
};

// One table element.
struct EvStringElement {
  ULONG Hash;
  // Set only on a lookup key of a case-folding set: its characters are the caller's, upcased as
  // they are hashed and compared, so that a match needs no copy (and no pool) of the item.
  BOOLEAN FoldOnCompare;
  UNICODE_STRING String;  // the element owns Buffer (null for the empty string)
};

// x65599 hash over the UTF-16 code units of Length bytes (an odd last byte is not hashed).
ULONG EvHashString(_In_reads_bytes_(Length) const WCHAR* Characters, ULONG Length);

// The module's lookaside list of table nodes; started and stopped with the collection module.
NTSTATUS EvStartStringSets();
void EvStopStringSets();

NTSTATUS EvCreateStringSet(BOOLEAN FoldCase, _Outptr_ EvStringSet** Set);
void EvDestroyStringSet(_In_ EvStringSet* Set);

NTSTATUS EvAddStringSet(_In_ EvStringSet* Set, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
NTSTATUS EvRemoveStringSet(_In_ EvStringSet* Set, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
NTSTATUS EvAddRemoveStringSet(_In_ EvStringSet* Set, _In_reads_bytes_opt_(RemoveSize) const VOID* RemoveList,
                              ULONG RemoveSize, _In_reads_bytes_opt_(AddSize) const VOID* AddList, ULONG AddSize);
NTSTATUS EvUpdateStringSet(_In_ EvStringSet* Set, _In_reads_bytes_opt_(Size) const VOID* List, ULONG Size);
NTSTATUS EvGetContentStringSet(_In_ EvStringSet* Set, _Out_writes_bytes_opt_(BufferSize) PVOID Buffer,
                               ULONG BufferSize, _Out_ PULONG NeededSize);
NTSTATUS EvClearStringSet(_In_ EvStringSet* Set);
BOOLEAN EvMatchStringSet(_In_ EvStringSet* Set, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN EvMatchStringSetAtDpcLevel(_In_ EvStringSet* Set, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
NTSTATUS EvEnumerateStringSet(_In_ EvStringSet* Set, _In_ EvCollectionItemRoutine* Routine, _In_opt_ PVOID Context);
