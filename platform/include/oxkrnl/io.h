// The I/O manager and plug and play: device objects in stacks, file objects, device I/O control
// requests, volume queries, object names, device-interface and target-device notifications and
// boot-driver reinitialization.
//
// Device objects, file objects and IRPs belong to the kernel; callers read only the fields named
// as readable below. Every reference a routine hands out (a device object from
// IoGetAttachedDeviceReference, a file object from IoGetDeviceObjectPointer or
// ObReferenceObjectByHandle) is counted and must be dropped with ObDereferenceObject; every handle
// closed with ZwClose; every notification registration removed. The machine can list what is
// still held (machine_io.h), so a leak shows.
//
// Requests are answered by the kernel's own stand-ins for the storage stack and the mount manager,
// played by machine control. A request may complete at once or be left pending and completed later
// on another thread; a caller of IofCallDriver that sees STATUS_PENDING waits for the event it
// gave IoBuildDeviceIoControlRequest.
#pragma once

#include <oxkrnl/dispatcher.h>
#include <oxkrnl/rtl.h>
#include <oxkrnl/types.h>

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;

// Volume parameter block: links a storage device with the file system mounted on it.
#define VPB_MOUNTED 0x0001
#define MAXIMUM_VOLUME_LABEL_LENGTH (32 * sizeof(WCHAR))
typedef struct _VPB {
  SHORT Type;
  SHORT Size;
  USHORT Flags;                  // readable: VPB_MOUNTED while a file system is mounted
  USHORT VolumeLabelLength;      // bytes
  PDEVICE_OBJECT DeviceObject;   // the file system's volume device while mounted
  PDEVICE_OBJECT RealDevice;     // the storage device
  ULONG SerialNumber;
  ULONG ReferenceCount;
  WCHAR VolumeLabel[MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(WCHAR)];
} VPB, *PVPB;

// Device types and characteristics.
#define FILE_DEVICE_CD_ROM 0x00000002UL
#define FILE_DEVICE_DISK 0x00000007UL
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008UL
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014UL
#define FILE_DEVICE_VIRTUAL_DISK 0x00000024UL
#define FILE_DEVICE_MASS_STORAGE 0x0000002DUL
#define FILE_REMOVABLE_MEDIA 0x00000001UL
#define FILE_READ_ONLY_DEVICE 0x00000002UL
#define FILE_FLOPPY_DISKETTE 0x00000004UL
#define FILE_REMOTE_DEVICE 0x00000010UL

struct _DEVICE_OBJECT {
  SHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  struct _DEVICE_OBJECT* AttachedDevice;  // the device above this one in its stack, or null
  ULONG Flags;
  ULONG Characteristics;  // readable: FILE_REMOVABLE_MEDIA, FILE_READ_ONLY_DEVICE, ...
  PVPB Vpb;               // readable: the volume parameter block of a storage device, or null
  PVOID DeviceExtension;
  ULONG DeviceType;       // readable: FILE_DEVICE_...
  CHAR StackSize;
};

struct _FILE_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the device the file was opened on
  PVPB Vpb;                     // the mounted volume the file lives on, or null
  PVOID FsContext;
  PVOID FsContext2;
  ULONG Flags;
  UNICODE_STRING FileName;
};

NTKERNELAPI POBJECT_TYPE* IoFileObjectType;
NTKERNELAPI POBJECT_TYPE* IoDeviceObjectType;

// File access rights, sharing, dispositions and options.
#define FILE_READ_DATA 0x0001UL
#define FILE_WRITE_DATA 0x0002UL
#define FILE_APPEND_DATA 0x0004UL
#define FILE_READ_EA 0x0008UL
#define FILE_EXECUTE 0x0020UL
#define FILE_READ_ATTRIBUTES 0x0080UL
#define FILE_WRITE_ATTRIBUTES 0x0100UL
#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL
#define FILE_SHARE_DELETE 0x00000004UL
#define FILE_OPEN 0x00000001UL
#define FILE_DIRECTORY_FILE 0x00000001UL
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020UL
#define FILE_NON_DIRECTORY_FILE 0x00000040UL
#define FILE_ATTRIBUTE_NORMAL 0x00000080UL

