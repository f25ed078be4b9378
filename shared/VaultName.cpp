#include "VaultName.h"

#include "platform/Text.h"

bool gbIsValidVaultName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || !plat::isValidUtf8(name)) return false;
  if (plat::utf16Length(name) > 255) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  return true;
}
