// Internal entry points of the library image.
#pragma once

#include <oxkrnl/kernel.h>

// The image entry point. The library loads only as an export driver (DllInitialize); started as an
// ordinary driver it refuses with STATUS_DRIVER_UNABLE_TO_LOAD and does nothing else.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
