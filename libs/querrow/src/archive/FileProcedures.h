// One group of the archive procedures: items, their versions and which server holds
// which. SpArchive forwards its calls here; each call's contract is stated in
// querrow/SpArchive.h.
#pragma once

#include "querrow/SpArchive.h"

namespace querrow::archive {

// Declares the procedures that record and query, per server, which items and versions are held.
// Each takes plain ids and returns an HRESULT, with results handed back through non-const
// reference parameters, so a caller tests the code before using them. The object keeps no state
// between calls beyond its reference to the session manager.
class FileProcedures {
 public:
  explicit FileProcedures(SpMgr& mgr) : mgr_(mgr) {}

  HRESULT mhAddSysFile(int32_t serverId, int32_t itemId, int32_t itemType);
  HRESULT mhSetBackupFile(int32_t serverId, int32_t itemId, int32_t itemType);
  HRESULT mhSetFile(int32_t serverId, int32_t itemId, int32_t itemType, const Lst<int64_t>& versions);
  HRESULT mhSetVersionIfLatest(int32_t serverId, int32_t itemId, int32_t itemType, int32_t current, int32_t next);
  HRESULT mhRevertVersionIfLatest(int32_t serverId, int32_t itemId, int32_t itemType, int32_t published,
                                  int32_t previous);
  HRESULT mhReplaceFileVersion(int32_t serverId, int32_t itemId, int32_t version, const Lst<SpTimeStamp>& stamps,
                               DATE fileDate, DATE stampDate, int64_t fileSize, int32_t& newVersionUid, bool overwrite);
  HRESULT mhGetFileStatus(int32_t serverId, int32_t itemId, int32_t itemType, int64_t versionUid, int32_t& version,
                          int64_t& versionValue, Lst<int32_t>& holders, DATE& fileDate);
  // Asks by version number and names no server, whereas mhGetVersionStatus takes the 64-bit
  // version uid and hands the number back; the two are not interchangeable.
  HRESULT mhGetVersionSize(int32_t itemId, int32_t itemType, int32_t version, int64_t& fileSize);
  HRESULT mhGetVersionStatus(int32_t itemId, int32_t itemType, int64_t versionUid, int32_t& version,
                             int64_t& versionValue, int64_t& fileSize, Lst<int32_t>& holders, DATE& fileDate);
  HRESULT mhSetVersionsHeld(int32_t serverId, int32_t itemId, int32_t itemType, const Lst<int64_t>& versionUids);
  HRESULT mhGetFileStatusForBackupFile(int32_t serverId, int32_t itemId, int32_t itemType, Lst<int32_t>& holders);
  HRESULT mhGetObsoleteFiles(int32_t serverId, int32_t sourceServerId, int32_t itemType, int32_t fromItemId,
                             int32_t maxVersions, bool everyHolder, Lst<SpArchiveInfo>& files);

 private:
  // Not owned: the SpMgr must outlive this object. A copy of the object works on the same manager.
  SpMgr& mgr_;
};

}  // namespace querrow::archive
