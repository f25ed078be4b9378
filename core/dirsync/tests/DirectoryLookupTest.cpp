// The look-ups, the group expansion and the directory search against a throwaway slapd
// shaped like a small Active Directory (platform/testing/TestDirectory.h: the standard
// data set, the group set, and here a group of 250 members and a group that names a
// user directly and through two nested groups). Expected values come from the data set
// as ldapsearch reads it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RangedValues.h"
#include "RegistryKeys.h"
#include "TestCatalog.h"
#include "dirsync/AllowedAccounts.h"
#include "dirsync/DirectoryLookup.h"
#include "dirsync/DirectoryRecord.h"
#include "dirsync/DirectorySearch.h"
#include "dirsync/GroupExpansion.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"

namespace {

using plat::testing::TestDirectory;

const std::string kBase = TestDirectory::baseDn();
const std::string kServiceDn = "cn=svc-corvane,ou=Service," + kBase;
const std::string kBulk = "ou=Bulk," + kBase;
constexpr int kBulkMembers = 250;
constexpr HRESULT kNameNotResolved = static_cast<HRESULT>(0x80072115u);

std::string bulkUser(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "bulk%03d", i);
  return name;
}

// The account names of a list of 3 or 28 texts per user.
std::vector<std::string> accounts(const std::vector<std::string>& texts, size_t per) {
  std::vector<std::string> names;
  for (size_t i = 0; i + per <= texts.size(); i += per) names.push_back(texts[i]);
  return names;
}

class DirectoryLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new TestDirectory;
    std::string out;
    if (!directory_->start()) {
      failure_ = "the directory did not start: " + directory_->log();
      return;
    }
    if (!directory_->populateStandard(&out) || !directory_->populateGroupSet(&out)) {
      failure_ = "the data sets did not load: " + out;
      return;
    }
    std::string ldif = "dn: " + kBulk + "\nobjectClass: organizationalUnit\nou: Bulk\n\n";
    for (int i = 0; i < kBulkMembers; ++i)
      ldif += "dn: cn=" + bulkUser(i) + "," + kBulk +
              "\nobjectClass: inetOrgPerson\nobjectClass: user\ncn: " + bulkUser(i) + "\nsn: " + bulkUser(i) +
              "\nsAMAccountName: " + bulkUser(i) + "\nobjectCategory: person\nuserAccountControl: 512\n\n";
    ldif += "dn: cn=Bulk," + kBulk +
            "\nobjectClass: groupOfNames\nobjectClass: group\ncn: Bulk\n"
            "sAMAccountName: bulk\nobjectCategory: group\n";
    for (int i = 0; i < kBulkMembers; ++i) ldif += "member: cn=" + bulkUser(i) + "," + kBulk + "\n";
    ldif += "\ndn: cn=Overlap," + kBulk +
            "\nobjectClass: groupOfNames\nobjectClass: group\ncn: Overlap\n"
            "sAMAccountName: overlap\nobjectCategory: group\nmember: cn=John Doe,ou=People," +
            kBase + "\nmember: cn=Engineers,ou=Groups," + kBase + "\nmember: cn=All Engineering,ou=Extra," + kBase +
            "\n";
    if (!directory_->addLdif(ldif, &out)) failure_ = "the test's entries did not load: " + out;
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_TRUE(gbConfigureTestCatalog(directory_->uri(), kServiceDn, "svc-pw-10", {"CORVANE=" + kBase}));
    // These cases open many connections; on a busy machine five seconds are too few.
    ASSERT_EQ(
        plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\" + kGlobalCatalogKey, "TimeoutSeconds", 60),
        ERROR_SUCCESS);
  }
  // One attribute's values as ldapsearch reads them (as the administrator).
  static std::vector<std::string> ldapValues(const std::string& filter, const std::string& attribute) {
    std::string out;
    directory_->search("-D " + plat::testing::shellQuoted(TestDirectory::adminDn()) + " -w " +
                           plat::testing::shellQuoted(directory_->adminPassword()) + " -b " +
                           plat::testing::shellQuoted(kBase) + " " + plat::testing::shellQuoted(filter) + " " +
                           attribute,
                       &out);
    std::vector<std::string> values;
    size_t at = 0;
    const std::string prefix = attribute + ": ";
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
      at = end + 1;
    }
    return values;
  }

  plat::testing::TempStateRoot state_;  // the catalog's settings are this case's own
  static TestDirectory* directory_;
  static std::string failure_;
};

