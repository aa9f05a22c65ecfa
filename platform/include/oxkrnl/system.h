// System information, version, routine lookup, driver objects, object references and the clock.
#pragma once

#include <oxkrnl/types.h>

NTKERNELAPI NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);
// Optional outputs may be null; returns TRUE for a checked (debug) build of the system.
NTKERNELAPI BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                                 PUNICODE_STRING CSDVersion);
NTKERNELAPI NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass,
                                              PVOID SystemInformation, ULONG SystemInformationLength,
                                              PULONG ReturnLength);
NTKERNELAPI BOOLEAN MmIsThisAnNtAsSystem(void);
NTKERNELAPI MM_SYSTEMSIZE MmQuerySystemSize(void);
// Finds an exported kernel routine by name, or null. Which optional routines exist is machine
// configuration.
NTKERNELAPI PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// Creates a driver object with the given name ("\Driver\..."), calls InitializationFunction with
// it, and keeps it until it is made temporary and its last reference is dropped.
NTKERNELAPI NTSTATUS IoCreateDriver(PUNICODE_STRING DriverName, PDRIVER_INITIALIZE InitializationFunction);
NTKERNELAPI void IoDeleteDriver(PDRIVER_OBJECT DriverObject);
NTKERNELAPI void ObMakeTemporaryObject(PVOID Object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
NTKERNELAPI LONG_PTR ObfReferenceObject(PVOID Object);
NTKERNELAPI LONG_PTR ObfDereferenceObject(PVOID Object);
// References the object of a handle; ObjectType, when not null, must match. The caller drops the
// reference with ObDereferenceObject.
NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                               KPROCESSOR_MODE AccessMode, PVOID* Object,
                                               POBJECT_HANDLE_INFORMATION HandleInformation);
// Closes any kernel handle (registry keys, threads, events...).
NTKERNELAPI NTSTATUS ZwClose(HANDLE Handle);

// The clock. System time is in 100-nanosecond units since 1601-01-01 (UTC); interrupt time in
// 100-nanosecond units since boot; the tick count advances every KeQueryTimeIncrement() units of
// interrupt time. All of them, and the performance counter, come from one source.
NTKERNELAPI void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
NTKERNELAPI ULONGLONG KeQueryInterruptTime(void);
NTKERNELAPI ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp);
NTKERNELAPI void KeQueryTickCount(PLARGE_INTEGER TickCount);
NTKERNELAPI ULONG KeQueryTimeIncrement(void);
NTKERNELAPI LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
