// Device objects in stacks, file objects and opens, names, volume queries and the machine's
// volumes.
//
// A volume is a stack of two device objects: the storage device at the base (named with the
// volume's device name, holding the volume parameter block, the characteristics and the removal
// policy) and a filter attached above it; while mounted, a file-system device object named after
// the file system serves its volume queries. The mount manager is one more named device. Every
// device object is an object of the object manager's core: the kernel holds the reference it
// created it with until the volume is removed, and whatever else is counted is a caller's.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_io.h>
#include <oxkrnl/machine_memory.h>
#include <oxkrnl/memory.h>
#include <oxkrnl/rtl.h>
#include <oxkrnl/system.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "core/object.h"
#include "core/rooms.h"
#include "core/verifier.h"
#include "io/io_room.h"
#include "system/system_room.h"

namespace oxk {

// Guards the volume list, the device list and the state of each volume. It is not recursive, and
// DestroyDevice and DestroyFile take it, so a dereference that may be the last has to wait until
// it is released. Helpers whose names end in Locked expect the caller to hold it.
std::mutex gIoLock;
// The list holds one share of each volume. The DeviceInfo of the base and filter devices and the
// FileInfo of open files hold others, so a volume taken off the list lives on until those are
// gone.
std::vector<std::shared_ptr<Volume>> gVolumes;
PDEVICE_OBJECT gMountManager = nullptr;
// When false, the mount manager's name no longer resolves and IoVolumeDeviceToDosName fails with
// STATUS_INVALID_DEVICE_STATE; the device object itself stays.
bool gMountManagerPresent = true;
bool gPendAll = false;

namespace {

constexpr SHORT kIoTypeDevice = 3;
constexpr SHORT kIoTypeFile = 5;
constexpr ULONG kDosNameTag = 0x6E44496F;  // "IoDn"

thread_local bool tHardErrorsEnabled = true;
std::atomic<uint64_t> gHardErrorRequests{0};
// DevicesBoot does not reset this, so ids stay unique across boots and a late close cannot remove
// another file's open record.
std::atomic<uint64_t> gNextOpenId{1};
std::atomic<size_t> gLiveFileObjects{0};
// Every live device object, guarded by gIoLock.
std::unordered_set<PDEVICE_OBJECT> gDevices;

// Destroy routine of device objects. The device leaves gDevices and loses its extension in one
// locked step, so LiveIoHoldings, which walks the set under the same lock, cannot meet a device
// whose info is already freed.
void DestroyDevice(PVOID object) {
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  DeviceInfo* info = static_cast<DeviceInfo*>(device->DeviceExtension);
  {
    std::lock_guard<std::mutex> guard(gIoLock);
    gDevices.erase(device);
    device->DeviceExtension = nullptr;
  }
  // Deleting the info also drops its share of the volume, which may be the last one; that happens
  // after the lock is released.
  delete info;
}

// What a file object remembers besides its public fields.
struct FileInfo {
  // Matches the id of this file's OpenRecord in the volume's opens, by which DestroyFile finds the
  // record to remove.
  uint64_t openId;
  std::shared_ptr<Volume> volume;  // null for the mount manager
  // The file system that served the volume when the file was opened (referenced, or null): an open
  // file keeps its file system's device, also across a dismount.
  PDEVICE_OBJECT fileSystem = nullptr;
};

// Destroy routine of file objects: undoes what OpenDevice set up, namely the open record, the
// file-system reference, the info, the device reference and the live count.
void DestroyFile(PVOID object) {
  auto* file = static_cast<PFILE_OBJECT>(object);
  auto* info = static_cast<FileInfo*>(file->FsContext2);
  if (info != nullptr) {
    if (info->volume) {
      // The lock covers only the removal of the record. It has to be free again before the
      // dereferences below, since either may destroy a device and DestroyDevice takes the same
      // lock.
      std::lock_guard<std::mutex> guard(gIoLock);
      auto& opens = info->volume->opens;
      for (auto it = opens.begin(); it != opens.end(); ++it) {
        if (it->id == info->openId) {
          opens.erase(it);
          break;
        }
      }
    }
    if (info->fileSystem != nullptr) ObfDereferenceObject(info->fileSystem);
    delete info;
  }
  if (file->DeviceObject != nullptr) ObfDereferenceObject(file->DeviceObject);
  gLiveFileObjects.fetch_sub(1, std::memory_order_relaxed);
}

// The address of each type object is its identity: ObQueryNameString compares against it, and the
// handle lookup in ZwQueryVolumeInformationFile passes it as the expected type.
_OBJECT_TYPE gDeviceType = {"Device", nullptr, DestroyDevice};
_OBJECT_TYPE gFileType = {"File", nullptr, DestroyFile};

// Creates a device and records it in gDevices. The caller must hold gIoLock, because the insertion
// takes no lock of its own.
PDEVICE_OBJECT NewDevice(DeviceKind kind, std::u16string name, std::shared_ptr<Volume> volume, ULONG type) {
  auto* device = static_cast<PDEVICE_OBJECT>(CreateObject(&gDeviceType, sizeof(DEVICE_OBJECT), true));
  device->Type = kIoTypeDevice;
  device->Size = sizeof(DEVICE_OBJECT);
  device->DeviceType = type;
  device->StackSize = 1;
  // Base and filter devices get a share of their volume here. The file-system device and the mount
  // manager are created with null, so code that starts from one of those has to find a volume some
  // other way or refuse.
  device->DeviceExtension = new DeviceInfo{kind, std::move(name), std::move(volume)};
  gDevices.insert(device);
  return device;
}

// Drops the kernel's own reference on a device: it goes once callers let go.
void ReleaseKernelDevice(PDEVICE_OBJECT device) {
  // Null is allowed because DismountLocked returns null for a volume that was not mounted.
  if (device == nullptr) return;
  // From here LiveIoHoldings no longer subtracts one for the kernel. It must precede the
  // dereference, which may destroy the device along with this info.
  InfoOf(device)->kernelReference = false;
  ObMakeTemporaryObject(device);
  // May run DestroyDevice at once, so callers must have let go of gIoLock.
  ObfDereferenceObject(device);
}

// Makes the file-system device of a mounted volume. Under gIoLock.
void MountLocked(Volume& volume) {
  // Mounting twice keeps the device already there. A mount after a dismount makes a new one, while
  // files opened earlier keep their reference to the old one.
  if (volume.fileSystem == nullptr) {
    volume.fileSystem = NewDevice(DeviceKind::FileSystem, volume.config.fileSystem, nullptr,
                                  FILE_DEVICE_DISK_FILE_SYSTEM);
  }
  volume.vpb.Flags |= VPB_MOUNTED;
  volume.vpb.DeviceObject = volume.fileSystem;
  volume.config.mounted = true;
}

// Detaches the file-system device and hands it to the caller instead of releasing it, because the
// release can take gIoLock again. The caller passes the result, which may be null, to
// ReleaseKernelDevice after unlocking.
PDEVICE_OBJECT DismountLocked(Volume& volume) {
  volume.vpb.Flags &= static_cast<USHORT>(~VPB_MOUNTED);
  volume.vpb.DeviceObject = nullptr;
  volume.config.mounted = false;
  PDEVICE_OBJECT fileSystem = volume.fileSystem;
  volume.fileSystem = nullptr;
  return fileSystem;
}

// The device a name opens: a volume's device name or interface link, or the mount manager.
PDEVICE_OBJECT ResolveLocked(std::u16string_view name) {
  // With the mount manager marked absent the name falls through to the volumes and, matching none,
  // ends as STATUS_OBJECT_NAME_NOT_FOUND in OpenDevice.
  if (gMountManager != nullptr && gMountManagerPresent && EqualNoCase(name, MOUNTMGR_DEVICE_NAME)) return gMountManager;
  for (const auto& volume : gVolumes) {
    if (volume->removed) continue;
    // Drive letters and mount folders do not resolve here. The base comes back without a
    // reference, so the caller has to take one before it drops the lock.
    if (EqualNoCase(name, volume->config.deviceName) || EqualNoCase(name, volume->link)) return volume->base;
  }
  return nullptr;
}

// Tests both directions: the new access against what each existing open shares, and each existing
// access against what the new open shares. For example, if a file is open for reading with
// FILE_SHARE_READ only, a second open for FILE_WRITE_DATA conflicts whatever it shares itself.
bool SharingConflicts(const std::vector<OpenRecord>& opens, ACCESS_MASK access, ULONG share) {
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | FILE_EXECUTE;
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA;
  // An open that asks for no read, write or delete access neither causes a conflict nor suffers
  // one, on either side of the comparison.
  auto wants = [](ACCESS_MASK a) { return (a & (kRead | kWrite | DELETE)) != 0; };
  if (!wants(access)) return false;
  for (const OpenRecord& open : opens) {
    if (!wants(open.access)) continue;
    if ((access & kRead) && !(open.share & FILE_SHARE_READ)) return true;
    if ((access & kWrite) && !(open.share & FILE_SHARE_WRITE)) return true;
    if ((access & DELETE) && !(open.share & FILE_SHARE_DELETE)) return true;
    // The other direction: what the existing open already does must be allowed by the new open's
    // share mode.
    if ((open.access & kRead) && !(share & FILE_SHARE_READ)) return true;
    if ((open.access & kWrite) && !(share & FILE_SHARE_WRITE)) return true;
    if ((open.access & DELETE) && !(share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

// Opens the named device: a file object with one reference for the caller.
NTSTATUS OpenDevice(PCUNICODE_STRING name, ACCESS_MASK access, ULONG share, PFILE_OBJECT* file) {
  // Comes before the name check, so opens that fail are counted too.
  NoteHardErrorMode();
  // Length counts bytes, so an odd value cannot be a whole number of characters. A null buffer
  // with length zero passes, becomes an empty text and is then not found.
  if (name == nullptr || (name->Length & 1) != 0 || (name->Buffer == nullptr && name->Length != 0))
    return STATUS_OBJECT_NAME_INVALID;
  std::u16string text = ToText(name);
  std::shared_ptr<Volume> volume;
  PDEVICE_OBJECT device;
  Answer answer;
  {
    std::lock_guard<std::mutex> guard(gIoLock);
    device = ResolveLocked(text);
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Null for the mount manager, which therefore skips the volume's rules and the sharing check
    // and goes on with the default answer.
    volume = InfoOf(device)->volume;
    if (volume) {
      // The volume's rules are consulted first; the truthful answer of an open is an empty
      // success. Sharing is checked only when that answer succeeds, so a failure set by a rule
      // keeps its own status.
      answer = AnswerRequestLocked(*volume, oxm::IoRequest::Open, 0, [](ULONG) { return Answer{}; });
      if (NT_SUCCESS(answer.status) && SharingConflicts(volume->opens, access, share))
        answer.status = STATUS_SHARING_VIOLATION;
    }
    // Taken under the lock that found the device, so that a RemoveVolume running right after
    // cannot destroy it. The reference passes to the file object, or is given back if the open
    // fails.
    ObfReferenceObject(device);
  }
  // Waits with gIoLock free; otherwise a held open would block every other routine that needs the
  // lock.
  if (answer.hold) WaitWhileHeld();
  if (!NT_SUCCESS(answer.status)) {
    ObfDereferenceObject(device);
    return answer.status;
  }
  auto* object = static_cast<PFILE_OBJECT>(CreateObject(&gFileType, sizeof(FILE_OBJECT), false));
  gLiveFileObjects.fetch_add(1, std::memory_order_relaxed);
  object->Type = kIoTypeFile;
  object->Size = sizeof(FILE_OBJECT);
  object->DeviceObject = device;  // the reference taken above
  auto* info = new FileInfo{gNextOpenId.fetch_add(1), volume};
  object->FsContext2 = info;
  // The mount state is read now, after any hold, and stays fixed for the life of the file. If the
  // volume is not mounted at this point, fileSystem stays null and IoGetBaseFileSystemDeviceObject
  // falls back to the base device, even if a mount follows.
  if (volume) {
    std::lock_guard<std::mutex> guard(gIoLock);
    if ((volume->vpb.Flags & VPB_MOUNTED) && volume->fileSystem != nullptr) {
      object->Vpb = &volume->vpb;
      info->fileSystem = volume->fileSystem;
      // Given back in DestroyFile; it keeps this file-system device alive across a dismount.
      ObfReferenceObject(info->fileSystem);
    }
    volume->opens.push_back(OpenRecord{info->openId, access, share});
  }
  *file = object;
  return STATUS_SUCCESS;
}

// Returns a share, so the caller may drop the file object and still use the volume. Null for the
// mount manager.
std::shared_ptr<Volume> VolumeOfFile(PFILE_OBJECT file) {
  auto* info = static_cast<FileInfo*>(file->FsContext2);
  return info ? info->volume : nullptr;
}

// Copies the value in the machine's byte order. The vector must already reach to at + 4, because
// nothing is grown here.
void PutU32(std::vector<uint8_t>& out, size_t at, ULONG value) { std::memcpy(out.data() + at, &value, 4); }

// The answer of a file-system information class: a fixed part, then a name of nameLength bytes,
// whose length field sits at lengthOffset.
Answer FsInformation(ULONG outLength, ULONG claimed, const std::vector<uint8_t>& fixed, size_t lengthOffset,
                     std::u16string_view name) {
  Answer answer;
  ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
  ULONG full = static_cast<ULONG>(fixed.size()) + nameBytes;
  // A nonzero claimed size replaces the real total, and with it the name length that gets
  // reported: a claim of 1000 over an 18-byte fixed part reports a name of 982 bytes.
  if (claimed != 0) full = claimed;
  // With an 18-byte fixed part and a 5-character name the total is 28. A buffer of 17 gets no
  // bytes and information 18; one of 20 gets the fixed part, 2 name bytes and
  // STATUS_BUFFER_OVERFLOW; one of 28 gets everything.
  if (outLength < fixed.size()) {
    answer.status = STATUS_INFO_LENGTH_MISMATCH;
    answer.information = fixed.size();
    return answer;
  }
  answer.bytes = fixed;
  // Holds the length of the whole name even if the name is cut below. A claim smaller than the
  // fixed part yields 0, as the unsigned subtraction would wrap.
  PutU32(answer.bytes, lengthOffset, full >= fixed.size() ? full - static_cast<ULONG>(fixed.size()) : 0);
  const auto* raw = reinterpret_cast<const uint8_t*>(name.data());
  answer.bytes.insert(answer.bytes.end(), raw, raw + nameBytes);
  if (full > outLength) {
    answer.status = STATUS_BUFFER_OVERFLOW;
    // Cuts a name that is too long, or pads with zeros up to the buffer size when the claimed
    // total is larger than the real bytes.
    answer.bytes.resize(outLength);
  }
  answer.information = answer.bytes.size();
  return answer;
}

}  // namespace

// Valid only for devices made by NewDevice that have not been destroyed. There is no type check.
DeviceInfo* InfoOf(PDEVICE_OBJECT device) { return static_cast<DeviceInfo*>(device->DeviceExtension); }

// Compares unit by unit after upcasing, without regard to the current locale. GuidFromName upcases
// the same way, so names equal here give equal GUIDs.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
  return true;
}

// Uses Length, which is in bytes, and needs no terminator. A null string or buffer gives an empty
// text.
std::u16string ToText(PCUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

std::shared_ptr<Volume> FindVolumeLocked(std::u16string_view deviceName) {
  for (const auto& volume : gVolumes)
    if (!volume->removed && EqualNoCase(volume->config.deviceName, deviceName)) return volume;
  return nullptr;
}

// Takes gIoLock itself, so it must not be called with the lock held. The returned share keeps the
// volume in memory after the unlock, though it may be removed in the meantime.
std::shared_ptr<Volume> VolumeOrDie(std::u16string_view deviceName, const char* routine) {
  std::lock_guard<std::mutex> guard(gIoLock);
  auto volume = FindVolumeLocked(deviceName);
  if (!volume) {
    std::fprintf(stderr, "oxm::%s: no volume named %s\n", routine, Utf8FromUtf16(deviceName).c_str());
    std::abort();
  }
  return volume;
}

// Looks at the calling thread's flag only, so it has to run on the thread that makes the request.
void NoteHardErrorMode() {
  if (tHardErrorsEnabled) gHardErrorRequests.fetch_add(1, std::memory_order_relaxed);
}

size_t LiveFileObjectCount() { return gLiveFileObjects.load(); }
size_t LiveDosNameBuffers() { return oxm::LiveAllocations("IoDn"); }

void DevicesBoot() {
  // NewDevice below needs the lock for its insertion into gDevices.
  std::lock_guard<std::mutex> guard(gIoLock);
  gVolumes.clear();
  gMountManagerPresent = true;
  gPendAll = false;
  gHardErrorRequests = 0;
  gLiveFileObjects = 0;
  gMountManager = NewDevice(DeviceKind::MountManager, MOUNTMGR_DEVICE_NAME, nullptr, 0x4D /* mount manager */);
}

// The objects themselves go with the object manager's shutdown.
void DevicesShutdown() {
  std::lock_guard<std::mutex> guard(gIoLock);
  // Drops only the list's share; each volume goes when its devices and open files have been
  // destroyed.
  gVolumes.clear();
  gMountManager = nullptr;
}

}  // namespace oxk

// The exported symbols are pointers to a type pointer, so each needs a real variable to point at.
// Drivers dereference them once to get the type.
POBJECT_TYPE gIoFileObjectTypePointer = &oxk::gFileType;
POBJECT_TYPE gIoDeviceObjectTypePointer = &oxk::gDeviceType;
POBJECT_TYPE* IoFileObjectType = &gIoFileObjectTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &gIoDeviceObjectTypePointer;

// Opens the name with full sharing and returns the top of the stack above the opened device. Only
// the file object carries a reference for the caller; the device pointer has none of its own, so a
// caller that wants to keep it after dropping the file must reference it first.
NTKERNELAPI NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                              PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
  PFILE_OBJECT file;
  NTSTATUS status = oxk::OpenDevice(ObjectName, DesiredAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &file);
  if (!NT_SUCCESS(status)) return status;
  // For a volume this is the base device, so the walk ends at the filter.
  PDEVICE_OBJECT top = file->DeviceObject;
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  }
  *FileObject = file;
  *DeviceObject = top;
  return STATUS_SUCCESS;
}

// Walks to the top of the stack and references what it finds, under one hold of the lock. A device
// with nothing attached returns itself. The caller owes a dereference in either case.
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "IoGetAttachedDeviceReference");
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  PDEVICE_OBJECT top = DeviceObject;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  ObfReferenceObject(top);
  return top;
}

