// Processes, threads and access tokens as drivers see them: lookups by id, the facts a process or
// thread object carries, the create and exit notifications, primary and impersonation tokens and
// their queries, attaching to a process to read its user memory, and the system's process list.
//
// The thread and process objects themselves, and the calling thread's identity, come from
// threads.h. Process and thread ids are multiples of 4; the system process has id 4.
//
// User memory. Every simulated process has its own user address space. Kernel code reads it only
// while attached to the process (KeStackAttachProcess) or running in it, and only inside a guarded
// region (OxkCallGuarded), which stands in for the __try/__except block that kernel code wraps
// around every touch of user memory: ProbeForRead and OxkReadUserMemory raise their exceptions
// to the innermost guarded region of the calling thread. A raise with no guarded region stops
// the machine with KMODE_EXCEPTION_NOT_HANDLED (0x1E, first parameter the exception code).
#pragma once

#include <oxkrnl/threads.h>
#include <oxkrnl/types.h>

#define STATUS_DATATYPE_MISALIGNMENT OX_STATUS(0x80000002)
#define STATUS_INVALID_CID OX_STATUS(0xC000000B)
#define STATUS_PROCEDURE_NOT_FOUND OX_STATUS(0xC000007A)
#define STATUS_NO_TOKEN OX_STATUS(0xC000007C)

#define KMODE_EXCEPTION_NOT_HANDLED 0x0000001EUL

// Process and thread access rights.
#define PROCESS_TERMINATE 0x0001UL
#define PROCESS_VM_READ 0x0010UL
#define PROCESS_QUERY_INFORMATION 0x0400UL
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000UL
#define THREAD_QUERY_INFORMATION 0x0040UL
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800UL
#define TOKEN_QUERY 0x0008UL

// The image file objects that create notifications hand out. Only the object manager's reference
// routines apply to them here.
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;

// ---------------------------------------------------------------------------------------------
// Security identifiers and access tokens.

typedef PVOID PACCESS_TOKEN;
typedef PVOID PSID;

typedef struct _LUID {
  ULONG LowPart;
  LONG HighPart;
} LUID, *PLUID;
static_assert(sizeof(LUID) == 8);

typedef struct _SID_IDENTIFIER_AUTHORITY {
  UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15

typedef struct _SID {
  UCHAR Revision;
  UCHAR SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  ULONG SubAuthority[1];
} SID;
static_assert(offsetof(SID, SubAuthority) == 8);

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  ULONG Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  ULONG Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12);

typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef struct _TOKEN_OWNER {
  PSID Owner;
} TOKEN_OWNER, *PTOKEN_OWNER;

typedef struct _TOKEN_GROUPS {
  ULONG GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
} TOKEN_GROUPS, *PTOKEN_GROUPS;
static_assert(offsetof(TOKEN_GROUPS, Groups) == 8);

typedef struct _TOKEN_PRIVILEGES {
  ULONG PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;
static_assert(offsetof(TOKEN_PRIVILEGES, Privileges) == 4);

typedef struct _TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
} TOKEN_MANDATORY_LABEL, *PTOKEN_MANDATORY_LABEL;

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 } TOKEN_TYPE;

typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
} SECURITY_IMPERSONATION_LEVEL, *PSECURITY_IMPERSONATION_LEVEL;

typedef struct _TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;
  LARGE_INTEGER ExpirationTime;
  TOKEN_TYPE TokenType;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
  ULONG DynamicCharged;
  ULONG DynamicAvailable;
  ULONG GroupCount;
  ULONG PrivilegeCount;
  LUID ModifiedId;
} TOKEN_STATISTICS, *PTOKEN_STATISTICS;
static_assert(sizeof(TOKEN_STATISTICS) == 56);
static_assert(offsetof(TOKEN_STATISTICS, AuthenticationId) == 8);

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
  TokenDefaultDacl = 6,
  TokenSource = 7,
  TokenType = 8,
  TokenImpersonationLevel = 9,
  TokenStatistics = 10,
  TokenSessionId = 12,
  TokenIntegrityLevel = 25,
} TOKEN_INFORMATION_CLASS;

// Token objects, for ObReferenceObjectByHandle and ObOpenObjectByPointer.
NTKERNELAPI POBJECT_TYPE* SeTokenObjectType;

