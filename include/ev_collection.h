// Collections: named, reference-counted sets of values, strings or wildcard masks that filter
// predicates test event parameters against.
//
// A collection is created with a type and flags, filled through the item functions, and may be
// published in a global registry under a GUID, where other drivers open it. Every function that
// takes a collection expects the caller to hold a reference; a function that hands one out
// (create, open) gives the caller a reference, which it drops with EvDereferenceObject.
//
// Item formats (sizes in bytes):
// - value types: one ULONG (EvCollectionValue32, EvCollectionProcessIds) or ULONG64
//   (EvCollectionValue64); arrays of them are plain arrays, any remainder of the size ignored;
// - string and mask types: a single item is its UTF-16 characters without terminator, at most
//   65535 bytes; an item list is a packed sequence of records, each a ULONG byte length L from 1
//   to 65535 followed by L bytes of characters, every record lying wholly inside the list.
//
// Locks: each collection's storage has a push lock and a spin lock. Writers take both; readers
// below DISPATCH_LEVEL take the push lock shared. Unless said otherwise a function runs at
// IRQL < DISPATCH_LEVEL and holds no lock of the caller's.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_object.h"
#include "oxapi.h"

typedef struct _EvCollection EvCollection;

typedef enum _EvCollectionType {
  EvCollectionAnyType = 0,        // for EvOpenCollection: accept a collection of any type (1 too)
  EvCollectionValue32 = 2,        // ULONG values, kept in ascending order
  EvCollectionValue64 = 3,        // ULONG64 values, kept in ascending order
  EvCollectionProcessIds = 4,     // ULONG process ids in insertion order; removed when the process exits
  EvCollectionStringNoCase = 6,   // UTF-16 strings compared without case (stored upcased)
  EvCollectionString = 7,         // UTF-16 strings compared exactly
  EvCollectionMaskNoCase = 8,     // UTF-16 wildcard masks matched without case (stored upcased)
  EvCollectionMask = 9,           // UTF-16 wildcard masks matched exactly
} EvCollectionType;

// Collection flags.
#define EvCollectionRegistered 0x1UL      // in the global registry (set by EvRegisterCollection)
#define EvCollectionPersistent 0x2UL      // its definition is saved in the registry
#define EvCollectionPersistContent 0x4UL  // its items are saved too; needs EvCollectionPersistent
#define EvCollectionClientAttached 0x8UL  // attached to a client

// Creates an empty collection of Type with Flags (EvCollectionPersistent and
// EvCollectionPersistContent only; the latter not for EvCollectionProcessIds). Returns it with
// one reference. STATUS_INVALID_PARAMETER for a bad type or flags; STATUS_FLT_DELETING_OBJECT
// while the collection module is not running; STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCreateCollection(ULONG Type, ULONG Flags, _Outptr_ EvCollection** Collection);

// Publishes the collection under PermanentId; the registry takes its own reference.
// STATUS_OBJECT_NAME_COLLISION if it is registered already or the GUID is taken.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvRegisterCollection(_In_ EvCollection* Collection, _In_ const GUID* PermanentId);
// Finds the registered collection with PermanentId and returns it with a new reference. Type 0
// or 1 accepts any type; another type must equal the collection's (STATUS_OBJECT_TYPE_MISMATCH,
// no reference taken). STATUS_NOT_FOUND if none.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvOpenCollection(_In_ const GUID* PermanentId, ULONG Type, _Outptr_ EvCollection** Collection);
// Removes the collection from the registry and drops the registry's reference; a persistent
// collection's saved record is deleted too. STATUS_NOT_FOUND if it is not registered.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvUnregisterCollection(_In_ EvCollection* Collection);

// Adds or removes one item.
// Value types: the size must fit the type (STATUS_INVALID_PARAMETER); adding a present value
// gives STATUS_OBJECT_NAME_COLLISION, removing an absent one STATUS_NOT_FOUND (STATUS_SUCCESS
// when the collection is empty).
// String types: adding a present string succeeds; removing an absent one is STATUS_NOT_FOUND.
// Mask types: adding a present mask gives STATUS_UNSUCCESSFUL; an empty mask is
// STATUS_INVALID_PARAMETER; removing succeeds whether or not the mask was present.
// Strings and masks above 65535 bytes: STATUS_INVALID_PARAMETER.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAddItemCollection(_In_ EvCollection* Collection, _In_reads_bytes_(ItemSize) const VOID* Item,
                                    ULONG ItemSize);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvRemoveItemCollection(_In_ EvCollection* Collection, _In_reads_bytes_(ItemSize) const VOID* Item,
                                       ULONG ItemSize);

