// Every value the configuration program's presenters write, read back by the server's
// own reading function on a state root of the test's own: a presenter and the server
// that disagree on a key, a value name, a type or the meaning of a bit fail here, and so
// does a password a row writes that lies in a file of the state root in the clear. Each
// row names the catalogue entry it covers; a last case checks that every entry the
// privileged road may write has a row.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AccountLists.h"
#include "ConvertPath.h"
#include "DirectoryClient.h"
#include "GlobalCatalog.h"
#include "LsaPasswordStore.h"
#include "OwnUsers.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "ShareConnector.h"
#include "SqlCredentials.h"
#include "ZLControl.h"
#include "accounts/AdminPassword.h"
#include "accounts/CatalogSettings.h"
#include "accounts/LdapSettings.h"
#include "accounts/LoginSettings.h"
#include "accounts/SettingsSheet.h"
#include "accounts/SqlAccount.h"
#include "app/PrivilegedHelper.h"
#include "kit/testing/ScriptedPrompter.h"
#include "locations/ArchiveLocation.h"
#include "locations/RootFolder.h"
#include "login/LoginConnection.h"
#include "login/LoginConnectionLDAP.h"
#include "login/LoginConnectionVelloran.h"
#include "login/LoginKinds.h"
#include "notify/NotificationConnections.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/SambaServer.h"
#include "platform/testing/TempStateRoot.h"
#include "settings/AccountLists.h"
#include "vault/VaultLoginSettings.h"
#include "vault/VaultSettings.h"
#include "vaultdb/VaultDbInfo.h"
#include "wizard/WizardData.h"

