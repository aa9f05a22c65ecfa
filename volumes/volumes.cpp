// The volume list: arrival and removal through device-interface notifications, mounts, dismounts
// and name changes through each volume's target-device notification, lookups and the three cached
// queries.
//
// Locks, in order: gVolmgrRegistrationLock (start and stop of the interface registration), the
// list lock gVolmgrListLock, then a volume's Lock. No lock is held across a device request or a
// plug-and-play call, except the registration lock around registering and removing the interface
// registration (whose routines take the list lock on other threads).
//
// Every answer of a device, the mount manager or a file system is outside input: a length is read
// only when the bytes returned hold it, every name and record must lie inside what was returned,
// reported sizes are capped and a query is retried only while the reported size grows.
//
// Lifetime: each volume holds the module rundown from its arrival until its destruction; the list
// holds one reference on each listed volume. Once stop has begun (gVolmgrStopping, under the list
// lock) no volume is listed any more.
#include "volumes/volumes.h"

#include "frame/globals.h"
#include "frame/modules.h"
#include "frame/trace.h"

namespace {

constexpr ULONG kInitialQuerySize = 1024;
// Largest answer of a mount-device query or a file-system information query: a 16-bit name and
// its header. Larger reported sizes are lies.
constexpr ULONG kMaxNameQuerySize = 0x10000 + 64;
// Largest mount-manager answer accepted.
constexpr ULONG kMaxMountPointsSize = 1024 * 1024;
// A query is sent at most this many times, growing its buffer each time.
constexpr ULONG kMaxQueryAttempts = 8;
constexpr USHORT kGuidTextChars = 38;
constexpr USHORT kGuidTextOffset = 10;  // in a volume GUID name: "\??\Volume" precedes it

// Module state.
EX_PUSH_LOCK gVolmgrRegistrationLock;
PVOID gVolmgrInterfaceEntry GUARDED_BY(gVolmgrRegistrationLock);
EX_PUSH_LOCK gVolmgrListLock ACQUIRED_AFTER(gVolmgrRegistrationLock);
LIST_ENTRY gVolmgrList GUARDED_BY(gVolmgrListLock);
BOOLEAN gVolmgrStopping GUARDED_BY(gVolmgrListLock);
EX_RUNDOWN_REF gVolmgrRundown;
LOOKASIDE_LIST_EX gVolmgrLookaside;
// 1 from the end of a successful start until stop begins with the state above.
volatile LONG gVolmgrStarted;
// IoUnregisterPlugPlayNotificationEx when the kernel has it.
typedef NTSTATUS VolmgrUnregisterRoutine(PVOID NotificationEntry);
VolmgrUnregisterRoutine* gVolmgrUnregisterEx;

struct VolmgrTypeName {
  UNICODE_STRING Type;
  UNICODE_STRING DriverName;
};

// Index = file-system type code.
const PCWSTR kVolmgrTypeTexts[][2] = {
    {OX_W("Raw"), OX_W("\\FileSystem\\RAW")},
    {OX_W("NTFS"), OX_W("\\FileSystem\\Ntfs")},
    {OX_W("FAT"), OX_W("\\FileSystem\\Fastfat")},
    {OX_W("CDFS"), OX_W("\\FileSystem\\Cdfs")},
    {OX_W("UDFS"), OX_W("\\FileSystem\\Udfs")},
    {OX_W("SMB"), OX_W("\\FileSystem\\MRxSmb")},
    {OX_W("WebDAV"), OX_W("\\FileSystem\\MRxDav")},
    {OX_W("TermSrv"), OX_W("\\Driver\\rdpdr")},
    {OX_W("NFS"), OX_W("\\FileSystem\\NfsRdr")},
    {OX_W("MS-NetWare"), OX_W("\\FileSystem\\nwrdr")},
    {OX_W("NetWare"), OX_W("\\FileSystem\\NetwareWorkstation")},
    {OX_W("BS-UDF"), OX_W("\\FileSystem\\BsUDF")},
    {OX_W("Remote"), OX_W("\\FileSystem\\Mup")},
    {OX_W("WinFS"), OX_W("\\FileSystem\\RsFxDrv")},
    {OX_W("Roxio-UDF1"), OX_W("\\FileSystem\\cdudf_xp")},
    {OX_W("Roxio-UDF2"), OX_W("\\FileSystem\\UdfReadr_xp")},
    {OX_W("Roxio-UDF3"), OX_W("\\FileSystem\\DVDVRRdr_xp")},
    {OX_W("Tacit"), OX_W("\\Device\\TCFSPSE")},
    {OX_W("FS_REC"), OX_W("\\FileSystem\\Fs_rec")},
    {OX_W("InCD-CDFS"), OX_W("\\FileSystem\\InCDfs")},
    {OX_W("InCD-FAT"), OX_W("\\FileSystem\\InCDFat")},
    {OX_W("exFAT"), OX_W("\\FileSystem\\exfat")},
    {OX_W("PSFS"), OX_W("\\FileSystem\\psfs")},
    {OX_W("GPFS"), OX_W("\\FileSystem\\gpfs")},
    {OX_W("NamedPipe"), OX_W("\\FileSystem\\npfs")},
    {OX_W("Mailslot"), OX_W("\\FileSystem\\Msfs")},
    {OX_W("CsvFs"), OX_W("\\FileSystem\\CsvFs")},
    {OX_W("ReFS"), OX_W("\\FileSystem\\Refs")},
    {OX_W("OpenAFS"), OX_W("\\Device\\AFSRedirector")},
};
constexpr ULONG kVolmgrTypeCount = ARRAYSIZE(kVolmgrTypeTexts);
static_assert(kVolmgrTypeCount == 29);
VolmgrTypeName gVolmgrTypes[kVolmgrTypeCount];

// Turns hard-error pop-ups off for the calling thread for the guard's life.
class VolmgrHardErrorsOff {
 public:
  VolmgrHardErrorsOff() : previous_(IoSetThreadHardErrorMode(FALSE)) {}
  ~VolmgrHardErrorsOff() { IoSetThreadHardErrorMode(previous_); }
  VolmgrHardErrorsOff(const VolmgrHardErrorsOff&) = delete;
  VolmgrHardErrorsOff& operator=(const VolmgrHardErrorsOff&) = delete;

