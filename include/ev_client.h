// Clients: the library's record of one consumer of events.
//
// A client owns the filters that select its events and the collections they test against, has a
// priority that orders its filters against other clients', and a client queue. A registered
// client sits in the global client list and is found by its 16-byte identity: a GUID, or twelve
// zero bytes followed by a 32-bit id. Clients are objects with the common header (ev_object.h):
// every function that hands one out gives the caller a reference, dropped with
// EvDereferenceObject. The last reference must be dropped at PASSIVE_LEVEL: destruction waits
// until the last filter of the client is gone, and a filter released while events are being
// processed goes only once those events have ended. So the last reference of a client must not be
// dropped from inside event processing (a delivery or client callback): it would wait for the
// caller's own event.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_event.h"
#include "ev_filter.h"
#include "ev_object.h"
#include "ev_processing.h"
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
// filter takes part in the decision; may change the verdict and flags for this one event (the
// filter itself is not changed). Both callbacks run on the interceptor's thread at the IRQL of its
// event-processing call, and never for the AtDpcLevel forms or a non-blocking call. Context is the
// interceptor's. The filter is valid until the callback returns; to keep it, take a reference with
// EvReferenceObjectSafe (it fails for a filter released during the event).
typedef void EvClientFilterCallback(_In_ EvClient* Client, _In_ EvEventParams* Event, _In_opt_ PVOID Context,
                                    _In_ EvFilter* Filter, _Inout_ PULONG Verdict, _Inout_ PULONG FilterFlags);
// Called after the consumer answered, for each indication of the client whose answer asks for it.
typedef void EvClientCompletionCallback(_In_ EvClient* Client, _In_ EvEventParams* Event, _In_opt_ PVOID Context,
                                        _In_ EvFilter* Filter, ULONG Verdict);

// A new client with one reference (the caller's), its client queue, and empty filter and
// collection lists. STATUS_INVALID_PARAMETER if Flags has EvClientRegistered or EvClientAttached;
// STATUS_FLT_DELETING_OBJECT once the client module has begun to stop;
// STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCreateClient(ULONG Flags, ULONG Priority, _In_opt_ EvClientFilterCallback* FilterCallback,
                               _In_opt_ EvClientCompletionCallback* CompletionCallback, _Outptr_ EvClient** Client);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCreateExClient(ULONG Flags, ULONG Priority, _Outptr_ EvClient** Client);

// Registration in the global client list, which takes a reference. The identity becomes twelve
// zero bytes and Id, or the GUID. STATUS_UNSUCCESSFUL if the client is registered already or a
// registered client has that identity. Take the global list's push lock; PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvRegisterClient(_In_ EvClient* Client, ULONG Id);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvRegisterExClient(_In_ EvClient* Client, _In_ const GUID* Identity);
// Takes the client out of the global list and drops the list's reference; STATUS_UNSUCCESSFUL if
// it is not registered.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvUnregisterClient(_In_ EvClient* Client);
// The registered client with the identity, with a new reference; STATUS_NOT_FOUND.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvOpenClient(ULONG Id, _Outptr_ EvClient** Client);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvOpenExClient(_In_ const GUID* Identity, _Outptr_ EvClient** Client);

// Collections of the client, under its collection lock (PASSIVE_LEVEL or APC_LEVEL).
// Register attaches the collection (which must not be attached to a client yet:
// STATUS_OBJECT_NAME_COLLISION), takes a reference and gives it the next client-local id.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvRegisterCollectionClient(_In_ EvClient* Client, _In_ EvCollection* Collection);
// The attached collection with the id, with a new reference; STATUS_NOT_FOUND; a Type above 1
// that differs from the collection's gives STATUS_OBJECT_TYPE_MISMATCH.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvOpenCollectionClient(_In_ EvClient* Client, ULONG CollectionId, ULONG Type,
                                       _Outptr_ EvCollection** Collection);
// Detaches the collection and drops the client's reference; STATUS_NOT_FOUND if it is not this
// client's attached collection.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvUnregisterCollectionClient(_In_ EvClient* Client, _In_ EvCollection* Collection);

// Suspension. Suspend turns off every enabled registered filter and marks it to be turned on
// again (EvFilterEnableOnResume); resume turns on the marked ones. STATUS_UNSUCCESSFUL if the
// client is suspended already (not suspended); STATUS_INSUFFICIENT_RESOURCES, with the client and
// its filters as they were, when the list of filters to change cannot be made. Takes the client's
// filter lock and the registry's locks; PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvSuspendClient(_In_ EvClient* Client);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvResumeClient(_In_ EvClient* Client);

