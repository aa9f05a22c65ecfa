// Event processing: how an interceptor's event is filtered, delivered and answered.
//
// An interceptor hands an event parameter block (ev_event.h) to one of the EvProcessEvent
// functions. The library finds the filters that match it, lets each filter's client adjust the
// filter's verdict and flags for this event, decides from the filters' own verdicts, and builds a
// filter indication for every filter that wants its client to see the event. Indications travel
// to consumers grouped per connection (ev_connection.h), in one call of the connection's delivery
// callback per pass, or into the client's offline queue (ev_client.h). The answers are merged
// into one verdict word; the interceptor receives it with result flags and the extended verdict
// of the deciding answer. The library itself never waits for an answer.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_event.h"
#include "ev_filter.h"
#include "ev_object.h"
#include "ev_verdict.h"
#include "ox.h"
#include "oxapi.h"

// ---------------------------------------------------------------------------------------------
// The verdict word: a filter's verdict, an answer in an indication and the result of processing.
// The library owns the bits below; every other bit passes through for interceptors and consumers.
#define EvVerdictSkipClient 0x00000002UL            // the rest of this client's filters sit this event out
#define EvVerdictAdvisory 0x00000040UL              // answers: recorded, but neither final nor skipping
#define EvVerdictNotifyClient 0x00001000UL          // answers: call the client's completion callback
#define EvVerdictSynchronousRequired 0x00010000UL   // result: a synchronous filter could not be delivered
#define EvVerdictError 0x00020000UL                 // result: an error occurred; answer: the consumer failed
#define EvVerdictNone 0x01000000UL                  // result: no filter or answer decided
// A verdict with any of these bits is final and ends processing. 0x4, 0x20 and 0x200 are final
// decisions whose meaning belongs to interceptors and consumers.
#define EvVerdictFinalMask 0x01010224UL

// Filter flags that delivery reads (creator bits of the filter's flag word, ev_filter.h).
#define EvFilterNotify 0x20UL                 // deliver an indication without waiting for an answer
#define EvFilterSynchronous 0x4000UL          // deliver an indication and take the consumer's answer
#define EvFilterWantsProcessUid 0x20000UL     // the extended information carries the process UID
#define EvFilterWantsThreadUid 0x40000UL      // ... the thread UID
#define EvFilterWantsImagePath 0x80000UL      // ... the process image path

// Processing flags: the state of one event's processing, passed to delivery callbacks.
#define EvDeliveryNonBlocking 0x01UL    // no client callback; a synchronous filter yields SynchronousRequired
#define EvDeliveryDecided 0x02UL        // a final verdict is recorded
#define EvDeliveryError 0x04UL          // an error occurred
#define EvDeliverySynchronous 0x10UL    // this pass carries a synchronous indication
#define EvDeliveryClientDecided 0x20UL  // a non-final verdict (skip-client or advisory) is recorded
#define EvDeliveryNoDelivery 0x40UL     // no indications; verdicts come from the filters only
#define EvDeliveryOffline 0x80UL        // an offline-capable indication was not delivered live

// Caller flags of the EvProcessEvent functions. The DPC-level forms always start non-blocking,
// honour EvProcessFilterOnly and ignore the rest.
#define EvProcessNoExclusion 0x1UL  // do not skip events of excluded origins
#define EvProcessNonBlocking 0x2UL  // start with EvDeliveryNonBlocking
#define EvProcessKeepIds 0x4UL      // leave the event's thread and process ids as they are
#define EvProcessFilterOnly 0x8UL   // start with EvDeliveryNoDelivery

// Result flags of the forms that return them.
#define EvResultError 0x1UL                   // the processing ended with EvDeliveryError
#define EvResultDelivered 0x2UL               // a delivery callback was called
#define EvResultDeliveredSynchronously 0x4UL  // ... with a synchronous indication
#define EvResultOffline 0x8UL                 // the processing ended with EvDeliveryOffline

// ---------------------------------------------------------------------------------------------
// What a delivery callback receives. Other drivers read these structures: their layout is fixed.

// Indication flags.
#define EvIndicationSynchronous 0x2UL  // an answer is expected

