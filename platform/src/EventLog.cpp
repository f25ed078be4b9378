#include "platform/EventLog.h"

#include <sqlite3.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

// The store is one SQLite file in WAL mode shared by every process of the machine.
// One row per entry; `log` holds the case-folded log name, `record` counts 1, 2, ...
// per log. The insertion strings are one blob: for each string, its length in bytes
// (4 bytes, little-endian) followed by its UTF-8 bytes, so any text (empty ones and
// ones with zero characters included) comes back exactly.
//
// Each call opens its own connection: appends are rare, and a connection never
// outlives a fork or a change of the state root.

namespace plat {

namespace {

constexpr int kBusyTimeoutMs = 15000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events("
    " log TEXT NOT NULL,"
    " record INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " strings BLOB NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(log, record))";

LONG win32FromSqlite(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_MISMATCH:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:  // a file that is a database but not ours (no such table, column)
      return ERROR_INVALID_DATA;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
      int err = db ? sqlite3_system_errno(db) : 0;
      if (err != 0) return win32FromErrno(err);
      return (rc & 0xFF) == SQLITE_CANTOPEN ? ERROR_CANTOPEN : ERROR_WRITE_FAULT;
    }
    default:
      return ERROR_INTERNAL_ERROR;
  }
}

class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    if (db_) sqlite3_close_v2(db_);
  }

  LONG open() {
    const std::string path = stateRoot() + "/eventlog.db";
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) return win32FromSqlite(db_, rc);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Switching to WAL needs a moment alone with the file; only the very first use of
    // a new store does it, so wait for a busy peer here too.
    for (int tries = 0;; ++tries) {
      rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if ((rc & 0xFF) != SQLITE_BUSY || tries >= 50) break;
      ::usleep(20000);
    }
    if (rc != SQLITE_OK) return win32FromSqlite(db_, rc);
    rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
    return win32FromSqlite(db_, rc);
  }

  LONG exec(const char* sql) { return win32FromSqlite(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  LONG prepared() const { return win32FromSqlite(db_, rc_); }
  sqlite3_stmt* get() const { return stmt_; }
  int step() { return sqlite3_step(stmt_); }
  LONG error(int rc) const { return win32FromSqlite(db_, rc); }

  void bindText(int i, const std::string& s) { sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
  void bindInt(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  // An empty blob is bound as a zero-length blob, not as NULL.
  void bindBlob(int i, const void* p, size_t n) {
    if (n == 0)
      sqlite3_bind_zeroblob(stmt_, i, 0);
    else
      sqlite3_bind_blob(stmt_, i, p, static_cast<int>(n), SQLITE_TRANSIENT);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

std::string logKey(const std::string& logName) { return foldCase(logName); }

std::string packStrings(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) {
    uint32_t n = static_cast<uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += s;
  }
  return out;
}

bool unpackStrings(const uint8_t* p, size_t size, std::vector<std::string>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 4) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(p[pos + i]) << (8 * i);
    pos += 4;
    if (n > size - pos) return false;
    out.emplace_back(reinterpret_cast<const char*>(p + pos), n);
    pos += n;
  }
  return true;
}

bool intColumn(sqlite3_stmt* st, int col, int64_t lo, int64_t hi, int64_t& v) {
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return false;
  v = sqlite3_column_int64(st, col);
  return v >= lo && v <= hi;
}

bool blobColumn(sqlite3_stmt* st, int col, const uint8_t*& p, size_t& n) {
  if (sqlite3_column_type(st, col) != SQLITE_BLOB) return false;
  p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
  n = static_cast<size_t>(sqlite3_column_bytes(st, col));
  return p != nullptr || n == 0;
}

void copyToSyslog(const EventLogEntry& e) {
  int priority = LOG_INFO;
  if (e.type == EVENTLOG_ERROR_TYPE)
    priority = LOG_ERR;
  else if (e.type == EVENTLOG_WARNING_TYPE)
    priority = LOG_WARNING;
  std::string message = e.strings.empty() ? "event " + std::to_string(e.eventId) : e.strings.front();
  ::syslog(LOG_USER | priority, "%s: %s", e.source.c_str(), message.c_str());
}

LONG append(const std::string& logName, EventLogEntry& entry) {
  Database db;
  LONG err = db.open();
  if (err != ERROR_SUCCESS) return err;
  // IMMEDIATE takes the write lock first, so two writers cannot pick the same number.
  err = db.exec("BEGIN IMMEDIATE");
  if (err != ERROR_SUCCESS) return err;

  const std::string key = logKey(logName);
  int64_t last = 0;
  {
    Statement q(db.get(), "SELECT COALESCE(MAX(record), 0) FROM events WHERE log = ?");
    err = q.prepared();
    if (err == ERROR_SUCCESS) {
      q.bindText(1, key);
      int rc = q.step();
      if (rc != SQLITE_ROW)
        err = q.error(rc);
      else if (!intColumn(q.get(), 0, 0, UINT32_MAX, last))
        err = ERROR_INVALID_DATA;
    }
  }
  if (err == ERROR_SUCCESS && last == UINT32_MAX) err = ERROR_DISK_FULL;
  if (err == ERROR_SUCCESS) {
    Statement ins(db.get(),
                  "INSERT INTO events(log, record, type, category, event_id, time, source, strings, data)"
                  " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    err = ins.prepared();
    if (err == ERROR_SUCCESS) {
      const std::string strings = packStrings(entry.strings);
      ins.bindText(1, key);
      ins.bindInt(2, last + 1);
      ins.bindInt(3, entry.type);
      ins.bindInt(4, entry.category);
      ins.bindInt(5, entry.eventId);
      ins.bindInt(6, entry.timeGenerated);
      ins.bindText(7, entry.source);
      ins.bindBlob(8, strings.data(), strings.size());
      ins.bindBlob(9, entry.data.data(), entry.data.size());
      int rc = ins.step();
      if (rc != SQLITE_DONE) err = ins.error(rc);
    }
  }
  if (err == ERROR_SUCCESS) err = db.exec("COMMIT");
  if (err != ERROR_SUCCESS) {
    db.exec("ROLLBACK");
    return err;
  }
  entry.recordNumber = static_cast<uint32_t>(last + 1);
  return ERROR_SUCCESS;
}

}  // namespace

LONG eventLogAppend(const std::string& logName, EventLogEntry& entry) {
  if (logName.empty()) return ERROR_INVALID_PARAMETER;
  if (entry.timeGenerated == 0) entry.timeGenerated = static_cast<int64_t>(std::time(nullptr));
  LONG err = append(logName, entry);
  // The syslog copy is made even when the store failed: it may be the only trace left.
  copyToSyslog(entry);
  return err;
}

LONG eventLogRead(const std::string& logName, std::vector<EventLogEntry>& entries) {
  entries.clear();
  if (logName.empty()) return ERROR_INVALID_PARAMETER;
  Database db;
  LONG err = db.open();
  if (err != ERROR_SUCCESS) return err;
  Statement q(db.get(),
              "SELECT record, type, category, event_id, time, source, strings, data"
              " FROM events WHERE log = ? ORDER BY record");
  err = q.prepared();
  if (err != ERROR_SUCCESS) return err;
  q.bindText(1, logKey(logName));

  std::vector<EventLogEntry> out;
  for (;;) {
    int rc = q.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return q.error(rc);
    sqlite3_stmt* st = q.get();
    EventLogEntry e;
    int64_t record = 0, type = 0, category = 0, eventId = 0;
    const uint8_t* strings = nullptr;
    const uint8_t* data = nullptr;
    size_t stringsSize = 0, dataSize = 0;
    if (!intColumn(st, 0, 1, UINT32_MAX, record) || !intColumn(st, 1, 0, UINT16_MAX, type) ||
        !intColumn(st, 2, 0, UINT16_MAX, category) || !intColumn(st, 3, 0, UINT32_MAX, eventId) ||
        !intColumn(st, 4, INT64_MIN, INT64_MAX, e.timeGenerated) || sqlite3_column_type(st, 5) != SQLITE_TEXT ||
        !blobColumn(st, 6, strings, stringsSize) || !unpackStrings(strings, stringsSize, e.strings) ||
        !blobColumn(st, 7, data, dataSize))
      return ERROR_INVALID_DATA;
    e.recordNumber = static_cast<uint32_t>(record);
    e.type = static_cast<uint16_t>(type);
    e.category = static_cast<uint16_t>(category);
    e.eventId = static_cast<uint32_t>(eventId);
    e.source.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 5)),
                    static_cast<size_t>(sqlite3_column_bytes(st, 5)));
    e.data.assign(data, data + dataSize);
    out.push_back(std::move(e));
  }
  entries = std::move(out);
  return ERROR_SUCCESS;
}

