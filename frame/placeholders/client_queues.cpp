// Placeholder for a module not written yet: starts and stops with nothing to do.
#include "frame/modules.h"

NTSTATUS EvClientQueueModuleStart() { return STATUS_SUCCESS; }
void EvClientQueueModuleStop() {}
