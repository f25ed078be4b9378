// Installing and removing vaults, folders of the Computers tree, archive paths and
// archive moves, on real temporary folders and the real registry of the platform layer.
// Disk layouts are read back with find(1) and compared with diff(1); every refusal is
// checked to leave the disk and the registry as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "LsaPasswordStore.h"
#include "ZLControl.h"
#include "ZLControlFixture.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/MountInfo.h"
#include "platform/RegKey.h"
#include "platform/ResultCodes.h"
#include "platform/ServiceControl.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

using plat::testing::outputOf;
using plat::testing::run;
using plat::testing::shellQuoted;

namespace {

constexpr const char* kVaultId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

std::string regText(const std::string& key, const std::string& name) {
  std::string text;
  return plat::regGetString(HKEY_LOCAL_MACHINE, key, name, text) == ERROR_SUCCESS ? text : "<missing>";
}

std::vector<std::string> regList(const std::string& key, const std::string& name) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, key, name, type, data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return {};
  return plat::fromMultiString(data);
}

bool keyExists(const std::string& key) {
  CRegKey k;
  return k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ) == ERROR_SUCCESS;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Everything below a folder as find(1) lists it, sorted: "d ./0", "f ./0/x 12", ...
std::string treeOf(const std::string& dir) {
  return outputOf("cd " + shellQuoted(dir) + " && find . -mindepth 1 -printf '%y %p %s\\n' | LC_ALL=C sort");
}

std::string computers(const std::string& rest) { return std::string(kComputersKey) + "\\" + rest; }
std::string vaultKey(const std::string& vault) { return std::string(kVaultsKey) + "\\" + vault; }

std::string exportServerKey() {
  std::string text;
  plat::regExport(kServerKey, text);
  return text;
}

}  // namespace

class ZLControlVaults : public zltest::ZLControlFixture {
 protected:
  void SetUp() override {
    ZLControlFixture::SetUp();
    ASSERT_FALSE(disk_.path().empty());
    registerRoot("Root", disk_.path());
  }

  // Installs <local>\Root\<folder>\<vault> with an identifier, a type and a description.
  HRESULT install(const std::string& folder, const std::string& vault, const std::string& id = kVaultId) {
    return control_->InstallVault("<local>\\Root\\" + folder + "\\" + vault, "VaultID\nVaultType\nDescription",
                                  id + "\nPDM\nParts of " + vault + "\n");
  }

  std::string vaultDir(const std::string& folder, const std::string& vault) {
    return disk_.path() + "/" + folder + "/" + vault;
  }

  plat::testing::TempDir disk_;
};

TEST_F(ZLControlVaults, InstallMakesFoldersKeysListsAndStoresTheType) {
  const std::string key = vaultKey("V");
  ASSERT_EQ(control_->InstallVault("<local>\\Root\\Sub\\V", "VaultID\nVaultType\nDescription\nFileVersion\n",
                                   std::string(kVaultId) + "\nPDM\nParts\n8.5"),
            S_OK);

  // The folders, as find(1) sees them: sixteen upper-case digit folders, Images and Plugins.
  std::vector<std::string> dirs = {"./0/Images", "./0/Plugins"};
  for (char d : std::string("0123456789ABCDEF")) dirs.push_back(std::string("./") + d);
  std::sort(dirs.begin(), dirs.end());
  std::string expected;
  for (const std::string& d : dirs) expected += "d " + d + "\n";
  EXPECT_EQ(
      outputOf("cd " + shellQuoted(vaultDir("Sub", "V")) + " && find . -mindepth 1 -printf '%y %p\\n' | LC_ALL=C sort"),
      expected);

  EXPECT_EQ(regText(key, "VaultID"), kVaultId);
  EXPECT_EQ(regText(key, "Description"), "Parts");
  EXPECT_EQ(regText(key, "FileVersion"), "9.0");  // whatever the caller gave
  EXPECT_EQ(regText(key, "VaultType"), "<missing>");
  for (int i = 0; i < 16; ++i) {
    const char lower = "0123456789abcdef"[i];
    const char upper = "0123456789ABCDEF"[i];
    const std::string value = regText(key + "\\ArchiveTable", std::string("ArchiveTable") + lower);
    EXPECT_EQ(value, vaultDir("Sub", "V") + "/" + upper) << i;
    EXPECT_TRUE(isDir(value)) << value;
  }
  EXPECT_EQ(regList(computers("<local>\\Root"), "Folders"), std::vector<std::string>{"Sub"});
  EXPECT_EQ(regList(computers("<local>\\Root\\Sub"), "Vaults"), std::vector<std::string>{"V"});

  // The type lies in the secret store under the identifier read backwards.
  std::string secretName(kVaultId);
  std::reverse(secretName.begin(), secretName.end());
  EXPECT_EQ(gzRetrievePrivateData(secretName), "PDM");

  std::string path;
  EXPECT_EQ(control_->GetFolderPath("<local>\\Root\\Sub", path), S_OK);
  EXPECT_EQ(path, disk_.path() + "/Sub");
  EXPECT_EQ(control_->DoesVaultExist("V"), S_OK);
  EXPECT_EQ(control_->DoesVaultExist(std::string("{") + kVaultId + "}"), S_OK);
}

