// The account picker of the setup wizard's access and system-account pages, without a
// window: the list of this computer's users and groups, one or more target lists, and
// the operations of the page's buttons (copy into a target, remove from it, find an
// account by name). The answers keep a chosen account as an entry: one digit for its
// kind (1 a user, 2 a group of this computer, 3 a group of a domain) and its full name
// "DOMAIN\name".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/Prompter.h"
#include "settings/Accounts.h"

namespace gui::wizard {

// The rows, the kinds and the account lookup live with the settings, which share them.
using gui::common::AccountKind;
using gui::common::AccountRow;
using gui::common::grAccountLookup;
using gui::common::gvSetAccountLookupForTests;
using gui::common::IAccountLookup;

class AccountPicker {
 public:
  explicit AccountPicker(int targetCount) : targets_(targetCount) {}

  // Fills the list of all accounts from the lookup, sorted by text.
  void mvFillAll(IAccountLookup& lookup);
  // Loads a target list from entries; an entry whose code is not 1, 2 or 3 is dropped.
  void mvLoad(int target, const std::vector<std::string>& entries);
  // Copies the rows of the all-accounts list given into a target, except those it holds
  // already; the target is sorted again.
  void mvCopy(int target, const std::vector<int>& allRows);
  // Removes the rows given from a target.
  void mvRemove(int target, std::vector<int> rows);
  // Finds a typed name: an empty name or one nothing answers to is told through the
  // prompter and gives -1. A name listed already (kind and name, letter case aside) is
  // that row; otherwise a new row is appended at the end of the all-accounts list.
  // The row's index in the all-accounts list.
  int miFind(const std::string& typed, IAccountLookup& lookup, Prompter& prompter);
  // The entries of a target, in its order.
  std::vector<std::string> mvEntries(int target) const;

  const std::vector<AccountRow>& all() const { return all_; }
  const std::vector<AccountRow>& target(int i) const { return targets_.at(static_cast<size_t>(i)); }

 private:
  static void sortRows(std::vector<AccountRow>& rows);
  std::vector<AccountRow> all_;
  std::vector<std::vector<AccountRow>> targets_;
};

}  // namespace gui::wizard