// Filters of the client, under its filter lock; PASSIVE_LEVEL or APC_LEVEL. Every filter given
// must have been created for this client (STATUS_INVALID_PARAMETER otherwise).
// Register links the filter (the list takes a reference) and gives it the next client-local id;
// STATUS_INVALID_PARAMETER for a permanent filter of an unregistered client; STATUS_UNSUCCESSFUL
// if the filter is registered already; STATUS_NOT_FOUND if a registered filter has the id the
// filter already carries (a clone: use the replacement form).
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvRegisterFilterClient(_In_ EvClient* Client, _In_ EvFilter* Filter);
// Swaps the registered filter with New's id for New (normally its clone), in the list and in the
// filter registry. STATUS_INVALID_PARAMETER when New is that filter itself, is registered, or
// belongs to another client; STATUS_NOT_FOUND when no registered filter has New's id.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvRegisterReplacementFilterClient(_In_ EvClient* Client, _In_ EvFilter* New);
// Unlinks and disables the filter and drops the list's reference; STATUS_UNSUCCESSFUL if it is
// not this client's registered filter.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvUnregisterFilterClient(_In_ EvClient* Client, _In_ EvFilter* Filter);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvUnregisterAllFiltersClient(_In_ EvClient* Client);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvUnregisterNonPermanentFiltersClient(_In_ EvClient* Client);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvUnregisterPermanentFiltersClient(_In_ EvClient* Client);
// The registered filter with the id (or the registered permanent filter with the permanent id),
// with a new reference; STATUS_NOT_FOUND.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvOpenFilterClient(_In_ EvClient* Client, ULONG FilterId, _Outptr_ EvFilter** Filter);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvOpenPermanentFilterClient(_In_ EvClient* Client, _In_ const GUID* PermanentId,
                                            _Outptr_ EvFilter** Filter);
// Enable and disable; while the client is suspended they only set or clear the filter's
// EvFilterEnableOnResume. STATUS_INVALID_PARAMETER, changing nothing, for a filter of another
// client; enabling a filter that is not registered with the client (never, or no longer: a
// connection teardown unregisters the non-permanent ones) is refused with STATUS_UNSUCCESSFUL,
// decided under the client's filter lock.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvEnableFilterClient(_In_ EvClient* Client, _In_ EvFilter* Filter);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvDisableFilterClient(_In_ EvClient* Client, _In_ EvFilter* Filter);
// Enables the filters of Enable and disables those of Disable as one change (both sets given,
// either may be empty). STATUS_INVALID_PARAMETER, changing nothing, if a filter of either set
// belongs to another client; STATUS_UNSUCCESSFUL, changing nothing, if a filter of Enable is not
// registered with the client.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvEnableDisableFilterSetClient(_In_ EvClient* Client, _In_ EvFilterSet* Enable, _In_ EvFilterSet* Disable);

// ---------------------------------------------------------------------------------------------
// Persistence: a saved client comes back at the next start, registered under its identity with
// its permanent filters (enabled as saved), its flags, priority and queue settings, no callbacks
// and no connection; its consumer's driver finds it with EvOpenExClient. Saves and deletions are
// all or nothing where the kernel has registry transactions, and serialised with each other.

// Writes the client's record, with continuation chunks when its permanent filters need more than
// 1,048,576 bytes. STATUS_NOT_SUPPORTED for a permanent filter that could not be rebuilt as it is
// (a client-collection predicate, or a process list, neither of which is saved);
// STATUS_INVALID_BUFFER_SIZE for one whose record alone exceeds the limit; otherwise the first
// memory or registry failure. A failed save leaves the previous saved state. Takes the
// persistence lock, then the global client list lock and the client's filter lock shared.
// PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS EvSaveClient(_In_ EvClient* Client);
// EvSaveClient for every registered client in list order (a referenced snapshot of the list),
// stopping at the first failure, which it returns. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS EvSaveAllClients(void);
// Removes the client's saved record, its continuation chunks and its saved offline events; the
// status is the record's deletion (STATUS_OBJECT_NAME_NOT_FOUND, changing nothing, when it was
// never saved). The client object is not touched. Takes the persistence lock. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS EvDeleteClient(_In_ EvClient* Client);

// Properties, at any IRQL. The id is the last four bytes of the identity (0 until registered).
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetIdClient(_In_ EvClient* Client);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API const GUID* EvGetGuidClient(_In_ EvClient* Client);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetFlagsClient(_In_ EvClient* Client);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetPriorityClient(_In_ EvClient* Client);

// ---------------------------------------------------------------------------------------------
// The client queue: while the client's consumer is away, the events of its offline-queueing
// filters (EvFilterOfflineQueueing) wait here, up to a depth limit, for the consumer to collect.

// Offline modes.
#define EvOfflineModeOff 0UL       // offline-queueing events are delivered live, or dropped without a connection
#define EvOfflineModeQueueing 1UL  // they go into the queue, connection or not
#define EvOfflineModeReady 2UL     // as off: the consumer has collected the queue and takes live events

// Offline flags; bits not listed belong to the consumer and are kept unchanged.
#define EvOfflineDetachToOff 0x1UL       // when the connection goes, switch to mode 0 instead of 1
#define EvOfflineRestoreToOff 0x2UL      // a client restored at start begins in mode 0 instead of 1
#define EvOfflinePersistent 0x4UL        // the queue is saved to and restored from the registry
#define EvOfflineDropNewest 0x8UL        // a full queue refuses the new event (an error) instead of dropping the oldest

