// IRQL and APC-disable state per thread, and processor slots.
#include <oxkrnl/irql.h>

#include <atomic>
#include <thread>

#include "core/rooms.h"
#include "core/object.h"
#include "core/verifier.h"

namespace oxk {
namespace {

__attribute__((tls_model("initial-exec"))) thread_local ThreadState tThread;
std::atomic<unsigned> gNextProcessor{0};
std::atomic<unsigned> gProcessorCount{1};

}  // namespace

ThreadState& CurrentThread() { return tThread; }

unsigned ProcessorCount() { return gProcessorCount.load(std::memory_order_relaxed); }

void VerifyIrqlAtMost(KIRQL maxIrql, const char* routine) {
  KIRQL irql = tThread.irql;
  if (irql > maxIrql) BugCheckNamed(IRQL_NOT_LESS_OR_EQUAL, 0, irql, 0, 0, routine);
}

void CoreBoot(const oxm::MachineConfig& config) {
  unsigned n = config.processors;
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  if (n > 64) n = 64;
  gProcessorCount.store(n, std::memory_order_relaxed);
}

void CoreShutdown() { DestroyAllObjects(); }

}  // namespace oxk

NTKERNELAPI KIRQL KeGetCurrentIrql(void) { return oxk::tThread.irql; }

NTKERNELAPI void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL old = oxk::tThread.irql;
  if (NewIrql < old) oxk::BugCheckNamed(IRQL_NOT_LESS_OR_EQUAL, 0, old, NewIrql, 0, "KeRaiseIrql");
  oxk::tThread.irql = NewIrql;
  *OldIrql = old;
}

NTKERNELAPI void KeLowerIrql(KIRQL NewIrql) {
  KIRQL old = oxk::tThread.irql;
  if (NewIrql > old) oxk::BugCheckNamed(IRQL_NOT_LESS_OR_EQUAL, 0, old, NewIrql, 0, "KeLowerIrql");
  oxk::tThread.irql = NewIrql;
}

NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

NTKERNELAPI void KeEnterCriticalRegion(void) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "KeEnterCriticalRegion");
  ++oxk::tThread.criticalRegion;
}

NTKERNELAPI void KeLeaveCriticalRegion(void) {
  if (oxk::tThread.criticalRegion <= 0)
    oxk::BugCheckNamed(0x20 /* KERNEL_APC_PENDING_DURING_EXIT */, 0, 0, 0, 0, "KeLeaveCriticalRegion");
  --oxk::tThread.criticalRegion;
}

NTKERNELAPI void KeEnterGuardedRegion(void) {
  oxk::VerifyIrqlAtMost(APC_LEVEL, "KeEnterGuardedRegion");
  ++oxk::tThread.guardedRegion;
}

NTKERNELAPI void KeLeaveGuardedRegion(void) {
  if (oxk::tThread.guardedRegion <= 0)
    oxk::BugCheckNamed(0x20 /* KERNEL_APC_PENDING_DURING_EXIT */, 0, 0, 0, 0, "KeLeaveGuardedRegion");
  --oxk::tThread.guardedRegion;
}

NTKERNELAPI BOOLEAN KeAreApcsDisabled(void) {
  return (BOOLEAN)(oxk::tThread.criticalRegion > 0 || oxk::tThread.guardedRegion > 0 ||
                   oxk::tThread.irql >= APC_LEVEL);
}

NTKERNELAPI BOOLEAN KeAreAllApcsDisabled(void) {
  return (BOOLEAN)(oxk::tThread.guardedRegion > 0 || oxk::tThread.irql >= APC_LEVEL);
}

NTKERNELAPI ULONG KeGetCurrentProcessorNumber(void) {
  int& slot = oxk::tThread.processor;
  if (slot < 0) slot = static_cast<int>(oxk::gNextProcessor.fetch_add(1, std::memory_order_relaxed) % oxk::ProcessorCount());
  return static_cast<ULONG>(slot);
}

namespace {

KAFFINITY ActiveAffinity() {
  unsigned n = oxk::ProcessorCount();
  return n >= 64 ? ~KAFFINITY{0} : ((KAFFINITY{1} << n) - 1);
}

// Moves the thread onto a processor of the (valid) affinity unless it is on one already.
void RunWithin(KAFFINITY affinity) {
  int current = static_cast<int>(KeGetCurrentProcessorNumber());
  if ((affinity >> current) & 1) return;
  int lowest = 0;
  while (((affinity >> lowest) & 1) == 0) ++lowest;
  oxk::tThread.processor = lowest;
}

}  // namespace

NTKERNELAPI KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY Affinity) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeSetSystemAffinityThreadEx");
  KAFFINITY previous = oxk::tThread.systemAffinity;
  KAFFINITY valid = Affinity & ActiveAffinity();
  if (valid == 0 || valid != Affinity) return previous;
  if (previous == 0) oxk::tThread.userProcessor = static_cast<int>(KeGetCurrentProcessorNumber());
  oxk::tThread.systemAffinity = Affinity;
  RunWithin(Affinity);
  return previous;
}

NTKERNELAPI void KeRevertToUserAffinityThreadEx(KAFFINITY Affinity) {
  oxk::VerifyIrqlAtMost(DISPATCH_LEVEL, "KeRevertToUserAffinityThreadEx");
  if (oxk::tThread.systemAffinity == 0) return;
  if (Affinity == 0) {
    oxk::tThread.systemAffinity = 0;
    oxk::tThread.processor = oxk::tThread.userProcessor;
    return;
  }
  if ((Affinity & ActiveAffinity()) != Affinity) return;
  oxk::tThread.systemAffinity = Affinity;
  RunWithin(Affinity);
}

NTKERNELAPI ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors) {
  unsigned n = oxk::ProcessorCount();
  if (ActiveProcessors) *ActiveProcessors = n >= 64 ? ~KAFFINITY{0} : ((KAFFINITY{1} << n) - 1);
  return n;
}

NTKERNELAPI void OxkPagedCodeCheck(const char* Routine) { oxk::VerifyIrqlAtMost(APC_LEVEL, Routine); }
