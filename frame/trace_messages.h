// The library's trace messages: number, name and text. Arguments are written %1 and %2.
// Hosts include this table to decode trace records; library code uses the names.
#pragma once

// OX_TRACE_MESSAGE(number, name, text)
#define OX_TRACE_MESSAGES(OX_TRACE_MESSAGE)                                                              \
  OX_TRACE_MESSAGE(10, OxMsgLibraryStarting, "library starting")                                       \
  OX_TRACE_MESSAGE(11, OxMsgTimedStartLocked, "TimedStartLock holds the boot time: modules not started") \
  OX_TRACE_MESSAGE(12, OxMsgModuleStarted, "module %1 started with status %2")                         \
  OX_TRACE_MESSAGE(13, OxMsgPersistentLoadFailed, "loading of persistent state %1 failed with status %2") \
  OX_TRACE_MESSAGE(14, OxMsgLibraryStarted, "library started")                                         \
  OX_TRACE_MESSAGE(15, OxMsgModuleStopped, "module %1 stopped")                                        \
  OX_TRACE_MESSAGE(16, OxMsgLibraryUnloaded, "library unloaded")                                       \
  OX_TRACE_MESSAGE(17, OxMsgResetSettings, "ResetSettings: saved state erased")                        \
  OX_TRACE_MESSAGE(18, OxMsgTimedStartLockRemoved, "TimedStartLock of another boot removed")           \
  OX_TRACE_MESSAGE(20, OxMsgWnfRoutineMissing, "ZwQueryWnfStateNameInformation not found")             \
  OX_TRACE_MESSAGE(21, OxMsgWnfQueryFailed, "state name query failed with status %1")                  \
  OX_TRACE_MESSAGE(22, OxMsgModernAppRoutineMissing, "FsRtlSendModernAppTermination not found")       \
  OX_TRACE_MESSAGE(23, OxMsgModernAppRoutineFound, "FsRtlSendModernAppTermination found, %1 arguments")

enum OxTraceMessage : unsigned short {
#define OX_TRACE_ENUM(number, name, text) name = number,
  OX_TRACE_MESSAGES(OX_TRACE_ENUM)
#undef OX_TRACE_ENUM
};
