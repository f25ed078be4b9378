// The handler of every control command, by code, and the dispatch of a command to it.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "CWinSocketException.h"
#include "ControlArguments.h"
#include "ControlCommandTable.h"
#include "FrameHelpers.h"
#include "Operations.h"
#include "OwnUsers.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "VaultDatabaseSetup.h"
#include "VaultName.h"
#include "base/ServerSignals.h"
#include "base/StrFile.h"
#include "base/UserInterface.h"
#include "checks/CheckJobs.h"
#include "control/ArchiveMove.h"
#include "control/NamesNotKnown.h"
#include "control/SCConnection.h"
#include "control/VaultRemoval.h"
#include "platform/Boundary.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/RegKey.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "replication/Replicator.h"
#include "replication/ReplicatorSet.h"
#include "schedule/DirectorySyncService.h"
#include "schedule/ScheduledServices.h"
#include "schedule/ServiceScheduler.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"
#include "works/WorkRegistry.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

// The next text of a text-only command's arguments (controlargs::gaEncodeTexts).
std::string readText(Blob& args) { return controlargs::gaDecodeTexts(args, 1).front(); }

ArchiveHold holdUsersFileFolder(const std::string& vault, const char* command) {
  // The users file lies in archive folder 0: a move of that folder copies it, checks the
  // copy and deletes the old folder, so a write in between would be lost. The write
  // waits for a move that runs; a move that comes later waits for the write.
  if (!gbIsValidVaultName(vault)) return ArchiveHold();
  const int kUsersFileFolder = giArchiveRootOf(0, kArchiveTypeUsersFile);
  ArchiveHold held = ArchiveHold::gTakeIfFree(vault, kUsersFileFolder);
  if (held.holds()) return held;
  gpoGetUserInterface()->mvLogInformation(std::string("Control command ") + command + " for vault '" + vault +
                                              "' waits for the move of the vault's archive folder 0, which holds "
                                              "its users file, to end.",
                                          "SCConnection::holdUsersFileFolder", 0, kCatServerControl, 0);
  return ArchiveHold(vault, kUsersFileFolder);
}

}  // namespace

namespace {

// The handlers withheld by a test (SCConnection::gvWithholdHandlerForTests).
std::mutex g_withheldLock;
std::set<int32_t>& withheldHandlers() {
  static std::set<int32_t>* codes = new std::set<int32_t>();
  return *codes;
}

}  // namespace

void SCConnection::gvWithholdHandlerForTests(int32_t code, bool withheld) {
  std::lock_guard<std::mutex> hold(g_withheldLock);
  if (withheld)
    withheldHandlers().insert(code);
  else
    withheldHandlers().erase(code);
}

