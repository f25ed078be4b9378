/*
 * Connects the cleaning loop to a database session and an archive. gvRun builds both adapters and
 * the cleaner for one run. The counts come back only if mvRun ends without an error.
 */
#include "CVCleaner.h"

#include "ArchiveCleaner.h"
#include "CVDiskInterface.h"
#include "platform/ResultCodes.h"
#include "querrow/SpArchive.h"

namespace CVCleaner {

namespace {

class VaultDatabase : public ICleanerDatabase {
 public:
  VaultDatabase(SpMgrPtr session, int32_t serverId) : session_(std::move(session)), serverId_(serverId) {}
  HRESULT mhGetDocsToClean(const Lst<int32_t>& ids, Lst<StoredVersion>& versions, Lst<int32_t>& documents,
                           std::string& why) override {
    SpArchive* archive = session_ ? session_->mpoGetArchive() : nullptr;
    // why stays empty here, so the cleaner supplies its own error text.
    if (!archive) return E_KESH_DATABASE_ACCESS;
    HRESULT hr = archive->mhGetDocsToClean(ids, versions, documents);
    if (FAILED(hr)) why = session_->moGetLastError();
    return hr;
  }
  HRESULT mhSetCleaned(int32_t documentId, int32_t version) override {
    SpArchive* archive = session_ ? session_->mpoGetArchive() : nullptr;
    return archive ? archive->mhSetCleaned(serverId_, documentId, version) : E_KESH_DATABASE_ACCESS;
  }

 private:
  SpMgrPtr session_;
  int32_t serverId_;
};

}  // namespace

CleanerCounts gvRun(SpMgrPtr session, int32_t serverId, IArchive* archive, const std::string& vaultName, long retries,
                    plat::Event* stop) {
  VaultDatabase database(std::move(session), serverId);
  CVDiskInterface disk(vaultName, archive);
  // The cleaner keeps references to disk and database, so it is declared after them and destroyed
  // first.
  ArchiveCleaner cleaner(disk, database, retries, stop);
  cleaner.mvRun();
  return cleaner.counts();
}

}  // namespace CVCleaner
