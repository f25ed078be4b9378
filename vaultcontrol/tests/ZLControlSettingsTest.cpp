// The settings file, vault properties, SQL connection data, server name and network
// paths of ZLControl, through the registered module, on vaults laid out by hand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "HandMadeVault.h"
#include "LsaPasswordStore.h"
#include "SqlCredentials.h"
#include "VaultTypeStore.h"
#include "ZLControl.h"
#include "ZLControlFixture.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

using zltest::HandMadeVault;

namespace {

// Stored as the VaultID of the hand-made vaults, in upper case and without braces. Lookups add the
// braces, and one also lowers the letters.
const std::string kId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// Each case starts with a server name in the registry and an empty folder, but with no vault: a
// case that needs one calls vault() itself, and several check the answer for a missing vault.
class ZLControlSettings : public zltest::ZLControlFixture {
 protected:
  void SetUp() override {
    ZLControlFixture::SetUp();
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", "corvane-test"), ERROR_SUCCESS);
  }
  // The default settings end their lines with CR LF, so the expected values also show that no
  // carriage return is left on a value. They name a database server but no account.
  HandMadeVault vault(const std::string& settings =
                          "[General]\r\nServer=db.example.com,5433\r\n"
                          "SQLDbName=parts_db\r\nFileVersion=9.0\r\nTitle=Teile\r\n") {
    return HandMadeVault::make(dir_.path(), "Parts", settings, kId);
  }