 private:
  BOOLEAN previous_;
};

BOOLEAN VolmgrValidName(PCUNICODE_STRING Name) {
  return static_cast<BOOLEAN>(Name != nullptr && (Name->Length & 1) == 0 && (Name->Buffer != nullptr || Name->Length == 0));
}

// A paged copy of Length bytes in String (tag "oxvs"), MaximumLength = Length.
NTSTATUS VolmgrCopyString(const void* Source, USHORT Length, PUNICODE_STRING String) {
  String->Length = 0;
  String->MaximumLength = 0;
  String->Buffer = nullptr;
  if (Length == 0) return STATUS_SUCCESS;
  auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, Length, VOLMGR_TAG_STRING));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(buffer, Source, Length);
  String->Buffer = buffer;
  String->Length = Length;
  String->MaximumLength = Length;
  return STATUS_SUCCESS;
}

void VolmgrFreeString(PUNICODE_STRING String) {
  if (String->Buffer != nullptr) ExFreePoolWithTag(String->Buffer, VOLMGR_TAG_STRING);
  String->Buffer = nullptr;
  String->Length = 0;
  String->MaximumLength = 0;
}

// Sends a synchronous device-control request with hard-error pop-ups off and waits for it when it
// pends. *Information receives what the device reported, capped at OutputLength.
NTSTATUS VolmgrSendRequest(PDEVICE_OBJECT Device, ULONG Code, PVOID Input, ULONG InputLength, PVOID Output,
                           ULONG OutputLength, PULONG Information) {
  KEVENT event;
  IO_STATUS_BLOCK statusBlock = {};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  *Information = 0;
  PIRP irp = IoBuildDeviceIoControlRequest(Code, Device, Input, InputLength, Output, OutputLength, FALSE, &event,
                                           &statusBlock);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  VolmgrHardErrorsOff hardErrorsOff;
  NTSTATUS status = IofCallDriver(Device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = statusBlock.Status;
  }
  ULONG_PTR reported = statusBlock.Information;
  *Information = reported > OutputLength ? OutputLength : static_cast<ULONG>(reported);
  return status;
}

// Reads the full size a device reports in a partial answer, or 0 when the bytes do not hold it.
typedef ULONG VolmgrReportedSizeRoutine(const UCHAR* Answer, ULONG Returned);

ULONG VolmgrMountDeviceReportedSize(const UCHAR* Answer, ULONG Returned) {
  if (Returned < sizeof(USHORT)) return 0;
  USHORT length;
  RtlCopyMemory(&length, Answer, sizeof(length));
  return static_cast<ULONG>(length) + sizeof(MOUNTDEV_NAME);
}

ULONG VolmgrMountPointsReportedSize(const UCHAR* Answer, ULONG Returned) {
  if (Returned < sizeof(ULONG)) return 0;
  ULONG size;
  RtlCopyMemory(&size, Answer, sizeof(size));
  return size;
}

// A buffered device query: from 1024 bytes up, retried while the device reports (with
// STATUS_BUFFER_OVERFLOW) a larger size within Cap, at most kMaxQueryAttempts times. On success the
// caller frees *Answer (paged, tag "oxvs"); *Returned is the number of bytes the device returned.
NTSTATUS VolmgrQueryBuffered(PDEVICE_OBJECT Device, ULONG Code, PVOID Input, ULONG InputLength,
                             VolmgrReportedSizeRoutine* ReportedSize, ULONG Cap, PUCHAR* Answer, PULONG Returned) {
  ULONG size = kInitialQuerySize;
  NTSTATUS status = STATUS_BUFFER_OVERFLOW;
  for (ULONG attempt = 0; attempt < kMaxQueryAttempts; ++attempt) {
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, size, VOLMGR_TAG_STRING));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed: a device that reports more than it wrote leaves zeros, not old pool contents.
    RtlZeroMemory(buffer, size);
    ULONG returned;
    status = VolmgrSendRequest(Device, Code, Input, InputLength, buffer, size, &returned);
    if (NT_SUCCESS(status)) {
      *Answer = buffer;
      *Returned = returned;
      return status;
    }
    ULONG reported = status == STATUS_BUFFER_OVERFLOW ? ReportedSize(buffer, returned) : 0;
    ExFreePoolWithTag(buffer, VOLMGR_TAG_STRING);
    if (status != STATUS_BUFFER_OVERFLOW || reported <= size || reported > Cap) return status;
    size = reported;
  }
  return status;
}

// A mount-device query (device name or unique id): the answer's bytes, copied into a buffer of
// exactly their length. A length of 0 is STATUS_OBJECT_NAME_NOT_FOUND; a length the answer does not
// hold, or (for a name, RequireEven) an odd one, STATUS_DEVICE_PROTOCOL_ERROR.
NTSTATUS VolmgrQueryMountDevice(PDEVICE_OBJECT Device, ULONG Code, BOOLEAN RequireEven, PUNICODE_STRING Result) {
  PUCHAR answer;
  ULONG returned;
  NTSTATUS status = VolmgrQueryBuffered(Device, Code, nullptr, 0, VolmgrMountDeviceReportedSize, kMaxNameQuerySize,
                                        &answer, &returned);
  if (!NT_SUCCESS(status)) return status;
  USHORT length = 0;
  if (returned < sizeof(USHORT)) {
    status = STATUS_DEVICE_PROTOCOL_ERROR;
  } else {
    RtlCopyMemory(&length, answer, sizeof(length));
    if (length == 0) {
      status = STATUS_OBJECT_NAME_NOT_FOUND;
    } else if (static_cast<ULONG>(length) + sizeof(USHORT) > returned || (RequireEven && (length & 1) != 0)) {
      status = STATUS_DEVICE_PROTOCOL_ERROR;
    } else {
      status = VolmgrCopyString(answer + sizeof(USHORT), length, Result);
    }
  }
  ExFreePoolWithTag(answer, VOLMGR_TAG_STRING);
  return status;
}

// Whether the mount manager's record names a volume GUID link; if so, its GUID.
BOOLEAN VolmgrGuidOfLink(const UCHAR* Answer, ULONG Offset, USHORT Length, GUID* Guid) {
  if (Length != 96 && Length != 98) return FALSE;
  WCHAR text[49];  // copied: the record's offset need not be aligned
  RtlCopyMemory(text, Answer + Offset, Length);
  UNICODE_STRING name = {Length, Length, text};
  if (!MOUNTMGR_IS_VOLUME_NAME(&name)) return FALSE;
  UNICODE_STRING guidText = {kGuidTextChars * sizeof(WCHAR), kGuidTextChars * sizeof(WCHAR), text + kGuidTextOffset};
  return static_cast<BOOLEAN>(NT_SUCCESS(RtlGUIDFromString(&guidText, Guid)));
}

