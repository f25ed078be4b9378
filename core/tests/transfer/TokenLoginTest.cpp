// The token log-in of a system-account vault: the project's client, with a ticket of a
// throwaway KDC in its credential cache, against a running server that accepts with
// the service's keytab. The principal named like the account running the tests maps to
// that local account, which the vault's lists allow.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "ComputerName.h"
#include "ControlClient.h"
#include "GlobalCatalog.h"
#include "LoginClient.h"
#include "LsaPasswordStore.h"
#include "TestCatalog.h"
#include "TransferFixture.h"
#include "dirsync/DirectorySearch.h"
#include "dirsync/PictureStore.h"
#include "dirsync/UserPictures.h"
#include "login/LoginConnectionWin.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/EnvironmentOverride.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TestDirectory.h"
#include "platform/testing/TestKdc.h"
#include "querrow/SpUserMgr.h"
#include "vaultdb/DbsMgr.h"

namespace transfertest {
namespace {

using cvclient::LoginClient;
using plat::testing::TestKdc;

using plat::testing::currentAccount;

// What hostname(1) prints with the option, without the line feed.
std::string hostname(const char* option) {
  return plat::testing::outputOf(std::string("hostname ") + option + " 2>/dev/null | tr -d '\\n'");
}
std::string fullName() { return hostname("-f"); }

class TokenLogin : public TransferTest {
 protected:
  void configure() override {
    ASSERT_TRUE(kdc_.start()) << kdc_.log();
    std::string out;
    ASSERT_TRUE(kdc_.addPrincipal(currentAccount(), "Me-krb-1", &out)) << out;
    // The realm for this process: its configuration, the client's cache, the
    // service's keytab.
    environment_.set(kdc_.environment());
    // The listings name the service "HOST/" and this computer's full name.
    ASSERT_TRUE(kdc_.addRandomKeyPrincipal("HOST/" + fullName(), &out)) << out;
    ASSERT_TRUE(kdc_.keytab({"HOST/" + fullName()}, kdc_.serviceKeytab(), &out)) << out;
    const TestKdc::KinitResult k = kdc_.kinit(currentAccount(), "Me-krb-1");
    ASSERT_TRUE(k.ok) << k.output;

    const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "ConnectType", 0x09), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "UseDefaultUsers", 0), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, vaultKey + "\\WinUsers", "UsersList", REG_MULTI_SZ,
                                plat::toMultiString({currentAccount()})),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlUsername", "vaultsql"), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlPWGuid", "0a000000-0000-4000-8000-0000000000ff"),
              ERROR_SUCCESS);
    gvStorePrivateData("0a000000-0000-4000-8000-0000000000ff", "sql-secret");
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "DomainUserSPN", "HOST/" + TestKdc::serviceHost()),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "KerberosKeytab", kdc_.serviceKeytab()),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    TransferTest::TearDown();
    environment_.restore();
  }

  TestKdc kdc_;
  plat::testing::EnvironmentOverride environment_;
};

// A ticket of the allowed account logs in with either package, and the answer carries
// the vault's SQL login and the vault information.
TEST_P(TokenLogin, AnAllowedAccountLogsInWithItsTicket) {
  for (const char* package : {"Kerberos", "Negotiate"}) {
    LoginClient client(options());
    ASSERT_EQ(client.SinglePointConnect(kVault, currentAccount(), package, true), S_OK)
        << package << ": " << client.last().text;
    EXPECT_EQ(client.last().acceptedPackage, package);
    EXPECT_EQ(client.last().serviceName, "HOST/" + TestKdc::serviceHost());
    EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql");
    EXPECT_TRUE(client.last().haveVaultInfo);
  }
}

// Who does not get in: an account the lists do not name, a client that asks for
// another service, and a ticket that has ended.
TEST_P(TokenLogin, RefusedTickets) {
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault + "\\WinUsers", "UsersList",
                              REG_MULTI_SZ, plat::toMultiString({"somebody-else"})),
            ERROR_SUCCESS);
  {
    LoginClient client(options());
    EXPECT_EQ(client.SinglePointConnect(kVault, currentAccount(), "Kerberos", false), E_KESH_LOGIN_FAILED);
  }
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault + "\\WinUsers", "UsersList",
                              REG_MULTI_SZ, plat::toMultiString({currentAccount()})),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "DomainUserSPN", "HOST/nowhere.corvane.test"),
            ERROR_SUCCESS);
  gvForgetTokenSettings();  // the setting counts from the next start
  {
    LoginClient client(options());
    EXPECT_EQ(client.SinglePointConnect(kVault, currentAccount(), "Kerberos", false), E_KESH_LOGIN_FAILED);
  }
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "DomainUserSPN", "HOST/" + TestKdc::serviceHost()),
            ERROR_SUCCESS);
  gvForgetTokenSettings();
  const TestKdc::KinitResult k = kdc_.kinit(currentAccount(), "Me-krb-1", {}, "2s");
  ASSERT_TRUE(k.ok) << k.output;
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past the ticket's end
  LoginClient client(options());
  EXPECT_EQ(client.SinglePointConnect(kVault, currentAccount(), "Kerberos", false), E_KESH_LOGIN_FAILED);
}

