// Filters, their predicates, filter sets, the global filter registry and dynamic filter sets.
//
// A filter is a client's standing request for the events of one event identifier: a priority, an
// optional verdict, and the conditions an event must meet (an optional schedule, optional
// inclusive and exclusive process lists, and a packed array of predicates). A driver creates a
// filter for a client, attaches what it needs while the filter is not enabled, and enables it,
// which puts it into the global filter registry. An enabled filter is never changed in place; to
// change one, clone it, attach to the clone and replace the original by it.
//
// Filters are objects with the common header (ev_object.h): every function that hands one out
// gives the caller a reference. Filter sets are lists of filter references owned by one thread at
// a time; each element holds a reference on its filter.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_event.h"
#include "ev_object.h"
#include "ev_verdict.h"
#include "oxapi.h"

typedef struct _EvFilter EvFilter;
typedef struct _EvClient EvClient;
typedef struct _EvCollection EvCollection;
typedef struct _EvDynamicFilterSet EvDynamicFilterSet;

// ---------------------------------------------------------------------------------------------
// Filter flags. The library's bits (EV_FILTER_LIBRARY_FLAGS) may not be given at creation; every
// other bit belongs to the creator and is read by event processing.
#define EvFilterEnabled 0x1UL             // in the global filter registry
#define EvFilterDispatchLevel 0x2UL       // also indexed for the DISPATCH_LEVEL functions; non-paged parts
#define EvFilterRegistered 0x4UL          // registered with its client
#define EvFilterPermanent 0x8UL           // has a permanent id
#define EvFilterHasVerdict 0x10UL         // has a verdict
#define EvFilterReportsValues 0x40UL      // a predicate reports its value (predicate flag 0x10)
#define EvFilterHasSchedule 0x80UL        // has a schedule
#define EvFilterEnableOnResume 0x200UL    // enable when the client resumes
#define EvFilterOfflineQueueing 0x8000UL  // queues its events while the client has no consumer
#define EvFilterHasCollections 0x10000UL  // has collection predicates (types 21, 22)
#define EV_FILTER_LIBRARY_FLAGS 0x102DDUL
// Creator bits that make a filter set impure (EvIsPureFilterSet).
#define EV_FILTER_IMPURE_FLAGS 0xE020UL

// ---------------------------------------------------------------------------------------------
// Predicates. A predicate array is a packed sequence of entries, each a 16-byte EvPredicate
// followed by Size data bytes (the constant); the next entry starts at entry + 16 + Size.
#pragma pack(push, 1)
typedef struct _EvPredicate {
  ULONG ParameterId;  // the event parameter tested, or a computed id (EV_PARAM_*)
  ULONG Flags;        // EvPredicate* flags below
  ULONG Type;         // EvPredicateType
  ULONG Size;         // number of constant bytes that follow
} EvPredicate;
#pragma pack(pop)
static_assert(sizeof(EvPredicate) == 16);
static_assert(alignof(EvPredicate) == 1);
static_assert(offsetof(EvPredicate, ParameterId) == 0);
static_assert(offsetof(EvPredicate, Flags) == 4);
static_assert(offsetof(EvPredicate, Type) == 8);
static_assert(offsetof(EvPredicate, Size) == 12);

#define EV_PREDICATE_HEADER_SIZE ((ULONG)sizeof(EvPredicate))

// Predicate flags.
#define EvPredicateNegate 0x2UL           // invert the comparison (for type 25, the presence test)
#define EvPredicateRequired 0x8UL         // an absent parameter fails the predicate
#define EvPredicateReport 0x10UL          // the event's value goes with each indication of the filter
#define EvPredicateCompareParam 0x800UL   // the first 4 data bytes name a parameter whose value is the constant
#define EvPredicateUpcasedPattern 0x4000UL  // the data is an upper-case pattern (set for type 0)

