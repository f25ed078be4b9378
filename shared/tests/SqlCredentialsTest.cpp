// The SQL account of a vault and of the server: registry values written here, secrets
// in the real secret store of a state root of the test's own.
#include "SqlCredentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "platform/testing/TempStateRoot.h"

namespace {

const std::string kVault = std::string(kVaultsKey) + "\\Parts";
const std::string kVaultGuid = "11111111-2222-4333-8444-555555555555";
const std::string kServerGuid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

class SqlCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    if (const char* k = ::getenv("CORVANE_MACHINE_KEY")) savedKey_ = k;
    ::unsetenv("CORVANE_MACHINE_KEY");
  }
  void TearDown() override {
    if (savedKey_) ::setenv("CORVANE_MACHINE_KEY", savedKey_->c_str(), 1);
    plat::resetRegistryForTests();
    root_.reset();
  }
  static void account(const std::string& key, const std::string& user, const std::string& guid,
                      const std::optional<std::string>& password) {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "SqlUsername", user), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "SqlPWGuid", guid), ERROR_SUCCESS);
    if (password) gvStorePrivateData(guid, *password);
  }

  std::unique_ptr<plat::testing::TempStateRoot> root_;
  std::optional<std::string> savedKey_;
};

TEST_F(SqlCredentials, VaultValuesWinAndTheServerKeyStandsInForMissingOrUnreadableOnes) {
  struct Row {
    const char* what;
    bool vaultKey;
    std::optional<std::string> vaultUser;  // with its secret when vaultSecret
    bool vaultSecret;
    bool serverAccount;
    HRESULT expected;
    const char* user;
  };
  const Row rows[] = {
      {"vault's own account", true, "vault_user", true, true, S_OK, "vault_user"},
      {"vault lacks SqlUsername", true, std::nullopt, false, true, S_OK, "server_user"},
      {"vault secret missing", true, "vault_user", false, true, S_OK, "server_user"},
      {"vault secret missing, no server account", true, "vault_user", false, false, E_ZLC_BAD_SQL_ACCOUNT, ""},
      {"nothing anywhere", true, std::nullopt, false, false, E_ZLC_CANT_READ_REGISTRY, ""},
      {"no vault key, server has an account", false, std::nullopt, false, true, E_ZLC_VAULT_DOESNT_EXIST, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    plat::resetRegistryForTests();
    root_.reset();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", "s"), ERROR_SUCCESS);
    if (r.vaultKey) {
      ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kVault, "VaultID", "x"), ERROR_SUCCESS);
    }
    if (r.vaultUser)
      account(kVault, *r.vaultUser, kVaultGuid, r.vaultSecret ? std::optional<std::string>("vault pw") : std::nullopt);
    if (r.serverAccount) account(kServerKey, "server_user", kServerGuid, "server pw");
    std::string user = "", password = "unchanged";
    EXPECT_EQ(ghReadSqlCredentials("Parts", user, password), r.expected);
    EXPECT_EQ(user, r.user);
    if (r.expected == S_OK)
      EXPECT_EQ(password, user == "vault_user" ? "vault pw" : "server pw");
    else
      EXPECT_EQ(password, "unchanged");
  }
}

TEST_F(SqlCredentials, EmptyVaultNameReadsTheServerKeyAloneAndBadNamesNameNoVault) {
  std::string user, password;
  EXPECT_EQ(ghReadSqlCredentials("", user, password), E_ZLC_VAULT_DOESNT_EXIST);
  account(kServerKey, "sa", kServerGuid, "pw \u00e9");
  EXPECT_EQ(ghReadSqlCredentials("", user, password), S_OK);
  EXPECT_EQ(user, "sa");
  EXPECT_EQ(password, "pw \u00e9");
  for (const char* bad : {"..", "a\\b", "a/b", "a\nb"})
    EXPECT_EQ(ghReadSqlCredentials(bad, user, password), E_ZLC_VAULT_DOESNT_EXIST) << bad;
}

TEST_F(SqlCredentials, LimitsOfUserNameAndPassword) {
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kVault, "VaultID", "x"), ERROR_SUCCESS);
  std::string user, password;
  // A user name of 128 units does not fit and counts as missing; 127 fits.
  account(kServerKey, std::string(128, 'u'), kServerGuid, "pw");
  EXPECT_EQ(ghReadSqlCredentials("Parts", user, password), E_ZLC_CANT_READ_REGISTRY);
  account(kServerKey, std::string(127, 'u'), kServerGuid, std::string(127, 'p'));
  EXPECT_EQ(ghReadSqlCredentials("Parts", user, password), S_OK);
  EXPECT_EQ(password, std::string(127, 'p'));
  // A password that cannot be handed out whole is a damaged account, never cut short.
  gvStorePrivateData(kServerGuid, std::string(128, 'p'));
  EXPECT_EQ(ghReadSqlCredentials("Parts", user, password), E_ZLC_BAD_SQL_ACCOUNT);
}

