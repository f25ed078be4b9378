// The rules of a vault's settings dialog without a display, on a registry store of the
// case's own: which vaults are replicated before the dialog shows (and what a failed
// replication asks), the log-in page's reading and writing of the vault key, and the
// dialog's Apply and OK with the settings-changed notice (through the kit's service
// control to a scripted service). The store's contents are compared through
// `cvreg export`, a second reader of the same store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "kit/ServiceControl.h"
#include "kit/testing/ScriptedPrompter.h"
#include "kit/testing/ScriptedService.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempStateRoot.h"
#include "vault/RemoteServerManager.h"
#include "vault/VaultLoginSettings.h"
#include "vault/VaultSettings.h"

namespace {

using namespace gui::vault;
using gui::Answer;
using gui::testing::ScriptedPrompter;

// The key of the vault that the cases name "Demo". They write it directly, so no vault has to be
// installed.
const std::string kDemoKey = std::string(kVaultsKey) + "\\Demo";

// A server of this computer whose answers the case sets; counts what it is asked.
struct CountedServer final : RemoteServer {
  // Kept outside the server because the manager's factory hands each server over in a unique_ptr.
  // The case can still read the counts afterwards, and several servers would add to the same ones.
  struct Counts {
    int connects = 0, replications = 0;
    std::string vault;
  };
  CountedServer(Counts& counts, HRESULT rights, HRESULT replication)
      : counts_(counts), rights_(rights), replication_(replication) {}
  HRESULT connect(const std::string&, int) override {
    ++counts_.connects;
    return S_OK;
  }
  // Refuses every account, so a case can get past the rights check only through the result it set
  // for checkRights.
  HRESULT login(const std::string&, const std::string&, const std::string&) override { return E_KESH_LOGIN_FAILED; }
  // S_OK lets the manager go on without a log-in; S_FALSE makes it show the log-in dialog.
  HRESULT checkRights(int) override { return rights_; }
  HRESULT resourceName(std::string& name) override {
    name = "server";
    return S_OK;
  }
  HRESULT replicateVault(const std::string& vault) override {
    ++counts_.replications;
    counts_.vault = vault;
    return replication_;
  }
  Counts& counts_;
  HRESULT rights_, replication_;
};

// A log-in dialog that the user cancels.
struct CancelledDialog final : VaultLoginDialogRunner {
  int shown = 0;
  int run(VaultLoginCallback&) override {
    // Counted so that a case can tell a cancelled dialog from one that was never shown.
    ++shown;
    return 2;
  }
};

// An address lookup that always succeeds, so a failure in these cases can come only from the
// server's answers or the cancelled log-in.
VaultSettings::ServerAddress thisServer() {
  return [](std::string& name, int& port) {
    name = "";
    port = 3030;
    return S_OK;
  };
}

// Writes Replicate either as a number or as text of the given type. An ASSERT here leaves only
// this helper, so the calling case would carry on after a failed write.
void setReplicate(DWORD type, const std::string& text) {
  if (type == REG_DWORD) {
    // stoul throws on text that is not a number, so a REG_DWORD row needs digits.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kDemoKey, "Replicate", std::stoul(text)), ERROR_SUCCESS);
  } else {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kDemoKey, "Replicate", text, type), ERROR_SUCCESS);
  }
}

