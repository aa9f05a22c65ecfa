// Placeholder for a module not written yet: starts and stops with nothing to do.
#include "frame/modules.h"

NTSTATUS EvConnectionModuleStart() { return STATUS_SUCCESS; }
void EvConnectionModuleStop() {}
