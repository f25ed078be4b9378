// Log-in and user requests of a vault with own users, end to end: the project's client
// against a running server, in both key-exchange schemes. The vault's administrator and
// SQL login are set up as an installation leaves them (registry values and secrets).
#include "LoginClient.h"
#include "LsaPasswordStore.h"
#include "RecordingHost.h"
#include "TransferFixture.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace transfertest {
namespace {

using cvclient::ClientOptions;
using cvclient::LoginClient;

class LoginRequests : public TransferTest {
 protected:
  void configure() override {
    const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "ConnectType", 7), ERROR_SUCCESS);  // own users
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "UseDefaultUsers", 0), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey + "\\VelloranUsers", "Admin",
                                 "0c000000-0000-4000-8000-000000000001"),
              ERROR_SUCCESS);
    gvStorePrivateData("0c000000-0000-4000-8000-000000000001", "Adm1n-secret");
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlUsername", "vaultsql"), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlPWGuid", "0c000000-0000-4000-8000-0000000000ff"),
              ERROR_SUCCESS);
    gvStorePrivateData("0c000000-0000-4000-8000-0000000000ff", "sql-secret");
    // Notices go out every second.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\Notifications", "SendInterval", 1),
              ERROR_SUCCESS);
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
  }
  void TearDown() override {
    TransferTest::TearDown();
    gpoGetUserInterface()->mvSetHost(nullptr);
    // No password reached a log line.
    for (const auto& e : host_->entries())
      for (const char* pw : {"Adm1n-secret", "sql-secret", "Carol-pw", "Carol-new", "guess"})
        EXPECT_EQ(e.message.find(pw), std::string::npos) << e.message;
    host_->Release();
  }
  RecordingHost* host_ = nullptr;
};

TEST_P(LoginRequests, OwnUsersLogInListAndAreAdded) {
  LoginClient client(options());
  ASSERT_EQ(client.Identify(kVault), S_OK) << client.last().text;
  EXPECT_EQ(client.last().identification, 0x43564653u);
  ASSERT_EQ(client.GetConnectType(kVault), S_OK) << client.last().text;
  EXPECT_EQ(client.last().record.miGetConnectType(), 7);

  // The administrator logs in and is handed the vault's SQL login.
  ASSERT_EQ(client.SimpleConnect(kVault, "Admin", "Adm1n-secret", true), S_OK) << client.last().text;
  EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql");
  EXPECT_TRUE(client.last().haveVaultInfo);
  EXPECT_EQ(client.last().vaultFormatVersion, 900u);
  EXPECT_EQ(client.last().vaultInfoTag, 2u);
  EXPECT_EQ(client.last().serverId, 1u);
  const LoginStruct sqlLogin = cvclient::gSqlLoginRecord("Admin", client.last().record);

  // Log-in failures: wrong password, unknown user, empty name.
  struct Case {
    const char* user;
    const char* password;
    HRESULT result;
  };
  for (const Case& c : {Case{"Admin", "guess", E_KESH_LOGIN_FAILED}, Case{"nobody", "guess", E_KESH_LOGIN_FAILED},
                        Case{"", "guess", E_KESH_LOGIN_FAILED}})
    EXPECT_EQ(client.SimpleConnect(kVault, c.user, c.password, false), c.result) << c.user;

  // Adding a user needs the administrator's password in the same request.
  EXPECT_EQ(client.AddUser(kVault, "carol", "Carol-pw", "Admin", "guess"), E_ACCESSDENIED);
  ASSERT_EQ(client.AddUser(kVault, "carol", "Carol-pw", "Admin", "Adm1n-secret"), S_OK) << client.last().text;
  EXPECT_EQ(client.SimpleConnect(kVault, "carol", "Carol-pw", false), S_OK) << client.last().text;
  // A user changes its own password with the current one.
  ASSERT_EQ(client.AddUser(kVault, "carol", "Carol-new", "carol", "Carol-pw"), S_OK) << client.last().text;
  EXPECT_EQ(client.SimpleConnect(kVault, "carol", "Carol-pw", false), E_KESH_LOGIN_FAILED);
  EXPECT_EQ(client.SimpleConnect(kVault, "carol", "Carol-new", false), S_OK);

  // Listing and checks with the SQL login of a log-in's answer; without it, refused.
  ASSERT_EQ(client.GetUsers(kVault, sqlLogin, false), S_OK) << client.last().text;
  EXPECT_EQ(client.last().users, (std::vector<std::string>{"Admin", "carol"}));
  ASSERT_EQ(client.UserExists(kVault, sqlLogin, {"CAROL", "dave", "Dave", "erin"}), S_OK) << client.last().text;
  EXPECT_EQ(client.last().unknownNames, (std::vector<std::string>{"dave", "erin"}));
  LoginStruct noLogin;
  noLogin.mvSetText(LoginStruct::Field::UserName, "Admin");
  EXPECT_EQ(client.GetUsers(kVault, noLogin, false), E_ACCESSDENIED);

  ASSERT_EQ(client.GetSqlCredentials(kVault), S_OK) << client.last().text;
  EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql");
}

