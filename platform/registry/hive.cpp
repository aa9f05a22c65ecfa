// The registry hive in SQLite.
//
// Tables: keys(id, parent, name, upname, volatile, class, last_write) and vals(id, key, name,
// upname, type, data). Names are stored as given, in UTF-16LE, and once more upcased in UTF-16BE,
// whose byte order is the order of the code units: the unique (parent, upname) index answers
// lookups and gives the case-insensitive name order of subkeys. Value ids grow with each new value,
// which gives the creation order. Ids are AUTOINCREMENT, so none is ever reused.
//
// A file hive runs in WAL mode with synchronous=FULL: every committed change is on disk when the
// call returns, and a host killed at any moment leaves the last committed state. The database is
// held while the machine runs (an flock on the file, then SQLite's exclusive locking mode), so two machines
// never share a hive: a second one waits for the busy time-out.
#include "registry/hive.h"

#include <oxkrnl/rtl.h>
#include <oxkrnl/system.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace oxk::reg {

HiveLock gHiveLock;

namespace {

constexpr int32_t kApplicationId = 0x6F78686B;  // "oxhk"
constexpr int32_t kSchemaVersion = 1;
// STATUS_REGISTRY_IO_FAILED: the hive's storage failed.
constexpr NTSTATUS kStatusRegistryIoFailed = OX_STATUS(0xC000014D);

sqlite3* gDb GUARDED_BY(gHiveLock) = nullptr;
std::unordered_map<const char*, sqlite3_stmt*> gStatements GUARDED_BY(gHiveLock);
KeyId gRootKey GUARDED_BY(gHiveLock) = 0;
// Keys that cannot be deleted: "\REGISTRY" and the points where the machine and user hives hang.
std::vector<KeyId> gProtectedKeys GUARDED_BY(gHiveLock);
int gTransactionDepth GUARDED_BY(gHiveLock) = 0;
// The highest key id handed out since boot. New keys take ids above it even when a transaction
// that created keys was rolled back, so no handle of this boot can come to name another key.
KeyId gHighestKeyId GUARDED_BY(gHiveLock) = 0;

// The last storage failure, kept for the host to report (cleared as each outermost transaction
// begins). An undo after a failure does not replace it: the failure says why.
std::string gLastStorageError GUARDED_BY(gHiveLock);

NTSTATUS StorageFailure(int rc, const char* what) REQUIRES(gHiveLock) {
  gLastStorageError = std::string(gDb ? sqlite3_errmsg(gDb) : sqlite3_errstr(rc)) + " (" + what + ")";
  int primary = rc & 0xFF;
  if (primary == SQLITE_FULL || primary == SQLITE_NOMEM || primary == SQLITE_TOOBIG)
    return STATUS_INSUFFICIENT_RESOURCES;
  return kStatusRegistryIoFailed;
}

LONGLONG Now() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

// The upcased form of a name in UTF-16BE.
std::string UpcasedKey(std::u16string_view name) {
  std::string out;
  out.resize(name.size() * 2);
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = RtlUpcaseUnicodeChar(name[i]);
    out[2 * i] = static_cast<char>(c >> 8);
    out[2 * i + 1] = static_cast<char>(c & 0xFF);
  }
  return out;
}

