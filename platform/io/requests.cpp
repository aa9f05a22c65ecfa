// Device I/O control requests and the answers of the storage stack and the mount manager.
//
// An IRP here is the kernel's record of one buffered device-control request: the input copied in,
// where the output goes, the caller's status block and event. The answer is computed when the
// request reaches the device (so a request that is held keeps the state of the volume then); it is
// copied to the caller's buffer, the status block set and the event signalled when the request
// completes: at once, or later on the completion thread for pending and released held requests.
#include <oxkrnl/dispatcher.h>
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "core/verifier.h"
#include "io/io_room.h"

// Carries device-control requests from building to completion and works out what the emulated
// devices answer. IoBuildDeviceIoControlRequest makes the record, and IofCallDriver fills in its
// answer under gIoLock, then completes it at once or puts it in the held list or the completion
// queue under gQueueLock. The two locks are not held together here, and Complete runs under
// neither. Rules set through the oxm functions can replace an answer, delay it or hold it until
// ReleaseHeldRequests moves it to the completion thread.
struct _IRP {
  ULONG code;
  PDEVICE_OBJECT device;
  std::vector<uint8_t> input;
  PVOID output;
  ULONG outputLength;
  PKEVENT event;
  PIO_STATUS_BLOCK statusBlock;
  oxk::Answer answer;
};

