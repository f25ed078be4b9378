// The registry store: keys and values with Windows semantics in one SQLite file,
// "registry.db" under the state root.
//
// Layout: table `keys` holds one row per key (its parent's id, its name as created,
// the folded name that comparisons use, its class and its last-write time as a
// FILETIME value); table `vals` holds one row per value (key id, name, folded name,
// type, raw bytes). The hive roots HKEY_LOCAL_MACHINE (id 1) and HKEY_USERS (id 2) are
// rows with parent 0. HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes and
// HKEY_CURRENT_USER is HKEY_USERS\<uid>; both are created when first used.
// Values enumerate in row order, so the first write of a value fixes its position
// and later updates (which rewrite the row in place) keep it. Key ids are never
// reused (AUTOINCREMENT), so a handle to a deleted key cannot reach a newer key that
// happens to take its place.
//
// Each process has one connection, guarded by a recursive mutex; several processes
// share the file through WAL mode and a busy time-out. Every call runs in one SQLite
// transaction (a savepoint inside a RegistryTransaction), so a write that fails leaves
// what was stored before. A read of a key path or a value (RegOpenKeyEx,
// RegQueryValueEx, regGetValue) that was made under the store's present version
// (registryVersion: any commit of any process changes it) is answered from what it
// read then, without a transaction.
//
// Sub-key paths: names are separated by "\". A leading "\" is refused with
// ERROR_INVALID_PARAMETER (a sub-key path is always relative to its key); a trailing
// "\" and runs of "\" between names are ignored. A name longer than 255 characters
// (UTF-16 code units) gives ERROR_INVALID_PARAMETER, and so does a value name longer
// than 16383. A key is at most 512 levels below its hive: creating one deeper gives
// ERROR_INVALID_PARAMETER, so the walks over a tree (export, backup) stay shallow
// whatever a key path from a file asked for.
#include "platform/Registry.h"
#include "platform/RegistryTools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "Sqlite.h"
#include "platform/Bytes.h"
#include "platform/StateRoot.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr std::string_view kStoreName = "/registry.db";  // under the state root
constexpr int64_t kApplicationId = 0x43565247;           // "CVRG": marks a file as our store
constexpr int64_t kLocalMachineId = 1;
constexpr int64_t kUsersId = 2;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxKeyDepth = 512;
constexpr DWORD kCreateLinkOption = 0x2;  // REG_OPTION_CREATE_LINK: symbolic links are not kept

// Generic and special rights that Windows callers pass in a REGSAM.
constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kMaximumAllowed = 0x02000000;

const char* const kSchema =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " class TEXT NOT NULL DEFAULT '',"
    " written INTEGER NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, folded));"
    "PRAGMA application_id=1129730631;"  // kApplicationId
    "PRAGMA user_version=1;";

const char* const kFindChild = "SELECT id FROM keys WHERE parent=?1 AND folded=?2";
const char* const kKeyParent = "SELECT parent FROM keys WHERE id=?1";
const char* const kKeyParentName = "SELECT parent, name FROM keys WHERE id=?1";
const char* const kInsertKey = "INSERT INTO keys(parent, name, folded, class, written) VALUES(?1, ?2, ?3, ?4, ?5)";
const char* const kInsertRoot = "INSERT INTO keys(id, parent, name, folded, written) VALUES(?1, 0, ?2, ?3, ?4)";
const char* const kTouchKey = "UPDATE keys SET written=?2 WHERE id=?1";
const char* const kCountSubKeys = "SELECT count(*) FROM keys WHERE parent=?1";
const char* const kCountValues = "SELECT count(*) FROM vals WHERE key=?1";
const char* const kKeyWritten = "SELECT written FROM keys WHERE id=?1";
const char* const kDeleteKeyRow = "DELETE FROM keys WHERE id=?1";
const char* const kDeleteKeyValues = "DELETE FROM vals WHERE key=?1";
const char* const kDeleteValuesBelow =
    "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent=?1"
    " UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent=below.id)"
    " DELETE FROM vals WHERE key IN below";
const char* const kDeleteKeysBelow =
    "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent=?1"
    " UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent=below.id)"
    " DELETE FROM keys WHERE id IN below";
const char* const kGetValue = "SELECT type, data FROM vals WHERE key=?1 AND folded=?2";
const char* const kSetValue =
    "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data";
const char* const kDeleteValue = "DELETE FROM vals WHERE key=?1 AND folded=?2";
const char* const kEnumKey = "SELECT name, class, written FROM keys WHERE parent=?1 ORDER BY folded LIMIT 1 OFFSET ?2";
const char* const kEnumValue = "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2";

constexpr const plat::sqlite::StoreCodes& kCodes = plat::sqlite::kRegistryCodes;

LONG exec(sqlite3* db, const char* sql) { return plat::sqlite::exec(db, sql, kCodes); }

int64_t nowFileTime() { return static_cast<int64_t>(plat::unixNsToFileTime(plat::clock().realtimeNs())); }

bool isPredefined(HKEY key) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  return v >= 0x80000000u && v <= 0x80000003u;
}

REGSAM grantedRights(REGSAM sam) {
  REGSAM r = sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (r & (kGenericAll | kMaximumAllowed)) r |= KEY_ALL_ACCESS;
  if (r & (kGenericRead | kGenericExecute)) r |= KEY_READ;
  if (r & kGenericWrite) r |= KEY_WRITE;
  return r;
}

