// Connections: the library's end of one channel to a consumer.
//
// The driver that owns a channel creates a connection, gives it a delivery callback and attaches
// the clients whose events travel over the channel. Event processing hands each event's
// indications for those clients to the callback, one call per connection and pass, while it holds
// the connection's run-down protection. A new connection is run down: nothing is delivered until
// EvReinitializeConnection opens it. EvRundownConnection closes it again and returns when no
// delivery callback runs any more; EvTeardownConnection also detaches every client, whose events
// then fall back to their offline queues.
//
// Connections are objects with the common header (ev_object.h); the owner drops its reference
// with EvDereferenceObject after the teardown.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_client.h"
#include "ev_object.h"
#include "ev_processing.h"
#include "oxapi.h"

typedef struct _EvConnection EvConnection;

// The delivery callback. Called with the connection's context, the event, the interceptor's
// context, the indications of this pass and the processing flags (ev_processing.h), at the IRQL
// of the event-processing call (DISPATCH_LEVEL for the AtDpcLevel forms), while the library holds
// the connection's run-down. It may write answers into the indications' Verdict and place
// extended verdict references into their ExVerdict; it must not unlink, free or keep the
// indications, which are freed when it returns. A failure status makes the event's result carry
// EvVerdictError and EvResultError; the answers still count. It must not run the connection down.
typedef NTSTATUS EvConnectionCallback(_In_opt_ PVOID ConnectionContext, _In_ EvEventParams* Event,
                                      _In_opt_ PVOID Context, _Inout_ EvFilterIndicationSet* Indications,
                                      ULONG ProcessingFlags);

// Connection properties.
#define EvConnectionOneIndicationPerCall 0x1UL  // never two indications in one callback call

// A new connection with one reference (the owner's), no clients, no callback, run down.
// STATUS_INSUFFICIENT_RESOURCES; STATUS_FLT_DELETING_OBJECT once the module has stopped.
// PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvCreateConnection(_In_opt_ PVOID Context, _Outptr_ EvConnection** Connection);
// Stores the callback (null: every delivery succeeds and answers nothing) and, with
// EvConnectionOneIndicationPerCall in Flags, sets that property for good. Returns Callback.
// Deliveries already running keep the callback they read. Any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API EvConnectionCallback* EvSetupConnectionProperty(_In_ EvConnection* Connection,
                                                       _In_opt_ EvConnectionCallback* Callback, ULONG Flags);
// Opens a run-down connection for deliveries; a connection that is open is left as it is, and so
// is one whose run-down is still waiting for deliveries (the call then returns at once, so a
// delivery callback may make it). PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvReinitializeConnection(_In_ EvConnection* Connection);
// Waits until every delivery that holds the connection has returned, then leaves it run down:
// later deliveries treat it as absent. Not from the connection's own delivery callback.
// PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API void EvRundownConnection(_In_ EvConnection* Connection);

// Attaches the client (the list takes a reference). A client whose identity is still zero gets
// the next id of the library's client id counter (the first is 0x09000001). STATUS_UNSUCCESSFUL
// if the client is attached already (to any connection); STATUS_ALREADY_REGISTERED if its client
// queue has a connection. The queue's offline mode does not change. Takes the connection's push
// lock; PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS EvRegisterClientConnection(_In_ EvConnection* Connection, _In_ EvClient* Client);
// Detaches the client from this connection: its non-permanent filters are unregistered and its
// queue goes offline (mode 1 with its offline timer armed, or mode 0 with offline flag 0x1).
// STATUS_UNSUCCESSFUL if the client is not attached to this connection. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS EvUnregisterClientConnection(_In_ EvConnection* Connection, _In_ EvClient* Client);
// The attached client whose identity is twelve zero bytes and Id, with a new reference;
// STATUS_UNSUCCESSFUL if there is none. PASSIVE_LEVEL or APC_LEVEL.
_IRQL_requires_max_(APC_LEVEL)
OX_API NTSTATUS EvOpenClientConnection(_In_ EvConnection* Connection, ULONG Id, _Outptr_ EvClient** Client);
// Detaches every client as EvUnregisterClientConnection does, unregistering from the global list
// the registered clients that own no permanent filter, then runs the connection down. Takes no
// lock of the connection: the owner calls it when no attach or detach on the connection can run
// at the same time. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API void EvTeardownConnection(_In_ EvConnection* Connection);
