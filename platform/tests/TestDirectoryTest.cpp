// The throwaway directory the tests of the LDAP clients run against, checked with the
// real OpenLDAP command-line tools: binds, the standard data set, memberOf, the sort
// control, the size limit and paging, and that nothing is left behind.
#include "platform/testing/TestDirectory.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/Commands.h"

namespace {

using plat::testing::shellQuoted;
using plat::testing::TestDirectory;

// Has to stay the first of the four: the names below are built from it, and objects at namespace
// scope in one source file are initialized in the order they are written.
const std::string kBase = TestDirectory::baseDn();
const std::string kJohn = "cn=John Doe,ou=People," + kBase;
const std::string kJane = "cn=Jane Doe,ou=Staff," + kBase;
const std::string kService = "cn=svc-corvane,ou=Service," + kBase;

// The values of `attribute` in LDIF output (one line per value, no wrapping), in order.
std::vector<std::string> values(const std::string& ldif, const std::string& attribute) {
  // A line counts when it starts with the name, a colon and a space, so for mail the value begins
  // at offset 4 + 2 = 6. The name is matched with its case, a value LDIF writes in base64 after
  // two colons is not picked up, and an absent attribute gives an empty list.
  std::vector<std::string> found;
  std::istringstream in(ldif);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(attribute + ": ", 0) == 0) found.push_back(line.substr(attribute.size() + 2));
  return found;
}

// One server, started once, serves the whole suite. A test that changes an entry has to put it
// back, or the outcome of the others would depend on the order they run in.
class TestDirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Stored before it is started, so that the log can be read after a failed start and
    // TearDownTestSuite deletes the object either way.
    directory_ = new TestDirectory;
    std::string out;
    if (!directory_->start())
      reason_ = directory_->log();
    else if (!directory_->populateStandard(&out))
      reason_ = "the standard data set did not load: " + out;
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  void SetUp() override {
    // After a fatal failure in SetUp GoogleTest does not run the test body, so no body meets a
    // directory that is not up.
    if (!reason_.empty()) GTEST_FAIL() << "the directory did not start: " << reason_;
  }

  // ldapsearch bound as `dn` with `password`.
  static int searchAs(const std::string& dn, const std::string& password, const std::string& arguments,
                      std::string* output) {
    // The name and password are quoted here, but `arguments` goes in as shell text, so callers
    // quote what they put in it. The tests compare the result with LDAP result codes: 0 is
    // success, 4 size limit exceeded, 18 inappropriate matching and 49 invalid credentials.
    return directory_->search("-D " + shellQuoted(dn) + " -w " + shellQuoted(password) + " " + arguments, output);
  }

  static TestDirectory* directory_;
  static std::string reason_;
};
TestDirectory* TestDirectoryTest::directory_ = nullptr;
std::string TestDirectoryTest::reason_;

TEST_F(TestDirectoryTest, ListensOnAHighPortAndTheSocket) {
  EXPECT_GT(directory_->port(), 1024);
  EXPECT_EQ(directory_->uri(), "ldap://127.0.0.1:" + std::to_string(directory_->port()));
  EXPECT_EQ(directory_->ldapiUri().rfind("ldapi://%2F", 0), 0u) << directory_->ldapiUri();
  std::string out;
  // Goes through run() with an address of its own to reach the server over the socket. Without -D
  // the search is anonymous, and the empty base with scope base reads the server's root entry.
  EXPECT_EQ(plat::testing::run(TestDirectory::toolPrefix() + "ldapsearch -x -LLL -H " +
                                   shellQuoted(directory_->ldapiUri()) + " -b '' -s base namingContexts",
                               &out),
            0)
      << out;
  EXPECT_EQ(values(out, "namingContexts"), std::vector<std::string>{kBase});
}

