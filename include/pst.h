// Processes and threads: the process and thread tables, the attributes of their records, process
// and thread filters with their per-record contexts, and the token snapshots of processes.
//
// The library keeps one reference-counted PstProcess for every process it knows of, from its
// creation until 300 seconds after its exit, and one PstThread for every live thread of a process
// it tracks. Every lookup hands the caller a reference, released with the matching dereference
// function; a lookup that finds nothing returns STATUS_NOT_FOUND and leaves its output untouched.
// The record operations take a record the caller holds a reference on.
//
// Locks. One readers-writer push lock (the Pst lock) guards the membership of both tables, the
// exited list, the filter list and every context list; two spin locks let the lookups run at
// DISPATCH_LEVEL. The Pst lock is not recursive: a routine called with it held (filter context
// routines, enumeration callbacks) must not call an operation that takes it. A record's last
// reference destroys it under the Pst lock, so callers at DISPATCH_LEVEL, under a spin lock or
// inside an enumeration callback release with the DeferDelete form.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_object.h"
#include "ox.h"
#include "ox_token.h"
#include "oxapi.h"

typedef struct _PstProcess PstProcess;
typedef struct _PstThread PstThread;
typedef struct _PstFilter PstFilter;

// Process flags (the low 32 bits are the flags, all 64 bits the extended flags). Bits not listed
// belong to clients.
#define PST_PROCESS_EXITED 0x1ULL          // the exit notification was processed; never cleared
#define PST_PROCESS_CREATED 0x2ULL         // the create notification completed and no filter refused it
#define PST_PROCESS_UNCOUNTED 0x4ULL       // never set while counter 0 or 1 is not zero
#define PST_PROCESS_IN_TABLE 0x400ULL      // the record is in the process tables
#define PST_PROCESS_SUBTREE_MARK 0x2000ULL  // cleared on the process and its marked descendants at its exit
#define PST_PROCESS_NO_IMAGE_AT_CREATE 0x4000000000ULL  // the create notification gave no image name
#define PST_PROCESS_SUBSYSTEM 0x10000000000ULL          // a Linux-subsystem process

// Thread flags.
#define PST_THREAD_EXITED 0x1ULL
#define PST_THREAD_CREATED 0x2ULL
#define PST_THREAD_IN_TABLE 0x4ULL
#define PST_THREAD_FIRST 0x10000ULL  // the process had no thread in the table when this one was linked

// Counters 0 to PST_COUNTER_COUNT - 1 on every process and thread. Operations with a larger index
// change nothing: the NTSTATUS forms return STATUS_INVALID_PARAMETER, the getters 0.
#define PST_COUNTER_COUNT 16

// ---------------------------------------------------------------------------------------------
// Process table.

typedef BOOLEAN PstEnumProcessesRoutine(_In_ PstProcess* Process, _In_opt_ PVOID Context);
typedef BOOLEAN PstEnumProcessesExRoutine(_In_ PstProcess* Process, ULONG_PTR FilterContext, _In_opt_ PVOID Context);

// Lookups: any IRQL up to DISPATCH_LEVEL; below it they hold the Pst lock shared, at it the
// process-table spin lock shared. Allocation-free.
// The live (not exited) record with the pid. A pid of 0 is never found.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstLookupByPidProcess(ULONG64 Pid, _Outptr_ PstProcess** Process);
// The record with the pid that lived at Time (system time); without an exact match, the record
// whose start or exit is nearest to Time. A pid of 0 is never found.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstLookupByPidAndTimestampProcess(ULONG64 Pid, LONG64 Time, _Outptr_ PstProcess** Process);
// The live record holding this kernel process object. A null object is never found.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstLookupByPointerProcess(_In_opt_ PEPROCESS KernelProcess, _Outptr_ PstProcess** Process);
// The record with the UID, live or exited. A UID of 0 is never found.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstLookupProcess(ULONG64 Uid, _Outptr_ PstProcess** Process);
// The UID of the live record with the pid.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstLookupUidByPidProcess(ULONG64 Pid, _Out_opt_ PULONG64 Uid);
// The low 32 flag bits and the counter mask (bit i set when counter i is not zero) of the live
// record with the pid, without taking a reference.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstLookupFlagsByPidProcess(ULONG64 Pid, _Out_opt_ PULONG Flags, _Out_opt_ PULONG CounterMask);
// Calls Routine for every live record, in the by-pid table's bucket order, under the Pst lock
// shared, until it returns FALSE. Below DISPATCH_LEVEL. STATUS_SUCCESS.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstEnumProcesses(_In_ PstEnumProcessesRoutine* Routine, _In_opt_ PVOID Context);
// As PstEnumProcesses, handing Filter's context value on each record (0 for none).
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstEnumProcessesEx(_In_opt_ PstFilter* Filter, _In_ PstEnumProcessesExRoutine* Routine,
                                   _In_opt_ PVOID Context);
