// The vault commands of the control connection (VaultCommands.h): the calls of the
// vault-control object, the install and the removal of a vault.
#include "control/VaultCommands.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "ControlArguments.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "VaultDatabaseSetup.h"
#include "VaultName.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "control/ArchiveMove.h"
#include "control/VaultRemoval.h"
#include "platform/Boundary.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/RegKey.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "replication/ReplicatorSet.h"
#include "schedule/ServiceScheduler.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

std::string readText(Blob& args) { return gzNextControlText(args); }

// A command whose reply is the one text the vault-control call gives for one text
// argument.
using TextCall = HRESULT (IZLControl::*)(const std::string&, std::string&);
HRESULT textReply(ControlConversation& c, TextCall call, Blob& args, Blob& reply) {
  std::string in = readText(args), out;
  const HRESULT hr = (c.mrControl().*call)(in, out);
  reply << asBstr(out);
  return hr;
}

std::atomic<VaultCommands::InstallHook> g_installHook{nullptr};
// The names of the installs this process runs (in lower case), which the settling of
// installs a stop cut off leaves alone. Nothing waits on it: an install may be held for
// long (by a test's hook) while the start settles the others.
std::mutex g_installsLock;
std::set<std::string>& installsUnderWay() {
  static std::set<std::string>* const names = new std::set<std::string>();
  return *names;
}
struct InstallUnderWay {
  explicit InstallUnderWay(const std::string& vault) : name(plat::toLower(vault)) {
    std::lock_guard<std::mutex> hold(g_installsLock);
    installsUnderWay().insert(name);
  }
  ~InstallUnderWay() {
    std::lock_guard<std::mutex> hold(g_installsLock);
    installsUnderWay().erase(name);
  }
  InstallUnderWay(const InstallUnderWay&) = delete;
  InstallUnderWay& operator=(const InstallUnderWay&) = delete;
  std::string name;
};
bool installUnderWay(const std::string& vault) {
  std::lock_guard<std::mutex> hold(g_installsLock);
  return installsUnderWay().count(plat::toLower(vault)) > 0;
}
}  // namespace

void VaultCommands::gvSetInstallHookForTests(InstallHook hook) { g_installHook.store(hook); }

namespace {

// Whether an archive folder holds a stored item: any file below it (an install makes
// folders only).
bool holdsAnyFile(const std::string& folder) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) return true;
  }
  return false;
}

// Takes away what an install made, the key last: the archive folders inside the vault's
// folder that hold no file, the settings file and the database (with their journals
// and a temporary file of a write cut off), the vault's folder when nothing else is in
// it, then the key and the folder's entry (IZLControl::RemoveVault). A kill in between
// leaves the key with its mark, so the next start takes away the rest. `note` says what
// stays.
HRESULT undoInstall(IZLControl& control, const std::string& name, std::string& note) {
  std::string vaultFolder, parentText, pathsText;
  if (SUCCEEDED(control.GetVaultFolder(name, parentText)) && !parentText.empty() &&
      SUCCEEDED(control.GetFolderPath(parentText, vaultFolder)) && !vaultFolder.empty())
    vaultFolder += "/" + name;
  else
    vaultFolder.clear();
  if (!vaultFolder.empty() && SUCCEEDED(control.GetArchivePaths(name, pathsText))) {
    for (const std::string& path : plat::splitLines(pathsText))
      if (!path.empty() && plat::pathIsWithin(path, vaultFolder) && path != vaultFolder && !holdsAnyFile(path))
        plat::removeTreeBelow(plat::parentDirectory(path), plat::baseName(path));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(vaultFolder, ec)) {
      const std::string entryName = entry.path().filename().string();
      std::error_code kind;
      // Never a database that an earlier removal left and the install set aside.
      if (entry.is_regular_file(kind) && entryName.find(".removed-") == std::string::npos &&
          (entryName.rfind(name + ".keshdb", 0) == 0 || entryName.rfind(name + ".sqlite", 0) == 0))
        ::unlink(entry.path().c_str());
    }
    if (::rmdir(vaultFolder.c_str()) != 0 && errno != ENOENT)
      note = " Its folder " + vaultFolder + " holds other entries and stays.";
  }
  return control.RemoveVault(name);
}

}  // namespace

