// The wizard's answers on the real registry and secret store of a state root of the
// test's own: the page flags from the live settings, InstallSettings written and read
// back, applying the answers (all or nothing, a fault injected at each step), the
// vaults found in the root folder, and the hand-off tree removed after a cancel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QString>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ComputerName.h"
#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "settings/AccountLists.h"
#include "wizard/KeptSettings.h"
#include "wizard/SetupPrompter.h"
#include "wizard/SetupWizard.h"
#include "wizard/WizardData.h"

namespace {

// A std::string, so that subkey names can be appended with + and plain literals throughout the
// tests.
const std::string kServer = kServerKey;
const std::string kInstall = kServer + "\\InstallSettings";

// The ASSERT in this helper and in the next ones ends the helper alone: the failure is recorded,
// but the calling test goes on. That is also why they return void, which gtest's fatal assertions
// require.
void setText(const std::string& key, const std::string& name, const std::string& text) {
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, name, text), ERROR_SUCCESS) << key << " " << name;
}
void setDword(const std::string& key, const std::string& name, DWORD value) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, name, value), ERROR_SUCCESS) << key << " " << name;
}
void setList(const std::string& key, const std::string& name, const std::vector<std::string>& list) {
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, name, REG_MULTI_SZ, plat::toMultiString(list)), ERROR_SUCCESS);
}
// Makes a key that holds no value, for the cases where the mere presence of a key matters. The
// handle is closed at once; the key stays.
void makeKey(const std::string& key) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, "", 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
  RegCloseKey(h);
}

// Any failed read gives "<missing>", so a value that is absent can be told from one that holds an
// empty text. The applying cases depend on that difference: DefaultUsername is expected as
// "<missing>" in one and as "" in another.
std::string text(const std::string& key, const std::string& name) {
  std::string out;
  return plat::regGetString(HKEY_LOCAL_MACHINE, key, name, out) == ERROR_SUCCESS ? out : "<missing>";
}
// The number comes back as text, so that the expectation tables can hold numbers, texts and
// "<missing>" in one string column.
std::string dword(const std::string& key, const std::string& name) {
  DWORD v = 0;
  return plat::regGetDword(HKEY_LOCAL_MACHINE, key, name, v) == ERROR_SUCCESS ? std::to_string(v) : "<missing>";
}
// A REG_MULTI_SZ as its entries joined by "|", or "<missing>".
std::string list(const std::string& key, const std::string& name) {
  // The type is checked as well as the status: a value stored with another type counts as missing,
  // even if its bytes could be split into entries.
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, key, name, type, data) != ERROR_SUCCESS || type != REG_MULTI_SZ)
    return "<missing>";
  std::string out;
  for (const std::string& e : plat::fromMultiString(data)) out += (out.empty() ? "" : "|") + e;
  // The byte count shows how the list is stored: two bytes a character, a terminator after each
  // entry and one more at the end. "Archives" gives (8 + 1 + 1) * 2 = 20, and Old, Older, Archives
  // give (4 + 6 + 9 + 1) * 2 = 40. An empty list is the last terminator alone, 2 bytes, which sets
  // it apart from a value that was not written.
  return out + " (" + std::to_string(data.size()) + " bytes)";
}
bool keyExists(const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}
// A stored blank password comes back as "" and a GUID the store does not know as "<no secret>", so
// tests can tell a password that was removed from one that is blank. Only plat::ComError is turned
// into text; another exception fails the test.
std::string secret(const std::string& guid) {
  try {
    return gzRetrievePrivateData(guid);
  } catch (const plat::ComError&) {
    return "<no secret>";
  }
}

// The page flags as nine digits in page order.
std::string flags(const WizardData& data) {
  // A "1" stands for a page that still has something to ask. "111110000" means that the first five
  // pages are needed while the three directory pages and the SQL login are not.
  std::string out;
  for (int i = 0; i < kWizardPageCount; ++i) out += data.mbPageNeeded(static_cast<WizardPage>(i)) ? '1' : '0';
  return out;
}

// Gives each test a registry and a secret store of its own under root_. Tests that loop over cases
// repeat the steps of SetUp (drop root_, reset the registry, make root_ anew) so that no case sees
// what the one before stored. The environment variable, the fault hook and the prompter outlive a
// test, so TearDown puts them back.
class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before the variable is unset, because the pointer from getenv need not
    // stay valid after that. An unset variable leaves savedKey_ empty, and TearDown then sets
    // nothing.
    if (const char* k = ::getenv("CORVANE_MACHINE_KEY")) savedKey_ = k;
    ::unsetenv("CORVANE_MACHINE_KEY");
    plat::resetRegistryForTests();
    root_.emplace();
    // A fatal failure here makes gtest skip the test body, so no test runs without its own state
    // root. TearDown still runs and restores the environment.
    ASSERT_FALSE(root_->path().empty());
  }
  void TearDown() override {
    // The hook and the prompter are set through free functions and would reach into the next test.
    // The prompters are also locals of the test bodies, already destroyed at this point, so the
    // pointer must not stay set.
    gvSetApplyFaultHook(std::nullopt);
    gvSetSetupPrompter(nullptr);
    // The registry is reset while the old root is still there, then the root is removed; the next
    // SetUp resets once more before it makes its own.
    plat::resetRegistryForTests();
    root_.reset();
    if (savedKey_) ::setenv("CORVANE_MACHINE_KEY", savedKey_->c_str(), 1);
  }

  // The software tree as one text. Comparing two of these texts catches a changed, added or
  // removed key or value wherever it lies, so a test need not know which ones a step touches.
  static std::string exportAll() {
    std::string out;
    plat::regExport("HKEY_LOCAL_MACHINE\\Software", out);
    return out;
  }
  std::vector<std::string> secretNames() const {
    std::vector<std::string> names;
    // With an error code, a secrets folder that does not exist gives an empty iteration instead of
    // an exception: a store that was never written to counts as holding nothing.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_->path() + "/secrets", ec))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified, and the lists are compared with ==, so they have to be
    // sorted first.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Sets the flags by hand in place of mvLoad, so that a test decides which steps mbApply runs,
  // whatever the live settings say.
  static void allPages(WizardData& data, bool needed) {
    for (int i = 0; i < kWizardPageCount; ++i) data.mvSetPageNeeded(static_cast<WizardPage>(i), needed);
  }

  // Optional, so that a test can destroy and rebuild it between the cases of a loop.
  std::optional<plat::testing::TempStateRoot> root_;
  std::optional<std::string> savedKey_;
  // Real folders for the paths the answers name, apart from the state root. One lasts for the
  // whole test and is not renewed between cases, so files made in one round are still there in the
  // next unless the test removes them.
  plat::testing::TempDir disk_;
};

}  // namespace

