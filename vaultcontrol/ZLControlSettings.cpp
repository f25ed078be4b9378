// The settings part of the vault-control object: the settings file, vault properties, SQL
// connection data, the server name and port, and network paths.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>

#include "ConvertPath.h"
#include "LsaPasswordStore.h"
#include "ProfileFile.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "VaultName.h"
#include "VaultTypeStore.h"
#include "ZLControlSettings.h"
#include "platform/Errors.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

// The text a settings-file read gives for a missing key; a value of this text counts
// as missing too.
constexpr const char* kNotFound = "Not Found!";
constexpr const char* kGeneral = "General";
// The buffer of one settings-file value, in UTF-16 units.
constexpr size_t kValueBufferChars = 1023;

// Properties whose readers expect a REG_DWORD; SetProperties writes them so.
bool isDwordProperty(const std::string& key) {
  return key == settings::kConnectType.value || key == settings::kUseDefaultUsers.value ||
         key == settings::kReplicate.value;
}

bool parseDword(const std::string& text, DWORD& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

// The settings file of a vault, read once per call on demand.
class SettingsOfVault {
 public:
  explicit SettingsOfVault(std::string vault) : vault_(std::move(vault)) {}
  // The value of a [General] key; none when the file or the key is missing.
  std::optional<std::string> value(const std::string& key) {
    if (!loaded_) {
      loaded_ = true;
      std::string path;
      ok_ = SUCCEEDED(zlcontrol::Settings::mhGetSettingsFilePath(vault_, path)) && file_.mhLoad(path) == 0;
    }
    if (!ok_) return std::nullopt;
    std::string text = file_.mzGetString(kGeneral, key, kNotFound, kValueBufferChars);
    if (text == kNotFound) return std::nullopt;
    return text;
  }

 private:
  std::string vault_;
  bool loaded_ = false;
  bool ok_ = false;
  ProfileFile file_;
};

// A registry property of an open vault key: S_OK with the text; S_FALSE when the value
// is missing; E_ZLC_CANT_READ_REGISTRY for a value that cannot be read or has a type
// other than a text or a 4-byte DWORD.
HRESULT readProperty(HKEY key, const std::string& name, std::string& text) {
  DWORD type = 0, size = 0;
  LONG rc = RegQueryValueEx(key, name, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return S_FALSE;
  if (rc != ERROR_SUCCESS) return E_ZLC_CANT_READ_REGISTRY;
  std::vector<uint8_t> data(size);
  if (size && RegQueryValueEx(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
    return E_ZLC_CANT_READ_REGISTRY;
  data.resize(size);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    text = plat::fromUtf16leToNul(data);
    return S_OK;
  }
  if (type == REG_DWORD && data.size() == 4) {
    text =
        std::to_string(static_cast<DWORD>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24));
    return S_OK;
  }
  return E_ZLC_CANT_READ_REGISTRY;
}

// The computer's host name; empty when it has none.
std::string hostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
  utsname u{};
  if (::uname(&u) == 0 && u.nodename[0]) return plat::asciiUpper(std::string(u.nodename).substr(0, 15));
  return {};
}

// Whether a computer name from a network path may become a key name.
bool isValidComputerName(const std::string& name) { return gbIsValidVaultName(name); }

}  // namespace

HRESULT zlcontrol::Settings::mhGetSettingsFilePath(const std::string& vaultArgument, std::string& path) {
  const std::string vault = zlcontrol::afterLastBackslash(vaultArgument);
  if (!gbIsValidVaultName(vault)) return E_ZLC_INVALID_OPERATION;
  CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + vault, KEY_QUERY_VALUE) != ERROR_SUCCESS)
    return E_ZLC_INVALID_OPERATION;
  std::string stored;
  if (plat::regGetString(key, "", settings::kVaultFolder.value, stored) != ERROR_SUCCESS ||
      plat::utf16Length(stored) > 259)
    return E_ZLC_CANT_READ_REGISTRY;
  // The stored path may be a network path: its usable form is the one that can be
  // opened here. When it cannot be made usable the stored form is tried as it is.
  std::string usable;
  if (!ConvertPath(stored).mhConnectPath(usable, "", "")) usable = stored;
  std::error_code ec;
  if (usable.empty() || !std::filesystem::is_regular_file(usable, ec)) return E_ZLC_INVALID_OPERATION;
  path = usable;
  return S_OK;
}

