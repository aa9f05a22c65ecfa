// Library lifecycle: DllInitialize, DllUnload, the image entry point, the start-time switches
// TimedStartLock and ResetSettings, the version flags and the module start and stop tables.
#include "frame/globals.h"
#include "frame/lifecycle.h"
#include "frame/modules.h"
#include "frame/registry_util.h"
#include "frame/trace.h"
#include "ox.h"

#define OX_TAG_PARAMETERS_PATH OX_TAG("oxen")
#define OX_PARAMETERS_SUFFIX OX_W("\\Parameters")
#define OX_PARAMETERS_PATH_EXTRA 24  // "\Parameters" (22 bytes) and room for a NUL
#define OX_TIMED_START_LOCK_BUFFER 62
#define OX_WNF_MODERN_APP_STATE_NAME 0x0D941D2BA3BC1075ULL

POOL_TYPE gNonPagedPoolType = NonPagedPool;
OxOsVersion gOsVersion;
ULONG gOsVersionFlags;
PDRIVER_OBJECT gDriverObject;
UNICODE_STRING gParametersKeyPath;
ULONG gLibraryFlags;
OxModernAppTerminationRoutine gModernAppTermination;

namespace {

typedef NTSTATUS OxWnfQueryStateNameRoutine(const ULONG64* StateName, ULONG NameInfoClass, PVOID ExplicitScope,
                                            PVOID InfoBuffer, ULONG InfoBufferSize);

// One step of the start table. Steps whose result is looked at are marked.
struct OxModuleStartStep {
  NTSTATUS (*Start)();
  BOOLEAN ResultChecked;
};

NTSTATUS OxVersionFlagsStart();
NTSTATUS OxModernAppTerminationStart();
NTSTATUS OxResetSettingsStart();

// The start order. Step numbers (1-based) are what trace records report.
const OxModuleStartStep kStartOrder[] = {
    {OxVersionFlagsStart, FALSE},           // 1 version flags
    {OxModernAppTerminationStart, FALSE},   // 2 modern-application termination lookup
    {OxResetSettingsStart, FALSE},          // 3 ResetSettings
    {WqModuleStart, FALSE},                 // 4 work queues
    {TmngModuleStart, FALSE},               // 5 timing
    {LstModuleStart, FALSE},                // 6 logon sessions
    {FntModuleStart, FALSE},                // 7 file name references
    {VolmgrModuleStart, FALSE},             // 8 volumes
    {EvCollectionModuleStart, FALSE},       // 9 collections
    {HtbModuleStart, FALSE},                // 10 handle tables
    {PstModuleStart, FALSE},                // 11 processes and threads
    {EvDeferredDeleteModuleStart, FALSE},   // 12 deferred deletion
    {ComrModuleStart, FALSE},               // 13 component registry
    {EvQueuedIndicationModuleStart, FALSE}, // 14 queued filter indications
    {EvClientQueueModuleStart, FALSE},      // 15 client queues
    {EvFilterModuleStart, FALSE},           // 16 filters
    {EvFilterRefModuleStart, FALSE},        // 17 filter references
    {EvClientModuleStart, FALSE},           // 18 clients
    {EvIndicationModuleStart, FALSE},       // 19 filter indications
    {EvDynamicFilterSetModuleStart, FALSE}, // 20 dynamic filter sets
    {EvFilterRegistryModuleStart, FALSE},   // 21 global filter registry
    {EvConnectionModuleStart, FALSE},       // 22 connections
    {OpmgrModuleStart, FALSE},              // 23 options
    {MstModuleStart, FALSE},                // 24 media streams
    {EvLoadPersistentCollections, TRUE},    // 25 loading of persistent collections
    {EvLoadPersistentClients, TRUE},        // 26 loading of persistent clients and their filters
};
static_assert(ARRAYSIZE(kStartOrder) == 26);

// The stop order, event machinery first, work queues and options last.
void (*const kStopOrder[])() = {
    MstModuleStop,                  // media streams
    EvConnectionModuleStop,         // connections
    EvIndicationModuleStop,         // filter indications
    EvClientModuleStop,             // clients
    EvFilterRegistryModuleStop,     // global filter registry
    EvDynamicFilterSetModuleStop,   // dynamic filter sets
    EvFilterRefModuleStop,          // filter references
    EvFilterModuleStop,             // filters
    EvClientQueueModuleStop,        // client queues
    EvQueuedIndicationModuleStop,   // queued filter indications
    ComrModuleStop,                 // component registry
    PstModuleStopFirst,             // processes and threads, first step
    HtbModuleStop,                  // handle tables
    EvCollectionModuleStop,         // collections
    EvDeferredDeleteModuleStop,     // deferred deletion
    VolmgrModuleStop,               // volumes
    FntModuleStop,                  // file name references
    LstModuleStop,                  // logon sessions
    TmngModuleStop,                 // timing
    WqModuleStop,                   // work queues
    PstModuleStopSecond,            // processes and threads, second step
    OpmgrModuleStop,                // options
};
static_assert(ARRAYSIZE(kStopOrder) == 22);

PVOID OxFindSystemRoutine(PCWSTR Name) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  return MmGetSystemRoutineAddress(&name);
}

