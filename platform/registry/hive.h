// Internal to the emulated kernel: the registry hive, a tree of keys and values kept in SQLite.
//
// The hive knows nothing of handles, access rights or information classes (keys.cpp adds those);
// it stores keys by id under their parent, values by key in creation order, and compares names
// case-insensitively through RtlUpcaseUnicodeChar. Every routine below runs with gHiveLock held;
// a change is made inside a HiveTransaction, so that it reaches the file whole or not at all.
#pragma once

#include <oxkrnl/annotations.h>
#include <oxkrnl/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace oxk::reg {

// Key ids are never reused within a hive, so an id held by a handle to a deleted key cannot come
// to name another key.
using KeyId = int64_t;

struct KeyRecord {
  KeyId id = 0;
  KeyId parent = 0;  // 0 for "\REGISTRY"
  std::u16string name;
  bool isVolatile = false;
  std::u16string className;
  LONGLONG lastWriteTime = 0;
};

struct ValueRecord {
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

// What KeyFullInformation reports about a key's subkeys and values. Lengths are in bytes.
struct KeyCounts {
  ULONG subKeys = 0;
  ULONG maxNameLen = 0;
  ULONG maxClassLen = 0;
  ULONG values = 0;
  ULONG maxValueNameLen = 0;
  ULONG maxValueDataLen = 0;
};

// The hive's lock. It is recursive so that a host can hold it across several registry calls of
// one thread (oxm::RunHiveTransaction) while each call also takes it.
class CAPABILITY("mutex") HiveLock {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

extern HiveLock gHiveLock;

class SCOPED_CAPABILITY HiveGuard {
 public:
  HiveGuard() ACQUIRE(gHiveLock) { gHiveLock.Lock(); }
  ~HiveGuard() RELEASE() { gHiveLock.Unlock(); }
  HiveGuard(const HiveGuard&) = delete;
  HiveGuard& operator=(const HiveGuard&) = delete;
};

// Opens (creating if needed) the hive at path, drops the volatile keys of an earlier boot and makes
// sure the keys every machine has exist. On failure returns false with a reason.
struct HiveOptions {
  unsigned busyTimeoutMs = 10000;  // wait for a hive another machine holds
  uint64_t sizeLimit = 0;          // bytes the file may grow to; 0: no limit
  std::function<void()> onBusy;    // called once when the wait begins
};
bool HiveOpen(const std::string& path, const HiveOptions& options, std::string* error) REQUIRES(gHiveLock);
// The last storage failure as the database reported it, or empty.
std::string HiveLastStorageError() REQUIRES(gHiveLock);
void HiveClose() REQUIRES(gHiveLock);
bool HiveIsOpen() REQUIRES(gHiveLock);
// Whether path could be opened as a hive now, without opening it for the machine.
bool HiveCheck(const std::string& path, std::string* error);

// A change to the hive: begun by the constructor, undone by the destructor unless committed.
// Transactions nest (inner ones are savepoints of the outer one).
class HiveTransaction {
 public:
  HiveTransaction() REQUIRES(gHiveLock);
  ~HiveTransaction() REQUIRES(gHiveLock);
  HiveTransaction(const HiveTransaction&) = delete;
  HiveTransaction& operator=(const HiveTransaction&) = delete;
  // STATUS_SUCCESS if the transaction began.
  NTSTATUS Status() const { return status_; }
  NTSTATUS Commit() REQUIRES(gHiveLock);

 private:
  NTSTATUS status_;
  bool done_ = false;
};

KeyId HiveRootKey() REQUIRES(gHiveLock);

// Lookups answer STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND (or STATUS_NO_MORE_ENTRIES for an
// index past the end), or a storage failure.
NTSTATUS HiveGetKey(KeyId id, KeyRecord* key) REQUIRES(gHiveLock);
NTSTATUS HiveFindSubkey(KeyId parent, std::u16string_view name, KeyRecord* key) REQUIRES(gHiveLock);
NTSTATUS HiveSubkeyAt(KeyId parent, ULONG index, KeyRecord* key) REQUIRES(gHiveLock);
NTSTATUS HiveCountKey(KeyId id, KeyCounts* counts) REQUIRES(gHiveLock);
NTSTATUS HiveFindValue(KeyId key, std::u16string_view name, ValueRecord* value) REQUIRES(gHiveLock);
NTSTATUS HiveValueAt(KeyId key, ULONG index, ValueRecord* value) REQUIRES(gHiveLock);

// Changes; each must run inside a HiveTransaction. The parent of a new key must exist and have no
// subkey of that name; the caller has checked that.
NTSTATUS HiveInsertKey(KeyId parent, std::u16string_view name, bool isVolatile, std::u16string_view className,
                       KeyId* id) REQUIRES(gHiveLock);
// STATUS_CANNOT_DELETE for a key with subkeys or for the roots of the hive.
NTSTATUS HiveDeleteKey(KeyId id) REQUIRES(gHiveLock);
NTSTATUS HiveSetValue(KeyId key, std::u16string_view name, ULONG type, const void* data, ULONG size)
    REQUIRES(gHiveLock);
// STATUS_OBJECT_NAME_NOT_FOUND when the key has no such value.
NTSTATUS HiveDeleteValue(KeyId key, std::u16string_view name) REQUIRES(gHiveLock);

uint64_t HiveKeyCount() REQUIRES(gHiveLock);
uint64_t HiveValueCount() REQUIRES(gHiveLock);

}  // namespace oxk::reg