// The queue settings are plain reads and stores without a lock, at any IRQL. The depth must not
// be 0 and the time-out (100-ns units; 0: the queueing mode never ends by itself) not negative
// (STATUS_INVALID_PARAMETER). A depth of 0 until it is first set means nothing can be queued.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG EvGetMaxQueueDepthClient(_In_ EvClient* Client);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvSetMaxQueueDepthClient(_In_ EvClient* Client, ULONG Depth);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API LONG64 EvGetOfflineQueueTimeoutClient(_In_ EvClient* Client);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvSetOfflineQueueTimeoutClient(_In_ EvClient* Client, LONG64 Timeout);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG EvGetOfflineLogModeClient(_In_ EvClient* Client);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvSetOfflineLogModeClient(_In_ EvClient* Client, ULONG Mode);
// Status 0 switches the mode off; any other status changes nothing.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvSetOfflineLogStatusClient(_In_ EvClient* Client, UCHAR Status);
// Ready switches to EvOfflineModeReady, not ready to EvOfflineModeQueueing.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvSetOfflineReadyStatusClient(_In_ EvClient* Client, UCHAR Ready);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG EvGetOfflineLogFlagsClient(_In_ EvClient* Client);
// Atomically replaces the flags by (flags & ~Clear) | Set.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvUpdateOfflineLogFlagsClient(_In_ EvClient* Client, ULONG Set, ULONG Clear);
// Always STATUS_NOT_SUPPORTED and 0: the queue is taken, with its count of lost events, by
// EvGetOfflineQueueClient.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvFlushQueueClient(_In_ EvClient* Client);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG EvGetEventsLostClient(_In_ EvClient* Client);

// A queued event: a self-contained copy of the event parameter block, of the indication that
// would have been delivered (its Filter null, its MatchedParameters pointing into the copy) and of
// the event's extended information (with references of its own). Immutable once made. Its data
// may be paged when it was made at APC_LEVEL or below; read it at APC_LEVEL or below then.
typedef struct _EvQueuedFilterIndication {
  EvObjectHeader Header;          // magic EV_MAGIC_QUEUED_FILTER_INDICATION
  PUCHAR Data;                    // the event block, then the matched parameters (tag "oxfq")
  EvFilterIndication Indication;
  EvExtendedInfo ExtendedInfo;
} EvQueuedFilterIndication;
static_assert(sizeof(EvQueuedFilterIndication) == 200);
static_assert(offsetof(EvQueuedFilterIndication, Data) == 24);
static_assert(offsetof(EvQueuedFilterIndication, Indication) == 32);
static_assert(offsetof(EvQueuedFilterIndication, ExtendedInfo) == 144);

// A list entry holding one reference on a queued event, so that one event can sit in several lists.
typedef struct _EvQueuedFilterIndicationRef {
  LIST_ENTRY Link;
  EvQueuedFilterIndication* Indication;
} EvQueuedFilterIndicationRef;
static_assert(sizeof(EvQueuedFilterIndicationRef) == 24);
static_assert(offsetof(EvQueuedFilterIndicationRef, Indication) == 16);

// What EvGetOfflineQueueClient fills.
typedef struct _EvOfflineQueue {
  LIST_ENTRY Events;  // EvQueuedFilterIndicationRef, oldest first
  ULONG EventsLost;   // events dropped because the queue was full, since the last take
} EvOfflineQueue;
static_assert(sizeof(EvOfflineQueue) == 24);
static_assert(offsetof(EvOfflineQueue, EventsLost) == 16);

// Builds a queued event from the block, the extended information and the indication, and returns
// the only reference to it; null, leaving nothing behind, without memory. The data is paged at
// APC_LEVEL or below, non-paged above. Up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API EvQueuedFilterIndicationRef* EvAllocateQueuedFilterIndicationRef(_In_ const EvEventParams* Event,
                                                                        _In_ const EvExtendedInfo* ExtendedInfo,
                                                                        _In_ const EvFilterIndication* Indication);
// Drops the reference (the event goes with its last one) and frees the entry. At the IRQL the
// event's data may be touched (see above); the event itself is destroyed at PASSIVE_LEVEL when
// the last reference drops higher.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvReleaseQueuedFilterIndicationRef(_In_ EvQueuedFilterIndicationRef* Ref);
// Releases every entry of the list from its head; the list is left empty.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvClearQueuedFilterIndicationSet(_Inout_ PLIST_ENTRY List);
// The parts of a queued event (the object a reference points at). Any IRQL at which they may be read.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API EvEventParams* EvGetEventQueuedFilterIndication(_In_ EvQueuedFilterIndication* Indication);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API EvFilterIndication* EvGetFilterIndicationQueuedFilterIndication(_In_ EvQueuedFilterIndication* Indication);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API EvExtendedInfo* EvGetExtendedInfoQueuedFilterIndication(_In_ EvQueuedFilterIndication* Indication);
// Moves every queued event, oldest first, to the caller's list (initialised here) and hands over
// the count of lost events, which starts again from 0. The caller owns the entries. Takes the
// queue's spin lock; up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvGetOfflineQueueClient(_In_ EvClient* Client, _Out_ EvOfflineQueue* OfflineQueue);