LONG eventLogClear(const std::string& logName) {
  if (logName.empty()) return ERROR_INVALID_PARAMETER;
  Database db;
  LONG err = db.open();
  if (err != ERROR_SUCCESS) return err;
  Statement del(db.get(), "DELETE FROM events WHERE log = ?");
  err = del.prepared();
  if (err != ERROR_SUCCESS) return err;
  del.bindText(1, logKey(logName));
  int rc = del.step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : del.error(rc);
}

}  // namespace plat

struct EventSourceHandle {
  std::string source;
  std::string log;
};

namespace {

constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr const char* kDefaultLog = "Application";

// The log under which the source was registered: the first sub-key of the EventLog
// key that has a sub-key named like the source (names compare without regard to case).
std::string logOfSource(const std::string& source) {
  if (source.find('\\') != std::string::npos) return kDefaultLog;
  HKEY eventLog = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, &eventLog) != ERROR_SUCCESS) return kDefaultLog;
  std::string found;
  std::string logName;
  for (DWORD i = 0; found.empty() && RegEnumKeyEx(eventLog, i, logName) == ERROR_SUCCESS; ++i) {
    HKEY sourceKey = nullptr;
    if (RegOpenKeyEx(eventLog, logName + "\\" + source, 0, KEY_READ, &sourceKey) == ERROR_SUCCESS) {
      RegCloseKey(sourceKey);
      found = logName;
    }
  }
  RegCloseKey(eventLog);
  return found.empty() ? kDefaultLog : found;
}