// An installed vault is usable at once: besides its folders and keys it gets its SQL
// account, its settings file and its database on SQLite in the vault folder, opened here
// (which makes its tables and enters this server), and the server's schedulers are told.
// A step that fails takes the vault away again and the install is refused with its code
// and a log line that says why. A vault id is made when the names give none.
//
// The vault is listed from the moment its key is written, so a server start that lists
// its vaults meanwhile may set up its scheduled services already. The listeners hear of
// an install that succeeds (the set-ups are once per vault, ServiceScheduler.h) and
// also of the removal of one that fails after its key was written, which stops what
// such a listing set up.
HRESULT VaultCommands::ghInstallVault(ControlConversation& c, int32_t, Blob& args, Blob&) {
  const char* source = "SCConnection::mhInstallVault";
  std::string vault = readText(args);
  std::string names = readText(args);
  std::string values = readText(args);
  std::string vaultId;
  {
    const std::vector<std::string> n = plat::splitLines(names), v = plat::splitLines(values);
    for (size_t i = 0; i < n.size() && i < v.size(); ++i)
      if (plat::iequals(n[i], settings::kVaultID.value)) vaultId = v[i];
  }
  const auto addValue = [&](const std::string& valueName, const std::string& value) {
    names += (!names.empty() && names.back() != '\n' ? "\n" : "") + valueName + "\n";
    values += (!values.empty() && values.back() != '\n' ? "\n" : "") + value + "\n";
  };
  if (vaultId.empty()) {
    vaultId = plat::guidToString(plat::newGuid(), false, true);
    addValue(settings::kVaultID.value, vaultId);
  }
  // The key comes with the mark that the install has not ended: the server's listings
  // (its start among them) leave the vault out until its database is made, and file
  // requests for it are refused.
  addValue(settings::kInstallPending.value, "1");
  // A start that settles installs a stop cut off does not take this one for one of them.
  const InstallUnderWay installing(vault.substr(vault.find_last_of('\\') + 1));
  SetErrorInfo(0, nullptr);
  HRESULT hr = c.mrControl().InstallVault(vault, names, values);
  if (hr < 0) {
    // The answer on the wire is the code alone; the log says which folder or key was
    // refused and why (the vault control's description).
    std::string why;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
      info->GetDescription(why);
      info->Release();
    }
    ui()->mvLogError(hr, "The vault '" + vault + "' was not installed: " + (why.empty() ? "refused." : why), source,
                     kCatServerControl);
    return hr;
  }
  const size_t cut = vault.find_last_of('\\');
  std::string name = vault.substr(cut + 1);
  if (const InstallHook hook = g_installHook.load()) hook(name);
  std::string problem;
  hr = ghEndInstall(c.mrControl(), name, vault.substr(0, cut), vaultId, true, problem);
  if (hr < 0) {
    std::string note;
    undoInstall(c.mrControl(), name, note);
    serverSignals().callListeners(VE_Removed, reinterpret_cast<uint64_t>(&name));
    gvLetGoOfVault(name);
    ui()->mvLogError(hr, "The vault '" + name + "' was not installed: " + problem + ".", source, kCatServerControl);
    return hr;
  }
  serverSignals().callListeners(VE_Installed, reinterpret_cast<uint64_t>(&name));
  return S_OK;
}

// The install's steps after the vault's key: the database set up (its settings file,
// account and file), opened, and the mark of the install taken away.
HRESULT VaultCommands::ghEndInstall(IZLControl& control, const std::string& name, const std::string& folderText,
                                    const std::string& vaultId, bool newInstall, std::string& problem) {
  const char* source = "SCConnection::mhInstallVault";
  std::string folder;
  HRESULT hr = control.GetFolderPath(folderText, folder);
  if (hr < 0) problem = "finding the vault's folder";
  if (hr >= 0) {
    VaultDatabaseSetup setup{name, folder + "/" + name, vaultId, "", "", "", "", newInstall};
    std::string setAside;
    hr = ghSetUpVaultDatabase(setup, problem, &setAside);
    if (!setAside.empty()) ui()->mvLogWarning(S_OK, setAside, source, kCatServerControl);
  }
  if (hr >= 0) {
    // The name was free until now: whatever is still kept under it belongs to a vault
    // removed behind the server's back (by the vault tool), never to this one.
    gvLetGoOfVault(name);
    try {
      std::shared_ptr<SpArchiveRef> session = DbsMgr::mpoGetInstance()->mpoGetSpArchive(name);
      ui()->mvLogInformation("Opened the database of vault '" + name + "' (this server's id " +
                                 std::to_string(session->miGetServerId()) + ").",
                             source, 0, kCatServerControl, 0);
    } catch (const plat::ComError& e) {
      hr = e.Error();
      problem = "opening its database: " + e.Description();
    }
  }
  if (hr >= 0) {
    CRegKey key;
    LONG rc = key.Open(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kInstallPending, 0, name),
                       KEY_READ | KEY_SET_VALUE);
    if (rc == ERROR_SUCCESS) rc = RegDeleteValue(key, settings::kInstallPending.value);
    if (rc != ERROR_SUCCESS) {
      hr = HRESULT_FROM_WIN32(rc);
      problem = "marking its install done";
    }
  }
  return hr;
}

