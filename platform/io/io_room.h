// Internal to the emulated kernel: the state of the I/O and plug-and-play room shared by its parts
// (devices and files, requests and answers, notifications).
#pragma once

#include <oxkrnl/io.h>
#include <oxkrnl/machine_io.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace oxk {

constexpr size_t kRequestKinds = static_cast<size_t>(oxm::IoRequest::VolumeInfo) + 1;

enum class DeviceKind { VolumeBase, VolumeFilter, FileSystem, MountManager };

struct Volume;

// What the kernel keeps about each device object (its DeviceExtension points here).
struct DeviceInfo {
  DeviceKind kind;
  std::u16string name;  // empty: unnamed
  std::shared_ptr<Volume> volume;  // null for the mount manager
  bool kernelReference = true;     // the kernel still holds the reference it created the device with
};

// One open of a device, for share-access checks.
struct OpenRecord {
  uint64_t id;
  ACCESS_MASK access;
  ULONG share;
};

struct AnswerRule {
  oxm::IoAnswer answer;
  unsigned used = 0;
};

struct Volume {
  oxm::VolumeConfig config;  // current state; guarded by gIoLock
  std::u16string link;
  GUID guid{};
  bool interfaceEnabled = false;
  bool removed = false;
  PDEVICE_OBJECT base = nullptr;
  PDEVICE_OBJECT filter = nullptr;
  PDEVICE_OBJECT fileSystem = nullptr;  // the mounted file system's device, while mounted
  VPB vpb{};
  std::vector<OpenRecord> opens;
  std::map<oxm::IoRequest, AnswerRule> rules;
  uint64_t counts[kRequestKinds] = {};
};

// Guards every Volume's fields, the volume list and the device set.
extern std::mutex gIoLock;
extern std::vector<std::shared_ptr<Volume>> gVolumes;  // creation order
extern PDEVICE_OBJECT gMountManager;
extern bool gMountManagerPresent;
extern bool gPendAll;

DeviceInfo* InfoOf(PDEVICE_OBJECT device);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::u16string ToText(PCUNICODE_STRING string);
// The live volume of that device name, or null. Under gIoLock.
std::shared_ptr<Volume> FindVolumeLocked(std::u16string_view deviceName);
// The same for machine control: stops loudly on an unknown name.
std::shared_ptr<Volume> VolumeOrDie(std::u16string_view deviceName, const char* routine);

// An answer computed for one request: status, the bytes to copy and the Information to report.
struct Answer {
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> bytes;
  ULONG_PTR information = 0;
  bool pend = false;
  bool hold = false;
};

// Applies the volume's rule for the request (under gIoLock): counts it, and replaces the truthful
// answer when a rule says so. truthful computes the truthful answer for a buffer of outLength bytes
// and a claimed full size (0: the real one).
Answer AnswerRequestLocked(Volume& volume, oxm::IoRequest request, ULONG outLength,
                           const std::function<Answer(ULONG claimedSize)>& truthful);
// Blocks the calling thread until the held requests are released (for requests without an IRP).
void WaitWhileHeld();
// Counts a request that arrived while its thread had hard errors on.
void NoteHardErrorMode();

// Parts' boot hooks.
void DevicesBoot();
void DevicesShutdown();
void RequestsBoot();
void RequestsShutdown();
void PnpBoot();
void PnpShutdown();

// Announcements (pnp.cpp).
void AnnounceInterface(const std::shared_ptr<Volume>& volume, const GUID& event);
void AnnounceTarget(const std::shared_ptr<Volume>& volume, const GUID& event);
size_t LiveRegistrationCount();
size_t PendingReinitializationCount();
void RunBootReinitializations();
void SetBootDriversStarted(bool started);

size_t LiveIrpCount();
size_t LiveFileObjectCount();
size_t LiveDosNameBuffers();

}  // namespace oxk