// Each case writes some live settings into a new state root, loads them and compares the nine
// flags. Most cases start from the result of a new root, "111111110", and show which settings turn
// a page off and which incomplete ones do not.
TEST_F(WizardTest, PageFlagsFollowTheLiveSettings) {
  const std::string ldap = kServer + "\\LdapUsers";
  auto configured = [&] {
    // The path of a root folder is the unnamed value of the folder's key, which is why the value
    // name is empty here and in the other tests.
    setText(std::string(kComputersKey) + "\\<local>\\Archives", "", "/srv/archives");
    setText(kServer + "\\VelloranUsers", "Admin", "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    // One entry in one kind of list is enough for each access key: users for CanAttachTo, local
    // groups for CanCreate. LdapUsers is not written at all, yet the three directory pages are
    // off, because a stored DefaultConnectType settles them.
    setList(kServer + "\\CanAttachTo", "UsersList", {"alice"});
    setList(kServer + "\\CanCreate", "LocalGroupsList", {"wheel"});
    setDword(kServer, "DefaultConnectType", 6);
    setList(kServer + "\\WinUsers", "GroupsList", {"DOM\\staff"});
    setText(kServer, "SQLUsername", "vaults");
    setText(kServer, "SqlPWGuid", "6f9619ff-8b86-d011-b42d-00c04fc964fe");  // any letter case
  };
  // Everything the directory pages ask for but the contexts. The three pages go off together: with
  // this alone they all stay needed, and with Contexts added all three are done, while LoginType
  // is still asked.
  auto ldapAccount = [&] {
    setText(ldap, "Server", "ldap.example.com");
    setText(ldap, "UserContext", "ou=Service,dc=example,dc=com");
    setText(ldap, "Username", "svc");
    setText(ldap, "PWGuid", "6f9619ff-8b86-d011-b42d-00c04fc964fd");
  };
  struct Case {
    const char* name;
    std::function<void()> live;
    const char* flags;  // RootFolder AdminPwd CVAccess LoginType WinSettings LdapServer LdapUser LdapContexts SqlUser
  } cases[] = {
      {"a new state root", [] {}, "111111110"},
      {"every setting there", configured, "000000000"},
      {"DefaultConnectType there, LdapUsers empty",
       [&] {
         // The stored kind turns off LoginType and the three directory pages, although LdapUsers
         // exists and is empty: "111010000" keeps the first three pages and WinSettings.
         setDword(kServer, "DefaultConnectType", 41);
         makeKey(ldap);
       },
       "111010000"},
      {"LdapUsers with Server but no Contexts", ldapAccount, "111111110"},
      {"LdapUsers complete",
       [&] {
         ldapAccount();
         setList(ldap, "Contexts", {"ou=People,dc=example,dc=com"});
       },
       "111110000"},
      {"CanAttachTo with entries, CanCreate without",
       [&] {
         // The access page covers both lists, so entries in one of them do not settle it; an empty
         // list counts as no answer.
         setList(kServer + "\\CanAttachTo", "UsersList", {"alice"});
         setList(kServer + "\\CanCreate", "UsersList", {});
       },
       "111111110"},
      {"both access lists in the older SID form",
       [&] {
         // Either key may hold its entries under another name, LocalGroups or Users, as one text.
         // Both forms turn the page off, so a server set up that way is not asked again.
         setText(kServer + "\\CanAttachTo", "LocalGroups", "S-1-5-32-544");
         setText(kServer + "\\CanCreate", "Users", "S-1-22-1-0");
       },
       "110111110"},
      {"a root folder key with an empty path", [&] { setText(std::string(kComputersKey) + "\\<local>\\A", "", ""); },
       "111111110"},
      {"DefaultConnectType of 4 bytes that is no DWORD",
       [&] {
         // These bytes would read as 6 if the size alone were checked. The type decides, so the
         // value does not count and LoginType stays needed.
         ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kServer, "DefaultConnectType", REG_BINARY, {6, 0, 0, 0}),
                   ERROR_SUCCESS);
       },
       "111111110"},
      {"SQL login without its GUID", [&] { setText(kServer, "SQLUsername", "vaults"); }, "111111110"},
      // The SQL login only where a database server is named.
      {"a vault on a database server", [&] { setText(std::string(kVaultsKey) + "\\Parts", "Server", "db:5432"); },
       "111111111"},
      {"a vault in a SQLite file", [&] { setText(std::string(kVaultsKey) + "\\Parts", "Server", "(local)"); },
       "111111110"},
      {"a login kept by the silent installation", [&] { setText(kInstall + "\\SQL", "SQLUsername", "sa"); },
       "111111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old root goes first and the registry is reset before the new root exists, so that
    // nothing of the last case is carried over.
    root_.reset();
    plat::resetRegistryForTests();
    root_.emplace();
    c.live();
    WizardData data;
    data.mvLoad();
    EXPECT_EQ(flags(data), c.flags);
    EXPECT_TRUE(keyExists(kVaultsKey));  // loading makes it
  }
}

// The default list entry: this computer's administrators' group, the first of sudo,
// wheel and admin that getent knows.
std::vector<std::string> adminEntries() {
  // Asks getent directly and not the code under test, so that the expected value is found
  // independently. On a machine named box that has sudo the result is {"2box\\sudo"}, where the
  // leading 2 marks a local group. The order matters: a machine with both sudo and wheel gives
  // sudo alone.
  for (const char* group : {"sudo", "wheel", "admin"})
    if (plat::testing::outputOf(std::string("getent group ") + group + " >/dev/null && echo yes") == "yes\n")
      return {"2" + ComputerName::gzGetName() + "\\" + group};
  // No such group is a gap in the machine, not a result: the first-run test stops on it with a
  // message of its own.
  return {};
}

