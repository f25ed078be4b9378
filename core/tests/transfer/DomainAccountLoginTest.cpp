// Accounts of the realm and the directory that this computer's account database does
// not know: a throwaway KDC holds their principals, a throwaway slapd (the catalog of
// the server key, domain CORVANE = dc=corvane,dc=test) their entries and groups, and
// NSS (nss_wrapper, each case runs again in a child) knows only the account running
// the tests and a local "dlee", who has a directory namesake. The project's client logs
// in with a password and with a ticket, and asks for an account's groups (252).
//
// The vault allows the directory group "All Engineering" (which holds the group
// Engineers: John, Alice, Dan; Nadia directly; and Cycle A: Bob, and Emile through
// Cycle B), and the directory users Maria Garcia and Carol White (disabled) by
// UsersList. Olga Outside, added here, is in no group.
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "ComputerName.h"
#include "LoginClient.h"
#include "LsaPasswordStore.h"
#include "TestCatalog.h"
#include "TransferFixture.h"
#include "login/LoginConnectionWin.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/EnvironmentOverride.h"
#include "platform/testing/NssWrapper.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TestDirectory.h"
#include "platform/testing/TestKdc.h"

namespace transfertest {
namespace {

using cvclient::LoginClient;
using plat::testing::TestDirectory;
using plat::testing::TestKdc;

// Every directory user's password in the realm.
const std::string kRealmPassword = "Dir-krb-1";
const std::string kLocalGroup = "dleelocal";

using plat::testing::currentAccount;

std::string fullName() { return plat::testing::outputOf("hostname -f 2>/dev/null | tr -d '\\n'"); }

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  gvSplitString(text, '\n', lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// In the test program as started: runs the case again in a child under nss_wrapper and
// answers true (the case is over there); false in the child.
bool ranWithOwnAccountDatabase() {
  if (plat::testing::underNssWrapper()) return false;
  const gid_t gid = ::getgid();
  const group* gr = ::getgrgid(gid);
  plat::testing::TempDir dir;
  plat::testing::NssWrapperFiles nss;
  EXPECT_TRUE(
      plat::testing::writeNssWrapperFiles(dir.path(), {{currentAccount(), ::getuid(), gid}, {"dlee", 71007, 71000}},
                                          {{gr ? gr->gr_name : "me-group", gid, {}}, {kLocalGroup, 71000, {}}}, nss));
  std::string output;
  EXPECT_EQ(plat::testing::rerunCurrentTest(nss.environment, output, 240000), 0) << output;
  return true;
}

class DomainAccountLogin : public TransferTest {
 protected:
  void SetUp() override {
    if (plat::testing::underNssWrapper()) TransferTest::SetUp();
  }
  void TearDown() override {
    if (!plat::testing::underNssWrapper()) return;
    TransferTest::TearDown();
    environment_.restore();
  }

  void configure() override {
    ASSERT_TRUE(kdc_.start()) << kdc_.log();
    std::string out;
    for (const char* user : {"asmith", "bjones", "jdoe", "dlee", "cwhite", "mgarcia", "nnoname", "ooutside"})
      ASSERT_TRUE(kdc_.addPrincipal(user, kRealmPassword, &out)) << out;
    environment_.set(kdc_.environment());
    // The listings name the service "HOST/" and this computer's full name.
    ASSERT_TRUE(kdc_.addRandomKeyPrincipal("HOST/" + fullName(), &out)) << out;
    ASSERT_TRUE(kdc_.keytab({"HOST/" + fullName()}, kdc_.serviceKeytab(), &out)) << out;

    ASSERT_TRUE(directory_.start()) << directory_.log();
    ASSERT_TRUE(directory_.populateStandard(&out)) << out;
    ASSERT_TRUE(directory_.populateGroupSet(&out)) << out;
    const std::string base = TestDirectory::baseDn();
    ASSERT_TRUE(
        directory_.addLdif("dn: cn=Olga Outside,ou=Extra," + base +
                               "\nobjectClass: inetOrgPerson\nobjectClass: user\ncn: Olga Outside\nsn: Outside\n"
                               "sAMAccountName: ooutside\nuserPrincipalName: ooutside@corvane.test\n"
                               "objectCategory: person\nuserAccountControl: 512\n",
                           &out))
        << out;
    ASSERT_TRUE(gbConfigureTestCatalog(directory_.uri(), "cn=svc-corvane,ou=Service," + base, "svc-pw-10",
                                       {"CORVANE=" + base}));

    const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "ConnectType", 0x09), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "UseDefaultUsers", 0), ERROR_SUCCESS);
    setList("UsersList", {"CORVANE\\mgarcia", "CORVANE\\cwhite"});
    setList("GroupsList", {"CORVANE\\All Engineering"});
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlUsername", "vaultsql"), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlPWGuid", "0a000000-0000-4000-8000-0000000000fe"),
              ERROR_SUCCESS);
    gvStorePrivateData("0a000000-0000-4000-8000-0000000000fe", "sql-secret");
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "DomainUserSPN", "HOST/" + TestKdc::serviceHost()),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "KerberosKeytab", kdc_.serviceKeytab()),
              ERROR_SUCCESS);
  }

  void setList(const char* list, const std::vector<std::string>& entries) {
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault + "\\WinUsers", list,
                                REG_MULTI_SZ, plat::toMultiString(entries)),
              ERROR_SUCCESS);
  }

  void kinit(const std::string& user) {
    const TestKdc::KinitResult k = kdc_.kinit(user, kRealmPassword);
    ASSERT_TRUE(k.ok) << k.output;
  }

  TestKdc kdc_;
  TestDirectory directory_;
  plat::testing::EnvironmentOverride environment_;
};

