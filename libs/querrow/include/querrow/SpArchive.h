// The archive-side procedures of a vault database session.
//
// Every call returns a result of the HRESULT kind: negative is a failure (a database
// failure is E_KESH_DATABASE_ACCESS, with the driver's text in the session's last
// error), 0 is S_OK, and S_FALSE (1) is a success that did not do what was asked
// where a call says so. Each call holds the session's lock for its whole run and
// changes the database in one transaction: a failed call changes nothing.
//
// Item types are numbered as the database numbers them: one higher than the server's
// archive types (1 = document). Versions are counted from 1; version 0 stands for an
// item that has no versions (system files, backups).
//
// Where a caller's meaning is open, the plain one is taken and given at the call below.
//
// SpArchive is the face its callers use and does no work itself: each call forwards to
// the class of its group, private to the library (src/archive/, namespace
// querrow::archive): ServerProcedures, FileProcedures, FileSetProcedures,
// CleanProcedures, ColdStorageProcedures, NameProcedures, GetLogProcedures and
// ADSyncStateProcedures, each holding this session.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/Time.h"
#include "platform/Types.h"
#include "querrow/Lst.h"
#include "querrow/SpRecords.h"
#include "querrow/SpStr.h"

class SpMgr;

class SpArchive {
 public:
  // One replication schedule of a server.
  struct Schedule {
    int32_t miScheduleId = 0;
    int32_t miSourceServerId = 0;
    int32_t miValueA = 0;
    SpStr moScope;
    SpStr moSchedule;
    int32_t miDuration = 0;  // minutes
    int32_t miValueB = 0;
    int32_t miValueC = 0;
    friend bool operator==(const Schedule&, const Schedule&) = default;
  };

  // Where a cold-stored version went.
  struct CSInfo {
    SpStr moServerName;
    SpStr moMediaName;
    SpStr moRestorePath;
    DATE mdCompleted = 0;
    // The media folder of the copy, the copy's size and SHA-256 digest (hex) as cold
    // storage recorded them (-1 and "" when not recorded), and whether the version is
    // back in the archive.
    std::string moFolder;
    int64_t mllFileSize = -1;
    std::string moSha256;
    bool mbRestored = false;
    friend bool operator==(const CSInfo&, const CSInfo&) = default;
  };

  explicit SpArchive(SpMgr& mgr) : mgr_(mgr) {}

  // --- Servers ---
  // The id of the named server in the vault. A name the vault does not know yet is
  // registered with the next free id, so the id of a name stays the same across calls
  // and sessions. Names compare without regard to letter case.
  HRESULT mhGetCorvaneID(const std::string& serverName, int32_t& serverId);
  // The servers that share a link with `serverId`, in either direction, by id.
  HRESULT mhGetNeighbours(int32_t serverId, Lst<SpCorvaneInfo>& servers);
  // Every link of the vault, ordered by (from, to).
  HRESULT mhGetLinks(Lst<SpServerLink>& links);
  // The schedules of `serverId`, by schedule id; `scheduleId` 0 gives all of them,
  // another value only the schedule with that id.
  HRESULT mhGetSchedules(int32_t serverId, int32_t scheduleId, Lst<Schedule>& schedules);