// Predicate types. P is the event's value, K the constant.
enum EvPredicateType : ULONG {
  EvPredicateWildcardNoCase = 0,    // pattern K matches string P, case-insensitive
  EvPredicateWildcard = 1,          // pattern K matches string P exactly
  EvPredicateEqual = 2,             // sizes and bytes equal
  EvPredicateAnyBit = 3,            // P and K share a set bit
  EvPredicateBytesAtLeast = 4,      // every byte of P at least K's
  EvPredicateBytesAtMost = 5,       // every byte of P at most K's
  EvPredicateTrue = 6,              // always holds
  EvPredicateAtMost = 7,            // P <= K, unsigned little-endian
  EvPredicateAtLeast = 8,           // P >= K, unsigned little-endian
  EvPredicateMasked = 9,            // K = value, mask: (P & mask) == (value & mask)
  EvPredicateInList = 10,           // K is a list of values of P's size; P is one of them
  EvPredicateTrue11 = 11,           // always holds below DISPATCH_LEVEL
  EvPredicateTrue12 = 12,           // always holds below DISPATCH_LEVEL
  EvPredicatePatternListNoCase = 13,  // one of K's NUL-separated patterns matches, case-insensitive
  EvPredicatePatternList = 14,      // the same, exactly
  EvPredicateTokenUser = 15,        // K (a SID) is the user of the event thread's effective token
  EvPredicateTokenGroup = 16,       // K is a group or the owner of that token
  EvPredicateKnownNumber = 18,      // P (4 bytes) lies in a fixed set of numbers
  EvPredicateStringNoCase = 19,     // UTF-16 strings equal, case-insensitive
  EvPredicateString = 20,           // UTF-16 strings equal, case-sensitive
  EvPredicateInClientCollection = 21,  // P is in the client's collection with the id K (4 bytes)
  EvPredicateInCollection = 22,     // P is in the collection with the GUID K (16 bytes)
  EvPredicateEqualParam = 23,       // stored as type 2 with EvPredicateCompareParam
  EvPredicatePresent = 25,          // the parameter exists
};

// Parameter ids that predicate evaluation computes from the event's header and the process and
// thread tables before it searches the event's own parameters.
#define EV_PARAM_PROCESS_ID 70UL               // the header's process id (4 bytes)
#define EV_PARAM_IMAGE_PATH 201UL              // image path of the event's process (UTF-16, no NUL)
#define EV_PARAM_THREAD_COUNTER_MASK 781UL     // counter mask of the event's thread (4)
#define EV_PARAM_PROCESS_COUNTER_MASK 782UL    // counter mask of the event's process (4)
#define EV_PARAM_PROCESS_FLAGS 783UL           // flags of the event's process (4)
#define EV_PARAM_THREAD_FLAGS 784UL            // flags of the event's thread (4)
#define EV_PARAM_THREAD_ID 830UL               // the header's thread id (4)
#define EV_PARAM_PROCESS_AND_THREAD_ID 831UL   // process id, thread id, each as a u64 (16); always present
#define EV_PARAM_PRIVILEGES 1585UL             // privilege data of the event's process

// ---------------------------------------------------------------------------------------------
// Schedules. A schedule block starts with its total size and its kind.
typedef struct _EvFilterSchedule {
  ULONG Size;  // total bytes of the block, at least 8
  ULONG Kind;  // EV_SCHEDULE_*
  // Kind 1: 21 bytes, 3 per day from Sunday; hour h of day d is bit (h % 8) of byte 3d + h / 8.
  // Kind 2: a ULONG count, 4 reserved bytes, then count pairs of ULONG (start, end) in minutes of
  // the week, (day * 24 + hour) * 60 + minute; a minute m holds when start <= m < end.
} EvFilterSchedule;
static_assert(sizeof(EvFilterSchedule) == 8);

#define EV_SCHEDULE_HOUR_MAP 1UL
#define EV_SCHEDULE_INTERVALS 2UL
#define EV_SCHEDULE_HOUR_MAP_SIZE (8UL + 7UL * 3UL)
#define EV_SCHEDULE_INTERVALS_OFFSET 16UL

// ---------------------------------------------------------------------------------------------
// Filters. Unless said otherwise the functions run below DISPATCH_LEVEL; the getters at any IRQL.
// Attach functions are meant for filters that are not enabled and take no lock: the caller keeps
// other threads away from a filter while it attaches.

// Creates a filter for Client (held by the caller) with one reference, the caller's. The filter
// holds the client queue's run-down until it is destroyed, so the client waits for its last
// filter. STATUS_INVALID_PARAMETER if Flags has a library bit; STATUS_FLT_DELETING_OBJECT while the
// client is being torn down; STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCreateFilter(_In_ EvClient* Client, ULONG EventId, ULONG Flags, ULONG Timeout, ULONG Priority,
                               _Outptr_ EvFilter** Filter);