// The password of a realm account, checked by Kerberos: the principal as
// "name@REALM" or "REALM\name", right and wrong.
TEST_P(TokenLogin, ARealmAccountLogsInWithItsPassword) {
  const std::string realm = TestKdc::realm();
  const struct {
    std::string user, password;
    HRESULT expected;
  } cases[] = {
      {currentAccount() + "@" + realm, "Me-krb-1", S_OK},
      {realm + "\\" + currentAccount(), "Me-krb-1", S_OK},
      {currentAccount() + "@" + realm, "wrong-pw", E_KESH_LOGIN_FAILED},
      {"alice@" + realm, TestKdc::alicePassword(), E_KESH_LOGIN_FAILED},  // no account of this computer
      {currentAccount() + "@NO.SUCH.REALM", "Me-krb-1", E_KESH_LOGIN_FAILED},
  };
  for (const auto& c : cases) {
    LoginClient client(options());
    EXPECT_EQ(client.SimpleConnect(kVault, c.user, c.password, false), c.expected) << c.user;
    if (c.expected == S_OK) {
      EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql") << c.user;
    }
  }
}

// The password log-ins (102, 107) take the account's domain from the record's domain
// field, as the control log-in does: a bare name with the realm there is that realm's
// principal, checked by Kerberos. Spoken from the wire bytes alone.
TEST_P(TokenLogin, TheRecordsDomainFieldNamesTheRealm) {
  const struct {
    int op;
    std::string domain, expect;
    std::string result;
  } cases[] = {
      {102, TestKdc::realm(), R"(["word","record"])", "0"},
      {107, TestKdc::realm(), R"(["word","record","blob"])", "0"},
      {102, "NO.SUCH.REALM", R"(["word","record"])", "80040200"},
  };
  for (const auto& c : cases) {
    const std::string out =
        runLoginPeer(port_, c.op,
                     R"({"record":{"user":")" + currentAccount() + R"(","password":"Me-krb-1","domain":")" + c.domain +
                         R"("},"expect":)" + c.expect + "}");
    EXPECT_EQ(out.rfind("word 0\nword 0\nrecord " + c.result + " 0 " + currentAccount() + "\n", 0), 0u)
        << c.op << " " << c.domain << ":\n"
        << out;
  }
}

// Every successful password log-in to the vault remembers the domain it used under the
// name as typed (UserCache), whatever the name looks like.
TEST_P(TokenLogin, EveryLogInRemembersItsDomain) {
  const std::string realm = TestKdc::realm();
  for (const std::string& typed : {currentAccount() + "@" + realm, realm + "\\" + currentAccount()}) {
    LoginClient client(options());
    ASSERT_EQ(client.SimpleConnect(kVault, typed, "Me-krb-1", false), S_OK) << typed << ": " << client.last().text;
    std::string cached;
    EXPECT_EQ(
        plat::regGetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault + "\\UserCache", typed, cached),
        ERROR_SUCCESS)
        << typed;
    EXPECT_EQ(cached, realm) << typed;
  }
}

// The caller check of the user record (257) is a password log-in too: its failures
// count for the delay with the log-ins', and the delay does not hold up other requests.
TEST_P(TokenLogin, TheCallerCheckIsDelayedOutsideTheRequestLock) {
  LoginStruct sqlLogin;
  sqlLogin.mvSetText(LoginStruct::Field::Domain, "vaultsql");
  sqlLogin.mvSetText(LoginStruct::Field::SqlPassword, "sql-secret");
  HRESULT during = E_FAIL;
  DelayWatch watch([&] {
    cvclient::ClientOptions quick = options();
    quick.timeoutSeconds = 5;  // a request that waits for the lock fails instead
    LoginClient other(quick);
    during = other.GetUsers(kVault, sqlLogin, false);
  });
  LoginStruct caller;
  caller.mvSetText(LoginStruct::Field::UserName, currentAccount() + "@" + TestKdc::realm());
  caller.mvSetText(LoginStruct::Field::Password, "wrong");
  LoginClient client(options());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client.WindowsRecord(Op_GetWindowsUser, kVault, caller, {currentAccount(), ""}), E_ACCESSDENIED);
  EXPECT_EQ(watch.names(), std::vector<std::string>{currentAccount() + "@" + TestKdc::realm()});
  EXPECT_EQ(during, S_OK);
}

// The password check of a log-in (102) does not hold the request lock: while it runs
// (a realm's KDC may be slow to answer), another client's user request is served.
TEST_P(TokenLogin, APasswordCheckDoesNotHoldUpOtherRequests) {
  LoginStruct sqlLogin;
  sqlLogin.mvSetText(LoginStruct::Field::Domain, "vaultsql");
  sqlLogin.mvSetText(LoginStruct::Field::SqlPassword, "sql-secret");
  std::mutex lock;
  std::vector<std::string> checked;
  HRESULT during = E_FAIL;
  gvSetPasswordCheckHook([&](const std::string& name) {
    cvclient::ClientOptions quick = options();
    quick.timeoutSeconds = 5;  // a request that waits for the lock fails instead
    LoginClient other(quick);
    const HRESULT hr = other.GetUsers(kVault, sqlLogin, false);
    std::lock_guard<std::mutex> hold(lock);
    checked.push_back(name);
    during = hr;
  });
  LoginClient client(options());
  const HRESULT hr = client.SimpleConnect(kVault, currentAccount() + "@" + TestKdc::realm(), "Me-krb-1", false);
  gvSetPasswordCheckHook({});
  EXPECT_EQ(hr, S_OK) << client.last().text;
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(checked, std::vector<std::string>{currentAccount() + "@" + TestKdc::realm()});
  EXPECT_EQ(during, S_OK);
}

