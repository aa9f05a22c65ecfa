// Software tracing: classic WMI trace providers, classic ETW providers, the machine's trace session
// that enables them, and the messages they send.
//
// Two locks. The control lock serializes registration and session control and so every request or
// enable callback sent to a provider; it is held while the provider runs. The data lock guards the
// loggers, the provider list and the records; providers take it from within their notifications
// (WmiQueryTraceInformation) and trace points take it from any thread at any IRQL
// (WmiTraceMessage). The provider list changes only under both.
#include <oxkrnl/machine.h>
#include <oxkrnl/system.h>
#include <oxkrnl/trace.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/rooms.h"
#include "core/verifier.h"

namespace oxk {
namespace {

constexpr ULONG kWnodeFlagTracedGuid = 0x00020000;
constexpr NTSTATUS kStatusInvalidParameterMix = OX_STATUS(0xC0000030);
constexpr ULONG kDriverVerifierDetectedViolation = 0xC4;
// First parameter of that bug check: a provider called a registration routine from within one of
// its own notifications, which would deadlock the real system.
constexpr ULONG_PTR kReentrantTraceControl = 0x7A01;
// A message's arguments must fit one session buffer.
constexpr size_t kMaxMessageBytes = 64 * 1024;
constexpr size_t kMaxMessageArguments = 64;
// Registration information larger than this is refused.
constexpr ULONG kMaxRegInfoBytes = 1024 * 1024;
constexpr int kMaxRegInfoAttempts = 8;
constexpr ULONGLONG kFirstRegistrationHandle = 0x4554570000000001ULL;

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The session's enabling of one control GUID.
struct Logger {
  USHORT loggerId;
  UCHAR level;
  ULONG flags;
  TRACEHANDLE handle;
};

enum class ProviderMode { Wmi, Etw };

struct Provider {
  ProviderMode mode;
  std::vector<GUID> controlGuids;  // one for an ETW provider
  // WMI: the control block and its request routine.
  PVOID block = nullptr;
  PWMIENTRY requestRoutine = nullptr;
  // ETW: the enable callback, its context and the registration handle.
  PETW_CLASSIC_CALLBACK callback = nullptr;
  PVOID callbackContext = nullptr;
  REGHANDLE registrationHandle = 0;

