/*
 * Wraps one vault's database session so that callers get C++ values and exceptions instead of
 * result codes. The constructor connects and keeps the session, its archive procedures and this
 * server's id. Some operations call archive_ directly; the status, size and neighbour reads and
 * the recording of held versions go through onPooled, which may pick another session. Negative
 * results become plat::ComError. The pool and the kept neighbour list have a lock each, and
 * neither is held during a database call.
 */
#include "vaultdb/SpArchiveRef.h"

#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

// Hands back codes that are not negative, so that callers can tell S_OK from another success code,
// which they report as false.
HRESULT check(HRESULT hr) {
  if (hr < 0) throw plat::ComError(hr);
  return hr;
}

void appendAll(Lst<SpCorvaneInfo>& to, const Lst<SpCorvaneInfo>& from) {
  for (LstPosition pos = from.GetHeadPosition(); pos;) to.AddTail(from.GetNext(pos));
}

}  // namespace

SpArchiveRef::SpArchiveRef(const std::string& vaultName) : vaultName_(vaultName) {
  VaultDbInfo info;
  gvConnectVaultDb(vaultName, info);
  session_ = info.session;
  serverId_ = info.serverId;
  serverName_ = info.serverName;
  archive_ = session_ ? session_->mpoGetArchive() : nullptr;
  if (!archive_) throw plat::ComError(E_KESH_DATABASE_ACCESS);
  pooling_ = session_->meGetBackend() == SpMgr::Backend::Postgres;
}

// Takes an idle pooled session if there is one; else, if a slot is left, the vault's session when
// it is free or a newly opened one; else it waits its turn on the vault's session. The call must
// use the archive it is given and not archive_, which may belong to another session. The result
// comes back unchecked, so callers wrap it in check.
template <class Call>
HRESULT SpArchiveRef::onPooled(Call&& call) {
  SpMgrPtr pooled;
  bool open = false;
  {
    std::lock_guard hold(poolLock_);
    // The pooled sessions open are used even once no more may be opened.
    if (!idlePooled_.empty()) {
      pooled = std::move(idlePooled_.back());
      idlePooled_.pop_back();
    } else if (pooling_ && pooledCount_ < kPooledSessions) {
      // The slot is taken before connecting, as that happens outside the lock: with two of three
      // slots used, two threads at once cannot both open the last.
      ++pooledCount_;
      open = true;
    }
  }
  if (open && session_->mbTryLock()) {
    // The session is free: the call runs there at once. A further session is opened only
    // for a call that would wait for the session, as its log-in costs more than a call.
    {
      std::lock_guard hold(poolLock_);
      --pooledCount_;
    }
    struct Unlock {
      SpMgr& session;
      ~Unlock() { session.mvUnlock(); }
    } unlock{*session_.get()};
    return call(*archive_);
  }
  if (open) {
    // Outside the pool's lock: a connection takes a while.
    try {
      VaultDbInfo info;
      gvConnectVaultDb(vaultName_, info);
      if (info.session && info.session->mpoGetArchive()) pooled = info.session;
    } catch (const plat::ComError& e) {
      // The call runs on the session, and no more pooled sessions are opened: a server
      // that refused one (its connections used up, say) is not asked again for every
      // call. Said once.
      if (!pooledRefusedTold_.exchange(true))
        gpoGetUserInterface()->mvLogWarning(e.Error(),
                                            "Could not open a further session of the database of vault '" + vaultName_ +
                                                "'; no more are opened, and its reads and records wait for the vault's "
                                                "session when the ones open are busy.\n" +
                                                e.Description(),
                                            "SpArchiveRef", kCatFileOperation);
    }
    // Also reached when the new session has no archive procedures. Idle pooled sessions stay in
    // use, since they are looked at before pooling_.
    if (!pooled) {
      std::lock_guard hold(poolLock_);
      --pooledCount_;
      pooling_ = false;
    }
  }
  if (!pooled) return call(*archive_);
  const HRESULT hr = call(*pooled->mpoGetArchive());
  std::lock_guard hold(poolLock_);
  // Any other result, failures included, puts the session back in the pool. The dropped one is
  // released at return, after the pool's lock.
  if (hr == E_KESH_DATABASE_ACCESS) {
    --pooledCount_;  // perhaps a broken connection: closed here, the next call opens another
  } else {
    idlePooled_.push_back(std::move(pooled));
  }
  return hr;
}