// A prepared statement from the cache, reset and unbound when it goes out of scope.
class Statement {
 public:
  explicit Statement(const char* sql) REQUIRES(gHiveLock) {
    auto it = gStatements.find(sql);
    if (it != gStatements.end()) {
      stmt_ = it->second;
      return;
    }
    rc_ = sqlite3_prepare_v3(gDb, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc_ != SQLITE_OK) {
      stmt_ = nullptr;
      return;
    }
    gStatements.emplace(sql, stmt_);
  }
  ~Statement() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Ok() const { return stmt_ != nullptr && rc_ == SQLITE_OK; }
  int Error() const { return rc_; }
  void BindInt(int i, int64_t v) { Track(sqlite3_bind_int64(stmt_, i, v)); }
  void BindBlob(int i, const void* data, size_t size) {
    // A zero-length blob, not NULL, for empty data.
    if (size == 0) {
      Track(sqlite3_bind_zeroblob(stmt_, i, 0));
      return;
    }
    Track(sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT));
  }
  void BindName(int i, std::u16string_view name) { BindBlob(i, name.data(), name.size() * sizeof(char16_t)); }
  void BindUpcased(int i, std::u16string_view name) {
    std::string key = UpcasedKey(name);
    BindBlob(i, key.data(), key.size());
  }
  // SQLITE_ROW or SQLITE_DONE, or an error code.
  int Step() {
    if (!Ok()) return rc_ == SQLITE_OK ? SQLITE_ERROR : rc_;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::u16string Name(int col) {
    const void* p = sqlite3_column_blob(stmt_, col);
    size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col)) / sizeof(char16_t);
    std::u16string s(n, u'\0');
    if (n) std::memcpy(s.data(), p, n * sizeof(char16_t));
    return s;
  }
  std::vector<uint8_t> Blob(int col) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
    return n ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
  }

 private:
  void Track(int rc) {
    if (rc != SQLITE_OK && rc_ == SQLITE_OK) rc_ = rc;
  }
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

NTSTATUS Exec(const char* sql) REQUIRES(gHiveLock) {
  int rc = sqlite3_exec(gDb, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? STATUS_SUCCESS : StorageFailure(rc, sql);
}

// Runs a statement that returns no rows.
NTSTATUS Run(Statement& s, const char* what) REQUIRES(gHiveLock) {
  int rc = s.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? STATUS_SUCCESS : StorageFailure(rc, what);
}

void ReadKey(Statement& s, KeyRecord* key) {
  key->id = s.Int(0);
  key->parent = s.Int(1);
  key->name = s.Name(2);
  key->isVolatile = s.Int(3) != 0;
  key->className = s.Name(4);
  key->lastWriteTime = s.Int(5);
}

// Runs a statement that returns at most one key.
NTSTATUS StepKey(Statement& s, KeyRecord* key, NTSTATUS missing, const char* what) REQUIRES(gHiveLock) {
  int rc = s.Step();
  if (rc == SQLITE_DONE) return missing;
  if (rc != SQLITE_ROW) return StorageFailure(rc, what);
  ReadKey(s, key);
  return STATUS_SUCCESS;
}

NTSTATUS StepValue(Statement& s, ValueRecord* value, NTSTATUS missing, const char* what) REQUIRES(gHiveLock) {
  int rc = s.Step();
  if (rc == SQLITE_DONE) return missing;
  if (rc != SQLITE_ROW) return StorageFailure(rc, what);
  value->name = s.Name(0);
  value->type = static_cast<ULONG>(s.Int(1));
  value->data = s.Blob(2);
  return STATUS_SUCCESS;
}

NTSTATUS TouchKey(KeyId id) REQUIRES(gHiveLock) {
  Statement s("UPDATE keys SET last_write = ?2 WHERE id = ?1");
  s.BindInt(1, id);
  s.BindInt(2, Now());
  return Run(s, "updating a key's last write time");
}

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name BLOB NOT NULL,
  upname BLOB NOT NULL,
  volatile INTEGER NOT NULL DEFAULT 0,
  class BLOB NOT NULL DEFAULT x'',
  last_write INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, upname);
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name BLOB NOT NULL,
  upname BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, upname);
CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key, id);
CREATE VIEW IF NOT EXISTS key_paths(id, path, volatile, last_write) AS
  WITH RECURSIVE p(id, path, volatile, last_write) AS (
    SELECT id, '\' || CAST(name AS TEXT), volatile, last_write FROM keys WHERE parent = 0
    UNION ALL
    SELECT k.id, p.path || '\' || CAST(k.name AS TEXT), k.volatile, k.last_write FROM keys k JOIN p ON k.parent = p.id)
  SELECT id, path, volatile, last_write FROM p;
CREATE VIEW IF NOT EXISTS value_list(key_path, name, type, size) AS
  SELECT p.path, CAST(v.name AS TEXT), v.type, length(v.data) FROM vals v JOIN key_paths p ON p.id = v.key;
)sql";