// Without Kerberos support a listing still names the service before the client's
// first token (the DNS domain, a backslash and the host name), so a client that reads
// the name goes on: here it cannot use that name and reports so, and the request ends.
TEST_P(TokenLogin, AListingWithoutKerberosSupportStillNamesItsService) {
  setServerDword("EnableKerberosSupport", 0);
  gvForgetTokenSettings();
  const std::string domain = hostname("-d");
  const std::string name = domain.empty() ? hostname("-s") : domain + "\\" + hostname("-s");
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::UserName, currentAccount());
  cvclient::ClientOptions quick = options();
  quick.timeoutSeconds = 5;
  LoginClient client(quick);
  EXPECT_EQ(client.WindowsListing(Op_GetGroupDomain, kVault, request, {"staff"}, "Kerberos"), E_FAIL)
      << client.last().text;
  EXPECT_EQ(client.last().serviceName, name);
}

// The list of a system-account vault: "Admin", the listed users, the members of a
// listed local group, each once, then the groups; second lines from the account
// database or a backslash and the account.
TEST_P(TokenLogin, AllowedAccountsAreListed) {
  const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault + "\\WinUsers";
  // A local group with a member: the group of the database server's account.
  const std::string group = plat::testing::outputOf("id -gn postgres 2>/dev/null | tr -d '\\n'");
  ASSERT_FALSE(group.empty());
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, vaultKey, "UsersList", REG_MULTI_SZ,
                              plat::toMultiString({currentAccount(), "ADMIN", "CORP\\carol"})),
            ERROR_SUCCESS);
  ASSERT_EQ(
      plat::regSetValue(HKEY_LOCAL_MACHINE, vaultKey, "LocalGroupsList", REG_MULTI_SZ, plat::toMultiString({group})),
      ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, vaultKey, "GroupsList", REG_MULTI_SZ,
                              plat::toMultiString({"CORP\\Engineers"})),
            ERROR_SUCCESS);
  LoginClient client(options());
  ASSERT_EQ(client.SimpleConnect(kVault, currentAccount() + "@" + TestKdc::realm(), "Me-krb-1", false), S_OK)
      << client.last().text;
  const LoginStruct request = cvclient::gSqlLoginRecord(currentAccount(), client.last().record);
  ASSERT_EQ(client.GetUsers(kVault, request, false), S_OK) << client.last().text;
  std::vector<std::string> users = client.last().users;
  ASSERT_GE(users.size(), 3u);
  EXPECT_EQ(users[0], "Admin");
  EXPECT_EQ(users[1], currentAccount());
  EXPECT_EQ(users[2], "carol");
  EXPECT_NE(std::find(users.begin(), users.end(), "postgres"), users.end());
  EXPECT_EQ(std::count_if(users.begin(), users.end(), [](const std::string& u) { return plat::iequals(u, "admin"); }),
            1);
  EXPECT_EQ(client.last().groups, (std::vector<std::string>{"CORP\\Engineers"}));
  ASSERT_EQ(client.GetUsers(kVault, request, true), S_OK) << client.last().text;
  EXPECT_EQ(client.last().userDetails[0], "\\Admin");
  EXPECT_EQ(client.last().userDetails[2], "\\carol");  // a listed user's account is its short name
}

// The users-exist check of a system-account vault: one by one (106) and in parallel
// with status words (256), which also names the allowed groups when names remain.
TEST_P(TokenLogin, WhichNamesAreNoAllowedAccounts) {
  const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault + "\\WinUsers";
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, vaultKey, "GroupsList", REG_MULTI_SZ,
                              plat::toMultiString({"CORP\\Engineers"})),
            ERROR_SUCCESS);
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::Domain, "vaultsql");
  request.mvSetText(LoginStruct::Field::SqlPassword, "sql-secret");
  const std::vector<std::string> names{currentAccount(), "no-such-account-x", "ADMIN",
                                       "OTHERDOMAIN\\" + currentAccount()};
  {
    LoginClient client(options());
    ASSERT_EQ(client.UserExists(kVault, request, names), S_OK) << client.last().text;
    std::vector<std::string> unknown = client.last().unknownNames;
    std::sort(unknown.begin(), unknown.end());
    EXPECT_EQ(unknown, (std::vector<std::string>{"OTHERDOMAIN\\" + currentAccount(), "no-such-account-x"}));
  }
  LoginClient client(options());
  ASSERT_EQ(client.UserExists2(kVault, request, names, plat::newGuid()), S_OK) << client.last().text;
  EXPECT_GE(client.last().statusWords, 1);
  std::vector<std::string> unknown = client.last().unknownNames;
  std::sort(unknown.begin(), unknown.end());
  EXPECT_EQ(unknown,
            (std::vector<std::string>{"*CORP\\Engineers", "OTHERDOMAIN\\" + currentAccount(), "no-such-account-x"}));
  // Nothing left: no groups either.
  ASSERT_EQ(client.UserExists2(kVault, request, {currentAccount()}, plat::newGuid()), S_OK) << client.last().text;
  EXPECT_TRUE(client.last().unknownNames.empty());
  // A wrong SQL login gets no answer.
  request.mvSetText(LoginStruct::Field::SqlPassword, "wrong");
  EXPECT_EQ(client.UserExists(kVault, request, names), E_ACCESSDENIED);
}

