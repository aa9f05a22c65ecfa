// Placeholder for the work queue module until it is written: no item can be allocated, so
// callers take their no-worker paths.
#include "frame/modules.h"
#include "wq.h"

NTSTATUS WqModuleStart() { return STATUS_SUCCESS; }
void WqModuleStop() {}
OX_API WqWorkItem* WqAllocateWorkItem(void) { return nullptr; }
OX_API void WqFreeWorkItem(WqWorkItem*) {}
OX_API NTSTATUS WqQueueWorkItem(WqWorkItem*, WqControlHandle, WqWorkRoutine*, WqQueueType, PVOID) {
  return STATUS_FLT_DELETING_OBJECT;
}
OX_API NTSTATUS WqCreateControlHandle(WqControlHandle*) { return STATUS_INSUFFICIENT_RESOURCES; }
OX_API void WqDestroyControlHandle(WqControlHandle) {}
