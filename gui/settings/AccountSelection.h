// The editing of an account list: its rows (AccessItem) and the "Add Users and Groups"
// dialog's rules (AccountSelection), without a window.
//
// A list being edited is two lists of rows owned by the caller: the current rows and the
// removed rows (taken out, kept until the list is saved, so the save can take their
// entries out of the registry). The dialog adds and removes provisionally: only its OK
// (mvAccept) moves its added rows into the caller's current rows and its removed rows
// into the caller's removed rows; Cancel (mvCancel) leaves the caller's lists as they
// were. QtCore only (messages go through the Prompter); the dialog itself is
// AccountSelectionDialog.h.
#pragma once

#include <QString>

#include <string>
#include <vector>

#include "kit/Prompter.h"
#include "settings/Accounts.h"

namespace gui::common {

// The right a row stands for: attach to vaults (CanAttachTo) or create them (CanCreate).
// The log-in lists (WinUsers) use kRightCreate and are saved as a whole.
inline constexpr int kRightAttach = 0;
inline constexpr int kRightCreate = 1;

struct AccessItem {
  int right = kRightCreate;
  AccountKind kind = AccountKind::User;
  std::string accountName;  // "DOMAIN\name", as it was given
  bool removed = false;     // to be taken out of its list when saved
  bool saved = false;       // read from the registry, or saved since

  // "name (DOMAIN\name)" (AccountRow::mzText).
  std::string mzText() const { return AccountRow{kind, accountName}.mzText(); }
  // Index of its icon: 0 a user, 1 a group.
  int miImage() const { return kind == AccountKind::User ? 0 : 1; }
};

using AccessItems = std::vector<AccessItem>;

class AccountSelection {
 public:
  // `right`: the right of rows it adds. `current` and `removed`: the caller's lists,
  // changed only by mvAccept.
  AccountSelection(int right, AccessItems& current, AccessItems& removed, IAccountLookup& lookup, Prompter& prompter);

  // The rows shown, in order: the caller's current rows that the dialog did not remove,
  // then the rows it added, sorted by text (letter case aside).
  std::vector<AccessItem> mvShown() const;
  // "Add" is enabled: the typed text, trimmed of blanks, is not empty.
  static bool mbCanAdd(const QString& typed);
  // Resolves the typed text (trimmed) and adds its account: a row of the same kind and
  // name (letter case aside) shown already is not added again; an account that was
  // removed (here or before) and is added again gets a new row. Answers the index of the
  // account's row in mvShown(), or -1 after telling "The user or group name '%s' cannot
  // be found." (nothing added).
  int miAdd(const QString& typed);
  // "Advanced...": this computer's accounts (the lookup's list), for picking.
  std::vector<AccountRow> mvBrowse() const { return lookup_.mvLocalAccounts(); }
  // Adds picked accounts ("DOMAIN\name") as miAdd does, each resolved again; a name
  // that no longer resolves is skipped without a message. The number added or found.
  int miAddPicked(const std::vector<std::string>& names);
  // Removes the rows of mvShown() at these indices: added rows are dropped, the caller's
  // rows are marked for removal (taken out at mvAccept).
  void mvRemove(std::vector<int> shownRows);
  // OK: the added rows go to the end of the caller's current rows; the rows removed here
  // leave the caller's current rows, marked removed, for the caller's removed rows.
  void mvAccept();
  // Cancel: nothing of the caller's lists changes.
  void mvCancel();
  // Anything added or removed since the dialog opened.
  bool mbChanged() const { return !added_.empty() || !removedHere_.empty(); }

 private:
  int addResolved(const std::string& name, bool tell);
  int right_;
  AccessItems& current_;
  AccessItems& removed_;
  IAccountLookup& lookup_;
  Prompter& prompter_;
  AccessItems added_;
  std::vector<std::string> removedHere_;  // full names (with kind) of caller rows removed here
};

// Runs the dialog over a selection; true on OK (the caller then calls nothing: the runner
// has called mvAccept), false on Cancel. The widget runner shows AccountSelectionDialog;
// tests give a scripted one.
class AccountSelectionRunner {
 public:
  virtual ~AccountSelectionRunner() = default;
  virtual bool mbRun(AccountSelection& selection) = 0;
};

}  // namespace gui::common
