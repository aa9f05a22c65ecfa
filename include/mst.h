// Media streams: one object for each audio or video stream an interceptor sees a process open, so
// that other drivers can enumerate streams, block or unblock them and hear when streams and media
// types come and go.
//
// A stream is found by its library-wide unique id (from 1) or by its creator's pair (subsystem,
// private stream id). Creation hands the creator one reference; the stream list holds another
// while the stream is listed (until MstUnregisterStream or MstShutdownSubsystem removes it).
// References are released with EvDereferenceObject (ev_object.h). Observers register stream filters
// whose routines are called for each stream registered and unregistered and for each media type
// that becomes active (its first registered stream) or inactive (its last one removed); each type's
// announcements alternate, in the order of its transitions.
//
// Locks. The stream-list push lock is held exclusive to create and remove streams and shared to
// open and enumerate; the filter-list push lock exclusive to (un)register filters and shared while
// filter routines run. Filter routines are never called under the stream-list lock, but they run
// under the filter-list lock and a per-media-type lock, and enumeration routines run under the
// stream-list lock: neither kind may create, register, unregister or shut down streams, nor
// register or unregister filters. The state word and counters change atomically.
//
// Unless a declaration says otherwise, functions run at PASSIVE_LEVEL; the getters and
// MstGetBlockStateStream at any IRQL up to DISPATCH_LEVEL, on a stream the caller holds a
// reference on.
#pragma once

#include <oxkrnl/kernel.h>

#include "ev_object.h"
#include "oxapi.h"

typedef struct _MstStream MstStream;
typedef struct _MstFilter MstFilter;

// Media types and subsystems a stream may have.
#define MST_MEDIA_TYPE_COUNT 2  // 0 and 1
#define MST_SUBSYSTEM_COUNT 4   // 0 to 3

// State word bits (MstGetFlagsStream).
#define MST_STREAM_REGISTERED 0x1UL  // between MstRegisterStream and the stream's removal
#define MST_STREAM_BLOCKED 0x2UL

typedef void MstStreamRoutine(_In_opt_ PVOID Context, _In_ MstStream* Stream);
typedef void MstMediaTypeRoutine(_In_opt_ PVOID Context, ULONG MediaType);
// Returns FALSE to end the enumeration.
typedef BOOLEAN MstEnumStreamsRoutine(_In_ MstStream* Stream, _In_opt_ PVOID Context);

// What a filter registers; any routine may be null.
typedef struct _MstFilterDescriptor {
  ULONG Reserved;  // not used
  ULONG Order;     // higher orders are called first; equal orders in registration order
  MstStreamRoutine* StreamRegistered;
  MstStreamRoutine* StreamUnregistered;
  MstMediaTypeRoutine* MediaTypeActivated;
  MstMediaTypeRoutine* MediaTypeDeactivated;
} MstFilterDescriptor;
static_assert(offsetof(MstFilterDescriptor, Order) == 4);
static_assert(offsetof(MstFilterDescriptor, StreamRegistered) == 8);
static_assert(sizeof(MstFilterDescriptor) == 40);

// Creates and lists a stream of the process. Checks in this order: STATUS_INVALID_PARAMETER_1 (media
// type not 0 or 1), STATUS_INVALID_PARAMETER_2 (subsystem not 0 to 3), STATUS_INVALID_PARAMETER_5
// (no out-argument); then the process lookup's failure (STATUS_NOT_FOUND for pid 0, an unknown or
// an exited process); STATUS_FLT_DELETING_OBJECT while the module stops; STATUS_OBJECT_NAME_COLLISION
// if the pair (subsystem, private stream id) is listed; STATUS_INSUFFICIENT_RESOURCES. The
// description (optional) is copied; if the copy cannot be made, or the string is malformed (odd
// Length, or a Length without a Buffer), the stream has none. The caller owns the reference in
// *Stream. Takes the stream-list lock.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS MstCreateStream(LONG MediaType, LONG Subsystem, ULONG64 PrivateStreamId, ULONG64 ProcessId,
                                _In_opt_ PCUNICODE_STRING DeviceDescription, _Outptr_ MstStream** Stream);
// Marks a listed stream registered and calls the filters: the media type's activated routines first
// if it is the type's first registered stream, then the stream-registered routines. Registering a
// registered stream, or one no longer listed, does nothing. Takes the media type's lock, the
// stream-list lock, then the filter-list lock shared.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API void MstRegisterStream(_In_ MstStream* Stream);
// Removes a listed stream and drops the list's reference; if it was registered, calls the
// stream-unregistered routines and then, if it was the type's last registered stream, the
// deactivated routines. A stream no longer listed (unregistered before, or removed by a shutdown)
// is left alone. The caller's own reference is untouched. Locks as MstRegisterStream.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API void MstUnregisterStream(_In_ MstStream* Stream);
// Removes every listed stream of the subsystem: the deactivated routines of the types that became
// inactive (type 0, then 1), then the stream-unregistered routines of each removed registered
// stream; the list's references are dropped last. Takes both media-type locks, then the locks of
// MstRegisterStream.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API void MstShutdownSubsystem(ULONG Subsystem);

// The listed stream with the unique id, or the pair, referenced for the caller; STATUS_NOT_FOUND.
// Take the stream-list lock shared.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS MstOpenStream(ULONG64 UniqueStreamId, _Outptr_ MstStream** Stream);
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS MstOpenStreamByPrivateStreamId(ULONG Subsystem, ULONG64 PrivateStreamId, _Outptr_ MstStream** Stream);
// Calls Routine for each listed stream in list order, under the stream-list lock shared, until it
// returns FALSE. The stream is valid only during the call unless the routine references it.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API void MstEnumStreams(_In_ MstEnumStreamsRoutine* Routine, _In_opt_ PVOID Context);

// Sets (TRUE) or clears the blocked bit; a change sets the stream's state event. Any IRQL up to
// DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API void MstSetBlockStateStream(_In_ MstStream* Stream, BOOLEAN Block);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API BOOLEAN MstGetBlockStateStream(_In_ MstStream* Stream);
// Waits, without time-out, for the next change of the state word; each change releases one waiter
// (a synchronization event). Returns the wait's status. PASSIVE_LEVEL.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS MstWaitForStateChangeStream(_In_ MstStream* Stream);

// Getters.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG MstGetFlagsStream(_In_ MstStream* Stream);  // the state word
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 MstGetUidStream(_In_ MstStream* Stream);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 MstGetProcessIdStream(_In_ MstStream* Stream);
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API ULONG64 MstGetUniqueProcessIdStream(_In_ MstStream* Stream);  // the process record's UID
// The copied description, or null; lives as long as the caller's reference.
_IRQL_requires_max_(DISPATCH_LEVEL)
OX_API PCUNICODE_STRING MstGetDeviceDescriptionStream(_In_ MstStream* Stream);

// Registers a filter with its routines and context. STATUS_SUCCESS with the filter in *Filter;
// STATUS_FLT_DELETING_OBJECT while the module stops; STATUS_INSUFFICIENT_RESOURCES. Takes the
// filter-list lock exclusive.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS MstRegisterFilter(_In_ const MstFilterDescriptor* Descriptor, _In_opt_ PVOID Context,
                                  _Outptr_ MstFilter** Filter);
// Unregisters and frees a registered filter; STATUS_NOT_FOUND if it is not registered. Its routines
// are not called after the return. Takes the filter-list lock exclusive.
_IRQL_requires_max_(PASSIVE_LEVEL)
OX_API NTSTATUS MstUnregisterFilter(_In_ MstFilter* Filter);
