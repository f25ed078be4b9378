// The group listings of system-account vaults against a throwaway directory (the
// standard data set, the group set and, made here, a group of 250 members and a chain
// of nested groups deeper than the walk follows): the streamed group search read back on
// the client side of a socketpair, and the group-member expansion with a sink and into
// the connection's lists. The account database's side is checked against getent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "CWinSocketException.h"
#include "ComputerName.h"
#include "TestCatalog.h"
#include "base/ErrLog.h"
#include "login/LoginConnection.h"
#include "login/WinGroupMembers.h"
#include "login/WinGroupSearch.h"
#include "platform/Bytes.h"
#include "platform/Com.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/Network.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"

namespace {

using plat::testing::Bytes;
using plat::testing::pythonBytes;
using plat::testing::TestDirectory;

const std::string kBase = TestDirectory::baseDn();
const std::string kServiceDn = "cn=svc-corvane,ou=Service," + kBase;
const std::string kBulk = "ou=Bulk," + kBase;
constexpr int kBulkMembers = 250;
const int kChain = kMaxGroupNesting + 3;  // groups in the nested chain

std::string bulkUser(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "bulk%03d", i);
  return name;
}

// The primary group of the account running the tests, which the account database
// certainly has.
std::string primaryGroup() {
  std::string name = plat::testing::outputOf("id -gn");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

// The members of a local group as getent shows them: its member list, then the accounts
// whose primary group it is; each once.
std::set<std::string> getentMembers(const std::string& group) {
  const std::string q = plat::testing::shellQuoted(group);
  const std::string text =
      plat::testing::outputOf("getent group " + q + " | cut -d: -f4 | tr ',' '\\n'; gid=$(getent group " + q +
                              " | cut -d: -f3); getent passwd | awk -F: -v g=\"$gid\" '$4 == g { print $1 }'");
  std::set<std::string> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) names.insert(line);
  return names;
}