bool SpArchiveRef::mhReplaceFileVersion(int32_t itemId, int32_t version, const Lst<SpTimeStamp>& stamps, DATE fileDate,
                                        DATE stampDate, int64_t fileSize, int32_t& newVersionUid, bool overwrite) {
  // The archive gets a copy, so the caller's list stays as it was whatever the call does with it.
  Lst<SpTimeStamp> copy(stamps);
  return check(archive_->mhReplaceFileVersion(serverId_, itemId, version, copy, fileDate, stampDate, fileSize,
                                              newVersionUid, overwrite)) == S_OK;
}

// Type 0 goes to the database as 1. A success code other than S_OK gives false and is not thrown.
bool SpArchiveRef::mhSetVersionIfLatest(int32_t itemId, int32_t archiveType, int32_t current, int32_t next) {
  return check(archive_->mhSetVersionIfLatest(serverId_, itemId, archiveType + 1, current, next)) == S_OK;
}

bool SpArchiveRef::mhRevertVersionIfLatest(int32_t itemId, int32_t archiveType, int32_t published, int32_t previous) {
  return check(archive_->mhRevertVersionIfLatest(serverId_, itemId, archiveType + 1, published, previous)) == S_OK;
}

void SpArchiveRef::mhAddSysFile(int32_t itemId, int32_t archiveType) {
  if (archiveType == 0) return;
  check(archive_->mhAddSysFile(serverId_, itemId, archiveType + 1));
}

void SpArchiveRef::mhCSRestore(int32_t requestValue, int32_t itemId, int32_t version, int32_t serverId) {
  check(archive_->mhCSRestore(requestValue, itemId, version, serverId));
}

SpArchive::CSInfo SpArchiveRef::mhGetCSInfo(int32_t itemId, int32_t version) {
  SpArchive::CSInfo info;
  check(archive_->mhGetCSInfo(serverId_, itemId, version, info));
  return info;
}

std::string SpArchiveRef::mhGetCSPath(int32_t itemId, int32_t version, int32_t serverId) {
  std::string folder;
  check(archive_->mhGetCSPath(itemId, version, serverId, folder));
  return folder;
}

// For a backup file just holders is filled: versionUid is not used, and version, versionValue and
// fileDate keep what the caller put in them.
bool SpArchiveRef::mhGetFileStatusForBackupFile(bool backupFile, int32_t itemId, int32_t archiveType,
                                                int64_t versionUid, int32_t& version, int64_t& versionValue,
                                                Lst<int32_t>& holders, DATE& fileDate) {
  if (backupFile)
    check(onPooled(
        [&](SpArchive& a) { return a.mhGetFileStatusForBackupFile(serverId_, itemId, archiveType + 1, holders); }));
  else
    check(onPooled([&](SpArchive& a) {
      return a.mhGetFileStatus(serverId_, itemId, archiveType + 1, versionUid, version, versionValue, holders,
                               fileDate);
    }));
  // With this server as 7, holders 4, 7, 9 gives true and leaves 4, 9; holders 4, 9 gives false
  // and stays as it is.
  LstPosition mine = holders.Find(serverId_);
  if (!mine) return false;
  holders.RemoveAt(mine);
  return true;
}

int64_t SpArchiveRef::mllGetVersionSize(int32_t itemId, int32_t archiveType, int32_t version) {
  int64_t size = -1;
  check(onPooled([&](SpArchive& a) { return a.mhGetVersionSize(itemId, archiveType + 1, version, size); }));
  return size;
}

bool SpArchiveRef::mhGetVersionStatus(int32_t itemId, int32_t archiveType, int64_t versionUid, int32_t& version,
                                      int64_t& versionValue, int64_t& fileSize, Lst<int32_t>& holders, DATE& fileDate) {
  check(onPooled([&](SpArchive& a) {
    return a.mhGetVersionStatus(itemId, archiveType + 1, versionUid, version, versionValue, fileSize, holders,
                                fileDate);
  }));
  LstPosition mine = holders.Find(serverId_);
  if (!mine) return false;
  holders.RemoveAt(mine);
  return true;
}

bool SpArchiveRef::mhSetVersionsHeld(int32_t itemId, int32_t archiveType, const Lst<int64_t>& versionUids) {
  // One transaction of its own that no caller holds the session across: it may run on a
  // pooled session, so that the download jobs sharing this object record side by side.
  return check(onPooled([&](SpArchive& a) {
           return a.mhSetVersionsHeld(serverId_, itemId, archiveType + 1, versionUids);
         })) == S_OK;
}

