// Log-in and user requests of a vault with own users, end to end: the project's client
// against a running server, in both key-exchange schemes. The vault's administrator and
// SQL login are set up as an installation leaves them (registry values and secrets).
#include <fstream>

#include "LoginClient.h"
#include "LsaPasswordStore.h"
#include "RecordingHost.h"
#include "Registry.h"
#include "SettingsCatalogue.h"
#include "TransferFixture.h"
#include "VaultTypeStore.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/TempDir.h"
#include "vaultdb/VaultDbInfo.h"

namespace transfertest {
namespace {

using cvclient::ClientOptions;
using cvclient::LoginClient;

class LoginRequests : public TransferTest {
 protected:
  void configure() override {
    setOwnUsersVault(7, "Adm1n-secret");
    // Notices go out every second.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\Notifications", "SendInterval", 1),
              ERROR_SUCCESS);
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
  }
  void TearDown() override {
    TransferTest::TearDown();
    gpoGetUserInterface()->mvSetHost(nullptr);
    // A set-up that failed before configure() made the host has no log to look at.
    if (!host_) return;
    // No password reached a log line.
    for (const auto& e : host_->entries())
      for (const char* pw : {"Adm1n-secret", "sql-secret", "Carol-pw", "Carol-new", "guess"})
        EXPECT_EQ(e.message.find(pw), std::string::npos) << e.message;
    host_->Release();
    host_ = nullptr;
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

  // The vault's SQL login only after a log-in; a wrong password or no user gets the
  // refusal and no record.
  ASSERT_EQ(client.GetSqlCredentials(kVault, "carol", "Carol-new"), S_OK) << client.last().text;
  EXPECT_EQ(client.last().record.mzGetDomain(), "vaultsql");
  EXPECT_EQ(client.last().record.mzGetSqlPassword(), "sql-secret");
  EXPECT_EQ(client.last().record.mzGetPassword(), "");
  for (const char* user : {"carol", "", "nobody"}) {
    EXPECT_EQ(client.GetSqlCredentials(kVault, user, "Carol-pw"), E_ACCESSDENIED) << user;
    EXPECT_FALSE(client.last().haveRecord) << user;
  }
}

// The DefaultConnectType that a new state root gets from the setup wizard's silent
// installation (as ./scripts/run.sh sets one up: the settings its own test checks the
// installation's output against), read back by the registry tool from a state root of
// its own.
DWORD firstRunDefaultConnectType() {
  plat::testing::TempDir root;
  const std::string cvreg = shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(root.path());
  const std::string config = plat::testing::sourcePath("gui/wizard/tests/data/silent-install-applied.reg");
  // The server key's own section of the golden file: its other sections hold placeholders
  // for this machine's names (<computer>, <admins>) that only the wizard's test fills in.
  std::ifstream in(config);
  const std::string header = std::string("[HKEY_LOCAL_MACHINE\\") + kServerKey + "]";
  std::string line, section = "Windows Registry Editor Version 5.00\n\n";
  bool inServerKey = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') inServerKey = line == header;
    if (inServerKey) section += line + "\n";
  }
  const std::string serverSection = root.path() + "/server-key.reg";
  std::ofstream(serverSection) << section;
  std::string out;
  if (plat::testing::run(cvreg + " import " + shellQuoted(serverSection) + " 2>&1", &out) != 0) return 0;
  const std::string serverKey = std::string("HKLM\\") + kServerKey;
  out = plat::testing::outputOf(cvreg + " query " + shellQuoted(serverKey) + " /v DefaultConnectType 2>&1");
  const size_t at = out.find("0x");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(out.substr(at), nullptr, 16));
}

// Adding an own user needs the connect type's bit 0x02: without it the request is
// refused and the log says which setting lacks what; the default of a new state root has
// it, so the administrator adds users as docs/running.md shows.
TEST_P(LoginRequests, AddingOwnUsersNeedsTheirBitAndARefusalSaysWhy) {
  const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;
  const DWORD firstRun = firstRunDefaultConnectType();
  ASSERT_NE(firstRun, 0u);
  const struct {
    const char* what;
    DWORD vaultConnectType;  // 0: none, the server's DefaultConnectType applies
    DWORD defaultConnectType;
    HRESULT result;
    int refusalLines;
  } cases[] = {
      {"own users alone (4)", 4, 4, E_ZLC_INVALID_OPERATION, 1},
      {"the default of a new state root", 0, firstRun, S_OK, 0},
  };
  int user = 0;
  for (const auto& c : cases) {
    if (c.vaultConnectType)
      ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "ConnectType", c.vaultConnectType), ERROR_SUCCESS);
    else {
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, vaultKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
      EXPECT_EQ(RegDeleteValue(key, "ConnectType"), ERROR_SUCCESS);
      RegCloseKey(key);
    }
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "DefaultConnectType", c.defaultConnectType),
              ERROR_SUCCESS);
    const size_t before = host_->entries().size();
    const std::string name = "user" + std::to_string(++user);
    LoginClient client(options());
    EXPECT_EQ(client.AddUser(kVault, name, "Carol-pw", "Admin", "Adm1n-secret"), c.result) << c.what;
    EXPECT_EQ(client.SimpleConnect(kVault, name, "Carol-pw", false), c.result == S_OK ? S_OK : E_KESH_LOGIN_FAILED)
        << c.what;
    int refusals = 0;
    const auto entries = host_->entries();
    for (size_t i = before; i < entries.size(); ++i)
      if (entries[i].message.find("'" + name + "' to vault '" + kVault + "'") != std::string::npos &&
          entries[i].message.find("lacks the bit 0x02") != std::string::npos &&
          entries[i].message.find("DefaultConnectType") != std::string::npos)
        ++refusals;
    EXPECT_EQ(refusals, c.refusalLines) << c.what;
  }
}

