// Label sets: immutable, reference-counted lists of GUID labels that drivers attach to their own
// objects and test with one call.
//
// A set never changes after creation, so LbsCheckLabelSet needs no lock; a set lives as long as
// its references and is released with EvDereferenceObject (ev_object.h), whose last reference
// frees it. An adjusted copy is made as a new set from plain arrays.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_object.h"
#include "oxapi.h"

// The object, one non-paged block (tag "oxlb") of (Count + 2) x 16 bytes: the header and the count
// fill the first two slots, the labels follow. Other drivers may read it; the layout is fixed.
typedef struct _LbsLabelSet {
  EvObjectHeader Header;  // magic EV_MAGIC_LABEL_SET, one reference at creation
  ULONG Count;
  ULONG Reserved;
  GUID Labels[1];  // Count labels
} LbsLabelSet;
static_assert(offsetof(LbsLabelSet, Count) == 24);
static_assert(offsetof(LbsLabelSet, Labels) == 32);

// The largest block a set may take: sizes are computed in 64 bits and a set whose block would pass
// 4 GiB (or a count whose size wraps) is refused with STATUS_INSUFFICIENT_RESOURCES.
#define LBS_MAXIMUM_BLOCK_SIZE 0xFFFFFFFFULL

// A new set holding Count labels copied in the given order, duplicates included (Labels may be
// null when Count is 0). STATUS_SUCCESS with one reference for the caller in *LabelSet;
// STATUS_INSUFFICIENT_RESOURCES (no block, or a block that cannot be had), *LabelSet unwritten.
// Any IRQL up to DISPATCH_LEVEL; takes no lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS LbsCreateLabelSet(_In_reads_(Count) const GUID* Labels, ULONG Count, _Outptr_ LbsLabelSet** LabelSet);

// A new set holding every base label that does not occur in Remove (in base order), then every
// added label that does not occur in Base (in the order given). The remove list applies to base
// labels only; labels compare as whole 16-byte GUIDs. Results, reference and IRQL as
// LbsCreateLabelSet; the block is sized for BaseCount + AddCount labels.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS LbsCreateAdjustedLabelSet(_In_reads_(BaseCount) const GUID* Base, ULONG BaseCount,
                                          _In_reads_(AddCount) const GUID* Add, ULONG AddCount,
                                          _In_reads_(RemoveCount) const GUID* Remove, ULONG RemoveCount,
                                          _Outptr_ LbsLabelSet** LabelSet);

// TRUE if the set holds Label; an empty set answers FALSE. The caller holds a reference on the set.
// Any IRQL up to DISPATCH_LEVEL; takes no lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API BOOLEAN LbsCheckLabelSet(_In_ LbsLabelSet* LabelSet, _In_ const GUID* Label);