// A cancel (258) that comes while the parallel check runs ends it with no name.
TEST_P(TokenLogin, ACancelledCheckAnswersNoName) {
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  gvSetUserCheckHook([&](const std::string&) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::seconds(30), [&] { return released; });
  });
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::Domain, "vaultsql");
  request.mvSetText(LoginStruct::Field::SqlPassword, "sql-secret");
  const GUID transfer = plat::newGuid();
  LoginClient client(options());
  HRESULT cancelled = E_FAIL;
  const HRESULT hr = client.UserExists2(kVault, request, {"nobody-1", "nobody-2", currentAccount()}, transfer, [&] {
    LoginClient other(options());
    cancelled = other.CancelOperation(kVault, transfer);
    std::lock_guard<std::mutex> hold(lock);
    released = true;
    changed.notify_all();
  });
  gvSetUserCheckHook({});
  ASSERT_EQ(hr, S_OK) << client.last().text;
  EXPECT_EQ(cancelled, S_OK);
  EXPECT_TRUE(client.last().unknownNames.empty());
}

// The listings after a token exchange: a user's groups and a group's domain from the
// account database, the record carrying the SQL login for an allowed account only;
// the directory searches that this server cannot run report it.
TEST_P(TokenLogin, ListingsAfterATokenExchange) {
  const std::string computer = ComputerName::gzGetName();
  const std::string group = plat::testing::outputOf("id -gn 2>/dev/null | tr -d '\\n'");
  ASSERT_FALSE(group.empty());
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::UserName, currentAccount());
  {
    LoginClient client(options());
    ASSERT_EQ(client.WindowsListing(Op_GetUserGroups, kVault, request, {currentAccount()}, "Kerberos"), S_OK)
        << client.last().text;
    EXPECT_EQ(client.last().listingStatus, S_OK);
    EXPECT_NE(client.last().answer.find(computer + "\\" + group + "\n"), std::string::npos) << client.last().answer;
    EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql");
  }
  {
    LoginClient client(options());
    ASSERT_EQ(client.WindowsListing(Op_GetGroupDomain, kVault, request, {group}, "Negotiate"), S_OK);
    EXPECT_EQ(client.last().answer, computer);
    ASSERT_EQ(client.WindowsListing(Op_GetGroupDomain, kVault, request, {"OTHER\\" + group}, "Kerberos"), S_OK);
    EXPECT_EQ(client.last().answer, "");
  }
  {
    // An account this computer does not know, and the searches of the directory.
    LoginClient client(options());
    EXPECT_EQ(client.WindowsListing(Op_GetUserGroups, kVault, request, {"no-such-account-x"}, "Kerberos"), E_FAIL);
    EXPECT_EQ(client.last().listingStatus, HRESULT_FROM_WIN32(ERROR_NONE_MAPPED));
    // No directory here and no such local group: the group cannot be resolved.
    const HRESULT unresolved = static_cast<HRESULT>(0x80072115u);
    EXPECT_EQ(client.WindowsListing(Op_GetWinUsersEx, kVault, request, {"*"}, "Kerberos"), E_FAIL);
    EXPECT_EQ(client.last().listingStatus, unresolved);
    EXPECT_EQ(client.WindowsListing(Op_GetWinUsersEx2, kVault, request, {"*", "x"}, "Kerberos"), E_FAIL);
    EXPECT_EQ(client.last().listingStatus, unresolved);
    EXPECT_GE(client.last().statusWords, 1);
  }
  // An account the vault does not allow gets its listing, but no SQL login.
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault + "\\WinUsers", "UsersList",
                              REG_MULTI_SZ, plat::toMultiString({"somebody-else"})),
            ERROR_SUCCESS);
  LoginClient client(options());
  EXPECT_EQ(client.WindowsListing(Op_GetGroupDomain, kVault, request, {group}, "Kerberos"), E_KESH_LOGIN_FAILED);
  EXPECT_EQ(client.last().answer, computer);
  EXPECT_EQ(client.last().record.mzGetDomain(), "");
  EXPECT_EQ(client.last().record.mzGetSqlPassword(), "");
}

// The user record (257) and the full name (201): the caller must log in for the record;
// the full name comes from the account database.
TEST_P(TokenLogin, UserRecordAndFullName) {
  LoginStruct caller;
  caller.mvSetText(LoginStruct::Field::UserName, currentAccount() + "@" + TestKdc::realm());
  caller.mvSetText(LoginStruct::Field::Password, "Me-krb-1");
  LoginClient client(options());
  // No directory is configured here: the account is not found (1), with an empty text.
  EXPECT_EQ(client.WindowsRecord(Op_GetWindowsUser, kVault, caller, {currentAccount(), ""}), S_FALSE)
      << client.last().text;
  EXPECT_EQ(client.last().answer, "");
  caller.mvSetText(LoginStruct::Field::Password, "wrong");
  EXPECT_EQ(client.WindowsRecord(Op_GetWindowsUser, kVault, caller, {currentAccount(), ""}), E_ACCESSDENIED);
  EXPECT_EQ(client.WindowsRecord(Op_GenerateUsersThumbnailsFromAD, kVault, caller, {"", currentAccount()}),
            E_ACCESSDENIED);

  LoginStruct request;
  request.mvSetText(LoginStruct::Field::UserName, currentAccount());
  request.mvSetText(LoginStruct::Field::Domain, "vaultsql");
  request.mvSetText(LoginStruct::Field::SqlPassword, "sql-secret");
  ASSERT_EQ(client.GetUserFullName(kVault, request), S_OK) << client.last().text;
  const std::string gecos =
      plat::testing::outputOf("getent passwd " + currentAccount() + " | cut -d: -f5 | cut -d, -f1 | tr -d '\\n'");
  EXPECT_EQ(client.last().answer, gecos);
}

