// The vault tree and Delete Folder over the real vault-control component
// (libZLControlService.so, registered in a state root of the test's own by the real
// cvregsvr); Delete Folder runs in the privileged helper, a process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "RegistryKeys.h"
#include "app/PrivilegedHelper.h"
#include "app/VaultTree.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

using gui::app::ContentRow;
using gui::app::VaultTree;
using plat::testing::shellQuoted;

namespace {

const std::string kBin = CV_BIN_DIR;

std::vector<std::string> listOf(const std::string& key, const char* value) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, key, value, type, data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
  return plat::fromMultiString(data);
}

void setList(const std::string& key, const char* value, const std::vector<std::string>& list) {
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, value, REG_MULTI_SZ, plat::toMultiString(list)), ERROR_SUCCESS);
}

bool keyExists(const std::string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::string computers(const std::string& rest) { return VaultTree::registryKeyOf(rest); }

class VaultTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* k = ::getenv("CORVANE_MACHINE_KEY")) savedKey_ = k;
    ::unsetenv("CORVANE_MACHINE_KEY");
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    ASSERT_EQ(plat::testing::run(shellQuoted(kBin + "/cvregsvr") + " --root " + shellQuoted(root_->path()) + " " +
                                 shellQuoted(kBin + "/libZLControlService.so") + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    std::string error;
    control_ = VaultTree::createControl(error);
    ASSERT_TRUE(control_) << error;
    // <local>\Root on a folder of the test's own.
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, computers("<local>\\Root"), "", disk_.path()), ERROR_SUCCESS);
    setList(kComputersKey, "Folders", {"<local>"});
    setList(computers("<local>"), "Folders", {"Root"});
  }
  void TearDown() override {
    control_.reset();
    CoUninitialize();
    plat::freeUnusedLibraries();
    plat::resetRegistryForTests();
    root_.reset();
    if (!savedKey_.empty()) ::setenv("CORVANE_MACHINE_KEY", savedKey_.c_str(), 1);
  }
  HRESULT install(const std::string& folder, const std::string& vault, const std::string& type = "PDM") {
    return control_->InstallVault(
        folder + "\\" + vault, "VaultID\nVaultType\nDescription",
        plat::guidToString(plat::newGuid(), false) + "\n" + type + "\nParts of " + vault + "\n");
  }

  std::unique_ptr<plat::testing::TempStateRoot> root_;
  plat::testing::TempDir disk_;
  plat::ComPtr<IZLControl> control_;
  std::string savedKey_;
};

// Folders b, A and c are listed A, b, c, above the vaults, which are in the same order.
TEST_F(VaultTreeTest, FoldersComeFirstEachInOrderWithoutRegardToCase) {
  for (const char* folder : {"b", "A", "c"})
    ASSERT_EQ(control_->CreateFolder(std::string("<local>\\Root\\") + folder), S_OK) << folder;
  ASSERT_EQ(install("<local>\\Root", "zeta"), S_OK);
  ASSERT_EQ(install("<local>\\Root", "Alpha"), S_OK);

  VaultTree tree(control_);
  const std::vector<ContentRow> rows = tree.contents("<local>\\Root");
  std::vector<std::string> names;
  for (const ContentRow& row : rows) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", "Alpha", "zeta"}));
  ASSERT_EQ(rows.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i].kind, ContentRow::Kind::Folder) << i;
  EXPECT_EQ(rows[3].kind, ContentRow::Kind::Vault);
  EXPECT_EQ(rows[3].description, "Parts of Alpha");

  // The tree: This Computer, its root folder, the folders below it.
  const auto top = tree.computers();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].text, "This Computer");
  EXPECT_EQ(top[0].folderPath, "<local>");
  EXPECT_TRUE(top[0].expandable);
  const auto roots = tree.children("<local>");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].folderPath, "<local>\\Root");
  std::vector<std::string> below;
  for (const auto& node : tree.children("<local>\\Root")) below.push_back(node.text);
  EXPECT_EQ(below, (std::vector<std::string>{"A", "b", "c"}));
  EXPECT_FALSE(tree.noRootFolder());
}