// replicateSettings returns true when the dialog may show. That holds for a vault that is not
// replicated, where the server is not even contacted, and for one whose replication succeeds.
TEST(VaultReplicationStep, OnlyAReplicatedVaultConnectsBeforeTheDialogShows) {
  ::setenv("CV_VAULTDLG_ONE", "1", 1);
  ::setenv("CV_VAULTDLG_ZERO", "0", 1);
  struct Row {
    const char* name;
    DWORD type;  // 0: no value
    std::string text;
    bool replicated;
  };
  // Text counts as replicated when it reads as a number other than zero: " 1" and "2" do, "yes"
  // does not. REG_EXPAND_SZ is expanded first, so %CV_VAULTDLG_ONE% becomes "1" through the
  // variable set above.
  const Row rows[] = {
      {"\"0\"", REG_SZ, "0", false},
      {"missing", 0, "", false},
      // As the server reads it: the vault-control server writes a DWORD.
      {"a DWORD 1", REG_DWORD, "1", true},
      {"a DWORD 0", REG_DWORD, "0", false},
      {"\"1\"", REG_SZ, "1", true},
      {"\" 1\"", REG_SZ, " 1", true},
      {"\"2\"", REG_SZ, "2", true},
      {"\"yes\"", REG_SZ, "yes", false},
      {"expanding to \"1\"", REG_EXPAND_SZ, "%CV_VAULTDLG_ONE%", true},
      {"expanding to \"0\"", REG_EXPAND_SZ, "%CV_VAULTDLG_ZERO%", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new store for each row, so the "missing" row does not find the Replicate value of the row
    // before it.
    plat::testing::TempStateRoot root;
    // The key itself exists in every row; "missing" means a vault key without the value, not a
    // missing vault.
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kDemoKey, "", "/srv/Demo/Demo.keshdb"), ERROR_SUCCESS);
    if (row.type) setReplicate(row.type, row.text);
    CountedServer::Counts counts;
    ScriptedPrompter prompter;
    // The rights check answers S_OK in every row, so no log-in is needed and the dialog runner can
    // be null.
    RemoteServerManager manager([&] { return std::make_unique<CountedServer>(counts, S_OK, S_OK); }, kRightsCreate,
                                nullptr, &prompter);
    // The last argument is the settings-changed notice. Nothing is applied here, so there is none.
    VaultSettings settings("Demo", 0, prompter, nullptr);
    EXPECT_TRUE(settings.replicateSettings(thisServer(), manager));
    EXPECT_EQ(VaultSettings::isReplicated("Demo"), row.replicated);
    // One connection and one replication, or neither: the vault that is not replicated must cost
    // no contact with the server.
    EXPECT_EQ(counts.connects, row.replicated ? 1 : 0);
    EXPECT_EQ(counts.replications, row.replicated ? 1 : 0);
    if (row.replicated) {
      EXPECT_EQ(counts.vault, "Demo");
    }
    EXPECT_TRUE(prompter.asked.empty());
  }
}