TEST_F(ZLControlVaults, TheStateRootTakesVaultsOnlyInItsVaultsFolder) {
  registerRoot("Machine", root_->path());
  ASSERT_TRUE(plat::makeDirs(root_->path() + "/vaults"));
  registerRoot("Kept", root_->path() + "/vaults");
  // Below the state root's own files: refused, nothing made.
  EXPECT_EQ(control_->InstallVault("<local>\\Machine\\V", "VaultID", kVaultId), E_INVALIDARG);
  EXPECT_FALSE(isDir(root_->path() + "/V"));
  EXPECT_EQ(control_->DoesVaultExist("V"), S_FALSE);
  // Its "vaults" folder is meant for them.
  EXPECT_EQ(control_->InstallVault("<local>\\Kept\\V", "VaultID", kVaultId), S_OK);
  EXPECT_TRUE(isDir(root_->path() + "/vaults/V/F"));
}

TEST_F(ZLControlVaults, InstallOfAnExistingVaultChangesNothing) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  const std::string registry = exportServerKey();
  const std::string tree = treeOf(disk_.path());
  EXPECT_EQ(install("Other", "V", "11111111-2222-3333-4444-555555555555"), E_ZLC_VAULT_EXISTS);
  EXPECT_EQ(control_->InstallVault("<local>\\Root\\Sub\\V", "Description", "changed"), E_ZLC_VAULT_EXISTS);
  EXPECT_EQ(exportServerKey(), registry);
  EXPECT_EQ(treeOf(disk_.path()), tree);
}

TEST_F(ZLControlVaults, FailedInstallRemovesOnlyWhatItMade) {
  // The administrator prepared the vault folder with its settings file; a file is in
  // the way of archive folder 7.
  const std::string dir = vaultDir("Sub", "V");
  ASSERT_TRUE(plat::makeDirs(dir));
  ASSERT_TRUE(plat::testing::writeWhole(dir + "/V.keshdb", "[General]\nFileVersion=9.0\n"));
  ASSERT_TRUE(plat::testing::writeWhole(dir + "/7", "in the way"));
  const std::string before = treeOf(dir);
  EXPECT_EQ(install("Sub", "V"), E_ZLC_CANT_CREATE_DIR);
  EXPECT_EQ(treeOf(dir), before);
  EXPECT_FALSE(keyExists(vaultKey("V")));
  EXPECT_EQ(control_->DoesVaultExist("V"), S_FALSE);
}

TEST_F(ZLControlVaults, ListsSplitVaultsByFormatVersionMajor) {
  ASSERT_EQ(install("Sub", "New"), S_OK);
  ASSERT_EQ(install("Sub", "Old", "11111111-2222-3333-4444-555555555555"), S_OK);
  ASSERT_EQ(install("Sub", "Odd", "21111111-2222-3333-4444-555555555555"), S_OK);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey("New"), "FileVersion", "9.3"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey("Old"), "FileVersion", "8.0\n"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey("Odd"), "FileVersion", "9"), ERROR_SUCCESS);

  std::string text = "unchanged";
  EXPECT_EQ(control_->GetVaultsInFolder("<local>\\Root\\Sub", text), S_OK);
  EXPECT_EQ(text, "New");
  EXPECT_EQ(control_->GetOldVaultsInFolder("<local>\\Root\\Sub", text), S_OK);
  EXPECT_EQ(text, "Old");
  EXPECT_EQ(control_->GetVaultsInFolder("<local>\\Root\\Nothing", text), S_OK);
  EXPECT_EQ(text, "");

  EXPECT_EQ(control_->GetVaults(text), S_OK);
  EXPECT_EQ(text, "New\nOdd\nOld\n");

  EXPECT_EQ(control_->GetSubFolders("<local>\\Root", text), S_OK);
  EXPECT_EQ(text, "Sub");
  EXPECT_EQ(control_->GetSubFolders("", text), S_OK);
  EXPECT_EQ(text, "<local>");
  EXPECT_EQ(control_->GetSubFolders("<local>\\Root\\Nothing", text), S_OK);
  EXPECT_EQ(text, "");

  EXPECT_EQ(control_->GetVaultFolder("Old", text), S_OK);
  EXPECT_EQ(text, "<local>\\Root\\Sub");
  EXPECT_EQ(control_->GetVaultFolder("Odd", text), S_OK);  // listed nowhere: its version cannot be read
  EXPECT_EQ(text, "");
}

TEST_F(ZLControlVaults, ArchivePathsAreTheSixteenFoldersInOrder) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  std::string text;
  ASSERT_EQ(control_->GetArchivePaths("V", text), S_OK);
  std::string expected;
  for (char c : std::string("0123456789ABCDEF")) expected += vaultDir("Sub", "V") + "/" + c + "\n";
  EXPECT_EQ(text, expected);

  text = "kept";
  EXPECT_EQ(control_->GetArchivePaths("Missing", text), E_ZLC_CANT_OPEN_REGISTRY);
  EXPECT_EQ(text, "kept");
  CRegKey table;
  ASSERT_EQ(table.Open(HKEY_LOCAL_MACHINE, vaultKey("V") + "\\ArchiveTable", KEY_READ | KEY_WRITE), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(table, "ArchiveTable9"), ERROR_SUCCESS);
  EXPECT_EQ(control_->GetArchivePaths("V", text), E_ZLC_CANT_READ_REGISTRY);
  EXPECT_EQ(text, "kept");
}

