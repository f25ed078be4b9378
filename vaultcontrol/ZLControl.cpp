// The common helpers of the vault-control object, ServerPort and DoesVaultExist.
#include "ZLControl.h"

#include <mutex>
#include <vector>

#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "platform/Errors.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace zlcontrol {

std::string argumentText(const std::string& text) {
  size_t nul = text.find('\0');
  return nul == std::string::npos ? text : text.substr(0, nul);
}

std::vector<std::string> splitClosedList(const std::string& raw) {
  std::string text = argumentText(raw);
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (text.back() != '\n') text += '\n';
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> splitOpenList(const std::string& raw) { return plat::splitLines(argumentText(raw)); }

bool isValidVaultName(const std::string& name) { return gbIsValidVaultName(name); }

}  // namespace zlcontrol

plat::CriticalSection& CZLControl::lockOfAllVaults() {
  static plat::CriticalSection lock;
  return lock;
}

std::string CZLControl::mzGetVaultKeyName(const std::string& nameOrId) {
  if (nameOrId.empty() || nameOrId.front() != '{') return nameOrId;
  CRegKey vaults;
  if (vaults.Open(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_READ) != ERROR_SUCCESS) return {};
  try {
    std::string name;
    for (DWORD i = 0; gvEnumSubKey(vaults, i, name); ++i) {
      CRegKey vault;
      if (vault.Open(vaults, name, KEY_READ) != ERROR_SUCCESS) continue;
      std::string id = settings::gzReadStringOr(vault, settings::kVaultID);
      if (!id.empty() && plat::iequals("{" + id + "}", nameOrId)) return name;
    }
  } catch (const plat::ComError&) {
  }
  return {};
}

HRESULT CZLControl::get_ServerPort(int32_t* pVal) {
  std::lock_guard hold(lockOfAllVaults());
  CRegKey server;
  if (server.Open(HKEY_LOCAL_MACHINE, kServerKey, KEY_READ) != ERROR_SUCCESS) return E_ZLC_CANT_OPEN_REGISTRY;
  DWORD port = 0;
  if (settings::glReadDword(server, settings::kServerPort, port) != ERROR_SUCCESS || port < 1 || port > 65535)
    return E_FAIL;
  if (!pVal) return E_POINTER;
  *pVal = static_cast<int32_t>(port);
  return S_OK;
}

HRESULT CZLControl::DoesVaultExist(const std::string& bsVaultName) {
  std::lock_guard hold(lockOfAllVaults());
  const std::string given = zlcontrol::argumentText(bsVaultName);
  std::string name = mzGetVaultKeyName(given);
  if (name.empty()) return S_FALSE;
  // A name with a key separator would name a key below some vault's key.
  if (!zlcontrol::isValidVaultName(name)) return E_INVALIDARG;
  CRegKey vault;
  return vault.Open(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + name, KEY_READ) == ERROR_SUCCESS ? S_OK
                                                                                                          : S_FALSE;
}
