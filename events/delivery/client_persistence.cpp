// Client persistence: the saved definition of a client with its permanent filters under
// ClientData, its saved offline events under OfflineEvents, and their restore at start.
//
// All or nothing. A client's saved form may be several registry changes (its value, a subkey
// of continuation chunks, their removal). Where the kernel offers transactions (found by name,
// Windows 6.0 and later) a save or a deletion runs in one: a save cut off half-way, or failing,
// leaves the previous saved state whole. Without them the changes are ordered so that the
// remaining windows are small: an overflowing save writes its chunks before the value (a cut
// between them leaves the old value with the new chunks), a fitting save writes the value before
// it removes the subkey (a cut leaves a subkey that nothing reads, removed by the next save),
// and a deletion removes the value before the subkey. Offline events are one value: always whole.
//
// Locks: saves and deletions of clients and offline queues are serialised by the persistence
// lock, taken first; EvSaveClient then takes the global client list lock and the client's filter
// lock, both shared, so that neither the list nor the filters change while the record is built
// and written. The restore runs at start on one thread. PASSIVE_LEVEL throughout; every buffer
// is paged.
#include "events/delivery/client_persistence.h"

#include "collections/property_record.h"
#include "ev_filter.h"
#include "events/delivery/client.h"
#include "events/delivery/client_queue.h"
#include "events/filtering/filter.h"
#include "events/filtering/predicate.h"
#include "frame/globals.h"
#include "frame/modules.h"
#include "frame/registry_util.h"
#include "frame/trace.h"

namespace {

// The client record.
#define EV_CLIENT_RECORD_MAGIC 0x5792DBEBUL
#define EV_CLIENT_RECORD_LIMIT 0x100000UL
enum EvClientRecordProperty : ULONG {
  EvClientRecordMagic = 0,
  EvClientRecordIdentity = 1,
  EvClientRecordFlags = 2,
  EvClientRecordPriority = 3,
  EvClientRecordFilter = 5,
  EvClientRecordMaxDepth = 6,
  EvClientRecordTimeout = 7,
  EvClientRecordOfflineFlags = 8,
};

// The offline events record and each event in it.
#define EV_OFFLINE_EVENTS_MAGIC 0x5A8B555BUL
#define EV_OFFLINE_EVENT_MAGIC 0x510904A3UL
enum EvOfflineRecordProperty : ULONG {
  EvOfflineRecordMagic = 0,
  EvOfflineRecordEventsLost = 1,
  EvOfflineRecordEvent = 2,
};
enum EvOfflineEventProperty : ULONG {
  EvOfflineEventMagic = 0,
  EvOfflineEventBlock = 1,
  EvOfflineEventParameters = 2,
  EvOfflineEventMatched = 3,
};

// The fixed block of a saved event, little-endian, as stored.
struct EvOfflineEventFixed {
  ULONG ClientId;
  GUID PermanentId;
  ULONG FilterFlags;
  ULONG Facility;
  ULONG Operation;
  ULONG Suboperation;
  ULONG ThreadId;
  UCHAR OriginData[EV_EVENT_ORIGIN_DATA_SIZE];
  ULONG ProcessId;
  ULONG Phase;
  ULONG ParameterCount;
  ULONG MatchedCount;
  ULONG64 LoadStamp;
  ULONG64 SequenceNumber;
  ULONG64 ProcessUid;
  ULONG64 ThreadUid;
  ULONG64 EventTime;
};
static_assert(sizeof(EvOfflineEventFixed) == 128);
static_assert(offsetof(EvOfflineEventFixed, PermanentId) == 0x04);
static_assert(offsetof(EvOfflineEventFixed, FilterFlags) == 0x14);
static_assert(offsetof(EvOfflineEventFixed, Facility) == 0x18);
static_assert(offsetof(EvOfflineEventFixed, ThreadId) == 0x24);
static_assert(offsetof(EvOfflineEventFixed, OriginData) == 0x28);
static_assert(offsetof(EvOfflineEventFixed, ProcessId) == 0x48);
static_assert(offsetof(EvOfflineEventFixed, ParameterCount) == 0x50);
static_assert(offsetof(EvOfflineEventFixed, MatchedCount) == 0x54);
static_assert(offsetof(EvOfflineEventFixed, LoadStamp) == 0x58);
static_assert(offsetof(EvOfflineEventFixed, EventTime) == 0x78);

// Largest offline events record written: its size is a 32-bit value length.
#define EV_OFFLINE_RECORD_LIMIT 0xFFFFF000ULL

// Transacted registry routines, found at module start; all five or none.
typedef NTSTATUS EvCreateTransactionRoutine(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, GUID*, HANDLE, ULONG, ULONG,
                                            ULONG, PLARGE_INTEGER, PUNICODE_STRING);
typedef NTSTATUS EvCreateKeyTransactedRoutine(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PUNICODE_STRING, ULONG,
                                              HANDLE, PULONG);
typedef NTSTATUS EvOpenKeyTransactedRoutine(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, HANDLE);
typedef NTSTATUS EvEndTransactionRoutine(HANDLE, BOOLEAN);

struct EvTransactionRoutines {
  EvCreateTransactionRoutine* Create;
  EvCreateKeyTransactedRoutine* CreateKey;
  EvOpenKeyTransactedRoutine* OpenKey;
  EvEndTransactionRoutine* Commit;
  EvEndTransactionRoutine* Rollback;
};

EvTransactionRoutines gTransactions;
EX_PUSH_LOCK gPersistenceLock;
volatile LONG gPersistenceStarted;

PVOID EvFindRoutine(PCWSTR Name) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  return MmGetSystemRoutineAddress(&name);
}

// ---------------------------------------------------------------------------------------------
// A registry session: the changes of one save or deletion, in one transaction when the kernel
// has them.

struct EvRegistrySession {
  HANDLE Transaction;  // null without transactions
};

NTSTATUS EvBeginSession(EvRegistrySession* Session) {
  Session->Transaction = nullptr;
  if (gTransactions.Create == nullptr) return STATUS_SUCCESS;
  return gTransactions.Create(&Session->Transaction, TRANSACTION_ALL_ACCESS, nullptr, nullptr, nullptr, 0, 0, 0,
                              nullptr, nullptr);
}