// Each failure puts one Yes/No warning to the user, and the answer becomes the result of
// replicateSettings: Yes shows the dialog all the same, No does not.
TEST(VaultReplicationStep, AFailureAsksWhetherToGoOn) {
  // One store serves all rows, since they differ only in the answers of the server and the user.
  plat::testing::TempStateRoot root;
  setReplicate(REG_SZ, "1");
  struct Row {
    const char* name;
    HRESULT rights, replication;
    Answer answer;
    bool goesOn;
    // The result code the warning must report. In the cancelled row the server itself never fails:
    // S_FALSE from the rights check leads to the dialog, and cancelling that becomes
    // E_KESH_CANCELLED_BY_USER.
    HRESULT told;
  };
  const Row rows[] = {
      {"the replication fails, Yes", S_OK, E_ZLC_COULD_NOT_REPLICATE, Answer::Yes, true, E_ZLC_COULD_NOT_REPLICATE},
      {"the replication fails, No", S_OK, E_ZLC_COULD_NOT_REPLICATE, Answer::No, false, E_ZLC_COULD_NOT_REPLICATE},
      {"the log-in is cancelled, No", S_FALSE, S_OK, Answer::No, false, E_KESH_CANCELLED_BY_USER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountedServer::Counts counts;
    CancelledDialog dialog;
    ScriptedPrompter prompter{row.answer};
    RemoteServerManager manager([&] { return std::make_unique<CountedServer>(counts, row.rights, row.replication); },
                                kRightsCreate, &dialog, &prompter);
    VaultSettings settings("Demo", 0, prompter, nullptr);
    EXPECT_EQ(settings.replicateSettings(thisServer(), manager), row.goesOn);
    // Fatal if it fails, because the lines below read asked[0].
    ASSERT_EQ(prompter.asked.size(), 1u);
    // Compared with the product's own text function, so this checks which code was reported and
    // leaves the wording free to change.
    EXPECT_EQ(prompter.asked[0].text, replicationFailureText(row.told));
    EXPECT_EQ(prompter.asked[0].tone, gui::Tone::Warning);
    EXPECT_EQ(prompter.asked[0].buttons, (std::vector<Answer>{Answer::Yes, Answer::No}));
    // The log-in dialog belongs to the S_FALSE row alone; a failed replication must not bring it
    // up.
    EXPECT_EQ(dialog.shown, row.rights == S_FALSE ? 1 : 0);
  }
}

// ---- the log-in page ----

// The dialogs of the page, answered by the case.
struct ScriptedEditors final : VaultLoginEditors {
  // Reports a confirmed edit but writes no account, so the list of accounts stays empty in the
  // store.
  bool editSystemAccounts(const std::string&) override {
    ++systemEdits;
    return true;
  }
  // Confirmed, the directory editor leaves complete settings, as the real one does
  // after its test; cancelled, it writes nothing.
  bool editDirectorySettings(const std::string& vault) override {
    // Counted before the decision, so a cancelled editor shows up as opened too.
    ++directoryEdits;
    if (!directoryConfirmed) return false;
    const std::string key = std::string(kVaultsKey) + "\\" + vault + "\\LdapUsers";
    plat::regSetString(HKEY_LOCAL_MACHINE, key, "Server", "ldap.example");
    plat::regSetString(HKEY_LOCAL_MACHINE, key, "Username", "reader");
    // Only has to be present for the settings to be complete; no secret is stored under this name.
    plat::regSetString(HKEY_LOCAL_MACHINE, key, "PWGuid", "{guid}");
    plat::regSetString(HKEY_LOCAL_MACHINE, key, "UserContext", "ou=people,dc=example");
    plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Contexts", REG_MULTI_SZ, plat::toMultiString({"ou=people,dc=example"}));
    return true;
  }
  bool directoryConfirmed = true;
  // An empty adminPassword stands for a cancelled dialog.
  bool askAdminPassword(const std::string&, std::string& password) override {
    ++adminAsks;
    password = adminPassword;
    return !adminPassword.empty();
  }
  // The user name decides here: left empty, the dialog counts as cancelled whatever sqlPassword
  // holds.
  bool askSqlAccount(const std::string&, std::string& user, std::string& password) override {
    user = sqlUser;
    password = sqlPassword;
    return !sqlUser.empty();
  }
  int systemEdits = 0, directoryEdits = 0, adminAsks = 0;
  // Empty by default, so a case that sets none of these has its password dialogs cancelled. The
  // directory editor is the other way round and confirms unless told not to.
  std::string adminPassword, sqlUser, sqlPassword;
};

// Any read error gives false, which the cases use to check that a value is absent. value means
// something only after true.
bool dwordOf(const std::string& key, const char* name, DWORD& value) {
  return plat::regGetDword(HKEY_LOCAL_MACHINE, key, name, value) == ERROR_SUCCESS;
}

// Covers how the stored number is split into the page's state, and what happens when it is absent,
// of another type, or belongs to a standard vault.
TEST(VaultLoginPage, LoadsTheVaultKeysLogInType) {
  struct Row {
    const char* name;
    int vaultType;
    DWORD valueType;  // 0: no ConnectType
    std::vector<uint8_t> bytes;
    VaultLoginType type;
    bool useDefault, automatic, allowOwn;
  };
  // The low five bits are the type and 0x20 is automatic log-in. 0x29 is 0x20 + 9, system accounts
  // with automatic log-in; 0x0F is 9 + 6, system accounts with own users allowed as well. The
  // bytes are as stored, so 16 comes last in the big-endian row. The text "9" is not taken as a
  // number and leaves the default, and the standard vault ignores its 0x10 and shows own users.
  const Row rows[] = {
      {"none", 0, 0, {}, VaultLoginType::None, true, false, false},
      {"own users 6", 0, REG_DWORD, {6, 0, 0, 0}, VaultLoginType::OwnUsers, false, false, false},
      {"0x0F", 0, REG_DWORD, {0x0F, 0, 0, 0}, VaultLoginType::SystemAccounts, false, false, true},
      {"0x29", 0, REG_DWORD, {0x29, 0, 0, 0}, VaultLoginType::SystemAccounts, false, true, false},
      {"big-endian 16", 0, REG_DWORD_BIG_ENDIAN, {0, 0, 0, 16}, VaultLoginType::Directory, false, false, false},
      {"a text", 0, REG_SZ, plat::toUtf16le("9", true), VaultLoginType::None, true, false, false},
      {"a standard vault", 1, REG_DWORD, {0x10, 0, 0, 0}, VaultLoginType::OwnUsers, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kDemoKey, "", "x"), ERROR_SUCCESS);
    if (row.valueType) {
      ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kDemoKey, "ConnectType", row.valueType, row.bytes),
                ERROR_SUCCESS);
    }
    ScriptedPrompter prompter;
    ScriptedEditors editors;
    VaultLoginSettings page("Demo", row.vaultType, prompter, editors);
    page.load();
    EXPECT_EQ(page.state().type, row.type);
    EXPECT_EQ(page.state().useDefaultType, row.useDefault);
    EXPECT_EQ(page.state().automaticLogin, row.automatic);
    EXPECT_EQ(page.state().allowOwnUsers, row.allowOwn);
    // The types can be chosen only once the default is off.
    EXPECT_EQ(page.state().typeChoices, !row.useDefault);
    // A vault of another type than 0 gets a fixed label in place of the type controls.
    EXPECT_EQ(page.state().typeControlsShown, row.vaultType == 0);
    EXPECT_EQ(page.state().standardLabelShown, row.vaultType != 0);
    // No SQL account and no Admin of its own: the defaults.
    EXPECT_TRUE(page.state().useDefaultSql);
    EXPECT_TRUE(page.state().useDefaultAdmin);
    // Loading must not count as a change, or OK would write a vault that nobody edited.
    EXPECT_FALSE(page.modified());
  }
}

