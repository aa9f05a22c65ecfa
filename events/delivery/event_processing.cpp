// Event processing and delivery: the twelve entry points, the dispatch of one event in passes,
// the collection of a pass's indications for one connection, the merge of the consumer's answers
// and the lazy completion of the extended information.
//
// One event's processing state lives on the caller's stack. Dispatch takes no lock of its own:
// filter sets and indication sets belong to the call, client queues are guarded by their spin
// locks and connections by their run-down protection, which a pass holds from the moment collect
// finds the connection until its merge ends.
#include "events/delivery/event_processing.h"

#include "events/delivery/client.h"
#include "events/delivery/client_queue.h"
#include "events/delivery/connection.h"
#include "events/delivery/event_origin.h"
#include "events/filtering/filter.h"
#include "events/filtering/filter_passage.h"
#include "events/filtering/filter_registry.h"
#include "events/filtering/filter_set.h"
#include "events/filtering/predicate.h"
#include "events/filtering/predicate_values.h"
#include "frame/globals.h"
#include "frame/interlocked.h"
#include "frame/modules.h"
#include "tmng.h"

namespace {

// Indications are taken and given back for every delivered filter of every event, on every
// processor: one lookaside list per processor keeps them off a shared list head. An indication may
// go back to another processor's list than the one it came from; all lists hold the same blocks.
#define EV_INDICATION_LISTS_MAX 64UL

struct alignas(64) EvIndicationList {
  LOOKASIDE_LIST_EX Lookaside;
};

EvIndicationList gIndicationLists[EV_INDICATION_LISTS_MAX];
ULONG gIndicationListCount;
volatile LONG gIndicationModuleStarted;

// The current processor's list, or null while the module is not running (it did not start, or
// it stopped): events may still be processed then, and make no indications.
PLOOKASIDE_LIST_EX EvIndicationListOfProcessor() {
  ULONG count = gIndicationListCount;
  if (count == 0) return nullptr;
  return &gIndicationLists[KeGetCurrentProcessorNumber() % count].Lookaside;
}
// The system time at which this load of the library started, and the event sequence counter. The
// counter is written by every delivered event on every processor: it has a cache line of its own,
// so that its traffic does not evict the read-mostly words above and below it.
ULONG64 gLoadStamp;
struct alignas(64) EvSequenceCounter {
  volatile LONG64 Value;
  UCHAR Padding[64 - sizeof(LONG64)];
};
EvSequenceCounter gEventSequence;

// The largest matched-parameter array: its size is kept in 32 bits like every event block size.
#define EV_MATCHED_PARAMETERS_LIMIT 0xFFFFFFFFULL

struct EvProcessingState {
  EvEventParams* Event;
  PVOID Context;
  ULONG Flags;          // EvDelivery* processing flags
  ULONG ResultFlags;    // EvResult*
  // The set's filters are held by the caller's passage, not by references (a set of the library's
  // own filtering): indications and the deciding filter take none either.
  BOOLEAN Borrowed;
  EvFilter* DecidingFilter;  // referenced unless Borrowed, or null
  ULONG Verdict;
  EvExVerdict* ExVerdict;     // referenced, or null
  EvFilterIndicationSet Indications;
  EvOriginLookup Origin;
  ULONG64 DeliveryTime;       // time spent in delivery callbacks, in the timing clock's units
  BOOLEAN Timed;
};

BOOLEAN EvIsFinalVerdict(ULONG Verdict) { return static_cast<BOOLEAN>((Verdict & EvVerdictFinalMask) != 0); }

// ---------------------------------------------------------------------------------------------
// Recording the decision. Former references are dropped with the deferred dereference, since
// processing may run at DISPATCH_LEVEL.

void EvReplaceDecidingFilter(EvProcessingState* State, EvFilter* Filter) {
  if (!State->Borrowed) {
    EvReferenceObject(Filter);
    if (State->DecidingFilter != nullptr) EvDereferenceObjectDeferDelete(State->DecidingFilter);
  }
  State->DecidingFilter = Filter;
}

void EvRecordFilterVerdict(EvProcessingState* State, EvFilter* Filter, ULONG Verdict) {
  EvReplaceDecidingFilter(State, Filter);
  State->Verdict = Verdict;
}

void EvRecordIndication(EvProcessingState* State, EvFilterIndication* Indication) {
  EvReplaceDecidingFilter(State, Indication->Filter);
  State->Verdict = Indication->Verdict & ~EvVerdictAdvisory;
  if (Indication->ExVerdict != nullptr) EvReferenceObject(Indication->ExVerdict);
  if (State->ExVerdict != nullptr) EvDereferenceObjectDeferDelete(State->ExVerdict);
  State->ExVerdict = Indication->ExVerdict;
}

// ---------------------------------------------------------------------------------------------
// Indications.

// An indication's filter is a reference of its own unless the processing borrows its filters.
void EvFreeIndication(const EvProcessingState* State, EvFilterIndication* Indication) {
  if (Indication->MatchedParameters != nullptr) ExFreePoolWithTag(Indication->MatchedParameters, EV_TAG_MATCHED_PARAMETERS);
  if (Indication->ExVerdict != nullptr) EvDereferenceObjectDeferDelete(Indication->ExVerdict);
  if (Indication->Filter != nullptr && !State->Borrowed) EvDereferenceObjectDeferDelete(Indication->Filter);
  PLOOKASIDE_LIST_EX list = EvIndicationListOfProcessor();
  if (list != nullptr) {
    ExFreeToLookasideListEx(list, Indication);
  } else {
    ExFreePoolWithTag(Indication, EV_TAG_INDICATION);  // the lists' blocks are pool blocks with their tag
  }
}

// The event's values of the predicates marked for reporting, as kind-2 entries of the event
// parameter format in one exact-size array. Without memory the indication carries none, and that
// is no error.
void EvFillMatchedParameters(EvFilterIndication* Indication, EvFilter* Filter, const EvEventParams* Event) {
  BOOLEAN atDpcLevel = static_cast<BOOLEAN>(KeGetCurrentIrql() >= DISPATCH_LEVEL);
  ULONG64 total = 0;
  ULONG offset = 0;
  for (ULONG index = 0; index < Filter->PredicateCount; ++index) {
    const EvPredicate* predicate = EvPredicateAt(Filter->Predicates, offset);
    offset += EV_PREDICATE_HEADER_SIZE + predicate->Size;
    if ((predicate->Flags & EvPredicateReport) == 0) continue;
    EvPredicateValue value;
    if (EvLookupPredicateValue(Event, predicate->ParameterId, atDpcLevel, &value)) {
      total += EV_EVENT_PARAM_HEADER_SIZE + static_cast<ULONG64>(value.Size);
    }
    EvReleasePredicateValue(&value, atDpcLevel);
  }
  if (total == 0 || total > EV_MATCHED_PARAMETERS_LIMIT) return;

  auto* array = static_cast<PUCHAR>(
      ExAllocatePoolWithTag(gNonPagedPoolType, static_cast<SIZE_T>(total), EV_TAG_MATCHED_PARAMETERS));
  if (array == nullptr) return;
  ULONG64 used = 0;
  ULONG count = 0;
  offset = 0;
  for (ULONG index = 0; index < Filter->PredicateCount; ++index) {
    const EvPredicate* predicate = EvPredicateAt(Filter->Predicates, offset);
    offset += EV_PREDICATE_HEADER_SIZE + predicate->Size;
    if ((predicate->Flags & EvPredicateReport) == 0) continue;
    EvPredicateValue value;
    if (EvLookupPredicateValue(Event, predicate->ParameterId, atDpcLevel, &value)) {
      // A computed value that grew since it was measured is left out rather than overrun the array.
      ULONG64 size = EV_EVENT_PARAM_HEADER_SIZE + static_cast<ULONG64>(value.Size);
      if (size <= total - used) {
        EvEventParam header = {value.Size, predicate->ParameterId, 2};
        RtlCopyMemory(array + used, &header, sizeof(header));
        if (value.Size != 0) RtlCopyMemory(array + used + sizeof(header), value.Data, value.Size);
        used += size;
        ++count;
      }
    }
    EvReleasePredicateValue(&value, atDpcLevel);
  }
  if (count == 0) {
    ExFreePoolWithTag(array, EV_TAG_MATCHED_PARAMETERS);
    return;
  }
  Indication->MatchedParameters = reinterpret_cast<EvEventParam*>(array);
  Indication->MatchedParameterCount = count;
}

// A zeroed indication for the filter, or null. The caller hands it the filter reference.
EvFilterIndication* EvMakeIndication(EvFilter* Filter, ULONG StoredFlags, ULONG Verdict, const EvEventParams* Event) {
  PLOOKASIDE_LIST_EX list = EvIndicationListOfProcessor();
  if (list == nullptr) return nullptr;
  auto* indication = static_cast<EvFilterIndication*>(ExAllocateFromLookasideListEx(list));
  if (indication == nullptr) return nullptr;
  RtlZeroMemory(indication, sizeof(*indication));
  InitializeListHead(&indication->Link);
  indication->FilterFlags = StoredFlags;
  indication->ClientId = Filter->ClientId;
  indication->FilterId = EvReadIdFilter(Filter);
  indication->Timeout = Filter->Timeout;
  indication->Verdict = Verdict;
  if ((StoredFlags & EvFilterPermanent) != 0) RtlCopyMemory(&indication->PermanentId, &Filter->PermanentId, sizeof(GUID));
  if ((StoredFlags & EvFilterReportsValues) != 0) EvFillMatchedParameters(indication, Filter, Event);
  return indication;
}

// ---------------------------------------------------------------------------------------------
// The extended information, completed each time an indication is appended or offered.

void EvCompleteExtendedInfo(EvProcessingState* State, ULONG FilterFlags) {
  EvExtendedInfo* info = &State->Indications.ExtendedInfo;
  if (info->SequenceNumber == 0) info->SequenceNumber = static_cast<ULONG64>(InterlockedIncrement64(&gEventSequence.Value));
  if (info->LoadStamp == 0) info->LoadStamp = gLoadStamp;
  if (info->EventTime == 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    info->EventTime = static_cast<ULONG64>(now.QuadPart);
  }
  EvCompleteOriginFields(State->Event, FilterFlags, info, &State->Origin);
}

// ---------------------------------------------------------------------------------------------
// Collect: one pass over the head of the filter set. It returns the pass's connection with its
// run-down held (every indication of the set goes to it), or null.

// Gives the filter back to its reference at the head of the set, frees the indication and drops
// the connection hold taken for this filter. The next pass starts with this filter again.
void EvPutBack(const EvProcessingState* State, EvFilterSet* Set, EvFilterRef* Ref, EvFilterIndication* Indication,
               EvConnection* Connection) {
  if (Indication != nullptr) {
    Ref->Filter = Indication->Filter;
    Indication->Filter = nullptr;
    EvFreeIndication(State, Indication);
  }
  if (Connection != nullptr) ExReleaseRundownProtectionCacheAware(Connection->Rundown);
  InsertHeadList(&Set->Head, &Ref->Link);
}

EvConnection* EvCollectPass(EvProcessingState* State, EvFilterSet* Set) {
  EvConnection* passConnection = nullptr;
  for (;;) {
    if ((State->Flags & EvDeliveryDecided) != 0 || IsListEmpty(&Set->Head)) break;
    EvFilterRef* ref = CONTAINING_RECORD(RemoveHeadList(&Set->Head), EvFilterRef, Link);
    EvFilter* filter = ref->Filter;
    ULONG storedFlags = EvReadFlagsFilter(filter);
    ULONG flags = storedFlags;
    ULONG verdict = filter->Verdict;
    EvClient* client = filter->Client;

    if ((State->Flags & (EvDeliveryNonBlocking | EvDeliveryDecided)) == 0 && client->FilterCallback != nullptr) {
      client->FilterCallback(client, State->Event, State->Context, filter, &verdict, &flags);
    }
    verdict &= ~EvVerdictSynchronousRequired;
    BOOLEAN synchronous = static_cast<BOOLEAN>((flags & EvFilterSynchronous) != 0);

    // A synchronous filter's own verdict is not evaluated; its answer is.
    if (!synchronous) {
      if (EvIsFinalVerdict(verdict)) {
        // A synchronous indication of this pass, of higher priority, may still decide. Its answer
        // comes first; if it does not decide, this filter's final verdict must stay in force, so
        // it goes back for the next pass (as an offline filter does) instead of being lost.
        if ((State->Flags & EvDeliverySynchronous) != 0) {
          EvPutBack(State, Set, ref, nullptr, nullptr);
          break;
        }
        EvClearFilterSet(Set);
        EvRecordFilterVerdict(State, filter, verdict);
        State->Flags = (State->Flags & ~EvDeliveryClientDecided) | EvDeliveryDecided;
      } else if ((verdict & EvVerdictSkipClient) != 0) {
        EvFilterSetExcludeClientId(Set, filter->ClientId);
        if ((State->Flags & (EvDeliverySynchronous | EvDeliveryClientDecided)) == 0) {
          EvRecordFilterVerdict(State, filter, verdict);
          State->Flags |= EvDeliveryClientDecided;
        }
      }
    }

    if ((flags & (EvFilterNotify | EvFilterSynchronous)) == 0) {
      EvReleaseFilterRef(ref);
      continue;
    }
    if (synchronous && (State->Flags & (EvDeliveryNonBlocking | EvDeliveryNoDelivery)) != 0) {
      EvRecordFilterVerdict(State, filter, EvVerdictSynchronousRequired);
      State->Flags = (State->Flags & ~EvDeliveryClientDecided) | EvDeliveryDecided;
      EvReleaseFilterRef(ref);
      break;
    }
    if ((State->Flags & EvDeliveryNoDelivery) != 0) {
      EvReleaseFilterRef(ref);
      continue;
    }

    EvFilterIndication* indication = EvMakeIndication(filter, storedFlags, verdict, State->Event);
    if (indication == nullptr) {
      State->Flags |= EvDeliveryError;
      EvReleaseFilterRef(ref);
      continue;
    }
    indication->Filter = filter;
    ref->Filter = nullptr;

    // The consumer: the client queue decides for offline-queueing filters.
    EvClientQueue* queue = EvGetQueueClient(client);
    PEX_RUNDOWN_REF_CACHE_AWARE rundown = nullptr;
    if ((flags & EvFilterOfflineQueueing) != 0) {
      if ((State->Flags & EvDeliverySynchronous) != 0) {
        EvPutBack(State, Set, ref, indication, nullptr);
        break;
      }
      EvCompleteExtendedInfo(State, storedFlags);
      NTSTATUS status = EvOfferClientQueue(queue, State->Event, &State->Indications.ExtendedInfo, indication, &rundown);
      if (!NT_SUCCESS(status) || rundown == nullptr) {
        State->Flags |= NT_SUCCESS(status) ? EvDeliveryOffline : EvDeliveryError;
        EvFreeIndication(State, indication);
        EvReleaseFilterRef(ref);
        continue;
      }
    } else {
      // The pass's own hold serves a client queue attached to the pass's connection.
      rundown = EvTakeConnectionClientQueue(queue, passConnection != nullptr ? passConnection->Rundown : nullptr);
      if (rundown == nullptr) {
        EvFreeIndication(State, indication);
        EvReleaseFilterRef(ref);
        continue;
      }
    }

    EvConnection* connection = EvConnectionFromRundown(rundown);
    if (passConnection != nullptr) {
      BOOLEAN samePass = static_cast<BOOLEAN>(connection == passConnection);
      if (!samePass || (ReadNoFence(&passConnection->Properties) & EvConnectionOneIndicationPerCall) != 0) {
        EvPutBack(State, Set, ref, indication,
                  samePass && (flags & EvFilterOfflineQueueing) == 0 ? nullptr : connection);
        break;
      }
      if ((flags & EvFilterOfflineQueueing) != 0) ExReleaseRundownProtectionCacheAware(rundown);
    } else {
      passConnection = connection;
    }
    if (synchronous) {
      State->Flags |= EvDeliverySynchronous;
      indication->IndicationFlags |= EvIndicationSynchronous;
    }
    EvCompleteExtendedInfo(State, storedFlags);
    InsertTailList(&State->Indications.Indications, &indication->Link);
    EvReleaseFilterRef(ref);
  }

  if (passConnection != nullptr && IsListEmpty(&State->Indications.Indications)) {
    ExReleaseRundownProtectionCacheAware(passConnection->Rundown);
    passConnection = nullptr;
  }
  return passConnection;
}

// ---------------------------------------------------------------------------------------------
// Merge: the answers of one delivery, in the order of the indications.

void EvMergeAnswers(EvProcessingState* State, EvFilterSet* Set) {
  PLIST_ENTRY head = &State->Indications.Indications;
  for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
    EvFilterIndication* indication = CONTAINING_RECORD(entry, EvFilterIndication, Link);
    if ((indication->Verdict & EvVerdictError) != 0) State->Flags |= EvDeliveryError;
    indication->Verdict &= ~(EvVerdictSynchronousRequired | EvVerdictError | EvVerdictNone);
    ULONG verdict = indication->Verdict;

    EvClient* client = indication->Filter->Client;
    if ((State->Flags & EvDeliveryNonBlocking) == 0 && (verdict & EvVerdictNotifyClient) != 0 &&
        client->CompletionCallback != nullptr) {
      client->CompletionCallback(client, State->Event, State->Context, indication->Filter, verdict);
    }
    if ((State->Flags & EvDeliveryDecided) != 0) continue;

    if ((verdict & EvVerdictSkipClient) != 0) {
      EvRecordIndication(State, indication);
      State->Flags |= EvDeliveryClientDecided;
      if ((verdict & EvVerdictAdvisory) == 0) {
        // The client's later indications of this pass leave without their callbacks, and its
        // remaining filters leave the set.
        PLIST_ENTRY later = entry->Flink;
        while (later != head) {
          EvFilterIndication* other = CONTAINING_RECORD(later, EvFilterIndication, Link);
          later = later->Flink;
          if (other->ClientId != indication->ClientId) continue;
          RemoveEntryList(&other->Link);
          EvFreeIndication(State, other);
        }
        EvFilterSetExcludeClientId(Set, indication->ClientId);
      }
    }
    if ((State->Flags & EvDeliveryDecided) == 0 && EvIsFinalVerdict(verdict)) {
      EvRecordIndication(State, indication);
      State->Flags |= (verdict & EvVerdictAdvisory) != 0 ? EvDeliveryClientDecided : EvDeliveryDecided;
    }
  }
  State->Flags &= ~EvDeliverySynchronous;
}

