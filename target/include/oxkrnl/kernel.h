// The kernel interface of the library for the target OS, a Windows x64 kernel-mode export driver.
//
// It stands where the emulated kernel's kernel.h stands for the user-mode build: library code
// includes <oxkrnl/kernel.h> and, here, gets the OS's own kernel headers (the DDK headers of the
// mingw-w64 cross toolchain) plus what those headers lack, declared with the documented signatures
// and meaning. The oldest OS version the image loads on is set by its direct imports: Windows
// Vista SP1 / Server 2008 (the shared spin locks and the Ex lookaside lists); newer routines are
// found by name at run time, as the library does everywhere.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x06000100  // Windows Vista SP1 / Server 2008
#endif

// mingw-w64's intrin.h and wdm.h both define these two; wdm.h's definitions are the ones kept.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
// The headers' GUIDs are defined, not only declared: no GUID library is linked. Each definition is
// a discardable one-per-image constant.
#define INITGUID
#include <ntifs.h>
#include <wmistr.h>
// Volumes: the mount manager, mounted devices, storage queries and plug-and-play events.
#include <ioevent.h>
#include <mountdev.h>
#include <mountmgr.h>
#include <ntddstor.h>
#include <wdmguid.h>

#include <cstddef>
#include <cstdint>

#include <oxkrnl/annotations.h>

// The processor's CRC-32C instruction (__cpuid and _mm_crc32_* come from <intrin.h>); a function
// that uses it is compiled for SSE4.2, and runs only once __cpuid reported the instruction.
#include <intrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
#define OX_CRC32_TARGET __attribute__((target("sse4.2")))
#define OX_HAVE_CRC32 1
#define OX_HAVE_CRC32_U64 1
#else
#define OX_CRC32_TARGET
#endif

// UTF-16 literals: wchar_t is 16 bits on the target.
#define OX_W(s) L##s

// A UNICODE_STRING over a string literal. The DDK headers' form keeps the literal's const, which
// the Buffer field cannot take in C++.
#undef RTL_CONSTANT_STRING
#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), const_cast<PWCH>(s) }

// A pool tag from its four characters in memory order, as the emulated kernel builds it.
#define OX_TAG(s) \
  ((ULONG)(UCHAR)(s)[0] | ((ULONG)(UCHAR)(s)[1] << 8) | ((ULONG)(UCHAR)(s)[2] << 16) | ((ULONG)(UCHAR)(s)[3] << 24))

// Byte swaps. The DDK headers map them to intrinsics that this compiler does not expand inline.
#undef RtlUshortByteSwap
#undef RtlUlongByteSwap
#undef RtlUlonglongByteSwap
#define RtlUshortByteSwap(x) __builtin_bswap16(x)
#define RtlUlongByteSwap(x) __builtin_bswap32(x)
#define RtlUlonglongByteSwap(x) __builtin_bswap64(x)

// ---------------------------------------------------------------------------------------------
// Volatile accessors. x64 orders plain loads after loads and stores after stores, so an aligned
// volatile access with a compiler barrier on the ordered side is the acquire load or release
// store, and one without is the unordered (NoFence) form: the documented meaning of these
// routines, kept identical to the emulated kernel's.
#define OX_COMPILER_BARRIER() __asm__ __volatile__("" ::: "memory")
#define OX_DEFINE_ACCESSORS(Name, Type)                                                              \
  inline Type Read##Name##NoFence(Type const volatile* Source) { return *Source; }                   \
  inline Type Read##Name##Acquire(Type const volatile* Source) {                                     \
    Type value = *Source;                                                                            \
    OX_COMPILER_BARRIER();                                                                           \
    return value;                                                                                    \
  }                                                                                                  \
  inline void Write##Name##NoFence(Type volatile* Destination, Type Value) { *Destination = Value; } \
  inline void Write##Name##Release(Type volatile* Destination, Type Value) {                         \
    OX_COMPILER_BARRIER();                                                                           \
    *Destination = Value;                                                                            \
  }
