// File name references: holders of a file's current full name that follow renames.
//
// A holder has exactly one owner, who creates and releases it; it is not reference-counted.
// Readers take a counted reference on the name string the holder holds at that moment (an
// OxStringRef, ox.h) and keep it as long as they like: a later update or rename installs a new
// string and never changes one that was handed out. The file-system interceptor reports renames
// with FntProcessRenameOperation, which rewrites the names of every holder at or below the old
// name.
//
// Names are read under the holder's spin lock, so every string a holder holds must be in
// non-paged memory: the library makes its own copies there, and a caller that hands over an
// OxStringRef must have made it from a non-paged pool type.
//
// Once the library has begun to stop, new holders are refused with STATUS_FLT_DELETING_OBJECT;
// the library's stop waits until every holder has been released.
#pragma once

#include <oxkrnl/kernel.h>

#include "ox.h"
#include "oxapi.h"

typedef struct _FntFileNameRef FntFileNameRef;

// Makes a holder of Name (which may be null: no name yet), adding a reference of its own to it.
// Below DISPATCH_LEVEL; takes the module's list lock. STATUS_FLT_DELETING_OBJECT while the
// library stops, STATUS_INSUFFICIENT_RESOURCES without memory.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS FntCreateFileNameRef(_In_opt_ OxStringRef* Name, _Outptr_ FntFileNameRef** FileNameRef);
// As FntCreateFileNameRef, with a non-paged copy of Name as the holder's name.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS FntCreateFileNameRefEx(_In_ PCUNICODE_STRING Name, _Outptr_ FntFileNameRef** FileNameRef);
// Hands out the current name with a new reference, which the caller drops with
// OxDereferenceStringRef. STATUS_UNSUCCESSFUL, with *Name untouched, while the holder has no
// name. Any IRQL up to DISPATCH_LEVEL; takes the holder's spin lock shared.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS FntReferenceFileNameRef(_In_ FntFileNameRef* FileNameRef, _Outptr_ OxStringRef** Name);
// Installs Name (not null; non-paged), adding a reference of its own; the caller keeps its
// reference. The previous name is released after the holder's lock. Any IRQL up to
// DISPATCH_LEVEL. STATUS_INVALID_PARAMETER for a null Name.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS FntUpdateFileNameRef(_In_ FntFileNameRef* FileNameRef, _In_ OxStringRef* Name);
// Installs a copy of Name. The copy is made in PoolType when that is a non-paged type and in the
// library's non-paged pool type otherwise, since holders' names are read under a spin lock. Below
// DISPATCH_LEVEL (at DISPATCH_LEVEL with a non-paged PoolType). The copy's failure status leaves
// the holder unchanged.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS FntUpdateFileNameRefEx(_In_ FntFileNameRef* FileNameRef, _In_ PCUNICODE_STRING Name,
                                       POOL_TYPE PoolType);
// Releases the holder and its name. Below DISPATCH_LEVEL; takes the module's list lock.
_IRQL_requires_max_(APC_LEVEL)
OX_API void FntReleaseFileNameRef(_In_ FntFileNameRef* FileNameRef);
// Reports that OldName was renamed to NewName (full names, counted UTF-16). Every held name equal
// to OldName, or continuing it with a backslash, compared without regard to case, becomes NewName
// followed by the rest of the held name. A holder whose rewritten name would exceed 65,534 bytes,
// or whose new string cannot be allocated, keeps its name. An empty or odd-length OldName, or an
// odd-length NewName, renames nothing. Below DISPATCH_LEVEL; holds the module's list lock
// exclusive throughout.
_IRQL_requires_max_(APC_LEVEL)
OX_API void FntProcessRenameOperation(_In_ PCUNICODE_STRING OldName, _In_ PCUNICODE_STRING NewName);