// The blocks share one store and run in order, each starting from what the one before it saved:
// ConnectType is removed, then becomes 0x26, 0x2F and 0x30. Each block loads a new page, so its
// start comes from the registry and not from an earlier page's memory. Moving a block changes the
// expected values of those after it.
TEST(VaultLoginPage, SavesWhatTheAdministratorChanged) {
  plat::testing::TempStateRoot root;
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kDemoKey, "", "x"), ERROR_SUCCESS);
  ScriptedEditors editors;

  {  // A standard vault: whatever it saves, ConnectType goes and UseDefaultUsers is 1.
    // Written beforehand so that its removal by the save can be seen.
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kDemoKey, "ConnectType", 0x10), ERROR_SUCCESS);
    ScriptedPrompter prompter;
    editors.adminPassword = "Admin-pw-1";
    VaultLoginSettings page("Demo", 1, prompter, editors);
    page.load();
    // Clearing the default asks for a password at once; the scripted dialog answers with the one
    // set above.
    page.setUseDefaultAdmin(false);
    ASSERT_TRUE(page.modified());
    ASSERT_TRUE(page.save());
    DWORD value = 0;
    EXPECT_FALSE(dwordOf(kDemoKey, "ConnectType", value));
    ASSERT_TRUE(dwordOf(kDemoKey, "UseDefaultUsers", value));
    EXPECT_EQ(value, 1u);
    std::string guid;
    // The Admin value holds the name of a secret, not the password. The name is kept in guid
    // because the value is gone by the time the secret's removal is checked.
    ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kDemoKey + "\\VelloranUsers", "Admin", guid), ERROR_SUCCESS);
    EXPECT_EQ(gzRetrievePrivateData(guid), "Admin-pw-1");
    EXPECT_TRUE(prompter.asked.empty());
    // Back to the default Admin: the value and the secret it named go.
    page.setUseDefaultAdmin(true);
    ASSERT_TRUE(page.save());
    std::string none;
    EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, kDemoKey + "\\VelloranUsers", "Admin", none), ERROR_SUCCESS);
    std::vector<uint8_t> secret;
    // Removing the registry value alone would leave the password behind in the secret store, out
    // of reach of the page.
    EXPECT_EQ(plat::secretRetrieve(guid, secret), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
  {  // A vault of type 0 without ConnectType: clearing the default selects own users.
    // Starts at 1 so that the 0 expected below must have come from this save.
    plat::regSetDword(HKEY_LOCAL_MACHINE, kDemoKey, "UseDefaultUsers", 1);
    ScriptedPrompter prompter;
    VaultLoginSettings page("Demo", 0, prompter, editors);
    page.load();
    ASSERT_TRUE(page.state().useDefaultType);
    page.setUseDefaultType(false);
    EXPECT_EQ(page.state().type, VaultLoginType::OwnUsers);
    ASSERT_TRUE(page.save());
    DWORD value = 0;
    ASSERT_TRUE(dwordOf(kDemoKey, "ConnectType", value));
    // Own users, 6, with the automatic log-in bit 0x20, although the case never set automatic
    // log-in.
    EXPECT_EQ(value, 0x26u);
    ASSERT_TRUE(dwordOf(kDemoKey, "UseDefaultUsers", value));
    // UseDefaultUsers goes along with the type: 0 once ConnectType is written, 1 where the vault
    // follows the default.
    EXPECT_EQ(value, 0u);
  }
  {  // System accounts with own users allowed, no accounts listed yet: the editor opens.
    ScriptedPrompter prompter;
    VaultLoginSettings page("Demo", 0, prompter, editors);
    page.load();
    page.chooseType(VaultLoginType::SystemAccounts);
    EXPECT_EQ(editors.systemEdits, 1);
    // Adds the own users' 6 to the system accounts' 9, giving 0x0F in the low bits.
    page.setAllowOwnUsers(true);
    ASSERT_TRUE(page.save());
    DWORD value = 0;
    ASSERT_TRUE(dwordOf(kDemoKey, "ConnectType", value));
    EXPECT_EQ(value, 0x2Fu);  // automatic log-in remembered from 0x26
  }
  {  // The directory without settings opens the directory editor.
    ScriptedPrompter prompter;
    VaultLoginSettings page("Demo", 0, prompter, editors);
    page.load();
    // No LdapUsers key exists yet, which is why the editor opens. The scripted editor fills it in,
    // so the choice stands and the save accepts it.
    page.chooseType(VaultLoginType::Directory);
    EXPECT_EQ(editors.directoryEdits, 1);
    ASSERT_TRUE(page.save());
    DWORD value = 0;
    ASSERT_TRUE(dwordOf(kDemoKey, "ConnectType", value));
    // 0x10 for the directory plus the 0x20 carried over from 0x2F. The own users allowed with
    // system accounts do not carry over, or the value would differ in its low bits.
    EXPECT_EQ(value, 0x30u);
  }
  {  // A new SQL account of a replicated vault is reminded once, and stored.
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kDemoKey, "Replicate", "1"), ERROR_SUCCESS);
    ScriptedPrompter prompter;
    editors.sqlUser = "demo_sql";
    editors.sqlPassword = "Sql-pw-2";
    VaultLoginSettings page("Demo", 0, prompter, editors);
    page.load();
    // Asks for the account through askSqlAccount; the page leaves the default only because a user
    // name comes back.
    page.setUseDefaultSql(false);
    // The vault is still set to directory log-in, and this save passes because the previous block
    // left complete directory settings.
    ASSERT_TRUE(page.save());
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_NE(prompter.asked[0].text.indexOf(QStringLiteral("replicating the vault 'Demo'")), -1);
    std::string user, guid;
    ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kDemoKey, "SqlUsername", user), ERROR_SUCCESS);
    EXPECT_EQ(user, "demo_sql");
    // As with Admin, the registry keeps only the name under which the password is stored.
    ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, kDemoKey, "SqlPWGuid", guid), ERROR_SUCCESS);
    EXPECT_EQ(gzRetrievePrivateData(guid), "Sql-pw-2");
  }
}

