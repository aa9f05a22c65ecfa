// Dynamic filter sets inside the library: what the registry calls when a filter leaves it.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_filter.h"

// Removes the filter from every dynamic filter set of its identifier of one kind: the passive
// kind (Dpc FALSE, below DISPATCH_LEVEL, under the registry's push lock) or the DISPATCH_LEVEL
// kind (under the registry's spin lock). Takes the kind's table lock shared and each set's lock
// exclusive.
void EvRemoveFilterDynamicFilterSets(_In_ EvFilter* Filter, BOOLEAN Dpc);