// A new filter like Filter: its id, identifier, flags (without enabled and registered), timeout,
// priority, client, schedule and predicate array. Not copied: the permanent id, the process lists,
// the verdict, the extended verdict and the collections of collection predicates (attach the
// predicates again to open them; until then such a predicate does not hold).
// STATUS_FLT_DELETING_OBJECT, STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCloneFilter(_In_ EvFilter* Filter, _Outptr_ EvFilter** Clone);
// Replaces the predicates by a checked copy of Count entries of Predicates (which may be the
// filter's own current array). Count 0 removes them. Entries are adjusted as they are stored
// (type 23 becomes type 2 comparing with another parameter, types 15 and 16 test id 831, type 0
// patterns are upper-cased, types 21 and 22 open their collections). STATUS_INVALID_PARAMETER for
// a malformed entry or an array of 4 GiB or more; STATUS_INSUFFICIENT_RESOURCES; the failure of
// opening a collection. After a failure the filter has no predicates.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAttachPredicateFilter(_In_ EvFilter* Filter, ULONG Count, const VOID* Predicates);
// Copies the schedule (its Size field gives its length; null changes nothing).
// STATUS_INVALID_PARAMETER when the block is too small for its header or its kind;
// STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAttachScheduleFilter(_In_ EvFilter* Filter, _In_opt_ const VOID* Schedule);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAttachVerdictFilter(_In_ EvFilter* Filter, ULONG Verdict);
// Takes a reference on ExVerdict (null removes it) and drops the previous one.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAttachExVerdictFilter(_In_ EvFilter* Filter, _In_opt_ EvExVerdict* ExVerdict);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAttachPermanentIdFilter(_In_ EvFilter* Filter, _In_ const GUID* PermanentId);
// The list must be a collection of 32-bit values or of process ids (STATUS_OBJECT_TYPE_MISMATCH);
// the filter takes a reference and drops the previous list. Null removes the list.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAttachInclusiveProcessListFilter(_In_ EvFilter* Filter, _In_opt_ EvCollection* ProcessList);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvAttachExclusiveProcessListFilter(_In_ EvFilter* Filter, _In_opt_ EvCollection* ProcessList);

_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetIdFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetFlagsFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetEventIdFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetClientIdFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetTimeoutFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvGetVerdictFilter(_In_ EvFilter* Filter);
// The client's priority in the upper 32 bits, the filter's own in the lower 32.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG64 EvGetPriorityFilter(_In_ EvFilter* Filter);
// The pointers below are the filter's own; no reference is handed out.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API EvClient* EvGetClientFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API EvExVerdict* EvGetExVerdictFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API EvCollection* EvGetInclusiveProcessListFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API EvCollection* EvGetExclusiveProcessListFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API const EvFilterSchedule* EvGetScheduleFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(HIGH_LEVEL)
OX_API const VOID* EvGetPredicateFilter(_In_ EvFilter* Filter, _Out_ PULONG Count);
// FALSE, leaving PermanentId alone, when the filter has no permanent id.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API BOOLEAN EvGetPermanentIdFilter(_In_ EvFilter* Filter, _Out_ GUID* PermanentId);

// ---------------------------------------------------------------------------------------------
// Evaluation. Evaluation never allocates and never fails: what cannot be evaluated does not hold.

// The byte size of Count predicate entries (the sum of 16 + Size, in 32 bits); 0 for Count 0.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG EvCalcFilterPredicateSize(ULONG Count, _In_opt_ const VOID* FirstPredicate);
// TRUE when the filter's schedule, process lists and predicates all hold for the event. Below
// DISPATCH_LEVEL; takes the collections' own locks and references process records for a moment.
_IRQL_requires_max_(APC_LEVEL)
OX_API BOOLEAN EvCheckPredicate(_In_ EvFilter* Filter, _In_ const EvEventParams* Event);
// The same with the DISPATCH_LEVEL lookups and comparisons: types that need a lower IRQL do not
// hold (before negation). Up to DISPATCH_LEVEL; touches no pageable data.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API BOOLEAN EvCheckPredicateAtDpcLevel(_In_ EvFilter* Filter, _In_ const EvEventParams* Event);

// ---------------------------------------------------------------------------------------------
// Filter sets: list heads owned by the caller (usually on its stack), used by one thread at a
// time, whose elements each hold one reference on a filter. A set must be cleared before its
// head goes away. All operations run up to DISPATCH_LEVEL unless said otherwise; dropping an
// element's reference never destroys its filter on the caller's thread.
typedef struct _EvFilterSet {
  LIST_ENTRY Head;  // links to itself when empty
} EvFilterSet;
static_assert(sizeof(EvFilterSet) == 16);

#define EvFilterRefProcessListsDone 0x1UL  // the filter's process lists were tested for this event

