// Installation, folders, archive paths and moves, the server state.
#include "ZLControl.h"

#include "platform/ResultCodes.h"

HRESULT CZLControl::InstallVault(const std::string& bsVaultName, const std::string& bsValueNames, const std::string& bsValues) { return E_NOTIMPL; }

HRESULT CZLControl::RemoveVault(const std::string& bsVaultName) { return E_NOTIMPL; }

HRESULT CZLControl::CreateFolder(const std::string& bsFolder) { return E_NOTIMPL; }

HRESULT CZLControl::RemoveFolder(const std::string& bsFolder) { return E_NOTIMPL; }

HRESULT CZLControl::GetSubFolders(const std::string& bsParentFolder, std::string& pbsSubFolders) { return E_NOTIMPL; }

HRESULT CZLControl::GetVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) { return E_NOTIMPL; }

HRESULT CZLControl::GetFolderPath(const std::string& bsFolder, std::string& pbsFolderPath) { return E_NOTIMPL; }

HRESULT CZLControl::IsServerStarted() { return E_NOTIMPL; }

HRESULT CZLControl::GetArchivePaths(const std::string& bsVaultName, std::string& pbsPaths) { return E_NOTIMPL; }

HRESULT CZLControl::MoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) { return E_NOTIMPL; }

HRESULT CZLControl::UpgradeVault(const std::string& bsVaultName) { return E_NOTIMPL; }

HRESULT CZLControl::GetOldVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) { return E_NOTIMPL; }

HRESULT CZLControl::GetVaults(std::string& pbsVaults) { return E_NOTIMPL; }

HRESULT CZLControl::GetVaultFolder(const std::string& bsVaultName, std::string& pbsVaultFolder) { return E_NOTIMPL; }

HRESULT CZLControl::UpgradeVaultEx(const std::string& oVaultName, IProgressCallback* poCallback) { return E_NOTIMPL; }