// The volume GUID from the mount manager's mount points of DeviceName. STATUS_NOT_FOUND when no
// record holds a volume GUID name.
NTSTATUS VolmgrQueryGuid(PCUNICODE_STRING DeviceName, GUID* Guid) {
  UNICODE_STRING managerName = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
  PFILE_OBJECT managerFile;
  PDEVICE_OBJECT manager;
  NTSTATUS status = IoGetDeviceObjectPointer(&managerName, FILE_READ_ATTRIBUTES, &managerFile, &manager);
  if (!NT_SUCCESS(status)) return status;

  const ULONG inputLength = sizeof(MOUNTMGR_MOUNT_POINT) + DeviceName->Length;
  auto* input = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, inputLength, VOLMGR_TAG_STRING));
  if (input == nullptr) {
    ObDereferenceObject(managerFile);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  MOUNTMGR_MOUNT_POINT query = {};
  query.DeviceNameOffset = sizeof(MOUNTMGR_MOUNT_POINT);
  query.DeviceNameLength = DeviceName->Length;
  RtlCopyMemory(input, &query, sizeof(query));
  RtlCopyMemory(input + sizeof(query), DeviceName->Buffer, DeviceName->Length);

  PUCHAR answer;
  ULONG returned;
  status = VolmgrQueryBuffered(manager, IOCTL_MOUNTMGR_QUERY_POINTS, input, inputLength, VolmgrMountPointsReportedSize,
                               kMaxMountPointsSize, &answer, &returned);
  ExFreePoolWithTag(input, VOLMGR_TAG_STRING);
  ObDereferenceObject(managerFile);
  if (!NT_SUCCESS(status)) return status;

  status = STATUS_NOT_FOUND;
  if (returned >= FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, MountPoints)) {
    ULONG count;
    RtlCopyMemory(&count, answer + sizeof(ULONG), sizeof(count));
    // 64-bit arithmetic: a lying count cannot wrap the bound.
    const ULONG64 recordsEnd = FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, MountPoints) + ULONG64{count} * sizeof(MOUNTMGR_MOUNT_POINT);
    if (recordsEnd <= returned) {
      for (ULONG i = 0; i < count; ++i) {
        MOUNTMGR_MOUNT_POINT point;
        RtlCopyMemory(&point, answer + FIELD_OFFSET(MOUNTMGR_MOUNT_POINTS, MountPoints) + i * sizeof(point), sizeof(point));
        if (ULONG64{point.SymbolicLinkNameOffset} + point.SymbolicLinkNameLength > returned) continue;
        if (VolmgrGuidOfLink(answer, point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength, Guid)) {
          status = STATUS_SUCCESS;
          break;
        }
      }
    }
  }
  ExFreePoolWithTag(answer, VOLMGR_TAG_STRING);
  return status;
}

// The DOS name of the volume device as a paged string reference; null for an empty or malformed
// name or a failure.
OxStringRef* VolmgrQueryDosName(PDEVICE_OBJECT Device) {
  UNICODE_STRING dosName = {};
  if (!NT_SUCCESS(IoVolumeDeviceToDosName(Device, &dosName))) return nullptr;
  OxStringRef* result = nullptr;
  if (dosName.Length != 0 && (dosName.Length & 1) == 0 && dosName.Buffer != nullptr) {
    if (!NT_SUCCESS(OxAllocateStringRef(&dosName, PagedPool, &result))) result = nullptr;
  }
  if (dosName.Buffer != nullptr) ExFreePool(dosName.Buffer);
  return result;
}

// The flags the storage stack reports at arrival.
ULONG VolmgrQueryDeviceFlags(PDEVICE_OBJECT Device, PDEVICE_OBJECT Top) {
  ULONG flags = 0;
  PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(Device);
  if (base->Characteristics & FILE_REMOVABLE_MEDIA) flags |= VOLMGR_VOLUME_REMOVABLE_MEDIA;
  if (base->Characteristics & FILE_READ_ONLY_DEVICE) flags |= VOLMGR_VOLUME_READ_ONLY;
  ULONG policy = 0;
  ULONG resultLength = 0;
  NTSTATUS status = IoGetDeviceProperty(base, DevicePropertyRemovalPolicy, sizeof(policy), &policy, &resultLength);
  if (NT_SUCCESS(status) && resultLength == sizeof(policy) &&
      (policy == RemovalPolicyExpectOrderlyRemoval || policy == RemovalPolicyExpectSurpriseRemoval)) {
    flags |= VOLMGR_VOLUME_REMOVABLE_POLICY;
  }
  ObDereferenceObject(base);

  STORAGE_HOTPLUG_INFO hotplug = {};
  ULONG returned;
  status = VolmgrSendRequest(Top, IOCTL_STORAGE_GET_HOTPLUG_INFO, nullptr, 0, &hotplug, sizeof(hotplug), &returned);
  // The four booleans count only when the whole structure came back.
  if (NT_SUCCESS(status) && returned == sizeof(hotplug)) {
    if (hotplug.MediaRemovable) flags |= VOLMGR_VOLUME_REMOVABLE_MEDIA;
    if (hotplug.MediaHotplug) flags |= VOLMGR_VOLUME_MEDIA_HOTPLUG;
    if (hotplug.DeviceHotplug) flags |= VOLMGR_VOLUME_DEVICE_HOTPLUG;
    if (hotplug.WriteCacheEnableOverride) flags |= VOLMGR_VOLUME_WRITE_CACHE_OVERRIDE;
  }
  return flags;
}

BOOLEAN VolmgrDeviceMounted(PDEVICE_OBJECT Device) {
  return static_cast<BOOLEAN>(Device->Vpb != nullptr && (Device->Vpb->Flags & VPB_MOUNTED) != 0);
}

void VolmgrSetFlags(VolmgrVolume* Volume, ULONG Set, ULONG Clear) {
  if (Set != 0) InterlockedOr(&Volume->Flags, static_cast<LONG>(Set));
  if (Clear != 0) InterlockedAnd(&Volume->Flags, static_cast<LONG>(~Clear));
}

void VolmgrUnregister(PVOID Entry) {
  if (gVolmgrUnregisterEx != nullptr) {
    gVolmgrUnregisterEx(Entry);
    return;
  }
  IoUnregisterPlugPlayNotification(Entry);
}

