// A new archive root folder: the name proposal, which folders count as vaults (fixture
// settings files), the registration of the vaults already there, read back through the
// vault-control component's own readers, a name that exists never re-pointed, and the
// creation of a local folder with full access for the service account.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FolderAccess.h"
#include "LocationTestSupport.h"
#include "kit/testing/ScriptedPrompter.h"
#include "locations/Credential.h"
#include "locations/RootFolder.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

namespace {

using gui::Answer;
using gui::testing::ScriptedPrompter;

const std::string kData = plat::testing::sourcePath("gui/locations/tests/data");

void copyFixture(const std::string& to) {
  std::filesystem::copy(kData + "/root-with-vaults", to, std::filesystem::copy_options::recursive);
}

TEST(RootFolderName, TheFirstFreeNameIsProposed) {
  struct Case {
    std::vector<std::string> taken;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "New Archive Folder"},
      {{"Archives"}, "New Archive Folder"},
      {{"New Archive Folder", "new archive folder (2)"}, "New Archive Folder (3)"},
      {{"NEW ARCHIVE FOLDER (2)"}, "New Archive Folder"},
      {{"New Archive Folder", "New Archive Folder (3)"}, "New Archive Folder (2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(gui::locations::gzProposeRootFolderName(c.taken), c.expected);
}

TEST(RootFolderName, WhatCountsAsAVault) {
  plat::testing::TempDir dir;
  copyFixture(dir.file("root"));
  std::filesystem::create_directories(dir.file("root/Blank"));
  ASSERT_TRUE(plat::testing::writeWhole(dir.file("root/Blank/Blank.keshdb"), "[General]\nDescription=x\n"));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Sales", true},                       // 34.2 with a database server
      {"Old", true},                         // an older version
      {"NoServer", false},                   // 34.2 without a database server
      {"Demo", true},      {"Blank", true},  // no version at all
      {"Plain", false},                      // no settings file
      {"Missing", false},
  };
  for (const auto& [name, vault] : cases)
    EXPECT_EQ(gui::locations::gbHoldsVaultDatabase(dir.file("root/" + name)), vault) << name;
}

class RootFolderRegistry : public loctest::LocationFixture {
 protected:
  std::string folderKey(const std::string& name) { return std::string(kComputersKey) + "\\<local>\\" + name; }
  std::vector<std::string> list(const std::string& key, const std::string& value) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (plat::regGetValue(HKEY_LOCAL_MACHINE, key, value, type, data) != ERROR_SUCCESS) return {};
    return plat::fromMultiString(data);
  }
  plat::testing::TempDir disk_;
};

TEST_F(RootFolderRegistry, ExistingVaultsAreRegisteredWhereTheServerReadsThemAndNoNameIsRepointed) {
  const std::string root = disk_.file("Parts");
  copyFixture(root);
  // Demo is a vault already, elsewhere: it keeps its path.
  const std::string demoPath = "/srv/elsewhere/Demo/Demo.keshdb";
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, loctest::vaultKey("Demo"), "", demoPath), ERROR_SUCCESS);
  registerRoot("Archives", disk_.file("first"));
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, folderKey(""), "Folders", REG_MULTI_SZ,
                              plat::toMultiString({"Archives", "New Archive Folder", "new archive folder (2)"})),
            ERROR_SUCCESS);

  ScriptedPrompter prompter{Answer::Yes};  // the service account's access
  gui::locations::RootFolderPresenter p(prompter);
  EXPECT_EQ(p.name, "New Archive Folder (3)");
  p.mvSetServiceAccount("nobody");
  p.path = root;
  ASSERT_TRUE(p.mbCreate());

  EXPECT_EQ(p.moVaults().registered, (std::vector<std::string>{"Old", "Sales"}));
  EXPECT_EQ(p.moVaults().skipped, (std::vector<std::string>{"Demo"}));
  EXPECT_EQ(loctest::regText(loctest::vaultKey("Demo"), ""), demoPath);
  EXPECT_EQ(loctest::regText(loctest::vaultKey("Sales"), ""), root + "/Sales/Sales.keshdb");
  EXPECT_EQ(loctest::regText(loctest::vaultKey("Old"), ""), root + "/Old/Old.keshdb");
  EXPECT_EQ(loctest::regText(loctest::vaultKey("NoServer"), ""), "<missing>");
  EXPECT_EQ(loctest::regText(folderKey("New Archive Folder (3)"), ""), root);
  EXPECT_EQ(
      list(folderKey(""), "Folders"),
      (std::vector<std::string>{"Archives", "New Archive Folder", "new archive folder (2)", "New Archive Folder (3)"}));

  // The component's own readers of a folder: its sub-folders and the vaults listed there.
  std::string folders, vaults;
  ASSERT_EQ(control_->GetSubFolders("<local>", folders), S_OK);
  EXPECT_NE(("\\" + folders + "\\").find("\\New Archive Folder (3)\\"), std::string::npos) << folders;
  EXPECT_EQ(list(folderKey("New Archive Folder (3)"), "Vaults"), (std::vector<std::string>{"Old", "Sales"}));
  ASSERT_EQ(control_->GetOldVaultsInFolder("<local>\\New Archive Folder (3)", vaults), S_OK);
  EXPECT_EQ(vaults, "Old\\Sales");

  // The service account got full access to the tree.
  EXPECT_TRUE(folgard::gbHasFullAccess(root, "nobody"));
  EXPECT_TRUE(folgard::gbHasFullAccess(root + "/Sales", "nobody"));
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_TRUE(prompter.asked[0].text.startsWith("The service account \"nobody\" does not have sufficient rights"));
  // Adding the access is what the folder needs: Yes is the default.
  EXPECT_EQ(prompter.asked[0].defaultAnswer, Answer::Yes);

  // The same name again is refused.
  ScriptedPrompter again;
  gui::locations::RootFolderPresenter q(again);
  q.name = "new archive folder (3)";
  q.path = root;
  EXPECT_FALSE(q.mbCreate());
  ASSERT_EQ(again.asked.size(), 1u);
  EXPECT_EQ(again.asked[0].text,
            "The name \"new archive folder (3)\" is already taken. Please specify a different name.");
}

