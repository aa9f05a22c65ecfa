// Placeholder for a module not written yet: starts and stops with nothing to do.
#include "frame/modules.h"

NTSTATUS EvQueuedIndicationModuleStart() { return STATUS_SUCCESS; }
void EvQueuedIndicationModuleStop() {}