NTKERNELAPI PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "IoGetDeviceAttachmentBaseRef");
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  oxk::DeviceInfo* info = oxk::InfoOf(DeviceObject);
  PDEVICE_OBJECT base = DeviceObject;
  // Only a filter differs from its base; the base, a file-system device and the mount manager
  // return themselves, also with a new reference.
  if (info->volume && info->kind == oxk::DeviceKind::VolumeFilter) base = info->volume->base;
  ObfReferenceObject(base);
  return base;
}

// Returns the device without a new reference. It stays valid as long as the file object, which
// holds references to both candidates.
NTKERNELAPI PDEVICE_OBJECT IoGetBaseFileSystemDeviceObject(PFILE_OBJECT FileObject) {
  auto* info = static_cast<oxk::FileInfo*>(FileObject->FsContext2);
  if (info != nullptr && info->fileSystem != nullptr) return info->fileSystem;
  return FileObject->DeviceObject;
}

NTKERNELAPI NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                         ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
  // This and the other early returns leave ResultLength untouched.
  if (DeviceProperty != DevicePropertyRemovalPolicy) return STATUS_INVALID_PARAMETER_2;
  oxk::Answer answer;
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    oxk::DeviceInfo* info = oxk::InfoOf(DeviceObject);
    // Only the base of the stack answers; passing the filter gives STATUS_INVALID_DEVICE_REQUEST,
    // so callers walk down with IoGetDeviceAttachmentBaseRef first.
    if (info->kind != oxk::DeviceKind::VolumeBase) return STATUS_INVALID_DEVICE_REQUEST;
    oxk::Volume& volume = *info->volume;
    if (volume.removed) return STATUS_NO_SUCH_DEVICE;
    answer = oxk::AnswerRequestLocked(volume, oxm::IoRequest::RemovalPolicy, BufferLength, [&](ULONG) {
      oxk::Answer truthful;
      truthful.information = sizeof(ULONG);
      // A short buffer gets no bytes, but ResultLength still reports the 4 that are needed.
      if (BufferLength < sizeof(ULONG)) {
        truthful.status = STATUS_BUFFER_TOO_SMALL;
        return truthful;
      }
      truthful.bytes.resize(4);
      std::memcpy(truthful.bytes.data(), &volume.config.removalPolicy, 4);
      return truthful;
    });
  }
  if (answer.hold) oxk::WaitWhileHeld();
  // An answer set by a rule may carry more bytes than the buffer holds, so the copy is limited
  // here while ResultLength keeps the answer's own figure.
  size_t copy = std::min<size_t>(answer.bytes.size(), BufferLength);
  if (copy != 0 && PropertyBuffer != nullptr) std::memcpy(PropertyBuffer, answer.bytes.data(), copy);
  *ResultLength = static_cast<ULONG>(answer.information);
  return answer.status;
}

