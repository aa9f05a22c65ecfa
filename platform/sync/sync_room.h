// Internal to the sync room: the reader-slot table that lets shared holders of a lock stay off the
// lock word, the parking spots where blocked threads sleep, and the verifier codes of the room.
//
// Reader slots. A lock word that every reader increments moves between processors on every
// acquisition, so shared acquisition cannot scale with it. Instead, while a lock is "reader
// biased" (a bit in its word), a reader publishes the lock's address in a slot of its own, a
// cache line no other thread writes, and then re-reads the word: if the bias is still set, it
// holds the lock shared without having written the word at all. A writer first claims the word,
// which clears the bias, and then waits until no slot shows the lock. Both sides use sequentially
// consistent operations, so either the reader sees the bias gone (and steps aside to the word) or
// the writer sees the reader's slot. Slots are a table of rows; a lock hashes to one row, and a
// thread owns one column for its lifetime, so a writer scans one row's columns in use. A reader
// whose slot is taken (by another lock of the same row) uses the lock word.
//
// After a writer revokes the bias, readers leave it off for nine times as long as the revocation
// took, so that locks written often do not keep paying for it; then the next reader that takes
// the lock through its word sets the bias again.
#pragma once

#include <oxkrnl/types.h>

#include <atomic>
#include <cstdint>

namespace oxk {

constexpr unsigned kReaderColumns = 128;
constexpr unsigned kReaderRows = 64;

struct alignas(64) ReaderSlot {
  std::atomic<const void*> lock{nullptr};
};

// The first slot of the row the lock hashes to.
ReaderSlot* ReaderRowOf(const void* lock);
// The calling thread's column. A thread owns its column unless more threads are alive than there
// are columns; then it shares a column, and ThisThreadOwnsColumn is false.
unsigned ThisThreadColumn();
bool ThisThreadOwnsColumn();
// One past the highest column ever handed out: the columns a writer has to scan.
unsigned ColumnsInUse();

// Publishes the lock in the calling thread's slot; null if the slot is taken. The caller re-checks
// the bias afterwards and retracts if it is gone.
inline ReaderSlot* PublishReader(const void* lock) {
  ReaderSlot& slot = ReaderRowOf(lock)[ThisThreadColumn()];
  if (slot.lock.load(std::memory_order_relaxed) != nullptr) return nullptr;
  const void* expected = nullptr;
  if (!slot.lock.compare_exchange_strong(expected, lock, std::memory_order_seq_cst, std::memory_order_relaxed))
    return nullptr;
  return &slot;
}

// Ends a shared hold recorded in the calling thread's slot. FALSE if the slot does not show the
// lock, in which case the hold is on the lock word. Holds are interchangeable between threads of
// one column, so it does not matter which of them published the slot.
inline bool RetractReader(const void* lock) {
  ReaderSlot& slot = ReaderRowOf(lock)[ThisThreadColumn()];
  const void* expected = lock;
  return slot.lock.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst, std::memory_order_relaxed);
}

// Number of slots of the lock's row that show the lock.
unsigned CountSlotReaders(const void* lock);

// Waits until no slot shows the lock; wait(slot) is called for each slot that does, and returns
// once that slot has changed. Records how long it took for the bias policy.
template <typename Wait>
void DrainSlotReaders(const void* lock, Wait&& wait);

// Whether readers may set the bias again (the lock's row is past its inhibition time).
bool BiasAllowed(const void* lock);
// Records that a writer spent nanos revoking the bias of the lock.
void NoteBiasRevocation(const void* lock, int64_t nanos);
int64_t MonotonicNanos();

// A nonzero number unique among live threads, below 2^30; identifies exclusive owners.
ULONG_PTR ThisThreadLockId();

// Parking: a thread sleeps on a spot that the lock's address hashes to until a releaser wakes it.
// ParkIf sleeps only if blocked() is still true after the thread registered as a waiter, so a
// release that happens in between is never missed; Unpark wakes every sleeper of the spot (which
// then re-check their own condition).
struct alignas(64) ParkingSpot {
  std::atomic<uint32_t> epoch{0};
  std::atomic<uint32_t> waiters{0};
};
ParkingSpot& ParkingSpotOf(const void* address);

template <typename Blocked>
void ParkIf(const void* address, Blocked&& blocked) {
  ParkingSpot& spot = ParkingSpotOf(address);
  uint32_t epoch = spot.epoch.load(std::memory_order_seq_cst);
  spot.waiters.fetch_add(1, std::memory_order_seq_cst);
  if (blocked()) spot.epoch.wait(epoch, std::memory_order_seq_cst);
  spot.waiters.fetch_sub(1, std::memory_order_relaxed);
}

void Unpark(const void* address);

// Spinning while a spin lock is held elsewhere: the emulated processor cannot stop the host from
// preempting the holder, so a long wait yields.
void SpinYield();
inline void SpinBackoff(unsigned& spins) {
  if (++spins < 128) {
    __builtin_ia32_pause();
    return;
  }
  SpinYield();
}

template <typename Wait>
void DrainSlotReaders(const void* lock, Wait&& wait) {
  int64_t start = MonotonicNanos();
  ReaderSlot* row = ReaderRowOf(lock);
  unsigned columns = ColumnsInUse();
  for (unsigned i = 0; i < columns; ++i) {
    while (row[i].lock.load(std::memory_order_seq_cst) == lock) wait(row[i]);
  }
  NoteBiasRevocation(lock, MonotonicNanos() - start);
}

// Bug check codes of the room, and this kernel's verifier codes (parameter 1 of 0xC4).
constexpr ULONG kIrqlNotDispatchLevel = 0x08;
constexpr ULONG kSpinLockAlreadyOwned = 0x0F;
constexpr ULONG kSpinLockNotOwned = 0x10;
constexpr ULONG kDriverVerifierDetectedViolation = 0xC4;
constexpr ULONG_PTR kVerifierSelfDeadlock = 0x1000;         // a thread acquires a lock it holds
constexpr ULONG_PTR kVerifierPushLockNotHeld = 0x5001;      // release of a push lock nobody holds
constexpr ULONG_PTR kVerifierPushLockDeletedHeld = 0x5002;  // delete of a push lock still held
constexpr ULONG_PTR kVerifierRundownOverRelease = 0x5101;   // more releases than acquisitions
constexpr ULONG_PTR kVerifierRundownStillHeld = 0x5102;     // completed or re-armed while held

// Stops the machine unless the calling thread runs at DISPATCH_LEVEL.
void VerifyAtDispatchLevel(const void* lock, const char* routine);

}  // namespace oxk
