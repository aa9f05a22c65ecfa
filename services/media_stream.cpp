// Media streams: the stream list, the filter list and the announcements of streams and media types.
//
// Counting. A media type's counter counts its listed streams whose registered bit is set. The bit
// and the counter change together under the stream-list lock: registering counts only a listed
// stream whose bit was clear, a removal uncounts only a set bit, and only the removal that brings
// the counter to 0 announces the deactivation. A type's transitions and their announcements happen
// under that type's own lock, so observers see activations and deactivations alternate in the
// order of the transitions. Lock order: media-type lock (type 0 before type 1), stream-list lock;
// media-type lock, filter-list lock. Filter routines never run under the stream-list lock.
//
// Lifetime. Each stream and each registered filter holds the module's run-down reference; the
// module stop unlists what streams remain (dropping the list's references) and then waits for the
// creators' references and the filters.
#include "mst.h"

#include "frame/globals.h"
#include "frame/modules.h"
#include "pst.h"

#define MST_TAG_STREAM OX_TAG("oxmo")
#define MST_TAG_DESCRIPTION OX_TAG("oxm1")
#define MST_TAG_FILTER OX_TAG("oxmi")

// List flags.
#define MST_LISTED 0x1UL
#define MST_REMOVED_REGISTERED 0x2UL  // a shutdown removed it while registered: announce its end

struct _MstStream {
  EvObjectHeader Header;  // EV_MAGIC_MEDIA_STREAM; two references at creation (list and creator)
  LIST_ENTRY Link;        // in the stream list, under the stream-list lock
  KEVENT StateEvent;      // synchronization event set on every change of State
  volatile LONG State;    // MST_STREAM_* bits, changed by compare-and-exchange
  ULONG ListFlags;        // MST_LISTED and friends, under the stream-list lock
  ULONG Subsystem;
  ULONG MediaType;
  ULONG64 UniqueId;
  ULONG64 ProcessId;
  ULONG64 UniqueProcessId;
  ULONG64 PrivateStreamId;
  PUNICODE_STRING Description;  // one paged block (string and text), or null
};

struct _MstFilter {
  LIST_ENTRY Link;  // in the filter list, under the filter-list lock
  PVOID Context;
  ULONG Order;
  MstStreamRoutine* StreamRegistered;
  MstStreamRoutine* StreamUnregistered;
  MstMediaTypeRoutine* MediaTypeActivated;
  MstMediaTypeRoutine* MediaTypeDeactivated;
};

