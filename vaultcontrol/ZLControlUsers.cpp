// The users part of the vault-control object: the users file and the replicated users.
//
// A vault kept on several servers carries its own user keys (Vaults\<vault>\VelloranUsers
// and WinUsers) in an encrypted file, "users.dat" in its archive folder 0, kept in
// numbered generations by the archive module's SimpleArchive: a write goes to a
// temporary file that becomes the next generation only when it is complete and flushed,
// so a crash keeps the previous generation. The byte layout is UsersFile.h's, the
// cipher UserFileCipher.h's.
//
// Soundness rules of this file:
// - A vault name is checked (zlcontrol::isValidVaultName, else E_INVALIDARG) before it
//   reaches a key path or a file path.
// - UpdateRegFromUserFile decrypts and parses the whole file before it touches the
//   registry: a file that does not decrypt or parse is a failure, never an empty user
//   list, nor is one whose user list fails checkUserList. It then rebuilds the vault's
//   user keys in one registry transaction, and puts back the secrets it replaced when
//   that transaction does not commit, so a failure half-way leaves the vault's users as
//   they were.
// - Passwords live only in the secret store and in the encrypted file; they are never
//   logged, and buffers that held them are wiped.
#include <string.h>  // explicit_bzero
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "AccountSids.h"
#include "Blob.h"
#include "LsaPasswordStore.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SecretReferences.h"
#include "SettingsCatalogue.h"
#include "Transaction.h"
#include "UserFileCipher.h"
#include "UsersFile.h"
#include "ZLControlSettings.h"
#include "ZLControlUsers.h"
#include "platform/Errors.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

constexpr const char* kOwnUsersKey = settings::kOwnUsersKeyName;
constexpr const char* kWindowsUsersKey = settings::kWindowsUsersKeyName;
constexpr const char* kUsersFileName = "users.dat";

// The Windows lists in file order. Older installations kept blank-separated SID texts
// instead (AccountSids.h converts them).
const char* const kLists[3] = {settings::kGroupsList.value, settings::kLocalGroupsList.value,
                               settings::kUsersList.value};

constexpr REGSAM kReadWrite = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

std::atomic<zlcontrol::UsersRebuildHook> gUsersRebuildHook{nullptr};

[[noreturn]] void fail(HRESULT hr) { plat::throwComError(hr); }
void check(HRESULT hr) {
  if (FAILED(hr)) fail(hr);
}

// The caller's vault name, up to its first NUL, checked before it reaches a key or a
// path.
std::string checkedVaultName(const std::string& argument) {
  std::string name = zlcontrol::argumentText(argument);
  if (!zlcontrol::isValidVaultName(name)) fail(E_INVALIDARG);
  return name;
}

using plat::wipeSecret;
void wipe(std::string& s) { wipeSecret(s); }
void wipe(std::vector<uint8_t>& b) { wipeSecret(b); }
void wipe(Blob& b) {
  if (b.mpGetData() && b.miGetCapacity()) ::explicit_bzero(b.mpGetData(), b.miGetCapacity());
  b.mvClear();
}

// Holds the decoded file (passwords included) and wipes it when it goes.
struct WipedContent {
  UsersFileContent content;
  ~WipedContent() {
    for (OwnUser& u : content.ownUsers) wipe(u.password);
  }
};

// Reports a named point of the registry rebuild to the test hook; a failure there
// aborts the rebuild like any other failure.
void rebuildPoint(const char* point) {
  if (zlcontrol::UsersRebuildHook hook = gUsersRebuildHook.load()) check(hook(point));
}

// ---- names of this server and of the vault ----

// The computer part that marks this server's local accounts in the Windows lists.
std::string ownServerName(zlcontrol::Settings& settingsPart) {
  std::string name;
  check(settingsPart.GetServerName(name));
  if (name.empty()) fail(E_ZLC_CANT_GET_COMPUTER_NAME);
  return name;
}

// The vault identifier text the cipher key is made from: the "VaultID" property as
// GetProperties gives it, with its final newline.
std::string vaultIdText(zlcontrol::Settings& settingsPart, const std::string& vault) {
  std::string id;
  check(settingsPart.GetProperties(vault, settings::kVaultID.value, id));
  return id;
}

// ---- Windows lists ----

bool containsNoCase(const StringList& list, const std::string& entry) {
  for (const std::string& e : list)
    if (plat::iequals(e, entry)) return true;
  return false;
}

