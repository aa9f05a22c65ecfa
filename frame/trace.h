// Software trace points of the library's single trace provider.
//
// A trace point writes a record only while a session enables the provider with the point's flag
// bit and at least its level. The control block is read without a lock.
#pragma once

#include <oxkrnl/kernel.h>

#include "frame/trace_messages.h"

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

// Trace points by message, with the level and flag of the message table.
#define OX_TRACE0(message) OxTrace0(OxTraceMessageLevel(message), OxTraceMessageFlag(message), message)
#define OX_TRACE1(message, a) OxTrace1(OxTraceMessageLevel(message), OxTraceMessageFlag(message), message, (ULONG)(a))
#define OX_TRACE2(message, a, b) \
  OxTrace2(OxTraceMessageLevel(message), OxTraceMessageFlag(message), message, (ULONG)(a), (ULONG)(b))
#define OX_TRACE64(message, a, b) \
  OxTrace64(OxTraceMessageLevel(message), OxTraceMessageFlag(message), message, (ULONG64)(a), (ULONG)(b))

// Driver-object initialisation: sets up the control block and resolves the trace routines.
NTSTATUS OxTraceInitialize(PDRIVER_OBJECT DriverObject);
void OxTraceRegister();
void OxTraceUnregister();