namespace {

struct MstState {
  volatile LONG Started;   // 1 from start until the stop's wait is over
  volatile LONG Stopping;  // set by the stop under the stream-list lock: no stream is listed after it
  EX_RUNDOWN_REF Rundown;
  LOOKASIDE_LIST_EX StreamLookaside;
  LOOKASIDE_LIST_EX FilterLookaside;
  EX_PUSH_LOCK TypeLock[MST_MEDIA_TYPE_COUNT];  // a type's transitions and their announcements
  EX_PUSH_LOCK StreamLock;
  LIST_ENTRY Streams GUARDED_BY(StreamLock);
  ULONG ActiveStreams[MST_MEDIA_TYPE_COUNT] GUARDED_BY(StreamLock);
  EX_PUSH_LOCK FilterLock;
  LIST_ENTRY Filters GUARDED_BY(FilterLock);  // by descending order
  volatile LONG64 NextUniqueId;
};

MstState gMst;

enum MstAnnouncement { MstStreamRegistered, MstStreamUnregistered, MstTypeActivated, MstTypeDeactivated };

// Calls one routine of every filter in list order, under the filter-list lock shared.
void MstAnnounce(MstAnnouncement Kind, MstStream* Stream, ULONG MediaType) {
  FltAcquirePushLockShared(&gMst.FilterLock);
  for (PLIST_ENTRY link = gMst.Filters.Flink; link != &gMst.Filters; link = link->Flink) {
    MstFilter* filter = CONTAINING_RECORD(link, MstFilter, Link);
    switch (Kind) {
      case MstStreamRegistered:
        if (filter->StreamRegistered != nullptr) filter->StreamRegistered(filter->Context, Stream);
        break;
      case MstStreamUnregistered:
        if (filter->StreamUnregistered != nullptr) filter->StreamUnregistered(filter->Context, Stream);
        break;
      case MstTypeActivated:
        if (filter->MediaTypeActivated != nullptr) filter->MediaTypeActivated(filter->Context, MediaType);
        break;
      case MstTypeDeactivated:
        if (filter->MediaTypeDeactivated != nullptr) filter->MediaTypeDeactivated(filter->Context, MediaType);
        break;
    }
  }
  FltReleasePushLock(&gMst.FilterLock);
}

// new = (old without Clear) with Set; the state event is set if the word changed.
void MstChangeState(MstStream* Stream, ULONG Set, ULONG Clear) {
  LONG old = ReadAcquire(&Stream->State);
  for (;;) {
    LONG wanted = static_cast<LONG>((static_cast<ULONG>(old) & ~Clear) | Set);
    if (wanted == old) return;
    LONG seen = InterlockedCompareExchange(&Stream->State, wanted, old);
    if (seen == old) break;
    old = seen;
  }
  KeSetEvent(&Stream->StateEvent, IO_NO_INCREMENT, FALSE);
}

// Unlists a listed stream; returns TRUE if it was registered, and sets *LastOfType when that removal
// brought its type's counter to 0.
BOOLEAN MstRemoveLocked(MstStream* Stream, BOOLEAN* LastOfType) REQUIRES(gMst.StreamLock) {
  RemoveEntryList(&Stream->Link);
  Stream->ListFlags &= ~MST_LISTED;
  *LastOfType = FALSE;
  if ((static_cast<ULONG>(ReadAcquire(&Stream->State)) & MST_STREAM_REGISTERED) == 0) return FALSE;
  MstChangeState(Stream, 0, MST_STREAM_REGISTERED);
  *LastOfType = --gMst.ActiveStreams[Stream->MediaType] == 0;
  return TRUE;
}

void MstDestroyStream(PVOID Object) {
  auto* stream = static_cast<MstStream*>(Object);
  if (stream->Description != nullptr) ExFreePoolWithTag(stream->Description, MST_TAG_DESCRIPTION);
  ExFreeToLookasideListEx(&gMst.StreamLookaside, stream);
  ExReleaseRundownProtection(&gMst.Rundown);
}

// A copy of the description in one paged block, or null (none given, malformed, or no memory). The
// size is computed in 32 bits so that a 65,534-byte text still has room for its terminator;
// MaximumLength stays within 16 bits.
PUNICODE_STRING MstCopyDescription(PCUNICODE_STRING Source) {
  if (Source == nullptr || (Source->Length & 1) != 0 || (Source->Length != 0 && Source->Buffer == nullptr)) return nullptr;
  ULONG textBytes = static_cast<ULONG>(Source->Length) + sizeof(WCHAR);
  ULONG size = sizeof(UNICODE_STRING) + textBytes;
  auto* copy = static_cast<PUNICODE_STRING>(ExAllocatePoolWithTag(PagedPool, size, MST_TAG_DESCRIPTION));
  if (copy == nullptr) return nullptr;
  copy->Buffer = reinterpret_cast<PWCH>(copy + 1);
  copy->Length = Source->Length;
  copy->MaximumLength = textBytes <= 0xFFFE ? static_cast<USHORT>(textBytes) : Source->Length;
  if (Source->Length != 0) RtlCopyMemory(copy->Buffer, Source->Buffer, Source->Length);
  copy->Buffer[Source->Length / sizeof(WCHAR)] = 0;
  return copy;
}

// Both media types' locks, type 0 first. The analysis sees one capability for the array, so these
// two are outside it; nothing is guarded by the type locks but the order of announcements.
void MstAcquireAllTypeLocks() NO_THREAD_SAFETY_ANALYSIS {
  for (EX_PUSH_LOCK& lock : gMst.TypeLock) FltAcquirePushLockExclusive(&lock);
}
void MstReleaseAllTypeLocks() NO_THREAD_SAFETY_ANALYSIS {
  for (ULONG type = MST_MEDIA_TYPE_COUNT; type-- > 0;) FltReleasePushLock(&gMst.TypeLock[type]);
}

MstStream* MstFindByPairLocked(ULONG Subsystem, ULONG64 PrivateStreamId) REQUIRES_SHARED(gMst.StreamLock) {
  for (PLIST_ENTRY link = gMst.Streams.Flink; link != &gMst.Streams; link = link->Flink) {
    MstStream* stream = CONTAINING_RECORD(link, MstStream, Link);
    if (stream->Subsystem == Subsystem && stream->PrivateStreamId == PrivateStreamId) return stream;
  }
  return nullptr;
}

}  // namespace

