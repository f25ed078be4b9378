/*
 * Turns each cold-storage schema row of this server into a timed service and runs the plug-in when
 * one falls due. Control goes from ColdStorageScheduler::mvReload, which reads the rows and adds
 * the services, to a service's mvRun and on to gvRunColdStorageSchema, which builds a
 * ColdStorageHost for that one run. The plug-in calls back into that host for paths, archives and
 * logging. A failed run ends as a log entry, while a failed reload also schedules its own retry.
 */
#include "schedule/ColdStorageService.h"

#include "CHeader.h"
#include "DbSource.h"
#include "MediaCopy.h"
#include "base/ArchiveObjects.h"
#include "base/ScheduleSpec.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "querrow/SpColdStore.h"
#include "replication/ReplicatorSet.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"

namespace {

// The message logged in mvReload says "every minute", so the two have to change together.
constexpr uint32_t kReloadRetryMs = 60000;
// The step of the wait for a download job (its end is waited for without a limit).
constexpr DWORD kJobWaitStepMs = 4000;

std::string describe(const plat::ComError& e) {
  const std::string d = e.Description();
  return d.empty() ? "<No details>" : d;
}

// Keeps just the vault name and schema id between runs, so no session stays open while it waits. A
// schedule text that cannot be parsed makes the constructor throw ScheduleParseError, which
// mvReload handles schema by schema.
class ColdStorageService : public ScheduleService {
 public:
  ColdStorageService(const std::string& text, std::string vault, int32_t schemaId)
      : ScheduleService(text), vault_(std::move(vault)), schemaId_(schemaId) {}
  void mvRun() override {
    ScheduleService::mvRun();
    gvRunColdStorageSchema(vault_, schemaId_);
  }

 private:
  std::string vault_;
  int32_t schemaId_;
};

}  // namespace

ColdStorageHost::ColdStorageHost(const std::string& vaultName)
    : vaultName_(vaultName), session_(std::make_unique<SpArchiveRef>(vaultName)) {}

// Defined here because the header only forward-declares SpArchiveRef, and unique_ptr needs the
// complete type to delete it.
ColdStorageHost::~ColdStorageHost() = default;

int32_t ColdStorageHost::miGetServerId() { return session_->miGetServerId(); }

std::string ColdStorageHost::mzGetLogFolder() { return ArchivePath().mzGetArchiveRoot(vaultName_, 0); }

std::vector<std::string> ColdStorageHost::maGetRegisteredMedia() {
  return ColdStorage::MediaCopy::gaRegisteredFolders(vaultName_);
}

std::string ColdStorageHost::mzGetArchivePath(int32_t documentId) {
  return ArchivePath().moGetLocalPath(vaultName_, documentId, 0);
}

IArchive* ColdStorageHost::mpoGetArchive(int32_t documentId, int32_t version, int64_t versionUid, int32_t) {
  // A replicated vault first brings the version here when only another server holds
  // it, the way a client's read does (the vault's replicator and its download job); the
  // job is waited for to its end, and what it came to is left to the archive call that
  // follows (a version that did not come fails there).
  if (std::shared_ptr<Replicator> replicator = ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vaultName_, false)) {
    ReplicatedItem request;
    request.localPath = mzGetArchivePath(documentId);
    request.kind = kItemNormalFile;
    request.fileId = documentId;
    request.version = version;
    request.versionUid = versionUid;
    // Stays null when the request throws the cold-storage code below; the wait is then skipped and
    // the archive object is made at once.
    std::shared_ptr<ReplicatorJob> job;
    try {
      job = replicator->mpoRequestDownload(request);
    } catch (const plat::ComError& e) {
      // A version this server keeps in cold storage is here: the plug-in deals with it.
      if (e.Error() != E_KESH_FILE_IN_COLDSTORAGE) throw;
    }
    if (job) {
      while (job->miGetState() != ReplicatorJob::kFinished) job->mulWait(kJobWaitStepMs);
      // Reached only after the job's state is kFinished, so this cuts no transfer short.
      replicator->mvCancelRequest(job, E_KESH_CANCELLED_BY_USER);  // this requester's wait is over
    }
  }
  // detach gives up the smart pointer's reference without releasing it, so the caller owns the
  // returned object and must release it.
  plat::ComPtr<IArchive> archive = gpoMakeArchiveObject<IArchive>(CLSID_Archive, "Could not create Archive object.");
  return archive.detach();
}

