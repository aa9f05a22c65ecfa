// Dynamic filter sets inside the library: what the registry calls when a filter leaves it.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_filter.h"

struct EvDynamicParameterList {
  ULONG Count;
  EvDynamicFilterParameter* Entries;  // Count entries, then the values' bytes back to back
};

struct _EvDynamicFilterSet {
  LIST_ENTRY BucketLink;      // in its kind's table
  union CAPABILITY("dynamic set lock") EvDynamicSetLock {
    EX_PUSH_LOCK PushLock;    // passive kind
    EX_SPIN_LOCK SpinLock;    // DISPATCH_LEVEL kind
  } Lock;                     // guards Cached, Revision and ReplacementCount
  EvFilterSet Cached GUARDED_BY(Lock);
  ULONG EventId;              // fixed at creation
  ULONG ReplacementCount GUARDED_BY(Lock);  // the registry's replacement count the cache was built at
  LONG64 Revision GUARDED_BY(Lock);  // the registry's revision the cache was built at; 0 at creation
  EvDynamicParameterList* Parameters;  // fixed at creation
};
static_assert(sizeof(_EvDynamicFilterSet) == 64);

#ifndef NDEBUG
// Debug builds count how clones went, so that tests can check the bound on their rebuilds.
struct EvDynamicCloneCounters {
  volatile LONG MostRebuilds;  // the most rebuilds one clone made
  volatile LONG OwnBuilds;     // clones that copied a set built for them alone
};
extern EvDynamicCloneCounters gEvDynamicCloneCounters;
#endif

// Removes the filter from every dynamic filter set of its identifier of one kind: the passive
// kind (Dpc FALSE, below DISPATCH_LEVEL, under the registry's push lock) or the DISPATCH_LEVEL
// kind (under the registry's spin lock). Takes the kind's table lock shared and each set's lock
// exclusive.
void EvRemoveFilterDynamicFilterSets(_In_ EvFilter* Filter, BOOLEAN Dpc);
