// The product's folders (SettingsLight::mvReadPaths) and the shell folders they build on.
//
// Folder results end with "/"; a folder value read from the registry gets one added
// when it has none. The registry has one 64-bit view, so the product folder "of the
// 64-bit view" (kind 7) and "of the 32-bit view" (kind 16) are the value `Location` of
// the same key that kind 0 reads.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "SettingsCatalogue.h"
#include "SettingsLight.h"
#include "platform/ForeignStack.h"
#include "platform/Text.h"

namespace {

constexpr const char* kLanguageGB = "GB";

// An empty folder stays empty instead of turning into "/", so callers can still test the result
// for "not found". "/opt/x" becomes "/opt/x/", and a value that already ends with a slash is
// unchanged.
std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes every missing folder of an absolute path with mode 0700.
bool makePrivateDirs(const std::string& path) {
  // A relative path is refused, because it would be created below whatever the current folder
  // happens to be.
  if (path.empty() || path[0] != '/') return false;
  // Starting at 1 keeps the leading "/" from being taken as a folder. For "/a/b" the passes handle
  // "/a" (slash = 2) and then "/a/b" (slash = 4, the end of the text), after which `at` is 5 and
  // the loop stops.
  size_t at = 1;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(0, slash);
    // `slash > at` skips the empty names that doubled or trailing slashes produce, as in "/a//b".
    if (slash > at && !isDirectory(part)) {
      // EEXIST is tolerated because another process may make the folder between the test and
      // mkdir. It is also what mkdir reports for a plain file of that name, so the next line tests
      // again.
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
      if (!isDirectory(part)) return false;
    }
    at = slash + 1;
  }
  return isDirectory(path);
}

// An environment variable that holds an absolute path (XDG ignores relative ones).
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset too, since its first character is the
  // terminator.
  if (!v || v[0] != '/') return {};
  return v;
}

std::string homeFolder() {
  std::string home = absoluteEnv("HOME");
  if (!home.empty()) return home;
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int rc =
      plat::onForeignStack([&] { return ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found); });
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
  // `pw_dir` points into `buffer`; the returned string copies it before the buffer goes away.
  if (rc == 0 && found && found->pw_dir && found->pw_dir[0] == '/') return found->pw_dir;
  return {};
}

std::string stripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// `path` is written only on success, which lets mzUserDataFolder try a second identifier with the
// same variable.
bool gzGetSpecialFolder(void* /*window*/, std::string& path, int folderId, bool create) {
  std::string folder;
  switch (folderId) {
    case CSIDL_PERSONAL:
      folder = homeFolder();
      break;
    case CSIDL_APPDATA:
      folder = absoluteEnv("XDG_CONFIG_HOME");
      if (folder.empty()) {
        std::string home = homeFolder();
        // HOME may end with a slash, so it is stripped before joining: "/home/u/" gives
        // "/home/u/.config".
        if (!home.empty()) folder = stripTrailingSlashes(home) + "/.config";
      }
      break;
    case CSIDL_LOCAL_APPDATA:
      folder = absoluteEnv("XDG_DATA_HOME");
      if (folder.empty()) {
        std::string home = homeFolder();
        if (!home.empty()) folder = stripTrailingSlashes(home) + "/.local/share";
      }
      break;
    default:
      return false;
  }
  if (folder.empty()) return false;
  folder = stripTrailingSlashes(folder);
  // With `create` the result is that of makePrivateDirs, which ends with its own folder test;
  // without it nothing is made and a missing folder is a failure.
  if (create ? !makePrivateDirs(folder) : !isDirectory(folder)) return false;
  path = folder;
  return true;
}

