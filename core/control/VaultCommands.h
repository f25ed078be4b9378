// The vault commands of the control connection: the calls of the connection's
// vault-control object (folders, vaults, properties, the server's name, SQL credentials),
// the install and the removal of a vault, and the archive move (ArchiveMove.h). Most are
// one call; a call's output text goes into the reply even when the call failed (such a
// reply is not sent, the result word says why). Each handler reads its arguments in the
// order the command sends them (protocol/ControlArguments.h).
#pragma once

#include <string>

#include "Blob.h"
#include "IZLControl.h"
#include "control/ControlConversation.h"
#include "platform/Types.h"

class VaultCommands {
 public:
  // The handlers (ControlHandlers.cpp lists them by code).
  static HRESULT ghGetKeshdbFilePath(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetOldVaultsInFolder(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetArchivePaths(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetFolderPath(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetVaultsInFolder(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetSubFolders(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetValidPath(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghDoesVaultExist(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghRemoveFolder(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghCreateFolder(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetVaultInfo(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetProperties(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghSetProperties(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetServerName(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetVaultFolder(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetDefaultCredentials(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghSetSqlCredentials(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghGetSqlInfo(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghMoveArchive(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghInstallVault(ControlConversation& c, int32_t code, Blob& args, Blob& reply);
  static HRESULT ghRemoveVault(ControlConversation& c, int32_t code, Blob& args, Blob& reply);

  // Test hook: called by the install of a vault with its name once its key is written
  // (with the mark of an install under way, settings::kInstallPending, which keeps the
  // vault out of the server's listings), before its database is made and the server's
  // services are told. A test holds the install there. Null: none.
  using InstallHook = void (*)(const std::string& vault);
  static void gvSetInstallHookForTests(InstallHook hook);

  // At the server's start, before the vaults' databases are opened: every vault whose
  // key still holds the mark of an install under way (an install a stop or a kill of the
  // server cut off; never one this process runs) is settled, with a warning line each.
  // Its archive folders hold no file: the install is undone (key and folders removed, as
  // a failed install). They hold files: the install is ended (database set up, mark
  // taken away), so that no file is lost; when that fails the vault stays unserved and
  // an error line says why.
  static void gvSettleInterruptedInstalls();

  // At the server's start, before the vaults are listed: every vault whose key still
  // holds the mark of a removal under way (settings::kRemovePending: a removal a stop or
  // a kill of the server cut off) is removed to its end, its archive folders and then its
  // key, with a warning line each that names the folders (an error line when it cannot
  // be ended: the vault stays unserved, and a second removal may be asked for).
  static void gvSettleInterruptedRemovals();

 private:
  // The steps of an install after the vault's key is written (database set up and
  // opened, the mark taken away); S_OK, or the failing step's code with `problem`.
  // `newInstall`: an install that runs now (a database another vault left in the folder
  // is set aside, VaultDatabaseSetup.h), not one a stop cut off.
  static HRESULT ghEndInstall(IZLControl& control, const std::string& name, const std::string& folderText,
                              const std::string& vaultId, bool newInstall, std::string& problem);
  // The settling of one install a stop cut off: undone (its archive folders hold no
  // file) or ended (they hold files).
  static void gvUndoCutOffInstall(IZLControl& control, const std::string& name);
  static void gvEndCutOffInstall(IZLControl& control, const std::string& name);
};
