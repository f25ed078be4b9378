#include "replication/UserFileSync.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include "CHeader.h"
#include "IArchive.h"
#include "IZLControl.h"
#include "SimpleArchive.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "replication/ItemFetch.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"

namespace {

constexpr int32_t kUsersFileId = 1;
constexpr WORD kCategory = 5;  // replication
// The largest users file the vault control module reads (its kMaxUsersFileSize), with
// the cipher's last block.
constexpr size_t kMaxUsersFileBytes = 16u * 1024u * 1024u + 8u;

std::mutex& hookLock() {
  static std::mutex lock;
  return lock;
}
std::function<HRESULT(const std::string&)>& syncHook() {
  static std::function<HRESULT(const std::string&)> hook;
  return hook;
}
HRESULT hookResult(const std::string& point) {
  std::function<HRESULT(const std::string&)> hook;
  {
    std::lock_guard hold(hookLock());
    hook = syncHook();
  }
  return hook ? hook(point) : S_OK;
}

plat::ComPtr<IZLControl> controlObject() {
  plat::ComPtr<IZLControl> control;
  plat::checkResult(CoCreateInstance(CLSID_ZLControl, control, CLSCTX_ALL),
                    "Could not create the ZLControl COM object.");
  if (!control) plat::throwComError(E_POINTER);
  return control;
}

// The whole file, or false when it does not exist; a file that exists but cannot be
// read (or is too large to be a users file) throws.
bool readWhole(const std::string& path, std::string& bytes) {
  const int error = plat::readFile(path, bytes, kMaxUsersFileBytes);
  if (error == ENOENT) return false;
  if (error != 0) plat::throwComError(E_ZLC_CANT_OPEN_LOCAL_FILE, "Could not read the users file " + path + ".");
  return true;
}

}  // namespace

void gvSetUserFileSyncHook(std::function<HRESULT(const std::string& point)> hook) {
  std::lock_guard hold(hookLock());
  syncHook() = std::move(hook);
}

PeerUserFileFetcher::PeerUserFileFetcher(std::string vault, SpArchiveRef& session, SourceList sources,
                                         ClientMaker makeClient, std::shared_ptr<StopSignal> stop)
    : vault_(std::move(vault)),
      session_(session),
      sources_(std::move(sources)),
      makeClient_(std::move(makeClient)),
      stop_(std::move(stop)) {}

void PeerUserFileFetcher::mvFetch(int32_t version, const std::vector<int32_t>& holders) {
  const std::vector<UserFileSource> sources = sources_(holders);
  if (sources.empty())
    plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "No link of this server leads to a server that holds version " +
                                                       std::to_string(version) + " of the users file of vault '" +
                                                       vault_ + "'.");
  ArchivePath paths;
  FetchItem item;
  item.vault = vault_;
  item.kind = kArchiveTypeUsersFile;
  item.fileId = kUsersFileId;
  item.version = version;
  item.requested = true;
  // Not a waiting client's download: a failed source is followed by the next one at once.
  item.scheduleId = -1;
  item.localPath = paths.moGetLocalPath(vault_, kUsersFileId, kArchiveTypeUsersFile);
  SessionFetchRecords records(session_);
  HRESULT last = E_ZLC_COULD_NOT_REPLICATE;
  std::string lastText;
  for (const UserFileSource& source : sources) {
    std::unique_ptr<PeerFetchClient> client = makeClient_();
    if (!client) plat::throwComError(E_OUTOFMEMORY, "Could not create the download client.");
    client->mvSetServer(vault_, source.address, source.port);
    ItemFetch fetch(item, records, stop_);
    try {
      fetch.mvRun(*client);
      return;
    } catch (const plat::ComError& e) {
      last = e.Error();
      lastText = e.Description();
      if (stop_ && stop_->isSet()) break;
    }
  }
  plat::throwComError(last,
                      lastText.empty() ? "The users file of vault '" + vault_ + "' could not be fetched." : lastText);
}

UserFileSync::UserFileSync(std::string vault, SpArchiveRef& session, UserFileFetcher& fetcher)
    : vault_(std::move(vault)), session_(session), fetcher_(fetcher) {
  ArchivePath paths;
  path_ = paths.moGetLocalPath(vault_, kUsersFileId, kArchiveTypeUsersFile);
}

bool UserFileSync::gbUnchanged(const std::string& usersFile, int32_t version) {
  if (version < 0) return false;
  std::string stored, pending;
  if (!readWhole(VersionStorage::mzGenerationFileName(usersFile, static_cast<uint32_t>(version)), stored)) return false;
  if (!readWhole(usersFile + ".tmp", pending)) return false;
  return stored == pending;
}

int32_t UserFileSync::miLatest(std::vector<int32_t>& holders, bool& heldHere) {
  int32_t version = 0;
  int64_t value = 0;
  Lst<int32_t> list;
  DATE date = 0;
  heldHere =
      session_.mhGetFileStatusForBackupFile(false, kUsersFileId, kArchiveTypeUsersFile, 0, version, value, list, date);
  holders.clear();
  for (LstPosition at = list.GetHeadPosition(); at;) holders.push_back(list.GetNext(at));
  return version;
}

int32_t UserFileSync::miHeldGeneration() {
  plat::ComPtr<IArchive> archive;
  plat::checkResult(CoCreateInstance(CLSID_SimpleArchive, archive), "Could not create SimpleArchive object.");
  int32_t generation = 0;
  plat::checkResult(archive->GetHeadRevision(path_, &generation));
  return generation;
}