// Reads what the database holds: whether it is empty, or else a hive this code can use.
bool ExamineDatabase(sqlite3* db, bool* empty, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT (SELECT count(*) FROM sqlite_master), "
                              "(SELECT application_id FROM pragma_application_id), "
                              "(SELECT user_version FROM pragma_user_version)",
                              -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    *error = (rc & 0xFF) == SQLITE_BUSY ? "the hive is in use by another machine" : sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return false;
  }
  int64_t objects = sqlite3_column_int64(stmt, 0);
  int64_t applicationId = sqlite3_column_int64(stmt, 1);
  int64_t version = sqlite3_column_int64(stmt, 2);
  sqlite3_finalize(stmt);
  *empty = objects == 0;
  if (objects != 0 && applicationId != kApplicationId) {
    *error = "the file is a database but not a registry hive";
    return false;
  }
  if (objects != 0 && version > kSchemaVersion) {
    *error = "the hive was written by a newer version";
    return false;
  }
  return true;
}

bool IsMemoryPath(const std::string& path) { return path == ":memory:" || path.empty(); }

// Why a hive file cannot be used, from what the file system says, before SQLite touches it (SQLite
// would create a journal beside a path that is not a regular file, and call a read-only file a
// disk I/O error). Empty when the path looks usable.
std::string PathProblem(const std::string& path) {
  std::error_code ec;
  std::filesystem::path file(path);
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::file_status status = std::filesystem::status(file, ec);
  if (std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) return "the path is a folder, not a hive file";
    if (!std::filesystem::is_regular_file(status)) return "the path is not a regular file";
    // A file without write permission is read-only even for a user whom the system lets write it.
    using std::filesystem::perms;
    bool writable = (status.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) != perms::none;
    if (!writable || ::access(path.c_str(), R_OK | W_OK) != 0) return "the hive file is read-only";
  } else if (!std::filesystem::is_directory(folder, ec)) {
    return "the folder " + folder.string() + " does not exist";
  }
  // The journal lives beside the hive.
  if (::access(folder.c_str(), W_OK) != 0) return "the folder " + folder.string() + " is read-only";
  return "";
}

// The reason SQLite gave, in words for the hive.
std::string OpenFailure(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_READONLY: return "the hive file is read-only";
    case SQLITE_NOTADB: return "the file is not a registry hive";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "the hive is in use by another machine";
    case SQLITE_FULL: return "the disk is full";
    default: return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  }
}

bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// One attempt to open the database and check that it is a hive (or empty). Leaves gDb set on
// success; on failure closes it and returns the SQLite code (SQLITE_BUSY: try again).
int OpenDatabaseOnce(const std::string& path, const HiveOptions& options, unsigned busyMs, std::string* error)
    REQUIRES(gHiveLock) {
  int rc = sqlite3_open_v2(path.c_str(), &gDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto fail = [&](int code, const std::string& reason) REQUIRES(gHiveLock) {
    *error = reason;
    if (gDb) sqlite3_close(gDb);
    gDb = nullptr;
    return code == SQLITE_OK ? SQLITE_ERROR : code;
  };
  if (rc != SQLITE_OK) return fail(rc, OpenFailure(gDb, rc));
  sqlite3_extended_result_codes(gDb, 1);
  sqlite3_busy_timeout(gDb, static_cast<int>(busyMs));
  auto exec = [&](const char* sql) REQUIRES(gHiveLock) { return sqlite3_exec(gDb, sql, nullptr, nullptr, nullptr); };
  bool memory = IsMemoryPath(path);
  if (!memory) {
    // The exclusive lock is taken at once (waiting as long as the busy time-out allows) and held
    // until the database closes: two machines never share a hive, and neither can deadlock the
    // other half-way through opening it.
    if ((rc = exec("PRAGMA locking_mode=EXCLUSIVE")) != SQLITE_OK) return fail(rc, OpenFailure(gDb, rc));
    if ((rc = exec("BEGIN EXCLUSIVE; COMMIT")) != SQLITE_OK) return fail(rc, OpenFailure(gDb, rc));
  }
  bool empty = false;
  std::string reason;
  if (!ExamineDatabase(gDb, &empty, &reason)) return fail(SQLITE_ERROR, reason);
  if (empty) {
    // A new hive. UTF-16 text lets CAST(name AS TEXT) in the views show names as they were written.
    char pragmas[128];
    std::snprintf(pragmas, sizeof(pragmas),
                  "PRAGMA encoding='UTF-16le'; PRAGMA application_id=%d; PRAGMA user_version=%d", kApplicationId,
                  kSchemaVersion);
    if ((rc = exec(pragmas)) != SQLITE_OK) return fail(rc, OpenFailure(gDb, rc));
  }
  if (!memory && (rc = exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL")) != SQLITE_OK)
    return fail(rc, OpenFailure(gDb, rc));
  if ((rc = exec(kSchema)) != SQLITE_OK) return fail(rc, OpenFailure(gDb, rc));
  if (options.sizeLimit != 0) {
    sqlite3_stmt* stmt = nullptr;
    int64_t pageSize = 4096;
    if (sqlite3_prepare_v2(gDb, "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      pageSize = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    char sql[64];
    std::snprintf(sql, sizeof(sql), "PRAGMA max_page_count=%lld",
                  static_cast<long long>(options.sizeLimit / static_cast<uint64_t>(pageSize)));
    if ((rc = exec(sql)) != SQLITE_OK) return fail(rc, OpenFailure(gDb, rc));
  }
  return SQLITE_OK;
}

// The machine's hold on its hive file: an exclusive flock for as long as the hive is open. SQLite's
// own locks cannot order two machines that open one hive at the same moment (each may take a
// shared lock that the other's exclusive one then waits for); this lock is taken first, whole, with
// a wait, and does not mix with SQLite's fcntl locks. It is released only after SQLite closes,
// since closing any descriptor of the file would drop SQLite's locks.
int gHoldFd GUARDED_BY(gHiveLock) = -1;

unsigned MillisecondsLeft(std::chrono::steady_clock::time_point start, unsigned timeoutMs) {
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return waited.count() >= timeoutMs ? 0 : timeoutMs - static_cast<unsigned>(waited.count());
}

bool HoldHiveFile(const std::string& path, const HiveOptions& options, std::string* error) REQUIRES(gHiveLock) {
  unsigned timeoutMs = options.busyTimeoutMs;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno == EROFS || errno == EACCES ? "the hive file is read-only" : std::strerror(errno);
    return false;
  }
  auto start = std::chrono::steady_clock::now();
  for (unsigned pause = 5;; pause = pause < 100 ? pause * 2 : 100) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    unsigned left = MillisecondsLeft(start, timeoutMs);
    if (errno == EWOULDBLOCK && pause == 5 && left > 0 && options.onBusy) options.onBusy();
    if (errno != EWOULDBLOCK || left == 0) {
      *error = errno == EWOULDBLOCK ? "the hive is in use by another machine (waited " + std::to_string(timeoutMs) + " ms)"
                                    : std::strerror(errno);
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause < left ? pause : left));
  }
  gHoldFd = fd;
  return true;
}

void ReleaseHiveFile() REQUIRES(gHiveLock) {
  if (gHoldFd < 0) return;
  ::close(gHoldFd);  // drops the flock
  gHoldFd = -1;
}

// Opens the database, waiting up to the busy time-out while another machine holds it.
bool OpenDatabase(const std::string& path, const HiveOptions& options, std::string* error) REQUIRES(gHiveLock) {
  auto start = std::chrono::steady_clock::now();
  if (!IsMemoryPath(path)) {
    std::string problem = PathProblem(path);
    if (!problem.empty()) {
      *error = problem;
      return false;
    }
    if (!HoldHiveFile(path, options, error)) return false;
  }
  bool opened = false;
  for (unsigned pause = 5;; pause = pause < 100 ? pause * 2 : 100) {
    unsigned left = MillisecondsLeft(start, options.busyTimeoutMs);
    int rc = OpenDatabaseOnce(path, options, left, error);
    if (rc == SQLITE_OK) {
      opened = true;
      break;
    }
    if (!IsBusy(rc) || left == 0) {
      // Another program (such as sqlite3) holds the database.
      if (IsBusy(rc)) *error += " (waited " + std::to_string(options.busyTimeoutMs) + " ms)";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause < left ? pause : left));
  }
  if (!opened) ReleaseHiveFile();
  return opened;
}

NTSTATUS EnsureKey(KeyId parent, std::u16string_view name, KeyId* id) REQUIRES(gHiveLock) {
  KeyRecord key;
  NTSTATUS status = HiveFindSubkey(parent, name, &key);
  if (NT_SUCCESS(status)) {
    *id = key.id;
    return status;
  }
  if (status != STATUS_OBJECT_NAME_NOT_FOUND) return status;
  return HiveInsertKey(parent, name, false, u"", id);
}

// Drops the volatile keys of the last boot and creates the keys every machine has.
NTSTATUS PrepareBoot() REQUIRES(gHiveLock) {
  HiveTransaction tx;
  NTSTATUS status = tx.Status();
  if (!NT_SUCCESS(status)) return status;
  status = Exec(
      "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE volatile != 0);"
      "DELETE FROM keys WHERE volatile != 0;");
  if (!NT_SUCCESS(status)) return status;
  {
    Statement s(
        "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'keys'), 0), "
        "coalesce((SELECT max(id) FROM keys), 0))");
    int rc = s.Step();
    if (rc != SQLITE_ROW) return StorageFailure(rc, "reading the last key id");
    gHighestKeyId = s.Int(0);
  }
  KeyId root = 0, machine = 0, system = 0, controlSet = 0, services = 0, software = 0, user = 0;
  if (!NT_SUCCESS(status = EnsureKey(0, u"REGISTRY", &root))) return status;
  if (!NT_SUCCESS(status = EnsureKey(root, u"MACHINE", &machine))) return status;
  if (!NT_SUCCESS(status = EnsureKey(machine, u"SYSTEM", &system))) return status;
  if (!NT_SUCCESS(status = EnsureKey(system, u"CurrentControlSet", &controlSet))) return status;
  if (!NT_SUCCESS(status = EnsureKey(controlSet, u"Services", &services))) return status;
  if (!NT_SUCCESS(status = EnsureKey(machine, u"SOFTWARE", &software))) return status;
  if (!NT_SUCCESS(status = EnsureKey(root, u"USER", &user))) return status;
  status = tx.Commit();
  if (!NT_SUCCESS(status)) return status;
  gRootKey = root;
  gProtectedKeys = {root, machine, user};
  return STATUS_SUCCESS;
}

}  // namespace