TEST_F(TestDirectoryTest, UsersBindWithTheirOwnPasswordsOnly) {
  std::string out;
  EXPECT_EQ(searchAs(kJohn, "john-pw-1", "-b " + shellQuoted(kJohn) + " -s base sAMAccountName", &out), 0) << out;
  EXPECT_EQ(values(out, "sAMAccountName"), std::vector<std::string>{"jdoe"});
  EXPECT_EQ(searchAs(kJohn, "wrong", "-b " + shellQuoted(kJohn) + " -s base", &out), 49) << out;
  // The same account name in the other container has a password of its own.
  EXPECT_EQ(searchAs(kJane, "jane-pw-8", "-b " + shellQuoted(kJane) + " -s base", &out), 0) << out;
  // John's password on Jane's entry: a bind checks the entry its DN names, so the account name the
  // two share must not make their passwords interchangeable.
  EXPECT_EQ(searchAs(kJane, "john-pw-1", "-b " + shellQuoted(kJane) + " -s base", &out), 49) << out;
  // The administrator's password is made per directory.
  EXPECT_EQ(directory_->adminPassword().size(), 24u);
  EXPECT_EQ(
      searchAs(TestDirectory::adminDn(), directory_->adminPassword(), "-b " + shellQuoted(kBase) + " -s base", &out), 0)
      << out;
}

TEST_F(TestDirectoryTest, PasswordsAreNotReadable) {
  std::string out;
  // mail is asked for in the same search to show that the entry came back, since leaving out an
  // attribute does not make a search fail.
  EXPECT_EQ(searchAs(kService, "svc-pw-10", "-b " + shellQuoted(kJohn) + " -s base userPassword mail", &out), 0) << out;
  EXPECT_TRUE(values(out, "userPassword").empty()) << out;
  EXPECT_EQ(values(out, "mail"), std::vector<std::string>{"john.doe@corvane.test"});
}

TEST_F(TestDirectoryTest, AnAdStyleFilterFindsBothAccountsOfTheSameName) {
  std::string out;
  EXPECT_EQ(searchAs(kService, "svc-pw-10",
                     "-b " + shellQuoted(kBase) +
                         " '(&(objectClass=user)(objectCategory=person)"
                         "(|(userPrincipalName=jdoe)(sAMAccountName=jdoe)))' employeeID",
                     &out),
            0)
      << out;
  auto ids = values(out, "employeeID");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1001", "2001"})) << out;
  // Filter values with special characters, escaped as RFC 4515 says.
  EXPECT_EQ(searchAs(kService, "svc-pw-10", "-b " + shellQuoted(kBase) + " '(sAMAccountName=star\\2aname)' cn", &out),
            0)
      << out;
  // The C++ text \\2a reaches ldapsearch as \2a, which a filter reads as a literal star; a bare
  // star would be a wildcard. The account found is star*name, whose cn is paren(s).
  EXPECT_EQ(values(out, "cn"), std::vector<std::string>{"paren(s)"});
  // The disabled account through the bit filter AD clients use.
  EXPECT_EQ(
      searchAs(kService, "svc-pw-10",
               "-b " + shellQuoted(kBase) + " '(userAccountControl:1.2.840.113556.1.4.803:=2)' sAMAccountName", &out),
      0)
      << out;
  // The long number is Active Directory's bitwise AND rule: an entry matches when all bits of the
  // given value are set. With 2, a value of 514 (512 + 2) matches and 512 does not.
  EXPECT_EQ(values(out, "sAMAccountName"), std::vector<std::string>{"cwhite"});
}

TEST_F(TestDirectoryTest, GroupMembersCarryMemberOf) {
  std::string out;
  EXPECT_EQ(searchAs(kService, "svc-pw-10", "-b " + shellQuoted(kJohn) + " -s base memberOf", &out), 0) << out;
  EXPECT_EQ(values(out, "memberOf"), std::vector<std::string>{"cn=Engineers,ou=Groups," + kBase});
  EXPECT_EQ(searchAs(kService, "svc-pw-10", "-b " + shellQuoted(kJane) + " -s base memberOf", &out), 0) << out;
  EXPECT_EQ(values(out, "memberOf"), std::vector<std::string>{"cn=Staff Users,ou=Groups," + kBase});
  // A member added later gets it too.
  ASSERT_TRUE(directory_->modify(
      "dn: cn=Engineers,ou=Groups," + kBase + "\nchangetype: modify\nadd: member\nmember: " + kJane + "\n", &out))
      << out;
  EXPECT_EQ(searchAs(kService, "svc-pw-10", "-b " + shellQuoted(kJane) + " -s base memberOf", &out), 0) << out;
  // Only the group was written, yet Jane's entry now shows two groups: the server keeps memberOf
  // in step with member.
  EXPECT_EQ(values(out, "memberOf").size(), 2u) << out;
  // Takes Jane out again. The directory is shared, and the check above for exactly one group would
  // fail if this test were repeated.
  ASSERT_TRUE(directory_->modify(
      "dn: cn=Engineers,ou=Groups," + kBase + "\nchangetype: modify\ndelete: member\nmember: " + kJane + "\n", &out))
      << out;
}