  plat::testing::TempDir dir_;
};

TEST_F(ZLControlSettings, GetVaultInfoStopsAtTheFirstMissingKeyAndStillReturnsTheValues) {
  vault();
  struct Row {
    const char* names;
    HRESULT hr;
    const char* values;
  };
  // Each requested key gets one line in the answer, found or not. In the fourth row Missing ends
  // the lookup, so SQLDbName stays empty although the file has it: one value followed by two empty
  // lines. An empty key name counts as missing too.
  const Row rows[] = {
      {"Server\nSQLDbName", S_OK, "db.example.com,5433\nparts_db\n"},
      {"Server\nSQLDbName\n", S_OK, "db.example.com,5433\nparts_db\n"},
      {"server\nFILEVERSION", S_OK, "db.example.com,5433\n9.0\n"},
      {"Server\nMissing\nSQLDbName", E_ZLC_IO_ERROR, "db.example.com,5433\n\n\n"},
      {"Server\n\nSQLDbName", E_ZLC_IO_ERROR, "db.example.com,5433\n\n\n"},
      {"", S_OK, ""},
  };
  for (const Row& r : rows) {
    // The old text must be replaced in every row, including those that return an error.
    std::string values = "old";
    EXPECT_EQ(control_->GetVaultInfo("Parts", r.names, values), r.hr) << r.names;
    EXPECT_EQ(values, r.values) << r.names;
  }
  // The folder-text form names the vault by its last part.
  std::string values;
  EXPECT_EQ(control_->GetVaultInfo("<local>\\root\\sub\\Parts", "SQLDbName", values), S_OK);
  EXPECT_EQ(values, "parts_db\n");
}

TEST_F(ZLControlSettings, GetVaultInfoFailuresOfTheLookup) {
  std::string values;
  // No vault is registered yet, and still the answer holds one empty line for each of the two
  // keys.
  EXPECT_EQ(control_->GetVaultInfo("Parts", "Server\nSQLDbName", values), E_ZLC_INVALID_OPERATION);
  EXPECT_EQ(values, "\n\n");
  HandMadeVault v = vault("[General]\nServer=Not Found!\n");
  EXPECT_EQ(control_->GetVaultInfo("Parts", "Server", values), E_ZLC_IO_ERROR);  // the marker text is "missing"
  EXPECT_EQ(values, "\n");
  // The vault's key still names the settings file, but the file itself is gone.
  std::filesystem::remove(v.settings);
  EXPECT_EQ(control_->GetVaultInfo("Parts", "Server", values), E_ZLC_INVALID_OPERATION);
  // The default value of the vault's key holds the path of the settings file. A number there
  // cannot be a path, so the error changes from a failed operation to an unreadable registry.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, v.key, "", 7), ERROR_SUCCESS);
  EXPECT_EQ(control_->GetVaultInfo("Parts", "Server", values), E_ZLC_CANT_READ_REGISTRY);
  EXPECT_EQ(control_->GetVaultInfo("..", "Server", values), E_ZLC_INVALID_OPERATION);
}

TEST_F(ZLControlSettings, GetPropertiesReadsTheRegistryThenTheSettingsFile) {
  HandMadeVault v = vault();
  // Server now stands in both places with different values, so the answer shows that the registry
  // wins over the settings file.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, v.key, "Server", "registry-server"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, v.key, "Home", "%HOME%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, v.key, "ConnectType", 12), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, v.key, "Big", 0xFFFFFFFFu), ERROR_SUCCESS);
  std::string values;
  // SQLDbName and Title come from the settings file because the registry has no such values. The
  // expandable text comes back with %HOME% as it stands, and the largest DWORD prints unsigned as
  // 4294967295, not -1. Nowhere is in neither place and gives an empty line without failing the
  // call, unlike GetVaultInfo.
  ASSERT_EQ(control_->GetProperties("Parts", "Server\nSQLDbName\nHome\nConnectType\nBig\nNowhere\nTitle\n", values),
            S_OK);
  EXPECT_EQ(values, "registry-server\nparts_db\n%HOME%\\x\n12\n4294967295\n\nTeile\n");
  // By identifier in braces, any letter case.
  ASSERT_EQ(control_->GetProperties("{" + plat::asciiLower(kId) + "}", "VaultID", values), S_OK);
  EXPECT_EQ(values, kId + "\n");

  // Binary data has no text form here, so the whole call fails. The caller's string stays
  // untouched even though Server, asked for first, was readable.
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, v.key, "Blob", REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
  values = "untouched";
  EXPECT_EQ(control_->GetProperties("Parts", "Server\nBlob", values), E_ZLC_CANT_READ_REGISTRY);
  EXPECT_EQ(values, "untouched");
  // Unknown names, unknown identifiers and names that cannot be keys all give the same error,
  // whereas SetProperties tells them apart.
  for (const char* missing : {"Other", "{00000000-0000-0000-0000-000000000000}", "", "a\\b"})
    EXPECT_EQ(control_->GetProperties(missing, "Server", values), E_ZLC_VAULT_DOESNT_EXIST) << missing;
}

TEST_F(ZLControlSettings, SetPropertiesWritesEachPropertyWithTheTypeItsReadersExpect) {
  HandMadeVault v = vault();
  ASSERT_EQ(control_->SetProperties("Parts", "ConnectType\nUseDefaultUsers\nReplicate\nDescription\n",
                                    "12\n0\n1\nParts \u00e4\n"),
            S_OK);
  DWORD type = 0;
  std::vector<uint8_t> data;
  struct Expect {
    const char* name;
    DWORD type;
    std::vector<uint8_t> data;
  };
  // Registry text is stored as UTF-16, so the expected bytes are built that way; the ä also shows
  // that the UTF-8 input is converted and not copied.
  const std::vector<uint8_t> description = plat::toUtf16le("Parts \u00e4", true);
  // Type and raw bytes are compared because a value stored as the text 12 would read back the same
  // through GetProperties. As a DWORD, 12 is the little-endian bytes 12, 0, 0, 0.
  for (const Expect& e :
       {Expect{"ConnectType", REG_DWORD, {12, 0, 0, 0}}, Expect{"UseDefaultUsers", REG_DWORD, {0, 0, 0, 0}},
        Expect{"Replicate", REG_DWORD, {1, 0, 0, 0}}, Expect{"Description", REG_SZ, description}}) {
    ASSERT_EQ(plat::regGetValue(HKEY_LOCAL_MACHINE, v.key, e.name, type, data), ERROR_SUCCESS) << e.name;
    EXPECT_EQ(type, e.type) << e.name;
    EXPECT_EQ(data, e.data) << e.name;
  }
}

TEST_F(ZLControlSettings, SetPropertiesRefusalsWriteNothing) {
  HandMadeVault v = vault();
  struct Row {
    const char* vault;
    const char* keys;
    const char* values;
    HRESULT hr;
  };
  // In the rows for Parts the pair for A is good and the fault comes after it, so a write made
  // before all pairs are checked would leave A behind. 4294967296 is one more than a DWORD can
  // hold.
  const Row rows[] = {
      {"Parts", "A\nB", "1", E_INVALIDARG},
      {"Parts", "A\nConnectType", "1\ntwelve", E_INVALIDARG},
      {"Parts", "A\nConnectType", "1\n-4", E_INVALIDARG},
      {"Parts", "A\nConnectType", "1\n4294967296", E_INVALIDARG},
      {"Other", "A", "1", E_ZLC_CANT_OPEN_REGISTRY},
      {"..", "A", "1", E_INVALIDARG},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(control_->SetProperties(r.vault, r.keys, r.values), r.hr) << r.keys << " " << r.values;
    std::string text;
    // This looks at the key of Parts in every row, so a refused call on another vault name must
    // not touch it either.
    EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, v.key, "A", text), ERROR_SUCCESS);
  }
  // Lists with and without a final newline give the same pairs.
  EXPECT_EQ(control_->SetProperties("Parts", "A\nB\n", "1\n2"), S_OK);
  std::string values;
  EXPECT_EQ(control_->GetProperties("Parts", "A\nB", values), S_OK);
  EXPECT_EQ(values, "1\n2\n");
}

