// Machine control of the storage stack: volumes, their announcements, the mount manager, boot
// drivers, and the answers a volume gives to each kind of request, lying ones included.
//
// A volume is a device stack (a storage device at the base with a filter above it) named by its
// device name, with a device-interface symbolic link of the volume class, a volume GUID and DOS
// names known to the mount manager, and, while mounted, a file system that answers volume queries.
// Machine control names a volume by its device name (compared without regard to case).
//
// Every announcement calls the registered routines (on system worker threads, one at a time per
// registration) and returns after they have returned.
#pragma once

#include <oxkrnl/io.h>
#include <oxkrnl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace oxm {

// The kinds of request a volume answers.
enum class IoRequest {
  Open,                // opening the volume by name (IoGetDeviceObjectPointer, ZwCreateFile)
  DeviceName,          // IOCTL_MOUNTDEV_QUERY_DEVICE_NAME
  UniqueId,            // IOCTL_MOUNTDEV_QUERY_UNIQUE_ID
  Hotplug,             // IOCTL_STORAGE_GET_HOTPLUG_INFO
  MountPoints,         // the mount manager's IOCTL_MOUNTMGR_QUERY_POINTS for this volume
  DosName,             // IoVolumeDeviceToDosName
  RemovalPolicy,       // IoGetDeviceProperty(DevicePropertyRemovalPolicy)
  TargetNotification,  // IoRegisterPlugPlayNotification on the volume
  FileSystemName,      // ObQueryNameString on the file system's device
  AttributeInfo,       // ZwQueryVolumeInformationFile(FileFsAttributeInformation)
  VolumeInfo,          // ZwQueryVolumeInformationFile(FileFsVolumeInformation)
};

// How a volume answers one kind of request, in place of its truthful answer.
struct IoAnswer {
  // Without bytes: a failure status fails the request with it (STATUS_SUCCESS: the truthful answer).
  // With bytes: they are the answer, cut to the caller's buffer, completed with this status.
  NTSTATUS status = STATUS_SUCCESS;
  bool hasBytes = false;
  std::vector<uint8_t> bytes;
  // Information reported with the bytes: the number copied when ~0, else this value (which may lie
  // beyond what was copied; the kernel still copies no more than the buffer holds).
  ULONG information = ~0u;
  // Overflow: the truthful answer claims this full size (in its size or length field, or as the
  // needed size) whenever the buffer is smaller; growBy claims the buffer's size plus growBy every
  // time, so that no buffer is ever enough.
  ULONG reportedSize = 0;
  ULONG growBy = 0;
  bool pend = false;   // completes from another thread (IRPs)
  bool hold = false;   // waits until ReleaseHeldRequests before it is answered
  unsigned times = 0;  // applies to this many requests, then the truthful answer returns; 0: always
};
struct VolumeConfig {
  std::u16string deviceName;     // "\Device\HarddiskVolume1"; required
  std::u16string interfaceLink;  // the volume interface's symbolic link; empty: made from the device name
  std::vector<uint8_t> uniqueId = {1, 2, 3, 4};  // the mount-device unique id
  ULONG deviceType = FILE_DEVICE_DISK;
  ULONG characteristics = 0;  // of the base device: FILE_REMOVABLE_MEDIA, FILE_READ_ONLY_DEVICE...
  ULONG removalPolicy = RemovalPolicyExpectNoRemoval;
  bool answersHotplug = true;  // whether IOCTL_STORAGE_GET_HOTPLUG_INFO is answered
  bool mediaRemovable = false, mediaHotplug = false, deviceHotplug = false, writeCacheOverride = false;
  std::u16string driveLetter;                // "C:", or empty
  std::u16string mountFolder;                // DOS name when there is no drive letter ("C:\mnt\data"), or empty
  bool hasGuid = true;                       // the mount manager knows a volume GUID name
  GUID guid = {};                            // zero: made from the device name
  std::vector<std::u16string> otherLinks;    // further mount points, reported before the GUID name
  std::u16string fileSystem = u"\\FileSystem\\Ntfs";  // name of the file system's device; empty: unnamed
  ULONG fileSystemAttributes = 0x00E700FF;
  std::u16string fileSystemName = u"NTFS";
  std::u16string label = u"Data";
  bool mounted = true;
  // Answers in place of the truthful ones from the start, as SetAnswer gives them later.
  std::vector<std::pair<IoRequest, IoAnswer>> answers;
};