TEST_F(SqlCredentials, SetKeepsTheSecretNameAndReplacesTheSecret) {
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kVault, "VaultID", "x"), ERROR_SUCCESS);
  ASSERT_EQ(ghSetSqlCredentials("Parts", "first", "one"), S_OK);
  std::string guid;
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kVault, "SqlPWGuid", guid), ERROR_SUCCESS);
  EXPECT_TRUE(plat::isSecretName(guid)) << guid;
  EXPECT_EQ(guid, plat::asciiLower(guid));
  ASSERT_EQ(ghSetSqlCredentials("Parts", "second", "two"), S_OK);
  std::string again, user, password;
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kVault, "SqlPWGuid", again), ERROR_SUCCESS);
  EXPECT_EQ(again, guid);
  EXPECT_EQ(gzRetrievePrivateData(guid), "two");
  EXPECT_EQ(ghReadSqlCredentials("Parts", user, password), S_OK);
  EXPECT_EQ(user, "second");
  EXPECT_EQ(password, "two");
  // The password is nowhere in the registry.
  std::string text;
  ASSERT_EQ(plat::regExport(std::string("HKEY_LOCAL_MACHINE\\") + kServerKey, text), ERROR_SUCCESS);
  EXPECT_EQ(text.find("two"), std::string::npos);
}

TEST_F(SqlCredentials, SetOfTheServerAndOfMissingVaults) {
  EXPECT_EQ(ghSetSqlCredentials("", "sa", "pw"), E_ZLC_CANT_OPEN_REGISTRY);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", "s"), ERROR_SUCCESS);
  EXPECT_EQ(ghSetSqlCredentials("Parts", "u", "pw"), E_ZLC_VAULT_DOESNT_EXIST);
  EXPECT_EQ(ghSetSqlCredentials("a\\b", "u", "pw"), E_ZLC_VAULT_DOESNT_EXIST);
  ASSERT_EQ(ghSetSqlCredentials("", "sa", "server pw"), S_OK);
  std::string user, password;
  EXPECT_EQ(ghReadSqlCredentials("", user, password), S_OK);
  EXPECT_EQ(user, "sa");
  EXPECT_EQ(password, "server pw");
}

TEST_F(SqlCredentials, DefaultCredentialsAndTheirFailures) {
  std::string user, sqlPassword, adminPassword;
  EXPECT_EQ(ghGetDefaultCredentials(user, sqlPassword, adminPassword), E_ZLC_CANT_OPEN_REGISTRY);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "SqlUsername", "sa"), ERROR_SUCCESS);
  EXPECT_EQ(ghGetDefaultCredentials(user, sqlPassword, adminPassword), E_ZLC_CANT_READ_REGISTRY);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "SqlPWGuid", kServerGuid), ERROR_SUCCESS);
  EXPECT_EQ(ghGetDefaultCredentials(user, sqlPassword, adminPassword), E_ZLC_BAD_SQL_ACCOUNT);
  gvStorePrivateData(kServerGuid, "sql pw");
  EXPECT_EQ(ghGetDefaultCredentials(user, sqlPassword, adminPassword), E_ZLC_CANT_OPEN_REGISTRY);
  const std::string users = std::string(kServerKey) + "\\VelloranUsers";
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, users, "Other", kVaultGuid), ERROR_SUCCESS);
  EXPECT_EQ(ghGetDefaultCredentials(user, sqlPassword, adminPassword), E_ZLC_CANT_READ_REGISTRY);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, users, "Admin", kVaultGuid), ERROR_SUCCESS);
  EXPECT_EQ(ghGetDefaultCredentials(user, sqlPassword, adminPassword), E_ZLC_BAD_USER_ACCOUNT);
  gvStorePrivateData(kVaultGuid, "admin pw");
  EXPECT_EQ(ghGetDefaultCredentials(user, sqlPassword, adminPassword), S_OK);
  EXPECT_EQ(user, "sa");
  EXPECT_EQ(sqlPassword, "sql pw");
  EXPECT_EQ(adminPassword, "admin pw");
}

}  // namespace