TEST_F(TestDirectoryTest, TheSortControlOrdersTheUsers) {
  std::string out;
  // The ! makes the control critical, so the server must sort or refuse; the last search of this
  // test counts on that when it expects 18. The administrator binds because the service account's
  // plain searches are cut at the size limit.
  EXPECT_EQ(
      searchAs(TestDirectory::adminDn(), directory_->adminPassword(),
               "-b " + shellQuoted(kBase) + " -E '!sss=sAMAccountName' '(objectCategory=person)' sAMAccountName", &out),
      0)
      << out;
  EXPECT_EQ(values(out, "sAMAccountName"),
            (std::vector<std::string>{"asmith", "bjones", "cwhite", "dlee", "ezola", "jdoe", "jdoe", "mgarcia",
                                      "star*name", "svc-corvane"}))
      << out;
  EXPECT_EQ(searchAs(TestDirectory::adminDn(), directory_->adminPassword(),
                     "-b " + shellQuoted(kBase) + " -E '!sss=-employeeID' '(employeeID=100*)' employeeID", &out),
            0)
      << out;
  EXPECT_EQ(values(out, "employeeID"),
            (std::vector<std::string>{"1007", "1006", "1005", "1004", "1003", "1002", "1001"}))
      << out;
  // An attribute without an ordering rule cannot be sorted on.
  EXPECT_EQ(searchAs(TestDirectory::adminDn(), directory_->adminPassword(),
                     "-b " + shellQuoted(kBase) + " -E '!sss=proxyAddresses' '(objectCategory=person)' cn", &out),
            18)
      << out;
}

TEST_F(TestDirectoryTest, TheServiceAccountIsHeldToTheSizeLimit) {
  std::string out;
  // Ten users match, more than the limit. The server sends entries up to the limit and then ends
  // with 4, so a client gets part of the answer together with an error.
  EXPECT_EQ(
      searchAs(kService, "svc-pw-10", "-b " + shellQuoted(kBase) + " '(objectCategory=person)' sAMAccountName", &out),
      4)
      << out;
  EXPECT_EQ(values(out, "sAMAccountName").size(), static_cast<size_t>(TestDirectory::sizeLimit())) << out;
  // Sorted, the first entries of the sorted order come back before the limit.
  EXPECT_EQ(searchAs(kService, "svc-pw-10",
                     "-b " + shellQuoted("ou=People," + kBase) +
                         " -s one -E '!sss=sAMAccountName' '(objectCategory=person)' sAMAccountName",
                     &out),
            4)
      << out;
  // Six users stand directly under People. Sorting comes before the cut at three; the other way
  // round, other names could come back.
  EXPECT_EQ(values(out, "sAMAccountName"), (std::vector<std::string>{"asmith", "bjones", "cwhite"})) << out;
  // Paging reaches every user.
  EXPECT_EQ(searchAs(kService, "svc-pw-10",
                     "-b " + shellQuoted(kBase) + " -E pr=3/noprompt '(objectCategory=person)' sAMAccountName", &out),
            0)
      << out;
  EXPECT_EQ(values(out, "sAMAccountName").size(), 10u) << out;
  EXPECT_EQ(searchAs(kService, "svc-pw-10",
                     "-b " + shellQuoted(kBase) + " -E pr=100/noprompt '(objectCategory=person)' sAMAccountName", &out),
            0)
      << out;
  // A page size far above the limit still brings all ten: the limit that cuts the plain search
  // does not cut the paged one.
  EXPECT_EQ(values(out, "sAMAccountName").size(), 10u) << out;
  // Sorted pages, and the continuation by a ">=" filter after a cut sorted result.
  EXPECT_EQ(searchAs(kService, "svc-pw-10",
                     "-b " + shellQuoted("ou=People," + kBase) +
                         " -s one -E pr=2/noprompt -E '!sss=sAMAccountName' '(objectCategory=person)' sAMAccountName",
                     &out),
            0)
      << out;
  EXPECT_EQ(values(out, "sAMAccountName"),
            (std::vector<std::string>{"asmith", "bjones", "cwhite", "ezola", "jdoe", "star*name"}))
      << out;
  // Goes on after cwhite, where the cut result ended. LDAP filters have >= but no plain >, so the
  // last name is excluded separately, which loses nobody because each name occurs once under
  // People. Three users remain, just the limit, so the code is 0 and not 4.
  EXPECT_EQ(searchAs(kService, "svc-pw-10",
                     "-b " + shellQuoted("ou=People," + kBase) +
                         " -s one -E '!sss=sAMAccountName' '(&(sAMAccountName>=cwhite)(!(sAMAccountName=cwhite))"
                         "(objectCategory=person))' sAMAccountName",
                     &out),
            0)
      << out;
  EXPECT_EQ(values(out, "sAMAccountName"), (std::vector<std::string>{"ezola", "jdoe", "star*name"})) << out;
}

