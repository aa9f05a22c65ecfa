// Placeholder for a module not written yet: starts and stops with nothing to do.
#include "frame/modules.h"

NTSTATUS EvFilterRefModuleStart() { return STATUS_SUCCESS; }
void EvFilterRefModuleStop() {}