// Only the local machine has a log: no server, ".", "localhost" or this host's name,
// with or without a leading "\\".
bool isLocalServer(const char* server) {
  if (!server) return true;
  std::string name = server;
  if (name.rfind("\\\\", 0) == 0) name.erase(0, 2);
  if (name.empty() || name == "." || plat::iequals(name, "localhost")) return true;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  std::string h = host;
  return plat::iequals(name, h) || plat::iequals(name, h.substr(0, h.find('.')));
}

}  // namespace

HANDLE_EVENTSOURCE RegisterEventSource(const char* server, const std::string& source) {
  if (source.empty() || !isLocalServer(server)) return nullptr;
  return new EventSourceHandle{source, logOfSource(source)};
}

BOOL ReportEvent(HANDLE_EVENTSOURCE h, WORD type, WORD category, DWORD eventId, const void* userSid,
                 const std::vector<std::string>& strings, const std::vector<uint8_t>& data) {
  if (!h) return 0;
  plat::EventLogEntry e;
  e.type = type;
  e.category = category;
  e.eventId = eventId;
  e.source = h->source;
  e.strings = strings;
  e.data = data;
  return plat::eventLogAppend(h->log, e) == ERROR_SUCCESS ? 1 : 0;
}

BOOL DeregisterEventSource(HANDLE_EVENTSOURCE h) {
  if (!h) return 0;
  delete h;
  return 1;
}