// Commits when Status is a success, else rolls back; returns the first failure.
NTSTATUS EvEndSession(EvRegistrySession* Session, NTSTATUS Status) {
  if (Session->Transaction == nullptr) return Status;
  if (NT_SUCCESS(Status)) {
    Status = gTransactions.Commit(Session->Transaction, TRUE);
  } else {
    gTransactions.Rollback(Session->Transaction, TRUE);
  }
  ZwClose(Session->Transaction);
  Session->Transaction = nullptr;
  return Status;
}

NTSTATUS EvOpenSessionKey(EvRegistrySession* Session, HANDLE Root, PCUNICODE_STRING Path, ACCESS_MASK Access,
                          BOOLEAN Create, PHANDLE Key) {
  if (Session == nullptr || Session->Transaction == nullptr) return OxOpenKeyPath(Root, Path, Access, Create, Key);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(Path), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             Root, nullptr);
  if (!Create) return gTransactions.OpenKey(Key, Access, &attributes, Session->Transaction);
  NTSTATUS status = gTransactions.CreateKey(Key, Access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                            Session->Transaction, nullptr);
  if (status != STATUS_OBJECT_NAME_NOT_FOUND || Root != nullptr) return status;
  // The parents of the library's keys are made outside the transaction: an empty key changes no
  // saved state.
  status = OxCreateParentKey(Path);
  if (!NT_SUCCESS(status)) return status;
  return gTransactions.CreateKey(Key, Access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, Session->Transaction,
                                 nullptr);
}

NTSTATUS EvOpenDataKey(EvRegistrySession* Session, PCWSTR Path, ACCESS_MASK Access, BOOLEAN Create, PHANDLE Key) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, Path);
  return EvOpenSessionKey(Session, nullptr, &path, Access, Create, Key);
}

// Deletes every value of the key (opened with KEY_QUERY_VALUE and KEY_SET_VALUE).
NTSTATUS EvDeleteAllValues(HANDLE Key) {
  for (;;) {
    PKEY_VALUE_FULL_INFORMATION information;
    NTSTATUS status = OxEnumerateValueFull(Key, 0, &information);
    if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    name.Buffer = information->Name;
    name.Length = static_cast<USHORT>(information->NameLength);
    name.MaximumLength = name.Length;
    status = ZwDeleteValueKey(Key, &name);
    ExFreePoolWithTag(information, OX_TAG_FULL_VALUE_INFORMATION);
    if (!NT_SUCCESS(status)) return status;
  }
}

// Removes the continuation subkey Name below the ClientData key, if there is one: its values,
// then the key. A subkey that holds keys of its own (not the library's) keeps them, emptied of
// values: nothing reads it while the record lacks EvClientFiltersContinued.
NTSTATUS EvRemoveContinuation(EvRegistrySession* Session, HANDLE ClientData, PCUNICODE_STRING Name) {
  HANDLE subkey;
  NTSTATUS status =
      EvOpenSessionKey(Session, ClientData, Name, DELETE | KEY_QUERY_VALUE | KEY_SET_VALUE, FALSE, &subkey);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  status = EvDeleteAllValues(subkey);
  if (NT_SUCCESS(status)) {
    status = ZwDeleteKey(subkey);
    if (status == STATUS_CANNOT_DELETE) status = STATUS_SUCCESS;
  }
  ZwClose(subkey);
  return status;
}

// The decimal name of continuation value Index, in Buffer.
void EvChunkName(ULONG Index, WCHAR (&Buffer)[12], PUNICODE_STRING Name) {
  RtlInitEmptyUnicodeString(Name, Buffer, sizeof(Buffer));
  RtlIntegerToUnicodeString(Index, 10, Name);
}


// Reads a value by name as partial information into a buffer of its exact size (paged pool,
// tag "oxfa", freed by the caller with that tag).
NTSTATUS EvQueryValuePartial(HANDLE Key, PUNICODE_STRING Name, PKEY_VALUE_PARTIAL_INFORMATION* Information) {
  *Information = nullptr;
  ULONG length = 0;
  NTSTATUS status = ZwQueryValueKey(Key, Name, KeyValuePartialInformation, nullptr, 0, &length);
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  auto* information =
      static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, length, OX_TAG_FULL_VALUE_INFORMATION));
  if (information == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = ZwQueryValueKey(Key, Name, KeyValuePartialInformation, information, length, &length);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(information, OX_TAG_FULL_VALUE_INFORMATION);
    return status;
  }
  *Information = information;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Saving a client.

// What the record holds besides the filters, read once so that both passes write the same.
struct EvClientHeader {
  GUID Identity;
  ULONG Flags;
  ULONG Priority;
  ULONG MaxDepth;
  LONG64 Timeout;
  ULONG OfflineFlags;
};

NTSTATUS EvWriteClientHeader(const EvClientHeader* Header, EvPropertyWriter* Writer) {
  const ULONG magic = EV_CLIENT_RECORD_MAGIC;
  NTSTATUS status;
  if (!NT_SUCCESS(status = EvAddProperty(Writer, EvClientRecordMagic, &magic, sizeof(magic))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EvClientRecordIdentity, &Header->Identity, sizeof(GUID))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EvClientRecordFlags, &Header->Flags, sizeof(ULONG))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EvClientRecordPriority, &Header->Priority, sizeof(ULONG))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EvClientRecordMaxDepth, &Header->MaxDepth, sizeof(ULONG))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EvClientRecordTimeout, &Header->Timeout, sizeof(LONG64))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EvClientRecordOfflineFlags, &Header->OfflineFlags, sizeof(ULONG)))) {
    return status;
  }
  return STATUS_SUCCESS;
}

BOOLEAN EvIsPermanent(const EvFilter* Filter) {
  return static_cast<BOOLEAN>((EvReadFlagsFilter(Filter) & EvFilterPermanent) != 0);
}

// A filter whose saved form would not restore what it does: a client-collection predicate (a
// restored client has no collections, so the filter could never be rebuilt) or a process list
// (lists are not saved: an inclusive list would come back matching every process).
BOOLEAN EvIsSavableFilter(const EvFilter* Filter) {
  if (Filter->InclusiveProcessList != nullptr || Filter->ExclusiveProcessList != nullptr) return FALSE;
  ULONG offset = 0;
  for (ULONG index = 0; index < Filter->PredicateCount; ++index) {
    const EvPredicate* predicate = EvPredicateAt(Filter->Predicates, offset);
    ULONG type, size;
    RtlCopyMemory(&type, &predicate->Type, sizeof(type));
    RtlCopyMemory(&size, &predicate->Size, sizeof(size));
    if (type == EvPredicateInClientCollection) return FALSE;
    offset += EV_PREDICATE_HEADER_SIZE + size;
  }
  return TRUE;
}

