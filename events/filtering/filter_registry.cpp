// The global filter registry: every enabled filter on one priority-sorted chain per bucket of its
// event identifier, in the passive index, and filters usable at DISPATCH_LEVEL also in the
// DISPATCH_LEVEL index.
//
// Locks: the push lock guards the passive chains, the spin lock (shared and exclusive) the
// DISPATCH_LEVEL chains. Readers take one of them shared; every change takes the push lock
// exclusive and, when a DISPATCH_LEVEL filter is involved, the spin lock exclusive inside it.
// Revisions, replacement counts and per-facility counts are changed atomically under the push
// lock and read without a lock.
#include "events/filtering/filter_registry.h"

#include "events/filtering/dynamic_filter_set.h"
#include "events/filtering/filter.h"
#include "events/filtering/filter_credit.h"
#include "events/filtering/filter_passage.h"
#include "events/filtering/filter_set.h"
#include "events/filtering/predicate.h"
#include "frame/interlocked.h"
#include "frame/locks.h"
#include "frame/modules.h"
#include "tmng.h"

#define EV_REGISTRY_BUCKETS 2048UL
#define EV_FACILITIES 128UL
// Timing key of event filtering: the kind in the byte above the identifier.
#define EV_TIMING_KIND_FILTERING (8ULL << 32)