// Number of bytes of a valid SID. Any IRQL.
NTKERNELAPI ULONG RtlLengthSid(_In_ PSID Sid);
// A revision-1 SID with at most SID_MAX_SUB_AUTHORITIES sub-authorities. Any IRQL.
NTKERNELAPI BOOLEAN RtlValidSid(_In_ PSID Sid);

// Answers TokenUser, TokenGroups, TokenPrivileges, TokenOwner, TokenType, TokenStatistics and
// TokenSessionId in a paged-pool buffer that the caller frees with ExFreePool (TokenSessionId:
// the ULONG is stored in the pointer itself). Other classes: STATUS_INVALID_INFO_CLASS.
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS SeQueryInformationToken(_In_ PACCESS_TOKEN Token, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                             _Out_ PVOID* TokenInformation);
// Answers the classes above and TokenIntegrityLevel (a TOKEN_MANDATORY_LABEL whose SID is
// S-1-16-level) into the caller's buffer, for a handle with TOKEN_QUERY. A buffer that is too
// small gives STATUS_BUFFER_TOO_SMALL with the needed size in ReturnLength. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS ZwQueryInformationToken(_In_ HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                             _Out_writes_bytes_to_(TokenInformationLength, *ReturnLength)
                                                 PVOID TokenInformation,
                                             ULONG TokenInformationLength, _Out_ PULONG ReturnLength);

// The process's primary token with a new reference, released with PsDereferencePrimaryToken.
// Null only for a process whose token is gone (after its object was torn down). Up to APC_LEVEL.
NTKERNELAPI PACCESS_TOKEN PsReferencePrimaryToken(_Inout_ PEPROCESS Process);
NTKERNELAPI void PsDereferencePrimaryToken(_In_ PACCESS_TOKEN PrimaryToken);
// The thread's impersonation token with a new reference, or null when it is not impersonating
// (the outputs are then untouched). Released with PsDereferenceImpersonationToken. Up to
// APC_LEVEL.
NTKERNELAPI PACCESS_TOKEN PsReferenceImpersonationToken(_Inout_ PETHREAD Thread, _Out_ PBOOLEAN CopyOnOpen,
                                                        _Out_ PBOOLEAN EffectiveOnly,
                                                        _Out_ PSECURITY_IMPERSONATION_LEVEL ImpersonationLevel);
NTKERNELAPI void PsDereferenceImpersonationToken(_In_opt_ PACCESS_TOKEN ImpersonationToken);

// Opens a kernel (OBJ_KERNEL_HANDLE) handle with DesiredAccess to a referenced object; ObjectType,
// when given, must match (STATUS_OBJECT_TYPE_MISMATCH). The caller closes it with ZwClose.
// PASSIVE_LEVEL.
typedef struct _ACCESS_STATE* PACCESS_STATE;
NTKERNELAPI NTSTATUS ObOpenObjectByPointer(_In_ PVOID Object, ULONG HandleAttributes,
                                           _In_opt_ PACCESS_STATE PassedAccessState, ACCESS_MASK DesiredAccess,
                                           _In_opt_ POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                           _Out_ PHANDLE Handle);

// Adds a reference to an object the caller holds one on; ObjectType, when given, must match
// (STATUS_OBJECT_TYPE_MISMATCH). Up to DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS ObReferenceObjectByPointer(_In_ PVOID Object, ACCESS_MASK DesiredAccess,
                                                _In_opt_ POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode);

// ---------------------------------------------------------------------------------------------
// Lookups and the facts of process and thread objects.

// The system process (id 4), from boot to shutdown.
NTKERNELAPI PEPROCESS PsInitialSystemProcess;

// The process or thread with the id, referenced for the caller (ObDereferenceObject). A process
// that has exited keeps its id until its object is gone, and is found meanwhile; a thread
// likewise. STATUS_INVALID_CID for an id that names nothing. Up to APC_LEVEL.
NTKERNELAPI NTSTATUS PsLookupProcessByProcessId(_In_ HANDLE ProcessId, _Outptr_ PEPROCESS* Process);
NTKERNELAPI NTSTATUS PsLookupThreadByThreadId(_In_ HANDLE ThreadId, _Outptr_ PETHREAD* Thread);

