// The product's folders and message language, read from the product key.
#pragma once

#include <string>

#include "Registry.h"
#include "RegistryKeys.h"

// Shell folder identifiers that gzGetSpecialFolder knows.
inline constexpr int CSIDL_PERSONAL = 0x0005;       // $HOME
inline constexpr int CSIDL_APPDATA = 0x001a;        // $XDG_CONFIG_HOME, else $HOME/.config
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001c;  // $XDG_DATA_HOME, else $HOME/.local/share

// The folder of a shell folder identifier, mapped onto the XDG base directories
// (an XDG variable counts only when it holds an absolute path; $HOME, else the home
// folder of the user's account entry). True, with the path (without a trailing "/") in
// `path`, when the folder exists; with `create` a missing folder and its missing parents
// are made (0700) first. False for an identifier not listed above. `window` is not used.
bool gzGetSpecialFolder(void* window, std::string& path, int folderId, bool create);

class SettingsLight {
 public:
  SettingsLight() = default;
  virtual ~SettingsLight() = default;

  // The language of the texts shown to users, such as "GB". Never fails: any registry
  // failure gives "GB" or what was read so far. When the user has no choice of their
  // own yet, the machine's choice is stored for the user (and, as "GB", for the machine
  // when it held "S").
  std::string mzGetLanguage();

  // Kinds of mvReadPaths.
  enum PathKind : int {
    kProductFolder = 0,
    kSharedFolder = 1,
    kProductFolder2 = 2,
    kUserDataFolder = 3,
    kLanFileFolder = 4,
    kInstallFolder = 5,
    kInsoBinFolder = 6,
    kProductFolder64 = 7,
    kLanguageFolder = 8,
    kHelpFile = 9,
    kDefaultDataFolder = 10,
    kDefaultCardFolder = 11,
    kLanFileParentFolder = 12,
    kDefConfigFolder = 13,
    kVaultConfigurationsIni = 14,
    kHelpAddress = 15,
    kProductFolder32 = 16,
  };
  // The file name of the client help (kind 9) when the product key has no `HelpFileName`.
  static constexpr const char* kDefaultHelpFileName = "corvane-help.html";

  // The folder or file path of a kind; folders end with "/". Empty when it cannot be
  // determined, and for kinds outside 0..16.
  std::string mvReadPaths(int kind);
  // The product key of HKEY_LOCAL_MACHINE opened for reading, opened once and kept;
  // null when it cannot be opened (the next call tries again).
  Registry* mbOpenProductKey();
  // The product key of HKEY_CURRENT_USER, opened (created when missing) with read,
  // create-sub-key and set-value access, once per object; null when that fails.
  Registry* mbOpenUserProductKey();
  // A language code that can name a folder and a file: not empty, no "/", no control
  // character, not "." or "..".
  static bool mbIsUsableLanguage(const std::string& language);

 private:
  std::string mzReadProductValue(Registry* key, const char* name);
  std::string mzReadFolderValue(Registry* key, const char* name);
  std::string mzFolderOrBelow(const char* name, int baseKind, const char* below);
  std::string mzLanguageBase();
  std::string mzProductFolderOfView(Registry& key, REGSAM view, std::string& cache);
  std::string mzUserDataFolder();

  Registry userProductKey_;  // opened (or created) on first use and kept
  Registry productKey_;      // HKEY_LOCAL_MACHINE, read access
  Registry productKey64_;    // the same key in the 64-bit view
  Registry productKey32_;    // the same key in the 32-bit view
  std::string productFolder_;
  std::string sharedFolder_;
  std::string userDataFolder_;
  std::string productFolder32_;
  std::string productFolder64_;
};