TEST_F(ZLControlSettings, VaultTypeLivesInTheSecretStoreOnly) {
  HandMadeVault v = vault();
  std::string values;
  ASSERT_EQ(control_->GetProperties("Parts", "VaultType", values), S_OK);
  EXPECT_EQ(values, "\n");
  // One call carries a property for the secret store and an ordinary one. Title then reads New, no
  // longer the Teile of the settings file.
  ASSERT_EQ(control_->SetProperties("Parts", "VaultType\nTitle", "Engineering\nNew"), S_OK);
  ASSERT_EQ(control_->GetProperties("Parts", "VaultType\nTitle", values), S_OK);
  EXPECT_EQ(values, "Engineering\nNew\n");
  std::string text;
  // The type must not show up as a registry value; it is found in the secret store under the
  // vault's identifier. That is why the case below, with an identifier that is no GUID, has
  // nowhere to keep it.
  EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, v.key, "VaultType", text), ERROR_SUCCESS);
  EXPECT_EQ(gzReadVaultType(kId), "Engineering");
  // A vault whose identifier is no GUID text can keep no type.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, v.key, "VaultID", "not-a-guid"), ERROR_SUCCESS);
  EXPECT_EQ(control_->SetProperties("Parts", "VaultType", "X"), E_FAIL);
}

TEST_F(ZLControlSettings, ServerNameFromTheRegistryElseTheHostName) {
  std::string name;
  ASSERT_EQ(control_->GetServerName(name), S_OK);
  EXPECT_EQ(name, "corvane-test");
  // The value is returned as stored: even the expandable type does not get its variable replaced.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", "%COMPUTERNAME%", REG_EXPAND_SZ),
            ERROR_SUCCESS);
  ASSERT_EQ(control_->GetServerName(name), S_OK);
  EXPECT_EQ(name, "%COMPUTERNAME%");
  // A number is not usable as a name, so the call falls back to the host name instead of failing.
  // Python's print adds a newline, hence the one appended to name.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", 1), ERROR_SUCCESS);
  ASSERT_EQ(control_->GetServerName(name), S_OK);
  EXPECT_EQ(name + "\n", plat::testing::pythonOutput("import socket; print(socket.gethostname())"));
}

TEST_F(ZLControlSettings, SqlInfoOfASqliteVaultWithoutAccountIsUsable) {
  vault(HandMadeVault::sqliteSettings("parts.db"));
  // The x values show that server, user and password are really cleared and not just left as they
  // were.
  std::string server = "x", db, user = "x", password = "x";
  ASSERT_EQ(control_->GetSqlInfo("Parts", server, db, user, password), S_OK);
  EXPECT_EQ(server, "");
  EXPECT_EQ(db, "parts.db");
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
}