// One indication per delivered filter. Its filter is valid until the delivery callback returns;
// a consumer that keeps it takes a reference with EvReferenceObjectSafe, which fails for a filter
// whose last reference went meanwhile (it was disabled and released during the event).
typedef struct _EvFilterIndication {
  LIST_ENTRY Link;               // in the indication set
  ULONG64 ConsumerReserved[2];   // the consumer's; zero when made
  ULONG IndicationFlags;         // EvIndicationSynchronous
  EvFilter* Filter;              // valid for the call (see below); null in queued copies
  ULONG FilterFlags;             // the filter's flag word as stored (not as a client callback changed it)
  ULONG ClientId;
  ULONG FilterId;
  EvEventParam* MatchedParameters;  // entries in the event parameter format (kind 2), or null
  ULONG MatchedParameterCount;
  ULONG Timeout;                 // the filter's time-out, for the connection owner's use
  ULONG Verdict;                 // the adjusted verdict; the consumer writes its answer here
  EvExVerdict* ExVerdict;        // the consumer may place a reference here; the indication owns it
  GUID PermanentId;              // the filter's permanent id, or zero
} EvFilterIndication;
static_assert(sizeof(EvFilterIndication) == 112);
static_assert(offsetof(EvFilterIndication, Link) == 0);
static_assert(offsetof(EvFilterIndication, ConsumerReserved) == 16);
static_assert(offsetof(EvFilterIndication, IndicationFlags) == 32);
static_assert(offsetof(EvFilterIndication, Filter) == 40);
static_assert(offsetof(EvFilterIndication, FilterFlags) == 48);
static_assert(offsetof(EvFilterIndication, ClientId) == 52);
static_assert(offsetof(EvFilterIndication, FilterId) == 56);
static_assert(offsetof(EvFilterIndication, MatchedParameters) == 64);
static_assert(offsetof(EvFilterIndication, MatchedParameterCount) == 72);
static_assert(offsetof(EvFilterIndication, Timeout) == 76);
static_assert(offsetof(EvFilterIndication, Verdict) == 80);
static_assert(offsetof(EvFilterIndication, ExVerdict) == 88);
static_assert(offsetof(EvFilterIndication, PermanentId) == 96);

// The event's origin, looked up once per event and only for what a filter asks for. A field that
// is not zero is never changed.
typedef struct _EvExtendedInfo {
  ULONG64 LoadStamp;        // system time at which this load of the library started
  ULONG64 SequenceNumber;   // the event's number in this load; the first event is 1
  ULONG64 ProcessUid;       // the UID of the event's process record
  ULONG64 ThreadUid;        // the UID of the event's thread record
  ULONG64 EventTime;        // system time (100 ns since 1601)
  OxStringRef* ImagePath;   // referenced, or null
  OxBufferRef* Privileges;  // referenced, or null
} EvExtendedInfo;
static_assert(sizeof(EvExtendedInfo) == 56);
static_assert(offsetof(EvExtendedInfo, LoadStamp) == 0);
static_assert(offsetof(EvExtendedInfo, SequenceNumber) == 8);
static_assert(offsetof(EvExtendedInfo, ProcessUid) == 16);
static_assert(offsetof(EvExtendedInfo, ThreadUid) == 24);
static_assert(offsetof(EvExtendedInfo, EventTime) == 32);
static_assert(offsetof(EvExtendedInfo, ImagePath) == 40);
static_assert(offsetof(EvExtendedInfo, Privileges) == 48);

// What a delivery callback receives: the indications of one pass for one connection.
typedef struct _EvFilterIndicationSet {
  LIST_ENTRY Indications;  // EvFilterIndication, through Link
  EvExtendedInfo ExtendedInfo;
} EvFilterIndicationSet;
static_assert(sizeof(EvFilterIndicationSet) == 72);
static_assert(offsetof(EvFilterIndicationSet, ExtendedInfo) == 16);

// ---------------------------------------------------------------------------------------------
// The event-processing functions. Each returns the verdict word. Every out-argument may be null.
// ExVerdict receives the deciding answer's extended verdict with a reference for the caller
// (EvDereferenceObject), or null; it is written for every event that reached delivery, and not for
// an event that no filter matched or that was skipped for its origin. ResultFlags is written for
// every event that was not skipped. A given EvExtendedInfo is copied (with references of its own);
// the caller's structure is not changed.
//
// The forms without AtDpcLevel run below DISPATCH_LEVEL: they complete the event's ids and skip
// events of excluded origins (both as the caller flags say), filter under the registry's push
// lock, and call the clients' callbacks and the delivery callbacks at the caller's IRQL. The
// AtDpcLevel forms run up to DISPATCH_LEVEL: they filter over the DISPATCH_LEVEL index, call no
// client callback and end at the first synchronous filter with EvVerdictSynchronousRequired.
//
// The WithSet forms take the caller's filter set instead of filtering and consume it: every
// filter processed leaves it; filters not reached when processing ended stay, and the caller
// clears the set.
//
// Locks: filtering takes the registry's push lock shared (the AtDpcLevel forms its spin lock
// shared) and releases it before any callback runs; each pass holds its connection's run-down
// protection, no lock, across the delivery callback; offering to an offline queue takes the
// queue's spin lock. The caller holds none of the library's locks.

