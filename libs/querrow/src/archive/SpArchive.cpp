// SpArchive, the face of the archive procedures: each call forwards to the class of its
// group (src/archive/<Group>.h), which runs it on this session.
#include "querrow/SpArchive.h"
#include "ADSyncStateProcedures.h"
#include "CleanProcedures.h"
#include "ColdStorageProcedures.h"
#include "FileProcedures.h"
#include "FileSetProcedures.h"
#include "GetLogProcedures.h"
#include "NameProcedures.h"
#include "ServerProcedures.h"

namespace archive = querrow::archive;

// Builds a ServerProcedures on mgr_ for this one call and returns its HRESULT unchanged, the
// pattern that the calls below follow with their own group classes. The group object is gone once
// the return statement ends, so nothing kept in it would reach the next call. An empty serverName
// gives E_INVALIDARG and leaves serverId untouched.
HRESULT SpArchive::mhGetCorvaneID(const std::string& serverName, int32_t& serverId) {
  return archive::ServerProcedures(mgr_).mhGetCorvaneID(serverName, serverId);
}
// The server asked about is never among the results, and one without links gives S_OK with nothing
// added.
HRESULT SpArchive::mhGetNeighbours(int32_t serverId, Lst<SpCorvaneInfo>& servers) {
  return archive::ServerProcedures(mgr_).mhGetNeighbours(serverId, servers);
}
// Takes no server id because the list covers the links of the whole vault; each one is directed,
// from one server to another.
HRESULT SpArchive::mhGetLinks(Lst<SpServerLink>& links) { return archive::ServerProcedures(mgr_).mhGetLinks(links); }
HRESULT SpArchive::mhGetSchedules(int32_t serverId, int32_t scheduleId, Lst<Schedule>& schedules) {
  return archive::ServerProcedures(mgr_).mhGetSchedules(serverId, scheduleId, schedules);
}
HRESULT SpArchive::mhAddSysFile(int32_t serverId, int32_t itemId, int32_t itemType) {
  return archive::FileProcedures(mgr_).mhAddSysFile(serverId, itemId, itemType);
}
HRESULT SpArchive::mhSetBackupFile(int32_t serverId, int32_t itemId, int32_t itemType) {
  return archive::FileProcedures(mgr_).mhSetBackupFile(serverId, itemId, itemType);
}
// The versions travel as int64_t values, unlike the int32_t version numbers of
// mhSetVersionIfLatest.
HRESULT SpArchive::mhSetFile(int32_t serverId, int32_t itemId, int32_t itemType, const Lst<int64_t>& versions) {
  return archive::FileProcedures(mgr_).mhSetFile(serverId, itemId, itemType, versions);
}
// Both versions are int32_t, so the compiler would not notice current and next changing places.
HRESULT SpArchive::mhSetVersionIfLatest(int32_t serverId, int32_t itemId, int32_t itemType, int32_t current,
                                        int32_t next) {
  return archive::FileProcedures(mgr_).mhSetVersionIfLatest(serverId, itemId, itemType, current, next);
}
// The version order is the reverse of mhSetVersionIfLatest: a step from 4 to 5 is passed there as
// 4, 5 and here as 5, 4.
HRESULT SpArchive::mhRevertVersionIfLatest(int32_t serverId, int32_t itemId, int32_t itemType, int32_t published,
                                           int32_t previous) {
  return archive::FileProcedures(mgr_).mhRevertVersionIfLatest(serverId, itemId, itemType, published, previous);
}
// The two dates and the size are numeric types that convert into one another silently, so their
// order must match the FileProcedures call exactly. The overwrite switch comes after the output
// argument.
HRESULT SpArchive::mhReplaceFileVersion(int32_t serverId, int32_t itemId, int32_t version,
                                        const Lst<SpTimeStamp>& stamps, DATE fileDate, DATE stampDate, int64_t fileSize,
                                        int32_t& newVersionUid, bool overwrite) {
  return archive::FileProcedures(mgr_).mhReplaceFileVersion(serverId, itemId, version, stamps, fileDate, stampDate,
                                                            fileSize, newVersionUid, overwrite);
}
HRESULT SpArchive::mhGetFileStatus(int32_t serverId, int32_t itemId, int32_t itemType, int64_t versionUid,
                                   int32_t& version, int64_t& versionValue, Lst<int32_t>& holders, DATE& fileDate) {
  return archive::FileProcedures(mgr_).mhGetFileStatus(serverId, itemId, itemType, versionUid, version, versionValue,
                                                       holders, fileDate);
}
HRESULT SpArchive::mhGetVersionSize(int32_t itemId, int32_t itemType, int32_t version, int64_t& fileSize) {
  return archive::FileProcedures(mgr_).mhGetVersionSize(itemId, itemType, version, fileSize);
}
// Unlike mhGetFileStatus it takes no serverId and also returns fileSize. That sits next to
// versionValue with the same int64_t type, so swapping the two would still compile.
HRESULT SpArchive::mhGetVersionStatus(int32_t itemId, int32_t itemType, int64_t versionUid, int32_t& version,
                                      int64_t& versionValue, int64_t& fileSize, Lst<int32_t>& holders, DATE& fileDate) {
  return archive::FileProcedures(mgr_).mhGetVersionStatus(itemId, itemType, versionUid, version, versionValue, fileSize,
                                                          holders, fileDate);
}
// Has the same parameter types as mhSetFile, so forwarding to the wrong one of the two would
// compile without a warning.
HRESULT SpArchive::mhSetVersionsHeld(int32_t serverId, int32_t itemId, int32_t itemType,
                                     const Lst<int64_t>& versionUids) {
  return archive::FileProcedures(mgr_).mhSetVersionsHeld(serverId, itemId, itemType, versionUids);
}
HRESULT SpArchive::mhGetFileStatusForBackupFile(int32_t serverId, int32_t itemId, int32_t itemType,
                                                Lst<int32_t>& holders) {
  return archive::FileProcedures(mgr_).mhGetFileStatusForBackupFile(serverId, itemId, itemType, holders);
}
// Five int32_t arguments stand in a row, and only their position tells them apart.
HRESULT SpArchive::mhGetObsoleteFiles(int32_t serverId, int32_t sourceServerId, int32_t itemType, int32_t fromItemId,
                                      int32_t maxVersions, bool everyHolder, Lst<SpArchiveInfo>& files) {
  return archive::FileProcedures(mgr_).mhGetObsoleteFiles(serverId, sourceServerId, itemType, fromItemId, maxVersions,
                                                          everyHolder, files);
}
HRESULT SpArchive::mhGetFileSet(int32_t serverId, int32_t startId, int32_t pageSize,
                                std::vector<FileSetDocument>& documents) {
  return archive::FileSetProcedures(mgr_).mhGetFileSet(serverId, startId, pageSize, documents);
}
HRESULT SpArchive::mhCountFileSet(int32_t serverId, int32_t& count) {
  return archive::FileSetProcedures(mgr_).mhCountFileSet(serverId, count);
}
// Only the first list is input; versions and documents are filled for the caller.
HRESULT SpArchive::mhGetDocsToClean(const Lst<int32_t>& documentIds, Lst<StoredVersion>& versions,
                                    Lst<int32_t>& documents) {
  return archive::CleanProcedures(mgr_).mhGetDocsToClean(documentIds, versions, documents);
}
HRESULT SpArchive::mhSetCleaned(int32_t serverId, int32_t documentId, int32_t version) {
  return archive::CleanProcedures(mgr_).mhSetCleaned(serverId, documentId, version);
}
HRESULT SpArchive::mhGetDocsChangedSince(DATE since, Lst<int32_t>& documents) {
  return archive::CleanProcedures(mgr_).mhGetDocsChangedSince(since, documents);
}
HRESULT SpArchive::mhGetCSInfo(int32_t serverId, int32_t itemId, int32_t version, CSInfo& info) {
  return archive::ColdStorageProcedures(mgr_).mhGetCSInfo(serverId, itemId, version, info);
}
// Here serverId comes last, whereas mhGetCSInfo takes it first: server 2, item 70, version 3 is
// passed there as 2, 70, 3 and here as 70, 3, 2.
HRESULT SpArchive::mhGetCSPath(int32_t itemId, int32_t version, int32_t serverId, std::string& folder) {
  return archive::ColdStorageProcedures(mgr_).mhGetCSPath(itemId, version, serverId, folder);
}
// After requestValue the arguments keep the order of mhGetCSPath, with serverId last.
HRESULT SpArchive::mhCSRestore(int32_t requestValue, int32_t itemId, int32_t version, int32_t serverId) {
  return archive::ColdStorageProcedures(mgr_).mhCSRestore(requestValue, itemId, version, serverId);
}
HRESULT SpArchive::mhSetFilename(int32_t documentId, const std::string& fileName) {
  return archive::NameProcedures(mgr_).mhSetFilename(documentId, fileName);
}
HRESULT SpArchive::mhGetFilenames(std::map<int32_t, SpStr>& names) {
  return archive::NameProcedures(mgr_).mhGetFilenames(names);
}
// The innermost values are int64_t, as wide as the BIGINT version_uid column.
HRESULT SpArchive::mhGetVersionUIDs(int32_t serverId, std::map<int32_t, std::map<int32_t, int64_t>>& uids) {
  return archive::NameProcedures(mgr_).mhGetVersionUIDs(serverId, uids);
}
HRESULT SpArchive::mhWriteCorvaneGetLogs(const Lst<GetLogInfo>& records) {
  return archive::GetLogProcedures(mgr_).mhWriteCorvaneGetLogs(records);
}
// The answer comes back in granted, separately from the HRESULT, so a caller has to look at both.
HRESULT SpArchive::mhSetADSyncState(int32_t serverId, int32_t syncNumber, bool onDemand, bool& granted) {
  return archive::ADSyncStateProcedures(mgr_).mhSetADSyncState(serverId, syncNumber, onDemand, granted);
}
// The order differs from mhSetADSyncState, since completed stands before syncNumber. As bool and
// int32_t convert silently, passing 7, true in the order of that call would set completed to true
// and syncNumber to 1.
HRESULT SpArchive::mhResetADSyncState(int32_t serverId, bool completed, int32_t syncNumber, bool onDemand) {
  return archive::ADSyncStateProcedures(mgr_).mhResetADSyncState(serverId, completed, syncNumber, onDemand);
}
// Whether a run is in progress is told by inProgress, not by the HRESULT; holder is a second
// output.
HRESULT SpArchive::mhGetADSyncInProgress2(int32_t serverId, int32_t syncNumber, bool& inProgress,
                                          SpCorvaneInfo& holder) {
  return archive::ADSyncStateProcedures(mgr_).mhGetADSyncInProgress2(serverId, syncNumber, inProgress, holder);
}
// The output argument comes first here, and flag is handed on as it is.
HRESULT SpArchive::mhGetNewADSyncID(int32_t& syncNumber, bool flag) {
  return archive::ADSyncStateProcedures(mgr_).mhGetNewADSyncID(syncNumber, flag);
}