NTKERNELAPI NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                  PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                  ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                  ULONG EaLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwCreateFile");
  // Only existing objects named by a full path can be opened. These three checks return before
  // IoStatusBlock is written.
  if (ObjectAttributes == nullptr || ObjectAttributes->RootDirectory != nullptr) return STATUS_INVALID_PARAMETER;
  if (CreateDisposition != FILE_OPEN) return STATUS_NOT_SUPPORTED;
  if (CreateOptions & FILE_DIRECTORY_FILE) return STATUS_NOT_SUPPORTED;
  PFILE_OBJECT file;
  NTSTATUS status = oxk::OpenDevice(ObjectAttributes->ObjectName, DesiredAccess, ShareAccess, &file);
  IoStatusBlock->Status = status;
  IoStatusBlock->Information = NT_SUCCESS(status) ? 1 /* FILE_OPENED */ : 0;
  if (!NT_SUCCESS(status)) return status;
  *FileHandle = oxk::InsertHandle(file, DesiredAccess);
  ObfDereferenceObject(file);  // the handle holds it now
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS ZwQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                                  ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwQueryVolumeInformationFile");
  oxk::NoteHardErrorMode();
  PVOID object;
  NTSTATUS status = oxk::ReferenceObjectByHandle(FileHandle, 0, &oxk::gFileType, &object, nullptr, false);
  if (!NT_SUCCESS(status)) return status;
  auto* file = static_cast<PFILE_OBJECT>(object);
  // The volume's share is taken before the file reference is dropped, and the drop comes before
  // gIoLock is taken, since it may run DestroyFile.
  std::shared_ptr<oxk::Volume> volume = oxk::VolumeOfFile(file);
  ObfDereferenceObject(file);
  if (!volume) return STATUS_INVALID_DEVICE_REQUEST;
  if (FsInformationClass != FileFsVolumeInformation && FsInformationClass != FileFsAttributeInformation)
    return STATUS_INVALID_INFO_CLASS;
  oxk::Answer answer;
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    // A handle can outlive its volume; queries through it then end here.
    if (volume->removed) return STATUS_NO_SUCH_DEVICE;
    auto request = FsInformationClass == FileFsVolumeInformation ? oxm::IoRequest::VolumeInfo : oxm::IoRequest::AttributeInfo;
    answer = oxk::AnswerRequestLocked(*volume, request, Length, [&](ULONG claimed) {
      // Reached only when the truthful answer is wanted, so a rule can still answer for an
      // unmounted volume.
      if (!volume->config.mounted) return oxk::Answer{STATUS_UNRECOGNIZED_VOLUME};
      if (FsInformationClass == FileFsVolumeInformation) {
        // Layout of FILE_FS_VOLUME_INFORMATION: creation time at 0, serial number at 8, label
        // length at 12, a flag at 16 and the label from 18. The 18 is the label's offset, not the
        // padded size of the structure.
        std::vector<uint8_t> fixed(18, 0);
        oxk::PutU32(fixed, 8, 0x1234ABCD);
        return oxk::FsInformation(Length, claimed, fixed, 12, volume->config.label);
      }
      // Layout of FILE_FS_ATTRIBUTE_INFORMATION: attributes at 0, longest component name at 4,
      // name length at 8 and the name from 12.
      std::vector<uint8_t> fixed(12, 0);
      oxk::PutU32(fixed, 0, volume->config.fileSystemAttributes);
      oxk::PutU32(fixed, 4, 255);
      return oxk::FsInformation(Length, claimed, fixed, 8, volume->config.fileSystemName);
    });
  }
  if (answer.hold) oxk::WaitWhileHeld();
  size_t copy = std::min<size_t>(answer.bytes.size(), Length);
  if (copy != 0) std::memcpy(FsInformation, answer.bytes.data(), copy);
  IoStatusBlock->Status = answer.status;
  // May be nonzero although nothing was copied: for STATUS_INFO_LENGTH_MISMATCH it is the size of
  // the fixed part.
  IoStatusBlock->Information = answer.information;
  return answer.status;
}