namespace {

struct EvFilterRegistry {
  OxLevelLock Locks;  // the push lock guards the chains, the spin lock also the DPC chains
  alignas(64) volatile LONG Started;
  EvFilter* Chains[EV_REGISTRY_BUCKETS] GUARDED_BY(Locks);
  EvFilter* DpcChains[EV_REGISTRY_BUCKETS] GUARDED_BY(Locks);
  volatile LONG64 Revisions[EV_REGISTRY_BUCKETS];
  volatile LONG Replacements[EV_REGISTRY_BUCKETS];
  volatile LONG FacilityFilters[EV_FACILITIES];
};

EvFilterRegistry gRegistry;

ULONG EvBucketOfEventId(ULONG EventId) {
  ULONG h = EventId * 0x9E370001UL;
  return (((h >> 16) | (h & 0xFFFF00FFUL)) >> 8) & (EV_REGISTRY_BUCKETS - 1);
}

BOOLEAN EvRegistryStarted() { return static_cast<BOOLEAN>(ReadAcquire(&gRegistry.Started) != 0); }

EvFilter** EvNextLink(EvFilter* Filter, BOOLEAN Dpc) { return Dpc ? &Filter->DpcRegistryNext : &Filter->RegistryNext; }

// Inserts after every filter of priority greater than or equal to the filter's.
void EvInsertChain(EvFilter** Head, EvFilter* Filter, BOOLEAN Dpc) {
  EvFilter** link = Head;
  while (*link != nullptr && (*link)->Priority >= Filter->Priority) link = EvNextLink(*link, Dpc);
  *EvNextLink(Filter, Dpc) = *link;
  *link = Filter;
}

void EvRemoveChain(EvFilter** Head, EvFilter* Filter, BOOLEAN Dpc) {
  EvFilter** link = Head;
  while (*link != Filter) {
    if (*link == nullptr) __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    link = EvNextLink(*link, Dpc);
  }
  *link = *EvNextLink(Filter, Dpc);
  *EvNextLink(Filter, Dpc) = nullptr;
}

// Link and unlink, under the push lock exclusive and, for a DISPATCH_LEVEL filter, the spin lock
// exclusive. Unlink leaves the registry's reference to the caller, who drops it once the filter
// also left the dynamic filter sets.
BOOLEAN EvLinkFilter(EvFilter* Filter) {
  ULONG flags = EvSetFlagsFilter(Filter, EvFilterEnabled);
  if ((flags & EvFilterEnabled) != 0) return FALSE;
  EvReferenceObject(Filter);
  ULONG bucket = EvBucketOfEventId(Filter->EventId);
  if ((flags & EvFilterDispatchLevel) != 0) EvInsertChain(&gRegistry.DpcChains[bucket], Filter, TRUE);
  EvInsertChain(&gRegistry.Chains[bucket], Filter, FALSE);
  EvStartCredits(Filter);
  InterlockedIncrement(&gRegistry.FacilityFilters[EvGetFacilityOfEventId(Filter->EventId)]);
  InterlockedIncrement64(&gRegistry.Revisions[bucket]);
  return TRUE;
}

BOOLEAN EvUnlinkFilter(EvFilter* Filter) {
  ULONG flags = EvClearFlagsFilter(Filter, EvFilterEnabled);
  if ((flags & EvFilterEnabled) == 0) return FALSE;
  ULONG bucket = EvBucketOfEventId(Filter->EventId);
  if ((flags & EvFilterDispatchLevel) != 0) EvRemoveChain(&gRegistry.DpcChains[bucket], Filter, TRUE);
  EvRemoveChain(&gRegistry.Chains[bucket], Filter, FALSE);
  EvStopCredits(Filter);
  InterlockedDecrement(&gRegistry.FacilityFilters[EvGetFacilityOfEventId(Filter->EventId)]);
  InterlockedIncrement64(&gRegistry.Revisions[bucket]);
  return TRUE;
}

BOOLEAN EvIsDispatchLevelFilter(EvFilter* Filter) {
  return static_cast<BOOLEAN>((EvReadFlagsFilter(Filter) & EvFilterDispatchLevel) != 0);
}

// Calls Visit for each filter of the identifier on its chain, in order, until Visit answers FALSE.
// The caller holds the chain's lock shared.
template <typename Visit>
void EvWalkChain(EvFilter* Head, ULONG EventId, BOOLEAN Dpc, Visit&& visit) {
  for (EvFilter* filter = Head; filter != nullptr; filter = *EvNextLink(filter, Dpc)) {
    if (filter->EventId == EventId && !visit(filter)) return;
  }
}

template <typename Visit>
void EvWalkPassive(ULONG EventId, Visit&& visit) {
  if (!EvRegistryStarted()) return;
  OxLevelGuard guard(&gRegistry.Locks, OxLevelRead::kPushLock);
  EvWalkChain(gRegistry.Chains[EvBucketOfEventId(EventId)], EventId, FALSE, visit);
}

template <typename Visit>
void EvWalkDpc(ULONG EventId, Visit&& visit) {
  if (!EvRegistryStarted()) return;
  OxLevelGuard guard(&gRegistry.Locks, OxLevelRead::kSpinLock);
  EvWalkChain(gRegistry.DpcChains[EvBucketOfEventId(EventId)], EventId, TRUE, visit);
}

// A measurement's start value, or 0 while measuring is off.
ULONG64 EvStartTiming() {
  if (ReadUCharAcquire(&gTmngControl.Enabled) != 1) return 0;
  TmngClockRoutine* clock = OxReadPointerAcquire(&gTmngControl.ClockRoutine);
  return clock != nullptr ? clock() : 0;
}

// Records the filtering of the event under its identifier, whose phase bit is cleared for phases 3
// and 4.
void EvFinishTiming(const EvEventParams* Event, ULONG64 Start) {
  if (Start == 0) return;
  ULONG eventId = EvGetEventId(Event);
  if (Event->Phase == 3 || Event->Phase == 4) eventId &= ~1UL;
  TmngFinishLog(EV_TIMING_KIND_FILTERING | eventId, &Start);
}

BOOLEAN EvFilterEventWithSetAt(const EvEventParams* Event, EvFilterSet* Set, BOOLEAN AtDpcLevel) {
  ULONG64 start = EvStartTiming();
  ULONG eventId = EvGetEventId(Event);
  PLIST_ENTRY entry = Set->Head.Flink;
  while (entry != &Set->Head) {
    EvFilterRef* ref = EvFilterRefFromLink(entry);
    entry = entry->Flink;
    BOOLEAN listsDone = static_cast<BOOLEAN>((ref->Flags & EvFilterRefProcessListsDone) != 0);
    if (ref->Filter->EventId != eventId || !EvCheckFilter(ref->Filter, Event, listsDone, AtDpcLevel)) {
      EvRemoveFromFilterSet(ref);
    }
  }
  EvFinishTiming(Event, start);
  return static_cast<BOOLEAN>(!IsListEmpty(&Set->Head));
}

BOOLEAN EvSetHasDispatchLevelFilter(EvFilterSet* Set) {
  if (Set == nullptr) return FALSE;
  for (PLIST_ENTRY entry = Set->Head.Flink; entry != &Set->Head; entry = entry->Flink) {
    if (EvIsDispatchLevelFilter(EvFilterRefFromLink(entry)->Filter)) return TRUE;
  }
  return FALSE;
}

// Applies Change to the filters of the set whose DISPATCH_LEVEL flag equals Dpc.
template <typename Change>
void EvForEachOfKind(EvFilterSet* Set, BOOLEAN Dpc, Change&& change) {
  if (Set == nullptr) return;
  for (PLIST_ENTRY entry = Set->Head.Flink; entry != &Set->Head; entry = entry->Flink) {
    EvFilter* filter = EvFilterRefFromLink(entry)->Filter;
    if (EvIsDispatchLevelFilter(filter) == Dpc) change(filter);
  }
}

}  // namespace

