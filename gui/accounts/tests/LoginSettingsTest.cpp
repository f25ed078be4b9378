// The server-wide settings on a state root of the test's own: the presenters are driven
// without a window, the registry is read back with the registry tool (cvreg export) and
// secrets through the secret store. The account resolution runs over accounts of the
// test's own (nss_wrapper, checked against getent); the directory settings run against a
// throwaway slapd (checked against ldapsearch in LdapProbeTest.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "accounts/AccessRights.h"
#include "accounts/AdminPassword.h"
#include "accounts/CatalogSettings.h"
#include "accounts/LdapSettings.h"
#include "accounts/LoginSettings.h"
#include "accounts/SettingsSheet.h"
#include "accounts/SqlAccount.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/NssWrapper.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"
#include "settings/AccountLists.h"
#include "settings/AccountSelection.h"
#include "settings/Accounts.h"
#include "settings/SystemAccountsEditor.h"

namespace {

using namespace gui::accounts;
using namespace gui::common;
using gui::Answer;
using gui::testing::ScriptedPrompter;
using plat::testing::run;
using plat::testing::shellQuoted;

// Drives the settings presenters without a window and compares what they leave in the registry and
// the secret store with expected tables. The fixtures give a test its own state root, and the
// directory fixtures add a slapd; a test writes its starting values, builds the presenter, loads
// it, edits it and presses OK or Apply. Refusals are checked by exporting the key before and
// after. Save faults, the unreadable key and the secret route are switches outside the presenter,
// so a test turns them off again before it goes on.
const std::string kServer = kServerKey;
const std::string kBin = CV_BIN_DIR;
using List = std::vector<std::string>;
using namespace std::string_literals;

// Encodes a list as REG_MULTI_SZ: two bytes for a character, low byte first, a zero unit after
// each string and one more at the end. {"ab"} becomes 61 00 62 00 00 00 00 00 and an empty list
// just 00 00. The high byte is a fixed 0, so the names must be ASCII, and an empty string in the
// list would read as its end.
std::vector<uint8_t> multiSz(const List& list) {
  std::vector<uint8_t> out;
  for (const std::string& s : list) {
    for (char c : s) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

bool isGuidText(const std::string& s) {
  // The length is settled first, so the loop can index all 36 positions; the dashes stand at 8,
  // 13, 18 and 23, which gives groups of 8, 4, 4, 4 and 12 digits.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit is undefined for negative values, and a plain char above 127 may be one, hence the
    // cast.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A state root of the case's own, read back with cvreg.
class SettingsStore : public ::testing::Test {
 protected:
  void TearDown() override { gvSetAccountLookupForTests(nullptr); }

  // The key as cvreg exports it (its header line left out; "" when it does not exist),
  // every GUID text as <guid>, the GUIDs into `guids`.
  std::string exported(const std::string& key = kServer, List* guids = nullptr) {
    const std::string file = root_.path() + "/export.reg";
    std::filesystem::remove(file);
    std::string out;
    const int rc = run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(root_.path()) + " export " +
                           shellQuoted("HKLM\\" + key) + " " + shellQuoted(file) + " /y",
                       &out);
    // A key that does not exist makes cvreg fail, and callers compare with "" to see that nothing
    // was created.
    if (rc != 0) return "";
    std::string text = plat::testing::readWhole(file);
    const size_t body = text.find('[');
    text = body == std::string::npos ? "" : text.substr(body);
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) text.pop_back();
    // A GUID shrinks from 36 characters to the 6 of <guid>, so the size of the text is read anew
    // each round. The search goes on inside the placeholder, whose < and > cannot belong to a
    // GUID. With the random names hidden, two exports can be compared as text; a test that cares
    // which name is stored has to ask for guids.
    for (size_t i = 0; i + 36 <= text.size(); ++i) {
      if (!isGuidText(text.substr(i, 36))) continue;
      if (guids) guids->push_back(text.substr(i, 36));
      text.replace(i, 36, "<guid>");
    }
    return text;
  }
  // The key's values as cvreg query lists them ("    name    TYPE    data" lines; lists
  // with "\0" between their entries).
  std::string queried(const std::string& key) {
    std::string out;
    // The exit status is not looked at: after a failed query the text is whatever the tool
    // printed, and the lines a test expects are then not found in it.
    run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(root_.path()) + " query " + shellQuoted("HKLM\\" + key),
        &out);
    return out;
  }
  static void setDword(const std::string& key, const std::string& name, DWORD v) {
    // ASSERT_EQ returns from this helper only, not from the test that called it; the test is
    // marked as failed and runs on.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, name, v), ERROR_SUCCESS);
  }
  static void setString(const std::string& key, const std::string& name, const std::string& v) {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, name, v), ERROR_SUCCESS);
  }
  static void setList(const std::string& key, const std::string& name, const List& v) {
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, name, REG_MULTI_SZ, multiSz(v)), ERROR_SUCCESS);
  }
  static std::string secret(const std::string& name) {
    try {
      // A secret that is missing or cannot be read comes back as a fixed text, so tables can
      // expect it like a value. An empty secret stays "", which keeps it apart from a missing one.
      return gzRetrievePrivateData(name);
    } catch (const plat::ComError&) {
      return "<unreadable>";
    }
  }
  size_t secretCount() const {
    const std::string dir = root_.path() + "/secrets";
    // A store that has no folder yet counts as 0. Comparing counts lets a test see that a failed
    // save left no extra secret and that a replaced one did not stay behind.
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }

  plat::testing::TempStateRoot root_;
};

// ---- the sheet: the Login page, the Notifications page, Apply and OK ----

struct SheetRig {
  ScriptedPrompter prompter;
  int notices = 0, accountEditors = 0, ldapEditors = 0;
  // The two callbacks stand for the account editor and the directory editor; they count calls and
  // open nothing. They capture this, so a rig must stay where it was built.
  LoginSettingsPage login{prompter, {[this] { ++accountEditors; }, [this] { ++ldapEditors; }}};
  NotificationsPage notifications{prompter};
  SettingsSheet sheet{[this] { ++notices; }};
  SheetRig() {
    sheet.mvAddPage(login);
    sheet.mvAddPage(notifications);
    // Loading happens in the constructor, so registry values and read faults have to be in place
    // before a rig is made.
    login.mvLoad();
    notifications.mvLoad();
  }
};