OX_API NTSTATUS MstCreateStream(LONG MediaType, LONG Subsystem, ULONG64 PrivateStreamId, ULONG64 ProcessId,
                                PCUNICODE_STRING DeviceDescription, MstStream** Stream) {
  PAGED_CODE();
  if (MediaType < 0 || MediaType >= MST_MEDIA_TYPE_COUNT) return STATUS_INVALID_PARAMETER_1;
  if (Subsystem < 0 || Subsystem >= MST_SUBSYSTEM_COUNT) return STATUS_INVALID_PARAMETER_2;
  if (Stream == nullptr) return STATUS_INVALID_PARAMETER_5;
  PstProcess* process = nullptr;
  NTSTATUS status = PstLookupByPidProcess(ProcessId, &process);
  if (!NT_SUCCESS(status)) return status;
  ULONG64 uniqueProcessId = PstGetUidProcess(process);
  PstDereferenceProcess(process);
  if (!ReadAcquire(&gMst.Started) || !ExAcquireRundownProtection(&gMst.Rundown)) return STATUS_FLT_DELETING_OBJECT;

  MstStream* stream = nullptr;
  FltAcquirePushLockExclusive(&gMst.StreamLock);
  if (ReadAcquire(&gMst.Stopping)) {
    status = STATUS_FLT_DELETING_OBJECT;
    goto unlock;
  }
  if (MstFindByPairLocked(static_cast<ULONG>(Subsystem), PrivateStreamId) != nullptr) {
    status = STATUS_OBJECT_NAME_COLLISION;
    goto unlock;
  }
  stream = static_cast<MstStream*>(ExAllocateFromLookasideListEx(&gMst.StreamLookaside));
  if (stream == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto unlock;
  }
  RtlZeroMemory(stream, sizeof(*stream));
  EvInitializeObjectHeader(&stream->Header, EV_MAGIC_MEDIA_STREAM, MstDestroyStream);
  stream->Header.ReferenceCount = 2;
  KeInitializeEvent(&stream->StateEvent, SynchronizationEvent, FALSE);
  stream->Subsystem = static_cast<ULONG>(Subsystem);
  stream->MediaType = static_cast<ULONG>(MediaType);
  stream->UniqueId = static_cast<ULONG64>(InterlockedIncrement64(&gMst.NextUniqueId));
  stream->ProcessId = ProcessId;
  stream->UniqueProcessId = uniqueProcessId;
  stream->PrivateStreamId = PrivateStreamId;
  stream->Description = MstCopyDescription(DeviceDescription);
  InsertTailList(&gMst.Streams, &stream->Link);
  stream->ListFlags = MST_LISTED;
unlock:
  FltReleasePushLock(&gMst.StreamLock);
  if (!NT_SUCCESS(status)) {
    ExReleaseRundownProtection(&gMst.Rundown);
    return status;
  }
  *Stream = stream;
  return STATUS_SUCCESS;
}

OX_API void MstRegisterStream(MstStream* Stream) {
  PAGED_CODE();
  ULONG type = Stream->MediaType;
  FltAcquirePushLockExclusive(&gMst.TypeLock[type]);
  BOOLEAN registered = FALSE;
  BOOLEAN firstOfType = FALSE;
  FltAcquirePushLockExclusive(&gMst.StreamLock);
  if ((Stream->ListFlags & MST_LISTED) != 0 &&
      (static_cast<ULONG>(ReadAcquire(&Stream->State)) & MST_STREAM_REGISTERED) == 0) {
    MstChangeState(Stream, MST_STREAM_REGISTERED, 0);
    firstOfType = ++gMst.ActiveStreams[type] == 1;
    registered = TRUE;
  }
  FltReleasePushLock(&gMst.StreamLock);
  if (firstOfType) MstAnnounce(MstTypeActivated, nullptr, type);
  if (registered) MstAnnounce(MstStreamRegistered, Stream, type);
  FltReleasePushLock(&gMst.TypeLock[type]);
}

