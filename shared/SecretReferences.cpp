#include "SecretReferences.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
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

// The pending records' key below HKEY_LOCAL_MACHINE.
std::string pendingKeyPath() { return std::string(kServerKey) + "\\" + settings::kPendingSecretsKeyName; }

// Walks the key and everything below it; false when a key or value cannot be read. The
// key at `skip` (a path from the walk's top; empty: none), the pending records, is left
// out: what it lists names nothing.
bool collectFromKey(HKEY key, const std::string& path, const std::string& skip, std::set<std::string>& names,
                    int depth) {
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
    std::string subPath;
    if (!skip.empty()) {
      subPath = path.empty() ? name : path + "\\" + name;
      if (plat::iequals(subPath, skip)) continue;
    }
    collectNames(name, names);
    HKEY sub = nullptr;
    if (RegOpenKeyEx(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
    const bool read = collectFromKey(sub, subPath, skip, names, depth + 1);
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
    const bool read = collectFromKey(top, "", hive == HKEY_LOCAL_MACHINE ? pendingKeyPath() : std::string(), names, 0);
    RegCloseKey(top);
    if (!read) return false;
  }
  return true;
}

std::vector<std::string> gzSecretNamesBelowKey(const std::string& path) {
  std::set<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  const bool read = collectFromKey(key, "", "", names, 0);
  RegCloseKey(key);
  if (!read) return {};
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (plat::isSecretName(name)) out.push_back(name);
  return out;
}

LONG glMarkSecretsPending(const std::vector<std::string>& names, const std::string& purpose) {
  for (const std::string& name : names) {
    if (!plat::isSecretName(name)) continue;
    if (const LONG rc = plat::regSetString(HKEY_LOCAL_MACHINE, pendingKeyPath(), plat::asciiLower(name), purpose);
        rc != ERROR_SUCCESS)
      return rc;
  }
  return ERROR_SUCCESS;
}

LONG glClearSecretsPending(const std::vector<std::string>& names) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, pendingKeyPath(), 0, KEY_READ | KEY_SET_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  for (const std::string& name : names) {
    if (!plat::isSecretName(name)) continue;
    const LONG deleted = RegDeleteValue(key, plat::asciiLower(name));
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) rc = deleted;
  }
  RegCloseKey(key);
  return rc;
}

std::set<std::string> gsPendingSecrets() {
  std::set<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, pendingKeyPath(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  std::string name;
  for (DWORD i = 0; RegEnumValue(key, i, name) == ERROR_SUCCESS; ++i)
    if (plat::isSecretName(name)) names.insert(plat::asciiLower(name));
  RegCloseKey(key);
  return names;
}

SecretSweepReport gsSweepUnnamedSecrets(int64_t now) {
  SecretSweepReport report;
  // The records first: a listed secret is settled whatever the store holds of it.
  const std::set<std::string> pending = gsPendingSecrets();
  std::vector<plat::SecretStoreFile> files;
  if (const HRESULT hr = plat::secretList(files); FAILED(hr)) {
    report.failures.push_back("The secret store's folder cannot be read (" + describe(hr) + ").");
    return report;
  }
  if (files.empty() && pending.empty()) return report;
  std::set<std::string> named;
  if (!gbSecretNamesInRegistry(named)) {
    report.failures.push_back("The settings store " + plat::registryPath() +
                              " cannot be read whole, so no secret was removed.");
    return report;
  }
  const auto listed = [&](const std::string& fileName) {
    return fileName.size() >= kNameLength && pending.count(plat::asciiLower(fileName.substr(0, kNameLength))) != 0;
  };
  bool settled = true;
  for (const plat::SecretStoreFile& f : files) {
    // A temporary file of a listed name goes in any case: no write of it is under way.
    if (!listed(f.fileName) || (!f.temporary && named.count(plat::asciiLower(f.fileName.substr(0, kNameLength))) != 0))
      continue;
    const HRESULT hr = f.temporary ? plat::secretRemoveTemporary(f.fileName) : plat::secretRemove(f.fileName);
    if (SUCCEEDED(hr)) {
      report.settledPending.push_back(f.fileName);
    } else if (hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      settled = false;
      report.failures.push_back("The pending secret " + f.fileName + " cannot be removed (" + describe(hr) + ").");
    }
  }
  for (const std::string& name : pending) report.pendingKept += named.count(name);
  // A record whose secret could not go stays for the next start.
  if (settled) {
    if (const LONG rc = glClearSecretsPending({pending.begin(), pending.end()}); rc != ERROR_SUCCESS)
      report.failures.push_back("The pending records in " + plat::registryPath() + " cannot be cleared (" +
                                describe(HRESULT_FROM_WIN32(rc)) + ").");
  }
  for (const plat::SecretStoreFile& f : files) {
    if (listed(f.fileName)) continue;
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