TestDirectory* DirectoryLookup::directory_ = nullptr;
std::string DirectoryLookup::failure_;

TEST_F(DirectoryLookup, NamesOfUsersAndGroups) {
  const struct {
    const char* name;
    DirectoryObjectKind kind;
    bool found;
    HRESULT result = S_OK;
  } cases[] = {
      {"jdoe@corvane.test", DirectoryObjectKind::User, true},               // by user principal name
      {"asmith", DirectoryObjectKind::User, true},                          // by account name
      {"CORVANE\\asmith", DirectoryObjectKind::User, true},                 // by the name part, in that domain
      {"OTHER\\asmith", DirectoryObjectKind::User, false},                  // a domain the map does not know
      {"jdoe", DirectoryObjectKind::User, false, kDirectoryNameNotUnique},  // two users: not "gone"
      {"a*", DirectoryObjectKind::User, false},                             // "*" is no wildcard
      {"star*name", DirectoryObjectKind::User, true},                       // ... but itself
      {"asmith)(sAMAccountName=*", DirectoryObjectKind::User, false},
      {"cwhite", DirectoryObjectKind::User, true},      // disabled, but there
      {"Engineers", DirectoryObjectKind::Group, true},  // by common name
      {"CORVANE\\staff users", DirectoryObjectKind::Group, true},
      {"R/D", DirectoryObjectKind::Group, true},
      {"Engineers", DirectoryObjectKind::User, false},
      {"asmith", DirectoryObjectKind::Group, false},
      {"nobody-here", DirectoryObjectKind::Group, false},
  };
  for (const auto& c : cases) {
    bool found = !c.found;
    EXPECT_EQ(ghLookupDirectoryObjects(c.name, c.kind, found), c.result) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST_F(DirectoryLookup, RecordOfAUserAndItsMapping) {
  ADUserInfo info;
  bool found = false;
  ASSERT_EQ(ghLookupDirectoryObjects("jdoe@corvane.test", DirectoryObjectKind::User, found, &info, true), S_OK);
  ASSERT_TRUE(found);
  const std::string john = "(sAMAccountName=jdoe)(givenName=John)";
  EXPECT_EQ(info[ADUserInfo::AccountName], "jdoe");
  EXPECT_EQ(info[ADUserInfo::DisplayName], ldapValues("(&" + john + ")", "displayName").at(0));
  EXPECT_EQ(info[ADUserInfo::Mail], ldapValues("(&" + john + ")", "mail").at(0));
  EXPECT_EQ(info[ADUserInfo::Telephone], ldapValues("(&" + john + ")", "telephoneNumber").at(0));
  EXPECT_EQ(info[ADUserInfo::UserPrincipalName], "jdoe@corvane.test");
  EXPECT_EQ(info[ADUserInfo::Domain], "CORVANE");
  // SMTP:<mail> is the mail itself; the other proxy address is the second address.
  EXPECT_EQ(info[ADUserInfo::ProxyAddresses], "jdoe@corvane.test");
  EXPECT_EQ(info[ADUserInfo::ProxyAddresses1], "");
  EXPECT_EQ(info[ADUserInfo::Userdata], "");

  const std::string mapping = "mail,telephoneNumber;sn,displayName;Userdata,employeeID;";
  ASSERT_EQ(ghLookupDirectoryObjects("jdoe@corvane.test", DirectoryObjectKind::User, found, &info, true, &mapping),
            S_OK);
  EXPECT_EQ(info[ADUserInfo::Mail], "+1 555 0101");
  EXPECT_EQ(info[ADUserInfo::Surname], info[ADUserInfo::DisplayName]);
  EXPECT_EQ(info[ADUserInfo::Userdata], "1001");
}

// A catalog that answers with part of a user's attributes (as a global catalog holds
// only its partial attribute set; a hook takes the rest out of its answer): the record
// is completed from the user's own entry, read by the distinguished name the catalog
// gave (a name with parentheses and an asterisk included), and ends as the whole answer
// made it; the given name is compared with ldapsearch's.
TEST_F(DirectoryLookup, PartialCatalogAnswersAreCompletedFromTheUsersEntry) {
  const std::string mapping = "Userdata,employeeID;";
  const struct {
    const char* name;
    const char* filter;  // the user for ldapsearch
  } users[] = {
      {"jdoe@corvane.test", "(&(sAMAccountName=jdoe)(givenName=John))"},
      {"asmith", "(sAMAccountName=asmith)"},
      {"star*name", "(sAMAccountName=star\\2aname)"},
  };
  const std::vector<std::string> leftOut = {"givenName", "telephoneNumber", "proxyAddresses", "employeeID"};
  for (const auto& u : users) {
    ADUserInfo whole, completed;
    bool found = false;
    gvSetCatalogAnswerHook({});
    ASSERT_EQ(ghLookupDirectoryObjects(u.name, DirectoryObjectKind::User, found, &whole, true, &mapping), S_OK);
    ASSERT_TRUE(found) << u.name;
    size_t removed = 0;
    gvSetCatalogAnswerHook([&](DirectoryEntry& entry) {
      auto& attributes = entry.attributes;
      const size_t before = attributes.size();
      attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                      [&](const auto& a) {
                                        return std::any_of(leftOut.begin(), leftOut.end(), [&](const std::string& n) {
                                          return plat::iequals(n, a.first);
                                        });
                                      }),
                       attributes.end());
      removed += before - attributes.size();
    });
    ASSERT_EQ(ghLookupDirectoryObjects(u.name, DirectoryObjectKind::User, found, &completed, true, &mapping), S_OK);
    gvSetCatalogAnswerHook({});
    ASSERT_TRUE(found) << u.name;
    EXPECT_GE(removed, 2u) << u.name;  // the given name and the proxy addresses at least
    EXPECT_EQ(completed.fields, whole.fields) << u.name;
    EXPECT_EQ(completed[ADUserInfo::FirstName], ldapValues(u.filter, "givenName").at(0)) << u.name;
    EXPECT_EQ(completed[ADUserInfo::Userdata], ldapValues(u.filter, "employeeID").at(0)) << u.name;
  }
  EXPECT_EQ(ldapValues(users[0].filter, "telephoneNumber").at(0), "+1 555 0101");
}

