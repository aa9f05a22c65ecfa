// Data logs: page reservation, publishing, the two-epoch reclamation and the readers.
//
// Nothing here takes a lock. Producers reserve space with compare-and-swap on the head page's
// write offset and install new pages with compare-and-swap on the tagged head; a record becomes
// visible through the atomic exchange of its header. Readers take records with compare-and-swap
// on a page's read offset and retire a page by clearing the newer page's link to it, which exactly
// one of them wins.
//
// Reclamation: a thread that looks at pages is inside the current epoch (bit 31 of the epoch word,
// the other bits counting the threads inside). A retired page goes onto the current epoch's slot.
// A reader leaving with advance may close its epoch once its slot holds pages and the other slot
// is drained: the threads still inside the closed epoch are moved to its slot's count, and the
// last of them to leave frees the slot's pages. An epoch can close again only after the other one
// drained, so no thread is ever counted in two incarnations of the same epoch, and a page is freed
// only after every thread that entered before it was unlinked has left. Threads below
// DISPATCH_LEVEL hold a critical region while inside an epoch so that they cannot be suspended
// there.
#include "services/data_log.h"

#include "frame/globals.h"

namespace {

struct DlEpochHold {
  ULONG Epoch;
  BOOLEAN CriticalRegion;
};

struct DlReservation {
  DlPage* Page;
  ULONG Offset;
  DlEpochHold Hold;  // the reservation is returned inside the epoch
};

inline ULONG DlEpochOf(LONG Word) { return (static_cast<ULONG>(Word) & DL_EPOCH_BIT) != 0 ? 1 : 0; }

inline ULONG DlAlignRecord(ULONG Length) { return (Length + 3) & ~3UL; }

void DlEnterEpoch(DlLog* Log, DlEpochHold* Hold) {
  Hold->CriticalRegion = (BOOLEAN)(KeGetCurrentIrql() < DISPATCH_LEVEL);
  if (Hold->CriticalRegion) KeEnterCriticalRegion();
  Hold->Epoch = DlEpochOf(InterlockedIncrement(&Log->EpochWord));
}

void DlFreePage(DlLog* Log, DlPage* Page) {
  ExFreeToLookasideListEx(&Log->PageLookaside, Page);
  InterlockedDecrement(&Log->PagesInUse);
}

void DlFreeRetiredPages(DlLog* Log, DlPage* Page) {
  while (Page != nullptr) {
    DlPage* next = static_cast<DlPage*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&Page->RetireLink)));
    DlFreePage(Log, Page);
    Page = next;
  }
}

// Leaves an epoch that has closed: the last of its threads frees its slot's pages.
void DlLeaveClosedEpoch(DlLog* Log, ULONG Epoch) {
  DlRetirementSlot* slot = &Log->Slots[Epoch];
  if (InterlockedDecrement(&slot->Count) != 0) return;
  PVOID retired = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&slot->Retired), nullptr);
  DlFreeRetiredPages(Log, static_cast<DlPage*>(retired));
}

void DlLeaveEpochCount(DlLog* Log, ULONG Epoch) {
  LONG word = ReadAcquire(&Log->EpochWord);
  while (DlEpochOf(word) == Epoch) {
    LONG seen = InterlockedCompareExchange(&Log->EpochWord, word - 1, word);
    if (seen == word) return;
    word = seen;
  }
  DlLeaveClosedEpoch(Log, Epoch);
}

void DlLeaveEpoch(DlLog* Log, const DlEpochHold* Hold) {
  DlLeaveEpochCount(Log, Hold->Epoch);
  if (Hold->CriticalRegion) KeLeaveCriticalRegion();
}

BOOLEAN DlSlotHasPages(DlLog* Log, ULONG Epoch) {
  return (BOOLEAN)(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&Log->Slots[Epoch].Retired)) !=
                   nullptr);
}

