// The accounts a vault allows, over both account sources at once: accounts and groups
// of this computer from nss_wrapper's files (written here; the case runs itself again
// in a child that sees them) and users and nested groups of a throwaway slapd
// (platform/testing/TestDirectory.h: the standard data set and the group set).
// Expected values come from those two data sets as written.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ComputerName.h"
#include "RegistryKeys.h"
#include "TestCatalog.h"
#include "dirsync/AllowedAccounts.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/testing/Network.h"
#include "platform/testing/NssWrapper.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"

namespace {

using plat::testing::TestDirectory;

const std::string kBase = TestDirectory::baseDn();
const std::string kServiceDn = "cn=svc-corvane,ou=Service," + kBase;

// The vaults: one with lists, one whose lists are empty, one whose lists cannot be read
// (no WinUsers key of its own nor of the server).
constexpr const char* kListed = "Listed";
constexpr const char* kEmpty = "Empty";
constexpr const char* kUnreadable = "Unreadable";

std::string vaultKey(const char* vault) { return std::string(kVaultsKey) + "\\" + vault; }

void setList(const std::string& key, const char* value, const std::vector<std::string>& entries) {
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, value, REG_MULTI_SZ, plat::toMultiString(entries)),
            ERROR_SUCCESS);
}

// In the test program as started: runs the case again in a child under nss_wrapper and
// answers true (the case is over there); false in the child, which then has:
//   carol  70001, primary group designers        dave  70002, primary group viewers
//   erin   70003, primary group viewers          frank 70004, primary group frank,
//                                                      supplementary drafters
bool ranInChild() {
  if (plat::testing::underNssWrapper()) {
    ::unsetenv("LD_PRELOAD");  // the programs this half starts (slapd, ldapadd) go without it
    return false;
  }
  plat::testing::TempDir dir;
  plat::testing::NssWrapperFiles nss;
  EXPECT_TRUE(plat::testing::writeNssWrapperFiles(
      dir.path(), {{"carol", 70001, 70100}, {"dave", 70002, 70200}, {"erin", 70003, 70200}, {"frank", 70004, 70300}},
      {{"designers", 70100, {}}, {"viewers", 70200, {}}, {"frank", 70300, {}}, {"drafters", 70400, {"frank"}}}, nss));
  std::string output;
  EXPECT_EQ(plat::testing::rerunCurrentTest(nss.environment, output), 0) << output;
  return true;
}

// The child's directory and settings: the catalog, CheckWinUserAccEnabledStatus, and the
// three vaults.
class AllowedAccountsRig {
 public:
  bool start(bool enabledOnly, std::string& failure) {
    std::string out;
    if (!directory_.start()) {
      failure = "the directory did not start: " + directory_.log();
      return false;
    }
    if (!directory_.populateStandard(&out) || !directory_.populateGroupSet(&out)) {
      failure = "the data sets did not load: " + out;
      return false;
    }
    if (!gbConfigureTestCatalog(directory_.uri(), kServiceDn, "svc-pw-10", {"CORVANE=" + kBase}) ||
        plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\" + kGlobalCatalogKey, "TimeoutSeconds",
                          60) != ERROR_SUCCESS ||
        plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "CheckWinUserAccEnabledStatus", enabledOnly ? 1 : 0) !=
            ERROR_SUCCESS) {
      failure = "the settings were not written";
      return false;
    }
    for (const char* vault : {kListed, kEmpty, kUnreadable})
      if (plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey(vault), "UseDefaultUsers", 0) != ERROR_SUCCESS) {
        failure = "the vault keys were not written";
        return false;
      }
    const std::string listed = vaultKey(kListed) + "\\WinUsers";
    setList(listed, "UsersList", {"carol", "CORVANE\\asmith", "CORVANE\\cwhite"});
    setList(listed, "LocalGroupsList", {"viewers"});
    setList(listed, "GroupsList", {"CORVANE\\all engineering", "CORVANE\\staff users"});
    const std::string empty = vaultKey(kEmpty) + "\\WinUsers";
    for (const char* value : {"UsersList", "LocalGroupsList", "GroupsList"}) setList(empty, value, {});
    return true;
  }

 private:
  plat::testing::TempStateRoot state_;
  TestDirectory directory_;
};