#define STATUS_SHARING_VIOLATION OX_STATUS(0xC0000043)
#define STATUS_UNRECOGNIZED_VOLUME OX_STATUS(0xC000014F)
#define STATUS_INVALID_DEVICE_STATE OX_STATUS(0xC0000184)
#define STATUS_DEVICE_PROTOCOL_ERROR OX_STATUS(0xC0000186)

// Opens the named device (a device name or a symbolic link to one) and returns a referenced file
// object on it and the top of the device's stack (not referenced separately: the file object keeps
// it). The caller drops the file object with ObDereferenceObject. STATUS_OBJECT_NAME_NOT_FOUND for
// an unknown name. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS IoGetDeviceObjectPointer(_In_ PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                              _Out_ PFILE_OBJECT* FileObject, _Out_ PDEVICE_OBJECT* DeviceObject);
// The top of the device's stack, referenced for the caller. Up to DISPATCH_LEVEL.
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(_In_ PDEVICE_OBJECT DeviceObject);
// The bottom of the device's stack, referenced for the caller. Up to DISPATCH_LEVEL.
NTKERNELAPI PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(_In_ PDEVICE_OBJECT DeviceObject);
// The file system device object that served the file object when it was opened (the mounted file system's
// device, else the device the file was opened on); not referenced. Any IRQL.
NTKERNELAPI PDEVICE_OBJECT IoGetBaseFileSystemDeviceObject(_In_ PFILE_OBJECT FileObject);

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0,
  DevicePropertyRemovalPolicy = 19,
} DEVICE_REGISTRY_PROPERTY;

typedef enum _DEVICE_REMOVAL_POLICY {
  RemovalPolicyExpectNoRemoval = 1,
  RemovalPolicyExpectOrderlyRemoval = 2,
  RemovalPolicyExpectSurpriseRemoval = 3,
} DEVICE_REMOVAL_POLICY;

// A property of a physical device object (the base of a stack): DevicePropertyRemovalPolicy gives
// a 4-byte DEVICE_REMOVAL_POLICY. STATUS_BUFFER_TOO_SMALL with the size in ResultLength when the
// buffer is short, STATUS_INVALID_DEVICE_REQUEST for a device that is not a base, STATUS_INVALID_PARAMETER_2
// for another property. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS IoGetDeviceProperty(_In_ PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                         ULONG BufferLength, _Out_writes_bytes_opt_(BufferLength) PVOID PropertyBuffer,
                                         _Out_ PULONG ResultLength);

// Opens a file or device. Only CreateDisposition FILE_OPEN of a device name (or a symbolic link to
// one) is supported: the handle's file object is on the named device. Sharing is checked as the
// kernel does: an open that asks for FILE_READ_DATA, FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_EXECUTE
// or DELETE conflicts with earlier opens of the same device whose sharing does not allow it
// (STATUS_SHARING_VIOLATION); opens for attributes only never conflict. STATUS_FILE_IS_A_DIRECTORY
// never applies; STATUS_OBJECT_NAME_NOT_FOUND for an unknown name. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS ZwCreateFile(_Out_ PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                  _In_ POBJECT_ATTRIBUTES ObjectAttributes, _Out_ PIO_STATUS_BLOCK IoStatusBlock,
                                  _In_opt_ PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                  ULONG CreateDisposition, ULONG CreateOptions, _In_opt_ PVOID EaBuffer,
                                  ULONG EaLength);

typedef enum _FS_INFORMATION_CLASS {
  FileFsVolumeInformation = 1,
  FileFsAttributeInformation = 5,
} FS_INFORMATION_CLASS;

typedef struct _FILE_FS_VOLUME_INFORMATION {
  LARGE_INTEGER VolumeCreationTime;
  ULONG VolumeSerialNumber;
  ULONG VolumeLabelLength;  // bytes
  BOOLEAN SupportsObjects;
  WCHAR VolumeLabel[1];
} FILE_FS_VOLUME_INFORMATION, *PFILE_FS_VOLUME_INFORMATION;
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel) == 18);

