// The library's software trace provider: registration as a classic ETW provider or through WMI,
// the enable callback, the WMI request routine and the trace points.
#include "frame/trace.h"

#include <cstdarg>

#define OX_TRACE_MODE_WMI 2
#define OX_TRACE_MODE_ETW 4
#define OX_TRACE_MESSAGE_FLAGS 0x2B  // sequence, component GUID, system information, time stamp
#define OX_TRACE_MAX_CONTROL_BLOCKS 63

const GUID OxTraceControlGuid = {0x614B7C9E, 0x910B, 0x4757, {0x84, 0x0F, 0x4A, 0xFF, 0x0B, 0xE7, 0x43, 0x53}};
const GUID OxTraceMessageGuid = {0x614B7C9E, 0x910B, 0x4757, {0x84, 0x0F, 0x4A, 0xFF, 0x0B, 0xE7, 0x43, 0x54}};

namespace {

typedef BOOLEAN OxPsGetVersionRoutine(PULONG, PULONG, PULONG, PUNICODE_STRING);
typedef NTSTATUS OxWmiTraceMessageRoutine(TRACEHANDLE, ULONG, LPCGUID, USHORT, ...);
typedef NTSTATUS OxWmiQueryTraceInformationRoutine(TRACE_INFORMATION_CLASS, PVOID, ULONG, PULONG, PVOID);
typedef NTSTATUS OxEtwRegisterClassicProviderRoutine(LPCGUID, ULONG, PETW_CLASSIC_CALLBACK, PVOID, PREGHANDLE);
typedef NTSTATUS OxEtwUnregisterRoutine(REGHANDLE);

OxTraceControlBlock gTraceControlBlock;
OxWmiTraceMessageRoutine* gWmiTraceMessage;
OxWmiQueryTraceInformationRoutine* gWmiQueryTraceInformation;
OxEtwUnregisterRoutine* gEtwUnregister;
OxEtwRegisterClassicProviderRoutine* gEtwRegisterClassicProvider;

PVOID OxFindRoutine(PCWSTR Name) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  return MmGetSystemRoutineAddress(&name);
}

void OxEtwEnableCallback(LPCGUID ProviderId, UCHAR ControlCode, PVOID EnableContext, PVOID CallbackContext) {
  auto* block = static_cast<OxTraceControlBlock*>(CallbackContext);
  if (ControlCode == 1) {
    auto* context = static_cast<const TRACE_ENABLE_CONTEXT*>(EnableContext);
    ULONG64 handle;
    RtlCopyMemory(&handle, context, sizeof(handle));
    block->LoggerHandle = handle;
    block->Level = context->Level;
    block->Flags = context->EnableFlags;
  } else if (ControlCode == 0) {
    block->LoggerHandle = 0;
    block->Level = 0;
    block->Flags = 0;
  }
}