// The control connection's log-in with the caller's ticket (an empty user name): the
// rights come from CanAttachTo and CanCreate, each checked by its own exchange.
TEST_P(TokenLogin, ControlLogInWithATicket) {
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\CanAttachTo", "UsersList", REG_MULTI_SZ,
                              plat::toMultiString({currentAccount()})),
            ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\CanCreate", "UsersList", REG_MULTI_SZ,
                              plat::toMultiString({"somebody-else"})),
            ERROR_SUCCESS);
  cvclient::ControlClient control(options());
  ASSERT_EQ(control.mhOpen(), S_OK) << control.mzLastText();
  uint32_t rights = 0;
  ASSERT_EQ(control.mhLogin("", "", "", false, rights), S_OK) << control.mzLastText();
  EXPECT_EQ(rights, cvclient::kAttachRight);
  std::string name;
  EXPECT_EQ(control.mhGetServerName(name), S_OK);
  EXPECT_EQ(control.mhClose(), S_OK);
  // On neither list: no right, no log-in.
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\CanAttachTo", "UsersList", REG_MULTI_SZ,
                              plat::toMultiString({"somebody-else"})),
            ERROR_SUCCESS);
  cvclient::ControlClient refused(options());
  ASSERT_EQ(refused.mhOpen(), S_OK);
  EXPECT_EQ(refused.mhLogin("", "", "", false, rights), E_KESH_LOGIN_FAILED);
  EXPECT_EQ(rights, 0u);
  refused.mhClose();
}

// A bare name logs in to the vault with the domain its earlier log-in used (UserCache);
// without that entry the bare name is an account of this computer.
TEST_P(TokenLogin, ABareNameTakesTheDomainOfTheUserCache) {
  {
    LoginClient client(options());
    EXPECT_EQ(client.SimpleConnect(kVault, currentAccount(), "Me-krb-1", false), E_KESH_LOGIN_FAILED);
  }
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault + "\\UserCache",
                               currentAccount(), TestKdc::realm()),
            ERROR_SUCCESS);
  LoginClient client(options());
  EXPECT_EQ(client.SimpleConnect(kVault, currentAccount(), "Me-krb-1", false), S_OK) << client.last().text;
  EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql");
}

// The groups of the directory (250) after a token exchange: the first status, the
// groups as the catalog names them (DOMAIN\group), the end; a name finds its group
// only, and a name that finds none gives S_ADS_NOMORE_ROWS and the end at once.
TEST_P(TokenLogin, GroupsOfTheDirectoryAreStreamed) {
  plat::testing::TestDirectory directory;
  ASSERT_TRUE(directory.start()) << directory.log();
  std::string out;
  ASSERT_TRUE(directory.populateStandard(&out)) << out;
  ASSERT_TRUE(gbConfigureTestCatalog(directory.uri(),
                                     "cn=svc-corvane,ou=Service," + plat::testing::TestDirectory::baseDn(), "svc-pw-10",
                                     {"CORVANE=" + plat::testing::TestDirectory::baseDn()}));
  LoginClient client(options());
  ASSERT_EQ(client.GetGroups(kVault, "", "Negotiate"), S_OK) << client.last().text;
  EXPECT_EQ(client.last().listingStatus, S_OK);
  std::vector<std::string> groups = client.last().groups;
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"CORVANE\\engineers", "CORVANE\\staff users"}));
  ASSERT_EQ(client.GetGroups(kVault, "Engineers", "Kerberos"), S_OK) << client.last().text;
  EXPECT_EQ(client.last().groups, (std::vector<std::string>{"CORVANE\\engineers"}));
  ASSERT_EQ(client.GetGroups(kVault, "*", "Kerberos"), S_OK) << client.last().text;
  EXPECT_EQ(client.last().listingStatus, S_ADS_NOMORE_ROWS);
  EXPECT_TRUE(client.last().groups.empty());
}