bool HiveOpen(const std::string& path, const HiveOptions& options, std::string* error) {
  if (gDb) {
    *error = "the hive is already open";
    return false;
  }
  gLastStorageError.clear();
  if (!OpenDatabase(path, options, error)) return false;
  NTSTATUS status = PrepareBoot();
  if (!NT_SUCCESS(status)) {
    *error = "the hive could not be prepared for boot: " + gLastStorageError;
    HiveClose();
    return false;
  }
  return true;
}

std::string HiveLastStorageError() { return gLastStorageError; }

void HiveClose() {
  for (auto& [sql, stmt] : gStatements) sqlite3_finalize(stmt);
  gStatements.clear();
  if (gDb) sqlite3_close(gDb);
  gDb = nullptr;
  ReleaseHiveFile();
  gLastStorageError.clear();
  gRootKey = 0;
  gProtectedKeys.clear();
  gTransactionDepth = 0;
  gHighestKeyId = 0;
}

bool HiveIsOpen() { return gDb != nullptr; }

bool HiveCheck(const std::string& path, std::string* error) {
  if (IsMemoryPath(path)) return true;
  std::string problem = PathProblem(path);
  if (!problem.empty()) {
    *error = problem;
    return false;
  }
  std::error_code ec;
  // A new hive: nothing is created here.
  if (!std::filesystem::exists(path, ec)) return true;
  // A separate connection, without a busy wait: a hive that a running machine holds is refused.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  bool ok = rc == SQLITE_OK;
  if (!ok) {
    *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  } else {
    bool empty = false;
    ok = ExamineDatabase(db, &empty, error);
  }
  sqlite3_close(db);
  return ok;
}