BOOLEAN OxVersionAtLeast(ULONG Major, ULONG Minor) {
  return static_cast<BOOLEAN>(gOsVersion.Major > Major || (gOsVersion.Major == Major && gOsVersion.Minor >= Minor));
}

NTSTATUS OxOpenParametersKey(PHANDLE Key, ACCESS_MASK Access) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &gParametersKeyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  return ZwOpenKey(Key, Access, &attributes);
}

NTSTATUS OxVersionFlagsStart() {
  ULONG major = 0;
  ULONG minor = 0;
  PsGetVersion(&major, &minor, nullptr, nullptr);
  gOsVersion.Major = major;
  gOsVersion.Minor = minor;

  RTL_OSVERSIONINFOEXW version;
  RtlZeroMemory(&version, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  USHORT servicePack = 0;
  if (NT_SUCCESS(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&version)))) {
    servicePack = version.wServicePackMajor;
  }

  struct VersionBit {
    ULONG Major;
    ULONG Minor;
    ULONG Bit;
  };
  static const VersionBit kVersionBits[] = {
      {5, 0, OX_OS_VERSION_5_0}, {5, 1, OX_OS_VERSION_5_1}, {5, 2, OX_OS_VERSION_5_2}, {6, 0, OX_OS_VERSION_6_0},
      {6, 1, OX_OS_VERSION_6_1}, {6, 2, OX_OS_VERSION_6_2}, {6, 3, OX_OS_VERSION_6_3}, {10, 0, OX_OS_VERSION_10_0},
  };
  ULONG flags = 0;
  for (const VersionBit& entry : kVersionBits) {
    if (entry.Major == major && entry.Minor == minor) flags = entry.Bit;
  }
  // Service pack n sets bit 19 + n; a pack number beyond the word has no bit.
  if (servicePack >= 1 && servicePack <= 12) flags |= 1UL << (19 + servicePack);
  gOsVersionFlags = flags;
  return STATUS_SUCCESS;
}

NTSTATUS OxModernAppTerminationStart() {
  if (!OxVersionAtLeast(6, 3)) return STATUS_SUCCESS;

  BOOLEAN stateNameExists = TRUE;
  if (gOsVersionFlags & OX_OS_VERSION_6_3) {
    auto* query =
        reinterpret_cast<OxWnfQueryStateNameRoutine*>(OxFindSystemRoutine(OX_W("ZwQueryWnfStateNameInformation")));
    if (query == nullptr) {
      OX_TRACE0(OxMsgWnfRoutineMissing);
      return STATUS_NOT_SUPPORTED;
    }
    const ULONG64 stateName = OX_WNF_MODERN_APP_STATE_NAME;
    ULONG exists = 0;
    NTSTATUS status = query(&stateName, 0, nullptr, &exists, sizeof(exists));
    if (!NT_SUCCESS(status)) {
      OX_TRACE1(OxMsgWnfQueryFailed, static_cast<ULONG>(status));
      return status;
    }
    stateNameExists = static_cast<BOOLEAN>(exists != 0);
  }

  PVOID routine = OxFindSystemRoutine(OX_W("FsRtlSendModernAppTermination"));
  if (routine == nullptr) {
    OX_TRACE0(OxMsgModernAppRoutineMissing);
    return STATUS_NOT_IMPLEMENTED;
  }
  gModernAppTermination.Available = 1;
  if (stateNameExists) {
    gModernAppTermination.Routine3 = reinterpret_cast<OxModernAppTermination3*>(routine);
  } else {
    gModernAppTermination.Routine2 = reinterpret_cast<OxModernAppTermination2*>(routine);
  }
  OX_TRACE1(OxMsgModernAppRoutineFound, stateNameExists ? 3 : 2);
  return STATUS_SUCCESS;
}

