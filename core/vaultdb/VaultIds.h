// Vault identifiers: the GUID (`VaultID`) that names a vault across the servers, read
// from the vault's registry key and kept in a process-wide cache.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "RegistryKeys.h"
#include "platform/Types.h"

// The longest vault name, in UTF-16 units.
inline constexpr size_t kMaxVaultNameChars = 256;

// Upper-case vault name -> `VaultID` text in braces. Entries are never replaced: a
// vault keeps its first answer while it is installed. A removed vault's entry goes
// (mvForget), so a vault installed again under its name is read afresh. Safe for use
// from several threads.
class VaultGuidCache {
 public:
  VaultGuidCache() = default;
  virtual ~VaultGuidCache() = default;
  VaultGuidCache(const VaultGuidCache&) = delete;
  VaultGuidCache& operator=(const VaultGuidCache&) = delete;

  // The braced text kept for an upper-case name.
  bool mbFind(const std::string& upperName, std::string& bracedText) const;
  // Keeps the text unless the name has one already; `bracedText` becomes the kept one.
  void mvInsert(const std::string& upperName, std::string& bracedText);
  // Forgets the text kept for an upper-case name.
  void mvForget(const std::string& upperName);
  size_t muSize() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> entries_;
};

// The process-wide cache, made on first use.
VaultGuidCache* gpoGetVaultGuidCache();

// True when the name may be used in a registry key path: not empty, at most
// kMaxVaultNameChars UTF-16 units, valid UTF-8, no "\", "/", NUL or other control
// character, and not "." or "..".
bool gbIsValidVaultName(std::string_view name);

// The GUID of a vault, found by name without regard to letter case. True with `guid`
// filled; false when the name is not a valid vault name, the vault has no readable
// `VaultID` (REG_SZ, or REG_EXPAND_SZ after expansion) or its text does not parse.
// A successful answer is kept in the cache; a failure is not, so the next call reads
// the registry again.
bool gzGetVaultGuid(VaultGuidCache* cache, std::string_view vaultName, GUID& guid);

// Forgets what the cache keeps of a vault (the vault was removed), found by name
// without regard to letter case.
void gvForgetVaultGuid(VaultGuidCache* cache, std::string_view vaultName);

// Parses "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}": each group is 1 to its
// width of hexadecimal digits, either letter case; the opening brace and the hyphens
// must be there; whatever follows the last group (the closing brace included) is not
// looked at. True with `guid` filled when all eleven groups convert.
bool gbGuidFromText(std::string_view text, GUID& guid);