// Every command's handler, by code. A handler reads its arguments in the order the
// command sends them; most are one call of the connection's vault-control object.
SCConnection::Handler SCConnection::gpHandlerOf(int32_t code) {
  struct Entry {
    int32_t code;
    Handler handler;
  };
  using C = SCConnection;
  // A command whose reply is the one text the vault-control call gives for one text
  // argument.
  using TextCall = HRESULT (IZLControl::*)(const std::string&, std::string&);
  static const auto textReply = [](C& s, TextCall call, Blob& args, Blob& reply) {
    std::string in = readText(args), out;
    const HRESULT hr = (s.control_.get()->*call)(in, out);
    reply << asBstr(out);
    return hr;
  };
  static const Entry entries[] = {
      {Op_SCGetKeshdbFilePath,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         return textReply(s, &IZLControl::GetKeshdbFilePath, args, reply);
       }},
      {Op_SCGetOldVaultsInFolder,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         return textReply(s, &IZLControl::GetOldVaultsInFolder, args, reply);
       }},
      {Op_SCMoveArchive,
       [](C& s, int32_t, Blob& args, Blob&) {
         const auto a = controlargs::gDecode<controlargs::MoveArchive>(args);
         return ghMoveArchiveInServer(*s.control_.get(), *s.socket_, a.vault, a.archive, a.destination);
       }},
      {Op_SCGetValidPath,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string path = readText(args), user = readText(args), password = readText(args), out;
         const HRESULT hr = s.control_->GetValidPath(path, out, user, password);
         plat::wipeSecret(password);
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCGetArchivePaths,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         return textReply(s, &IZLControl::GetArchivePaths, args, reply);
       }},
      {Op_SCDoesVaultExist, [](C& s, int32_t, Blob& args, Blob&) { return s.control_->DoesVaultExist(readText(args)); }},
      {Op_SCGetFolderPath,
       [](C& s, int32_t, Blob& args, Blob& reply) { return textReply(s, &IZLControl::GetFolderPath, args, reply); }},
      {Op_SCGetVaultsInFolder,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         return textReply(s, &IZLControl::GetVaultsInFolder, args, reply);
       }},
      {Op_SCGetSubFolders,
       [](C& s, int32_t, Blob& args, Blob& reply) { return textReply(s, &IZLControl::GetSubFolders, args, reply); }},
      {Op_SCRemoveFolder, [](C& s, int32_t, Blob& args, Blob&) { return s.control_->RemoveFolder(readText(args)); }},
      {Op_SCCreateFolder, [](C& s, int32_t, Blob& args, Blob&) { return s.control_->CreateFolder(readText(args)); }},
      {Op_SCRemoveVault, [](C& s, int32_t, Blob& args, Blob&) { return s.mhRemoveVault(args); }},
      {Op_SCGetVaultInfo,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string vault = readText(args), names = readText(args), out;
         const HRESULT hr = s.control_->GetVaultInfo(vault, names, out);
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCInstallVault, [](C& s, int32_t, Blob& args, Blob&) { return s.mhInstallVault(args); }},
      {Op_SCGetProperties,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string vault = readText(args), keys = readText(args), out;
         const HRESULT hr = s.control_->GetProperties(vault, keys, out);
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCSetProperties,
       [](C& s, int32_t, Blob& args, Blob&) {
         std::string vault = readText(args), keys = readText(args), values = readText(args);
         return s.control_->SetProperties(vault, keys, values);
       }},
      {Op_SCGetServerName,
       [](C& s, int32_t, Blob&, Blob& reply) {
         std::string out;
         const HRESULT hr = s.control_->GetServerName(out);
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCAnalyze, [](C& s, int32_t, Blob& args, Blob&) { return s.mhAnalyze(args); }},
      {Op_SCLogin, &C::ghLoginHandler},
      {Op_SCLoginIgnoreRights, &C::ghLoginHandler},
      {Op_SCGetLogFile, [](C& s, int32_t, Blob&, Blob& reply) { return s.mhGetLogFile(reply); }},
      {Op_SCClose, [](C&, int32_t, Blob&, Blob&) { return S_OK; }},
      {Op_SCGetDefaultCredentials,
       [](C&, int32_t, Blob&, Blob& reply) {
         std::string user, password, admin;
         const HRESULT hr = ghGetDefaultCredentials(user, password, admin);
         if (hr >= 0) reply << asBstr(user) << asBstr(password) << asBstr(admin);
         plat::wipeSecret(password);
         plat::wipeSecret(admin);
         return hr;
       }},
      {Op_SCGetVaultFolder,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string vault = readText(args), out;
         const HRESULT hr = s.control_->GetVaultFolder(vault, out);
         // No folder for a vault that does not exist is that vault's absence, not an
         // empty answer.
         if (hr == S_OK && out.empty() && s.control_->DoesVaultExist(vault) != S_OK) return E_ZLC_VAULT_DOESNT_EXIST;
         reply << asBstr(out);
         return hr;
       }},
      {Op_SCSetSQLCredentials,
       [](C&, int32_t, Blob& args, Blob&) {
         std::string vault = readText(args), user = readText(args), password = readText(args);
         const HRESULT hr = ghSetSqlCredentials(vault, user, password);
         plat::wipeSecret(password);
         return hr;
       }},
      {Op_SCSetupReplicatedUsers, [](C& s, int32_t, Blob& args, Blob&) { return s.mhSetupReplicatedUsers(args); }},
      {Op_SCRemoveReplicatedUsers,
       [](C& s, int32_t, Blob& args, Blob&) {
         const auto a = controlargs::gDecode<controlargs::RemoveReplicatedUsers>(args);
         const ArchiveHold folder = holdUsersFileFolder(a.vault, "RemoveReplicatedUsers (143)");
         return s.control_->RemoveReplicatedUsers(a.vault, static_cast<int32_t>(a.useDefault));
       }},
      {Op_SCUpdateReplicatedUsers, [](C& s, int32_t, Blob& args, Blob&) { return s.mhUpdateReplicatedUsers(args); }},
      {Op_SCUpgradeVault, &C::ghWorkHandler},
      {Op_SCGetWorkIDs, &C::ghWorkHandler},
      {Op_SCGetWorkData, &C::ghWorkHandler},
      {Op_SCCancelWork, &C::ghWorkHandler},
      {Op_SCDeleteWork, &C::ghWorkHandler},
      {Op_SCGetResolveData, &C::ghWorkHandler},
      {Op_SCSetResolveData, &C::ghWorkHandler},
      {Op_SCGetSqlInfo,
       [](C& s, int32_t, Blob& args, Blob& reply) {
         std::string vault = readText(args), server, database, user, password;
         const HRESULT hr = s.control_->GetSqlInfo(vault, server, database, user, password);
         if (hr >= 0) reply << asBstr(server) << asBstr(database) << asBstr(user) << asBstr(password);
         plat::wipeSecret(password);
         return hr;
       }},
      {Op_SCCallDbServer, &C::ghCallDbServerHandler},
      {Op_SCCallDbServerIgnoreRights, &C::ghCallDbServerHandler},
      {Op_SCAddVaultListeners, [](C& s, int32_t, Blob& args, Blob&) { return s.mhAddVaultListeners(args); }},
      {Op_SCGetDbServerCmd, [](C& s, int32_t, Blob&, Blob& reply) { return s.mhGetDbServerCmd(reply); }},
      {Op_SCReturnDbServerCmd, [](C& s, int32_t, Blob& args, Blob&) { return s.mhReturnDbServerCmd(args); }},
      {Op_SCTestReplication, [](C& s, int32_t, Blob& args, Blob& reply) { return s.mhTestReplication(args, reply); }},
      {Op_SCArchiveTable1, &C::ghCheckJobHandler},
      {Op_SCArchiveTable2, &C::ghCheckJobHandler},
      {Op_SCArchiveTable3, &C::ghCheckJobHandler},
      {Op_SCArchiveTable4, &C::ghCheckJobHandler},
      {Op_SCArchiveTable5, &C::ghCheckJobHandler},
      {Op_SCArchiveTable6, &C::ghCheckJobHandler},
      {Op_SCReloadReplicationSchedules,
       [](C& s, int32_t, Blob& args, Blob&) { return s.mhReloadReplicationSchedules(args); }},
      {Op_SCDoADSync,
       [](C&, int32_t, Blob& args, Blob& reply) {
         const auto a = controlargs::gDecode<controlargs::DirectorySync>(args);
         int32_t id = 0;
         const HRESULT hr = ghRunDirectorySyncNow(a.requesterId, a.syncNumber, a.vault, id);
         reply << id;
         return hr;
       }},
      {Op_SCADSyncStarted,
       [](C&, int32_t, Blob& args, Blob&) {
         const auto a = controlargs::gDecode<controlargs::SyncStarted>(args);
         gvWaitForDirectorySyncOf(a.serverId, a.syncNumber, a.vault);
         return S_OK;
       }},
      {Op_SCGetNonExistingGroups,
       [](C& s, int32_t, Blob& args, Blob& reply) { return s.mhGetNonExistingGroups(args, reply); }},
  };
  {
    std::lock_guard<std::mutex> hold(g_withheldLock);
    if (withheldHandlers().count(code)) return nullptr;
  }
  for (const Entry& entry : entries)
    if (entry.code == code) return entry.handler;
  return nullptr;
}