  bool Controls(const GUID& guid) const {
    for (const GUID& g : controlGuids)
      if (SameGuid(g, guid)) return true;
    return false;
  }
};

std::mutex gControlLock;
std::mutex gDataLock;
std::map<GUID, Logger, GuidLess> gLoggers;                     // data lock
std::vector<Provider> gProviders;                              // both locks to change, either to read
std::vector<oxm::TraceRecord> gRecords;                        // data lock
ULONG gSequence = 0;                                           // data lock
REGHANDLE gNextRegistrationHandle = kFirstRegistrationHandle;  // control lock

// Depth of provider notifications running on this thread.
thread_local int tNotificationDepth = 0;

// Takes the control lock, stopping the machine if the caller is a provider's own notification.
class ControlGuard {
 public:
  explicit ControlGuard(const char* routine) {
    if (tNotificationDepth != 0)
      BugCheckNamed(kDriverVerifierDetectedViolation, kReentrantTraceControl, 0, 0, 0, routine);
    gControlLock.lock();
  }
  ~ControlGuard() { gControlLock.unlock(); }
  ControlGuard(const ControlGuard&) = delete;
  ControlGuard& operator=(const ControlGuard&) = delete;
};

class NotificationScope {
 public:
  NotificationScope() { ++tNotificationDepth; }
  ~NotificationScope() { --tNotificationDepth; }
};

TRACEHANDLE MakeLoggerHandle(USHORT loggerId, UCHAR level, ULONG flags) {
  TRACE_ENABLE_CONTEXT context{};
  context.LoggerId = loggerId;
  context.Level = level;
  context.EnableFlags = flags;
  TRACEHANDLE handle;
  std::memcpy(&handle, &context, sizeof(handle));
  return handle;
}

USHORT AllocateLoggerIdLocked() {
  for (USHORT id = 1; id != 0xFFFF; ++id) {
    bool used = false;
    for (const auto& [guid, logger] : gLoggers) used = used || logger.loggerId == id;
    if (!used) return id;
  }
  return 0;
}

const Logger* FindLoggerByHandleLocked(TRACEHANDLE handle) {
  if (handle == 0) return nullptr;
  for (const auto& [guid, logger] : gLoggers)
    if (logger.handle == handle) return &logger;
  return nullptr;
}

bool IsControlGuidRegistered(const GUID& guid) {
  for (const Provider& provider : gProviders)
    if (provider.Controls(guid)) return true;
  return false;
}

// Sends an enable or disable request, or calls the enable callback; with the control lock held.
void NotifyProvider(const Provider& provider, const GUID& guid, bool enable, TRACEHANDLE handle) {
  NotificationScope scope;
  if (provider.mode == ProviderMode::Wmi) {
    WNODE_HEADER wnode{};
    wnode.BufferSize = sizeof(wnode);
    wnode.HistoricalContext = handle;
    KeQuerySystemTime(&wnode.TimeStamp);
    wnode.Guid = guid;
    wnode.Flags = kWnodeFlagTracedGuid;
    GUID dataPath = guid;
    ULONG size = 0;
    provider.requestRoutine(enable ? IRP_MN_ENABLE_EVENTS : IRP_MN_DISABLE_EVENTS, &dataPath, sizeof(wnode), &wnode,
                            provider.block, &size);
    return;
  }
  if (provider.callback == nullptr) return;
  TRACE_ENABLE_CONTEXT context;
  std::memcpy(&context, &handle, sizeof(context));
  GUID providerId = guid;
  provider.callback(&providerId, enable ? 1 : 0, &context, provider.callbackContext);
}

// Tells a newly registered provider of the enablings that concern it.
void NotifyEnabledGuids(const Provider& provider) {
  for (const GUID& guid : provider.controlGuids) {
    TRACEHANDLE handle = 0;
    {
      std::lock_guard<std::mutex> data(gDataLock);
      auto it = gLoggers.find(guid);
      if (it == gLoggers.end()) continue;
      handle = it->second.handle;
    }
    NotifyProvider(provider, guid, true, handle);
  }
}

// Collects the trace control GUIDs of a registration-information buffer of length bytes (a chain
// of WMIREGINFOW blocks linked by NextWmiRegInfo). STATUS_INVALID_PARAMETER if a block or its GUID
// array runs past the buffer.
NTSTATUS ParseRegInfo(const UCHAR* data, ULONG length, std::vector<GUID>* guids) {
  constexpr ULONG kHeader = offsetof(WMIREGINFOW, WmiRegGuid);
  ULONG offset = 0;
  for (int block = 0; block < 64; ++block) {
    ULONG available = length - offset;
    if (available < kHeader) return STATUS_INVALID_PARAMETER;
    WMIREGINFOW header;
    std::memcpy(&header, data + offset, kHeader);
    if (header.GuidCount > (available - kHeader) / sizeof(WMIREGGUIDW)) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < header.GuidCount; ++i) {
      WMIREGGUIDW entry;
      std::memcpy(&entry, data + offset + kHeader + i * sizeof(WMIREGGUIDW), sizeof(entry));
      if ((entry.Flags & WMIREG_FLAG_TRACE_CONTROL_GUID) == 0) continue;
      bool seen = false;
      for (const GUID& g : *guids) seen = seen || SameGuid(g, entry.Guid);
      if (!seen) guids->push_back(entry.Guid);
    }
    if (header.NextWmiRegInfo == 0) return STATUS_SUCCESS;
    if (header.NextWmiRegInfo >= available || header.NextWmiRegInfo % alignof(WMIREGINFOW) != 0)
      return STATUS_INVALID_PARAMETER;
    offset += header.NextWmiRegInfo;
  }
  return STATUS_INVALID_PARAMETER;
}

// Sends IRP_MN_REGINFO, growing the buffer while the provider reports a larger size with
// STATUS_BUFFER_TOO_SMALL, and collects its trace control GUIDs.
NTSTATUS QueryRegInfo(PWMIENTRY requestRoutine, PVOID block, std::vector<GUID>* guids) {
  ULONG length = sizeof(WMIREGINFOW);
  for (int attempt = 0; attempt < kMaxRegInfoAttempts; ++attempt) {
    std::vector<ULONG64> storage((length + sizeof(ULONG64) - 1) / sizeof(ULONG64), 0);
    auto* buffer = reinterpret_cast<UCHAR*>(storage.data());
    ULONG size = 0;
    NTSTATUS status;
    {
      NotificationScope scope;
      // DataPath WMIREGISTER (0): a first registration rather than an update.
      status = requestRoutine(IRP_MN_REGINFO, nullptr, length, buffer, block, &size);
    }
    if (status == STATUS_BUFFER_TOO_SMALL) {
      // Providers report the size needed in *Size, and some also in the buffer's first ULONG.
      ULONG needed = size;
      if (needed <= length) std::memcpy(&needed, buffer, sizeof(needed));
      if (needed <= length || needed > kMaxRegInfoBytes) return STATUS_BUFFER_TOO_SMALL;
      length = needed;
      continue;
    }
    if (!NT_SUCCESS(status)) return status;
    ULONG used = (size != 0 && size <= length) ? size : length;
    return ParseRegInfo(buffer, used, guids);
  }
  return STATUS_BUFFER_TOO_SMALL;
}

size_t FindWmiProvider(PVOID block) {
  for (size_t i = 0; i < gProviders.size(); ++i)
    if (gProviders[i].mode == ProviderMode::Wmi && gProviders[i].block == block) return i;
  return gProviders.size();
}

NTSTATUS RegisterWmiProvider(PVOID block) {
  if (block == nullptr) return STATUS_INVALID_PARAMETER;
  PWMIENTRY requestRoutine = *static_cast<PWMIENTRY*>(block);
  if (requestRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  ControlGuard control("IoWMIRegistrationControl");
  if (FindWmiProvider(block) != gProviders.size()) return STATUS_ALREADY_REGISTERED;

  Provider provider{ProviderMode::Wmi};
  provider.block = block;
  provider.requestRoutine = requestRoutine;
  NTSTATUS status = QueryRegInfo(requestRoutine, block, &provider.controlGuids);
  if (!NT_SUCCESS(status)) return status;
  for (const GUID& guid : provider.controlGuids)
    if (IsControlGuidRegistered(guid)) return STATUS_ALREADY_REGISTERED;
  {
    std::lock_guard<std::mutex> data(gDataLock);
    gProviders.push_back(provider);
  }
  NotifyEnabledGuids(provider);
  return STATUS_SUCCESS;
}

NTSTATUS DeregisterWmiProvider(PVOID block) {
  ControlGuard control("IoWMIRegistrationControl");
  size_t index = FindWmiProvider(block);
  if (index == gProviders.size()) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> data(gDataLock);
  gProviders.erase(gProviders.begin() + static_cast<std::ptrdiff_t>(index));
  return STATUS_SUCCESS;
}

void ResetTrace() {
  std::lock_guard<std::mutex> control(gControlLock);
  std::lock_guard<std::mutex> data(gDataLock);
  gLoggers.clear();
  gProviders.clear();
  gRecords.clear();
  gSequence = 0;
  gNextRegistrationHandle = kFirstRegistrationHandle;
}

}  // namespace

void TraceBoot(const oxm::MachineConfig&) { ResetTrace(); }
void TraceShutdown() { ResetTrace(); }

}  // namespace oxk