NTSTATUS EvFilterRegistryModuleStart() {
  PAGED_CODE();
  OxInitializeLevelLock(&gRegistry.Locks);
  OxAssumeUnshared(&gRegistry.Locks);
  for (ULONG bucket = 0; bucket < EV_REGISTRY_BUCKETS; ++bucket) {
    gRegistry.Chains[bucket] = nullptr;
    gRegistry.DpcChains[bucket] = nullptr;
    gRegistry.Revisions[bucket] = 0;
    gRegistry.Replacements[bucket] = 0;
  }
  for (ULONG facility = 0; facility < EV_FACILITIES; ++facility) gRegistry.FacilityFilters[facility] = 0;
  WriteRelease(&gRegistry.Started, 1);
  return STATUS_SUCCESS;
}

void EvFilterRegistryModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gRegistry.Started, 0) == 0) return;
  OxDeleteLevelLock(&gRegistry.Locks);
}

ULONG EvGetFilterReplacementCountForEventId(ULONG EventId) {
  return static_cast<ULONG>(ReadAcquire(&gRegistry.Replacements[EvBucketOfEventId(EventId)]));
}

// Adds an element for a filter found under the chain lock: borrowed from the hold's passage, or
// with a reference.
NTSTATUS EvAddFound(EvFilterSet* Set, EvFilter* Filter, EvPassageHold* Hold) {
  if (Hold == nullptr) return EvAddToFilterSetByCredit(Set, Filter, 0);
  EvHoldPassage(Hold);
  return EvAddToFilterSetWithFlags(Set, Filter, EvFilterRefBorrowed);
}

NTSTATUS EvCollectFiltersByEventId(ULONG EventId, BOOLEAN Dpc, EvFilterSet* Set, EvPassageHold* Hold) {
  NTSTATUS status = STATUS_SUCCESS;
  auto add = [Set, Hold, &status](EvFilter* filter) {
    if (!NT_SUCCESS(EvAddFound(Set, filter, Hold))) status = STATUS_INSUFFICIENT_RESOURCES;
    return true;
  };
  if (Dpc) {
    EvWalkDpc(EventId, add);
  } else {
    EvWalkPassive(EventId, add);
  }
  return status;
}

OX_API LONG64 EvGetGlobalFilterSetRevisionForEventId(ULONG EventId) {
  return ReadAcquire64(&gRegistry.Revisions[EvBucketOfEventId(EventId)]);
}

OX_API BOOLEAN EvCheckForEventId(ULONG EventId) {
  BOOLEAN found = FALSE;
  EvWalkPassive(EventId, [&found](EvFilter*) {
    found = TRUE;
    return false;
  });
  return found;
}

OX_API BOOLEAN EvCheckForEventIdAtDpcLevel(ULONG EventId) {
  BOOLEAN found = FALSE;
  EvWalkDpc(EventId, [&found](EvFilter*) {
    found = TRUE;
    return false;
  });
  return found;
}