namespace {

using gui::testing::ScriptedPrompter;

const std::string kServer = kServerKey;
const std::string kVault = "Demo";

struct Row {
  const char* name;
  std::vector<const settings::Setting*> covers;
  std::function<bool()> write;        // the presenter writes; false when it refused
  std::function<std::string()> read;  // the server reads back, as text
  std::string expected;
  std::vector<std::string> secrets = {};  // passwords the row writes: never in a file in the clear
};

// The files of the state root (registry, secret store, event log) that hold `secret` in
// the clear, as UTF-8 or as UTF-16LE text.
std::vector<std::string> filesHolding(const std::string& secret) {
  std::string utf16;
  for (char c : secret) utf16 += std::string{c, '\0'};
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(plat::stateRoot(), ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(secret) != std::string::npos || bytes.find(utf16) != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

std::string listsText(const std::vector<std::string>& users, const std::vector<std::string>& local,
                      const std::vector<std::string>& groups) {
  std::string text;
  for (const auto* list : {&users, &local, &groups}) {
    for (const std::string& e : *list) text += e + ",";
    text += "|";
  }
  return text;
}

// The login page choosing a kind (and automatic log-in), then what the server reads for
// a vault that uses the server-wide users, with the login kind it picks for a user.
Row connectTypeRow(const char* name, gui::accounts::LoginType type, bool automatic, const std::string& expected) {
  return {name,
          {&settings::kDefaultConnectType},
          [type, automatic] {
            ScriptedPrompter prompter;
            gui::accounts::LoginSettingsPage page(prompter, {});
            page.mvLoad();
            page.mvSelectType(type);
            if (type == gui::accounts::LoginType::SystemAccounts) page.mvSetAutomatic(automatic);
            return page.mbSave();
          },
          [] {
            int32_t connectType = 0;
            if (ghReadConnectType(kVault, connectType) != 0) return std::string("unreadable");
            const LoginKind kind = geChooseLoginKind("carl", connectType);
            char text[64];
            std::snprintf(text, sizeof text, "0x%02X kind %d", static_cast<unsigned>(connectType),
                          static_cast<int>(kind));
            return std::string(text);
          },
          expected};
}

// The account lists of one key, written by the presenters' writer and read by the
// server's reader for a right (0 WinUsers, 1 CanCreate, 2 CanAttachTo).
Row listsRow(const char* name, std::string key, int right) {
  return {name,
          {&settings::kUsersList, &settings::kLocalGroupsList, &settings::kGroupsList},
          [key] {
            gui::common::AccountLists lists;
            lists.of(gui::common::AccountKind::User) = {"HOST\\carl", "HOST\\dora"};
            lists.of(gui::common::AccountKind::LocalGroup) = {"staff"};
            lists.of(gui::common::AccountKind::DomainGroup) = {"CORP\\eng"};
            return gui::common::glWriteAccountLists(key, lists) == ERROR_SUCCESS;
          },
          [right] {
            ::AccountLists lists;
            if (ghReadAccountLists(kVault, right, lists) != S_OK) return std::string("unreadable");
            return listsText(lists.users, lists.localGroups, lists.groups);
          },
          listsText({"HOST\\carl", "HOST\\dora"}, {"staff"}, {"CORP\\eng"})};
}

// The vault's log-in page's editors: the accounts the page asks for when the vault takes
// its own SQL account and administrator.
struct AnsweringEditors final : gui::vault::VaultLoginEditors {
  bool editSystemAccounts(const std::string&) override { return true; }
  bool editDirectorySettings(const std::string&) override { return true; }
  bool askAdminPassword(const std::string&, std::string& password) override {
    password = "vault-adm1n";
    return true;
  }
  bool askSqlAccount(const std::string&, std::string& user, std::string& password) override {
    user = "demo-sql";
    password = "demo-pw";
    return true;
  }
};

// The directory settings as the server reads them for a vault (its own key when the
// vault says UseDefaultUsers 0, else the server's): the log-in kind's own readers.
std::string directoryAsServerReads(const std::string& vault) {
  CRegKey key;
  if (!gbOpenLdapUsersKey(vault, key, true)) return "unreadable";
  std::string server, user, guid, context;
  gbReadSzValue(key, settings::kDirectoryServer.value, server);
  DWORD port = 0;
  gbReadDwordValue(key, settings::kDirectoryPort.value, port);
  gbReadSzValue(key, settings::kDirectoryUsername.value, user);
  gbReadSzValue(key, settings::kDirectoryPasswordName.value, guid);
  gbReadSzValue(key, settings::kDirectoryUserContext.value, context);
  std::vector<std::string> contexts;
  gvGetLdapContexts(key, contexts);
  DirectorySettings options;
  gvReadDirectoryOptions(key, options);
  std::string text = server + ":" + std::to_string(port) + " " + user + "/" + gzRetrievePrivateData(guid) + " in " +
                     context + " " + LoginConnectionLDAP::msGetUserPrefix(key) + " [";
  for (const std::string& c : contexts) text += c + ";";
  text += "] tls " + std::to_string(static_cast<int>(options.startTls)) + " plain " +
          std::to_string(options.allowPlainBind ? 1 : 0);
  return text;
}

// The directory settings editor writing the key `key`, as the dialog's OK does.
Row directoryRow(const char* name, std::function<std::string()> key, std::string vault) {
  return {name,
          {&settings::kDirectoryServer, &settings::kDirectoryPort, &settings::kDirectoryUsername,
           &settings::kDirectoryPasswordName, &settings::kDirectoryUserContext, &settings::kDirectoryContexts,
           &settings::kDirectoryUserPrefix, &settings::kDirectoryStartTls, &settings::kDirectoryAllowPlainBind},
          [key] {
            ScriptedPrompter prompter{gui::Answer::Ok};  // accepts passwords in clear
            gui::accounts::LdapSettingsEditor editor(
                key(), prompter, [](const gui::accounts::LdapProbeSettings&, std::string&) { return true; });
            editor.mvLoad();
            editor.mvSetServer("dc1.example.test");
            editor.mvSetPort("1389");
            editor.mvSetUserName("svc-corvane");
            editor.mvSetUserContext("ou=service,dc=example,dc=test");
            editor.mvSetUserPrefix("uid=");
            editor.mvSetPassword("bind-pw");
            editor.contextToAdd = "ou=people,dc=example,dc=test";
            editor.mvAddContext();
            editor.contextToAdd = "ou=staff,dc=example,dc=test";
            editor.mvAddContext();
            return editor.mbSetEncryption(gui::accounts::LdapEncryption::None) && editor.mbOk();
          },
          [vault] { return directoryAsServerReads(vault); },
          "dc1.example.test:1389 svc-corvane/bind-pw in ou=service,dc=example,dc=test uid= "
          "[ou=people,dc=example,dc=test;ou=staff,dc=example,dc=test;] tls 0 plain 1",
          {"bind-pw"}};
}

// A folder of the test's state root with one vault folder in it, registered as a root
// folder of this computer by the new-root-folder presenter.
std::string archivesFolder() { return plat::stateRoot() + "/archives"; }

// The folder tree as the vault-control server reads it: the computers, this computer's
// root folders, a folder's path, the folder a vault is listed in and the vault's
// settings file (the vault key's path), with the folder's path shown as <dir>.
std::string foldersAsServerReads() {
  plat::ComPtr<IZLControl> control = plat::ComPtr<IZLControl>::attach(new CZLControl);
  std::string computers, folders, path, vaultFolder, settingsFile;
  if (control->GetSubFolders("", computers) != S_OK || control->GetSubFolders("<local>", folders) != S_OK ||
      control->GetFolderPath("<local>\\Archives", path) != S_OK ||
      control->GetVaultFolder("Found", vaultFolder) != S_OK ||
      zlcontrol::Settings::mhGetSettingsFilePath("Found", settingsFile) != S_OK)
    return "unreadable";
  std::string text = computers + " | " + folders + " | " + path + " | " + vaultFolder + " | " + settingsFile;
  for (size_t at; (at = text.find(archivesFolder())) != std::string::npos;)
    text.replace(at, archivesFolder().size(), "<dir>");
  return text;
}

// The share connector of the server's process, stood in for by one that records every
// account offered to it and accepts one: the server's reader of the computers' share
// accounts (ConvertPath::mhConnectPath, which the vault-control server and the backup
// call for a folder on a share) then runs as it does, without a share server.
// SettingsRoundTripSmb.* below makes the same round trip through the road and a real smbd.
struct RecordingConnector final : IShareConnector {
  std::string user, password;  // the one account accepted
  std::vector<std::string> offered;
  ShareAccess check(const std::string& host, const std::string& share, const std::string& u, const std::string& p,
                    std::string& detail) override {
    offered.push_back(host + " " + share + " " + u + "/" + p);
    detail.clear();
    return u == user && p == password ? ShareAccess::Granted : ShareAccess::WrongPassword;
  }
};

const std::string kShareHost = "fileserver01";
const std::string kShare = "projects";
const std::string kShareUser = "NORTH\\svc-archive";
const std::string kSharePassword = "share-pw 7";

// The vault's sixteen archive folders on the share `host`/`share`.
bool archivesOnShare(const std::string& host, const std::string& share) {
  for (unsigned i = 0; i < 16; ++i)
    if (plat::regSetString(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kArchiveTable, 0, kVault),
                           settings::gzArchiveTableValue(i),
                           "//" + host + "/" + share + "/" + kVault + "/" + "0123456789ABCDEF"[i]) != ERROR_SUCCESS)
      return false;
  return true;
}

// The archive location page storing the account of the share's computer, as the vault
// settings dialog does when it saves.
bool shareAccountWritten(const std::string& user, const std::string& password) {
  ScriptedPrompter prompter;
  gui::locations::ArchiveLocationPresenter page(kVault, prompter, plat::ComPtr<IZLControl>::attach(new CZLControl));
  if (!page.mbLoad() || !page.mbAccountEnabled()) return false;
  page.mvEditUsername(user);
  page.mvEditPassword(password);
  return page.mbSaveCredentials() && prompter.asked.empty();
}

// What the server's reader does with the share's folder: the outcome of making it usable
// and why, which must never hold the password.
std::string shareOutcome(ConvertPath& path, bool usable, const std::string& password) {
  if (usable) return "usable";
  std::string text;
  switch (path.meLastFailure()) {
    case PathFailure::NotMounted:
      text = "accepted, not mounted";
      break;
    case PathFailure::WrongPassword:
      text = "wrong password";
      break;
    default:
      text = "failure " + std::to_string(static_cast<int>(path.meLastFailure())) + ": " + path.mzLastError();
  }
  if (path.mzLastError().find(password) != std::string::npos) text += " (the reason holds the password)";
  return text;
}

// The server's reader for a folder on the share (the network path `unc`), with the
// connector that records what it was offered.
std::string shareAccountAsServerReads(const std::shared_ptr<RecordingConnector>& connector, const std::string& unc) {
  connector->offered.clear();
  ConvertPath::gvForgetConnectedShares();
  ConvertPath path(unc);
  std::string usable;
  const bool ok = path.mhConnectPath(usable, "", "");
  gvSetShareConnector(nullptr);
  std::string text;
  for (const std::string& o : connector->offered) text += o + "; ";
  return text + shareOutcome(path, ok, connector->password);
}

Row shareAccountRow() {
  auto connector = std::make_shared<RecordingConnector>();
  return {
      "a computer's share account",
      {&settings::kComputerUsername, &settings::kComputerPasswordName},
      [connector] {
        connector->user = kShareUser;
        connector->password = kSharePassword;
        gvSetShareConnector(connector);
        return archivesOnShare(kShareHost, kShare) && shareAccountWritten(kShareUser, kSharePassword);
      },
      [connector] { return shareAccountAsServerReads(connector, "\\\\" + kShareHost + "\\" + kShare + "\\" + kVault); },
      kShareHost + " " + kShare + " " + kShareUser + "/" + kSharePassword + "; accepted, not mounted",
      {kSharePassword}};
}

// The setup wizard's root folder on another computer, with the account of that
// computer's share (the root folder step alone), and the server's reader of a vault
// folder below it.
Row wizardShareAccountRow() {
  auto connector = std::make_shared<RecordingConnector>();
  const std::string host = "nas02", share = "vaults", user = "svc-nas", password = "nas-pw 3";
  return {"the setup wizard's share account of a remote root folder",
          {&settings::kComputerUsername, &settings::kComputerPasswordName},
          [=] {
            connector->user = user;
            connector->password = password;
            gvSetShareConnector(connector);
            WizardData data;
            for (int i = 0; i < kWizardPageCount; ++i) data.mvSetPageNeeded(static_cast<WizardPage>(i), false);
            data.mvSetPageNeeded(WizardPage::RootFolder, true);
            data.rootFolder = "\\\\" + host + "\\" + share;
            data.compName = host;
            data.shareUser = user;
            data.sharePassword = password;
            return data.mbApply();
          },
          [=] { return shareAccountAsServerReads(connector, "\\\\" + host + "\\" + share + "\\Demo"); },
          host + " " + share + " " + user + "/" + password + "; accepted, not mounted",
          {password}};
}

std::vector<Row> rows() {
  return {
      connectTypeRow("own users", gui::accounts::LoginType::OwnUsers, false, "0x06 kind 1"),
      connectTypeRow("system accounts, automatic", gui::accounts::LoginType::SystemAccounts, true, "0x29 kind 3"),
      connectTypeRow("system accounts", gui::accounts::LoginType::SystemAccounts, false, "0x09 kind 3"),
      connectTypeRow("directory", gui::accounts::LoginType::Directory, false, "0x10 kind 4"),
      {"send interval",
       {&settings::kSendInterval},
       [] {
         ScriptedPrompter prompter;
         gui::accounts::NotificationsPage page(prompter);
         page.mvLoad();
         page.mvSetInterval("42");
         return page.mbSave();
       },
       [] {
         NotificationSettings server;
         if (server.mhLoad() < 0) return std::string("unreadable");
         return std::to_string(server.mulGetSendInterval());
       },
       "42"},
      listsRow("system accounts' lists", gui::common::gzWinUsersKey(), 0),
      listsRow("may create vaults", gui::common::gzCanCreateKey(), 1),
      listsRow("may attach vaults", gui::common::gzCanAttachToKey(), 2),
      {"database account",
       {&settings::kSqlUsername, &settings::kSqlPasswordName},
       [] {
         ScriptedPrompter prompter;
         gui::accounts::SqlAccountChange change(kServer, prompter);
         change.mvLoad();
         change.userName = "corvane";
         change.password = change.confirmation = "s3cret";
         return change.mbOk();
       },
       [] {
         std::string user, password;
         if (ghReadSqlCredentials("", user, password) != S_OK) return std::string("unreadable");
         return user + "/" + password;
       },
       "corvane/s3cret",
       {"s3cret"}},
      {"administrator's password",
       {&settings::kAdministrator},
       [] {
         ScriptedPrompter prompter;
         gui::accounts::AdminPasswordChange change(kServer, prompter);
         change.mvLoad();
         change.newPassword = change.confirmation = "adm1n";
         return change.mbOk();
       },
       [] {
         std::string user, password, admin;
         // The database account is there from the row before.
         if (ghGetDefaultCredentials(user, password, admin) != S_OK) return std::string("unreadable");
         return admin;
       },
       "adm1n",
       {"adm1n"}},
      directoryRow(
          "directory settings of the server", [] { return gui::accounts::gzLdapUsersKey(); }, ""),
      {"a vault's own log-in type, SQL account and administrator",
       {&settings::kConnectType, &settings::kUseDefaultUsers, &settings::kSqlUsername, &settings::kSqlPasswordName,
        &settings::kAdministrator},
       [] {
         ScriptedPrompter prompter;
         AnsweringEditors editors;
         gui::vault::VaultLoginSettings page(kVault, 0, prompter, editors);
         page.load();
         page.setUseDefaultType(false);
         page.chooseType(gui::vault::VaultLoginType::SystemAccounts);
         page.setAutomaticLogin(false);
         page.setAllowOwnUsers(true);
         page.setUseDefaultSql(false);
         page.setUseDefaultAdmin(false);
         return page.save();
       },
       [] {
         int32_t connectType = 0;
         if (ghReadConnectType(kVault, connectType) != 0) return std::string("unreadable");
         std::string user, password;
         if (ghReadSqlCredentials(kVault, user, password) != S_OK) return std::string("no SQL account");
         // The own users' key the server's log-ins read (the vault's own with
         // UseDefaultUsers 0), and the administrator's password it names.
         CRegKey users;
         std::string guid;
         if (!gbOpenVelloranUsersKey(kVault, users, true, 0) ||
             !gbReadSzValue(users, settings::kAdministrator.value, guid))
           return std::string("no administrator");
         char text[32];
         std::snprintf(text, sizeof text, "0x%02X ", static_cast<unsigned>(connectType));
         return text + user + "/" + password + " " + gzRetrievePrivateData(guid) + " own users " +
                (gbVaultHasOwnUsers(kVault) ? "yes" : "no");
       },
       "0x0F demo-sql/demo-pw vault-adm1n own users yes",
       {"demo-pw", "vault-adm1n"}},
      directoryRow(
          "directory settings of a vault with its own users", [] { return gui::accounts::gzVaultLdapUsersKey(kVault); },
          kVault),
      {"global catalog",
       {&settings::kDirectoryUri, &settings::kGlobalCatalogUsername, &settings::kGlobalCatalogPasswordName,
        &settings::kGlobalCatalogKerberosBind, &settings::kGlobalCatalogDomains, &settings::kGlobalCatalogStartTls,
        &settings::kGlobalCatalogAllowPlainBind, &settings::kDirectoryTimeoutSeconds},
       [] {
         gui::accounts::CatalogChange change;
         change.uri = "ldaps://gc.example.test:3269";
         change.bindName = "svc-gc";
         change.password = "gc-pw";
         change.domains = std::vector<std::string>{"EXAMPLE=dc=example,dc=test"};
         change.startTls = DirectorySettings::StartTls::Required;
         change.allowPlainBind = true;
         change.timeoutSeconds = 42;
         std::string message;
         return gui::accounts::geSaveCatalogSettings(change, false, message) == gui::accounts::CatalogOutcome::Saved;
       },
       [] {
         GlobalCatalogSettings s;
         if (!gbReadGlobalCatalogSettings(s)) return std::string("not configured");
         std::string text = s.directory.uri + " " + s.bindName + "/" + gzRetrievePrivateData(s.passwordName) +
                            (s.kerberos ? " kerberos" : " password");
         for (const DirectoryDomain& d : s.domains) text += " " + d.netbiosName + "=" + d.namingContext;
         return text + " tls " + std::to_string(static_cast<int>(s.directory.startTls)) + " plain " +
                std::to_string(s.directory.allowPlainBind ? 1 : 0) + " timeout " +
                std::to_string(s.directory.operationTimeoutSeconds);
       },
       "ldaps://gc.example.test:3269 svc-gc/gc-pw password EXAMPLE=dc=example,dc=test tls 2 plain 1 timeout 42",
       {"gc-pw"}},
      {"a new root folder and the vaults found in it",
       {&settings::kFolders, &settings::kFolderPath, &settings::kFolderVaults, &settings::kVaultFolder},
       [] {
         const std::string dir = archivesFolder();
         if (::mkdir(dir.c_str(), 0700) != 0 || ::mkdir((dir + "/Found").c_str(), 0700) != 0 ||
             !plat::testing::writeWhole(dir + "/Found/Found.keshdb", "[General]\nFileVersion=9.0\n"))
           return false;
         ScriptedPrompter prompter;
         gui::locations::RootFolderPresenter presenter(prompter);
         presenter.mvSetServiceAccount("");
         presenter.name = "Archives";
         presenter.path = dir;
         return presenter.mbCreate() && presenter.moVaults().registered == std::vector<std::string>{"Found"};
       },
       foldersAsServerReads,
       "<local> | Archives | <dir> | <local>\\Archives | <dir>/Found/Found.keshdb"},
      shareAccountRow(),
      wizardShareAccountRow(),
  };
}

TEST(SettingsRoundTrip, EveryPresenterWriteReadsBackOnTheServer) {
  plat::testing::TempStateRoot root;
  // A row that stops half-way leaves no stand-in share connector to the cases after it.
  struct DefaultConnectorAfter {
    ~DefaultConnectorAfter() { gvSetShareConnector(nullptr); }
  } connectorReset;
  // A vault that uses the server-wide users and lists.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kVaultFolder, 0, kVault),
                               settings::kVaultFolder.value, "/srv/demo"),
            ERROR_SUCCESS);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.write());
    EXPECT_EQ(row.read(), row.expected);
    for (const std::string& secret : row.secrets) EXPECT_EQ(filesHolding(secret), std::vector<std::string>{}) << secret;
  }
}

