// Filter sets inside the library: element helpers shared by the registry and the dynamic sets.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_filter.h"

#define EV_TAG_FILTER_REF OX_TAG("oxfr")

// An element flag the library keeps to itself: the element holds no reference, its filter is
// held by the passage (filter_passage.h) of the call that owns the set. Such sets never leave that
// call.
#define EvFilterRefBorrowed 0x80000000UL

inline EvFilterRef* EvFilterRefFromLink(PLIST_ENTRY Link) { return CONTAINING_RECORD(Link, EvFilterRef, Link); }

// Appends an element for Filter with Flags; STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS EvAddToFilterSetWithFlags(_Inout_ EvFilterSet* Set, _In_ EvFilter* Filter, ULONG Flags);
// The same for a filter found in the registry, under one of its locks: the element's reference
// comes from the filter's reference credits (filter_credit.h).
NTSTATUS EvAddToFilterSetByCredit(_Inout_ EvFilterSet* Set, _In_ EvFilter* Filter, ULONG Flags);
// Unlinks the element and releases it.
void EvRemoveFromFilterSet(_Inout_ EvFilterRef* Ref);