// Splits a sub-key path into names (see the rules at the top of this file).
LONG splitKeyPath(std::string_view path, std::vector<std::string>& names) {
  names.clear();
  if (!path.empty() && path.front() == '\\') return ERROR_INVALID_PARAMETER;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      std::string_view name = path.substr(start, end - start);
      if (plat::utf16Length(name) > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
      names.emplace_back(name);
    }
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

LONG checkValueName(std::string_view name) {
  return plat::utf16Length(name) > kMaxValueNameChars ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// What a handle (or a predefined root) refers to.
struct KeyRef {
  int64_t id = 0;
  int64_t parent = 0;  // 0 for a hive root
  REGSAM rights = 0;
  bool predefined = false;
};

// The change signal of a store file in WAL mode without a read transaction: the header
// of its WAL index (the "-shm" file beside it, whose layout SQLite's WAL format document
// gives for the unix VFS). Every commit, of any process, writes the header's two copies
// before the commit returns (the second copy first), and a checkpoint that starts the
// log again writes them too. A reader that finds the two copies equal and initialised
// has a header at least as new as every commit that ended before it looked; a header
// unlike the last one seen counts as a change. The header is read through the
// connection's own mapping of the index (its VFS's xShmMap), never through a descriptor
// of this process's own: closing any descriptor of the "-shm" file would drop every
// POSIX lock the process holds on it, SQLite's among them, and another process that then
// finds the index unused starts it again under the connection's feet (a SIGBUS, or
// commits lost from the index). Changes are counted per connection (`opens`). Any doubt
// (no index yet, a torn read, a header of another version) answers false: the caller
// asks SQLite instead.
class WalIndexSignal {
 public:
  // The count of header changes seen on connection `opens` (`db`), in `changes`.
  bool read(sqlite3* db, uint64_t opens, uint32_t& changes) {
    if (opens != opens_) {
      opens_ = opens;
      seen_ = false;
    }
    const volatile uint8_t* view = header(db);
    if (!view) return false;
    uint8_t first[kHeaderBytes], second[kHeaderBytes];
    copy(view, first);
    std::atomic_thread_fence(std::memory_order_acquire);
    copy(view + kHeaderBytes, second);
    if (std::memcmp(first, second, kHeaderBytes) != 0) return false;
    // iVersion 3007000 (the only WAL-index version, in the machine's byte order) and
    // isInit set.
    uint32_t version = 0;
    std::memcpy(&version, first, sizeof version);
    if (version != kIndexVersion || first[12] != 1) return false;
    if (!seen_ || std::memcmp(first, last_, kHeaderBytes) != 0) {
      std::memcpy(last_, first, kHeaderBytes);
      seen_ = true;
      ++changes_;
    }
    changes = changes_;
    return true;
  }

 private:
  static constexpr size_t kHeaderBytes = 48;  // one copy of the WAL-index header
  static constexpr int kRegionBytes = 32768;  // the unix VFS's WAL-index region size
  static constexpr uint32_t kIndexVersion = 3007000;

  static void copy(const volatile uint8_t* from, uint8_t* to) {
    for (size_t i = 0; i < kHeaderBytes; ++i) to[i] = from[i];
  }
  // The first region of the connection's WAL index as SQLite maps it, or null when the
  // index is not there yet (it is not made here).
  static const volatile uint8_t* header(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
        file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
      return nullptr;
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kRegionBytes, 0, &region) != SQLITE_OK) return nullptr;
    return static_cast<const volatile uint8_t*>(region);
  }

  uint64_t opens_ = 0;
  uint8_t last_[kHeaderBytes] = {};
  bool seen_ = false;
  uint32_t changes_ = 0;
};

class Store {
 public:
  std::recursive_mutex mutex;
  plat::sqlite::Connection db;
  std::string path;
  // Depth of the RegistryTransaction objects open on the connection.
  int transactionDepth = 0;
  // The connection is the empty registry in memory that stands in for a missing file.
  bool standIn = false;
  // Counts the connections opened, so that a version read on another connection (another
  // state root, the file that replaced the stand-in) never equals one read on this one.
  uint64_t opens = 0;
  // The file's change signal without a read transaction (registryVersion).
  WalIndexSignal walIndex;

  // Reads answered under the store's version (registryVersion) they were made under: a
  // read of a key path or a value that nothing changed since is answered from here,
  // without a transaction of the store (a server asks for the same settings on every
  // request, from many threads at once, all behind `mutex`). Any commit, of this
  // process or another, gives another version and empties it.
  struct CachedRead {
    LONG rc = ERROR_SUCCESS;
    int64_t id = 0;  // the key opened
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
  };
  static constexpr size_t kMaxCachedReads = 4096;
  uint64_t cachedVersion = 0;
  std::unordered_map<std::string, CachedRead> cachedReads;
  uint64_t storeReads = 0;  // reads that asked the store (registryStoreReadsForTests)
  // The cache as of now, under `mutex`; null when nothing may be kept (no version: a
  // transaction of this thread is open, or the store cannot be read).
  std::unordered_map<std::string, CachedRead>* readCache();
  // Key `key`'s id and rights without the store (a hive root or a handle); false for an
  // alias root or an unknown handle.
  bool knownKey(HKEY key, int64_t& id, REGSAM& rights) const;

  // The write route (setRegistryWriteRoute) and the transaction staged on a copy in
  // memory while one is open: its changes in order, and the count of changes at the
  // start of each savepoint inside it.
  std::function<LONG(const std::string&)> route;
  bool staging = false;
  std::vector<plat::RegChange> changes;
  std::vector<size_t> marks;

  // Switches the connection to a copy of the store in memory.
  LONG beginStaging();
  // Back to the file's connection.
  void endStaging();
  // The full path ("HKEY_LOCAL_MACHINE\...") of key `id`.
  LONG keyPath(int64_t id, std::string& path);
  // Records a change while staging.
  void record(plat::RegChange::Kind kind, int64_t id, std::string_view name = {}, DWORD type = REG_NONE,
              const BYTE* data = nullptr, DWORD size = 0) {
    if (!staging) return;
    plat::RegChange c;
    c.kind = kind;
    keyPath(id, c.path);
    c.name = std::string(name);
    c.type = type;
    if (size) c.data.assign(data, data + size);
    changes.push_back(std::move(c));
  }