TEST_F(ZLControlSettings, SqlInfoTakesTheVaultAccountElseTheServers) {
  HandMadeVault v = vault();
  std::string server, db, user, password;
  // A database server without any account cannot be reached.
  EXPECT_EQ(control_->GetSqlInfo("Parts", server, db, user, password), E_ZLC_CANT_READ_REGISTRY);
  // An empty vault name stores the account of the whole server, used by vaults without their own.
  // Once Parts has its own account below, that one takes precedence.
  ASSERT_EQ(ghSetSqlCredentials("", "server_user", "server pw"), S_OK);
  ASSERT_EQ(control_->GetSqlInfo("Parts", server, db, user, password), S_OK);
  EXPECT_EQ(server, "db.example.com,5433");
  EXPECT_EQ(db, "parts_db");
  EXPECT_EQ(user, "server_user");
  EXPECT_EQ(password, "server pw");
  ASSERT_EQ(ghSetSqlCredentials("Parts", "vault_user", "vault pw"), S_OK);
  ASSERT_EQ(control_->GetSqlInfo("{" + kId + "}", server, db, user, password), S_OK);
  EXPECT_EQ(user, "vault_user");
  EXPECT_EQ(password, "vault pw");
  // Storing a password of 128 characters works, but GetSqlInfo refuses to hand it out.
  ASSERT_EQ(ghSetSqlCredentials("Parts", "vault_user", std::string(128, 'p')), S_OK);
  EXPECT_EQ(control_->GetSqlInfo("Parts", server, db, user, password), E_FAIL);
  EXPECT_EQ(control_->GetSqlInfo("Other", server, db, user, password), E_ZLC_VAULT_DOESNT_EXIST);
}

TEST_F(ZLControlSettings, ValidPathOfALocalFolderAndARefusedShare) {
  std::string usable = "x";
  ASSERT_EQ(control_->GetValidPath(dir_.path(), usable, "", ""), S_OK);
  EXPECT_EQ(usable, dir_.path());
  // A share that cannot be reached with the given account stores nothing.
  usable = "x";
  // The invalid top-level domain is reserved and does not resolve, so the share is out of reach on
  // any machine. The output is cleared, and the account given must not be kept under the
  // computer's key.
  EXPECT_EQ(control_->GetValidPath("\\\\unreachable.invalid\\share\\x", usable, "u", "secret"), E_ACCESSDENIED);
  EXPECT_EQ(usable, "");
  std::string text;
  EXPECT_NE(
      plat::regGetString(HKEY_LOCAL_MACHINE, std::string(kComputersKey) + "\\unreachable.invalid", "Username", text),
      ERROR_SUCCESS);
}

TEST_F(ZLControlSettings, KeshdbFilePathOfABareVaultNameIsTheOneItsKeyNames) {
  HandMadeVault v = vault();
  std::string path;
  ASSERT_EQ(control_->GetKeshdbFilePath("Parts", path), S_OK);
  EXPECT_EQ(path, v.settings);
  EXPECT_EQ(control_->GetKeshdbFilePath("Other", path), E_ZLC_INVALID_OPERATION);
  // A name that cannot be a key is refused as an argument, while a well-formed but unknown name,
  // as in the line above, is a failed operation.
  EXPECT_EQ(control_->GetKeshdbFilePath("..", path), E_INVALIDARG);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, v.key, "", 1), ERROR_SUCCESS);
  EXPECT_EQ(control_->GetKeshdbFilePath("Parts", path), E_ZLC_CANT_READ_REGISTRY);
}

TEST_F(ZLControlSettings, KeshdbFilePathFromTheFolderText) {
  registerRoot("root", dir_.path());
  std::string path;
  // The last part of the folder text is the vault name, so the rules for names apply to it as
  // well.
  EXPECT_EQ(control_->GetKeshdbFilePath("<local>\\root\\..", path), E_INVALIDARG);
  HRESULT hr = control_->GetKeshdbFilePath("<local>\\root\\Parts", path);
  if (hr == E_NOTIMPL) GTEST_SKIP() << "GetFolderPath is not there yet";
  ASSERT_EQ(hr, S_OK);
  // The root's registered folder replaces the first two parts, then the vault name serves as both
  // folder and file name. No vault was laid out here, so the path comes from the text and the
  // registered root alone.
  EXPECT_EQ(path, dir_.path() + "/Parts/Parts.keshdb");
}

}  // namespace
