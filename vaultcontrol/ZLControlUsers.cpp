// The users file and the replicated users.
#include "ZLControl.h"

#include "platform/ResultCodes.h"

HRESULT CZLControl::SetupReplicatedUsers(const std::string& bsVaultName) { return E_NOTIMPL; }

HRESULT CZLControl::RemoveReplicatedUsers(const std::string& bsVaultName, int32_t lUseDefaultUsers) { return E_NOTIMPL; }

HRESULT CZLControl::UpdateUserFileFromReg(const std::string& oVaultName, ISimpleArchive** ppoArchive) { return E_NOTIMPL; }

HRESULT CZLControl::UpdateRegFromUserFile(const std::string& oVaultName) { return E_NOTIMPL; }

HRESULT CZLControl::mhGetUserFilePath(const std::string& vaultName, std::string& path) { return E_NOTIMPL; }
