// Filters: creation, cloning, attachments, accessors, destruction and the saved form.
#include "events/filtering/filter.h"

#include "ev_client.h"
#include "ev_collection.h"
#include "events/delivery/client.h"
#include "events/filtering/filter_credit.h"
#include "events/filtering/filter_passage.h"
#include "events/filtering/predicate.h"
#include "frame/globals.h"
#include "frame/modules.h"

namespace {

LOOKASIDE_LIST_EX gFilterLookaside;
volatile LONG gFilterModuleStarted;

POOL_TYPE EvPartsPoolType(const EvFilter* Filter) {
  return (EvReadFlagsFilter(Filter) & EvFilterDispatchLevel) != 0 ? gNonPagedPoolType : PagedPool;
}

// Frees a predicate array with its slots, dropping the slots' collections.
void EvFreePredicateParts(PUCHAR Predicates, EvCollection** Slots, ULONG Count) {
  if (Slots != nullptr) {
    for (ULONG index = 0; index < Count; ++index) {
      if (Slots[index] != nullptr) EvDereferenceObject(Slots[index]);
    }
    ExFreePoolWithTag(Slots, EV_TAG_FILTER_PARTS);
  }
  if (Predicates != nullptr) ExFreePoolWithTag(Predicates, EV_TAG_FILTER_PARTS);
}

void EvDetachPredicates(EvFilter* Filter) {
  EvFreePredicateParts(Filter->Predicates, Filter->CollectionSlots, Filter->PredicateCount);
  Filter->Predicates = nullptr;
  Filter->CollectionSlots = nullptr;
  Filter->PredicateCount = 0;
  Filter->PredicateSize = 0;
  EvClearFlagsFilter(Filter, EvFilterReportsValues | EvFilterHasCollections);
}

void EvDropReference(EvCollection** Slot) {
  if (*Slot != nullptr) EvDereferenceObject(*Slot);
  *Slot = nullptr;
}

void EvReclaimFilter(PVOID Object) {
  auto* filter = static_cast<EvFilter*>(Object);
  // The run-down is released last, after the object went back: read it while it is ours.
  PEX_RUNDOWN_REF rundown = filter->QueueRundown;
  EvFreePredicateParts(filter->Predicates, filter->CollectionSlots, filter->PredicateCount);
  EvDropReference(&filter->InclusiveProcessList);
  EvDropReference(&filter->ExclusiveProcessList);
  if (filter->ExVerdict != nullptr) EvDereferenceObject(filter->ExVerdict);
  if (filter->Schedule != nullptr) ExFreePoolWithTag(filter->Schedule, EV_TAG_FILTER_PARTS);
  ExFreeToLookasideListEx(&gFilterLookaside, filter);
  ExReleaseRundownProtection(rundown);
}

// Event processing evaluates filters inside a passage without referencing them: the last
// reference gone, the filter waits for the passages that may still be looking at it.
void EvDestroyFilter(PVOID Object) { EvRetireAfterPassages(static_cast<EvObjectHeader*>(Object), EvReclaimFilter); }

// A zeroed filter holding the run-down; the caller fills in the rest.
NTSTATUS EvAllocateFilter(PEX_RUNDOWN_REF Rundown, EvFilter** Filter) {
  if (ReadAcquire(&gFilterModuleStarted) == 0) return STATUS_FLT_DELETING_OBJECT;
  if (!ExAcquireRundownProtection(Rundown)) return STATUS_FLT_DELETING_OBJECT;
  auto* filter = static_cast<EvFilter*>(ExAllocateFromLookasideListEx(&gFilterLookaside));
  if (filter == nullptr) {
    ExReleaseRundownProtection(Rundown);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(filter, sizeof(*filter));
  EvInitializeObjectHeader(&filter->Header, EV_MAGIC_FILTER, EvDestroyFilter);
  filter->QueueRundown = Rundown;
  InitializeListHead(&filter->ClientLink);
  *Filter = filter;
  return STATUS_SUCCESS;
}

NTSTATUS EvAttachProcessList(EvCollection** Slot, EvCollection* List) {
  if (List != nullptr) {
    ULONG type = EvGetTypeCollection(List);
    if (type != EvCollectionValue32 && type != EvCollectionProcessIds) return STATUS_OBJECT_TYPE_MISMATCH;
    EvReferenceObject(List);
  }
  EvDropReference(Slot);
  *Slot = List;
  return STATUS_SUCCESS;
}

NTSTATUS EvReadUlongProperty(const EvPropertyReader* Reader, ULONG Id, PULONG Value) {
  return EvReadExactProperty(Reader, Id, Value, sizeof(*Value));
}

NTSTATUS EvReadFilterRecordWith(EvPropertyReader* Reader, EvClient* Client, EvFilter** Filter, PULONG SavedFlags) {
  const ULONG magic = EV_FILTER_RECORD_MAGIC;
  NTSTATUS status = EvCheckExactProperty(Reader, EV_FILTER_RECORD_MAGIC_ID, &magic, sizeof(magic));
  if (!NT_SUCCESS(status)) return status;
  ULONG flags, eventId, timeout, priority, count;
  if (!NT_SUCCESS(status = EvReadUlongProperty(Reader, EV_FILTER_RECORD_FLAGS, &flags)) ||
      !NT_SUCCESS(status = EvReadUlongProperty(Reader, EV_FILTER_RECORD_EVENT_ID, &eventId)) ||
      !NT_SUCCESS(status = EvReadUlongProperty(Reader, EV_FILTER_RECORD_TIMEOUT, &timeout)) ||
      !NT_SUCCESS(status = EvReadUlongProperty(Reader, EV_FILTER_RECORD_PRIORITY, &priority))) {
    return status;
  }

  EvFilter* filter;
  status = EvCreateFilter(Client, eventId, flags & ~EV_FILTER_LIBRARY_FLAGS, timeout, priority, &filter);
  if (!NT_SUCCESS(status)) return status;

  GUID permanentId;
  const UCHAR* data;
  ULONG length;
  if (!NT_SUCCESS(status = EvReadExactProperty(Reader, EV_FILTER_RECORD_PERMANENT_ID, &permanentId, sizeof(permanentId))) ||
      !NT_SUCCESS(status = EvAttachPermanentIdFilter(filter, &permanentId)) ||
      !NT_SUCCESS(status = EvReadUlongProperty(Reader, EV_FILTER_RECORD_PREDICATE_COUNT, &count))) {
    goto drop_filter;
  }
  if (count != 0) {
    status = EvFindProperty(Reader, EV_FILTER_RECORD_PREDICATES, &data, &length, nullptr);
    if (!NT_SUCCESS(status)) goto drop_filter;
    // The count and the array come from outside: the entries must fill the property exactly.
    ULONG size, impliedFlags;
    if (!NT_SUCCESS(EvMeasurePredicateArray(data, count, length, &size, &impliedFlags))) {
      status = STATUS_DATA_ERROR;
      goto drop_filter;
    }
    status = EvAttachPredicateArrayFilter(filter, count, data, length);
    if (!NT_SUCCESS(status)) goto drop_filter;
  }
  if ((flags & EvFilterHasSchedule) != 0) {
    status = EvFindProperty(Reader, EV_FILTER_RECORD_SCHEDULE, &data, &length, nullptr);
    if (!NT_SUCCESS(status)) goto drop_filter;
    // The block's own size must be the property's. Property data is not aligned.
    ULONG scheduleSize = 0;
    if (length >= sizeof(scheduleSize)) RtlCopyMemory(&scheduleSize, data, sizeof(scheduleSize));
    if (length < sizeof(scheduleSize) || scheduleSize != length) {
      status = STATUS_DATA_ERROR;
      goto drop_filter;
    }
    status = EvAttachScheduleBlockFilter(filter, data, length);
    if (!NT_SUCCESS(status)) goto drop_filter;
  }
  if ((flags & EvFilterHasVerdict) != 0) {
    ULONG verdict;
    status = EvReadUlongProperty(Reader, EV_FILTER_RECORD_VERDICT, &verdict);
    if (!NT_SUCCESS(status)) goto drop_filter;
    EvAttachVerdictFilter(filter, verdict);
  }
  *Filter = filter;
  *SavedFlags = flags;
  return STATUS_SUCCESS;

drop_filter:
  EvDereferenceObject(filter);
  return status;
}

}  // namespace

NTSTATUS EvFilterModuleStart() {
  PAGED_CODE();
  NTSTATUS status = ExInitializeLookasideListEx(&gFilterLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(EvFilter), EV_TAG_FILTER, 0);
  if (!NT_SUCCESS(status)) return status;
  status = EvFilterPassageStart();
  if (NT_SUCCESS(status)) status = EvFilterCreditStart();
  if (!NT_SUCCESS(status)) {
    EvFilterPassageStop();
    ExDeleteLookasideListEx(&gFilterLookaside);
    return status;
  }
  WriteRelease(&gFilterModuleStarted, 1);
  return STATUS_SUCCESS;
}

void EvFilterModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gFilterModuleStarted, 0) == 0) return;
  // The passages' stop runs the credit drains still waiting, before the banks go.
  EvFilterPassageStop();
  EvFilterCreditStop();
  ExDeleteLookasideListEx(&gFilterLookaside);
}

