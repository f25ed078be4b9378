#include "vaultdb/VaultDbInfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <map>
#include <mutex>

#include "IZLControl.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultTypeStore.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "querrow/SpArchive.h"

namespace {

// A ZLControl object on the calling thread for the duration of one question.
class ControlObject {
 public:
  ControlObject() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) plat::throwWithErrorInfo(hr, "Could not initialize COM.");
    hr = CoCreateInstance(CLSID_ZLControl, control_, CLSCTX_ALL);
    if (FAILED(hr)) {
      CoUninitialize();
      plat::throwWithErrorInfo(hr, "Could not create the ZLControl COM object.");
    }
  }
  ~ControlObject() {
    control_.reset();
    CoUninitialize();
  }
  ControlObject(const ControlObject&) = delete;
  ControlObject& operator=(const ControlObject&) = delete;

  IZLControl* operator->() const { return control_.get(); }

  // A failing call is thrown with the object's error information.
  static void check(HRESULT hr) {
    if (FAILED(hr)) plat::throwWithErrorInfo(hr, nullptr);
  }

 private:
  plat::ComPtr<IZLControl> control_;
};

// Flags of vaults read from the registry, by vault name as the caller gave it, and the
// registry's version they were read under (plat::registryVersion): a file request asks
// for its vault's flags, and a read of the registry walks the key path in the database
// each time.
struct KeptFlags {
  std::mutex lock;
  uint64_t version = 0;
  std::map<std::string, bool> flags;
};

// Never destroyed: detached connection threads may still ask while the process ends.
KeptFlags& keptReplicateFlags() {
  static KeptFlags* const kept = new KeptFlags();
  return *kept;
}
KeptFlags& keptPendingFlags() {
  static KeptFlags* const kept = new KeptFlags();
  return *kept;
}
KeptFlags& keptRemovalFlags() {
  static KeptFlags* const kept = new KeptFlags();
  return *kept;
}

// The flag as kept under the registry's present version, else as `read` gives it.
template <class Read>
bool keptFlag(KeptFlags& kept, const std::string& vaultName, Read read) {
  // Taken before the read: a change after it gives another version, so a flag is never
  // kept under a version older than what it was read from.
  const uint64_t version = plat::registryVersion();
  if (version != 0) {
    std::lock_guard<std::mutex> hold(kept.lock);
    if (kept.version == version) {
      auto it = kept.flags.find(vaultName);
      if (it != kept.flags.end()) return it->second;
    }
  }
  const bool flag = read();
  if (version != 0) {
    std::lock_guard<std::mutex> hold(kept.lock);
    if (kept.version != version) {
      kept.flags.clear();
      kept.version = version;
    }
    kept.flags[vaultName] = flag;
  }
  return flag;
}

}  // namespace

void gvConnectVaultDb(const std::string& vaultName, VaultDbInfo& info) {
  ControlObject control;
  std::string server, database, user, password;
  const HRESULT sqlInfo = control->GetSqlInfo(vaultName, server, database, user, password);
  // A SQLite vault database lies in the vault folder, beside the settings file.
  std::string settingsFile;
  if (FAILED(sqlInfo)) {
    // A vault that is not there answers as before; one whose settings file is gone is
    // named below.
    if (FAILED(control->GetKeshdbFilePath(vaultName, settingsFile)) || settingsFile.empty())
      ControlObject::check(sqlInfo);
  } else {
    ControlObject::check(control->GetKeshdbFilePath(vaultName, settingsFile));
  }
  // Without its settings file a vault names no database at all: say which file is
  // missing and why, not that a connection with empty names failed.
  if (struct stat st{}; ::stat(settingsFile.c_str(), &st) != 0) {
    const int err = errno;
    const std::string folder = settingsFile.substr(0, settingsFile.find_last_of('/'));
    struct stat fst {};
    std::string why =
        err != ENOENT ? std::string(": ") + std::strerror(err)
        : ::stat(folder.c_str(), &fst) != 0
            ? " is missing: its folder " + folder + " does not exist (is the disk that holds the vault mounted?)"
            : " is missing";
    throw plat::ComError(E_KESH_CANT_OPEN_DATABASE, "The settings file " + settingsFile + " of vault '" + vaultName +
                                                        "', which names its database," + why + ".");
  }
  ControlObject::check(sqlInfo);
  SpMgrPtr session = SpMgrPtr::make();
  size_t slash = settingsFile.find_last_of('/');
  if (slash != std::string::npos) session->mvSetLocalFolder(settingsFile.substr(0, slash));
  HRESULT hr = session->mhCreate(1, server, database, user, password, vaultName, "", -1);
  password.assign(password.size(), '\0');
  if (hr < 0) {
    // A SQLite vault has no database server nor account: what the session says (the
    // file, its folder and the system's reason) is the whole story.
    if (SpMgr::geBackendFor(server) == SpMgr::Backend::Sqlite) throw plat::ComError(hr, session->moGetLastError());
    // The password is never shown, nor its length.
    throw plat::ComError(E_ZLC_WRONG_REPLICATED_SQL_INFORMATION,
                         "Could not connect to database server with the following settings:\nServer: " + server +
                             "\nDatabase name: " + database + "\nUser name: " + user + "\nPassword: (not shown)");
  }
  std::string serverName;
  ControlObject::check(control->GetServerName(serverName));
  SpArchive* archive = session->mpoGetArchive();
  if (!archive) throw plat::ComError(E_KESH_DATABASE_ACCESS);
  int32_t id = 0;
  hr = archive->mhGetCorvaneID(serverName, id);
  if (hr < 0) plat::throwWithErrorInfo(hr, "Could not get the Corvane ID from the database");
  info.session = std::move(session);
  info.serverName = serverName;
  info.serverId = id;
}

