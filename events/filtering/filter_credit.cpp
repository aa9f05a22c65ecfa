// Reference credits: per-processor banks of references taken in advance on enabled filters.
//
// Banks are LONG counters in chunks of 256 slots. A chunk holds its free list and then one row of
// counters per processor, so that every processor writes only its own row. A filter's slot is
// handed out under the credit lock and back once its banks were emptied; a chunk is made when no
// chunk has a free slot and freed when its last slot comes back.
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

#define EV_CREDIT_BATCH 32UL       // references taken from the count at a time
#define EV_CREDIT_BANK_LIMIT 128L  // a bank above this gives a batch back
#define EV_CREDIT_CHUNK_SLOTS 256UL
#define EV_CREDIT_ROW (EV_CREDIT_CHUNK_SLOTS * sizeof(LONG))  // one processor's banks of a chunk
#define EV_CREDIT_CHUNKS 256UL                                // filters beyond 65,536 go without banks
#define EV_CREDIT_PROCESSORS_MAX 64UL

namespace {

// A chunk starts with its free list, then one row of banks per processor.
struct EvCreditChunk {
  ULONG FreeHead;  // index + 1 of a free slot, or 0
  ULONG Used;
  ULONG NextFree[EV_CREDIT_CHUNK_SLOTS];
};
#define EV_CREDIT_HEADER_BYTES (((sizeof(EvCreditChunk) + EV_CREDIT_ROW - 1) / EV_CREDIT_ROW) * EV_CREDIT_ROW)

struct EvCredits {
  EX_SPIN_LOCK Lock;  // exclusive only: the chunk table and the chunks' free lists
  ULONG ProcessorCount;
  // Published with release before any of their slots is handed out, and freed once none is in
  // use; read without the lock only for a slot its reader holds.
  EvCreditChunk* volatile Chunks[EV_CREDIT_CHUNKS];
};

EvCredits gCredits;

volatile LONG* EvBankOf(ULONG Slot, ULONG Processor) {
  auto* chunk = reinterpret_cast<PUCHAR>(OxReadPointerAcquire(&gCredits.Chunks[Slot / EV_CREDIT_CHUNK_SLOTS]));
  auto* row = reinterpret_cast<volatile LONG*>(chunk + EV_CREDIT_HEADER_BYTES + EV_CREDIT_ROW * Processor);
  return row + Slot % EV_CREDIT_CHUNK_SLOTS;
}

volatile LONG* EvBankOfProcessor(const EvFilter* Filter) {
  return EvBankOf(static_cast<ULONG>(ReadNoFence(&Filter->CreditSlot)) - 1,
                  KeGetCurrentProcessorNumber() % gCredits.ProcessorCount);
}

// A zeroed chunk with every slot free, or null. Under the credit lock.
EvCreditChunk* EvMakeChunk() {
  SIZE_T size = EV_CREDIT_HEADER_BYTES + EV_CREDIT_ROW * gCredits.ProcessorCount;
  auto* chunk = static_cast<EvCreditChunk*>(ExAllocatePoolWithTag(gNonPagedPoolType, size, EV_TAG_FILTER_CREDITS));
  if (chunk == nullptr) return nullptr;
  RtlZeroMemory(chunk, size);
  for (ULONG index = 0; index < EV_CREDIT_CHUNK_SLOTS; ++index) {
    chunk->NextFree[index] = index + 1 < EV_CREDIT_CHUNK_SLOTS ? index + 2 : 0;
  }
  chunk->FreeHead = 1;
  return chunk;
}

// A free slot + 1, from the first chunk that has one or from a new chunk; 0 when none can be had.
// Under the credit lock.
ULONG EvTakeSlot() {
  ULONG empty = EV_CREDIT_CHUNKS;
  for (ULONG index = 0; index < EV_CREDIT_CHUNKS; ++index) {
    EvCreditChunk* chunk = gCredits.Chunks[index];
    if (chunk == nullptr) {
      if (empty == EV_CREDIT_CHUNKS) empty = index;
      continue;
    }
    if (chunk->FreeHead == 0) continue;
    ULONG slot = chunk->FreeHead - 1;
    chunk->FreeHead = chunk->NextFree[slot];
    ++chunk->Used;
    return index * EV_CREDIT_CHUNK_SLOTS + slot + 1;
  }
  if (empty == EV_CREDIT_CHUNKS) return 0;
  EvCreditChunk* chunk = EvMakeChunk();
  if (chunk == nullptr) return 0;
  chunk->FreeHead = chunk->NextFree[0];
  chunk->Used = 1;
  OxWritePointerRelease(&gCredits.Chunks[empty], chunk);
  return empty * EV_CREDIT_CHUNK_SLOTS + 1;
}

// Gives the slot back; a chunk left without a slot in use is freed (its banks are all zero).
void EvFreeSlot(ULONG Slot) {
  KIRQL irql = ExAcquireSpinLockExclusive(&gCredits.Lock);
  EvCreditChunk* chunk = gCredits.Chunks[Slot / EV_CREDIT_CHUNK_SLOTS];
  ULONG index = Slot % EV_CREDIT_CHUNK_SLOTS;
  chunk->NextFree[index] = chunk->FreeHead;
  chunk->FreeHead = index + 1;
  if (--chunk->Used == 0) {
    OxWritePointerRelease(&gCredits.Chunks[Slot / EV_CREDIT_CHUNK_SLOTS], static_cast<EvCreditChunk*>(nullptr));
    ExFreePoolWithTag(chunk, EV_TAG_FILTER_CREDITS);
  }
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
  ULONG slot = EvTakeSlot();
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
  for (ULONG index = 0; index < EV_CREDIT_CHUNKS; ++index) gCredits.Chunks[index] = nullptr;
  return STATUS_SUCCESS;
}

void EvFilterCreditStop() {
  PAGED_CODE();
  // Every filter is gone, so every chunk was freed with its last slot; one left over would be a
  // filter that never left the registry, and is freed here with the module.
  for (ULONG index = 0; index < EV_CREDIT_CHUNKS; ++index) {
    if (gCredits.Chunks[index] != nullptr) ExFreePoolWithTag(gCredits.Chunks[index], EV_TAG_FILTER_CREDITS);
    gCredits.Chunks[index] = nullptr;
  }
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