TEST_F(RootFolderRegistry, MissingLevelsAreMadeAfterOneQuestionAndInputIsChecked) {
  struct Case {
    std::string name, path;
    std::vector<Answer> answers;
    bool created;
    std::vector<QString> asked;
  };
  const std::string deep = disk_.file("a/b");
  // A level that cannot be made (a file where a folder must go) is told with the system's
  // reason, not a bare "Invalid Folder!".
  const std::string plain = disk_.file("plain");
  std::ofstream(plain) << "a file";
  std::string reason;
  ASSERT_TRUE(plat::systemMessage(plat::hresultFromErrno(ENOTDIR), reason));
  const QString underFile = QString::fromStdString(plain + "/sub");
  const std::vector<Case> cases = {
      {"Z",
       plain + "/sub",
       {Answer::Yes},
       false,
       {"The folder \"" + underFile + "\" does not exist. Do you wish to create it?",
        "The folder \"" + underFile + "\" could not be created: " + QString::fromStdString(reason)}},
      {"", "", {}, false, {"You must specify a name and a path!"}},
      {"", deep, {}, false, {"You must specify a name!"}},
      {"X", "", {}, false, {"You must specify a path!"}},
      {"X", "relative", {}, false, {"Invalid Folder!"}},
      {"X",
       deep,
       {Answer::No},
       false,
       {"The folder \"" + QString::fromStdString(deep) + "\" does not exist. Do you wish to create it?"}},
      {"X",
       deep,
       {Answer::Yes},
       true,
       {"The folder \"" + QString::fromStdString(deep) + "\" does not exist. Do you wish to create it?"}},
      // Enter on the question (its default answer) makes the folder.
      {"Y",
       deep + "/c",
       {},
       true,
       {"The folder \"" + QString::fromStdString(deep + "/c") + "\" does not exist. Do you wish to create it?"}},
  };
  for (const Case& c : cases) {
    ScriptedPrompter prompter;
    for (Answer a : c.answers) prompter.push(a);
    gui::locations::RootFolderPresenter p(prompter);
    p.mvSetServiceAccount("");  // the access question is another case's
    p.name = c.name;
    p.path = c.path;
    EXPECT_EQ(p.mbCreate(), c.created) << c.name << " " << c.path;
    std::vector<QString> asked;
    for (const gui::Prompt& a : prompter.asked) asked.push_back(a.text);
    EXPECT_EQ(asked, c.asked) << c.name << " " << c.path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(loctest::regText(folderKey("X"), ""), deep);
}

// A registration the registry refuses (here the write route of a program beside an
// installed server answers "access denied", as a refused polkit question does) leaves
// nothing behind: no key, and not the folders the creation made.
TEST_F(RootFolderRegistry, ARefusedRegistrationLeavesNeitherKeysNorTheFoldersItMade) {
  const std::string deep = disk_.file("made/here");
  ScriptedPrompter prompter{Answer::Yes};
  gui::locations::RootFolderPresenter p(prompter);
  p.mvSetServiceAccount("");
  p.name = "Refused";
  p.path = deep;
  std::string before;
  ASSERT_EQ(plat::regExport("HKEY_LOCAL_MACHINE\\Software", before), ERROR_SUCCESS);
  int routed = 0;
  plat::setRegistryWriteRoute([&routed](const std::string&) -> LONG {
    ++routed;
    return ERROR_ACCESS_DENIED;
  });
  const bool created = p.mbCreate();
  plat::setRegistryWriteRoute({});
  EXPECT_FALSE(created);
  EXPECT_EQ(routed, 1);  // one transaction for the whole registration
  EXPECT_FALSE(std::filesystem::exists(disk_.file("made")));
  std::string after;
  ASSERT_EQ(plat::regExport("HKEY_LOCAL_MACHINE\\Software", after), ERROR_SUCCESS);
  EXPECT_EQ(after, before);
  ASSERT_FALSE(prompter.asked.empty());
  EXPECT_EQ(prompter.asked.back().text, "Failed accessing registry");
}

TEST_F(RootFolderRegistry, ARemoteFolderOfANewHostNeedsItsAccount) {
  ScriptedPrompter prompter{Answer::No, Answer::Yes};
  gui::locations::RootFolderPresenter p(prompter);
  p.path = "//fileserver01/projects/vaults";
  int asked = 0;
  p.mvSetCredentialAsker([&](gui::locations::CredentialForm& form) {
    ++asked;
    EXPECT_EQ(form.meMode(), gui::locations::CredentialForm::Mode::CheckAndStore);
    EXPECT_EQ(form.mzPath(), p.path);
    EXPECT_TRUE(form.mzExplanation().contains("secret store"));
    return false;  // cancelled
  });
  EXPECT_FALSE(p.mbCreate());  // No to the network-traffic question
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(p.mbCreate());  // Yes, then the account dialog is cancelled
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(list(kComputersKey, "Folders"), std::vector<std::string>{});
  EXPECT_EQ(loctest::regText(std::string(kComputersKey) + "\\fileserver01\\New Archive Folder", ""), "<missing>");
}

// The account dialog's OK tells each failure for what it is: a refused account, a
// computer name nobody knows (".invalid" never resolves), a computer that does not
// answer; never "Invalid Password!" for a host it could not reach. Whether a name
// resolves is compared with getent, the system's own look-up.
TEST(CredentialCheck, EachFailureIsToldForWhatItIs) {
  struct FixedCheck final : gui::locations::IAccountCheck {
    Verdict verdict;
    explicit FixedCheck(Verdict v) : verdict(v) {}
    Verdict check(const std::string&, const std::string&, const std::string&, const std::string&) override {
      return verdict;
    }
  };
  using Verdict = gui::locations::IAccountCheck::Verdict;
  struct Case {
    std::string host;
    Verdict verdict;
    QString told;
  };
  const Case cases[] = {
      {"localhost", Verdict::Refused, "\"localhost\" did not accept this username and password."},
      {"no-such-fileserver.invalid", Verdict::Unreachable,
       "The computer name \"no-such-fileserver.invalid\" is unknown"},
      {"localhost", Verdict::Unreachable, "The computer \"localhost\" does not answer for file sharing (SMB)"},
  };
  for (const Case& c : cases) {
    const bool known = plat::testing::outputOf("getent hosts " + plat::testing::shellQuoted(c.host) +
                                               " >/dev/null && echo known") == "known\n";
    EXPECT_EQ(gui::locations::gbHostNameResolves(c.host), known) << c.host;
    ScriptedPrompter prompter;
    gui::locations::CredentialForm form(gui::locations::CredentialForm::Mode::CheckAndStore, "//" + c.host + "/vaults",
                                        std::make_shared<FixedCheck>(c.verdict));
    form.username = "svc";
    form.password = "pw";
    EXPECT_FALSE(form.mbOk(prompter));
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_TRUE(prompter.asked[0].text.startsWith(c.told)) << prompter.asked[0].text.toStdString();
    EXPECT_FALSE(prompter.asked[0].text.contains("Invalid Password"));
  }
}

}  // namespace