// Writes the name structure followed by the text into one buffer. A mounted file-system device
// asks its volume's rules first; other devices use their stored name directly, and file objects
// report an empty name.
NTKERNELAPI NTSTATUS ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo, ULONG Length,
                                       PULONG ReturnLength) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ObQueryNameString");
  if (oxk::TypeOfObject(Object) == &oxk::gDeviceType) {
    auto* device = static_cast<PDEVICE_OBJECT>(Object);
    std::shared_ptr<oxk::Volume> owner;
    std::u16string name;
    oxk::Answer answer;
    bool ruled = false;
    {
      std::lock_guard<std::mutex> guard(oxk::gIoLock);
      oxk::DeviceInfo* info = oxk::InfoOf(device);
      name = info->name;
      if (info->kind == oxk::DeviceKind::FileSystem) {
        // The file-system device answers for the volume it serves.
        for (const auto& volume : oxk::gVolumes)
          if (volume->fileSystem == device) owner = volume;
      }
      if (owner) {
        ruled = true;
        answer = oxk::AnswerRequestLocked(*owner, oxm::IoRequest::FileSystemName, Length, [&](ULONG claimed) {
          oxk::Answer truthful;
          // The structure, the text and a terminator: on a 64-bit system a 5-character name needs
          // 16 + 12 = 28 bytes.
          ULONG full = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + (name.size() + 1) * sizeof(WCHAR));
          if (claimed != 0) full = claimed;
          truthful.information = full;
          if (Length < full) {
            truthful.status = STATUS_INFO_LENGTH_MISMATCH;
            return truthful;
          }
          truthful.information = 0;  // the bytes are written below, with the pointer into the buffer
          return truthful;
        });
      }
    }
    if (answer.hold) oxk::WaitWhileHeld();
    // Bytes supplied by a rule are copied as they are, and the rule's status and length returned.
    // An answer that succeeds without bytes falls through to the ordinary path below.
    if (ruled && !answer.bytes.empty()) {
      std::memcpy(ObjectNameInfo, answer.bytes.data(), std::min<size_t>(answer.bytes.size(), Length));
      *ReturnLength = static_cast<ULONG>(answer.information);
      return answer.status;
    }
    if (ruled && !NT_SUCCESS(answer.status)) {
      *ReturnLength = static_cast<ULONG>(answer.information);
      return answer.status;
    }
    // Computed again from the real name, because a rule may have claimed a smaller size than the
    // text needs.
    ULONG full = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + (name.size() + 1) * sizeof(WCHAR));
    *ReturnLength = full;
    if (Length < full) return STATUS_INFO_LENGTH_MISMATCH;
    // The text sits right behind the structure in the caller's buffer and Name.Buffer points at
    // it, so the result is only good while that buffer stays in place.
    auto* text = reinterpret_cast<PWCH>(ObjectNameInfo + 1);
    std::memcpy(text, name.data(), name.size() * sizeof(WCHAR));
    text[name.size()] = 0;
    // An unnamed device, such as a volume's filter, succeeds with a null buffer and length zero,
    // yet still needs room for the terminator.
    ObjectNameInfo->Name.Buffer = name.empty() ? nullptr : text;
    ObjectNameInfo->Name.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    ObjectNameInfo->Name.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
  }
  if (oxk::TypeOfObject(Object) == &oxk::gFileType) {
    *ReturnLength = sizeof(OBJECT_NAME_INFORMATION);
    if (Length < sizeof(OBJECT_NAME_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    ObjectNameInfo->Name = UNICODE_STRING{0, 0, nullptr};
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_TYPE_MISMATCH;
}

// Changes the flag of the calling thread alone and returns the old value, which the caller passes
// back later to restore it.
NTKERNELAPI BOOLEAN IoSetThreadHardErrorMode(BOOLEAN EnableHardErrors) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "IoSetThreadHardErrorMode");
  BOOLEAN previous = oxk::tHardErrorsEnabled ? TRUE : FALSE;
  oxk::tHardErrorsEnabled = EnableHardErrors != FALSE;
  return previous;
}

