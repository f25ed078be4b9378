#include "peersync/UserFileSync.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "CHeader.h"
#include "IArchive.h"
#include "IZLControl.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SimpleArchive.h"
#include "UsersFile.h"
#include "base/ArchiveObjects.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "peersync/UserFileMerge.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/SpArchiveRef.h"

namespace {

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

void writeAll(int64_t handle, const std::string& bytes) {
  if (handle < 0) plat::throwComError(E_ZLC_IO_ERROR, "No file to write the users file to.");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(static_cast<int>(handle), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) plat::throwComError(E_ZLC_IO_ERROR, "Could not write the users file.");
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool gbUsersFileCarriesOwnUser(const std::string& vault, const std::string& user) {
  if (settings::goReadMachineDword(settings::kUseDefaultUsers, 0, vault).value_or(1) != 0) return false;
  const std::optional<DWORD> stored = settings::goReadMachineDword(settings::kConnectType, 0, vault);
  if (!stored) return false;
  const DWORD connectType = *stored;
  if (connectType & settings::kConnectOwn) return true;
  return (connectType & settings::kConnectWindows) && plat::iequals(user, kAdministratorName);
}

void gvSetUserFileSyncHook(std::function<HRESULT(const std::string& point)> hook) {
  std::lock_guard hold(hookLock());
  syncHook() = std::move(hook);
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
  plat::ComPtr<IArchive> archive =
      gpoMakeArchiveObject<IArchive>(CLSID_SimpleArchive, "Could not create SimpleArchive object.");
  int32_t generation = 0;
  plat::checkResult(archive->GetHeadRevision(path_, &generation));
  return generation;
}

void UserFileSync::mvApply(int32_t version, const std::string& how) {
  plat::ComPtr<IZLControl> control = controlObject();
  const HRESULT hr = control->UpdateRegFromUserFile(vault_);
  if (SUCCEEDED(hr)) {
    gpoGetUserInterface()->mvLogInformation(
        "Applied version " + std::to_string(version) + " of the users file of vault '" + vault_ + "', " + how + ".",
        routineName(), 0, kCategory, 0);
    return;
  }
  mvRefuse(version, hr);
}

void UserFileSync::mvRefuse(int32_t version, HRESULT hr) {
  // Refused (damaged, foreign or not sane): the file is not kept here, and the vault
  // database no longer says that this server holds it, so nobody fetches it from here.
  const std::string text = "Version " + std::to_string(version) + " of the users file of vault '" + vault_ +
                           "' from another server was refused; this server's users stay as they were.";
  gpoGetUserInterface()->mvLogError(hr, text, routineName(), kCategory);
  try {
    plat::ComPtr<IArchive> archive =
        gpoMakeArchiveObject<IArchive>(CLSID_SimpleArchive, "Could not create the archive object.");
    archive->Delete(path_);
    // Reverting the latest version to itself drops only this server's holding of it.
    session_.mhRevertVersionIfLatest(kUsersFileId, kArchiveTypeUsersFile, version, version);
  } catch (const plat::ComError& e) {
    gpoGetUserInterface()->mvLogError(e.Error(), "The refused users file could not be removed: " + e.Description(),
                                      routineName(), kCategory);
  }
  plat::throwComError(hr, text);
}

bool UserFileSync::mbFetch(int32_t version, const std::vector<int32_t>& holders) {
  if (holders.empty())
    plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "No other server holds version " + std::to_string(version) +
                                                       " of the users file of vault '" + vault_ + "'.");
  try {
    fetcher_.mvFetch(version, holders);
    return true;
  } catch (const plat::ComError&) {
    // A holder keeps only its newest generation: when another server published
    // meanwhile, the version asked for is gone there, and the caller looks again.
    std::vector<int32_t> now;
    bool heldHere = false;
    if (miLatest(now, heldHere) != version) return false;
    throw;
  }
}

bool UserFileSync::mbBehind() {
  std::vector<int32_t> holders;
  bool heldHere = false;
  const int32_t latest = miLatest(holders, heldHere);
  if (latest <= 0) return false;
  const int32_t held = miHeldGeneration();
  return !(held > latest || (held == latest && heldHere));
}

void UserFileSync::mvSync() { mvRun(false); }
void UserFileSync::mvPublish() { mvRun(true); }

void UserFileSync::mvRun(bool changeMadeHere) {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    plat::ComPtr<IZLControl> control = controlObject();
    plat::ComPtr<ISimpleArchive> pending;
    const HRESULT written = control->UpdateUserFileFromReg(vault_, pending.put());
    if (FAILED(written) && (written == E_ZLC_CANT_READ_REGISTRY || written == E_ZLC_CANT_OPEN_REGISTRY ||
                            written == E_ZLC_BAD_LOGIN_TYPE)) {
      if (pending) pending->AbandonOperation();
      // No user lists of the vault here (its own users are not set up on this server):
      // a change made here cannot be published; else the vault's file is taken when
      // one was published.
      if (changeMadeHere)
        plat::throwComError(E_ZLC_BAD_LOGIN_TYPE, "Vault '" + vault_ +
                                                      "' has no own user lists on this server, so a change of its "
                                                      "users made here cannot reach its other servers.");
      if (!mbBehind()) return;
      std::vector<int32_t> holders;
      bool heldHere = false;
      const int32_t latest = miLatest(holders, heldHere);
      if (!mbFetch(latest, holders)) continue;
      mvApply(latest, "which another server published");
      return;
    }
    plat::checkResult(written, "Could not write the users file from this server's users.");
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
    std::vector<int32_t> holders;
    bool heldHere = false;
    const int32_t latest = miLatest(holders, heldHere);
    // Changed here: the lists differ from the generation this server last held (which
    // it published, or fetched and applied), or no server has published any yet (the
    // generation here, written when the users were set up, is the vault's first).
    const bool changed = !gbUnchanged(path_, held) || (latest == 0 && held > 0);
    // The generation held here is the vault's latest only when the database says so: a
    // generation written here but never published may carry the same number as another
    // server's publication.
    const bool latestHere = latest < held || (latest == held && (latest == 0 || heldHere));
    if (!changed) {
      if (latestHere) return;
      pending->AbandonOperation();
      pending.reset();
      if (!mbFetch(latest, holders)) continue;
      mvApply(latest, "which another server published");
      return;
    }
    if (latestHere) {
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
          mvTakeBackClaim(next, latest, committed);
        }
        pending.reset();  // committed: nothing to abandon
        gpoGetUserInterface()->mvLogInformation(
            "Published version " + std::to_string(next) + " of the users file of vault '" + vault_ + "'.",
            routineName(), 0, kCategory, 0);
        return;
      }
      continue;  // another server published first: this change is carried into its file next pass
    }
    // Changed here, and another server has published a newer file: this server's change
    // is made again on top of it (UserFileMerge.h), never dropped.
    std::string base, local;
    struct Wipe {
      std::string& a;
      std::string& b;
      ~Wipe() {
        plat::wipeSecret(a);
        plat::wipeSecret(b);
      }
    } wipe{base, local};
    const bool haveBase =
        held > 0 && readWhole(VersionStorage::mzGenerationFileName(path_, static_cast<uint32_t>(held)), base);
    const bool haveLocal = readWhole(path_ + ".tmp", local);
    pending->AbandonOperation();
    pending.reset();
    if (!haveBase || !haveLocal) {
      // No generation here to tell this server's changes by (a server that never took
      // part): the vault's file is taken as it is.
      gpoGetUserInterface()->mvLogWarning(E_ZLC_COULD_NOT_REPLICATE,
                                          "This server held no users file of vault '" + vault_ +
                                              "', so its own user lists cannot be told apart from "
                                              "older ones; they are replaced by version " +
                                              std::to_string(latest) + ", which another server published.",
                                          routineName(), kCategory);
      if (!mbFetch(latest, holders)) continue;
      mvApply(latest, "which another server published");
      return;
    }
    std::string vaultId;
    plat::checkResult(control->GetProperties(vault_, settings::kVaultID.value, vaultId),
                      "Could not read the vault's identifier.");
    mvMergeAndPublish(UserFileCodec(vaultId), base, local);
    return;
  }
  plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "The users file of vault '" + vault_ +
                                                     "' kept changing on other "
                                                     "servers; this server's users were not published.");
}