NTSTATUS OxResetSettingsStart() {
  HANDLE key;
  if (!NT_SUCCESS(OxOpenParametersKey(&key, KEY_SET_VALUE))) return STATUS_SUCCESS;
  UNICODE_STRING name = RTL_CONSTANT_STRING(OX_W("ResetSettings"));
  NTSTATUS status = ZwDeleteValueKey(key, &name);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return STATUS_SUCCESS;

  static const PCWSTR kResetKeys[] = {OX_CLIENT_DATA_KEY_PATH, OX_COLLECTION_DATA_KEY_PATH,
                                      OX_OFFLINE_EVENTS_KEY_PATH};
  for (PCWSTR path : kResetKeys) {
    UNICODE_STRING keyPath;
    RtlInitUnicodeString(&keyPath, path);
    OxResetKey(&keyPath);
  }
  OX_TRACE0(OxMsgResetSettings);
  return STATUS_SUCCESS;
}

// TRUE when TimedStartLock holds the boot time of the running system.
BOOLEAN OxTimedStartLockInForce() {
  HANDLE key;
  if (!NT_SUCCESS(OxOpenParametersKey(&key, KEY_READ | KEY_SET_VALUE)) &&
      !NT_SUCCESS(OxOpenParametersKey(&key, KEY_READ))) {
    return FALSE;
  }

  alignas(8) UCHAR buffer[OX_TIMED_START_LOCK_BUFFER];
  UNICODE_STRING name = RTL_CONSTANT_STRING(OX_W("TimedStartLock"));
  ULONG resultLength = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof(buffer), &resultLength);
  if (!NT_SUCCESS(status)) {
    // Missing, or unreadable (too large for the buffer included): no lock, the value stays.
    ZwClose(key);
    return FALSE;
  }

  auto* information = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
  BOOLEAN locked = FALSE;
  if (information->Type == REG_QWORD) {
    SYSTEM_TIMEOFDAY_INFORMATION timeOfDay;
    // The data must really hold 8 bytes inside what was returned; anything shorter is no boot time.
    BOOLEAN hasQuadword = static_cast<BOOLEAN>(information->DataLength >= sizeof(ULONG64) &&
                                               information->DataOffset <= sizeof(buffer) &&
                                               sizeof(ULONG64) <= sizeof(buffer) - information->DataOffset);
    if (hasQuadword && NT_SUCCESS(ZwQuerySystemInformation(SystemTimeOfDayInformation, &timeOfDay,
                                                            sizeof(timeOfDay), nullptr))) {
      ULONG64 value;
      RtlCopyMemory(&value, buffer + information->DataOffset, sizeof(value));
      locked = static_cast<BOOLEAN>(value == static_cast<ULONG64>(timeOfDay.BootTime.QuadPart));
    }
  }
  if (!locked) {
    ZwDeleteValueKey(key, &name);
    OX_TRACE0(OxMsgTimedStartLockRemoved);
  }
  ZwClose(key);
  return locked;
}

// Called by IoCreateDriver with the library's own driver object.
NTSTATUS OxDriverObjectInitialize(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  gDriverObject = DriverObject;
  return OxTraceInitialize(DriverObject);
}

void OxDeleteDriverObject() {
  if (gDriverObject == nullptr) return;
  ObMakeTemporaryObject(gDriverObject);
  ObDereferenceObject(gDriverObject);
  gDriverObject = nullptr;
}

}  // namespace