OX_API NTSTATUS EvCreateFilter(EvClient* Client, ULONG EventId, ULONG Flags, ULONG Timeout, ULONG Priority,
                               EvFilter** Filter) {
  PAGED_CODE();
  if ((Flags & EV_FILTER_LIBRARY_FLAGS) != 0) return STATUS_INVALID_PARAMETER;
  EvFilter* filter;
  NTSTATUS status = EvAllocateFilter(EvGetQueueRundownClient(Client), &filter);
  if (!NT_SUCCESS(status)) return status;
  filter->Flags = static_cast<LONG>(Flags);
  filter->EventId = EventId;
  filter->Priority = (static_cast<ULONG64>(EvGetPriorityClient(Client)) << 32) + Priority;
  filter->ClientId = EvGetIdClient(Client);
  filter->Client = Client;
  filter->Timeout = Timeout;
  *Filter = filter;
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvCloneFilter(EvFilter* Filter, EvFilter** Clone) {
  PAGED_CODE();
  EvFilter* clone;
  NTSTATUS status = EvAllocateFilter(Filter->QueueRundown, &clone);
  if (!NT_SUCCESS(status)) return status;
  clone->ClientId = Filter->ClientId;
  EvWriteIdFilter(clone, EvReadIdFilter(Filter));
  clone->EventId = Filter->EventId;
  clone->Flags = static_cast<LONG>(EvReadFlagsFilter(Filter) & ~(EvFilterEnabled | EvFilterRegistered));
  clone->Timeout = Filter->Timeout;
  clone->Priority = Filter->Priority;
  clone->Client = Filter->Client;
  if (Filter->Schedule != nullptr) {
    clone->Schedule =
        static_cast<EvFilterSchedule*>(ExAllocatePoolWithTag(gNonPagedPoolType, Filter->Schedule->Size, EV_TAG_FILTER_PARTS));
    if (clone->Schedule == nullptr) goto no_memory;
    RtlCopyMemory(clone->Schedule, Filter->Schedule, Filter->Schedule->Size);
  }
  if (Filter->PredicateCount != 0) {
    clone->Predicates =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(EvPartsPoolType(clone), Filter->PredicateSize, EV_TAG_FILTER_PARTS));
    if (clone->Predicates == nullptr) goto no_memory;
    RtlCopyMemory(clone->Predicates, Filter->Predicates, Filter->PredicateSize);
    clone->PredicateCount = Filter->PredicateCount;
    clone->PredicateSize = Filter->PredicateSize;
  }
  *Clone = clone;
  return STATUS_SUCCESS;

no_memory:
  EvDereferenceObject(clone);
  return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS EvAttachPredicateArrayFilter(EvFilter* Filter, ULONG Count, const VOID* Predicates, ULONG64 Length) {
  PAGED_CODE();
  if (Count == 0) {
    EvDetachPredicates(Filter);
    return STATUS_SUCCESS;
  }
  if (Predicates == nullptr) {
    EvDetachPredicates(Filter);
    return STATUS_INVALID_PARAMETER;
  }
  // The new array is measured and copied before the current one goes, so that a caller may hand
  // in the filter's own array.
  ULONG size = 0;
  ULONG impliedFlags = 0;
  PUCHAR copy = nullptr;
  EvCollection** slots = nullptr;
  POOL_TYPE poolType = EvPartsPoolType(Filter);
  NTSTATUS status = EvMeasurePredicateArray(static_cast<const UCHAR*>(Predicates), Count, Length, &size, &impliedFlags);
  if (!NT_SUCCESS(status)) goto fail;
  copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(poolType, size, EV_TAG_FILTER_PARTS));
  if (copy == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto fail;
  }
  RtlCopyMemory(copy, Predicates, size);
  if ((impliedFlags & EvFilterHasCollections) != 0) {
    slots = static_cast<EvCollection**>(ExAllocatePoolWithTag(poolType, sizeof(EvCollection*) * static_cast<SIZE_T>(Count),
                                                              EV_TAG_FILTER_PARTS));
    if (slots == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      goto fail;
    }
    RtlZeroMemory(slots, sizeof(EvCollection*) * static_cast<SIZE_T>(Count));
  }
  status = EvAdjustPredicateArray(Filter->Client, copy, Count, size, slots);
  if (!NT_SUCCESS(status)) goto fail;

  EvDetachPredicates(Filter);
  Filter->Predicates = copy;
  Filter->CollectionSlots = slots;
  Filter->PredicateCount = Count;
  Filter->PredicateSize = size;
  EvSetFlagsFilter(Filter, impliedFlags);
  return STATUS_SUCCESS;

fail:
  EvFreePredicateParts(copy, slots, Count);
  EvDetachPredicates(Filter);
  return status;
}

