#include "replication/Replicator.h"

#include <mutex>

#include "CHeader.h"
#include "IArchive.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {
constexpr const char* kNotAvailable = "Replication between servers is not available on this server.";
constexpr const char* kNotAvailableHere = "Replication between servers is not available on this server: ";

// Whether this server's archive holds what the request names: a version of a document
// (also one asked for as cold-stored), of a card image or of an add-in, asked of an
// archive object whatever its version identifier; or a document's backup file, which
// is there when it can be opened. A version that this server has moved to cold storage
// raises E_KESH_FILE_IN_COLDSTORAGE: it is restored here, not fetched.
bool heldHere(const DownloadRequest& request) {
  if (request.backup) {
    plat::ComPtr<IArchive> backup;
    plat::checkResult(CoCreateInstance(CLSID_ArchiveFileBackup, backup), "Could not create Archive object.");
    int64_t size = 0;
    return backup->GetFile(request.localPath, 0, 0, &size) == S_OK;
  }
  plat::ComPtr<IArchVerInfo> info;
  plat::checkResult(CoCreateInstance(CLSID_Archive, info), "Failed to create instance of IArchVerInfo!");
  const HRESULT has = info->HasVersion(request.localPath, request.revision, 0);
  if (has == E_KESH_FILE_IN_COLDSTORAGE) plat::throwComError(has);
  return has == S_OK;
}

// The kinds of item that a download would fetch: documents and their backup files,
// card images and add-ins. The users file has a replication of its own; thumbnails,
// the connection test and directory pictures are never fetched.
bool fetchable(const DownloadRequest& request) {
  if (request.backup) return request.archiveType == kArchiveTypeDocument;
  return request.archiveType == kArchiveTypeDocument || request.archiveType == kArchiveTypeColdStored ||
         request.archiveType == kArchiveTypeCardImage || request.archiveType == kArchiveTypeAddIn;
}

std::mutex& hookLock() {
  static std::mutex lock;
  return lock;
}
Replicator::DownloadHook& downloadHook() {
  static Replicator::DownloadHook hook;
  return hook;
}
}  // namespace

Replicator::Replicator(const std::string& vaultName)
    : vaultName_(vaultName), session_(std::make_unique<SpArchiveRef>(vaultName)) {}

Replicator::~Replicator() = default;

void Replicator::mvLoadSchedules() {}
void Replicator::mvRefreshServers() {}
uint64_t Replicator::mullGetNextRunTime() const { return ~uint64_t{0}; }
void Replicator::mvStartFullReplication() { plat::throwComError(E_NOTIMPL, kNotAvailable); }
void Replicator::mvFetchFile() { plat::throwComError(E_NOTIMPL, kNotAvailable); }
void Replicator::mvSyncUserSettings() { plat::throwComError(E_NOTIMPL, kNotAvailable); }

std::shared_ptr<ReplicatorJob> Replicator::mpoRequestDownload(const DownloadRequest& request) {
  Replicator::DownloadHook hook;
  {
    std::lock_guard hold(hookLock());
    hook = downloadHook();
  }
  if (hook) return hook(request);
  if (!fetchable(request) || heldHere(request)) return nullptr;
  // Missing here: a download is wanted when another server of the vault holds it. A
  // cold-stored version is looked up as the document version it is.
  const int32_t type = request.archiveType == kArchiveTypeColdStored ? kArchiveTypeDocument : request.archiveType;
  int32_t version = request.revision;
  int64_t versionValue = 0;
  Lst<int32_t> holders;
  DATE fileDate = 0;
  session_->mhGetFileStatusForBackupFile(request.backup, request.fileId, type, request.versionUid, version,
                                         versionValue, holders, fileDate);
  if (holders.IsEmpty()) return nullptr;
  std::string servers;
  for (LstPosition at = holders.GetHeadPosition(); at;)
    servers += (servers.empty() ? "" : ", ") + std::to_string(holders.GetNext(at));
  const std::string item = request.backup ? "the backup file of file " + std::to_string(request.fileId)
                                          : "version " + std::to_string(request.revision) + " of file " +
                                                std::to_string(request.fileId) + " (archive type " +
                                                std::to_string(request.archiveType) + ")";
  const std::string text = std::string(kNotAvailableHere) + item + " of vault '" + vaultName_ + "' is held by server " +
                           servers + " but not by this one and cannot be fetched.";
  gpoGetUserInterface()->mvLogError(E_ZLC_COULD_NOT_REPLICATE, text, routineName(), kCatReplication);
  plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, text);
}

void Replicator::mvAbortJobs(HRESULT) {}

void Replicator::gvSetDownloadHook(DownloadHook hook) {
  std::lock_guard hold(hookLock());
  downloadHook() = std::move(hook);
}

void gvReflectCommand(const CHeader& header) {
  if (header.mbIsReflected() || !gbReplicateVault(header.mzGetVault())) return;
  const std::string text = std::string(kNotAvailableHere) + "the rename of file " +
                           std::to_string(header.mlGetFileID()) + " (archive type " +
                           std::to_string(header.meGetArchiveType()) + ") of vault '" + header.mzGetVault() + "' to '" +
                           header.mzGetFileName() + "' was made here but not forwarded to the vault's other servers.";
  gpoGetUserInterface()->mvLogError(E_NOTIMPL, text, routineName(), kCatReplication);
  plat::throwComError(E_NOTIMPL, text);
}

void Replicator::mvReplicateUserFile() {}

HRESULT Replicator::mhTestDownload(int32_t) { plat::throwComError(E_NOTIMPL, kNotAvailable); }
