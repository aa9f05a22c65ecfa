// Timing measurements: the clock kinds, the pending-sample list and its 100 ms timer, the
// statistics table, and the module's start and stop.
//
// A sample costs the measured path one lookaside allocation and one compare-and-exchange. The push
// that finds the list empty (head 0) sets a one-shot timer; its DPC queues the module's work item
// on the background queue, and the worker folds every pending sample into the statistics table.
// While a drain runs the head is 1, so later pushes start nothing: the running drain takes them.
// Each sample holds a reference on the module's run-down until it is folded, which is what stop
// waits for.
#include "frame/timing.h"

#include "frame/globals.h"
#include "frame/interlocked.h"
#include "frame/modules.h"
#include "frame/registry_util.h"
#include "frame/trace.h"
#include "wq.h"

#define TMNG_TAG_SAMPLE OX_TAG("oxTT")
#define TMNG_TAG_ENTRY OX_TAG("oxTo")
#define TMNG_BUCKET_MULTIPLIER 0xFFFC0001UL

#define TMNG_LIST_EMPTY ((ULONG_PTR)0)
#define TMNG_LIST_DRAINING ((ULONG_PTR)1)

TmngControl gTmngControl = {nullptr, 0};

namespace {

struct TmngSample {
  TmngSample* Next;
  ULONG64 Key;
  ULONG64 Elapsed;
};
static_assert(sizeof(TmngSample) == 24);

struct TmngBucket {
  EX_PUSH_LOCK Lock;
  RTL_AVL_TABLE Tree GUARDED_BY(Lock);
};

struct TmngModule {
  EX_RUNDOWN_REF Rundown;
  LOOKASIDE_LIST_EX SampleLookaside;
  LOOKASIDE_LIST_EX EntryLookaside;
  volatile ULONG_PTR PendingHead;
  WqWorkItem* WorkItem;
  WqControlHandle ControlHandle;
  KTIMER Timer;
  KDPC TimerDpc;
  // Drains on the system's delayed work queue when the library's background queue cannot take
  // them; one drain exists at a time, so one item serves them all.
  WORK_QUEUE_ITEM SystemItem;
  volatile LONG Started;
  volatile LONG TableReady;
  TmngBucket Buckets[TMNG_BUCKET_COUNT];
};

TmngModule gTmng;

// An AVL element block: the tree's links, then the entry.
constexpr CLONG kEntryBlockSize = sizeof(RTL_BALANCED_LINKS) + sizeof(TmngEntry);

ULONG64 TmngReadInterruptTime() { return KeQueryInterruptTime(); }

ULONG64 TmngReadPerformanceTime() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  return TmngConvertPerformanceCounter(static_cast<ULONG64>(counter.QuadPart),
                                       static_cast<ULONG64>(frequency.QuadPart));
}

ULONG64 TmngReadPerformanceCounter() { return static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart); }

TmngClockRoutine* const kClockRoutines[] = {TmngReadInterruptTime, TmngReadPerformanceTime,
                                             TmngReadPerformanceCounter};

TmngClockRoutine* TmngClock() { return OxReadPointerAcquire(&gTmngControl.ClockRoutine); }

ULONG TmngBucketOf(ULONG64 Key) {
  return (static_cast<ULONG>(Key) * TMNG_BUCKET_MULTIPLIER) & (TMNG_BUCKET_COUNT - 1);
}

RTL_GENERIC_COMPARE_RESULTS TmngCompareEntries(PRTL_AVL_TABLE Table, PVOID First, PVOID Second) {
  ULONG64 first = static_cast<TmngEntry*>(First)->Key;
  ULONG64 second = static_cast<TmngEntry*>(Second)->Key;
  if (first < second) return GenericLessThan;
  if (first > second) return GenericGreaterThan;
  return GenericEqual;
}

PVOID TmngAllocateEntry(PRTL_AVL_TABLE Table, CLONG ByteSize) {
  if (ByteSize > kEntryBlockSize) return nullptr;
  return ExAllocateFromLookasideListEx(&gTmng.EntryLookaside);
}

void TmngFreeEntry(PRTL_AVL_TABLE Table, PVOID Buffer) { ExFreeToLookasideListEx(&gTmng.EntryLookaside, Buffer); }