// Enters a process that the create notification has not delivered yet, with ParentPid as its
// creator and ImagePath (optional) as its image path. The filters' context routines run for it;
// their create notifications do not, and PST_PROCESS_CREATED stays clear until the create
// notification for the pid updates this record. STATUS_ALREADY_REGISTERED when a live record has
// the pid, STATUS_CANCELLED for a subsystem process on build 14393. The caller owns the reference
// in *Process. PASSIVE_LEVEL; takes the Pst lock exclusive.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS PstRegisterProcess(_In_ PEPROCESS KernelProcess, ULONG64 ParentPid, _In_opt_ PCUNICODE_STRING ImagePath,
                                   _Outptr_ PstProcess** Process);
// Takes the record out of the tables at once, live or exited, and drops the tables' reference;
// the caller's reference stays valid. STATUS_NOT_FOUND if it was not in them. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS PstUnregisterProcess(_In_ PstProcess* Process);
// Reference operations. Dereference destroys the record at its last reference (below
// DISPATCH_LEVEL, Pst lock not held); DeferDelete hands that destruction to a worker and may be
// called at any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void PstReferenceProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(APC_LEVEL)
OX_API void PstDereferenceProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void PstDereferenceProcessDeferDelete(_In_ PstProcess* Process);

// ---------------------------------------------------------------------------------------------
// Process attributes. Getters and the flag and counter operations run at any IRQL up to
// DISPATCH_LEVEL without locks unless said otherwise.

_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetPidProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetUidProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetParentPidProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetParentUidProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetInheritedFromPidProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetInheritedFromUidProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG PstGetSessionIdProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API LONG64 PstGetStartTimeProcess(_In_ PstProcess* Process);
// 0 while the process runs.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API LONG64 PstGetExitTimeProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG PstGetFlagsProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetFlagsExProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetObjectIdProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG PstGetExecutionChainIdProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API UCHAR PstGetRestrictionGroupProcess(_In_ PstProcess* Process);
// The command line and the starting current directory, or null; no reference is taken, the
// strings live as long as the record.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API PCUNICODE_STRING PstGetCommandLineProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API PCUNICODE_STRING PstGetStartingCurrentDirectoryProcess(_In_ PstProcess* Process);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG PstGetCounterProcess(_In_ PstProcess* Process, ULONG Index);
// Bit i set when counter i is not zero.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG PstGetCounterFlagsProcess(_In_ PstProcess* Process);

// Atomically replaces the flags by (flags AND NOT Clear) OR Set and returns them as they were. A
// request to set PST_PROCESS_UNCOUNTED is dropped while counter 0 or 1 is not zero, decided
// atomically with respect to those counters; when nothing is then left to change, returns the
// flags unchanged.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstUpdateFlagsExProcess(_In_ PstProcess* Process, ULONG64 Set, ULONG64 Clear);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstUpdateFlagsProcess(_In_ PstProcess* Process, ULONG Set, ULONG Clear);
// Counter operations: STATUS_SUCCESS. Incrementing counter 0 or 1 clears PST_PROCESS_UNCOUNTED.
// Decrementing a counter at 0 leaves it at 0 and gives STATUS_NOT_FOUND.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstIncrementCounterProcess(_In_ PstProcess* Process, ULONG Index);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstDecrementCounterProcess(_In_ PstProcess* Process, ULONG Index);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstResetCounterProcess(_In_ PstProcess* Process, ULONG Index);
// Values that clients store for their own use. Single stores without a lock; the file id pair
// is read and written together under the record's lock (below DISPATCH_LEVEL).
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstSetObjectIdProcess(_In_ PstProcess* Process, ULONG64 ObjectId);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void PstUpdateRestrictionGroupProcess(_In_ PstProcess* Process, UCHAR RestrictionGroup);
_IRQL_requires_max_(APC_LEVEL)
OX_API void PstSetProcessFileId(_In_ PstProcess* Process, ULONG FileId32, ULONG64 FileId64);
_IRQL_requires_max_(APC_LEVEL)
OX_API void PstGetProcessFileId(_In_ PstProcess* Process, _Out_ PULONG FileId32, _Out_ PULONG64 FileId64);
// Replaces the HIPS privileges blob (null clears it), taking a reference of its own on the new
// one; the previous blob goes to *Previous (the caller then owns its reference) or is released.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void PstUpdateHipsPrivilegesProcess(_In_ PstProcess* Process, _In_opt_ OxBufferRef* HipsPrivileges,
                                           _Out_opt_ OxBufferRef** Previous);
