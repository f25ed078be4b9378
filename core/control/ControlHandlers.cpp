// The handler of every control command, by code, and the dispatch of a command to it
// (ControlHandlers.h).
#include "control/ControlHandlers.h"

#include <mutex>
#include <set>
#include <sstream>

#include "ControlArguments.h"
#include "ControlCommandTable.h"
#include "Operations.h"
#include "base/UserInterface.h"
#include "control/DbServerCommands.h"
#include "control/DirectoryCommands.h"
#include "control/MaintenanceCommands.h"
#include "control/ReplicationCommands.h"
#include "control/VaultCommands.h"
#include "control/WorkCommands.h"
#include "platform/ResultCodes.h"

namespace {

// The handlers withheld by a test (ControlHandlers::gvWithholdHandlerForTests).
std::mutex g_withheldLock;
// Hands out a bare reference and takes no lock itself, so a caller must hold g_withheldLock for as
// long as it uses the set, as both users below do.
std::set<int32_t>& withheldHandlers() {
  // Created on first use and not deleted, so a lookup on a connection thread while the process
  // exits still finds a living set.
  static std::set<int32_t>* codes = new std::set<int32_t>();
  return *codes;
}

// The log-in (136) and the log-in that ignores the rights (159): the connection's own
// checks; the reply is the connection's rights after it.
HRESULT login(ControlConversation& c, int32_t code, Blob&, Blob& reply) { return c.mhLogin(code, reply); }

// The close (the connection ends the conversation after its answer).
HRESULT close(ControlConversation&, int32_t, Blob&, Blob&) { return S_OK; }

// Plain values only, which lets the whole table be constexpr. Several codes may share one handler,
// and that is why a handler is also passed the code: both log-in codes reach login, which hands
// the code on to mhLogin to tell them apart.
struct Entry {
  int32_t code;
  ControlHandler handler;
};

// Every command's handler, by code.
constexpr Entry kEntries[] = {
    {Op_SCGetKeshdbFilePath, &VaultCommands::ghGetKeshdbFilePath},
    {Op_SCGetOldVaultsInFolder, &VaultCommands::ghGetOldVaultsInFolder},
    {Op_SCMoveArchive, &VaultCommands::ghMoveArchive},
    {Op_SCGetValidPath, &VaultCommands::ghGetValidPath},
    {Op_SCGetArchivePaths, &VaultCommands::ghGetArchivePaths},
    {Op_SCDoesVaultExist, &VaultCommands::ghDoesVaultExist},
    {Op_SCGetFolderPath, &VaultCommands::ghGetFolderPath},
    {Op_SCGetVaultsInFolder, &VaultCommands::ghGetVaultsInFolder},
    {Op_SCGetSubFolders, &VaultCommands::ghGetSubFolders},
    {Op_SCRemoveFolder, &VaultCommands::ghRemoveFolder},
    {Op_SCCreateFolder, &VaultCommands::ghCreateFolder},
    {Op_SCRemoveVault, &VaultCommands::ghRemoveVault},
    {Op_SCGetVaultInfo, &VaultCommands::ghGetVaultInfo},
    {Op_SCInstallVault, &VaultCommands::ghInstallVault},
    {Op_SCGetProperties, &VaultCommands::ghGetProperties},
    {Op_SCSetProperties, &VaultCommands::ghSetProperties},
    {Op_SCGetServerName, &VaultCommands::ghGetServerName},
    {Op_SCAnalyze, &MaintenanceCommands::ghAnalyze},
    {Op_SCLogin, &login},
    {Op_SCLoginIgnoreRights, &login},
    {Op_SCGetLogFile, &MaintenanceCommands::ghGetLogFile},
    {Op_SCClose, &close},
    {Op_SCGetDefaultCredentials, &VaultCommands::ghGetDefaultCredentials},
    {Op_SCGetVaultFolder, &VaultCommands::ghGetVaultFolder},
    {Op_SCSetSQLCredentials, &VaultCommands::ghSetSqlCredentials},
    {Op_SCSetupReplicatedUsers, &ReplicationCommands::ghSetupReplicatedUsers},
    {Op_SCRemoveReplicatedUsers, &ReplicationCommands::ghRemoveReplicatedUsers},
    {Op_SCUpdateReplicatedUsers, &ReplicationCommands::ghUpdateReplicatedUsers},
    {Op_SCUpgradeVault, &WorkCommands::ghRun},
    {Op_SCGetWorkIDs, &WorkCommands::ghRun},
    {Op_SCGetWorkData, &WorkCommands::ghRun},
    {Op_SCCancelWork, &WorkCommands::ghRun},
    {Op_SCDeleteWork, &WorkCommands::ghRun},
    {Op_SCGetResolveData, &WorkCommands::ghRun},
    {Op_SCSetResolveData, &WorkCommands::ghRun},
    {Op_SCGetSqlInfo, &VaultCommands::ghGetSqlInfo},
    {Op_SCCallDbServer, &DbServerCommands::ghCallDbServer},
    {Op_SCCallDbServerIgnoreRights, &DbServerCommands::ghCallDbServer},
    {Op_SCAddVaultListeners, &DbServerCommands::ghAddVaultListeners},
    {Op_SCGetDbServerCmd, &DbServerCommands::ghGetDbServerCmd},
    {Op_SCReturnDbServerCmd, &DbServerCommands::ghReturnDbServerCmd},
    {Op_SCTestReplication, &ReplicationCommands::ghTestReplication},
    {Op_SCArchiveTable1, &MaintenanceCommands::ghRunCheckJob},
    {Op_SCArchiveTable2, &MaintenanceCommands::ghRunCheckJob},
    {Op_SCArchiveTable3, &MaintenanceCommands::ghRunCheckJob},
    {Op_SCArchiveTable4, &MaintenanceCommands::ghRunCheckJob},
    {Op_SCArchiveTable5, &MaintenanceCommands::ghRunCheckJob},
    {Op_SCArchiveTable6, &MaintenanceCommands::ghRunCheckJob},
    {Op_SCReloadReplicationSchedules, &ReplicationCommands::ghReloadReplicationSchedules},
    {Op_SCDoADSync, &DirectoryCommands::ghRunSyncNow},
    {Op_SCADSyncStarted, &DirectoryCommands::ghSyncStarted},
    {Op_SCGetNonExistingGroups, &DirectoryCommands::ghGetNonExistingGroups},
};

}  // namespace