std::string gzGetServerName() {
  ControlObject control;
  std::string name;
  ControlObject::check(control->GetServerName(name));
  return name;
}

bool gbVaultInstallPending(const std::string& vaultName) {
  if (vaultName.empty() || vaultName.find('\\') != std::string::npos) return false;
  return keptFlag(keptPendingFlags(), vaultName,
                  [&] { return settings::goReadMachineString(settings::kInstallPending, 0, vaultName).has_value(); });
}

bool gbVaultRemovePending(const std::string& vaultName) {
  if (vaultName.empty() || vaultName.find('\\') != std::string::npos) return false;
  return keptFlag(keptRemovalFlags(), vaultName,
                  [&] { return settings::goReadMachineString(settings::kRemovePending, 0, vaultName).has_value(); });
}

void gvGetVaultNames(std::vector<std::string>& names, std::vector<std::string>* pending) {
  ControlObject control;
  std::string reply;
  ControlObject::check(control->GetVaults(reply));
  for (std::string& name : plat::splitLines(reply)) {
    if (gbVaultRemovePending(name)) continue;
    if (!gbVaultInstallPending(name))
      names.push_back(std::move(name));
    else if (pending)
      pending->push_back(std::move(name));
  }
}

void gvGetVaultProperties(const std::string& vaultName, const std::string& names, std::vector<std::string>& values) {
  ControlObject control;
  std::string reply;
  ControlObject::check(control->GetProperties(vaultName, names, reply));
  for (std::string& value : plat::splitLines(reply)) values.push_back(std::move(value));
}

std::string gzGetVaultProperty(const std::string& vaultName, const std::string& name) {
  std::vector<std::string> values;
  try {
    gvGetVaultProperties(vaultName, name, values);
  } catch (const plat::ComError&) {
    return {};
  }
  return values.empty() ? std::string() : values.front();
}

namespace {
constexpr size_t kMaxKeptVaultTypes = 256;
}  // namespace

std::string gzGetVaultType(const std::string& vaultName) {
  struct Kept {
    uint64_t registry = 0;
    uint64_t secret = 0;
    std::string secretName;  // of the type's entry, from the VaultID read with it
    std::string type;
  };
  // Never destroyed: detached connection threads may still ask while the process ends.
  static std::mutex* const lock = new std::mutex();
  static std::map<std::string, Kept>* const kept = new std::map<std::string, Kept>();
  // Both versions are taken before the reads they cover: a change after them gives
  // others, so an answer is never kept under versions older than what it was read from.
  const uint64_t registry = plat::registryVersion();
  if (registry != 0) {
    std::string secretName;
    uint64_t secret = 0;
    std::string type;
    {
      std::lock_guard<std::mutex> hold(*lock);
      auto it = kept->find(vaultName);
      if (it != kept->end() && it->second.registry == registry) {
        secretName = it->second.secretName;
        secret = it->second.secret;
        type = it->second.type;
      }
    }
    if (secret != 0 && plat::secretVersion(secretName) == secret) return type;
  }
  const std::string secretName = gzVaultTypeSecretName(gzGetVaultProperty(vaultName, settings::kVaultID.value));
  const uint64_t secret = plat::secretVersion(secretName);
  std::string type = gzGetVaultProperty(vaultName, "VaultType");
  if (registry != 0 && secret != 0) {
    std::lock_guard<std::mutex> hold(*lock);
    // Only names of vaults that are there (their VaultID names an entry) are kept, but a
    // client may write one in any letter case: a bound keeps the table small.
    if (kept->size() >= kMaxKeptVaultTypes) kept->clear();
    (*kept)[vaultName] = Kept{registry, secret, secretName, type};
  }
  return type;
}

bool gbReplicateVault(const std::string& vaultName) {
  if (vaultName.empty() || vaultName.find('\\') != std::string::npos) return false;
  return keptFlag(keptReplicateFlags(), vaultName,
                  [&] { return settings::gbReadMachineSwitch(settings::kReplicate, 0, vaultName); });
}
