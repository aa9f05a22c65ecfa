// Dynamic filter sets: per-identifier caches of the registry's filters narrowed by fixed parameter
// values, in two kinds (below DISPATCH_LEVEL, and usable at DISPATCH_LEVEL).
//
// A cache is tagged with the registry's revision and replacement count of its identifier's bucket
// read before it was built, and a copy is made only from a cache whose tag equals the registry's
// current one: so a copy never holds a filter that left the registry before the copy began.
// Locks: registry locks, then the kind's table lock, then a set's own lock.
#include "events/filtering/dynamic_filter_set.h"

#include "events/filtering/filter.h"
#include "events/filtering/filter_registry.h"
#include "events/filtering/filter_set.h"
#include "events/filtering/predicate.h"
#include "frame/globals.h"
#include "frame/modules.h"

#define EV_TAG_DYNAMIC_FILTER_SET OX_TAG("oxdf")
#define EV_TAG_DYNAMIC_PARAMETERS OX_TAG("oxfp")
#define EV_DYNAMIC_BUCKETS 256UL

// Rebuilds a clone makes before it copies a set built for it alone (see EvCloneOfKind).
#define EV_DYNAMIC_CLONE_REBUILDS 4

#ifndef NDEBUG
EvDynamicCloneCounters gEvDynamicCloneCounters;
#endif

namespace {

struct EvDynamicKind {
  BOOLEAN Dpc;
  volatile LONG Started;
  LOOKASIDE_LIST_EX Lookaside;
  union CAPABILITY("dynamic table lock") EvDynamicTableLock {
    EX_PUSH_LOCK PushLock;
    EX_SPIN_LOCK SpinLock;
  } TableLock;
  LIST_ENTRY Buckets[EV_DYNAMIC_BUCKETS] GUARDED_BY(TableLock);
};

EvDynamicKind gPassiveKind{FALSE};
EvDynamicKind gDpcKind{TRUE};

ULONG EvDynamicBucketOf(ULONG EventId) { return static_cast<ULONG>(EventId * 0x9E370001U) >> 24; }

POOL_TYPE EvKindPoolType(const EvDynamicKind* Kind) { return Kind->Dpc ? gNonPagedPoolType : PagedPool; }

// Lock guards of both kinds: a push lock below DISPATCH_LEVEL, an executive spin lock otherwise.
class EvKindLock {
 public:
  EvKindLock(BOOLEAN Dpc, EX_PUSH_LOCK* PushLock, EX_SPIN_LOCK* SpinLock, BOOLEAN Exclusive) NO_THREAD_SAFETY_ANALYSIS
      : dpc_(Dpc), exclusive_(Exclusive), pushLock_(PushLock), spinLock_(SpinLock) {
    if (!dpc_) {
      if (exclusive_) FltAcquirePushLockExclusive(pushLock_);
      else FltAcquirePushLockShared(pushLock_);
      return;
    }
    irql_ = exclusive_ ? ExAcquireSpinLockExclusive(spinLock_) : ExAcquireSpinLockShared(spinLock_);
  }
  ~EvKindLock() NO_THREAD_SAFETY_ANALYSIS {
    if (!dpc_) {
      FltReleasePushLock(pushLock_);
      return;
    }
    if (exclusive_) ExReleaseSpinLockExclusive(spinLock_, irql_);
    else ExReleaseSpinLockShared(spinLock_, irql_);
  }
  EvKindLock(const EvKindLock&) = delete;
  EvKindLock& operator=(const EvKindLock&) = delete;