TEST_F(SettingsStore, DefaultConnectTypeTable) {
  struct Case {
    const char* name;
    std::optional<DWORD> stored;  // none: missing
    bool unreadable;
    LoginType loaded;
    bool automatic, allowOwn, boxesEnabled;
    std::vector<LoginType> choose;  // radio buttons pressed, in order
    bool automaticAfter;            // the check box after the choices
    // A value here also means that one notice is expected; none means that the whole key is
    // unchanged and no notice goes out.
    std::optional<DWORD> written;   // none: the value stays as it was
  };
  // 0x29 loads as SystemAccounts with the automatic box on; choosing OwnUsers saves 0x26, and
  // going back to SystemAccounts brings the box and 0x29 back. That last case still counts as a
  // write with a notice, although the value equals the stored one, while choosing the kind that is
  // already set (0x06) writes nothing. A missing value is shown as no kind and is not filled in by
  // OK.
  const std::vector<Case> cases = {
      {"0x0F unchanged", 0x0F, false, LoginType::SystemAccounts, false, true, true, {}, false, std::nullopt},
      {"0x29 to own users",
       0x29,
       false,
       LoginType::SystemAccounts,
       true,
       false,
       true,
       {LoginType::OwnUsers},
       false,
       0x26},
      {"0x29 to own users and back",
       0x29,
       false,
       LoginType::SystemAccounts,
       true,
       false,
       true,
       {LoginType::OwnUsers, LoginType::SystemAccounts},
       true,
       0x29},
      {"missing", std::nullopt, false, LoginType::None, false, false, false, {}, false, std::nullopt},
      {"unreadable, own users chosen",
       0x10,
       true,
       LoginType::None,
       false,
       false,
       false,
       {LoginType::OwnUsers},
       false,
       0x26},
      {"the chosen kind again",
       0x06,
       false,
       LoginType::OwnUsers,
       false,
       false,
       false,
       {LoginType::OwnUsers},
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTree(HKEY_LOCAL_MACHINE, kServer);
    // Another value keeps the key in being, so the missing case is about DefaultConnectType alone.
    setString(kServer, "ServerName", "here");
    if (c.stored) setDword(kServer, "DefaultConnectType", *c.stored);
    // The fault covers the loading alone: in the unreadable case the page starts with no kind, and
    // the save that follows must find the key working.
    gvSetLoginKeyUnreadableForTests(c.unreadable);
    SheetRig rig;
    gvSetLoginKeyUnreadableForTests(false);
    EXPECT_EQ(rig.login.type(), c.loaded);
    EXPECT_EQ(rig.login.automatic(), c.automatic);
    EXPECT_EQ(rig.login.allowOwnUsers(), c.allowOwn);
    EXPECT_EQ(rig.login.checkBoxesEnabled(), c.boxesEnabled);
    const std::string before = exported();
    for (LoginType t : c.choose) rig.login.mvSelectType(t);
    // The box is compared only when the last kind chosen is SystemAccounts; for other endings
    // automaticAfter is not looked at.
    if (!c.choose.empty() && c.choose.back() == LoginType::SystemAccounts) {
      EXPECT_EQ(rig.login.automatic(), c.automaticAfter);
    }
    EXPECT_TRUE(rig.sheet.mbOk());
    const std::string after = exported();
    if (c.written) {
      char line[64];
      // The export shows a DWORD as eight lower-case hex digits, so 0x26 is looked for as
      // dword:00000026.
      std::snprintf(line, sizeof line, "\"DefaultConnectType\"=dword:%08x", *c.written);
      EXPECT_NE(after.find(line), std::string::npos) << after;
      EXPECT_EQ(rig.notices, 1);
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(rig.notices, 0);
    }
    EXPECT_EQ(rig.prompter.unexpected, 0);
  }
}

// Choosing system accounts with none allowed opens their editor; choosing the directory
// with incomplete settings opens the directory settings, complete ones do not.
TEST_F(SettingsStore, ChoosingAKindOpensItsEditorWhenItsSettingsAreMissing) {
  // 6 loads as OwnUsers, so both kinds chosen below are real changes.
  setDword(kServer, "DefaultConnectType", 6);
  {
    SheetRig rig;
    rig.login.mvSelectType(LoginType::SystemAccounts);
    rig.login.mvSelectType(LoginType::Directory);
    EXPECT_EQ(rig.accountEditors, 1);
    EXPECT_EQ(rig.ldapEditors, 1);
  }
  setList(gzWinUsersKey(), "UsersList", {"HOST\\ivy"});
  const std::string ldap = gzLdapUsersKey();
  // Four values are filled and only the contexts stay empty, which shows that an empty list counts
  // as incomplete on its own.
  for (const char* v : {"Server", "Username", "PWGuid", "UserContext"}) setString(ldap, v, "x");
  setList(ldap, "Contexts", {});
  {
    SheetRig rig;
    rig.login.mvSelectType(LoginType::SystemAccounts);
    rig.login.mvSelectType(LoginType::Directory);
    EXPECT_EQ(rig.accountEditors, 0);
    EXPECT_EQ(rig.ldapEditors, 1);  // Contexts empty
  }
  setList(ldap, "Contexts", {"ou=People,dc=x"});
  SheetRig rig;
  rig.login.mvSelectType(LoginType::Directory);
  EXPECT_EQ(rig.ldapEditors, 0);
}

TEST_F(SettingsStore, NotificationIntervalTable) {
  const std::string key = kServer + "\\Notifications";
  struct Case {
    const char* name;
    std::optional<DWORD> stored;
    std::vector<std::string> typed;
    bool closes;
    std::string written;  // the key as exported afterwards; "" none
  };
  // The bounds 1 and 100 are taken (100 is 0x64), 0 and 101 are refused. The first case types 50
  // and then the shown 5 again: the page still counts as edited, so the default becomes a stored
  // value. A refusal with nothing stored leaves no key at all, hence the empty text.
  const std::vector<Case> cases = {
      {"missing, shown as 5, saved as 5",
       std::nullopt,
       {"50", "5"},
       true,
       "[HKEY_LOCAL_MACHINE\\" + key + "]\n\"SendInterval\"=dword:00000005\n"},
      {"0 refused", 9, {"0"}, false, "[HKEY_LOCAL_MACHINE\\" + key + "]\n\"SendInterval\"=dword:00000009\n"},
      {"101 refused", std::nullopt, {"101"}, false, ""},
      {"100 taken", 9, {"100"}, true, "[HKEY_LOCAL_MACHINE\\" + key + "]\n\"SendInterval\"=dword:00000064\n"},
      {"1 taken", 9, {"1"}, true, "[HKEY_LOCAL_MACHINE\\" + key + "]\n\"SendInterval\"=dword:00000001\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTree(HKEY_LOCAL_MACHINE, kServer);
    if (c.stored) setDword(key, "SendInterval", *c.stored);
    SheetRig rig;
    EXPECT_EQ(rig.notifications.interval, c.stored ? std::to_string(*c.stored) : "5");
    for (const std::string& t : c.typed) rig.notifications.mvSetInterval(t);
    // Typing enables Apply even for a text that will be refused; the refusal shows in what mbOk
    // returns below.
    EXPECT_TRUE(rig.sheet.mbApplyEnabled());
    EXPECT_EQ(rig.sheet.mbOk(), c.closes);
    EXPECT_EQ(exported(key), c.written);
    EXPECT_EQ(rig.notices, c.closes ? 1 : 0);
    ASSERT_EQ(rig.prompter.asked.size(), c.closes ? 0u : 1u);
    if (!c.closes) {
      EXPECT_EQ(rig.prompter.asked[0].text.toStdString(), "Please enter an integer between 1 and 100.");
    }
  }
}

// OK without changes writes nothing; Apply writes all of each page or none of it, and
// the notice goes once per Apply.
TEST_F(SettingsStore, ApplyWritesAllOfAPageOrNoneAndNoticesOnce) {
  setDword(kServer, "DefaultConnectType", 0x29);
  setDword(kServer + "\\Notifications", "SendInterval", 9);
  const std::string start = exported();
  {
    SheetRig rig;
    // Loading alone must not count as an edit, or OK would write and notify.
    EXPECT_FALSE(rig.sheet.mbApplyEnabled());
    EXPECT_TRUE(rig.sheet.mbOk());
    EXPECT_EQ(exported(), start);
    EXPECT_EQ(rig.notices, 0);
  }
  SheetRig rig;
  // Both pages are edited, so the single notice at the end stands for two pages written in one
  // Apply.
  rig.login.mvSelectType(LoginType::OwnUsers);
  rig.notifications.mvSetInterval("12");
  gvSetSheetSaveFaultForTests(true);
  EXPECT_FALSE(rig.sheet.mbApply());
  gvSetSheetSaveFaultForTests(false);
  EXPECT_EQ(exported(), start);
  EXPECT_EQ(rig.notices, 0);
  // After a failed save the edits are still pending, so the second Apply below can write them
  // without new input.
  EXPECT_TRUE(rig.sheet.mbApplyEnabled());
  EXPECT_TRUE(rig.sheet.mbApply());
  EXPECT_FALSE(rig.sheet.mbApplyEnabled());
  const std::string after = exported();
  EXPECT_NE(after.find("\"DefaultConnectType\"=dword:00000026"), std::string::npos) << after;
  EXPECT_NE(after.find("\"SendInterval\"=dword:0000000c"), std::string::npos) << after;
  EXPECT_EQ(rig.notices, 1);
  EXPECT_TRUE(rig.sheet.mbOk());  // nothing left to write
  EXPECT_EQ(rig.notices, 1);
}

// ---- account lists and the Security page ----

// Answers typed names from a table.
class TableLookup final : public IAccountLookup {
 public:
  std::vector<AccountRow> mvLocalAccounts() override { return {}; }
  // Ignores case but does not trim, so a typed " carl " is found only if the selection strips the
  // blanks before it asks.
  std::optional<AccountRow> moFind(const std::string& typed) override {
    for (const auto& [name, row] : rows)
      if (plat::asciiLower(name) == plat::asciiLower(typed)) return row;
    return std::nullopt;
  }
  // carl is there under the short and the full name, because picked accounts come back as full
  // names. bob has only the short key, so looking up HOST\bob finds nothing, as does a bare eng.
  std::map<std::string, AccountRow> rows = {{"carl", {AccountKind::User, "HOST\\carl"}},
                                            {"bob", {AccountKind::User, "HOST\\bob"}},
                                            {"host\\carl", {AccountKind::User, "HOST\\carl"}},
                                            {"staff", {AccountKind::LocalGroup, "HOST\\staff"}},
                                            {"corp\\eng", {AccountKind::DomainGroup, "CORP\\eng"}}};
};

// A selection driven by a script instead of a window.
class ScriptedRunner final : public AccountSelectionRunner {
 public:
  explicit ScriptedRunner(std::function<bool(AccountSelection&)> script) : script_(std::move(script)) {}
  // The script plays the user: true stands for OK and accepts the selection, false stands for
  // Cancel and drops it. The runner makes that closing call itself, so scripts leave it out.
  bool mbRun(AccountSelection& s) override {
    if (script_(s)) {
      s.mvAccept();
      return true;
    }
    s.mvCancel();
    return false;
  }

 private:
  std::function<bool(AccountSelection&)> script_;
};

// Looks the row up by its exact full name, because the order of the shown rows is the selection's
// own matter. A name that is not shown gives -1, so a script should ask for it only while it is
// listed.
int shownIndex(const AccountSelection& s, const std::string& name) {
  const auto shown = s.mvShown();
  for (size_t i = 0; i < shown.size(); ++i)
    if (shown[i].accountName == name) return static_cast<int>(i);
  return -1;
}

TEST_F(SettingsStore, ARemovedAccountLeavesEveryListEntryThatNamesIt) {
  // bob stands in the users list in two spellings and once more among the groups: three rows for
  // one account.
  setList(gzCanCreateKey(), "UsersList", {"HOST\\bob", "HOST\\carl", "host\\BOB"});
  setList(gzCanCreateKey(), "LocalGroupsList", {"HOST\\staff"});
  setList(gzCanCreateKey(), "GroupsList", {"HOST\\bob"});
  setList(gzCanAttachToKey(), "UsersList", {"HOST\\bob"});
  ScriptedPrompter prompter;
  TableLookup lookup;
  AccessRightsPage page(lookup, prompter);
  SettingsSheet sheet({});
  sheet.mvAddPage(page);
  page.mvLoad();
  // Three users, one local group and one group: loading merges nothing, not even the two
  // spellings.
  ASSERT_EQ(page.rows(kRightCreate).size(), 5u);
  // Remove every row of bob from the create list.
  std::vector<int> bobs;
  for (size_t i = 0; i < page.rows(kRightCreate).size(); ++i)
    if (plat::asciiLower(page.rows(kRightCreate)[i].accountName) == "host\\bob") bobs.push_back(static_cast<int>(i));
  // One row is removed by its index; the page has to take the other two with it, since they name
  // the same account without regard to case.
  page.mvRemove(kRightCreate, {bobs.front()});
  EXPECT_TRUE(sheet.mbOk());
  const std::string create = queried(gzCanCreateKey());
  EXPECT_EQ(plat::asciiLower(create).find("host\\bob"), std::string::npos) << create;
  // The line end right after the name shows that carl is the only user left.
  EXPECT_NE(create.find("UsersList    REG_MULTI_SZ    HOST\\carl\n"), std::string::npos) << create;
  EXPECT_NE(create.find("LocalGroupsList    REG_MULTI_SZ    HOST\\staff\n"), std::string::npos) << create;
  // The other right stays.
  EXPECT_NE(queried(gzCanAttachToKey()).find("UsersList    REG_MULTI_SZ    HOST\\bob\n"), std::string::npos);
}

TEST_F(SettingsStore, SecurityPageAddAndRemoveTable) {
  struct Case {
    const char* name;
    List createUsers;  // UsersList of CanCreate before
    std::function<bool(AccountSelection&)> script;
    std::vector<std::string> removeAfter;  // accounts removed from the create list after the dialog
    List expectedUsers;                    // UsersList of CanCreate after OK
    List expectedGroups;                   // LocalGroupsList
  };
  // Adding trims the typed text. An account listed as host\CARL is not added a second time, and
  // the stored spelling stays. Adding and removing in one session cancel out in either order: an
  // account that was new stays out, and one that was listed stays listed.
  const std::vector<Case> cases = {
      {"added", {}, [](AccountSelection& s) { return s.miAdd(QStringLiteral(" carl ")) >= 0; }, {}, {"HOST\\carl"}, {}},
      {"a group",
       {},
       [](AccountSelection& s) { return s.miAdd(QStringLiteral("staff")) >= 0; },
       {},
       {},
       {"HOST\\staff"}},
      {"listed in another case: one entry",
       {"host\\CARL"},
       [](AccountSelection& s) { return s.miAdd(QStringLiteral("carl")) >= 0 && s.mvShown().size() == 1; },
       {},
       {"host\\CARL"},
       {}},
      {"added and removed before a save: nothing written",
       {},
       [](AccountSelection& s) {
         s.miAdd(QStringLiteral("carl"));
         s.mvRemove({shownIndex(s, "HOST\\carl")});
         return true;
       },
       {},
       {},
       {}},
      {"removed and added again: listed",
       {"HOST\\carl"},
       [](AccountSelection& s) {
         s.mvRemove({shownIndex(s, "HOST\\carl")});
         return s.miAdd(QStringLiteral("carl")) >= 0;
       },
       {},
       {"HOST\\carl"},
       {}},
      {"cancel changes nothing",
       {"HOST\\carl"},
       [](AccountSelection& s) {
         s.mvRemove({0});
         return false;
       },
       {},
       {"HOST\\carl"},
       {}},
      {"picked in the browser; one that no longer resolves is skipped",
       {},
       [](AccountSelection& s) {
         // Two names are picked and one resolves, so the count is 1; the other is passed over.
         return s.miAddPicked({"HOST\\carl", "HOST\\gone"}) == 1;
       },
       {},
       {"HOST\\carl"},
       {}},
      {"removed on the page",
       {"HOST\\carl", "HOST\\bob"},
       [](AccountSelection&) { return true; },
       {"HOST\\bob"},
       {"HOST\\carl"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTree(HKEY_LOCAL_MACHINE, kServer);
    // The three lists are written even when empty, so the case starts from values that exist.
    setList(gzCanCreateKey(), "UsersList", c.createUsers);
    setList(gzCanCreateKey(), "LocalGroupsList", {});
    setList(gzCanCreateKey(), "GroupsList", {});
    ScriptedPrompter prompter;
    TableLookup lookup;
    AccessRightsPage page(lookup, prompter);
    SettingsSheet sheet({});
    sheet.mvAddPage(page);
    page.mvLoad();
    ScriptedRunner runner(c.script);
    page.mvAdd(kRightCreate, runner);
    // mvRemove shortens the rows while i goes on, so the row after a removed one is skipped; that
    // is enough as long as a name is listed once.
    for (const std::string& name : c.removeAfter)
      for (size_t i = 0; i < page.rows(kRightCreate).size(); ++i)
        if (page.rows(kRightCreate)[i].accountName == name) page.mvRemove(kRightCreate, {static_cast<int>(i)});
    EXPECT_TRUE(sheet.mbOk());
    AccountLists lists;
    ASSERT_TRUE(gbReadAccountLists(gzCanCreateKey(), lists));
    EXPECT_EQ(lists.users, c.expectedUsers);
    EXPECT_EQ(lists.localGroups, c.expectedGroups);
    // No case may raise a message, the picked account that does not resolve included.
    EXPECT_TRUE(prompter.asked.empty());
  }
}

TEST_F(SettingsStore, AnUnknownNameIsToldAndNothingAdded) {
  ScriptedPrompter prompter;
  TableLookup lookup;
  AccessItems current, removed;
  AccountSelection s(kRightAttach, current, removed, lookup, prompter);
  EXPECT_FALSE(AccountSelection::mbCanAdd(QStringLiteral("   ")));
  // The message quotes the trimmed name, though it was typed with blanks around it.
  EXPECT_EQ(s.miAdd(QStringLiteral(" nobody ")), -1);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text.toStdString(), "The user or group name 'nobody' cannot be found.");
  // Accepting afterwards shows that the failed add left nothing waiting to be taken over.
  s.mvAccept();
  EXPECT_TRUE(current.empty());
}

// The system-accounts editor writes all three lists at once, or nothing.
TEST_F(SettingsStore, SystemAccountsEditorWritesTheListsAtOnce) {
  ScriptedPrompter prompter;
  TableLookup lookup;
  SystemAccountsEditor editor(gzVaultWinUsersKey("Demo"), lookup, prompter);
  // carl is a user and corp\eng a domain group, so two of the three lists get an entry;
  // LocalGroupsList has to be written as an empty list all the same.
  ScriptedRunner runner([](AccountSelection& s) {
    return s.miAdd(QStringLiteral("carl")) >= 0 && s.miAdd(QStringLiteral("corp\\eng")) >= 0;
  });
  // A vault key that does not exist yet counts as having no accounts.
  EXPECT_TRUE(gbNoSystemAccounts(gzVaultWinUsersKey("Demo")));
  ASSERT_TRUE(editor.mbEdit(runner));
  const std::string lists = queried(gzVaultWinUsersKey("Demo"));
  EXPECT_NE(lists.find("UsersList    REG_MULTI_SZ    HOST\\carl\n"), std::string::npos) << lists;
  EXPECT_NE(lists.find("LocalGroupsList    REG_MULTI_SZ    \n"), std::string::npos) << lists;
  EXPECT_NE(lists.find("GroupsList    REG_MULTI_SZ    CORP\\eng\n"), std::string::npos) << lists;
  EXPECT_FALSE(gbNoSystemAccounts(gzVaultWinUsersKey("Demo")));
  // Both rows are removed before Cancel, so a write made too early would show in the comparison.
  ScriptedRunner cancel([](AccountSelection& s) {
    s.mvRemove({0, 1});
    return false;
  });
  const std::string before = exported(gzVaultWinUsersKey("Demo"));
  EXPECT_FALSE(editor.mbEdit(cancel));
  EXPECT_EQ(exported(gzVaultWinUsersKey("Demo")), before);
}

// ---- passwords ----

TEST_F(SettingsStore, AdminPasswordTable) {
  const std::string key = kServer + "\\VelloranUsers";
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no password stored; "<unreadable>": a name without a secret
    std::string oldPw, newPw, confirm;
    std::vector<Answer> answers;
    bool done;
    std::string told;        // the first message, "" none
    std::string afterwards;  // the stored password afterwards
  };
  // The unreadable case types an empty old password and is still refused, so a stored password
  // that cannot be read is not taken for none. An empty new password is stored as an empty secret
  // after Yes: the name stays and its secret reads as "".
  const std::vector<Case> cases = {
      {"first password", std::nullopt, "", "n3w", "n3w", {}, true, "", "n3w"},
      {"changed", "0ld", "0ld", "n3w", "n3w", {}, true, "", "n3w"},
      {"wrong old password", "0ld", "old", "n3w", "n3w", {}, false, "The Old password does not match!", "0ld"},
      {"unreadable stored password: refused",
       "<unreadable>",
       "",
       "n3w",
       "n3w",
       {},
       false,
       "The stored password of \"Admin\" cannot be read, so the old password cannot be checked.\n\nThe password is "
       "not changed.",
       "<unreadable>"},
      {"confirmation differs",
       "0ld",
       "0ld",
       "n3w",
       "new",
       {},
       false,
       "The confirm field does not match the password field!",
       "0ld"},
      {"empty, not wanted",
       "0ld",
       "0ld",
       "",
       "",
       {Answer::No},
       false,
       "You have entered an empty password!\n\nAre you sure you do not want a password?",
       "0ld"},
      {"empty, wanted",
       "0ld",
       "0ld",
       "",
       "",
       {Answer::Yes},
       true,
       "You have entered an empty password!\n\nAre you sure you do not want a password?",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTree(HKEY_LOCAL_MACHINE, kServer);
    std::string guid;
    if (c.stored) {
      guid = plat::guidToString(plat::newGuid(), false, false);
      setString(key, "Admin", guid);
      // Without this call the name points to no secret, which is how a stored password that cannot
      // be read is set up.
      if (*c.stored != "<unreadable>") gvStorePrivateData(guid, *c.stored);
    }
    ScriptedPrompter prompter(std::initializer_list<Answer>{});
    for (Answer a : c.answers) prompter.push(a);
    AdminPasswordChange change(kServer, prompter);
    change.mvLoad();
    change.oldPassword = c.oldPw;
    change.newPassword = c.newPw;
    change.confirmation = c.confirm;
    EXPECT_EQ(change.mbOk(), c.done);
    EXPECT_EQ(prompter.asked.empty() ? "" : prompter.asked[0].text.toStdString(), c.told);
    List guids;
    const std::string text = exported(key, &guids);
    if (c.stored) {
      EXPECT_EQ(guids, List{guid});  // the name is kept
    } else {
      // A first password needs a new name; it is taken from the export, since the test cannot know
      // it beforehand.
      ASSERT_EQ(guids.size(), 1u) << text;
      guid = guids[0];
    }
    EXPECT_EQ(secret(guid), c.afterwards);
    if (c.done) {
      EXPECT_TRUE(change.newPassword.empty() && change.oldPassword.empty() && change.confirmation.empty());
    }
    // The password must not stand in the registry. An empty one would match anywhere, so a
    // character that is not in the export is searched for instead.
    EXPECT_EQ(text.find(c.newPw.empty() ? "\x01" : c.newPw), std::string::npos);
  }
}

// Beside an installed server this user may not read the secret store: the old password
// is checked by the privileged road (the secret route; here a stand-in that knows the
// stored text), which answers only whether it matches, and the new one goes the same way.
TEST_F(SettingsStore, AdminPasswordOfAStoreOnlyTheRoadReads) {
  const std::string key = kServer + "\\VelloranUsers";
  struct Case {
    const char* name;
    std::string oldPw;
    bool done;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"right old password", "0ld", true, ""},
      {"wrong old password", "old", false, "The Old password does not match!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTree(HKEY_LOCAL_MACHINE, kServer);
    const std::string guid = plat::guidToString(plat::newGuid(), false, false);
    setString(key, "Admin", guid);  // its secret is none this process can read
    std::vector<std::string> stored;
    plat::SecretRoute route;
    // S_FALSE is a success code as well, so the caller has to compare with S_OK and not just ask
    // whether the call succeeded. The name is compared without regard to case, the value as
    // UTF-16LE bytes.
    route.matches = [&guid](const std::string& name, const std::vector<uint8_t>& value) -> HRESULT {
      return plat::iequals(name, guid) && value == plat::toUtf16le("0ld") ? S_OK : S_FALSE;
    };
    // Records name and text, so the test sees what was handed over and under which name; nothing
    // is stored.
    route.store = [&stored](const std::string& name, const std::vector<uint8_t>& value) -> HRESULT {
      stored.push_back(name + "=" + plat::fromUtf16le(value));
      return S_OK;
    };
    plat::setSecretRoute(route);
    ScriptedPrompter prompter(std::initializer_list<Answer>{});
    AdminPasswordChange change(kServer, prompter);
    change.mvLoad();
    change.oldPassword = c.oldPw;
    change.newPassword = change.confirmation = "n3w";
    const bool done = change.mbOk();
    // Taken off before the checks: the route was set outside the presenter, and its lambdas refer
    // to guid and stored, which end with this case.
    plat::setSecretRoute({});
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(prompter.asked.empty() ? "" : prompter.asked[0].text.toStdString(), c.told);
    // A wrong old password must stop before the store call; a right one makes exactly one, under
    // the existing name.
    EXPECT_EQ(stored, c.done ? std::vector<std::string>{guid + "=n3w"} : std::vector<std::string>{});
  }
}

TEST_F(SettingsStore, SqlAccountTable) {
  struct Case {
    const char* name;
    std::string owner;
    std::string user, pw, confirm;
    std::vector<Answer> answers;
    bool done;
    std::string told;
  };
  const std::string vault = std::string(kVaultsKey) + "\\Demo";
  // Each refused case has one thing wrong, so the message names the check that stopped it.
  const std::vector<Case> cases = {
      {"no user name", kServer, "", "pw", "pw", {}, false, "You must enter a username!"},
      {"confirmation differs",
       kServer,
       "corvane",
       "pw",
       "px",
       {},
       false,
       "The confirm field does not match the password field!"},
      {"empty password refused",
       kServer,
       "corvane",
       "",
       "",
       {Answer::No},
       false,
       "You have entered an empty password!\n\nAre you sure you do not want a password?"},
      {"saved for the server", kServer, "corvane", "s3cret", "s3cret", {}, true, ""},
      {"saved for a vault whose key is new", vault, "demo", "s3cret", "s3cret", {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTree(HKEY_LOCAL_MACHINE, kServer);
    // The server's own account is there in all cases. For the vault case it must not matter: the
    // name loads empty, because it is read from the vault's key alone.
    setString(kServer, "SqlUsername", "old-user");
    const std::string oldGuid = plat::guidToString(plat::newGuid(), false, false);
    setString(kServer, "SqlPWGuid", oldGuid);
    gvStorePrivateData(oldGuid, "old-pw");
    ScriptedPrompter prompter;
    for (Answer a : c.answers) prompter.push(a);
    SqlAccountChange change(c.owner, prompter);
    change.mvLoad();
    EXPECT_EQ(change.userName, c.owner == kServer ? "old-user" : "");
    change.userName = c.user;
    change.password = c.pw;
    change.confirmation = c.confirm;
    EXPECT_EQ(change.mbOk(), c.done);
    EXPECT_EQ(prompter.asked.empty() ? "" : prompter.asked[0].text.toStdString(), c.told);
    std::string user, guid;
    plat::regGetString(HKEY_LOCAL_MACHINE, c.owner, "SqlUsername", user);
    plat::regGetString(HKEY_LOCAL_MACHINE, c.owner, "SqlPWGuid", guid);
    if (c.done) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(secret(guid), c.pw);
      EXPECT_TRUE(change.password.empty());
      // A save for the vault has no old secret to replace, so only the server case checks that the
      // former one is gone.
      if (c.owner == kServer) {
        EXPECT_EQ(secret(oldGuid), "<unreadable>");  // the old secret is gone
      }
    } else {
      // After a refusal the old password is still readable under its old name.
      EXPECT_EQ(secret(oldGuid), "old-pw");
    }
  }
}

// ---- resolution over accounts of the test's own ----

TEST(AccountResolution, TableOverOwnAccounts) {
  // The first run writes the account files and runs this test again in a child with the wrapper's
  // environment, which has to be set when a process starts. The child passes this block and does
  // the checks; here only its exit status counts.
  if (!plat::testing::underNssWrapper()) {
    plat::testing::TempDir dir;
    plat::testing::NssWrapperFiles nss;
    ASSERT_TRUE(plat::testing::writeNssWrapperFiles(dir.path(), {{"ivy", 72001, 72100}, {"CORP\\carl", 72002, 72100}},
                                                    {{"drafters", 72100, {"ivy"}}, {"CORP\\Engineers", 72200, {}}},
                                                    nss));
    std::string output;
    EXPECT_EQ(plat::testing::rerunCurrentTest(nss.environment, output), 0) << output;
    return;
  }
  // The reference: getent, run under the same account files.
  auto idOf = [](const std::string& db, const std::string& name) {
    const std::string line = plat::testing::outputOf("getent " + db + " " + shellQuoted(name));
    // The id is the third field: in ivy:x:72001:72100 the colons are at 3, 5 and 11, so the five
    // characters from 6 are taken. Group lines have their number in the same place. No line at all
    // gives ?, which no real SID ends in.
    const size_t a = line.find(':'), b = line.find(':', a + 1), e = line.find(':', b + 1);
    return a == std::string::npos || e == std::string::npos ? std::string("?") : line.substr(b + 1, e - b - 1);
  };
  // The domain part of local names depends on the machine, so it is taken from one resolved
  // account and used for the other expected names.
  const std::string host = [] {
    ResolvedName r;
    return gbResolveAccountName("ivy", r) ? r.domain : std::string("?");
  }();
  std::string lowerHost = plat::asciiLower(host);
  struct Case {
    std::string typed, userDomain;
    NameKind kind;
    std::string fullName, sid;
    std::optional<AccountKind> rowKind;
  };
  // Users map to S-1-22-1- and the uid, groups to S-1-22-2- and the gid, so CORP\Engineers ends in
  // 72200; the administrators group has its fixed SID. A bare carl is found only when USERDOMAIN
  // is CORP, and a name that already carries the host is not retried in that domain. An unknown
  // domain resolves nothing, though ivy exists locally.
  const std::vector<Case> cases = {
      {"ivy", "", NameKind::LocalUser, host + "\\ivy", "S-1-22-1-" + idOf("passwd", "ivy"), AccountKind::User},
      {lowerHost + "\\ivy", "", NameKind::LocalUser, host + "\\ivy", "S-1-22-1-" + idOf("passwd", "ivy"),
       AccountKind::User},
      {".\\drafters", "", NameKind::LocalGroup, host + "\\drafters", "S-1-22-2-" + idOf("group", "drafters"),
       AccountKind::LocalGroup},
      {"BUILTIN\\administrators", "", NameKind::LocalGroup, "BUILTIN\\administrators", "S-1-5-32-544",
       AccountKind::LocalGroup},
      {"CORP\\carl", "", NameKind::DomainUser, "CORP\\carl", "S-1-22-1-" + idOf("passwd", "CORP\\carl"),
       AccountKind::User},
      {"CORP\\Engineers", "", NameKind::DomainGroup, "CORP\\Engineers", "S-1-22-2-" + idOf("group", "CORP\\Engineers"),
       AccountKind::DomainGroup},
      {"carl", "CORP", NameKind::DomainUser, "CORP\\carl", "S-1-22-1-" + idOf("passwd", "CORP\\carl"),
       AccountKind::User},
      {"carl", "", NameKind::Unresolved, "", "", std::nullopt},
      {host + "\\carl", "CORP", NameKind::Unresolved, "", "", std::nullopt},
      {"OTHER\\ivy", "", NameKind::Unresolved, "", "", std::nullopt},
      {"BUILTIN\\nobody", "", NameKind::Unresolved, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " USERDOMAIN=" + c.userDomain);
    // Removed as well as set, so a domain from the case before does not help the next one to
    // resolve.
    if (c.userDomain.empty())
      ::unsetenv("USERDOMAIN");
    else
      ::setenv("USERDOMAIN", c.userDomain.c_str(), 1);
    ResolvedName r;
    EXPECT_EQ(gbResolveAccountName(c.typed, r), c.kind != NameKind::Unresolved);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.kind == NameKind::Unresolved ? "" : r.mzFullName(), c.fullName);
    EXPECT_EQ(r.sid, c.sid);
    EXPECT_EQ(goRowKindOf(r.kind), c.rowKind);
    // The lookup that the account dialog uses has to agree with the resolver: it gives a row
    // exactly when the kind maps to one.
    const std::optional<AccountRow> row = grAccountLookup().moFind(c.typed);
    EXPECT_EQ(row.has_value(), c.rowKind.has_value());
    if (row) {
      EXPECT_EQ(row->accountName, c.fullName);
    }
  }
  ::unsetenv("USERDOMAIN");
}

// ---- directory settings against slapd ----

class LdapSettingsEditorTest : public SettingsStore {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start()) << directory_.log();
    std::string out;
    ASSERT_TRUE(directory_.populateStandard(&out)) << out;
    key_ = gzLdapUsersKey();
    setDword(key_, "AllowPlainBind", 1);  // the throwaway directory offers no TLS
    setDword(key_, "TimeoutSeconds", 6);
  }
  // Called after mvLoad, since loading sets the fields itself. The last two lines go the way of
  // the dialog: the context is typed into contextToAdd and then added.
  void fillValid(LdapSettingsEditor& e) {
    e.mvSetServer("127.0.0.1");
    e.mvSetPort(std::to_string(directory_.port()));
    e.mvSetUserName("svc-corvane");
    e.mvSetUserContext(kService);
    e.mvSetPassword("svc-pw-10");
    e.contextToAdd = kPeople;
    e.mvAddContext();
  }
  // Declared before the two names built from it; members are initialised in this order.
  const std::string kBase = plat::testing::TestDirectory::baseDn();
  const std::string kService = "ou=Service," + kBase;
  const std::string kPeople = "ou=People," + kBase;
  plat::testing::TestDirectory directory_;
  std::string key_;
};

TEST_F(LdapSettingsEditorTest, SavedOnlyAfterATestThatPasses) {
  ScriptedPrompter prompter;
  {
    LdapSettingsEditor editor(key_, prompter);
    editor.mvLoad();
    EXPECT_EQ(editor.port, "389");
    EXPECT_EQ(editor.userPrefix, "CN=");
    fillValid(editor);
    EXPECT_TRUE(editor.mbOk());
  }
  // OK says nothing when its test passes; the message about valid settings belongs to mbTest.
  EXPECT_TRUE(prompter.asked.empty());
  List guids;
  const std::string saved = exported(key_, &guids);
  ASSERT_EQ(guids.size(), 1u) << saved;
  EXPECT_EQ(secret(guids[0]), "svc-pw-10");
  // Only the secret's name may be in the registry, not the password.
  EXPECT_EQ(saved.find("svc-pw-10"), std::string::npos);
  EXPECT_NE(saved.find("\"Server\"=\"127.0.0.1\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"UserPrefix\"=\"CN=\""), std::string::npos) << saved;
  EXPECT_TRUE(gbLdapSettingsComplete(key_));

  struct Case {
    const char* name;
    std::function<void(LdapSettingsEditor&)> edit;
    bool saved;
    std::string told;  // the first message
  };
  const std::string wrong = "The information entered is not correct:\n\n";
  // The cases build on the settings saved above, so an edit is one change to a valid set. The
  // prefix alone makes the bind name start with uid=svc-corvane, which the directory refuses.
  // Setting an empty password counts as typed and is refused, whereas not touching it falls back
  // to the stored one.
  const std::vector<Case> cases = {
      {"only the user prefix changed: tested, and refused", [](LdapSettingsEditor& e) { e.mvSetUserPrefix("uid="); },
       false, wrong + "Invalid username and/or password entered.\n"},
      {"wrong password", [](LdapSettingsEditor& e) { e.mvSetPassword("wrong"); }, false,
       wrong + "Invalid username and/or password entered.\n"},
      {"empty password typed", [](LdapSettingsEditor& e) { e.mvSetPassword(""); }, false,
       wrong + "No password entered! A directory account is tested with its password.\n"},
      {"a context that is a user",
       [&](LdapSettingsEditor& e) {
         e.contextToAdd = "cn=John Doe," + kPeople;
         e.mvAddContext();
       },
       false, wrong + "The following contexts are invalid:\n    Context is a user\t\t: cn=John Doe," + kPeople + "\n"},
      {"the stored password is used when none is typed",
       [](LdapSettingsEditor& e) { e.mvSetUserContext(e.userContext); }, true, ""},
      {"nothing changed: saved without a test", [](LdapSettingsEditor&) {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = exported(key_);
    ScriptedPrompter p;
    LdapSettingsEditor editor(key_, p);
    editor.mvLoad();
    // The stored password is not loaded as typed text, so leaving the field alone can be told from
    // emptying it.
    EXPECT_FALSE(editor.mbPasswordTyped());
    c.edit(editor);
    EXPECT_EQ(editor.mbOk(), c.saved);
    EXPECT_EQ(p.asked.empty() ? "" : p.asked[0].text.toStdString(), c.told);
    if (!c.saved) {
      EXPECT_EQ(exported(key_), before);
    }
  }
}

TEST_F(LdapSettingsEditorTest, ContextsAreComparedAsNames) {
  ScriptedPrompter prompter;
  LdapSettingsEditor editor(key_, prompter);
  editor.mvLoad();
  // Five are added and four stay: OU=people, DC=corvane,dc=test is the same name as kPeople in
  // other case and spacing. ou=Peo is only the beginning of kPeople, and ou=a that of ou=ab, so
  // comparing parts of the text would drop the wrong ones.
  for (const std::string& c :
       {kPeople, std::string("ou=Peo"), "OU=people, DC=corvane,dc=test"s, "ou=a,"s + kBase, "ou=ab,"s + kBase}) {
    editor.contextToAdd = c;
    editor.mvAddContext();
    EXPECT_TRUE(editor.contextToAdd.empty());
  }
  // Sorted without regard to case: by bytes the capital P would come before a.
  EXPECT_EQ(editor.contexts, (List{"ou=a," + kBase, "ou=ab," + kBase, "ou=Peo", kPeople}));
  editor.contextToAdd = "ou=Staff," + kBase;
  EXPECT_FALSE(editor.mbOk());  // text left in the edit: added, the dialog stays
  EXPECT_EQ(editor.contexts.size(), 5u);
}

TEST_F(LdapSettingsEditorTest, AFailedSaveLeavesNothing) {
  const std::string before = exported(key_);
  // Counted as well as the registry compared, since a secret written before the failed transaction
  // would show only here.
  const size_t secrets = secretCount();
  ScriptedPrompter prompter;
  LdapSettingsEditor editor(key_, prompter);
  editor.mvLoad();
  fillValid(editor);
  // The settings pass their test against slapd first, so the failure comes from the save and its
  // message is the registry one.
  gvSetLdapSaveFaultForTests(true);
  EXPECT_FALSE(editor.mbOk());
  gvSetLdapSaveFaultForTests(false);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text.toStdString(), "Failed accessing registry!");
  EXPECT_EQ(exported(key_), before);
  EXPECT_EQ(secretCount(), secrets);
}

// A directory that sends the password only over an encrypted connection, as the
// server's own log-in: without consent to a plain bind the test refuses.
TEST_F(LdapSettingsEditorTest, APlainBindNeedsConsent) {
  // Overrides the consent that SetUp wrote; the directory offers no TLS, so the password could
  // only go in clear.
  setDword(key_, "AllowPlainBind", 0);
  ScriptedPrompter prompter;
  LdapSettingsEditor editor(key_, prompter);
  editor.mvLoad();
  fillValid(editor);
  EXPECT_FALSE(editor.mbTest());
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_NE(prompter.asked[0].text.toStdString().find("not encrypted"), std::string::npos);
}

// A directory without TLS is set up from the dialog: the refusal names the way forward,
// the encryption choice that allows a bind in clear asks first (declined: nothing
// changes), and once confirmed the settings pass the test against the directory and are
// saved as the server's log-in reads them (its own reader, gvReadDirectoryOptions).
TEST_F(LdapSettingsEditorTest, TheEncryptionChoiceAllowsABindInClearAfterAWarning) {
  struct Case {
    LdapSettingsEditor::Encryption choice;
    DirectorySettings::StartTls startTls;
  };
  for (const Case& c : {Case{LdapSettingsEditor::Encryption::WhenOffered, DirectorySettings::StartTls::IfOffered},
                        Case{LdapSettingsEditor::Encryption::None, DirectorySettings::StartTls::Off}}) {
    // The second round would otherwise start from what the first one saved; together these two
    // values load as Encrypted.
    setDword(key_, "AllowPlainBind", 0);
    setDword(key_, "StartTls", 1);
    ScriptedPrompter prompter{Answer::Ok};  // the test's refusal
    LdapSettingsEditor editor(key_, prompter);
    editor.mvLoad();
    EXPECT_EQ(editor.encryption(), LdapSettingsEditor::Encryption::Encrypted);
    fillValid(editor);
    EXPECT_FALSE(editor.mbTest());
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_NE(prompter.asked[0].text.toStdString().find("choose an Encryption setting"), std::string::npos)
        << prompter.asked[0].text.toStdString();
    prompter.asked.clear();
    // Answers are taken in this order: the first warning is declined, the second one confirmed.
    prompter.push(Answer::Cancel);
    prompter.push(Answer::Ok);
    EXPECT_FALSE(editor.mbSetEncryption(c.choice));  // the warning declined
    EXPECT_EQ(editor.encryption(), LdapSettingsEditor::Encryption::Encrypted);
    EXPECT_TRUE(editor.mbSetEncryption(c.choice));
    ASSERT_EQ(prompter.asked.size(), 2u);
    EXPECT_EQ(prompter.asked[1].tone, gui::Tone::Warning);
    EXPECT_TRUE(prompter.asked[1].text.contains("in clear"));
    EXPECT_TRUE(editor.mbOk()) << (prompter.asked.size() > 2 ? prompter.asked[2].text.toStdString() : "");

    DirectorySettings read;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    gvReadDirectoryOptions(key, read);
    RegCloseKey(key);
    EXPECT_TRUE(read.allowPlainBind);
    EXPECT_EQ(read.startTls, c.startTls);
    EXPECT_EQ(read.operationTimeoutSeconds, 6) << "TimeoutSeconds is left as it was";

    // Back to encrypted: no question, and the server reads no consent any more.
    LdapSettingsEditor again(key_, prompter);
    again.mvLoad();
    EXPECT_EQ(again.encryption(), c.choice);
    const size_t asked = prompter.asked.size();
    EXPECT_TRUE(again.mbSetEncryption(LdapSettingsEditor::Encryption::Encrypted));
    EXPECT_EQ(prompter.asked.size(), asked);
    // mbSave and not mbOk: the test inside mbOk would refuse, as this directory cannot encrypt.
    ASSERT_TRUE(again.mbSave());
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    DirectorySettings after;
    gvReadDirectoryOptions(key, after);
    RegCloseKey(key);
    EXPECT_FALSE(after.allowPlainBind);
  }
}

// A directory that offers StartTLS: the password travels encrypted, so the settings pass
// without consent to a bind in clear, and slapd's log shows the StartTLS request before
// the bind. The case runs again in a child that trusts the directory's certificate (made
// here with openssl) from its start.
TEST_F(LdapSettingsEditorTest, StartTlsNeedsNoConsentToABindInClear) {
  const char* tlsDir = std::getenv("CV_TEST_TLS_DIR");
  // Without the variable this is the parent, which makes the certificate and runs the test again.
  // dir lives until the child has ended, so the files are there while the child's slapd uses them.
  if (!tlsDir) {
    plat::testing::TempDir dir;
    std::string out;
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                  "subjectAltName=IP:127.0.0.1 -keyout " +
                      shellQuoted(dir.path() + "/key.pem") + " -out " + shellQuoted(dir.path() + "/cert.pem"),
                  &out),
              0)
        << out;
    std::string output;
    EXPECT_EQ(plat::testing::rerunCurrentTest(
                  {"CV_TEST_TLS_DIR=" + dir.path(), "LDAPTLS_CACERT=" + dir.path() + "/cert.pem"}, output),
              0)
        << output;
    return;
  }
  const std::string dir = tlsDir;
  const std::string pw = directory_.folder() + "/config-pw";
  ASSERT_TRUE(plat::testing::writeWhole(pw, directory_.adminPassword(), 0600));
  // Certificate and key are replaced in one modify operation, so slapd is not left with one that
  // does not belong to the other. The lone dash separates the two changes.
  ASSERT_TRUE(plat::testing::writeWhole(directory_.folder() + "/tls.ldif",
                                        "dn: cn=config\nchangetype: modify\nreplace: olcTLSCertificateFile\n"
                                        "olcTLSCertificateFile: " +
                                            dir +
                                            "/cert.pem\n-\nreplace: olcTLSCertificateKeyFile\n"
                                            "olcTLSCertificateKeyFile: " +
                                            dir + "/key.pem\n"));
  std::string out;
  ASSERT_EQ(run(plat::testing::TestDirectory::toolPrefix() + "ldapmodify -x -H " + shellQuoted(directory_.ldapiUri()) +
                    " -D " + shellQuoted(plat::testing::TestDirectory::configAdminDn()) + " -y " + shellQuoted(pw) +
                    " -f " + shellQuoted(directory_.folder() + "/tls.ldif"),
                &out),
            0)
      << out;
  setDword(key_, "AllowPlainBind", 0);
  ScriptedPrompter prompter;
  LdapSettingsEditor editor(key_, prompter);
  editor.mvLoad();
  fillValid(editor);
  EXPECT_TRUE(editor.mbTest());
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text.toStdString(), "The settings entered are valid.");
  const std::string log = plat::testing::readWhole(directory_.logFile());
  // The OID is that of the StartTLS extended operation. Both positions are checked for npos before
  // they are compared, since a missing bind would be the largest number and pass the comparison.
  const size_t startTls = log.find("oid=1.3.6.1.4.1.1466.20037");
  const size_t bind = log.find("BIND dn=\"cn=svc-corvane," + kService + "\"");
  EXPECT_NE(startTls, std::string::npos) << log;
  EXPECT_NE(bind, std::string::npos) << log;
  EXPECT_LT(startTls, bind);
}