// An administrator removes an own user with the vault tool on the server's machine (the
// protocol has no request for it): the name no longer logs in, its password secret is
// gone; "Admin" and names that are not there are refused with the reason.
TEST_P(LoginRequests, TheVaultToolRemovesAnOwnUser) {
  LoginClient client(options());
  ASSERT_EQ(client.AddUser(kVault, "carol", "Carol-pw", "Admin", "Adm1n-secret"), S_OK) << client.last().text;
  ASSERT_EQ(client.SimpleConnect(kVault, "carol", "Carol-pw", false), S_OK) << client.last().text;
  const std::string usersKey = std::string(kVaultsKey) + "\\" + kVault + "\\VelloranUsers";
  std::string secret;
  {
    Registry users;
    ASSERT_TRUE(users.mbOpen(HKEY_LOCAL_MACHINE, usersKey.c_str(), KEY_READ));
    ASSERT_TRUE(users.mbQueryString("carol", secret));
  }
  std::vector<uint8_t> stored;
  ASSERT_EQ(plat::secretRetrieve(secret, stored), S_OK);
  const struct {
    const char* user;
    int status;
    const char* says;
    const char* password;  // then logs in with it or not
    HRESULT login;
  } cases[] = {
      {"carol", 0, "own user carol removed from vault T's users", "Carol-pw", E_KESH_LOGIN_FAILED},
      {"carol", 1, "vault T has no own user carol", "Carol-pw", E_KESH_LOGIN_FAILED},
      {"Admin", 1, "Admin cannot be removed", "Adm1n-secret", S_OK},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(plat::testing::run(shellQuoted(kBin + "/cvvault") + " --root " + shellQuoted(root_->path()) +
                                     " remove-user " + kVault + " " + c.user + " 2>&1",
                                 &out),
              c.status)
        << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(client.SimpleConnect(kVault, c.user, c.password, false), c.login) << c.user;
  }
  EXPECT_LT(plat::secretRetrieve(secret, stored), 0);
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
// A log-in reads its vault's type and connect type from what the server keeps while
// the settings stay: ten log-ins of the administrator ask the secret store for the
// entry of the vault's type at most once (through the property reader, which walks the
// vault's keys and unseals the entry, they asked ten times). A change counts from the
// next request whoever makes it: the connect type written by the registry tool in
// another process, the type's entry stored and removed.
TEST_P(LoginRequests, LogInsKeepTheVaultsTypeUntilItsSettingsChange) {
  const std::string typeName = gzVaultTypeSecretName(gzGetVaultProperty(kVault, "VaultID"));
  ASSERT_FALSE(typeName.empty());
  LoginClient client(options());
  ASSERT_EQ(client.SimpleConnect(kVault, "Admin", "Adm1n-secret", false), S_OK) << client.last().text;
  constexpr uint64_t kLogIns = 10;
  plat::countSecretReadsForTests(typeName);
  for (uint64_t i = 0; i < kLogIns; ++i) {
    LoginClient again(options());
    ASSERT_EQ(again.SimpleConnect(kVault, "Admin", "Adm1n-secret", false), S_OK) << again.last().text;
  }
  EXPECT_LE(plat::secretReadsForTests(), 1u) << "reads of the vault type's entry by " << kLogIns << " log-ins";
  plat::countSecretReadsForTests("");

  const auto connectType = [&] {
    LoginClient ask(options());
    EXPECT_EQ(ask.GetConnectType(kVault), S_OK) << ask.last().text;
    return ask.last().record.miGetConnectType();
  };
  ASSERT_EQ(connectType(), 7);
  // Another process writes the connect type.
  std::string said;
  ASSERT_EQ(plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(root_->path()) + " add " +
                                   shellQuoted("HKLM\\" + std::string(kVaultsKey) + "\\" + kVault) +
                                   " /v ConnectType /t REG_DWORD /d 3 /f 2>&1",
                               &said),
            0)
      << said;
  EXPECT_EQ(connectType(), 3);
  // The vault's type, kept in the secret store (no registry write): "1" serves own users.
  ASSERT_TRUE(gbStoreVaultType(gzGetVaultProperty(kVault, "VaultID"), "1"));
  EXPECT_EQ(connectType(), static_cast<int32_t>(settings::kConnectTypeOwnUsers));
  ASSERT_EQ(plat::secretRemove(typeName), S_OK);
  EXPECT_EQ(connectType(), 3);
}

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