TEST_F(WizardTest, FirstRunAnswersAreTheDefaults) {
  setText(kProductKey, "Location", "/opt/corvane");
  WizardData data;
  data.mvLoad();
  // The proposed folder is the product's Location with "/Data" added, so Location has to be
  // written before mvLoad.
  EXPECT_EQ(data.rootFolder, "/opt/corvane/Data");
  EXPECT_EQ(data.compName, "<local>");
  // The machine's administrators' group alone (sudo, else wheel, else admin, as getent
  // finds them), in all three lists; never a BUILTIN group no Linux machine has.
  const std::vector<std::string> admins = adminEntries();
  ASSERT_FALSE(admins.empty()) << "this machine has no sudo, wheel or admin group";
  EXPECT_EQ(data.canCreate, admins);
  EXPECT_EQ(data.canAttach, admins);
  EXPECT_EQ(data.winUsers, admins);
  EXPECT_EQ(data.ldapPort, 389u);
  // Kind 0 is the one a stored connect type of 6 reads back as, and the one that is assumed when
  // nothing is kept.
  EXPECT_EQ(data.loginType, 0u);
  EXPECT_TRUE(data.adminPassword.empty());
  EXPECT_TRUE(data.sqlUsername.empty());  // no login is proposed
}

TEST_F(WizardTest, KeptLogInKindsAndListsReadBack) {
  // Each case keeps a single answer and checks all three fields, so it also shows that the other
  // two stay at their defaults. The stored connect types 6, 41 and 16 come back as the kinds 0, 1
  // and 2. A port of 0 or 70000 becomes 389, while 636 lies within the bounds and is kept.
  struct Case {
    std::function<void()> kept;
    DWORD loginType;
    std::vector<std::string> canAttach;
    DWORD port;
  } cases[] = {
      {[] { setDword(kInstall + "\\LoginType", "LoginType", 6); }, 0, adminEntries(), 389},
      {[] { setDword(kInstall + "\\LoginType", "LoginType", 41); }, 1, adminEntries(), 389},
      {[] { setDword(kInstall + "\\LoginType", "LoginType", 16); }, 2, adminEntries(), 389},
      {[] { setList(kInstall + "\\CVAccess", "CanAttach", {}); }, 0, {}, 389},  // kept empty: no defaults
      {[] { setDword(kInstall + "\\LdapSettings", "Port", 0); }, 0, adminEntries(), 389},
      {[] { setDword(kInstall + "\\LdapSettings", "Port", 636); }, 0, adminEntries(), 636},
      // Outside the port's bounds: the default, so that applying the answers can write it.
      {[] { setDword(kInstall + "\\LdapSettings", "Port", 70000); }, 0, adminEntries(), 389},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    root_.reset();
    plat::resetRegistryForTests();
    root_.emplace();
    cases[i].kept();
    WizardData data;
    data.mvLoad();
    EXPECT_EQ(data.loginType, cases[i].loginType);
    EXPECT_EQ(data.canAttach, cases[i].canAttach);
    EXPECT_EQ(data.ldapPort, cases[i].port);
  }
}

// The directory's encryption and the confirmed flags come back as the server reads them
// (StartTls other than 0 and 2 is "when offered", any AllowPlainBind but 0 allows), in
// the bounds the catalogue's entries keep for the writes that follow.
TEST_F(WizardTest, KeptEncryptionAndFlagsReadBackWithinTheirBounds) {
  // The last row goes beyond each range: StartTls 7 becomes 1, AllowPlainBind 5 becomes 1 and the
  // flag 9 becomes 1. The rows before it hold values that must come back unchanged. The one flag
  // column is written to both BlankPwd and NoUsers.
  struct Case {
    DWORD startTls, allowPlainBind, flag;
    DWORD expectedStartTls, expectedAllowPlainBind, expectedFlag;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {1, 1, 1, 1, 1, 1},
      {2, 0, 1, 2, 0, 1},
      {7, 5, 9, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startTls);
    root_.reset();
    plat::resetRegistryForTests();
    root_.emplace();
    setDword(kInstall + "\\LdapSettings", "StartTls", c.startTls);
    setDword(kInstall + "\\LdapSettings", "AllowPlainBind", c.allowPlainBind);
    setDword(kInstall + "\\Admin", "BlankPwd", c.flag);
    setDword(kInstall + "\\WinSettings", "NoUsers", c.flag);
    WizardData data;
    data.mvLoad();
    EXPECT_EQ(data.ldapStartTls, c.expectedStartTls);
    EXPECT_EQ(data.ldapAllowPlainBind, c.expectedAllowPlainBind);
    EXPECT_EQ(data.blankPassword, c.expectedFlag);
    EXPECT_EQ(data.noUsers, c.expectedFlag);
    // What was just read must also be accepted by the writer, which is the point of bringing the
    // values into their bounds on loading.
    EXPECT_TRUE(data.mbSaveInstallSettings());
  }
}

// The hand-off tree and the catalogue agree: every kInstall* entry is written with its
// kind, and every value the tree holds is one of those entries (so no writer spells a
// name of its own). gzInstallSettingsKey is the key above them all.
TEST_F(WizardTest, TheHandOffHoldsExactlyTheCataloguesEntries) {
  WizardData data;
  data.mvLoad();
  data.rootFolder = "/srv/archives";
  ASSERT_TRUE(data.mbSaveInstallSettings());
  std::set<std::string> catalogued;
  for (const settings::Setting* s : settings::gaAllSettings()) {
    const std::string key = settings::gzSettingKey(*s);
    // Finding the prefix at position 0 means the key starts with it. The backslash is part of the
    // prefix, so that a sibling key whose name merely begins with the same letters is left out.
    if (key.rfind(gzInstallSettingsKey() + "\\", 0) != 0) continue;
    SCOPED_TRACE(key + " " + s->value);
    // Registry names ignore letter case, so both sides are lowered before they are compared;
    // otherwise a value spelled differently in the tree and in the catalogue would look like a
    // stray one.
    catalogued.insert(plat::asciiLower(key + "|" + s->value));
    DWORD type = REG_NONE;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(plat::regGetValue(HKEY_LOCAL_MACHINE, key, s->value, type, bytes), ERROR_SUCCESS);
    // The two kinds with a type of their own are named; the remaining ones are expected as text.
    const DWORD expected = s->kind == settings::ValueKind::kDword         ? REG_DWORD
                           : s->kind == settings::ValueKind::kMultiString ? REG_MULTI_SZ
                                                                          : REG_SZ;
    EXPECT_EQ(type, expected);
  }
  // Guards the loop above: if the filter matched nothing, its checks would pass without having
  // run. An entry added to the catalogue under this key, or taken from it, changes the number.
  EXPECT_EQ(catalogued.size(), 24u);
  HKEY install = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, gzInstallSettingsKey(), 0, KEY_READ, &install), ERROR_SUCCESS);
  std::string page;
  // The other direction: walks the page keys under the hand-off key and the values of each, and
  // looks every name up in the set just built. Enumeration ends at the first status other than
  // ERROR_SUCCESS.
  for (DWORD i = 0; RegEnumKeyEx(install, i, page) == ERROR_SUCCESS; ++i) {
    const std::string key = gzInstallSettingsKey() + "\\" + page;
    HKEY pageKey = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &pageKey), ERROR_SUCCESS);
    std::string name;
    for (DWORD j = 0; RegEnumValue(pageKey, j, name) == ERROR_SUCCESS; ++j)
      EXPECT_TRUE(catalogued.count(plat::asciiLower(key + "|" + name))) << key << " " << name;
    RegCloseKey(pageKey);
  }
  RegCloseKey(install);
}