OX_DEFINE_ACCESSORS(UChar, UCHAR)
OX_DEFINE_ACCESSORS(ULong, ULONG)
OX_DEFINE_ACCESSORS(ULongPtr, ULONG_PTR)
OX_DEFINE_ACCESSORS(Pointer, PVOID)
#undef OX_DEFINE_ACCESSORS
inline LONG ReadNoFence(LONG const volatile* Source) { return *Source; }
inline LONG ReadAcquire(LONG const volatile* Source) {
  LONG value = *Source;
  OX_COMPILER_BARRIER();
  return value;
}
inline void WriteNoFence(LONG volatile* Destination, LONG Value) { *Destination = Value; }
inline void WriteRelease(LONG volatile* Destination, LONG Value) {
  OX_COMPILER_BARRIER();
  *Destination = Value;
}
inline LONG64 ReadNoFence64(LONG64 const volatile* Source) { return *Source; }
inline LONG64 ReadAcquire64(LONG64 const volatile* Source) {
  LONG64 value = *Source;
  OX_COMPILER_BARRIER();
  return value;
}
inline void WriteNoFence64(LONG64 volatile* Destination, LONG64 Value) { *Destination = Value; }
inline void WriteRelease64(LONG64 volatile* Destination, LONG64 Value) {
  OX_COMPILER_BARRIER();
  *Destination = Value;
}
// A full barrier: x64 orders every access across a locked operation (here on a stack word).
inline void KeMemoryBarrier(void) {
  volatile LONG barrier = 0;
  InterlockedOr(&barrier, 0);
}
#undef OX_COMPILER_BARRIER