// Frees a volume nobody can reach any more: after its notification is gone (and its routine has
// returned), its buffers, strings and memory, then the module rundown it held. Without the Ex
// removal the volume's own rundown stands in for the wait; it cannot cover a call that the kernel
// had begun before the classic removal but whose routine has not yet reached the rundown, a window
// the classic interface leaves open. That is why the Ex form is used wherever the kernel has it.
void VolmgrFreeVolume(VolmgrVolume* Volume) NO_THREAD_SAFETY_ANALYSIS {
  if (Volume->NotificationEntry != nullptr) {
    VolmgrUnregister(Volume->NotificationEntry);
    if (gVolmgrUnregisterEx == nullptr) ExWaitForRundownProtectionRelease(&Volume->NotificationRundown);
  }
  VolmgrFreeString(&Volume->SymbolicLinkName);
  VolmgrFreeString(&Volume->DeviceName);
  if (Volume->UniqueId.Buffer != nullptr) ExFreePoolWithTag(Volume->UniqueId.Buffer, VOLMGR_TAG_STRING);
  if (Volume->DosName != nullptr) OxDereferenceStringRef(Volume->DosName);
  if (Volume->Label != nullptr) OxDereferenceStringRef(Volume->Label);
  FltDeletePushLock(&Volume->Lock);
  ExFreeToLookasideListEx(&gVolmgrLookaside, Volume);
  ExReleaseRundownProtection(&gVolmgrRundown);
}

void VolmgrDestroyVolume(PVOID Object) { VolmgrFreeVolume(static_cast<VolmgrVolume*>(Object)); }

// Empties the caches and bumps the generation, so that a query under way does not store.
void VolmgrInvalidate(VolmgrVolume* Volume) {
  FltAcquirePushLockExclusive(&Volume->Lock);
  OxStringRef* label = Volume->Label;
  Volume->Label = nullptr;
  Volume->FileSystemType = 0;
  Volume->FileSystemAttributes = 0;
  Volume->CacheGeneration++;
  FltReleasePushLock(&Volume->Lock);
  if (label != nullptr) OxDereferenceStringRef(label);
}

// Opens the volume's device object by its device name: the caller drops *File.
NTSTATUS VolmgrOpenDevice(VolmgrVolume* Volume, PFILE_OBJECT* File, PDEVICE_OBJECT* Device) {
  VolmgrHardErrorsOff hardErrorsOff;
  return IoGetDeviceObjectPointer(&Volume->DeviceName, FILE_READ_ATTRIBUTES, File, Device);
}

// A name change: the GUID and the DOS name again. A volume that cannot be opened keeps both.
void VolmgrRefresh(VolmgrVolume* Volume) {
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  if (!NT_SUCCESS(VolmgrOpenDevice(Volume, &file, &device))) return;
  GUID guid = {};
  NTSTATUS guidStatus;
  OxStringRef* dosName;
  {
    VolmgrHardErrorsOff hardErrorsOff;
    guidStatus = VolmgrQueryGuid(&Volume->DeviceName, &guid);
    dosName = VolmgrQueryDosName(device);
  }
  ObDereferenceObject(file);
  if (!NT_SUCCESS(guidStatus)) RtlZeroMemory(&guid, sizeof(guid));

  FltAcquirePushLockExclusive(&Volume->Lock);
  Volume->Guid = guid;
  VolmgrSetFlags(Volume, NT_SUCCESS(guidStatus) ? VOLMGR_VOLUME_GUID_VALID : 0,
                 NT_SUCCESS(guidStatus) ? 0 : VOLMGR_VOLUME_GUID_VALID);
  OxStringRef* previous = Volume->DosName;
  Volume->DosName = dosName;
  FltReleasePushLock(&Volume->Lock);
  if (previous != nullptr) OxDereferenceStringRef(previous);
}

// A mount or a failed dismount: the mounted flag from the volume parameter block.
void VolmgrUpdateMounted(VolmgrVolume* Volume) {
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  if (!NT_SUCCESS(VolmgrOpenDevice(Volume, &file, &device))) return;
  BOOLEAN mounted = VolmgrDeviceMounted(device);
  ObDereferenceObject(file);
  VolmgrSetFlags(Volume, mounted ? VOLMGR_VOLUME_MOUNTED : 0, mounted ? 0 : VOLMGR_VOLUME_MOUNTED);
}

// The target-device-change routine; Context is the volume, kept alive by its destruction, which
// removes this registration (waiting for this routine) before it frees the volume.
NTSTATUS VolmgrTargetNotification(PVOID NotificationStructure, PVOID Context) {
  PAGED_CODE();
  auto* volume = static_cast<VolmgrVolume*>(Context);
  const auto* header = static_cast<const PLUGPLAY_NOTIFICATION_HEADER*>(NotificationStructure);
  const BOOLEAN guarded = gVolmgrUnregisterEx == nullptr;
  if (guarded && !ExAcquireRundownProtection(&volume->NotificationRundown)) return STATUS_SUCCESS;
  if (IsEqualGUID(header->Event, GUID_IO_VOLUME_NAME_CHANGE)) {
    VolmgrRefresh(volume);
  } else if (IsEqualGUID(header->Event, GUID_IO_VOLUME_CHANGE)) {
    VolmgrInvalidate(volume);
  } else if (IsEqualGUID(header->Event, GUID_IO_VOLUME_DISMOUNT)) {
    VolmgrSetFlags(volume, 0, VOLMGR_VOLUME_MOUNTED);
    VolmgrInvalidate(volume);
  } else if (IsEqualGUID(header->Event, GUID_IO_VOLUME_DISMOUNT_FAILED) ||
             IsEqualGUID(header->Event, GUID_IO_VOLUME_MOUNT)) {
    VolmgrUpdateMounted(volume);
  }
  if (guarded) ExReleaseRundownProtection(&volume->NotificationRundown);
  return STATUS_SUCCESS;
}

// Fills a new volume from its device; nothing is listed yet.
NTSTATUS VolmgrFillVolume(VolmgrVolume* Volume, PFILE_OBJECT File, PDEVICE_OBJECT Device) NO_THREAD_SAFETY_ANALYSIS {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Device);
  NTSTATUS status = VolmgrQueryMountDevice(top, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, TRUE, &Volume->DeviceName);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(top);
    return status;
  }
  Volume->DeviceType = Device->DeviceType;
  ULONG flags = 0;
  if (NT_SUCCESS(VolmgrQueryGuid(&Volume->DeviceName, &Volume->Guid))) {
    flags |= VOLMGR_VOLUME_GUID_VALID;
  } else {
    RtlZeroMemory(&Volume->Guid, sizeof(Volume->Guid));
  }
  UNICODE_STRING uniqueId = {};
  if (NT_SUCCESS(VolmgrQueryMountDevice(top, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, FALSE, &uniqueId))) {
    Volume->UniqueId.Length = uniqueId.Length;
    Volume->UniqueId.MaximumLength = uniqueId.MaximumLength;
    Volume->UniqueId.Buffer = reinterpret_cast<PUCHAR>(uniqueId.Buffer);
  }
  flags |= VolmgrQueryDeviceFlags(Device, top);
  ObDereferenceObject(top);
  Volume->DosName = VolmgrQueryDosName(Device);
  if (VolmgrDeviceMounted(Device)) flags |= VOLMGR_VOLUME_MOUNTED;
  Volume->Flags = static_cast<LONG>(flags);
  return IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, File, gDriverObject,
                                        VolmgrTargetNotification, Volume, &Volume->NotificationEntry);
}

