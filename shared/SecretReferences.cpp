#include "SecretReferences.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

namespace {

constexpr size_t kNameLength = 36;

// Adds every secret-store name in `text`, and each read backwards, to `names`.
void collectNames(std::string_view text, std::set<std::string>& names) {
  if (text.size() < kNameLength) return;
  for (size_t i = 0; i + kNameLength <= text.size(); ++i) {
    // Cheap first test: a name's dashes sit at 8 (forwards) or 12 (backwards).
    if (text[i + 8] != '-' && text[i + 12] != '-') continue;
    std::string candidate(text.substr(i, kNameLength));
    if (!plat::isSecretName(candidate)) continue;
    candidate = plat::asciiLower(candidate);
    std::string backwards(candidate.rbegin(), candidate.rend());
    names.insert(std::move(candidate));
    names.insert(std::move(backwards));
  }
}

// The texts a value's data may carry a name in: the bytes as they are, and the bytes
// read as UTF-16LE (each code unit below 0x80 as its character, others as a NUL).
void collectFromData(const std::vector<uint8_t>& data, std::set<std::string>& names) {
  collectNames(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), names);
  for (size_t start = 0; start < 2; ++start) {
    std::string units;
    units.reserve(data.size() / 2);
    for (size_t i = start; i + 1 < data.size(); i += 2)
      units.push_back(data[i + 1] == 0 && data[i] < 0x80 ? static_cast<char>(data[i]) : '\0');
    collectNames(units, names);
  }
}

// Walks the key and everything below it; false when a key or value cannot be read.
bool collectFromKey(HKEY key, std::set<std::string>& names, int depth) {
  if (depth > 512) return false;  // deeper than any key the store lets a path reach
  std::string name;
  for (DWORD i = 0;; ++i) {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
    const LONG rc = RegEnumValue(key, i, name, 0, &type, &data);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return false;
    collectNames(name, names);
    collectFromData(data, names);
  }
  for (DWORD i = 0;; ++i) {
    const LONG rc = RegEnumKeyEx(key, i, name);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return false;
    collectNames(name, names);
    HKEY sub = nullptr;
    if (RegOpenKeyEx(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
    const bool read = collectFromKey(sub, names, depth + 1);
    RegCloseKey(sub);
    if (!read) return false;
  }
  return true;
}

std::string describe(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return code;
}

}  // namespace

bool gbSecretNamesInRegistry(std::set<std::string>& names) {
  names.clear();
  // One read transaction would hold writers off for the walk; the walk needs no snapshot:
  // a value written meanwhile names an entry the listing (taken before) already holds.
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) {
    HKEY top = nullptr;
    const LONG rc = RegOpenKeyEx(hive, "", 0, KEY_READ, &top);
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    if (rc != ERROR_SUCCESS) return false;
    const bool read = collectFromKey(top, names, 0);
    RegCloseKey(top);
    if (!read) return false;
  }
  return true;
}

SecretSweepReport gsSweepUnnamedSecrets(int64_t now) {
  SecretSweepReport report;
  std::vector<plat::SecretStoreFile> files;
  if (const HRESULT hr = plat::secretList(files); FAILED(hr)) {
    report.failures.push_back("The secret store's folder cannot be read (" + describe(hr) + ").");
    return report;
  }
  if (files.empty()) return report;
  std::set<std::string> named;
  if (!gbSecretNamesInRegistry(named)) {
    report.failures.push_back("The settings store " + plat::registryPath() +
                              " cannot be read whole, so no secret was removed.");
    return report;
  }
  for (const plat::SecretStoreFile& f : files) {
    const int64_t age = now - f.modified;
    if (f.temporary) {
      if (age < kSecretTemporaryGraceSeconds) continue;
      if (const HRESULT hr = plat::secretRemoveTemporary(f.fileName); SUCCEEDED(hr))
        report.removedTemporaries.push_back(f.fileName);
      else
        report.failures.push_back("The temporary file " + f.fileName + " cannot be removed (" + describe(hr) + ").");
      continue;
    }
    if (named.count(f.fileName) != 0 || age < kUnnamedSecretGraceSeconds) continue;
    if (const HRESULT hr = plat::secretRemove(f.fileName); SUCCEEDED(hr))
      report.removedEntries.push_back(f.fileName);
    else if (hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
      report.failures.push_back("The secret " + f.fileName + " cannot be removed (" + describe(hr) + ").");
  }
  return report;
}

SecretSweepReport gsRemoveSecretsNoLongerNamed(const std::vector<std::string>& names) {
  SecretSweepReport report;
  if (names.empty()) return report;
  std::set<std::string> named;
  if (!gbSecretNamesInRegistry(named)) {
    report.failures.push_back("The settings store " + plat::registryPath() +
                              " cannot be read whole, so the secrets of the removed values stay.");
    return report;
  }
  for (const std::string& given : names) {
    if (!plat::isSecretName(given)) continue;
    const std::string name = plat::asciiLower(given);
    if (named.count(name) != 0) continue;
    const HRESULT hr = plat::secretRemove(name);
    if (SUCCEEDED(hr))
      report.removedEntries.push_back(name);
    else if (hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
      report.failures.push_back("The secret " + name + " cannot be removed (" + describe(hr) + ").");
  }
  return report;
}
