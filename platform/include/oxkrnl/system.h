// System information, version, routine lookup, driver objects, object references and the clock.
#pragma once

#include <oxkrnl/types.h>

// Fills the basic record, or the extended one when dwOSVersionInfoSize is its size
// (STATUS_INVALID_PARAMETER for any other size). PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);
// Optional outputs may be null; CSDVersion receives as much of the service-pack string as its
// buffer holds. Returns TRUE for a checked (debug) build of the system. PASSIVE_LEVEL.
NTKERNELAPI BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                                 PUNICODE_STRING CSDVersion);
// Answers SystemTimeOfDayInformation (exactly 48 bytes, else STATUS_INFO_LENGTH_MISMATCH with the
// needed size in ReturnLength), and the process list of SystemProcessInformation and
// SystemExtendedProcessInformation (process.h; STATUS_INFO_LENGTH_MISMATCH with the needed size
// when the buffer is null or too small); other classes give STATUS_INVALID_INFO_CLASS.
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                              ULONG SystemInformationLength, PULONG ReturnLength);
// Any IRQL.
NTKERNELAPI BOOLEAN MmIsThisAnNtAsSystem(void);
NTKERNELAPI MM_SYSTEMSIZE MmQuerySystemSize(void);
// Finds an exported kernel routine by its exact (case-sensitive) name, or null. Which optional
// routines exist is machine configuration (machine_system.h). PASSIVE_LEVEL.
NTKERNELAPI PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// Optional routines that exist only through MmGetSystemRoutineAddress.
//
// A notification state name is a 64-bit value; Data[0] holds its low 32 bits.
typedef struct _WNF_STATE_NAME {
  ULONG Data[2];
} WNF_STATE_NAME, *PWNF_STATE_NAME;
typedef const WNF_STATE_NAME* PCWNF_STATE_NAME;
static_assert(sizeof(WNF_STATE_NAME) == 8);

typedef enum _WNF_STATE_NAME_INFORMATION {
  WnfInfoStateNameExist = 0,  // a ULONG, non-zero when the state name exists
  WnfInfoSubscribersPresent = 1,
  WnfInfoIsQuiescent = 2,
} WNF_STATE_NAME_INFORMATION;

// "ZwQueryWnfStateNameInformation" (PASSIVE_LEVEL). Only WnfInfoStateNameExist is answered, into
// a 4-byte buffer; ExplicitScope is ignored.
typedef NTSTATUS NTAPI ZW_QUERY_WNF_STATE_NAME_INFORMATION(PCWNF_STATE_NAME StateName,
                                                           WNF_STATE_NAME_INFORMATION NameInfoClass,
                                                           const VOID* ExplicitScope, PVOID InfoBuffer,
                                                           ULONG InfoBufferSize);
typedef ZW_QUERY_WNF_STATE_NAME_INFORMATION* PZW_QUERY_WNF_STATE_NAME_INFORMATION;

// "FsRtlSendModernAppTermination" (PASSIVE_LEVEL). The routine is undocumented; depending on the
// system it takes two or three pointer-sized arguments, and callers pass all of them as zero.
typedef NTSTATUS NTAPI FSRTL_SEND_MODERN_APP_TERMINATION2(PVOID Argument1, PVOID Argument2);
typedef FSRTL_SEND_MODERN_APP_TERMINATION2* PFSRTL_SEND_MODERN_APP_TERMINATION2;
typedef NTSTATUS NTAPI FSRTL_SEND_MODERN_APP_TERMINATION3(PVOID Argument1, PVOID Argument2, PVOID Argument3);
typedef FSRTL_SEND_MODERN_APP_TERMINATION3* PFSRTL_SEND_MODERN_APP_TERMINATION3;

// Creates a driver object with the given name ("\Driver\..."), calls InitializationFunction with
// it and a null registry path, and keeps it until it is made temporary and its last reference is
// dropped. If the routine fails, the object is deleted and its status returned.
// STATUS_OBJECT_NAME_COLLISION if a driver object of that name (case-insensitive) exists; a null
// DriverName gets a generated name. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS IoCreateDriver(PUNICODE_STRING DriverName, PDRIVER_INITIALIZE InitializationFunction);
// Drops the reference that IoCreateDriver kept; once the object is temporary as well, it goes with
// its last reference. PASSIVE_LEVEL.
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