TEST_F(ZLControlVaults, CreateFolderMakesEveryMissingLevelOnDiskAndInTheTree) {
  addToList(computers("<local>\\Root"), "Folders", "Earlier");
  ASSERT_EQ(control_->CreateFolder("<local>\\Root\\A\\B\\"), S_OK);
  EXPECT_TRUE(isDir(disk_.path() + "/A/B"));
  EXPECT_EQ(regList(computers("<local>\\Root"), "Folders"), (std::vector<std::string>{"Earlier", "A"}));
  EXPECT_EQ(regList(computers("<local>\\Root\\A"), "Folders"), std::vector<std::string>{"B"});
  EXPECT_TRUE(keyExists(computers("<local>\\Root\\A\\B")));

  // Again: nothing is listed twice.
  ASSERT_EQ(control_->CreateFolder("<local>\\Root\\A\\B"), S_OK);
  EXPECT_EQ(regList(computers("<local>\\Root\\A"), "Folders"), std::vector<std::string>{"B"});

  EXPECT_EQ(control_->CreateFolder("NoBackslash"), E_INVALIDARG);
  EXPECT_EQ(control_->CreateFolder("<local>\\Unregistered\\A"), E_INVALIDARG);
  registerRoot("Gone", disk_.path() + "/not-there");
  EXPECT_EQ(control_->CreateFolder("<local>\\Gone\\A"), E_KESH_ARCHIVE_ROOT_FOLDER_DOES_NOT_EXIST);
  EXPECT_FALSE(plat::testing::pathExists(disk_.path() + "/not-there"));
}

TEST_F(ZLControlVaults, RemoveFolderDeletesOneFolderAndItsListEntry) {
  for (const char* f : {"X", "Y", "Z"}) ASSERT_EQ(control_->CreateFolder(std::string("<local>\\Root\\") + f), S_OK);
  ASSERT_TRUE(plat::makeDirs(disk_.path() + "/Y/deep/er"));
  ASSERT_TRUE(plat::testing::writeWhole(disk_.path() + "/Y/deep/stray.txt", "x", 0444));
  // A link inside the folder leads outside; what it points to must survive.
  plat::testing::TempDir outside;
  ASSERT_TRUE(plat::testing::writeWhole(outside.file("keep.txt"), "keep"));
  ASSERT_EQ(::symlink(outside.path().c_str(), (disk_.path() + "/Y/link").c_str()), 0);

  EXPECT_EQ(control_->RemoveFolder("<local>\\Root\\Y"), S_OK);
  EXPECT_FALSE(plat::testing::pathExists(disk_.path() + "/Y"));
  EXPECT_EQ(plat::testing::readWhole(outside.file("keep.txt")), "keep");
  EXPECT_EQ(regList(computers("<local>\\Root"), "Folders"), (std::vector<std::string>{"X", "Z"}));
  EXPECT_FALSE(keyExists(computers("<local>\\Root\\Y")));
  EXPECT_TRUE(isDir(disk_.path() + "/X"));

  // A root folder is never removed, also when it holds no vault.
  EXPECT_EQ(control_->RemoveFolder("<local>\\Root\\"), E_ZLC_CANT_DELETE_ROOT_FOLDER);
  EXPECT_TRUE(isDir(disk_.path() + "/X"));
  EXPECT_TRUE(keyExists(computers("<local>\\Root\\X")));
}

TEST_F(ZLControlVaults, RemoveFolderRefusesRootsVaultsAndTheStateRoot) {
  ASSERT_EQ(install("Sub\\Deeper", "V"), S_OK);
  ASSERT_TRUE(plat::makeDirs(disk_.path() + "/Other/Holder"));
  const std::string tree = treeOf(disk_.path());

  // A root folder with a vault below it, a folder with a vault somewhere below it.
  EXPECT_EQ(control_->RemoveFolder("<local>\\Root"), E_ZLC_VAULT_EXISTS);
  EXPECT_EQ(control_->RemoveFolder("<local>\\Root\\Sub"), E_ZLC_VAULT_EXISTS);
  // A folder that the tree does not list the vault in, but that holds its folders on disk.
  registerRoot("Alias", disk_.path() + "/Sub");
  EXPECT_EQ(control_->RemoveFolder("<local>\\Alias\\Deeper"), E_ZLC_VAULT_EXISTS);
  // A folder that holds another registered root.
  registerRoot("Held", disk_.path() + "/Other/Holder");
  EXPECT_EQ(control_->RemoveFolder("<local>\\Root\\Other"), E_ZLC_CANT_DELETE_ROOT_FOLDER);
  EXPECT_TRUE(isDir(disk_.path() + "/Other/Holder"));
  // The machine's state root.
  registerRoot("Machine", plat::parentDirectory(root_->path()));
  EXPECT_EQ(control_->RemoveFolder("<local>\\Machine\\" + plat::baseName(root_->path())), E_ACCESSDENIED);
  EXPECT_TRUE(isDir(root_->path()));

  EXPECT_EQ(treeOf(disk_.path()), tree);
  EXPECT_EQ(regList(computers("<local>\\Root"), "Folders"), std::vector<std::string>{"Sub"});
  EXPECT_EQ(regList(computers("<local>\\Root\\Sub\\Deeper"), "Vaults"), std::vector<std::string>{"V"});
  EXPECT_EQ(control_->DoesVaultExist("V"), S_OK);
}

TEST_F(ZLControlVaults, RemoveVaultDeletesKeyListEntryAndArchiveFolders) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  ASSERT_EQ(install("Sub", "W", "11111111-2222-3333-4444-555555555555"), S_OK);
  const std::string dir = vaultDir("Sub", "V");
  ASSERT_TRUE(plat::testing::writeWhole(dir + "/V.keshdb", "[General]\n"));
  ASSERT_TRUE(plat::makeDirs(dir + "/3/0000000a"));
  ASSERT_TRUE(plat::testing::writeWhole(dir + "/3/0000000a/00000001.txt", "version", 0444));

  EXPECT_EQ(control_->RemoveVault("V"), S_OK);
  EXPECT_FALSE(keyExists(vaultKey("V")));
  EXPECT_EQ(regList(computers("<local>\\Root\\Sub"), "Vaults"), std::vector<std::string>{"W"});
  // The vault folder and its settings file stay; its archive folders are gone.
  EXPECT_EQ(treeOf(dir), "f ./V.keshdb " + std::to_string(std::string("[General]\n").size()) + "\n");
  EXPECT_TRUE(isDir(vaultDir("Sub", "W") + "/F"));

  EXPECT_EQ(control_->RemoveVault("Sub\\W"), E_INVALIDARG);
  EXPECT_TRUE(keyExists(vaultKey("W")));
}