// Every answer survives the hand-off, the share account of a remote root folder too;
// every password is in the secret store under a GUID name of the uuidgen form.
TEST_F(WizardTest, EveryAnswerSurvivesTheHandOff) {
  {
    // The writing object lives in a block of its own and a second one does the reading, so what
    // comes back can have come only from the registry and the secret store.
    WizardData data;
    data.mvLoad();
    data.rootFolder = "\\\\files\\archives";
    data.compName = "files";
    data.shareUser = "FILES\\svc";
    data.sharePassword = "share pw";
    data.createPath = "//files/archives";
    data.realRootPath = "/srv/archives";
    data.setSystem = true;
    data.adminPassword = "admin pw";
    data.canCreate = {"1alice", "2wheel"};
    data.canAttach = {"3DOM\\staff"};
    data.loginType = 2;
    data.winUsers = {"1bob"};
    data.noUsers = 1;
    data.ldapServer = "ldap.example.com";
    data.ldapPort = 636;
    data.ldapUsername = "svc";
    data.ldapPassword = "ldap pw";
    data.ldapUserContext = "ou=Service,dc=example,dc=com";
    data.ldapContexts = {"ou=People,dc=example,dc=com", "ou=Staff,dc=example,dc=com"};
    data.sqlUsername = "vaults";
    data.sqlPassword = "sql pw";
    ASSERT_TRUE(data.mbSaveInstallSettings());
  }
  // The form of the texts Python's uuid module writes: every hexadecimal digit (lower
  // case) as "x".
  auto shape = [](std::string text) {
    // Only lower-case digits are replaced, so a GUID in capitals or in braces keeps a different
    // shape and fails. "6f9619ff-8b86" becomes "xxxxxxxx-xxxx", which leaves the length and the
    // places of the hyphens to compare.
    for (char& c : text)
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) c = 'x';
    return text;
  };
  std::string reference = plat::testing::pythonOutput("import uuid; print(uuid.uuid4())");
  while (!reference.empty() && reference.back() == '\n') reference.pop_back();
  // 32 digits and 4 hyphens. Stops the test when Python gave no output, since the shapes below
  // would then be compared with an empty text.
  ASSERT_EQ(reference.size(), 36u);
  struct Named {
    std::string key, value, password;
  } guids[] = {{kInstall + "\\RootFolder", "SharePWGuid", "share pw"},
               {kInstall + "\\Admin", "PWGuid", "admin pw"},
               {kInstall + "\\LdapSettings", "PWGuid", "ldap pw"},
               {kInstall + "\\SQL", "SQLPWGuid", "sql pw"}};
  for (const Named& g : guids) {
    // The registry holds the GUID and not the password; the password is looked up in the store by
    // that GUID. Both halves are checked for each of the four passwords.
    const std::string guid = text(g.key, g.value);
    EXPECT_EQ(shape(guid), shape(reference)) << g.key << " " << guid;
    EXPECT_EQ(secret(guid), g.password) << g.key;
  }
  // The hand-off holds the connect type and not the wizard's own number: kind 2 is written as 16
  // and turned back into 2 on loading.
  EXPECT_EQ(dword(kInstall + "\\LoginType", "LoginType"), "16");
  WizardData back;
  back.mvLoad();
  // Kept answers are not live settings, so the pages are still needed. The ninth flag is on as
  // well because a SQL login is among the kept answers; without one, a new root gives "111111110".
  EXPECT_EQ(flags(back), "111111111");
  EXPECT_EQ(back.rootFolder, "\\\\files\\archives");
  EXPECT_EQ(back.compName, "files");
  EXPECT_EQ(back.shareUser, "FILES\\svc");
  EXPECT_EQ(back.sharePassword, "share pw");
  EXPECT_EQ(back.createPath, "//files/archives");
  EXPECT_EQ(back.realRootPath, "/srv/archives");
  EXPECT_TRUE(back.setSystem);
  EXPECT_EQ(back.adminPassword, "admin pw");
  EXPECT_EQ(back.canCreate, (std::vector<std::string>{"1alice", "2wheel"}));
  EXPECT_EQ(back.canAttach, (std::vector<std::string>{"3DOM\\staff"}));
  EXPECT_EQ(back.loginType, 2u);
  EXPECT_EQ(back.winUsers, (std::vector<std::string>{"1bob"}));
  EXPECT_EQ(back.noUsers, 1u);
  EXPECT_EQ(back.ldapServer, "ldap.example.com");
  EXPECT_EQ(back.ldapPort, 636u);
  EXPECT_EQ(back.ldapUsername, "svc");
  EXPECT_EQ(back.ldapPassword, "ldap pw");
  EXPECT_EQ(back.ldapUserContext, "ou=Service,dc=example,dc=com");
  EXPECT_EQ(back.ldapContexts.size(), 2u);
  EXPECT_EQ(back.sqlUsername, "vaults");
  EXPECT_EQ(back.sqlPassword, "sql pw");
}