// The user listings (251, 254) and the picture listing (255) answer from the directory:
// a group's users, nested groups included, disabled accounts left out, as 3 lines each,
// or 28 through the property mapping of the extended listing; the pictures of named users
// found by one search of the catalog, handed to the pictures' writer.
TEST_P(TokenLogin, UserListingsAnswerFromTheDirectory) {
  plat::testing::TestDirectory directory;
  ASSERT_TRUE(directory.start()) << directory.log();
  std::string out;
  ASSERT_TRUE(directory.populateStandard(&out) && directory.populateGroupSet(&out)) << out;
  const std::string base = plat::testing::TestDirectory::baseDn();
  ASSERT_TRUE(
      gbConfigureTestCatalog(directory.uri(), "cn=svc-corvane,ou=Service," + base, "svc-pw-10", {"CORVANE=" + base}));
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::UserName, currentAccount());
  {
    LoginClient client(options());
    ASSERT_EQ(client.WindowsListing(Op_GetWinUsersEx, kVault, request, {"CORVANE\\all engineering"}, "Kerberos"), S_OK)
        << client.last().text;
    EXPECT_EQ(client.last().listingStatus, S_OK);
    EXPECT_EQ(client.last().answer,
              "jdoe\nJohn Doe\njohn.doe@corvane.test\nasmith\nAlice Smith\nalice.smith@corvane.test\n"
              "dlee\nDan Lee\ndan.lee@corvane.test\nnnoname\nnnoname\n\n"
              "ezola\n\xC3\x89mile Zola\nemile.zola@corvane.test\nbjones\nBob Jones\nbob.jones@corvane.test\n");
  }
  {
    LoginClient client(options());
    ASSERT_EQ(client.WindowsListing(Op_GetWinUsersEx2, kVault, request, {"Engineers", "mail,title;"}, "Kerberos"), S_OK)
        << client.last().text;
    EXPECT_EQ(client.last().listingStatus, S_OK);
    std::vector<std::string> lines;
    gvSplitString(client.last().answer, '\n', lines);
    ASSERT_EQ(lines.size(), 3u * 28);
    EXPECT_EQ(lines[0], "jdoe");
    EXPECT_EQ(lines[2], "");  // mail read from the (empty) title
    EXPECT_EQ(lines[20], "SMTP:john.doe@corvane.test;smtp:jdoe@corvane.test;");
    EXPECT_EQ(lines[27], "CORVANE");
    EXPECT_EQ(lines[28], "asmith");
  }
  // Two users with a picture, asked for by user principal name and account name.
  ASSERT_TRUE(directory.modify("dn: cn=John Doe,ou=People," + base +
                                   "\nchangetype: modify\nadd: jpegPhoto\n"
                                   "jpegPhoto:: /9j/4AAQSkZJRgABAQ==\n\ndn: cn=Alice Smith,ou=People," +
                                   base + "\nchangetype: modify\nadd: jpegPhoto\njpegPhoto:: /9j/4AAQSkZJRgABAg==\n",
                               &out))
      << out;
  std::vector<std::string> written;
  gvSetDirectoryPictureWriter([&](const std::string& vault, const std::string& name, const std::string& bytes,
                                  std::string& path, std::string& file) {
    written.push_back(vault + " " + name + " " + std::to_string(bytes.size()));
    file = name + ".png";
    path = "/pictures/" + file;
    return true;
  });
  LoginStruct caller;
  caller.mvSetText(LoginStruct::Field::UserName, currentAccount() + "@" + TestKdc::realm());
  caller.mvSetText(LoginStruct::Field::Password, "Me-krb-1");
  LoginClient client(options());
  const HRESULT pictures =
      client.WindowsRecord(Op_GenerateUsersThumbnailsFromAD, kVault, caller, {"", "jdoe@corvane.test\nasmith\nbjones"});
  gvSetDirectoryPictureWriter({});
  ASSERT_EQ(pictures, S_OK) << client.last().text;
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{kVault + " asmith@corvane.test 13", kVault + " jdoe@corvane.test 13"}));
  std::vector<std::string> lines;
  gvSplitString(client.last().answer, '\n', lines);
  EXPECT_EQ(lines.size(), 6u) << client.last().answer;
  // One search asked for all three names (slapd's own record of its searches).
  std::vector<std::string> logLines;
  gvSplitString(plat::testing::readWhole(directory.logFile()), '\n', logLines);
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& l) {
                            return l.find(" SRCH ") != std::string::npos &&
                                   l.find("=jdoe@corvane.test)") != std::string::npos &&
                                   l.find("=asmith)") != std::string::npos && l.find("=bjones)") != std::string::npos;
                          }),
            1);
}

