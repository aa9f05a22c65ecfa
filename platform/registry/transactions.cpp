// Kernel transactions over the registry hive, and the registry's fault controls.
//
// The hive is one SQLite database; a transaction that made its first change keeps an outer hive
// transaction open (and the hive lock taken by its thread) until it ends. Commit commits that
// outer transaction; rollback, the close of its last handle, or the death of the process undoes
// it. Changes before the first one need nothing: a transaction that changed nothing holds nothing.
#include <oxkrnl/machine.h>
#include <oxkrnl/registry.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/object.h"
#include "core/verifier.h"
#include "registry/transactions.h"

namespace oxk::reg {
namespace {

enum class TransactionState { Active, Committed, RolledBack };

struct TransactionBody {
  std::thread::id owner;
  TransactionState state;
  HiveTransaction* hold;  // the outer hive transaction while the transaction holds the hive
};

// The transaction whose hold the calling thread has, if any.
thread_local TransactionBody* tHolding = nullptr;

// The hold spans calls, which the analysis cannot follow.
void ReleaseHold(TransactionBody* body, bool commit, NTSTATUS* status) NO_THREAD_SAFETY_ANALYSIS {
  if (body->hold == nullptr) return;
  NTSTATUS result = commit ? body->hold->Commit() : STATUS_SUCCESS;
  delete body->hold;  // rolls back unless committed
  body->hold = nullptr;
  tHolding = nullptr;
  gHiveLock.Unlock();
  if (status != nullptr) *status = result;
}

void DestroyTransaction(PVOID object) {
  auto* body = static_cast<TransactionBody*>(object);
  if (body->hold == nullptr) return;
  if (body->owner != std::this_thread::get_id()) {
    // The hive lock belongs to the owner's thread; nobody else can give it back.
    std::fprintf(stderr, "*** registry transaction with changes destroyed away from its thread\n");
    std::abort();
  }
  ReleaseHold(body, false, nullptr);
}

_OBJECT_TYPE gTransactionObjectType = {"TmTx", nullptr, DestroyTransaction, false};

// Fault controls; guarded by gFaultLock.
struct FailureRule {
  std::string routine;
  uint64_t remaining;
  NTSTATUS status;
};
std::mutex gFaultLock;
std::vector<FailureRule> gFailureRules;
uint64_t gChangeCount = 0;
uint64_t gKillAfter = 0;  // absolute change count at which to die, 0 when disarmed

}  // namespace

NTSTATUS ReferenceTransaction(HANDLE handle, ACCESS_MASK access, PVOID* transaction) {
  return oxk::ReferenceObjectByHandle(handle, access, &gTransactionObjectType, transaction);
}

NTSTATUS CheckTransactionUsable(PVOID transaction) {
  auto* body = static_cast<TransactionBody*>(transaction);
  if (body->owner != std::this_thread::get_id()) return STATUS_TRANSACTIONAL_CONFLICT;
  if (body->state != TransactionState::Active) return STATUS_TRANSACTION_NOT_ACTIVE;
  return STATUS_SUCCESS;
}

NTSTATUS BeginKeyChange(PVOID transaction) NO_THREAD_SAFETY_ANALYSIS {
  if (transaction == nullptr) return tHolding != nullptr ? STATUS_TRANSACTIONAL_CONFLICT : STATUS_SUCCESS;
  auto* body = static_cast<TransactionBody*>(transaction);
  NTSTATUS status = CheckTransactionUsable(body);
  if (!NT_SUCCESS(status)) return status;
  if (body->hold != nullptr) return STATUS_SUCCESS;
  if (tHolding != nullptr) return STATUS_TRANSACTIONAL_CONFLICT;  // another transaction of this thread
  gHiveLock.Lock();  // kept until the transaction ends
  auto* hold = new HiveTransaction();
  if (!NT_SUCCESS(status = hold->Status())) {
    delete hold;
    gHiveLock.Unlock();
    return status;
  }
  body->hold = hold;
  tHolding = body;
  return STATUS_SUCCESS;
}

NTSTATUS InjectedRegistryFailure(const char* routine) {
  std::lock_guard<std::mutex> guard(gFaultLock);
  for (auto it = gFailureRules.begin(); it != gFailureRules.end(); ++it) {
    if (!it->routine.empty() && it->routine != routine) continue;
    if (--it->remaining != 0) continue;
    NTSTATUS status = it->status;
    gFailureRules.erase(it);
    return status;
  }
  return STATUS_SUCCESS;
}

void CountRegistryChange() {
  std::lock_guard<std::mutex> guard(gFaultLock);
  ++gChangeCount;
  if (gKillAfter != 0 && gChangeCount >= gKillAfter) raise(SIGKILL);
}

void TransactionsBoot() {
  std::lock_guard<std::mutex> guard(gFaultLock);
  gFailureRules.clear();
  gChangeCount = 0;
  gKillAfter = 0;
}

}  // namespace oxk::reg

