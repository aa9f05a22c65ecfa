// Internal to the emulated kernel: the lock-order validator.
//
// Every lock the kernel's lock routines see belongs to a lock class: the place that initialised
// it (the caller of KeInitializeSpinLock, FltInitializePushLock, KeInitializeEvent), or for a lock
// without an initialisation routine (EX_SPIN_LOCK, a zeroed push lock) the field it is: the pool
// tag of its block and its offset in it (for a block the pool finds among its newest), a static
// lock's own address, or else the place that first acquired it; or a name given with
// oxm::NameLockClass. A lock's class is kept in a table keyed by its address; the pool forgets the
// classes of the locks in a block when it frees it.
//
// Each thread keeps the locks it holds in a small array. Acquiring a lock while holding others
// records, for each held class H, the order "H then C"; the orders form one graph for the life of
// the process. An order seen before is found in a table of class pairs read without locks; a new
// one is added to the graph under a mutex, after a search for a path back from C to H. Such a path
// means some run can deadlock, so the first order that closes a cycle stops the machine, whether or
// not this run deadlocks: a report names both classes and where each order of the cycle was first
// taken, then the STOP line follows.
//
// The validator also stops the machine on: a thread acquiring a lock it already holds (in any
// mode), a spin lock release that lowers the IRQL below DISPATCH_LEVEL while another spin lock stays
// held (the raising forms nest), a wait while a spin lock is held (whatever the IRQL says), and a
// thread that ends holding a lock.
//
// Waits take part in the graph as far as the kernel can tell who will end them: waiting on an
// event records "held class then the event's class"; setting an event while holding locks records
// "the event's class then each held class". A waiter holding L on an event that is only set under
// L closes the cycle L, event, L. Run-down protection is a reference that one thread may take and
// another release, so it is not a held lock; waiting for a run-down is a wait.
//
// Bug check: DRIVER_VERIFIER_DETECTED_VIOLATION (0xC4) with parameter 1 one of the codes below.
#pragma once

#include <oxkrnl/types.h>

#include <atomic>

namespace oxk {

constexpr ULONG_PTR kVerifierLockOrderCycle = 0x6001;      // p2, p3: the classes of the new order
constexpr ULONG_PTR kVerifierLockReleaseOrder = 0x6002;    // p2: lock released, p3: spin lock still held
constexpr ULONG_PTR kVerifierWaitHoldingSpinLock = 0x6003; // p2: the waited object, p3: the spin lock
constexpr ULONG_PTR kVerifierThreadEndsHoldingLock = 0x6004;  // p2: the lock, p3: its class
constexpr ULONG_PTR kVerifierTooManyLocksHeld = 0x6005;   // p2: the lock being acquired

enum class LockKind : unsigned char {
  kSpinLock,    // KSPIN_LOCK
  kExSpinLock,  // EX_SPIN_LOCK
  kPushLock,    // EX_PUSH_LOCK
  kEvent,       // a dispatcher object that waits name
  kRundown,     // EX_RUNDOWN_REF, waited for
};

extern std::atomic<bool> gLockValidation;

inline bool LockValidationOn() { return gLockValidation.load(std::memory_order_relaxed); }

// Classes the lock by the site that initialises it (the caller of the initialisation routine).
void LockInitialized(const void* lock, LockKind kind, void* site);
// The lock is gone: its class is forgotten (FltDeletePushLock, and the pool for a freed block).
void LocksForgotten(const void* base, SIZE_T size);

// Before a blocking acquisition: checks and records the orders, then marks the lock held.
void LockAcquiring(const void* lock, LockKind kind, bool shared, void* site, const char* routine);
// After a successful try-acquisition: marks the lock held without recording orders.
void LockTaken(const void* lock, LockKind kind, bool shared, void* site);
// A release. lowersBelowDispatch: the release lowers the IRQL below DISPATCH_LEVEL.
void LockReleasing(const void* lock, LockKind kind, bool lowersBelowDispatch, const char* routine);
// A shared hold became exclusive.
void LockConverted(const void* lock);

// Before a wait that can block: stops if a spin lock is held; records held classes before the
// object's class.
void WaitBeginning(const void* object, LockKind kind, void* site, const char* routine);
// An event is set: records the event's class before every class the caller holds.
void EventSignalled(const void* event, void* site);

// Provided by the pool: the live pool block that contains address, its tag and the address's
// offset in it, looked for among the newest blocks only; FALSE when not found there. Only the slow
// path that classes a new lock calls it.
bool PoolBlockContaining(const void* address, ULONG* tag, SIZE_T* offset);

}  // namespace oxk