HRESULT zlcontrol::Settings::GetVaultInfo(const std::string& bsVaultName, const std::string& bsValueNames,
                                          std::string& pbsValues) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  const std::vector<std::string> names = zlcontrol::splitClosedList(bsValueNames);
  std::vector<std::string> values(names.size());
  HRESULT hr = S_OK;
  std::string path;
  ProfileFile file;
  if (FAILED(hr = mhGetSettingsFilePath(zlcontrol::argumentText(bsVaultName), path))) {
  } else if (file.mhLoad(path) != 0) {
    hr = E_ZLC_IO_ERROR;
  } else {
    for (size_t i = 0; i < names.size(); ++i) {
      std::string text = file.mzGetString(kGeneral, names[i], kNotFound, kValueBufferChars);
      if (text == kNotFound) {
        hr = E_ZLC_IO_ERROR;
        break;
      }
      values[i] = std::move(text);
    }
  }
  pbsValues.clear();
  for (const std::string& v : values) pbsValues += v + "\n";
  return hr;
}

HRESULT zlcontrol::Settings::GetProperties(const std::string& bsVaultName, const std::string& bsKeys,
                                           std::string& pbsValues) {
  const std::vector<std::string> keys = zlcontrol::splitOpenList(bsKeys);
  const std::string name = zlcontrol::vaultKeyName(zlcontrol::argumentText(bsVaultName));
  if (name.empty() || !gbIsValidVaultName(name)) return E_ZLC_VAULT_DOESNT_EXIST;
  CRegKey vault;
  if (vault.Open(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + name, KEY_READ) != ERROR_SUCCESS)
    return E_ZLC_VAULT_DOESNT_EXIST;
  SettingsOfVault settings(name);
  std::string out;
  for (const std::string& key : keys) {
    if (key == "VaultType") {
      std::string id;
      HRESULT hr = GetProperties(name, settings::kVaultID.value, id);
      if (FAILED(hr)) return hr;
      out += gzReadVaultType(id) + "\n";
      continue;
    }
    std::string text;
    HRESULT hr = readProperty(vault, key, text);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) {
      if (std::optional<std::string> v = settings.value(key)) out += *v;
    } else {
      out += text;
    }
    out += "\n";
  }
  pbsValues = out;
  return S_OK;
}

HRESULT zlcontrol::Settings::SetProperties(const std::string& bsVaultName, const std::string& bsKeys,
                                           const std::string& bsValues) {
  const std::vector<std::string> keys = zlcontrol::splitOpenList(bsKeys);
  const std::vector<std::string> values = zlcontrol::splitOpenList(bsValues);
  if (keys.size() != values.size()) return E_INVALIDARG;
  const std::string name = zlcontrol::argumentText(bsVaultName);
  if (!gbIsValidVaultName(name)) return E_INVALIDARG;
  // A DWORD property with a value that is no number would be written as nothing its
  // readers understand: refuse the whole call before anything is written.
  DWORD number = 0;
  for (size_t i = 0; i < keys.size(); ++i)
    if (isDwordProperty(keys[i]) && !parseDword(values[i], number)) return E_INVALIDARG;

  CRegKey vault;
  if (vault.Open(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + name,
                 KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE) != ERROR_SUCCESS)
    return E_ZLC_CANT_OPEN_REGISTRY;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (key == "VaultType") {
      std::string id;
      HRESULT hr = GetProperties(zlcontrol::vaultKeyName(name), settings::kVaultID.value, id);
      if (FAILED(hr)) return hr;
      if (!gbStoreVaultType(id, values[i])) return E_FAIL;
      continue;
    }
    LONG rc;
    if (isDwordProperty(key)) {
      parseDword(values[i], number);
      rc = plat::regSetDword(vault, "", key, number);
    } else {
      rc = plat::regSetString(vault, "", key, values[i]);
    }
    if (rc != ERROR_SUCCESS) return E_ZLC_CANT_WRITE_TO_REGISTRY;
  }
  return S_OK;
}

HRESULT zlcontrol::Settings::GetServerName(std::string& pbsName) {
  CRegKey server;
  if (server.Open(HKEY_LOCAL_MACHINE, kServerKey, KEY_READ) != ERROR_SUCCESS) return E_ZLC_CANT_OPEN_REGISTRY;
  DWORD type = 0, size = 0;
  if (RegQueryValueEx(server, settings::kServerName.value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::string text;
    if (readProperty(server, settings::kServerName.value, text) != S_OK) return E_ZLC_CANT_READ_REGISTRY;
    pbsName = text;
    return S_OK;
  }
  std::string host = hostName();
  if (host.empty()) return E_ZLC_CANT_GET_COMPUTER_NAME;
  pbsName = host;
  return S_OK;
}

HRESULT zlcontrol::Settings::get_ServerPort(int32_t* pVal) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  CRegKey server;
  if (server.Open(HKEY_LOCAL_MACHINE, kServerKey, KEY_READ) != ERROR_SUCCESS) return E_ZLC_CANT_OPEN_REGISTRY;
  DWORD port = 0;
  if (settings::glReadDword(server, settings::kServerPort, port) != ERROR_SUCCESS || port < 1 || port > 65535)
    return E_FAIL;
  if (!pVal) return E_POINTER;
  *pVal = static_cast<int32_t>(port);
  return S_OK;
}

