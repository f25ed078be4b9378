// The login kind of vaults whose users live in a directory: a user proves the password
// by a bind to the directory as the user's own entry, found by the service account;
// the user listings read the directory.
//
// Settings: the `LdapUsers` key (the vault's own when its key says UseDefaultUsers = 0,
// else the server's): `Server` (REG_SZ), `Port` (REG_DWORD, 389), `Username` and
// `PWGuid` (the service account's name and the secret of its password), `UserContext`
// (REG_SZ or REG_EXPAND_SZ: the service account's context), `UserPrefix` (REG_SZ, "CN=":
// the naming attribute with "="), `Contexts` (REG_MULTI_SZ: where users are looked for).
// Further values of this server: `Uri` (REG_SZ: the directory's address, such as
// "ldaps://dc1:636" or "ldapi://...", in place of Server and Port), `StartTls` (DWORD: 0
// none, 1 when the server offers it (default), 2 required), `AllowPlainBind` (DWORD, 0:
// a password is never sent in clear), `TimeoutSeconds` (DWORD, 30: the bound of every
// directory call; connecting is bounded by a third of it, at least 3 s).
//
// A log-in binds as the one entry of the first context (in stored order) that holds a
// match of the user name; a context with several matches, or a disabled account
// (userAccountControl bit 2), fails the log-in without any bind as the user. An empty
// password fails without any directory call. Every value from the wire or the registry
// is escaped before it enters a filter.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "DirectoryClient.h"
#include "login/LoginConnection.h"
#include "platform/RegKey.h"
#include "platform/Text.h"

// Opens the vault's `LdapUsers` key for reading (its own or the server's).
bool gbOpenLdapUsersKey(const std::string& vaultName, CRegKey& key, bool readOnly);
// The stored contexts, in order.
void gvGetLdapContexts(HKEY key, std::vector<std::string>& contexts);

class LoginConnectionLDAP : public LoginConnection {
 public:
  LoginConnectionLDAP() = default;
  ~LoginConnectionLDAP() override = default;

  void mvAuthSimple() override;
  void mvGetUsers(bool withSecondLine) override;
  void mvUserExists() override;
  void mvUsersExist(std::vector<std::string>& names) override;
  bool isUserStore() const override { return true; }
  bool runsWithoutRequestLock() const override { return true; }

  // The settings as read; public for the listing and for tests.
  void mvGetServer(std::string& server);
  unsigned muiGetPort();
  void mvGetUserAndPass(std::string& user, std::string& password);
  void mvGetUserContext(std::string& context);
  static std::string msGetUserPrefix(HKEY key);

  // Entry texts of the directory's users below each context (one level), "Admin" always
  // among them; with names, "account\nnaming value". Compared without letter case.
  using UserSet = std::set<std::string, plat::CaselessLess>;
  void mvSearchUsers(UserSet& users, bool withNames);

 private:
  DirectorySettings msDirectorySettings(const std::string& server, unsigned port);
};