// The rows cover the settings of the sheet and the accounts, and more: the road writes what
// the presenters write, so every entry it may write is covered by a row above.
TEST(SettingsRoundTrip, RowsCoverTheSettingsOfTheSheetAndTheAccounts) {
  std::set<const settings::Setting*> covered;
  for (const Row& row : rows()) covered.insert(row.covers.begin(), row.covers.end());
  for (const settings::Setting* s : settings::gaAllSettings()) {
    if (s->road == settings::Road::kNone) continue;
    EXPECT_TRUE(covered.count(s)) << s->value << " of " << s->keys[0];
  }
}

// A value the configuration program only reads: whether a vault is replicated. The
// vault-control server writes it as a DWORD, older installations as a text; the dialog
// and the server must agree on every form.
TEST(SettingsRoundTrip, TheDialogReadsReplicateAsTheServerDoes) {
  struct Case {
    const char* name;
    DWORD type;  // REG_NONE: no value
    std::string text;
    DWORD number;
  } cases[] = {
      {"missing", REG_NONE, "", 0},     {"DWORD 1", REG_DWORD, "", 1},  {"DWORD 0", REG_DWORD, "", 0},
      {"DWORD 7", REG_DWORD, "", 7},    {"text 1", REG_SZ, "1", 0},     {"text 0", REG_SZ, "0", 0},
      {"text \" 1\"", REG_SZ, " 1", 0}, {"text yes", REG_SZ, "yes", 0}, {"text 12ab", REG_SZ, "12ab", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::TempStateRoot root;
    const std::string key = settings::gzSettingKey(settings::kReplicate, 0, kVault);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, settings::kVaultFolder.value, "/srv/demo"), ERROR_SUCCESS);
    if (c.type == REG_DWORD) {
      ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, settings::kReplicate.value, c.number), ERROR_SUCCESS);
    } else if (c.type == REG_SZ) {
      ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, settings::kReplicate.value, c.text), ERROR_SUCCESS);
    }
    EXPECT_EQ(gui::vault::VaultSettings::isReplicated(kVault), gbReplicateVault(kVault));
  }
}

