#include <gtest/gtest.h>

#include "Registry.h"
#include "SettingsLight.h"
#include "platform/testing/TempStateRoot.h"

namespace {

std::string read(HKEY root, const std::string& path, const char* name) {
  Registry r;
  std::string v;
  if (!r.mbOpen(root, path.c_str(), KEY_READ) || !r.mbQueryString(name, v)) return "<none>";
  return v;
}

void write(HKEY root, const std::string& path, const char* name, const std::string& value) {
  Registry r;
  ASSERT_TRUE(r.mbCreate(root, path.c_str(), KEY_ALL_ACCESS));
  ASSERT_TRUE(r.mbSetString(name, value));
}

const std::string kProduct = kProductKey;
const std::string kUserSettings = kProduct + "\\Vaults\\_-Global\\Settings";

TEST(SettingsLight, MachineChoiceOfSIsStoredAsGBInEveryPlace) {
  plat::testing::TempStateRoot root;
  write(HKEY_LOCAL_MACHINE, kProduct, "DefaultLanguage", "s");
  SettingsLight settings;
  EXPECT_EQ(settings.mzGetLanguage(), "GB");
  EXPECT_EQ(read(HKEY_CURRENT_USER, kUserSettings, "0"), "GB");
  EXPECT_EQ(read(HKEY_CURRENT_USER, kProduct, "Language"), "GB");
  EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kProduct, "DefaultLanguage"), "GB");
}

TEST(SettingsLight, UserChoiceWinsAndNothingIsWritten) {
  plat::testing::TempStateRoot root;
  write(HKEY_LOCAL_MACHINE, kProduct, "DefaultLanguage", "DE");
  write(HKEY_CURRENT_USER, kUserSettings, "0", "FR");
  SettingsLight settings;
  EXPECT_EQ(settings.mzGetLanguage(), "FR");
  EXPECT_EQ(read(HKEY_CURRENT_USER, kProduct, "Language"), "<none>");
  EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kProduct, "DefaultLanguage"), "DE");
}

TEST(SettingsLight, MachineLanguageIsCopiedToTheUser) {
  plat::testing::TempStateRoot root;
  write(HKEY_LOCAL_MACHINE, kProduct, "DefaultLanguage", "DE");
  write(HKEY_CURRENT_USER, kUserSettings, "0", "S");
  SettingsLight settings;
  EXPECT_EQ(settings.mzGetLanguage(), "DE");
  EXPECT_EQ(read(HKEY_CURRENT_USER, kUserSettings, "0"), "DE");
  EXPECT_EQ(settings.mzGetLanguage(), "DE");
}

TEST(SettingsLight, NothingConfiguredGivesGBWithoutWriting) {
  plat::testing::TempStateRoot root;
  SettingsLight settings;
  EXPECT_EQ(settings.mzGetLanguage(), "GB");
  EXPECT_EQ(read(HKEY_CURRENT_USER, kUserSettings, "0"), "<none>");
}

}  // namespace