// Builds the filter's record in Scratch (reset first) and appends it to Writer as property 5.
// In measuring mode only the sizes count.
NTSTATUS EvAddFilterProperty(EvFilter* Filter, EvPropertyWriter* Scratch, EvPropertyWriter* Writer) {
  EvResetPropertyWriter(Scratch);
  NTSTATUS status = EvWriteFilterRecord(Filter, Scratch);
  if (!NT_SUCCESS(status)) return status;
  // A measuring writer reads no data; it is handed a valid pointer all the same.
  const VOID* data = EvGetDataPropertyWriter(Scratch);
  if (data == nullptr) data = Filter;
  return EvAddProperty(Writer, EvClientRecordFilter, data, EvGetSizePropertyWriter(Scratch));
}

// The layout of a save, from the measuring pass.
struct EvClientLayout {
  ULONG MainSize;      // bytes of the main record
  ULONG InMain;        // permanent filters in the main record; the rest go to chunks
  BOOLEAN Overflows;
};

// The measuring pass; the filter lock is held.
NTSTATUS EvMeasureClient(EvClient* Client, const EvClientHeader* Header, EvClientLayout* Layout)
    REQUIRES_SHARED(Client->FilterLock) {
  EvPropertyWriter* writer;
  EvPropertyWriter* scratch;
  NTSTATUS status = EvCreatePropertyWriter(0, EV_CLIENT_RECORD_LIMIT, &writer);
  if (!NT_SUCCESS(status)) return status;
  status = EvCreatePropertyWriter(0, 0, &scratch);
  if (!NT_SUCCESS(status)) {
    EvFreePropertyWriter(writer);
    return status;
  }
  RtlZeroMemory(Layout, sizeof(*Layout));
  status = EvWriteClientHeader(Header, writer);
  for (PLIST_ENTRY entry = Client->Filters.Flink; NT_SUCCESS(status) && entry != &Client->Filters; entry = entry->Flink) {
    EvFilter* filter = CONTAINING_RECORD(entry, EvFilter, ClientLink);
    if (!EvIsPermanent(filter)) continue;
    if (!EvIsSavableFilter(filter)) {
      status = STATUS_NOT_SUPPORTED;
      break;
    }
    EvResetPropertyWriter(scratch);
    status = EvWriteFilterRecord(filter, scratch);
    if (!NT_SUCCESS(status)) break;
    // One record that no chunk can hold fails the save, before anything is written.
    if (EvGetSizePropertyWriter(scratch) > EV_CLIENT_RECORD_LIMIT - EV_PROPERTY_HEADER_SIZE) {
      status = STATUS_INVALID_BUFFER_SIZE;
      break;
    }
    if (Layout->Overflows) continue;
    status = EvAddProperty(writer, EvClientRecordFilter, filter, EvGetSizePropertyWriter(scratch));
    if (status == STATUS_BUFFER_TOO_SMALL) {
      Layout->Overflows = TRUE;
      status = STATUS_SUCCESS;
    } else if (NT_SUCCESS(status)) {
      ++Layout->InMain;
    }
  }
  Layout->MainSize = EvGetSizePropertyWriter(writer);
  EvFreePropertyWriter(scratch);
  EvFreePropertyWriter(writer);
  return status;
}

// Writes the chunks of the filters after the first Skip permanent ones into the (emptied)
// subkey; the filter lock is held.
NTSTATUS EvWriteChunks(EvClient* Client, ULONG Skip, HANDLE Subkey, EvPropertyWriter* Scratch)
    REQUIRES_SHARED(Client->FilterLock) {
  EvPropertyWriter* chunk;
  NTSTATUS status = EvCreatePropertyWriter(EV_PROPERTY_WRITER_GROWTH, EV_CLIENT_RECORD_LIMIT, &chunk);
  if (!NT_SUCCESS(status)) return status;
  ULONG seen = 0;
  ULONG index = 0;
  for (PLIST_ENTRY entry = Client->Filters.Flink; NT_SUCCESS(status) && entry != &Client->Filters; entry = entry->Flink) {
    EvFilter* filter = CONTAINING_RECORD(entry, EvFilter, ClientLink);
    if (!EvIsPermanent(filter) || seen++ < Skip) continue;
    status = EvAddFilterProperty(filter, Scratch, chunk);
    if (status != STATUS_BUFFER_TOO_SMALL) continue;
    // The chunk is full: write it and start the next one with this filter, which fits an empty
    // chunk (the measuring pass checked).
    WCHAR buffer[12];
    UNICODE_STRING name;
    EvChunkName(index++, buffer, &name);
    status = ZwSetValueKey(Subkey, &name, 0, REG_BINARY, EvGetDataPropertyWriter(chunk), EvGetSizePropertyWriter(chunk));
    if (!NT_SUCCESS(status)) break;
    EvResetPropertyWriter(chunk);
    status = EvAddProperty(chunk, EvClientRecordFilter, EvGetDataPropertyWriter(Scratch), EvGetSizePropertyWriter(Scratch));
  }
  if (NT_SUCCESS(status) && EvGetSizePropertyWriter(chunk) != 0) {
    WCHAR buffer[12];
    UNICODE_STRING name;
    EvChunkName(index, buffer, &name);
    status = ZwSetValueKey(Subkey, &name, 0, REG_BINARY, EvGetDataPropertyWriter(chunk), EvGetSizePropertyWriter(chunk));
  }
  EvFreePropertyWriter(chunk);
  return status;
}

