// Extended verdicts: immutable, reference-counted blocks of typed entries that an answer can carry
// beside its verdict word.
//
// A consumer's driver creates one with EvCreateExVerdict and stores it, with the creation
// reference, in the indication it answers; when that answer decides the event, the interceptor
// receives a reference through the event-processing call. References are taken and dropped with
// EvReferenceObject and EvDereferenceObject (ev_object.h). The object never changes after
// creation, so readers need no lock.
//
// The buffer is a packed sequence of entries, each an 8-byte EvExVerdictEntry header (the whole
// entry's size, at least 8, and a type) followed by Size - 8 data bytes; each entry begins where
// the previous one ends. What types and flags mean belongs to the creators and readers.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_object.h"
#include "oxapi.h"

typedef struct _EvExVerdict EvExVerdict;

// One entry. Entries need not be aligned: read them through this packed type.
#pragma pack(push, 1)
typedef struct _EvExVerdictEntry {
  ULONG Size;  // the whole entry, header included
  ULONG Type;
  // Size - 8 data bytes follow.
} EvExVerdictEntry;
#pragma pack(pop)
static_assert(sizeof(EvExVerdictEntry) == 8);
static_assert(alignof(EvExVerdictEntry) == 1);

#define EV_EX_VERDICT_ENTRY_HEADER_SIZE ((ULONG)sizeof(EvExVerdictEntry))

// Makes an extended verdict holding a copy of Length bytes of Buffer and Flags, with one
// reference, the caller's. One non-paged allocation (tag "oxxv"); any IRQL up to DISPATCH_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated, STATUS_INVALID_PARAMETER for a null
// Buffer with a non-zero Length; nothing is left behind on failure.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvCreateExVerdict(_In_reads_bytes_opt_(Length) const void* Buffer, ULONG Length, ULONG Flags,
                                  _Outptr_ EvExVerdict** ExVerdict);
// The entries; valid while the caller holds a reference. Any IRQL.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API PVOID EvGetBufferExVerdict(_In_ EvExVerdict* ExVerdict);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetBufferLengthExVerdict(_In_ EvExVerdict* ExVerdict);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetFlagsExVerdict(_In_ EvExVerdict* ExVerdict);
// The first entry of the type, or null. The walk stops with null at an entry that runs past the
// end of the buffer or whose size is below 8, so a malformed buffer is never read outside itself.
// Any IRQL; valid while the caller holds a reference.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API EvExVerdictEntry* EvLookupEntryExVerdict(_In_ EvExVerdict* ExVerdict, ULONG Type);