using oxk::reg::TransactionBody;

NTKERNELAPI NTSTATUS ZwCreateTransaction(PHANDLE TransactionHandle, ACCESS_MASK DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, GUID* Uow, HANDLE TmHandle,
                                         ULONG CreateOptions, ULONG IsolationLevel, ULONG IsolationFlags,
                                         PLARGE_INTEGER Timeout, PUNICODE_STRING Description) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwCreateTransaction");
  if (TransactionHandle == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = oxk::reg::InjectedRegistryFailure("ZwCreateTransaction");
  if (!NT_SUCCESS(status)) return status;
  PVOID object = oxk::CreateObject(&oxk::reg::gTransactionObjectType, sizeof(TransactionBody), false);
  auto* body = new (object) TransactionBody{std::this_thread::get_id(), oxk::reg::TransactionState::Active, nullptr};
  (void)body;
  ACCESS_MASK granted = DesiredAccess;
  if (DesiredAccess & (GENERIC_ALL | 0x02000000UL)) granted |= TRANSACTION_ALL_ACCESS;
  *TransactionHandle = oxk::InsertHandle(object, granted);
  oxk::DereferenceObject(object);
  return STATUS_SUCCESS;
}

namespace {

NTSTATUS EndTransaction(HANDLE handle, bool commit) {
  PVOID object = nullptr;
  NTSTATUS status =
      oxk::reg::ReferenceTransaction(handle, commit ? TRANSACTION_COMMIT : TRANSACTION_ROLLBACK, &object);
  if (!NT_SUCCESS(status)) return status;
  auto* body = static_cast<TransactionBody*>(object);
  status = oxk::reg::CheckTransactionUsable(body);
  if (NT_SUCCESS(status)) {
    bool changed = body->hold != nullptr;
    oxk::reg::ReleaseHold(body, commit, &status);
    body->state = commit && NT_SUCCESS(status) ? oxk::reg::TransactionState::Committed
                                               : oxk::reg::TransactionState::RolledBack;
    if (commit && changed && NT_SUCCESS(status)) oxk::reg::CountRegistryChange();
  }
  oxk::DereferenceObject(object);
  return status;
}

}  // namespace

NTKERNELAPI NTSTATUS ZwCommitTransaction(HANDLE TransactionHandle, BOOLEAN Wait) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwCommitTransaction");
  NTSTATUS status = oxk::reg::InjectedRegistryFailure("ZwCommitTransaction");
  if (!NT_SUCCESS(status)) return status;
  return EndTransaction(TransactionHandle, true);
}

NTKERNELAPI NTSTATUS ZwRollbackTransaction(HANDLE TransactionHandle, BOOLEAN Wait) {
  oxk::VerifyIrqlAtMost(PASSIVE_LEVEL, "ZwRollbackTransaction");
  NTSTATUS status = oxk::reg::InjectedRegistryFailure("ZwRollbackTransaction");
  if (!NT_SUCCESS(status)) return status;
  return EndTransaction(TransactionHandle, false);
}

namespace oxm {

void FailNthRegistryCall(uint64_t n, NTSTATUS status, std::string_view routine) {
  if (n == 0) return;
  std::lock_guard<std::mutex> guard(oxk::reg::gFaultLock);
  oxk::reg::gFailureRules.push_back({std::string(routine), n, status});
}

void ClearRegistryFailures() {
  std::lock_guard<std::mutex> guard(oxk::reg::gFaultLock);
  oxk::reg::gFailureRules.clear();
}

void KillAfterRegistryChanges(uint64_t n) {
  std::lock_guard<std::mutex> guard(oxk::reg::gFaultLock);
  oxk::reg::gKillAfter = n == 0 ? 0 : oxk::reg::gChangeCount + n;
}

uint64_t RegistryChangeCount() {
  std::lock_guard<std::mutex> guard(oxk::reg::gFaultLock);
  return oxk::reg::gChangeCount;
}

}  // namespace oxm