OX_API void MstUnregisterStream(MstStream* Stream) {
  PAGED_CODE();
  ULONG type = Stream->MediaType;
  FltAcquirePushLockExclusive(&gMst.TypeLock[type]);
  BOOLEAN unlisted = FALSE;
  BOOLEAN wasRegistered = FALSE;
  BOOLEAN lastOfType = FALSE;
  FltAcquirePushLockExclusive(&gMst.StreamLock);
  if ((Stream->ListFlags & MST_LISTED) != 0) {
    unlisted = TRUE;
    wasRegistered = MstRemoveLocked(Stream, &lastOfType);
  }
  FltReleasePushLock(&gMst.StreamLock);
  if (wasRegistered) MstAnnounce(MstStreamUnregistered, Stream, type);
  if (lastOfType) MstAnnounce(MstTypeDeactivated, nullptr, type);
  FltReleasePushLock(&gMst.TypeLock[type]);
  if (unlisted) EvDereferenceObject(Stream);
}

OX_API void MstShutdownSubsystem(ULONG Subsystem) {
  PAGED_CODE();
  // Before the module starts (a library that did not load) and after it stops there is no list.
  if (!ReadAcquire(&gMst.Started)) return;
  LIST_ENTRY removed;
  InitializeListHead(&removed);
  BOOLEAN inactive[MST_MEDIA_TYPE_COUNT] = {FALSE, FALSE};
  MstAcquireAllTypeLocks();
  FltAcquirePushLockExclusive(&gMst.StreamLock);
  for (PLIST_ENTRY link = gMst.Streams.Flink; link != &gMst.Streams;) {
    MstStream* stream = CONTAINING_RECORD(link, MstStream, Link);
    link = link->Flink;
    if (stream->Subsystem != Subsystem) continue;
    BOOLEAN lastOfType = FALSE;
    if (MstRemoveLocked(stream, &lastOfType)) stream->ListFlags |= MST_REMOVED_REGISTERED;
    if (lastOfType) inactive[stream->MediaType] = TRUE;
    InsertTailList(&removed, &stream->Link);
  }
  FltReleasePushLock(&gMst.StreamLock);
  for (ULONG type = 0; type < MST_MEDIA_TYPE_COUNT; ++type) {
    if (inactive[type]) MstAnnounce(MstTypeDeactivated, nullptr, type);
  }
  for (PLIST_ENTRY link = removed.Flink; link != &removed; link = link->Flink) {
    MstStream* stream = CONTAINING_RECORD(link, MstStream, Link);
    if ((stream->ListFlags & MST_REMOVED_REGISTERED) != 0) MstAnnounce(MstStreamUnregistered, stream, stream->MediaType);
  }
  MstReleaseAllTypeLocks();
  while (!IsListEmpty(&removed)) {
    MstStream* stream = CONTAINING_RECORD(RemoveHeadList(&removed), MstStream, Link);
    EvDereferenceObject(stream);
  }
}

OX_API NTSTATUS MstOpenStream(ULONG64 UniqueStreamId, MstStream** Stream) {
  PAGED_CODE();
  if (!ReadAcquire(&gMst.Started)) return STATUS_NOT_FOUND;
  NTSTATUS status = STATUS_NOT_FOUND;
  FltAcquirePushLockShared(&gMst.StreamLock);
  for (PLIST_ENTRY link = gMst.Streams.Flink; link != &gMst.Streams; link = link->Flink) {
    MstStream* stream = CONTAINING_RECORD(link, MstStream, Link);
    if (stream->UniqueId != UniqueStreamId) continue;
    EvReferenceObject(stream);  // the list's reference keeps it alive here
    *Stream = stream;
    status = STATUS_SUCCESS;
    break;
  }
  FltReleasePushLock(&gMst.StreamLock);
  return status;
}

