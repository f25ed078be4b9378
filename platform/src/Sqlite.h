// The SQLite layer of the platform's stores (the registry and the event log): one
// error table, one statement class, and the open sequence they share.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Types.h"

namespace plat::sqlite {

// The result codes in which the stores differ; everything else maps alike.
struct StoreCodes {
  LONG damaged;   // the file is not a database of this store, or is damaged
  LONG cantOpen;  // the file cannot be opened and no mapped errno says why
  LONG ioFailed;  // a read or write failed and no mapped errno says why
  LONG other;     // a failure the table does not foresee
  // True: the errno behind an open or I/O failure is mapped (win32FromErrno).
  // False: only a refused access (EACCES, EPERM, EROFS) is, as ERROR_ACCESS_DENIED.
  bool mapErrno;
};

// The registry store (registry.db) names its failures as the Windows registry does.
inline constexpr StoreCodes kRegistryCodes{ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED, ERROR_REGISTRY_IO_FAILED,
                                           ERROR_REGISTRY_IO_FAILED, false};
// The event log (eventlog.db) names them after the file operation that failed.
inline constexpr StoreCodes kEventLogCodes{ERROR_INVALID_DATA, ERROR_CANTOPEN, ERROR_WRITE_FAULT, ERROR_INTERNAL_ERROR,
                                           true};

// The Win32 error of SQLite result `rc` on `db` (which may be null); ERROR_SUCCESS for
// SQLITE_OK, SQLITE_ROW and SQLITE_DONE.
LONG win32FromSqlite(sqlite3* db, int rc, const StoreCodes& codes);

struct Closer {
  void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// Opens (creating when missing) the file at `path` for one thread at a time, waiting
// up to `busyTimeoutMs` for other connections. On failure `db` is left empty.
LONG open(const std::string& path, int busyTimeoutMs, const StoreCodes& codes, Connection& db);

// Switches the file to WAL mode. That needs a moment alone with the file, which the
// busy time-out does not always wait for, so a busy peer is waited for here too.
LONG useWal(sqlite3* db, const StoreCodes& codes);

// Runs one or more statements without results.
LONG exec(sqlite3* db, const char* sql, const StoreCodes& codes);

// One statement in use: either prepared here and finalized at the end, or a cached
// statement borrowed from its owner and reset (bindings cleared) at the end. A
// statement that failed to prepare does nothing and reports that failure from error().
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, const StoreCodes& codes);
  // `st` is the borrowed statement, or null with `prepareRc` saying why it is missing.
  Statement(sqlite3* db, sqlite3_stmt* st, int prepareRc, const StoreCodes& codes);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, int64_t v);
  Statement& bind(int i, std::string_view text);
  // An empty blob binds as a zero-length blob, not as NULL.
  Statement& bindBlob(int i, const void* data, size_t size);

  // True for a row; false at the end or on an error (see error()).
  bool next();
  LONG error() const;
  // Steps to the end; the error, if any.
  LONG run();
  int changes() const;

  // Column readers that take what is stored as it comes (NULL reads as 0 or empty).
  int64_t integer(int col) const;
  std::string text(int col) const;
  std::vector<uint8_t> blob(int col) const;

  // Typed column checks: false when the column holds another type, or an integer
  // outside [lo, hi]. A blob stays valid until the next step.
  bool integer(int col, int64_t lo, int64_t hi, int64_t& v) const;
  bool text(int col, std::string& out) const;
  bool blob(int col, const uint8_t*& p, size_t& n) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  StoreCodes codes_;
  int rc_ = SQLITE_OK;
  bool owned_;
};

// Statements prepared once per connection and borrowed for each use (reset at its end),
// keyed by the address of their text (each caller's own string literal): a store that
// runs the same few statements on every call parses them once. The statements belong to
// the connection they were prepared on: clear() finalizes them, and must come before that
// connection closes; forget() lets go of them unfinalized (a connection that is not this
// process's to close, as a parent's after fork). A moved-from cache is empty.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(StatementCache&& other) noexcept : statements_(std::move(other.statements_)) {
    other.statements_.clear();
  }
  StatementCache& operator=(StatementCache&& other) noexcept;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // The statement of `sql` on `db`, prepared at its first use; one that fails to prepare
  // is not kept and reports the failure from error().
  Statement get(sqlite3* db, const char* sql, const StoreCodes& codes);
  void clear();
  void forget() { statements_.clear(); }

 private:
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace plat::sqlite
