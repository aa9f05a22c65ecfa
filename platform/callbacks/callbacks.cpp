// Executive callback objects: the \Callback directory, registrations and notification.
//
// A callback object is an object of the object manager whose body points at its state: its
// name, whether it takes more than one routine, and its registrations in the order they were
// made. The directory lists the live named objects by name without holding references; a
// temporary object leaves it when its last reference goes. An unnamed object is in no directory:
// only the pointers handed out reach it. Each registration holds a reference on its
// object. A notification calls the routines outside the object's lock; a registration counts the
// calls in progress, so that its removal can wait until none is left.
#include <oxkrnl/callbacks.h>
#include <oxkrnl/machine_callbacks.h>
#include <oxkrnl/machine_dispatcher.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/object.h"
#include "core/rooms.h"
#include "core/verifier.h"

namespace oxk {
namespace {

constexpr ULONG kDriverVerifierDetectedViolation = 0xC4;
constexpr ULONG_PTR kVerifierBadCallbackObject = 0x6001;        // not a callback object
constexpr ULONG_PTR kVerifierBadCallbackRegistration = 0x6002;  // not a live registration
constexpr ULONG_PTR kVerifierUnregisterFromOwnRoutine = 0x6003; // removal from inside its routine

struct CallbackState;

struct Registration {
  PCALLBACK_OBJECT object;  // referenced while the registration exists
  CallbackState* owner;
  PCALLBACK_FUNCTION function;
  PVOID context;
  unsigned busy = 0;     // notifications holding it, under the owner's lock
  bool removed = false;  // taken out of the list; no new call starts
};

struct CallbackState {
  std::u16string name;
  bool allowMultiple = true;
  std::mutex lock;  // guards registrations and every Registration's busy and removed
  std::condition_variable idle;
  std::vector<Registration*> registrations;  // in the order of registration
};

}  // namespace
}  // namespace oxk

struct _CALLBACK_OBJECT {
  oxk::CallbackState* state;
};

namespace oxk {
namespace {

// Guards the directory and the set of live registrations.
std::mutex gDirectoryLock;
std::vector<PCALLBACK_OBJECT> gDirectory;
std::unordered_set<Registration*> gRegistrations;

// Failures that machine control asked for: the next creation, the next registration.
std::atomic<bool> gFailNextCreation{false};
std::atomic<bool> gFailNextRegistration{false};

// The registrations whose routine the calling thread is running, innermost last.
thread_local std::vector<Registration*> tCalling;

char16_t UpcaseAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualNames(std::u16string_view a, std::u16string_view b, bool caseInsensitive) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (caseInsensitive ? UpcaseAscii(a[i]) != UpcaseAscii(b[i]) : a[i] != b[i]) return false;
  }
  return true;
}

void DestroyCallbackObject(PVOID object) {
  auto* callback = static_cast<PCALLBACK_OBJECT>(object);
  {
    std::lock_guard<std::mutex> guard(gDirectoryLock);
    std::erase(gDirectory, callback);
    // Registrations still present at shutdown go with their object.
    for (Registration* registration : callback->state->registrations) {
      gRegistrations.erase(registration);
      delete registration;
    }
  }
  delete callback->state;
  callback->state = nullptr;
}

_OBJECT_TYPE gCallbackType = {"Callback", nullptr, DestroyCallbackObject};

PCALLBACK_OBJECT FindLocked(std::u16string_view name, bool caseInsensitive) {
  for (PCALLBACK_OBJECT object : gDirectory) {
    if (EqualNames(object->state->name, name, caseInsensitive)) return object;
  }
  return nullptr;
}

PCALLBACK_OBJECT CreateLocked(std::u16string_view name, bool allowMultiple, bool permanent) {
  auto* object = static_cast<PCALLBACK_OBJECT>(CreateObject(&gCallbackType, sizeof(CALLBACK_OBJECT), permanent));
  object->state = new CallbackState;
  object->state->name.assign(name);
  object->state->allowMultiple = allowMultiple;
  gDirectory.push_back(object);
  return object;
}