// Who logs in with a password: directory users that the vault's group allows (through
// a nested group too) or its UsersList names, by "DOMAIN\name" or "name@REALM"; not a
// wrong password, one the lists do not cover, a name two directory users carry, a
// disabled account; and "dlee", whom NSS knows, is checked by this computer's rules,
// which no directory group satisfies.
TEST_P(DomainAccountLogin, APasswordLogsInADirectoryUser) {
  if (ranWithOwnAccountDatabase()) return;
  const struct {
    std::string user, password;
    HRESULT expected;
  } cases[] = {
      {"CORVANE\\asmith", kRealmPassword, S_OK},  // Engineers, inside All Engineering
      {"asmith@" + TestKdc::realm(), kRealmPassword, S_OK},
      {"CORVANE\\nnoname", kRealmPassword, S_OK},  // a direct member
      {"CORVANE\\bjones", kRealmPassword, S_OK},   // through Cycle A
      {"CORVANE\\mgarcia", kRealmPassword, S_OK},  // UsersList
      {"CORVANE\\asmith", "wrong-pw", E_KESH_LOGIN_FAILED},
      {"CORVANE\\ooutside", kRealmPassword, E_KESH_LOGIN_FAILED},  // in no group
      {"CORVANE\\jdoe", kRealmPassword, E_KESH_LOGIN_FAILED},      // John and Jane
      {"CORVANE\\cwhite", kRealmPassword, E_KESH_LOGIN_FAILED},    // disabled
      {"CORVANE\\dlee", kRealmPassword, E_KESH_LOGIN_FAILED},      // the local account
  };
  for (const auto& c : cases) {
    LoginClient client(options());
    EXPECT_EQ(client.SimpleConnect(kVault, c.user, c.password, false), c.expected) << c.user;
    if (c.expected == S_OK) {
      EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql") << c.user;
    }
  }
  // The local account gets in by the local entry that names it.
  setList("UsersList", {"dlee"});
  LoginClient client(options());
  EXPECT_EQ(client.SimpleConnect(kVault, "CORVANE\\dlee", kRealmPassword, false), S_OK);
}

// The same with a ticket: the principal's directory account is checked.
TEST_P(DomainAccountLogin, ATicketLogsInADirectoryUser) {
  if (ranWithOwnAccountDatabase()) return;
  const struct {
    const char* user;
    HRESULT expected;
  } cases[] = {
      {"asmith", S_OK},
      {"mgarcia", S_OK},
      {"ooutside", E_KESH_LOGIN_FAILED},
      {"jdoe", E_KESH_LOGIN_FAILED},
      {"cwhite", E_KESH_LOGIN_FAILED},
      {"dlee", E_KESH_LOGIN_FAILED},
  };
  for (const auto& c : cases) {
    kinit(c.user);
    LoginClient client(options());
    EXPECT_EQ(client.SinglePointConnect(kVault, c.user, "Kerberos", true), c.expected) << c.user;
    if (c.expected == S_OK) {
      EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql") << c.user;
    }
  }
  setList("LocalGroupsList", {kLocalGroup});
  kinit("dlee");
  LoginClient client(options());
  EXPECT_EQ(client.SinglePointConnect(kVault, "dlee", "Kerberos", true), S_OK);
}