// The writing pass and the registry changes; the list and filter locks are held.
NTSTATUS EvWriteClient(EvClient* Client, EvClientHeader* Header, const EvClientLayout* Layout)
    REQUIRES_SHARED(Client->FilterLock) {
  // The saved flag word is computed here, never set in the live client: another save running at
  // the same time, or a creator's own 0x10, must not decide what this record says.
  Header->Flags &= ~EvClientFiltersContinued;
  if (Layout->Overflows) Header->Flags |= EvClientFiltersContinued;

  EvPropertyWriter* record;
  EvPropertyWriter* scratch;
  NTSTATUS status = EvCreatePropertyWriter(0, EV_CLIENT_RECORD_LIMIT, &record);
  if (!NT_SUCCESS(status)) return status;
  if (!NT_SUCCESS(status = EvCreatePropertyWriter(EV_PROPERTY_WRITER_GROWTH, 0, &scratch))) goto free_record;
  if (!NT_SUCCESS(status = EvAllocateExactPropertyWriter(record, Layout->MainSize)) ||
      !NT_SUCCESS(status = EvWriteClientHeader(Header, record))) {
    goto free_scratch;
  }
  {
    ULONG written = 0;
    for (PLIST_ENTRY entry = Client->Filters.Flink; entry != &Client->Filters && written < Layout->InMain;
         entry = entry->Flink) {
      EvFilter* filter = CONTAINING_RECORD(entry, EvFilter, ClientLink);
      if (!EvIsPermanent(filter)) continue;
      if (!NT_SUCCESS(status = EvAddFilterProperty(filter, scratch, record))) goto free_scratch;
      ++written;
    }
  }

  {
    UNICODE_STRING name;
    if (!NT_SUCCESS(status = RtlStringFromGUID(Header->Identity, &name))) goto free_scratch;
    EvRegistrySession session;
    status = EvBeginSession(&session);
    if (NT_SUCCESS(status)) {
      HANDLE clientData;
      status = EvOpenDataKey(&session, OX_CLIENT_DATA_KEY_PATH, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, TRUE, &clientData);
      if (NT_SUCCESS(status)) {
        if (Layout->Overflows) {
          // Chunks first, so that without a transaction the value never names chunks not yet
          // written. Earlier chunks go, so that fewer chunks leave none stale behind.
          HANDLE subkey;
          status = EvOpenSessionKey(&session, clientData, &name, KEY_QUERY_VALUE | KEY_SET_VALUE, TRUE, &subkey);
          if (NT_SUCCESS(status)) {
            status = EvDeleteAllValues(subkey);
            if (NT_SUCCESS(status)) status = EvWriteChunks(Client, Layout->InMain, subkey, scratch);
            ZwClose(subkey);
          }
          if (NT_SUCCESS(status)) {
            status = ZwSetValueKey(clientData, &name, 0, REG_BINARY, EvGetDataPropertyWriter(record),
                                   EvGetSizePropertyWriter(record));
          }
        } else {
          status = ZwSetValueKey(clientData, &name, 0, REG_BINARY, EvGetDataPropertyWriter(record),
                                 EvGetSizePropertyWriter(record));
          if (NT_SUCCESS(status)) status = EvRemoveContinuation(&session, clientData, &name);
        }
        ZwClose(clientData);
      }
      status = EvEndSession(&session, status);
    }
    RtlFreeUnicodeString(&name);
  }

free_scratch:
  EvFreePropertyWriter(scratch);
free_record:
  EvFreePropertyWriter(record);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Restoring clients.

// Restores the filters of every property 5 of the record in Reader, in order; the first failure
// ends it.
NTSTATUS EvRestoreFilters(EvClient* Client, const EvPropertyReader* Reader) {
  ULONG cursor = 0;
  for (;;) {
    const UCHAR* data;
    ULONG length;
    NTSTATUS status = EvFindProperty(Reader, EvClientRecordFilter, &data, &length, &cursor);
    if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    EvFilter* filter;
    ULONG savedFlags;
    if (!NT_SUCCESS(status = EvReadFilterRecord(Client, data, length, &filter, &savedFlags))) return status;
    status = EvRegisterFilterClient(Client, filter);
    // A filter of a client saved while suspended carries 0x200 instead of 0x1: both mean enabled.
    if (NT_SUCCESS(status) && (savedFlags & (EvFilterEnabled | EvFilterEnableOnResume)) != 0) {
      EvEnableFilterClient(Client, filter);
    }
    EvDereferenceObject(filter);
    if (!NT_SUCCESS(status)) return status;
  }
}

// The chunks "0", "1", ... of the continuation subkey, in order, until the first missing one.
// A chunk that cannot be read or restored fails the client as the main record does: a client
// with part of its filters would be saved so by the next save.
NTSTATUS EvRestoreContinuation(EvClient* Client, HANDLE ClientData, PCUNICODE_STRING Name, EvPropertyReader* Reader) {
  HANDLE subkey;
  NTSTATUS status = OxOpenKeyPath(ClientData, Name, KEY_QUERY_VALUE, FALSE, &subkey);
  if (!NT_SUCCESS(status)) return status;
  for (ULONG index = 0; NT_SUCCESS(status); ++index) {
    WCHAR buffer[12];
    UNICODE_STRING chunkName;
    EvChunkName(index, buffer, &chunkName);
    PKEY_VALUE_PARTIAL_INFORMATION information;
    status = EvQueryValuePartial(subkey, &chunkName, &information);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
      status = index == 0 ? STATUS_DATA_ERROR : STATUS_SUCCESS;
      break;
    }
    if (!NT_SUCCESS(status)) break;
    EvAttachPropertyReader(Reader, information->Data, information->DataLength);
    status = EvRestoreFilters(Client, Reader);
    ExFreePoolWithTag(information, OX_TAG_FULL_VALUE_INFORMATION);
  }
  ZwClose(subkey);
  return status;
}

// The byte size of Count parameter entries that must fill Length bytes of Data exactly, each
// entry (12 + its size) inside what is left. FALSE when they do not.
BOOLEAN EvParametersFillExactly(const UCHAR* Data, ULONG Length, ULONG Count) {
  ULONG64 offset = 0;
  for (ULONG index = 0; index < Count; ++index) {
    if (Length - offset < EV_EVENT_PARAM_HEADER_SIZE) return FALSE;
    ULONG size;
    RtlCopyMemory(&size, Data + offset, sizeof(size));
    ULONG64 entry = EV_EVENT_PARAM_HEADER_SIZE + static_cast<ULONG64>(size);
    if (entry > Length - offset) return FALSE;
    offset += entry;
  }
  return static_cast<BOOLEAN>(offset == Length);
}