// Returns the name in a fresh paged-pool buffer that the caller must free. DosName is written only
// on success.
NTKERNELAPI NTSTATUS IoVolumeDeviceToDosName(PVOID VolumeDeviceObject, PUNICODE_STRING DosName) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoVolumeDeviceToDosName");
  oxk::Answer answer;
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    oxk::DeviceInfo* info = oxk::InfoOf(static_cast<PDEVICE_OBJECT>(VolumeDeviceObject));
    // Base and filter both carry their volume and are accepted; the file-system device and the
    // mount manager do not and are refused.
    if (!info->volume) return STATUS_INVALID_PARAMETER;
    oxk::Volume& volume = *info->volume;
    if (!oxk::gMountManagerPresent) return STATUS_INVALID_DEVICE_STATE;
    if (volume.removed) return STATUS_NO_SUCH_DEVICE;
    // The caller gives no buffer size, so the rules are asked with the largest value a USHORT
    // length can hold.
    answer = oxk::AnswerRequestLocked(volume, oxm::IoRequest::DosName, 0xFFFF, [&](ULONG) {
      oxk::Answer truthful;
      // The drive letter wins over the mount folder; a volume with neither gives STATUS_NOT_FOUND.
      const std::u16string& name = !volume.config.driveLetter.empty() ? volume.config.driveLetter : volume.config.mountFolder;
      if (name.empty()) return oxk::Answer{STATUS_NOT_FOUND};
      const auto* raw = reinterpret_cast<const uint8_t*>(name.data());
      truthful.bytes.assign(raw, raw + name.size() * sizeof(WCHAR));
      return truthful;
    });
  }
  if (answer.hold) oxk::WaitWhileHeld();
  if (!NT_SUCCESS(answer.status)) return answer.status;
  // Keeps both lengths within a USHORT: 0xFFFC bytes plus the 2-byte terminator make 0xFFFE.
  size_t bytes = std::min<size_t>(answer.bytes.size(), 0xFFFC);
  auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), oxk::kDosNameTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (bytes != 0) std::memcpy(buffer, answer.bytes.data(), bytes);
  // The terminator is written byte by byte because an answer from a rule may have an odd number of
  // bytes.
  reinterpret_cast<uint8_t*>(buffer)[bytes] = 0;
  reinterpret_cast<uint8_t*>(buffer)[bytes + 1] = 0;
  DosName->Buffer = buffer;
  DosName->Length = static_cast<USHORT>(bytes);
  DosName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}