HiveTransaction::HiveTransaction() {
  char sql[48];
  if (gTransactionDepth == 0) {
    gLastStorageError.clear();
    std::snprintf(sql, sizeof(sql), "BEGIN IMMEDIATE");
  } else {
    std::snprintf(sql, sizeof(sql), "SAVEPOINT change%d", gTransactionDepth);
  }
  status_ = Exec(sql);
  if (NT_SUCCESS(status_)) {
    ++gTransactionDepth;
  } else {
    done_ = true;
  }
}

HiveTransaction::~HiveTransaction() {
  if (done_) return;
  --gTransactionDepth;
  char sql[80];
  if (gTransactionDepth == 0) {
    std::snprintf(sql, sizeof(sql), "ROLLBACK");
  } else {
    std::snprintf(sql, sizeof(sql), "ROLLBACK TO change%d; RELEASE change%d", gTransactionDepth, gTransactionDepth);
  }
  // The failure that led here is the one to report; an undo that fails after it adds nothing.
  sqlite3_exec(gDb, sql, nullptr, nullptr, nullptr);
}

NTSTATUS HiveTransaction::Commit() {
  if (done_) return status_;
  char sql[48];
  int depth = gTransactionDepth - 1;
  if (depth == 0) {
    std::snprintf(sql, sizeof(sql), "COMMIT");
  } else {
    std::snprintf(sql, sizeof(sql), "RELEASE change%d", depth);
  }
  NTSTATUS status = Exec(sql);
  if (!NT_SUCCESS(status)) return status;  // the destructor rolls back
  gTransactionDepth = depth;
  done_ = true;
  return STATUS_SUCCESS;
}

KeyId HiveRootKey() { return gRootKey; }

NTSTATUS HiveGetKey(KeyId id, KeyRecord* key) {
  Statement s("SELECT id, parent, name, volatile, class, last_write FROM keys WHERE id = ?1");
  s.BindInt(1, id);
  return StepKey(s, key, STATUS_OBJECT_NAME_NOT_FOUND, "reading a key");
}

NTSTATUS HiveFindSubkey(KeyId parent, std::u16string_view name, KeyRecord* key) {
  Statement s("SELECT id, parent, name, volatile, class, last_write FROM keys WHERE parent = ?1 AND upname = ?2");
  s.BindInt(1, parent);
  s.BindUpcased(2, name);
  return StepKey(s, key, STATUS_OBJECT_NAME_NOT_FOUND, "looking up a key");
}

NTSTATUS HiveSubkeyAt(KeyId parent, ULONG index, KeyRecord* key) {
  Statement s(
      "SELECT id, parent, name, volatile, class, last_write FROM keys WHERE parent = ?1 "
      "ORDER BY upname LIMIT 1 OFFSET ?2");
  s.BindInt(1, parent);
  s.BindInt(2, index);
  return StepKey(s, key, STATUS_NO_MORE_ENTRIES, "enumerating keys");
}

NTSTATUS HiveCountKey(KeyId id, KeyCounts* counts) {
  {
    Statement s(
        "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(class)), 0) "
        "FROM keys WHERE parent = ?1");
    s.BindInt(1, id);
    int rc = s.Step();
    if (rc != SQLITE_ROW) return StorageFailure(rc, "counting subkeys");
    counts->subKeys = static_cast<ULONG>(s.Int(0));
    counts->maxNameLen = static_cast<ULONG>(s.Int(1));
    counts->maxClassLen = static_cast<ULONG>(s.Int(2));
  }
  Statement s(
      "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
      "FROM vals WHERE key = ?1");
  s.BindInt(1, id);
  int rc = s.Step();
  if (rc != SQLITE_ROW) return StorageFailure(rc, "counting values");
  counts->values = static_cast<ULONG>(s.Int(0));
  counts->maxValueNameLen = static_cast<ULONG>(s.Int(1));
  counts->maxValueDataLen = static_cast<ULONG>(s.Int(2));
  return STATUS_SUCCESS;
}