// A vault that is neither a key nor in a folder's list is not there to remove: the answer
// says so, and the other vaults and their folders stay as they were.
TEST_F(ZLControlVaults, RemoveOfAVaultThatIsNotThereSaysSo) {
  ASSERT_EQ(install("Sub", "W", "11111111-2222-3333-4444-555555555555"), S_OK);
  const std::string before = treeOf(vaultDir("Sub", "W"));
  for (const char* missing : {"Nope", "w2"}) {
    EXPECT_EQ(control_->RemoveVault(missing), E_ZLC_VAULT_DOESNT_EXIST) << missing;
    EXPECT_EQ(regList(computers("<local>\\Root\\Sub"), "Vaults"), std::vector<std::string>{"W"}) << missing;
    EXPECT_TRUE(keyExists(vaultKey("W"))) << missing;
    EXPECT_EQ(treeOf(vaultDir("Sub", "W")), before) << missing;
  }
}

TEST_F(ZLControlVaults, RemoveVaultKeepsFoldersThatHoldAnotherVault) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  ASSERT_EQ(install("Sub", "W", "11111111-2222-3333-4444-555555555555"), S_OK);
  // V's archive 5 was pointed at the folder that holds W.
  ASSERT_EQ(
      plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey("V") + "\\ArchiveTable", "ArchiveTable5", vaultDir("Sub", "W")),
      ERROR_SUCCESS);
  const std::string w = treeOf(vaultDir("Sub", "W"));
  EXPECT_EQ(control_->RemoveVault("V"), S_FALSE);
  EXPECT_FALSE(keyExists(vaultKey("V")));
  EXPECT_EQ(treeOf(vaultDir("Sub", "W")), w);
  EXPECT_FALSE(plat::testing::pathExists(vaultDir("Sub", "V") + "/4"));
}

TEST_F(ZLControlVaults, MoveArchiveCopiesChecksSwitchesThenDeletes) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  const std::string source = vaultDir("Sub", "V") + "/3";
  ASSERT_TRUE(plat::makeDirs(source + "/00000013"));
  ASSERT_TRUE(plat::testing::writeWhole(source + "/00000013/00000001.dwg", std::string(1 << 20, 'q'), 0444));
  ASSERT_TRUE(plat::testing::writeWhole(source + "/00000013/index.xml", "<index/>"));
  ASSERT_TRUE(plat::makeDirs(source + "/00000023"));
  plat::testing::TempDir elsewhere, reference;
  ASSERT_EQ(run("cp -a " + shellQuoted(source) + " " + shellQuoted(reference.file("3"))), 0);

  const std::string dest = elsewhere.path() + "/new/3";
  EXPECT_EQ(control_->MoveArchive("V", 3, dest), S_OK);
  EXPECT_EQ(run("diff -r " + shellQuoted(reference.file("3")) + " " + shellQuoted(dest)), 0);
  EXPECT_EQ(outputOf("stat -c %a " + shellQuoted(dest + "/00000013/00000001.dwg")), "444\n");
  EXPECT_FALSE(plat::testing::pathExists(source));
  EXPECT_EQ(regText(vaultKey("V") + "\\ArchiveTable", "ArchiveTable3"), dest);
  std::string paths;
  ASSERT_EQ(control_->GetArchivePaths("V", paths), S_OK);
  EXPECT_NE(paths.find(dest + "\n"), std::string::npos);
}

