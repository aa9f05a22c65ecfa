// Library entry points, and reference-counted buffers and strings.
//
// A buffer or string object is one pool block holding a 32-bit reference count, the size and the
// contents. The contents are written once, when the object is made, and read without locks by
// whoever holds a reference; the last dereference frees the block. Reference and dereference may
// be called at any IRQL up to DISPATCH_LEVEL, but an object made from paged pool must have its
// last reference dropped below DISPATCH_LEVEL. Misuse of a count stops the system
// (bug check 0x0BAD0011).
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

// Starts the library (PASSIVE_LEVEL, once, after loading). RegistryPath is the service key path.
// Fails only when the driver object or the Parameters key path cannot be made; a module that fails
// to start leaves the library running without it.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS DllInitialize(_In_ PUNICODE_STRING RegistryPath);
// Stops every module (PASSIVE_LEVEL, once, after every importing driver has gone).
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS DllUnload(void);

typedef struct _OxBufferRef OxBufferRef;
typedef struct _OxStringRef OxStringRef;

// Buffer and string objects: counted blocks of one allocation in the caller's PoolType. Making one
// runs up to DISPATCH_LEVEL for a non-paged PoolType and below it for a paged one; the getters and
// the reference calls run at any IRQL up to DISPATCH_LEVEL; the dereference that drops the last
// reference frees the block, so for a paged block it runs below DISPATCH_LEVEL. No lock is taken
// (the count is atomic). The maker owns the first reference; each Reference call adds one that
// its caller owns and drops with the matching Dereference call.

// Makes a buffer object holding a copy of Length bytes of Source (count 1, tag "oxbr").
// STATUS_INSUFFICIENT_RESOURCES with nothing stored when it cannot be allocated.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS OxAllocateBufferRef(_In_reads_bytes_(Length) const void* Source, ULONG Length, POOL_TYPE PoolType,
                                    _Outptr_ OxBufferRef** BufferRef);
// The data bytes; valid while the caller holds a reference.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API PVOID OxGetDataBufferRef(_In_ OxBufferRef* BufferRef);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG OxGetLengthBufferRef(_In_ OxBufferRef* BufferRef);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void OxReferenceBufferRef(_In_ OxBufferRef* BufferRef);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void OxReferenceBufferRefEx(_In_ OxBufferRef* BufferRef, LONG Count);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void OxDereferenceBufferRef(_In_ OxBufferRef* BufferRef);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void OxDereferenceBufferRefEx(_In_ OxBufferRef* BufferRef, LONG Count);

// Makes an empty string object with MaximumLength bytes of storage (count 1, tag "oxsr"). The
// creator may write up to MaximumLength bytes and set Length before sharing it.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS OxAllocateStringRefBuffer(USHORT MaximumLength, POOL_TYPE PoolType, _Outptr_ OxStringRef** StringRef);
// Makes a string object holding a copy of Source (MaximumLength = Source->Length, no NUL added).
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS OxAllocateStringRef(_In_ PCUNICODE_STRING Source, POOL_TYPE PoolType, _Outptr_ OxStringRef** StringRef);
// The embedded counted string; valid while the caller holds a reference.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API PUNICODE_STRING OxGetStringRef(_In_ OxStringRef* StringRef);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void OxReferenceStringRef(_In_ OxStringRef* StringRef);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void OxReferenceStringRefEx(_In_ OxStringRef* StringRef, LONG Count);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void OxDereferenceStringRef(_In_ OxStringRef* StringRef);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void OxDereferenceStringRefEx(_In_ OxStringRef* StringRef, LONG Count);