// An install a stop cut off whose archive folders hold no file: taken away, as a failed
// install is.
void VaultCommands::gvUndoCutOffInstall(IZLControl& control, const std::string& name) {
  const char* source = "SCConnection::gvSettleInterruptedInstalls";
  std::string folderNote;
  const HRESULT removed = undoInstall(control, name, folderNote);
  serverSignals().callListeners(VE_Removed, reinterpret_cast<uint64_t>(&name));
  gvLetGoOfVault(name);
  if (SUCCEEDED(removed))
    ui()->mvLogWarning(S_OK,
                       "The install of vault '" + name +
                           "', which a stop of the server cut off, was undone: its key and folders were "
                           "removed (its archive folders held no file). Install it again." +
                           folderNote,
                       source, kCatStartup);
  else
    ui()->mvLogError(removed,
                     "The install of vault '" + name +
                         "', which a stop of the server cut off, could not be undone; the vault is not served. "
                         "Remove it (cvctl remove) and install it again.",
                     source, kCatStartup);
}

// An install a stop cut off whose archive folders hold files: ended, so that no file is
// lost.
void VaultCommands::gvEndCutOffInstall(IZLControl& control, const std::string& name) {
  const char* source = "SCConnection::gvSettleInterruptedInstalls";
  std::string folderText, vaultId, problem;
  HRESULT hr = control.GetVaultFolder(name, folderText);
  if (SUCCEEDED(hr)) {
    std::string reply;
    if (SUCCEEDED(control.GetProperties(name, settings::kVaultID.value, reply))) {
      const std::vector<std::string> values = plat::splitLines(reply);
      if (!values.empty()) vaultId = values.front();
    }
    hr = ghEndInstall(control, name, folderText, vaultId, false, problem);
  } else {
    problem = "finding the vault's folder";
  }
  if (FAILED(hr)) {
    ui()->mvLogError(hr,
                     "The install of vault '" + name +
                         "', which a stop of the server cut off, could not be ended: " + problem +
                         ". Its archive folders hold files, so it was not undone; the vault is not served until "
                         "its install ends.",
                     source, kCatStartup);
    return;
  }
  serverSignals().callListeners(VE_Installed, reinterpret_cast<uint64_t>(&name));
  ui()->mvLogWarning(S_OK,
                     "The install of vault '" + name +
                         "', which a stop of the server cut off, was ended: its archive folders hold files, which "
                         "were kept; its database is set up and the vault is served.",
                     source, kCatStartup);
}

void VaultCommands::gvSettleInterruptedInstalls() {
  plat::ComScope com;
  plat::ComPtr<IZLControl> control;
  if (FAILED(CoCreateInstance(CLSID_ZLControl, control, CLSCTX_ALL)) || !control) return;
  std::string listed;
  if (FAILED(control->GetVaults(listed))) return;
  for (std::string name : plat::splitLines(listed)) {
    if (!gbVaultInstallPending(name) || installUnderWay(name)) continue;
    // The install never answered its caller. A vault whose archive folders hold no file
    // was never written to (file requests are refused until the install ends): it is
    // taken away, as a failed install is. One that holds files (versions acknowledged by
    // a server that served vaults half installed) keeps them: its install is ended.
    std::string pathsText;
    bool files = false;
    if (SUCCEEDED(control->GetArchivePaths(name, pathsText)))
      for (const std::string& path : plat::splitLines(pathsText))
        if (!path.empty() && holdsAnyFile(path)) files = true;
    if (files)
      gvEndCutOffInstall(*control.get(), name);
    else
      gvUndoCutOffInstall(*control.get(), name);
  }
}