// The user-picture listing (255) on a running server with the server's own picture
// writer: the directory's JPEGs (made by scripts/picture_bytes.py, an encoder of its own)
// become PNG system files of the vault, read-only at their archive paths, with the
// records and the users' picture fields that the vault's database client reads back.
// Bytes that do not decode store nothing; the same pictures again change nothing; a
// store that fails once its record is made takes the record and the file away again.
class PictureListing : public TokenLogin {
 protected:
  // One answer of the vault database through its own command-line client: rows on lines
  // without the last line end, columns split by "|".
  virtual std::string query(const std::string& statement) {
    std::string out = sql(statement);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Whether the vault is replicated (its pictures then recorded as held by this server).
  virtual bool replicated() const { return false; }

  // The answer of 255 for the names, as name -> (path, file).
  std::map<std::string, std::pair<std::string, std::string>> listPictures(const std::string& names) {
    LoginStruct caller;
    caller.mvSetText(LoginStruct::Field::UserName, currentAccount() + "@" + TestKdc::realm());
    caller.mvSetText(LoginStruct::Field::Password, "Me-krb-1");
    LoginClient client(options());
    EXPECT_EQ(client.WindowsRecord(Op_GenerateUsersThumbnailsFromAD, kVault, caller, {"", names}), S_OK)
        << client.last().text;
    std::vector<std::string> lines;
    gvSplitString(client.last().answer, '\n', lines);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    EXPECT_EQ(lines.size() % 3, 0u) << client.last().answer;
    std::map<std::string, std::pair<std::string, std::string>> pictures;
    for (size_t i = 0; i + 2 < lines.size(); i += 3) pictures[lines[i]] = {lines[i + 1], lines[i + 2]};
    return pictures;
  }

  // The files of the vault's system-file folder.
  std::vector<std::string> imageFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(plat::parentDirectory(localPath(1, 1)), ec))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs commands of scripts/picture_bytes.py (each its arguments, plain texts without
  // quotes) in one Python process; what they printed, one line each.
  static std::vector<std::string> pictureTool(const std::vector<std::vector<std::string>>& commands) {
    std::string program = "import sys\nsys.path.insert(0, '" + plat::testing::sourcePath("scripts") +
                          "')\nimport picture_bytes\nfor args in [";
    for (const auto& args : commands) {
      program += "[''";
      for (const std::string& a : args) {
        EXPECT_EQ(a.find_first_of("'\\\n"), std::string::npos) << a;
        program += ", '" + a + "'";
      }
      program += "], ";
    }
    program += "]:\n    if picture_bytes.main(args) != 0: sys.exit(1)\n";
    std::string out;
    EXPECT_EQ(plat::testing::run("python3 -c " + shellQuoted(program), &out), 0) << out;
    std::vector<std::string> lines;
    gvSplitString(out, '\n', lines);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  void picturesAreKeptInTheVault() {
    const std::string dir = root_->path();
    std::string out;
    // Small pictures: the encoder is plain Python. Bob's is John's cut short.
    pictureTool({{"jpeg", "32", "24", dir + "/jdoe.jpg"},
                 {"jpeg", "24", "24", dir + "/asmith.jpg", "--grey"},
                 {"jpeg", "16", "16", dir + "/asmith-2.jpg", "--grey"}});
    ASSERT_EQ(plat::testing::run("head -c 300 " + dir + "/jdoe.jpg > " + dir + "/bjones.jpg", &out), 0) << out;

    plat::testing::TestDirectory directory;
    ASSERT_TRUE(directory.start()) << directory.log();
    ASSERT_TRUE(directory.populateStandard(&out)) << out;
    const std::string base = plat::testing::TestDirectory::baseDn();
    ASSERT_TRUE(
        gbConfigureTestCatalog(directory.uri(), "cn=svc-corvane,ou=Service," + base, "svc-pw-10", {"CORVANE=" + base}));
    auto setPhoto = [&](const std::string& cn, const std::string& file) {
      return directory.modify("dn: cn=" + cn + ",ou=People," + base + "\nchangetype: modify\nreplace: jpegPhoto\n" +
                                  "jpegPhoto:< file://" + dir + "/" + file + "\n",
                              &out);
    };
    ASSERT_TRUE(setPhoto("John Doe", "jdoe.jpg") && setPhoto("Alice Smith", "asmith.jpg") &&
                setPhoto("Bob Jones", "bjones.jpg"))
        << out;

    // The directory users of the vault, with their principal names on their cards.
    {
      const SpMgrPtr session = DbsMgr::mpoGetInstance()->mpoGetSpArchive(kVault)->mpoGetSession();
      Lst<SpUmUser> users;
      for (const char* name : {"jdoe", "asmith", "bjones"}) {
        SpUmUser u;
        u.mvSetName(name);
        u.mvSetUserType(2);
        u.mvSetCardField(SpCardField::UserPrincipalName, std::string(name) + "@corvane.test");
        users.AddTail(u);
      }
      ASSERT_EQ(SpUserMgr(*session.get()).mhSaveUsers(0, 0, users, 0, true, true, 0, 0, 8), S_OK)
          << session->moGetLastError();
    }
    log();
    const std::string names = "jdoe@corvane.test\nasmith\nbjones";

    struct Stored {
      const char* user;
      const char* foundAs;
      int width, height;
      bool grey;
    };
    const Stored stored[] = {
        {"jdoe", "jdoe@corvane.test", 32, 24, false},
        {"asmith", "asmith@corvane.test", 24, 24, true},
    };
    std::map<std::string, std::pair<std::string, std::string>> first = listPictures(names);
    ASSERT_EQ(first.size(), 2u);
    std::map<std::string, ino_t> inodes;
    std::vector<std::vector<std::string>> compare;
    for (const Stored& c : stored) {
      SCOPED_TRACE(c.user);
      ASSERT_EQ(first.count(c.foundAs), 1u);
      const auto& [path, file] = first[c.foundAs];
      EXPECT_EQ(file, std::string(kPictureNamePrefix) + "user_" + c.foundAs + ".png");
      const std::string fields = query(std::string("SELECT picture_file_id, picture_name, picture_manual FROM cv_agents"
                                                   " WHERE agent_kind = 1 AND name = '") +
                                       c.user + "'");
      const std::string id = fields.substr(0, fields.find('|'));
      EXPECT_EQ(fields, id + "|" + file + "|0");
      EXPECT_EQ(query("SELECT file_name FROM cv_items WHERE item_type = 2 AND item_id = " + id), file);
      EXPECT_EQ(path.rfind(localPath(std::stoi(id), 1) + "/", 0), 0u) << path;
      EXPECT_EQ(headRevision(std::stoi(id), 1), 1);
      {
        // Served by the file operations as a card image is.
        cvclient::FileClient files(options());
        cvclient::FileRequest r = request(std::stoi(id), 1);
        r.revision = 1;
        r.versionUid = 0;
        const std::string copy = outPath();
        EXPECT_EQ(files.GetFile(r, cvclient::LocalSink{-1, copy}), S_OK) << files.last().text;
        EXPECT_EQ(readBytes(copy), readBytes(path));
      }
      EXPECT_EQ(query(std::string("SELECT v.var_id, v.value FROM cv_settings_vars v JOIN cv_agents a ON"
                                  " a.agent_id = v.agent_id WHERE a.agent_kind = 1 AND a.name = '") +
                      c.user + "' AND v.var_id = 42"),
                "42|" + file);
      EXPECT_TRUE(std::regex_match(
          query(std::string("SELECT v.value FROM cv_settings_vars v JOIN cv_agents a ON a.agent_id = v.agent_id"
                            " WHERE a.agent_kind = 1 AND a.name = '") +
                c.user + "' AND v.var_id = 41"),
          std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.000)")));
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0440u);  // read-only, not for other accounts
      inodes[c.user] = st.st_ino;
      EXPECT_EQ(plat::testing::run("pngcheck -q " + shellQuoted(path), &out), 0) << out;
      compare.push_back({"compare", path, std::to_string(c.width), std::to_string(c.height)});
      if (c.grey) compare.back().push_back("--grey");
    }
    // The pixels against the pattern the JPEGs were made of.
    for (const std::string& difference : pictureTool(compare))
      EXPECT_LE(std::stoi(difference), 24) << "largest sample difference";
    // The cut JPEG: no record, no file, the user as it was, and the log says why.
    EXPECT_EQ(query("SELECT picture_file_id, picture_name FROM cv_agents WHERE agent_kind = 1 AND name = 'bjones'"),
              "0|");
    EXPECT_EQ(query("SELECT COUNT(*) FROM cv_items WHERE item_type = 2"), "2");
    const std::string holdings = "SELECT COUNT(*) FROM cv_holdings WHERE item_type = 2";
    EXPECT_EQ(query(holdings), replicated() ? "2" : "0");
    EXPECT_EQ(imageFiles().size(), 2u);
    EXPECT_EQ(logged("The directory picture of 'bjones@corvane.test' was not stored"), 1);

    // The same pictures again: the same answer, nothing written.
    const std::string before = query("SELECT name, picture_file_id, picture_date FROM cv_agents ORDER BY name");
    EXPECT_EQ(listPictures(names), first);
    EXPECT_EQ(query("SELECT name, picture_file_id, picture_date FROM cv_agents ORDER BY name"), before);
    EXPECT_EQ(query("SELECT COUNT(*) FROM cv_items WHERE item_type = 2"), "2");
    for (const Stored& c : stored) {
      struct stat st {};
      ASSERT_EQ(::lstat(first[c.foundAs].first.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, inodes[c.user]) << c.user;
    }

    // A new picture whose store fails at a step after its record: the record and the
    // file go again, the user keeps the picture it had.
    ASSERT_TRUE(setPhoto("Alice Smith", "asmith-2.jpg")) << out;
    const std::vector<std::string> files = imageFiles();
    for (const char* step : {"recorded", "placed"}) {
      SCOPED_TRACE(step);
      gvSetPictureStoreFault([step](std::string_view at) { return at != step; });
      const auto answer = listPictures(names);
      gvSetPictureStoreFault({});
      EXPECT_EQ(answer.count("asmith@corvane.test"), 0u);
      EXPECT_EQ(answer.count("jdoe@corvane.test"), 1u);
      EXPECT_EQ(query("SELECT COUNT(*) FROM cv_items WHERE item_type = 2"), "2");
      EXPECT_EQ(query(holdings), replicated() ? "2" : "0");
      EXPECT_EQ(query("SELECT name, picture_file_id, picture_date FROM cv_agents ORDER BY name"), before);
      EXPECT_EQ(imageFiles(), files);
    }
    // Without the fault the new picture is stored under a new id.
    const auto answer = listPictures(names);
    ASSERT_EQ(answer.count("asmith@corvane.test"), 1u);
    EXPECT_NE(answer.at("asmith@corvane.test").first, first["asmith@corvane.test"].first);
    EXPECT_EQ(query("SELECT COUNT(*) FROM cv_items WHERE item_type = 2"), "3");
    EXPECT_EQ(query(holdings), replicated() ? "3" : "0");
    const std::vector<std::string> difference =
        pictureTool({{"compare", answer.at("asmith@corvane.test").first, "16", "16", "--grey"}});
    ASSERT_EQ(difference.size(), 1u);
    EXPECT_LE(std::stoi(difference[0]), 24) << "largest sample difference";
  }
};

class PictureListingOnSqlite : public PictureListing {};

TEST_P(PictureListingOnSqlite, PicturesAreKeptInTheVault) { picturesAreKeptInTheVault(); }

// The same on a replicated vault whose database is on PostgreSQL (the test program's
// cluster), read back with psql.
class PictureListingOnPostgres : public PictureListing {
 protected:
  std::string vaultInstallOptions() override {
    static int counter = 0;
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    const std::string n = std::to_string(++counter);
    database_ = "pictures_" + n;
    cluster.createUserAndDatabase("pictures_user_" + n, "pictures-pass", database_);
    const std::string password = root_->path() + "/sql-password";
    EXPECT_EQ(plat::writeFileAtomic(password, "pictures-pass", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    return " --database-server " + shellQuoted("127.0.0.1:" + std::to_string(cluster.port())) + " --database-name " +
           database_ + " --sql-user pictures_user_" + n + " --sql-password-file " + shellQuoted(password);
  }
  // The vault keeps the database login the vault tool gave it.
  void configure() override {
    const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;
    std::string user, guid;
    ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlUsername", user), ERROR_SUCCESS);
    ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlPWGuid", guid), ERROR_SUCCESS);
    TokenLogin::configure();
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlUsername", user), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlPWGuid", guid), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "Replicate", 1), ERROR_SUCCESS);
  }
  bool replicated() const override { return true; }
  std::string query(const std::string& statement) override {
    std::string out = plat::testing::programCluster().psql(database_, statement);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string database_;
};

TEST_P(PictureListingOnPostgres, PicturesAreKeptInTheVault) { picturesAreKeptInTheVault(); }

INSTANTIATE_TEST_SUITE_P(Current, TokenLogin, ::testing::Values(Scheme{false, true}), schemeName);
INSTANTIATE_TEST_SUITE_P(Current, PictureListingOnSqlite, ::testing::Values(Scheme{false, true}), schemeName);
INSTANTIATE_TEST_SUITE_P(Current, PictureListingOnPostgres, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
