// The helpers shared by the parts of the vault-control object.
#include "ZLControlCommon.h"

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
  // The loop below stores an entry only when it meets its newline, so without this the last one
  // would be lost. "a\n\nb" gives "a", "" and "b"; a lone "\n" gives one empty entry.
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

std::string afterLastBackslash(const std::string& text) {
  size_t slash = text.rfind('\\');
  // A text ending in a backslash gives an empty name, which callers must be ready to refuse.
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

plat::CriticalSection& lockOfAllVaults() {
  static plat::CriticalSection lock;
  return lock;
}

std::string vaultKeyName(const std::string& nameOrId) {
  // A plain name comes back unchecked, even when no such key exists; callers validate it before
  // building a key path.
  if (nameOrId.empty() || nameOrId.front() != '{') return nameOrId;
  CRegKey vaults;
  if (vaults.Open(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_READ) != ERROR_SUCCESS) return {};
  try {
    std::string name;
    for (DWORD i = 0; gvEnumSubKey(vaults, i, name); ++i) {
      CRegKey vault;
      if (vault.Open(vaults, name, KEY_READ) != ERROR_SUCCESS) continue;
      // The stored identifier has no braces, so they are added to compare. A vault without one is
      // skipped, so "{}" matches nothing.
      std::string id = gzQueryStringOr(vault, settings::kVaultID.value, "");
      if (!id.empty() && plat::iequals("{" + id + "}", nameOrId)) return name;
    }
  } catch (const plat::ComError&) {
  }
  // A ComError during the search also ends here, looking the same as an unknown identifier.
  return {};
}

}  // namespace zlcontrol
