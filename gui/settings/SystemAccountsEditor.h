// The editor of the system accounts allowed to log in: the server's default (WinUsers
// under the server key) or one vault's (WinUsers under the vault's key). It loads the
// key's three lists as rows, runs the account selection over them, and on OK writes the
// three lists at once, all of them or none (one registry transaction); Cancel writes
// nothing. These lists are written when the editor's OK is pressed, not when the sheet or
// page that opened it saves. QtCore only.
#pragma once

#include <string>

#include "kit/Prompter.h"
#include "settings/AccountLists.h"
#include "settings/AccountSelection.h"

namespace gui::common {

class SystemAccountsEditor {
 public:
  // `keyPath`: the WinUsers key (gzWinUsersKey() or gzVaultWinUsersKey(vault)).
  SystemAccountsEditor(std::string keyPath, IAccountLookup& lookup, Prompter& prompter);

  // Reads the lists (after converting their older form) into the current rows.
  void mvLoad();
  AccessItems& current() { return current_; }
  AccessItems& removed() { return removed_; }
  // The lists the rows make, the removed rows left out.
  AccountLists mvLists() const;
  // Writes the lists, all or nothing; on failure tells "Failed accessing registry!" and
  // answers false with nothing written.
  bool mbSave();
  // Load, run the selection, and on OK save. True when the lists were written.
  bool mbEdit(AccountSelectionRunner& runner);

 private:
  std::string keyPath_;
  IAccountLookup& lookup_;
  Prompter& prompter_;
  AccessItems current_, removed_;
};

// True when the key has no account in any list (or cannot be read): choosing system
// log-ins then opens the editor.
bool gbNoSystemAccounts(const std::string& keyPath);

}  // namespace gui::common