  // Opens the store of the current state root, closing the one of an older root. A call
  // that only reads never makes the store nor the root's folder: while the root has no
  // registry.db, readers see an empty registry held in memory, so a program that only
  // reads settings (the network clients) leaves no machine state behind. The first
  // write makes the file and leaves the empty stand-in.
  LONG ensureOpen(bool write) {
    if (db && transactionDepth > 0) return ERROR_SUCCESS;
    // The store's path is its root's followed by kStoreName: the root is compared in
    // place, without a path made per call.
    const bool sameRoot = db && path.size() > kStoreName.size() &&
                          std::string_view(path).substr(path.size() - kStoreName.size()) == kStoreName &&
                          plat::isStateRoot(std::string_view(path).substr(0, path.size() - kStoreName.size()));
    if (sameRoot && !standIn) return ERROR_SUCCESS;
    const std::string want = sameRoot ? path : plat::chooseStateRoot().path + std::string(kStoreName);
    struct stat st {};
    const bool absent = ::stat(want.c_str(), &st) != 0 && errno == ENOENT;
    if (sameRoot && standIn && !write && absent) return ERROR_SUCCESS;
    if (!write && absent) {
      close();
      LONG err = open(":memory:");
      path = want;
      standIn = err == ERROR_SUCCESS;
      return err;
    }
    if (write) plat::stateRoot();  // makes the root's folder
    // Only the hive roots can have handles from the empty stand-in: they keep them.
    auto kept = standIn ? handles_ : decltype(handles_){};
    close();
    LONG err = open(want);
    if (err == ERROR_SUCCESS) handles_ = std::move(kept);
    return err;
  }

  // Closes the connection. Handle values are never reused and the table is emptied
  // here, so a handle from an older store is unknown afterwards (ERROR_INVALID_HANDLE).
  void close() {
    if (staging) endStaging();
    statements_.clear();
    db.reset();
    path.clear();
    standIn = false;
    handles_.clear();
    transactionDepth = 0;
  }

  // The statement of `sql`, prepared once per connection and reset after each use.
  plat::sqlite::Statement query(const char* sql) { return statements_.get(db.get(), sql, kCodes); }

  HKEY newHandle(int64_t id, REGSAM sam) {
    nextHandle_ += 4;
    if (isPredefined(reinterpret_cast<HKEY>(nextHandle_))) nextHandle_ += 0x10;
    handles_[nextHandle_] = Handle{id, grantedRights(sam)};
    return reinterpret_cast<HKEY>(nextHandle_);
  }

  bool closeHandle(HKEY key) { return handles_.erase(reinterpret_cast<uintptr_t>(key)) > 0; }

  LONG resolve(HKEY key, KeyRef& ref);
  LONG findChild(int64_t parent, std::string_view name, int64_t& id);
  LONG aliasKey(HKEY key, bool create, int64_t& id);
  LONG createPath(const KeyRef& base, const std::vector<std::string>& names, std::string_view cls, int64_t& id,
                  int64_t& parent, bool& created);
  LONG walk(const KeyRef& base, const std::vector<std::string>& names, int64_t& id, int64_t& parent);
  // Levels of key `id` below its hive (0 for the hive itself).
  LONG depthOf(int64_t id, size_t& depth);
  LONG touch(int64_t id);
  LONG deleteBelow(int64_t id);
  LONG readValue(int64_t key, std::string_view name, DWORD& type, std::vector<uint8_t>& data);
  LONG writeValue(int64_t key, std::string_view name, DWORD type, const BYTE* data, DWORD size);

 private:
  struct Handle {
    int64_t key;
    REGSAM rights;
  };

  LONG open(const std::string& file);
  LONG prepareSchema();

  plat::sqlite::StatementCache statements_;
  std::unordered_map<uintptr_t, Handle> handles_;
  uintptr_t nextHandle_ = 0x1000;
  // The file's connection and statements while a staged transaction is open.
  plat::sqlite::Connection fileDb_;
  plat::sqlite::StatementCache fileStatements_;
};

// Never destroyed: handles may be closed from other objects' destructors at exit.
Store& store() {
  static Store* s = new Store;
  return *s;
}

// The transaction of one call: a transaction of its own, or a savepoint inside an open
// RegistryTransaction. Ends with rollback unless finish(true) commits.
class CallTransaction {
 public:
  CallTransaction(Store& s, bool write) : db_(s.db.get()) {
    nested_ = !sqlite3_get_autocommit(db_);
    rc_ = exec(db_, nested_ ? "SAVEPOINT regcall" : write ? "BEGIN IMMEDIATE" : "BEGIN");
    active_ = rc_ == ERROR_SUCCESS;
  }
  ~CallTransaction() {
    if (active_) finish(false);
  }
  CallTransaction(const CallTransaction&) = delete;
  CallTransaction& operator=(const CallTransaction&) = delete;

  LONG result() const { return rc_; }
  LONG finish(bool keep) {
    active_ = false;
    if (keep) {
      LONG rc = exec(db_, nested_ ? "RELEASE regcall" : "COMMIT");
      if (rc == ERROR_SUCCESS) return rc;
      finish(false);
      return rc;
    }
    // Errors are ignored here: SQLite may already have rolled back on its own.
    exec(db_, nested_ ? "ROLLBACK TO regcall; RELEASE regcall" : "ROLLBACK");
    return ERROR_SUCCESS;
  }

 private:
  sqlite3* db_;
  bool nested_ = false;
  bool active_ = false;
  LONG rc_ = ERROR_SUCCESS;
};

LONG Store::beginStaging() {
  plat::sqlite::Connection copy;
  LONG rc = plat::sqlite::open(":memory:", kBusyTimeoutMs, kCodes, copy);
  if (rc != ERROR_SUCCESS) return rc;
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", db.get(), "main");
  if (!backup) return plat::sqlite::win32FromSqlite(copy.get(), sqlite3_errcode(copy.get()), kCodes);
  const int step = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return plat::sqlite::win32FromSqlite(copy.get(), step, kCodes);
  fileDb_ = std::move(db);
  fileStatements_ = std::move(statements_);
  db = std::move(copy);
  staging = true;
  changes.clear();
  marks.clear();
  return ERROR_SUCCESS;
}

void Store::endStaging() {
  statements_ = std::move(fileStatements_);
  db = std::move(fileDb_);
  staging = false;
  marks.clear();
}

std::unordered_map<std::string, Store::CachedRead>* Store::readCache() {
  const uint64_t version = plat::registryVersion();
  if (version == 0) return nullptr;
  if (version != cachedVersion || cachedReads.size() >= kMaxCachedReads) {
    cachedReads.clear();
    cachedVersion = version;
  }
  return &cachedReads;
}

bool Store::knownKey(HKEY key, int64_t& id, REGSAM& rights) const {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) {
    id = key == HKEY_LOCAL_MACHINE ? kLocalMachineId : kUsersId;
    rights = KEY_ALL_ACCESS;
    return true;
  }
  if (isPredefined(key)) return false;
  auto it = handles_.find(reinterpret_cast<uintptr_t>(key));
  if (it == handles_.end()) return false;
  id = it->second.key;
  rights = it->second.rights;
  return true;
}

