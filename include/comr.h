// Component registry: two drivers that load in any order find each other through an interface
// GUID. One registers as the interface's provider, the other as its client; once both are
// registered the library binds them and tells the client, which then attaches to the provider
// through the binding. When either side unregisters, the library unbinds them and calls both
// sides' teardown routines in a fixed order. Per GUID there is at most one provider and one client.
//
// Locks and routines. One push lock (the registry lock) guards both lists and every binding. The
// client's bound routine, the provider's attach routine and both detach routines run under it
// exclusive and so must not call the registry: in particular a client must not call
// ComrAttachClient from its bound routine (the lock is not recursive; it would wait for itself).
// The complete-detach and cleanup routines run after the lock.
//
// Lifetime. An entry stays valid from its registration until its unregistration returns. An entry
// must not unregister itself from its complete-detach or cleanup routine while its partner's
// unregistration is calling them: the unregistration waits until the partner's calls are done and
// would wait for itself. A new provider's bound call may reach a client before the previous
// unbinding's cleanup routine has run; that cleanup carries the old binding's client object.
//
// Every routine is called at PASSIVE_LEVEL; every function here is called at PASSIVE_LEVEL.
// While the module is not running (the library did not load, or has stopped), registration fails
// with STATUS_FLT_DELETING_OBJECT and unregistration with STATUS_UNSUCCESSFUL.
#pragma once

#include <oxkrnl/kernel.h>

#include "oxapi.h"

// The interface GUID and a version the library copies but never interprets; each side sees the
// other side's copy.
typedef struct _ComrInterfaceId {
  GUID InterfaceGuid;
  ULONG Version;
} ComrInterfaceId;
static_assert(sizeof(ComrInterfaceId) == 20);
static_assert(offsetof(ComrInterfaceId, Version) == 16);

typedef struct _ComrBinding ComrBinding;
typedef struct _ComrProvider ComrProvider;
typedef struct _ComrClient ComrClient;

// Provider routine 1, attach: called by ComrAttachClient under the registry lock with the client's
// interface id, the binding, the provider's context and the caller's arguments; on success it
// stores the provider object it hands the client in *ProviderObject.
typedef NTSTATUS ComrAttachRoutine(_In_ const ComrInterfaceId* ClientInterfaceId, _In_ ComrBinding* Binding,
                                   _In_opt_ PVOID ProviderContext, _In_opt_ PVOID ClientObject, _In_opt_ PVOID Argument,
                                   _Out_ PVOID* ProviderObject, _In_opt_ PVOID FurtherArgument);
// Client routine 1, bound: called under the registry lock when the library binds the client to a
// provider, with the provider's interface id, the binding and the client's context. A failure
// undoes the registration that caused the binding and is that registration's status.
typedef NTSTATUS ComrBoundRoutine(_In_ const ComrInterfaceId* ProviderInterfaceId, _In_ ComrBinding* Binding,
                                  _In_opt_ PVOID ClientContext);
// Routine 2, detach: called under the registry lock at unbinding with the side's object (null if
// the binding was never attached). STATUS_PENDING asks for the complete-detach routine; a failure
// of the provider's skips the client's detach routine. The teardown goes on in every case.
typedef NTSTATUS ComrDetachRoutine(_In_opt_ PVOID Object);
// Routines 3 (complete-detach, after a detach routine answered STATUS_PENDING) and 4 (cleanup,
// always), called after the registry lock with the side's object.
typedef void ComrObjectRoutine(_In_opt_ PVOID Object);

// What a provider registers; the routines are copied, the interface id too. A null routine is not
// called (a null detach routine counts as success).
typedef struct _ComrProviderRegistration {
  const ComrInterfaceId* InterfaceId;
  ComrAttachRoutine* Attach;           // routine 1
  ComrDetachRoutine* Detach;           // routine 2
  ComrObjectRoutine* CompleteDetach;   // routine 3
  ComrObjectRoutine* Cleanup;          // routine 4
} ComrProviderRegistration;

// What a client registers; as for a provider.
typedef struct _ComrClientRegistration {
  const ComrInterfaceId* InterfaceId;
  ComrBoundRoutine* Bound;             // routine 1
  ComrDetachRoutine* Detach;           // routine 2
  ComrObjectRoutine* CompleteDetach;   // routine 3
  ComrObjectRoutine* Cleanup;          // routine 4
} ComrClientRegistration;

// Registers the provider of the interface and, if its client is registered, binds them and calls
// the client's bound routine. STATUS_SUCCESS with the entry in *Provider; STATUS_INVALID_PARAMETER
// if a provider of the GUID is registered (that one is left untouched);
// STATUS_INSUFFICIENT_RESOURCES (no entry or no binding); or the failure of the client's bound
// routine. On failure *Provider is null and nothing stays registered. Takes the registry lock.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS ComrRegisterProvider(_In_ const ComrProviderRegistration* Registration, _In_opt_ PVOID Context,
                                     _Outptr_result_maybenull_ ComrProvider** Provider);
// The same for the client of the interface; STATUS_INVALID_PARAMETER also when the provider of the
// GUID is already bound.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS ComrRegisterClient(_In_ const ComrClientRegistration* Registration, _In_opt_ PVOID Context,
                                   _Outptr_result_maybenull_ ComrClient** Client);

// Calls the provider's attach routine through a binding the client's bound routine received and,
// if it succeeds, stores the provider object it produced and ClientObject in the binding (both
// reach the detach, complete-detach and cleanup routines). Returns the routine's status;
// STATUS_UNSUCCESSFUL without calling it if the binding is no longer current (a side unregistered);
// STATUS_INVALID_PARAMETER if the binding is already attached. Takes the registry lock exclusive
// for the whole call; never from a bound routine.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS ComrAttachClient(_In_ ComrBinding* Binding, _In_opt_ PVOID ClientObject, _In_opt_ PVOID Argument,
                                 _Out_ PVOID* ProviderObject, _In_opt_ PVOID FurtherArgument);

// Unregisters the entry: if it is bound, unbinds it, calls both sides' detach routines under the
// lock and their complete-detach and cleanup routines after it, then waits until no partner's
// unregistration is still calling this entry's routines and frees it. STATUS_SUCCESS, or
// STATUS_UNSUCCESSFUL (nothing done) if the entry is not registered, as after a first
// unregistration. Takes the registry lock.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS ComrUnregisterProvider(_In_ ComrProvider* Provider);
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS ComrUnregisterClient(_In_ ComrClient* Client);