// The handlers that several codes share.
HRESULT SCConnection::ghLoginHandler(SCConnection& s, int32_t code, Blob&, Blob& reply) {
  const HRESULT hr = s.mhLogin(code == Op_SCLoginIgnoreRights);
  reply << static_cast<uint32_t>(s.rights_);
  return hr;
}
HRESULT SCConnection::ghWorkHandler(SCConnection& s, int32_t code, Blob& args, Blob& reply) {
  return s.mhWorkCommand(code, args, reply);
}
HRESULT SCConnection::ghCallDbServerHandler(SCConnection& s, int32_t, Blob& args, Blob& reply) {
  const GUID vaultId = controlargs::gDecodeDbServerCallVault(args);
  return ghCallDbServer(vaultId, args, reply, &s);
}
HRESULT SCConnection::ghCheckJobHandler(SCConnection& s, int32_t code, Blob& args, Blob&) {
  return s.mhRunCheckerJob(code, args);
}

HRESULT SCConnection::mhDispatch(int32_t code, Blob& args, Blob& reply) {
  if (Handler handler = gpHandlerOf(code)) return handler(*this, code, args, reply);
  const char* name = gzGetOperationName(code);
  std::ostringstream text;
  text << "Control command " << (name ? name : "?") << " (" << code << ") from " << mzPeerText()
       << " refused: the server has no handler for it.";
  if (ControlCommandTable::find(code))
    ui()->mvLogError(E_ZLC_INVALID_OPERATION, text.str(), "SCConnection::mhDispatch", kCatServerControl);
  else if (ui()->mbLevelPasses(32))
    ui()->mvLogInformation(text.str(), "SCConnection::mhDispatch", E_ZLC_INVALID_OPERATION, kCatServerControl, 32);
  return E_ZLC_INVALID_OPERATION;
}