typedef struct _FILE_FS_ATTRIBUTE_INFORMATION {
  ULONG FileSystemAttributes;
  LONG MaximumComponentNameLength;
  ULONG FileSystemNameLength;  // bytes
  WCHAR FileSystemName[1];
} FILE_FS_ATTRIBUTE_INFORMATION, *PFILE_FS_ATTRIBUTE_INFORMATION;
static_assert(offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName) == 12);

// Queries the mounted file system of the handle's volume. The fixed part must fit
// (STATUS_INFO_LENGTH_MISMATCH otherwise); a name or label that does not fit is cut, with
// STATUS_BUFFER_OVERFLOW, and its full length stays in the length field. IoStatusBlock->Information
// holds the bytes written. STATUS_UNRECOGNIZED_VOLUME when no file system is mounted. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS ZwQueryVolumeInformationFile(HANDLE FileHandle, _Out_ PIO_STATUS_BLOCK IoStatusBlock,
                                                  _Out_writes_bytes_(Length) PVOID FsInformation, ULONG Length,
                                                  FS_INFORMATION_CLASS FsInformationClass);

typedef struct _OBJECT_NAME_INFORMATION {
  UNICODE_STRING Name;  // Buffer points into the caller's buffer, right after this structure
} OBJECT_NAME_INFORMATION, *POBJECT_NAME_INFORMATION;

// The full name of a named object (device and driver objects), into the caller's buffer.
// STATUS_INFO_LENGTH_MISMATCH with the needed size in ReturnLength when it does not fit; an
// unnamed object gives an empty name. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS ObQueryNameString(_In_ PVOID Object, _Out_writes_bytes_opt_(Length) POBJECT_NAME_INFORMATION ObjectNameInfo,
                                       ULONG Length, _Out_ PULONG ReturnLength);

// Device I/O control codes.
#define IOCTL_MOUNTDEV_QUERY_UNIQUE_ID 0x004D0000UL
#define IOCTL_MOUNTDEV_QUERY_DEVICE_NAME 0x004D0008UL
#define IOCTL_STORAGE_GET_HOTPLUG_INFO 0x002D0C14UL
#define IOCTL_MOUNTMGR_QUERY_POINTS 0x006D0008UL

// Answers of the mount-device queries. A buffer too small for the whole answer receives the length
// field alone, with STATUS_BUFFER_OVERFLOW and Information = the size of the structure.
typedef struct _MOUNTDEV_NAME {
  USHORT NameLength;  // bytes
  WCHAR Name[1];
} MOUNTDEV_NAME, *PMOUNTDEV_NAME;
static_assert(sizeof(MOUNTDEV_NAME) == 4);

typedef struct _MOUNTDEV_UNIQUE_ID {
  USHORT UniqueIdLength;
  UCHAR UniqueId[1];
} MOUNTDEV_UNIQUE_ID, *PMOUNTDEV_UNIQUE_ID;
static_assert(sizeof(MOUNTDEV_UNIQUE_ID) == 4);

typedef struct _STORAGE_HOTPLUG_INFO {
  ULONG Size;
  BOOLEAN MediaRemovable;
  BOOLEAN MediaHotplug;
  BOOLEAN DeviceHotplug;
  BOOLEAN WriteCacheEnableOverride;
} STORAGE_HOTPLUG_INFO, *PSTORAGE_HOTPLUG_INFO;
static_assert(sizeof(STORAGE_HOTPLUG_INFO) == 8);

// The mount manager's record of one mount point. Offsets count from the start of the buffer that
// holds the record (input or answer).
typedef struct _MOUNTMGR_MOUNT_POINT {
  ULONG SymbolicLinkNameOffset;
  USHORT SymbolicLinkNameLength;
  USHORT Reserved1;
  ULONG UniqueIdOffset;
  USHORT UniqueIdLength;
  USHORT Reserved2;
  ULONG DeviceNameOffset;
  USHORT DeviceNameLength;
  USHORT Reserved3;
} MOUNTMGR_MOUNT_POINT, *PMOUNTMGR_MOUNT_POINT;
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24);