// Leaves the epoch, first closing it when its slot holds pages and the other slot is drained.
void DlLeaveEpochAdvance(DlLog* Log, const DlEpochHold* Hold) {
  const ULONG epoch = Hold->Epoch;
  const ULONG other = epoch ^ 1;
  LONG word = ReadAcquire(&Log->EpochWord);
  while (DlEpochOf(word) == epoch && DlSlotHasPages(Log, epoch) && !DlSlotHasPages(Log, other) &&
         ReadAcquire(&Log->Slots[other].Count) == 0) {
    LONG opened = other != 0 ? static_cast<LONG>(DL_EPOCH_BIT) : 0;
    LONG seen = InterlockedCompareExchange(&Log->EpochWord, opened, word);
    if (seen == word) {
      InterlockedExchangeAdd(&Log->Slots[epoch].Count, static_cast<LONG>(static_cast<ULONG>(word) & DL_EPOCH_COUNT_MASK));
      DlLeaveClosedEpoch(Log, epoch);
      if (Hold->CriticalRegion) KeLeaveCriticalRegion();
      return;
    }
    word = seen;
  }
  DlLeaveEpoch(Log, Hold);
}

void DlRetirePage(DlLog* Log, DlPage* Page) {
  DlEpochHold hold;
  DlEnterEpoch(Log, &hold);
  auto* list = reinterpret_cast<PVOID volatile*>(&Log->Slots[hold.Epoch].Retired);
  PVOID top = ReadPointerAcquire(list);
  for (;;) {
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&Page->RetireLink), top);
    PVOID seen = InterlockedCompareExchangePointer(list, Page, top);
    if (seen == top) break;
    top = seen;
  }
  DlLeaveEpoch(Log, &hold);
}

// A zero-filled page counted in use, or null when the limit or the pool refuses one. A log holds at
// most PageLimit - 1 pages.
DlPage* DlTakePage(DlLog* Log) {
  ULONG inUse = static_cast<ULONG>(InterlockedIncrement(&Log->PagesInUse));
  ULONG limit = static_cast<ULONG>(ReadNoFence(reinterpret_cast<const volatile LONG*>(&Log->PageLimit)));
  DlPage* page = nullptr;
  if (limit == 0 || inUse < limit) page = static_cast<DlPage*>(ExAllocateFromLookasideListEx(&Log->PageLookaside));
  if (page == nullptr) {
    InterlockedDecrement(&Log->PagesInUse);
    return nullptr;
  }
  RtlZeroMemory(page, sizeof(*page));
  return page;
}

DlPage* DlReadNext(DlPage* Page) {
  return static_cast<DlPage*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&Page->Next)));
}

DlPage* DlReadHeadPage(DlLog* Log) { return DlPageOfHead(ReadAcquire64(&Log->Head)); }

// Reserves Size bytes (a multiple of 4) and returns inside the epoch.
NTSTATUS DlReserveRecord(DlLog* Log, ULONG Size, DlReservation* Reservation) {
  DlPage* prepared = nullptr;
  for (;;) {
    DlEnterEpoch(Log, &Reservation->Hold);
    LONG64 head = ReadAcquire64(&Log->Head);
    DlPage* page = DlPageOfHead(head);
    if (page != nullptr) {
      LONG write = ReadAcquire(&page->WriteOffset);
      while ((static_cast<ULONG>(write) & DL_PAGE_CLOSED) == 0) {
        ULONG end = static_cast<ULONG>(write) + Size;
        BOOLEAN fits = (BOOLEAN)(end <= DL_MAX_RECORD_LENGTH);
        LONG desired = fits ? static_cast<LONG>(end) : static_cast<LONG>(static_cast<ULONG>(write) | DL_PAGE_CLOSED);
        LONG seen = InterlockedCompareExchange(&page->WriteOffset, desired, write);
        if (seen != write) {
          write = seen;
          continue;
        }
        if (!fits) break;
        if (prepared != nullptr) DlFreePage(Log, prepared);
        Reservation->Page = page;
        Reservation->Offset = static_cast<ULONG>(write);
        return STATUS_SUCCESS;
      }
    }
    // No page, or a closed one: a new head. The head page read above is never retired while it
    // is the head, and the tagged compare-and-swap below fails once the head has changed.
    DlLeaveEpoch(Log, &Reservation->Hold);
    if (prepared == nullptr) {
      prepared = DlTakePage(Log);
      if (prepared == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      prepared->WriteOffset = static_cast<LONG>(Size);
    }
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&prepared->Next), page);
    if (InterlockedCompareExchange64(&Log->Head, DlMakeHead(head, prepared), head) == head) {
      DlEnterEpoch(Log, &Reservation->Hold);
      Reservation->Page = prepared;
      Reservation->Offset = 0;
      return STATUS_SUCCESS;
    }
  }
}