void UserFileSync::mvFetchAndApply(int32_t version, const std::vector<int32_t>& holders) {
  fetcher_.mvFetch(version, holders);
  plat::ComPtr<IZLControl> control = controlObject();
  const HRESULT hr = control->UpdateRegFromUserFile(vault_);
  if (SUCCEEDED(hr)) {
    gpoGetUserInterface()->mvLogInformation("Applied version " + std::to_string(version) +
                                                " of the users file of vault '" + vault_ +
                                                "', which another server published.",
                                            routineName(), 0, kCategory, 0);
    return;
  }
  // Refused (damaged, foreign or not sane): the file is not kept here, and the vault
  // database no longer says that this server holds it, so nobody fetches it from here.
  const std::string text = "Version " + std::to_string(version) + " of the users file of vault '" + vault_ +
                           "' from another server was refused; this server's users stay as they were.";
  gpoGetUserInterface()->mvLogError(hr, text, routineName(), kCategory);
  try {
    plat::ComPtr<IArchive> archive;
    plat::checkResult(CoCreateInstance(CLSID_SimpleArchive, archive));
    archive->Delete(path_);
    // Reverting the latest version to itself drops only this server's holding of it.
    session_.mhRevertVersionIfLatest(kUsersFileId, kArchiveTypeUsersFile, version, version);
  } catch (const plat::ComError& e) {
    gpoGetUserInterface()->mvLogError(e.Error(), "The refused users file could not be removed: " + e.Description(),
                                      routineName(), kCategory);
  }
  plat::throwComError(hr, text);
}

void UserFileSync::mvSync() {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    plat::ComPtr<IZLControl> control = controlObject();
    plat::ComPtr<ISimpleArchive> pending;
    plat::checkResult(control->UpdateUserFileFromReg(vault_, pending.put()),
                      "Could not write the users file from this server's users.");
    if (!pending) plat::throwComError(E_POINTER);
    // Whatever leaves this pass without committing abandons the pending content.
    struct Abandon {
      plat::ComPtr<ISimpleArchive>& archive;
      ~Abandon() {
        if (archive) archive->AbandonOperation();
        archive.reset();
      }
    } abandon{pending};
    int32_t held = 0;
    plat::checkResult(pending->get_Version(&held));
    if (gbUnchanged(path_, held)) return;

    std::vector<int32_t> holders;
    bool heldHere = false;
    const int32_t latest = miLatest(holders, heldHere);
    // The generation held here is the vault's latest only when the database says so: a
    // generation written here but never published may carry the same number as another
    // server's publication.
    if (latest < held || (latest == held && (latest == 0 || heldHere))) {
      const int32_t next = held + 1;
      plat::checkResult(hookResult("publish"));
      // Claimed from the latest the database names: of two servers claiming at once,
      // one finds the latest moved on and looks again.
      if (session_.mhSetVersionIfLatest(kUsersFileId, kArchiveTypeUsersFile, latest, next)) {
        HRESULT committed = hookResult("commit");
        if (SUCCEEDED(committed)) committed = pending->put_Version(next);
        if (SUCCEEDED(committed)) committed = pending->CloseOperation();
        if (FAILED(committed)) {
          pending->AbandonOperation();
          pending.reset();
          bool revertedClaim = false;
          try {
            revertedClaim = session_.mhRevertVersionIfLatest(kUsersFileId, kArchiveTypeUsersFile, next, latest);
          } catch (const plat::ComError&) {
          }
          if (!revertedClaim)
            gpoGetUserInterface()->mvLogError(
                committed,
                "Version " + std::to_string(next) + " of the users file of vault '" + vault_ +
                    "' was claimed in the vault database but could not be stored, and the claim could not be taken "
                    "back.",
                routineName(), kCategory);
          plat::throwComError(committed, "Could not store version " + std::to_string(next) +
                                             " of the users file of vault '" + vault_ + "'.");
        }
        pending.reset();  // committed: nothing to abandon
        gpoGetUserInterface()->mvLogInformation(
            "Published version " + std::to_string(next) + " of the users file of vault '" + vault_ + "'.",
            routineName(), 0, kCategory, 0);
        return;
      }
      continue;  // another server published first: its version is fetched next pass
    }
    // Another server has published a newer file: it is fetched and applied, replacing
    // this server's lists, and the next pass compares again.
    pending->AbandonOperation();
    pending.reset();
    if (holders.empty())
      plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "No other server holds version " + std::to_string(latest) +
                                                         " of the users file of vault '" + vault_ + "'.");
    mvFetchAndApply(latest, holders);
  }
  plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "The users file of vault '" + vault_ +
                                                     "' kept changing on other "
                                                     "servers; this server's users were not published.");
}

void UserFileSync::mvReplicate() {
  std::vector<int32_t> holders;
  bool heldHere = false;
  const int32_t latest = miLatest(holders, heldHere);
  if (latest <= 0) return;  // no server has published one
  const int32_t held = miHeldGeneration();
  if (held > latest || (held == latest && heldHere)) return;  // the latest is here
  if (holders.empty())
    plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "No other server holds version " + std::to_string(latest) +
                                                       " of the users file of vault '" + vault_ + "'.");
  mvFetchAndApply(latest, holders);
}