TEST_F(WizardTest, ApplyingWritesWhatTheServerReads) {
  const std::string computers = kComputersKey;
  // One check after applying. The column how picks the helper that reads the result, so registry
  // values, secrets, folders on disk and counts fit into one table.
  struct Expect {
    std::string key, value, how, expected;  // how: text, dword, list, secret (of the GUID the value
                                            // holds), folder (the key is a path), key (the key is
                                            // there), secrets (how many the store holds)
  };
  struct Case {
    const char* name;
    std::function<void()> live;
    std::function<void(WizardData&)> answers;
    std::vector<Expect> expected;
  };
  // The table's functions capture this string and the computers key by reference, so both must
  // outlive the loop that calls them.
  const std::string root = disk_.path();
  std::vector<Case> cases = {
      {"a local root folder, no account",
       [] {},
       [&](WizardData& d) {
         // A local root folder is recorded twice, by the name Archives in the computer's Folders
         // list and as a key of that name holding the path. The folder itself is made on disk.
         d.rootFolder = root + "/local";
         d.realRootPath = root + "/local";
         d.setSystem = true;
       },
       {{computers + "\\<local>", "Folders", "list", "Archives (20 bytes)"},
        {computers + "\\<local>\\Archives", "", "text", root + "/local"},
        {root + "/local", "", "folder", "made"},
        {computers, "DefaultUsername", "text", "<missing>"}}},
      {"a remote root folder with an account: the account of that computer only",
       [] {},
       [&](WizardData& d) {
         // The computer's name chooses the key, so the account lands under "files".
         // DefaultUsername and DefaultPWGuid must stay missing: an account meant for one computer
         // is not to become the one used for others.
         d.rootFolder = "//files/archives";
         d.compName = "files";
         d.shareUser = "FILES\\svc";
         d.sharePassword = "share pw";
         // Its path on that computer is not made here.
         d.realRootPath = root + "/on-files";
         d.setSystem = true;
       },
       {{computers, "DefaultUsername", "text", "<missing>"},
        {computers, "DefaultPWGuid", "text", "<missing>"},
        {computers + "\\files", "Username", "text", "FILES\\svc"},
        {computers + "\\files", "PWGuid", "secret", "share pw"},
        {computers + "\\files", "Folders", "list", "Archives (20 bytes)"},
        {computers + "\\files\\Archives", "", "text", "//files/archives"},
        {root + "/on-files", "", "folder", "<missing>"}}},
      {"a remote root folder with an account, a default account there",
       [&] { setText(computers, "DefaultUsername", ""); },
       [&](WizardData& d) {
         // DefaultUsername is present but empty before applying and must be exactly that
         // afterwards; the account still goes to the computer's own key.
         d.rootFolder = "//files/archives";
         d.compName = "files";
         d.shareUser = "FILES\\svc";
         d.sharePassword = "share pw";
       },
       {{computers, "DefaultUsername", "text", ""},
        {computers + "\\files", "Username", "text", "FILES\\svc"},
        {computers + "\\files", "PWGuid", "secret", "share pw"}}},
      {"the computer's other root folders stay listed",
       [&] {
         setList(computers + "\\<local>", "Folders", {"Old", "Older"});
       },
       [&](WizardData& d) {
         // The new name is added at the end of the list that is there, so folders set up earlier
         // are not lost.
         d.rootFolder = root + "/local";
         d.realRootPath = root + "/local";
       },
       {{computers + "\\<local>", "Folders", "list", "Old|Older|Archives (40 bytes)"},
        {computers + "\\<local>\\Archives", "", "text", root + "/local"}}},
      {"a root folder listed already, in another case, is listed once",
       [&] { setList(computers + "\\<local>", "Folders", {"ARCHIVES"}); },
       [&](WizardData& d) {
         // The comparison ignores letter case, and the spelling already stored wins: ARCHIVES
         // stays as it is and no second entry appears.
         d.rootFolder = root + "/local";
         d.realRootPath = root + "/local";
       },
       {{computers + "\\<local>", "Folders", "list", "ARCHIVES (20 bytes)"}}},
      {"account kinds by their first character",
       [] {},
       [&](WizardData& d) {
         d.rootFolder = root;
         // Only the first character is the kind, so "112abc" is the user "12abc". 1 goes to
         // UsersList, 2 to LocalGroupsList and 3 to GroupsList. An unknown kind, here 9, and an
         // empty entry are left out without failing the step. The empty canAttach still writes
         // three empty lists of 2 bytes each.
         d.canCreate = {"112abc", "2wheel", "3DOM\\staff", "9dropped", ""};
         d.canAttach = {};
         d.winUsers = {"1bob"};
       },
       {{kServer + "\\CanCreate", "UsersList", "list", "12abc (14 bytes)"},
        {kServer + "\\CanCreate", "LocalGroupsList", "list", "wheel (14 bytes)"},
        {kServer + "\\CanCreate", "GroupsList", "list", "DOM\\staff (22 bytes)"},
        {kServer + "\\CanAttachTo", "UsersList", "list", " (2 bytes)"},
        {kServer + "\\CanAttachTo", "LocalGroupsList", "list", " (2 bytes)"},
        {kServer + "\\CanAttachTo", "GroupsList", "list", " (2 bytes)"},
        {kServer + "\\WinUsers", "UsersList", "list", "bob (10 bytes)"}}},
      {"log-in kind 2, the directory and the SQL login",
       [] {},
       [&](WizardData& d) {
         // Here the directory's settings are written because kind 2 was chosen. The three
         // passwords end up in the secret store, and their registry values hold GUIDs, hence the
         // "secret" checks.
         d.rootFolder = root;
         d.loginType = 2;
         d.ldapServer = "ldap.example.com";
         d.ldapPort = 389;
         d.ldapUsername = "svc";
         d.ldapPassword = "ldap pw";
         d.ldapUserContext = "ou=Service";
         d.ldapContexts = {"ou=People"};
         d.sqlUsername = "vaults";
         d.sqlPassword = "sql pw";
         d.adminPassword = "admin pw";
       },
       {{kServer, "DefaultConnectType", "dword", "16"},
        {kServer + "\\LdapUsers", "Server", "text", "ldap.example.com"},
        {kServer + "\\LdapUsers", "Port", "dword", "389"},
        {kServer + "\\LdapUsers", "Username", "text", "svc"},
        {kServer + "\\LdapUsers", "PWGuid", "secret", "ldap pw"},
        {kServer + "\\LdapUsers", "Contexts", "list", "ou=People (22 bytes)"},
        {kServer, "SqlUsername", "text", "vaults"},
        {kServer, "SqlPWGuid", "secret", "sql pw"},
        {kServer + "\\VelloranUsers", "Admin", "secret", "admin pw"}}},
      // The directory's pages were shown, but another kind was chosen: nothing of them
      // is written, no secret stored.
      {"log-in kind 1: system accounts",
       [] {},
       [&](WizardData& d) {
         // No admin password is given here, yet one secret is expected: the blank password is
         // stored under a GUID like any other.
         d.rootFolder = root;
         d.loginType = 1;
       },
       {{kServer, "DefaultConnectType", "dword", "41"},
        {kServer + "\\LdapUsers", "", "key", "<missing>"},
        {"", "", "secrets", "1"}}},  // Admin's
      {"an unknown log-in kind, no SQL login: none is made up",
       [] {},
       [&](WizardData& d) {
         // A kind outside 0 to 2 falls back to connect type 6, the same as kind 0. With an empty
         // SQL user name neither the name nor a GUID is written, although the SQL page is marked
         // as needed.
         d.rootFolder = root;
         d.loginType = 5;
       },
       {{kServer, "DefaultConnectType", "dword", "6"},
        {kServer, "SQLUsername", "text", "<missing>"},
        {kServer, "SQLPWGuid", "text", "<missing>"},
        {kServer + "\\LdapUsers", "", "key", "<missing>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.reset();
    plat::resetRegistryForTests();
    root_.emplace();
    c.live();
    WizardData data;
    // The answers are not loaded first: all steps run on a newly made WizardData plus what the
    // case fills in, so the expected values do not depend on the defaults that loading proposes.
    allPages(data, true);
    c.answers(data);
    ASSERT_TRUE(data.mbApply()) << data.mzFailure();
    for (const Expect& e : c.expected) {
      std::string got;
      if (e.how == "text") got = text(e.key, e.value);
      if (e.how == "dword") got = dword(e.key, e.value);
      if (e.how == "list") got = list(e.key, e.value);
      // Two steps in one: the inner call reads the GUID from the registry, the outer one asks the
      // store. A missing value would pass "<missing>" on as the GUID.
      if (e.how == "secret") got = secret(text(e.key, e.value));
      if (e.how == "folder") got = std::filesystem::is_directory(e.key) ? "made" : "<missing>";
      if (e.how == "key") got = keyExists(e.key) ? "there" : "<missing>";
      if (e.how == "secrets") got = std::to_string(secretNames().size());
      EXPECT_EQ(got, e.expected) << e.key << " " << e.value;
    }
  }
}

// The page flags decide what mbApply writes, not the answers: a root folder is given here, but its
// page is done, so neither the registry nor the store may change. The value set first gives the
// comparison some content.
TEST_F(WizardTest, ApplyingWithEveryPageDoneWritesNothing) {
  setDword(kServer, "DefaultConnectType", 6);
  const std::string before = exportAll();
  WizardData data;
  allPages(data, false);
  data.rootFolder = disk_.path();
  ASSERT_TRUE(data.mbApply());
  EXPECT_EQ(exportAll(), before);
  EXPECT_TRUE(secretNames().empty());
}

// The vault folders found in the root folder are listed under the root folder's own key
// (where the vault tree and the vault control read a folder's vaults), and a vault
// that is registered already keeps its path.
TEST_F(WizardTest, VaultsInTheRootFolderAreRegisteredWhereTheyAreRead) {
  const std::string root = disk_.path();
  // Alpha and Beta hold a database file named after their folder; Gamma holds a text file only and
  // must not be taken for a vault.
  for (const char* v : {"Alpha", "Beta", "Gamma"}) std::filesystem::create_directories(root + "/" + v);
  ASSERT_TRUE(plat::testing::writeWhole(root + "/Alpha/Alpha.keshdb", "[General]\nFileVersion=9.0\n"));
  ASSERT_TRUE(plat::testing::writeWhole(root + "/Beta/Beta.keshdb", "[General]\nFileVersion=9.0\n"));
  ASSERT_TRUE(plat::testing::writeWhole(root + "/Gamma/readme.txt", "no vault\n"));
  // Registered in capitals while the folder is named Beta, so the lookup has to ignore letter case
  // to find that the vault is there already.
  setText(std::string(kVaultsKey) + "\\BETA", "", "/elsewhere/Beta/Beta.keshdb");

  WizardData data;
  allPages(data, false);
  // With this page alone the vaults are still found and listed, so the search is part of the root
  // folder step.
  data.mvSetPageNeeded(WizardPage::RootFolder, true);
  data.rootFolder = root;
  ASSERT_TRUE(data.mbApply()) << data.mzFailure();
  // Beta is missing from this list: a vault that keeps its earlier path is not claimed for the new
  // folder. The list lies under the Archives key, which the same step made.
  EXPECT_EQ(list(std::string(kComputersKey) + "\\<local>\\Archives", "Vaults"), "Alpha (14 bytes)");
  EXPECT_EQ(text(std::string(kVaultsKey) + "\\Alpha", ""), root + "/Alpha/Alpha.keshdb");
  EXPECT_EQ(text(std::string(kVaultsKey) + "\\Beta", ""), "/elsewhere/Beta/Beta.keshdb");
  EXPECT_FALSE(keyExists(std::string(kVaultsKey) + "\\Gamma"));
  EXPECT_FALSE(keyExists(std::string(kComputersKey) + "\\<local>\\Velloran"));
  // The skipped vault is reported under the name of the folder that was found, not in the spelling
  // of its registered key.
  EXPECT_EQ(data.mvSkippedVaults(), std::vector<std::string>{"Beta"});
}

// A fault at any step leaves the registry and the secret store as they were, the old
// passwords included, and names the step.
TEST_F(WizardTest, AFailureAtAnyStepLeavesTheSettingsAsTheyWere) {
  // One round per page, with the fault at that page. The later the page, the more steps have
  // already written something that has to be undone.
  for (int i = 0; i < kWizardPageCount; ++i) {
    const auto page = static_cast<WizardPage>(i);
    SCOPED_TRACE(gzWizardPageName(page));
    root_.reset();
    plat::resetRegistryForTests();
    root_.emplace();
    std::error_code ec;
    // disk_ is shared by the rounds, so the folder is removed here; the last check of a round
    // would otherwise depend on the round before.
    std::filesystem::remove_all(disk_.path() + "/root", ec);
    // A server with settings of its own, an SQL login among them.
    setDword(kServer, "ServerPort", 3030);
    setText(kServer, "SQLUsername", "old");
    const std::string oldGuid = "0a0b0c0d-0000-4000-8000-000000000001";
    // Stored before the snapshots are taken: the old login has a real secret that a failed attempt
    // must leave alone, although the new answers would replace it.
    gvStorePrivateData(oldGuid, "old pw");
    setText(kServer, "SQLPWGuid", oldGuid);
    // A GUID with no secret behind it. Applying has to cope with that and put back the value as it
    // was, without a secret turning up for it.
    setText(kServer + "\\LdapUsers", "PWGuid", "0a0b0c0d-0000-4000-8000-000000000002");
    const std::string before = exportAll();
    const std::vector<std::string> secretsBefore = secretNames();

    WizardData data;
    allPages(data, true);
    // Inside the test's own folder and not there yet, so that a root folder made before the fault
    // can be seen to be gone again.
    data.rootFolder = data.realRootPath = data.createPath = disk_.path() + "/root";
    data.setSystem = true;
    data.adminPassword = "admin pw";
    data.canCreate = data.canAttach = {"1alice"};
    data.ldapPassword = "ldap pw";
    data.loginType = 2;  // the directory, so that its steps run too
    data.sqlUsername = "new";
    data.sqlPassword = "new pw";
    // Armed after the settings above are in place and before mbApply, which then has to fail at
    // this page.
    gvSetApplyFaultHook(page);
    EXPECT_FALSE(data.mbApply());
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(data.moFailedStep().has_value());
    EXPECT_EQ(*data.moFailedStep(), page);
    EXPECT_FALSE(data.mzFailure().empty());
    EXPECT_EQ(exportAll(), before);
    EXPECT_EQ(secretNames(), secretsBefore);
    // Equal names in the store do not prove equal contents, so the old password is read back as
    // well.
    EXPECT_EQ(secret(oldGuid), "old pw");
    EXPECT_FALSE(std::filesystem::exists(disk_.path() + "/root"));
  }
  // Without the fault the same answers apply, and the replaced SQL password goes.
  gvSetApplyFaultHook(std::nullopt);
  // Runs on the state the last round left, with the old SQL login still in place, so this also
  // shows that a failed attempt does not block a later one.
  WizardData data;
  allPages(data, true);
  data.rootFolder = disk_.path() + "/root";
  data.sqlUsername = "new";
  data.sqlPassword = "new pw";
  ASSERT_TRUE(data.mbApply()) << data.mzFailure();
  EXPECT_EQ(secret(text(kServer, "SQLPWGuid")), "new pw");
  // The new password got a GUID of its own, and the secret under the old GUID is deleted once the
  // change has gone through.
  EXPECT_EQ(secret("0a0b0c0d-0000-4000-8000-000000000001"), "<no secret>");
}

// SaveSettings names the failed step to the administrator and removes the hand-off tree.
TEST_F(WizardTest, SaveSettingsNamesTheFailedStep) {
  // SilentInstall keeps the answers in the hand-off tree, and SaveSettings below applies them.
  // Without this call SaveSettings would fail for another reason, as the next test shows.
  ASSERT_EQ(SilentInstall(disk_.path().c_str(), "pw", "", ""), kSetupSuccess);
  const std::string before = exportAll();
  gui::testing::ScriptedPrompter prompter{gui::Answer::Ok};
  gvSetSetupPrompter(&prompter);
  // The root folder and admin password pages come before this one, so the fault hits after steps
  // that have something to undo: VelloranUsers must be gone again at the end.
  gvSetApplyFaultHook(WizardPage::CVAccess);
  EXPECT_EQ(SaveSettings(), kSetupFailed);
  // Exactly one message, and an ASSERT because asked[0] is read next.
  ASSERT_EQ(prompter.asked.size(), 1u);
  const QString shown = prompter.asked[0].text;
  EXPECT_TRUE(shown.startsWith("Could not save configuration data to the registry.\nThe installation will be aborted."))
      << shown.toStdString();
  EXPECT_TRUE(shown.contains("CVAccess")) << shown.toStdString();
  // The password given to SilentInstall above must not appear in a message that is shown on
  // screen.
  EXPECT_FALSE(shown.contains("pw")) << shown.toStdString();
  EXPECT_FALSE(keyExists(kInstall));
  EXPECT_FALSE(keyExists(kServer + "\\VelloranUsers"));
  // The kept answers had put their password into the store too; it has to go together with the
  // hand-off tree.
  EXPECT_TRUE(secretNames().empty());
}

TEST_F(WizardTest, SaveSettingsWithoutKeptAnswersWritesNothing) {
  gui::testing::ScriptedPrompter prompter{gui::Answer::Ok};
  gvSetSetupPrompter(&prompter);
  // With nothing to apply the call fails with a message instead of falling back on defaults, and
  // does not even make the server key.
  EXPECT_EQ(SaveSettings(), kSetupFailed);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_TRUE(prompter.asked[0].text.contains("no answers are kept")) << prompter.asked[0].text.toStdString();
  EXPECT_FALSE(keyExists(kServer));
  EXPECT_TRUE(secretNames().empty());
}

TEST_F(WizardTest, AnEmptyAdminPasswordIsKeptAsAConfirmedBlankOne) {
  // The empty text is a given answer, not a missing one: BlankPwd records that it was confirmed,
  // and the GUID leads to a secret that is stored and empty. The helper would give "<no secret>"
  // if none had been stored.
  ASSERT_EQ(SilentInstall(disk_.path().c_str(), "", nullptr, nullptr), kSetupSuccess);
  EXPECT_EQ(dword(kInstall + "\\Admin", "BlankPwd"), "1");
  EXPECT_EQ(secret(text(kInstall + "\\Admin", "PWGuid")), "");
  ASSERT_EQ(SaveSettings(), kSetupSuccess);
  // Still a stored blank password after applying, now under the live settings.
  EXPECT_EQ(secret(text(kServer + "\\VelloranUsers", "Admin")), "");
}

// A cancelled first installation leaves the server key with its empty Vaults key, and
// no password of the answers behind; what else a server key holds stays.
TEST_F(WizardTest, CancellingLeavesOnlyAnEmptyVaultsKey) {
  {
    // Loading makes the Vaults key and saving makes the hand-off tree with a secret in the store,
    // so both kinds of leftovers are there for CleanupReg to deal with.
    WizardData data;
    data.mvLoad();
    data.adminPassword = "admin pw";
    ASSERT_TRUE(data.mbSaveInstallSettings());
  }
  CleanupReg();
  // The whole export is compared, so a single value left anywhere in the tree fails the test: the
  // expected text consists of keys alone.
  EXPECT_EQ(exportAll(),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\Software]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmont]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications\\Halvane Tavrell]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults]\n\n");
  EXPECT_TRUE(secretNames().empty());

  // From here on the server key holds content of its own, and cleaning up may take away the
  // hand-off tree only.
  setDword(kServer, "ServerPort", 3030);
  {
    WizardData data;
    data.mvLoad();
    ASSERT_TRUE(data.mbSaveInstallSettings());
  }
  CleanupReg();
  EXPECT_EQ(dword(kServer, "ServerPort"), "3030");
  EXPECT_FALSE(keyExists(kInstall));
  // A value whose name is too long for some readers still counts as content.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, kServer), ERROR_SUCCESS);
  // This value is the server key's only content besides the hand-off tree. If it were overlooked,
  // the key would be taken for empty and deleted with the value.
  setDword(kServer, std::string(310, 'n'), 1);
  makeKey(kInstall + "\\Admin");
  CleanupReg();
  EXPECT_EQ(dword(kServer, std::string(310, 'n')), "1");
  // InstallSettings as the only content of the server key: the key goes with it.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, kServer), ERROR_SUCCESS);
  // Unlike in the first part there is no Vaults key here, since nothing was loaded, and so nothing
  // is left to keep the server key. The removal stops there: the product key stays.
  makeKey(kInstall + "\\Admin");
  CleanupReg();
  EXPECT_FALSE(keyExists(kServer));
  EXPECT_TRUE(keyExists(kProductKey));
}