void EvFreeIndicationSet(const EvProcessingState* State, EvFilterIndicationSet* Set) {
  while (!IsListEmpty(&Set->Indications)) {
    EvFreeIndication(State, CONTAINING_RECORD(RemoveHeadList(&Set->Indications), EvFilterIndication, Link));
  }
}

// Calls the connection's delivery callback with the indications of the pass.
void EvDeliverPass(EvProcessingState* State, EvConnection* Connection) {
  State->ResultFlags |= EvResultDelivered;
  if ((State->Flags & EvDeliverySynchronous) != 0) State->ResultFlags |= EvResultDeliveredSynchronously;
  EvConnectionCallback* callback = OxReadPointerAcquire(&Connection->Callback);
  if (callback == nullptr) return;
  TmngClockRoutine* clock = State->Timed ? OxReadPointerAcquire(&gTmngControl.ClockRoutine) : nullptr;
  ULONG64 start = clock != nullptr ? clock() : 0;
  NTSTATUS status = callback(Connection->Context, State->Event, State->Context, &State->Indications, State->Flags);
  if (clock != nullptr) State->DeliveryTime += clock() - start;
  if (!NT_SUCCESS(status)) State->Flags |= EvDeliveryError;
}

// ---------------------------------------------------------------------------------------------
// Dispatch of one event through its filter set.

