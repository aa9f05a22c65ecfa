// Handle tables: opaque 64-bit handles for a driver's own objects, turned back into referenced
// objects with a check of their type.
//
// A table does not know how to reference or release an object: every object type is registered
// with a pair of routines that take and drop a reference. The table holds one reference on the
// object of every open handle; HtbReferenceObjectHandleTable hands the caller a reference of its
// own, which the caller drops by the object's own means.
//
// Handle value: bits 0 to 47 are a sequence number shared by every table of the library (the
// first handle after library start gets 2); bits 48 to 63 are the type tag, the upper 16 bits of
// the object type id XOR its lower 16 bits. A handle is never 0.
//
// Tables live in paged pool; every routine runs at PASSIVE_LEVEL or APC_LEVEL. Each table has one
// push lock: reference routines run under it (shared or exclusive); dereference routines run
// outside it for close and clean, but UNDER it (exclusive) for run-down and destruction, so a
// dereference routine must never call back into the same table.
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

typedef struct _HtbHandleTable HtbHandleTable;

typedef void HtbReferenceRoutine(_In_ PVOID Object);
typedef void HtbDereferenceRoutine(_In_ PVOID Object);
typedef void HtbReferenceExRoutine(_In_opt_ PVOID Context, _In_ PVOID Object);
typedef void HtbDereferenceExRoutine(_In_opt_ PVOID Context, _In_ PVOID Object);

// An object type whose routines take the object alone; either routine may be null.
typedef struct _HtbObjectType {
  ULONG TypeId;
  HtbReferenceRoutine* Reference;
  HtbDereferenceRoutine* Dereference;
} HtbObjectType;
static_assert(sizeof(HtbObjectType) == 24 && offsetof(HtbObjectType, Reference) == 8 &&
              offsetof(HtbObjectType, Dereference) == 16);

// An object type whose routines also receive Context; either routine may be null.
typedef struct _HtbObjectTypeEx {
  ULONG TypeId;
  PVOID Context;
  HtbReferenceExRoutine* Reference;
  HtbDereferenceExRoutine* Dereference;
} HtbObjectTypeEx;
static_assert(sizeof(HtbObjectTypeEx) == 32 && offsetof(HtbObjectTypeEx, Context) == 8 &&
              offsetof(HtbObjectTypeEx, Reference) == 16 && offsetof(HtbObjectTypeEx, Dereference) == 24);

// Makes an empty table accepting handles. STATUS_INSUFFICIENT_RESOURCES, with nothing stored, when
// memory is short or the module is not running. The caller owns the table until
// HtbDestroyHandleTable. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS HtbCreateHandleTable(_Out_ HtbHandleTable** Table);
// Runs the table down (dereference routines called under the table lock), frees its type records
// and the table. No other thread may use the table during or after the call. PASSIVE_LEVEL or
// APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API void HtbDestroyHandleTable(_In_ HtbHandleTable* Table);
// Adds an object type. STATUS_ALREADY_REGISTERED if the id is registered already (in either form);
// STATUS_INSUFFICIENT_RESOURCES. Types stay until the table is destroyed. Takes the table lock
// exclusive. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS HtbRegisterObjectTypeHandleTable(_In_ HtbHandleTable* Table, _In_ const HtbObjectType* Type);
// As HtbRegisterObjectTypeHandleTable, for routines that take a context.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS HtbRegisterObjectTypeExHandleTable(_In_ HtbHandleTable* Table, _In_ const HtbObjectTypeEx* Type);
// Opens a handle to Object of a registered type; the table references the object once (its
// reference routine runs under the table lock, exclusive). STATUS_FLT_DELETING_OBJECT after
// run-down, STATUS_INVALID_PARAMETER_3 for an unregistered type, STATUS_INSUFFICIENT_RESOURCES;
// on failure *Handle is not written and nothing is referenced. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS HtbRegisterObjectHandleTable(_In_ HtbHandleTable* Table, _In_ PVOID Object, ULONG TypeId,
                                             _Out_ PULONG64 Handle);
// The object of the handle, with a new reference for the caller (the type's reference routine, run
// under the table lock shared). STATUS_NOT_FOUND for an unknown handle, STATUS_INVALID_HANDLE for a
// handle of another type; neither stores anything nor references anything. PASSIVE_LEVEL or
// APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS HtbReferenceObjectHandleTable(_In_ HtbHandleTable* Table, ULONG64 Handle, ULONG TypeId,
                                              _Outptr_ PVOID* Object);
// Closes the handle: the table's reference is dropped after the table lock is released.
// STATUS_NOT_FOUND for an unknown handle. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS HtbCloseObjectHandleTable(_In_ HtbHandleTable* Table, ULONG64 Handle);
// Closes every handle of the type (references dropped outside the table lock); STATUS_SUCCESS,
// also when the type has no handle. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS HtbCleanHandleTable(_In_ HtbHandleTable* Table, ULONG TypeId);
// Closes every handle, dereference routines running under the table lock (exclusive), and from
// then on refuses new handles; types stay registered. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API void HtbRundownHandleTable(_In_ HtbHandleTable* Table);
