// Boot and shutdown of the registry room, and its machine control.
#include <oxkrnl/machine.h>

#include <cstdio>
#include <cstdlib>

#include "core/rooms.h"
#include "registry/hive.h"
#include "registry/transactions.h"

namespace oxk {

bool RegistryBoot(const oxm::MachineConfig& config, std::string* error) {
  reg::TransactionsBoot();
  reg::HiveGuard guard;
  reg::HiveOptions options;
  options.busyTimeoutMs = config.hiveBusyTimeoutMs;
  options.sizeLimit = config.hiveSizeLimit;
  options.onBusy = config.onHiveBusy;
  return reg::HiveOpen(config.hivePath, options, error);
}

void RegistryShutdown() {
  reg::HiveGuard guard;
  reg::HiveClose();
}

}  // namespace oxk

namespace oxm {

std::string HivePath() { return Config().hivePath; }

uint64_t RegistryKeyCount() {
  oxk::reg::HiveGuard guard;
  return oxk::reg::HiveKeyCount();
}

uint64_t RegistryValueCount() {
  oxk::reg::HiveGuard guard;
  return oxk::reg::HiveValueCount();
}

bool CheckHive(const std::string& path, std::string* error) {
  std::string reason;
  bool ok = oxk::reg::HiveCheck(path, &reason);
  if (!ok && error) *error = reason;
  return ok;
}

std::string RegistryStorageError() {
  oxk::reg::HiveGuard guard;
  return oxk::reg::HiveLastStorageError();
}

bool RunHiveTransaction(const std::function<bool()>& body) {
  oxk::reg::HiveGuard guard;
  if (!oxk::reg::HiveIsOpen()) return false;
  oxk::reg::HiveTransaction tx;
  if (!NT_SUCCESS(tx.Status())) return false;
  if (!body()) return false;
  return NT_SUCCESS(tx.Commit());
}

}  // namespace oxm