// Asks for exactly one text and takes it. This relies on gaDecodeTexts giving back at least one
// element, since front() has no defined result on an empty container.
std::string gzNextControlText(Blob& args) { return controlargs::gaDecodeTexts(args, 1).front(); }

// Plain set membership: withholding a code twice is the same as once, and giving back a code that
// was not withheld does nothing. A command whose handler was already looked up still runs.
void ControlHandlers::gvWithholdHandlerForTests(int32_t code, bool withheld) {
  std::lock_guard<std::mutex> hold(g_withheldLock);
  if (withheld)
    withheldHandlers().insert(code);
  else
    withheldHandlers().erase(code);
}

// The withheld set is asked before the table, so a withheld code looks just like a code without a
// row. The scan returns the first match; a second row with the same code would have no effect.
ControlHandler ControlHandlers::gpHandlerOf(int32_t code) {
  {
    // The lock covers this test alone. The table is constant and needs none, and the handler runs
    // later without it, so a command that waits long does not hold up other lookups.
    std::lock_guard<std::mutex> hold(g_withheldLock);
    if (withheldHandlers().count(code)) return nullptr;
  }
  for (const Entry& entry : kEntries)
    if (entry.code == code) return entry.handler;
  return nullptr;
}

HRESULT ControlHandlers::ghDispatch(ControlConversation& conversation, int32_t code, Blob& args, Blob& reply) {
  // The handler's result is returned unchanged. On a refusal neither the arguments nor the reply
  // are touched.
  if (ControlHandler handler = gpHandlerOf(code)) return handler(conversation, code, args, reply);
  UserInterface* ui = gpoGetUserInterface();
  const char* name = gzGetOperationName(code);
  std::ostringstream text;
  // The name can be null, and streaming a null char pointer is undefined, hence the "?". A
  // nameless code 9999 gives "Control command ? (9999) from ...".
  text << "Control command " << (name ? name : "?") << " (" << code << ") from " << conversation.mzPeerText()
       << " refused: the server has no handler for it.";
  // The command table decides the kind of log line here, not kEntries, so a withheld code that has
  // its row there is logged as an error.
  if (ControlCommandTable::find(code))
    ui->mvLogError(E_ZLC_INVALID_OPERATION, text.str(), "SCConnection::mhDispatch", kCatServerControl);
  else if (ui->mbLevelPasses(32))
    ui->mvLogInformation(text.str(), "SCConnection::mhDispatch", E_ZLC_INVALID_OPERATION, kCatServerControl, 32);
  // Both kinds of refusal give the same result, so the client cannot tell them apart.
  return E_ZLC_INVALID_OPERATION;
}
