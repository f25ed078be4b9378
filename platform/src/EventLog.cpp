#include "platform/EventLog.h"

#include <errno.h>
#include <paths.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "Sqlite.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

// The store is one SQLite file in WAL mode shared by every process of the machine.
// One row per entry; `log` holds the case-folded log name, `record` counts 1, 2, ...
// per log. The insertion strings are one blob: for each string, its length in bytes
// (4 bytes, little-endian) followed by its UTF-8 bytes, so any text (empty ones and
// ones with zero characters included) comes back exactly.
//
// The process keeps one connection (kept below), so an append costs one transaction:
// a connection of its own per call would rebuild SQLite's index of the write-ahead log
// from the whole log at each open (up to a thousand pages read and checksummed per
// entry, while the other writers wait). The kept connection never serves another
// process (a forked child opens its own) nor another file: it is made again when the
// state root changes or the store's file is no longer the one it opened (removed or
// replaced), and dropped after a failure, so the next call starts afresh.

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

constexpr const sqlite::StoreCodes& kCodes = sqlite::kEventLogCodes;

// A connection of one call, with the store ready in WAL mode. An entry is not flushed
// to the disk by itself: a commit only appends to the write-ahead log (synchronous
// NORMAL) and closing the connection does not copy the log into the store (which
// would flush both); SQLite's automatic checkpoint does that every thousand pages.
// A power failure may so lose the last entries, never damage the store; a busy server
// writes an entry per request without a flush each.
LONG openStore(sqlite::Connection& db) {
  LONG err = sqlite::open(stateRoot() + "/eventlog.db", kBusyTimeoutMs, kCodes, db);
  if (err == ERROR_SUCCESS) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (err == ERROR_SUCCESS) err = sqlite::useWal(db.get(), kCodes);
  if (err == ERROR_SUCCESS) err = sqlite::exec(db.get(), "PRAGMA synchronous=NORMAL", kCodes);
  if (err == ERROR_SUCCESS) err = sqlite::exec(db.get(), kSchema, kCodes);
  return err;
}

// The process's connection to the store and what it was opened on.
struct KeptStore {
  std::mutex lock;  // held for each whole call that uses the connection
  sqlite::Connection db;
  sqlite::StatementCache statements;  // of `db`: an append parses nothing
  std::string path;
  pid_t pid = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

KeptStore& keptStore() {
  // Never destroyed: threads that outlive static destruction may still log.
  static KeptStore* kept = new KeptStore;
  return *kept;
}

// Runs `body` on the process's connection to the store (opened, or opened again, as
// the comment at the top says) and the statements cached on it, under the kept store's
// lock. A failure drops the connection and its statements.
template <class Body>
LONG withStore(Body&& body) {
  KeptStore& kept = keptStore();
  std::lock_guard<std::mutex> hold(kept.lock);
  const std::string path = stateRoot() + "/eventlog.db";
  struct stat st {};
  const bool present = ::stat(path.c_str(), &st) == 0;
  const auto drop = [&] {
    kept.statements.clear();
    kept.db.reset();
  };
  if (kept.db && kept.pid != ::getpid()) {
    // The parent's connection: never closed here (its locks and files are the parent's).
    kept.statements.forget();
    (void)kept.db.release();
  } else if (kept.db && (kept.path != path || !present || st.st_dev != kept.device || st.st_ino != kept.inode)) {
    drop();
  }
  if (!kept.db) {
    LONG err = openStore(kept.db);
    if (err != ERROR_SUCCESS) {
      drop();
      return err;
    }
    struct stat opened {};
    kept.path = path;
    kept.pid = ::getpid();
    kept.device = ::stat(path.c_str(), &opened) == 0 ? opened.st_dev : 0;
    kept.inode = opened.st_ino;
  }
  const LONG err = body(kept.db.get(), kept.statements);
  if (err != ERROR_SUCCESS) drop();
  return err;
}

std::string logKey(const std::string& logName) { return foldCase(logName); }

std::string packStrings(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) {
    uint8_t n[4];
    storeLittleEndian(n, static_cast<uint32_t>(s.size()));
    out.append(reinterpret_cast<const char*>(n), 4);
    out += s;
  }
  return out;
}

