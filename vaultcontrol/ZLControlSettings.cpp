// The settings file, vault properties, SQL connection data, the server name and network paths.
#include "ZLControl.h"

#include "platform/ResultCodes.h"

HRESULT CZLControl::GetVaultInfo(const std::string& bsVaultName, const std::string& bsValueNames, std::string& pbsValues) { return E_NOTIMPL; }

HRESULT CZLControl::GetValidPath(const std::string& bsUncPath, std::string& pbsValidPath, const std::string& bsUserName, const std::string& bsPassword) { return E_NOTIMPL; }

HRESULT CZLControl::GetKeshdbFilePath(const std::string& bsVaultName, std::string& pbsKeshdbFilePath) { return E_NOTIMPL; }

HRESULT CZLControl::GetProperties(const std::string& bsVaultName, const std::string& bsKeys, std::string& pbsValues) { return E_NOTIMPL; }

HRESULT CZLControl::SetProperties(const std::string& bsVaultName, const std::string& bsKeys, const std::string& bsValues) { return E_NOTIMPL; }

HRESULT CZLControl::GetServerName(std::string& pbsName) { return E_NOTIMPL; }

HRESULT CZLControl::GetSqlInfo(const std::string& bsVaultName, std::string& pbsDbServer, std::string& pbsDbName, std::string& pbsUsername, std::string& pbsPassword) { return E_NOTIMPL; }
