// Software tracing: classic WMI registration, classic ETW providers and trace messages.
//
// A trace session is played by machine control (machine_trace.h): it enables a provider's control
// GUID with a level and flags, which reaches the provider through its WMI request routine or its
// ETW enable callback, and it collects and decodes the messages the provider sends.
//
// Requests and enable callbacks reach a provider at PASSIVE_LEVEL, one at a time. From within one,
// a provider may call WmiQueryTraceInformation and WmiTraceMessage, but must not register or
// deregister (that stops the machine with bug check 0xC4).
#pragma once

#include <oxkrnl/types.h>

typedef ULONGLONG TRACEHANDLE, *PTRACEHANDLE;
typedef ULONGLONG REGHANDLE, *PREGHANDLE;

// WMI request routine of a provider that registered with WMIREG_FLAG_CALLBACK: Context is the
// provider's control block, Buffer a WNODE_HEADER (or a WMIREGINFO for IRP_MN_REGINFO).
typedef NTSTATUS WMIENTRY(UCHAR ActionCode, PVOID DataPath, ULONG BufferLength, PVOID Buffer, PVOID Context,
                          PULONG Size);
typedef WMIENTRY* PWMIENTRY;

#define WMIREG_ACTION_REGISTER 1
#define WMIREG_ACTION_DEREGISTER 2
#define WMIREG_FLAG_TRACE_PROVIDER 0x00010000UL
#define WMIREG_FLAG_CALLBACK 0x80000000UL

#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
#define IRP_MN_REGINFO_EX 0x0b

// The unions are anonymous, as the OS's header declares them.
typedef struct _WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  union {
    ULONG64 HistoricalContext;
    struct {
      ULONG Version;
      ULONG Linkage;
    };
  };
  union {
    ULONG CountLost;
    HANDLE KernelHandle;
    LARGE_INTEGER TimeStamp;
  };
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;
static_assert(sizeof(WNODE_HEADER) == 48);

#define WMIREG_FLAG_TRACED_GUID 0x00080000UL
#define WMIREG_FLAG_TRACE_CONTROL_GUID 0x00001000UL

typedef struct _WMIREGGUIDW {
  GUID Guid;
  ULONG Flags;
  ULONG InstanceCount;
  union {
    ULONG InstanceNameList;
    ULONG BaseNameOffset;
    ULONG_PTR Pdo;
    ULONG_PTR InstanceInfo;
  } u;
} WMIREGGUIDW, *PWMIREGGUIDW;

typedef struct _WMIREGINFOW {
  ULONG BufferSize;
  ULONG NextWmiRegInfo;
  ULONG RegistryPath;
  ULONG MofResourceName;
  ULONG GuidCount;
  WMIREGGUIDW WmiRegGuid[1];
} WMIREGINFOW, *PWMIREGINFOW;

// Registers (WMIREG_ACTION_REGISTER | WMIREG_FLAG_CALLBACK, optionally WMIREG_FLAG_TRACE_PROVIDER)
// or deregisters (WMIREG_ACTION_DEREGISTER | WMIREG_FLAG_CALLBACK) the provider whose control block
// is Object. The block begins with its WMI request routine (PWMIENTRY). Registration sends
// IRP_MN_REGINFO (growing the buffer to the size the provider reports with STATUS_BUFFER_TOO_SMALL)
// and then IRP_MN_ENABLE_EVENTS for each of its trace control GUIDs that a session enables.
// STATUS_ALREADY_REGISTERED for a block or control GUID registered already; STATUS_NOT_SUPPORTED
// without the callback flag (device objects are not emulated). PASSIVE_LEVEL. With the callback
// flag, DeviceObject is the control block, passed as the documented PDEVICE_OBJECT parameter.
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
NTKERNELAPI NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action);

// Classic ETW provider. The enable callback receives the control code (0 disable, 1 enable; a UCHAR,
// so a callback declared with a wider type would read undefined upper bits on the target) and a
// TRACE_ENABLE_CONTEXT. If a session enables the provider already, the callback runs before
// EtwRegisterClassicProvider returns, after *RegHandle is written. STATUS_ALREADY_REGISTERED for a
// control GUID registered already; EtwUnregister gives STATUS_INVALID_HANDLE for an unknown
// handle. Both at PASSIVE_LEVEL.
typedef void ETW_CLASSIC_CALLBACK(LPCGUID Guid, UCHAR ControlCode, PVOID EnableContext, PVOID CallbackContext);
typedef ETW_CLASSIC_CALLBACK* PETW_CLASSIC_CALLBACK;
NTKERNELAPI NTSTATUS EtwRegisterClassicProvider(LPCGUID ProviderGuid, ULONG Type, PETW_CLASSIC_CALLBACK EnableCallback,
                                                PVOID CallbackContext, PREGHANDLE RegHandle);
NTKERNELAPI NTSTATUS EtwUnregister(REGHANDLE RegHandle);

// The context an ETW enable callback receives for control code 1. Its 8 bytes taken together are
// also the logger handle of the session.
typedef struct _TRACE_ENABLE_CONTEXT {
  USHORT LoggerId;
  UCHAR Level;
  UCHAR InternalFlag;
  ULONG EnableFlags;
} TRACE_ENABLE_CONTEXT, *PTRACE_ENABLE_CONTEXT;
static_assert(sizeof(TRACE_ENABLE_CONTEXT) == 8);

#define TRACE_MESSAGE_SEQUENCE 0x0001
#define TRACE_MESSAGE_GUID 0x0002
#define TRACE_MESSAGE_COMPONENTID 0x0004
#define TRACE_MESSAGE_TIMESTAMP 0x0008
#define TRACE_MESSAGE_PERFORMANCE_TIMESTAMP 0x0010
#define TRACE_MESSAGE_SYSTEMINFO 0x0020

// Sends a message to the session of LoggerHandle. The variable arguments are (pointer, length)
// pairs, the length a SIZE_T, ended by a null pointer. STATUS_INVALID_HANDLE unless a session
// enables a provider with that handle now; STATUS_NO_MEMORY for more than 64 KiB of arguments;
// STATUS_INVALID_PARAMETER without TRACE_MESSAGE_GUID and a GUID. Any IRQL.
NTKERNELAPI NTSTATUS WmiTraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                     USHORT MessageNumber, ...);

typedef enum _TRACE_INFORMATION_CLASS {
  TraceIdClass = 0,
  TraceHandleClass = 1,
  TraceEnableFlagsClass = 2,
  TraceEnableLevelClass = 3,
  GlobalLoggerHandleClass = 4,
  EventLoggerHandleClass = 5,
} TRACE_INFORMATION_CLASS;

// For TraceEnableFlagsClass (a ULONG) and TraceEnableLevelClass (a UCHAR), Buffer is the
// WNODE_HEADER of the enable request, whose HistoricalContext is the logger handle, and
// TraceInformationLength at least the size of the answer. TraceIdClass answers the logger ID (a
// ULONG) for such a WNODE_HEADER; TraceHandleClass the logger handle for a ULONG logger ID in
// Buffer. STATUS_INFO_LENGTH_MISMATCH (with RequiredLength) for a wrong length,
// STATUS_INVALID_HANDLE for a handle that no session gave out. Any IRQL.
NTKERNELAPI NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS TraceInformationClass, PVOID TraceInformation,
                                              ULONG TraceInformationLength, PULONG RequiredLength, PVOID Buffer);