void DlSignalDeferred(DlLog* Log) {
  ULONG threshold = static_cast<ULONG>(ReadNoFence(reinterpret_cast<const volatile LONG*>(&Log->EarlyReadyThreshold)));
  if (threshold != 0 && static_cast<ULONG>(ReadNoFence(&Log->PagesInUse)) > threshold) {
    KeSetEvent(&Log->ReadyEvent, IO_NO_INCREMENT, FALSE);
    return;
  }
  // While the timer is armed a burst's records write nothing shared here: only the first arms it.
  if ((ReadNoFence(&Log->Flags) & DL_LOG_TIMER_ARMED) != 0) return;
  if ((InterlockedOr(&Log->Flags, static_cast<LONG>(DL_LOG_TIMER_ARMED)) & DL_LOG_TIMER_ARMED) != 0) return;
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(Log->ReadyDelay);
  KeSetTimer(&Log->ReadyTimer, due, &Log->ReadyDpc);
}

void DlReadyDpc(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2) {
  auto* log = static_cast<DlLog*>(Context);
  InterlockedAnd(&log->Flags, ~static_cast<LONG>(DL_LOG_TIMER_ARMED));
  KeSetEvent(&log->ReadyEvent, IO_NO_INCREMENT, FALSE);
}

// Source points at the record's data (Length - 4 bytes), or Fill writes it.
NTSTATUS DlPublish(DlLog* Log, ULONG Length, const UCHAR* Source, DlFillRoutine* Fill, PVOID Context,
                   BOOLEAN DeferReady) {
  if (Length < sizeof(ULONG) || Length > DL_MAX_RECORD_LENGTH) return STATUS_INVALID_PARAMETER;
  DlReservation reservation;
  NTSTATUS status = DlReserveRecord(Log, DlAlignRecord(Length), &reservation);
  if (!NT_SUCCESS(status)) return status;
  UCHAR* record = reservation.Page->Data + reservation.Offset;
  if (Fill != nullptr) {
    Fill(record, static_cast<LONG>(Length), Context);
  } else {
    RtlCopyMemory(record + sizeof(ULONG), Source, Length - sizeof(ULONG));
  }
  InterlockedExchange(reinterpret_cast<volatile LONG*>(record), static_cast<LONG>(Length | DL_RECORD_COMPLETE));
  if (!DeferReady) {
    KeSetEvent(&Log->ReadyEvent, IO_NO_INCREMENT, FALSE);
    DlLeaveEpoch(Log, &reservation.Hold);
    return STATUS_SUCCESS;
  }
  DlLeaveEpoch(Log, &reservation.Hold);
  DlSignalDeferred(Log);
  return STATUS_SUCCESS;
}

// Walks from the head to the oldest page, setting each older page's newer link; null without page.
DlPage* DlWalkToOldest(DlLog* Log) {
  DlPage* page = DlReadHeadPage(Log);
  if (page == nullptr) return nullptr;
  for (DlPage* older = DlReadNext(page); older != nullptr; older = DlReadNext(page)) {
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&older->Newer), page);
    page = older;
  }
  return page;
}

// The page after a closed, fully read one: its newer link, set by a walk (a page that was the head
// during the walk gets it from a new walk). Null when another reader retired the page meanwhile.
DlPage* DlNewerPage(DlLog* Log, DlPage* Page) {
  auto* link = reinterpret_cast<PVOID const volatile*>(&Page->Newer);
  auto* newer = static_cast<DlPage*>(ReadPointerAcquire(link));
  if (newer != nullptr) return newer;
  DlWalkToOldest(Log);
  return static_cast<DlPage*>(ReadPointerAcquire(link));
}

struct DlReadResult {
  ULONG Copied;
  BOOLEAN FirstDidNotFit;
  NTSTATUS Fault;
};