// The code becomes one path component in mvReadPaths, so anything that could lead to another
// folder is refused. The loop uses unsigned char because UTF-8 bytes from 0x80 up would be
// negative in a signed char and pass for control characters.
bool SettingsLight::mbIsUsableLanguage(const std::string& language) {
  if (language.empty() || language == "." || language == "..") return false;
  for (unsigned char c : language)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

Registry* SettingsLight::mbOpenProductKey() {
  if (!productKey_.hKey && !productKey_.mbOpen(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ)) return nullptr;
  return &productKey_;
}

Registry* SettingsLight::mbOpenUserProductKey() {
  // The same holder that mzGetLanguage opens on first use: one user key per object.
  if (!userProductKey_.hKey &&
      !userProductKey_.mbCreate(HKEY_CURRENT_USER, kProductKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE))
    return nullptr;
  return &userProductKey_;
}

std::string SettingsLight::mzReadProductValue(Registry* key, const char* name) {
  std::string text;
  // A null key is accepted, so the result of mbOpenProductKey can be handed in untested. A value
  // that cannot be read and an empty one both come out as "".
  if (!key || !key->mbQueryString(name, text)) return {};
  return text;
}

std::string SettingsLight::mzReadFolderValue(Registry* key, const char* name) {
  return withSlash(mzReadProductValue(key, name));
}

// The folder value `name` of the product key, else the folder of `baseKind` followed by
// `below` (empty when that folder is empty, so no relative path comes out).
std::string SettingsLight::mzFolderOrBelow(const char* name, int baseKind, const char* below) {
  std::string folder = mzReadFolderValue(mbOpenProductKey(), name);
  if (!folder.empty()) return folder;
  // This calls back into mvReadPaths. It ends because the base kinds in use, kSharedFolder and
  // kProductFolder64, read a registry value directly and never come back here; a new base kind
  // must keep to that.
  std::string base = mvReadPaths(baseKind);
  if (base.empty()) return {};
  return base + below;
}

// The folder that holds one folder per language: `LangDir`, else the product folder
// followed by "Lang/".
std::string SettingsLight::mzLanguageBase() {
  return mzFolderOrBelow(settings::kLangDir.value, kProductFolder64, "Lang/");
}

std::string SettingsLight::mzProductFolderOfView(Registry& key, REGSAM view, std::string& cache) {
  // Only a non-empty folder is kept, so a value that is missing now is looked up again on the next
  // call.
  if (cache.empty()) {
    if (!key.hKey) key.mbOpen(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ | view);
    if (key.hKey) cache = mzReadFolderValue(&key, settings::kLocation.value);
  }
  return cache;
}

std::string SettingsLight::mzUserDataFolder() {
  if (!userDataFolder_.empty()) return userDataFolder_;
  std::string base;
  // The second folder is tried only when the first can be neither found nor made.
  if (!gzGetSpecialFolder(nullptr, base, CSIDL_LOCAL_APPDATA, true) &&
      !gzGetSpecialFolder(nullptr, base, CSIDL_APPDATA, true))
    return {};
  std::string folder = base + "/QUILLMONT/QUILLMONT Tarq/";
  if (!isDirectory(folder)) makePrivateDirs(base + "/QUILLMONT/QUILLMONT Tarq");
  userDataFolder_ = folder;
  return userDataFolder_;
}

std::string SettingsLight::mvReadPaths(int kind) {
  switch (kind) {
    case kProductFolder:
    case kProductFolder2:
    case kInstallFolder:
      // Three kinds share this one cached value. Once filled, it does not change during the life
      // of the object, even if the registry does.
      if (productFolder_.empty()) productFolder_ = mzReadFolderValue(mbOpenProductKey(), settings::kLocation.value);
      return productFolder_;
    case kSharedFolder:
      if (sharedFolder_.empty()) sharedFolder_ = mzReadFolderValue(mbOpenProductKey(), settings::kSharedLocation.value);
      return sharedFolder_;
    case kUserDataFolder:
      return mzUserDataFolder();
    case kLanFileFolder:
      return mzFolderOrBelow(settings::kLanFileDir.value, kSharedFolder, "LanFiles/");
    case kInsoBinFolder:
      return mzFolderOrBelow(settings::kInsoBinDir.value, kSharedFolder, "FileFormats/InsoBin/");
    case kProductFolder64:
      return mzProductFolderOfView(productKey64_, KEY_WOW64_64KEY, productFolder64_);
    case kLanguageFolder: {
      std::string base = mzLanguageBase();
      if (base.empty()) return {};
      std::string language = mzGetLanguage();
      // The language is registry text, so it is checked before it becomes part of a path.
      if (!mbIsUsableLanguage(language)) language = kLanguageGB;
      return base + language + "/";
    }
    case kHelpFile: {
      std::string base = mzLanguageBase();
      if (base.empty()) return {};
      std::string name = mzReadProductValue(mbOpenProductKey(), settings::kHelpFileName.value);
      // A configured name with a "/" is replaced by the default, which keeps the file directly
      // inside the language folder.
      if (name.empty() || name.find('/') != std::string::npos) name = kDefaultHelpFileName;
      std::string language = mzGetLanguage();
      if (!mbIsUsableLanguage(language)) language = kLanguageGB;
      std::string file = base + language + "/" + name;
      // With language "DE" and no such file under "DE/", the one under "GB/" is returned if it
      // exists. When neither exists, the "DE/" path is returned, so a non-empty result does not
      // prove that the file is there.
      if (!isFile(file) && !plat::iequals(language, kLanguageGB)) {
        std::string fallback = base + kLanguageGB + "/" + name;
        if (isFile(fallback)) return fallback;
      }
      return file;
    }
    case kDefaultDataFolder:
      return mzFolderOrBelow(settings::kDefaultDataDir.value, kProductFolder64, "Default Data/");
    case kDefaultCardFolder:
      return mzFolderOrBelow(settings::kDefaultCardDir.value, kProductFolder64, "Default Cards/");
    case kLanFileParentFolder: {
      // "/srv/LanFiles/" loses its trailing slash, the last "/" is then found at 4, and the first
      // five characters, "/srv/", are returned. An empty folder has no slash and gives an empty
      // result.
      std::string folder = mvReadPaths(kLanFileFolder);
      while (!folder.empty() && folder.back() == '/') folder.pop_back();
      size_t slash = folder.find_last_of('/');
      if (slash == std::string::npos) return {};
      return folder.substr(0, slash + 1);
    }
    case kDefConfigFolder:
      return mzFolderOrBelow(settings::kDefConfigDir.value, kProductFolder64, "Default Configurations/");
    case kVaultConfigurationsIni: {
      std::string folder = mvReadPaths(kDefConfigFolder);
      return folder.empty() ? folder : folder + "VaultConfigurations.ini";
    }
    case kHelpAddress: {
      std::string server = mzReadProductValue(mbOpenProductKey(), settings::kHelpServer.value);
      while (!server.empty() && server.back() == '/') server.pop_back();
      if (server.empty()) return {};
      // The result is a pattern rather than a finished address: its four %s are still to be filled
      // in.
      return server + "/%s/%s/Sundrel/%s/%s";
    }
    case kProductFolder32:
      return mzProductFolderOfView(productKey32_, KEY_WOW64_32KEY, productFolder32_);
    default:
      return {};
  }
}
