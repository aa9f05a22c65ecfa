// Placeholder for a module not written yet: starts and stops with nothing to do.
#include "frame/modules.h"

NTSTATUS ComrModuleStart() { return STATUS_SUCCESS; }
void ComrModuleStop() {}