// Takes complete records, oldest first, up to the first incomplete one. With a buffer, copies each
// (its length without the completion bit as its header) while it fits; a record that does not fit
// sets the ready event again so that the next wait returns at once; a fault in the buffer stops the
// read before the faulting record is taken. Without a buffer, discards them. Below DISPATCH_LEVEL.
NTSTATUS DlReadRecords(DlLog* Log, UCHAR* Buffer, ULONG BufferSize, DlReadResult* Result) {
  Result->Copied = 0;
  Result->FirstDidNotFit = FALSE;
  Result->Fault = STATUS_SUCCESS;
  DlEpochHold hold;
  DlEnterEpoch(Log, &hold);
  DlPage* page = DlWalkToOldest(Log);
  if (page == nullptr) {
    DlLeaveEpoch(Log, &hold);
    return STATUS_NOT_FOUND;
  }
  LONG read = ReadAcquire(&page->ReadOffset);
  for (;;) {
    ULONG write = static_cast<ULONG>(ReadAcquire(&page->WriteOffset));
    if (static_cast<ULONG>(read) == (write & ~DL_PAGE_CLOSED)) {
      if ((write & DL_PAGE_CLOSED) == 0 || page == DlReadHeadPage(Log)) break;
      DlPage* newer = DlNewerPage(Log, page);
      if (newer == nullptr) {
        KeSetEvent(&Log->ReadyEvent, IO_NO_INCREMENT, FALSE);
        break;
      }
      if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&newer->Next), nullptr, page) == page) {
        DlRetirePage(Log, page);
      }
      page = newer;
      read = ReadAcquire(&page->ReadOffset);
      continue;
    }
    const UCHAR* record = page->Data + read;
    ULONG header = static_cast<ULONG>(ReadAcquire(reinterpret_cast<const volatile LONG*>(record)));
    if ((header & DL_RECORD_COMPLETE) == 0) break;
    ULONG length = header & ~DL_RECORD_COMPLETE;
    if (Buffer != nullptr) {
      if (length > BufferSize - Result->Copied) {
        KeSetEvent(&Log->ReadyEvent, IO_NO_INCREMENT, FALSE);
        Result->FirstDidNotFit = (BOOLEAN)(Result->Copied == 0);
        break;
      }
      UCHAR* target = Buffer + Result->Copied;
      NTSTATUS status = OxkCopyMemoryGuarded(target, &length, sizeof(length));
      if (NT_SUCCESS(status)) {
        status = OxkCopyMemoryGuarded(target + sizeof(length), record + sizeof(length), length - sizeof(length));
      }
      if (!NT_SUCCESS(status)) {
        // The faulting record stays unread; the next wait returns at once to retry.
        KeSetEvent(&Log->ReadyEvent, IO_NO_INCREMENT, FALSE);
        Result->Fault = status;
        break;
      }
    }
    LONG next = read + static_cast<LONG>(DlAlignRecord(length));
    LONG seen = InterlockedCompareExchange(&page->ReadOffset, next, read);
    if (seen != read) {
      read = seen;  // another reader took it: redo from where it left off
      continue;
    }
    if (Buffer != nullptr) Result->Copied += length;
    read = next;
  }
  DlLeaveEpochAdvance(Log, &hold);
  return STATUS_SUCCESS;
}

void DlFreeChain(DlLog* Log) {
  DlPage* page = DlReadHeadPage(Log);
  while (page != nullptr) {
    DlPage* next = DlReadNext(page);
    DlFreePage(Log, page);
    page = next;
  }
  for (DlRetirementSlot& slot : Log->Slots) {
    DlFreeRetiredPages(Log, static_cast<DlPage*>(InterlockedExchangePointer(
                                reinterpret_cast<PVOID volatile*>(&slot.Retired), nullptr)));
  }
}

}  // namespace