// Rebuilds one saved event as a queued indication; null when the entry is damaged or, with
// *NoMemory set, when memory runs out.
EvQueuedFilterIndicationRef* EvRebuildOfflineEvent(const UCHAR* Data, ULONG Length, EvPropertyReader* Reader,
                                                   PBOOLEAN NoMemory) {
  *NoMemory = FALSE;
  EvAttachPropertyReader(Reader, Data, Length);
  const ULONG magic = EV_OFFLINE_EVENT_MAGIC;
  EvOfflineEventFixed fixed;
  if (!NT_SUCCESS(EvCheckExactProperty(Reader, EvOfflineEventMagic, &magic, sizeof(magic))) ||
      !NT_SUCCESS(EvReadExactProperty(Reader, EvOfflineEventBlock, &fixed, sizeof(fixed)))) {
    return nullptr;
  }
  const UCHAR* parameters = nullptr;
  ULONG parametersLength = 0;
  const UCHAR* matched = nullptr;
  ULONG matchedLength = 0;
  if (fixed.ParameterCount != 0 &&
      (!NT_SUCCESS(EvFindProperty(Reader, EvOfflineEventParameters, &parameters, &parametersLength, nullptr)) ||
       !EvParametersFillExactly(parameters, parametersLength, fixed.ParameterCount))) {
    return nullptr;
  }
  if (fixed.MatchedCount != 0 &&
      (!NT_SUCCESS(EvFindProperty(Reader, EvOfflineEventMatched, &matched, &matchedLength, nullptr)) ||
       !EvParametersFillExactly(matched, matchedLength, fixed.MatchedCount))) {
    return nullptr;
  }
  if (parametersLength > 0xFFFFFFFFUL - EV_EVENT_PARAMS_HEADER_SIZE) return nullptr;

  // The event block is put together here and copied into the queued indication.
  ULONG eventSize = EV_EVENT_PARAMS_HEADER_SIZE + parametersLength;
  auto* event = static_cast<EvEventParams*>(ExAllocatePoolWithTag(PagedPool, eventSize, EV_TAG_QUEUED_INDICATION));
  if (event == nullptr) {
    *NoMemory = TRUE;
    return nullptr;
  }
  RtlZeroMemory(event, EV_EVENT_PARAMS_HEADER_SIZE);
  event->Facility = fixed.Facility;
  event->Operation = fixed.Operation;
  event->Suboperation = fixed.Suboperation;
  event->ThreadId = fixed.ThreadId;
  RtlCopyMemory(event->OriginData, fixed.OriginData, sizeof(event->OriginData));
  event->ProcessId = fixed.ProcessId;
  event->Phase = fixed.Phase;
  event->ParameterCount = fixed.ParameterCount;
  if (parametersLength != 0) RtlCopyMemory(reinterpret_cast<PUCHAR>(event) + EV_EVENT_PARAMS_HEADER_SIZE, parameters, parametersLength);

  EvFilterIndication indication;
  RtlZeroMemory(&indication, sizeof(indication));
  InitializeListHead(&indication.Link);
  indication.ClientId = fixed.ClientId;
  indication.PermanentId = fixed.PermanentId;
  indication.FilterFlags = fixed.FilterFlags;
  indication.MatchedParameterCount = fixed.MatchedCount;
  indication.MatchedParameters = reinterpret_cast<EvEventParam*>(const_cast<UCHAR*>(matched));
  EvExtendedInfo extended;
  RtlZeroMemory(&extended, sizeof(extended));
  extended.LoadStamp = fixed.LoadStamp;
  extended.SequenceNumber = fixed.SequenceNumber;
  extended.ProcessUid = fixed.ProcessUid;
  extended.ThreadUid = fixed.ThreadUid;
  extended.EventTime = fixed.EventTime;
  EvQueuedFilterIndicationRef* ref = EvAllocateQueuedFilterIndicationRef(event, &extended, &indication);
  ExFreePoolWithTag(event, EV_TAG_QUEUED_INDICATION);
  if (ref == nullptr) *NoMemory = TRUE;
  return ref;
}

// Loads the client's saved offline events into its queue. A damaged record loads nothing; a
// damaged event is skipped. The value stays in the registry. The restore that calls it has no
// caller to tell: events not loaded for lack of memory leave an error trace record with their
// number (0: the whole record) and the status.
void EvLoadOfflineEvents(EvClientQueue* Queue) {
  UNICODE_STRING name;
  if (!NT_SUCCESS(RtlStringFromGUID(Queue->Identity, &name))) {
    OX_TRACE2(OxMsgOfflineEventsNotLoaded, 0, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));
    return;
  }
  HANDLE key;
  PKEY_VALUE_PARTIAL_INFORMATION information = nullptr;
  if (NT_SUCCESS(EvOpenDataKey(nullptr, OX_OFFLINE_EVENTS_KEY_PATH, KEY_QUERY_VALUE, FALSE, &key))) {
    if (EvQueryValuePartial(key, &name, &information) == STATUS_INSUFFICIENT_RESOURCES) {
      OX_TRACE2(OxMsgOfflineEventsNotLoaded, 0, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));
    }
    ZwClose(key);
  }
  RtlFreeUnicodeString(&name);
  if (information == nullptr) return;
  ULONG notLoaded = 0;

  EvPropertyReader* record = nullptr;
  EvPropertyReader* entry = nullptr;
  const ULONG magic = EV_OFFLINE_EVENTS_MAGIC;
  ULONG eventsLost;
  LIST_ENTRY events;
  InitializeListHead(&events);
  if (!NT_SUCCESS(EvCreatePropertyReader(&record)) || !NT_SUCCESS(EvCreatePropertyReader(&entry))) {
    OX_TRACE2(OxMsgOfflineEventsNotLoaded, 0, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));
    goto free_readers;
  }
  EvAttachPropertyReader(record, information->Data, information->DataLength);
  if (!NT_SUCCESS(EvCheckExactProperty(record, EvOfflineRecordMagic, &magic, sizeof(magic))) ||
      !NT_SUCCESS(EvReadExactProperty(record, EvOfflineRecordEventsLost, &eventsLost, sizeof(eventsLost)))) {
    goto free_readers;
  }
  {
    ULONG cursor = 0;
    const UCHAR* data;
    ULONG length;
    while (NT_SUCCESS(EvFindProperty(record, EvOfflineRecordEvent, &data, &length, &cursor))) {
      BOOLEAN noMemory;
      EvQueuedFilterIndicationRef* ref = EvRebuildOfflineEvent(data, length, entry, &noMemory);
      if (ref != nullptr) InsertTailList(&events, &ref->Link);
      if (noMemory) ++notLoaded;
    }
  }
  EvLoadClientQueue(Queue, &events, eventsLost);
  if (notLoaded != 0) OX_TRACE2(OxMsgOfflineEventsNotLoaded, notLoaded, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES));

