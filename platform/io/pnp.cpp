// Plug-and-play notifications and boot-driver reinitialization; the I/O room's boot hooks.
//
// A registration is kept by the kernel until it is removed and no call of its routine runs. Each
// call runs on a fresh system worker thread while the announcing thread waits, and a registration's
// calls are serialised by its own lock, so one registration sees one notification at a time while
// different registrations run side by side. The classic removal only marks the registration: a
// call already under way keeps running. The Ex removal also waits for the calls under way, except
// the caller's own when it removes its registration from its routine.
#include <oxkrnl/irql.h>
#include <oxkrnl/machine_io.h>
#include <oxkrnl/system.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_set>

#include "core/object.h"
#include "core/rooms.h"
#include "core/verifier.h"
#include "io/io_room.h"

namespace oxk {
namespace {

// Keeps the drivers' notification registrations and queued reinitialization routines, and calls
// those routines when something is announced. An announcement copies the matching registrations
// under gPnpLock, lets the lock go and hands them one after another to Deliver, which runs the
// routine and waits for it. gRegistrations owns the live records, while gEntries holds the raw
// pointers drivers got as handles, so a handle can be checked before it is used. Routines run with
// neither gPnpLock nor gIoLock held, because they may call back into functions here that take
// those locks.
constexpr ULONG kDriverVerifierDetectedViolation = 0xC4;
constexpr ULONG_PTR kVerifierBadNotificationEntry = 0x7001;

// Shared ownership keeps the record valid for a Deliver under way after removal has taken it off
// the list. The fields set at registration do not change once it is listed, so announcements read
// them without gPnpLock.
struct Registration {
  IO_NOTIFICATION_EVENT_CATEGORY category;
  GUID interfaceClass{};
  PDEVICE_OBJECT device = nullptr;  // the target device (referenced), for target registrations
  std::shared_ptr<Volume> volume;   // its volume
  PDRIVER_OBJECT driver;            // referenced while registered
  PDRIVER_NOTIFICATION_CALLBACK_ROUTINE routine;
  PVOID context;
  std::mutex serial;  // held around each call: one notification at a time
  // Under gPnpLock:
  bool removed = false;
  unsigned busy = 0;
  std::vector<std::thread::id> callers;  // worker threads inside the routine
};

std::mutex gPnpLock;
std::condition_variable gPnpIdle;
std::vector<std::shared_ptr<Registration>> gRegistrations;  // live, in registration order
std::unordered_set<Registration*> gEntries;                 // entries handed out and not removed

struct Reinitialization {
  PDRIVER_OBJECT driver;  // referenced until the routine has run
  PDRIVER_REINITIALIZE routine;
  PVOID context;
};
std::vector<Reinitialization> gReinitializations;
bool gBootDriversStarted = true;

// Calls the registration's routine with the notification on a worker thread, unless it was removed.
void Deliver(const std::shared_ptr<Registration>& registration, PVOID notification) {
  // Taken before gPnpLock and held until the worker has been joined. An announcement that waited
  // here checks the removed mark only once it has its turn, so a removal in the meantime still
  // stops its call.
  std::lock_guard<std::mutex> serial(registration->serial);
  {
    std::lock_guard<std::mutex> guard(gPnpLock);
    if (registration->removed) return;
    // Raised in the same locked step as the removed check, so a removal sees either no call or a
    // counted one. With serial held, the count is 0 or 1.
    registration->busy++;
  }
  // The thread takes gPnpLock itself, so the lock must be free before the join below. Capturing by
  // reference is sound because this function does not return until the thread has ended.
  std::thread worker([&] {
    {
      std::lock_guard<std::mutex> guard(gPnpLock);
      // Records the thread so that the Ex removal can tell a call from inside the routine from one
      // made elsewhere.
      registration->callers.push_back(std::this_thread::get_id());
    }
    registration->routine(notification, registration->context);
    // The thread started for this call must come back at PASSIVE_LEVEL; a routine that returns at
    // a raised IRQL stops the machine here.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
      BugCheckNamed(0xC8 /* IRQL_UNEXPECTED_VALUE */, KeGetCurrentIrql(), 0, 0, 0, "plug-and-play notification routine");
    std::lock_guard<std::mutex> guard(gPnpLock);
    auto& callers = registration->callers;
    for (auto it = callers.begin(); it != callers.end(); ++it) {
      if (*it == std::this_thread::get_id()) {
        callers.erase(it);
        break;
      }
    }
  });
  worker.join();
  std::lock_guard<std::mutex> guard(gPnpLock);
  registration->busy--;
  // Wakes an Ex removal that waits for busy to fall.
  gPnpIdle.notify_all();
}

// Returns a copy in registration order, so a routine may add or remove registrations while the
// caller walks it. One added later misses this announcement; one removed later is skipped by
// Deliver.
std::vector<std::shared_ptr<Registration>> Snapshot(IO_NOTIFICATION_EVENT_CATEGORY category) {
  std::lock_guard<std::mutex> guard(gPnpLock);
  std::vector<std::shared_ptr<Registration>> out;
  for (const auto& registration : gRegistrations)
    if (registration->category == category && !registration->removed) out.push_back(registration);
  return out;
}

// The structure, the name and its text live on this stack frame. They stay valid for the routine
// because Deliver waits for it, but the routine must copy whatever it wants to keep.
void DeliverInterface(const std::shared_ptr<Registration>& registration, const std::u16string& link, const GUID& event) {
  std::u16string text = link;
  // Lengths are in bytes and leave out the terminator: a link of 10 characters gives 20 for both
  // Length and MaximumLength.
  UNICODE_STRING name = {static_cast<USHORT>(text.size() * sizeof(WCHAR)), static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                         text.data()};
  DEVICE_INTERFACE_CHANGE_NOTIFICATION notification = {};
  notification.Version = 1;
  notification.Size = sizeof(notification);
  notification.Event = event;
  notification.InterfaceClassGuid = GUID_DEVINTERFACE_VOLUME;
  notification.SymbolicLinkName = &name;
  Deliver(registration, &notification);
}

// Looks the pointer up by value and does not read through it, so an entry that was already removed
// or never handed out ends in a bug check rather than in a read of freed memory.
Registration* EntryOrDie(PVOID entry, const char* routine) {
  auto* registration = static_cast<Registration*>(entry);
  std::lock_guard<std::mutex> guard(gPnpLock);
  if (gEntries.count(registration) == 0)
    BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierBadNotificationEntry, reinterpret_cast<ULONG_PTR>(entry), 0,
                  0, routine);
  return registration;
}

// Takes the registration out; the last holder of its shared pointer frees it.
std::shared_ptr<Registration> Remove(Registration* registration) {
  std::lock_guard<std::mutex> guard(gPnpLock);
  gEntries.erase(registration);
  // Set under the same lock as the check in Deliver, which stops announcements that already hold a
  // snapshot with this registration.
  registration->removed = true;
  for (auto it = gRegistrations.begin(); it != gRegistrations.end(); ++it) {
    if (it->get() == registration) {
      std::shared_ptr<Registration> owner = *it;
      gRegistrations.erase(it);
      return owner;
    }
  }
  return nullptr;
}

// Gives back the references taken at registration. Interface registrations have no device, hence
// the null check.
void Release(const std::shared_ptr<Registration>& registration) {
  if (registration->device != nullptr) ObfDereferenceObject(registration->device);
  ObfDereferenceObject(registration->driver);
}

}  // namespace

