// Log-ins and user lists of a vault whose users live in a directory: the project's
// client against a running server, the server against a throwaway slapd with the
// standard data set (see TestDirectory.h). The service account is held to a size limit
// of 3 entries, so the listing has to page.
#include "LoginClient.h"
#include "LsaPasswordStore.h"
#include "TransferFixture.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/TestDirectory.h"

namespace transfertest {
namespace {

using cvclient::LoginClient;

class DirectoryLogin : public TransferTest {
 protected:
  void configure() override {
    ASSERT_TRUE(directory_.start()) << directory_.log();
    std::string out;
    ASSERT_TRUE(directory_.populateStandard(&out)) << out;
    const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "ConnectType", 0x10), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "UseDefaultUsers", 0), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlUsername", "vaultsql"), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlPWGuid", "0e000000-0000-4000-8000-0000000000ff"),
              ERROR_SUCCESS);
    gvStorePrivateData("0e000000-0000-4000-8000-0000000000ff", "sql-secret");
    ldapKey_ = vaultKey + "\\LdapUsers";
    setString("Uri", directory_.ldapiUri());
    setString("Server", "127.0.0.1");
    setString("Username", "svc-corvane");
    setString("PWGuid", "0e000000-0000-4000-8000-000000000001");
    gvStorePrivateData("0e000000-0000-4000-8000-000000000001", "svc-pw-10");
    setString("UserContext", "ou=Service," + plat::testing::TestDirectory::baseDn());
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, ldapKey_, "Contexts", REG_MULTI_SZ,
                                plat::toMultiString({"ou=People," + plat::testing::TestDirectory::baseDn(),
                                                     "ou=Staff," + plat::testing::TestDirectory::baseDn()})),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, ldapKey_, "TimeoutSeconds", 5), ERROR_SUCCESS);
  }
  void setString(const char* name, const std::string& value) {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, ldapKey_, name, value), ERROR_SUCCESS);
  }
  HRESULT logIn(const std::string& user, const std::string& password) {
    LoginClient client(options());
    return client.SimpleConnect(kVault, user, password, false);
  }

  plat::testing::TestDirectory directory_;
  std::string ldapKey_;
};

// Who gets in: the right password of the one entry a name matches in the first context
// that holds it; never a wrong or empty password, a disabled account, or a filter made
// of the name.
TEST_P(DirectoryLogin, LogInBindsAsTheOneMatchingEntry) {
  const struct {
    const char* what;
    const char* user;
    const char* password;
    HRESULT expected;
  } cases[] = {
      {"right password", "asmith", "alice-pw-2", S_OK},
      {"the same by the naming attribute", "Alice Smith", "alice-pw-2", S_OK},
      {"wrong password", "asmith", "alice-pw-9", E_KESH_LOGIN_FAILED},
      {"empty password", "asmith", "", E_KESH_LOGIN_FAILED},
      {"unknown user", "nobody", "alice-pw-2", E_KESH_LOGIN_FAILED},
      {"a name that would be a filter", "*)(sAMAccountName=*", "alice-pw-2", E_KESH_LOGIN_FAILED},
      {"a wildcard name", "*", "alice-pw-2", E_KESH_LOGIN_FAILED},
      {"a name with a star, literally", "star*name", "star-pw-6", S_OK},
      {"a disabled account", "cwhite", "carol-pw-4", E_KESH_LOGIN_FAILED},
      {"a user of a sub-container", "dlee", "dan-pw-7", S_OK},
      {"a name in two contexts: the first context decides", "jdoe", "john-pw-1", S_OK},
      {"the second context's entry of that name does not count", "jdoe", "jane-pw-8", E_KESH_LOGIN_FAILED},
      {"a user of the second context", "mgarcia", "maria-pw-9", S_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(logIn(c.user, c.password), c.expected) << c.what;
}

// The list: "Admin" and every user directly below each context, across the size limit
// and sorted; the second lines carry the naming value. Users-exist answers from the
// same list.
TEST_P(DirectoryLogin, UsersAreListedFromTheDirectory) {
  LoginClient client(options());
  ASSERT_EQ(client.SimpleConnect(kVault, "asmith", "alice-pw-2", false), S_OK) << client.last().text;
  const LoginStruct request = cvclient::gSqlLoginRecord("asmith", client.last().record);
  ASSERT_EQ(client.GetUsers(kVault, request, false), S_OK) << client.last().text;
  EXPECT_EQ(client.last().users,
            (std::vector<std::string>{"Admin", "asmith", "bjones", "cwhite", "ezola", "jdoe", "mgarcia", "star*name"}));
  ASSERT_EQ(client.GetUsers(kVault, request, true), S_OK) << client.last().text;
  const auto& users = client.last().users;
  const auto& details = client.last().userDetails;
  ASSERT_EQ(users.size(), details.size());
  std::map<std::string, std::vector<std::string>> named;
  for (size_t i = 0; i < users.size(); ++i) named[users[i]].push_back(details[i]);
  EXPECT_EQ(named["Admin"], (std::vector<std::string>{"Admin"}));
  EXPECT_EQ(named["jdoe"], (std::vector<std::string>{"Jane Doe", "John Doe"}));
  EXPECT_EQ(named["star*name"], (std::vector<std::string>{"paren(s)"}));
  EXPECT_EQ(named.count("dlee"), 0u);  // one level below each context only

  ASSERT_EQ(client.UserExists(kVault, request, {"ASMITH", "nobody", "admin", "dlee", "*"}), S_OK) << client.last().text;
  EXPECT_EQ(client.last().unknownNames, (std::vector<std::string>{"*", "dlee", "nobody"}));
}

// Passwords stay off plain network connections unless the administrator allowed it,
// and a stopped directory fails the log-in instead of holding it.
TEST_P(DirectoryLogin, PlainConnectionsAndAStoppedDirectory) {
  setString("Uri", directory_.uri());  // ldap://127.0.0.1:port, no TLS there
  EXPECT_LT(logIn("asmith", "alice-pw-2"), 0);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, ldapKey_, "AllowPlainBind", 1), ERROR_SUCCESS);
  EXPECT_EQ(logIn("asmith", "alice-pw-2"), S_OK);
  directory_.stop();
  const HRESULT hr = logIn("asmith", "alice-pw-2");
  EXPECT_LT(hr, 0);
  EXPECT_NE(hr, S_OK);
}

INSTANTIATE_TEST_SUITE_P(Current, DirectoryLogin, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