// The buckets are not shared until TableReady is set.
NTSTATUS TmngCreateTable() {
  NTSTATUS status = ExInitializeLookasideListEx(&gTmng.EntryLookaside, nullptr, nullptr, PagedPool, 0,
                                                kEntryBlockSize, TMNG_TAG_ENTRY, 0);
  if (!NT_SUCCESS(status)) return status;
  for (TmngBucket& bucket : gTmng.Buckets) {
    FltInitializePushLock(&bucket.Lock);
    RtlInitializeGenericTableAvl(&bucket.Tree, TmngCompareEntries, TmngAllocateEntry, TmngFreeEntry, nullptr);
  }
  WriteRelease(&gTmng.TableReady, TRUE);
  return STATUS_SUCCESS;
}

void TmngEmptyBucket(TmngBucket* Bucket) REQUIRES(Bucket->Lock) {
  while (PVOID entry = RtlGetElementGenericTableAvl(&Bucket->Tree, 0)) {
    RtlDeleteElementGenericTableAvl(&Bucket->Tree, entry);
  }
}

void TmngDeleteTable() {
  if (ReadAcquire(&gTmng.TableReady) == FALSE) return;
  WriteRelease(&gTmng.TableReady, FALSE);
  for (TmngBucket& bucket : gTmng.Buckets) {
    FltAcquirePushLockExclusive(&bucket.Lock);
    TmngEmptyBucket(&bucket);
    FltReleasePushLock(&bucket.Lock);
    FltDeletePushLock(&bucket.Lock);
  }
  ExDeleteLookasideListEx(&gTmng.EntryLookaside);
}

void TmngFold(const TmngSample* Sample) {
  TmngBucket* bucket = &gTmng.Buckets[TmngBucketOf(Sample->Key)];
  TmngEntry fresh = {Sample->Key, ~0ULL, 0, 0, 0};
  FltAcquirePushLockExclusive(&bucket->Lock);
  BOOLEAN created;
  auto* entry = static_cast<TmngEntry*>(
      RtlInsertElementGenericTableAvl(&bucket->Tree, &fresh, sizeof(fresh), &created));
  if (entry != nullptr) {
    entry->Count += 1;
    entry->Total += Sample->Elapsed;
    if (Sample->Elapsed < entry->Minimum) entry->Minimum = Sample->Elapsed;
    if (Sample->Elapsed > entry->Maximum) entry->Maximum = Sample->Elapsed;
  }
  FltReleasePushLock(&bucket->Lock);
}

// Folds every pending sample, including those that arrive meanwhile. PASSIVE_LEVEL.
void TmngDrainPending() {
  BOOLEAN table = static_cast<BOOLEAN>(ReadAcquire(&gTmng.TableReady) != FALSE);
  for (;;) {
    ULONG_PTR taken = OxExchangeULongPtr(&gTmng.PendingHead, TMNG_LIST_DRAINING);
    while (taken != TMNG_LIST_EMPTY && taken != TMNG_LIST_DRAINING) {
      auto* sample = reinterpret_cast<TmngSample*>(taken);
      taken = reinterpret_cast<ULONG_PTR>(sample->Next);
      if (table) TmngFold(sample);
      ExFreeToLookasideListEx(&gTmng.SampleLookaside, sample);
      ExReleaseRundownProtection(&gTmng.Rundown);
    }
    if (OxCompareExchangeULongPtr(&gTmng.PendingHead, TMNG_LIST_EMPTY, TMNG_LIST_DRAINING) == TMNG_LIST_DRAINING) {
      return;
    }
  }
}

void TmngWorker(WqWorkItem* Item, PVOID Context) { TmngDrainPending(); }

void TmngSystemWorker(PVOID Context) { TmngDrainPending(); }

// Samples whose drain the background queue refuses (it did not start) are drained on the system
// queue instead: left pending, they would hold the run-down that stop waits for.
void TmngTimerDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
  if (NT_SUCCESS(WqQueueWorkItem(gTmng.WorkItem, gTmng.ControlHandle, TmngWorker, WqBackgroundQueue, nullptr))) {
    return;
  }
  ExInitializeWorkItem(&gTmng.SystemItem, TmngSystemWorker, nullptr);
  ExQueueWorkItem(&gTmng.SystemItem, DelayedWorkQueue);
}

