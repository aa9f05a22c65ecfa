// Options: named, typed settings shared between drivers, persistent on request.
//
// An option is a boolean, a 32-bit or 64-bit number or a string (an OxStringRef), identified by a
// GUID once registered. One driver creates and registers it; others open it by GUID, read it at
// any IRQL up to DISPATCH_LEVEL, change it, and register routines told of every change. A
// persistent option is saved under the service's Parameters\OptionData key as the value
// "{GUID}.<type digit>" and rebuilt when the library starts.
//
// Options carry the common object header (include/ev_object.h): a function that returns an
// option hands the caller one reference, dropped with EvDereferenceObject below DISPATCH_LEVEL.
// Lock order: the global option list's push lock, then an option's push lock, then its read spin
// lock. Change routines run outside every lock.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_object.h"
#include "ox.h"
#include "oxapi.h"

typedef struct _OpmgrOption OpmgrOption;

// Option types.
#define OpmgrTypeBoolean 1UL
#define OpmgrTypeNumber32 2UL
#define OpmgrTypeNumber64 3UL
#define OpmgrTypeString 4UL

// Option flags. Other bits are the creator's and are kept unchanged.
#define OpmgrOptionPersistent 0x1UL  // kept under OptionData
#define OpmgrOptionRegistered 0x2UL  // in the global option list; never given at creation
#define OpmgrOptionChanged 0x4UL     // the value differs from the saved one

// A change routine: Context as registered, Option the option changed, PreviousValue pointing at
// the previous 64-bit value (for a string option, an OxStringRef* or null, valid until the
// routine returns). Called after the new value is in place, outside every lock, at the IRQL of
// OpmgrSetStateOption; it may read and change options itself.
typedef void OpmgrChangeRoutine(_In_opt_ PVOID Context, _In_opt_ PVOID Option, _In_opt_ PVOID PreviousValue);

// A new unregistered option of Type with Flags, value zero, one reference for the caller.
// STATUS_INVALID_PARAMETER when Flags has OpmgrOptionRegistered; STATUS_FLT_DELETING_OBJECT when the
// module is not running or stopping; STATUS_INSUFFICIENT_RESOURCES; the failure of the kernel's
// callback object creation. Any Type is accepted; one outside 1 to 4 holds no value and cannot be
// saved. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS OpmgrCreateOption(ULONG Type, ULONG Flags, _Outptr_ OpmgrOption** Option);
// Gives the option its GUID and adds it to the global list, which takes a reference. A persistent
// option whose changed flag is set is saved first; a failed save is returned and the option stays
// unregistered. STATUS_OBJECT_NAME_COLLISION when the option is registered or another registered
// option has the GUID. Takes the list lock and the option's lock, exclusive. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS OpmgrRegisterOption(_In_ OpmgrOption* Option, _In_ const GUID* Id);
// Takes the option out of the global list and drops the list's reference; a persistent option's
// saved value is deleted (under the option's lock, so that no concurrent change writes it back).
// STATUS_NOT_FOUND when the option is not registered. Takes the list lock and the option's lock,
// exclusive. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS OpmgrUnregisterOption(_In_ OpmgrOption* Option);
// The registered option with the GUID, with a new reference for the caller. STATUS_NOT_FOUND;
// STATUS_OBJECT_TYPE_MISMATCH, with no reference, when Type is not 0 and differs. Takes the list
// lock shared. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS OpmgrOpenOption(_In_ const GUID* Id, ULONG Type, _Outptr_ OpmgrOption** Option);
// Stores the value: types 1 to 3 the 64-bit value as set; a string option its OxStringRef* (or null)
// with a new reference for the caller to drop with OxDereferenceStringRef; other types store
// nothing. Takes the option's read spin lock shared at DISPATCH_LEVEL, else its push lock shared.
// Any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void OpmgrGetStateOption(_In_ OpmgrOption* Option, _Out_ PULONG64 Value);
// Sets the value (for a string option *NewValue is an OxStringRef* or null, which the option
// references; the caller keeps its own reference); null NewValue does nothing. A registered option
// is marked changed and, when persistent, saved; save failures are not reported (the changed flag
// stays for a later save). Then every change routine is called with the value this change
// replaced. Takes the option's push lock and read spin lock exclusive. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API void OpmgrSetStateOption(_In_ OpmgrOption* Option, _In_opt_ const ULONG64* NewValue);
// Registers Routine for changes of the option and stores the registration for
// OpmgrUnregisterCallbackOption. STATUS_INSUFFICIENT_RESOURCES, with null stored, when the kernel
// refuses the registration. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS OpmgrRegisterCallbackOption(_In_ OpmgrOption* Option, _In_opt_ PVOID Context,
                                            _In_ OpmgrChangeRoutine* Routine, _Out_ PVOID* Registration);
// Removes the registration; when it returns the routine runs no more. A null registration is
// ignored. Must not be called from the routine itself. STATUS_SUCCESS. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS OpmgrUnregisterCallbackOption(_In_ OpmgrOption* Option, _In_opt_ PVOID Registration);
// Saves every registered option that is persistent and changed, in registration order, each under
// its own lock. Returns the first failure (the rest are still saved), STATUS_INVALID_PARAMETER
// when no option is registered, else STATUS_SUCCESS. Takes the list lock, then each option's lock,
// exclusive. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS OpmgrSaveOptions(void);
// The option's GUID (zero before registration); valid while the caller holds a reference. Any IRQL.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API const GUID* OpmgrGetIdOption(_In_ OpmgrOption* Option);
// The flags. Any IRQL.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG OpmgrGetFlagsOption(_In_ OpmgrOption* Option);
// The type. Any IRQL.
_IRQL_requires_max_(HIGH_LEVEL)
OX_API ULONG OpmgrGetTypeOption(_In_ OpmgrOption* Option);