// The link is copied under gIoLock and the lock dropped before delivery, since a routine that
// sends a request to the volume needs that lock.
void AnnounceInterface(const std::shared_ptr<Volume>& volume, const GUID& event) {
  std::u16string link;
  {
    std::lock_guard<std::mutex> guard(gIoLock);
    link = volume->link;
  }
  for (const auto& registration : Snapshot(EventCategoryDeviceInterfaceChange)) {
    if (!IsEqualGUID(registration->interfaceClass, GUID_DEVINTERFACE_VOLUME)) continue;
    DeliverInterface(registration, link, event);
  }
}

void AnnounceTarget(const std::shared_ptr<Volume>& volume, const GUID& event) {
  for (const auto& registration : Snapshot(EventCategoryTargetDeviceChange)) {
    if (registration->volume != volume) continue;
    // Built afresh for each registration, so changes a routine makes to it do not reach the next
    // one. The offset of -1 says that no name follows.
    TARGET_DEVICE_CUSTOM_NOTIFICATION notification = {};
    notification.Version = 1;
    notification.Size = sizeof(notification);
    notification.Event = event;
    notification.FileObject = nullptr;
    notification.NameBufferOffset = -1;
    Deliver(registration, &notification);
  }
}

size_t LiveRegistrationCount() {
  std::lock_guard<std::mutex> guard(gPnpLock);
  return gEntries.size();
}

