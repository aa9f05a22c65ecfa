// Placeholder for a module not written yet: starts and stops with nothing to do.
#include "frame/modules.h"

NTSTATUS EvFilterModuleStart() { return STATUS_SUCCESS; }
void EvFilterModuleStop() {}