void VerifyCallbackObject(PVOID object, const char* routine) {
  if (!IsObject(object) || TypeOfObject(object) != &gCallbackType)
    BugCheckNamed(kDriverVerifierDetectedViolation, kVerifierBadCallbackObject, reinterpret_cast<ULONG_PTR>(object), 0,
                  0, routine);
}

const char16_t kPowerStateName[] = u"\\Callback\\PowerState";

}  // namespace

void CallbacksBoot(const oxm::MachineConfig&) {
  std::lock_guard<std::mutex> guard(gDirectoryLock);
  gDirectory.clear();
  gRegistrations.clear();
  // The system's own objects exist from boot and are never deleted while the machine runs.
  CreateLocked(kPowerStateName, true, true);
}

// The objects (with their remaining registrations) go with the object manager's shutdown.
void CallbacksShutdown() {
  std::lock_guard<std::mutex> guard(gDirectoryLock);
  gDirectory.clear();
}

}  // namespace oxk

NTKERNELAPI NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes,
                                      BOOLEAN Create, BOOLEAN AllowMultipleCallbacks) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ExCreateCallback");
  if (ObjectAttributes == nullptr) return STATUS_UNSUCCESSFUL;
  PCUNICODE_STRING objectName = ObjectAttributes->ObjectName;
  bool named = objectName != nullptr && objectName->Length != 0 && objectName->Buffer != nullptr;
  bool permanent = (ObjectAttributes->Attributes & OBJ_PERMANENT) != 0;
  if (!named) {
    // An unnamed object cannot be opened, only made.
    if (!Create) return STATUS_UNSUCCESSFUL;
    if (oxk::gFailNextCreation.exchange(false)) return STATUS_INSUFFICIENT_RESOURCES;
    auto* object = static_cast<PCALLBACK_OBJECT>(
        oxk::CreateObject(&oxk::gCallbackType, sizeof(CALLBACK_OBJECT), permanent));
    object->state = new oxk::CallbackState;
    object->state->allowMultiple = AllowMultipleCallbacks != FALSE;
    *CallbackObject = object;
    return STATUS_SUCCESS;
  }
  std::u16string_view name(reinterpret_cast<const char16_t*>(objectName->Buffer), objectName->Length / sizeof(WCHAR));
  bool caseInsensitive = (ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;

  std::lock_guard<std::mutex> guard(oxk::gDirectoryLock);
  PCALLBACK_OBJECT object = oxk::FindLocked(name, caseInsensitive);
  if (object != nullptr && oxk::ReferenceObjectUnlessZero(object)) {
    *CallbackObject = object;
    return STATUS_SUCCESS;
  }
  if (!Create) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (oxk::gFailNextCreation.exchange(false)) return STATUS_INSUFFICIENT_RESOURCES;
  *CallbackObject = oxk::CreateLocked(name, AllowMultipleCallbacks != FALSE, permanent);
  return STATUS_SUCCESS;
}

NTKERNELAPI PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction,
                                     PVOID CallbackContext) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "ExRegisterCallback");
  oxk::VerifyCallbackObject(CallbackObject, "ExRegisterCallback");
  if (oxk::gFailNextRegistration.exchange(false)) return nullptr;
  oxk::CallbackState* state = CallbackObject->state;
  auto* registration = new oxk::Registration{CallbackObject, state, CallbackFunction, CallbackContext};
  {
    std::lock_guard<std::mutex> guard(state->lock);
    if (!state->allowMultiple && !state->registrations.empty()) {
      delete registration;
      return nullptr;
    }
    state->registrations.push_back(registration);
  }
  oxk::ReferenceObject(CallbackObject);
  std::lock_guard<std::mutex> guard(oxk::gDirectoryLock);
  oxk::gRegistrations.insert(registration);
  return registration;
}