const char* verdictName(AccountVerdict v) {
  switch (v) {
    case AccountVerdict::Allowed:
      return "Allowed";
    case AccountVerdict::NotAllowed:
      return "NotAllowed";
    case AccountVerdict::Unknown:
      break;
  }
  return "Unknown";
}

// Who the lists allow, with and without CheckWinUserAccEnabledStatus (read once per
// process, so each setting is a case of its own), and what a catalog that cannot be
// reached leaves open.
void checkVerdicts(bool enabledOnly) {
  AllowedAccountsRig rig;
  std::string failure;
  ASSERT_TRUE(rig.start(enabledOnly, failure)) << failure;
  using V = AccountVerdict;
  const struct {
    const char* user;
    const char* vault;
    V plain, enabled;  // the verdict without and with CheckWinUserAccEnabledStatus
  } cases[] = {
      {"carol", kListed, V::Allowed, V::NotAllowed},  // listed; the catalog does not know it
      {"dave", kListed, V::Allowed, V::NotAllowed},   // its primary group is a listed local group
      {"erin", kListed, V::Allowed, V::NotAllowed},
      {"frank", kListed, V::NotAllowed, V::NotAllowed},         // its groups are not listed
      {"OTHER\\carol", kListed, V::NotAllowed, V::NotAllowed},  // an account of another domain
      {"asmith", kListed, V::Allowed, V::Allowed},              // listed as CORVANE\asmith
      {"asmith@corvane.test", kListed, V::Allowed, V::Allowed},
      {"cwhite", kListed, V::Allowed, V::NotAllowed},          // listed, disabled
      {"jdoe@corvane.test", kListed, V::Allowed, V::Allowed},  // all engineering > engineers
      {"dlee", kListed, V::Allowed, V::Allowed},
      {"ezola", kListed, V::Allowed, V::Allowed},         // through the cycle of Cycle A and B
      {"ddisabled", kListed, V::Allowed, V::NotAllowed},  // a disabled member
      {"mgarcia", kListed, V::Allowed, V::Allowed},       // staff users
      {"nobody-here", kListed, V::NotAllowed, V::NotAllowed},
      {"carol", kEmpty, V::NotAllowed, V::NotAllowed},  // empty lists allow nobody
      {"asmith", kEmpty, V::NotAllowed, V::NotAllowed},
      {"carol", kUnreadable, V::Unknown, V::Unknown},  // lists that cannot be read: no answer
      {"asmith", kUnreadable, V::Unknown, V::Unknown},
      {"nobody-here", "bad\\name", V::Unknown, V::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(verdictName(gbCheckUserExistsOnCorvane(c.user, c.vault)),
                 verdictName(enabledOnly ? c.enabled : c.plain))
        << c.user << " on " << c.vault;

  // The catalog at a port where nothing listens: the accounts of this computer still
  // have their answer when enabled ones are not required; a directory user has none.
  ASSERT_TRUE(gbConfigureTestCatalog("ldap://127.0.0.1:" + std::to_string(plat::testing::freePort()), kServiceDn,
                                     "svc-pw-10", {"CORVANE=" + kBase}));
  const struct {
    const char* user;
    V plain, enabled;
  } unreachable[] = {
      {"carol", V::Allowed, V::Unknown},
      {"frank", V::Unknown, V::Unknown},
      {"asmith", V::Unknown, V::Unknown},
  };
  for (const auto& c : unreachable)
    EXPECT_STREQ(verdictName(gbCheckUserExistsOnCorvane(c.user, kListed)),
                 verdictName(enabledOnly ? c.enabled : c.plain))
        << c.user << " with the catalog unreachable";
}

TEST(AllowedAccounts, VerdictsOfTheListsWithEveryAccount) {
  if (ranInChild()) return;
  checkVerdicts(false);
}

TEST(AllowedAccounts, VerdictsOfTheListsWithEnabledAccountsOnly) {
  if (ranInChild()) return;
  checkVerdicts(true);
}

// One account against another: the user itself, a group of this computer it belongs to
// (the primary group too), a directory group it belongs to through nested groups.
TEST(AllowedAccounts, UserInAccount) {
  if (ranInChild()) return;
  AllowedAccountsRig rig;
  std::string failure;
  ASSERT_TRUE(rig.start(false, failure)) << failure;
  const struct {
    const char* user;
    const char* account;
    bool in;
  } cases[] = {
      {"carol", "carol", true},
      {"dave", "viewers", true},  // its primary group
      {"frank", "drafters", true},
      {"carol", "viewers", false},
      {"carol", "no-such-group", false},
      {"carol", "OTHER\\carol", false},
      {"asmith", "CORVANE\\asmith", true},
      {"jdoe@corvane.test", "CORVANE\\all engineering", true},
      {"ezola", "CORVANE\\all engineering", true},
      {"mgarcia", "CORVANE\\engineers", false},
      {"asmith", "CORVANE\\no such group", false},
      {"", "carol", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gbIsUserInAccount(c.user, c.account), c.in) << c.user << " in " << c.account;
}

// The allowed user names: as written with the users-only flag; without it without
// their domains and with the members of the directory groups, a user of two groups
// twice and a disabled one not at all.
TEST(AllowedAccounts, AllowedUserNames) {
  if (ranInChild()) return;
  AllowedAccountsRig rig;
  std::string failure;
  ASSERT_TRUE(rig.start(false, failure)) << failure;
  const std::string computer = ComputerName::gzGetName();
  auto count = [](const std::deque<std::string>& list, const std::string& name) {
    return std::count(list.begin(), list.end(), name);
  };

  std::deque<std::string> users;
  std::map<std::string, std::string> members;
  ASSERT_TRUE(gbGetCorvaneUsers(users, kListed, members, true));
  std::vector<std::string> got(users.begin(), users.end());
  std::vector<std::string> expected = {"CORVANE\\asmith", "CORVANE\\cwhite", "carol", computer + "\\dave",
                                       computer + "\\erin"};
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(members, (std::map<std::string, std::string>{{"asmith", "CORVANE\\asmith"},
                                                         {"carol", "carol"},
                                                         {"cwhite", "CORVANE\\cwhite"},
                                                         {"dave", computer + "\\dave"},
                                                         {"erin", computer + "\\erin"}}));

  users = {"carol"};  // already there: not added again
  members.clear();
  ASSERT_TRUE(gbGetCorvaneUsers(users, kListed, members, false));
  for (const char* once : {"carol", "cwhite", "dave", "erin", "dlee", "ezola", "nnoname", "mgarcia"})
    EXPECT_EQ(count(users, once), 1) << once;
  EXPECT_EQ(count(users, "bjones"), 2);  // all engineering (through Cycle A) and staff users
  EXPECT_EQ(count(users, "asmith"), 2);  // listed, and a member of engineers
  EXPECT_EQ(count(users, "jdoe"), 2);    // John through engineers, Jane in staff users
  EXPECT_EQ(count(users, "ddisabled"), 0);
  EXPECT_EQ(count(users, "CORVANE\\asmith"), 0);
  EXPECT_EQ(members.size(), 5u);

  // Lists that cannot be read add nothing and say so.
  users.clear();
  members.clear();
  EXPECT_FALSE(gbGetCorvaneUsers(users, kUnreadable, members, false));
  EXPECT_TRUE(users.empty());
  EXPECT_TRUE(members.empty());
  EXPECT_TRUE(gbGetCorvaneUsers(users, kEmpty, members, false));
  EXPECT_TRUE(users.empty());
}

}  // namespace
