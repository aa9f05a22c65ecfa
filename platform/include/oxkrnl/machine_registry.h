// Machine control of the registry hive.
//
// The hive is a SQLite database (MachineConfig::hivePath): a file keeps keys and values from one
// boot to the next, except volatile keys, which every boot drops; ":memory:" gives an empty hive
// each boot. Every boot makes sure "\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services",
// "\REGISTRY\MACHINE\SOFTWARE" and "\REGISTRY\USER" exist. A file hive is locked while its machine
// runs: a second machine booted on it waits up to MachineConfig::hiveBusyTimeoutMs for it. A path that
// cannot serve as a hive stops the machine at boot (oxm::Boot), or is reported by oxm::TryBoot.
#pragma once

#include <oxkrnl/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace oxm {

// Path of the open hive (":memory:" for an in-memory hive).
std::string HivePath();
// Number of keys and values in the hive, for tests and diagnostics.
uint64_t RegistryKeyCount();
uint64_t RegistryValueCount();

// Whether path can be the hive of a machine booted now: a new or empty file, or a hive of this
// version that no running machine holds. When not, error (if given) receives the reason.
bool CheckHive(const std::string& path, std::string* error = nullptr);

// The last failure of the hive's storage since boot, as the database reported it ("database or
// disk is full"), or empty. A registry routine that fails for its storage returns
// STATUS_INSUFFICIENT_RESOURCES or STATUS_REGISTRY_IO_FAILED; this says why.
std::string RegistryStorageError();

// Runs body with the hive reserved to the calling thread: the registry changes body makes commit
// together if it returns true, and are all undone if it returns false or throws. Registry calls of
// other threads wait until it ends, so body must not wait for them. Handles that body opens to keys
// it creates must be closed before an undo. Returns whether the changes were committed.
bool RunHiveTransaction(const std::function<bool()>& body);

// Registry faults, for tests of what a cut or failed save leaves behind. Both settings start
// afresh at boot.
//
// The nth call from now (1 = the next one) of the named Zw registry or transaction routine
// ("ZwSetValueKey"; any of them when routine is empty) fails with status and does nothing.
// Several rules may be pending at once.
void FailNthRegistryCall(uint64_t n, NTSTATUS status, std::string_view routine = "");
void ClearRegistryFailures();
// Kills the process with SIGKILL (as kill -9 would, nothing flushed or unwound) right after the
// nth registry change from now: a key created, a value set or deleted, a key deleted, or a
// transaction committed. 0 disarms.
void KillAfterRegistryChanges(uint64_t n);
// Registry changes (as counted above) since boot.
uint64_t RegistryChangeCount();

}  // namespace oxm
