// The product's own users: accounts the server keeps itself, per vault or once for the
// whole server, with the built-in administrator "Admin" in every vault.
//
// Each user is one REG_SZ value of a `VelloranUsers` key, below the vault's key or
// below the server key (which one applies: gbOpenUsersKey); the value's name is the
// user name (matched without regard to case), its data the name of the secret that
// holds the password. A log-in as "Admin" uses the vault's own "Admin" value when the
// vault's own key has one, else the server's; adding "Admin" writes the vault's own key.
//
// Adding a user or changing a password (mvAddUser) needs proof of the right in the
// same record: the record's domain field names the acting user and its SQL password
// field carries that user's password. The acting user must be "Admin" (checked as its
// log-in is), or the user whose password changes, proven with the current password.
// The SQL login alone never suffices: every client that logged in holds it. Both fields
// are emptied before the record goes back. A refused proof answers E_ACCESSDENIED.
//
// A change is all or nothing: the password goes under a new secret, the value is
// switched to it, and the change is handed to the vault's replication; when a step
// fails, what was done is undone and the previous user (or none) stays in force.
#pragma once

#include <string>
#include <vector>

#include "login/LoginConnection.h"
#include "platform/RegKey.h"
#include "platform/Types.h"

class LoginConnectionVelloran : public LoginConnection {
 public:
  LoginConnectionVelloran() = default;
  ~LoginConnectionVelloran() override = default;

  // Log-in with the record's user name and password: result 0 with the vault's SQL
  // account in the record, E_KESH_LOGIN_FAILED for a wrong password or unknown user,
  // or the SQL account's failure.
  void mvAuthSimple() override;
  // The vault's own users as list entries (with an empty second line when asked),
  // ended by an int32 0.
  void mvGetUsers(bool withSecondLine) override;
  void mvAddUser() override;
  // Own users cannot be removed over the client protocol.
  void mvRemoveUser() override;
  // Result 0 when the record's user has a value, else S_FALSE.
  void mvUserExists() override;
  void mvUsersExist(std::vector<std::string>& names) override;
  bool isUserStore() const override { return true; }

  // Hands the changed users to the vault's replication; a vault that is not
  // replicated has none. Failures are plat::ComError.
  void mvReplicateUsers();

  // The own users of the vault, "Admin" always among them, ordered and kept unique
  // without regard to case (the first spelling stays); empty when the users key
  // cannot be opened.
  std::vector<std::string> mvGetUserSet();

  // Tests: a fault at a named step of mvAddUser ("store" before the password is
  // stored, "value" before the user's value is written, "replicate" before the
  // change is replicated). A failure code makes that step fail with it.
  using AddUserHook = HRESULT (*)(const char* step);
  static void gvSetAddUserHook(AddUserHook hook);

 private:
  // 0 when the password is the user's (with the "Admin" rule of the log-in),
  // E_KESH_LOGIN_FAILED otherwise; throws for a users key or secret that cannot be read.
  HRESULT mhCheckPassword(const std::string& userName, const std::string& password, const char* source);
  bool mbMayChangeUser(const std::string& userName);
  // A replicated vault: one question to the vault database, and when another server
  // published a newer users file (a user added, removed or re-passworded there) it is
  // taken, with any change made here carried into it. A failure is logged (the log-in
  // then goes on with the lists here); a vault that is not replicated asks nothing.
  void mvTakeNewestUsersFile();
};

// True when the user has a REG_SZ value of non-zero size in the vault's applicable
// users key (the user-type request's own-user answer).
bool gbVelloranUserExists(const std::string& vaultName, const std::string& userName);

// gbOpenUsersKey with the key name `VelloranUsers`.
bool gbOpenVelloranUsersKey(const std::string& vaultName, CRegKey& key, bool readOnly, int mode);