// 252 lists a directory user's groups, nested ones included, each once (the two cycle
// groups contain each other); a name several users carry is no account to list; the
// local account keeps its local groups.
TEST_P(DomainAccountLogin, TheGroupsOfADirectoryUserAreListed) {
  if (ranWithOwnAccountDatabase()) return;
  kinit("asmith");
  const std::string computer = ComputerName::gzGetName();
  const struct {
    std::string account;
    HRESULT status;
    std::vector<std::string> groups;
  } cases[] = {
      {"CORVANE\\asmith", S_OK, {"CORVANE\\all engineering", "CORVANE\\engineers"}},
      {"asmith", S_OK, {"CORVANE\\all engineering", "CORVANE\\engineers"}},
      {"CORVANE\\bjones",
       S_OK,
       {"CORVANE\\all engineering", "CORVANE\\cycle a", "CORVANE\\cycle b", "CORVANE\\staff users"}},
      {"CORVANE\\ooutside", S_OK, {}},
      {"CORVANE\\star*name", S_OK, {}},  // the name enters the filters escaped
      {"CORVANE\\jdoe", HRESULT_FROM_WIN32(ERROR_NONE_MAPPED), {}},
      {"OTHER\\asmith", HRESULT_FROM_WIN32(ERROR_NONE_MAPPED), {}},
      {"dlee", S_OK, {computer + "\\" + kLocalGroup}},
  };
  for (const auto& c : cases) {
    LoginStruct request;
    request.mvSetText(LoginStruct::Field::UserName, "asmith");
    LoginClient client(options());
    client.WindowsListing(Op_GetUserGroups, kVault, request, {c.account}, "Kerberos");
    EXPECT_EQ(client.last().listingStatus, c.status) << c.account;
    EXPECT_EQ(sortedLines(client.last().answer), c.groups) << c.account << ": " << client.last().answer;
    // The asking account, allowed through its directory group, gets the SQL login.
    if (c.status == S_OK) {
      EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql") << c.account;
    }
  }
}

// 253 answers a group's domain: the directory's for a directory group, by its account
// name or common name, bare or with the domain; this computer's for a group of the
// account database; none for a name neither knows or a domain the map does not have.
TEST_P(DomainAccountLogin, TheDomainOfADirectoryGroupIsAnswered) {
  if (ranWithOwnAccountDatabase()) return;
  kinit("asmith");
  const std::string computer = ComputerName::gzGetName();
  const struct {
    std::string group;
    std::string domain;
  } cases[] = {
      {"Engineers", "CORVANE"},
      {"all engineering", "CORVANE"},
      {"CORVANE\\Staff Users", "CORVANE"},
      {"CORVANE\\cycle b", "CORVANE"},
      {"OTHER\\Engineers", ""},
      {"no such group", ""},
      {"asmith", ""},
      {kLocalGroup, computer},
  };
  for (const auto& c : cases) {
    LoginStruct request;
    request.mvSetText(LoginStruct::Field::UserName, "asmith");
    LoginClient client(options());
    EXPECT_EQ(client.WindowsListing(Op_GetGroupDomain, kVault, request, {c.group}, "Kerberos"), S_OK)
        << c.group << ": " << client.last().text;
    EXPECT_EQ(client.last().answer, c.domain) << c.group;
  }
}

// The users-exist checks by name: 106 (the lists without GroupsList) and 256 (with it,
// in parallel) leave out the directory accounts the lists allow, written as
// "DOMAIN\name", "name@REALM" or bare, as the log-ins admit them; a directory user no
// entry covers, a name two users carry, a disabled account, the local "dlee" (checked by
// the local rules alone) and a name nobody carries stay in the answer. The choice of a
// request's log-in kind asks the same.
TEST_P(DomainAccountLogin, TheUsersExistChecksKnowDirectoryAccounts) {
  if (ranWithOwnAccountDatabase()) return;
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::Domain, "vaultsql");
  request.mvSetText(LoginStruct::Field::SqlPassword, "sql-secret");
  const std::string upn = "asmith@" + TestKdc::realm();
  const std::vector<std::string> names{"CORVANE\\mgarcia",  "mgarcia",       "CORVANE\\asmith", upn,    "asmith",
                                       "CORVANE\\ooutside", "CORVANE\\jdoe", "CORVANE\\cwhite", "dlee", "nobody-x"};
  const std::vector<std::string> neverAllowed{"CORVANE\\cwhite", "CORVANE\\jdoe", "CORVANE\\ooutside", "dlee",
                                              "nobody-x"};
  {
    LoginClient client(options());
    ASSERT_EQ(client.UserExists(kVault, request, names), S_OK) << client.last().text;
    std::vector<std::string> unknown = client.last().unknownNames, expected = neverAllowed;
    // Without GroupsList, the members of All Engineering are not allowed.
    expected.insert(expected.end(), {"CORVANE\\asmith", upn, "asmith"});
    std::sort(unknown.begin(), unknown.end(), plat::CaselessLess());
    std::sort(expected.begin(), expected.end(), plat::CaselessLess());
    EXPECT_EQ(unknown, expected);
  }
  {
    LoginClient client(options());
    ASSERT_EQ(client.UserExists2(kVault, request, names, plat::newGuid()), S_OK) << client.last().text;
    std::vector<std::string> unknown = client.last().unknownNames, expected = neverAllowed;
    expected.push_back("*CORVANE\\All Engineering");
    std::sort(unknown.begin(), unknown.end(), plat::CaselessLess());
    std::sort(expected.begin(), expected.end(), plat::CaselessLess());
    EXPECT_EQ(unknown, expected);
  }
  for (const std::string& name : names) {
    const bool allowed = std::find(neverAllowed.begin(), neverAllowed.end(), name) == neverAllowed.end();
    EXPECT_EQ(LoginConnectionWin::gbIsAllowedUser(kVault, name), allowed) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Current, DomainAccountLogin, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
