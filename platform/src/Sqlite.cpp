/*
 * Wraps the SQLite C interface so that callers see Win32 error codes and handles that release
 * themselves. Failures all pass through one mapping function, which takes the caller's code table
 * to settle the cases where stores differ. A prepared statement is bound, stepped and read through
 * one object that remembers the last failure, so a caller may chain calls and ask for the error
 * once at the end. Cached statements outlive that object but not their connection, so the cache
 * must be emptied before the connection closes.
 */
#include "Sqlite.h"

#include <unistd.h>

#include <cerrno>

#include "platform/Errors.h"
#include "platform/StateRoot.h"

namespace plat::sqlite {

LONG win32FromSqlite(sqlite3* db, int rc, const StoreCodes& codes) {
  // The low byte is the primary result code and the higher bits carry the extended detail:
  // SQLITE_IOERR_READ is 266, and 266 & 0xFF gives 10, SQLITE_IOERR.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_MISMATCH:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:  // a statement that the file's schema does not fit: not our database
      return codes.damaged;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_TOOBIG:  // a string or blob larger than the store takes
      return ERROR_INVALID_PARAMETER;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
      // Without a handle there is no errno to ask for, so 0 leads to the store's own cantOpen or
      // ioFailed code.
      int err = db ? sqlite3_system_errno(db) : 0;
      if (codes.mapErrno && err != 0) return win32FromErrno(err);
      if (!codes.mapErrno && (err == EACCES || err == EPERM || err == EROFS)) return ERROR_ACCESS_DENIED;
      return (rc & 0xFF) == SQLITE_CANTOPEN ? codes.cantOpen : codes.ioFailed;
    }
    default:
      return codes.other;
  }
}

void Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

LONG open(const std::string& path, int busyTimeoutMs, const StoreCodes& codes, Connection& db) {
  // A new store file is made here, private and the state root owner's, before SQLite
  // opens it: its journal and WAL files then take that mode and owner. A failure is
  // left to the open below to report.
  if (!path.empty() && path[0] == '/') makeServiceFile(path);
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  db.reset(h);  // closed on failure too: SQLite hands out a handle either way
  if (rc != SQLITE_OK) {
    // The mapping reads the system errno from the handle, so it must run before the reset closes
    // it.
    LONG err = win32FromSqlite(h, rc, codes);
    db.reset();
    return err;
  }
  sqlite3_busy_timeout(h, busyTimeoutMs);
  return ERROR_SUCCESS;
}

LONG useWal(sqlite3* db, const StoreCodes& codes) {
  int rc = SQLITE_OK;
  // Tries 0 to 50 make at most 51 attempts with 50 sleeps of 20 ms between them, about one second
  // on top of any busy time-out. A result other than busy ends the loop at once.
  for (int tries = 0;; ++tries) {
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if ((rc & 0xFF) != SQLITE_BUSY || tries >= 50) break;
    ::usleep(20000);
  }
  return win32FromSqlite(db, rc, codes);
}

LONG exec(sqlite3* db, const char* sql, const StoreCodes& codes) {
  return win32FromSqlite(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), codes);
}

Statement::Statement(sqlite3* db, const char* sql, const StoreCodes& codes) : db_(db), codes_(codes), owned_(true) {
  rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
}

Statement::Statement(sqlite3* db, sqlite3_stmt* st, int prepareRc, const StoreCodes& codes)
    : db_(db), st_(st), codes_(codes), rc_(prepareRc), owned_(false) {}

Statement::~Statement() {
  if (owned_) {
    sqlite3_finalize(st_);
  } else if (st_) {
    // Resetting ends the execution and the locks it holds but keeps the bound values, so these are
    // cleared separately for the next borrower.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

Statement& Statement::bind(int i, int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}

Statement& Statement::bind(int i, std::string_view text) {
  // A default string_view has a null data pointer, which would bind NULL, so empty text is bound
  // from a literal. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go
  // away after the call.
  if (st_) sqlite3_bind_text64(st_, i, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bindBlob(int i, const void* data, size_t size) {
  static const char kEmpty = 0;  // a null pointer would bind NULL
  if (st_) sqlite3_bind_blob64(st_, i, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
  return *this;
}

bool Statement::next() {
  if (!st_) return false;
  int r = sqlite3_step(st_);
  if (r == SQLITE_ROW) return true;
  // Reaching SQLITE_DONE leaves rc_ alone, so error() reports success after a complete run.
  if (r != SQLITE_DONE) rc_ = r;
  return false;
}

LONG Statement::error() const { return win32FromSqlite(db_, rc_, codes_); }

LONG Statement::run() {
  while (next()) {
  }
  return error();
}

int Statement::changes() const { return sqlite3_changes(db_); }

int64_t Statement::integer(int col) const { return sqlite3_column_int64(st_, col); }

std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its byte count. Using that length keeps embedded zero bytes.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
           : std::string();
}

std::vector<uint8_t> Statement::blob(int col) const {
  const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
  size_t n = static_cast<size_t>(sqlite3_column_bytes(st_, col));
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

bool Statement::integer(int col, int64_t lo, int64_t hi, int64_t& v) const {
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return false;
  // The value is stored before the range check, so v changes even on a false return: with lo 0 and
  // hi 10, a stored 12 gives false and leaves v at 12.
  v = sqlite3_column_int64(st_, col);
  return v >= lo && v <= hi;
}

bool Statement::text(int col, std::string& out) const {
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return false;
  out = text(col);
  return true;
}

bool Statement::blob(int col, const uint8_t*& p, size_t& n) const {
  if (sqlite3_column_type(st_, col) != SQLITE_BLOB) return false;
  p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
  n = static_cast<size_t>(sqlite3_column_bytes(st_, col));
  // SQLite returns a null pointer for a zero-length blob, which is valid here; null with a nonzero
  // length is a failed read.
  return p != nullptr || n == 0;
}

StatementCache& StatementCache::operator=(StatementCache&& other) noexcept {
  if (this != &other) {
    clear();
    statements_ = std::move(other.statements_);
    // Both caches would otherwise risk finalizing the same statements, as a moved-from map need
    // not be empty.
    other.statements_.clear();
  }
  return *this;
}

Statement StatementCache::get(sqlite3* db, const char* sql, const StoreCodes& codes) {
  // The connection is not part of the key, so one cache serves one connection. Two live borrowers
  // of the same text would share one statement and disturb each other's bindings and position.
  auto it = statements_.find(sql);
  if (it != statements_.end()) return Statement(db, it->second, SQLITE_OK, codes);
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    st = nullptr;
  } else {
    statements_.emplace(sql, st);
  }
  return Statement(db, st, rc, codes);
}

void StatementCache::clear() {
  // No borrowed Statement may still be alive here, since its destructor would reset a finalized
  // statement.
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  statements_.clear();
}

}  // namespace plat::sqlite