namespace oxm {

namespace {

// Derives a repeatable GUID by an FNV-1a style hash over the upcased characters. Only the first
// field varies, so two names whose hashes collide would share a GUID.
GUID GuidFromName(std::u16string_view name) {
  uint32_t hash = 2166136261u;
  for (char16_t c : name) hash = (hash ^ RtlUpcaseUnicodeChar(c)) * 16777619u;
  GUID guid = {hash, 0x1D2E, 0x4F30, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
  return guid;
}

std::u16string LinkFromName(std::u16string_view name) {
  std::u16string link = u"\\??\\STORAGE#Volume#";
  // Turns the name's backslashes into underscores so it forms one component: \Device\X becomes
  // _Device_X between the prefix and the interface class GUID.
  for (char16_t c : name) link.push_back(c == u'\\' ? u'_' : c);
  link += u"#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
  return link;
}

// An all-zero GUID means none was given: CreateVolume then derives one and RenameVolume keeps the
// current one.
bool IsZero(const GUID& guid) {
  static const GUID zero = {};
  return IsEqualGUID(guid, zero);
}

}  // namespace

// Builds the whole stack under one hold of the lock and lists the volume last, so no lookup sees
// it half built. The arrival is announced afterwards with the lock free. Returns the interface
// link, which opens the volume as its device name does.
std::u16string CreateVolume(const VolumeConfig& config) {
  if (config.deviceName.empty()) {
    std::fprintf(stderr, "oxm::CreateVolume: a volume needs a device name\n");
    std::abort();
  }
  auto volume = std::make_shared<oxk::Volume>();
  volume->config = config;
  volume->link = config.interfaceLink.empty() ? LinkFromName(config.deviceName) : config.interfaceLink;
  volume->guid = IsZero(config.guid) ? GuidFromName(config.deviceName) : config.guid;
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    // The comparison ignores case. The name of a removed volume can be used again, because removal
    // takes it off the list.
    if (oxk::FindVolumeLocked(config.deviceName)) {
      std::fprintf(stderr, "oxm::CreateVolume: a volume named %s exists\n", oxk::Utf8FromUtf16(config.deviceName).c_str());
      std::abort();
    }
    // The devices own shares of the volume, while the volume holds plain pointers back; the cycle
    // ends when the devices are destroyed.
    volume->base = oxk::NewDevice(oxk::DeviceKind::VolumeBase, config.deviceName, volume, config.deviceType);
    volume->base->Characteristics = config.characteristics;
    volume->filter = oxk::NewDevice(oxk::DeviceKind::VolumeFilter, u"", volume, config.deviceType);
    volume->filter->Characteristics = config.characteristics;
    volume->base->AttachedDevice = volume->filter;
    volume->vpb.Type = 10;
    volume->vpb.Size = sizeof(VPB);
    volume->vpb.RealDevice = volume->base;
    // Every device of the stack shows the volume's parameter block.
    volume->base->Vpb = &volume->vpb;
    volume->filter->Vpb = &volume->vpb;
    if (config.mounted) oxk::MountLocked(*volume);
    for (const auto& [request, answer] : config.answers) volume->rules[request] = oxk::AnswerRule{answer, 0};
    volume->interfaceEnabled = true;
    oxk::gVolumes.push_back(volume);
  }
  oxk::AnnounceInterface(volume, GUID_DEVICE_INTERFACE_ARRIVAL);
  return volume->link;
}

// The order matters: the removal is announced while the volume can still be found and queried,
// then it is marked removed and unlisted, and only then are the kernel's references dropped.
// Devices that callers still reference outlive this call.
void RemoveVolume(std::u16string_view deviceName) {
  auto volume = oxk::VolumeOrDie(deviceName, "RemoveVolume");
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    volume->interfaceEnabled = false;
  }
  oxk::AnnounceInterface(volume, GUID_DEVICE_INTERFACE_REMOVAL);
  PDEVICE_OBJECT base, filter, fileSystem;
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    // Needed besides the unlisting, because open files and referenced devices still reach the
    // volume directly and check this flag.
    volume->removed = true;
    fileSystem = oxk::DismountLocked(*volume);
    base = volume->base;
    filter = volume->filter;
    for (auto it = oxk::gVolumes.begin(); it != oxk::gVolumes.end(); ++it) {
      if (*it == volume) {
        oxk::gVolumes.erase(it);
        break;
      }
    }
  }
  // Runs after the unlock, since DestroyDevice takes gIoLock.
  oxk::ReleaseKernelDevice(fileSystem);
  oxk::ReleaseKernelDevice(filter);
  oxk::ReleaseKernelDevice(base);
}