// The removal holds the vault alone first (vaultdb/ArchiveHold.h, as a move of its
// folders does): file requests, downloads and runs that use its folders end before
// anything is deleted, and those that arrive meanwhile wait and then find no vault. A
// request still writing while the folders went could leave a document folder behind
// (and the removal answered "done" with S_FALSE). Holders that do not end within the
// server key's ArchiveMoveWaitSeconds refuse the removal, nothing removed.
//
// The listeners hear of every removal that ran, also one that failed. What the server
// keeps of the vault goes only when the vault is gone (its key deleted, which a partial
// removal answered with S_FALSE has done too): a removal refused while the vault stays
// leaves its session and controller to the requests that still use them. All this
// happens under the hold, so no request that waited finds the removed vault's
// session or cached roots.
HRESULT VaultCommands::ghRemoveVault(ControlConversation& c, int32_t, Blob& args, Blob&) {
  const char* source = "SCConnection::mhRemoveVault";
  std::string vault = readText(args);
  ArchiveMoveHold folders;
  if (gbIsValidVaultName(vault)) {
    const uint32_t seconds = settings::guiReadMachineDwordOr(settings::kArchiveMoveWaitSeconds);
    if (!folders.acquire(vault, seconds * 1000)) {
      ui()->mvLogWarning(E_KESH_LOCKED,
                         "Vault '" + vault +
                             "' was not removed: " + gzWhyTheHoldWasNotHad(goArchiveHoldState(vault), seconds) +
                             ". Nothing was removed; remove it again when they have ended.",
                         source, kCatServerControl);
      return E_KESH_LOCKED;
    }
  }
  HRESULT hr = c.mrControl().RemoveVault(vault);
  if (hr == S_FALSE)
    ui()->mvLogWarning(hr,
                       "Vault '" + vault +
                           "' was removed, but not all of its archive folders could be deleted (a folder that is "
                           "not this computer's, that holds another vault's data or a registered root folder, or "
                           "a file that could not be deleted): what is left of them stays where the vault's "
                           "archive table named it.",
                       source, kCatServerControl);
  try {
    serverSignals().callListeners(1, reinterpret_cast<uint64_t>(&vault));
    if (hr >= 0 || c.mrControl().DoesVaultExist(vault) == S_FALSE)
      gvLetGoOfVault(vault);
    else
      ReplicatorSet::mpoGetInstance()->mpoGetReplicator(vault, false);
  } catch (...) {
    // The removal's own answer stands; what failed after it is logged.
    plat::reportCaughtException("control command RemoveVault, letting go of vault '" + vault + "'");
  }
  return hr;
}

// A removal a stop cut off left the vault's key with its mark: it is ended now, before
// the vaults are listed, as the removal would have ended (its folders, then its key).
void VaultCommands::gvSettleInterruptedRemovals() {
  const char* source = "SCConnection::gvSettleInterruptedRemovals";
  plat::ComScope com;
  plat::ComPtr<IZLControl> control;
  if (FAILED(CoCreateInstance(CLSID_ZLControl, control, CLSCTX_ALL)) || !control) return;
  std::string listed;
  if (FAILED(control->GetVaults(listed))) return;
  for (std::string name : plat::splitLines(listed)) {
    if (!gbVaultRemovePending(name)) continue;
    std::string pathsText;
    control->GetArchivePaths(name, pathsText);
    const HRESULT hr = control->RemoveVault(name);
    serverSignals().callListeners(VE_Removed, reinterpret_cast<uint64_t>(&name));
    gvLetGoOfVault(name);
    std::string folders;
    for (const std::string& path : plat::splitLines(pathsText))
      if (!path.empty()) folders += (folders.empty() ? "" : ", ") + path;
    if (hr == S_OK)
      ui()->mvLogWarning(S_OK,
                         "The removal of vault '" + name +
                             "', which a stop of the server cut off, was ended: its archive folders (" + folders +
                             ") and its key were removed.",
                         source, kCatStartup);
    else if (hr == S_FALSE)
      ui()->mvLogWarning(hr,
                         "The removal of vault '" + name +
                             "', which a stop of the server cut off, was ended, but not all of its archive folders (" +
                             folders + ") could be deleted: what is left of them stays. Its key was removed.",
                         source, kCatStartup);
    else
      ui()->mvLogError(hr,
                       "The removal of vault '" + name +
                           "', which a stop of the server cut off, could not be ended; the vault is not served. "
                           "Remove it again (cvctl remove).",
                       source, kCatStartup);
  }
}

HRESULT VaultCommands::ghGetKeshdbFilePath(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  return textReply(c, &IZLControl::GetKeshdbFilePath, args, reply);
}

HRESULT VaultCommands::ghGetOldVaultsInFolder(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  return textReply(c, &IZLControl::GetOldVaultsInFolder, args, reply);
}