// Expects the server log to hold the text (in UTF-16LE, as Python encodes it). The
// process's log is placed at its first use; when that was in an earlier test's state
// root (all cases in one process rather than one process each, as ctest runs them),
// there is nothing of this test's to read.
void expectLogged(const std::string& pythonText) {
  const std::string path = ErrLog::instance().mzPath();
  if (path.rfind(plat::stateRoot() + "/", 0) != 0) {
    std::printf("[  NOTE    ] the server log lies in an earlier test's state root; not read\n");
    return;
  }
  const std::string file = plat::testing::readWhole(path);
  const Bytes want = pythonBytes(pythonText + ".encode('utf-16-le')");
  const std::string wanted(want.begin(), want.end());
  EXPECT_NE(file.find(wanted), std::string::npos) << pythonText;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class WinGroupDirectory : public ::testing::Test {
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
    // 250 users and their group; a chain of nested groups, each with one of them; an
    // entry that carries the name of a local group without being a group, and one whose
    // name no local group has.
    std::string ldif = "dn: " + kBulk + "\nobjectClass: organizationalUnit\nou: Bulk\n\n";
    for (int i = 0; i < kBulkMembers; ++i)
      ldif += "dn: cn=" + bulkUser(i) + "," + kBulk +
              "\nobjectClass: inetOrgPerson\nobjectClass: user\ncn: " + bulkUser(i) + "\nsn: " + bulkUser(i) +
              "\ndisplayName: Bulk " + std::to_string(i) + "\nsAMAccountName: " + bulkUser(i) +
              "\nobjectCategory: person\nuserAccountControl: 512\n\n";
    ldif += "dn: cn=Bulk," + kBulk +
            "\nobjectClass: groupOfNames\nobjectClass: group\ncn: Bulk\n"
            "sAMAccountName: bulk\nobjectCategory: group\n";
    for (int i = 0; i < kBulkMembers; ++i) ldif += "member: cn=" + bulkUser(i) + "," + kBulk + "\n";
    ldif += "\n";
    for (int i = 0; i < kChain; ++i) {
      ldif += "dn: cn=Depth " + std::to_string(i) + "," + kBulk +
              "\nobjectClass: groupOfNames\nobjectClass: group\ncn: Depth " + std::to_string(i) +
              "\nsAMAccountName: depth " + std::to_string(i) + "\nobjectCategory: group\n";
      if (i + 1 < kChain) ldif += "member: cn=Depth " + std::to_string(i + 1) + "," + kBulk + "\n";
      ldif += "member: cn=" + bulkUser(i) + "," + kBulk + "\n\n";
    }
    ldif += "dn: cn=Local Alias," + kBulk +
            "\nobjectClass: organizationalRole\nobjectClass: user\n"
            "cn: Local Alias\nsAMAccountName: " +
            primaryGroup() + "\nobjectCategory: role\n\n";
    ldif += "dn: cn=Missing Alias," + kBulk +
            "\nobjectClass: organizationalRole\nobjectClass: user\n"
            "cn: Missing Alias\nsAMAccountName: no-such-local-group-here\nobjectCategory: role\n";
    if (!directory_->addLdif(ldif, &out)) failure_ = "the test's entries did not load: " + out;
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_TRUE(gbConfigureTestCatalog(directory_->uri(), kServiceDn, "svc-pw-10", {"CORVANE=" + kBase}));
  }

  // The client's view of a group search.
  struct Answer {
    HRESULT returned = 0;
    int32_t status = 0;
    std::vector<Bytes> records;  // each record's n bytes
    bool ended = false;
    size_t trailing = 0;  // bytes after the end record, or of a cut record
  };
  static Answer search(const std::string& groupName) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Bytes wire;
    std::thread reader([&] {
      uint8_t buf[65536];
      ssize_t n;
      while ((n = ::read(fds[1], buf, sizeof buf)) > 0) wire.insert(wire.end(), buf, buf + n);
    });
    Answer answer;
    {
      LoginConnection connection(fds[0], "");
      try {
        answer.returned = ghSendWinGroupsThreaded(connection, groupName);
      } catch (const CWinSocketException& e) {
        ADD_FAILURE() << e.mzGetErrorText() << " in " << e.mzGetFunction();
      }
    }
    ::shutdown(fds[0], SHUT_WR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    size_t at = 0;
    auto word = [&](int32_t& value) {
      if (at + 4 > wire.size()) return false;
      value = plat::loadLittleEndian<int32_t>(wire.data() + at);
      at += 4;
      return true;
    };
    if (!word(answer.status)) return answer;
    if (answer.status == 0 || answer.status == S_ADS_NOMORE_ROWS) {
      int32_t n = 0;
      while (word(n)) {
        if (n == -1) continue;  // keep-alive
        if (n == 0) {
          answer.ended = true;
          break;
        }
        if (n < 0 || at + static_cast<size_t>(n) > wire.size()) break;
        answer.records.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at),
                                    wire.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += static_cast<size_t>(n);
      }
    }
    answer.trailing = wire.size() - at;
    return answer;
  }
  // Group records as Python encodes the names, in sorted order.
  static std::vector<Bytes> records(const std::vector<std::string>& pythonNames) {
    std::vector<Bytes> out;
    for (const std::string& n : pythonNames) out.push_back(pythonBytes(n + ".encode('utf-16-le') + bytes(4)"));
    std::sort(out.begin(), out.end());
    return out;
  }

  using Triple = std::tuple<std::string, std::string, std::string>;
  // The sink's calls in order.
  static std::vector<Triple> members(const std::string& groupText, const std::vector<std::string>* accounts = nullptr,
                                     const std::string* user = nullptr, const std::string* password = nullptr,
                                     bool prefix = false) {
    std::vector<Triple> got;
    LoginConnection connection;
    connection.mvGetWinGroupUsers(
        groupText,
        [&](const std::string& a, const std::string& f, const std::string& m) {
          got.emplace_back(a, f, m);
          return S_OK;
        },
        accounts, user, password, prefix);
    return got;
  }
  static HRESULT failureOf(const std::string& groupText) {
    try {
      members(groupText);
    } catch (const CWinSocketException& e) {
      const HRESULT hr = e.mhGetCode();
      EXPECT_EQ(e.mzGetText(), "Failed to get group info.");
      EXPECT_EQ(e.mzGetFunction().rfind("LoginConnection::mvGetWinGroupUsers", 0), 0u) << e.mzGetFunction();
      return hr;
    }
    return S_OK;
  }

  plat::testing::TempStateRoot state_;
  static TestDirectory* directory_;
  static std::string failure_;
};
TestDirectory* WinGroupDirectory::directory_ = nullptr;
std::string WinGroupDirectory::failure_;

