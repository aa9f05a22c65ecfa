// Internal to the emulated kernel: kernel transactions over the hive, and the registry's fault
// controls (injected call failures, the kill after the nth change).
//
// A transaction that made a change holds the hive: gHiveLock stays taken by its thread and an outer
// HiveTransaction stays open until commit or rollback, so its changes reach the file together or
// not at all, and nobody else sees them before.
#pragma once

#include <oxkrnl/types.h>

#include "registry/hive.h"

namespace oxk::reg {

// The transaction object of a handle, referenced; STATUS_OBJECT_TYPE_MISMATCH and the handle
// statuses otherwise. The caller drops the reference with oxk::DereferenceObject.
NTSTATUS ReferenceTransaction(HANDLE handle, ACCESS_MASK access, PVOID* transaction);
// Before a change through a key: with the key's transaction (null for none) the transaction
// takes the hive if it has not yet; without, the change is refused while the calling thread's
// transaction holds the hive. STATUS_SUCCESS when the change may go ahead.
NTSTATUS BeginKeyChange(PVOID transaction) REQUIRES(gHiveLock);
// Whether the transaction may still be used (not committed or rolled back) by this thread.
NTSTATUS CheckTransactionUsable(PVOID transaction);

// The injected failure of this call of the routine, or STATUS_SUCCESS.
NTSTATUS InjectedRegistryFailure(const char* routine);
// Counts one registry change; kills the process when the armed count is reached.
void CountRegistryChange();

void TransactionsBoot();

}  // namespace oxk::reg
