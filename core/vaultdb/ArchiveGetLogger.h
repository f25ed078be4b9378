// The file-retrieval log: every version a client reads leaves one record in the vault's
// database. A request thread only queues the record in memory (ArchiveGetLogger, one
// per vault); the vault's writer thread (GetLogDbPusher) writes the queue through the
// vault's database session, so a request never waits for the database.
//
// Records are not lost silently:
// - the queue of a vault is bounded (GetLogQueueLimit). When it is full, further
//   records are dropped and counted; the log says so once when it fills and once more,
//   with the count, when the writer has caught up;
// - a write that fails keeps its records and is tried again with a growing pause; each
//   failure is logged;
// - server stop writes what is queued, for at most GetLogStopFlushSeconds; what is
//   still unwritten then is counted in the log. The removal of a vault does the same
//   for that vault (gvCloseRetrievalLog, GetLogDbPusher.h), before its database session
//   closes; its logger then takes no more records, and a vault installed again under
//   the name starts with a queue and a writer of its own.
// Vault names that differ only in letter case share one queue and one writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "SettingsCatalogue.h"
#include "platform/Types.h"
#include "querrow/Lst.h"
#include "querrow/SpRecords.h"

class CHeader;

// The settings of the retrieval log, from the server key, read once per process.
struct GetLogSettings {
  static constexpr DWORD kDefaultQueueLimit = settings::kGetLogQueueLimit.defaultValue;
  static constexpr DWORD kDefaultStopFlushSeconds = settings::kGetLogStopFlushSeconds.defaultValue;

  size_t queueLimit = kDefaultQueueLimit;               // settings::kGetLogQueueLimit (records; 0 = default)
  DWORD firstWriteMs = 10000;                           // first write after the writer starts
  DWORD intervalMs = 11000;                             // then one write every interval
  DWORD retryFirstMs = 2000;                            // pause after a failed write, doubled each time
  DWORD retryMaxMs = 300000;                            // up to this
  DWORD stopFlushMs = kDefaultStopFlushSeconds * 1000;  // settings::kGetLogStopFlushSeconds (0 = default)

  // Reads the values from the registry now (a missing or unusable value gives the default).
  static GetLogSettings mvRead();
  // The process's settings: read at first use, or those a test put in place.
  static GetLogSettings mvCurrent();
};

// The two switches of the request side, each read once per process from the server key
// (a 4-byte REG_DWORD or REG_DWORD_BIG_ENDIAN; not zero is on; default on).
bool gbEnableGetLog();                     // EnableGetLog: reads are logged at all
bool gbEnableGetLogRefreshCacheOnLogin();  // EnableGetLog_RefreshCacheOnLogin: log kind 2 too

// The call the file requests make when the read of a version ends. `result` is the
// request's result (0 success). Logged are reads of archive type 0, revision above 0,
// log kind not 0 (kind 2 only with EnableGetLog_RefreshCacheOnLogin), of a valid vault
// name, while EnableGetLog is on. Log text 1 is left out for log kinds 3 and 5. The
// record carries the time (UTC), the header's log fields, file name, file ID and
// revision, and the name of this computer. True when the record was queued.
// Throws std::system_error when the vault's writer thread cannot be started.
bool gbLogRetrieval(const CHeader& header, HRESULT result);

class ArchiveGetLogger {
 public:
  // The vault's logger, made on first use; the name is kept as first given. A caller
  // may keep it: a removed vault's logger lives on, closed, until its last holder lets go.
  static std::shared_ptr<ArchiveGetLogger> mpoGetLogger(const std::string& vaultName);
  // Takes the vault's logger out of the table and closes it; null when it had none.
  static std::shared_ptr<ArchiveGetLogger> mpoTakeLogger(const std::string& vaultName);

  explicit ArchiveGetLogger(const std::string& vaultName);
  virtual ~ArchiveGetLogger();
  ArchiveGetLogger(const ArchiveGetLogger&) = delete;
  ArchiveGetLogger& operator=(const ArchiveGetLogger&) = delete;

  const std::string& mzGetVaultName() const { return vaultName_; }

  // Makes sure the vault's writer runs, then queues a copy of the record. A record of
  // log kind 0 is not queued. False when the record was not queued (kind 0, a closed
  // logger, or dropped because the queue is full).
  bool mvAddRecord(const GetLogInfo& record);
  // Hands every queued record to the caller (whose list must be empty); the queue is
  // empty afterwards.
  void mvTakeRecords(Lst<GetLogInfo>& records);

  size_t muiGetQueued();
  // Records dropped because the queue was full, since the process started.
  uint64_t mullGetDropped();
  // Called after a successful write and at stop: when records were dropped since the
  // last report, logs their count and lets the next overflow be reported again.
  void mvReportDrops();

 private:
  std::string vaultName_;
  std::mutex lock_;
  Lst<GetLogInfo> records_;
  size_t queued_ = 0;
  uint64_t dropped_ = 0;
  uint64_t droppedUnreported_ = 0;
  bool fullReported_ = false;
  bool closed_ = false;  // the vault was removed
};

namespace getlog {
// Test seams. A write hook runs before each database write of a vault's records; a
// negative result makes that write fail as a database failure would (nothing written,
// the records kept). Null removes it.
using WriteHook = std::function<HRESULT(const std::string& vaultName, const Lst<GetLogInfo>& records)>;
void setWriteHook(WriteHook hook);
// Puts settings in place of the registry's (null returns to the registry's), and makes
// the two switches be read again at their next use.
void setSettingsForTests(const GetLogSettings* settings);
}  // namespace getlog