OX_API NTSTATUS DllInitialize(PUNICODE_STRING RegistryPath) {
  PAGED_CODE();
  RTL_OSVERSIONINFOW version;
  RtlZeroMemory(&version, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  if (NT_SUCCESS(RtlGetVersion(&version)) &&
      (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2))) {
    gNonPagedPoolType = NonPagedPoolNx;
  }

  UNICODE_STRING driverName = RTL_CONSTANT_STRING(OX_W("\\Driver\\oxflt"));
  NTSTATUS status = IoCreateDriver(&driverName, OxDriverObjectInitialize);
  if (!NT_SUCCESS(status)) return status;

  // The path plus "\Parameters"; a size past what a counted string holds leaves the append to fail.
  ULONG size = static_cast<ULONG>(RegistryPath->Length) + OX_PARAMETERS_PATH_EXTRA;
  if (size > 0xFFFE) size = 0xFFFE;
  gParametersKeyPath.Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, size, OX_TAG_PARAMETERS_PATH));
  if (gParametersKeyPath.Buffer == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto delete_driver;
  }
  gParametersKeyPath.Length = 0;
  gParametersKeyPath.MaximumLength = static_cast<USHORT>(size);
  RtlCopyUnicodeString(&gParametersKeyPath, RegistryPath);
  status = RtlAppendUnicodeToString(&gParametersKeyPath, OX_PARAMETERS_SUFFIX);
  if (!NT_SUCCESS(status) || gParametersKeyPath.Length < RegistryPath->Length) {
    if (NT_SUCCESS(status)) status = STATUS_INSUFFICIENT_RESOURCES;
    ExFreePoolWithTag(gParametersKeyPath.Buffer, OX_TAG_PARAMETERS_PATH);
    RtlZeroMemory(&gParametersKeyPath, sizeof(gParametersKeyPath));
    goto delete_driver;
  }

  OX_TRACE0(OxMsgLibraryStarting);
  if (OxTimedStartLockInForce()) {
    gLibraryFlags |= OxTimedStartLocked;
    OX_TRACE0(OxMsgTimedStartLocked);
    return STATUS_SUCCESS;
  }

  for (ULONG step = 0; step < ARRAYSIZE(kStartOrder); ++step) {
    NTSTATUS result = kStartOrder[step].Start();
    OX_TRACE2(OxMsgModuleStarted, step + 1, static_cast<ULONG>(result));
    if (kStartOrder[step].ResultChecked && !NT_SUCCESS(result)) {
      OX_TRACE2(OxMsgPersistentLoadFailed, step + 1,
               static_cast<ULONG>(result));
    }
  }
  OX_TRACE0(OxMsgLibraryStarted);
  return STATUS_SUCCESS;

delete_driver:
  OxTraceUnregister();
  OxDeleteDriverObject();
  return status;
}

OX_API NTSTATUS DllUnload(void) {
  PAGED_CODE();
  if ((gLibraryFlags & OxTimedStartLocked) == 0) {
    for (ULONG index = 0; index < ARRAYSIZE(kStopOrder); ++index) {
      kStopOrder[index]();
      OX_TRACE1(OxMsgModuleStopped, index + 1);
    }
  }
  OX_TRACE0(OxMsgLibraryUnloaded);
  OxTraceUnregister();
  OxDeleteDriverObject();
  if (gParametersKeyPath.Buffer != nullptr) {
    ExFreePoolWithTag(gParametersKeyPath.Buffer, OX_TAG_PARAMETERS_PATH);
    RtlZeroMemory(&gParametersKeyPath, sizeof(gParametersKeyPath));
  }
  // The globals describe one load; a host that loads the library again starts from scratch.
  gLibraryFlags = 0;
  gNonPagedPoolType = NonPagedPool;
  RtlZeroMemory(&gModernAppTermination, sizeof(gModernAppTermination));
  RtlZeroMemory(&gOsVersion, sizeof(gOsVersion));
  gOsVersionFlags = 0;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return STATUS_DRIVER_UNABLE_TO_LOAD;
}