void AnnounceVolumeArrival(std::u16string_view deviceName) {
  oxk::AnnounceInterface(oxk::VolumeOrDie(deviceName, "AnnounceVolumeArrival"), GUID_DEVICE_INTERFACE_ARRIVAL);
}

// Changes the mount state without telling anyone; MountVolume and DismountVolume add the
// announcement.
void SetVolumeMounted(std::u16string_view deviceName, bool mounted) {
  auto volume = oxk::VolumeOrDie(deviceName, "SetVolumeMounted");
  PDEVICE_OBJECT fileSystem = nullptr;
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    if (mounted) {
      oxk::MountLocked(*volume);
    } else {
      fileSystem = oxk::DismountLocked(*volume);
    }
  }
  oxk::ReleaseKernelDevice(fileSystem);
}

void MountVolume(std::u16string_view deviceName) {
  SetVolumeMounted(deviceName, true);
  // Comes after the state change, so a listener that queries the volume finds it mounted.
  oxk::AnnounceTarget(oxk::VolumeOrDie(deviceName, "MountVolume"), GUID_IO_VOLUME_MOUNT);
}

void DismountVolume(std::u16string_view deviceName) {
  SetVolumeMounted(deviceName, false);
  oxk::AnnounceTarget(oxk::VolumeOrDie(deviceName, "DismountVolume"), GUID_IO_VOLUME_DISMOUNT);
}