// The entries of one list that travel in the file (other computers' accounts).
StringList gzForeignAccounts(CRegKey& winUsers, const char* list, const std::string& serverName) {
  StringList entries;
  gvQueryStringList(winUsers, list, entries);
  return foreignAccounts(entries, serverName);
}

// The file's entries followed by this computer's own entries of the current list
// (isOwnAccount), which the file never carries. Empty entries (no account) and repeats
// are dropped.
StringList gvKeepLocalAccounts(const StringList& current, const StringList& fromFile, const std::string& serverName) {
  StringList out;
  for (const std::string& e : fromFile)
    if (!e.empty() && !containsNoCase(out, e)) out.push_back(e);
  for (const std::string& e : current)
    if (isOwnAccount(e, serverName) && !containsNoCase(out, e)) out.push_back(e);
  return out;
}

// ---- secrets ----

// Secrets written during a registry rebuild. Unless kept, the destructor puts back
// what each name held before (or removes the name), so the secret store matches the
// registry that a rolled-back transaction leaves.
class SecretUndo {
 public:
  SecretUndo() = default;
  SecretUndo(const SecretUndo&) = delete;
  SecretUndo& operator=(const SecretUndo&) = delete;
  ~SecretUndo() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (!kept_) {
        if (it->existed)
          plat::secretStore(it->name, it->old);
        else
          plat::secretRemove(it->name);
      }
      wipe(it->old);
    }
  }

  void store(const std::string& name, const std::string& password) {
    if (!plat::isSecretName(name)) fail(E_ZLC_IO_ERROR);  // not a GUID text: a damaged file
    Saved s{name, false, {}};
    s.existed = SUCCEEDED(plat::secretRetrieve(name, s.old));
    saved_.push_back(std::move(s));
    gvStorePrivateData(name, password);
  }
  void keep() { kept_ = true; }

 private:
  struct Saved {
    std::string name;
    bool existed;
    std::vector<uint8_t> old;
  };
  std::vector<Saved> saved_;
  bool kept_ = false;
};

// ---- the user list of a file from another server ----

// The user list a file may carry before it replaces this server's: every own user has
// a name (an empty one would be the key's default value) and a secret name that can
// name a secret; no name comes twice, even in other letter case (value names compare
// that way, so the second would silently take the first one's place); and a file with
// own users names the administrator, without whom nobody could administer the vault's
// users here afterwards. Anything else is a damaged file: E_ZLC_IO_ERROR.
void checkUserList(const UsersFileContent& content) {
  StringList names;
  bool admin = false;
  for (const OwnUser& u : content.ownUsers) {
    if (u.name.empty() || !plat::isSecretName(u.passwordKey) || containsNoCase(names, u.name)) fail(E_ZLC_IO_ERROR);
    names.push_back(u.name);
    admin = admin || plat::iequals(u.name, kAdministratorName);
  }
  if (!admin) fail(E_ZLC_IO_ERROR);
}

// ---- the file's bytes through SimpleArchive ----