// Directory log-in chosen, its editor cancelled, then OK: the vault keeps its log-in
// type (a directory log-in without settings refuses every user); had the type been
// kept as directory some other way, the save refuses it and says what is missing.
TEST(VaultLoginPage, ACancelledDirectoryEditorKeepsTheLogInType) {
  // Starts from 0x26, own users with automatic log-in, so there is a type to fall back to when the
  // editor is cancelled.
  plat::testing::TempStateRoot root;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kDemoKey, "ConnectType", 0x26), ERROR_SUCCESS);
  ScriptedPrompter prompter;
  ScriptedEditors editors;
  editors.directoryConfirmed = false;
  VaultLoginSettings page("Demo", 0, prompter, editors);
  page.load();
  int shown = 0;
  // Set after load, so only notices caused by the choice below are counted. The user's click has
  // already moved the selection, and without a notice the controls would go on showing the
  // directory.
  page.onStateChanged = [&shown] { ++shown; };
  page.chooseType(VaultLoginType::Directory);
  EXPECT_EQ(editors.directoryEdits, 1);
  EXPECT_EQ(page.state().type, VaultLoginType::OwnUsers);
  EXPECT_GE(shown, 1) << "the controls show the kept type";
  page.setAutomaticLogin(false);  // some other change, so OK saves
  ASSERT_TRUE(page.save());
  DWORD value = 0;
  ASSERT_TRUE(dwordOf(kDemoKey, "ConnectType", value));
  // The mask leaves the type alone: 0x26 and 0x06 both give 6, so the check does not depend on the
  // automatic log-in bit changed above.
  EXPECT_EQ(value & 0x1Fu, 6u) << std::hex << value;
  EXPECT_TRUE(prompter.asked.empty());

  // A directory log-in loaded without settings: the save refuses and names the way.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kDemoKey, "ConnectType", 0x10), ERROR_SUCCESS);
  // A second page over the same prompter. The count of one question below relies on the first page
  // having asked nothing.
  VaultLoginSettings loaded("Demo", 0, prompter, editors);
  loaded.load();
  // Makes the page modified without touching the type, so the save is attempted with the directory
  // still selected.
  loaded.setAutomaticLogin(true);
  EXPECT_FALSE(loaded.save());
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_TRUE(prompter.asked[0].text.contains("Choose Settings... to enter them"))
      << prompter.asked[0].text.toStdString();
  ASSERT_TRUE(dwordOf(kDemoKey, "ConnectType", value));
  // The automatic log-in would have made it 0x30; the old 0x10 shows that the refused save did not
  // write the type.
  EXPECT_EQ(value, 0x10u);
}

