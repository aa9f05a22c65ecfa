// Internal to the memory room: what pool, lookaside lists and singly linked lists share.
#pragma once

#include <oxkrnl/memory.h>

#include <atomic>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define OXK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXK_ASAN 1
#endif
#endif

namespace oxk {

// Byte written over a pool block when it is freed, and over a fresh block before it is handed out
// (pool memory is never zeroed, so code that forgets to initialise it reads this pattern).
constexpr unsigned char kPoolFreedFill = 0x6B;
constexpr unsigned char kPoolFreshFill = 0xA5;

// Bug check codes and parameters this room raises beyond the ones bugcheck.h names.
constexpr ULONG kDriverVerifierDetectedViolation = 0xC4;
constexpr ULONG kKmodeExceptionNotHandled = 0x1E;
constexpr ULONG kPageFaultInFreedSpecialPool = 0xCC;
// Parameter 1 of 0xC4 when a lookaside list is used before initialisation or after deletion.
constexpr ULONG_PTR kVerifierLookasideNotInitialized = 0x4C41;  // "LA"
// Fast-fail code for an argument that breaks a routine's contract (a misaligned list entry).
constexpr ULONG kFastFailInvalidArg = 5;

// Resets lookaside state that belongs to a machine (the depth limit); called at boot.
void LookasideBoot();

// Pushes entry only while the list holds fewer than limit entries; FALSE leaves the list as it was.
// Lookaside lists use it so that their cache never grows past its depth, however many threads
// free at once.
bool PushEntrySListBelowDepth(PSLIST_HEADER head, PSLIST_ENTRY entry, USHORT limit);

// A small test-and-test-and-set lock for the room's own short critical sections. Holders never
// block while holding it; a waiter spins briefly and then yields its processor.
class CAPABILITY("mutex") RoomSpinLock {
 public:
  void Lock() ACQUIRE() {
    for (unsigned spins = 0;; ++spins) {
      if (!locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire)) return;
      if (spins < 64) {
        __builtin_ia32_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }
  void Unlock() RELEASE() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

class SCOPED_CAPABILITY RoomSpinGuard {
 public:
  explicit RoomSpinGuard(RoomSpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~RoomSpinGuard() RELEASE() { lock_.Unlock(); }
  RoomSpinGuard(const RoomSpinGuard&) = delete;
  RoomSpinGuard& operator=(const RoomSpinGuard&) = delete;

 private:
  RoomSpinLock& lock_;
};

}  // namespace oxk