// The answer of IOCTL_MOUNTMGR_QUERY_POINTS. A buffer too small for it receives Size (the full
// answer's size) and NumberOfMountPoints, with STATUS_BUFFER_OVERFLOW.
typedef struct _MOUNTMGR_MOUNT_POINTS {
  ULONG Size;
  ULONG NumberOfMountPoints;
  MOUNTMGR_MOUNT_POINT MountPoints[1];
} MOUNTMGR_MOUNT_POINTS, *PMOUNTMGR_MOUNT_POINTS;
static_assert(offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) == 8);

#define MOUNTMGR_DEVICE_NAME OX_W("\\Device\\MountPointManager")

// Whether the counted name s is a volume GUID name: "\??\Volume{...}" or "\\?\Volume{...}", with a
// trailing backslash allowed.
#define MOUNTMGR_IS_VOLUME_NAME(s)                                                                          \
  (((s)->Length == 96 || ((s)->Length == 98 && (s)->Buffer[48] == OX_W('\\'))) && (s)->Buffer[0] == OX_W('\\') && \
   ((s)->Buffer[1] == OX_W('\\') || (s)->Buffer[1] == OX_W('?')) && (s)->Buffer[2] == OX_W('?') &&         \
   (s)->Buffer[3] == OX_W('\\') && (s)->Buffer[4] == OX_W('V') && (s)->Buffer[5] == OX_W('o') &&          \
   (s)->Buffer[6] == OX_W('l') && (s)->Buffer[7] == OX_W('u') && (s)->Buffer[8] == OX_W('m') &&           \
   (s)->Buffer[9] == OX_W('e') && (s)->Buffer[10] == OX_W('{') && (s)->Buffer[19] == OX_W('-') &&         \
   (s)->Buffer[24] == OX_W('-') && (s)->Buffer[29] == OX_W('-') && (s)->Buffer[34] == OX_W('-') &&        \
   (s)->Buffer[47] == OX_W('}'))

// A synchronous device I/O control request, buffered: the kernel copies the input in and the
// output back on completion, sets *IoStatusBlock and signals Event (initialised by the caller),
// then frees the request. Null when memory is short. The request must be sent with IofCallDriver.
// PASSIVE_LEVEL.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, _In_ PDEVICE_OBJECT DeviceObject,
                                               _In_opt_ PVOID InputBuffer, ULONG InputBufferLength,
                                               _Out_opt_ PVOID OutputBuffer, ULONG OutputBufferLength,
                                               BOOLEAN InternalDeviceIoControl, _In_opt_ PKEVENT Event,
                                               _Out_ PIO_STATUS_BLOCK IoStatusBlock);
// Sends the request to the device. Returns its status, or STATUS_PENDING: the request completes
// later on another thread, and the caller waits for its event before reading the status block.
// Up to DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS IofCallDriver(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
#define IoCallDriver(d, i) IofCallDriver((d), (i))

// Turns hard-error pop-ups for the calling thread on (TRUE) or off and returns the previous mode.
// Threads start with them on. Any IRQL up to APC_LEVEL.
NTKERNELAPI BOOLEAN IoSetThreadHardErrorMode(BOOLEAN EnableHardErrors);

// The DOS name of a volume device ("C:", or a mount folder path such as "C:\mnt\data") in a
// buffer the kernel allocates from paged pool; the caller frees DosName->Buffer with ExFreePool.
// STATUS_NOT_FOUND when the volume has none, STATUS_INVALID_DEVICE_STATE while the mount manager
// is not running. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS IoVolumeDeviceToDosName(_In_ PVOID VolumeDeviceObject, _Out_ PUNICODE_STRING DosName);

// Plug-and-play notifications.
typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
  EventCategoryReserved = 0,
  EventCategoryHardwareProfileChange = 1,
  EventCategoryDeviceInterfaceChange = 2,
  EventCategoryTargetDeviceChange = 3,
} IO_NOTIFICATION_EVENT_CATEGORY;

#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001UL

typedef NTSTATUS DRIVER_NOTIFICATION_CALLBACK_ROUTINE(_In_ PVOID NotificationStructure, _Inout_opt_ PVOID Context);
typedef DRIVER_NOTIFICATION_CALLBACK_ROUTINE* PDRIVER_NOTIFICATION_CALLBACK_ROUTINE;