HRESULT zlcontrol::Settings::GetSqlInfo(const std::string& bsVaultName, std::string& pbsDbServer,
                                        std::string& pbsDbName, std::string& pbsUsername, std::string& pbsPassword) {
  const std::string vault = zlcontrol::argumentText(bsVaultName);
  std::string properties;
  HRESULT hr = GetProperties(vault, "Server\nSQLDbName", properties);
  if (FAILED(hr)) return hr;
  std::vector<std::string> lines = zlcontrol::splitOpenList(properties);
  lines.resize(2);
  const std::string& server = lines[0];

  std::string user, password;
  HRESULT secretError = S_OK;
  SqlAccountRead read = SqlAccountRead::Missing;
  const std::string keyName = zlcontrol::vaultKeyName(vault);
  if (!keyName.empty()) {
    read = geReadSqlAccount(std::string(kVaultsKey) + "\\" + keyName, 256, user, password, secretError);
    if (read == SqlAccountRead::NoKey) return E_ZLC_CANT_OPEN_REGISTRY;
  }
  if (read != SqlAccountRead::Found) read = geReadSqlAccount(kServerKey, 256, user, password, secretError);
  switch (read) {
    case SqlAccountRead::Found:
      if (plat::utf16Length(password) > kMaxSqlPasswordChars) return E_FAIL;
      break;
    case SqlAccountRead::SecretFailed:
      return secretError;
    case SqlAccountRead::NoKey:
    case SqlAccountRead::Missing:
      // A vault in a SQLite file needs no SQL account: when the last key read (the
      // server key) has none, it is reached with an empty user and password. A
      // database server needs one.
      if (!server.empty() && !plat::asciiIEquals(server, "(local)"))
        return read == SqlAccountRead::NoKey ? E_ZLC_CANT_OPEN_REGISTRY : E_ZLC_CANT_READ_REGISTRY;
      user.clear();
      password.clear();
      break;
  }
  pbsDbServer = server;
  pbsDbName = lines[1];
  pbsUsername = user;
  pbsPassword = password;
  return S_OK;
}

HRESULT zlcontrol::Settings::GetValidPath(const std::string& bsUncPath, std::string& pbsValidPath,
                                          const std::string& bsUserName, const std::string& bsPassword) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  const std::string path = zlcontrol::argumentText(bsUncPath);
  const std::string user = zlcontrol::argumentText(bsUserName);
  const std::string password = zlcontrol::argumentText(bsPassword);
  pbsValidPath.clear();
  std::string usable;
  if (ConvertPath(path).mhConnectPath(usable, "", "")) {
    pbsValidPath = usable;
    return S_OK;
  }
  if (!ConvertPath(path).mhConnectPath(usable, user, password)) return E_ACCESSDENIED;

  // The computer of the network path names the key of its account; it is checked
  // before a secret is made, so a refused path leaves nothing behind.
  std::string unc = path;
  std::replace(unc.begin(), unc.end(), '/', '\\');
  if (unc.size() < 2 || unc[1] != '\\') return E_INVALIDARG;
  const std::string computer =
      unc.substr(2, unc.find('\\', 2) == std::string::npos ? std::string::npos : unc.find('\\', 2) - 2);
  if (!isValidComputerName(computer)) return E_INVALIDARG;

  const std::string guid = plat::guidToString(plat::newGuid(), false, false);
  try {
    gvStorePrivateData(guid, password);
  } catch (const plat::ComError&) {
    return E_FAIL;
  }
  CRegKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, std::string(kComputersKey) + "\\" + computer, KEY_ALL_ACCESS) != ERROR_SUCCESS)
    return E_ZLC_CANT_OPEN_REGISTRY;
  // The secret of the account this one replaces is no longer named by anything.
  std::string previous;
  if (plat::regGetString(key, "", settings::kComputerPasswordName.value, previous) != ERROR_SUCCESS) previous.clear();
  if (settings::glWriteString(key, settings::kComputerUsername, user) != ERROR_SUCCESS ||
      settings::glWriteString(key, settings::kComputerPasswordName, guid) != ERROR_SUCCESS)
    return E_ZLC_CANT_WRITE_TO_REGISTRY;
  key.Close();
  if (!previous.empty() && !plat::iequals(previous, guid)) plat::secretRemove(previous);

  if (!ConvertPath(path).mhConnectPath(usable, "", "")) return E_FAIL;
  pbsValidPath = usable;
  return S_OK;
}