bool unpackStrings(const uint8_t* p, size_t size, std::vector<std::string>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < 4) return false;
    uint32_t n = loadLittleEndian<uint32_t>(p + pos);
    pos += 4;
    if (n > size - pos) return false;
    out.emplace_back(reinterpret_cast<const char*>(p + pos), n);
    pos += n;
  }
  return true;
}

// The socket that setSyslogSocketForTests named; empty for syslog() itself.
std::mutex syslogSocketLock;
std::string& syslogSocketForTests() {
  static std::string path;
  return path;
}

// Sends `text` to the datagram socket at `path` as one line the way syslog() writes it
// to /dev/log ("<priority>Mmm dd hh:mm:ss program: text"), without waiting; a socket
// that is missing or full loses the line.
void sendToSyslogSocket(const std::string& path, int priority, const std::string& text) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char stamp[32] = "";
  if (localtime_r(&now, &parts)) std::strftime(stamp, sizeof stamp, "%b %e %T", &parts);
  const std::string line =
      "<" + std::to_string(priority) + ">" + stamp + " " + program_invocation_short_name + ": " + text;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
  ::close(fd);
}

// `storeError`: 0, or why the store did not keep the entry, which the copy then says
// (with the store's path), so that an administrator reading syslog knows that this line
// is the only trace of it.
void copyToSyslog(const EventLogEntry& e, LONG storeError) {
  int priority = LOG_INFO;
  if (e.type == EVENTLOG_ERROR_TYPE)
    priority = LOG_ERR;
  else if (e.type == EVENTLOG_WARNING_TYPE)
    priority = LOG_WARNING;
  std::string message = e.strings.empty() ? "event " + std::to_string(e.eventId) : e.strings.front();
  if (storeError != ERROR_SUCCESS) {
    std::string reason;
    if (!systemMessage(HRESULT_FROM_WIN32(storeError), reason)) reason = "error " + std::to_string(storeError);
    message += " [not kept in the event log " + stateRoot() + "/eventlog.db: " + reason + "]";
  }
  std::string socketPath;
  {
    std::lock_guard<std::mutex> hold(syslogSocketLock);
    socketPath = syslogSocketForTests();
  }
  if (!socketPath.empty()) {
    sendToSyslogSocket(socketPath, LOG_USER | priority, e.source + ": " + message);
    return;
  }
  // Without the system's log socket syslog() would try (and fail) to connect to it for
  // every entry; nothing would read the line, so none is sent.
  if (::access(_PATH_LOG, F_OK) != 0) return;
  ::syslog(LOG_USER | priority, "%s: %s", e.source.c_str(), message.c_str());
}

LONG append(sqlite3* db, sqlite::StatementCache& statements, const std::string& logName, EventLogEntry& entry) {
  // IMMEDIATE takes the write lock first, so two writers cannot pick the same number.
  LONG err = statements.get(db, "BEGIN IMMEDIATE", kCodes).run();
  if (err != ERROR_SUCCESS) return err;

  const std::string key = logKey(logName);
  int64_t last = 0;
  {
    sqlite::Statement q = statements.get(db, "SELECT COALESCE(MAX(record), 0) FROM events WHERE log = ?", kCodes);
    q.bind(1, key);
    if (!q.next())
      err = q.error();
    else if (!q.integer(0, 0, UINT32_MAX, last))
      err = kCodes.damaged;
  }
  if (err == ERROR_SUCCESS && last == UINT32_MAX) err = ERROR_DISK_FULL;
  if (err == ERROR_SUCCESS) {
    sqlite::Statement ins = statements.get(db,
                                           "INSERT INTO events(log, record, type, category, event_id, time, source, "
                                           "strings, data) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                           kCodes);
    const std::string strings = packStrings(entry.strings);
    ins.bind(1, key).bind(2, last + 1).bind(3, entry.type).bind(4, entry.category).bind(5, entry.eventId);
    ins.bind(6, entry.timeGenerated).bind(7, entry.source);
    ins.bindBlob(8, strings.data(), strings.size()).bindBlob(9, entry.data.data(), entry.data.size());
    err = ins.run();
  }
  if (err == ERROR_SUCCESS) err = statements.get(db, "COMMIT", kCodes).run();
  if (err != ERROR_SUCCESS) {
    sqlite::exec(db, "ROLLBACK", kCodes);
    return err;
  }
  entry.recordNumber = static_cast<uint32_t>(last + 1);
  return ERROR_SUCCESS;
}

}  // namespace