// ---- the global catalog's settings against slapd, and cvsetup directory ----

class CatalogSettingsTest : public SettingsStore {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start()) << directory_.log();
    std::string out;
    ASSERT_TRUE(directory_.populateStandard(&out)) << out;
  }
  // The settings a test directory needs: no TLS there, so the plain bind is allowed.
  CatalogChange valid() const {
    CatalogChange c;
    c.uri = directory_.uri();
    c.bindName = "cn=svc-corvane,ou=Service," + kBase;
    c.password = "svc-pw-10";
    c.startTls = DirectorySettings::StartTls::Off;
    c.allowPlainBind = true;
    c.timeoutSeconds = 6;
    return c;
  }
  std::string key() const { return gzGlobalCatalogKey(); }
  // Runs cvsetup in the test's state root and returns its exit status as text. A non-empty input
  // is piped in with a line end after it; without one no pipe is made, so an empty password cannot
  // be fed this way.
  std::string cvsetup(const std::string& arguments, std::string& out, const std::string& input = "") {
    const std::string feed = input.empty() ? "" : "printf '%s\\n' " + shellQuoted(input) + " | ";
    return std::to_string(
        run(feed + shellQuoted(kBin + "/cvsetup") + " --root " + shellQuoted(root_.path()) + " directory " + arguments,
            &out));
  }
  const std::string kBase = plat::testing::TestDirectory::baseDn();
  plat::testing::TestDirectory directory_;
};