// The first status, the groups (in any order: the directory's), the end; a name from the
// client only ever matches as a name.
TEST_F(WinGroupDirectory, SearchStreamsTheGroupsOfThatName) {
  const struct {
    std::string name;
    int32_t status;
    std::vector<std::string> groups;  // Python texts
  } cases[] = {
      {"Engineers", 0, {"'CORVANE\\\\engineers'"}},
      {"staff users", 0, {"'CORVANE\\\\staff users'"}},
      {"R/D", 0, {"'CORVANE\\\\r/d'"}},
      {"NoSuchGroup", S_ADS_NOMORE_ROWS, {}},
      {"*", S_ADS_NOMORE_ROWS, {}},
      {"Cycle*", S_ADS_NOMORE_ROWS, {}},
      {"x)(cn=*", S_ADS_NOMORE_ROWS, {}},
      {"*)(objectCategory=group", S_ADS_NOMORE_ROWS, {}},
      {"Bob Jones", S_ADS_NOMORE_ROWS, {}},  // a user, not a group
  };
  for (const auto& c : cases) {
    const Answer a = search(c.name);
    EXPECT_EQ(a.returned, S_ADS_NOMORE_ROWS) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
    std::vector<Bytes> got = a.records;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, records(c.groups)) << c.name;
    EXPECT_TRUE(a.ended) << c.name;
    EXPECT_EQ(a.trailing, 0u) << c.name;
  }
}

// An empty name lists every group of the catalog, each once.
TEST_F(WinGroupDirectory, EmptyNameListsEveryGroup) {
  std::vector<std::string> all{"'CORVANE\\\\engineers'", "'CORVANE\\\\staff users'", "'CORVANE\\\\all engineering'",
                               "'CORVANE\\\\cycle a'",   "'CORVANE\\\\cycle b'",     "'CORVANE\\\\r/d'",
                               "'CORVANE\\\\bulk'"};
  for (int i = 0; i < kChain; ++i) all.push_back("'CORVANE\\\\depth " + std::to_string(i) + "'");
  const Answer a = search("");
  EXPECT_EQ(a.returned, S_ADS_NOMORE_ROWS);
  EXPECT_EQ(a.status, 0);
  std::vector<Bytes> got = a.records;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, records(all));
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.trailing, 0u);
}

// Failures before the first answer: the failure alone, as the first status.
TEST_F(WinGroupDirectory, SearchFailuresAreTheStatus) {
  // A catalog nobody answers at.
  ASSERT_TRUE(gbConfigureTestCatalog("ldap://127.0.0.1:" + std::to_string(plat::testing::freePort()), kServiceDn,
                                     "svc-pw-10", {"CORVANE=" + kBase}));
  Answer a = search("Engineers");
  EXPECT_EQ(a.returned, E_FAIL);
  EXPECT_EQ(a.status, E_FAIL);
  EXPECT_TRUE(a.records.empty());
  EXPECT_EQ(a.trailing, 0u);
  // A refused bind.
  ASSERT_TRUE(gbConfigureTestCatalog(directory_->uri(), kServiceDn, "wrong", {"CORVANE=" + kBase}));
  a = search("Engineers");
  EXPECT_EQ(a.status, E_FAIL);
  EXPECT_EQ(a.trailing, 0u);
}

// With a sink: the enabled users of the group and of the groups inside it, each group
// walked once although two of them contain each other; a user without a full name has
// its account name as one.
TEST_F(WinGroupDirectory, SinkGetsTheEnabledUsersOfNestedGroups) {
  EXPECT_EQ(members("CORVANE\\all engineering"),
            (std::vector<Triple>{{"jdoe", "John Doe", "john.doe@corvane.test"},
                                 {"asmith", "Alice Smith", "alice.smith@corvane.test"},
                                 {"dlee", "Dan Lee", "dan.lee@corvane.test"},
                                 {"nnoname", "nnoname", ""},
                                 {"ezola", "\xC3\x89mile Zola", "emile.zola@corvane.test"},
                                 {"bjones", "Bob Jones", "bob.jones@corvane.test"}}));
  EXPECT_EQ(members("CORVANE\\cycle b"),
            (std::vector<Triple>{{"bjones", "Bob Jones", "bob.jones@corvane.test"},
                                 {"ezola", "\xC3\x89mile Zola", "emile.zola@corvane.test"}}));
  // Names prefixed with the member's domain.
  const std::vector<Triple> prefixed = members("CORVANE\\engineers", nullptr, nullptr, nullptr, true);
  ASSERT_EQ(prefixed.size(), 3u);
  EXPECT_EQ(std::get<0>(prefixed[0]), "CORVANE\\jdoe");
}