// The HIPS privileges blob with a new reference, or null.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API OxBufferRef* PstReferenceHipsPrivilegesProcess(_In_ PstProcess* Process);
// Installs a non-paged copy of ImagePath as the image path's name; the allocation's status on
// failure.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstSetImagePathProcess(_In_ PstProcess* Process, _In_ PCUNICODE_STRING ImagePath);
// The image path's current name with a new reference, or null when it has none.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API OxStringRef* PstReferenceImagePathProcess(_In_ PstProcess* Process);
// CRC-32C of the image path's UTF-16LE bytes, each upcased as a character code; 0 without a name.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG PstGetImagePathHashProcess(_In_ PstProcess* Process);
// Computes, stores and returns the execution chain id: one CRC-32C over the image path, the
// starting directory, the token snapshot's privileges, user SID and integrity level, and the
// parent record's execution chain id. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API ULONG PstUpdateExecutionChainIdProcess(_In_ PstProcess* Process);
// The integrity level of the process's primary token. STATUS_UNSUCCESSFUL after the exit.
// PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS PstGetIntegrityLevelProcess(_In_ PstProcess* Process, _Out_ PULONG IntegrityLevel);
// A new object reference to the kernel process object (released with ObDereferenceObject);
// STATUS_UNSUCCESSFUL once the process has exited. Below DISPATCH_LEVEL; takes the record's lock.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstReferenceObjectProcess(_In_ PstProcess* Process, _Outptr_ PEPROCESS* KernelProcess);
// The image's file object from the create notification with a new reference; STATUS_INVALID_PARAMETER
// when there is none (also after the exit). Below DISPATCH_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstReferenceProcessFileObject(_In_ PstProcess* Process, _Outptr_ PFILE_OBJECT* FileObject);

// The reflected CRC-32C table (polynomial 0x82F63B78) of the image path hash and the execution
// chain id.
OX_API const ULONG gCrc32Table[256];

// ---------------------------------------------------------------------------------------------
// Token snapshots of processes.

// The record's token snapshot with a new reference (EvDereferenceObject), or null. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API OxTokenInformation* PstReferenceTokenInformationProcess(_In_ PstProcess* Process);
// Makes a new snapshot when the process's primary token object is not the one of the current
// snapshot. When this call installs one, *NewTokenInformation receives it and *Previous the
// replaced one (each referenced for the caller); otherwise both are null, also when a concurrent
// refresh installed its snapshot first. STATUS_UNSUCCESSFUL after the exit. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS PstUpdateTokenInformationProcess2(_In_ PstProcess* Process,
                                                  _Outptr_opt_ OxTokenInformation** NewTokenInformation,
                                                  _Outptr_opt_ OxTokenInformation** Previous);
// Does nothing; refreshing is PstUpdateTokenInformationProcess2.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API void PstUpdateTokenInformationProcess(_In_ PstProcess* Process);
// The record whose primary token pointer (from creation or the last refresh) is Token, with a new
// reference: a live record if one matches, else an exited one; null for none. PASSIVE_LEVEL;
// takes the Pst lock shared.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API PstProcess* PstLookupProcessByTokenObject(_In_ PACCESS_TOKEN Token);

// ---------------------------------------------------------------------------------------------
// Thread table.

typedef BOOLEAN PstEnumThreadsRoutine(_In_ PstThread* Thread, _In_opt_ PVOID Context);
typedef BOOLEAN PstEnumThreadsExRoutine(_In_ PstThread* Thread, ULONG_PTR FilterContext, _In_opt_ PVOID Context);

