// The Security page of the server-wide settings, without a window: the accounts that may
// create (and remove) vaults, CanCreate, and those that may attach to vaults,
// CanAttachTo, under the server key. The server reads both lists when it checks a
// system account's rights.
//
// Rows are loaded once when the page opens, moved between the page's lists by Add and
// Remove, and written by the sheet's Apply or OK: first every removed row (its account
// is taken out of every list of its key that names it, in any letter case, so no second
// entry keeps the right), then the attach rows, then the create rows (an account is
// added to its list unless the list names it already, letter case aside). The page's
// writes happen inside the sheet's transaction: all of them or none.
//
// (Rights to launch or reach the server through a component-object permission have no
// counterpart here; the two lists are the whole of the rights.) QtCore only.
#pragma once

#include <vector>

#include "accounts/SettingsSheet.h"
#include "kit/Prompter.h"
#include "settings/AccountSelection.h"

namespace gui::accounts {

class AccessRightsPage : public SettingsTab {
 public:
  AccessRightsPage(common::IAccountLookup& lookup, Prompter& prompter);

  // Reads CanCreate (rows of kRightCreate) and CanAttachTo (kRightAttach), converting
  // their older form first.
  void mvLoad();
  // The rows of a list as shown, sorted by text (letter case aside).
  const common::AccessItems& rows(int right) const { return right == common::kRightCreate ? create_ : attach_; }
  const common::AccessItems& removedRows() const { return removed_; }

  // "Add...": the account selection over the list; after its OK the page is modified.
  void mvAdd(int right, common::AccountSelectionRunner& runner);
  // "Remove": the rows at these indices of rows(right), and every other row of that list
  // naming the same account (letter case aside), are marked removed.
  void mvRemove(int right, std::vector<int> rows);

  bool mbSave() override;

 private:
  common::AccessItems& list(int right) { return right == common::kRightCreate ? create_ : attach_; }
  bool saveRow(common::AccessItem& row);
  common::IAccountLookup& lookup_;
  Prompter& prompter_;
  common::AccessItems create_, attach_, removed_;
};

}  // namespace gui::accounts