NTKERNELAPI void ExUnregisterCallback(PVOID CallbackRegistration) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "ExUnregisterCallback");
  auto* registration = static_cast<oxk::Registration*>(CallbackRegistration);
  {
    std::lock_guard<std::mutex> guard(oxk::gDirectoryLock);
    if (oxk::gRegistrations.erase(registration) == 0)
      oxk::BugCheckNamed(oxk::kDriverVerifierDetectedViolation, oxk::kVerifierBadCallbackRegistration,
                         reinterpret_cast<ULONG_PTR>(CallbackRegistration), 0, 0, "ExUnregisterCallback");
  }
  for (oxk::Registration* calling : oxk::tCalling) {
    if (calling == registration)
      oxk::BugCheckNamed(oxk::kDriverVerifierDetectedViolation, oxk::kVerifierUnregisterFromOwnRoutine,
                         reinterpret_cast<ULONG_PTR>(CallbackRegistration), 0, 0, "ExUnregisterCallback");
  }
  oxk::CallbackState* state = registration->owner;
  PCALLBACK_OBJECT object = registration->object;
  {
    std::unique_lock<std::mutex> lock(state->lock);
    std::erase(state->registrations, registration);
    registration->removed = true;
    state->idle.wait(lock, [&] { return registration->busy == 0; });
  }
  delete registration;
  oxk::DereferenceObject(object);
}

NTKERNELAPI void ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "ExNotifyCallback");
  oxk::VerifyCallbackObject(CallbackObject, "ExNotifyCallback");
  oxk::CallbackState* state = static_cast<PCALLBACK_OBJECT>(CallbackObject)->state;
  std::vector<oxk::Registration*> calls;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    calls = state->registrations;
    for (oxk::Registration* registration : calls) ++registration->busy;
  }
  for (oxk::Registration* registration : calls) {
    bool removed;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      removed = registration->removed;
    }
    if (!removed) {
      oxk::tCalling.push_back(registration);
      registration->function(registration->context, Argument1, Argument2);
      oxk::tCalling.pop_back();
    }
    std::lock_guard<std::mutex> guard(state->lock);
    if (--registration->busy == 0 && registration->removed) state->idle.notify_all();
  }
}

namespace oxm {

void SendPowerStateNotification(ULONG_PTR action, ULONG_PTR value) {
  PCALLBACK_OBJECT object = nullptr;
  {
    std::lock_guard<std::mutex> guard(oxk::gDirectoryLock);
    object = oxk::FindLocked(oxk::kPowerStateName, false);
    if (object != nullptr) oxk::ReferenceObject(object);
  }
  if (object == nullptr) return;
  RunAtIrql(PASSIVE_LEVEL, [&] {
    ExNotifyCallback(object, reinterpret_cast<PVOID>(action), reinterpret_cast<PVOID>(value));
  });
  oxk::DereferenceObject(object);
}

void PrepareForSleep() { SendPowerStateNotification(PO_CB_SYSTEM_STATE_LOCK, 0); }

void ResumeFromSleep() { SendPowerStateNotification(PO_CB_SYSTEM_STATE_LOCK, 1); }

size_t CallbackRegistrationCount(std::u16string_view name) {
  std::lock_guard<std::mutex> guard(oxk::gDirectoryLock);
  PCALLBACK_OBJECT object = oxk::FindLocked(name, true);
  if (object == nullptr) return 0;
  std::lock_guard<std::mutex> stateGuard(object->state->lock);
  return object->state->registrations.size();
}

void FailNextCallbackCreation() { oxk::gFailNextCreation.store(true); }

void FailNextCallbackRegistration() { oxk::gFailNextRegistration.store(true); }

size_t LiveCallbackObjectCount() { return oxk::LiveObjectCount(&oxk::gCallbackType); }

}  // namespace oxm
