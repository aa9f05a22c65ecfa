// Deferred deletion: internals shared with the module's tests. Module start and stop are declared
// in frame/modules.h.
#pragma once

#include <oxkrnl/kernel.h>

// The head of the deferred-deletion list: 0 when empty with no drain, 1 while a drain runs and
// nothing new has arrived, otherwise the newest waiting object. Any IRQL.
ULONG_PTR EvDeferredDeleteListHead();

// Adds Count references at once; the caller holds one. Any IRQL up to DISPATCH_LEVEL.
void OxReferenceObjectBy(_In_ PVOID Object, ULONG Count);
// Drops Count references at once that are not the last: the caller holds another one (a drop to
// zero stops the system). Any IRQL up to DISPATCH_LEVEL.
void OxDereferenceObjectBy(_In_ PVOID Object, ULONG Count);