ULONG EvDispatchEvent(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo, EvFilterSet* Set,
                      BOOLEAN Borrowed, ULONG StartFlags, PULONG ResultFlags, EvExVerdict** ExVerdict) {
  if (IsListEmpty(&Set->Head)) {
    // A filtering that lost filters for want of memory starts with EvDeliveryError.
    BOOLEAN failed = static_cast<BOOLEAN>((StartFlags & EvDeliveryError) != 0);
    if (ResultFlags != nullptr) *ResultFlags = failed ? EvResultError : 0;
    return failed ? EvVerdictNone | EvVerdictError : EvVerdictNone;
  }

  EvProcessingState state;
  RtlZeroMemory(&state, sizeof(state));
  state.Event = Event;
  state.Context = Context;
  state.Flags = StartFlags;
  state.Borrowed = Borrowed;
  state.Timed = static_cast<BOOLEAN>(gTmngControl.Enabled == 1 && gTmngControl.ClockRoutine != nullptr);
  InitializeListHead(&state.Indications.Indications);
  if (ExtendedInfo != nullptr) {
    RtlCopyMemory(&state.Indications.ExtendedInfo, ExtendedInfo, sizeof(*ExtendedInfo));
    if (ExtendedInfo->ImagePath != nullptr) OxReferenceStringRef(ExtendedInfo->ImagePath);
    if (ExtendedInfo->Privileges != nullptr) OxReferenceBufferRef(ExtendedInfo->Privileges);
  }

  while (!IsListEmpty(&Set->Head)) {
    EvConnection* connection = EvCollectPass(&state, Set);
    if (connection == nullptr) {
      if ((state.Flags & EvDeliveryDecided) != 0) break;
      continue;
    }
    EvDeliverPass(&state, connection);
    EvMergeAnswers(&state, Set);
    EvFreeIndicationSet(&state, &state.Indications);
    ExReleaseRundownProtectionCacheAware(connection->Rundown);
  }

  ULONG verdict = state.Verdict;
  if ((state.Flags & (EvDeliveryDecided | EvDeliveryClientDecided)) == 0) verdict |= EvVerdictNone;
  if ((state.Flags & EvDeliveryError) != 0) {
    verdict |= EvVerdictError;
    state.ResultFlags |= EvResultError;
  }
  if ((state.Flags & EvDeliveryOffline) != 0) state.ResultFlags |= EvResultOffline;

  if (ExVerdict != nullptr) {
    *ExVerdict = state.ExVerdict;
  } else if (state.ExVerdict != nullptr) {
    EvDereferenceObjectDeferDelete(state.ExVerdict);
  }
  if (state.DecidingFilter != nullptr && !state.Borrowed) EvDereferenceObjectDeferDelete(state.DecidingFilter);
  EvReleaseOriginLookup(&state.Origin);
  if (state.Indications.ExtendedInfo.ImagePath != nullptr) OxDereferenceStringRef(state.Indications.ExtendedInfo.ImagePath);
  if (state.Indications.ExtendedInfo.Privileges != nullptr) {
    OxDereferenceBufferRef(state.Indications.ExtendedInfo.Privileges);
  }
  if (ResultFlags != nullptr) *ResultFlags = state.ResultFlags;
  if (state.Timed && state.DeliveryTime != 0) TmngLog(EvMakeTimingKey(Event, EV_TIMING_KIND_DELIVERY), &state.DeliveryTime);
  return verdict;
}