TEST_F(DirectoryLookup, EnabledAccountsAndMemberships) {
  const struct {
    const char* name;
    bool enabled;
  } accounts[] = {{"asmith", true}, {"cwhite", false}, {"ddisabled@corvane.test", false}, {"nobody-here", false}};
  for (const auto& a : accounts) {
    bool enabled = !a.enabled;
    EXPECT_EQ(ghIsAccountEnabled(a.name, enabled), S_OK) << a.name;
    EXPECT_EQ(enabled, a.enabled) << a.name;
  }
  const struct {
    const char* user;
    const char* group;
    bool member;
  } memberships[] = {
      {"asmith", "Engineers", true},       {"jdoe@corvane.test", "All Engineering", true},  // nested
      {"bjones", "All Engineering", true},                                                  // through Cycle A
      {"ezola", "Cycle A", true},     // through Cycle B, which contains Cycle A
      {"mgarcia", "Cycle A", false},  // the cycle ends
      {"mgarcia", "CORVANE\\r/d", true},   {"asmith", "Staff Users", false},
      {"nobody-here", "Engineers", false},
  };
  for (const auto& m : memberships) {
    bool member = !m.member;
    EXPECT_EQ(ghIsUserInDirectoryGroup(m.user, m.group, member), S_OK) << m.user << " in " << m.group;
    EXPECT_EQ(member, m.member) << m.user << " in " << m.group;
  }
}