// Getters. Any IRQL; the caller holds a reference on the object.
NTKERNELAPI HANDLE PsGetProcessId(_In_ PEPROCESS Process);
NTKERNELAPI HANDLE PsGetThreadId(_In_ PETHREAD Thread);
NTKERNELAPI HANDLE PsGetThreadProcessId(_In_ PETHREAD Thread);
NTKERNELAPI PEPROCESS PsGetThreadProcess(_In_ PETHREAD Thread);
// Creation time in system time (100 ns since 1601); 0 for the system process.
NTKERNELAPI LONGLONG PsGetProcessCreateTimeQuadPart(_In_ PEPROCESS Process);
// The process the new process inherited handles and attributes from (its parent), or 0.
NTKERNELAPI HANDLE PsGetProcessInheritedFromUniqueProcessId(_In_ PEPROCESS Process);
NTKERNELAPI ULONG PsGetProcessSessionId(_In_ PEPROCESS Process);
// STATUS_PENDING while the process runs, then its exit status.
NTKERNELAPI NTSTATUS PsGetProcessExitStatus(_In_ PEPROCESS Process);
// Base address of the process's image section; null for the system process and for subsystem
// (minimal) processes.
NTKERNELAPI PVOID PsGetProcessSectionBaseAddress(_In_ PEPROCESS Process);
// The short image name the kernel keeps (up to 14 characters and a NUL, from the last path
// component); empty for processes without a Win32 image.
NTKERNELAPI PCHAR PsGetProcessImageFileName(_In_ PEPROCESS Process);
// Whether the thread has ended (its exit notification has been sent).
NTKERNELAPI BOOLEAN PsIsThreadTerminating(_In_ PETHREAD Thread);

// Information classes of ZwQueryInformationProcess.
typedef enum _PROCESSINFOCLASS {
  ProcessBasicInformation = 0,
  ProcessSessionInformation = 24,
  ProcessImageFileName = 27,
  ProcessSubsystemInformation = 75,
} PROCESSINFOCLASS;

typedef struct _PEB* PPEB;

typedef struct _PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PPEB PebBaseAddress;
  ULONG_PTR AffinityMask;
  KPRIORITY BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
} PROCESS_BASIC_INFORMATION, *PPROCESS_BASIC_INFORMATION;
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);

// ProcessBasicInformation with a buffer of this size: Size must be set to it by the caller.
typedef struct _PROCESS_EXTENDED_BASIC_INFORMATION {
  SIZE_T Size;
  PROCESS_BASIC_INFORMATION BasicInfo;
  ULONG Flags;  // bit 8: IsSubsystemProcess; bit 3: IsProcessDeleting
  ULONG Reserved;
} PROCESS_EXTENDED_BASIC_INFORMATION, *PPROCESS_EXTENDED_BASIC_INFORMATION;
static_assert(sizeof(PROCESS_EXTENDED_BASIC_INFORMATION) == 64);
#define PROCESS_EXTENDED_FLAG_DELETING 0x00000008UL
#define PROCESS_EXTENDED_FLAG_SUBSYSTEM 0x00000100UL

// ProcessSubsystemInformation answers a ULONG of this type.
typedef enum _SUBSYSTEM_INFORMATION_TYPE {
  SubsystemInformationTypeWin32 = 0,
  SubsystemInformationTypeWSL = 1,
} SUBSYSTEM_INFORMATION_TYPE;

// Answers ProcessBasicInformation (48 bytes, or the 64-byte extended form), ProcessSessionInformation
// (a ULONG), ProcessImageFileName (a UNICODE_STRING followed by the kernel path of the image) and
// ProcessSubsystemInformation (a ULONG) for a process handle with PROCESS_QUERY_INFORMATION (or
// PROCESS_QUERY_LIMITED_INFORMATION for the session and subsystem), or NtCurrentProcess(). A
// length that does not fit gives STATUS_INFO_LENGTH_MISMATCH with the needed size.
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS ZwQueryInformationProcess(_In_ HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                               _Out_writes_bytes_(ProcessInformationLength) PVOID ProcessInformation,
                                               ULONG ProcessInformationLength, _Out_opt_ PULONG ReturnLength);