// Clearing a default needs an answer from a dialog. When the dialog is cancelled, the page puts
// the default back, keeps the button that belongs to the cleared state off and does not count a
// change.
TEST(VaultLoginPage, CancelledPasswordDialogsKeepTheDefaults) {
  plat::testing::TempStateRoot root;
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kDemoKey, "", "x"), ERROR_SUCCESS);
  ScriptedPrompter prompter;
  ScriptedEditors editors;  // every dialog cancelled
  VaultLoginSettings page("Demo", 0, prompter, editors);
  page.load();
  page.setUseDefaultAdmin(false);
  EXPECT_TRUE(page.state().useDefaultAdmin);
  EXPECT_FALSE(page.state().passwordButton);
  page.setUseDefaultSql(false);
  EXPECT_TRUE(page.state().useDefaultSql);
  EXPECT_FALSE(page.state().changeSqlButton);
  // Both attempts were undone, so OK would have nothing to save.
  EXPECT_FALSE(page.modified());
}

// 0x20 has the automatic log-in bit but no type in its low five bits. The value is present, so the
// page neither shows the default nor has a type to save.
TEST(VaultLoginPage, NoTypeSelectedWritesNothingAndSaysSo) {
  plat::testing::TempStateRoot root;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kDemoKey, "ConnectType", 0x20), ERROR_SUCCESS);
  ScriptedPrompter prompter;
  ScriptedEditors editors;
  editors.sqlUser = "demo_sql";
  editors.sqlPassword = "Sql-pw-3";
  VaultLoginSettings page("Demo", 0, prompter, editors);
  page.load();
  ASSERT_EQ(page.state().type, VaultLoginType::None);
  ASSERT_FALSE(page.state().useDefaultType);
  page.setUseDefaultSql(false);  // a change that would be written with the rest
  // The missing type has to stop the save before anything is written; the checks below look at
  // ConnectType, UseDefaultUsers and the SQL account in turn.
  EXPECT_FALSE(page.save());
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text, QStringLiteral("Failed accessing registry!"));
  EXPECT_EQ(prompter.asked[0].title, QStringLiteral("Velloran Corvane"));
  DWORD value = 0;
  ASSERT_TRUE(dwordOf(kDemoKey, "ConnectType", value));
  EXPECT_EQ(value, 0x20u);
  EXPECT_FALSE(dwordOf(kDemoKey, "UseDefaultUsers", value));
  std::string user;
  EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, kDemoKey, "SqlUsername", user), ERROR_SUCCESS);
  // The change stays pending after the failure, so the user can pick a type and save again.
  EXPECT_TRUE(page.modified());
}