void ColdStorageHost::mvLog(const std::string& message, int32_t severity, HRESULT code) {
  const std::string source = "ColdStorage::gvDoColdStorage";
  const std::string text = "Vault '" + vaultName_ + "': " + message;
  // Severity 2 and above is an error, 1 a warning, and anything else, negative values included, is
  // information.
  if (severity >= 2)
    gpoGetUserInterface()->mvLogError(code, text, source, kCatColdStorage);
  else if (severity == 1)
    gpoGetUserInterface()->mvLogWarning(code, text, source, kCatColdStorage);
  else
    gpoGetUserInterface()->mvLogInformation(text, source, code, kCatColdStorage, 0);
}

// Returns nothing, so a caller learns of a plat::ComError only through the log.
void gvRunColdStorageSchema(const std::string& vaultName, int32_t schemaId) {
  try {
    // The run moves versions out of and back into the archive folders: none of them
    // moves meanwhile (vaultdb/ArchiveHold.h).
    const ArchiveHold folders(vaultName);
    // Declared after the folder hold, so it is destroyed first: the session closes while the
    // folders are still held.
    ColdStorageHost host(vaultName);
    // The host is passed twice because it serves both as the plug-in's view of the server and as
    // its log.
    ColdStorage::gvDoColdStorage(host, host, host.moGetSession().mpoGetSession().get(), schemaId);
  } catch (const plat::ComError& e) {
    gpoGetUserInterface()->mvLogError(e.Error(),
                                      "The cold storage of schema " + std::to_string(schemaId) + " of vault '" +
                                          vaultName + "' failed.\nTechnical details:\n" + describe(e),
                                      "ColdStorageService::mvRun", kCatColdStorage);
  }
}

void ColdStorageScheduler::mvReload() {
  services_ = 0;
  std::vector<SpColdStore::Schema> schemas;
  try {
    ColdStorageHost host(mzGetVault());
    SpMgrPtr session = host.moGetSession().mpoGetSession();
    SpColdStore store(*session.get());
    plat::checkResult(store.mhGetSchemas(host.miGetServerId(), schemas));
  } catch (const plat::ComError& e) {
    // Only the message depends on reported_; the retry below is added on every failure. An outage
    // of ten minutes gives one log entry and about ten attempts.
    if (!reported_)
      gpoGetUserInterface()->mvLogError(e.Error(),
                                        "Could not read the cold-storage schemas of vault '" + mzGetVault() +
                                            "'; trying again every minute.\nTechnical details:\n" + describe(e),
                                        "ColdStorageScheduler::mvReload", kCatColdStorage);
    reported_ = true;
    // The retry is not counted in services_, which therefore stays 0 until the schemas can be
    // read.
    std::unique_ptr<IService> retry = std::make_unique<ReloadService>(this, kReloadRetryMs);
    mvAddService(retry);
    return;
  }
  // Cleared only after a successful read, so that the next outage is logged again.
  reported_ = false;
  for (const SpColdStore::Schema& schema : schemas) {
    std::unique_ptr<IService> service;
    try {
      service = std::make_unique<ColdStorageService>(schema.moSchedule, mzGetVault(), schema.miSchemaId);
    } catch (const ScheduleParseError&) {
      const std::string why = ScheduleSpec::mzRefusal(schema.moSchedule);
      gpoGetUserInterface()->mvLogError(E_ZLC_SCHEDULE_PARSE_ERROR,
                                        "The cold-storage schedule \"" + ScheduleSpec::mzShown(schema.moSchedule) +
                                            "\" of schema " + std::to_string(schema.miSchemaId) + " of vault '" +
                                            mzGetVault() + "' cannot be used: " + why + " That schema is off.",
                                        "ColdStorageScheduler::mvReload", kCatColdStorage);
      // A bad schedule turns off its own schema only: of three schemas with the second unreadable,
      // the first and third are added and services_ ends at 2.
      continue;
    }
    mvAddService(service);
    ++services_;
  }
}