VolmgrVolume* VolmgrFindByLinkLocked(PCUNICODE_STRING Link) REQUIRES_SHARED(gVolmgrListLock) {
  for (PLIST_ENTRY entry = gVolmgrList.Flink; entry != &gVolmgrList; entry = entry->Flink) {
    VolmgrVolume* volume = CONTAINING_RECORD(entry, VolmgrVolume, Link);
    if (RtlEqualUnicodeString(&volume->SymbolicLinkName, Link, TRUE)) return volume;
  }
  return nullptr;
}

NTSTATUS VolmgrArrival(PCUNICODE_STRING Link) {
  if (!VolmgrValidName(Link) || Link->Length == 0) return STATUS_INVALID_PARAMETER;
  if (!ExAcquireRundownProtection(&gVolmgrRundown)) return STATUS_FLT_DELETING_OBJECT;
  auto* volume = static_cast<VolmgrVolume*>(ExAllocateFromLookasideListEx(&gVolmgrLookaside));
  if (volume == nullptr) {
    ExReleaseRundownProtection(&gVolmgrRundown);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(volume, sizeof(*volume));
  EvInitializeObjectHeader(&volume->Header, EV_MAGIC_VOLUME, VolmgrDestroyVolume);
  InitializeListHead(&volume->Link);
  FltInitializePushLock(&volume->Lock);
  ExInitializeRundownProtection(&volume->NotificationRundown);

  NTSTATUS status = VolmgrCopyString(Link->Buffer, Link->Length, &volume->SymbolicLinkName);
  if (NT_SUCCESS(status)) {
    VolmgrHardErrorsOff hardErrorsOff;
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    status = IoGetDeviceObjectPointer(&volume->SymbolicLinkName, FILE_READ_ATTRIBUTES, &file, &device);
    if (NT_SUCCESS(status)) {
      status = VolmgrFillVolume(volume, file, device);
      ObDereferenceObject(file);
    }
  }
  if (NT_SUCCESS(status)) {
    FltAcquirePushLockExclusive(&gVolmgrListLock);
    if (gVolmgrStopping) {
      status = STATUS_FLT_DELETING_OBJECT;
    } else if (VolmgrFindByLinkLocked(&volume->SymbolicLinkName) != nullptr) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      InsertTailList(&gVolmgrList, &volume->Link);
    }
    FltReleasePushLock(&gVolmgrListLock);
  }
  if (!NT_SUCCESS(status)) {
    VolmgrFreeVolume(volume);
    OX_TRACE1(OxMsgVolumeArrivalFailed, status);
  }
  return status;
}

NTSTATUS VolmgrRemoval(PCUNICODE_STRING Link) {
  if (!VolmgrValidName(Link)) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockExclusive(&gVolmgrListLock);
  VolmgrVolume* volume = VolmgrFindByLinkLocked(Link);
  if (volume != nullptr) RemoveEntryList(&volume->Link);
  FltReleasePushLock(&gVolmgrListLock);
  if (volume == nullptr) return STATUS_NOT_FOUND;
  EvDereferenceObject(volume);
  return STATUS_SUCCESS;
}

NTSTATUS VolmgrInterfaceNotification(PVOID NotificationStructure, PVOID Context) {
  PAGED_CODE();
  const auto* notification = static_cast<const DEVICE_INTERFACE_CHANGE_NOTIFICATION*>(NotificationStructure);
  if (IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) return VolmgrArrival(notification->SymbolicLinkName);
  if (IsEqualGUID(notification->Event, GUID_DEVICE_INTERFACE_REMOVAL)) return VolmgrRemoval(notification->SymbolicLinkName);
  return STATUS_SUCCESS;
}

// Registers for volume interfaces (those present arrive at once), unless stop has begun.
void VolmgrRegisterInterfaces(BOOLEAN Late) {
  FltAcquirePushLockExclusive(&gVolmgrRegistrationLock);
  FltAcquirePushLockShared(&gVolmgrListLock);
  BOOLEAN stopping = gVolmgrStopping;
  FltReleasePushLock(&gVolmgrListLock);
  if (!stopping && gVolmgrInterfaceEntry == nullptr) {
    PVOID entry = nullptr;
    GUID volumeClass = GUID_DEVINTERFACE_VOLUME;
    NTSTATUS status = IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                                     PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                                     &volumeClass, gDriverObject, VolmgrInterfaceNotification, nullptr,
                                                     &entry);
    if (NT_SUCCESS(status)) gVolmgrInterfaceEntry = entry;
    OX_TRACE2(OxMsgVolumeInterfacesRegistered, status, Late);
  }
  FltReleasePushLock(&gVolmgrRegistrationLock);
}

// Runs once the boot drivers have started; does nothing once stop has begun.
void VolmgrReinitialize(PDRIVER_OBJECT DriverObject, PVOID Context, ULONG Count) {
  if (ReadAcquire(&gVolmgrStarted) == 0) return;
  if (!ExAcquireRundownProtection(&gVolmgrRundown)) return;
  VolmgrRegisterInterfaces(TRUE);
  ExReleaseRundownProtection(&gVolmgrRundown);
}

BOOLEAN VolmgrMountManagerPresent() {
  VolmgrHardErrorsOff hardErrorsOff;
  UNICODE_STRING name = RTL_CONSTANT_STRING(MOUNTMGR_DEVICE_NAME);
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device))) return FALSE;
  ObDereferenceObject(file);
  return TRUE;
}

// Where a path or a name matches a stored name: the stored name's bytes, compared without regard
// to case, followed by the end of the path or a backslash (PrefixOnly), or the whole path.
BOOLEAN VolmgrMatches(PCUNICODE_STRING Stored, PCUNICODE_STRING Path, BOOLEAN PrefixOnly) {
  if (Stored->Length == 0 || Path->Length < Stored->Length) return FALSE;
  if (Path->Length != Stored->Length) {
    if (!PrefixOnly || Path->Buffer[Stored->Length / sizeof(WCHAR)] != OX_W('\\')) return FALSE;
  }
  UNICODE_STRING prefix = {Stored->Length, Stored->Length, Path->Buffer};
  return RtlEqualUnicodeString(&prefix, Stored, TRUE);
}

enum class VolmgrKey { DeviceName, DosName };

