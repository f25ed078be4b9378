#include "VaultTypeStore.h"

#include <algorithm>

#include "LsaPasswordStore.h"
#include "platform/Errors.h"
#include "platform/Text.h"

std::string gzVaultTypeSecretName(const std::string& vaultId) {
  std::u16string units = plat::utf8ToUtf16(vaultId);
  units.erase(std::remove(units.begin(), units.end(), u'\n'), units.end());
  std::reverse(units.begin(), units.end());
  return plat::utf16ToUtf8(units);
}

bool gbStoreVaultType(const std::string& vaultId, const std::string& vaultType) {
  const std::string name = gzVaultTypeSecretName(vaultId);
  if (name.empty()) return false;
  try {
    gvStorePrivateData(name, vaultType);
    return true;
  } catch (const plat::ComError&) {
    return false;
  }
}

std::string gzReadVaultType(const std::string& vaultId) {
  const std::string name = gzVaultTypeSecretName(vaultId);
  if (name.empty()) return {};
  try {
    return gzRetrievePrivateData(name);
  } catch (const plat::ComError&) {
    return {};
  }
}
