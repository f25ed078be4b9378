// Test support for the vault-control classes: a state root of the test's own with
// libZLControlService.so registered by the real cvregsvr, classes created by class
// identifier (dlopen), and a registered root folder "<local>\<root>" on a temporary
// folder for vaults.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "IZLControl.h"
#include "RegistryKeys.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace zltest {

inline const std::string kBinDir = CV_BIN_DIR;
inline const std::string kModule = kBinDir + "/libZLControlService.so";
// The archive module, whose SimpleArchive keeps the users file.
inline const std::string kArchiveModule = kBinDir + "/libCorvaneModule.so";

class ZLControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Secrets are sealed under the test root's own machine key, whatever the caller's
    // environment names.
    if (const char* k = ::getenv("CORVANE_MACHINE_KEY")) savedKey_ = k;
    ::unsetenv("CORVANE_MACHINE_KEY");
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    ASSERT_FALSE(root_->path().empty());
    ASSERT_EQ(regsvr(""), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_ZLControl, control_), S_OK);
  }

  void TearDown() override {
    control_.reset();
    CoUninitialize();
    plat::freeUnusedLibraries();
    plat::resetRegistryForTests();
    root_.reset();
    if (savedKey_) ::setenv("CORVANE_MACHINE_KEY", savedKey_->c_str(), 1);
  }

  // Runs cvregsvr with the flags on the module; its exit status.
  int regsvr(const std::string& flags) { return regsvrIn(root_->path(), kModule, flags); }

  // Runs cvregsvr with the flags on a module in a state root; its exit status.
  static int regsvrIn(const std::string& root, const std::string& module, const std::string& flags = "") {
    return plat::testing::run(plat::testing::shellQuoted(kBinDir + "/cvregsvr") + " " + flags + " --root " +
                              plat::testing::shellQuoted(root) + " " + plat::testing::shellQuoted(module) +
                              " >/dev/null 2>&1");
  }

  // Registers "<local>\<name>" as a root folder on `path` (as the configuration
  // program does) and lists it in the Computers tree.
  void registerRoot(const std::string& name, const std::string& path) {
    const std::string computer = std::string(kComputersKey) + "\\<local>";
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, computer + "\\" + name, "", path), ERROR_SUCCESS);
    addToList(kComputersKey, "Folders", "<local>");
    addToList(computer, "Folders", name);
  }

  void addToList(const std::string& key, const std::string& value, const std::string& entry) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    std::vector<std::string> list;
    if (plat::regGetValue(HKEY_LOCAL_MACHINE, key, value, type, data) == ERROR_SUCCESS && type == REG_MULTI_SZ)
      list = plat::fromMultiString(data);
    for (const std::string& e : list)
      if (e == entry) return;
    list.push_back(entry);
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, value, REG_MULTI_SZ, plat::toMultiString(list)),
              ERROR_SUCCESS);
  }

  std::unique_ptr<plat::testing::TempStateRoot> root_;
  plat::ComPtr<IZLControl> control_;
  std::optional<std::string> savedKey_;
};

}  // namespace zltest