void UserFileSync::mvTakeBackClaim(int32_t next, int32_t latest, HRESULT committed) {
  bool revertedClaim = false;
  try {
    revertedClaim = session_.mhRevertVersionIfLatest(kUsersFileId, kArchiveTypeUsersFile, next, latest);
  } catch (const plat::ComError&) {
  }
  if (!revertedClaim)
    gpoGetUserInterface()->mvLogError(committed,
                                      "Version " + std::to_string(next) + " of the users file of vault '" + vault_ +
                                          "' was claimed in the vault database but could not be stored, and the claim "
                                          "could not be taken back.",
                                      routineName(), kCategory);
  plat::throwComError(
      committed, "Could not store version " + std::to_string(next) + " of the users file of vault '" + vault_ + "'.");
}

void UserFileSync::mvMergeAndPublish(const UserFileCodec& codec, const std::string& baseBytes,
                                     const std::string& localBytes) {
  WipedUsers base, local;
  codec.mvRead(baseBytes, base.content);
  codec.mvRead(localBytes, local.content);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::vector<int32_t> holders;
    bool heldHere = false;
    const int32_t latest = miLatest(holders, heldHere);
    if (!(miHeldGeneration() == latest && heldHere) && !mbFetch(latest, holders)) continue;
    std::string remoteBytes;
    struct Wipe {
      std::string& s;
      ~Wipe() { plat::wipeSecret(s); }
    } wipe{remoteBytes};
    if (!readWhole(VersionStorage::mzGenerationFileName(path_, static_cast<uint32_t>(latest)), remoteBytes))
      plat::throwComError(E_ZLC_CANT_OPEN_LOCAL_FILE, "Version " + std::to_string(latest) +
                                                          " of the users file of vault '" + vault_ +
                                                          "' is not here after its fetch.");
    WipedUsers remote, merged;
    try {
      codec.mvRead(remoteBytes, remote.content);
    } catch (const plat::ComError& e) {
      mvRefuse(latest, e.Error());
    }
    gvMergeUsers(base.content, local.content, remote.content, merged.content);
    if (merged.content == remote.content) {
      mvApply(latest, "which another server published (it holds this server's changes already)");
      return;
    }
    const int32_t next = latest + 1;
    std::string bytes = codec.mzWrite(merged.content);
    struct WipeBytes {
      std::string& s;
      ~WipeBytes() { plat::wipeSecret(s); }
    } wipeBytes{bytes};
    plat::ComPtr<ISimpleArchive> archive =
        gpoMakeArchiveObject<ISimpleArchive>(CLSID_SimpleArchive, "Could not create SimpleArchive object.");
    struct Abandon {
      plat::ComPtr<ISimpleArchive>& archive;
      ~Abandon() {
        if (archive) archive->AbandonOperation();
      }
    } abandon{archive};
    int64_t handle = -1;
    plat::checkResult(archive->UpdateArchive(path_, "", &handle), "Could not write the merged users file.");
    writeAll(handle, bytes);
    plat::checkResult(archive->put_Version(next));
    plat::checkResult(hookResult("publish"));
    if (!session_.mhSetVersionIfLatest(kUsersFileId, kArchiveTypeUsersFile, latest, next)) continue;  // moved on
    HRESULT committed = hookResult("commit");
    if (SUCCEEDED(committed)) committed = archive->CloseOperation();
    if (FAILED(committed)) {
      archive->AbandonOperation();
      archive.reset();
      mvTakeBackClaim(next, latest, committed);
    }
    archive.reset();  // committed
    gpoGetUserInterface()->mvLogInformation("Published version " + std::to_string(next) +
                                                " of the users file of vault '" + vault_ +
                                                "': this server's changes made again on top of version " +
                                                std::to_string(latest) + ", which another server published.",
                                            routineName(), 0, kCategory, 0);
    mvApply(next, "which carries this server's changes on top of the other servers'");
    return;
  }
  plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "The users file of vault '" + vault_ +
                                                     "' kept changing on other "
                                                     "servers; this server's users were not published.");
}