ULONG64 TmngElapsedSince(TmngClockRoutine* Clock, ULONG64 Start, ULONG64* Now) {
  *Now = Clock();
  return *Now - Start;
}

}  // namespace

ULONG64 TmngConvertPerformanceCounter(ULONG64 Counter, ULONG64 Frequency) {
  ULONG64 divisor = Frequency / 10000;
  if (divisor == 0) return Counter;
  // Counter * 1000 / divisor split at the divisor: the remainder times 1000 stays far below 2^64
  // because the divisor does, and the result equals the exact quotient.
  return (Counter / divisor) * 1000 + (Counter % divisor) * 1000 / divisor;
}

ULONG_PTR TmngPendingListHead() { return ReadULongPtrAcquire(&gTmng.PendingHead); }

OX_API NTSTATUS TmngSetType(ULONG Kind) {
  if (Kind >= ARRAYSIZE(kClockRoutines)) return STATUS_INVALID_PARAMETER;
  OxWritePointerRelease(&gTmngControl.ClockRoutine, kClockRoutines[Kind]);
  return STATUS_SUCCESS;
}

OX_API void TmngLog(ULONG64 Key, PULONG64 Elapsed) {
  ULONG64 elapsed = *Elapsed;
  if (elapsed == 0) return;
  if (ReadAcquire(&gTmng.Started) == FALSE || !ExAcquireRundownProtection(&gTmng.Rundown)) return;
  auto* sample = static_cast<TmngSample*>(ExAllocateFromLookasideListEx(&gTmng.SampleLookaside));
  if (sample == nullptr) {
    ExReleaseRundownProtection(&gTmng.Rundown);
    return;
  }
  sample->Key = Key;
  sample->Elapsed = elapsed;
  ULONG_PTR head = ReadULongPtrNoFence(&gTmng.PendingHead);
  for (;;) {
    sample->Next = reinterpret_cast<TmngSample*>(head);
    ULONG_PTR seen = OxCompareExchangeULongPtr(&gTmng.PendingHead, reinterpret_cast<ULONG_PTR>(sample), head);
    if (seen == head) break;
    head = seen;
  }
  if (head == TMNG_LIST_EMPTY) {
    LARGE_INTEGER due;
    due.QuadPart = TMNG_DRAIN_DELAY;
    KeSetTimer(&gTmng.Timer, due, &gTmng.TimerDpc);
  }
}

OX_API void TmngFinishLog(ULONG64 Key, PULONG64 Start) {
  TmngClockRoutine* clock = TmngClock();
  if (clock == nullptr || *Start == 0) return;
  ULONG64 now;
  ULONG64 elapsed = TmngElapsedSince(clock, *Start, &now);
  TmngLog(Key, &elapsed);
}

OX_API void TmngFinishLogRestart(ULONG64 Key, PULONG64 Start) {
  TmngClockRoutine* clock = TmngClock();
  if (clock == nullptr || *Start == 0) return;
  ULONG64 now;
  ULONG64 elapsed = TmngElapsedSince(clock, *Start, &now);
  TmngLog(Key, &elapsed);
  *Start = now;
}

OX_API void TmngFinishUpdateRestart(PULONG64 Accumulator, PULONG64 Start) {
  TmngClockRoutine* clock = TmngClock();
  if (clock == nullptr) {
    *Start = 0;
    return;
  }
  ULONG64 now = clock();
  if (*Start != 0) *Accumulator += now - *Start;
  *Start = now;
}

OX_API NTSTATUS TmngGetData(ULONG BufferSize, PVOID Buffer, PULONG OutSize) {
  PAGED_CODE();
  if (ReadUCharAcquire(&gTmngControl.Enabled) == 0) {
    WriteUCharRelease(&gTmngControl.Enabled, static_cast<UCHAR>(1));
    return STATUS_DEVICE_NOT_READY;
  }
  NTSTATUS status = STATUS_SUCCESS;
  ULONG needed = 0;
  ULONG left = Buffer != nullptr ? BufferSize : 0;
  auto* out = static_cast<PUCHAR>(Buffer);
  if (ReadAcquire(&gTmng.TableReady) != FALSE) {
    for (TmngBucket& bucket : gTmng.Buckets) {
      FltAcquirePushLockShared(&bucket.Lock);
      PVOID restart = nullptr;
      while (auto* entry = static_cast<TmngEntry*>(RtlEnumerateGenericTableWithoutSplayingAvl(&bucket.Tree, &restart))) {
        needed += sizeof(TmngEntry);
        if (left >= sizeof(TmngEntry)) {
          RtlCopyMemory(out, entry, sizeof(TmngEntry));
          out += sizeof(TmngEntry);
          left -= sizeof(TmngEntry);
        } else {
          status = STATUS_BUFFER_OVERFLOW;
        }
      }
      FltReleasePushLock(&bucket.Lock);
    }
  }
  *OutSize = needed;
  return status;
}