NTSTATUS VolmgrLookup(PCUNICODE_STRING Path, VolmgrKey Key, BOOLEAN PrefixOnly, PUSHORT PrefixLength,
                      VolmgrVolume** Volume) {
  PAGED_CODE();
  if (!VolmgrValidName(Path) || Volume == nullptr) return STATUS_INVALID_PARAMETER;
  if (ReadAcquire(&gVolmgrStarted) == 0) return STATUS_NOT_FOUND;
  VolmgrVolume* found = nullptr;
  USHORT length = 0;
  FltAcquirePushLockShared(&gVolmgrListLock);
  for (PLIST_ENTRY entry = gVolmgrList.Flink; entry != &gVolmgrList && found == nullptr; entry = entry->Flink) {
    VolmgrVolume* volume = CONTAINING_RECORD(entry, VolmgrVolume, Link);
    if (Key == VolmgrKey::DeviceName) {
      if (VolmgrMatches(&volume->DeviceName, Path, PrefixOnly)) {
        found = volume;
        length = volume->DeviceName.Length;
      }
      continue;
    }
    FltAcquirePushLockShared(&volume->Lock);
    if (volume->DosName != nullptr && VolmgrMatches(OxGetStringRef(volume->DosName), Path, PrefixOnly)) {
      found = volume;
      length = OxGetStringRef(volume->DosName)->Length;
    }
    FltReleasePushLock(&volume->Lock);
  }
  if (found != nullptr) EvReferenceObject(found);
  FltReleasePushLock(&gVolmgrListLock);
  if (found == nullptr) return STATUS_NOT_FOUND;
  if (PrefixLength != nullptr) *PrefixLength = length;
  *Volume = found;
  return STATUS_SUCCESS;
}

// Opens the volume for a query: a kernel handle with read-attributes (and read-data) access, no
// sharing, hard-error pop-ups off. The caller closes *Handle.
NTSTATUS VolmgrOpenForQuery(VolmgrVolume* Volume, UCHAR ReadData, PHANDLE Handle) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &Volume->DeviceName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK statusBlock;
  VolmgrHardErrorsOff hardErrorsOff;
  return ZwCreateFile(Handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE | (ReadData ? FILE_READ_DATA : 0), &attributes,
                      &statusBlock, nullptr, FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN,
                      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

BOOLEAN VolmgrGrowStatus(NTSTATUS Status) {
  return static_cast<BOOLEAN>(Status == STATUS_INFO_LENGTH_MISMATCH || Status == STATUS_BUFFER_TOO_SMALL ||
                              Status == STATUS_BUFFER_OVERFLOW);
}

// The name of the file system's device, from 1024 bytes up (paged, tag "oxon"). On success the
// caller frees *Buffer; *Name points into it.
NTSTATUS VolmgrQueryObjectName(PVOID Object, PVOID* Buffer, PUNICODE_STRING Name) {
  ULONG size = kInitialQuerySize;
  NTSTATUS status = STATUS_BUFFER_OVERFLOW;
  for (ULONG attempt = 0; attempt < kMaxQueryAttempts; ++attempt) {
    auto* info = static_cast<POBJECT_NAME_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, VOLMGR_TAG_OBJECT_NAME));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(info, size);
    ULONG needed = 0;
    status = ObQueryNameString(Object, info, size, &needed);
    if (NT_SUCCESS(status)) {
      // The name must lie inside the buffer, after the structure.
      const auto start = reinterpret_cast<ULONG_PTR>(info + 1);
      const auto end = reinterpret_cast<ULONG_PTR>(info) + size;
      const auto text = reinterpret_cast<ULONG_PTR>(info->Name.Buffer);
      if (info->Name.Length == 0) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
      } else if ((info->Name.Length & 1) != 0 || text < start || text > end || end - text < info->Name.Length ||
                 (text & 1) != 0) {
        status = STATUS_DEVICE_PROTOCOL_ERROR;
      } else {
        *Buffer = info;
        *Name = info->Name;
        return STATUS_SUCCESS;
      }
      ExFreePoolWithTag(info, VOLMGR_TAG_OBJECT_NAME);
      return status;
    }
    ExFreePoolWithTag(info, VOLMGR_TAG_OBJECT_NAME);
    if (!VolmgrGrowStatus(status) || needed <= size || needed > kMaxNameQuerySize) return status;
    size = needed;
  }
  return status;
}

NTSTATUS VolmgrReadFileSystemType(HANDLE Handle, PULONG Type) {
  PFILE_OBJECT file;
  NTSTATUS status = ObReferenceObjectByHandle(Handle, 0, *IoFileObjectType, KernelMode, reinterpret_cast<PVOID*>(&file), nullptr);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT fileSystem = IoGetBaseFileSystemDeviceObject(file);
  if (fileSystem == nullptr) {
    ObDereferenceObject(file);
    return STATUS_UNSUCCESSFUL;
  }
  PVOID buffer;
  UNICODE_STRING name;
  status = VolmgrQueryObjectName(fileSystem, &buffer, &name);
  ObDereferenceObject(file);
  if (!NT_SUCCESS(status)) return status;
  *Type = 0;
  for (ULONG code = 0; code < kVolmgrTypeCount; ++code) {
    if (RtlEqualUnicodeString(&name, &gVolmgrTypes[code].DriverName, FALSE)) {
      *Type = code;
      break;
    }
  }
  ExFreePoolWithTag(buffer, VOLMGR_TAG_OBJECT_NAME);
  return STATUS_SUCCESS;
}

// A file-system information query, from 1024 bytes up while the answer asks for more. On success
// the caller frees *Buffer (paged, "oxvs"); *Returned is what came back. The name or label length
// at LengthOffset after a fixed part of FixedSize bytes is the reported size's source when the
// file system cut its answer.
NTSTATUS VolmgrQueryVolumeInformation(HANDLE Handle, FS_INFORMATION_CLASS Class, ULONG FixedSize, ULONG LengthOffset,
                                      PUCHAR* Buffer, PULONG Returned) {
  ULONG size = kInitialQuerySize;
  NTSTATUS status = STATUS_BUFFER_OVERFLOW;
  for (ULONG attempt = 0; attempt < kMaxQueryAttempts; ++attempt) {
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, size, VOLMGR_TAG_STRING));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    IO_STATUS_BLOCK statusBlock = {};
    {
      VolmgrHardErrorsOff hardErrorsOff;
      status = ZwQueryVolumeInformationFile(Handle, &statusBlock, buffer, size, Class);
    }
    ULONG returned = statusBlock.Information > size ? size : static_cast<ULONG>(statusBlock.Information);
    if (NT_SUCCESS(status)) {
      *Buffer = buffer;
      *Returned = returned;
      return status;
    }
    ULONG64 reported = statusBlock.Information;
    if (status == STATUS_BUFFER_OVERFLOW && returned >= LengthOffset + sizeof(ULONG)) {
      ULONG length;
      RtlCopyMemory(&length, buffer + LengthOffset, sizeof(length));
      reported = ULONG64{FixedSize} + length;
    }
    ExFreePoolWithTag(buffer, VOLMGR_TAG_STRING);
    if (!VolmgrGrowStatus(status) || reported <= size || reported > kMaxNameQuerySize) return status;
    size = static_cast<ULONG>(reported);
  }
  return status;
}