// The configuration program's privileged road for this process, as installRoutes() lays
// it where the state root is the service account's: every registry change goes to the
// helper (cvguihelper) as ".reg" text, which it checks against the keys the road may
// write, and every secret on the helper's standard input. Here the helper runs as this
// account (no launcher); the texts it was handed are kept, and a change that `refuse`
// picks is refused as the road refuses one (the fault hook).
class RoadThroughTheHelper {
 public:
  explicit RoadThroughTheHelper(const std::string& stateRoot,
                                std::function<bool(const std::string& text)> refuse = nullptr)
      : helper_(plat::testing::binPath("cvguihelper"), stateRoot), refuse_(std::move(refuse)) {
    plat::setRegistryWriteRoute([this](const std::string& text) -> LONG {
      texts.push_back(text);
      if (refuse_ && refuse_(text)) return ERROR_ACCESS_DENIED;
      return gui::app::win32OfHelperResult(helper_.applyRegistry(text));
    });
    plat::SecretRoute route;
    route.store = [this](const std::string& name, const std::vector<uint8_t>& value) {
      return helper_.storeSecret(name, value);
    };
    route.remove = [this](const std::string& name) { return helper_.removeSecret(name); };
    route.matches = [this](const std::string& name, const std::vector<uint8_t>& value) {
      return helper_.secretMatches(name, value);
    };
    plat::setSecretRoute(std::move(route));
  }
  ~RoadThroughTheHelper() { gui::app::PrivilegedHelper::clearRoutes(); }
  RoadThroughTheHelper(const RoadThroughTheHelper&) = delete;
  RoadThroughTheHelper& operator=(const RoadThroughTheHelper&) = delete;