HRESULT VaultCommands::ghGetArchivePaths(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  return textReply(c, &IZLControl::GetArchivePaths, args, reply);
}

HRESULT VaultCommands::ghGetFolderPath(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  return textReply(c, &IZLControl::GetFolderPath, args, reply);
}

HRESULT VaultCommands::ghGetVaultsInFolder(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  return textReply(c, &IZLControl::GetVaultsInFolder, args, reply);
}

HRESULT VaultCommands::ghGetSubFolders(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  return textReply(c, &IZLControl::GetSubFolders, args, reply);
}

HRESULT VaultCommands::ghGetValidPath(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  std::string path = readText(args), user = readText(args), password = readText(args), out;
  const HRESULT hr = c.mrControl().GetValidPath(path, out, user, password);
  plat::wipeSecret(password);
  reply << asBstr(out);
  return hr;
}

HRESULT VaultCommands::ghDoesVaultExist(ControlConversation& c, int32_t, Blob& args, Blob&) {
  return c.mrControl().DoesVaultExist(readText(args));
}

HRESULT VaultCommands::ghRemoveFolder(ControlConversation& c, int32_t, Blob& args, Blob&) {
  return c.mrControl().RemoveFolder(readText(args));
}

HRESULT VaultCommands::ghCreateFolder(ControlConversation& c, int32_t, Blob& args, Blob&) {
  return c.mrControl().CreateFolder(readText(args));
}

HRESULT VaultCommands::ghGetVaultInfo(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  std::string vault = readText(args), names = readText(args), out;
  const HRESULT hr = c.mrControl().GetVaultInfo(vault, names, out);
  reply << asBstr(out);
  return hr;
}

HRESULT VaultCommands::ghGetProperties(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  std::string vault = readText(args), keys = readText(args), out;
  const HRESULT hr = c.mrControl().GetProperties(vault, keys, out);
  reply << asBstr(out);
  return hr;
}

HRESULT VaultCommands::ghSetProperties(ControlConversation& c, int32_t, Blob& args, Blob&) {
  std::string vault = readText(args), keys = readText(args), values = readText(args);
  return c.mrControl().SetProperties(vault, keys, values);
}

HRESULT VaultCommands::ghGetServerName(ControlConversation& c, int32_t, Blob&, Blob& reply) {
  std::string out;
  const HRESULT hr = c.mrControl().GetServerName(out);
  reply << asBstr(out);
  return hr;
}

HRESULT VaultCommands::ghGetVaultFolder(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  std::string vault = readText(args), out;
  const HRESULT hr = c.mrControl().GetVaultFolder(vault, out);
  // No folder for a vault that does not exist is that vault's absence, not an empty
  // answer.
  if (hr == S_OK && out.empty() && c.mrControl().DoesVaultExist(vault) != S_OK) return E_ZLC_VAULT_DOESNT_EXIST;
  reply << asBstr(out);
  return hr;
}

HRESULT VaultCommands::ghGetDefaultCredentials(ControlConversation&, int32_t, Blob&, Blob& reply) {
  std::string user, password, admin;
  const HRESULT hr = ::ghGetDefaultCredentials(user, password, admin);
  if (hr >= 0) reply << asBstr(user) << asBstr(password) << asBstr(admin);
  plat::wipeSecret(password);
  plat::wipeSecret(admin);
  return hr;
}

HRESULT VaultCommands::ghSetSqlCredentials(ControlConversation&, int32_t, Blob& args, Blob&) {
  std::string vault = readText(args), user = readText(args), password = readText(args);
  const HRESULT hr = ::ghSetSqlCredentials(vault, user, password);
  plat::wipeSecret(password);
  return hr;
}

HRESULT VaultCommands::ghGetSqlInfo(ControlConversation& c, int32_t, Blob& args, Blob& reply) {
  std::string vault = readText(args), server, database, user, password;
  const HRESULT hr = c.mrControl().GetSqlInfo(vault, server, database, user, password);
  if (hr >= 0) reply << asBstr(server) << asBstr(database) << asBstr(user) << asBstr(password);
  plat::wipeSecret(password);
  return hr;
}

HRESULT VaultCommands::ghMoveArchive(ControlConversation& c, int32_t, Blob& args, Blob&) {
  const auto a = controlargs::gDecode<controlargs::MoveArchive>(args);
  return ghMoveArchiveInServer(c.mrControl(), c.mrSocket(), a.vault, a.archive, a.destination);
}
