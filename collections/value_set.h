// Value sets: the storage of the value collections (EvCollectionValue32, EvCollectionValue64,
// EvCollectionProcessIds).
//
// A sorted set keeps its values in ascending unsigned order without duplicates; the process-id
// set keeps insertion order without duplicates and sits in the module's list of process-id sets,
// so that an exiting process's id can be removed from all of them. The array grows by 128 slots at
// a time and never shrinks.
//
// Locks: writers take the push lock exclusive and then the spin lock exclusive around every change
// of the array; readers below DISPATCH_LEVEL take the push lock shared, readers at DISPATCH_LEVEL
// the spin lock shared. Lock order: the process-id list's push lock, a set's push lock, its spin
// lock. The array is non-paged: it is read at DISPATCH_LEVEL.
#pragma once

#include <oxkrnl/kernel.h>

#include "collections/collection.h"

// Set flags. For 32-bit sets (EvCollectionValue32, EvCollectionProcessIds):
#define EV_VALUE_SET_IN_PROCESS_ID_LIST 0x1UL
#define EV_VALUE_SET_UNSORTED32 0x2UL
// For 64-bit sets (EvCollectionValue64):
#define EV_VALUE_SET_UNSORTED64 0x1UL

struct EvValueSet {
  LIST_ENTRY ProcessIdLink;  // in the module's list of process-id sets, under that list's lock
  ULONG Flags;               // fixed at creation
  EX_SPIN_LOCK SpinLock;
  EX_PUSH_LOCK PushLock;
  // Written under both locks; read under either (see EvReadableUnderPushLockValueSet).
  PVOID Values GUARDED_BY(SpinLock);  // ULONG or ULONG64 array, tag "oxcs", non-paged
  ULONG Capacity GUARDED_BY(SpinLock);  // slots
  ULONG Count GUARDED_BY(SpinLock);  // values held; read without a lock only to see emptiness
};

// The module's list of process-id sets; started and stopped with the collection module.
void EvStartValueSets();
void EvStopValueSets();
// Removes ProcessId from every process-id set (absent is ignored).
void EvRemoveProcessIdValueSets(ULONG ProcessId);

NTSTATUS EvCreateValueSet(ULONG Type, _Outptr_ EvValueSet** Set);
// Below DISPATCH_LEVEL (a process-id set leaves the list under its push lock).
void EvDestroyValueSet(_In_ EvValueSet* Set, ULONG Type);

NTSTATUS EvAddValueSet(_In_ EvValueSet* Set, ULONG Type, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
NTSTATUS EvRemoveValueSet(_In_ EvValueSet* Set, ULONG Type, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
NTSTATUS EvAddRemoveValueSet(_In_ EvValueSet* Set, ULONG Type, _In_reads_bytes_opt_(RemoveSize) const VOID* RemoveArray,
                             ULONG RemoveSize, _In_reads_bytes_opt_(AddSize) const VOID* AddArray, ULONG AddSize);
NTSTATUS EvUpdateValueSet(_In_ EvValueSet* Set, ULONG Type, _In_reads_bytes_opt_(Size) const VOID* Array, ULONG Size);
NTSTATUS EvGetContentValueSet(_In_ EvValueSet* Set, ULONG Type, _Out_writes_bytes_opt_(BufferSize) PVOID Buffer,
                              ULONG BufferSize, _Out_ PULONG NeededSize);
NTSTATUS EvClearValueSet(_In_ EvValueSet* Set);
BOOLEAN EvMatchValueSet(_In_ EvValueSet* Set, ULONG Type, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN EvMatchValueSetAtDpcLevel(_In_ EvValueSet* Set, ULONG Type, _In_reads_bytes_(Size) const VOID* Item, ULONG Size);
NTSTATUS EvEnumerateValueSet(_In_ EvValueSet* Set, ULONG Type, _In_ EvCollectionItemRoutine* Routine,
                             _In_opt_ PVOID Context);
