// Every value the configuration program's presenters write, read back by the server's
// own reading function on a state root of the test's own: a presenter and the server
// that disagree on a key, a value name, a type or the meaning of a bit fail here. Each
// row names the catalogue entry it covers; a last case checks that every entry the
// privileged road may write has a row.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "AccountLists.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "SqlCredentials.h"
#include "accounts/AdminPassword.h"
#include "accounts/LdapSettings.h"
#include "accounts/LoginSettings.h"
#include "accounts/SettingsSheet.h"
#include "accounts/SqlAccount.h"
#include "kit/testing/ScriptedPrompter.h"
#include "login/LoginConnection.h"
#include "login/LoginConnectionLDAP.h"
#include "login/LoginKinds.h"
#include "notify/NotificationConnections.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/testing/TempStateRoot.h"
#include "settings/AccountLists.h"

namespace {

using gui::testing::ScriptedPrompter;
namespace gs = gui::settings;

const std::string kServer = kServerKey;
const std::string kVault = "Demo";

struct Row {
  const char* name;
  std::vector<const ::settings::Setting*> covers;
  std::function<bool()> write;        // the presenter writes; false when it refused
  std::function<std::string()> read;  // the server reads back, as text
  std::string expected;
};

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
Row connectTypeRow(const char* name, gs::LoginType type, bool automatic, const std::string& expected) {
  return {name,
          {&::settings::kDefaultConnectType},
          [type, automatic] {
            ScriptedPrompter prompter;
            gs::LoginSettingsPage page(prompter, {});
            page.mvLoad();
            page.mvSelectType(type);
            if (type == gs::LoginType::SystemAccounts) page.mvSetAutomatic(automatic);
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
          {&::settings::kUsersList, &::settings::kLocalGroupsList, &::settings::kGroupsList},
          [key] {
            gs::AccountLists lists;
            lists.of(gs::AccountKind::User) = {"HOST\\carl", "HOST\\dora"};
            lists.of(gs::AccountKind::LocalGroup) = {"staff"};
            lists.of(gs::AccountKind::DomainGroup) = {"CORP\\eng"};
            return gs::glWriteAccountLists(key, lists) == ERROR_SUCCESS;
          },
          [right] {
            ::AccountLists lists;
            if (ghReadAccountLists(kVault, right, lists) != S_OK) return std::string("unreadable");
            return listsText(lists.users, lists.localGroups, lists.groups);
          },
          listsText({"HOST\\carl", "HOST\\dora"}, {"staff"}, {"CORP\\eng"})};
}

// The directory settings of the server-wide users as their editor saves them (its test
// against the directory stands in: no directory runs here), read back by the directory
// log-in's own readers for a vault that uses the server-wide users.
Row directoryRow() {
  return {"directory settings",
          {&::settings::kDirectoryServer, &::settings::kDirectoryPort, &::settings::kDirectoryUsername,
           &::settings::kDirectoryPasswordName, &::settings::kDirectoryUserContext, &::settings::kDirectoryUserPrefix,
           &::settings::kDirectoryContexts},
          [] {
            ScriptedPrompter prompter;
            gs::LdapSettingsEditor editor(gs::gzLdapUsersKey(), prompter,
                                          [](const gs::LdapProbeSettings&, std::string&) { return true; });
            editor.mvLoad();
            editor.mvSetServer("ldap.corp.example");
            editor.mvSetPort("1389");
            editor.mvSetUserName("svc-corvane");
            editor.mvSetUserContext("ou=Service,dc=corp");
            editor.mvSetUserPrefix("uid=");
            editor.mvSetPassword("svc-pw");
            editor.contextToAdd = "ou=People,dc=corp";
            editor.mvAddContext();
            return editor.mbOk();
          },
          [] {
            LoginConnectionLDAP login;
            std::string server, user, password, context;
            login.mvGetServer(server);
            login.mvGetUserAndPass(user, password);
            login.mvGetUserContext(context);
            CRegKey key;
            if (!gbOpenLdapUsersKey(kVault, key, true)) return std::string("unreadable");
            std::vector<std::string> contexts;
            gvGetLdapContexts(key, contexts);
            std::string text = server + ":" + std::to_string(login.muiGetPort()) + " " + user + "/" + password + " " +
                               context + " " + LoginConnectionLDAP::msGetUserPrefix(key);
            for (const std::string& c : contexts) text += " [" + c + "]";
            return text;
          },
          "ldap.corp.example:1389 svc-corvane/svc-pw ou=Service,dc=corp uid= [ou=People,dc=corp]"};
}

std::vector<Row> rows() {
  return {
      connectTypeRow("own users", gs::LoginType::OwnUsers, false, "0x06 kind 1"),
      connectTypeRow("system accounts, automatic", gs::LoginType::SystemAccounts, true, "0x29 kind 3"),
      connectTypeRow("system accounts", gs::LoginType::SystemAccounts, false, "0x09 kind 3"),
      connectTypeRow("directory", gs::LoginType::Directory, false, "0x10 kind 4"),
      {"send interval",
       {&::settings::kSendInterval},
       [] {
         ScriptedPrompter prompter;
         gs::NotificationsPage page(prompter);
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
      listsRow("system accounts' lists", gs::gzWinUsersKey(), 0),
      listsRow("may create vaults", gs::gzCanCreateKey(), 1),
      listsRow("may attach vaults", gs::gzCanAttachToKey(), 2),
      {"database account",
       {&::settings::kSqlUsername, &::settings::kSqlPasswordName},
       [] {
         ScriptedPrompter prompter;
         gs::SqlAccountChange change(kServer, prompter);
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
       "corvane/s3cret"},
      {"administrator's password",
       {&::settings::kAdministrator},
       [] {
         ScriptedPrompter prompter;
         gs::AdminPasswordChange change(kServer, prompter);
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
       "adm1n"},
      directoryRow(),
  };
}

TEST(SettingsRoundTrip, EveryPresenterWriteReadsBackOnTheServer) {
  plat::testing::TempStateRoot root;
  // A vault that uses the server-wide users and lists.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, ::settings::gzSettingKey(::settings::kVaultFolder, 0, kVault),
                               ::settings::kVaultFolder.value, "/srv/demo"),
            ERROR_SUCCESS);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.write());
    EXPECT_EQ(row.read(), row.expected);
  }
}

// The road writes what the presenters write: every entry it may write is either covered
// by a row above or listed here with the reason it has none yet.
TEST(SettingsRoundTrip, RowsCoverTheSettingsOfTheSheetAndTheAccounts) {
  std::set<const ::settings::Setting*> covered;
  for (const Row& row : rows()) covered.insert(row.covers.begin(), row.covers.end());
  for (const ::settings::Setting* s :
       {&::settings::kDefaultConnectType, &::settings::kSendInterval, &::settings::kUsersList,
        &::settings::kLocalGroupsList, &::settings::kGroupsList, &::settings::kSqlUsername,
        &::settings::kSqlPasswordName, &::settings::kAdministrator, &::settings::kDirectoryServer,
        &::settings::kDirectoryPort, &::settings::kDirectoryUsername, &::settings::kDirectoryPasswordName,
        &::settings::kDirectoryUserContext, &::settings::kDirectoryUserPrefix, &::settings::kDirectoryContexts})
    EXPECT_TRUE(covered.count(s)) << s->value;
}

}  // namespace