// Lookups, as for processes: any IRQL up to DISPATCH_LEVEL, allocation-free.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstLookupByTidThread(ULONG64 Tid, _Outptr_ PstThread** Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstLookupThread(ULONG64 Uid, _Outptr_ PstThread** Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstLookupFlagsByTidThread(ULONG64 Tid, _Out_opt_ PULONG Flags, _Out_opt_ PULONG CounterMask);

// Getters and the flag, start address and counter operations: any IRQL up to DISPATCH_LEVEL.
// The owning process record, without a new reference.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API PstProcess* PstGetProcessThread(_In_ PstThread* Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetPidThread(_In_ PstThread* Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetTidThread(_In_ PstThread* Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetUidThread(_In_ PstThread* Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API LONG64 PstGetStartTimeThread(_In_ PstThread* Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetStartAddressThread(_In_ PstThread* Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG PstGetFlagsThread(_In_ PstThread* Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstGetFlagsExThread(_In_ PstThread* Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstUpdateFlagsExThread(_In_ PstThread* Thread, ULONG64 Set, ULONG64 Clear);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 PstUpdateFlagsThread(_In_ PstThread* Thread, ULONG Set, ULONG Clear);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstSetStartAddressThread(_In_ PstThread* Thread, ULONG64 StartAddress);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstIncrementCounterThread(_In_ PstThread* Thread, ULONG Index);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstDecrementCounterThread(_In_ PstThread* Thread, ULONG Index);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API NTSTATUS PstResetCounterThread(_In_ PstThread* Thread, ULONG Index);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG PstGetCounterThread(_In_ PstThread* Thread, ULONG Index);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG PstGetCounterFlagsThread(_In_ PstThread* Thread);
// A new object reference to the kernel thread object; STATUS_UNSUCCESSFUL once the thread left
// the table. Below DISPATCH_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstReferenceObjectThread(_In_ PstThread* Thread, _Outptr_ PETHREAD* KernelThread);
// The start module's image path with a new reference, or null. Below DISPATCH_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API OxStringRef* PstReferenceStartModuleImagePathThread(_In_ PstThread* Thread);
// Sets the start module's image path (a non-paged copy). Below DISPATCH_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstSetStartModuleImagePathThread(_In_ PstThread* Thread, _In_ PCUNICODE_STRING ImagePath);
// The earliest linked thread of the process still in the table, referenced; STATUS_INVALID_PARAMETER
// when it has none. Below DISPATCH_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstReferenceFirstThreadProcess(_In_ PstProcess* Process, _Outptr_ PstThread** Thread);
// Enumerations, below DISPATCH_LEVEL, until the routine returns FALSE; STATUS_SUCCESS. The table
// forms hold the Pst lock shared; the by-process forms the process record's lock shared (and the
// Ex form the Pst lock shared before it).
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstEnumThreads(_In_ PstEnumThreadsRoutine* Routine, _In_opt_ PVOID Context);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstEnumThreadsEx(_In_opt_ PstFilter* Filter, _In_ PstEnumThreadsExRoutine* Routine,
                                 _In_opt_ PVOID Context);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstEnumThreadsByProcess(_In_ PstProcess* Process, _In_ PstEnumThreadsRoutine* Routine,
                                        _In_opt_ PVOID Context);
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS PstEnumThreadsByProcessEx(_In_ PstProcess* Process, _In_opt_ PstFilter* Filter,
                                          _In_ PstEnumThreadsExRoutine* Routine, _In_opt_ PVOID Context);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void PstReferenceThread(_In_ PstThread* Thread);
_IRQL_requires_max_(APC_LEVEL)
OX_API void PstDereferenceThread(_In_ PstThread* Thread);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void PstDereferenceThreadDeferDelete(_In_ PstThread* Thread);

// ---------------------------------------------------------------------------------------------
// Process and thread filters.
//
// A filter is told about every process and thread: when each is created and when it exits,
// including those that exist when it registers (processes in start order, parents before their
// children, then threads). Filters are called in descending priority, equal priorities in
// registration order. A filter may attach one non-zero context value to every process and thread;
// it is asked to free it when the record is destroyed, when the filter unregisters, or at once
// when the library cannot keep it. Create and exit notifications run without locks of this
// subsystem; the context routines run with the Pst lock held exclusive.

typedef NTSTATUS PstProcessCreateNotifyRoutine(_In_opt_ PVOID FilterContext, _In_ PstProcess* Process,
                                               ULONG_PTR ProcessContext);