// The head every notification structure begins with.
typedef struct _PLUGPLAY_NOTIFICATION_HEADER {
  USHORT Version;
  USHORT Size;
  GUID Event;
} PLUGPLAY_NOTIFICATION_HEADER, *PPLUGPLAY_NOTIFICATION_HEADER;

typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
  USHORT Version;
  USHORT Size;
  GUID Event;  // GUID_DEVICE_INTERFACE_ARRIVAL or GUID_DEVICE_INTERFACE_REMOVAL
  GUID InterfaceClassGuid;
  PUNICODE_STRING SymbolicLinkName;
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;

typedef struct _TARGET_DEVICE_REMOVAL_NOTIFICATION {
  USHORT Version;
  USHORT Size;
  GUID Event;
  PFILE_OBJECT FileObject;
} TARGET_DEVICE_REMOVAL_NOTIFICATION, *PTARGET_DEVICE_REMOVAL_NOTIFICATION;

typedef struct _TARGET_DEVICE_CUSTOM_NOTIFICATION {
  USHORT Version;
  USHORT Size;
  GUID Event;  // GUID_IO_VOLUME_...
  PFILE_OBJECT FileObject;
  LONG NameBufferOffset;
  UCHAR CustomDataBuffer[1];
} TARGET_DEVICE_CUSTOM_NOTIFICATION, *PTARGET_DEVICE_CUSTOM_NOTIFICATION;

inline constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL = {0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL = {0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE = {0xCB3A4003, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_DEVINTERFACE_VOLUME = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr GUID GUID_IO_VOLUME_CHANGE = {0x7373654A, 0x812A, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
inline constexpr GUID GUID_IO_VOLUME_DISMOUNT = {0xD16A55E8, 0x1059, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};
inline constexpr GUID GUID_IO_VOLUME_DISMOUNT_FAILED = {0xE3C5B178, 0x105D, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};
inline constexpr GUID GUID_IO_VOLUME_MOUNT = {0xB5804878, 0x1A96, 0x11D2, {0x8F, 0xFD, 0x00, 0xA0, 0xC9, 0xA0, 0x6D, 0x32}};
inline constexpr GUID GUID_IO_VOLUME_NAME_CHANGE = {0x2DE97F83, 0x4C06, 0x11D2, {0xA5, 0x32, 0x00, 0x60, 0x97, 0x13, 0x05, 0x5A}};


// Registers CallbackRoutine for one category:
// - EventCategoryDeviceInterfaceChange: EventCategoryData is the interface class GUID; with
//   PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES every interface already enabled arrives
//   first, before this call returns.
// - EventCategoryTargetDeviceChange: EventCategoryData is a file object on the device; the
//   registration follows the device (it references it), not the file object.
// A registration's routine is called on a system worker thread at PASSIVE_LEVEL, one notification
// at a time. Each registration references DriverObject until it is removed. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                                    ULONG EventCategoryFlags, _In_opt_ PVOID EventCategoryData,
                                                    _In_ PDRIVER_OBJECT DriverObject,
                                                    _In_ PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine,
                                                    _Inout_opt_ PVOID Context, _Out_ PVOID* NotificationEntry);
// Removes a registration without waiting: a call of its routine already under way may still be
// running, or about to start, when this returns. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS IoUnregisterPlugPlayNotification(_In_ PVOID NotificationEntry);
// Removes a registration and returns once no call of its routine runs any more (other than the
// caller's own, when called from the routine). PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS IoUnregisterPlugPlayNotificationEx(_In_ PVOID NotificationEntry);

typedef void DRIVER_REINITIALIZE(_In_ PDRIVER_OBJECT DriverObject, _In_opt_ PVOID Context, ULONG Count);
typedef DRIVER_REINITIALIZE* PDRIVER_REINITIALIZE;
// Has DriverReinitializationRoutine called once, on a system thread at PASSIVE_LEVEL, after every
// boot driver has started (at once, from the caller's thread, if they already have). The
// registration references DriverObject until the routine has run. PASSIVE_LEVEL.
NTKERNELAPI void IoRegisterBootDriverReinitialization(_In_ PDRIVER_OBJECT DriverObject,
                                                      _In_ PDRIVER_REINITIALIZE DriverReinitializationRoutine,
                                                      _In_opt_ PVOID Context);