NTSTATUS VolmgrReadAttributes(HANDLE Handle, PULONG Attributes) {
  PUCHAR buffer;
  ULONG returned;
  NTSTATUS status = VolmgrQueryVolumeInformation(Handle, FileFsAttributeInformation,
                                                 FIELD_OFFSET(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName),
                                                 FIELD_OFFSET(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemNameLength),
                                                 &buffer, &returned);
  if (!NT_SUCCESS(status)) return status;
  if (returned < sizeof(ULONG)) {
    status = STATUS_DEVICE_PROTOCOL_ERROR;
  } else {
    RtlCopyMemory(Attributes, buffer + FIELD_OFFSET(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemAttributes), sizeof(ULONG));
  }
  ExFreePoolWithTag(buffer, VOLMGR_TAG_STRING);
  return status;
}

NTSTATUS VolmgrReadLabel(HANDLE Handle, OxStringRef** Label) {
  constexpr ULONG kLabelOffset = FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
  PUCHAR buffer;
  ULONG returned;
  NTSTATUS status = VolmgrQueryVolumeInformation(Handle, FileFsVolumeInformation, kLabelOffset,
                                                 FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabelLength), &buffer,
                                                 &returned);
  if (!NT_SUCCESS(status)) return status;
  ULONG length = 0;
  if (returned >= FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabelLength) + sizeof(ULONG)) {
    RtlCopyMemory(&length, buffer + FIELD_OFFSET(FILE_FS_VOLUME_INFORMATION, VolumeLabelLength), sizeof(length));
  }
  if (returned < kLabelOffset || length > returned - kLabelOffset || (length & 1) != 0) {
    status = STATUS_DEVICE_PROTOCOL_ERROR;
  } else {
    OxStringRef* label;
    status = OxAllocateStringRefBuffer(static_cast<USHORT>(length), PagedPool, &label);
    if (NT_SUCCESS(status)) {
      PUNICODE_STRING text = OxGetStringRef(label);
      if (length != 0) RtlCopyMemory(text->Buffer, buffer + kLabelOffset, length);
      text->Length = static_cast<USHORT>(length);
      *Label = label;
    }
  }
  ExFreePoolWithTag(buffer, VOLMGR_TAG_STRING);
  return status;
}

enum class VolmgrCache { Type, Attributes };

NTSTATUS VolmgrQueryCachedWord(VolmgrVolume* Volume, UCHAR ReadData, VolmgrCache Cache, PULONG Value) {
  PAGED_CODE();
  if (Volume == nullptr || Value == nullptr) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockShared(&Volume->Lock);
  ULONG cached = Cache == VolmgrCache::Type ? Volume->FileSystemType : Volume->FileSystemAttributes;
  ULONG generation = Volume->CacheGeneration;
  FltReleasePushLock(&Volume->Lock);
  if (cached != 0) {
    *Value = cached;
    return STATUS_SUCCESS;
  }
  HANDLE handle;
  NTSTATUS status = VolmgrOpenForQuery(Volume, ReadData, &handle);
  if (!NT_SUCCESS(status)) return status;
  ULONG value = 0;
  status = Cache == VolmgrCache::Type ? VolmgrReadFileSystemType(handle, &value) : VolmgrReadAttributes(handle, &value);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) return status;
  if (value != 0) {
    FltAcquirePushLockExclusive(&Volume->Lock);
    if (Volume->CacheGeneration == generation) {
      if (Cache == VolmgrCache::Type) {
        Volume->FileSystemType = value;
      } else {
        Volume->FileSystemAttributes = value;
      }
    }
    FltReleasePushLock(&Volume->Lock);
  }
  *Value = value;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VolmgrModuleStart() {
  PAGED_CODE();
  for (ULONG code = 0; code < kVolmgrTypeCount; ++code) {
    RtlInitUnicodeString(&gVolmgrTypes[code].Type, kVolmgrTypeTexts[code][0]);
    RtlInitUnicodeString(&gVolmgrTypes[code].DriverName, kVolmgrTypeTexts[code][1]);
  }
  NTSTATUS status = ExInitializeLookasideListEx(&gVolmgrLookaside, nullptr, nullptr, PagedPool, 0, sizeof(VolmgrVolume),
                                                VOLMGR_TAG_VOLUME, 0);
  if (!NT_SUCCESS(status)) return status;
  FltInitializePushLock(&gVolmgrRegistrationLock);
  FltInitializePushLock(&gVolmgrListLock);
  ExInitializeRundownProtection(&gVolmgrRundown);
  {
    // Nobody else sees the state yet.
    FltAcquirePushLockExclusive(&gVolmgrRegistrationLock);
    gVolmgrInterfaceEntry = nullptr;
    FltReleasePushLock(&gVolmgrRegistrationLock);
    FltAcquirePushLockExclusive(&gVolmgrListLock);
    InitializeListHead(&gVolmgrList);
    gVolmgrStopping = FALSE;
    FltReleasePushLock(&gVolmgrListLock);
  }
  UNICODE_STRING unregisterName = RTL_CONSTANT_STRING(OX_W("IoUnregisterPlugPlayNotificationEx"));
  gVolmgrUnregisterEx = reinterpret_cast<VolmgrUnregisterRoutine*>(MmGetSystemRoutineAddress(&unregisterName));
  WriteRelease(&gVolmgrStarted, 1);

  if (VolmgrMountManagerPresent()) {
    VolmgrRegisterInterfaces(FALSE);
  } else {
    IoRegisterBootDriverReinitialization(gDriverObject, VolmgrReinitialize, nullptr);
  }
  return STATUS_SUCCESS;
}