// Creates a volume, enables its interface and announces its arrival to the registrations for the
// volume interface class. Returns the interface's symbolic link.
std::u16string CreateVolume(const VolumeConfig& config);
// Announces the removal of the volume's interface, then deletes the volume: its names resolve no
// more, and opens and requests through references still held fail with STATUS_NO_SUCH_DEVICE.
void RemoveVolume(std::u16string_view deviceName);
// Announces the interface's arrival again (a duplicate arrival).
void AnnounceVolumeArrival(std::u16string_view deviceName);

// Target-device events, announced to the registrations on the volume's device.
void MountVolume(std::u16string_view deviceName);     // mounted, then GUID_IO_VOLUME_MOUNT
void DismountVolume(std::u16string_view deviceName);  // not mounted, then GUID_IO_VOLUME_DISMOUNT
void FailDismount(std::u16string_view deviceName);    // GUID_IO_VOLUME_DISMOUNT_FAILED, still mounted
// A new label (and attribute word), then GUID_IO_VOLUME_CHANGE.
void ChangeVolume(std::u16string_view deviceName, std::u16string_view label, ULONG fileSystemAttributes);
// New DOS names and GUID (hasGuid false: none), then GUID_IO_VOLUME_NAME_CHANGE.
void RenameVolume(std::u16string_view deviceName, std::u16string_view driveLetter, std::u16string_view mountFolder,
                  bool hasGuid, const GUID& guid);
// Changes the volume's state without announcing anything.
void SetVolumeMounted(std::u16string_view deviceName, bool mounted);
void SetVolumeLabel(std::u16string_view deviceName, std::u16string_view label);

// The GUID a volume has (its configured one, or the one made from its device name).
GUID VolumeGuid(std::u16string_view deviceName);

// The mount manager is present from boot unless it is made absent here; while absent it cannot be
// opened and DOS names cannot be had. FinishBootDriverStart makes it present and calls the
// boot-driver reinitialization routines (each once), returning after them.
void SetMountManagerPresent(bool present);
void FinishBootDriverStart();

void SetAnswer(std::u16string_view deviceName, IoRequest request, const IoAnswer& answer);
void ClearAnswer(std::u16string_view deviceName, IoRequest request);
void ClearAnswers();
// Every IRP of every device pends and completes from another thread.
void SetPendAllRequests(bool pend);

// Requests held by an answer with hold set, and the release of all of them. A held request keeps
// the answer it had when it arrived (the state of the volume then).
size_t HeldRequestCount();
void WaitForHeldRequests(size_t count);
void ReleaseHeldRequests();

// Requests of each kind that reached the volume since boot.
uint64_t RequestCount(std::u16string_view deviceName, IoRequest request);
// Requests (of any volume) that arrived while their thread had hard-error pop-ups on.
uint64_t RequestsWithHardErrorsEnabled();
// The calling thread's hard-error mode.
bool ThreadHardErrorsEnabled();

// What callers still hold: file objects and IRPs alive, references on the volumes' device objects
// beyond the kernel's own, plug-and-play registrations, reinitialization routines not yet run, DOS
// name buffers not freed. All zero once a driver that used the I/O manager has let go of everything.
struct IoHoldings {
  size_t fileObjects = 0;
  size_t irps = 0;
  size_t deviceReferences = 0;
  size_t registrations = 0;
  size_t reinitializations = 0;
  size_t dosNameBuffers = 0;
};
IoHoldings LiveIoHoldings();

}  // namespace oxm