// String and mask types (else STATUS_NOT_SUPPORTED). Both lists are validated first
// (STATUS_INVALID_PARAMETER, nothing changed); then the items of RemoveList are removed and those
// of AddList added. A failure ends the operation; items handled before it stay handled.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAddRemoveItemsCollection(_In_ EvCollection* Collection,
                                           _In_reads_bytes_opt_(RemoveListSize) const VOID* RemoveList,
                                           ULONG RemoveListSize, _In_reads_bytes_opt_(AddListSize) const VOID* AddList,
                                           ULONG AddListSize);
// String and mask types: replaces every item with those of List. A mask collection is left
// unchanged when the update fails; a string collection then holds the items added so far.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvUpdateCollection(_In_ EvCollection* Collection, _In_reads_bytes_opt_(ListSize) const VOID* List,
                                   ULONG ListSize);
// String and mask types: writes the items as an item list (strings in table order, masks in tree
// order; upcased in the NoCase types) into the caller's Buffer. A record that does not fit is
// left out and the status becomes STATUS_BUFFER_TOO_SMALL; *NeededSize always receives the size
// of the whole list. A fault while writing Buffer returns the fault's status.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvGetContentCollection(_In_ EvCollection* Collection, _Out_writes_bytes_opt_(BufferSize) PVOID Buffer,
                                       ULONG BufferSize, _Out_ PULONG NeededSize);

// Value types (else STATUS_NOT_SUPPORTED). Removes the values of RemoveArray, then adds those of
// AddArray, in order. The status is that of the last single removal or addition
// (STATUS_SUCCESS, STATUS_NOT_FOUND, STATUS_OBJECT_NAME_COLLISION), except that
// STATUS_INSUFFICIENT_RESOURCES is returned whenever a value could not be added for want of
// memory.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAddRemoveItemsUniformCollection(_In_ EvCollection* Collection,
                                                  _In_reads_bytes_opt_(RemoveSize) const VOID* RemoveArray,
                                                  ULONG RemoveSize, _In_reads_bytes_opt_(AddSize) const VOID* AddArray,
                                                  ULONG AddSize);
// Value types: empties the collection and adds the values of Array; status as above.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvUpdateUniformCollection(_In_ EvCollection* Collection, _In_reads_bytes_opt_(Size) const VOID* Array,
                                          ULONG Size);
// Value types: copies the value array (ascending, or insertion order for EvCollectionProcessIds)
// into the caller's Buffer, as many bytes as fit; STATUS_BUFFER_TOO_SMALL if not all did.
// *NeededSize always receives the size of the whole array. An empty collection leaves Buffer
// untouched. A fault while writing Buffer returns the fault's status.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvGetContentUniformCollection(_In_ EvCollection* Collection,
                                              _Out_writes_bytes_opt_(BufferSize) PVOID Buffer, ULONG BufferSize,
                                              _Out_ PULONG NeededSize);

// Removes every item.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvClearCollection(_In_ EvCollection* Collection);
// TRUE if Item matches: the value or string is present, or one of the masks matches the string.
// FALSE for a size that does not fit the type. Takes the storage's push lock shared.
_IRQL_requires_max_(APC_LEVEL)
OX_API BOOLEAN EvMatchCollection(_In_ EvCollection* Collection, _In_reads_bytes_(ItemSize) const VOID* Item,
                                 ULONG ItemSize);
// Not implemented: always STATUS_NOT_IMPLEMENTED, nothing changes.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvSwapCollection(_In_ EvCollection* First, _In_ EvCollection* Second);
// Writes the collection's record to the registry, so that it comes back at the next start.
// STATUS_INVALID_PARAMETER unless it is registered and persistent; a registry or memory failure
// status otherwise. Takes the registry lock shared and the storage's push lock shared.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvSaveCollection(_In_ EvCollection* Collection);

// Fields, at any IRQL. The id is the one a client assigned (0 until then); the permanent id is
// zero until the collection is registered and lives as long as the collection.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetIdCollection(_In_ EvCollection* Collection);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetTypeCollection(_In_ EvCollection* Collection);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetFlagsCollection(_In_ EvCollection* Collection);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API const GUID* EvGetPermanentIdCollection(_In_ EvCollection* Collection);