// Two lists hold the same accounts when kind and name agree, letter case aside, in any
// order and with duplicates counting once; "<this computer>\name" is "name". Near
// copies that differ in one thing are other accounts.
TEST(KeptSettings, SameAccountEntriesAcrossSpellings) {
  // The entries with a computer name are built from this machine's real name, since only that name
  // may be dropped: "2<host>\sudo" equals "2sudo", while the same entry with OTHERHOST does not.
  const std::string host = ComputerName::gzGetName();
  struct Case {
    std::vector<std::string> a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {{"1root"}, {"1root"}, true},
      {{"1root"}, {"1ROOT"}, true},
      {{"1root", "1cvadmin"}, {"1cvadmin", "1root", "1root"}, true},
      {{"2" + host + "\\sudo"}, {"2sudo"}, true},
      {{"1" + host + "\\alice"}, {"1alice"}, true},
      {{}, {}, true},
      {{"1root"}, {"1cvadmin"}, false},
      {{"1root"}, {"1root", "1cvadmin"}, false},
      {{"1sudo"}, {"2sudo"}, false},              // a user is not a group
      {{"2OTHERHOST\\sudo"}, {"2sudo"}, false},   // another computer's group
      {{"3DOMAIN\\admins"}, {"2admins"}, false},  // a domain's group is not a local one
      {{"1root"}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gbSameAccountEntries(c.a, c.b), c.same)
        << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    // The same pair the other way round: the result must not depend on which list comes first,
    // above all where one list is part of the other.
    EXPECT_EQ(gbSameAccountEntries(c.b, c.a), c.same);
  }
}