// In list mode every user counts, disabled ones too: at the head of the collected names
// and at the end of the user list text.
TEST_F(WinGroupDirectory, ListModeCollectsEveryUser) {
  LoginConnection connection;
  connection.mvGetWinGroupUsers("CORVANE\\all engineering", nullptr, nullptr, nullptr, nullptr, true);
  const std::vector<std::string> expected{"CORVANE\\jdoe",    "CORVANE\\asmith", "CORVANE\\dlee",  "CORVANE\\ddisabled",
                                          "CORVANE\\nnoname", "CORVANE\\ezola",  "CORVANE\\bjones"};
  EXPECT_EQ(lines(connection.mzGetUserListText()), expected);
  const std::deque<std::string>& collected = connection.mvGetCollectedNames();
  EXPECT_EQ(std::vector<std::string>(collected.rbegin(), collected.rend()), expected);
}

// The account list: each account that is a direct member of a walked group is reported
// with its own text first, then the walk goes on.
TEST_F(WinGroupDirectory, AccountListIsTestedInEveryWalkedGroup) {
  const std::vector<std::string> accounts{"CORVANE\\bjones", "CORVANE\\jdoe", "ezola"};
  EXPECT_EQ(members("CORVANE\\cycle a", &accounts),
            (std::vector<Triple>{{"CORVANE\\bjones", "CORVANE\\bjones", ""},
                                 {"ezola", "ezola", ""},
                                 {"ezola", "\xC3\x89mile Zola", "emile.zola@corvane.test"},
                                 {"bjones", "Bob Jones", "bob.jones@corvane.test"}}));
}

// 250 members come in three batches; every one is reported once.
TEST_F(WinGroupDirectory, ALargeGroupIsReadInBatches) {
  const std::vector<Triple> got = members("CORVANE\\bulk");
  ASSERT_EQ(got.size(), static_cast<size_t>(kBulkMembers));
  for (int i = 0; i < kBulkMembers; ++i) {
    EXPECT_EQ(std::get<0>(got[i]), bulkUser(i));
    EXPECT_EQ(std::get<1>(got[i]), "Bulk " + std::to_string(i));
  }
}

// Nesting is followed to a bounded depth only.
TEST_F(WinGroupDirectory, NestingIsBounded) {
  std::vector<std::string> got;
  for (const Triple& t : members("CORVANE\\depth 0")) got.push_back(std::get<0>(t));
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected;
  for (int i = 0; i <= kMaxGroupNesting; ++i) expected.push_back(bulkUser(i));
  EXPECT_EQ(got, expected);
}

// Names that are no group of the catalog, or that would be filters, fail the listing.
TEST_F(WinGroupDirectory, UnknownGroupsFail) {
  for (const std::string text :
       {"CORVANE\\no such group", "CORVANE\\*", "CORVANE\\*)(sAMAccountName=*", "engineers", "OTHER\\engineers"})
    EXPECT_EQ(failureOf(text), E_FAIL) << text;
}

// Read as a given account: the members its password lets it read; a wrong password ends
// the listing without members and without failure.
TEST_F(WinGroupDirectory, GivenCredentials) {
  const std::string john = "cn=John Doe,ou=People," + kBase;
  const std::string right = "john-pw-1", wrong = "not-johns";
  EXPECT_EQ(members("CORVANE\\engineers", nullptr, &john, &right).size(), 3u);
  EXPECT_TRUE(members("CORVANE\\engineers", nullptr, &john, &wrong).empty());
}