TEST_F(ZLControlVaults, MoveArchiveRefusalsAndFailuresLeaveTheSourceAndRegistry) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  const std::string source = vaultDir("Sub", "V") + "/4";
  ASSERT_TRUE(plat::testing::writeWhole(source + "/a", "first"));
  ASSERT_TRUE(plat::testing::writeWhole(source + "/b", "second"));
  plat::testing::TempDir elsewhere;
  // A target that holds a folder where the source has the file "b": the copy fails half-way.
  ASSERT_TRUE(plat::makeDirs(elsewhere.path() + "/busy/b"));
  const std::string tree = treeOf(source);
  const std::string registry = exportServerKey();

  struct Case {
    int arc;
    std::string dest;
    HRESULT expected;
  };
  const std::vector<Case> cases = {
      {16, elsewhere.path() + "/x", E_INVALIDARG},
      {-1, elsewhere.path() + "/x", E_INVALIDARG},
      {4, source, E_INVALIDARG},                       // the same folder
      {4, source + "/inside", E_INVALIDARG},           // inside the source
      {4, source + "//inside/", E_INVALIDARG},         // the same, spelled otherwise
      {4, vaultDir("Sub", "V") + "/5", E_INVALIDARG},  // another archive folder
      {4, vaultDir("Sub", "V"), E_INVALIDARG},         // the vault folder above it
      {4, "relative/dir", E_INVALIDARG},
      {4, elsewhere.path() + "/../escape", E_INVALIDARG},
      {4, "/", E_INVALIDARG},
      {4, root_->path() + "/secrets/x", E_INVALIDARG},  // the machine's state
      {4, elsewhere.path() + "/busy", E_ACCESSDENIED},  // the copy fails half-way
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control_->MoveArchive("V", c.arc, c.dest), c.expected) << c.arc << " " << c.dest;
    EXPECT_EQ(treeOf(source), tree) << c.dest;
    EXPECT_EQ(exportServerKey(), registry) << c.dest;
  }
  EXPECT_FALSE(plat::testing::pathExists(elsewhere.path() + "/x"));
  EXPECT_FALSE(plat::testing::pathExists(source + "/inside"));

  // A source folder that cannot be listed is not moved.
  ASSERT_TRUE(plat::makeDirs(vaultDir("Sub", "V") + "/6"));
  ASSERT_EQ(::rmdir((vaultDir("Sub", "V") + "/6").c_str()), 0);
  EXPECT_EQ(control_->MoveArchive("V", 6, elsewhere.path() + "/six"), E_ACCESSDENIED);
  EXPECT_FALSE(plat::testing::pathExists(elsewhere.path() + "/six"));
  EXPECT_EQ(exportServerKey(), registry);

  // A source with an entry that cannot be carried along (a symbolic link) is not moved.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (source + "/link").c_str()), 0);
  EXPECT_EQ(control_->MoveArchive("V", 4, elsewhere.path() + "/fresh"), E_ACCESSDENIED);
  EXPECT_FALSE(plat::testing::pathExists(elsewhere.path() + "/fresh"));  // the partial copy is removed
  EXPECT_TRUE(plat::testing::pathExists(source + "/a"));
  EXPECT_EQ(exportServerKey(), registry);
}