// A save covers several registry values and two secrets. This case breaks it between the two
// secrets and checks that the values read below are as before and that the secret already stored
// is removed again.
TEST(VaultLoginPage, ASaveThatFailsHalfwayLeavesEverythingAsItWas) {
  plat::testing::TempStateRoot root;
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kDemoKey, "ConnectType", 0x26), ERROR_SUCCESS);
  ScriptedPrompter prompter;
  ScriptedEditors editors;
  editors.adminPassword = "Admin-pw-4";
  editors.sqlUser = "demo_sql";
  editors.sqlPassword = "Sql-pw-4";
  VaultLoginSettings page("Demo", 0, prompter, editors);
  // The secret store takes the Admin password and refuses the SQL one.
  std::vector<std::string> stored;
  // Replaces the page's way of storing passwords. Accepted ones still go to the real secret store,
  // so there is something to remove when the save is undone, and their names are recorded to look
  // them up afterwards.
  page.storePassword = [&](const std::string& name, const std::string& password) {
    if (password == "Sql-pw-4") return false;
    gvStorePrivateData(name, password);
    stored.push_back(name);
    return true;
  };
  page.load();
  page.setUseDefaultAdmin(false);
  page.setUseDefaultSql(false);
  // The confirmed editor supplies the directory settings, so the save is not refused for missing
  // ones and gets as far as the passwords.
  page.chooseType(VaultLoginType::Directory);
  EXPECT_FALSE(page.save());
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text, registryFailureText());
  DWORD value = 0;
  ASSERT_TRUE(dwordOf(kDemoKey, "ConnectType", value));
  // The type chosen above would have changed this value; 0x26 is what the vault had before.
  EXPECT_EQ(value, 0x26u);
  std::string text;
  EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, kDemoKey + "\\VelloranUsers", "Admin", text), ERROR_SUCCESS);
  EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, kDemoKey, "SqlUsername", text), ERROR_SUCCESS);
  // Exactly one name shows that the Admin password was stored before the SQL one was refused.
  // Without it, the check for a removed secret would have nothing to look up.
  ASSERT_EQ(stored.size(), 1u);
  std::vector<uint8_t> secret;
  EXPECT_EQ(plat::secretRetrieve(stored[0], secret), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(page.modified());
}

// ---- Apply, OK and the notice, on the store as cvreg reads it ----

