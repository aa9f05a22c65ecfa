// Filter sets: lists of filter references and the operations that narrow them.
#include "events/filtering/filter_set.h"

#include "events/filtering/filter.h"
#include "events/filtering/filter_credit.h"
#include "events/filtering/predicate.h"
#include "frame/globals.h"
#include "frame/modules.h"

namespace {

// Filter references are taken and given back for every matching filter of every event, on every
// processor: one lookaside list per processor keeps them off a shared list head. An element may go
// back to another processor's list than the one it came from; all lists hold the same blocks.
#define EV_FILTER_REF_LISTS_MAX 64UL

struct alignas(64) EvFilterRefList {
  LOOKASIDE_LIST_EX Lookaside;
};

EvFilterRefList gFilterRefLists[EV_FILTER_REF_LISTS_MAX];
ULONG gFilterRefListCount;
volatile LONG gFilterRefModuleStarted;

PLOOKASIDE_LIST_EX EvFilterRefListOfProcessor() {
  return &gFilterRefLists[KeGetCurrentProcessorNumber() % gFilterRefListCount].Lookaside;
}

enum EvNarrowing { EvKeepFilter, EvRemoveFilter, EvGoOn };

// The decision of one predicate on the parameter for the narrowing operations.
EvNarrowing EvNarrowByPredicate(const EvPredicate* Predicate, EvCollection* Slot, const UCHAR* Data, ULONG Size,
                                BOOLEAN HasValue, BOOLEAN AtDpcLevel) {
  if ((Predicate->Flags & EvPredicateCompareParam) != 0) return EvKeepFilter;
  if (Predicate->Type == EvPredicatePresent) {
    BOOLEAN negated = static_cast<BOOLEAN>((Predicate->Flags & EvPredicateNegate) != 0);
    return negated == HasValue ? EvRemoveFilter : EvGoOn;
  }
  if (HasValue) return EvEvaluatePredicateWithValue(Predicate, Slot, Data, Size, AtDpcLevel) ? EvGoOn : EvRemoveFilter;
  return (Predicate->Flags & EvPredicateRequired) != 0 ? EvRemoveFilter : EvGoOn;
}

BOOLEAN EvFilterPassesParameter(EvFilter* Filter, ULONG ParameterId, const UCHAR* Data, ULONG Size, BOOLEAN HasValue,
                                BOOLEAN AtDpcLevel) {
  ULONG offset = 0;
  for (ULONG index = 0; index < Filter->PredicateCount; ++index) {
    const EvPredicate* predicate = EvPredicateAt(Filter->Predicates, offset);
    offset += EV_PREDICATE_HEADER_SIZE + predicate->Size;
    if (predicate->ParameterId != ParameterId) continue;
    EvCollection* slot = Filter->CollectionSlots != nullptr ? Filter->CollectionSlots[index] : nullptr;
    EvNarrowing decision = EvNarrowByPredicate(predicate, slot, Data, Size, HasValue, AtDpcLevel);
    if (decision == EvRemoveFilter) return FALSE;
    if (decision == EvKeepFilter) return TRUE;
    // At DISPATCH_LEVEL only the first predicate on the parameter decides.
    if (AtDpcLevel) return TRUE;
  }
  return TRUE;
}

void EvNarrowByParameter(EvFilterSet* Set, ULONG ParameterId, const VOID* Data, ULONG Size, BOOLEAN AtDpcLevel) {
  BOOLEAN hasValue = static_cast<BOOLEAN>(Data != nullptr && Size != 0);
  const auto* bytes = static_cast<const UCHAR*>(Data);
  PLIST_ENTRY entry = Set->Head.Flink;
  while (entry != &Set->Head) {
    EvFilterRef* ref = EvFilterRefFromLink(entry);
    entry = entry->Flink;
    if (!EvFilterPassesParameter(ref->Filter, ParameterId, bytes, Size, hasValue, AtDpcLevel)) EvRemoveFromFilterSet(ref);
  }
}

// Removes the elements for which Keep answers FALSE.
template <typename Keep>
void EvNarrowFilterSet(EvFilterSet* Set, Keep&& keep) {
  PLIST_ENTRY entry = Set->Head.Flink;
  while (entry != &Set->Head) {
    EvFilterRef* ref = EvFilterRefFromLink(entry);
    entry = entry->Flink;
    if (!keep(ref->Filter)) EvRemoveFromFilterSet(ref);
  }
}

}  // namespace

NTSTATUS EvFilterRefModuleStart() {
  PAGED_CODE();
  ULONG count = KeQueryActiveProcessorCount(nullptr);
  if (count == 0) count = 1;
  if (count > EV_FILTER_REF_LISTS_MAX) count = EV_FILTER_REF_LISTS_MAX;
  for (ULONG index = 0; index < count; ++index) {
    NTSTATUS status = ExInitializeLookasideListEx(&gFilterRefLists[index].Lookaside, nullptr, nullptr,
                                                  gNonPagedPoolType, 0, sizeof(EvFilterRef), EV_TAG_FILTER_REF, 0);
    if (!NT_SUCCESS(status)) {
      while (index-- > 0) ExDeleteLookasideListEx(&gFilterRefLists[index].Lookaside);
      return status;
    }
  }
  gFilterRefListCount = count;
  WriteRelease(&gFilterRefModuleStarted, 1);
  return STATUS_SUCCESS;
}

void EvFilterRefModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gFilterRefModuleStarted, 0) == 0) return;
  for (ULONG index = 0; index < gFilterRefListCount; ++index) ExDeleteLookasideListEx(&gFilterRefLists[index].Lookaside);
  gFilterRefListCount = 0;
}