// A bind mount names the source folder under a text that neither equals it nor
// resolves to it. The mounts are made in a child with a mount namespace of its own, so
// nothing of them is seen outside it; the child reports each case by its exit status.
TEST_F(ZLControlVaults, MoveArchiveComparesFoldersByIdentityNotByText) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  const std::string source = vaultDir("Sub", "V") + "/4";
  ASSERT_TRUE(plat::testing::writeWhole(source + "/a", "first"));
  ASSERT_TRUE(plat::testing::writeWhole(source + "/b", std::string(70000, 'b')));
  const std::string tree = treeOf(source);
  const std::string registry = exportServerKey();
  plat::testing::TempDir elsewhere;
  struct Case {
    std::string mountOf;  // the folder bound at the alias
    std::string suffix;   // what the target adds below the alias
  };
  const std::vector<Case> cases = {
      {source, ""},                // the source itself under another name
      {source, "/inside"},         // a folder inside it
      {vaultDir("Sub", "V"), ""},  // the vault folder around it
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string alias = elsewhere.path() + "/alias" + std::to_string(i);
    ASSERT_TRUE(plat::makeDirs(alias));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(cases[i].mountOf.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ::_exit(77);
      ::_exit(control_->MoveArchive("V", 4, alias + cases[i].suffix) == E_INVALIDARG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "case " << i;
    EXPECT_EQ(treeOf(source), tree) << "case " << i;
    EXPECT_EQ(exportServerKey(), registry) << "case " << i;
  }
}

// A server that runs on the state root (it holds the lock of its pid file) writes
// versions into the archive folders; a move beside it would leave those behind in the old
// folder and delete them with it. The server here is a child that holds the lock as the
// service program does.
TEST_F(ZLControlVaults, MoveArchiveRefusesWhileAServerRunsOnTheStateRoot) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  const std::string source = vaultDir("Sub", "V") + "/2";
  ASSERT_TRUE(plat::testing::writeWhole(source + "/a", "first"));
  const std::string tree = treeOf(source);
  const std::string registry = exportServerKey();
  const std::string pidFile = plat::servicePidFilePath("CorvaneService");
  ASSERT_TRUE(plat::makeDirs(plat::parentDirectory(pidFile)));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    const int fd = ::open(pidFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0 || ::ftruncate(fd, 0) != 0 ||
        ::dprintf(fd, "%d\n", static_cast<int>(::getpid())) < 0)
      ::_exit(1);
    char go = 'y';
    if (::write(ready[1], &go, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char go = 0;
  ASSERT_EQ(::read(ready[0], &go, 1), 1);  // the lock is held
  ::close(ready[0]);
  plat::testing::TempDir elsewhere;
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(control_->MoveArchive("V", 2, elsewhere.path() + "/two"), E_ZLC_INVALID_OPERATION);
  // The refusal says what to do instead.
  {
    plat::ComPtr<IErrorInfo> info;
    std::string text;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    ASSERT_TRUE(info);
    info->GetDescription(text);
    EXPECT_NE(text.find("cvctl move-archive V 2 " + elsewhere.path() + "/two"), std::string::npos) << text;
  }
  EXPECT_EQ(treeOf(source), tree);
  EXPECT_EQ(exportServerKey(), registry);
  EXPECT_FALSE(plat::testing::pathExists(elsewhere.path() + "/two"));

  // The server itself moves it: it holds the vault's requests off meanwhile.
  plat::ComPtr<IZLArchiveMover> mover;
  ASSERT_EQ(control_.queryInterface(mover), S_OK);
  EXPECT_EQ(mover->MoveArchiveHeldByServer("V", 2, elsewhere.path() + "/two"), S_OK);
  EXPECT_EQ(treeOf(elsewhere.path() + "/two"), tree);
  EXPECT_FALSE(plat::testing::pathExists(source));
  // Every other check still applies: a copy into itself is refused.
  EXPECT_EQ(mover->MoveArchiveHeldByServer("V", 2, elsewhere.path() + "/two/inner"), E_INVALIDARG);

  ::kill(server, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_EQ(control_->MoveArchive("V", 2, elsewhere.path() + "/three"), S_OK);  // stopped: it moves
  EXPECT_EQ(treeOf(elsewhere.path() + "/three"), tree);
}

TEST_F(ZLControlVaults, BadNamesAndFolderTextsAreRefusedBeforeTheyReachKeysOrPaths) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  // A key below a vault's key, which a separator in a name would reach.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey("V") + "\\Inner", "VaultID", kVaultId), ERROR_SUCCESS);
  const std::string registry = exportServerKey();
  const std::string parentTree = treeOf(plat::parentDirectory(disk_.path()) + "/" + plat::baseName(disk_.path()));

  const std::vector<std::string> badNames = {"V\\Inner",
                                             "V/Inner",
                                             "..",
                                             ".",
                                             "a\x01"
                                             "b",
                                             std::string(300, 'n'),
                                             std::string("a\x7f"),
                                             "\xff\xfe"};
  for (const std::string& bad : badNames) {
    std::string text = "kept";
    EXPECT_EQ(control_->RemoveVault(bad), E_INVALIDARG) << bad;
    EXPECT_EQ(control_->GetArchivePaths(bad, text), E_INVALIDARG) << bad;
    EXPECT_EQ(control_->MoveArchive(bad, 0, disk_.path() + "/m"), E_INVALIDARG) << bad;
    EXPECT_EQ(control_->DoesVaultExist(bad), E_INVALIDARG) << bad;
    EXPECT_EQ(text, "kept");
  }
  EXPECT_EQ(control_->InstallVault("<local>\\Root\\Sub\\", "", ""), E_INVALIDARG);
  EXPECT_EQ(control_->InstallVault("<local>\\Root\\Sub\\..", "", ""), E_INVALIDARG);
  EXPECT_EQ(control_->InstallVault("<local>\\Root\\Sub\\a/b", "", ""), E_INVALIDARG);
  // Inside another vault's folders, or around them.
  EXPECT_EQ(control_->InstallVault("<local>\\Root\\Sub\\V\\3", "", ""), E_INVALIDARG);
  EXPECT_EQ(control_->InstallVault("<local>\\Root\\Sub\\V\\A\\Deep", "", ""), E_INVALIDARG);
  EXPECT_EQ(control_->InstallVault("<local>\\Root\\Sub", "", ""), E_INVALIDARG);

  const std::vector<std::string> badFolders = {
      "<local>\\Root\\..",  "<local>\\Root\\a\\..\\..", "<local>\\Root\\\\x",
      "<local>\\Root\\a/b", "<local>\\Root\\.",         "\\",
      "<local>\\..\\x",     "<local>\\Root\\x\x01",     "<local>\\Root\\" + std::string(3000, 'a')};
  for (const std::string& bad : badFolders) {
    std::string text = "x";
    EXPECT_EQ(control_->CreateFolder(bad), E_INVALIDARG) << bad;
    EXPECT_EQ(control_->RemoveFolder(bad), E_INVALIDARG) << bad;
    EXPECT_EQ(control_->GetFolderPath(bad, text), E_INVALIDARG) << bad;
    EXPECT_EQ(text, "");
    EXPECT_EQ(control_->GetSubFolders(bad, text), E_INVALIDARG) << bad;
    EXPECT_EQ(control_->GetVaultsInFolder(bad, text), E_INVALIDARG) << bad;
    EXPECT_EQ(control_->InstallVault(bad + "\\NewVault", "", ""), E_INVALIDARG) << bad;
  }

  // Value lists that cannot be stored as given.
  const std::vector<std::pair<std::string, std::string>> badLists = {
      {"VaultType\nVaultID", "PDM\n" + std::string(kVaultId)},  // the type before the identifier
      {"VaultID", "not-a-guid"},
      {"VaultID", std::string("{") + kVaultId + "}"},
      {"VaultID\nDescription", kVaultId},  // fewer values than names
  };
  for (const auto& [names, values] : badLists)
    EXPECT_EQ(control_->InstallVault("<local>\\Root\\Sub\\NewVault", names, values), E_INVALIDARG) << names;

  EXPECT_EQ(exportServerKey(), registry);
  EXPECT_EQ(treeOf(plat::parentDirectory(disk_.path()) + "/" + plat::baseName(disk_.path())), parentTree);
  EXPECT_FALSE(plat::testing::pathExists(disk_.path() + "/Sub/NewVault"));
}

TEST_F(ZLControlVaults, ServerStateWithoutARunningServiceAndUpgrade) {
  plat::forceServiceBackEnd(plat::ServiceBackEnd::PidFile);
  EXPECT_EQ(control_->IsServerStarted(), S_FALSE);
  // A pid file left behind by a process that ended says nothing.
  ASSERT_TRUE(plat::testing::writeWhole(plat::servicePidFilePath("CorvaneService"), "999999\n"));
  EXPECT_EQ(control_->IsServerStarted(), S_FALSE);

  // A module installed without the service program beside it: no service to ask.
  plat::testing::TempDir lonely;
  // (with the database library it needs, found beside it)
  ASSERT_EQ(run("cp " + shellQuoted(zltest::kModule) + " " + shellQuoted(zltest::kBinDir + "/libQuerrow.so") + " " +
                shellQuoted(lonely.path())),
            0);
  control_.reset();
  plat::freeUnusedLibraries();
  ASSERT_EQ(run(shellQuoted(zltest::kBinDir + "/cvregsvr") + " --root " + shellQuoted(root_->path()) + " " +
                shellQuoted(lonely.file("libZLControlService.so")) + " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(CoCreateInstance(CLSID_ZLControl, control_), S_OK);
  EXPECT_EQ(control_->IsServerStarted(), E_ZLC_INVALID_OPERATION);
  control_.reset();
  plat::freeUnusedLibraries();
  plat::forceServiceBackEnd(plat::ServiceBackEnd::Automatic);
  ASSERT_EQ(regsvr(""), 0);
  ASSERT_EQ(CoCreateInstance(CLSID_ZLControl, control_), S_OK);
  EXPECT_EQ(control_->UpgradeVault("V"), E_NOTIMPL);
  EXPECT_EQ(control_->UpgradeVaultEx("V", nullptr), E_NOTIMPL);
}

namespace {

// The kill point of a move in a child process, and what the child does to the folders
// there before it kills itself: the moments in between named points (a copy half done,
// an old folder half deleted) are made by taking files away.
const char* g_killAt = nullptr;
std::string g_mutilate;

void killAtPoint(const char* point) {
  if (!g_killAt || std::string(point) != g_killAt) return;
  if (!g_mutilate.empty()) ::unlink(g_mutilate.c_str());
  ::raise(SIGKILL);
}

std::string errorDescription() {
  std::string text;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetDescription(text);
    info->Release();
  }
  return text;
}

}  // namespace

// A move killed (SIGKILL of the process that moves) at each of its named points leaves
// its record in the state root; the clean-up the next start runs ends the move: while
// the table names the old folder the copy (whole or partial) goes and the old folder
// stays as it was; once it names the new folder what is left of the old one goes. Each
// case is said in one line of the report, and the record is gone after.
TEST_F(ZLControlVaults, AMoveKilledAtEachStepIsEndedByTheNextCleanUp) {
  struct Case {
    const char* point;
    const char* mutilate;  // a file taken away before the kill: "target" or "source"
    bool switched;         // the table names the new folder after the kill
    const char* said;
  };
  const std::vector<Case> cases = {
      {"recorded", "", false, "had not begun its copy"},
      {"copied", "", false, "the partial copy"},
      {"copied", "target", false, "the partial copy"},  // a copy half done
      {"switched", "", true, "what was left of the old folder"},
      {"switched", "source", true, "what was left of the old folder"},  // an old folder half deleted
  };
  ASSERT_EQ(install("Sub", "V"), S_OK);
  plat::ComPtr<IZLArchiveMover> cleaner;
  ASSERT_EQ(control_.queryInterface(cleaner), S_OK);
  std::string report;
  ASSERT_EQ(cleaner->FinishInterruptedMoves(report), S_OK);
  EXPECT_EQ(report, "") << "no move was cut off";
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.mutilate);
    ++folder;
    const std::string source = vaultDir("Sub", "V") + "/" + std::string(1, "0123456789ABCDEF"[folder]);
    ASSERT_TRUE(plat::makeDirs(source + "/00000011"));
    ASSERT_TRUE(plat::testing::writeWhole(source + "/00000011/00000001.dwg", std::string(70000, 'q')));
    ASSERT_TRUE(plat::testing::writeWhole(source + "/00000011/index.xml", "<index/>"));
    const std::string tree = treeOf(source);
    plat::testing::TempDir elsewhere;
    const std::string dest = elsewhere.path() + "/moved";
    const std::string table = vaultKey("V") + "\\ArchiveTable";
    const std::string value = "ArchiveTable" + std::string(1, "0123456789abcdef"[folder]);
    const std::string before = regText(table, value);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      plat::resetRegistryForTests();
      g_killAt = c.point;
      g_mutilate = std::string(c.mutilate) == "target"   ? dest + "/00000011/00000001.dwg"
                   : std::string(c.mutilate) == "source" ? source + "/00000011/index.xml"
                                                         : "";
      zlcontrol::setArchiveMoveHook(killAtPoint);
      plat::ComPtr<IZLControl> mover = plat::ComPtr<IZLControl>::attach(new CZLControl);
      mover->MoveArchive("V", folder, dest);
      ::_exit(3);  // the kill point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    plat::resetRegistryForTests();
    EXPECT_EQ(outputOf("ls " + shellQuoted(root_->path() + "/archive-moves") + " | wc -l"), "1\n")
        << "the record of the move stays after the kill";

    ASSERT_EQ(cleaner->FinishInterruptedMoves(report), S_OK) << report;
    EXPECT_NE(report.find("The move of archive folder " + std::to_string(folder) + " of vault 'V'"), std::string::npos)
        << report;
    EXPECT_NE(report.find(c.said), std::string::npos) << report;
    if (c.switched) {
      EXPECT_EQ(regText(table, value), dest);
      EXPECT_FALSE(plat::testing::pathExists(source)) << "the old folder is gone";
      EXPECT_EQ(treeOf(dest), tree);
    } else {
      EXPECT_EQ(regText(table, value), before);
      EXPECT_EQ(treeOf(source), tree) << "the old folder is whole";
      EXPECT_FALSE(plat::testing::pathExists(dest)) << "the copy is gone";
    }
    EXPECT_EQ(outputOf("ls -A " + shellQuoted(root_->path() + "/archive-moves") + " | wc -l"), "0\n");
    ASSERT_EQ(cleaner->FinishInterruptedMoves(report), S_OK);
    EXPECT_EQ(report, "") << "a clean-up is done once";
  }
}

// A refused move says why in its error information (the server logs it, the tool shows
// it): a destination in the machine's state, one that is archive folder itself, and a
// network path that no mount on this computer reaches.
TEST_F(ZLControlVaults, ARefusedMoveNamesItsReason) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  const std::string registry = exportServerKey();
  struct Case {
    std::string dest;
    HRESULT expected;
    std::string said;
  };
  const std::vector<Case> cases = {
      {root_->path() + "/settings-copy", E_INVALIDARG, "lies in the server's own data in the state root"},
      {root_->path() + "/secrets/x", E_INVALIDARG, "lies in the server's own data in the state root"},
      {vaultDir("Sub", "V") + "/4/inside", E_INVALIDARG, "lies inside it or holds it"},
      {"\\\\fileserver\\projects\\five", E_INVALIDARG, "only through the folder where its share is mounted"},
      {"relative/dir", E_INVALIDARG, "is not an absolute folder path"},
  };
  for (const Case& c : cases) {
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(control_->MoveArchive("V", 4, c.dest), c.expected) << c.dest;
    EXPECT_NE(errorDescription().find(c.said), std::string::npos) << c.dest << ": " << errorDescription();
    EXPECT_EQ(exportServerKey(), registry) << c.dest;
  }
}