NTSTATUS HiveFindValue(KeyId key, std::u16string_view name, ValueRecord* value) {
  Statement s("SELECT name, type, data FROM vals WHERE key = ?1 AND upname = ?2");
  s.BindInt(1, key);
  s.BindUpcased(2, name);
  return StepValue(s, value, STATUS_OBJECT_NAME_NOT_FOUND, "looking up a value");
}

NTSTATUS HiveValueAt(KeyId key, ULONG index, ValueRecord* value) {
  Statement s("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
  s.BindInt(1, key);
  s.BindInt(2, index);
  return StepValue(s, value, STATUS_NO_MORE_ENTRIES, "enumerating values");
}

NTSTATUS HiveInsertKey(KeyId parent, std::u16string_view name, bool isVolatile, std::u16string_view className,
                       KeyId* id) {
  LONGLONG now = Now();
  {
    Statement s(
        "INSERT INTO keys(id, parent, name, upname, volatile, class, last_write) "
        "VALUES(?7, ?1, ?2, ?3, ?4, ?5, ?6)");
    s.BindInt(7, gHighestKeyId + 1);
    s.BindInt(1, parent);
    s.BindName(2, name);
    s.BindUpcased(3, name);
    s.BindInt(4, isVolatile ? 1 : 0);
    s.BindName(5, className);
    s.BindInt(6, now);
    NTSTATUS status = Run(s, "creating a key");
    if (!NT_SUCCESS(status)) return status;
  }
  *id = ++gHighestKeyId;
  return parent != 0 ? TouchKey(parent) : STATUS_SUCCESS;
}

NTSTATUS HiveDeleteKey(KeyId id) {
  for (KeyId kept : gProtectedKeys) {
    if (kept == id) return STATUS_CANNOT_DELETE;
  }
  KeyRecord key;
  NTSTATUS status = HiveGetKey(id, &key);
  if (!NT_SUCCESS(status)) return status;
  {
    Statement s("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    s.BindInt(1, id);
    int rc = s.Step();
    if (rc == SQLITE_ROW) return STATUS_CANNOT_DELETE;
    if (rc != SQLITE_DONE) return StorageFailure(rc, "looking for subkeys");
  }
  {
    Statement s("DELETE FROM vals WHERE key = ?1");
    s.BindInt(1, id);
    if (!NT_SUCCESS(status = Run(s, "deleting a key's values"))) return status;
  }
  {
    Statement s("DELETE FROM keys WHERE id = ?1");
    s.BindInt(1, id);
    if (!NT_SUCCESS(status = Run(s, "deleting a key"))) return status;
  }
  return TouchKey(key.parent);
}

NTSTATUS HiveSetValue(KeyId key, std::u16string_view name, ULONG type, const void* data, ULONG size) {
  // An existing value keeps its place in the order and the spelling of its name.
  Statement s(
      "INSERT INTO vals(key, name, upname, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(key, upname) DO UPDATE SET type = excluded.type, data = excluded.data");
  s.BindInt(1, key);
  s.BindName(2, name);
  s.BindUpcased(3, name);
  s.BindInt(4, type);
  s.BindBlob(5, data, size);
  NTSTATUS status = Run(s, "setting a value");
  if (!NT_SUCCESS(status)) return status;
  return TouchKey(key);
}

NTSTATUS HiveDeleteValue(KeyId key, std::u16string_view name) {
  {
    Statement s("DELETE FROM vals WHERE key = ?1 AND upname = ?2");
    s.BindInt(1, key);
    s.BindUpcased(2, name);
    NTSTATUS status = Run(s, "deleting a value");
    if (!NT_SUCCESS(status)) return status;
  }
  if (sqlite3_changes(gDb) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  return TouchKey(key);
}

uint64_t HiveKeyCount() {
  if (!gDb) return 0;
  Statement s("SELECT count(*) FROM keys");
  return s.Step() == SQLITE_ROW ? static_cast<uint64_t>(s.Int(0)) : 0;
}

uint64_t HiveValueCount() {
  if (!gDb) return 0;
  Statement s("SELECT count(*) FROM vals");
  return s.Step() == SQLITE_ROW ? static_cast<uint64_t>(s.Int(0)) : 0;
}

}  // namespace oxk::reg