// Saved only after the resulting settings bind to the directory; a change names only
// what it changes; a new password replaces the stored one under a new name and the old
// secret goes. Whatever is refused leaves the registry and the secret store as they were.
TEST_F(CatalogSettingsTest, SavedOnlyAfterABindThatPasses) {
  std::string message;
  CatalogChange first = valid();
  ASSERT_EQ(geSaveCatalogSettings(first, true, message), CatalogOutcome::Saved) << message;
  // The test directory has no cross-references: the administrator is told.
  EXPECT_NE(message.find("names no domains"), std::string::npos) << message;
  List guids;
  std::string saved = exported(key(), &guids);
  ASSERT_EQ(guids.size(), 1u) << saved;
  EXPECT_EQ(secret(guids[0]), "svc-pw-10");
  EXPECT_EQ(saved.find("svc-pw-10"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"Uri\"=\"" + directory_.uri() + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"KerberosBind\"=dword:00000000"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"TimeoutSeconds\"=dword:00000006"), std::string::npos) << saved;
  GlobalCatalogSettings read;
  ASSERT_TRUE(gbReadGlobalCatalogSettings(read));  // the server's reader takes them
  EXPECT_EQ(read.bindName, "cn=svc-corvane,ou=Service," + kBase);

  // Only the domains are set; the bind name and password that the test needs come from the stored
  // settings.
  CatalogChange domains;
  domains.domains = List{"CORVANE=" + kBase};
  ASSERT_EQ(geSaveCatalogSettings(domains, true, message), CatalogOutcome::Saved) << message;
  EXPECT_NE(message.find("Domains: CORVANE=" + kBase), std::string::npos) << message;
  guids.clear();
  saved = exported(key(), &guids);
  ASSERT_EQ(guids.size(), 1u) << saved;
  EXPECT_EQ(secret(guids[0]), "svc-pw-10") << "the stored password was kept and used";

  struct Case {
    const char* name;
    std::function<void(CatalogChange&)> edit;
    CatalogOutcome outcome;
    const char* told;
  };
  // Three outcomes are kept apart: Invalid for input refused by its form, TestFailed when the bind
  // does not come about, StoreFailed when the write goes wrong. Refusing a password in clear
  // counts as a failed test, since the settings themselves are well formed.
  const std::vector<Case> cases = {
      {"wrong password", [](CatalogChange& c) { c.password = "wrong"; }, CatalogOutcome::TestFailed, "did not accept"},
      {"no directory there", [](CatalogChange& c) { c.uri = "ldap://127.0.0.1:1"; }, CatalogOutcome::TestFailed,
       "did not accept"},
      {"not an LDAP address", [](CatalogChange& c) { c.uri = "http://127.0.0.1"; }, CatalogOutcome::Invalid, "ldap://"},
      {"a domain without its context", [](CatalogChange& c) { c.domains = List{"CORVANE"}; }, CatalogOutcome::Invalid,
       "NETBIOS=naming context"},
      {"a context that is no name", [](CatalogChange& c) { c.domains = List{"CORVANE=not a dn"}; },
       CatalogOutcome::Invalid, "NETBIOS=naming context"},
      {"time-out of 0", [](CatalogChange& c) { c.timeoutSeconds = 0; }, CatalogOutcome::Invalid, "1 to 3600"},
      {"empty password", [](CatalogChange& c) { c.password = ""; }, CatalogOutcome::Invalid, "anonymous"},
      {"a password in clear refused", [](CatalogChange& c) { c.allowPlainBind = false; }, CatalogOutcome::TestFailed,
       "did not accept"},
      {"the registry write fails",
       [](CatalogChange& c) {
         // A password is given so that there is a new secret to clean up; without one secretCount
         // could not show a leftover.
         c.password = "svc-pw-10";
         gvSetCatalogSaveFaultForTests(true);
       },
       CatalogOutcome::StoreFailed, "Nothing was saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = exported(key());
    const size_t secrets = secretCount();
    // Empty but for the case's edit, so it is tried on top of the settings saved above.
    CatalogChange change;
    c.edit(change);
    EXPECT_EQ(geSaveCatalogSettings(change, true, message), c.outcome) << message;
    gvSetCatalogSaveFaultForTests(false);
    EXPECT_NE(message.find(c.told), std::string::npos) << message;
    EXPECT_EQ(message.find("svc-pw-10"), std::string::npos) << message;
    EXPECT_EQ(exported(key()), before);
    EXPECT_EQ(secretCount(), secrets);
  }

  // The same password again: a new name, the old secret removed.
  const std::string oldName = guids[0];
  CatalogChange again;
  again.password = "svc-pw-10";
  ASSERT_EQ(geSaveCatalogSettings(again, true, message), CatalogOutcome::Saved) << message;
  guids.clear();
  exported(key(), &guids);
  ASSERT_EQ(guids.size(), 1u);
  EXPECT_NE(guids[0], oldName);
  EXPECT_EQ(secret(oldName), "<unreadable>");
  EXPECT_EQ(secretCount(), 1u);

  // A Kerberos bind is not tested here (the service's identity is not this program's).
  directory_.stop();
  CatalogChange kerberos;
  kerberos.kerberos = true;
  // The directory is stopped by now, so Saved shows that the save did not depend on a bind.
  ASSERT_EQ(geSaveCatalogSettings(kerberos, true, message), CatalogOutcome::Saved) << message;
  EXPECT_NE(message.find("Not tested"), std::string::npos) << message;
  EXPECT_NE(exported(key()).find("\"KerberosBind\"=dword:00000001"), std::string::npos);
}

// cvsetup directory as an administrator runs it: the password from standard input, the
// settings shown without it, the exit status telling whether the directory binds.
TEST_F(CatalogSettingsTest, CvsetupSetsShowsAndTestsTheDirectory) {
  std::string out;
  // Without options the command shows and tests what is stored. Status 1 stands for nothing set
  // up, a failed bind or a refused save, 2 for arguments that are not accepted.
  EXPECT_EQ(cvsetup("", out), "1") << out;
  EXPECT_NE(out.find("not set up"), std::string::npos) << out;
  const std::string set = "--uri " + shellQuoted(directory_.uri()) + " --bind-name " +
                          shellQuoted("cn=svc-corvane,ou=Service," + kBase) + " --domain " +
                          shellQuoted("CORVANE=" + kBase) +
                          " --start-tls off --allow-plain-bind yes --timeout 6 --password-file -";
  // The same options are used twice with only the piped password differing, so the status hangs on
  // the bind.
  EXPECT_EQ(cvsetup(set, out, "wrong"), "1") << out;
  EXPECT_NE(out.find("Nothing was saved"), std::string::npos) << out;
  EXPECT_EQ(exported(key()), "");
  EXPECT_EQ(cvsetup(set, out, "svc-pw-10"), "0") << out;
  EXPECT_NE(out.find("Domains: CORVANE=" + kBase), std::string::npos) << out;
  EXPECT_EQ(cvsetup("--timeout 0", out), "2") << out;
  // Refused, although the option begins like the valid --root.
  EXPECT_EQ(cvsetup("--root-folder /srv", out), "2") << out;

  // Run after the two refused calls, so it also shows that they left the settings usable.
  EXPECT_EQ(cvsetup("", out), "0") << out;
  EXPECT_NE(out.find("Password:       stored"), std::string::npos) << out;
  EXPECT_NE(out.find("accepted cn=svc-corvane"), std::string::npos) << out;
  EXPECT_EQ(out.find("svc-pw-10"), std::string::npos) << out;
  directory_.stop();
  // The settings are still stored; only the bind fails now, and that alone turns the status to 1.
  EXPECT_EQ(cvsetup("", out), "1") << out;
  EXPECT_NE(out.find("did not accept"), std::string::npos) << out;
}

}  // namespace