// ---------------------------------------------------------------------------------------------
// Entry.

// The processing flags the caller flags start with.
ULONG EvStartFlags(ULONG CallerFlags, BOOLEAN AtDpcLevel) {
  ULONG flags = 0;
  if (AtDpcLevel || (CallerFlags & EvProcessNonBlocking) != 0) flags |= EvDeliveryNonBlocking;
  if ((CallerFlags & EvProcessFilterOnly) != 0) flags |= EvDeliveryNoDelivery;
  return flags;
}

// Entry steps 1 and 2 of the forms below DISPATCH_LEVEL: TRUE when the event is skipped.
BOOLEAN EvEnterEvent(EvEventParams* Event, ULONG Flags) {
  PAGED_CODE();
  if ((Flags & EvProcessKeepIds) == 0) EvCompleteEventIds(Event);
  return static_cast<BOOLEAN>((Flags & EvProcessNoExclusion) == 0 && EvIsExcludedOrigin(Event));
}

// Filtering into Set: all filters of the event, or only those of one client.
// STATUS_INSUFFICIENT_RESOURCES when a filter that matched could not be added to the set.
// The elements borrow their filters from the hold's passage.
NTSTATUS EvFilterInto(const EvEventParams* Event, ULONG ClientId, BOOLEAN AtDpcLevel, EvFilterSet* Set,
                      EvPassageHold* Hold) {
  if (ClientId == 0) return EvCollectFilteredEvent(Event, AtDpcLevel, Set, Hold);
  NTSTATUS status = EvCollectFiltersByEventId(EvGetEventId(Event), AtDpcLevel, Set, Hold);
  EvFilterSetByClientId(Set, ClientId);
  if (AtDpcLevel) {
    EvFilterEventWithSetAtDpcLevel(Event, Set);
  } else {
    EvFilterEventWithSet(Event, Set);
  }
  return status;
}