typedef NTSTATUS PstProcessExitNotifyRoutine(_In_opt_ PVOID FilterContext, _In_ PstProcess* Process);
typedef ULONG_PTR PstProcessContextCreateRoutine(_In_opt_ PVOID FilterContext, _In_ PstProcess* Process);
typedef void PstProcessContextFreeRoutine(_In_opt_ PVOID FilterContext, _In_ PstProcess* Process,
                                          ULONG_PTR ProcessContext);
typedef NTSTATUS PstThreadCreateNotifyRoutine(_In_opt_ PVOID FilterContext, _In_ PstThread* Thread,
                                              ULONG_PTR ThreadContext);
typedef void PstThreadExitNotifyRoutine(_In_opt_ PVOID FilterContext, _In_ PstThread* Thread);
typedef ULONG_PTR PstThreadContextCreateRoutine(_In_opt_ PVOID FilterContext, _In_ PstThread* Thread);
typedef void PstThreadContextFreeRoutine(_In_opt_ PVOID FilterContext, _In_ PstThread* Thread,
                                         ULONG_PTR ThreadContext);

// The registration record; copied at registration.
typedef struct _PstFilterRegistrationEx {
  ULONG Version;   // 0, or 1 and above: the two thread notifications are then required
  ULONG Priority;  // higher is called first
  PstProcessCreateNotifyRoutine* ProcessCreateNotify;  // required; a negative status refuses the process
  PstProcessExitNotifyRoutine* ProcessExitNotify;      // required; its status is not used
  PstProcessContextCreateRoutine* ProcessContextCreate;  // optional, given with ProcessContextFree
  PstProcessContextFreeRoutine* ProcessContextFree;
  PstThreadCreateNotifyRoutine* ThreadCreateNotify;  // its status is not used
  PstThreadExitNotifyRoutine* ThreadExitNotify;
  PstThreadContextCreateRoutine* ThreadContextCreate;  // optional, given with ThreadContextFree
  PstThreadContextFreeRoutine* ThreadContextFree;
  PVOID Reserved[4];
} PstFilterRegistrationEx;
static_assert(sizeof(PstFilterRegistrationEx) == 104);
static_assert(offsetof(PstFilterRegistrationEx, ProcessCreateNotify) == 8);
static_assert(offsetof(PstFilterRegistrationEx, ThreadCreateNotify) == 40);
static_assert(offsetof(PstFilterRegistrationEx, Reserved) == 72);

// The older record: Version 0 and no thread routines.
typedef struct _PstFilterRegistration {
  ULONG Priority;
  PstProcessCreateNotifyRoutine* ProcessCreateNotify;
  PstProcessExitNotifyRoutine* ProcessExitNotify;
  PstProcessContextCreateRoutine* ProcessContextCreate;
  PstProcessContextFreeRoutine* ProcessContextFree;
} PstFilterRegistration;
static_assert(sizeof(PstFilterRegistration) == 40);
static_assert(offsetof(PstFilterRegistration, ProcessCreateNotify) == 8);

// Registers a filter and tells it about the existing processes and threads before returning.
// *Filter is written before any routine of the filter runs. STATUS_INVALID_PARAMETER for a missing
// required routine, STATUS_INVALID_PARAMETER_1 (_2) when only one of the process (thread) context
// routines is given, STATUS_FLT_DELETING_OBJECT while the library stops,
// STATUS_INSUFFICIENT_RESOURCES. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS PstRegisterExFilter(_In_ const PstFilterRegistrationEx* Registration, _In_opt_ PVOID FilterContext,
                                    _Outptr_ PstFilter** Filter);
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS PstRegisterFilter(_In_ const PstFilterRegistration* Registration, _In_opt_ PVOID FilterContext,
                                  _Outptr_ PstFilter** Filter);
// Waits until no notification uses the filter, frees all its contexts through its free routines
// and frees it; no routine of the filter runs after it returns. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS PstUnregisterFilter(_In_ PstFilter* Filter);
// The filter's context value on the record, 0 for none or a null filter. PASSIVE_LEVEL; takes the
// Pst lock shared.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API ULONG_PTR PstGetContextProcess(_In_ PstProcess* Process, _In_opt_ PstFilter* Filter);
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API ULONG_PTR PstGetContextThread(_In_ PstThread* Thread, _In_opt_ PstFilter* Filter);