OX_API NTSTATUS EvAttachPredicateFilter(EvFilter* Filter, ULONG Count, const VOID* Predicates) {
  return EvAttachPredicateArrayFilter(Filter, Count, Predicates, EV_PREDICATES_UNBOUNDED);
}

NTSTATUS EvAttachScheduleBlockFilter(EvFilter* Filter, const VOID* Schedule, ULONG64 Length) {
  PAGED_CODE();
  const auto* bytes = static_cast<const UCHAR*>(Schedule);
  ULONG size;
  if (Length < sizeof(size)) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(&size, bytes, sizeof(size));
  if (size == 0 || size > Length || !EvCheckScheduleBlock(bytes, size)) return STATUS_INVALID_PARAMETER;
  auto* copy = static_cast<EvFilterSchedule*>(ExAllocatePoolWithTag(gNonPagedPoolType, size, EV_TAG_FILTER_PARTS));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, bytes, size);
  if (Filter->Schedule != nullptr) ExFreePoolWithTag(Filter->Schedule, EV_TAG_FILTER_PARTS);
  Filter->Schedule = copy;
  EvSetFlagsFilter(Filter, EvFilterHasSchedule);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvAttachScheduleFilter(EvFilter* Filter, const VOID* Schedule) {
  if (Schedule == nullptr) return STATUS_SUCCESS;
  // A caller's block is read over the length its own size field gives.
  ULONG size;
  RtlCopyMemory(&size, Schedule, sizeof(size));
  return EvAttachScheduleBlockFilter(Filter, Schedule, size);
}

