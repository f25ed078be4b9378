// The writer of one vault's file-retrieval records (see ArchiveGetLogger.h). Its thread
// writes the vault's queue through the vault's session of DbsMgr: first after
// GetLogSettings::firstWriteMs, then every intervalMs. A failed write keeps its records
// and tries them again, first after retryFirstMs, the pause doubling up to retryMaxMs;
// records that arrive meanwhile wait in the (bounded) queue behind them, so the order
// of arrival is the order in the database.
//
// Server stop (mvStopAll, before the sessions close) makes every writer write what it
// holds and what is queued, trying until a time bound; what is left is counted in the
// log. A record queued after that starts a new writer. The removal of a vault does the
// same for that vault alone (gvCloseRetrievalLog), after taking its logger away, so
// nothing of the removed vault is written once its session has closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/Sync.h"
#include "platform/Types.h"
#include "querrow/Lst.h"
#include "querrow/SpRecords.h"

class ArchiveGetLogger;

class GetLogDbPusher {
 public:
  // The vault's writer, started when missing. Throws std::system_error when its thread
  // cannot be started.
  static GetLogDbPusher* mpoGetInstance(const std::string& vaultName);
  // Stops every writer, each writing what it holds for at most `milliseconds`, and
  // waits for them. A database call that is under way when the time is up is waited for.
  static void mvStopAll(DWORD milliseconds);
  // Stops the vault's writer as mvStopAll does and waits for it; nothing happens when
  // the vault has none.
  static void mvStop(const std::string& vaultName, DWORD milliseconds);

  explicit GetLogDbPusher(const std::string& vaultName);
  // Sets the stop flag and waits for the thread, which writes for at most the flush
  // bound given last (none when the writer was not stopped through mvStopAll).
  virtual ~GetLogDbPusher();
  GetLogDbPusher(const GetLogDbPusher&) = delete;
  GetLogDbPusher& operator=(const GetLogDbPusher&) = delete;

 private:
  void RunFunc();
  // One write of what the writer holds, or (holding nothing) of what is queued. True
  // when nothing is left unwritten from this attempt.
  bool writeOnce();

  std::string vaultName_;
  std::shared_ptr<ArchiveGetLogger> logger_;  // the queue it writes, kept past a removal
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> flushDeadlineMs_{0};  // monotonic ms; 0 = no flush
  plat::Event wake_{false};
  bool failing_ = false;
  Lst<GetLogInfo> held_;  // taken from the queue, not yet written
  std::thread thread_;
};

// The removal of a vault for its retrieval log: its logger is taken away and takes no
// more records, then its writer writes what is queued, for at most `milliseconds`, and
// ends. Call it before the vault's database session closes (DbsMgr::mvClose).
void gvCloseRetrievalLog(const std::string& vaultName, DWORD milliseconds);