namespace oxk {
namespace {

// Counts IRPs from building to deletion. One that is built and not sent stays in the count.
std::atomic<size_t> gLiveIrps{0};

// Held requests and the completion thread's queue. Never destroyed: a host that ends without
// shutting the machine down still has the completion thread waiting on them.
std::mutex& gQueueLock = *new std::mutex;
// Shared by the completion thread, the threads in WaitWhileHeld and those in WaitForHeldRequests.
// Signals must therefore go to all waiters, as waking just one could pick a thread whose condition
// has not changed.
std::condition_variable& gQueueChanged = *new std::condition_variable;
std::deque<PIRP>& gCompletions = *new std::deque<PIRP>;
std::vector<PIRP>& gHeldIrps = *new std::vector<PIRP>;
size_t gHeldWaiters = 0;     // threads blocked in WaitWhileHeld
// Goes up with each release. A waiter remembers the value it found, so a release that came before
// it does not let it through: arriving at 3, it waits for 4.
uint64_t gReleaseGeneration = 0;
// Ends WaitWhileHeld at once, but the completion thread only after its queue is empty.
bool gStopping = false;
std::thread& gCompletionThread = *new std::thread;

// Frees the IRP, so the caller must not touch it afterwards. The status block must not be null;
// the output and the event may be.
void Complete(PIRP irp) {
  const Answer& answer = irp->answer;
  // Copies no more than the caller's buffer takes: 48 answer bytes into a buffer of 20 copy 20.
  // Information is reported as the answer gives it.
  size_t copy = std::min<size_t>(answer.bytes.size(), irp->outputLength);
  if (copy != 0 && irp->output != nullptr) std::memcpy(irp->output, answer.bytes.data(), copy);
  irp->statusBlock->Status = answer.status;
  irp->statusBlock->Information = answer.information;
  PKEVENT event = irp->event;
  delete irp;
  gLiveIrps.fetch_sub(1, std::memory_order_relaxed);
  // Signalled last, because the woken thread may at once reuse the buffer, the status block and
  // the event. The event pointer was saved above since the IRP is already gone.
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

void CompletionMain() {
  std::unique_lock<std::mutex> lock(gQueueLock);
  for (;;) {
    gQueueChanged.wait(lock, [] { return gStopping || !gCompletions.empty(); });
    // Reached with an empty queue only when stopping. With two requests queued at shutdown, both
    // are completed before the thread leaves.
    if (gCompletions.empty()) return;
    PIRP irp = gCompletions.front();
    gCompletions.pop_front();
    // Released during completion so that other threads can go on queueing requests.
    lock.unlock();
    Complete(irp);
    lock.lock();
  }
}

// Appends the characters as they lie in memory, two bytes each, with no length and no terminator.
void AppendU16(std::vector<uint8_t>& out, std::u16string_view text) {
  const auto* raw = reinterpret_cast<const uint8_t*>(text.data());
  out.insert(out.end(), raw, raw + text.size() * sizeof(WCHAR));
}

// MOUNTDEV_NAME or MOUNTDEV_UNIQUE_ID: a 16-bit length and the bytes.
Answer LengthPrefixed(ULONG outLength, ULONG claimed, const std::vector<uint8_t>& payload) {
  Answer answer;
  // Four bytes is the size of the short answer below, so a smaller buffer cannot take even that.
  if (outLength < 4) return Answer{STATUS_INVALID_PARAMETER};
  ULONG full = 2 + static_cast<ULONG>(payload.size());
  if (claimed != 0) full = claimed;
  // The length follows the claimed size when there is one. A payload of 46 bytes gives full 48 and
  // length 46; a claim of 100 gives length 98. A claim below 2 gives 0, and the cap keeps the
  // value within 16 bits.
  USHORT length = static_cast<USHORT>(std::min<ULONG>(full >= 2 ? full - 2 : 0, 0xFFFF));
  answer.bytes.resize(2);
  std::memcpy(answer.bytes.data(), &length, 2);
  // Too small a buffer still learns the length. With 46 payload bytes and a buffer of 4, the
  // answer is the length 46, two zero bytes and Information 4, from which the caller can size its
  // next try.
  if (full > outLength) {
    answer.status = STATUS_BUFFER_OVERFLOW;
    answer.bytes.resize(4, 0);
    answer.information = 4;
    return answer;
  }
  answer.bytes.insert(answer.bytes.end(), payload.begin(), payload.end());
  answer.information = answer.bytes.size();
  return answer;
}

// Needs gIoLock held. Maps each control code to the request kind under which it is counted and its
// rules are kept; an unknown code is refused without being counted, delayed or held.
Answer VolumeAnswerLocked(Volume& volume, ULONG code, ULONG outLength) {
  switch (code) {
    case IOCTL_MOUNTDEV_QUERY_DEVICE_NAME:
      return AnswerRequestLocked(volume, oxm::IoRequest::DeviceName, outLength, [&](ULONG claimed) {
        std::vector<uint8_t> name;
        AppendU16(name, volume.config.deviceName);
        return LengthPrefixed(outLength, claimed, name);
      });
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID:
      return AnswerRequestLocked(volume, oxm::IoRequest::UniqueId, outLength, [&](ULONG claimed) {
        return LengthPrefixed(outLength, claimed, volume.config.uniqueId);
      });
    case IOCTL_STORAGE_GET_HOTPLUG_INFO:
      // The structure has a fixed size, so a claimed size is ignored.
      return AnswerRequestLocked(volume, oxm::IoRequest::Hotplug, outLength, [&](ULONG) {
        if (!volume.config.answersHotplug) return Answer{STATUS_INVALID_DEVICE_REQUEST};
        if (outLength < sizeof(STORAGE_HOTPLUG_INFO)) return Answer{STATUS_INVALID_PARAMETER};
        STORAGE_HOTPLUG_INFO info = {sizeof(STORAGE_HOTPLUG_INFO), volume.config.mediaRemovable,
                                     volume.config.mediaHotplug, volume.config.deviceHotplug,
                                     volume.config.writeCacheOverride};
        Answer answer;
        answer.bytes.resize(sizeof(info));
        std::memcpy(answer.bytes.data(), &info, sizeof(info));
        answer.information = sizeof(info);
        return answer;
      });
    default:
      return Answer{STATUS_INVALID_DEVICE_REQUEST};
  }
}

std::u16string GuidLink(const GUID& guid) {
  char text[64];
  std::snprintf(text, sizeof(text), "\\??\\Volume{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  // The text is plain ASCII, so widening it byte by byte is enough. Its 48 characters fit the
  // buffer.
  return std::u16string(text, text + std::strlen(text));
}

// The mount points of one volume as the mount manager reports them.
std::vector<uint8_t> MountPointsOf(const Volume& volume) {
  std::vector<std::u16string> links;
  if (!volume.config.driveLetter.empty()) links.push_back(u"\\DosDevices\\" + volume.config.driveLetter);
  for (const auto& link : volume.config.otherLinks) links.push_back(link);
  if (volume.config.hasGuid) links.push_back(GuidLink(volume.guid));
  const size_t count = links.size();
  // Layout is an 8-byte header, the array of entries, then the texts and ids they point to by
  // offset from the start of the buffer. With one link and an entry of 24 bytes, the first text
  // starts at 32.
  std::vector<uint8_t> out(8 + count * sizeof(MOUNTMGR_MOUNT_POINT), 0);
  // Filled apart from the buffer and copied in at the end, since the appends below may move the
  // buffer's memory.
  std::vector<MOUNTMGR_MOUNT_POINT> points(count);
  for (size_t i = 0; i < count; ++i) {
    points[i].SymbolicLinkNameOffset = static_cast<ULONG>(out.size());
    points[i].SymbolicLinkNameLength = static_cast<USHORT>(links[i].size() * sizeof(WCHAR));
    AppendU16(out, links[i]);
    points[i].UniqueIdOffset = static_cast<ULONG>(out.size());
    points[i].UniqueIdLength = static_cast<USHORT>(volume.config.uniqueId.size());
    out.insert(out.end(), volume.config.uniqueId.begin(), volume.config.uniqueId.end());
    // Keeps the 16-bit text that follows on an even offset: an id of 5 bytes at 40 ends at 45, so
    // the device name starts at 46. The pad byte is not part of the id's length.
    if (out.size() & 1) out.push_back(0);
    points[i].DeviceNameOffset = static_cast<ULONG>(out.size());
    points[i].DeviceNameLength = static_cast<USHORT>(volume.config.deviceName.size() * sizeof(WCHAR));
    AppendU16(out, volume.config.deviceName);
  }
  // The header can be written only now that the total size is known.
  ULONG size = static_cast<ULONG>(out.size());
  ULONG number = static_cast<ULONG>(count);
  std::memcpy(out.data(), &size, 4);
  std::memcpy(out.data() + 4, &number, 4);
  if (count != 0) std::memcpy(out.data() + 8, points.data(), count * sizeof(MOUNTMGR_MOUNT_POINT));
  return out;
}

// Needs gIoLock held. Finds the volume by the device name in the query alone. Requests refused
// before the volume is found are neither counted nor subject to its rules.
Answer MountManagerAnswerLocked(PIRP irp) {
  if (irp->code != IOCTL_MOUNTMGR_QUERY_POINTS) return Answer{STATUS_INVALID_DEVICE_REQUEST};
  if (irp->input.size() < sizeof(MOUNTMGR_MOUNT_POINT)) return Answer{STATUS_INVALID_PARAMETER};
  MOUNTMGR_MOUNT_POINT query;
  std::memcpy(&query, irp->input.data(), sizeof(query));
  // The offset is checked first so that the subtraction cannot wrap. With 64 input bytes and
  // offset 24, a length of 40 passes and 42 is refused.
  if (query.DeviceNameLength == 0 || query.DeviceNameOffset > irp->input.size() ||
      query.DeviceNameLength > irp->input.size() - query.DeviceNameOffset)
    return Answer{STATUS_INVALID_PARAMETER};
  // An odd byte length loses its last byte: 41 gives 20 characters. The copy avoids reading 16-bit
  // values from an address that may not be aligned.
  std::u16string name(query.DeviceNameLength / sizeof(WCHAR), u'\0');
  std::memcpy(name.data(), irp->input.data() + query.DeviceNameOffset, name.size() * sizeof(WCHAR));
  std::shared_ptr<Volume> volume = FindVolumeLocked(name);
  if (!volume) return Answer{STATUS_OBJECT_NAME_NOT_FOUND};
  ULONG outLength = irp->outputLength;
  return AnswerRequestLocked(*volume, oxm::IoRequest::MountPoints, outLength, [&](ULONG claimed) {
    Answer answer;
    if (outLength < 8) return Answer{STATUS_INVALID_PARAMETER};
    answer.bytes = MountPointsOf(*volume);
    // The claim replaces just the size in the header; the number of points stays true.
    if (claimed != 0) std::memcpy(answer.bytes.data(), &claimed, 4);
    ULONG full = claimed != 0 ? claimed : static_cast<ULONG>(answer.bytes.size());
    // Only the header goes back when the list does not fit: a list of 200 bytes and a buffer of 64
    // give 8 bytes, whose size field says 200.
    if (full > outLength) {
      answer.status = STATUS_BUFFER_OVERFLOW;
      answer.bytes.resize(8);
    }
    answer.information = answer.bytes.size();
    return answer;
  });
}

}  // namespace

Answer AnswerRequestLocked(Volume& volume, oxm::IoRequest request, ULONG outLength,
                           const std::function<Answer(ULONG claimedSize)>& truthful) {
  volume.counts[static_cast<size_t>(request)]++;
  Answer answer;
  auto it = volume.rules.find(request);
  // A rule with times 0 does not run out. With times 2 it serves the first two requests, and the
  // third gets the truthful answer although the rule stays in the map.
  if (it == volume.rules.end() || (it->second.answer.times != 0 && it->second.used >= it->second.answer.times)) {
    answer = truthful(0);
    answer.pend = gPendAll;
    return answer;
  }
  AnswerRule& rule = it->second;
  rule.used++;
  const oxm::IoAnswer& given = rule.answer;
  if (given.hasBytes) {
    answer.status = given.status;
    // The given bytes are cut to the caller's buffer. An information of ~0u means the number of
    // bytes left after the cut; any other value is reported unchanged.
    answer.bytes.assign(given.bytes.begin(), given.bytes.begin() + std::min<size_t>(given.bytes.size(), outLength));
    answer.information = given.information == ~0u ? answer.bytes.size() : given.information;
  } else if (given.status != STATUS_SUCCESS) {
    answer.status = given.status;
  } else {
    ULONG claimed = given.reportedSize;
    // Claims a size just above whatever buffer was offered, so retrying with the size asked for
    // still falls short: with growBy 16, 64 asks for 80 and 80 asks for 96. It takes precedence
    // over reportedSize, and the 64-bit sum is capped so it cannot wrap.
    if (given.growBy != 0) claimed = static_cast<ULONG>(std::min<uint64_t>(uint64_t{outLength} + given.growBy, 0xFFFFFFFFu));
    answer = truthful(claimed);
  }
  // A request the caller waits for never completes with STATUS_PENDING itself.
  if (answer.status == STATUS_PENDING) answer.status = STATUS_UNSUCCESSFUL;
  answer.pend = given.pend || gPendAll;
  answer.hold = given.hold;
  return answer;
}

void WaitWhileHeld() {
  std::unique_lock<std::mutex> lock(gQueueLock);
  uint64_t generation = gReleaseGeneration;
  ++gHeldWaiters;
  // Tells WaitForHeldRequests that one more thread is held.
  gQueueChanged.notify_all();
  gQueueChanged.wait(lock, [&] { return gReleaseGeneration != generation || gStopping; });
  --gHeldWaiters;
}

size_t LiveIrpCount() { return gLiveIrps.load(); }

// The previous completion thread must have been joined by RequestsShutdown, because assigning over
// a running std::thread ends the process. The new thread blocks on the lock until the state is
// reset.
void RequestsBoot() {
  std::lock_guard<std::mutex> guard(gQueueLock);
  gStopping = false;
  gCompletions.clear();
  gHeldIrps.clear();
  gLiveIrps = 0;
  gCompletionThread = std::thread(CompletionMain);
}

void RequestsShutdown() {
  {
    std::lock_guard<std::mutex> guard(gQueueLock);
    // Held requests go through the normal queue, so their callers still get their answers and
    // events before the thread stops.
    for (PIRP irp : gHeldIrps) gCompletions.push_back(irp);
    gHeldIrps.clear();
    gStopping = true;
    ++gReleaseGeneration;
  }
  gQueueChanged.notify_all();
  // Joined without the lock, which the thread needs to empty its queue.
  if (gCompletionThread.joinable()) gCompletionThread.join();
  std::lock_guard<std::mutex> guard(gQueueLock);
  // Whatever is queued now came after the thread had left. It is deleted without touching the
  // caller's buffer, status block or event.
  for (PIRP irp : gCompletions) {
    gLiveIrps.fetch_sub(1);
    delete irp;
  }
  gCompletions.clear();
}

}  // namespace oxk

// The input is copied, so its buffer may go once this returns. The output buffer, event and status
// block are kept as pointers and must last until the request completes.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                               BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                               PIO_STATUS_BLOCK IoStatusBlock) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
  auto* irp = new _IRP{};
  irp->code = IoControlCode;
  irp->device = DeviceObject;
  if (InputBuffer != nullptr && InputBufferLength != 0) {
    const auto* raw = static_cast<const uint8_t*>(InputBuffer);
    irp->input.assign(raw, raw + InputBufferLength);
  }
  irp->output = OutputBuffer;
  // A null output counts as an empty buffer, whatever length was passed, so the size checks in the
  // answers hold.
  irp->outputLength = OutputBuffer != nullptr ? OutputBufferLength : 0;
  irp->event = Event;
  irp->statusBlock = IoStatusBlock;
  oxk::gLiveIrps.fetch_add(1, std::memory_order_relaxed);
  return irp;
}

// Takes over the IRP, which may be gone by the time this returns. On STATUS_PENDING the caller
// waits for its event; otherwise the status block is already set and the event signalled.
NTKERNELAPI NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "IofCallDriver");
  oxk::NoteHardErrorMode();
  {
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    oxk::DeviceInfo* info = oxk::InfoOf(DeviceObject);
    if (info->kind == oxk::DeviceKind::MountManager) {
      Irp->answer = oxk::MountManagerAnswerLocked(Irp);
    } else if (!info->volume || info->kind == oxk::DeviceKind::FileSystem) {
      Irp->answer = oxk::Answer{STATUS_INVALID_DEVICE_REQUEST};
    } else if (info->volume->removed) {
      Irp->answer = oxk::Answer{STATUS_NO_SUCH_DEVICE};
    } else {
      Irp->answer = oxk::VolumeAnswerLocked(*info->volume, Irp->code, Irp->outputLength);
    }
  }
  // Hold is looked at before pend, so a request with both stays until it is released. Once it is
  // in the list and the lock is free, another thread may complete and delete it.
  if (Irp->answer.hold) {
    std::lock_guard<std::mutex> guard(oxk::gQueueLock);
    oxk::gHeldIrps.push_back(Irp);
    oxk::gQueueChanged.notify_all();
    return STATUS_PENDING;
  }
  if (Irp->answer.pend) {
    std::lock_guard<std::mutex> guard(oxk::gQueueLock);
    oxk::gCompletions.push_back(Irp);
    oxk::gQueueChanged.notify_all();
    return STATUS_PENDING;
  }
  // Read first, because Complete deletes the IRP.
  NTSTATUS status = Irp->answer.status;
  oxk::Complete(Irp);
  return status;
}

