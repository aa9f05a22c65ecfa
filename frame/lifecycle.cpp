// Library lifecycle (placeholder until the start and stop tables are written).
#include "ox.h"

OX_API NTSTATUS DllInitialize(PUNICODE_STRING RegistryPath) { return STATUS_SUCCESS; }
OX_API NTSTATUS DllUnload(void) { return STATUS_SUCCESS; }