free_readers:
  EvFreePropertyReader(entry);
  EvFreePropertyReader(record);
  ExFreePoolWithTag(information, OX_TAG_FULL_VALUE_INFORMATION);
}

// Restores one client from its record. Nothing restored leaves nothing behind.
NTSTATUS EvRestoreClient(HANDLE ClientData, const KEY_VALUE_FULL_INFORMATION* Information, EvPropertyReader* Reader) {
  EvAttachPropertyReader(Reader, reinterpret_cast<const UCHAR*>(Information) + Information->DataOffset,
                         Information->DataLength);
  const ULONG magic = EV_CLIENT_RECORD_MAGIC;
  EvClientHeader header;
  NTSTATUS status;
  if (!NT_SUCCESS(status = EvCheckExactProperty(Reader, EvClientRecordMagic, &magic, sizeof(magic))) ||
      !NT_SUCCESS(status = EvReadExactProperty(Reader, EvClientRecordIdentity, &header.Identity, sizeof(GUID))) ||
      !NT_SUCCESS(status = EvReadExactProperty(Reader, EvClientRecordFlags, &header.Flags, sizeof(ULONG))) ||
      !NT_SUCCESS(status = EvReadExactProperty(Reader, EvClientRecordPriority, &header.Priority, sizeof(ULONG))) ||
      !NT_SUCCESS(status = EvReadExactProperty(Reader, EvClientRecordMaxDepth, &header.MaxDepth, sizeof(ULONG))) ||
      !NT_SUCCESS(status = EvReadExactProperty(Reader, EvClientRecordTimeout, &header.Timeout, sizeof(LONG64))) ||
      !NT_SUCCESS(status = EvReadExactProperty(Reader, EvClientRecordOfflineFlags, &header.OfflineFlags, sizeof(ULONG)))) {
    return status;
  }
  // Saved, found and deleted by its name: a record under another name is not its own.
  if (!OxValueNameIsGuid(Information, &header.Identity)) return STATUS_INVALID_PARAMETER;
  BOOLEAN continued = static_cast<BOOLEAN>((header.Flags & EvClientFiltersContinued) != 0);
  if ((header.Flags & EvClientHasPermanentFilters) == 0) return STATUS_UNSUCCESSFUL;
  // The time-out setter refuses a negative one; a depth of 0 is what a client that never set it has.
  if (header.Timeout < 0) return STATUS_INVALID_PARAMETER;
  // EvClientHasPermanentFilters is the registrations' to set again.
  ULONG flags = header.Flags & ~(EvClientRegistered | EvClientAttached | EvClientHasPermanentFilters |
                                 EvClientFiltersContinued);

  EvClient* client;
  if (!NT_SUCCESS(status = EvCreateExClient(flags, header.Priority, &client))) return status;
  EvClientQueue* queue = EvGetQueueClient(client);
  ULONG mode = (header.OfflineFlags & EvOfflineRestoreToOff) != 0 ? EvOfflineModeOff : EvOfflineModeQueueing;
  InterlockedExchange(&queue->MaximumDepth, static_cast<LONG>(header.MaxDepth));
  InterlockedExchange(&queue->OfflineFlags, static_cast<LONG>(header.OfflineFlags));
  InterlockedExchange64(&queue->OfflineTimeout, header.Timeout);
  InterlockedExchange(&queue->OfflineMode, static_cast<LONG>(mode));

  status = EvRegisterExClient(client, &header.Identity);
  if (!NT_SUCCESS(status)) {
    EvDereferenceObject(client);
    return status;
  }
  status = EvRestoreFilters(client, Reader);
  if (NT_SUCCESS(status) && continued) {
    UNICODE_STRING name;
    name.Buffer = const_cast<PWCH>(Information->Name);
    name.Length = static_cast<USHORT>(Information->NameLength);
    name.MaximumLength = name.Length;
    status = EvRestoreContinuation(client, ClientData, &name, Reader);
  }
  // A client left without permanent filters selects nothing and would not be restored again.
  if (NT_SUCCESS(status) && (EvGetFlagsClient(client) & EvClientHasPermanentFilters) == 0) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    if ((header.OfflineFlags & EvOfflinePersistent) != 0) EvLoadOfflineEvents(queue);
    if (mode == EvOfflineModeQueueing && header.Timeout != 0) EvArmOfflineTimerClientQueue(queue);
  } else {
    EvUnregisterClient(client);
  }
  EvDereferenceObject(client);
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module seam: the client module starts and stops this room.

void EvClientPersistenceStart() {
  PAGED_CODE();
  FltInitializePushLock(&gPersistenceLock);
  EvTransactionRoutines routines;
  routines.Create = reinterpret_cast<EvCreateTransactionRoutine*>(EvFindRoutine(OX_W("ZwCreateTransaction")));
  routines.CreateKey = reinterpret_cast<EvCreateKeyTransactedRoutine*>(EvFindRoutine(OX_W("ZwCreateKeyTransacted")));
  routines.OpenKey = reinterpret_cast<EvOpenKeyTransactedRoutine*>(EvFindRoutine(OX_W("ZwOpenKeyTransacted")));
  routines.Commit = reinterpret_cast<EvEndTransactionRoutine*>(EvFindRoutine(OX_W("ZwCommitTransaction")));
  routines.Rollback = reinterpret_cast<EvEndTransactionRoutine*>(EvFindRoutine(OX_W("ZwRollbackTransaction")));
  if (routines.Create == nullptr || routines.CreateKey == nullptr || routines.OpenKey == nullptr ||
      routines.Commit == nullptr || routines.Rollback == nullptr) {
    RtlZeroMemory(&routines, sizeof(routines));
  }
  gTransactions = routines;
  WriteRelease(&gPersistenceStarted, 1);
}

void EvClientPersistenceStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gPersistenceStarted, 0) == 0) return;
  FltDeletePushLock(&gPersistenceLock);
  RtlZeroMemory(&gTransactions, sizeof(gTransactions));
}

BOOLEAN EvClientSavesAreTransacted() { return static_cast<BOOLEAN>(gTransactions.Create != nullptr); }

OX_API NTSTATUS EvSaveClient(EvClient* Client) {
  PAGED_CODE();
  if (ReadAcquire(&gPersistenceStarted) == 0) return STATUS_INVALID_DEVICE_STATE;
  FltAcquirePushLockExclusive(&gPersistenceLock);
  EvAcquireClientListShared();
  FltAcquirePushLockShared(&Client->FilterLock);
  EvClientHeader header;
  header.Identity = Client->Identity;
  header.Flags = EvGetFlagsClient(Client);
  header.Priority = EvGetPriorityClient(Client);
  header.MaxDepth = EvGetMaxQueueDepthClient(Client);
  header.Timeout = EvGetOfflineQueueTimeoutClient(Client);
  header.OfflineFlags = EvGetOfflineLogFlagsClient(Client);
  EvClientLayout layout;
  NTSTATUS status = EvMeasureClient(Client, &header, &layout);
  if (NT_SUCCESS(status)) status = EvWriteClient(Client, &header, &layout);
  FltReleasePushLock(&Client->FilterLock);
  EvReleaseClientList();
  FltReleasePushLock(&gPersistenceLock);
  return status;
}

OX_API NTSTATUS EvSaveAllClients(void) {
  PAGED_CODE();
  EvClient** clients;
  ULONG count;
  NTSTATUS status = EvSnapshotClients(&clients, &count);
  if (!NT_SUCCESS(status)) return status;
  for (ULONG index = 0; index < count && NT_SUCCESS(status); ++index) status = EvSaveClient(clients[index]);
  EvReleaseClientSnapshot(clients, count);
  return status;
}

OX_API NTSTATUS EvDeleteClient(EvClient* Client) {
  PAGED_CODE();
  if (ReadAcquire(&gPersistenceStarted) == 0) return STATUS_INVALID_DEVICE_STATE;
  // The identity is decided under the global client lock.
  EvAcquireClientListShared();
  GUID identity = Client->Identity;
  EvReleaseClientList();
  UNICODE_STRING name;
  NTSTATUS status = RtlStringFromGUID(identity, &name);
  if (!NT_SUCCESS(status)) return status;
  FltAcquirePushLockExclusive(&gPersistenceLock);
  EvRegistrySession session;
  status = EvBeginSession(&session);
  if (NT_SUCCESS(status)) {
    HANDLE clientData;
    status = EvOpenDataKey(&session, OX_CLIENT_DATA_KEY_PATH, KEY_SET_VALUE, FALSE, &clientData);
    if (NT_SUCCESS(status)) {
      // The value first: without a transaction a cut leaves only a subkey that nothing reads.
      status = ZwDeleteValueKey(clientData, &name);
      if (NT_SUCCESS(status)) EvRemoveContinuation(&session, clientData, &name);
      ZwClose(clientData);
    }
    if (NT_SUCCESS(status)) {
      HANDLE offline;
      if (NT_SUCCESS(EvOpenDataKey(&session, OX_OFFLINE_EVENTS_KEY_PATH, KEY_SET_VALUE, FALSE, &offline))) {
        ZwDeleteValueKey(offline, &name);
        ZwClose(offline);
      }
    }
    status = EvEndSession(&session, status);
  }
  FltReleasePushLock(&gPersistenceLock);
  RtlFreeUnicodeString(&name);
  return status;
}

NTSTATUS EvLoadPersistentClients() {
  PAGED_CODE();
  if (!EvIsClientModuleRunning() || ReadAcquire(&gPersistenceStarted) == 0) return STATUS_INVALID_DEVICE_STATE;
  HANDLE key;
  NTSTATUS status = EvOpenDataKey(nullptr, OX_CLIENT_DATA_KEY_PATH, KEY_QUERY_VALUE, FALSE, &key);
  if (!NT_SUCCESS(status)) return status;
  EvPropertyReader* reader;
  status = EvCreatePropertyReader(&reader);
  NTSTATUS skipped = STATUS_SUCCESS;
  if (NT_SUCCESS(status)) {
    for (ULONG index = 0;; ++index) {
      PKEY_VALUE_FULL_INFORMATION information;
      NTSTATUS read = OxEnumerateValueFull(key, index, &information);
      if (read == STATUS_NO_MORE_ENTRIES) break;
      // A value that cannot be read for want of memory is skipped, as is a damaged record; the
      // walk goes on and returns the lack of memory at its end. Other failures end the walk.
      if (read == STATUS_INSUFFICIENT_RESOURCES) {
        skipped = read;
        continue;
      }
      if (!NT_SUCCESS(read)) {
        status = read;
        break;
      }
      if (information->NameLength != 0 && information->DataLength != 0 &&
          EvRestoreClient(key, information, reader) == STATUS_INSUFFICIENT_RESOURCES) {
        skipped = STATUS_INSUFFICIENT_RESOURCES;
      }
      ExFreePoolWithTag(information, OX_TAG_FULL_VALUE_INFORMATION);
    }
    if (NT_SUCCESS(status)) status = skipped;
    EvFreePropertyReader(reader);
  }
  ZwClose(key);
  return status;
}