LONG Store::keyPath(int64_t id, std::string& path) {
  std::vector<std::string> names;
  for (size_t depth = 0; depth <= kMaxKeyDepth + 1; ++depth) {
    if (id == kLocalMachineId || id == kUsersId) {
      path = id == kLocalMachineId ? "HKEY_LOCAL_MACHINE" : "HKEY_USERS";
      for (auto it = names.rbegin(); it != names.rend(); ++it) path += "\\" + *it;
      return ERROR_SUCCESS;
    }
    auto q = query(kKeyParentName);
    q.bind(1, id);
    if (!q.next()) return q.error() != ERROR_SUCCESS ? q.error() : ERROR_KEY_DELETED;
    names.push_back(q.text(1));
    id = q.integer(0);
  }
  return ERROR_INVALID_DATA;
}

LONG Store::open(const std::string& file) {
  LONG err = plat::sqlite::open(file, kBusyTimeoutMs, kCodes, db);
  if (err != ERROR_SUCCESS) return err;
  ++opens;
  path = file;
  err = prepareSchema();
  if (err != ERROR_SUCCESS) close();
  return err;
}

// Checks that the file is our store, or makes an empty file one. A SQLite file of
// another kind counts as damaged: it is never changed.
LONG Store::prepareSchema() {
  auto applicationId = [this](int64_t& id) {
    auto q = query("PRAGMA application_id");
    id = q.next() ? q.integer(0) : 0;
    return q.error();
  };
  int64_t id = 0;
  LONG rc = applicationId(id);
  if (rc != ERROR_SUCCESS) return rc;
  if (id == kApplicationId) {
    plat::sqlite::useWal(db.get(), kCodes);  // already so, unless another program changed it
    return ERROR_SUCCESS;
  }
  if (id != 0) return ERROR_REGISTRY_CORRUPT;

  // A new file (or one that another process is setting up right now).
  rc = plat::sqlite::useWal(db.get(), kCodes);
  if (rc != ERROR_SUCCESS) return rc;
  CallTransaction txn(*this, true);
  if (txn.result() != ERROR_SUCCESS) return txn.result();
  if ((rc = applicationId(id)) != ERROR_SUCCESS) return rc;
  if (id == kApplicationId) return txn.finish(true);
  {
    auto tables = query("SELECT count(*) FROM sqlite_master");
    if (!tables.next()) return tables.error();
    if (tables.integer(0) != 0) return ERROR_REGISTRY_CORRUPT;
  }
  if ((rc = exec(db.get(), kSchema)) != ERROR_SUCCESS) return rc;
  int64_t now = nowFileTime();
  for (auto [rootId, name] : {std::pair<int64_t, const char*>{kLocalMachineId, "HKEY_LOCAL_MACHINE"},
                              std::pair<int64_t, const char*>{kUsersId, "HKEY_USERS"}}) {
    auto q = query(kInsertRoot);
    q.bind(1, rootId).bind(2, name).bind(3, plat::foldCase(name)).bind(4, now);
    if ((rc = q.run()) != ERROR_SUCCESS) return rc;
  }
  return txn.finish(true);
}

LONG Store::findChild(int64_t parent, std::string_view name, int64_t& id) {
  auto q = query(kFindChild);
  q.bind(1, parent).bind(2, plat::foldCase(name));
  if (!q.next()) return q.error() != ERROR_SUCCESS ? q.error() : ERROR_FILE_NOT_FOUND;
  id = q.integer(0);
  return ERROR_SUCCESS;
}

// The key that HKEY_CLASSES_ROOT or HKEY_CURRENT_USER stands for.
LONG Store::aliasKey(HKEY key, bool create, int64_t& id) {
  std::vector<std::string> names;
  KeyRef base;
  base.rights = KEY_ALL_ACCESS;
  base.predefined = true;
  if (key == HKEY_CLASSES_ROOT) {
    base.id = kLocalMachineId;
    names = {"Software", "Classes"};
  } else {
    base.id = kUsersId;
    names = {std::to_string(::getuid())};
  }
  int64_t parent = 0;
  if (!create) return walk(base, names, id, parent);
  bool created = false;
  return createPath(base, names, "", id, parent, created);
}

LONG Store::resolve(HKEY key, KeyRef& ref) {
  ref = KeyRef{};
  if (isPredefined(key)) {
    ref.rights = KEY_ALL_ACCESS;
    ref.predefined = true;
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_USERS) {
      ref.id = key == HKEY_LOCAL_MACHINE ? kLocalMachineId : kUsersId;
      return ERROR_SUCCESS;
    }
    LONG rc = aliasKey(key, false, ref.id);
    if (rc != ERROR_SUCCESS) return rc;
  } else {
    auto it = handles_.find(reinterpret_cast<uintptr_t>(key));
    if (it == handles_.end()) return ERROR_INVALID_HANDLE;
    ref.id = it->second.key;
    ref.rights = it->second.rights;
  }
  auto q = query(kKeyParent);
  q.bind(1, ref.id);
  if (!q.next()) return q.error() != ERROR_SUCCESS ? q.error() : ERROR_KEY_DELETED;
  ref.parent = q.integer(0);
  return ERROR_SUCCESS;
}

