/*
 * Turns a vault name into the GUID stored under the vault's registry key, and remembers the stored
 * text so that later calls skip the registry. A name is checked, upper-cased and checked again
 * before it serves as cache key and as the last part of the key path. On a miss the text is read,
 * put in braces, parsed, and cached only if it parses. The cache's lock covers its map only, so
 * two threads may read one vault at once, and the first insert wins.
 */
#include "vaultdb/VaultIds.h"

#include <cstdint>

#include "Registry.h"
#include "SettingsCatalogue.h"
#include "platform/Text.h"

bool VaultGuidCache::mbFind(const std::string& upperName, std::string& bracedText) const {
  std::lock_guard lock(lock_);
  auto found = entries_.find(upperName);
  if (found == entries_.end()) return false;
  bracedText = found->second;
  return true;
}

void VaultGuidCache::mvInsert(const std::string& upperName, std::string& bracedText) {
  std::lock_guard lock(lock_);
  // Another thread may have entered the vault meanwhile; its answer stays.
  bracedText = entries_.emplace(upperName, bracedText).first->second;
}

void VaultGuidCache::mvForget(const std::string& upperName) {
  std::lock_guard lock(lock_);
  entries_.erase(upperName);
}

size_t VaultGuidCache::muSize() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

VaultGuidCache* gpoGetVaultGuidCache() {
  static VaultGuidCache cache;
  return &cache;
}

bool gbIsValidVaultName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Invalid UTF-8 would turn into U+FFFD and could meet another vault's name.
  if (!plat::isValidUtf8(name)) return false;
  std::u16string units = plat::utf8ToUtf16(name);
  if (units.size() > kMaxVaultNameChars) return false;
  for (char16_t c : units) {
    // Tested on UTF-16 units, not bytes: "Ä" holds the byte 0x84 in UTF-8 but is the single unit
    // 0xC4, so it passes.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
    if (c == u'\\' || c == u'/') return false;
  }
  return true;
}

namespace {

// One "%0<width>X" group: 1 to `width` hexadecimal digits.
bool readHex(std::string_view text, size_t& at, size_t width, uint32_t& value) {
  value = 0;
  size_t digits = 0;
  while (digits < width && at < text.size()) {
    int v = plat::hexDigitValue(text[at]);
    if (v < 0) break;
    // Callers pass a width of at most 8, so the shifts fill 32 bits at most and lose no digit.
    value = value << 4 | static_cast<uint32_t>(v);
    ++at;
    ++digits;
  }
  return digits > 0;
}

bool expect(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

bool gbGuidFromText(std::string_view text, GUID& guid) {
  size_t at = 0;
  uint32_t parts[11];
  if (!expect(text, at, '{')) return false;
  if (!readHex(text, at, 8, parts[0]) || !expect(text, at, '-')) return false;
  if (!readHex(text, at, 4, parts[1]) || !expect(text, at, '-')) return false;
  if (!readHex(text, at, 4, parts[2]) || !expect(text, at, '-')) return false;
  // The two bytes have no separator, so the first takes what it can: "ABC-" gives AB and C, while
  // "A-" fails for lack of a second group.
  if (!readHex(text, at, 2, parts[3]) || !readHex(text, at, 2, parts[4]) || !expect(text, at, '-')) return false;
  for (int i = 5; i < 11; ++i)
    if (!readHex(text, at, 2, parts[i])) return false;
  GUID g;
  g.Data1 = parts[0];
  g.Data2 = static_cast<uint16_t>(parts[1]);
  g.Data3 = static_cast<uint16_t>(parts[2]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(parts[3 + i]);
  // Assigned only after all groups have converted, so a failed parse leaves the caller's GUID as
  // it was.
  guid = g;
  return true;
}

bool gzGetVaultGuid(VaultGuidCache* cache, std::string_view vaultName, GUID& guid) {
  if (!cache || !gbIsValidVaultName(vaultName)) return false;
  std::string upper = plat::toUpper(vaultName);
  // Upper-casing may lengthen a name ("ß" becomes "SS").
  if (!gbIsValidVaultName(upper)) return false;

  std::string braced;
  if (cache->mbFind(upper, braced)) return gbGuidFromText(braced, guid);

  // The registry is read outside the cache's lock.
  Registry key;
  std::string path = std::string(kVaultsKey) + "\\" + upper;
  std::string text;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) ||
      settings::glReadString(key.hKey, settings::kVaultID, text) != ERROR_SUCCESS)
    return false;
  braced = "{" + text + "}";
  GUID parsed;
  if (!gbGuidFromText(braced, parsed)) return false;
  cache->mvInsert(upper, braced);
  // Parsed again because mvInsert may have replaced the text with one that another thread entered
  // first.
  return gbGuidFromText(braced, guid);
}

void gvForgetVaultGuid(VaultGuidCache* cache, std::string_view vaultName) {
  if (cache) cache->mvForget(plat::toUpper(vaultName));
}
