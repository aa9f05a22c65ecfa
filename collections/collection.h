// The collection object and what the collection module offers the library's other modules:
// matching at DISPATCH_LEVEL for predicates, the process-exit entry for process tracking, the
// client link for clients, item enumeration and the record seam for persistence.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_collection.h"
#include "ev_object.h"

#define OX_TAG_COLLECTION OX_TAG("oxco")      // collection objects
#define OX_TAG_COLLECTION_SET OX_TAG("oxcs")  // storage blocks and value arrays

struct _EvCollection {
  EvObjectHeader Header;   // magic EV_MAGIC_COLLECTION
  ULONG Id;                // client-local id, assigned when attached to a client
  GUID PermanentId;        // name in the registry; set by EvRegisterCollection
  volatile LONG Flags;     // EvCollectionRegistered... changed with atomic operations
  ULONG Type;              // EvCollectionType
  LIST_ENTRY ClientLink;   // in the owning client's list of collections (an empty list head until then)
  LIST_ENTRY RegistryLink; // in the global registry, under its push lock
  PVOID Storage;           // EvValueSet, EvStringSet or EvMaskSet
};

// Matches like EvMatchCollection at DISPATCH_LEVEL, taking only the storage's spin lock shared.
// A NoCase string or mask collection never matches here (case folding needs a lower IRQL).
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN EvMatchCollectionAtDpcLevel(_In_ EvCollection* Collection, _In_reads_bytes_(ItemSize) const VOID* Item,
                                    ULONG ItemSize);

// Process exit: removes ProcessId from every EvCollectionProcessIds collection. Called by process
// tracking below DISPATCH_LEVEL. Takes the process-id list's push lock shared, then each set's
// push lock and spin lock exclusive.
void EvRemoveExitedProcessIdCollections(ULONG ProcessId);

// Type test of the open functions: 0 and 1 accept any type.
inline BOOLEAN EvIsTypeAcceptedCollection(const EvCollection* Collection, ULONG RequestedType) {
  return static_cast<BOOLEAN>(RequestedType < EvCollectionValue32 || RequestedType == Collection->Type);
}

// Client attachment, for the client module. The caller holds the client's collection lock and a
// reference that the client keeps while the collection is attached; it links ClientLink into
// the client's list itself. Attach answers FALSE, changing nothing, if the collection is
// attached already. Any IRQL up to DISPATCH_LEVEL.
inline BOOLEAN EvAttachClientCollection(EvCollection* Collection, ULONG Id) {
  if ((InterlockedOr(&Collection->Flags, (LONG)EvCollectionClientAttached) & (LONG)EvCollectionClientAttached) != 0) {
    return FALSE;
  }
  Collection->Id = Id;
  return TRUE;
}
inline void EvDetachClientCollection(EvCollection* Collection) {
  InterlockedAnd(&Collection->Flags, ~(LONG)EvCollectionClientAttached);
}

// Calls Routine for every item in stored order: values ascending (insertion order for process
// ids), strings in table order, masks in tree order, strings and masks with the stored (upcased
// in NoCase types) characters. Holds the storage's push lock shared throughout; Routine must not
// call back into the collection. The first failure Routine returns ends the walk and is returned.
typedef NTSTATUS EvCollectionItemRoutine(_In_reads_bytes_(ItemSize) const VOID* Item, ULONG ItemSize,
                                         _In_opt_ PVOID Context);
NTSTATUS EvEnumerateItemsCollection(_In_ EvCollection* Collection, _In_ EvCollectionItemRoutine* Routine,
                                    _In_opt_ PVOID Context);

// The persistence seam. EvWriteCollectionRecord builds the record of a registered persistent
// collection and writes it to the CollectionData key; EvDeleteCollectionRecord deletes the value
// of PermanentId there. Both are called with the registry push lock held (shared for the write,
// exclusive for the delete), so a save and an unregistration never interleave: a record is
// never written back after its collection was unregistered. PASSIVE_LEVEL.
NTSTATUS EvWriteCollectionRecord(_In_ EvCollection* Collection);
NTSTATUS EvDeleteCollectionRecord(_In_ const GUID* PermanentId);

// For the load at start. Whether the module started and has not begun to stop.
BOOLEAN EvIsCollectionModuleRunning();
// EvUnregisterCollection that deletes the record only when DeleteRecord is set: a collection
// whose items could not be loaded for want of memory keeps its record for the next start.
NTSTATUS EvUnregisterCollectionEx(_In_ EvCollection* Collection, BOOLEAN DeleteRecord);