NTSTATUS EvSaveOfflineQueueClient(EvClient* Client) {
  PAGED_CODE();
  if (ReadAcquire(&gPersistenceStarted) == 0) return STATUS_INVALID_DEVICE_STATE;
  if ((EvGetOfflineLogFlagsClient(Client) & EvOfflinePersistent) == 0) return STATUS_SUCCESS;
  EvClientQueue* queue = EvGetQueueClient(Client);
  LIST_ENTRY snapshot;
  ULONG eventsLost;
  NTSTATUS status = EvSnapshotClientQueue(queue, &snapshot, &eventsLost);
  // An empty queue is written too: an empty record, keeping the count of lost events, so that
  // events collected since the last save are not loaded again.
  if (status == STATUS_NO_MORE_ENTRIES) status = STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;

  // Exact size, in 64 bits: every event's properties and its entry in the record.
  ULONG64 size = 2 * (EV_PROPERTY_HEADER_SIZE + sizeof(ULONG));
  ULONG64 largest = 0;
  for (PLIST_ENTRY entry = snapshot.Flink; entry != &snapshot; entry = entry->Flink) {
    EvQueuedFilterIndication* queued = CONTAINING_RECORD(entry, EvQueuedFilterIndicationRef, Link)->Indication;
    const EvEventParams* event = EvGetEventQueuedFilterIndication(queued);
    const EvFilterIndication* indication = EvGetFilterIndicationQueuedFilterIndication(queued);
    ULONG64 eventSize = (EV_PROPERTY_HEADER_SIZE + sizeof(ULONG)) + (EV_PROPERTY_HEADER_SIZE + sizeof(EvOfflineEventFixed));
    if (event->ParameterCount != 0) {
      eventSize += EV_PROPERTY_HEADER_SIZE + EvCalcEventParamsSize(event->ParameterCount, EvGetFirstEventParam(event));
    }
    if (indication->MatchedParameterCount != 0 && indication->MatchedParameters != nullptr) {
      eventSize += EV_PROPERTY_HEADER_SIZE +
                   EvCalcEventParamsSize(indication->MatchedParameterCount, indication->MatchedParameters);
    }
    if (eventSize > largest) largest = eventSize;
    size += EV_PROPERTY_HEADER_SIZE + eventSize;
  }
  EvPropertyWriter* record = nullptr;
  EvPropertyWriter* scratch = nullptr;
  const ULONG recordMagic = EV_OFFLINE_EVENTS_MAGIC;
  const ULONG eventMagic = EV_OFFLINE_EVENT_MAGIC;
  if (size > EV_OFFLINE_RECORD_LIMIT) {
    status = STATUS_INVALID_BUFFER_SIZE;
    goto release_snapshot;
  }
  if (!NT_SUCCESS(status = EvCreatePropertyWriter(0, 0, &record)) ||
      !NT_SUCCESS(status = EvAllocateExactPropertyWriter(record, static_cast<ULONG>(size))) ||
      (largest != 0 && !NT_SUCCESS(status = EvCreatePropertyWriter(static_cast<ULONG>(largest), 0, &scratch))) ||
      !NT_SUCCESS(status = EvAddProperty(record, EvOfflineRecordMagic, &recordMagic, sizeof(recordMagic))) ||
      !NT_SUCCESS(status = EvAddProperty(record, EvOfflineRecordEventsLost, &eventsLost, sizeof(eventsLost)))) {
    goto release_snapshot;
  }
  for (PLIST_ENTRY entry = snapshot.Flink; entry != &snapshot; entry = entry->Flink) {
    EvQueuedFilterIndication* queued = CONTAINING_RECORD(entry, EvQueuedFilterIndicationRef, Link)->Indication;
    const EvEventParams* event = EvGetEventQueuedFilterIndication(queued);
    const EvFilterIndication* indication = EvGetFilterIndicationQueuedFilterIndication(queued);
    const EvExtendedInfo* extended = EvGetExtendedInfoQueuedFilterIndication(queued);
    EvOfflineEventFixed fixed;
    RtlZeroMemory(&fixed, sizeof(fixed));
    fixed.ClientId = indication->ClientId;
    fixed.PermanentId = indication->PermanentId;
    fixed.FilterFlags = indication->FilterFlags;
    fixed.Facility = event->Facility;
    fixed.Operation = event->Operation;
    fixed.Suboperation = event->Suboperation;
    fixed.ThreadId = event->ThreadId;
    RtlCopyMemory(fixed.OriginData, event->OriginData, sizeof(fixed.OriginData));
    fixed.ProcessId = event->ProcessId;
    fixed.Phase = event->Phase;
    fixed.ParameterCount = event->ParameterCount;
    fixed.MatchedCount = indication->MatchedParameters != nullptr ? indication->MatchedParameterCount : 0;
    fixed.LoadStamp = extended->LoadStamp;
    fixed.SequenceNumber = extended->SequenceNumber;
    fixed.ProcessUid = extended->ProcessUid;
    fixed.ThreadUid = extended->ThreadUid;
    fixed.EventTime = extended->EventTime;
    EvResetPropertyWriter(scratch);
    if (!NT_SUCCESS(status = EvAddProperty(scratch, EvOfflineEventMagic, &eventMagic, sizeof(eventMagic))) ||
        !NT_SUCCESS(status = EvAddProperty(scratch, EvOfflineEventBlock, &fixed, sizeof(fixed)))) {
      goto release_snapshot;
    }
    if (fixed.ParameterCount != 0) {
      status = EvAddProperty(scratch, EvOfflineEventParameters, EvGetFirstEventParam(event),
                             EvCalcEventParamsSize(fixed.ParameterCount, EvGetFirstEventParam(event)));
      if (!NT_SUCCESS(status)) goto release_snapshot;
    }
    if (fixed.MatchedCount != 0) {
      status = EvAddProperty(scratch, EvOfflineEventMatched, indication->MatchedParameters,
                             EvCalcEventParamsSize(fixed.MatchedCount, indication->MatchedParameters));
      if (!NT_SUCCESS(status)) goto release_snapshot;
    }
    status = EvAddProperty(record, EvOfflineRecordEvent, EvGetDataPropertyWriter(scratch), EvGetSizePropertyWriter(scratch));
    if (!NT_SUCCESS(status)) goto release_snapshot;
  }

  {
    UNICODE_STRING name;
    if (!NT_SUCCESS(status = RtlStringFromGUID(queue->Identity, &name))) goto release_snapshot;
    FltAcquirePushLockExclusive(&gPersistenceLock);
    HANDLE key;
    status = EvOpenDataKey(nullptr, OX_OFFLINE_EVENTS_KEY_PATH, KEY_SET_VALUE, TRUE, &key);
    if (NT_SUCCESS(status)) {
      status = ZwSetValueKey(key, &name, 0, REG_BINARY, EvGetDataPropertyWriter(record), EvGetSizePropertyWriter(record));
      ZwClose(key);
    }
    FltReleasePushLock(&gPersistenceLock);
    RtlFreeUnicodeString(&name);
  }

release_snapshot:
  EvFreePropertyWriter(scratch);
  EvFreePropertyWriter(record);
  EvClearQueuedFilterIndicationSet(&snapshot);
  return status;
}
