// Machine control of callback objects: the power transitions that the power manager announces
// through \Callback\PowerState, and a look at the routines registered with an object.
#pragma once

#include <oxkrnl/callbacks.h>
#include <oxkrnl/types.h>

#include <cstddef>
#include <string_view>

namespace oxm {

// Notifies \Callback\PowerState with (action, value), one of the PO_CB_ codes and its value, on
// the calling thread at PASSIVE_LEVEL, and returns when every registered routine has returned.
void SendPowerStateNotification(ULONG_PTR action, ULONG_PTR value);
// The system is about to leave the working state (PO_CB_SYSTEM_STATE_LOCK, 0), and has re-entered
// it (PO_CB_SYSTEM_STATE_LOCK, 1).
void PrepareForSleep();
void ResumeFromSleep();

// Routines registered with the callback object of that name (compared without case), such as
// u"\\Callback\\PowerState"; 0 when no such object exists.
size_t CallbackRegistrationCount(std::u16string_view name);

// The next ExCreateCallback that would create an object fails with STATUS_INSUFFICIENT_RESOURCES
// (opening an existing object is not affected); the next ExRegisterCallback returns null, as the
// kernel does when it cannot register. Each applies once.
void FailNextCallbackCreation();
void FailNextCallbackRegistration();
// Live callback objects, named and unnamed, the system's own included.
size_t LiveCallbackObjectCount();

}  // namespace oxm