void VolmgrModuleStop() {
  PAGED_CODE();
  if (ReadAcquire(&gVolmgrStarted) == 0) return;
  FltAcquirePushLockExclusive(&gVolmgrListLock);
  gVolmgrStopping = TRUE;
  FltReleasePushLock(&gVolmgrListLock);

  FltAcquirePushLockExclusive(&gVolmgrRegistrationLock);
  PVOID entry = gVolmgrInterfaceEntry;
  gVolmgrInterfaceEntry = nullptr;
  FltReleasePushLock(&gVolmgrRegistrationLock);
  if (entry != nullptr) VolmgrUnregister(entry);

  LIST_ENTRY unlinked;
  InitializeListHead(&unlinked);
  FltAcquirePushLockExclusive(&gVolmgrListLock);
  while (!IsListEmpty(&gVolmgrList)) {
    PLIST_ENTRY link = RemoveHeadList(&gVolmgrList);
    InsertTailList(&unlinked, link);
  }
  FltReleasePushLock(&gVolmgrListLock);
  while (!IsListEmpty(&unlinked)) {
    PLIST_ENTRY link = RemoveHeadList(&unlinked);
    InitializeListHead(link);
    EvDereferenceObject(CONTAINING_RECORD(link, VolmgrVolume, Link));
  }

  // Lookups see an empty list from here on; volumes still referenced hold the rundown.
  ExWaitForRundownProtectionRelease(&gVolmgrRundown);
  WriteRelease(&gVolmgrStarted, 0);
  FltDeletePushLock(&gVolmgrListLock);
  FltDeletePushLock(&gVolmgrRegistrationLock);
  ExDeleteLookasideListEx(&gVolmgrLookaside);
}

OX_API NTSTATUS VolmgrLookupVolumeByName(PCUNICODE_STRING Name, VolmgrVolume** Volume) {
  return VolmgrLookup(Name, VolmgrKey::DeviceName, FALSE, nullptr, Volume);
}

OX_API NTSTATUS VolmgrLookupVolumeByDosName(PCUNICODE_STRING DosName, VolmgrVolume** Volume) {
  return VolmgrLookup(DosName, VolmgrKey::DosName, FALSE, nullptr, Volume);
}

OX_API NTSTATUS VolmgrLookupVolumeByFilePath(PCUNICODE_STRING Path, PUSHORT PrefixLength, VolmgrVolume** Volume) {
  return VolmgrLookup(Path, VolmgrKey::DeviceName, TRUE, PrefixLength, Volume);
}

OX_API NTSTATUS VolmgrLookupVolumeByDosFilePath(PCUNICODE_STRING DosPath, PUSHORT PrefixLength, VolmgrVolume** Volume) {
  return VolmgrLookup(DosPath, VolmgrKey::DosName, TRUE, PrefixLength, Volume);
}

OX_API NTSTATUS VolmgrLookupVolumeByGuid(const GUID* Guid, VolmgrVolume** Volume) {
  PAGED_CODE();
  if (Guid == nullptr || Volume == nullptr) return STATUS_INVALID_PARAMETER;
  if (ReadAcquire(&gVolmgrStarted) == 0) return STATUS_NOT_FOUND;
  VolmgrVolume* found = nullptr;
  FltAcquirePushLockShared(&gVolmgrListLock);
  for (PLIST_ENTRY entry = gVolmgrList.Flink; entry != &gVolmgrList && found == nullptr; entry = entry->Flink) {
    VolmgrVolume* volume = CONTAINING_RECORD(entry, VolmgrVolume, Link);
    // A refresh rewrites the GUID and its flag under the volume's lock.
    FltAcquirePushLockShared(&volume->Lock);
    if ((ReadNoFence(&volume->Flags) & VOLMGR_VOLUME_GUID_VALID) && IsEqualGUID(volume->Guid, *Guid)) found = volume;
    FltReleasePushLock(&volume->Lock);
  }
  if (found != nullptr) EvReferenceObject(found);
  FltReleasePushLock(&gVolmgrListLock);
  if (found == nullptr) return STATUS_NOT_FOUND;
  *Volume = found;
  return STATUS_SUCCESS;
}

OX_API PCUNICODE_STRING VolmgrGetDeviceNameVolume(VolmgrVolume* Volume) { return &Volume->DeviceName; }

OX_API const GUID* VolmgrGetGuidVolume(VolmgrVolume* Volume) NO_THREAD_SAFETY_ANALYSIS { return &Volume->Guid; }

OX_API ULONG VolmgrGetDeviceTypeVolume(VolmgrVolume* Volume) { return Volume->DeviceType; }

OX_API ULONG VolmgrGetFlagsVolume(VolmgrVolume* Volume) { return static_cast<ULONG>(ReadAcquire(&Volume->Flags)); }

OX_API NTSTATUS VolmgrQueryDosDeviceNameVolume(VolmgrVolume* Volume, OxStringRef** DosName) {
  PAGED_CODE();
  if (Volume == nullptr || DosName == nullptr) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockShared(&Volume->Lock);
  OxStringRef* name = Volume->DosName;
  if (name != nullptr) OxReferenceStringRef(name);
  FltReleasePushLock(&Volume->Lock);
  if (name == nullptr) return STATUS_NOT_FOUND;
  *DosName = name;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS VolmgrQueryFileSystemTypeVolume(VolmgrVolume* Volume, UCHAR ReadData, PULONG FileSystemType) {
  return VolmgrQueryCachedWord(Volume, ReadData, VolmgrCache::Type, FileSystemType);
}

OX_API NTSTATUS VolmgrQueryFileSystemAttributesVolume(VolmgrVolume* Volume, UCHAR ReadData, PULONG FileSystemAttributes) {
  return VolmgrQueryCachedWord(Volume, ReadData, VolmgrCache::Attributes, FileSystemAttributes);
}

OX_API NTSTATUS VolmgrQueryLabelVolume(VolmgrVolume* Volume, UCHAR ReadData, OxStringRef** Label) {
  PAGED_CODE();
  if (Volume == nullptr || Label == nullptr) return STATUS_INVALID_PARAMETER;
  FltAcquirePushLockShared(&Volume->Lock);
  OxStringRef* cached = Volume->Label;
  if (cached != nullptr) OxReferenceStringRef(cached);
  ULONG generation = Volume->CacheGeneration;
  FltReleasePushLock(&Volume->Lock);
  if (cached != nullptr) {
    *Label = cached;
    return STATUS_SUCCESS;
  }
  HANDLE handle;
  NTSTATUS status = VolmgrOpenForQuery(Volume, ReadData, &handle);
  if (!NT_SUCCESS(status)) return status;
  OxStringRef* label;
  status = VolmgrReadLabel(handle, &label);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) return status;
  OxStringRef* previous = nullptr;
  FltAcquirePushLockExclusive(&Volume->Lock);
  if (Volume->CacheGeneration == generation) {
    previous = Volume->Label;
    OxReferenceStringRef(label);
    Volume->Label = label;
  }
  FltReleasePushLock(&Volume->Lock);
  if (previous != nullptr) OxDereferenceStringRef(previous);
  *Label = label;
  return STATUS_SUCCESS;
}