typedef struct _EvFilterRef {
  LIST_ENTRY Link;
  EvFilter* Filter;  // one counted reference
  ULONG Flags;       // EvFilterRefProcessListsDone; the other bits are the library's
} EvFilterRef;
static_assert(sizeof(EvFilterRef) == 32);
static_assert(offsetof(EvFilterRef, Link) == 0);
static_assert(offsetof(EvFilterRef, Filter) == 16);
static_assert(offsetof(EvFilterRef, Flags) == 24);

_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvInitializeFilterSet(_Out_ EvFilterSet* Set);
// A zero-filled element, or null without memory.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API EvFilterRef* EvAllocateFilterRef(void);
// Drops the element's reference on its filter (if any) and frees the element.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvReleaseFilterRef(_In_ EvFilterRef* Ref);
// Appends an element holding a new reference on Filter. STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvAddToFilterSet(_Inout_ EvFilterSet* Set, _In_ EvFilter* Filter);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvClearFilterSet(_Inout_ EvFilterSet* Set);
// Clears Target, then appends a reference to every filter of Source in order. At the first
// allocation failure it stops with STATUS_INSUFFICIENT_RESOURCES; Target keeps what was copied.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvCloneFilterSet(_In_ EvFilterSet* Source, _Inout_ EvFilterSet* Target);
// Moves every element of Source to the tail of Target in order; Source is left empty.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvMoveAppendFilterSet(_Inout_ EvFilterSet* Source, _Inout_ EvFilterSet* Target);
// TRUE when no filter of the set has a bit of EV_FILTER_IMPURE_FLAGS.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API BOOLEAN EvIsPureFilterSet(_In_ EvFilterSet* Set);
// Removes the elements whose filter's client id differs from (equals) ClientId.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvFilterSetByClientId(_Inout_ EvFilterSet* Set, ULONG ClientId);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvFilterSetExcludeClientId(_Inout_ EvFilterSet* Set, ULONG ClientId);
// Removes the elements whose filter's process lists reject ProcessId.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvFilterSetUsingProcessId(_Inout_ EvFilterSet* Set, ULONG ProcessId);
// TRUE when a predicate of a filter of the set tests ParameterId.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API BOOLEAN EvCheckParameterInFilterSet(_In_ EvFilterSet* Set, ULONG ParameterId);
// Removes the filters whose predicates on ParameterId fail for the value (Data, Size); a null Data
// or a Size of 0 means the parameter has no value. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvFilterSetUsingParameter(_Inout_ EvFilterSet* Set, ULONG ParameterId, _In_reads_bytes_opt_(Size) const VOID* Data,
                                      ULONG Size);
// The same with the DISPATCH_LEVEL evaluation, looking only at the first predicate on ParameterId.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvFilterSetUsingParameterAtDpcLevel(_Inout_ EvFilterSet* Set, ULONG ParameterId,
                                                _In_reads_bytes_opt_(Size) const VOID* Data, ULONG Size);

// ---------------------------------------------------------------------------------------------
// The global filter registry: every enabled filter, indexed by event identifier, in priority order
// (larger first; among equal priorities the earlier enabled first). Readers below DISPATCH_LEVEL
// take the registry's push lock shared; the DPC-level forms take its spin lock shared and see only
// filters with EvFilterDispatchLevel. Predicates are evaluated inside the shared lock. Filter sets
// that cannot take an element for want of memory silently miss that filter.