// Ends the process of a handle with PROCESS_TERMINATE. A process still in its create notification
// fails its creation with the status; one that runs exits as if machine control ended it.
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS ZwTerminateProcess(_In_opt_ HANDLE ProcessHandle, NTSTATUS ExitStatus);

typedef enum _THREADINFOCLASS {
  ThreadBasicInformation = 0,
  ThreadQuerySetWin32StartAddress = 9,
} THREADINFOCLASS;

// Answers ThreadQuerySetWin32StartAddress (8 bytes, the start address the thread's creator gave)
// for a thread handle with THREAD_QUERY_LIMITED_INFORMATION or THREAD_QUERY_INFORMATION.
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS ZwQueryInformationThread(_In_ HANDLE ThreadHandle, THREADINFOCLASS ThreadInformationClass,
                                              _Out_writes_bytes_(ThreadInformationLength) PVOID ThreadInformation,
                                              ULONG ThreadInformationLength, _Out_opt_ PULONG ReturnLength);

// ---------------------------------------------------------------------------------------------
// Create and exit notifications.
//
// Routines are called at PASSIVE_LEVEL inside a critical region, in the order they were
// registered: for a process creation on the creating thread, after the process's first thread
// was made and before that thread's own notification; for a process exit on the process's last
// thread, after every thread's exit notification. Thread notifications of the legacy and Ex forms
// run on the creating thread (legacy) or on the new thread (Ex), and on the exiting thread at its
// exit. Removing a routine waits for calls of it in progress. At most 64 routines of each kind.

typedef struct _PS_CREATE_NOTIFY_INFO {
  SIZE_T Size;
  union {
    ULONG Flags;
    struct {
      ULONG FileOpenNameAvailable : 1;
      ULONG IsSubsystemProcess : 1;
      ULONG Reserved : 30;
    };
  };
  HANDLE ParentProcessId;
  CLIENT_ID CreatingThreadId;
  PFILE_OBJECT FileObject;
  PCUNICODE_STRING ImageFileName;
  PCUNICODE_STRING CommandLine;
  NTSTATUS CreationStatus;
} PS_CREATE_NOTIFY_INFO, *PPS_CREATE_NOTIFY_INFO;
static_assert(sizeof(PS_CREATE_NOTIFY_INFO) == 72);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, Flags) == 8);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, CreatingThreadId) == 24);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, FileObject) == 40);
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, CreationStatus) == 64);

typedef void CREATE_PROCESS_NOTIFY_ROUTINE(_In_ HANDLE ParentId, _In_ HANDLE ProcessId, _In_ BOOLEAN Create);
typedef CREATE_PROCESS_NOTIFY_ROUTINE* PCREATE_PROCESS_NOTIFY_ROUTINE;
// CreateInfo is null at the exit. A routine refuses the creation by storing a failure status into
// CreationStatus; later routines still run and see it; the process then fails to start (its exit
// notification follows).
typedef void CREATE_PROCESS_NOTIFY_ROUTINE_EX(_Inout_ PEPROCESS Process, _In_ HANDLE ProcessId,
                                              _Inout_opt_ PPS_CREATE_NOTIFY_INFO CreateInfo);
typedef CREATE_PROCESS_NOTIFY_ROUTINE_EX* PCREATE_PROCESS_NOTIFY_ROUTINE_EX;
typedef void CREATE_THREAD_NOTIFY_ROUTINE(_In_ HANDLE ProcessId, _In_ HANDLE ThreadId, _In_ BOOLEAN Create);
typedef CREATE_THREAD_NOTIFY_ROUTINE* PCREATE_THREAD_NOTIFY_ROUTINE;

typedef enum _PSCREATEPROCESSNOTIFYTYPE { PsCreateProcessNotifySubsystems = 0 } PSCREATEPROCESSNOTIFYTYPE;
typedef enum _PSCREATETHREADNOTIFYTYPE {
  PsCreateThreadNotifyNonSystem = 0,
  PsCreateThreadNotifySubsystems = 1,
} PSCREATETHREADNOTIFYTYPE;

// Legacy and Ex forms see Win32 processes only. STATUS_INVALID_PARAMETER when adding a routine
// that is registered (in any form) or past the limit, or removing one that is not.
NTKERNELAPI NTSTATUS PsSetCreateProcessNotifyRoutine(_In_ PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove);
NTKERNELAPI NTSTATUS PsSetCreateProcessNotifyRoutineEx(_In_ PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine,
                                                       BOOLEAN Remove);
