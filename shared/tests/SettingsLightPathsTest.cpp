// The product folders of SettingsLight::mvReadPaths on registry fixtures, and the XDG
// folders behind the user data folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Registry.h"
#include "SettingsLight.h"
#include "platform/Registry.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with null) an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using plat::testing::TempDir;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void setMachine(const char* name, const std::string& value, DWORD type = REG_SZ) {
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kProductKey, name, value, type), ERROR_SUCCESS) << name;
}

void setUserLanguage(const std::string& language) {
  ASSERT_EQ(
      plat::regSetString(HKEY_CURRENT_USER, std::string(kProductKey) + "\\Vaults\\_-Global\\Settings", "0", language),
      ERROR_SUCCESS);
}

struct KindCase {
  int kind;
  std::string expected;
};

void expectKinds(SettingsLight& settings, const std::vector<KindCase>& cases) {
  for (const KindCase& c : cases) EXPECT_EQ(settings.mvReadPaths(c.kind), c.expected) << "kind " << c.kind;
}

class SettingsLightPaths : public ::testing::Test {
 protected:
  plat::testing::TempStateRoot root_;
  TempDir home_;
  EnvVar xdg_{"XDG_DATA_HOME", nullptr};
  EnvVar xdgConfig_{"XDG_CONFIG_HOME", nullptr};
  EnvVar homeVar_{"HOME", home_.path().c_str()};
};

TEST_F(SettingsLightPaths, EveryValueSet) {
  setMachine("Location", "/opt/corvane");  // no trailing "/": one is added
  setMachine("SharedLocation", "/opt/quillmont/shared/");
  setMachine("LanFileDir", "/opt/lan");
  setMachine("InsoBinDir", "/opt/inso/");
  setMachine("LangDir", "/opt/lang");
  setMachine("DefaultDataDir", "/srv/data");
  setMachine("DefaultCardDir", "/srv/cards/");
  setMachine("DefConfigDir", "/etc/corvane/configs");
  setMachine("HelpFileName", "manual.html");
  setMachine("HelpServer", "https://help.quillmont.example/");
  setUserLanguage("DE");
  SettingsLight settings;
  expectKinds(settings, {
                            {0, "/opt/corvane/"},
                            {1, "/opt/quillmont/shared/"},
                            {2, "/opt/corvane/"},
                            {4, "/opt/lan/"},
                            {5, "/opt/corvane/"},
                            {6, "/opt/inso/"},
                            {7, "/opt/corvane/"},
                            {8, "/opt/lang/DE/"},
                            {9, "/opt/lang/DE/manual.html"},
                            {10, "/srv/data/"},
                            {11, "/srv/cards/"},
                            {12, "/opt/"},
                            {13, "/etc/corvane/configs/"},
                            {14, "/etc/corvane/configs/VaultConfigurations.ini"},
                            {15, "https://help.quillmont.example/%s/%s/Sundrel/%s/%s"},
                            {16, "/opt/corvane/"},
                            {17, ""},
                            {100, ""},
                            {-1, ""},
                        });
}

TEST_F(SettingsLightPaths, FallBacksBelowTheProductAndSharedFolders) {
  setMachine("Location", "/opt/corvane/");
  setMachine("SharedLocation", "/opt/shared");
  setMachine("LanFileDir", "");  // empty counts as missing
  SettingsLight settings;
  expectKinds(settings, {
                            {4, "/opt/shared/LanFiles/"},
                            {6, "/opt/shared/FileFormats/InsoBin/"},
                            {8, "/opt/corvane/Lang/GB/"},
                            {9, "/opt/corvane/Lang/GB/corvane-help.html"},
                            {10, "/opt/corvane/Default Data/"},
                            {11, "/opt/corvane/Default Cards/"},
                            {12, "/opt/shared/"},
                            {13, "/opt/corvane/Default Configurations/"},
                            {14, "/opt/corvane/Default Configurations/VaultConfigurations.ini"},
                            {15, ""},
                        });
}

TEST_F(SettingsLightPaths, NoProductKeyGivesEmptyTextsAndNoRelativePaths) {
  SettingsLight settings;
  EXPECT_EQ(settings.mbOpenProductKey(), nullptr);
  for (int kind = 0; kind <= 17; ++kind) {
    if (kind == SettingsLight::kUserDataFolder) continue;
    EXPECT_EQ(settings.mvReadPaths(kind), "") << "kind " << kind;
  }
}