TEST_F(DirectoryLookup, NestedGroupsListEachUserOnceAndSkipDisabledOnes) {
  const struct {
    const char* group;
    std::vector<std::string> accounts;
  } cases[] = {
      {"All Engineering", {"jdoe", "asmith", "dlee", "nnoname", "ezola", "bjones"}},
      {"Overlap", {"jdoe", "asmith", "dlee", "nnoname", "ezola", "bjones"}},
      {"CORVANE\\cycle b", {"bjones", "ezola"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    EXPECT_EQ(ghExpandDirectoryGroup(c.group, texts, {}), S_OK) << c.group;
    EXPECT_EQ(texts.size(), c.accounts.size() * 3) << c.group;
    EXPECT_EQ(accounts(texts, 3), c.accounts) << c.group;
  }
  // The three texts: account, full name (the account without one), mail.
  std::vector<std::string> texts;
  ASSERT_EQ(ghExpandDirectoryGroup("All Engineering", texts, {}), S_OK);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
            (std::vector<std::string>{"jdoe", "John Doe", "john.doe@corvane.test"}));
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 9, texts.begin() + 12),
            (std::vector<std::string>{"nnoname", "nnoname", ""}));
  texts.clear();
  EXPECT_EQ(ghExpandDirectoryGroup("no-such-group-anywhere", texts, {}), kNameNotResolved);
  EXPECT_EQ(ghExpandDirectoryGroup("", texts, {}), kNameNotResolved);
  EXPECT_TRUE(texts.empty());
}