  std::vector<std::string> texts;

 private:
  gui::app::PrivilegedHelper helper_;
  std::function<bool(const std::string&)> refuse_;
};

// The share account's round trip end to end: the archive location page checks the
// account by a log-in to a throwaway smbd's share and stores it through the road; the
// server's reader then logs on to the share with what it reads (the share is not
// mounted here, so an accepted account ends in "not mounted" and the share in the list
// of accepted ones). Then the faults: the secret store holding another password than the
// one the page stored, or none, which the real server refuses and the reader reports.
TEST(SettingsRoundTripSmb, TheShareAccountGoesThroughTheRoadAndLogsOnToARealShare) {
  if (plat::testing::SambaServer::smbdPath().empty()) GTEST_SKIP() << "smbd is not installed";
  const std::string password = "smb pw 9";
  plat::testing::SambaServer smb;
  ASSERT_TRUE(smb.start(password)) << smb.log();
  plat::testing::TempStateRoot root;
  gvSetShareConnector(std::make_shared<SmbShareConnector>(smb.port(), 5000));
  const std::string host = "127.0.0.1";
  const std::string shareRoot = "\\\\" + host + "\\" + plat::testing::SambaServer::shareName();
  ASSERT_TRUE(archivesOnShare(host, plat::testing::SambaServer::shareName()));
  const std::string hostKey = settings::gzSettingKey(settings::kComputerUsername, 0, host);
  const std::string passwordName = "\"" + std::string(settings::kComputerPasswordName.value) + "\"=";
  auto secretsKept = [&] {
    std::error_code ec;
    auto entries = std::filesystem::directory_iterator(root.path() + "/secrets", ec);
    return ec ? 0 : std::distance(begin(entries), end(entries));
  };
  {
    // The road refusing the password's name: the account is stored whole or not at all,
    // and the new secret does not stay behind.
    RoadThroughTheHelper road(root.path(),
                              [&](const std::string& text) { return text.find(passwordName) != std::string::npos; });
    EXPECT_FALSE(shareAccountWritten(smb.account(), password));
    std::string user;
    EXPECT_NE(plat::regGetString(HKEY_LOCAL_MACHINE, hostKey, settings::kComputerUsername.value, user), ERROR_SUCCESS)
        << user;
    EXPECT_EQ(secretsKept(), 0);
  }
  {
    RoadThroughTheHelper road(root.path());
    ASSERT_TRUE(shareAccountWritten(smb.account(), password));
    // One registry change reached the helper, as text naming the account and its
    // password's name, never the password.
    ASSERT_EQ(road.texts.size(), 1u);
    EXPECT_NE(road.texts[0].find("\"" + std::string(settings::kComputerUsername.value) + "\"=\"" + smb.account()),
              std::string::npos)
        << road.texts[0];
    EXPECT_NE(road.texts[0].find(passwordName), std::string::npos) << road.texts[0];
    EXPECT_EQ(road.texts[0].find(password), std::string::npos);
  }
  EXPECT_EQ(secretsKept(), 1);
  EXPECT_EQ(filesHolding(password), std::vector<std::string>{});
  std::string guid;
  ASSERT_EQ(plat::regGetString(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kComputerPasswordName, 0, host),
                               settings::kComputerPasswordName.value, guid),
            ERROR_SUCCESS);

  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string outcome;
    std::vector<std::string> accepted;
  };
  const std::vector<Case> cases = {
      {"as the page stored it", [] {}, "accepted, not mounted", {shareRoot}},
      {"the secret store holds another password",
       [&] { gvStorePrivateData(guid, "not " + password); },
       "wrong password",
       {}},
      {"the secret store holds none",
       [&] { ASSERT_EQ(plat::secretRemove(guid), S_OK); },
       "failure " + std::to_string(static_cast<int>(PathFailure::NoCredentials)) + ": cannot reach " + shareRoot +
           ": no account may be tried; the password of the account stored for " + host +
           " is not in the secret store; anonymous logons are not allowed (AllowAnonymous)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    ConvertPath::gvForgetConnectedShares();
    ConvertPath path(shareRoot + "\\" + kVault);
    std::string usable;
    const bool ok = path.mhConnectPath(usable, "", "");
    EXPECT_EQ(shareOutcome(path, ok, password), c.outcome);
    EXPECT_EQ(path.mzLastError().find(password), std::string::npos);
    EXPECT_EQ(ConvertPath::gvConnectedShares(), c.accepted);
  }
  gvSetShareConnector(nullptr);
}

}  // namespace