std::string exportVaults(const std::string& root) {
  // Each call uses the same file name, so a later export replaces the earlier one; the callers
  // compare the returned text, not the files.
  const std::string file = root + "/vaults.reg";
  std::string out;
  // EXPECT and not ASSERT, because a fatal assertion can be used only in a function returning
  // void. A failed export is reported here, and the function still returns whatever it could read.
  EXPECT_EQ(plat::testing::run(std::string(CV_BIN_DIR) + "/cvreg --root " + plat::testing::shellQuoted(root) +
                                   " export " + plat::testing::shellQuoted(std::string("HKLM\\") + kVaultsKey) + " " +
                                   plat::testing::shellQuoted(file) + " /y 2>&1",
                               &out),
            0)
      << out;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stands between the dialog and the log-in page and passes both calls on, so a case can see
// whether the dialog called save at all. It holds a reference, so the page must outlive it.
class CountingPage final : public VaultSettingsPage {
 public:
  explicit CountingPage(VaultLoginSettings& page) : page_(page) {}
  bool modified() const override { return page_.modified(); }
  bool save() override {
    // Counts calls, whether or not the save behind them succeeds.
    ++saves;
    return page_.save();
  }
  int saves = 0;

 private:
  VaultLoginSettings& page_;
};

// Both blocks use one store and one service: the first must leave the export and the list of
// controls untouched, or the second would start from the wrong state.
TEST(VaultSettingsStore, OkWithoutChangesWritesNothingAndApplyNotifiesOnce) {
  plat::testing::TempStateRoot root;
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kDemoKey, "", "x"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kDemoKey, "ConnectType", 0x0F), ERROR_SUCCESS);
  // cvreg reads the store from a process of its own, so the registry state of this one is reset
  // ahead of each export.
  plat::resetRegistryForTests();
  const std::string before = exportVaults(root.path());
  // Makes sure the export holds the vault's value. Two empty exports would be equal as well and
  // prove nothing about OK.
  ASSERT_NE(before.find("ConnectType"), std::string::npos) << before;

  ScriptedPrompter prompter;
  auto service = std::make_unique<gui::testing::ScriptedService>();
  // The service is moved into the control on the next lines; this pointer stays usable for reading
  // the recorded controls as long as control lives.
  gui::testing::ScriptedService* scripted = service.get();
  scripted->state = SERVICE_RUNNING;
  gui::ServiceControl control(std::move(service), prompter);
  ScriptedEditors editors;

  {  // OK without a change: nothing written, no notice.
    VaultLoginSettings login("Demo", 0, prompter, editors);
    login.load();
    // The notice takes the full way through ServiceControl to the scripted service, so the
    // controls recorded there show what was sent.
    VaultSettings dialog("Demo", 0, prompter, [&] { return control.notifySettingsChanged(); });
    CountingPage page(login);
    dialog.addPage(&page);
    login.onModified = [&] { dialog.pageModified(); };
    EXPECT_TRUE(dialog.ok());
    // With no page modified, the dialog must not call save, even though saving the same values
    // might leave the export unchanged.
    EXPECT_EQ(page.saves, 0);
    plat::resetRegistryForTests();
    EXPECT_EQ(exportVaults(root.path()), before);
    EXPECT_TRUE(scripted->controls.empty());
  }
  {  // A change, Apply, then OK: written once, one notice.
    VaultLoginSettings login("Demo", 0, prompter, editors);
    login.load();
    VaultSettings dialog("Demo", 0, prompter, [&] { return control.notifySettingsChanged(); });
    CountingPage page(login);
    dialog.addPage(&page);
    // Links the two: a setter on the page raises onModified, the dialog hears of it through
    // pageModified, and Apply becomes available.
    login.onModified = [&] { dialog.pageModified(); };
    // Takes the own users' 6 out of 0x0F and leaves 9, system accounts alone.
    login.setAllowOwnUsers(false);
    EXPECT_TRUE(dialog.applyEnabled());
    EXPECT_TRUE(dialog.apply());
    EXPECT_FALSE(dialog.applyEnabled());
    // Apply has saved the change, so OK finds nothing modified and only closes.
    EXPECT_TRUE(dialog.ok());
    // The braces make a list with the single element 128: one control in all, sent by Apply, with
    // none from OK or from the first block.
    EXPECT_EQ(scripted->controls, std::vector<DWORD>{128});
    plat::resetRegistryForTests();
    const std::string after = exportVaults(root.path());
    EXPECT_NE(after, before);
    // The export writes a DWORD as eight hexadecimal digits, so the 9 left from 0x0F appears as
    // 00000009.
    EXPECT_NE(after.find("\"ConnectType\"=dword:00000009"), std::string::npos) << after;
  }
  // Covers both blocks: neither saving nor notifying the service had anything to ask or report.
  EXPECT_TRUE(prompter.asked.empty());
}

}  // namespace