// Only announces; the volume keeps whatever mount state it has.
void FailDismount(std::u16string_view deviceName) {
  oxk::AnnounceTarget(oxk::VolumeOrDie(deviceName, "FailDismount"), GUID_IO_VOLUME_DISMOUNT_FAILED);
}

// Changes the label silently, unlike ChangeVolume, which also announces the change.
void SetVolumeLabel(std::u16string_view deviceName, std::u16string_view label) {
  auto volume = oxk::VolumeOrDie(deviceName, "SetVolumeLabel");
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  volume->config.label = label;
}

void ChangeVolume(std::u16string_view deviceName, std::u16string_view label, ULONG fileSystemAttributes) {
  auto volume = oxk::VolumeOrDie(deviceName, "ChangeVolume");
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    volume->config.label = label;
    volume->config.fileSystemAttributes = fileSystemAttributes;
  }
  oxk::AnnounceTarget(volume, GUID_IO_VOLUME_CHANGE);
}

// Replaces both names outright, so an empty argument clears that name; with both empty,
// IoVolumeDeviceToDosName returns STATUS_NOT_FOUND.
void RenameVolume(std::u16string_view deviceName, std::u16string_view driveLetter, std::u16string_view mountFolder,
                  bool hasGuid, const GUID& guid) {
  auto volume = oxk::VolumeOrDie(deviceName, "RenameVolume");
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    volume->config.driveLetter = driveLetter;
    volume->config.mountFolder = mountFolder;
    volume->config.hasGuid = hasGuid;
    volume->guid = IsZero(guid) ? volume->guid : guid;
  }
  oxk::AnnounceTarget(volume, GUID_IO_VOLUME_NAME_CHANGE);
}

// Returns the GUID in effect, which may be derived from the name or set by RenameVolume and so
// differ from the one in the configuration.
GUID VolumeGuid(std::u16string_view deviceName) {
  auto volume = oxk::VolumeOrDie(deviceName, "VolumeGuid");
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  return volume->guid;
}

void SetMountManagerPresent(bool present) {
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    oxk::gMountManagerPresent = present;
  }
  oxk::SetBootDriversStarted(present);
}

void FinishBootDriverStart() {
  // The mount manager has to be present before the reinitializations run, so that they can already
  // open it.
  SetMountManagerPresent(true);
  oxk::RunBootReinitializations();
}

uint64_t RequestsWithHardErrorsEnabled() { return oxk::gHardErrorRequests.load(); }
bool ThreadHardErrorsEnabled() { return oxk::tHardErrorsEnabled; }

// An unknown or removed volume counts as 0 here instead of aborting as in VolumeOrDie.
uint64_t RequestCount(std::u16string_view deviceName, IoRequest request) {
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  auto volume = oxk::FindVolumeLocked(deviceName);
  return volume ? volume->counts[static_cast<size_t>(request)] : 0;
}

IoHoldings LiveIoHoldings() {
  IoHoldings holdings;
  holdings.fileObjects = oxk::LiveFileObjectCount();
  holdings.irps = oxk::LiveIrpCount();
  holdings.registrations = oxk::LiveRegistrationCount();
  holdings.reinitializations = oxk::PendingReinitializationCount();
  holdings.dosNameBuffers = oxk::LiveDosNameBuffers();
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  auto count = [&](PDEVICE_OBJECT device) {
    if (device == nullptr) return;
    // Leaves out the kernel's own reference. One file open on a mounted volume adds 2 in total:
    // one on the base and one on the file-system device.
    LONG_PTR references = oxk::ReferenceCount(device) - (oxk::InfoOf(device)->kernelReference ? 1 : 0);
    if (references > 0) holdings.deviceReferences += static_cast<size_t>(references);
  };
  // Walks all live devices and not the volume list, so devices of removed or dismounted volumes
  // that someone still references are counted.
  for (PDEVICE_OBJECT device : oxk::gDevices) count(device);
  return holdings;
}

}  // namespace oxm
