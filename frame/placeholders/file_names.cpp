// Placeholder for a module not written yet: starts and stops with nothing to do.
#include "frame/modules.h"

NTSTATUS FntModuleStart() { return STATUS_SUCCESS; }
void FntModuleStop() {}
