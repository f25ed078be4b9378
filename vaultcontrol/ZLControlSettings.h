// The settings part of the vault-control object (zlcontrol::Settings; CZLControl
// forwards to it): a vault's
// settings file and properties, its SQL connection data, the server's name and port,
// and the accounts of network paths. Like the object it keeps nothing between calls.
// The methods that IZLControl's contract marks "lock" take zlcontrol::lockOfAllVaults.
#pragma once

#include <cstdint>
#include <string>

#include "ZLControlCommon.h"
#include "platform/Com.h"

namespace zlcontrol {

class Settings {
 public:
  HRESULT GetVaultInfo(const std::string& bsVaultName, const std::string& bsValueNames, std::string& pbsValues);
  HRESULT GetProperties(const std::string& bsVaultName, const std::string& bsKeys, std::string& pbsValues);
  HRESULT SetProperties(const std::string& bsVaultName, const std::string& bsKeys, const std::string& bsValues);
  HRESULT GetServerName(std::string& pbsName);
  HRESULT get_ServerPort(int32_t* pVal);
  HRESULT GetSqlInfo(const std::string& bsVaultName, std::string& pbsDbServer, std::string& pbsDbName,
                     std::string& pbsUsername, std::string& pbsPassword);
  HRESULT GetValidPath(const std::string& bsUncPath, std::string& pbsValidPath, const std::string& bsUserName,
                       const std::string& bsPassword);

  // The usable path of a vault's settings file, from the default value of its key. The
  // argument is a vault name or a folder text ending in "\<vault>" (the part after the
  // last backslash names the vault). E_ZLC_INVALID_OPERATION when the name is invalid,
  // the key cannot be opened or the file does not exist; E_ZLC_CANT_READ_REGISTRY when
  // the default value cannot be read.
  static HRESULT mhGetSettingsFilePath(const std::string& vaultArgument, std::string& path);
};

}  // namespace zlcontrol