// What gvSettingsKept reports on a server with settings: nothing on a new one; a list,
// root folder or SQL login given other than stored differs; a password where one is
// stored is kept without a comparison; the same values are no report.
TEST_F(WizardTest, GivenAnswersForStoredSettingsAreReportedAsKept) {
  GivenAnswers given;
  // The slash at the end is on purpose. The folder is stored without it and must still count as
  // the same one, so no root folder report is expected below.
  given.rootFolder = "/srv/archives/";
  // A flag and not a text: it says that a password was given, so there is nothing to compare with
  // the stored one.
  given.adminPassword = true;
  given.sqlUser = "vaults";
  given.canCreate = {"1root"};
  given.canAttach = {"1root", "2sudo"};
  EXPECT_TRUE(gvSettingsKept(given).empty());  // a new server keeps nothing

  WizardData data;
  data.mvLoad();
  data.rootFolder = data.createPath = data.realRootPath = "/srv/archives";
  data.setSystem = false;
  data.adminPassword = "pw";
  data.sqlUsername = "vaults";
  data.sqlPassword = "sql pw";
  data.canCreate = given.canCreate;
  data.canAttach = given.canAttach;
  allPages(data, false);
  // Only the pages behind the given answers are applied; the others stay closed, so their settings
  // are not written.
  for (WizardPage page : {WizardPage::RootFolder, WizardPage::AdminPwd, WizardPage::CVAccess, WizardPage::SqlUser})
    data.mvSetPageNeeded(page, true);
  ASSERT_TRUE(data.mbApply()) << data.mzFailure();

  // The same values: only the two passwords, each a note.
  std::vector<KeptSetting> kept = gvSettingsKept(given);
  // The admin password comes first, then the SQL password, which is reported because a SQL login
  // was given and a password is stored for it.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].answer, kAnswerAdminPassword);
  EXPECT_FALSE(kept[0].differs);
  EXPECT_EQ(kept[1].answer, kAnswerSqlPassword);
  EXPECT_FALSE(kept[1].differs);
  // Both stored passwords, "pw" and "sql pw", contain "pw", so one search covers them.
  for (const KeptSetting& k : kept) EXPECT_EQ(k.holds.find("pw"), std::string::npos) << k.holds;

  // Each near copy differs in one setting.
  struct Case {
    const char* what;
    std::function<void(GivenAnswers&)> change;
    SetupAnswer answer;
    std::string holds;
  };
  // The last column is what the server holds, not what was given, in a readable form: the kind
  // digit is dropped for a user and becomes "group:" for a local group, so {"1root", "2sudo"} is
  // shown as "root, group:sudo".
  const std::vector<Case> cases = {
      {"another root folder", [](GivenAnswers& g) { g.rootFolder = "/srv/other"; }, kAnswerRootFolder, "/srv/archives"},
      {"another creator", [](GivenAnswers& g) { g.canCreate = {"1cvadmin"}; }, kAnswerCanCreate, "root"},
      {"one attacher less", [](GivenAnswers& g) { g.canAttach = {"1root"}; }, kAnswerCanAttach, "root, group:sudo"},
      {"another SQL login", [](GivenAnswers& g) { g.sqlUser = "other"; }, kAnswerSqlLogin, "vaults"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that the changes do not add up.
    GivenAnswers near = given;
    near.adminPassword = false;
    c.change(near);
    kept = gvSettingsKept(near);
    std::vector<KeptSetting> differing;
    // Notes about stored passwords may still be in the result; they do not differ and are filtered
    // out, which leaves the one setting the case changed.
    for (const KeptSetting& k : kept)
      if (k.differs) differing.push_back(k);
    ASSERT_EQ(differing.size(), 1u);
    EXPECT_EQ(differing[0].answer, c.answer);
    EXPECT_EQ(differing[0].holds, c.holds);
    // A setting that differs must also come with a text in change; its wording is left open here.
    EXPECT_FALSE(differing[0].change.empty());
  }
}