// ---------------------------------------------------------------------------------------------
// Shared spin locks (Windows Vista SP1 and later).
typedef volatile LONG EX_SPIN_LOCK, *PEX_SPIN_LOCK;
extern "C" {
NTKERNELAPI KIRQL NTAPI ExAcquireSpinLockShared(_Inout_ PEX_SPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI ExReleaseSpinLockShared(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql);
NTKERNELAPI KIRQL NTAPI ExAcquireSpinLockExclusive(_Inout_ PEX_SPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI ExReleaseSpinLockExclusive(_Inout_ PEX_SPIN_LOCK SpinLock, _In_ KIRQL OldIrql);
NTKERNELAPI VOID NTAPI ExAcquireSpinLockSharedAtDpcLevel(_Inout_ PEX_SPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI ExReleaseSpinLockSharedFromDpcLevel(_Inout_ PEX_SPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI ExAcquireSpinLockExclusiveAtDpcLevel(_Inout_ PEX_SPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI ExReleaseSpinLockExclusiveFromDpcLevel(_Inout_ PEX_SPIN_LOCK SpinLock);
NTKERNELAPI LONG NTAPI ExTryConvertSharedSpinLockExclusive(_Inout_ PEX_SPIN_LOCK SpinLock);

// The filter manager's push locks (fltKernel.h), imported from FLTMGR.SYS.
#define FLTAPI NTAPI
__declspec(dllimport) VOID FLTAPI FltInitializePushLock(_Out_ PEX_PUSH_LOCK PushLock);
__declspec(dllimport) VOID FLTAPI FltDeletePushLock(_In_ PEX_PUSH_LOCK PushLock);
__declspec(dllimport) VOID FLTAPI FltAcquirePushLockExclusive(_Inout_ PEX_PUSH_LOCK PushLock);
__declspec(dllimport) VOID FLTAPI FltAcquirePushLockShared(_Inout_ PEX_PUSH_LOCK PushLock);
__declspec(dllimport) VOID FLTAPI FltReleasePushLock(_Inout_ PEX_PUSH_LOCK PushLock);

// ---------------------------------------------------------------------------------------------
// Processes and threads: routines ntoskrnl exports that the DDK headers do not declare.
NTKERNELAPI PVOID NTAPI PsGetProcessSectionBaseAddress(_In_ PEPROCESS Process);
NTKERNELAPI PCHAR NTAPI PsGetProcessImageFileName(_In_ PEPROCESS Process);
NTKERNELAPI HANDLE NTAPI PsGetProcessInheritedFromUniqueProcessId(_In_ PEPROCESS Process);
NTKERNELAPI ULONG NTAPI PsGetProcessSessionId(_In_ PEPROCESS Process);
NTKERNELAPI NTSTATUS NTAPI IoCreateDriver(_In_opt_ PUNICODE_STRING DriverName,
                                          _In_ PDRIVER_INITIALIZE InitializationFunction);
}  // extern "C"

typedef PKPROCESS PRKPROCESS;

#ifndef PROCESS_TERMINATE
#define PROCESS_TERMINATE 0x0001UL
#endif
#ifndef PROCESS_QUERY_INFORMATION
#define PROCESS_QUERY_INFORMATION 0x0400UL
#endif
#ifndef PROCESS_QUERY_LIMITED_INFORMATION
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000UL
#endif
#ifndef THREAD_QUERY_INFORMATION
#define THREAD_QUERY_INFORMATION 0x0040UL
#endif
#ifndef THREAD_QUERY_LIMITED_INFORMATION
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800UL
#endif

// Process information the DDK headers predate.
constexpr PROCESSINFOCLASS ProcessSubsystemInformation = static_cast<PROCESSINFOCLASS>(75);
typedef enum _SUBSYSTEM_INFORMATION_TYPE {
  SubsystemInformationTypeWin32 = 0,
  SubsystemInformationTypeWSL = 1,
} SUBSYSTEM_INFORMATION_TYPE;
// Flags of PROCESS_EXTENDED_BASIC_INFORMATION: IsProcessDeleting and IsSubsystemProcess.
#define PROCESS_EXTENDED_FLAG_DELETING 0x00000008UL
#define PROCESS_EXTENDED_FLAG_SUBSYSTEM 0x00000100UL

// Notification routines registered for subsystem processes too (Windows 10 1703 and later,
// found by name).
typedef enum _PSCREATEPROCESSNOTIFYTYPE { PsCreateProcessNotifySubsystems = 0 } PSCREATEPROCESSNOTIFYTYPE;
typedef enum _PSCREATETHREADNOTIFYTYPE {
  PsCreateThreadNotifyNonSystem = 0,
  PsCreateThreadNotifySubsystems = 1,
} PSCREATETHREADNOTIFYTYPE;

// The user-mode layout of the environment block and the process parameters, as far as the
// library reads them (x64).
#define OXK_PEB_PROCESS_PARAMETERS_OFFSET 0x20
#define OXK_PARAMETERS_CURRENT_DIRECTORY_OFFSET 0x38
#define OXK_PARAMETERS_IMAGE_PATH_NAME_OFFSET 0x60
#define OXK_PARAMETERS_COMMAND_LINE_OFFSET 0x70
#define OXK_PARAMETERS_SIZE 0x80

// ---------------------------------------------------------------------------------------------
// System information.
typedef enum _SYSTEM_INFORMATION_CLASS {
  SystemBasicInformation = 0,
  SystemTimeOfDayInformation = 3,
  SystemProcessInformation = 5,
  SystemExtendedProcessInformation = 57,
} SYSTEM_INFORMATION_CLASS;

typedef struct _SYSTEM_TIMEOFDAY_INFORMATION {
  LARGE_INTEGER BootTime;
  LARGE_INTEGER CurrentTime;
  LARGE_INTEGER TimeZoneBias;
  ULONG TimeZoneId;
  ULONG Reserved;
  ULONGLONG BootTimeBias;
  ULONGLONG SleepTimeBias;
} SYSTEM_TIMEOFDAY_INFORMATION, *PSYSTEM_TIMEOFDAY_INFORMATION;
static_assert(sizeof(SYSTEM_TIMEOFDAY_INFORMATION) == 48);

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
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, InheritedFromUniqueProcessId) == 88);

// ---------------------------------------------------------------------------------------------
// Tracing: WMI registration of a trace provider (wmikm.h) and the classic ETW provider.
typedef NTSTATUS WMIENTRY(_In_ UCHAR ActionCode, _In_ PVOID DataPath, _In_ ULONG BufferLength, _Inout_ PVOID Buffer,
                          _In_ PVOID Context, _Out_ PULONG Size);
typedef WMIENTRY* PWMIENTRY;
#ifndef WMIREG_FLAG_CALLBACK
#define WMIREG_FLAG_CALLBACK 0x80000000UL
#endif
#ifndef WMIREG_FLAG_TRACE_PROVIDER
#define WMIREG_FLAG_TRACE_PROVIDER 0x00010000UL
#endif
typedef struct _TRACE_ENABLE_CONTEXT {
  USHORT LoggerId;
  UCHAR Level;
  UCHAR InternalFlag;
  ULONG EnableFlags;
} TRACE_ENABLE_CONTEXT, *PTRACE_ENABLE_CONTEXT;
static_assert(sizeof(TRACE_ENABLE_CONTEXT) == 8);
#ifndef TRACE_MESSAGE_SEQUENCE
#define TRACE_MESSAGE_SEQUENCE 0x0001
#define TRACE_MESSAGE_GUID 0x0002
#define TRACE_MESSAGE_COMPONENTID 0x0004
#define TRACE_MESSAGE_TIMESTAMP 0x0008
#define TRACE_MESSAGE_PERFORMANCE_TIMESTAMP 0x0010
#define TRACE_MESSAGE_SYSTEMINFO 0x0020
#endif
typedef VOID ETW_CLASSIC_CALLBACK(_In_ LPCGUID Guid, _In_ UCHAR ControlCode, _In_ PVOID EnableContext,
                                  _In_opt_ PVOID CallbackContext);
typedef ETW_CLASSIC_CALLBACK* PETW_CLASSIC_CALLBACK;

// ---------------------------------------------------------------------------------------------
// Fast fail: the processor's int 29h with the code in ecx ends the system at once, whatever the
// IRQL, without running any handler.
#ifndef FAST_FAIL_CORRUPT_LIST_ENTRY
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3
#endif
#ifndef __fastfail
[[noreturn]] inline void __fastfail(unsigned int Code) {
  __asm__ __volatile__("int $0x29" : : "c"(Code) : "memory");
  __builtin_unreachable();
}
#endif

extern "C" {
NTSYSAPI NTSTATUS NTAPI ZwQuerySystemInformation(_In_ SYSTEM_INFORMATION_CLASS SystemInformationClass,
                                                 _Out_ PVOID SystemInformation, _In_ ULONG SystemInformationLength,
                                                 _Out_opt_ PULONG ReturnLength);
NTSYSAPI NTSTATUS NTAPI ZwQueryInformationThread(_In_ HANDLE ThreadHandle, _In_ THREADINFOCLASS ThreadInformationClass,
                                                 _Out_ PVOID ThreadInformation, _In_ ULONG ThreadInformationLength,
                                                 _Out_opt_ PULONG ReturnLength);
NTKERNELAPI PEPROCESS NTAPI PsGetThreadProcess(_In_ PETHREAD Thread);

// ---------------------------------------------------------------------------------------------
// Logon sessions: the security provider's session data (ntsecapi.h), from KSECDD.SYS.
typedef struct _LSA_LAST_INTER_LOGON_INFO {
  LARGE_INTEGER LastSuccessfulLogon;
  LARGE_INTEGER LastFailedLogon;
  ULONG FailedAttemptCountSinceLastSuccessfulLogon;
} LSA_LAST_INTER_LOGON_INFO, *PLSA_LAST_INTER_LOGON_INFO;

typedef struct _SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  LSA_UNICODE_STRING UserName;
  LSA_UNICODE_STRING LogonDomain;
  LSA_UNICODE_STRING AuthenticationPackage;
  ULONG LogonType;
  ULONG Session;
  PSID Sid;
  LARGE_INTEGER LogonTime;
  LSA_UNICODE_STRING LogonServer;
  LSA_UNICODE_STRING DnsDomainName;
  LSA_UNICODE_STRING Upn;
  ULONG UserFlags;
  LSA_LAST_INTER_LOGON_INFO LastLogonInfo;
  LSA_UNICODE_STRING LogonScript;
  LSA_UNICODE_STRING ProfilePath;
  LSA_UNICODE_STRING HomeDirectory;
  LSA_UNICODE_STRING HomeDirectoryDrive;
  LARGE_INTEGER LogoffTime;
  LARGE_INTEGER KickOffTime;
  LARGE_INTEGER PasswordLastSet;
  LARGE_INTEGER PasswordCanChange;
  LARGE_INTEGER PasswordMustChange;
} SECURITY_LOGON_SESSION_DATA, *PSECURITY_LOGON_SESSION_DATA;

__declspec(dllimport) NTSTATUS NTAPI LsaGetLogonSessionData(_In_ PLUID LogonId,
                                                            _Out_ PSECURITY_LOGON_SESSION_DATA* ppLogonSessionData);

// ---------------------------------------------------------------------------------------------
// Guarded access to a caller's memory (target/src/guarded.cpp and guarded_call.S).

// The body of a guarded region. It must own nothing that an exception would leak.
typedef NTSTATUS OXK_GUARDED_ROUTINE(_In_opt_ PVOID Context);
typedef OXK_GUARDED_ROUTINE* POXK_GUARDED_ROUTINE;
// Runs Routine(Context) inside a structured exception handler and returns its status, or the code
// of the exception raised inside it, as __try/__except(EXCEPTION_EXECUTE_HANDLER) would.
// At most APC_LEVEL when the routine may touch pageable or user memory.
NTSTATUS OxkCallGuarded(_In_ POXK_GUARDED_ROUTINE Routine, _In_opt_ PVOID Context);
// Inside a guarded region: copies user memory that the region probed.
void OxkReadUserMemory(_Out_writes_bytes_(Length) PVOID Destination, _In_reads_bytes_(Length) const VOID* Source,
                       SIZE_T Length);
// Copies Length bytes under a structured exception handler: STATUS_SUCCESS, or the exception code
// (STATUS_ACCESS_VIOLATION) when a byte of either range faults, with the bytes before the faulting
// page copied and none after. At most APC_LEVEL.
NTSTATUS OxkCopyMemoryGuarded(_Out_writes_bytes_(Length) PVOID Destination, _In_reads_bytes_(Length) const VOID* Source,
                              SIZE_T Length);
}  // extern "C"
