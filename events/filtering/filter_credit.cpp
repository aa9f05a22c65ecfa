// Reference credits: per-processor banks of references taken in advance on enabled filters.
//
// Banks are LONG counters in chunks of 1024 slots. A chunk holds one page of free-list links and
// then one page of counters per processor, so that every processor writes only its own pages.
// Chunks are added on demand under the credit lock and freed at the module's stop; a filter's
// slot is handed out under that lock and back once its banks were emptied.
//
// Why taking and returning need no lock: a reference is banked only while the filter is in the
// registry and its banks are live, under a registry lock, so never at the same time as their stop
// (which runs under the registry's exclusive locks). A release reads the state inside a passage:
// either it saw the banks live and the emptying waits for its passage to end, or it saw them
// stopped and drops the reference on the count.
#include "events/filtering/filter_credit.h"

#include "events/filtering/filter.h"
#include "events/filtering/filter_passage.h"
#include "frame/globals.h"
#include "frame/interlocked.h"
#include "frame/object_header.h"

#define EV_TAG_FILTER_CREDITS OX_TAG("oxfc")

#define EV_CREDIT_BATCH 32UL                 // references taken from the count at a time
#define EV_CREDIT_BANK_LIMIT 128L            // a bank above this gives a batch back
#define EV_CREDIT_CHUNK_SLOTS 1024UL
#define EV_CREDIT_CHUNK_PAGE (EV_CREDIT_CHUNK_SLOTS * sizeof(LONG))
#define EV_CREDIT_CHUNKS 64UL                // filters beyond 65,536 go without banks
#define EV_CREDIT_PROCESSORS_MAX 64UL

namespace {

struct EvCredits {
  EX_SPIN_LOCK Lock;  // exclusive only: the chunk table's growth and the free list
  ULONG ProcessorCount;
  ULONG ChunkCount;
  ULONG FreeHead;   // slot + 1, or 0
  // Published with release before any of their slots is handed out; read without the lock.
  PUCHAR volatile Chunks[EV_CREDIT_CHUNKS];
};

EvCredits gCredits;

PULONG EvNextFreeOf(PUCHAR Chunk) { return reinterpret_cast<PULONG>(Chunk); }

volatile LONG* EvBankOf(ULONG Slot, ULONG Processor) {
  PUCHAR chunk = OxReadPointerAcquire(&gCredits.Chunks[Slot / EV_CREDIT_CHUNK_SLOTS]);
  auto* page = reinterpret_cast<volatile LONG*>(chunk + EV_CREDIT_CHUNK_PAGE * (Processor + 1));
  return page + Slot % EV_CREDIT_CHUNK_SLOTS;
}

volatile LONG* EvBankOfProcessor(const EvFilter* Filter) {
  return EvBankOf(static_cast<ULONG>(ReadNoFence(&Filter->CreditSlot)) - 1, KeGetCurrentProcessorNumber() % gCredits.ProcessorCount);
}

// A new chunk's slots join the free list. Under the credit lock.
BOOLEAN EvAddChunk() {
  if (gCredits.ChunkCount == EV_CREDIT_CHUNKS || gCredits.ProcessorCount == 0) return FALSE;
  SIZE_T size = EV_CREDIT_CHUNK_PAGE * (gCredits.ProcessorCount + 1);
  auto* chunk = static_cast<PUCHAR>(ExAllocatePoolWithTag(gNonPagedPoolType, size, EV_TAG_FILTER_CREDITS));
  if (chunk == nullptr) return FALSE;
  RtlZeroMemory(chunk, size);
  ULONG first = gCredits.ChunkCount * EV_CREDIT_CHUNK_SLOTS;
  for (ULONG index = 0; index < EV_CREDIT_CHUNK_SLOTS; ++index) {
    EvNextFreeOf(chunk)[index] = index + 1 < EV_CREDIT_CHUNK_SLOTS ? first + index + 2 : gCredits.FreeHead;
  }
  OxWritePointerRelease(&gCredits.Chunks[gCredits.ChunkCount], chunk);
  ++gCredits.ChunkCount;
  gCredits.FreeHead = first + 1;
  return TRUE;
}

void EvFreeSlot(ULONG Slot) {
  KIRQL irql = ExAcquireSpinLockExclusive(&gCredits.Lock);
  EvNextFreeOf(gCredits.Chunks[Slot / EV_CREDIT_CHUNK_SLOTS])[Slot % EV_CREDIT_CHUNK_SLOTS] = gCredits.FreeHead;
  gCredits.FreeHead = Slot + 1;
  ExReleaseSpinLockExclusive(&gCredits.Lock, irql);
}

// Runs once no release that saw the banks live is still in flight: their references go back to
// the count, the slot back to the free list, and the drain's own reference is dropped.
void EvDrainCredits(PVOID Object) {
  EvFilter* filter = CONTAINING_RECORD(static_cast<EvObjectHeader*>(Object), EvFilter, CreditDrain);
  ULONG slot = static_cast<ULONG>(ReadNoFence(&filter->CreditSlot)) - 1;
  ULONG total = 0;
  for (ULONG processor = 0; processor < gCredits.ProcessorCount; ++processor) {
    total += static_cast<ULONG>(InterlockedExchange(EvBankOf(slot, processor), 0));
  }
  WriteRelease(&filter->CreditSlot, 0);
  EvFreeSlot(slot);
  if (total != 0) OxDereferenceObjectBy(filter, total);
  EvDereferenceObjectDeferDelete(filter);
}

}  // namespace