TEST_F(SettingsLightPaths, DwordLocationCountsAsMissingAndExpandSzIsExpanded) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kProductKey, "Location", 1), ERROR_SUCCESS);
  setMachine("SharedLocation", "/opt/%CV_TEST_SHARED%", REG_EXPAND_SZ);
  EnvVar shared("CV_TEST_SHARED", "expanded");
  SettingsLight settings;
  EXPECT_EQ(settings.mvReadPaths(0), "");
  EXPECT_EQ(settings.mvReadPaths(1), "/opt/expanded/");
}

TEST_F(SettingsLightPaths, CachedKindsAreReadOncePerObject) {
  setMachine("Location", "/opt/first");
  setMachine("SharedLocation", "/opt/shared1");
  SettingsLight settings;
  for (int kind : {0, 1, 7, 16}) EXPECT_NE(settings.mvReadPaths(kind), "") << kind;
  EXPECT_EQ(settings.mvReadPaths(4), "/opt/shared1/LanFiles/");
  setMachine("Location", "/opt/second");
  setMachine("SharedLocation", "/opt/shared2");
  setMachine("LanFileDir", "/opt/lan");
  for (int kind : {0, 2, 5, 7, 16}) EXPECT_EQ(settings.mvReadPaths(kind), "/opt/first/") << kind;
  EXPECT_EQ(settings.mvReadPaths(1), "/opt/shared1/");
  EXPECT_EQ(settings.mvReadPaths(4), "/opt/lan/");  // not cached
  SettingsLight fresh;
  EXPECT_EQ(fresh.mvReadPaths(0), "/opt/second/");
}

TEST_F(SettingsLightPaths, ProductKeyOpenedOnceAndRetriedWhileMissing) {
  SettingsLight settings;
  EXPECT_EQ(settings.mbOpenProductKey(), nullptr);
  setMachine("Location", "/opt/corvane");
  Registry* key = settings.mbOpenProductKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(settings.mbOpenProductKey(), key);
  EXPECT_EQ(settings.mvReadPaths(0), "/opt/corvane/");
  // Opened for reading only.
  EXPECT_FALSE(key->mbSetString("Location", "/elsewhere"));
}

TEST_F(SettingsLightPaths, UserKeyIsCreatedOnceWithWriteAccess) {
  SettingsLight settings;
  Registry* key = settings.mbOpenUserProductKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(settings.mbOpenUserProductKey(), key);
  EXPECT_TRUE(key->mbSetString("Language", "FR"));
  std::string value;
  ASSERT_EQ(plat::regGetString(HKEY_CURRENT_USER, kProductKey, "Language", value), ERROR_SUCCESS);
  EXPECT_EQ(value, "FR");
  // mzGetLanguage shares the holder and still works on it.
  EXPECT_EQ(settings.mzGetLanguage(), "GB");
}

TEST_F(SettingsLightPaths, HelpFileFallsBackToTheGBFolderWhenThatHasIt) {
  TempDir product;
  setMachine("Location", product.path());
  setUserLanguage("DE");
  const std::string de = product.path() + "/Lang/DE/corvane-help.html";
  const std::string gb = product.path() + "/Lang/GB/corvane-help.html";
  fs::create_directories(product.path() + "/Lang/DE");
  fs::create_directories(product.path() + "/Lang/GB");
  {
    SettingsLight settings;
    EXPECT_EQ(settings.mvReadPaths(9), de);  // neither exists
  }
  std::ofstream(gb) << "gb";
  {
    SettingsLight settings;
    EXPECT_EQ(settings.mvReadPaths(9), gb);
  }
  std::ofstream(de) << "de";
  {
    SettingsLight settings;
    EXPECT_EQ(settings.mvReadPaths(9), de);
  }
}

TEST_F(SettingsLightPaths, UnusableLanguageNamesTheGBFolder) {
  setMachine("Location", "/opt/corvane");
  setUserLanguage("../../etc");
  SettingsLight settings;
  EXPECT_EQ(settings.mvReadPaths(8), "/opt/corvane/Lang/GB/");
}