OX_API NTSTATUS MstOpenStreamByPrivateStreamId(ULONG Subsystem, ULONG64 PrivateStreamId, MstStream** Stream) {
  PAGED_CODE();
  if (!ReadAcquire(&gMst.Started)) return STATUS_NOT_FOUND;
  FltAcquirePushLockShared(&gMst.StreamLock);
  MstStream* stream = MstFindByPairLocked(Subsystem, PrivateStreamId);
  if (stream != nullptr) {
    EvReferenceObject(stream);
    *Stream = stream;
  }
  FltReleasePushLock(&gMst.StreamLock);
  return stream != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

OX_API void MstEnumStreams(MstEnumStreamsRoutine* Routine, PVOID Context) {
  PAGED_CODE();
  if (!ReadAcquire(&gMst.Started)) return;
  FltAcquirePushLockShared(&gMst.StreamLock);
  for (PLIST_ENTRY link = gMst.Streams.Flink; link != &gMst.Streams; link = link->Flink) {
    if (!Routine(CONTAINING_RECORD(link, MstStream, Link), Context)) break;
  }
  FltReleasePushLock(&gMst.StreamLock);
}

OX_API void MstSetBlockStateStream(MstStream* Stream, BOOLEAN Block) {
  if (Block) {
    MstChangeState(Stream, MST_STREAM_BLOCKED, 0);
  } else {
    MstChangeState(Stream, 0, MST_STREAM_BLOCKED);
  }
}

OX_API BOOLEAN MstGetBlockStateStream(MstStream* Stream) {
  return (static_cast<ULONG>(ReadAcquire(&Stream->State)) & MST_STREAM_BLOCKED) != 0;
}

OX_API NTSTATUS MstWaitForStateChangeStream(MstStream* Stream) {
  return KeWaitForSingleObject(&Stream->StateEvent, UserRequest, UserMode, FALSE, nullptr);
}

OX_API ULONG MstGetFlagsStream(MstStream* Stream) { return static_cast<ULONG>(ReadAcquire(&Stream->State)); }
OX_API ULONG64 MstGetUidStream(MstStream* Stream) { return Stream->UniqueId; }
OX_API ULONG64 MstGetProcessIdStream(MstStream* Stream) { return Stream->ProcessId; }
OX_API ULONG64 MstGetUniqueProcessIdStream(MstStream* Stream) { return Stream->UniqueProcessId; }
OX_API PCUNICODE_STRING MstGetDeviceDescriptionStream(MstStream* Stream) { return Stream->Description; }

OX_API NTSTATUS MstRegisterFilter(const MstFilterDescriptor* Descriptor, PVOID Context, MstFilter** Filter) {
  PAGED_CODE();
  if (!ReadAcquire(&gMst.Started) || ReadAcquire(&gMst.Stopping) || !ExAcquireRundownProtection(&gMst.Rundown)) {
    return STATUS_FLT_DELETING_OBJECT;
  }
  auto* filter = static_cast<MstFilter*>(ExAllocateFromLookasideListEx(&gMst.FilterLookaside));
  if (filter == nullptr) {
    ExReleaseRundownProtection(&gMst.Rundown);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  filter->Context = Context;
  filter->Order = Descriptor->Order;
  filter->StreamRegistered = Descriptor->StreamRegistered;
  filter->StreamUnregistered = Descriptor->StreamUnregistered;
  filter->MediaTypeActivated = Descriptor->MediaTypeActivated;
  filter->MediaTypeDeactivated = Descriptor->MediaTypeDeactivated;
  FltAcquirePushLockExclusive(&gMst.FilterLock);
  PLIST_ENTRY before = &gMst.Filters;
  for (PLIST_ENTRY link = gMst.Filters.Flink; link != &gMst.Filters; link = link->Flink) {
    if (CONTAINING_RECORD(link, MstFilter, Link)->Order < filter->Order) {
      before = link;
      break;
    }
  }
  InsertTailList(before, &filter->Link);  // links it just before `before`
  FltReleasePushLock(&gMst.FilterLock);
  *Filter = filter;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS MstUnregisterFilter(MstFilter* Filter) {
  PAGED_CODE();
  if (!ReadAcquire(&gMst.Started)) return STATUS_NOT_FOUND;
  BOOLEAN found = FALSE;
  FltAcquirePushLockExclusive(&gMst.FilterLock);
  for (PLIST_ENTRY link = gMst.Filters.Flink; link != &gMst.Filters; link = link->Flink) {
    if (CONTAINING_RECORD(link, MstFilter, Link) != Filter) continue;
    RemoveEntryList(link);
    found = TRUE;
    break;
  }
  FltReleasePushLock(&gMst.FilterLock);
  if (!found) return STATUS_NOT_FOUND;
  ExFreeToLookasideListEx(&gMst.FilterLookaside, Filter);
  ExReleaseRundownProtection(&gMst.Rundown);
  return STATUS_SUCCESS;
}

NTSTATUS MstModuleStart() NO_THREAD_SAFETY_ANALYSIS {
  PAGED_CODE();
  if (ReadAcquire(&gMst.Started)) return STATUS_SUCCESS;
  NTSTATUS status = ExInitializeLookasideListEx(&gMst.StreamLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(MstStream), MST_TAG_STREAM, 0);
  if (!NT_SUCCESS(status)) return status;
  status = ExInitializeLookasideListEx(&gMst.FilterLookaside, nullptr, nullptr, PagedPool, 0, sizeof(MstFilter),
                                       MST_TAG_FILTER, 0);
  if (!NT_SUCCESS(status)) {
    ExDeleteLookasideListEx(&gMst.StreamLookaside);
    return status;
  }
  ExInitializeRundownProtection(&gMst.Rundown);
  // One lock class per media type (one initialisation each): type 0's lock is taken before type 1's.
  static_assert(MST_MEDIA_TYPE_COUNT == 2);
  FltInitializePushLock(&gMst.TypeLock[0]);
  FltInitializePushLock(&gMst.TypeLock[1]);
  FltInitializePushLock(&gMst.StreamLock);
  FltInitializePushLock(&gMst.FilterLock);
  InitializeListHead(&gMst.Streams);
  InitializeListHead(&gMst.Filters);
  gMst.ActiveStreams[0] = gMst.ActiveStreams[1] = 0;
  gMst.NextUniqueId = 0;
  WriteRelease(&gMst.Stopping, 0);
  WriteRelease(&gMst.Started, 1);
  return STATUS_SUCCESS;
}

void MstModuleStop() NO_THREAD_SAFETY_ANALYSIS {
  PAGED_CODE();
  if (!ReadAcquire(&gMst.Started)) return;
  // Streams their drivers never unregistered: unlisted silently, the list's references dropped.
  LIST_ENTRY remaining;
  InitializeListHead(&remaining);
  FltAcquirePushLockExclusive(&gMst.StreamLock);
  WriteRelease(&gMst.Stopping, 1);
  while (!IsListEmpty(&gMst.Streams)) {
    MstStream* stream = CONTAINING_RECORD(gMst.Streams.Flink, MstStream, Link);
    BOOLEAN lastOfType;
    MstRemoveLocked(stream, &lastOfType);
    InsertTailList(&remaining, &stream->Link);
  }
  FltReleasePushLock(&gMst.StreamLock);
  while (!IsListEmpty(&remaining)) EvDereferenceObject(CONTAINING_RECORD(RemoveHeadList(&remaining), MstStream, Link));
  ExWaitForRundownProtectionRelease(&gMst.Rundown);
  WriteRelease(&gMst.Started, 0);
  FltDeletePushLock(&gMst.FilterLock);
  FltDeletePushLock(&gMst.StreamLock);
  for (EX_PUSH_LOCK& lock : gMst.TypeLock) FltDeletePushLock(&lock);
  ExDeleteLookasideListEx(&gMst.FilterLookaside);
  ExDeleteLookasideListEx(&gMst.StreamLookaside);
}