size_t PendingReinitializationCount() {
  std::lock_guard<std::mutex> guard(gPnpLock);
  return gReinitializations.size();
}

// Setting the flag and taking the list happen under one lock, so a routine registered at the same
// moment is either in the list taken here or runs at once; none is left behind.
void RunBootReinitializations() {
  std::vector<Reinitialization> routines;
  {
    std::lock_guard<std::mutex> guard(gPnpLock);
    gBootDriversStarted = true;
    routines.swap(gReinitializations);
  }
  // Routines run one at a time in the order they were registered, each on its own thread. The
  // driver reference is dropped only after its routine has returned.
  for (const Reinitialization& item : routines) {
    std::thread worker([&] { item.routine(item.driver, item.context, 1); });
    worker.join();
    ObfDereferenceObject(item.driver);
  }
}

// Boot leaves the flag true, so routines are queued only after this was called with false.
void SetBootDriversStarted(bool started) {
  std::lock_guard<std::mutex> guard(gPnpLock);
  gBootDriversStarted = started;
}

void PnpBoot() {
  std::lock_guard<std::mutex> guard(gPnpLock);
  gRegistrations.clear();
  gEntries.clear();
  gReinitializations.clear();
  gBootDriversStarted = true;
}

void PnpShutdown() {
  std::lock_guard<std::mutex> guard(gPnpLock);
  gRegistrations.clear();
  gEntries.clear();
  gReinitializations.clear();
}

void IoBoot(const oxm::MachineConfig& config) {
  DevicesBoot();
  RequestsBoot();
  PnpBoot();
}

// Reverse of the boot order: notifications go first, while the request and device parts are still
// up.
void IoShutdown() {
  PnpShutdown();
  RequestsShutdown();
  DevicesShutdown();
}

}  // namespace oxk