TEST_F(SettingsLightPaths, LanguageCodesThatCanNameAFolder) {
  for (const char* good : {"GB", "DE", "pt-BR", "S"}) EXPECT_TRUE(SettingsLight::mbIsUsableLanguage(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\tb"})
    EXPECT_FALSE(SettingsLight::mbIsUsableLanguage(bad)) << bad;
}

// ---------------------------------------------------------------------------
// The user data folder (kind 3) and the XDG folders.

TEST_F(SettingsLightPaths, UserDataFolderBelowXdgDataHomeIsCreatedPrivate) {
  TempDir data;
  EnvVar xdg("XDG_DATA_HOME", data.path().c_str());
  SettingsLight settings;
  const std::string expected = data.path() + "/QUILLMONT/QUILLMONT Tarq/";
  EXPECT_EQ(settings.mvReadPaths(3), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(modeOf(data.path() + "/QUILLMONT"), 0700u);
  EXPECT_EQ(modeOf(data.path() + "/QUILLMONT/QUILLMONT Tarq"), 0700u);
  // Cached: another XDG_DATA_HOME does not move it for this object.
  TempDir other;
  EnvVar moved("XDG_DATA_HOME", other.path().c_str());
  EXPECT_EQ(settings.mvReadPaths(3), expected);
}

TEST_F(SettingsLightPaths, UserDataFolderBelowHomeWithoutXdg) {
  SettingsLight settings;
  const std::string expected = home_.path() + "/.local/share/QUILLMONT/QUILLMONT Tarq/";
  EXPECT_EQ(settings.mvReadPaths(3), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(modeOf(home_.path() + "/.local"), 0700u);
  EXPECT_EQ(modeOf(home_.path() + "/.local/share"), 0700u);
}

TEST_F(SettingsLightPaths, RelativeXdgDataHomeIsIgnored) {
  EnvVar xdg("XDG_DATA_HOME", "relative/data");
  SettingsLight settings;
  EXPECT_EQ(settings.mvReadPaths(3), home_.path() + "/.local/share/QUILLMONT/QUILLMONT Tarq/");
}

TEST_F(SettingsLightPaths, ExistingUserDataFolderKeepsItsMode) {
  TempDir data;
  EnvVar xdg("XDG_DATA_HOME", data.path().c_str());
  fs::create_directories(data.path() + "/QUILLMONT/QUILLMONT Tarq");
  ::chmod((data.path() + "/QUILLMONT").c_str(), 0750);
  SettingsLight settings;
  EXPECT_EQ(settings.mvReadPaths(3), data.path() + "/QUILLMONT/QUILLMONT Tarq/");
  EXPECT_EQ(modeOf(data.path() + "/QUILLMONT"), 0750u);
}

TEST(SettingsLightSpecialFolder, XdgMapping) {
  TempDir home;
  TempDir config;
  EnvVar homeVar("HOME", home.path().c_str());
  EnvVar xdgData("XDG_DATA_HOME", nullptr);
  EnvVar xdgConfig("XDG_CONFIG_HOME", (config.path() + "/").c_str());
  std::string path = "unchanged";

  EXPECT_FALSE(gzGetSpecialFolder(nullptr, path, 0x7777, true));  // unknown identifier
  EXPECT_EQ(path, "unchanged");
  EXPECT_FALSE(gzGetSpecialFolder(nullptr, path, CSIDL_LOCAL_APPDATA, false));  // missing, not created
  EXPECT_EQ(path, "unchanged");

  EXPECT_TRUE(gzGetSpecialFolder(nullptr, path, CSIDL_LOCAL_APPDATA, true));
  EXPECT_EQ(path, home.path() + "/.local/share");
  EXPECT_TRUE(gzGetSpecialFolder(nullptr, path, CSIDL_LOCAL_APPDATA, false));

  EXPECT_TRUE(gzGetSpecialFolder(nullptr, path, CSIDL_APPDATA, false));
  EXPECT_EQ(path, config.path());  // without the trailing "/"

  EXPECT_TRUE(gzGetSpecialFolder(nullptr, path, CSIDL_PERSONAL, false));
  EXPECT_EQ(path, home.path());
}

TEST(SettingsLightSpecialFolder, RoamingFolderBelowHomeWithoutXdg) {
  TempDir home;
  EnvVar homeVar("HOME", home.path().c_str());
  EnvVar xdgConfig("XDG_CONFIG_HOME", nullptr);
  std::string path;
  EXPECT_TRUE(gzGetSpecialFolder(nullptr, path, CSIDL_APPDATA, true));
  EXPECT_EQ(path, home.path() + "/.config");
  EXPECT_EQ(modeOf(path), 0700u);
}

}  // namespace