NTKERNELAPI NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action) {
  PVOID Object = DeviceObject;
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoWMIRegistrationControl");
  if ((Action & WMIREG_FLAG_CALLBACK) == 0) return STATUS_NOT_SUPPORTED;
  switch (Action & 0xFFFF) {
    case WMIREG_ACTION_REGISTER:
      return oxk::RegisterWmiProvider(Object);
    case WMIREG_ACTION_DEREGISTER:
      return oxk::DeregisterWmiProvider(Object);
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTKERNELAPI NTSTATUS EtwRegisterClassicProvider(LPCGUID ProviderGuid, ULONG Type, PETW_CLASSIC_CALLBACK EnableCallback,
                                                PVOID CallbackContext, PREGHANDLE RegHandle) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "EtwRegisterClassicProvider");
  if (ProviderGuid == nullptr || RegHandle == nullptr) return STATUS_INVALID_PARAMETER;
  oxk::ControlGuard control("EtwRegisterClassicProvider");
  if (oxk::IsControlGuidRegistered(*ProviderGuid)) return STATUS_ALREADY_REGISTERED;

  oxk::Provider provider{oxk::ProviderMode::Etw};
  provider.controlGuids.push_back(*ProviderGuid);
  provider.callback = EnableCallback;
  provider.callbackContext = CallbackContext;
  provider.registrationHandle = oxk::gNextRegistrationHandle++;
  {
    std::lock_guard<std::mutex> data(oxk::gDataLock);
    oxk::gProviders.push_back(provider);
  }
  *RegHandle = provider.registrationHandle;
  oxk::NotifyEnabledGuids(provider);
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS EtwUnregister(REGHANDLE RegHandle) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "EtwUnregister");
  oxk::ControlGuard control("EtwUnregister");
  for (auto it = oxk::gProviders.begin(); it != oxk::gProviders.end(); ++it) {
    if (it->mode == oxk::ProviderMode::Etw && it->registrationHandle == RegHandle) {
      std::lock_guard<std::mutex> data(oxk::gDataLock);
      oxk::gProviders.erase(it);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_HANDLE;
}

NTKERNELAPI NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS TraceInformationClass, PVOID TraceInformation,
                                              ULONG TraceInformationLength, PULONG RequiredLength, PVOID Buffer) {
  ULONG needed;
  bool exact;
  switch (TraceInformationClass) {
    case TraceEnableFlagsClass:
      needed = sizeof(ULONG), exact = false;
      break;
    case TraceEnableLevelClass:
      needed = sizeof(UCHAR), exact = false;
      break;
    case TraceIdClass:
      needed = sizeof(ULONG), exact = true;
      break;
    case TraceHandleClass:
    case GlobalLoggerHandleClass:
      needed = sizeof(TRACEHANDLE), exact = true;
      break;
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
  if (RequiredLength) *RequiredLength = needed;
  if (exact ? TraceInformationLength != needed : TraceInformationLength < needed) return STATUS_INFO_LENGTH_MISMATCH;
  if (TraceInformation == nullptr) return STATUS_INVALID_PARAMETER;
  // The machine's session is not a global logger.
  if (TraceInformationClass == GlobalLoggerHandleClass) return STATUS_NOT_FOUND;
  if (Buffer == nullptr) return oxk::kStatusInvalidParameterMix;

  std::lock_guard<std::mutex> data(oxk::gDataLock);
  if (TraceInformationClass == TraceHandleClass) {
    ULONG loggerId;
    std::memcpy(&loggerId, Buffer, sizeof(loggerId));
    for (const auto& [guid, logger] : oxk::gLoggers) {
      if (logger.loggerId == loggerId) {
        std::memcpy(TraceInformation, &logger.handle, sizeof(logger.handle));
        return STATUS_SUCCESS;
      }
    }
    return STATUS_INVALID_HANDLE;
  }
  const oxk::Logger* logger = oxk::FindLoggerByHandleLocked(static_cast<PWNODE_HEADER>(Buffer)->HistoricalContext);
  if (logger == nullptr) return STATUS_INVALID_HANDLE;
  if (TraceInformationClass == TraceEnableFlagsClass) {
    std::memcpy(TraceInformation, &logger->flags, sizeof(ULONG));
  } else if (TraceInformationClass == TraceEnableLevelClass) {
    *static_cast<PUCHAR>(TraceInformation) = logger->level;
  } else {
    ULONG loggerId = logger->loggerId;
    std::memcpy(TraceInformation, &loggerId, sizeof(loggerId));
  }
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS WmiTraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                     USHORT MessageNumber, ...) {
  if ((MessageFlags & TRACE_MESSAGE_GUID) == 0 || MessageGuid == nullptr) return STATUS_INVALID_PARAMETER;
  if ((MessageFlags & TRACE_MESSAGE_PERFORMANCE_TIMESTAMP) != 0) return STATUS_INVALID_PARAMETER;

  // Only the pointers and lengths here; the bytes are copied once the handle is known to be valid.
  std::vector<std::pair<const UCHAR*, SIZE_T>> parts;
  size_t total = 0;
  NTSTATUS status = STATUS_SUCCESS;
  va_list arguments;
  // The declared signature ends its fixed parameters with a USHORT; the platform's va_start does
  // not depend on the type of that parameter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
  va_start(arguments, MessageNumber);
#pragma GCC diagnostic pop
  for (;;) {
    PVOID data = va_arg(arguments, PVOID);
    if (data == nullptr) break;
    SIZE_T length = va_arg(arguments, SIZE_T);
    if (parts.size() == oxk::kMaxMessageArguments) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    if (length > oxk::kMaxMessageBytes - total) {
      status = STATUS_NO_MEMORY;
      break;
    }
    total += length;
    parts.emplace_back(static_cast<const UCHAR*>(data), length);
  }
  va_end(arguments);

  oxm::TraceRecord record;
  record.messageGuid = *MessageGuid;
  record.messageNumber = MessageNumber;
  record.messageFlags = MessageFlags;

  std::lock_guard<std::mutex> data(oxk::gDataLock);
  if (oxk::FindLoggerByHandleLocked(LoggerHandle) == nullptr) return STATUS_INVALID_HANDLE;
  if (!NT_SUCCESS(status)) return status;
  // Taken under the lock, so that times follow the sequence.
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  record.systemTime = now.QuadPart;
  record.arguments.reserve(parts.size());
  for (const auto& [bytes, length] : parts) record.arguments.emplace_back(bytes, bytes + length);
  record.sequence = ++oxk::gSequence;
  oxk::gRecords.push_back(std::move(record));
  return STATUS_SUCCESS;
}

namespace oxm {

void EnableTrace(const GUID& controlGuid, UCHAR level, ULONG flags) {
  oxk::ControlGuard control("oxm::EnableTrace");
  TRACEHANDLE handle;
  {
    std::lock_guard<std::mutex> data(oxk::gDataLock);
    auto it = oxk::gLoggers.find(controlGuid);
    if (it == oxk::gLoggers.end()) {
      USHORT loggerId = oxk::AllocateLoggerIdLocked();
      it = oxk::gLoggers.emplace(controlGuid, oxk::Logger{loggerId, 0, 0, 0}).first;
    }
    it->second.level = level;
    it->second.flags = flags;
    it->second.handle = oxk::MakeLoggerHandle(it->second.loggerId, level, flags);
    handle = it->second.handle;
  }
  for (const oxk::Provider& provider : oxk::gProviders)
    if (provider.Controls(controlGuid)) oxk::NotifyProvider(provider, controlGuid, true, handle);
}

void DisableTrace(const GUID& controlGuid) {
  oxk::ControlGuard control("oxm::DisableTrace");
  TRACEHANDLE handle;
  {
    std::lock_guard<std::mutex> data(oxk::gDataLock);
    auto it = oxk::gLoggers.find(controlGuid);
    if (it == oxk::gLoggers.end()) return;
    handle = it->second.handle;
    oxk::gLoggers.erase(it);
  }
  for (const oxk::Provider& provider : oxk::gProviders)
    if (provider.Controls(controlGuid)) oxk::NotifyProvider(provider, controlGuid, false, handle);
}

std::string TraceProviderRegistration(const GUID& controlGuid) {
  std::lock_guard<std::mutex> data(oxk::gDataLock);
  for (const oxk::Provider& provider : oxk::gProviders)
    if (provider.Controls(controlGuid)) return provider.mode == oxk::ProviderMode::Wmi ? "wmi" : "etw";
  return "";
}

std::vector<TraceRecord> TraceRecords() {
  std::lock_guard<std::mutex> data(oxk::gDataLock);
  return oxk::gRecords;
}

void ClearTraceRecords() {
  std::lock_guard<std::mutex> data(oxk::gDataLock);
  oxk::gRecords.clear();
}

}  // namespace oxm