  // --- Files ---
  // Records that the server holds the item (a system file: version 0).
  HRESULT mhAddSysFile(int32_t serverId, int32_t itemId, int32_t itemType);
  // Records that the server holds the item's backup file.
  HRESULT mhSetBackupFile(int32_t serverId, int32_t itemId, int32_t itemType);
  // Records that the server holds these versions of the item (added to what it held);
  // the item's latest version rises to the highest of them.
  HRESULT mhSetFile(int32_t serverId, int32_t itemId, int32_t itemType, const Lst<int64_t>& versions);
  // When the item's latest version is `current` (0 for an item the vault does not know),
  // makes it `next`, records that the server holds `next` and returns S_OK; otherwise
  // changes nothing and returns S_FALSE. Atomic against every other session.
  HRESULT mhSetVersionIfLatest(int32_t serverId, int32_t itemId, int32_t itemType, int32_t current, int32_t next);
  // Takes back a version that mhSetVersionIfLatest accepted but the server could not
  // store: when the item's latest version is still `published`, makes `previous` the
  // latest again, drops the server's record of holding `published` and returns S_OK;
  // otherwise (another server has moved on since) changes nothing and returns S_FALSE.
  // Atomic against every other session.
  HRESULT mhRevertVersionIfLatest(int32_t serverId, int32_t itemId, int32_t itemType, int32_t published,
                                  int32_t previous);
  // Records version `version` of document `itemId` (type 1) with a new version UID
  // (given in `newVersionUid`), its time stamps, dates and size, held by this server
  // alone. When the version exists: replaced with `overwrite` (S_OK); without it,
  // nothing changes, `newVersionUid` gives the version's UID and the result is S_FALSE.
  HRESULT mhReplaceFileVersion(int32_t serverId, int32_t itemId, int32_t version, const Lst<SpTimeStamp>& stamps,
                               DATE fileDate, DATE stampDate, int64_t fileSize, int32_t& newVersionUid, bool overwrite);
  // The status of one version: `version` above 0 names it; otherwise a non-zero
  // `versionUid` does, else the item's latest version. Gives the version found (0 when
  // none), its UID, the servers that hold it (ascending) and its file date. An unknown
  // item or version gives 0, 0, an empty list and 0 with S_OK.
  HRESULT mhGetFileStatus(int32_t serverId, int32_t itemId, int32_t itemType, int64_t versionUid, int32_t& version,
                          int64_t& versionValue, Lst<int32_t>& holders, DATE& fileDate);
  // The size in bytes recorded for version `version` of the item (as its adding client
  // gave it); -1 when the database knows no such version.
  HRESULT mhGetVersionSize(int32_t itemId, int32_t itemType, int32_t version, int64_t& fileSize);
  // mhGetFileStatus and mhGetVersionSize in one statement (one round trip): the version
  // found as mhGetFileStatus finds it (`version` above 0, else `versionUid`, else the
  // latest), its UID, the servers that hold it (ascending), its file date and the size
  // recorded for it (-1 when none). An unknown item or version gives 0, 0, an empty
  // list, 0 and -1 with S_OK.
  HRESULT mhGetVersionStatus(int32_t itemId, int32_t itemType, int64_t versionUid, int32_t& version,
                             int64_t& versionValue, int64_t& fileSize, Lst<int32_t>& holders, DATE& fileDate);
  // Records that the server holds the versions of the item with these UIDs, as
  // mhSetFile does with their numbers, in one transaction that looks the UIDs up: when
  // the database knows one of them under no version (replaced meanwhile), nothing is
  // recorded and the result is S_FALSE. On PostgreSQL it is one statement (one round trip:
  // it is what every fetched version costs the database).
  HRESULT mhSetVersionsHeld(int32_t serverId, int32_t itemId, int32_t itemType, const Lst<int64_t>& versionUids);
  // The servers that hold the item's backup file, ascending.
  HRESULT mhGetFileStatusForBackupFile(int32_t serverId, int32_t itemId, int32_t itemType, Lst<int32_t>& holders);
  // The item versions that `serverId` lacks: one row per (version, holding server),
  // ordered by type, item, version, server. `sourceServerId` non-zero keeps only the
  // versions that server holds; `itemType` non-zero only that type; `fromItemId` only
  // items from that id up; `maxVersions` non-zero at most that many versions. With
  // `everyHolder` each version comes once per server that holds it, else once, from
  // the source server (or the lowest holder when no source is named).
  HRESULT mhGetObsoleteFiles(int32_t serverId, int32_t sourceServerId, int32_t itemType, int32_t fromItemId,
                             int32_t maxVersions, bool everyHolder, Lst<SpArchiveInfo>& files);

  // --- Consistency check ---
  // One page of the file set of `serverId` (Arc_GetFileSet): the documents (type 1)
  // with ids above `startId` that the server holds a version of, in its folder or in
  // cold storage, and that the vault has not destroyed as a whole; ascending, at most
  // `pageSize` of them (1 to 10000, else E_INVALIDARG), each with every version the
  // database knows of it or the server holds. The list is emptied first. A caller walks
  // the whole set by asking again with the last id of a page until a page is empty.
  HRESULT mhGetFileSet(int32_t serverId, int32_t startId, int32_t pageSize, std::vector<FileSetDocument>& documents);
  // How many documents the whole file set of `serverId` holds.
  HRESULT mhCountFileSet(int32_t serverId, int32_t& count);

