// The common object header of the library's shared objects, and the reference functions.
//
// Every shared object begins with an EvObjectHeader. A function that returns such an object hands
// the caller one reference, which the caller gives back with EvDereferenceObject (or, where the
// last reference may drop at DISPATCH_LEVEL or under a spin lock, EvDereferenceObjectDeferDelete).
// A count used after it reached zero, or about to overflow, stops the system (0x0BAD0012).
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

typedef void EvDestroyRoutine(PVOID Object);

typedef struct _EvObjectHeader {
  ULONG Magic;                       // type magic, fixed per object kind
  volatile ULONG ReferenceCount;     // 1 at creation for most kinds
  struct _EvObjectHeader* DeferredNext;  // link while waiting for deferred destruction
  EvDestroyRoutine* Destroy;         // called once, when the count reaches 0
} EvObjectHeader;
static_assert(sizeof(EvObjectHeader) == 24);
static_assert(offsetof(EvObjectHeader, Magic) == 0);
static_assert(offsetof(EvObjectHeader, ReferenceCount) == 4);
static_assert(offsetof(EvObjectHeader, DeferredNext) == 8);
static_assert(offsetof(EvObjectHeader, Destroy) == 16);

// Type magics.
#define EV_MAGIC_CONNECTION 0x6F780000UL
#define EV_MAGIC_CLIENT 0x6F780001UL
#define EV_MAGIC_FILTER 0x6F780002UL
#define EV_MAGIC_EX_VERDICT 0x6F780003UL
#define EV_MAGIC_COLLECTION 0x6F780004UL
#define EV_MAGIC_PROCESS 0x6F780005UL
#define EV_MAGIC_THREAD 0x6F780006UL
#define EV_MAGIC_VOLUME 0x6F780007UL
#define EV_MAGIC_LOGON_SESSION 0x6F780008UL
#define EV_MAGIC_OPTION 0x6F78000AUL
#define EV_MAGIC_TOKEN_INFORMATION 0x6F78000BUL
#define EV_MAGIC_MEDIA_STREAM 0x9509E5C8UL
#define EV_MAGIC_LABEL_SET 0x81CF95A9UL
#define EV_MAGIC_QUEUED_FILTER_INDICATION 0x00000009UL

// Fills the header of a new object: count 1.
inline void EvInitializeObjectHeader(EvObjectHeader* Header, ULONG Magic, EvDestroyRoutine* Destroy) {
  Header->Magic = Magic;
  Header->ReferenceCount = 1;
  Header->DeferredNext = nullptr;
  Header->Destroy = Destroy;
}

// Adds a reference; the caller holds one. Any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvReferenceObject(_In_ PVOID Object);
// Adds a reference unless the count already reached 0 (the object is being destroyed). For callers
// that found the object through a structure that does not keep it alive, under that structure's
// lock. Any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API BOOLEAN EvReferenceObjectSafe(_In_ PVOID Object);
// Drops a reference and runs Destroy on this thread if it was the last: only where the object's
// Destroy may run (as a rule below DISPATCH_LEVEL, no spin lock held).
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvDereferenceObject(_In_ PVOID Object);
// Drops a reference; if it was the last, a worker at PASSIVE_LEVEL destroys the object. Any IRQL
// up to DISPATCH_LEVEL, also under spin locks.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvDereferenceObjectDeferDelete(_In_ PVOID Object);