// A catalog entry that is no group: the account database's group of that name is
// listed instead, every member as it stands; a name the database does not know gives no
// members and no failure.
TEST_F(WinGroupDirectory, LocalGroupInPlaceOfAnEntryThatIsNoGroup) {
  const std::string group = primaryGroup();
  ASSERT_FALSE(group.empty());
  const std::set<std::string> expected = getentMembers(group);
  LoginConnection connection;
  connection.mvGetWinGroupUsers("CORVANE\\" + group, nullptr, nullptr, nullptr, nullptr, false);
  const std::vector<std::string> listed = lines(connection.mzGetUserListText());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(listed.size(), expected.size());
  for (const std::string& name : connection.mvGetCollectedNames())
    EXPECT_EQ(name, plat::toUpper(name));  // collected in upper case

  // A name already collected is not listed again.
  connection.mvGetWinGroupUsers("CORVANE\\" + group, nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(lines(connection.mzGetUserListText()), listed);

  // A sink that fails a member fails the listing.
  try {
    EXPECT_EQ(members("CORVANE\\" + group).size(), expected.size());  // every member, to the sink
    LoginConnection failing;
    failing.mvGetWinGroupUsers(
        "CORVANE\\" + group, [](const std::string&, const std::string&, const std::string&) { return E_ACCESSDENIED; },
        nullptr, nullptr, nullptr, false);
    ADD_FAILURE() << "a failed member did not fail the listing";
  } catch (const CWinSocketException& e) {
    EXPECT_EQ(e.mhGetCode(), E_ACCESSDENIED);
    EXPECT_EQ(e.mzGetText(), "Failed to get user info.");
    EXPECT_EQ(e.mzGetFunction(), "LoginConnection::mvGetWinGroupUsers");
  }

  // With the domain prefix, the account text is the full-name reference.
  LoginConnection prefixed;
  prefixed.mvGetWinGroupUsers("CORVANE\\" + group, nullptr, nullptr, nullptr, nullptr, true);
  for (const std::string& line : lines(prefixed.mzGetUserListText())) EXPECT_EQ(line.rfind("\\CORVANE\\", 0), 0u);

  LoginConnection none;
  none.mvGetWinGroupUsers("CORVANE\\no-such-local-group-here", nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(none.mzGetUserListText(), "");
  EXPECT_TRUE(none.mvGetCollectedNames().empty());
  expectLogged("'LoginConnection::mvGetWinGroupUsers'");
  expectLogged("\"Could not retrieve members of the group 'CORVANE\\\\no-such-local-group-here'.\"");
}

// Without a catalog the group cannot be named: the listing fails with the catalog's
// result.
TEST(WinGroupLocal, NoCatalogFailsTheListing) {
  plat::testing::TempStateRoot state;
  LoginConnection connection;
  try {
    connection.mvGetWinGroupUsers("CORVANE\\engineers", nullptr, nullptr, nullptr, nullptr, false);
    ADD_FAILURE() << "listed without a catalog";
  } catch (const CWinSocketException& e) {
    EXPECT_EQ(e.mhGetCode(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(e.mzGetText(), "Failed to get group info.");
  }
  // The directory's error goes to the server log (a service has no console).
  expectLogged("'Error Code: " + std::to_string(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + "'");
}

// The account database's view of a group, walked like a directory group.
TEST(WinGroupLocal, LocalGroupObjectListsWhatGetentShows) {
  const std::string group = primaryGroup();
  ASSERT_FALSE(group.empty());
  std::unique_ptr<WinGroupObject> local = gpOpenLocalGroup(group);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(gpOpenLocalGroup("no-such-local-group-here"), nullptr);
  std::vector<std::string> got;
  LoginConnection connection;
  gvExpandWinGroupMembers(
      connection, *local,
      [&](const std::string& a, const std::string&, const std::string&) {
        got.push_back(a);
        return S_OK;
      },
      nullptr, false);
  const std::set<std::string> expected = getentMembers(group);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(got.size(), expected.size());
  // With the prefix, this computer's name stands in front.
  got.clear();
  gvExpandWinGroupMembers(
      connection, *local,
      [&](const std::string& a, const std::string&, const std::string&) {
        got.push_back(a);
        return S_OK;
      },
      nullptr, true);
  for (const std::string& a : got) EXPECT_EQ(a.rfind(ComputerName::gzGetName() + "\\", 0), 0u) << a;
}

}  // namespace