ULONG EvProcessFiltered(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo, ULONG ClientId,
                        ULONG Flags, BOOLEAN AtDpcLevel, PULONG ResultFlags, EvExVerdict** ExVerdict) {
  if (!AtDpcLevel && EvEnterEvent(Event, Flags)) return 0;
  // The filters found are held by a passage until the last of them is let go.
  EvPassageHold hold = {FALSE, 0};
  EvFilterSet set;
  EvInitializeFilterSet(&set);
  ULONG startFlags = EvStartFlags(Flags, AtDpcLevel);
  if (!NT_SUCCESS(EvFilterInto(Event, ClientId, AtDpcLevel, &set, &hold))) startFlags |= EvDeliveryError;
  ULONG verdict = EvDispatchEvent(Event, Context, ExtendedInfo, &set, TRUE, startFlags, ResultFlags, ExVerdict);
  EvClearFilterSet(&set);
  EvReleasePassage(&hold);
  return verdict;
}

ULONG EvProcessWithSet(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo, EvFilterSet* Set,
                       ULONG Flags, BOOLEAN AtDpcLevel, PULONG ResultFlags, EvExVerdict** ExVerdict) {
  if (!AtDpcLevel && EvEnterEvent(Event, Flags)) return 0;
  return EvDispatchEvent(Event, Context, ExtendedInfo, Set, FALSE, EvStartFlags(Flags, AtDpcLevel), ResultFlags,
                         ExVerdict);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module start and stop.

NTSTATUS EvIndicationModuleStart() {
  PAGED_CODE();
  ULONG count = KeQueryActiveProcessorCount(nullptr);
  if (count == 0) count = 1;
  if (count > EV_INDICATION_LISTS_MAX) count = EV_INDICATION_LISTS_MAX;
  for (ULONG index = 0; index < count; ++index) {
    NTSTATUS status = ExInitializeLookasideListEx(&gIndicationLists[index].Lookaside, nullptr, nullptr, gNonPagedPoolType,
                                                  0, sizeof(EvFilterIndication), EV_TAG_INDICATION, 0);
    if (!NT_SUCCESS(status)) {
      while (index-- > 0) ExDeleteLookasideListEx(&gIndicationLists[index].Lookaside);
      return status;
    }
  }
  gIndicationListCount = count;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  gLoadStamp = static_cast<ULONG64>(now.QuadPart);
  gEventSequence.Value = 0;
  WriteRelease(&gIndicationModuleStarted, 1);
  return STATUS_SUCCESS;
}

void EvIndicationModuleStop() {
  PAGED_CODE();
  if (InterlockedExchange(&gIndicationModuleStarted, 0) == 0) return;
  for (ULONG index = 0; index < gIndicationListCount; ++index) ExDeleteLookasideListEx(&gIndicationLists[index].Lookaside);
  gIndicationListCount = 0;
}

// ---------------------------------------------------------------------------------------------
// The exported forms.

OX_API ULONG EvProcessEventEx3(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo, ULONG ClientId,
                               ULONG Flags, EvExVerdict** ExVerdict) {
  return EvProcessFiltered(Event, Context, ExtendedInfo, ClientId, Flags, FALSE, nullptr, ExVerdict);
}

OX_API ULONG EvProcessEventEx(EvEventParams* Event, PVOID Context, ULONG ClientId, ULONG Flags, EvExVerdict** ExVerdict) {
  return EvProcessEventEx3(Event, Context, nullptr, ClientId, Flags, ExVerdict);
}

OX_API ULONG EvProcessEventEx2(EvEventParams* Event, PVOID Context, ULONG64 EventTime, ULONG ClientId, ULONG Flags,
                               EvExVerdict** ExVerdict) {
  EvExtendedInfo info;
  RtlZeroMemory(&info, sizeof(info));
  info.EventTime = EventTime;
  return EvProcessEventEx3(Event, Context, &info, ClientId, Flags, ExVerdict);
}

OX_API ULONG EvProcessEventEx4(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo, ULONG Flags,
                               PULONG ResultFlags, EvExVerdict** ExVerdict) {
  return EvProcessFiltered(Event, Context, ExtendedInfo, 0, Flags, FALSE, ResultFlags, ExVerdict);
}

OX_API ULONG EvProcessEventWithSet(EvEventParams* Event, PVOID Context, EvFilterSet* Set, ULONG Flags,
                                   EvExVerdict** ExVerdict) {
  return EvProcessWithSet(Event, Context, nullptr, Set, Flags, FALSE, nullptr, ExVerdict);
}

OX_API ULONG EvProcessEventWithSetEx(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo,
                                     EvFilterSet* Set, ULONG Flags, EvExVerdict** ExVerdict) {
  return EvProcessWithSet(Event, Context, ExtendedInfo, Set, Flags, FALSE, nullptr, ExVerdict);
}

OX_API ULONG EvProcessEventWithSetEx2(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo,
                                      EvFilterSet* Set, ULONG Flags, PULONG ResultFlags, EvExVerdict** ExVerdict) {
  return EvProcessWithSet(Event, Context, ExtendedInfo, Set, Flags, FALSE, ResultFlags, ExVerdict);
}

OX_API ULONG EvProcessEventExAtDpcLevel(EvEventParams* Event, PVOID Context, ULONG ClientId, ULONG Flags,
                                        EvExVerdict** ExVerdict) {
  return EvProcessFiltered(Event, Context, nullptr, ClientId, Flags, TRUE, nullptr, ExVerdict);
}

OX_API ULONG EvProcessEventEx3AtDpcLevel(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo,
                                         ULONG ClientId, ULONG Flags, EvExVerdict** ExVerdict) {
  return EvProcessFiltered(Event, Context, ExtendedInfo, ClientId, Flags, TRUE, nullptr, ExVerdict);
}

OX_API ULONG EvProcessEventEx4AtDpcLevel(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo,
                                         ULONG Flags, PULONG ResultFlags, EvExVerdict** ExVerdict) {
  return EvProcessFiltered(Event, Context, ExtendedInfo, 0, Flags, TRUE, ResultFlags, ExVerdict);
}

OX_API ULONG EvProcessEventWithSetAtDpcLevel(EvEventParams* Event, PVOID Context, EvFilterSet* Set, ULONG Flags,
                                             EvExVerdict** ExVerdict) {
  return EvProcessWithSet(Event, Context, nullptr, Set, Flags, TRUE, nullptr, ExVerdict);
}

OX_API ULONG EvProcessEventWithSetEx2AtDpcLevel(EvEventParams* Event, PVOID Context, const EvExtendedInfo* ExtendedInfo,
                                                EvFilterSet* Set, ULONG Flags, PULONG ResultFlags,
                                                EvExVerdict** ExVerdict) {
  return EvProcessWithSet(Event, Context, ExtendedInfo, Set, Flags, TRUE, ResultFlags, ExVerdict);
}