TEST_F(DirectoryLookup, FullDetailsAreTwentyEightTextsAndACallbackMayStop) {
  std::vector<std::string> texts;
  GroupExpansionOptions how;
  how.fullDetails = true;
  std::vector<ADUserInfo> seen;
  how.callback = [&](std::vector<ADUserInfo>& records) {
    seen.insert(seen.end(), records.begin(), records.end());
    return seen.size() == 2 ? E_KESH_CANCELLED_BY_USER : S_OK;
  };
  EXPECT_EQ(ghExpandDirectoryGroup("Engineers", texts, how), E_KESH_CANCELLED_BY_USER);
  ASSERT_EQ(texts.size(), 56u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(texts[0], "jdoe");
  EXPECT_EQ(texts[20], "SMTP:john.doe@corvane.test;smtp:jdoe@corvane.test;");
  EXPECT_EQ(texts[21], "@");
  EXPECT_EQ(texts[26], "jdoe@corvane.test");
  EXPECT_EQ(texts[27], "CORVANE");
  EXPECT_EQ(texts[28], "asmith");
  EXPECT_EQ(seen[0][ADUserInfo::ProxyAddresses], "jdoe@corvane.test");
  EXPECT_EQ(seen[1][ADUserInfo::AccountName], "asmith");
  EXPECT_EQ(seen[1][ADUserInfo::Surname], ldapValues("(sAMAccountName=asmith)", "sn").at(0));
}

TEST_F(DirectoryLookup, AGroupOfTwoHundredFiftyIsReadInTwoBatches) {
  std::vector<size_t> batches;
  GroupExpansionOptions how;
  how.batchObserver = [&](size_t n) { batches.push_back(n); };
  std::vector<std::string> texts;
  ASSERT_EQ(ghExpandDirectoryGroup("CORVANE\\bulk", texts, how), S_OK);
  EXPECT_EQ(batches, (std::vector<size_t>{kMemberBatch, kBulkMembers - kMemberBatch}));
  std::vector<std::string> expected = ldapValues("(cn=Bulk)", "member");
  ASSERT_EQ(expected.size(), static_cast<size_t>(kBulkMembers));
  for (std::string& m : expected) m = m.substr(3, m.find(',') - 3);
  EXPECT_EQ(accounts(texts, 3), expected);

  // slapd hands out no ranges: the option is ignored and the list read as it is, and
  // a bound on the values keeps the first ones.
  std::unique_ptr<GlobalCatalog> catalog;
  ASSERT_EQ(ghGetGlobalCatalog(catalog), S_OK);
  std::vector<std::string> values;
  int requests = 0;
  EXPECT_EQ(giReadAllValues(catalog->mrClient(), "cn=Bulk," + kBulk, "member", values, 1000, &requests), 0);
  EXPECT_EQ(values.size(), static_cast<size_t>(kBulkMembers));
  EXPECT_EQ(requests, 2);
  values.clear();
  EXPECT_EQ(giReadAllValues(catalog->mrClient(), "cn=Bulk," + kBulk, "member", values, 100), 4);  // size limit
  EXPECT_EQ(values.size(), 100u);
}

// A member that cannot be read fails the expansion instead of leaving the user out (the
// catalog is moved to a port where nothing listens as the first batch begins, so the
// batch's connections cannot be opened); a member named in the list but not there is
// passed over.
TEST_F(DirectoryLookup, AnUnreadableMemberFailsTheExpansion) {
  std::string out;
  ASSERT_TRUE(directory_->modify("dn: cn=Engineers,ou=Groups," + kBase +
                                     "\nchangetype: modify\nadd: member\nmember: cn=Gone Away,ou=People," + kBase +
                                     "\n",
                                 &out))
      << out;
  std::vector<std::string> texts;
  ASSERT_EQ(ghExpandDirectoryGroup("Engineers", texts, {}), S_OK);
  EXPECT_EQ(accounts(texts, 3), (std::vector<std::string>{"jdoe", "asmith", "dlee"}));
  ASSERT_TRUE(directory_->modify("dn: cn=Engineers,ou=Groups," + kBase +
                                     "\nchangetype: modify\ndelete: member\nmember: cn=Gone Away,ou=People," + kBase +
                                     "\n",
                                 &out))
      << out;

  GroupExpansionOptions how;
  how.batchObserver = [](size_t) {
    gbConfigureTestCatalog("ldap://127.0.0.1:" + std::to_string(plat::testing::freePort()), kServiceDn, "svc-pw-10",
                           {"CORVANE=" + kBase});
  };
  texts.clear();
  const HRESULT hr = ghExpandDirectoryGroup("Engineers", texts, how);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_TRUE(texts.empty());
}

// The directory search of the listings: a group's users as lines.
TEST_F(DirectoryLookup, SearchOfTheListings) {
  std::vector<std::string> lines, second;
  std::string error;
  DirectorySearchOptions options;
  options.e = 1;
  ASSERT_EQ(ghSearchDirectory("CORVANE\\engineers", lines, error, options, {}, {}, second), S_OK) << error;
  EXPECT_EQ(accounts(lines, 3), (std::vector<std::string>{"jdoe", "asmith", "dlee"}));
  options.f = options.g = 1;
  lines.clear();
  ASSERT_EQ(ghSearchDirectory("CORVANE\\engineers", lines, error, options, "mail,title;", {}, second), S_OK);
  EXPECT_EQ(lines.size(), 3u * 28);
  lines.clear();
  EXPECT_EQ(ghSearchDirectory("OTHER\\engineers", lines, error, options, {}, {}, second), kNameNotResolved);
  EXPECT_FALSE(error.empty());
}

// The directory's side of the allowed lists: a listed user however written, a member of
// a listed group (nested groups too), a disabled account only while enabled ones are
// not required; a name that several entries carry, or a catalog that cannot be reached,
// gives no verdict.
TEST_F(DirectoryLookup, AllowedListsThroughTheDirectory) {
  const std::vector<std::string> users = {"CORVANE\\asmith", "cwhite@corvane.test"};
  const std::vector<std::string> groups = {"CORVANE\\all engineering"};
  const struct {
    const char* user;
    bool enabledOnly;
    AccountVerdict verdict;
  } cases[] = {
      {"asmith@corvane.test", false, AccountVerdict::Allowed},
      {"CORVANE\\jdoe", false, AccountVerdict::Unknown},  // two entries carry the name: no verdict
      {"jdoe@corvane.test", false, AccountVerdict::Allowed},
      {"bjones", false, AccountVerdict::Allowed},
      {"mgarcia", false, AccountVerdict::NotAllowed},
      {"nobody-here", false, AccountVerdict::NotAllowed},
      {"cwhite", false, AccountVerdict::Allowed},
      {"cwhite", true, AccountVerdict::NotAllowed},
      {"asmith", true, AccountVerdict::Allowed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(geDirectoryUserVerdict(c.user, users, groups, c.enabledOnly), c.verdict)
        << c.user << " " << c.enabledOnly;
  EXPECT_EQ(geDirectoryUserVerdict("asmith", {}, {}, false), AccountVerdict::NotAllowed);

  // The catalog at a port where nothing listens.
  ASSERT_TRUE(gbConfigureTestCatalog("ldap://127.0.0.1:" + std::to_string(plat::testing::freePort()), kServiceDn,
                                     "svc-pw-10", {"CORVANE=" + kBase}));
  EXPECT_EQ(geDirectoryUserVerdict("asmith", users, groups, false), AccountVerdict::Unknown);
}

// Without a configured catalog nothing is found and the look-ups say why.
TEST(DirectoryLookupUnconfigured, LookUpsReportTheMissingCatalog) {
  plat::testing::TempStateRoot root;
  bool found = true;
  EXPECT_EQ(ghLookupDirectoryObjects("asmith", DirectoryObjectKind::User, found),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(found);
  bool enabled = true;
  EXPECT_EQ(ghIsAccountEnabled("asmith", enabled), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(enabled);
}

// CheckWinUserAccEnabledStatus counts as read at its first use: a change while the
// server runs waits for the next start.
TEST(DirectoryLookupUnconfigured, EnabledAccountsSettingIsReadOnce) {
  plat::testing::TempStateRoot root;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "CheckWinUserAccEnabledStatus", 1), ERROR_SUCCESS);
  const bool first = gbCheckEnabledAccountsOnly();
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "CheckWinUserAccEnabledStatus", first ? 0 : 1),
            ERROR_SUCCESS);
  EXPECT_EQ(gbCheckEnabledAccountsOnly(), first);
}

TEST(ValueRanges, AttributeDescriptions) {
  const struct {
    const char* description;
    bool parsed;
    uint32_t low, high;
    bool last;
  } cases[] = {
      {"member;range=0-1499", true, 0, 1499, false},
      {"member;range=1500-*", true, 1500, 0, true},
      {"MEMBER;Range=200-249", true, 200, 249, false},
      {"member;x-tag;range=0-99", true, 0, 99, false},
      {"member;range=9-3", false, 0, 0, false},
      {"member;range=0-4294967296", false, 0, 0, false},
      {"member;range=-5", false, 0, 0, false},
      {"member;range=a-b", false, 0, 0, false},
      {"member", false, 0, 0, false},
      {"memberOf;range=0-9", false, 0, 0, false},
      {"member;range=0-4294967295", true, 0, 4294967295u, false},
  };
  for (const auto& c : cases) {
    ValueRange range;
    EXPECT_EQ(gbParseValueRange(c.description, "member", range), c.parsed) << c.description;
    if (!c.parsed) continue;
    EXPECT_EQ(range.low, c.low) << c.description;
    EXPECT_EQ(range.last, c.last) << c.description;
    if (!c.last) {
      EXPECT_EQ(range.high, c.high) << c.description;
    }
  }
}

}  // namespace