void SpArchiveRef::mhGetNeighbours(Lst<SpCorvaneInfo>& servers) {
  Lst<SpCorvaneInfo> rows;
  // Read into a list of its own and outside the lock: a failed read throws before the kept list or
  // the caller's is touched.
  check(onPooled([&](SpArchive& a) { return a.mhGetNeighbours(serverId_, rows); }));
  {
    std::lock_guard hold(neighboursLock_);
    neighbours_ = rows;
    neighboursRead_ = std::chrono::steady_clock::now();
    neighboursKept_ = true;
  }
  appendAll(servers, rows);
}

void SpArchiveRef::mhGetNeighboursKept(Lst<SpCorvaneInfo>& servers) {
  {
    std::lock_guard hold(neighboursLock_);
    // neighboursKept_ is tested first, as neighboursRead_ means nothing before the first read. A
    // list 9999 ms old is still served; at 10000 it is read anew.
    if (neighboursKept_ &&
        std::chrono::steady_clock::now() - neighboursRead_ < std::chrono::milliseconds(kNeighboursMaxAgeMs)) {
      appendAll(servers, neighbours_);
      return;
    }
  }
  // The lock must be free by now, because mhGetNeighbours takes the same mutex, which a thread
  // cannot lock twice.
  mhGetNeighbours(servers);
}

void SpArchiveRef::mvForgetNeighbours() {
  std::lock_guard hold(neighboursLock_);
  neighboursKept_ = false;
}

std::vector<SpArchiveRef::ObsoleteFile> SpArchiveRef::mhGetObsoleteFiles(int32_t sourceServerId, int32_t archiveType,
                                                                         int32_t fromItemId, int32_t maxVersions) {
  Lst<SpArchiveInfo> rows;
  check(archive_->mhGetObsoleteFiles(serverId_, sourceServerId, archiveType, fromItemId, maxVersions, true, rows));
  std::map<std::pair<int64_t, int32_t>, ObsoleteFile> grouped;
  for (LstPosition pos = rows.GetHeadPosition(); pos;) {
    const SpArchiveInfo& row = rows.GetNext(pos);
    // Documents (type 1 here) group by version UID, other types by item id. Rows for UID 900 from
    // servers 2 and 3 become one entry with servers 2, 3; the type in the map key keeps an item
    // 900 of type 2 apart.
    const int64_t key = row.miItemType == 1 ? row.mllVersionUid : row.miItemId;
    ObsoleteFile& entry = grouped[{key, row.miItemType}];
    entry.itemId = row.miItemId;
    entry.archiveType = row.miItemType - 1;
    entry.version = row.miVersion;
    entry.versionUid = row.mllVersionUid;
    entry.fileSize = row.mllFileSize;
    entry.fileTime = row.mllFileTime;
    entry.servers.push_back(row.miServerId);
  }
  std::vector<ObsoleteFile> out;
  out.reserve(grouped.size());
  for (auto& [key, entry] : grouped) out.push_back(std::move(entry));
  return out;
}

void SpArchiveRef::mhGetSchedules(Lst<SpArchive::Schedule>& schedules) {
  check(archive_->mhGetSchedules(serverId_, 0, schedules));
}

void SpArchiveRef::mhGetLinks(Lst<SpServerLink>& links) { check(archive_->mhGetLinks(links)); }

void SpArchiveRef::mhSetBackupFile(int32_t itemId, int32_t archiveType) {
  check(archive_->mhSetBackupFile(serverId_, itemId, archiveType + 1));
}

void SpArchiveRef::mhSetFile(int32_t itemId, int32_t archiveType, const Lst<int64_t>& versions) {
  check(archive_->mhSetFile(serverId_, itemId, archiveType + 1, versions));
}

// Runs on the vault's session and not a pooled one, so that moGetLastError asks the session the
// write ran on. check is not used because it would lose that text, which GetLogDbPusher::writeOnce
// puts in its log.
void SpArchiveRef::mhWriteCorvaneGetLogs(const Lst<GetLogInfo>& records) {
  const HRESULT hr = archive_->mhWriteCorvaneGetLogs(records);
  if (hr < 0) throw plat::ComError(hr, session_->moGetLastError());
}
