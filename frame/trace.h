// Software trace points of the library's single trace provider.
//
// A trace point writes a record only while a session enables the provider with the point's flag
// bit and at least its level. The control block is read without a lock.
#pragma once

#include <oxkrnl/kernel.h>

#include "frame/trace_messages.h"

// Flag bits by area.
#define OX_TRACE_FLAG_FRAME 0x1UL  // library frame, clients, volumes
#define OX_TRACE_FLAG_TIMING 0x4UL
#define OX_TRACE_FLAG_WORK_QUEUES 0x10UL
#define OX_TRACE_FLAG_DATA_LOGS 0x20UL
#define OX_TRACE_FLAG_LOGON_SESSIONS 0x40UL

// Levels.
#define OX_TRACE_LEVEL_ERROR 2
#define OX_TRACE_LEVEL_INFO 3
#define OX_TRACE_LEVEL_DETAIL 4
#define OX_TRACE_LEVEL_VERBOSE 5

// The trace control block of the provider; the layout is the one the trace services read.
struct OxTraceControlBlock {
  PWMIENTRY RequestRoutine;
  LPCGUID ControlGuid;
  OxTraceControlBlock* Next;
  ULONG64 LoggerHandle;
  PUNICODE_STRING RegistryPath;
  UCHAR FlagCount;
  UCHAR Level;
  USHORT Reserved;
  ULONG Flags;
  ULONG ReservedFlags;
  ULONG64 RegistrationHandle;
};
static_assert(offsetof(OxTraceControlBlock, LoggerHandle) == 24);
static_assert(offsetof(OxTraceControlBlock, FlagCount) == 40);
static_assert(offsetof(OxTraceControlBlock, Flags) == 44);
static_assert(offsetof(OxTraceControlBlock, RegistrationHandle) == 56);
static_assert(sizeof(OxTraceControlBlock) == 64);

// Control GUID of the provider: {614B7C9E-910B-4757-840F-4AFF0BE74353}.
extern const GUID OxTraceControlGuid;
// Message GUID of every record the library writes.
extern const GUID OxTraceMessageGuid;

// The first control block; points at itself while tracing is not registered.
extern OxTraceControlBlock* gTraceControl;
// 2 for WMI registration, 4 for a classic ETW provider.
extern ULONG OxTraceMode;

BOOLEAN OxTraceEnabled(UCHAR Level, ULONG Flag);
void OxTrace0(UCHAR Level, ULONG Flag, USHORT Message);
void OxTrace1(UCHAR Level, ULONG Flag, USHORT Message, ULONG Argument1);
void OxTrace2(UCHAR Level, ULONG Flag, USHORT Message, ULONG Argument1, ULONG Argument2);
void OxTrace64(UCHAR Level, ULONG Flag, USHORT Message, ULONG64 Argument1, ULONG Argument2);

// Driver-object initialisation: sets up the control block and resolves the trace routines.
NTSTATUS OxTraceInitialize(PDRIVER_OBJECT DriverObject);
void OxTraceRegister();
void OxTraceUnregister();
