// The cold-storage service of a vault: one scheduled service per cold-storage schema
// that the vault database lists for this server, each running the cold-storage plug-in
// (ColdStorage::gvDoColdStorage) when its schedule text falls due. The schemas are read
// when the vault's scheduler (re)loads: at start, at a vault's installation and at
// the client notice that the schedules changed (event 8). A reload that cannot reach
// the database is reported once and retried every 60 s until it succeeds.
//
// The plug-in sees this server through ColdStorageHost: its id in the vault database,
// the vault's first archive root as the folder of the transaction log, the local paths
// of documents (archive type 0) and a new storage-module Archive object per version. In
// a replicated vault that object is handed out only after the version is here: one that
// only another server holds is fetched first through the vault's replicator (a download
// job, as a client's read makes), waited for to its end; a fetch that fails makes the
// plug-in's archive call fail. A version kept in cold storage here is left to the plug-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ColdStorage.h"
#include "schedule/ServiceScheduler.h"

class SpArchiveRef;

class ColdStorageHost : public ColdStorage::ICorvane, public ColdStorage::IErrLog {
 public:
  // Opens the vault's session; throws its plat::ComError.
  explicit ColdStorageHost(const std::string& vaultName);
  ~ColdStorageHost();

  int32_t miGetServerId() override;
  std::string mzGetLogFolder() override;
  std::string mzGetArchivePath(int32_t documentId) override;
  IArchive* mpoGetArchive(int32_t documentId, int32_t version, int64_t versionUid, int32_t reserved) override;
  std::vector<std::string> maGetRegisteredMedia() override;
  void mvLog(const std::string& message, int32_t severity, HRESULT code) override;

  SpArchiveRef& moGetSession() { return *session_; }

 private:
  std::string vaultName_;
  std::unique_ptr<SpArchiveRef> session_;
};

// Runs one cold-storage operation of the schema on the vault now; failures go to the
// server's log.
void gvRunColdStorageSchema(const std::string& vaultName, int32_t schemaId);

// The scheduler of one vault's cold-storage schemas.
class ColdStorageScheduler : public VaultScheduler {
 public:
  using VaultScheduler::VaultScheduler;
  void mvReload() override;
  // The number of schema services the last reload set up (for tests).
  size_t miGetServiceCount() const { return services_; }

 private:
  bool reported_ = false;
  size_t services_ = 0;
};