OX_API BOOLEAN EvCheckForFacility(ULONG Facility) {
  // A count per facility, kept with every link and unlink, answers for all buckets at once.
  // Identifiers carry seven bits of facility: a larger one is never enabled.
  if (Facility >= EV_FACILITIES) return FALSE;
  return static_cast<BOOLEAN>(ReadAcquire(&gRegistry.FacilityFilters[Facility]) > 0);
}

OX_API void EvFilterByEventId(ULONG EventId, EvFilterSet* Set) {
  EvWalkPassive(EventId, [Set](EvFilter* filter) {
    EvAddToFilterSetByCredit(Set, filter, 0);
    return true;
  });
}

OX_API void EvFilterByEventIdAtDpcLevel(ULONG EventId, EvFilterSet* Set) {
  EvWalkDpc(EventId, [Set](EvFilter* filter) {
    EvAddToFilterSetByCredit(Set, filter, 0);
    return true;
  });
}

OX_API void EvFilterByEventIdAndProcessId(ULONG EventId, ULONG ProcessId, EvFilterSet* Set) {
  EvWalkPassive(EventId, [Set, ProcessId](EvFilter* filter) {
    if (EvCheckProcessListsFilter(filter, ProcessId))
      EvAddToFilterSetByCredit(Set, filter, EvFilterRefProcessListsDone);
    return true;
  });
}

NTSTATUS EvCollectFilteredEvent(const EvEventParams* Event, BOOLEAN Dpc, EvFilterSet* Set, EvPassageHold* Hold) {
  ULONG64 start = EvStartTiming();
  NTSTATUS status = STATUS_SUCCESS;
  auto add = [Event, Set, Dpc, Hold, &status](EvFilter* filter) {
    if (EvCheckFilter(filter, Event, FALSE, Dpc) && !NT_SUCCESS(EvAddFound(Set, filter, Hold)))
      status = STATUS_INSUFFICIENT_RESOURCES;
    return true;
  };
  if (Dpc) {
    EvWalkDpc(EvGetEventId(Event), add);
  } else {
    EvWalkPassive(EvGetEventId(Event), add);
  }
  EvFinishTiming(Event, start);
  return status;
}

OX_API void EvFilterEvent(const EvEventParams* Event, EvFilterSet* Set) {
  EvCollectFilteredEvent(Event, FALSE, Set, nullptr);
}

OX_API void EvFilterEventAtDpcLevel(const EvEventParams* Event, EvFilterSet* Set) {
  EvCollectFilteredEvent(Event, TRUE, Set, nullptr);
}

OX_API BOOLEAN EvFilterEventWithSet(const EvEventParams* Event, EvFilterSet* Set) {
  return EvFilterEventWithSetAt(Event, Set, FALSE);
}

OX_API BOOLEAN EvFilterEventWithSetAtDpcLevel(const EvEventParams* Event, EvFilterSet* Set) {
  return EvFilterEventWithSetAt(Event, Set, TRUE);
}

OX_API void EvEnableFilter(EvFilter* Filter) {
  if (!EvRegistryStarted()) return;
  OxLevelGuard guard(&gRegistry.Locks, EvIsDispatchLevelFilter(Filter) ? OxLevelWrite::kBoth : OxLevelWrite::kPushLock);
  EvLinkFilter(Filter);
}

OX_API void EvDisableFilter(EvFilter* Filter) {
  if (!EvRegistryStarted()) return;
  BOOLEAN dpc = EvIsDispatchLevelFilter(Filter);
  BOOLEAN unlinked;
  {
    OxLevelGuard guard(&gRegistry.Locks, dpc ? OxLevelWrite::kBoth : OxLevelWrite::kPushLock);
    unlinked = EvUnlinkFilter(Filter);
    if (dpc && unlinked) EvRemoveFilterDynamicFilterSets(Filter, TRUE);
    guard.DropSpinLock();
    if (unlinked) EvRemoveFilterDynamicFilterSets(Filter, FALSE);
  }
  if (unlinked) EvDereferenceObjectDeferDelete(Filter);
}