LONG eventLogToolEntry(uint16_t type, const std::string& text) {
  EventLogEntry entry;
  entry.type = type;
  entry.source = baseName(executablePath());
  entry.strings = {text};
  return eventLogAppend(kServerEventLog, entry);
}

LONG eventLogAppend(const std::string& logName, EventLogEntry& entry) {
  if (logName.empty()) return ERROR_INVALID_PARAMETER;
  if (entry.timeGenerated == 0) entry.timeGenerated = static_cast<int64_t>(std::time(nullptr));
  LONG err = withStore(
      [&](sqlite3* db, sqlite::StatementCache& statements) { return append(db, statements, logName, entry); });
  // The syslog copy is made even when the store failed (a full disk): it is then the
  // only trace left, and says so.
  copyToSyslog(entry, err);
  return err;
}

void setSyslogSocketForTests(const std::string& path) {
  std::lock_guard<std::mutex> hold(syslogSocketLock);
  syslogSocketForTests() = path;
}

namespace {

LONG readAll(sqlite3* db, const std::string& logName, std::vector<EventLogEntry>& entries) {
  sqlite::Statement q(db,
                      "SELECT record, type, category, event_id, time, source, strings, data"
                      " FROM events WHERE log = ? ORDER BY record",
                      kCodes);
  q.bind(1, logKey(logName));

  std::vector<EventLogEntry> out;
  while (q.next()) {
    EventLogEntry e;
    int64_t record = 0, type = 0, category = 0, eventId = 0;
    const uint8_t* strings = nullptr;
    const uint8_t* data = nullptr;
    size_t stringsSize = 0, dataSize = 0;
    if (!q.integer(0, 1, UINT32_MAX, record) || !q.integer(1, 0, UINT16_MAX, type) ||
        !q.integer(2, 0, UINT16_MAX, category) || !q.integer(3, 0, UINT32_MAX, eventId) ||
        !q.integer(4, INT64_MIN, INT64_MAX, e.timeGenerated) || !q.text(5, e.source) ||
        !q.blob(6, strings, stringsSize) || !unpackStrings(strings, stringsSize, e.strings) ||
        !q.blob(7, data, dataSize))
      return kCodes.damaged;
    e.recordNumber = static_cast<uint32_t>(record);
    e.type = static_cast<uint16_t>(type);
    e.category = static_cast<uint16_t>(category);
    e.eventId = static_cast<uint32_t>(eventId);
    e.data.assign(data, data + dataSize);
    out.push_back(std::move(e));
  }
  if (q.error() != ERROR_SUCCESS) return q.error();
  entries = std::move(out);
  return ERROR_SUCCESS;
}

}  // namespace

LONG eventLogRead(const std::string& logName, std::vector<EventLogEntry>& entries) {
  entries.clear();
  if (logName.empty()) return ERROR_INVALID_PARAMETER;
  return withStore([&](sqlite3* db, sqlite::StatementCache&) { return readAll(db, logName, entries); });
}

LONG eventLogClear(const std::string& logName) {
  if (logName.empty()) return ERROR_INVALID_PARAMETER;
  return withStore([&](sqlite3* db, sqlite::StatementCache&) {
    sqlite::Statement del(db, "DELETE FROM events WHERE log = ?", kCodes);
    del.bind(1, logKey(logName));
    return del.run();
  });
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

std::string plat::eventLogOfSource(const std::string& source) { return logOfSource(source); }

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