NTSTATUS OxWmiRegistrationInformation(ULONG BufferLength, PVOID Buffer, PULONG Size) {
  ULONG count = 0;
  for (OxTraceControlBlock* block = &gTraceControlBlock; block != nullptr && count < OX_TRACE_MAX_CONTROL_BLOCKS;
       block = block->Next) {
    ++count;
  }
  ULONG needed = FIELD_OFFSET(WMIREGINFOW, WmiRegGuid) + count * sizeof(WMIREGGUIDW);
  if (BufferLength < needed) {
    if (BufferLength >= sizeof(ULONG)) *static_cast<PULONG>(Buffer) = needed;
    *Size = needed;
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* info = static_cast<PWMIREGINFOW>(Buffer);
  RtlZeroMemory(info, needed);
  info->BufferSize = needed;
  info->GuidCount = count;
  ULONG index = 0;
  for (OxTraceControlBlock* block = &gTraceControlBlock; block != nullptr && index < count; block = block->Next) {
    info->WmiRegGuid[index].Guid = *block->ControlGuid;
    info->WmiRegGuid[index].Flags = WMIREG_FLAG_TRACED_GUID | WMIREG_FLAG_TRACE_CONTROL_GUID;
    ++index;
  }
  *Size = needed;
  return STATUS_SUCCESS;
}

NTSTATUS OxWmiRequest(UCHAR ActionCode, PVOID DataPath, ULONG BufferLength, PVOID Buffer, PVOID Context,
                      PULONG Size) {
  switch (ActionCode) {
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS: {
      if (Buffer == nullptr || BufferLength < sizeof(WNODE_HEADER)) return STATUS_INVALID_PARAMETER;
      auto* wnode = static_cast<PWNODE_HEADER>(Buffer);
      OxTraceControlBlock* block = nullptr;
      for (OxTraceControlBlock* candidate = &gTraceControlBlock; candidate != nullptr; candidate = candidate->Next) {
        if (IsEqualGUID(*candidate->ControlGuid, wnode->Guid)) {
          block = candidate;
          break;
        }
      }
      *Size = 0;
      if (block == nullptr) return STATUS_WMI_GUID_NOT_FOUND;
      if (ActionCode == IRP_MN_DISABLE_EVENTS) {
        block->LoggerHandle = 0;
        block->Level = 0;
        block->Flags = 0;
        return STATUS_SUCCESS;
      }
      block->LoggerHandle = wnode->HistoricalContext;
      UCHAR level = 0;
      ULONG flags = 0;
      if (gWmiQueryTraceInformation != nullptr) {
        gWmiQueryTraceInformation(TraceEnableLevelClass, &level, sizeof(level), nullptr, Buffer);
        gWmiQueryTraceInformation(TraceEnableFlagsClass, &flags, sizeof(flags), nullptr, Buffer);
      }
      block->Level = level;
      block->Flags = flags;
      return STATUS_SUCCESS;
    }
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION:
      *Size = 0;
      return STATUS_SUCCESS;
    case IRP_MN_REGINFO:
      return OxWmiRegistrationInformation(BufferLength, Buffer, Size);
    default:
      *Size = 0;
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

void OxTraceSend(UCHAR Level, ULONG Flag, USHORT Message, const void* A, SIZE_T ALength, const void* B,
                 SIZE_T BLength) {
  if (!OxTraceEnabled(Level, Flag) || gWmiTraceMessage == nullptr) return;
  TRACEHANDLE logger = gTraceControl->LoggerHandle;
  if (A == nullptr) {
    gWmiTraceMessage(logger, OX_TRACE_MESSAGE_FLAGS, &OxTraceMessageGuid, Message, nullptr);
  } else if (B == nullptr) {
    gWmiTraceMessage(logger, OX_TRACE_MESSAGE_FLAGS, &OxTraceMessageGuid, Message, A, ALength, nullptr);
  } else {
    gWmiTraceMessage(logger, OX_TRACE_MESSAGE_FLAGS, &OxTraceMessageGuid, Message, A, ALength, B, BLength, nullptr);
  }
}

}  // namespace

OxTraceControlBlock* gTraceControl = reinterpret_cast<OxTraceControlBlock*>(&gTraceControl);
ULONG OxTraceMode;

BOOLEAN OxTraceEnabled(UCHAR Level, ULONG Flag) {
  OxTraceControlBlock* block = gTraceControl;
  if (block == reinterpret_cast<OxTraceControlBlock*>(&gTraceControl)) return FALSE;
  return static_cast<BOOLEAN>((block->Flags & Flag) != 0 && block->Level >= Level);
}

void OxTrace0(UCHAR Level, ULONG Flag, USHORT Message) { OxTraceSend(Level, Flag, Message, nullptr, 0, nullptr, 0); }

void OxTrace1(UCHAR Level, ULONG Flag, USHORT Message, ULONG Argument1) {
  OxTraceSend(Level, Flag, Message, &Argument1, sizeof(Argument1), nullptr, 0);
}

void OxTrace2(UCHAR Level, ULONG Flag, USHORT Message, ULONG Argument1, ULONG Argument2) {
  OxTraceSend(Level, Flag, Message, &Argument1, sizeof(Argument1), &Argument2, sizeof(Argument2));
}

void OxTrace64(UCHAR Level, ULONG Flag, USHORT Message, ULONG64 Argument1, ULONG Argument2) {
  OxTraceSend(Level, Flag, Message, &Argument1, sizeof(Argument1), &Argument2, sizeof(Argument2));
}

NTSTATUS OxTraceInitialize(PDRIVER_OBJECT DriverObject) {
  RtlZeroMemory(&gTraceControlBlock, sizeof(gTraceControlBlock));
  gTraceControlBlock.ControlGuid = &OxTraceControlGuid;
  gTraceControlBlock.FlagCount = 1;

  auto* psGetVersion = reinterpret_cast<OxPsGetVersionRoutine*>(OxFindRoutine(OX_W("PsGetVersion")));
  gWmiTraceMessage = reinterpret_cast<OxWmiTraceMessageRoutine*>(OxFindRoutine(OX_W("WmiTraceMessage")));
  gWmiQueryTraceInformation =
      reinterpret_cast<OxWmiQueryTraceInformationRoutine*>(OxFindRoutine(OX_W("WmiQueryTraceInformation")));
  OxTraceMode = OX_TRACE_MODE_WMI;

  ULONG major = 0;
  if (psGetVersion != nullptr) psGetVersion(&major, nullptr, nullptr, nullptr);
  gEtwRegisterClassicProvider =
      reinterpret_cast<OxEtwRegisterClassicProviderRoutine*>(OxFindRoutine(OX_W("EtwRegisterClassicProvider")));
  if (major >= 6 && gEtwRegisterClassicProvider != nullptr) {
    gEtwUnregister = reinterpret_cast<OxEtwUnregisterRoutine*>(OxFindRoutine(OX_W("EtwUnregister")));
    OxTraceMode = OX_TRACE_MODE_ETW;
  }
  OxTraceRegister();
  return STATUS_SUCCESS;
}

void OxTraceRegister() {
  if (OxTraceMode == OX_TRACE_MODE_ETW) {
    gEtwRegisterClassicProvider(gTraceControlBlock.ControlGuid, 0, OxEtwEnableCallback, &gTraceControlBlock,
                                &gTraceControlBlock.RegistrationHandle);
  } else {
    gTraceControlBlock.RequestRoutine = OxWmiRequest;
    IoWMIRegistrationControl(reinterpret_cast<PDEVICE_OBJECT>(&gTraceControlBlock),
                             WMIREG_ACTION_REGISTER | WMIREG_FLAG_CALLBACK);
  }
  gTraceControl = &gTraceControlBlock;
}

void OxTraceUnregister() {
  if (gTraceControl == reinterpret_cast<OxTraceControlBlock*>(&gTraceControl)) return;
  if (OxTraceMode == OX_TRACE_MODE_ETW) {
    if (gEtwUnregister != nullptr) gEtwUnregister(gTraceControlBlock.RegistrationHandle);
  } else {
    IoWMIRegistrationControl(reinterpret_cast<PDEVICE_OBJECT>(&gTraceControlBlock),
                             WMIREG_ACTION_DEREGISTER | WMIREG_FLAG_CALLBACK);
  }
  gTraceControlBlock.LoggerHandle = 0;
  gTraceControlBlock.Level = 0;
  gTraceControlBlock.Flags = 0;
  gTraceControl = reinterpret_cast<OxTraceControlBlock*>(&gTraceControl);
}