OX_API void EvEnableDisableFilterSet(EvFilterSet* Enable, EvFilterSet* Disable) {
  if (!EvRegistryStarted()) return;
  // The sets are walked in place, so nothing is allocated and nothing can fail. A filter in both
  // sets is disabled first and enabled again, so it ends enabled.
  BOOLEAN dpc = static_cast<BOOLEAN>(EvSetHasDispatchLevelFilter(Enable) || EvSetHasDispatchLevelFilter(Disable));
  OxLevelGuard guard(&gRegistry.Locks, OxLevelWrite::kPushLock);
  EvForEachOfKind(Disable, FALSE, [](EvFilter* filter) {
    if (!EvUnlinkFilter(filter)) return;
    EvRemoveFilterDynamicFilterSets(filter, FALSE);
    EvDereferenceObjectDeferDelete(filter);
  });
  EvForEachOfKind(Enable, FALSE, [](EvFilter* filter) { EvLinkFilter(filter); });

  if (dpc) {
    guard.TakeSpinLock();
    EvForEachOfKind(Disable, TRUE, [](EvFilter* filter) {
      if (!EvUnlinkFilter(filter)) return;
      EvRemoveFilterDynamicFilterSets(filter, TRUE);
      // The set's own element keeps the filter alive for the passive sets below.
      EvDereferenceObjectDeferDelete(filter);
    });
    EvForEachOfKind(Enable, TRUE, [](EvFilter* filter) { EvLinkFilter(filter); });
    guard.DropSpinLock();
    // DISPATCH_LEVEL filters are in the passive dynamic sets too; those take a push lock, so they
    // are left here, after the spin lock.
    EvForEachOfKind(Disable, TRUE, [](EvFilter* filter) { EvRemoveFilterDynamicFilterSets(filter, FALSE); });
  }
}

OX_API NTSTATUS EvReplaceFilter(EvFilter* Old, EvFilter* New) {
  // Replacing a filter by itself, or across identifiers (the new one would sit in the old one's
  // bucket), would break the chains.
  if (Old == New || Old->EventId != New->EventId) return STATUS_INVALID_PARAMETER;
  if (!EvRegistryStarted()) return STATUS_SUCCESS;
  BOOLEAN oldDpc = EvIsDispatchLevelFilter(Old);
  BOOLEAN newDpc = EvIsDispatchLevelFilter(New);
  ULONG bucket = EvBucketOfEventId(Old->EventId);

  BOOLEAN replaced;
  {
    OxLevelGuard guard(&gRegistry.Locks, oldDpc || newDpc ? OxLevelWrite::kBoth : OxLevelWrite::kPushLock);
    if ((EvReadFlagsFilter(New) & EvFilterEnabled) != 0) return STATUS_INVALID_PARAMETER;
    replaced = static_cast<BOOLEAN>((EvReadFlagsFilter(Old) & EvFilterEnabled) != 0);
    if (replaced) {
      EvSetFlagsFilter(New, EvFilterEnabled);
      EvClearFlagsFilter(Old, EvFilterEnabled);
      EvReferenceObject(New);
      if (oldDpc) {
        EvRemoveChain(&gRegistry.DpcChains[bucket], Old, TRUE);
        EvRemoveFilterDynamicFilterSets(Old, TRUE);
      }
      if (newDpc) EvInsertChain(&gRegistry.DpcChains[bucket], New, TRUE);
      EvRemoveChain(&gRegistry.Chains[bucket], Old, FALSE);
      EvInsertChain(&gRegistry.Chains[bucket], New, FALSE);
      EvStopCredits(Old);
      EvStartCredits(New);
      // The revision stays; the dynamic filter sets see the replacement through this count and
      // take the new filter in at their next copy.
      InterlockedIncrement(&gRegistry.Replacements[bucket]);
    }
    guard.DropSpinLock();
    if (replaced) EvRemoveFilterDynamicFilterSets(Old, FALSE);
  }
  if (replaced) EvDereferenceObjectDeferDelete(Old);
  return STATUS_SUCCESS;
}

void EvGetLocksFilterRegistry(PEX_PUSH_LOCK* Lock, PEX_SPIN_LOCK* DpcLock) {
  *Lock = &gRegistry.Locks.PushLock;
  *DpcLock = &gRegistry.Locks.SpinLock;
}
