// Library globals: written only during DllInitialize, read by every module afterwards.
#pragma once

#include <oxkrnl/kernel.h>

struct OxOsVersion {
  ULONG Major;
  ULONG Minor;
};

// Version flags: exactly one bit for each listed version, none for others; a service pack n adds
// bit (19 + n).
#define OX_OS_VERSION_5_0 0x1UL
#define OX_OS_VERSION_5_1 0x2UL
#define OX_OS_VERSION_5_2 0x4UL
#define OX_OS_VERSION_6_0 0x8UL
#define OX_OS_VERSION_6_1 0x10UL
#define OX_OS_VERSION_6_2 0x20UL
#define OX_OS_VERSION_6_3 0x40UL
#define OX_OS_VERSION_10_0 0x80UL

// gLibraryFlags: the modules were not started because of TimedStartLock.
#define OxTimedStartLocked 0x1UL

// FsRtlSendModernAppTermination in the form the running system offers.
typedef NTSTATUS OxModernAppTermination3(PVOID Process, NTSTATUS ExitStatus, ULONG Flags);
typedef NTSTATUS OxModernAppTermination2(PVOID Process, NTSTATUS ExitStatus);

struct OxModernAppTerminationRoutine {
  UCHAR Available;  // 1 when the routine was found
  OxModernAppTermination3* Routine3;
  OxModernAppTermination2* Routine2;
};

extern POOL_TYPE gNonPagedPoolType;
extern OxOsVersion gOsVersion;
extern ULONG gOsVersionFlags;
extern PDRIVER_OBJECT gDriverObject;
extern UNICODE_STRING gParametersKeyPath;
extern ULONG gLibraryFlags;
extern OxModernAppTerminationRoutine gModernAppTermination;

// The service's Parameters subkeys that hold persistent state; fixed paths of the library.
#define OX_CLIENT_DATA_KEY_PATH OX_W("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters\\ClientData")
#define OX_COLLECTION_DATA_KEY_PATH \
  OX_W("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters\\CollectionData")
#define OX_OFFLINE_EVENTS_KEY_PATH \
  OX_W("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters\\OfflineEvents")
#define OX_OPTION_DATA_KEY_PATH OX_W("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\oxflt\\Parameters\\OptionData")