// The group set on top of the standard set: nested groups, two groups that contain each
// other, a disabled user and one without a full name.
TEST(TestDirectoryGroupSet, LoadsOnTopOfTheStandardSet) {
  // A directory of its own, because the group set puts Engineers into a parent group and would
  // change the data the other tests share.
  TestDirectory directory;
  ASSERT_TRUE(directory.start()) << directory.log();
  std::string out;
  ASSERT_TRUE(directory.populateStandard(&out)) << out;
  ASSERT_TRUE(directory.populateGroupSet(&out)) << out;
  const std::string extra = "ou=Extra," + kBase;
  const std::string admin =
      "-D " + shellQuoted(TestDirectory::adminDn()) + " -w " + shellQuoted(directory.adminPassword()) + " ";
  EXPECT_EQ(directory.search(admin + "-b " + shellQuoted("cn=Cycle A," + extra) + " -s base member memberOf", &out), 0)
      << out;
  EXPECT_EQ(values(out, "member"),
            (std::vector<std::string>{"cn=Cycle B," + extra, "cn=Bob Jones,ou=People," + kBase}));
  std::vector<std::string> groups = values(out, "memberOf");
  std::sort(groups.begin(), groups.end());
  // Cycle A and Cycle B are members of each other. memberOf names direct parents only: a list that
  // followed the groups upwards would come to Cycle A itself.
  EXPECT_EQ(groups, (std::vector<std::string>{"cn=All Engineering," + extra, "cn=Cycle B," + extra}));
  EXPECT_EQ(
      directory.search(admin + "-b " + shellQuoted("cn=Engineers,ou=Groups," + kBase) + " -s base memberOf", &out), 0)
      << out;
  EXPECT_EQ(values(out, "memberOf"), (std::vector<std::string>{"cn=All Engineering," + extra}));
  EXPECT_EQ(directory.search(
                admin + "-b " + shellQuoted(extra) + " '(userAccountControl:1.2.840.113556.1.4.803:=2)' sAMAccountName",
                &out),
            0)
      << out;
  EXPECT_EQ(values(out, "sAMAccountName"), std::vector<std::string>{"ddisabled"});
  EXPECT_EQ(
      directory.search(admin + "-b " + shellQuoted("cn=Nadia Noname," + extra) + " -s base displayName mail", &out), 0)
      << out;
  EXPECT_TRUE(values(out, "displayName").empty()) << out;
  EXPECT_TRUE(values(out, "mail").empty()) << out;
  EXPECT_EQ(directory.search(admin + "-b " + shellQuoted(kBase) + " '(&(objectCategory=group)(cn=R/D))' sAMAccountName",
                             &out),
            0)
      << out;
  EXPECT_EQ(values(out, "sAMAccountName"), std::vector<std::string>{"r/d"});
}

TEST(TestDirectoryLifetime, StopLeavesNoProcessAndNoFolder) {
  std::string folder;
  pid_t pid = -1;
  {
    TestDirectory directory;
    ASSERT_TRUE(directory.start()) << directory.log();
    folder = directory.folder();
    pid = directory.pid();
    // Checked before kill is called, which takes 0 and -1 to mean a group of processes or all it
    // may signal, and so would prove nothing.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH means no such process. A child that has ended but was not waited for still counts as
  // existing, so this also shows that the server was reaped.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
