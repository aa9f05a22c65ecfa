// The library's trace messages: number, name, level, flag and text. Arguments are written %1
// and %2. Library code writes a message with the OX_TRACE macros of frame/trace.h, which take the
// level and flag from this table; hosts include it to decode and filter trace records.
#pragma once

// Flag bits by area.
#define OX_TRACE_FLAG_FRAME 0x1UL  // library frame, clients, volumes
#define OX_TRACE_FLAG_TIMING 0x4UL
#define OX_TRACE_FLAG_WORK_QUEUES 0x10UL
#define OX_TRACE_FLAG_DATA_LOGS 0x20UL
#define OX_TRACE_FLAG_LOGON_SESSIONS 0x40UL
#define OX_TRACE_FLAG_PROCESSES 0x8UL  // process and thread tracking

// Levels.
#define OX_TRACE_LEVEL_ERROR 2
#define OX_TRACE_LEVEL_INFO 3
#define OX_TRACE_LEVEL_DETAIL 4
#define OX_TRACE_LEVEL_VERBOSE 5

// OX_TRACE_MESSAGE(number, name, level, flag, text)
#define OX_TRACE_MESSAGES(M)                                                                                    \
  M(10, OxMsgLibraryStarting, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_FRAME, "library starting")                  \
  M(11, OxMsgTimedStartLocked, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME,                                      \
    "TimedStartLock holds this boot's time: modules not started")                                              \
  M(12, OxMsgModuleStarted, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_FRAME, "start step %1 returned status %2")   \
  M(13, OxMsgPersistentLoadFailed, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME,                                  \
    "loading persistent state (step %1) failed with status %2")                                                \
  M(14, OxMsgLibraryStarted, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME, "library started")                     \
  M(15, OxMsgModuleStopped, OX_TRACE_LEVEL_VERBOSE, OX_TRACE_FLAG_FRAME, "stop step %1 done")                 \
  M(16, OxMsgLibraryUnloaded, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME, "library unloading")                  \
  M(17, OxMsgResetSettings, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME, "ResetSettings: saved state erased")    \
  M(18, OxMsgTimedStartLockRemoved, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME,                                 \
    "TimedStartLock of another boot removed")                                                                  \
  M(60, OxMsgClientRegistrationRefused, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME,                             \
    "client registration refused: already registered or identity in use (id %1)")                             \
  M(61, OxMsgClientIdAssigned, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_FRAME,                                    \
    "a connection gave client id %1 to a client without identity")                                           \
  M(62, OxMsgPowerCallbackNotRegistered, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_FRAME,                           \
    "power-state callback not registered: status %1")                                                         \
  M(63, OxMsgClientDestroyWatchdog, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME,                                 \
    "client destruction still waits for its filters after 10 seconds: modern-application termination sent")  \
  M(64, OxMsgOfflineEventsNotSaved, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_FRAME,                              \
    "offline events of client %1 not saved: status %2")                                                       \
  M(65, OxMsgOfflineEventsNotLoaded, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_FRAME,                             \
    "saved offline events of a restored client not loaded (%1 of them, 0: the whole record): status %2")                                     \
  M(75, OxMsgVolumeArrivalFailed, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_FRAME,                                  \
    "a volume that arrived is not listed: status %1")                                                         \
  M(76, OxMsgVolumeInterfacesRegistered, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_FRAME,                          \
    "volume interface notifications registered with status %1 (%2: 0 at start, 1 after the boot drivers)")    \
  M(20, OxMsgWnfRoutineMissing, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_FRAME,                                    \
    "ZwQueryWnfStateNameInformation not found")                                                                \
  M(21, OxMsgWnfQueryFailed, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_FRAME, "state name query failed: status %1")  \
  M(22, OxMsgModernAppRoutineMissing, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_FRAME,                              \
    "FsRtlSendModernAppTermination not found")                                                                 \
  M(23, OxMsgModernAppRoutineFound, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_FRAME,                               \
    "FsRtlSendModernAppTermination found, %1-argument form")                                                   \
  M(30, OxMsgWorkQueueStarted, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_WORK_QUEUES,                                \
    "work queue %1 started with %2 worker threads")                                                            \
  M(31, OxMsgWorkQueueStartFailed, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_WORK_QUEUES,                           \
    "work queue %1 did not start: status %2")                                                                  \
  M(32, OxMsgWorkQueueGrown, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_WORK_QUEUES,                                \
    "work queue %1 grew to %2 worker threads")                                                                 \
  M(33, OxMsgWorkQueueShrunk, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_WORK_QUEUES,                               \
    "work queue %1 shrank to %2 worker threads")                                                               \
  M(34, OxMsgWorkQueueStopping, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_WORK_QUEUES,                               \
    "work queue %1 stopping with %2 worker threads")                                                           \
  M(35, OxMsgWorkQueueCompleted, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_WORK_QUEUES,                              \
    "work queue %2 completed %1 items")                                                                        \
  M(40, OxMsgTimingStarted, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_TIMING, "timing started with clock kind %1")     \
  M(41, OxMsgTimingTableMissing, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_TIMING,                                  \
    "timing statistics table not created: status %1")                                                         \
  M(50, OxMsgProcessNotifyForm, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_PROCESSES,                                \
    "process notifications through form %1 (1 legacy, 2 Ex, 3 Ex2), thread notifications registered: %2")     \
  M(51, OxMsgProcessSnapshot, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_PROCESSES,                                  \
    "start-up snapshot entered %1 processes, with %2 thread entries")                                                  \
  M(52, OxMsgProcessRefused, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_PROCESSES,                                     \
    "a process filter refused process %1 with status %2")                                                     \
  M(53, OxMsgProcessModuleNotStarted, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_PROCESSES,                           \
    "process tables not started: status %1")                                                                  \
  M(70, OxMsgLogonSessionCached, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_LOGON_SESSIONS,                          \
    "logon session %1 cached, logon type %2")                                                                  \
  M(71, OxMsgLogonSessionNotCached, OX_TRACE_LEVEL_INFO, OX_TRACE_FLAG_LOGON_SESSIONS,                         \
    "logon session %1 answered without caching: marking failed with status %2")                               \
  M(72, OxMsgLogonSessionEnded, OX_TRACE_LEVEL_DETAIL, OX_TRACE_FLAG_LOGON_SESSIONS,                           \
    "logon session %1 ended, cached entry dropped: %2")                                                        \
  M(73, OxMsgLogonSessionRoutineFailed, OX_TRACE_LEVEL_ERROR, OX_TRACE_FLAG_LOGON_SESSIONS,                    \
    "logon-session end routine not registered: status %1; nothing is cached")

enum OxTraceMessage : unsigned short {
#define OX_TRACE_ENUM(number, name, level, flag, text) name = number,
  OX_TRACE_MESSAGES(OX_TRACE_ENUM)
#undef OX_TRACE_ENUM
};

constexpr unsigned char OxTraceMessageLevel(unsigned short message) {
#define OX_TRACE_LEVEL_CASE(number, name, level, flag, text) \
  if (message == number) return level;
  OX_TRACE_MESSAGES(OX_TRACE_LEVEL_CASE)
#undef OX_TRACE_LEVEL_CASE
  return OX_TRACE_LEVEL_VERBOSE;
}

constexpr unsigned long OxTraceMessageFlag(unsigned short message) {
#define OX_TRACE_FLAG_CASE(number, name, level, flag, text) \
  if (message == number) return flag;
  OX_TRACE_MESSAGES(OX_TRACE_FLAG_CASE)
#undef OX_TRACE_FLAG_CASE
  return OX_TRACE_FLAG_FRAME;
}