NTKERNELAPI NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                                    PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                                    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                                    PVOID* NotificationEntry) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoRegisterPlugPlayNotification");
  if (DriverObject == nullptr || CallbackRoutine == nullptr || NotificationEntry == nullptr) return STATUS_INVALID_PARAMETER;
  auto registration = std::make_shared<oxk::Registration>();
  registration->category = EventCategory;
  registration->driver = DriverObject;
  registration->routine = CallbackRoutine;
  registration->context = Context;
  // The category decides what the data points to: an interface class GUID, which is copied, or an
  // open file on the target device. Other categories are refused.
  if (EventCategory == EventCategoryDeviceInterfaceChange) {
    if (EventCategoryData == nullptr) return STATUS_INVALID_PARAMETER;
    registration->interfaceClass = *static_cast<const GUID*>(EventCategoryData);
  } else if (EventCategory == EventCategoryTargetDeviceChange) {
    auto* file = static_cast<PFILE_OBJECT>(EventCategoryData);
    if (file == nullptr || file->DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(oxk::gIoLock);
    oxk::DeviceInfo* info = oxk::InfoOf(file->DeviceObject);
    if (!info->volume) return STATUS_INVALID_DEVICE_REQUEST;
    if (info->volume->removed) return STATUS_NO_SUCH_DEVICE;
    // Lets a rule set for the volume make the registration fail. Without one the answer is plain
    // success; only the status is used, so pend and hold have no effect here.
    oxk::Answer answer = oxk::AnswerRequestLocked(*info->volume, oxm::IoRequest::TargetNotification, 0,
                                                  [](ULONG) { return oxk::Answer{}; });
    if (!NT_SUCCESS(answer.status)) return answer.status;
    registration->volume = info->volume;
    // The reference goes to the volume's base device, whichever of its devices the file was opened
    // on.
    registration->device = info->volume->base;
    ObfReferenceObject(registration->device);
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  // Taken after the last failure exit, so the early returns have no driver reference to undo.
  ObfReferenceObject(DriverObject);
  {
    std::lock_guard<std::mutex> guard(oxk::gPnpLock);
    oxk::gRegistrations.push_back(registration);
    oxk::gEntries.insert(registration.get());
  }
  if (EventCategory == EventCategoryDeviceInterfaceChange &&
      (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) &&
      IsEqualGUID(registration->interfaceClass, GUID_DEVINTERFACE_VOLUME)) {
    // Links are gathered under gIoLock and delivered after it is released. The registration is
    // already listed by then, so an arrival announced meanwhile is not missed, though the routine
    // may see the same link twice.
    std::vector<std::u16string> links;
    {
      std::lock_guard<std::mutex> guard(oxk::gIoLock);
      for (const auto& volume : oxk::gVolumes)
        if (volume->interfaceEnabled && !volume->removed) links.push_back(volume->link);
    }
    for (const auto& link : links) oxk::DeliverInterface(registration, link, GUID_DEVICE_INTERFACE_ARRIVAL);
  }
  *NotificationEntry = registration.get();
  return STATUS_SUCCESS;
}

// Does not wait for a call under way, so the routine may still be running, with its context in
// use, when this returns.
NTKERNELAPI NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoUnregisterPlugPlayNotification");
  oxk::Registration* registration = oxk::EntryOrDie(NotificationEntry, "IoUnregisterPlugPlayNotification");
  std::shared_ptr<oxk::Registration> owner = oxk::Remove(registration);
  if (owner) oxk::Release(owner);
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoUnregisterPlugPlayNotificationEx");
  oxk::Registration* registration = oxk::EntryOrDie(NotificationEntry, "IoUnregisterPlugPlayNotificationEx");
  std::shared_ptr<oxk::Registration> owner = oxk::Remove(registration);
  if (!owner) return STATUS_SUCCESS;
  {
    std::unique_lock<std::mutex> lock(oxk::gPnpLock);
    // Waits until no call is left but the caller's own. From another thread own is 0, so busy must
    // reach 0; from inside the routine own is 1 and busy is 1, so it goes on at once instead of
    // waiting for itself.
    oxk::gPnpIdle.wait(lock, [&] {
      unsigned own = 0;
      for (const auto& id : owner->callers)
        if (id == std::this_thread::get_id()) ++own;
      return owner->busy <= own;
    });
  }
  oxk::Release(owner);
  return STATUS_SUCCESS;
}

NTKERNELAPI void IoRegisterBootDriverReinitialization(PDRIVER_OBJECT DriverObject,
                                                      PDRIVER_REINITIALIZE DriverReinitializationRoutine, PVOID Context) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "IoRegisterBootDriverReinitialization");
  bool now;
  {
    std::lock_guard<std::mutex> guard(oxk::gPnpLock);
    now = oxk::gBootDriversStarted;
    if (!now) {
      ObfReferenceObject(DriverObject);
      oxk::gReinitializations.push_back({DriverObject, DriverReinitializationRoutine, Context});
    }
  }
  // Runs on the caller's thread, outside the lock so that the routine may register again. No
  // reference is taken, as nothing is kept after this returns.
  if (now) DriverReinitializationRoutine(DriverObject, Context, 1);
}