LONG Store::walk(const KeyRef& base, const std::vector<std::string>& names, int64_t& id, int64_t& parent) {
  id = base.id;
  parent = base.parent;
  for (const std::string& name : names) {
    parent = id;
    LONG rc = findChild(parent, name, id);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// Opens or creates the keys of `names` below `base`; creating needs KEY_CREATE_SUB_KEY
// on `base`. The class is given to the last key when it is new.
LONG Store::createPath(const KeyRef& base, const std::vector<std::string>& names, std::string_view cls, int64_t& id,
                       int64_t& parent, bool& created) {
  id = base.id;
  parent = base.parent;
  created = false;
  size_t baseDepth = 0;  // levels of `base` below its hive, counted at the first creation
  bool depthKnown = false;
  for (size_t i = 0; i < names.size(); ++i) {
    parent = id;
    LONG rc = findChild(parent, names[i], id);
    if (rc == ERROR_FILE_NOT_FOUND) {
      if (!(base.rights & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      if (!depthKnown) {
        if ((rc = depthOf(base.id, baseDepth)) != ERROR_SUCCESS) return rc;
        depthKnown = true;
      }
      if (baseDepth + i + 1 > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
      int64_t now = nowFileTime();
      auto q = query(kInsertKey);
      q.bind(1, parent).bind(2, names[i]).bind(3, plat::foldCase(names[i]));
      q.bind(4, i + 1 == names.size() ? cls : std::string_view()).bind(5, now);
      if ((rc = q.run()) != ERROR_SUCCESS) return rc;
      id = sqlite3_last_insert_rowid(db.get());
      if ((rc = touch(parent)) != ERROR_SUCCESS) return rc;
      created = true;
      if (i + 1 == names.size()) record(plat::RegChange::kCreateKey, id);
    } else if (rc != ERROR_SUCCESS) {
      return rc;
    }
  }
  return ERROR_SUCCESS;
}

LONG Store::depthOf(int64_t id, size_t& depth) {
  depth = 0;
  for (int64_t at = id; depth <= kMaxKeyDepth + 1; ++depth) {
    auto q = query(kKeyParent);
    q.bind(1, at);
    if (!q.next()) return q.error() != ERROR_SUCCESS ? q.error() : ERROR_KEY_DELETED;
    at = q.integer(0);
    if (at == 0) return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;  // deeper than the bound already: any creation below is refused
}

LONG Store::touch(int64_t id) {
  auto q = query(kTouchKey);
  q.bind(1, id).bind(2, nowFileTime());
  return q.run();
}

// Deletes the values and the keys below `id`, keeping the key and its own values.
LONG Store::deleteBelow(int64_t id) {
  auto values = query(kDeleteValuesBelow);
  values.bind(1, id);
  LONG rc = values.run();
  if (rc != ERROR_SUCCESS) return rc;
  auto keys = query(kDeleteKeysBelow);
  keys.bind(1, id);
  return keys.run();
}

LONG Store::readValue(int64_t key, std::string_view name, DWORD& type, std::vector<uint8_t>& data) {
  auto q = query(kGetValue);
  q.bind(1, key).bind(2, plat::foldCase(name));
  if (!q.next()) return q.error() != ERROR_SUCCESS ? q.error() : ERROR_FILE_NOT_FOUND;
  type = static_cast<DWORD>(q.integer(0));
  data = q.blob(1);
  return ERROR_SUCCESS;
}

LONG Store::writeValue(int64_t key, std::string_view name, DWORD type, const BYTE* data, DWORD size) {
  auto q = query(kSetValue);
  q.bind(1, key).bind(2, name).bind(3, plat::foldCase(name)).bind(4, static_cast<int64_t>(type));
  q.bindBlob(5, data, size);
  LONG rc = q.run();
  if (rc == ERROR_SUCCESS) record(plat::RegChange::kSetValue, key, name, type, data, size);
  return rc != ERROR_SUCCESS ? rc : touch(key);
}

// Runs `body` on the key of `key` inside one transaction of the process connection.
template <class Body>
LONG withKey(HKEY key, bool write, Body&& body) {
  Store& s = store();
  if (write) {
    // A single write while a route is set: a staged transaction of its own.
    bool wrap = false;
    {
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      wrap = s.route && s.transactionDepth == 0;
    }
    if (wrap) {
      plat::RegistryTransaction txn;
      if (txn.result() != ERROR_SUCCESS) return txn.result();
      LONG rc = withKey(key, write, std::forward<Body>(body));
      if (rc != ERROR_SUCCESS) return rc;  // rolled back
      return txn.commit();
    }
  }
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  LONG rc = s.ensureOpen(write);
  if (rc != ERROR_SUCCESS) return rc;
  if (key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER) {
    // Created on first use, in a write transaction of its own so that readers stay readers.
    int64_t id = 0;
    rc = s.aliasKey(key, false, id);
    if (rc == ERROR_FILE_NOT_FOUND) {
      CallTransaction txn(s, true);
      if ((rc = txn.result()) == ERROR_SUCCESS) rc = s.aliasKey(key, true, id);
      LONG end = txn.finish(rc == ERROR_SUCCESS);
      if (rc == ERROR_SUCCESS) rc = end;
    }
    if (rc != ERROR_SUCCESS) return rc;
  }
  CallTransaction txn(s, write);
  if (txn.result() != ERROR_SUCCESS) return txn.result();
  KeyRef ref;
  rc = s.resolve(key, ref);
  if (rc == ERROR_SUCCESS) rc = body(s, ref);
  LONG end = txn.finish(rc == ERROR_SUCCESS);
  return rc != ERROR_SUCCESS ? rc : end;
}

// A read of key `key` (what `kind` reads, of `path` and `name`) through the store's cache
// of reads: the answer kept under the present version, else `body`'s (run as withKey
// runs it), kept when it is one that only a commit can change.
template <class Body>
LONG readThrough(HKEY key, char kind, std::string_view path, std::string_view name, Store::CachedRead& out,
                 Body&& body) {
  Store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  auto* cache = s.readCache();
  const uint64_t version = s.cachedVersion;
  int64_t id = 0;
  REGSAM rights = 0;
  std::string slot;
  if (cache && s.knownKey(key, id, rights)) {
    // The rights are the handle's: two handles of one key may read differently.
    slot.reserve(32 + path.size() + name.size());
    slot.append(1, kind).append(std::to_string(id)).append(1, ':').append(std::to_string(rights)).append(1, '\0');
    slot.append(path).append(1, '\0').append(name);
    auto it = cache->find(slot);
    if (it != cache->end()) {
      out = it->second;
      return out.rc;
    }
  }
  ++s.storeReads;
  out = Store::CachedRead{};
  out.rc = withKey(key, false, [&](Store& st, const KeyRef& ref) -> LONG { return body(st, ref, out); });
  // Kept only when the version is still the one looked at first: a commit of another
  // process since (or another store opened by withKey) may or may not be in the answer.
  if (!slot.empty() && (out.rc == ERROR_SUCCESS || out.rc == ERROR_FILE_NOT_FOUND || out.rc == ERROR_ACCESS_DENIED) &&
      plat::registryVersion() == version)
    (*cache)[slot] = out;
  return out.rc;
}

HKEY newHandle(int64_t id, REGSAM sam) {
  Store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return s.newHandle(id, sam);
}

void setFileTime(FILETIME* out, int64_t value) {
  if (out) *out = plat::u64ToFileTime(static_cast<uint64_t>(value));
}

}  // namespace

LONG RegOpenKeyEx(HKEY key, std::string_view subKey, DWORD options, REGSAM sam, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> names;
  LONG rc = splitKeyPath(subKey, names);
  if (rc != ERROR_SUCCESS) return rc;
  Store::CachedRead read;
  rc = readThrough(key, 'o', subKey, {}, read, [&](Store& s, const KeyRef& base, Store::CachedRead& out) -> LONG {
    int64_t parent = 0;
    return s.walk(base, names, out.id, parent);
  });
  if (rc == ERROR_SUCCESS) *result = newHandle(read.id, sam);
  return rc;
}

// REG_OPTION_VOLATILE is accepted and the key is kept like any other (the store has no
// boot to forget it at); REG_OPTION_CREATE_LINK gives ERROR_NOT_SUPPORTED.
LONG RegCreateKeyEx(HKEY key, std::string_view subKey, DWORD reserved, const char* cls, DWORD options, REGSAM sam,
                    void* security, HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options & kCreateLinkOption) return ERROR_NOT_SUPPORTED;
  std::vector<std::string> names;
  LONG rc = splitKeyPath(subKey, names);
  if (rc != ERROR_SUCCESS) return rc;
  int64_t id = 0;
  bool created = false;
  rc = withKey(key, true, [&](Store& s, const KeyRef& base) -> LONG {
    int64_t parent = 0;
    return s.createPath(base, names, cls ? cls : "", id, parent, created);
  });
  if (rc != ERROR_SUCCESS) return rc;
  *result = newHandle(id, sam);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (isPredefined(key)) return ERROR_SUCCESS;
  Store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return s.closeHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// An empty sub-key deletes the handle's own key, which needs DELETE access, as on
// Windows. A hive root or an alias root is never deleted.
LONG RegDeleteKey(HKEY key, std::string_view subKey) {
  std::vector<std::string> names;
  LONG rc = splitKeyPath(subKey, names);
  if (rc != ERROR_SUCCESS) return rc;
  return withKey(key, true, [&](Store& s, const KeyRef& base) -> LONG {
    if (names.empty() && (base.predefined || base.parent == 0 || !(base.rights & DELETE))) return ERROR_ACCESS_DENIED;
    int64_t id = 0, parent = 0;
    LONG r = s.walk(base, names, id, parent);
    if (r != ERROR_SUCCESS) return r;
    auto count = s.query(kCountSubKeys);
    count.bind(1, id);
    if (!count.next()) return count.error();
    if (count.integer(0) > 0) return ERROR_ACCESS_DENIED;
    s.record(plat::RegChange::kDeleteTree, id);
    auto values = s.query(kDeleteKeyValues);
    values.bind(1, id);
    if ((r = values.run()) != ERROR_SUCCESS) return r;
    auto row = s.query(kDeleteKeyRow);
    row.bind(1, id);
    if ((r = row.run()) != ERROR_SUCCESS) return r;
    return s.touch(parent);
  });
}

LONG RegDeleteKeyEx(HKEY key, std::string_view subKey, REGSAM sam, DWORD reserved) { return RegDeleteKey(key, subKey); }

// With an empty sub-key the handle needs the rights to enumerate, read and change
// what it empties (KEY_READ | KEY_WRITE does).
LONG RegDeleteTree(HKEY key, std::string_view subKey) {
  std::vector<std::string> names;
  LONG rc = splitKeyPath(subKey, names);
  if (rc != ERROR_SUCCESS) return rc;
  return withKey(key, true, [&](Store& s, const KeyRef& base) -> LONG {
    constexpr REGSAM kEmptyRights = KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE;
    if (names.empty() && (base.rights & kEmptyRights) != kEmptyRights) return ERROR_ACCESS_DENIED;
    int64_t id = 0, parent = 0;
    LONG r = s.walk(base, names, id, parent);
    if (r != ERROR_SUCCESS) return r;
    s.record(plat::RegChange::kDeleteTree, id);
    if (names.empty()) s.record(plat::RegChange::kCreateKey, id);
    if ((r = s.deleteBelow(id)) != ERROR_SUCCESS) return r;
    auto values = s.query(kDeleteKeyValues);
    values.bind(1, id);
    if ((r = values.run()) != ERROR_SUCCESS) return r;
    if (names.empty()) return s.touch(id);
    auto row = s.query(kDeleteKeyRow);
    row.bind(1, id);
    if ((r = row.run()) != ERROR_SUCCESS) return r;
    return s.touch(parent);
  });
}

LONG RegQueryValueEx(HKEY key, std::string_view name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  LONG rc = checkValueName(name);
  if (rc != ERROR_SUCCESS) return rc;
  Store::CachedRead read;
  rc = readThrough(key, 'q', {}, name, read, [&](Store& s, const KeyRef& k, Store::CachedRead& out) -> LONG {
    if (!(k.rights & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    return s.readValue(k.id, name, out.type, out.data);
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = read.type;
  DWORD need = static_cast<DWORD>(read.data.size());
  if (data && *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (data && need) std::memcpy(data, read.data.data(), need);
  if (size) *size = need;
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, std::string_view name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  LONG rc = checkValueName(name);
  if (rc != ERROR_SUCCESS) return rc;
  return withKey(key, true, [&](Store& s, const KeyRef& k) -> LONG {
    if (!(k.rights & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return s.writeValue(k.id, name, type, data, size);
  });
}

LONG RegDeleteValue(HKEY key, std::string_view name) {
  LONG rc = checkValueName(name);
  if (rc != ERROR_SUCCESS) return rc;
  return withKey(key, true, [&](Store& s, const KeyRef& k) -> LONG {
    if (!(k.rights & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    auto q = s.query(kDeleteValue);
    q.bind(1, k.id).bind(2, plat::foldCase(name));
    LONG r = q.run();
    if (r != ERROR_SUCCESS) return r;
    if (q.changes() == 0) return ERROR_FILE_NOT_FOUND;
    s.record(plat::RegChange::kDeleteValue, k.id, name);
    return s.touch(k.id);
  });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, std::string& name, DWORD maxNameChars, std::string* cls, FILETIME* lastWrite) {
  return withKey(key, false, [&](Store& s, const KeyRef& k) -> LONG {
    if (!(k.rights & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    auto q = s.query(kEnumKey);
    q.bind(1, k.id).bind(2, static_cast<int64_t>(index));
    if (!q.next()) return q.error() != ERROR_SUCCESS ? q.error() : ERROR_NO_MORE_ITEMS;
    std::string found = q.text(0);
    if (maxNameChars && plat::utf16Length(found) + 1 > maxNameChars) return ERROR_MORE_DATA;
    name = std::move(found);
    if (cls) *cls = q.text(1);
    setFileTime(lastWrite, q.integer(2));
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValue(HKEY key, DWORD index, std::string& name, DWORD maxNameChars, DWORD* type,
                  std::vector<uint8_t>* data) {
  return withKey(key, false, [&](Store& s, const KeyRef& k) -> LONG {
    if (!(k.rights & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    auto q = s.query(kEnumValue);
    q.bind(1, k.id).bind(2, static_cast<int64_t>(index));
    if (!q.next()) return q.error() != ERROR_SUCCESS ? q.error() : ERROR_NO_MORE_ITEMS;
    std::string found = q.text(0);
    if (maxNameChars && plat::utf16Length(found) + 1 > maxNameChars) return ERROR_MORE_DATA;
    name = std::move(found);
    if (type) *type = static_cast<DWORD>(q.integer(1));
    if (data) *data = q.blob(2);
    return ERROR_SUCCESS;
  });
}

LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* values, FILETIME* lastWrite) {
  return withKey(key, false, [&](Store& s, const KeyRef& k) -> LONG {
    if (!(k.rights & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    for (auto [sql, out] : {std::pair<const char*, DWORD*>{kCountSubKeys, subKeys}, {kCountValues, values}}) {
      if (!out) continue;
      auto q = s.query(sql);
      q.bind(1, k.id);
      if (!q.next()) return q.error();
      *out = static_cast<DWORD>(q.integer(0));
    }
    if (lastWrite) {
      auto q = s.query(kKeyWritten);
      q.bind(1, k.id);
      if (!q.next()) return q.error();
      setFileTime(lastWrite, q.integer(0));
    }
    return ERROR_SUCCESS;
  });
}

// "%NAME%" with a set variable is replaced; "%NAME%" with an unknown one, "%%" and a
// lone "%" stay as written.
std::string ExpandEnvironmentStrings(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value)
      out.append(value);
    else
      out.append(text.substr(open, close - open + 1));
    i = close + 1;
  }
  return out;
}

namespace plat {

LONG regGetValue(HKEY key, std::string_view subKey, std::string_view name, DWORD& type, std::vector<uint8_t>& data) {
  std::vector<std::string> names;
  LONG rc = splitKeyPath(subKey, names);
  if (rc == ERROR_SUCCESS) rc = checkValueName(name);
  if (rc != ERROR_SUCCESS) return rc;
  Store::CachedRead read;
  rc = readThrough(key, 'g', subKey, name, read, [&](Store& s, const KeyRef& base, Store::CachedRead& out) -> LONG {
    // A sub-key is opened for reading; the key itself reads with the handle's rights.
    if (names.empty() && !(base.rights & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    int64_t parent = 0;
    LONG r = s.walk(base, names, out.id, parent);
    return r != ERROR_SUCCESS ? r : s.readValue(out.id, name, out.type, out.data);
  });
  if (rc == ERROR_SUCCESS) {
    type = read.type;
    data = std::move(read.data);
  }
  return rc;
}

LONG regSetValue(HKEY key, std::string_view subKey, std::string_view name, DWORD type,
                 const std::vector<uint8_t>& data) {
  std::vector<std::string> names;
  LONG rc = splitKeyPath(subKey, names);
  if (rc == ERROR_SUCCESS) rc = checkValueName(name);
  if (rc != ERROR_SUCCESS) return rc;
  return withKey(key, true, [&](Store& s, const KeyRef& base) -> LONG {
    if (names.empty() && !(base.rights & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    int64_t id = 0, parent = 0;
    bool created = false;
    LONG r = s.createPath(base, names, "", id, parent, created);
    return r != ERROR_SUCCESS ? r : s.writeValue(id, name, type, data.data(), static_cast<DWORD>(data.size()));
  });
}

LONG regSetString(HKEY key, std::string_view subKey, std::string_view name, std::string_view text, DWORD type) {
  return regSetValue(key, subKey, name, type, toUtf16le(text, true));
}

LONG regSetDword(HKEY key, std::string_view subKey, std::string_view name, DWORD value) {
  std::vector<uint8_t> b(4);
  storeLittleEndian(b.data(), value);
  return regSetValue(key, subKey, name, REG_DWORD, b);
}

LONG regGetString(HKEY key, std::string_view subKey, std::string_view name, std::string& text) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  LONG rc = regGetValue(key, subKey, name, type, data);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_DATATYPE_MISMATCH;
  size_t units = 0;
  while (units * 2 + 1 < data.size() && (data[units * 2] || data[units * 2 + 1])) ++units;
  text = fromUtf16le(data.data(), units * 2);
  return ERROR_SUCCESS;
}

LONG regGetDword(HKEY key, std::string_view subKey, std::string_view name, DWORD& value) {
  DWORD type = 0;
  std::vector<uint8_t> d;
  LONG rc = regGetValue(key, subKey, name, type, d);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN) return ERROR_DATATYPE_MISMATCH;
  if (d.size() != 4) return ERROR_INVALID_DATA;
  value = type == REG_DWORD ? loadLittleEndian<DWORD>(d.data()) : loadBigEndian<DWORD>(d.data());
  return ERROR_SUCCESS;
}

// The constructor keeps the connection's mutex locked until commit or rollback, so
// the transaction must end on the thread that began it. A transaction begun while
// another one is open on the same thread nests as a savepoint.
RegistryTransaction::RegistryTransaction() {
  Store& s = store();
  s.mutex.lock();
  const bool stage = s.route && s.transactionDepth == 0;
  begun_ = s.ensureOpen(!stage);
  if (begun_ == ERROR_SUCCESS && stage) begun_ = s.beginStaging();
  if (begun_ == ERROR_SUCCESS)
    begun_ = exec(s.db.get(), s.transactionDepth > 0 ? "SAVEPOINT regtx" : "BEGIN IMMEDIATE");
  if (begun_ != ERROR_SUCCESS) {
    if (stage && s.staging) s.endStaging();
    s.mutex.unlock();
    return;
  }
  if (s.staging) s.marks.push_back(s.changes.size());
  ++s.transactionDepth;
  open_ = true;
}

RegistryTransaction::~RegistryTransaction() {
  if (open_) rollback();
}

LONG RegistryTransaction::commit() {
  if (!open_) return begun_ != ERROR_SUCCESS ? begun_ : ERROR_INVALID_STATE;
  Store& s = store();
  open_ = false;
  LONG rc = ERROR_INVALID_STATE;  // the store was closed while the transaction was open
  std::string text;
  std::function<LONG(const std::string&)> route;
  if (s.db && s.transactionDepth > 0) {
    bool outer = s.transactionDepth == 1;
    rc = exec(s.db.get(), outer ? "COMMIT" : "RELEASE regtx");
    if (rc != ERROR_SUCCESS) exec(s.db.get(), outer ? "ROLLBACK" : "ROLLBACK TO regtx; RELEASE regtx");
    if (s.staging) {
      if (rc != ERROR_SUCCESS && !s.marks.empty()) s.changes.resize(s.marks.back());
      if (!s.marks.empty()) s.marks.pop_back();
      if (outer) {
        if (rc == ERROR_SUCCESS && !s.changes.empty()) {
          rc = regChangeText(s.changes, text);
          if (rc == ERROR_SUCCESS) route = s.route;
        }
        s.changes.clear();
        s.endStaging();
      }
    }
    --s.transactionDepth;
  }
  s.mutex.unlock();
  // The route runs a process of its own; the store is not held meanwhile.
  if (route) rc = route(text);
  return rc;
}

LONG RegistryTransaction::rollback() {
  if (!open_) return begun_ != ERROR_SUCCESS ? begun_ : ERROR_INVALID_STATE;
  Store& s = store();
  open_ = false;
  LONG rc = ERROR_INVALID_STATE;
  if (s.db && s.transactionDepth > 0) {
    rc = exec(s.db.get(), s.transactionDepth == 1 ? "ROLLBACK" : "ROLLBACK TO regtx; RELEASE regtx");
    if (s.staging) {
      if (!s.marks.empty()) {
        s.changes.resize(s.marks.back());
        s.marks.pop_back();
      }
      if (s.transactionDepth == 1) {
        s.changes.clear();
        s.endStaging();
      }
    }
    --s.transactionDepth;
  }
  s.mutex.unlock();
  return rc;
}

void setRegistryWriteRoute(std::function<LONG(const std::string&)> route) {
  Store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.route = std::move(route);
}

bool registryWriteRouted() {
  Store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return static_cast<bool>(s.route);
}

bool splitRootPath(std::string_view full, HKEY& root, std::string& rest) {
  static const std::pair<const char*, HKEY> kHives[] = {{"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                                                        {"HKLM", HKEY_LOCAL_MACHINE},
                                                        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                                                        {"HKCU", HKEY_CURRENT_USER},
                                                        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                                                        {"HKCR", HKEY_CLASSES_ROOT},
                                                        {"HKEY_USERS", HKEY_USERS},
                                                        {"HKU", HKEY_USERS}};
  size_t slash = full.find('\\');
  std::string_view hive = full.substr(0, slash);
  for (const auto& [name, key] : kHives) {
    if (iequals(hive, name)) {
      root = key;
      rest = slash == std::string_view::npos ? std::string() : std::string(full.substr(slash + 1));
      return true;
    }
  }
  return false;
}

std::string registryPath() { return stateRoot() + std::string(kStoreName); }

std::string registryStoreProblem() {
  const std::string root = stateRoot();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0)
    return "the state root " + root + " cannot be used: " + std::strerror(errno) +
           (errno == ENOENT ? " (make it, or name another with --root or CORVANE_ROOT)" : "");
  if (!S_ISDIR(st.st_mode)) return "the state root " + root + " is not a folder";
  const std::string file = registryPath();
  if (::stat(file.c_str(), &st) == 0) {
    if (::access(file.c_str(), R_OK | W_OK) != 0)
      return "the settings store " + file + " cannot be opened: " + std::strerror(errno);
    return {};
  }
  if (errno != ENOENT) return "the settings store " + file + " cannot be reached: " + std::strerror(errno);
  if (::access(root.c_str(), W_OK | X_OK) != 0)
    return "the state root " + root + " lets this account make no settings store in it: " + std::strerror(errno);
  return {};
}

uint64_t registryVersion() {
  Store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // Inside a transaction of this thread the store holds what is not committed yet.
  if (s.transactionDepth > 0 || s.staging) return 0;
  if (s.ensureOpen(false) != ERROR_SUCCESS) return 0;
  // The two kinds of number never meet: the WAL index's count has the high bit of the
  // low word set, SQLite's data version never (it counts this connection's reads).
  constexpr uint64_t kWalIndexCount = 1u << 31;
  uint32_t changes = 0;
  if (!s.standIn && s.walIndex.read(s.db.get(), s.opens, changes))
    return (s.opens << 32) | kWalIndexCount | (changes & (kWalIndexCount - 1));
  // The statement starts a read transaction, which is when the connection notices a
  // commit of another one; the file control's count then covers both kinds of commit.
  auto q = s.query("PRAGMA data_version");
  if (!q.next()) return 0;
  unsigned int version = 0;
  if (sqlite3_file_control(s.db.get(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return 0;
  return (s.opens << 32) | (version & (kWalIndexCount - 1));
}

uint64_t registryStoreReadsForTests() {
  Store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return s.storeReads;
}

void resetRegistryForTests() {
  Store& s = store();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.close();
}

}  // namespace plat