// A move to a network path whose share is mounted here is stored as the folder the
// server reaches it by (the mount), so that the vault's requests find it.
TEST_F(ZLControlVaults, AMoveToAMountedShareStoresTheMountedFolder) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  const std::string source = vaultDir("Sub", "V") + "/5";
  ASSERT_TRUE(plat::testing::writeWhole(source + "/a", "first"));
  plat::testing::TempDir share;
  const std::string mountInfo = share.path() + "/mountinfo";
  const std::string mountPoint = share.path() + "/projects";
  ASSERT_TRUE(plat::makeDirs(mountPoint));
  ASSERT_TRUE(
      plat::testing::writeWhole(mountInfo, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n90 22 0:90 / " +
                                               mountPoint + " rw,relatime shared:7 - cifs //fileserver/projects rw\n"));
  plat::setMountInfoPathForTests(mountInfo);
  const HRESULT moved = control_->MoveArchive("V", 5, "\\\\fileserver\\projects\\five");
  plat::setMountInfoPathForTests({});
  ASSERT_EQ(moved, S_OK) << errorDescription();
  EXPECT_EQ(regText(vaultKey("V") + "\\ArchiveTable", "ArchiveTable5"), mountPoint + "/five");
  EXPECT_EQ(outputOf("cat " + shellQuoted(mountPoint + "/five/a")), "first");
}

