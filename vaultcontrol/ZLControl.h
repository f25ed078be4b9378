// The vault-control object: the bookkeeping of this computer's vaults (the registry
// tree below the server key, the vault and archive folders, each vault's settings file
// and users file, and its database connection data). It keeps nothing between calls:
// every method reads and writes the registry and the disk afresh.
//
// It is the component's face (IZLControl, IZLArchiveMover) and does no work itself:
// each method forwards to one of its three parts, each a class of its own:
//   zlcontrol::Vaults    (ZLControlVaults.h)   - installation, folders, archive paths
//                                             and moves, server state
//   zlcontrol::Settings  (ZLControlSettings.h) - the settings file, properties, SQL
//                                             connection data, names
//   zlcontrol::Users     (ZLControlUsers.h)    - the users file and the replicated users
// and what they share is ZLControlCommon.h's. The methods marked "lock" in IZLControl's
// contract take the process-wide lock (zlcontrol::lockOfAllVaults) for their whole run;
// the others do not.
#pragma once

#include <string>

#include "IZLControl.h"
#include "ZLControlCommon.h"
#include "ZLControlSettings.h"
#include "ZLControlUsers.h"
#include "ZLControlVaults.h"
#include "platform/Com.h"

class CZLControl : public plat::ComObject<CZLControl, IZLControl, IZLArchiveMover> {
 public:
  HRESULT InstallVault(const std::string& bsVaultName, const std::string& bsValueNames,
                       const std::string& bsValues) override;
  HRESULT GetVaultInfo(const std::string& bsVaultName, const std::string& bsValueNames,
                       std::string& pbsValues) override;
  HRESULT RemoveVault(const std::string& bsVaultName) override;
  HRESULT CreateFolder(const std::string& bsFolder) override;
  HRESULT RemoveFolder(const std::string& bsFolder) override;
  HRESULT GetSubFolders(const std::string& bsParentFolder, std::string& pbsSubFolders) override;
  HRESULT GetVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) override;
  HRESULT GetFolderPath(const std::string& bsFolder, std::string& pbsFolderPath) override;
  HRESULT get_ServerPort(int32_t* pVal) override;
  HRESULT IsServerStarted() override;
  HRESULT DoesVaultExist(const std::string& bsVaultName) override;
  HRESULT GetArchivePaths(const std::string& bsVaultName, std::string& pbsPaths) override;
  HRESULT GetValidPath(const std::string& bsUncPath, std::string& pbsValidPath, const std::string& bsUserName,
                       const std::string& bsPassword) override;
  HRESULT MoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) override;
  HRESULT MoveArchiveHeldByServer(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) override;
  HRESULT FinishInterruptedMoves(std::string& pbsReport) override;
  HRESULT UpgradeVault(const std::string& bsVaultName) override;
  HRESULT GetOldVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) override;
  HRESULT GetKeshdbFilePath(const std::string& bsVaultName, std::string& pbsKeshdbFilePath) override;
  HRESULT GetProperties(const std::string& bsVaultName, const std::string& bsKeys, std::string& pbsValues) override;
  HRESULT SetProperties(const std::string& bsVaultName, const std::string& bsKeys,
                        const std::string& bsValues) override;
  HRESULT GetServerName(std::string& pbsName) override;
  HRESULT GetVaults(std::string& pbsVaults) override;
  HRESULT GetSqlInfo(const std::string& bsVaultName, std::string& pbsDbServer, std::string& pbsDbName,
                     std::string& pbsUsername, std::string& pbsPassword) override;
  HRESULT GetVaultFolder(const std::string& bsVaultName, std::string& pbsVaultFolder) override;
  HRESULT SetupReplicatedUsers(const std::string& bsVaultName) override;
  HRESULT RemoveReplicatedUsers(const std::string& bsVaultName, int32_t lUseDefaultUsers) override;
  HRESULT UpdateUserFileFromReg(const std::string& oVaultName, ISimpleArchive** ppoArchive) override;
  HRESULT UpdateRegFromUserFile(const std::string& oVaultName) override;
  HRESULT UpgradeVaultEx(const std::string& oVaultName, IProgressCallback* poCallback) override;

 private:
  // The settings part comes first: the other two read through it.
  zlcontrol::Settings settings_;
  zlcontrol::Vaults vaults_{settings_};
  zlcontrol::Users users_{settings_};
};
