// The reader-slot table, column ownership, the bias policy and the parking spots (sync_room.h).
#include <chrono>
#include <thread>

#include "core/verifier.h"
#include "sync/sync_room.h"

namespace oxk {
namespace {

ReaderSlot gReaderSlots[kReaderRows * kReaderColumns];
std::atomic<int64_t> gBiasInhibitedUntil[kReaderRows];
ParkingSpot gParkingSpots[256];

// Column ownership: one bit per column, set while a live thread owns it.
constexpr unsigned kColumnWords = kReaderColumns / 64;
std::atomic<uint64_t> gColumnsOwned[kColumnWords];
std::atomic<unsigned> gColumnsInUse{0};
std::atomic<unsigned> gSharedColumnCursor{0};
std::atomic<ULONG_PTR> gNextLockId{1};

// liboxkrnl is linked, never loaded later, so its thread-local state can use the initial-exec
// model: one instruction per access instead of a call on every lock operation.
#define OXK_FAST_TLS __attribute__((tls_model("initial-exec")))
constexpr unsigned kNoColumn = ~0u;
OXK_FAST_TLS thread_local unsigned tColumn = kNoColumn;
OXK_FAST_TLS thread_local bool tOwnsColumn = false;
OXK_FAST_TLS thread_local ULONG_PTR tLockId = 0;

size_t HashAddress(const void* address) {
  auto value = reinterpret_cast<uintptr_t>(address);
  return static_cast<size_t>((value >> 3) * 0x9E3779B97F4A7C15ull >> 40);
}

// Gives the column back when the thread ends. A thread that still holds a lock through its slot
// when it ends has broken the lock's contract; the slot then stays taken and later owners of the
// column use lock words.
struct ColumnRelease {
  ~ColumnRelease() {
    if (!tOwnsColumn) return;
    gColumnsOwned[tColumn / 64].fetch_and(~(uint64_t{1} << (tColumn % 64)), std::memory_order_release);
    tOwnsColumn = false;
    tColumn = gSharedColumnCursor.fetch_add(1, std::memory_order_relaxed) % kReaderColumns;
  }
};

unsigned ClaimColumn() {
  static thread_local ColumnRelease release;
  (void)&release;
  for (unsigned w = 0; w < kColumnWords; ++w) {
    uint64_t bits = gColumnsOwned[w].load(std::memory_order_relaxed);
    while (bits != ~uint64_t{0}) {
      unsigned bit = static_cast<unsigned>(__builtin_ctzll(~bits));
      if (gColumnsOwned[w].compare_exchange_weak(bits, bits | (uint64_t{1} << bit), std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
        unsigned column = w * 64 + bit;
        unsigned inUse = gColumnsInUse.load(std::memory_order_relaxed);
        while (inUse < column + 1 &&
               !gColumnsInUse.compare_exchange_weak(inUse, column + 1, std::memory_order_seq_cst)) {
        }
        tOwnsColumn = true;
        return column;
      }
    }
  }
  gColumnsInUse.store(kReaderColumns, std::memory_order_seq_cst);
  return gSharedColumnCursor.fetch_add(1, std::memory_order_relaxed) % kReaderColumns;
}

}  // namespace

ReaderSlot* ReaderRowOf(const void* lock) { return &gReaderSlots[(HashAddress(lock) % kReaderRows) * kReaderColumns]; }

unsigned ThisThreadColumn() {
  if (tColumn == kNoColumn) tColumn = ClaimColumn();
  return tColumn;
}

bool ThisThreadOwnsColumn() {
  ThisThreadColumn();
  return tOwnsColumn;
}

unsigned ColumnsInUse() { return gColumnsInUse.load(std::memory_order_seq_cst); }

unsigned CountSlotReaders(const void* lock) {
  ReaderSlot* row = ReaderRowOf(lock);
  unsigned columns = ColumnsInUse();
  unsigned count = 0;
  for (unsigned i = 0; i < columns; ++i)
    if (row[i].lock.load(std::memory_order_seq_cst) == lock) ++count;
  return count;
}

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool BiasAllowed(const void* lock) {
  return MonotonicNanos() >= gBiasInhibitedUntil[HashAddress(lock) % kReaderRows].load(std::memory_order_relaxed);
}

void NoteBiasRevocation(const void* lock, int64_t nanos) {
  gBiasInhibitedUntil[HashAddress(lock) % kReaderRows].store(MonotonicNanos() + 9 * nanos, std::memory_order_relaxed);
}

ULONG_PTR ThisThreadLockId() {
  if (tLockId == 0) {
    ULONG_PTR id = gNextLockId.fetch_add(1, std::memory_order_relaxed) & ((ULONG_PTR{1} << 30) - 1);
    tLockId = id != 0 ? id : gNextLockId.fetch_add(1, std::memory_order_relaxed) & ((ULONG_PTR{1} << 30) - 1);
  }
  return tLockId;
}

ParkingSpot& ParkingSpotOf(const void* address) {
  return gParkingSpots[HashAddress(address) % (sizeof(gParkingSpots) / sizeof(gParkingSpots[0]))];
}

void Unpark(const void* address) {
  ParkingSpot& spot = ParkingSpotOf(address);
  if (spot.waiters.load(std::memory_order_seq_cst) == 0) return;
  spot.epoch.fetch_add(1, std::memory_order_seq_cst);
  spot.epoch.notify_all();
}

void SpinYield() { std::this_thread::yield(); }

void VerifyAtDispatchLevel(const void* lock, const char* routine) {
  KIRQL irql = CurrentThread().irql;
  if (irql != DISPATCH_LEVEL)
    BugCheckNamed(kIrqlNotDispatchLevel, reinterpret_cast<ULONG_PTR>(lock), irql, 0, 0, routine);
}

}  // namespace oxk