// By event, or by client (only that client's filters) when ClientId is not 0.
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EvProcessEventEx(_Inout_ EvEventParams* Event, _In_opt_ PVOID Context, ULONG ClientId, ULONG Flags,
                              _Outptr_opt_ EvExVerdict** ExVerdict);
// The same, starting from an extended information that is zero except for the event time.
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EvProcessEventEx2(_Inout_ EvEventParams* Event, _In_opt_ PVOID Context, ULONG64 EventTime, ULONG ClientId,
                               ULONG Flags, _Outptr_opt_ EvExVerdict** ExVerdict);
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EvProcessEventEx3(_Inout_ EvEventParams* Event, _In_opt_ PVOID Context, _In_opt_ const EvExtendedInfo* ExtendedInfo,
                               ULONG ClientId, ULONG Flags, _Outptr_opt_ EvExVerdict** ExVerdict);
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EvProcessEventEx4(_Inout_ EvEventParams* Event, _In_opt_ PVOID Context, _In_opt_ const EvExtendedInfo* ExtendedInfo,
                               ULONG Flags, _Out_opt_ PULONG ResultFlags,
                               _Outptr_opt_ EvExVerdict** ExVerdict);
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EvProcessEventWithSet(_Inout_ EvEventParams* Event, _In_opt_ PVOID Context, _Inout_ EvFilterSet* Set,
                                   ULONG Flags, _Outptr_opt_ EvExVerdict** ExVerdict);
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EvProcessEventWithSetEx(_Inout_ EvEventParams* Event, _In_opt_ PVOID Context,
                                     _In_opt_ const EvExtendedInfo* ExtendedInfo, _Inout_ EvFilterSet* Set, ULONG Flags,
                                     _Outptr_opt_ EvExVerdict** ExVerdict);
_IRQL_requires_max_(APC_LEVEL)
OX_API ULONG EvProcessEventWithSetEx2(_Inout_ EvEventParams* Event, _In_opt_ PVOID Context,
                                      _In_opt_ const EvExtendedInfo* ExtendedInfo, _Inout_ EvFilterSet* Set, ULONG Flags,
                                      _Out_opt_ PULONG ResultFlags, _Outptr_opt_ EvExVerdict** ExVerdict);

_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG EvProcessEventExAtDpcLevel(_In_ EvEventParams* Event, _In_opt_ PVOID Context, ULONG ClientId, ULONG Flags,
                                        _Outptr_opt_ EvExVerdict** ExVerdict);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG EvProcessEventEx3AtDpcLevel(_In_ EvEventParams* Event, _In_opt_ PVOID Context,
                                         _In_opt_ const EvExtendedInfo* ExtendedInfo, ULONG ClientId, ULONG Flags,
                                         _Outptr_opt_ EvExVerdict** ExVerdict);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG EvProcessEventEx4AtDpcLevel(_In_ EvEventParams* Event, _In_opt_ PVOID Context,
                                         _In_opt_ const EvExtendedInfo* ExtendedInfo, ULONG Flags, _Out_opt_ PULONG ResultFlags,
                                         _Outptr_opt_ EvExVerdict** ExVerdict);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG EvProcessEventWithSetAtDpcLevel(_In_ EvEventParams* Event, _In_opt_ PVOID Context, _Inout_ EvFilterSet* Set,
                                             ULONG Flags, _Outptr_opt_ EvExVerdict** ExVerdict);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG EvProcessEventWithSetEx2AtDpcLevel(_In_ EvEventParams* Event, _In_opt_ PVOID Context,
                                                _In_opt_ const EvExtendedInfo* ExtendedInfo, _Inout_ EvFilterSet* Set,
                                                ULONG Flags, _Out_opt_ PULONG ResultFlags,
                                                _Outptr_opt_ EvExVerdict** ExVerdict);
