// Reading the event parameter block inside the library: the parameter lookup that predicates use
// and the completion of the block's origin ids.
#pragma once

#include "ev_event.h"

// Finds the first of the block's ParameterCount entries whose id is Id. On success stores the
// entry's data and size and returns TRUE; otherwise returns FALSE and stores null and 0. Reads
// the block as it stands (its sizes are trusted); no locks, any IRQL at which it is readable.
BOOLEAN EvLookupEventParam(_In_ const EvEventParams* Block, ULONG Id, _Outptr_result_maybenull_ PUCHAR* Data,
                           _Out_ PULONG Size);

// The kernel's answers about the calling thread that completing the origin needs. Event
// processing binds them to the kernel's thread and process queries; tests play them.
struct EvOriginQueries {
  ULONG (*CurrentThreadId)();
  ULONG (*CurrentProcessId)();
  // The id of the process of the thread with this id, or 0 when the kernel does not know it.
  ULONG (*ProcessIdOfThread)(ULONG ThreadId);
};

// Completes the block's thread and process ids: when both are 0 they become the calling thread's
// and process's; then, when the process id is still 0 and the thread id is neither 0 nor
// EV_EVENT_ID_NONE, the process id becomes that thread's process id (0 when unknown). Writes only
// those two fields.
void EvFillEventOrigin(_Inout_ EvEventParams* Block, _In_ const EvOriginQueries* Queries);