// Delete Folder through the helper: a folder that holds a vault of any version, or a
// folder below it that does, is refused and stays; an empty one goes; the last root
// folder of a remote computer takes the computer with it, "<local>" stays.
TEST_F(VaultTreeTest, DeleteFolderRefusesFoldersThatHoldVaultsOfAnyVersion) {
  ASSERT_EQ(control_->CreateFolder("<local>\\Root\\Current"), S_OK);
  ASSERT_EQ(install("<local>\\Root\\Current", "Now"), S_OK);
  // A vault of an older format, which the current listing leaves out.
  setList(computers("<local>\\Root\\Older"), "Folders", {});
  setList(computers("<local>\\Root\\Older"), "Vaults", {"Legacy"});
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\Legacy", "FileVersion", "7.0"),
            ERROR_SUCCESS);
  // A listed vault whose version cannot be read at all.
  setList(computers("<local>\\Root\\Unknown"), "Vaults", {"Mystery"});
  // A vault one level down.
  setList(computers("<local>\\Root\\Parent"), "Folders", {"Child"});
  setList(computers("<local>\\Root\\Parent\\Child"), "Vaults", {"Legacy"});
  setList(computers("<local>\\Root\\Empty"), "Folders", {});
  setList(computers("<local>\\Root"), "Folders", {"Current", "Older", "Unknown", "Parent", "Empty"});
  // A remote computer with one root folder.
  setList(kComputersKey, "Folders", {"<local>", "fileserver"});
  setList(computers("fileserver"), "Folders", {"Archives"});
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, computers("fileserver\\Archives"), "", "/mnt/archives"),
            ERROR_SUCCESS);
  plat::resetRegistryForTests();  // the helper writes; this process reads afresh

  gui::app::PrivilegedHelper helper(kBin + "/cvguihelper", root_->path());
  struct Row {
    const char* folder;
    HRESULT expected;
  };
  const Row rows[] = {
      {"<local>\\Root\\Current", E_ZLC_VAULT_EXISTS},
      {"<local>\\Root\\Older", E_ZLC_VAULT_EXISTS},
      {"<local>\\Root\\Unknown", E_ZLC_VAULT_EXISTS},
      {"<local>\\Root\\Parent", E_ZLC_VAULT_EXISTS},
      {"<local>\\Root\\Empty", S_OK},
      {"fileserver\\Archives", S_OK},
      {"<local>", E_INVALIDARG},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(helper.removeFolder(row.folder), row.expected) << row.folder;
    plat::resetRegistryForTests();
    EXPECT_EQ(keyExists(computers(row.folder)), row.expected != S_OK) << row.folder;
  }
  EXPECT_EQ(listOf(computers("<local>\\Root"), "Folders"),
            (std::vector<std::string>{"Current", "Older", "Unknown", "Parent"}));
  EXPECT_EQ(listOf(kComputersKey, "Folders"), std::vector<std::string>{"<local>"});
  EXPECT_FALSE(keyExists(computers("fileserver")));

  // The last root folder of this computer goes, "<local>" stays.
  setList(computers("<local>\\Other"), "Folders", {});
  setList(computers("<local>"), "Folders", {"Root", "Other"});
  plat::resetRegistryForTests();
  EXPECT_EQ(helper.removeFolder("<local>\\Other"), S_OK);
  plat::resetRegistryForTests();
  EXPECT_TRUE(keyExists(computers("<local>")));
  EXPECT_EQ(listOf(kComputersKey, "Folders"), std::vector<std::string>{"<local>"});
}

// The helper runs directly on a registry this user may write, through pkexec as the
// registry's owner otherwise; its answer is one hex line.
TEST(PrivilegedHelper, CommandAndAnswer) {
  plat::testing::TempDir own;
  gui::app::PrivilegedHelper mine("/usr/lib/corvane/cvguihelper", own.path());
  EXPECT_EQ(
      mine.commandFor({"remove-folder", "<local>\\A"}),
      (std::vector<std::string>{"/usr/lib/corvane/cvguihelper", "remove-folder", "--root", own.path(), "<local>\\A"}));
  struct Row {
    const char* text;
    HRESULT hr;
  };
  const Row rows[] = {{"0x00000000\n", S_OK},        {"0x80040429\n", E_ZLC_VAULT_EXISTS}, {"0x80040429", E_UNEXPECTED},
                      {"0x8004042\n", E_UNEXPECTED}, {"0xG0040429\n", E_UNEXPECTED},       {"", E_UNEXPECTED}};
  for (const Row& row : rows) EXPECT_EQ(gui::app::parseHelperAnswer(row.text), row.hr) << row.text;
}

}  // namespace
