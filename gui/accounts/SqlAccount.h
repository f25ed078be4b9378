// The SQL account that the server hands to clients (SqlUsername and SqlPWGuid, under the
// server key for new vaults or under a vault's key for that vault), changed without a
// window. The user name is shown; the password never is (its field starts empty).
//
// OK checks, in order: an empty user name ("You must enter a username!"), a password
// that differs from its confirmation, an empty password (asked about, as for "Admin").
// Then the user name and the secret's name are written in one registry transaction and
// the password stored under a new name that the transaction switches SqlPWGuid to (the
// old secret removed after the commit, the new one when anything failed): all or
// nothing, "Failed to save SQL user." otherwise. Typed passwords are wiped from memory.
// QtCore only; the dialog is in SettingsDialogs.h.
#pragma once

#include <string>

#include "kit/Prompter.h"

namespace gui::accounts {

class SqlAccountChange {
 public:
  // `ownerKey`: kServerKey, or a vault's key (its user name is read from there; a key
  // that does not exist gives an empty name).
  SqlAccountChange(std::string ownerKey, Prompter& prompter);
  ~SqlAccountChange();
  SqlAccountChange(const SqlAccountChange&) = delete;
  SqlAccountChange& operator=(const SqlAccountChange&) = delete;

  // Reads SqlUsername (REG_SZ, or REG_EXPAND_SZ expanded).
  void mvLoad();

  std::string userName, password, confirmation;

  // OK: the checks, then the save. True when saved.
  bool mbOk();

 private:
  std::string ownerKey_;
  Prompter& prompter_;
};

}  // namespace gui::accounts