_IRQL_requires_max_(APC_LEVEL)
OX_API BOOLEAN EvCheckForEventId(ULONG EventId);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API BOOLEAN EvCheckForEventIdAtDpcLevel(ULONG EventId);
// TRUE when an enabled filter's identifier has the facility (bits 1 to 7 of its lowest byte).
// Any IRQL up to DISPATCH_LEVEL; takes no lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API BOOLEAN EvCheckForFacility(ULONG Facility);
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvFilterByEventId(ULONG EventId, _Inout_ EvFilterSet* Set);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvFilterByEventIdAtDpcLevel(ULONG EventId, _Inout_ EvFilterSet* Set);
// Appends the filters of the identifier whose process lists accept ProcessId, marked
// EvFilterRefProcessListsDone.
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvFilterByEventIdAndProcessId(ULONG EventId, ULONG ProcessId, _Inout_ EvFilterSet* Set);
// Appends the enabled filters of the event's identifier whose predicates hold for it. While timing
// measurement is on (tmng.h), each call of these and of the WithSet forms is measured under the key
// (8 << 32) | identifier, the identifier's phase bit cleared for phases 3 and 4.
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvFilterEvent(_In_ const EvEventParams* Event, _Inout_ EvFilterSet* Set);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvFilterEventAtDpcLevel(_In_ const EvEventParams* Event, _Inout_ EvFilterSet* Set);
// Keeps only the elements whose filter has the event's identifier and whose predicates hold
// (process lists skipped for elements marked EvFilterRefProcessListsDone); TRUE when any is left.
// Takes no registry lock.
_IRQL_requires_max_(APC_LEVEL)
OX_API BOOLEAN EvFilterEventWithSet(_In_ const EvEventParams* Event, _Inout_ EvFilterSet* Set);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API BOOLEAN EvFilterEventWithSetAtDpcLevel(_In_ const EvEventParams* Event, _Inout_ EvFilterSet* Set);
// The revision of the identifier's bucket: it grows with every enable and disable of a filter of
// any identifier of that bucket. Any IRQL, no lock.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API LONG64 EvGetGlobalFilterSetRevisionForEventId(ULONG EventId);
// Enable puts the filter into the registry (which takes a reference); disable takes it out and
// out of every dynamic filter set. Enabling an enabled filter or disabling a disabled one changes
// nothing. When disable returns, no later lookup sees the filter. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvEnableFilter(_In_ EvFilter* Filter);
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvDisableFilter(_In_ EvFilter* Filter);
// Disables the filters of Disable and enables those of Enable (either may be null) as one change:
// a filter in both ends enabled. Allocates nothing. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvEnableDisableFilterSet(_In_opt_ EvFilterSet* Enable, _In_opt_ EvFilterSet* Disable);
// Puts New in Old's place when Old is enabled, without changing the bucket's revision: Old leaves
// the registry and the dynamic filter sets at once, New joins the dynamic filter sets at their
// next copy. STATUS_INVALID_PARAMETER, changing nothing, when New is Old, is enabled already or
// has another event identifier; STATUS_SUCCESS otherwise (also when Old is not enabled and nothing
// happens). PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvReplaceFilter(_In_ EvFilter* Old, _In_ EvFilter* New);

// ---------------------------------------------------------------------------------------------
// Dynamic filter sets: cached results of EvFilterByEventId narrowed by fixed parameter values,
// rebuilt when the registry changes. The passive kind runs below DISPATCH_LEVEL; the Dpc kind up
// to DISPATCH_LEVEL over the DISPATCH_LEVEL index.
typedef struct _EvDynamicFilterParameter {
  ULONG Id;
  ULONG Size;
  const VOID* Value;  // Size bytes, copied at creation
} EvDynamicFilterParameter;
static_assert(sizeof(EvDynamicFilterParameter) == 16);

// STATUS_INSUFFICIENT_RESOURCES.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCreateDynamicFilterSet(ULONG EventId, const EvDynamicFilterParameter* Parameters,
                                         ULONG Count, _Outptr_ EvDynamicFilterSet** Set);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvCreateDynamicDpcFilterSet(ULONG EventId,
                                            const EvDynamicFilterParameter* Parameters,
                                            ULONG Count, _Outptr_ EvDynamicFilterSet** Set);
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvDeleteDynamicFilterSet(_In_ EvDynamicFilterSet* Set);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void EvDeleteDynamicDpcFilterSet(_In_ EvDynamicFilterSet* Set);
// Brings the cache up to date and copies it into Target (cleared first); the registry revision it
// reflects goes to Revision. STATUS_INSUFFICIENT_RESOURCES when the copy ran out of memory (Target
// then holds part of the set).
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCloneWithRevisionDynamicFilterSet(_In_ EvDynamicFilterSet* Set, _Inout_ EvFilterSet* Target,
                                                    _Out_opt_ LONG64* Revision);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvCloneWithRevisionDynamicDpcFilterSet(_In_ EvDynamicFilterSet* Set, _Inout_ EvFilterSet* Target,
                                                       _Out_opt_ LONG64* Revision);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCloneDynamicFilterSet(_In_ EvDynamicFilterSet* Set, _Inout_ EvFilterSet* Target);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS EvCloneDynamicDpcFilterSet(_In_ EvDynamicFilterSet* Set, _Inout_ EvFilterSet* Target);
// The same for the passive kind, keeping only filters whose process lists accept ProcessId
// (marked EvFilterRefProcessListsDone).
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCloneAndFilterByProcessIdDynamicFilterSet(_In_ EvDynamicFilterSet* Set, ULONG ProcessId,
                                                            _Inout_ EvFilterSet* Target);