void EvStartCredits(EvFilter* Filter) {
  if (ReadNoFence(&Filter->CreditState) != EvCreditNone) return;
  KIRQL irql = ExAcquireSpinLockExclusive(&gCredits.Lock);
  if (gCredits.FreeHead == 0) EvAddChunk();
  ULONG slot = gCredits.FreeHead;
  if (slot != 0) {
    gCredits.FreeHead = EvNextFreeOf(gCredits.Chunks[(slot - 1) / EV_CREDIT_CHUNK_SLOTS])[(slot - 1) % EV_CREDIT_CHUNK_SLOTS];
  }
  ExReleaseSpinLockExclusive(&gCredits.Lock, irql);
  if (slot == 0) return;
  WriteNoFence(&Filter->CreditSlot, static_cast<LONG>(slot));
  WriteRelease(&Filter->CreditState, EvCreditLive);
}

void EvStopCredits(EvFilter* Filter) {
  if (ReadNoFence(&Filter->CreditState) != EvCreditLive) return;
  EvReferenceObject(Filter);  // the drain's, dropped when it ends
  // A full barrier: releases read the state after entering their passage, the drain counts the
  // passages after this.
  InterlockedExchange(&Filter->CreditState, EvCreditStopped);
  Filter->CreditDrain.DeferredNext = nullptr;
  EvRetireAfterPassages(&Filter->CreditDrain, EvDrainCredits);
}

void EvReferenceFilterByCredit(EvFilter* Filter) {
  if (ReadAcquire(&Filter->CreditState) != EvCreditLive) {
    EvReferenceObject(Filter);
    return;
  }
  volatile LONG* bank = EvBankOfProcessor(Filter);
  LONG banked = ReadNoFence(bank);
  while (banked > 0) {
    LONG seen = InterlockedCompareExchange(bank, banked - 1, banked);
    if (seen == banked) return;
    banked = seen;
  }
  // One for the caller, the rest into the bank.
  OxReferenceObjectBy(Filter, EV_CREDIT_BATCH);
  InterlockedExchangeAdd(bank, static_cast<LONG>(EV_CREDIT_BATCH - 1));
}

void EvDereferenceFilterByCredit(EvFilter* Filter) {
  if (ReadAcquire(&Filter->CreditState) == EvCreditLive) {
    ULONG passage = EvEnterFilterPassage();
    if (ReadAcquire(&Filter->CreditState) == EvCreditLive) {
      volatile LONG* bank = EvBankOfProcessor(Filter);
      LONG banked = InterlockedIncrement(bank);
      // The count keeps another reference while the banks are live (the registry's, or once
      // they stop the drain's), so the batch given back is never the last.
      if (banked > EV_CREDIT_BANK_LIMIT &&
          InterlockedCompareExchange(bank, banked - static_cast<LONG>(EV_CREDIT_BATCH), banked) == banked) {
        OxDereferenceObjectBy(Filter, EV_CREDIT_BATCH);
      }
      EvLeaveFilterPassage(passage);
      return;
    }
    EvLeaveFilterPassage(passage);
  }
  EvDereferenceObjectDeferDelete(Filter);
}

NTSTATUS EvFilterCreditStart() {
  PAGED_CODE();
  gCredits.Lock = {};
  ULONG count = KeQueryActiveProcessorCount(nullptr);
  if (count == 0) count = 1;
  if (count > EV_CREDIT_PROCESSORS_MAX) count = EV_CREDIT_PROCESSORS_MAX;
  gCredits.ProcessorCount = count;
  gCredits.ChunkCount = 0;
  gCredits.FreeHead = 0;
  for (ULONG index = 0; index < EV_CREDIT_CHUNKS; ++index) gCredits.Chunks[index] = nullptr;
  return STATUS_SUCCESS;
}

void EvFilterCreditStop() {
  PAGED_CODE();
  for (ULONG index = 0; index < gCredits.ChunkCount; ++index) {
    ExFreePoolWithTag(gCredits.Chunks[index], EV_TAG_FILTER_CREDITS);
    gCredits.Chunks[index] = nullptr;
  }
  gCredits.ChunkCount = 0;
  gCredits.FreeHead = 0;
}

ULONG EvBankedCreditCount(EvFilter* Filter) {
  ULONG slot = static_cast<ULONG>(ReadAcquire(&Filter->CreditSlot));
  if (slot == 0) return 0;
  ULONG total = 0;
  for (ULONG processor = 0; processor < gCredits.ProcessorCount; ++processor) {
    total += static_cast<ULONG>(ReadAcquire(EvBankOf(slot - 1, processor)));
  }
  return total;
}