void writeAll(int64_t handle, const Blob& data) {
  if (handle < 0) fail(E_ZLC_IO_ERROR);
  const BYTE* p = data.mpGetData();
  size_t left = data.miGetLength();
  while (left > 0) {
    ssize_t n = ::write(static_cast<int>(handle), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(E_ZLC_IO_ERROR);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void readAll(int64_t handle, int64_t size, Blob& out) {
  if (handle < 0 || size < 0 || size > static_cast<int64_t>(kMaxUsersFileSize)) fail(E_ZLC_IO_ERROR);
  const uint32_t total = static_cast<uint32_t>(size);
  BYTE* buffer = out.mpReserve(total > 0 ? total : 1);
  uint32_t got = 0;
  while (got < total) {
    ssize_t n = ::pread(static_cast<int>(handle), buffer + got, total - got, got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(E_ZLC_IO_ERROR);
    got += static_cast<uint32_t>(n);
  }
  out.mvSetLength(total);
  out.mvSetPosition(0);
}

// An own user of a VelloranUsers key with its password from the secret store.
OwnUser readOwnUser(CRegKey& ownUsers, const std::string& name) {
  OwnUser user;
  user.name = name;
  user.passwordKey = gzQueryString(ownUsers, name);
  user.password = gzRetrievePrivateData(user.passwordKey);
  return user;
}

void readAllOwnUsers(CRegKey& ownUsers, std::vector<OwnUser>& users) {
  std::string name;
  for (DWORD i = 0; gvEnumValueName(ownUsers, i, name); ++i) users.push_back(readOwnUser(ownUsers, name));
}

void readForeignLists(CRegKey& winUsers, const std::string& serverName, UsersFileContent& content) {
  gvMigrateAccountLists(winUsers, serverName);
  content.windowsLists.groups = gzForeignAccounts(winUsers, kLists[0], serverName);
  content.windowsLists.localGroups = gzForeignAccounts(winUsers, kLists[1], serverName);
  content.windowsLists.users = gzForeignAccounts(winUsers, kLists[2], serverName);
  content.hasWindowsLists = true;
}

// Writes the users file of the vault from its keys as the next generation of the
// archive's file at `path`; the operation stays open on the archive.
void ghWriteUserFile(zlcontrol::Settings& settingsPart, const std::string& vault, const std::string& path,
                     ISimpleArchive* archive) {
  CRegKey vaultKey;
  gvOpenKeyFOrThrow(vaultKey, HKEY_LOCAL_MACHINE, KEY_READ, "%s\\%s", kVaultsKey, vault);
  WipedContent file;
  UsersFileContent& content = file.content;
  if (settings::glReadDword(vaultKey, settings::kConnectType, content.connectType) != ERROR_SUCCESS)
    fail(E_ZLC_CANT_READ_REGISTRY);
  const bool own = (content.connectType & settings::kConnectOwn) != 0;
  const bool windows = (content.connectType & settings::kConnectWindows) != 0;
  if (!own && !windows) fail(E_ZLC_BAD_LOGIN_TYPE);

  CRegKey ownUsers, winUsers;
  if (own) {
    if (gbOpenKeyF(ownUsers, vaultKey, KEY_READ, "%s", kOwnUsersKey)) readAllOwnUsers(ownUsers, content.ownUsers);
    if (windows && gbOpenKeyF(winUsers, vaultKey, KEY_READ | KEY_SET_VALUE, "%s", kWindowsUsersKey))
      readForeignLists(winUsers, ownServerName(settingsPart), content);
  } else {
    gvOpenKeyFOrThrow(winUsers, vaultKey, KEY_READ | KEY_SET_VALUE, "%s", kWindowsUsersKey);
    readForeignLists(winUsers, ownServerName(settingsPart), content);
    gvOpenKeyFOrThrow(ownUsers, vaultKey, KEY_READ, "%s", kOwnUsersKey);
    content.ownUsers.push_back(readOwnUser(ownUsers, std::string(kAdministratorName)));
  }

  Blob data;
  struct BlobWipe {
    Blob& b;
    ~BlobWipe() { wipe(b); }
  } wipeData{data};
  check(ghWriteUsersFileContent(content, data));
  UserFileCipher(vaultIdText(settingsPart, vault)).mvEncrypt(data);

  int64_t handle = -1;
  check(archive->UpdateArchive(path, "", &handle));
  int32_t generation = 0;
  check(archive->get_Version(&generation));
  check(archive->put_Version(generation + 1));
  writeAll(handle, data);
}

// Decrypts and parses the newest users file of the vault, then rebuilds the vault's
// user keys from it in one registry transaction.
void ghReadUserFile(zlcontrol::Settings& settingsPart, const std::string& vault, const std::string& path,
                    ISimpleArchive* archive) {
  int64_t handle = -1, size = 0;
  check(archive->Open(path, &handle));
  check(archive->get_Size(&size));
  Blob data;
  struct BlobWipe {
    Blob& b;
    ~BlobWipe() { wipe(b); }
  } wipeData{data};
  readAll(handle, size, data);
  UserFileCipher(vaultIdText(settingsPart, vault)).mvDecrypt(data);
  WipedContent file;
  const UsersFileContent& content = file.content;
  check(ghReadUsersFileContent(data, file.content));
  checkUserList(content);
  const bool own = (content.connectType & settings::kConnectOwn) != 0;
  const bool windows = (content.connectType & settings::kConnectWindows) != 0;
  const std::string serverName = windows && content.hasWindowsLists ? ownServerName(settingsPart) : std::string();
  // A file of format 0 lists SID texts: each becomes the account that this server's
  // account database knows by it, else stays as its text (never dropped).
  WindowsLists fileLists = content.windowsLists;
  if (content.formatVersion == 0)
    for (StringList* list : {&fileLists.groups, &fileLists.localGroups, &fileLists.users})
      for (std::string& entry : *list) entry = gzListEntryOfSidText(entry, serverName);

  plat::RegistryTransaction transaction;
  if (transaction.result() != ERROR_SUCCESS) fail(E_ZLC_CANT_OPEN_REGISTRY);
  SecretUndo secrets;
  {
    CRegKey vaultKey, ownUsers, winUsers;
    gvOpenKeyFOrThrow(vaultKey, HKEY_LOCAL_MACHINE, kReadWrite, "%s\\%s", kVaultsKey, vault);
    if (own) {
      gbDeleteKeyTree(vaultKey, kOwnUsersKey);
      gvCreateKeyF(ownUsers, vaultKey, "%s", kOwnUsersKey);
      for (const OwnUser& u : content.ownUsers) {
        gvSetString(ownUsers, u.name, u.passwordKey);
        secrets.store(u.passwordKey, u.password);
      }
    }
    rebuildPoint("own-users-written");
    if (windows && content.hasWindowsLists) {
      // gvWriteWinListsFromFile
      gvCreateKeyF(winUsers, vaultKey, "%s", kWindowsUsersKey);
      gvMigrateAccountLists(winUsers, serverName);
      const StringList* fromFile[3] = {&fileLists.groups, &fileLists.localGroups, &fileLists.users};
      StringList current[3];
      for (int i = 0; i < 3; ++i) gvQueryStringList(winUsers, kLists[i], current[i]);
      for (int i = 0; i < 3; ++i)
        gvSetStringList(winUsers, kLists[i], gvKeepLocalAccounts(current[i], *fromFile[i], serverName));
      if (!own) {
        gvCreateKeyF(ownUsers, vaultKey, "%s", kOwnUsersKey);
        const OwnUser& admin = content.ownUsers.at(0);
        gvSetString(ownUsers, admin.name, admin.passwordKey);
        secrets.store(admin.passwordKey, admin.password);
      }
    }
    rebuildPoint("windows-lists-written");
    gvSetDword(vaultKey, settings::kConnectType.value, content.connectType);
    gvSetDword(vaultKey, settings::kUseDefaultUsers.value, 0);
  }
  if (transaction.commit() != ERROR_SUCCESS) fail(E_ZLC_CANT_WRITE_TO_REGISTRY);
  secrets.keep();
}

plat::ComPtr<ISimpleArchive> newSimpleArchive() {
  plat::ComPtr<ISimpleArchive> archive;
  check(CoCreateInstance(CLSID_SimpleArchive, archive));
  if (!archive) fail(E_POINTER);
  return archive;
}

// ---- the undoable steps of SetupReplicatedUsers ----

// Sets a DWORD of the vault key; undo writes the old value back or deletes it.
class SetRegValue : public Transaction::Op {
 public:
  SetRegValue(std::shared_ptr<CRegKey> key, std::string name, DWORD value)
      : key_(std::move(key)), name_(std::move(name)), value_(value) {}
  HRESULT mhDo(ProgressCallback*) override {
    DWORD type = REG_NONE, size = 0;
    existed_ = RegQueryValueEx(*key_, name_, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
    if (existed_) old_ = guiQueryDword(*key_, name_);
    gvSetDword(*key_, name_, value_);
    return S_OK;
  }
  void mhUndo() override {
    if (existed_)
      gvSetDword(*key_, name_, old_);
    else
      gvDeleteValue(*key_, name_);
  }

 private:
  std::shared_ptr<CRegKey> key_;
  std::string name_;
  DWORD value_;
  bool existed_ = false;
  DWORD old_ = 0;
};

// What mhCopyDefaultUserKind wrote, so that it can be taken back.
struct CopiedUsers {
  struct Value {
    std::string key;  // VelloranUsers or WinUsers below the vault key
    std::string name;
    std::string secret;  // the new secret of an own user; empty for a Windows list
  };
  std::vector<Value> values;
  std::vector<std::string> createdKeys;
};

// Deletes what was copied: the values, the secrets made for them, and the keys the copy
// created when they are empty again.
void removeCopiedUsers(const std::string& vault, CopiedUsers& copied) {
  for (auto it = copied.values.rbegin(); it != copied.values.rend(); ++it) {
    CRegKey key;
    if (gbOpenKeyF(key, HKEY_LOCAL_MACHINE, kReadWrite, "%s\\%s\\%s", kVaultsKey, vault, it->key))
      gvDeleteValue(key, it->name);
    if (!it->secret.empty()) plat::secretRemove(it->secret);
  }
  copied.values.clear();
  for (const std::string& name : copied.createdKeys) {
    CRegKey vaultKey;
    if (!gbOpenKeyF(vaultKey, HKEY_LOCAL_MACHINE, kReadWrite, "%s\\%s", kVaultsKey, vault)) continue;
    CRegKey key;
    DWORD subKeys = 0, values = 0;
    if (gbOpenKeyF(key, vaultKey, KEY_READ, "%s", name) && RegQueryInfoKey(key, &subKeys, &values) == ERROR_SUCCESS &&
        subKeys == 0 && values == 0) {
      key.Close();
      RegDeleteKey(vaultKey, name);
    }
  }
  copied.createdKeys.clear();
}

// Copies the server-wide users of one login kind into the vault's own key of the same
// name: with bit 8 the Windows lists (WinUsers), else the own users (VelloranUsers),
// all values or, for own users with a value name, that one. An own user gets a new
// secret holding its password under a new GUID text. On failure what this call copied
// is removed again and the failure passed on.
void mhCopyDefaultUserKind(DWORD kind, const std::string& vault, const std::string& valueName, CopiedUsers& copied) {
  const bool windows = (kind & settings::kConnectWindows) != 0;
  const std::string keyName = windows ? kWindowsUsersKey : kOwnUsersKey;
  const size_t firstValue = copied.values.size();
  try {
    CRegKey source, vaultKey, target;
    gvOpenKeyFOrThrow(source, HKEY_LOCAL_MACHINE, KEY_READ, "%s\\%s", kServerKey, keyName);
    gvOpenKeyFOrThrow(vaultKey, HKEY_LOCAL_MACHINE, kReadWrite, "%s\\%s", kVaultsKey, vault);
    DWORD disposition = 0;
    if (target.Create(vaultKey, keyName, kReadWrite, &disposition) != ERROR_SUCCESS) fail(E_ZLC_CANT_OPEN_REGISTRY);
    if (disposition == REG_CREATED_NEW_KEY) copied.createdKeys.push_back(keyName);

    StringList names;
    if (!windows && !valueName.empty()) {
      names.push_back(valueName);
    } else {
      std::string name;
      for (DWORD i = 0; gvEnumValueName(source, i, name); ++i) names.push_back(name);
    }
    for (const std::string& name : names) {
      if (windows) {
        DWORD type = REG_NONE;
        std::vector<uint8_t> data;
        if (plat::regGetValue(source, "", name, type, data) != ERROR_SUCCESS) fail(E_ZLC_CANT_READ_REGISTRY);
        if (RegSetValueEx(target, name, 0, type, data.data(), static_cast<DWORD>(data.size())) != ERROR_SUCCESS)
          fail(E_ZLC_CANT_WRITE_TO_REGISTRY);
        copied.values.push_back({keyName, name, {}});
      } else {
        const std::string oldKey = gzQueryString(source, name);
        const std::string newKey = plat::guidToString(plat::newGuid(), false, false);
        if (!plat::isSecretName(newKey)) fail(E_ZLC_UNKNOWN_ERROR);
        std::string password = gzRetrievePrivateData(oldKey);
        try {
          gvStorePrivateData(newKey, password);
        } catch (...) {
          wipe(password);
          throw;
        }
        wipe(password);
        copied.values.push_back({keyName, name, newKey});
        gvSetString(target, name, newKey);
      }
    }
  } catch (...) {
    CopiedUsers mine;
    mine.values.assign(copied.values.begin() + static_cast<std::ptrdiff_t>(firstValue), copied.values.end());
    copied.values.resize(firstValue);
    removeCopiedUsers(vault, mine);
    throw;
  }
}

// Copies server-wide users of the given login kinds into the vault's own keys.
class CopyDefaultUsers : public Transaction::Op {
 public:
  CopyDefaultUsers(std::string vault, DWORD kinds, std::string valueName)
      : vault_(std::move(vault)), kinds_(kinds), valueName_(std::move(valueName)) {}
  HRESULT mhDo(ProgressCallback*) override {
    try {
      if (kinds_ & settings::kConnectWindows)
        mhCopyDefaultUserKind(settings::kConnectWindows, vault_, valueName_, copied_);
      if (kinds_ & settings::kConnectOwn) mhCopyDefaultUserKind(settings::kConnectOwn, vault_, valueName_, copied_);
    } catch (...) {
      removeCopiedUsers(vault_, copied_);  // the runner does not undo a failed step
      throw;
    }
    return S_OK;
  }
  void mhUndo() override { removeCopiedUsers(vault_, copied_); }

 private:
  std::string vault_;
  DWORD kinds_;
  std::string valueName_;
  CopiedUsers copied_;
};

// Writes the users file from the vault's keys; nothing to undo (a failed write leaves
// the previous generation).
class CreateUserFile : public Transaction::Op {
 public:
  CreateUserFile(zlcontrol::Users& users, std::string vault) : users_(&users), vault_(std::move(vault)) {}
  HRESULT mhDo(ProgressCallback*) override { return users_->UpdateUserFileFromReg(vault_, nullptr); }
  void mhUndo() override {}

 private:
  zlcontrol::Users* users_;  // the object that runs the steps
  std::string vault_;
};

}  // namespace

namespace zlcontrol {
void setUsersRebuildHook(UsersRebuildHook hook) { gUsersRebuildHook.store(hook); }
}  // namespace zlcontrol

HRESULT zlcontrol::Users::mhGetUserFilePath(const std::string& vaultName, std::string& path) {
  try {
    const std::string vault = checkedVaultName(vaultName);
    CRegKey table;
    gvOpenKeyPathOrThrow(table, HKEY_LOCAL_MACHINE, KEY_READ,
                         settings::gzSettingKey(settings::kArchiveTable, 0, vault));
    const std::string folder = gzQueryString(table, settings::gzArchiveTableValue(0));
    if (folder.empty()) return E_ZLC_CANT_READ_REGISTRY;
    path = gzPathAppend(folder, kUsersFileName);
    return S_OK;
  } catch (const plat::ComError& e) {
    return e.Error();
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT zlcontrol::Users::UpdateUserFileFromReg(const std::string& oVaultName, ISimpleArchive** ppoArchive) {
  if (ppoArchive) *ppoArchive = nullptr;
  try {
    const std::string vault = checkedVaultName(oVaultName);
    std::string path;
    check(mhGetUserFilePath(vault, path));
    plat::ComPtr<ISimpleArchive> archive = newSimpleArchive();
    ghWriteUserFile(settings_, vault, path, archive.get());
    if (ppoArchive) {
      *ppoArchive = archive.detach();  // the caller finishes the open write
      return S_OK;
    }
    // Releasing the object after a failed close abandons the write: the previous
    // generation stays.
    check(archive->CloseOperation());
    return S_OK;
  } catch (const plat::ComError& e) {
    return e.Error();
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT zlcontrol::Users::UpdateRegFromUserFile(const std::string& oVaultName) {
  try {
    const std::string vault = checkedVaultName(oVaultName);
    std::string path;
    check(mhGetUserFilePath(vault, path));
    plat::ComPtr<ISimpleArchive> archive = newSimpleArchive();
    ghReadUserFile(settings_, vault, path, archive.get());
    check(archive->CloseOperation());
    return S_OK;
  } catch (const plat::ComError& e) {
    return e.Error();
  } catch (const std::exception&) {
    return E_ZLC_IO_ERROR;
  }
}

HRESULT zlcontrol::Users::SetupReplicatedUsers(const std::string& bsVaultName) {
  try {
    const std::string vault = checkedVaultName(bsVaultName);
    auto vaultKey = std::make_shared<CRegKey>();
    gvOpenKeyFOrThrow(*vaultKey, HKEY_LOCAL_MACHINE, kReadWrite, "%s\\%s", kVaultsKey, vault);
    const bool ownKeysThere = settings::guiReadDwordOr(*vaultKey, settings::kUseDefaultUsers) == 0;
    DWORD connectType = 0;
    bool adminNeeded = false;
    if (ownKeysThere) {
      if (settings::glReadDword(*vaultKey, settings::kConnectType, connectType) != ERROR_SUCCESS)
        return E_ZLC_CANT_READ_REGISTRY;
      CRegKey ownUsers;
      adminNeeded = !gbOpenKeyF(ownUsers, *vaultKey, KEY_READ, "%s", kOwnUsersKey) ||
                    gzQueryStringOr(ownUsers, kAdministratorName, "").empty();
    } else {
      CRegKey server;
      gvOpenKeyFOrThrow(server, HKEY_LOCAL_MACHINE, KEY_READ, "%s", kServerKey);
      if (settings::glReadDword(server, settings::kDefaultConnectType, connectType) != ERROR_SUCCESS)
        return E_ZLC_CANT_READ_REGISTRY;
    }
    if (!(connectType & (settings::kConnectOwn | settings::kConnectWindows))) return E_ZLC_BAD_LOGIN_TYPE;

    Transaction steps;
    const std::string admin(kAdministratorName);
    if (ownKeysThere) {
      if (adminNeeded) steps.mvAdd(std::make_unique<CopyDefaultUsers>(vault, settings::kConnectOwn, admin));
    } else {
      steps.mvAdd(std::make_unique<CopyDefaultUsers>(vault, connectType, std::string()));
      // With own users the administrator came with all the others.
      if ((connectType & settings::kConnectWindows) && !(connectType & settings::kConnectOwn))
        steps.mvAdd(std::make_unique<CopyDefaultUsers>(vault, settings::kConnectOwn, admin));
      steps.mvAdd(std::make_unique<SetRegValue>(vaultKey, settings::kUseDefaultUsers.value, 0));
      steps.mvAdd(std::make_unique<SetRegValue>(vaultKey, settings::kConnectType.value, connectType));
    }
    steps.mvAdd(std::make_unique<CreateUserFile>(*this, vault));
    HRESULT hr = gvRunOpQueue(steps, nullptr);
    gvCloseKey(*vaultKey);
    return hr;
  } catch (const plat::ComError& e) {
    return e.Error();
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT zlcontrol::Users::RemoveReplicatedUsers(const std::string& bsVaultName, int32_t lUseDefaultUsers) {
  try {
    const std::string vault = checkedVaultName(bsVaultName);
    std::string path;
    check(mhGetUserFilePath(vault, path));
    check(newSimpleArchive()->Delete(path));
    if (lUseDefaultUsers == 0) return S_OK;

    plat::RegistryTransaction transaction;
    if (transaction.result() != ERROR_SUCCESS) return E_ZLC_CANT_OPEN_REGISTRY;
    // The secrets the vault's own users name go with them, once the keys are gone
    // (unless something else names one still).
    std::vector<std::string> secrets;
    {
      CRegKey vaultKey;
      gvOpenKeyFOrThrow(vaultKey, HKEY_LOCAL_MACHINE, kReadWrite, "%s\\%s", kVaultsKey, vault);
      CRegKey ownUsers;
      if (gbOpenKeyF(ownUsers, vaultKey, KEY_READ, "%s", kOwnUsersKey)) {
        std::string name;
        DWORD type = REG_NONE;
        std::vector<uint8_t> data;
        for (DWORD i = 0; RegEnumValue(ownUsers, i, name, 0, &type, &data) == ERROR_SUCCESS; ++i)
          if (type == REG_SZ) secrets.push_back(plat::fromUtf16leToNul(data));
      }
      ownUsers.Close();
      // Listed as pending in the transaction that unnames them: a kill before they are
      // deleted leaves them to the next start, which deletes them at once.
      if (glMarkSecretsPending(secrets, "removal of the own users of vault " + vault) != ERROR_SUCCESS)
        return E_ZLC_CANT_WRITE_TO_REGISTRY;
      // Back to the server-wide users: only a value other than 0 says so to the readers
      // of the user keys.
      gvSetDword(vaultKey, settings::kUseDefaultUsers.value, 1);
      gvDeleteValue(vaultKey, settings::kConnectType.value);
      for (const char* name : {kWindowsUsersKey, kOwnUsersKey}) {
        CRegKey probe;
        if (gbOpenKeyF(probe, vaultKey, KEY_READ, "%s", name)) {
          probe.Close();
          if (!gbDeleteKeyTree(vaultKey, name)) return E_ZLC_CANT_WRITE_TO_REGISTRY;
        }
      }
    }
    if (transaction.commit() != ERROR_SUCCESS) return E_ZLC_CANT_WRITE_TO_REGISTRY;
    if (gsRemoveSecretsNoLongerNamed(secrets).failures.empty()) glClearSecretsPending(secrets);
    return S_OK;
  } catch (const plat::ComError& e) {
    return e.Error();
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
}
