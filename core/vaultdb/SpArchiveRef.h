// One open database session of one vault, on behalf of this server: each operation
// makes one call of the session's archive procedures with this server's id, and
// numbers archive types as the database does (the server's type + 1). A negative
// result of a call is thrown as plat::ComError with that code.
//
// Reads that need no transaction (the status, size and neighbour reads) and the
// recording of fetched versions (one transaction of its own, which no caller holds the
// session across) run, on PostgreSQL, on a small pool of sessions of their own, opened
// when first needed (up to kPooledSessions), so that they never queue behind the other
// writes and the other threads' calls on the one session (the download jobs of a vault
// share this object: their records were made one after another). A further session is
// opened only for a call that finds the session busy (a call with the session free runs
// there at once rather than wait for a log-in); with every pooled session busy a call
// runs on the session as before. A pooled session whose call failed
// is closed (the next call opens another); once one cannot be opened (the database
// server refused it), no more are opened for this object, which goes on with those it
// has and its session. Each read sees what was committed when it started, as on the
// session itself (READ COMMITTED, no transaction).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "querrow/Lst.h"
#include "querrow/SpArchive.h"
#include "querrow/SpRecords.h"
#include "vaultdb/VaultDbInfo.h"

class SpArchiveRef {
 public:
  // One version that this server lacks, with every server that holds it.
  struct ObsoleteFile {
    int32_t itemId = 0;
    int32_t archiveType = 0;  // as the server numbers it
    int32_t version = 0;
    int64_t versionUid = 0;
    int64_t fileSize = 0;
    int64_t fileTime = 0;
    std::vector<int32_t> servers;
  };

  // Connects (gvConnectVaultDb); a session without procedures is E_KESH_DATABASE_ACCESS.
  explicit SpArchiveRef(const std::string& vaultName);
  SpArchiveRef(const SpArchiveRef&) = delete;
  SpArchiveRef& operator=(const SpArchiveRef&) = delete;

  const std::string& mzGetVaultName() const { return vaultName_; }
  int32_t miGetServerId() const { return serverId_; }
  // This server's name in the vault database.
  const std::string& mzGetServerName() const { return serverName_; }
  SpMgrPtr mpoGetSession() const { return session_; }

  // True when the version was recorded (S_OK); false when it existed and was kept.
  bool mhReplaceFileVersion(int32_t itemId, int32_t version, const Lst<SpTimeStamp>& stamps, DATE fileDate,
                            DATE stampDate, int64_t fileSize, int32_t& newVersionUid, bool overwrite);
  // True when `current` was the latest version and `next` now is.
  bool mhSetVersionIfLatest(int32_t itemId, int32_t archiveType, int32_t current, int32_t next);
  // True when `published` was still the latest version and `previous` now is again
  // (this server's record of holding `published` dropped with it).
  bool mhRevertVersionIfLatest(int32_t itemId, int32_t archiveType, int32_t published, int32_t previous);
  // Documents (type 0) are not system files: nothing is recorded for them.
  void mhAddSysFile(int32_t itemId, int32_t archiveType);
  void mhCSRestore(int32_t requestValue, int32_t itemId, int32_t version, int32_t serverId);
  SpArchive::CSInfo mhGetCSInfo(int32_t itemId, int32_t version);
  std::string mhGetCSPath(int32_t itemId, int32_t version, int32_t serverId);
  // The status of a version (or, with `backupFile`, of the item's backup file): true
  // when this server holds it, its id then taken out of `holders` once.
  bool mhGetFileStatusForBackupFile(bool backupFile, int32_t itemId, int32_t archiveType, int64_t versionUid,
                                    int32_t& version, int64_t& versionValue, Lst<int32_t>& holders, DATE& fileDate);
  // The size the database records for the version (its adding client's); -1: none.
  int64_t mllGetVersionSize(int32_t itemId, int32_t archiveType, int32_t version);
  // The status of a version (never of a backup file) and its recorded size in one
  // read: mhGetFileStatusForBackupFile(false, ...) and mllGetVersionSize together.
  bool mhGetVersionStatus(int32_t itemId, int32_t archiveType, int64_t versionUid, int32_t& version,
                          int64_t& versionValue, int64_t& fileSize, Lst<int32_t>& holders, DATE& fileDate);
  // Records that this server holds the versions of the item with these UIDs (one
  // transaction that looks them up); false, and nothing recorded, when the database
  // knows one of the UIDs under no version.
  bool mhSetVersionsHeld(int32_t itemId, int32_t archiveType, const Lst<int64_t>& versionUids);
  // The servers linked with this one, read from the database.
  void mhGetNeighbours(Lst<SpCorvaneInfo>& servers);
  // The same list as last read (by either call) when that was less than
  // kNeighboursMaxAgeMs ago and mvForgetNeighbours was not called since, else read
  // anew. For the questions asked per item (is this peer a server of the vault?), which
  // would otherwise read the same rows for every fetched item.
  void mhGetNeighboursKept(Lst<SpCorvaneInfo>& servers);
  // The kept neighbour list is read again at its next use (the server list changed).
  void mvForgetNeighbours();
  static constexpr int kPooledSessions = 3;
  static constexpr int kNeighboursMaxAgeMs = 10000;
  // The versions this server lacks, one entry per (key, type) where the key is the
  // version UID of a document and the item id otherwise, in ascending order.
  std::vector<ObsoleteFile> mhGetObsoleteFiles(int32_t sourceServerId, int32_t archiveType, int32_t fromItemId,
                                               int32_t maxVersions);
  void mhGetSchedules(Lst<SpArchive::Schedule>& schedules);
  void mhGetLinks(Lst<SpServerLink>& links);
  void mhSetBackupFile(int32_t itemId, int32_t archiveType);
  void mhSetFile(int32_t itemId, int32_t archiveType, const Lst<int64_t>& versions);
  // Writes file-retrieval records, all or none (one transaction). A failure throws its
  // code with the session's last error as description, so that the log says why.
  void mhWriteCorvaneGetLogs(const Lst<GetLogInfo>& records);

 private:
  // Runs `call` with the archive procedures of a free pooled session (PostgreSQL), else
  // of the session.
  template <class Call>
  HRESULT onPooled(Call&& call);

  SpMgrPtr session_;
  std::mutex poolLock_;
  std::vector<SpMgrPtr> idlePooled_;  // connected, not in use
  int pooledCount_ = 0;               // connected or connecting, in use or idle
  bool pooling_ = false;              // PostgreSQL, none refused: pooled sessions may be opened
  std::atomic<bool> pooledRefusedTold_{false};
  std::mutex neighboursLock_;
  bool neighboursKept_ = false;
  std::chrono::steady_clock::time_point neighboursRead_;
  Lst<SpCorvaneInfo> neighbours_;
  SpArchive* archive_ = nullptr;
  std::string vaultName_;
  int32_t serverId_ = 0;
  std::string serverName_;
};