OX_API void EvInitializeFilterSet(EvFilterSet* Set) { InitializeListHead(&Set->Head); }

OX_API EvFilterRef* EvAllocateFilterRef(void) {
  if (ReadAcquire(&gFilterRefModuleStarted) == 0) return nullptr;
  auto* ref = static_cast<EvFilterRef*>(ExAllocateFromLookasideListEx(EvFilterRefListOfProcessor()));
  if (ref != nullptr) RtlZeroMemory(ref, sizeof(*ref));
  return ref;
}

OX_API void EvReleaseFilterRef(EvFilterRef* Ref) {
  if (Ref->Filter != nullptr && (Ref->Flags & EvFilterRefBorrowed) == 0) EvDereferenceFilterByCredit(Ref->Filter);
  ExFreeToLookasideListEx(EvFilterRefListOfProcessor(), Ref);
}

namespace {

// Appends an element for Filter with Flags, or answers null without memory. The caller gives the
// element its reference (or borrows the filter).
EvFilterRef* EvAppendElement(EvFilterSet* Set, EvFilter* Filter, ULONG Flags) {
  EvFilterRef* ref = EvAllocateFilterRef();
  if (ref == nullptr) return nullptr;
  ref->Filter = Filter;
  ref->Flags = Flags;
  InsertTailList(&Set->Head, &ref->Link);
  return ref;
}

}  // namespace

NTSTATUS EvAddToFilterSetWithFlags(EvFilterSet* Set, EvFilter* Filter, ULONG Flags) {
  if (EvAppendElement(Set, Filter, Flags) == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if ((Flags & EvFilterRefBorrowed) == 0) EvReferenceObject(Filter);
  return STATUS_SUCCESS;
}

NTSTATUS EvAddToFilterSetByCredit(EvFilterSet* Set, EvFilter* Filter, ULONG Flags) {
  if (EvAppendElement(Set, Filter, Flags) == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  EvReferenceFilterByCredit(Filter);
  return STATUS_SUCCESS;
}

void EvRemoveFromFilterSet(EvFilterRef* Ref) {
  RemoveEntryList(&Ref->Link);
  EvReleaseFilterRef(Ref);
}

OX_API NTSTATUS EvAddToFilterSet(EvFilterSet* Set, EvFilter* Filter) { return EvAddToFilterSetWithFlags(Set, Filter, 0); }

OX_API void EvClearFilterSet(EvFilterSet* Set) {
  while (!IsListEmpty(&Set->Head)) EvReleaseFilterRef(EvFilterRefFromLink(RemoveHeadList(&Set->Head)));
}

OX_API NTSTATUS EvCloneFilterSet(EvFilterSet* Source, EvFilterSet* Target) {
  EvClearFilterSet(Target);
  for (PLIST_ENTRY entry = Source->Head.Flink; entry != &Source->Head; entry = entry->Flink) {
    NTSTATUS status = EvAddToFilterSet(Target, EvFilterRefFromLink(entry)->Filter);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

OX_API void EvMoveAppendFilterSet(EvFilterSet* Source, EvFilterSet* Target) {
  while (!IsListEmpty(&Source->Head)) InsertTailList(&Target->Head, RemoveHeadList(&Source->Head));
}

OX_API BOOLEAN EvIsPureFilterSet(EvFilterSet* Set) {
  for (PLIST_ENTRY entry = Set->Head.Flink; entry != &Set->Head; entry = entry->Flink) {
    if ((EvReadFlagsFilter(EvFilterRefFromLink(entry)->Filter) & EV_FILTER_IMPURE_FLAGS) != 0) return FALSE;
  }
  return TRUE;
}

OX_API void EvFilterSetByClientId(EvFilterSet* Set, ULONG ClientId) {
  EvNarrowFilterSet(Set, [ClientId](EvFilter* filter) { return filter->ClientId == ClientId; });
}

OX_API void EvFilterSetExcludeClientId(EvFilterSet* Set, ULONG ClientId) {
  EvNarrowFilterSet(Set, [ClientId](EvFilter* filter) { return filter->ClientId != ClientId; });
}

OX_API void EvFilterSetUsingProcessId(EvFilterSet* Set, ULONG ProcessId) {
  EvNarrowFilterSet(Set, [ProcessId](EvFilter* filter) { return EvCheckProcessListsFilter(filter, ProcessId) != FALSE; });
}

OX_API BOOLEAN EvCheckParameterInFilterSet(EvFilterSet* Set, ULONG ParameterId) {
  for (PLIST_ENTRY entry = Set->Head.Flink; entry != &Set->Head; entry = entry->Flink) {
    EvFilter* filter = EvFilterRefFromLink(entry)->Filter;
    ULONG offset = 0;
    for (ULONG index = 0; index < filter->PredicateCount; ++index) {
      const EvPredicate* predicate = EvPredicateAt(filter->Predicates, offset);
      if (predicate->ParameterId == ParameterId) return TRUE;
      offset += EV_PREDICATE_HEADER_SIZE + predicate->Size;
    }
  }
  return FALSE;
}

OX_API void EvFilterSetUsingParameter(EvFilterSet* Set, ULONG ParameterId, const VOID* Data, ULONG Size) {
  PAGED_CODE();
  EvNarrowByParameter(Set, ParameterId, Data, Size, FALSE);
}

OX_API void EvFilterSetUsingParameterAtDpcLevel(EvFilterSet* Set, ULONG ParameterId, const VOID* Data, ULONG Size) {
  EvNarrowByParameter(Set, ParameterId, Data, Size, TRUE);
}