  // --- Cleaning ---
  // Of the documents `documentIds` (type 1, any order), what their archive folders are
  // to lose: `versions` the destroyed versions of documents that live on, ascending by
  // document and version; `documents` the documents destroyed as a whole, ascending.
  // Only what the vault has marked destroyed is named: a document the database does
  // not know is never named. Both lists are emptied first.
  HRESULT mhGetDocsToClean(const Lst<int32_t>& documentIds, Lst<StoredVersion>& versions, Lst<int32_t>& documents);
  // Records that `serverId` no longer holds the destroyed version (`version` 0: the whole
  // document). Once no server holds it, its rows and its mark go.
  HRESULT mhSetCleaned(int32_t serverId, int32_t documentId, int32_t version);
  // The documents (type 1) with history at or after `since` (an OLE date, UTC, as
  // cv_history keeps its times: a version checked in, a check-out undone, the document
  // deleted) that no user has checked out now: their backup copies are no longer
  // needed. Ascending, each once; the list is emptied first.
  HRESULT mhGetDocsChangedSince(DATE since, Lst<int32_t>& documents);

  // --- Cold storage ---
  // The cold-storage record of a version stored by `serverId`; a version that is not
  // in cold storage there is E_ZLC_CS_FILE_NOT_FOUND.
  HRESULT mhGetCSInfo(int32_t serverId, int32_t itemId, int32_t version, CSInfo& info);
  // The folder on the media that holds the version's copy.
  HRESULT mhGetCSPath(int32_t itemId, int32_t version, int32_t serverId, std::string& folder);
  // Records that the version is back in the server's archive, with the request value
  // of the restore.
  HRESULT mhCSRestore(int32_t requestValue, int32_t itemId, int32_t version, int32_t serverId);

  // --- Document names and version identifiers ---
  // Records the file name of document `documentId` (type 1); the vault learns of a
  // document it did not know.
  HRESULT mhSetFilename(int32_t documentId, const std::string& fileName);
  // The file name of every document (type 1) that has one, by document id; the map is
  // emptied first.
  HRESULT mhGetFilenames(std::map<int32_t, SpStr>& names);
  // The version identifiers of the documents' (type 1) versions that have one (not 0),
  // by document id and version: of every version when `serverId` is 0, else of the
  // versions that server holds. The map is emptied first.
  HRESULT mhGetVersionUIDs(int32_t serverId, std::map<int32_t, std::map<int32_t, int64_t>>& uids);

  // --- Retrieval log ---
  // Appends the records to the vault's retrieval log, all or none.
  HRESULT mhWriteCorvaneGetLogs(const Lst<GetLogInfo>& records);

  // --- Directory synchronisation run state ---
  // The vault has one run state: free, or held by one server's run (server id, sync
  // number, on-demand flag). Taking and releasing it are atomic against every other
  // session and server: of concurrent callers exactly one is granted.
  //
  // Takes the state for the run: `granted` is true when it was free, or already held by
  // this server for this very run; false (and nothing changes) when another run holds
  // it.
  HRESULT mhSetADSyncState(int32_t serverId, int32_t syncNumber, bool onDemand, bool& granted);
  // Releases the state when `serverId` holds it for run `syncNumber` (-1: any run of
  // that server); S_FALSE when it does not. With `completed` the run is recorded as
  // the vault's last complete one. `onDemand` is accepted for the callers' sake.
  HRESULT mhResetADSyncState(int32_t serverId, bool completed, int32_t syncNumber, bool onDemand);
  // Whether `serverId` holds the state for run `syncNumber`, and, when any server holds
  // it, that server (id, name, port, address; an empty record when free).
  HRESULT mhGetADSyncInProgress2(int32_t serverId, int32_t syncNumber, bool& inProgress, SpCorvaneInfo& holder);
  // A new run number, above every one handed out before.
  HRESULT mhGetNewADSyncID(int32_t& syncNumber, bool flag);

 private:
  SpMgr& mgr_;
};