OX_API NTSTATUS DlCreateLog(DlLog** Log) {
  auto* log = static_cast<DlLog*>(ExAllocatePoolWithTag(gNonPagedPoolType, sizeof(DlLog), DL_TAG_LOG));
  if (log == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(log, sizeof(*log));
  NTSTATUS status = ExInitializeLookasideListEx(&log->PageLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                DL_PAGE_SIZE, DL_TAG_PAGE, 0);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(log, DL_TAG_LOG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeEvent(&log->ReadyEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&log->ShutdownEvent, NotificationEvent, FALSE);
  KeInitializeTimer(&log->ReadyTimer);
  KeInitializeDpc(&log->ReadyDpc, DlReadyDpc, log);
  log->ReadyDelay = DL_READY_DELAY;
  *Log = log;
  return STATUS_SUCCESS;
}

OX_API void DlReleaseLog(DlLog* Log) {
  // A DPC that the timer queued before the cancel may still be about to signal the log.
  KeCancelTimer(&Log->ReadyTimer);
  KeFlushQueuedDpcs();
  DlFreeChain(Log);
  ExDeleteLookasideListEx(&Log->PageLookaside);
  ExFreePoolWithTag(Log, DL_TAG_LOG);
}

OX_API void DlSetMaxSizeLog(DlLog* Log, ULONG MaximumSize) {
  ULONG limit = MaximumSize == 0 ? 0 : MaximumSize / DL_MAX_RECORD_LENGTH + 1;
  ULONG threshold = MaximumSize == 0 ? 0 : 1 + limit / 5;
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&Log->PageLimit), static_cast<LONG>(limit));
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&Log->EarlyReadyThreshold), static_cast<LONG>(threshold));
}

OX_API ULONG DlGetMaxSizeLog(DlLog* Log) {
  return static_cast<ULONG>(ReadNoFence(reinterpret_cast<const volatile LONG*>(&Log->PageLimit))) *
         DL_MAX_RECORD_LENGTH;
}

OX_API ULONG DlGetMaxDataLengthLog(DlLog* Log) { return DL_MAX_RECORD_LENGTH; }

OX_API NTSTATUS DlPublishDataLog(DlLog* Log, const DlRecord* Record) {
  return DlPublish(Log, Record->Length, Record->Data, nullptr, nullptr, FALSE);
}

OX_API NTSTATUS DlPublishDataDeferReadyLog(DlLog* Log, const DlRecord* Record) {
  return DlPublish(Log, Record->Length, Record->Data, nullptr, nullptr, TRUE);
}

OX_API NTSTATUS DlPublishDataWithCallbackLog(DlLog* Log, LONG Length, DlFillRoutine* Fill, PVOID Context) {
  if (Length < 0) return STATUS_INVALID_PARAMETER;
  return DlPublish(Log, static_cast<ULONG>(Length), nullptr, Fill, Context, FALSE);
}

OX_API NTSTATUS DlPublishDataWithCallbackDeferReadyLog(DlLog* Log, LONG Length, DlFillRoutine* Fill, PVOID Context) {
  if (Length < 0) return STATUS_INVALID_PARAMETER;
  return DlPublish(Log, static_cast<ULONG>(Length), nullptr, Fill, Context, TRUE);
}

OX_API NTSTATUS DlWaitForDataLogEx(DlLog* Log, PVOID Buffer, ULONG BufferSize, PULONG ReturnedLength,
                                   KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  *ReturnedLength = 0;
  PVOID events[2] = {&Log->ReadyEvent, &Log->ShutdownEvent};
  NTSTATUS status = KeWaitForMultipleObjects(2, events, WaitAny, Executive, WaitMode, Alertable, Timeout, nullptr);
  if (status == STATUS_WAIT_1) return STATUS_CANCELLED;
  if (status != STATUS_WAIT_0) return status;

  DlReadResult result;
  status = DlReadRecords(Log, static_cast<UCHAR*>(Buffer), BufferSize, &result);
  if (!NT_SUCCESS(status)) return status;
  *ReturnedLength = result.Copied;
  if (result.Copied != 0) return STATUS_SUCCESS;
  if (result.FirstDidNotFit) return STATUS_BUFFER_OVERFLOW;
  if (!NT_SUCCESS(result.Fault)) return result.Fault;
  return STATUS_NOT_FOUND;
}

OX_API NTSTATUS DlWaitForDataLog(DlLog* Log, PVOID Buffer, ULONG BufferSize, PULONG ReturnedLength,
                                 PLARGE_INTEGER Timeout) {
  return DlWaitForDataLogEx(Log, Buffer, BufferSize, ReturnedLength, UserMode, FALSE, Timeout);
}

OX_API void DlResetLog(DlLog* Log) {
  DlReadResult result;
  DlReadRecords(Log, nullptr, 0, &result);
  KeResetEvent(&Log->ShutdownEvent);
}

OX_API void DlShutdownLog(DlLog* Log) { KeSetEvent(&Log->ShutdownEvent, IO_NO_INCREMENT, FALSE); }
