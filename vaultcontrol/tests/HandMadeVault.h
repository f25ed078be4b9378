// Test support: a vault laid out by hand, without InstallVault: the vault folder with
// its sixteen archive folders (lower-case digit names) and 0/Images, 0/Plugins; the
// settings file "<vault>.keshdb" written as text; and the registry values of
// Vaults\<vault> (default value = settings-file path, VaultID, ArchiveTable0..f).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RegistryKeys.h"
#include "platform/Registry.h"
#include "platform/testing/FileContents.h"

namespace zltest {

struct HandMadeVault {
  std::string name;
  std::string folder;    // <parent>/<name>
  std::string settings;  // <folder>/<name>.keshdb
  std::string id;        // VaultID
  std::string key;       // Vaults\<name>

  // Lays the vault out below `parent`. `settingsText` is the whole .keshdb.
  static HandMadeVault make(const std::string& parent, const std::string& name, const std::string& settingsText,
                            const std::string& id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301") {
    HandMadeVault v{name, parent + "/" + name, parent + "/" + name + "/" + name + ".keshdb", id,
                    std::string(kVaultsKey) + "\\" + name};
    static const char kDigits[] = "0123456789abcdef";
    for (int d = 0; d < 16; ++d) {
      std::filesystem::create_directories(v.archive(d));
      EXPECT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, v.key + "\\ArchiveTable",
                                   std::string("ArchiveTable") + kDigits[d], v.archive(d)),
                ERROR_SUCCESS);
    }
    std::filesystem::create_directories(v.archive(0) + "/Images");
    std::filesystem::create_directories(v.archive(0) + "/Plugins");
    EXPECT_TRUE(plat::testing::writeWhole(v.settings, settingsText));
    EXPECT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, v.key, "", v.settings), ERROR_SUCCESS);
    EXPECT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, v.key, "VaultID", id), ERROR_SUCCESS);
    return v;
  }

  // A settings file of a vault whose database is the SQLite file `database` in the
  // vault folder.
  static std::string sqliteSettings(const std::string& database) {
    return "[General]\r\nServer=\r\nSQLDbName=" + database + "\r\nFileVersion=9.0\r\n";
  }

  std::string archive(int digit) const { return folder + "/" + "0123456789abcdef"[digit]; }
};

}  // namespace zltest