// PsCreateProcessNotifySubsystems: NotifyInformation is a PCREATE_PROCESS_NOTIFY_ROUTINE_EX that
// also sees subsystem processes. Found through MmGetSystemRoutineAddress.
NTKERNELAPI NTSTATUS PsSetCreateProcessNotifyRoutineEx2(PSCREATEPROCESSNOTIFYTYPE NotifyType, _In_ PVOID NotifyInformation,
                                                        BOOLEAN Remove);
// Every thread, on the creating thread. STATUS_INSUFFICIENT_RESOURCES past the limit,
// STATUS_INVALID_PARAMETER when already registered.
NTKERNELAPI NTSTATUS PsSetCreateThreadNotifyRoutine(_In_ PCREATE_THREAD_NOTIFY_ROUTINE NotifyRoutine);
// On the new thread: threads of Win32 processes other than the system process
// (PsCreateThreadNotifyNonSystem), or those and the threads of subsystem processes
// (PsCreateThreadNotifySubsystems). Found through MmGetSystemRoutineAddress.
NTKERNELAPI NTSTATUS PsSetCreateThreadNotifyRoutineEx(PSCREATETHREADNOTIFYTYPE NotifyType, _In_ PVOID NotifyInformation);
// STATUS_PROCEDURE_NOT_FOUND when the routine is not registered.
NTKERNELAPI NTSTATUS PsRemoveCreateThreadNotifyRoutine(_In_ PCREATE_THREAD_NOTIFY_ROUTINE NotifyRoutine);

// ---------------------------------------------------------------------------------------------
// User memory.

// Highest user address, and the first address ProbeForRead refuses.
NTKERNELAPI PVOID MmHighestUserAddress;
NTKERNELAPI ULONG_PTR MmUserProbeAddress;

// Saved state of an attach; opaque to its owner.
typedef struct _KAPC_STATE {
  LIST_ENTRY ApcListHead[2];
  PKPROCESS Process;
  UCHAR InProgressFlags;
  UCHAR KernelApcPending;
  UCHAR UserApcPending;
  UCHAR Reserved;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;

// Makes the calling thread run in the process's address space until the matching
// KeUnstackDetachProcess; attaches nest. Up to DISPATCH_LEVEL. Detaching with a state other than
// the innermost attach's stops the machine (INVALID_PROCESS_DETACH_ATTEMPT, 0x6).
NTKERNELAPI void KeStackAttachProcess(_Inout_ PRKPROCESS Process, _Out_ PRKAPC_STATE ApcState);
NTKERNELAPI void KeUnstackDetachProcess(_In_ PRKAPC_STATE ApcState);
#define INVALID_PROCESS_DETACH_ATTEMPT 0x00000006UL

// The body of a guarded region. It must own nothing that a raise would leak (no lock held, no
// allocation kept only in locals), since a raise leaves it at once.
typedef NTSTATUS OXK_GUARDED_ROUTINE(_In_opt_ PVOID Context);
typedef OXK_GUARDED_ROUTINE* POXK_GUARDED_ROUTINE;
// Runs Routine(Context) and returns its status, or the code of the exception raised inside it
// (the region's __except(EXCEPTION_EXECUTE_HANDLER) result). Regions nest. Any IRQL.
NTKERNELAPI NTSTATUS OxkCallGuarded(_In_ POXK_GUARDED_ROUTINE Routine, _In_opt_ PVOID Context);
// Raises STATUS_DATATYPE_MISALIGNMENT when Address is not a multiple of Alignment (1, 2, 4, 8 or
// 16), and STATUS_ACCESS_VIOLATION when the range passes MmUserProbeAddress or wraps; a Length of
// 0 checks nothing. At most APC_LEVEL, as on the target.
NTKERNELAPI void ProbeForRead(_In_reads_bytes_(Length) const volatile VOID* Address, SIZE_T Length, ULONG Alignment);
// Copies Length bytes of user memory of the current process (the attached one, else the calling
// thread's own). Raises STATUS_ACCESS_VIOLATION, after copying the bytes before the first bad one,
// when a byte is not user memory of that process or machine control made it fault. At most
// APC_LEVEL: user memory is pageable, and a fault above APC_LEVEL stops the target. Verifier: a read outside a guarded
// region, or of a range that no ProbeForRead of the innermost region covered, stops the machine with
// DRIVER_VERIFIER_DETECTED_VIOLATION (0xC4, first parameter 0x2000 or 0x2001, then the address and the length).
NTKERNELAPI void OxkReadUserMemory(_Out_writes_bytes_(Length) PVOID Destination,
                                   _In_reads_bytes_(Length) const VOID* Source, SIZE_T Length);

// The layout of the process environment block and the process parameters, as far as kernel code
// reads them.
typedef struct _RTL_USER_PROCESS_PARAMETERS RTL_USER_PROCESS_PARAMETERS, *PRTL_USER_PROCESS_PARAMETERS;
#define OXK_PEB_PROCESS_PARAMETERS_OFFSET 0x20
#define OXK_PARAMETERS_CURRENT_DIRECTORY_OFFSET 0x38  // UNICODE_STRING, then the directory handle
#define OXK_PARAMETERS_IMAGE_PATH_NAME_OFFSET 0x60
#define OXK_PARAMETERS_COMMAND_LINE_OFFSET 0x70
#define OXK_PARAMETERS_SIZE 0x80
#define OXK_PEB_SIZE 0x400

// ---------------------------------------------------------------------------------------------
// The system's process list.

typedef struct _SYSTEM_THREAD_INFORMATION {
  LARGE_INTEGER KernelTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER CreateTime;
  ULONG WaitTime;
  PVOID StartAddress;
  CLIENT_ID ClientId;
  KPRIORITY Priority;
  LONG BasePriority;
  ULONG ContextSwitches;
  ULONG ThreadState;
  ULONG WaitReason;
} SYSTEM_THREAD_INFORMATION, *PSYSTEM_THREAD_INFORMATION;
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == 80);
static_assert(offsetof(SYSTEM_THREAD_INFORMATION, StartAddress) == 32);
static_assert(offsetof(SYSTEM_THREAD_INFORMATION, ClientId) == 40);