namespace oxm {

void SetAnswer(std::u16string_view deviceName, IoRequest request, const IoAnswer& answer) {
  auto volume = oxk::VolumeOrDie(deviceName, "SetAnswer");
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  // Replaces an earlier rule for the same request and starts its use count again from 0.
  volume->rules[request] = oxk::AnswerRule{answer, 0};
}

void ClearAnswer(std::u16string_view deviceName, IoRequest request) {
  auto volume = oxk::VolumeOrDie(deviceName, "ClearAnswer");
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  volume->rules.erase(request);
}

// Drops the rules but leaves the request counts and the pend-all switch as they are. Requests
// already held stay held.
void ClearAnswers() {
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  for (const auto& volume : oxk::gVolumes) volume->rules.clear();
}

// Applies to requests answered from now on through AnswerRequestLocked; answers already computed
// keep their pend flag.
void SetPendAllRequests(bool pend) {
  std::lock_guard<std::mutex> guard(oxk::gIoLock);
  oxk::gPendAll = pend;
}

size_t HeldRequestCount() {
  std::lock_guard<std::mutex> guard(oxk::gQueueLock);
  return oxk::gHeldIrps.size() + oxk::gHeldWaiters;
}

// Returns once at least count requests are held, IRPs and blocked threads together; 0 returns at
// once. There is no time limit.
void WaitForHeldRequests(size_t count) {
  std::unique_lock<std::mutex> lock(oxk::gQueueLock);
  oxk::gQueueChanged.wait(lock, [&] { return oxk::gHeldIrps.size() + oxk::gHeldWaiters >= count; });
}

// Moves the held IRPs to the queue in the order they arrived and lets the blocked threads go in
// the same step. Their answers are not computed again, and requests held later need another
// release.
void ReleaseHeldRequests() {
  {
    std::lock_guard<std::mutex> guard(oxk::gQueueLock);
    for (PIRP irp : oxk::gHeldIrps) oxk::gCompletions.push_back(irp);
    oxk::gHeldIrps.clear();
    ++oxk::gReleaseGeneration;
  }
  oxk::gQueueChanged.notify_all();
}

}  // namespace oxm