OX_API NTSTATUS TmngReset(void) {
  PAGED_CODE();
  if (ReadAcquire(&gTmng.TableReady) == FALSE) return STATUS_SUCCESS;
  for (TmngBucket& bucket : gTmng.Buckets) {
    FltAcquirePushLockExclusive(&bucket.Lock);
    TmngEmptyBucket(&bucket);
    FltReleasePushLock(&bucket.Lock);
  }
  return STATUS_SUCCESS;
}

NTSTATUS TmngModuleStart() {
  PAGED_CODE();
  WriteUCharRelease(&gTmngControl.Enabled, static_cast<UCHAR>(0));
  OxWritePointerRelease(&gTmngControl.ClockRoutine, static_cast<TmngClockRoutine*>(nullptr));
  gTmng.PendingHead = TMNG_LIST_EMPTY;
  ExInitializeRundownProtection(&gTmng.Rundown);
  NTSTATUS status = ExInitializeLookasideListEx(&gTmng.SampleLookaside, nullptr, nullptr, gNonPagedPoolType, 0,
                                                sizeof(TmngSample), TMNG_TAG_SAMPLE, 0);
  if (!NT_SUCCESS(status)) return status;
  gTmng.WorkItem = WqAllocateWorkItem();
  if (gTmng.WorkItem == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto delete_samples;
  }
  status = WqCreateControlHandle(&gTmng.ControlHandle);
  if (!NT_SUCCESS(status)) goto free_item;
  KeInitializeTimer(&gTmng.Timer);
  KeInitializeDpc(&gTmng.TimerDpc, TmngTimerDpc, nullptr);
  WriteRelease(&gTmng.Started, TRUE);

  // Without the table samples are still taken and drained, but not kept.
  status = TmngCreateTable();
  if (!NT_SUCCESS(status)) {
    OX_TRACE1(OxMsgTimingTableMissing, static_cast<ULONG>(status));
    return status;
  }
  {
    ULONG kind = TmngClockPerformanceTime;
    if (!NT_SUCCESS(OxReadDwordValue(nullptr, OX_W("TimingType"), &kind)) || kind > TmngClockPerformanceCounter) {
      kind = TmngClockPerformanceTime;
    }
    TmngSetType(kind);
    OX_TRACE1(OxMsgTimingStarted, kind);
  }
  return STATUS_SUCCESS;

free_item:
  WqFreeWorkItem(gTmng.WorkItem);
  gTmng.WorkItem = nullptr;
delete_samples:
  ExDeleteLookasideListEx(&gTmng.SampleLookaside);
  return status;
}

void TmngModuleStop() {
  PAGED_CODE();
  if (ReadAcquire(&gTmng.Started) == FALSE) return;
  // Finish calls do nothing from here on.
  OxWritePointerRelease(&gTmngControl.ClockRoutine, static_cast<TmngClockRoutine*>(nullptr));
  if (KeCancelTimer(&gTmng.Timer)) TmngDrainPending();
  ExWaitForRundownProtectionRelease(&gTmng.Rundown);
  // Every sample is folded, so no expiry is due; none may reach the handle after it is gone.
  KeCancelTimer(&gTmng.Timer);
  KeFlushQueuedDpcs();
  WqDestroyControlHandle(gTmng.ControlHandle);
  gTmng.ControlHandle = nullptr;
  WqFreeWorkItem(gTmng.WorkItem);
  gTmng.WorkItem = nullptr;
  TmngDeleteTable();
  ExRundownCompleted(&gTmng.Rundown);
  WriteRelease(&gTmng.Started, FALSE);
  ExDeleteLookasideListEx(&gTmng.SampleLookaside);
  WriteUCharRelease(&gTmngControl.Enabled, static_cast<UCHAR>(0));
}