// Every request that checks a password counts its failures by name in one table: the
// third failure in a row waits, and it waits outside the request lock, so another
// client's user request is served meanwhile.
TEST_P(LoginRequests, EveryPasswordCheckIsDelayedOutsideTheRequestLock) {
  LoginClient admin(options());
  ASSERT_EQ(admin.SimpleConnect(kVault, "Admin", "Adm1n-secret", false), S_OK) << admin.last().text;
  const LoginStruct sqlLogin = cvclient::gSqlLoginRecord("Admin", admin.last().record);
  using Attempt = std::function<HRESULT(LoginClient&)>;
  const Attempt logIn = [](LoginClient& c) { return c.SimpleConnect(kVault, "Admin", "guess", false); };
  const Attempt logInWithInfo = [](LoginClient& c) { return c.SimpleConnect(kVault, "Admin", "guess", true); };
  const Attempt adminProof = [](LoginClient& c) { return c.AddUser(kVault, "carol", "Carol-pw", "Admin", "guess"); };
  const Attempt ownProof = [](LoginClient& c) { return c.AddUser(kVault, "carol", "Carol-new", "carol", "guess"); };
  const struct {
    const char* what;
    std::vector<Attempt> attempts;  // the last one is the third failure of the name
    const char* name;
  } cases[] = {
      {"log-ins (102, 107)", {logIn, logInWithInfo, logIn}, "Admin"},
      {"the administrator's proof of adding a user (104)", {adminProof, adminProof, adminProof}, "Admin"},
      {"a user's proof of its own password change (104)", {ownProof, ownProof, ownProof}, "carol"},
      {"log-ins and proofs count together", {adminProof, logIn, adminProof}, "Admin"},
  };
  for (const auto& c : cases) {
    HRESULT during = E_FAIL;
    DelayWatch watch([&] {
      ClientOptions quick = options();
      quick.timeoutSeconds = 5;  // a request that waits for the lock fails instead
      LoginClient other(quick);
      during = other.GetUsers(kVault, sqlLogin, false);
    });
    LoginClient client(options());
    for (const Attempt& attempt : c.attempts) EXPECT_LT(attempt(client), 0) << c.what;
    const std::vector<std::string> waits = watch.names();
    ASSERT_EQ(waits.size(), 1u) << c.what;
    EXPECT_TRUE(plat::iequals(waits[0], c.name)) << c.what << ": " << waits[0];
    EXPECT_EQ(during, S_OK) << c.what;
  }
}

// A client registered for the vault's notices receives the event another client posts,
// and the shutdown notice when the server stops.
TEST_P(LoginRequests, NoticesReachTheRegisteredClient) {
  LoginClient watcher(options());
  ASSERT_EQ(watcher.RegisterForNotices(kVault, 3, -1, -1), S_OK) << watcher.last().text;
  EXPECT_GT(watcher.last().clientId, 0);
  LoginClient poster(options());
  ASSERT_EQ(poster.PostNotice(kVault, 3, 11, 12), S_OK) << poster.last().text;
  ASSERT_EQ(watcher.WaitForNotice(15), S_OK) << watcher.last().text;
  EXPECT_EQ(watcher.last().noticeVault, kVault);
  EXPECT_EQ(watcher.last().noticeEvent, 3);
  EXPECT_EQ(watcher.last().noticeArgument1, 11);
  EXPECT_EQ(watcher.last().noticeArgument2, 12);
  // Posting as somebody else's client is refused.
  EXPECT_LT(poster.PostNotice(kVault, 3, 1, 1, watcher.last().clientId + 1000), 0);
  server_->mvStop();
  ASSERT_EQ(watcher.WaitForNotice(15), S_OK) << watcher.last().text;
  EXPECT_EQ(watcher.last().noticeEvent, 6);
}

INSTANTIATE_TEST_SUITE_P(Schemes, LoginRequests, ::testing::Values(Scheme{false, true}, Scheme{true, true}),
                         schemeName);

}  // namespace
}  // namespace transfertest
