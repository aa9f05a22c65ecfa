// Clients: the library's record of one consumer of events.
//
// A client owns the filters that select its events and the collections they test against, has a
// priority that orders its filters against other clients', and a client queue. A registered
// client sits in the global client list and is found by its 16-byte identity: a GUID, or twelve
// zero bytes followed by a 32-bit id. Clients are objects with the common header (ev_object.h):
// every function that hands one out gives the caller a reference, dropped with
// EvDereferenceObject. The last reference must be dropped at PASSIVE_LEVEL: destruction waits
// until the last filter of the client is gone.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_event.h"
#include "ev_object.h"
#include "oxapi.h"

typedef struct _EvClient EvClient;
typedef struct _EvFilter EvFilter;
typedef struct _EvCollection EvCollection;

// Client flags. EvClientRegistered and EvClientAttached may not be given at creation; all bits
// not listed belong to the creator.
#define EvClientRegistered 0x1UL
#define EvClientHasPermanentFilters 0x2UL
#define EvClientAttached 0x4UL
#define EvClientSuspended 0x8UL
#define EvClientFiltersContinued 0x10UL

// Called by event delivery for each of the client's filters that matched an event, before the
// filter takes part in the decision; may change the verdict and flags for this one event.
typedef void EvClientFilterCallback(_In_ EvClient* Client, _In_ EvEventParams* Event, _In_opt_ PVOID Context,
                                    _In_ EvFilter* Filter, _Inout_ PULONG Verdict, _Inout_ PULONG FilterFlags);
// Called after the consumer answered, for each indication of the client whose answer asks for it.
typedef void EvClientCompletionCallback(_In_ EvClient* Client, _In_ EvEventParams* Event, _In_opt_ PVOID Context,
                                        _In_ EvFilter* Filter, ULONG Verdict);

// A new client with one reference (the caller's), its client queue, and empty filter and
// collection lists. STATUS_INVALID_PARAMETER if Flags has EvClientRegistered or EvClientAttached;
// STATUS_FLT_DELETING_OBJECT once the client module has begun to stop;
// STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL or APC_LEVEL.
OX_API NTSTATUS EvCreateClient(ULONG Flags, ULONG Priority, _In_opt_ EvClientFilterCallback* FilterCallback,
                               _In_opt_ EvClientCompletionCallback* CompletionCallback, _Outptr_ EvClient** Client);
OX_API NTSTATUS EvCreateExClient(ULONG Flags, ULONG Priority, _Outptr_ EvClient** Client);

// Registration in the global client list, which takes a reference. The identity becomes twelve
// zero bytes and Id, or the GUID. STATUS_UNSUCCESSFUL if the client is registered already or a
// registered client has that identity. Take the global list's push lock; PASSIVE_LEVEL or APC_LEVEL.
OX_API NTSTATUS EvRegisterClient(_In_ EvClient* Client, ULONG Id);
OX_API NTSTATUS EvRegisterExClient(_In_ EvClient* Client, _In_ const GUID* Identity);
// Takes the client out of the global list and drops the list's reference; STATUS_UNSUCCESSFUL if
// it is not registered.
OX_API NTSTATUS EvUnregisterClient(_In_ EvClient* Client);
// The registered client with the identity, with a new reference; STATUS_NOT_FOUND.
OX_API NTSTATUS EvOpenClient(ULONG Id, _Outptr_ EvClient** Client);
OX_API NTSTATUS EvOpenExClient(_In_ const GUID* Identity, _Outptr_ EvClient** Client);

// Collections of the client, under its collection lock (PASSIVE_LEVEL or APC_LEVEL).
// Register attaches the collection (which must not be attached to a client yet:
// STATUS_OBJECT_NAME_COLLISION), takes a reference and gives it the next client-local id.
OX_API NTSTATUS EvRegisterCollectionClient(_In_ EvClient* Client, _In_ EvCollection* Collection);
// The attached collection with the id, with a new reference; STATUS_NOT_FOUND; a Type above 1
// that differs from the collection's gives STATUS_OBJECT_TYPE_MISMATCH.
OX_API NTSTATUS EvOpenCollectionClient(_In_ EvClient* Client, ULONG CollectionId, ULONG Type,
                                       _Outptr_ EvCollection** Collection);
// Detaches the collection and drops the client's reference; STATUS_NOT_FOUND if it is not this
// client's attached collection.
OX_API NTSTATUS EvUnregisterCollectionClient(_In_ EvClient* Client, _In_ EvCollection* Collection);

// Properties, at any IRQL. The id is the last four bytes of the identity (0 until registered).
OX_API ULONG EvGetIdClient(_In_ EvClient* Client);
OX_API const GUID* EvGetGuidClient(_In_ EvClient* Client);
OX_API ULONG EvGetFlagsClient(_In_ EvClient* Client);
OX_API ULONG EvGetPriorityClient(_In_ EvClient* Client);