OX_API NTSTATUS EvAttachVerdictFilter(EvFilter* Filter, ULONG Verdict) {
  Filter->Verdict = Verdict;
  EvSetFlagsFilter(Filter, EvFilterHasVerdict);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvAttachExVerdictFilter(EvFilter* Filter, EvExVerdict* ExVerdict) {
  if (ExVerdict != nullptr) EvReferenceObject(ExVerdict);
  EvExVerdict* previous = Filter->ExVerdict;
  Filter->ExVerdict = ExVerdict;
  if (previous != nullptr) EvDereferenceObject(previous);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvAttachPermanentIdFilter(EvFilter* Filter, const GUID* PermanentId) {
  RtlCopyMemory(&Filter->PermanentId, PermanentId, sizeof(GUID));
  EvSetFlagsFilter(Filter, EvFilterPermanent);
  return STATUS_SUCCESS;
}

OX_API NTSTATUS EvAttachInclusiveProcessListFilter(EvFilter* Filter, EvCollection* ProcessList) {
  return EvAttachProcessList(&Filter->InclusiveProcessList, ProcessList);
}

OX_API NTSTATUS EvAttachExclusiveProcessListFilter(EvFilter* Filter, EvCollection* ProcessList) {
  return EvAttachProcessList(&Filter->ExclusiveProcessList, ProcessList);
}

OX_API ULONG EvGetIdFilter(EvFilter* Filter) { return EvReadIdFilter(Filter); }
OX_API ULONG EvGetFlagsFilter(EvFilter* Filter) { return EvReadFlagsFilter(Filter); }
OX_API ULONG EvGetEventIdFilter(EvFilter* Filter) { return Filter->EventId; }
OX_API ULONG EvGetClientIdFilter(EvFilter* Filter) { return Filter->ClientId; }
OX_API ULONG EvGetTimeoutFilter(EvFilter* Filter) { return Filter->Timeout; }
OX_API ULONG EvGetVerdictFilter(EvFilter* Filter) { return Filter->Verdict; }
OX_API ULONG64 EvGetPriorityFilter(EvFilter* Filter) { return Filter->Priority; }
OX_API EvClient* EvGetClientFilter(EvFilter* Filter) { return Filter->Client; }
OX_API EvExVerdict* EvGetExVerdictFilter(EvFilter* Filter) { return Filter->ExVerdict; }
OX_API EvCollection* EvGetInclusiveProcessListFilter(EvFilter* Filter) { return Filter->InclusiveProcessList; }
OX_API EvCollection* EvGetExclusiveProcessListFilter(EvFilter* Filter) { return Filter->ExclusiveProcessList; }
OX_API const EvFilterSchedule* EvGetScheduleFilter(EvFilter* Filter) { return Filter->Schedule; }

OX_API const VOID* EvGetPredicateFilter(EvFilter* Filter, PULONG Count) {
  *Count = Filter->PredicateCount;
  return Filter->Predicates;
}

OX_API BOOLEAN EvGetPermanentIdFilter(EvFilter* Filter, GUID* PermanentId) {
  if ((EvReadFlagsFilter(Filter) & EvFilterPermanent) == 0) return FALSE;
  RtlCopyMemory(PermanentId, &Filter->PermanentId, sizeof(GUID));
  return TRUE;
}

NTSTATUS EvWriteFilterRecord(EvFilter* Filter, EvPropertyWriter* Writer) {
  PAGED_CODE();
  const ULONG magic = EV_FILTER_RECORD_MAGIC;
  ULONG flags = EvReadFlagsFilter(Filter);
  ULONG priority = static_cast<ULONG>(Filter->Priority);
  GUID permanentId;
  RtlZeroMemory(&permanentId, sizeof(permanentId));
  if ((flags & EvFilterPermanent) != 0) permanentId = Filter->PermanentId;
  ULONG count = Filter->PredicateCount;
  NTSTATUS status;
  if (!NT_SUCCESS(status = EvAddProperty(Writer, EV_FILTER_RECORD_MAGIC_ID, &magic, sizeof(magic))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EV_FILTER_RECORD_FLAGS, &flags, sizeof(flags))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EV_FILTER_RECORD_EVENT_ID, &Filter->EventId, sizeof(ULONG))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EV_FILTER_RECORD_TIMEOUT, &Filter->Timeout, sizeof(ULONG))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EV_FILTER_RECORD_PRIORITY, &priority, sizeof(priority))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EV_FILTER_RECORD_PERMANENT_ID, &permanentId, sizeof(permanentId))) ||
      !NT_SUCCESS(status = EvAddProperty(Writer, EV_FILTER_RECORD_PREDICATE_COUNT, &count, sizeof(count)))) {
    return status;
  }
  if (count != 0) {
    status = EvAddProperty(Writer, EV_FILTER_RECORD_PREDICATES, Filter->Predicates,
                           EvCalcFilterPredicateSize(count, Filter->Predicates));
    if (!NT_SUCCESS(status)) return status;
  }
  if ((flags & EvFilterHasSchedule) != 0 && Filter->Schedule != nullptr) {
    status = EvAddProperty(Writer, EV_FILTER_RECORD_SCHEDULE, Filter->Schedule, Filter->Schedule->Size);
    if (!NT_SUCCESS(status)) return status;
  }
  if ((flags & EvFilterHasVerdict) != 0) {
    status = EvAddProperty(Writer, EV_FILTER_RECORD_VERDICT, &Filter->Verdict, sizeof(ULONG));
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS EvReadFilterRecord(EvClient* Client, const VOID* Record, ULONG Size, EvFilter** Filter, PULONG SavedFlags) {
  PAGED_CODE();
  EvPropertyReader* reader;
  NTSTATUS status = EvCreatePropertyReader(&reader);
  if (!NT_SUCCESS(status)) return status;
  EvAttachPropertyReader(reader, Record, Size);
  status = EvReadFilterRecordWith(reader, Client, Filter, SavedFlags);
  EvFreePropertyReader(reader);
  return status;
}