typedef struct _SYSTEM_EXTENDED_THREAD_INFORMATION {
  SYSTEM_THREAD_INFORMATION ThreadInfo;
  PVOID StackBase;
  PVOID StackLimit;
  PVOID Win32StartAddress;
  PVOID TebBase;
  ULONG_PTR Reserved2;
  ULONG_PTR Reserved3;
  ULONG_PTR Reserved4;
} SYSTEM_EXTENDED_THREAD_INFORMATION, *PSYSTEM_EXTENDED_THREAD_INFORMATION;
static_assert(sizeof(SYSTEM_EXTENDED_THREAD_INFORMATION) == 136);
static_assert(offsetof(SYSTEM_EXTENDED_THREAD_INFORMATION, Win32StartAddress) == 96);

// One process of the list, followed by NumberOfThreads thread entries (SYSTEM_THREAD_INFORMATION
// for SystemProcessInformation, SYSTEM_EXTENDED_THREAD_INFORMATION for
// SystemExtendedProcessInformation); NextEntryOffset is 0 on the last. ImageName points into the
// caller's buffer.
typedef struct _SYSTEM_PROCESS_INFORMATION {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER WorkingSetPrivateSize;
  ULONG HardFaultCount;
  ULONG NumberOfThreadsHighWatermark;
  ULONGLONG CycleTime;
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  UNICODE_STRING ImageName;
  KPRIORITY BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
  ULONG_PTR UniqueProcessKey;
  SIZE_T PeakVirtualSize;
  SIZE_T VirtualSize;
  ULONG PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
  SIZE_T PrivatePageCount;
  LARGE_INTEGER ReadOperationCount;
  LARGE_INTEGER WriteOperationCount;
  LARGE_INTEGER OtherOperationCount;
  LARGE_INTEGER ReadTransferCount;
  LARGE_INTEGER WriteTransferCount;
  LARGE_INTEGER OtherTransferCount;
} SYSTEM_PROCESS_INFORMATION, *PSYSTEM_PROCESS_INFORMATION;
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 256);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, CreateTime) == 32);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) == 56);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == 80);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, InheritedFromUniqueProcessId) == 88);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, SessionId) == 100);