 private:
  BOOLEAN dpc_;
  BOOLEAN exclusive_;
  KIRQL irql_ = PASSIVE_LEVEL;
  EX_PUSH_LOCK* pushLock_;
  EX_SPIN_LOCK* spinLock_;
};

// The guards of a kind's table lock and of a set's lock, each a whole capability to the analysis
// (which half of the union is taken depends on the kind, which it cannot follow).
struct EvShared {};
struct EvExclusive {};

struct SCOPED_CAPABILITY EvTableGuard : EvKindLock {
  EvTableGuard(EvDynamicKind* Kind, EvShared) ACQUIRE_SHARED(Kind->TableLock) NO_THREAD_SAFETY_ANALYSIS
      : EvKindLock(Kind->Dpc, &Kind->TableLock.PushLock, &Kind->TableLock.SpinLock, FALSE) {}
  EvTableGuard(EvDynamicKind* Kind, EvExclusive) ACQUIRE(Kind->TableLock) NO_THREAD_SAFETY_ANALYSIS
      : EvKindLock(Kind->Dpc, &Kind->TableLock.PushLock, &Kind->TableLock.SpinLock, TRUE) {}
  ~EvTableGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
};

struct SCOPED_CAPABILITY EvSetGuard : EvKindLock {
  EvSetGuard(EvDynamicKind* Kind, EvDynamicFilterSet* Set, EvShared) ACQUIRE_SHARED(Set->Lock) NO_THREAD_SAFETY_ANALYSIS
      : EvKindLock(Kind->Dpc, &Set->Lock.PushLock, &Set->Lock.SpinLock, FALSE) {}
  EvSetGuard(EvDynamicKind* Kind, EvDynamicFilterSet* Set, EvExclusive) ACQUIRE(Set->Lock) NO_THREAD_SAFETY_ANALYSIS
      : EvKindLock(Kind->Dpc, &Set->Lock.PushLock, &Set->Lock.SpinLock, TRUE) {}
  ~EvSetGuard() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
};

// A set being made or destroyed is reachable from one thread only.
inline void EvAssumeUnshared(const EvDynamicFilterSet::EvDynamicSetLock* Lock) ASSERT_CAPABILITY(Lock) { (void)Lock; }
inline void EvAssumeUnshared(const EvDynamicKind::EvDynamicTableLock* Lock) ASSERT_CAPABILITY(Lock) { (void)Lock; }

NTSTATUS EvKindStart(EvDynamicKind* Kind) {
  NTSTATUS status = ExInitializeLookasideListEx(&Kind->Lookaside, nullptr, nullptr, EvKindPoolType(Kind), 0,
                                                sizeof(EvDynamicFilterSet), EV_TAG_DYNAMIC_FILTER_SET, 0);
  if (!NT_SUCCESS(status)) return status;
  if (Kind->Dpc) {
    Kind->TableLock.SpinLock = {};
  } else {
    FltInitializePushLock(&Kind->TableLock.PushLock);
  }
  EvAssumeUnshared(&Kind->TableLock);  // start is single-threaded
  for (LIST_ENTRY& bucket : Kind->Buckets) InitializeListHead(&bucket);
  WriteRelease(&Kind->Started, 1);
  return STATUS_SUCCESS;
}

void EvKindStop(EvDynamicKind* Kind) {
  if (InterlockedExchange(&Kind->Started, 0) == 0) return;
  if (!Kind->Dpc) FltDeletePushLock(&Kind->TableLock.PushLock);
  ExDeleteLookasideListEx(&Kind->Lookaside);
}

NTSTATUS EvBuildParameterList(EvDynamicKind* Kind, const EvDynamicFilterParameter* Parameters, ULONG Count,
                              EvDynamicParameterList** List) {
  if (Parameters == nullptr) return STATUS_INVALID_PARAMETER;
  // Sized in 64 bits: the entries and every value, without wrapping.
  SIZE_T size = sizeof(EvDynamicParameterList) + sizeof(EvDynamicFilterParameter) * static_cast<SIZE_T>(Count);
  for (ULONG index = 0; index < Count; ++index) {
    if (Parameters[index].Value == nullptr && Parameters[index].Size != 0) return STATUS_INVALID_PARAMETER;
    size += Parameters[index].Size;
  }
  auto* list = static_cast<EvDynamicParameterList*>(ExAllocatePoolWithTag(EvKindPoolType(Kind), size, EV_TAG_DYNAMIC_PARAMETERS));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  list->Count = Count;
  list->Entries = reinterpret_cast<EvDynamicFilterParameter*>(list + 1);
  PUCHAR values = reinterpret_cast<PUCHAR>(list->Entries + Count);
  for (ULONG index = 0; index < Count; ++index) {
    list->Entries[index].Id = Parameters[index].Id;
    list->Entries[index].Size = Parameters[index].Size;
    list->Entries[index].Value = values;
    if (Parameters[index].Size != 0) RtlCopyMemory(values, Parameters[index].Value, Parameters[index].Size);
    values += Parameters[index].Size;
  }
  *List = list;
  return STATUS_SUCCESS;
}

NTSTATUS EvCreateOfKind(EvDynamicKind* Kind, ULONG EventId, const EvDynamicFilterParameter* Parameters, ULONG Count,
                        EvDynamicFilterSet** Set) {
  if (ReadAcquire(&Kind->Started) == 0) return STATUS_FLT_DELETING_OBJECT;
  auto* set = static_cast<EvDynamicFilterSet*>(ExAllocateFromLookasideListEx(&Kind->Lookaside));
  if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  EvAssumeUnshared(&set->Lock);
  RtlZeroMemory(set, sizeof(*set));
  if (!Kind->Dpc) FltInitializePushLock(&set->Lock.PushLock);
  EvInitializeFilterSet(&set->Cached);
  set->EventId = EventId;
  if (Count != 0) {
    NTSTATUS status = EvBuildParameterList(Kind, Parameters, Count, &set->Parameters);
    if (!NT_SUCCESS(status)) {
      if (!Kind->Dpc) FltDeletePushLock(&set->Lock.PushLock);
      ExFreeToLookasideListEx(&Kind->Lookaside, set);
      return status;
    }
  }
  {
    EvTableGuard table(Kind, EvExclusive{});
    InsertHeadList(&Kind->Buckets[EvDynamicBucketOf(EventId)], &set->BucketLink);
  }
  *Set = set;
  return STATUS_SUCCESS;
}

void EvDeleteOfKind(EvDynamicKind* Kind, EvDynamicFilterSet* Set) {
  {
    EvTableGuard table(Kind, EvExclusive{});
    RemoveEntryList(&Set->BucketLink);
  }
  // Out of the table, the set is the deleting caller's alone.
  EvAssumeUnshared(&Set->Lock);
  EvClearFilterSet(&Set->Cached);
  if (Set->Parameters != nullptr) ExFreePoolWithTag(Set->Parameters, EV_TAG_DYNAMIC_PARAMETERS);
  if (!Kind->Dpc) FltDeletePushLock(&Set->Lock.PushLock);
  ExFreeToLookasideListEx(&Kind->Lookaside, Set);
}

// The registry's current tag of the identifier. Its two parts are compared apart: the 32-bit
// replacement count wraps, and a sum of the two would then go back.
struct EvRegistryTag {
  LONG64 Revision;
  ULONG Replacements;
};

#ifndef NDEBUG
void EvNoteCloneRebuilds(ULONG Rebuilds, BOOLEAN Bounded) {
  LONG seen = ReadNoFence(&gEvDynamicCloneCounters.MostRebuilds);
  while (static_cast<LONG>(Rebuilds) > seen) {
    LONG was = InterlockedCompareExchange(&gEvDynamicCloneCounters.MostRebuilds, static_cast<LONG>(Rebuilds), seen);
    if (was == seen) break;
    seen = was;
  }
  if (Bounded) InterlockedIncrement(&gEvDynamicCloneCounters.OwnBuilds);
}
#endif

bool EvTagIsSet(const EvRegistryTag& Tag, const EvDynamicFilterSet* Set) REQUIRES_SHARED(Set->Lock) {
  return Set->Revision == Tag.Revision && Set->ReplacementCount == Tag.Replacements;
}

// Whether a cache built at Tag may replace the set's: not when the set's is newer. Revisions only
// grow (64 bits do not wrap); at one revision, replacement counts that differ cannot be ordered
// once the count may have wrapped, so the newer build is taken to be Tag's. Installing an older
// cache is harmless: a clone copies only a cache whose tag is the registry's, and rebuilds.
bool EvTagMayReplace(const EvRegistryTag& Tag, const EvDynamicFilterSet* Set) REQUIRES_SHARED(Set->Lock) {
  if (Tag.Revision != Set->Revision) return Tag.Revision > Set->Revision;
  return Tag.Replacements != Set->ReplacementCount;
}

EvRegistryTag EvReadRegistryTag(ULONG EventId) {
  EvRegistryTag tag;
  tag.Revision = EvGetGlobalFilterSetRevisionForEventId(EventId);
  tag.Replacements = EvGetFilterReplacementCountForEventId(EventId);
  return tag;
}

// Builds into Fresh the set's filters: the registry's enabled filters of the identifier, taken
// under the registry's lock (so as they were at one instant), narrowed by the set's parameters.
NTSTATUS EvBuildFresh(EvDynamicKind* Kind, EvDynamicFilterSet* Set, EvFilterSet* Fresh) {
  NTSTATUS status = EvCollectFiltersByEventId(Set->EventId, Kind->Dpc, Fresh, nullptr);
  if (!NT_SUCCESS(status)) {
    EvClearFilterSet(Fresh);
    return status;
  }
  if (Set->Parameters != nullptr) {
    for (ULONG index = 0; index < Set->Parameters->Count; ++index) {
      const EvDynamicFilterParameter& parameter = Set->Parameters->Entries[index];
      if (Kind->Dpc) {
        EvFilterSetUsingParameterAtDpcLevel(Fresh, parameter.Id, parameter.Value, parameter.Size);
      } else {
        EvFilterSetUsingParameter(Fresh, parameter.Id, parameter.Value, parameter.Size);
      }
    }
  }
  return STATUS_SUCCESS;
}

// Installs Fresh, built after Tag was read, as the set's cache unless the cache there is newer;
// Fresh is emptied either way.
void EvInstallFresh(EvDynamicKind* Kind, EvDynamicFilterSet* Set, EvRegistryTag Tag, EvFilterSet* Fresh) {
  EvFilterSet stale;
  EvInitializeFilterSet(&stale);
  {
    EvSetGuard guard(Kind, Set, EvExclusive{});
    if (EvTagMayReplace(Tag, Set)) {
      // A filter that left the registry while this cache was built may still be in it; its
      // removal from the dynamic sets could not see it yet, so it is dropped here.
      PLIST_ENTRY entry = Fresh->Head.Flink;
      while (entry != &Fresh->Head) {
        EvFilterRef* ref = EvFilterRefFromLink(entry);
        entry = entry->Flink;
        if ((EvReadFlagsFilter(ref->Filter) & EvFilterEnabled) == 0) EvRemoveFromFilterSet(ref);
      }
      EvMoveAppendFilterSet(&Set->Cached, &stale);
      EvMoveAppendFilterSet(Fresh, &Set->Cached);
      Set->Revision = Tag.Revision;
      Set->ReplacementCount = Tag.Replacements;
    }
  }
  EvClearFilterSet(&stale);
  EvClearFilterSet(Fresh);
}

// Copies Source into Target (cleared first); with ByProcess, only the filters whose process lists
// accept ProcessId, marked as tested.
NTSTATUS EvCopyOut(EvFilterSet* Source, EvFilterSet* Target, BOOLEAN ByProcess, ULONG ProcessId) {
  if (!ByProcess) return EvCloneFilterSet(Source, Target);
  EvClearFilterSet(Target);
  for (PLIST_ENTRY entry = Source->Head.Flink; entry != &Source->Head; entry = entry->Flink) {
    EvFilter* filter = EvFilterRefFromLink(entry)->Filter;
    if (!EvCheckProcessListsFilter(filter, ProcessId)) continue;
    NTSTATUS status = EvAddToFilterSetWithFlags(Target, filter, EvFilterRefProcessListsDone);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Copies the cache into Target once it matches the registry's current tag, rebuilding it while
// it does not. Filters of the identifier that keep changing could make every rebuild stale before
// it is compared, so after EV_DYNAMIC_CLONE_REBUILDS rebuilds the clone copies the set it builds
// next for itself: the filters enabled at the instant that build took them from the registry
// (after the clone began), and the revision read before it, which is never newer than that set.
NTSTATUS EvCloneOfKind(EvDynamicKind* Kind, EvDynamicFilterSet* Set, EvFilterSet* Target, BOOLEAN ByProcess,
                       ULONG ProcessId, LONG64* Revision) {
  for (ULONG rebuilds = 0;; rebuilds++) {
    EvRegistryTag tag = EvReadRegistryTag(Set->EventId);
    {
      EvSetGuard guard(Kind, Set, EvShared{});
      if (EvTagIsSet(tag, Set)) {
        NTSTATUS status = EvCopyOut(&Set->Cached, Target, ByProcess, ProcessId);
        if (Revision != nullptr) *Revision = tag.Revision;
#ifndef NDEBUG
        EvNoteCloneRebuilds(rebuilds, FALSE);
#endif
        return status;
      }
    }
    EvFilterSet fresh;
    EvInitializeFilterSet(&fresh);
    NTSTATUS status = EvBuildFresh(Kind, Set, &fresh);
    if (!NT_SUCCESS(status)) {
      EvClearFilterSet(Target);
      return status;
    }
    if (rebuilds == EV_DYNAMIC_CLONE_REBUILDS) {
      status = EvCopyOut(&fresh, Target, ByProcess, ProcessId);
      if (Revision != nullptr) *Revision = tag.Revision;
      EvInstallFresh(Kind, Set, tag, &fresh);
#ifndef NDEBUG
      EvNoteCloneRebuilds(rebuilds + 1, TRUE);
#endif
      return status;
    }
    EvInstallFresh(Kind, Set, tag, &fresh);
  }
}

void EvRemoveFromKind(EvDynamicKind* Kind, EvFilter* Filter) {
  if (ReadAcquire(&Kind->Started) == 0) return;
  ULONG eventId = Filter->EventId;
  EvTableGuard table(Kind, EvShared{});
  LIST_ENTRY* bucket = &Kind->Buckets[EvDynamicBucketOf(eventId)];
  for (PLIST_ENTRY link = bucket->Flink; link != bucket; link = link->Flink) {
    EvDynamicFilterSet* set = CONTAINING_RECORD(link, EvDynamicFilterSet, BucketLink);
    if (set->EventId != eventId) continue;
    EvSetGuard guard(Kind, set, EvExclusive{});
    for (PLIST_ENTRY entry = set->Cached.Head.Flink; entry != &set->Cached.Head; entry = entry->Flink) {
      EvFilterRef* ref = EvFilterRefFromLink(entry);
      if (ref->Filter != Filter) continue;
      EvRemoveFromFilterSet(ref);
      break;
    }
  }
}

}  // namespace

NTSTATUS EvDynamicFilterSetModuleStart() {
  PAGED_CODE();
  NTSTATUS status = EvKindStart(&gPassiveKind);
  if (!NT_SUCCESS(status)) return status;
  status = EvKindStart(&gDpcKind);
  if (!NT_SUCCESS(status)) EvKindStop(&gPassiveKind);
  return status;
}

void EvDynamicFilterSetModuleStop() {
  PAGED_CODE();
  EvKindStop(&gDpcKind);
  EvKindStop(&gPassiveKind);
}

void EvRemoveFilterDynamicFilterSets(EvFilter* Filter, BOOLEAN Dpc) {
  EvRemoveFromKind(Dpc ? &gDpcKind : &gPassiveKind, Filter);
}

OX_API NTSTATUS EvCreateDynamicFilterSet(ULONG EventId, const EvDynamicFilterParameter* Parameters, ULONG Count,
                                         EvDynamicFilterSet** Set) {
  PAGED_CODE();
  return EvCreateOfKind(&gPassiveKind, EventId, Parameters, Count, Set);
}

OX_API NTSTATUS EvCreateDynamicDpcFilterSet(ULONG EventId, const EvDynamicFilterParameter* Parameters, ULONG Count,
                                            EvDynamicFilterSet** Set) {
  return EvCreateOfKind(&gDpcKind, EventId, Parameters, Count, Set);
}

OX_API void EvDeleteDynamicFilterSet(EvDynamicFilterSet* Set) {
  PAGED_CODE();
  EvDeleteOfKind(&gPassiveKind, Set);
}

OX_API void EvDeleteDynamicDpcFilterSet(EvDynamicFilterSet* Set) { EvDeleteOfKind(&gDpcKind, Set); }

OX_API NTSTATUS EvCloneWithRevisionDynamicFilterSet(EvDynamicFilterSet* Set, EvFilterSet* Target, LONG64* Revision) {
  PAGED_CODE();
  return EvCloneOfKind(&gPassiveKind, Set, Target, FALSE, 0, Revision);
}

OX_API NTSTATUS EvCloneWithRevisionDynamicDpcFilterSet(EvDynamicFilterSet* Set, EvFilterSet* Target, LONG64* Revision) {
  return EvCloneOfKind(&gDpcKind, Set, Target, FALSE, 0, Revision);
}

OX_API NTSTATUS EvCloneDynamicFilterSet(EvDynamicFilterSet* Set, EvFilterSet* Target) {
  return EvCloneWithRevisionDynamicFilterSet(Set, Target, nullptr);
}

OX_API NTSTATUS EvCloneDynamicDpcFilterSet(EvDynamicFilterSet* Set, EvFilterSet* Target) {
  return EvCloneWithRevisionDynamicDpcFilterSet(Set, Target, nullptr);
}

OX_API NTSTATUS EvCloneAndFilterByProcessIdDynamicFilterSet(EvDynamicFilterSet* Set, ULONG ProcessId,
                                                            EvFilterSet* Target) {
  PAGED_CODE();
  return EvCloneOfKind(&gPassiveKind, Set, Target, TRUE, ProcessId, nullptr);
}
