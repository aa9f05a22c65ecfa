// Executive callback objects: named objects through which one component notifies every routine
// that others registered with it.
//
// A callback object lives in the \Callback directory of the object namespace. ExCreateCallback
// opens it by name (or creates it) and hands out a referenced pointer, which the caller drops with
// ObDereferenceObject; ExRegisterCallback attaches a routine to it; ExNotifyCallback calls every
// attached routine in the order of registration, on the notifier's thread and at its IRQL.
//
// The system creates \Callback\PowerState at boot. The power manager notifies it with one of the
// PO_CB_ codes below as the first argument; for PO_CB_SYSTEM_STATE_LOCK the second argument is 0
// when the system is about to leave the working state (S0) and 1 when it has re-entered it.
// Routines of that object run at PASSIVE_LEVEL. Drivers must not notify system-defined objects.
#pragma once

#include <oxkrnl/types.h>

typedef struct _CALLBACK_OBJECT CALLBACK_OBJECT, *PCALLBACK_OBJECT;

// The registered routine: the context given at registration and the notifier's two arguments.
typedef void CALLBACK_FUNCTION(_In_opt_ PVOID CallbackContext, _In_opt_ PVOID Argument1, _In_opt_ PVOID Argument2);
typedef CALLBACK_FUNCTION* PCALLBACK_FUNCTION;

// First arguments of the \Callback\PowerState notifications.
#define PO_CB_SYSTEM_POWER_POLICY 0UL
#define PO_CB_AC_STATUS 1UL
#define PO_CB_BUTTON_COLLISION 2UL
#define PO_CB_SYSTEM_STATE_LOCK 3UL
#define PO_CB_LID_SWITCH_STATE 4UL
#define PO_CB_PROCESSOR_POWER_POLICY 5UL

// Opens the callback object that ObjectAttributes names (its ObjectName, compared without case
// when OBJ_CASE_INSENSITIVE is given) or, when none exists and Create is TRUE, creates it;
// AllowMultipleCallbacks then says whether more than one routine may be registered (ignored when
// an existing object is opened). Without a name, Create TRUE makes an unnamed object that only the
// returned pointer reaches, and Create FALSE fails with STATUS_UNSUCCESSFUL. A created object is
// permanent with OBJ_PERMANENT (it survives its last reference until ObMakeTemporaryObject), and
// otherwise goes with its last reference. On success *CallbackObject holds a reference for the
// caller. STATUS_OBJECT_NAME_NOT_FOUND when a named object does not exist and Create is FALSE.
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS ExCreateCallback(_Outptr_ PCALLBACK_OBJECT* CallbackObject, _In_ POBJECT_ATTRIBUTES ObjectAttributes,
                                      BOOLEAN Create, BOOLEAN AllowMultipleCallbacks);
// Registers CallbackFunction with the object and returns the registration handle for
// ExUnregisterCallback, or null when the object allows one routine and has one already. The
// registration keeps the object alive. Up to APC_LEVEL.
NTKERNELAPI PVOID ExRegisterCallback(_Inout_ PCALLBACK_OBJECT CallbackObject, _In_ PCALLBACK_FUNCTION CallbackFunction,
                                     _In_opt_ PVOID CallbackContext);
// Removes the registration. When it returns, the routine runs no more: a call in progress on
// another thread has returned. Must not be called from the routine itself. Up to APC_LEVEL.
NTKERNELAPI void ExUnregisterCallback(_Inout_ PVOID CallbackRegistration);
// Calls every registered routine with Argument1 and Argument2, in the order of registration, at
// the caller's IRQL. Up to DISPATCH_LEVEL.
NTKERNELAPI void ExNotifyCallback(_In_ PVOID CallbackObject, _In_opt_ PVOID Argument1, _In_opt_ PVOID Argument2);