// Before moves stored the mounted folder, a move to a network path stored the path as
// given, and every request for that folder was refused. The clean-up the start runs
// stores the folder where the share is mounted in its place (both spellings of a network
// path) and says so; a row whose share is not mounted stays as it is, and its line says
// why the folder's requests fail until it is (the clean-up is then not whole).
TEST_F(ZLControlVaults, AStartStoresTheMountedFolderOfANetworkPathAnOldMoveStored) {
  ASSERT_EQ(install("Sub", "V"), S_OK);
  plat::testing::TempDir share;
  const std::string mountInfo = share.path() + "/mountinfo";
  const std::string mountPoint = share.path() + "/projects";
  ASSERT_TRUE(plat::makeDirs(mountPoint + "/six"));
  ASSERT_TRUE(
      plat::testing::writeWhole(mountInfo, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n90 22 0:90 / " +
                                               mountPoint + " rw,relatime shared:7 - cifs //fileserver/projects rw\n"));
  const std::string table = vaultKey("V") + "\\ArchiveTable";
  const struct {
    const char* value;
    std::string stored;  // as an old move stored it
    std::string after;   // what the table names after the clean-up
  } rows[] = {
      {"ArchiveTable6", "\\\\fileserver\\projects\\six", mountPoint + "/six"},
      {"ArchiveTable7", "//fileserver/projects/seven", mountPoint + "/seven"},
      {"ArchiveTable8", "\\\\otherhost\\gone\\eight", "\\\\otherhost\\gone\\eight"},
  };
  for (const auto& r : rows) ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, table, r.value, r.stored), ERROR_SUCCESS);
  plat::ComPtr<IZLArchiveMover> cleaner;
  ASSERT_EQ(control_.queryInterface(cleaner), S_OK);
  std::string report;
  plat::setMountInfoPathForTests(mountInfo);
  const HRESULT cleaned = cleaner->FinishInterruptedMoves(report);
  plat::setMountInfoPathForTests({});
  EXPECT_EQ(cleaned, S_FALSE) << report;
  for (const auto& r : rows) EXPECT_EQ(regText(table, r.value), r.after) << r.value;
  EXPECT_NE(report.find("Archive folder 6 of vault 'V' is stored as the network path \\\\fileserver\\projects\\six "
                        "(as a move stored it before moves stored the mounted folder); it is now stored as " +
                        mountPoint + "/six"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Archive folder 7 of vault 'V'"), std::string::npos) << report;
  EXPECT_NE(report.find("Archive folder 8 of vault 'V' is stored as the network path \\\\otherhost\\gone\\eight, "
                        "which this computer does not reach"),
            std::string::npos)
      << report;
  // Done once: the next start says only what still stays.
  plat::setMountInfoPathForTests(mountInfo);
  EXPECT_EQ(cleaner->FinishInterruptedMoves(report), S_FALSE);
  plat::setMountInfoPathForTests({});
  EXPECT_EQ(report.find("Archive folder 6"), std::string::npos) << report;
  EXPECT_NE(report.find("Archive folder 8"), std::string::npos) << report;
  EXPECT_EQ(regText(table, "ArchiveTable6"), mountPoint + "/six");
}
