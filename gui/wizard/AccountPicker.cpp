/*
 * Keeps one list of all accounts and a set of target lists, and addresses rows by their index in
 * those lists. mvFillAll replaces the full list, and miFind answers an index into it that mvCopy
 * can take. Filling, loading and copying sort again, so an index taken before such a call may name
 * another row afterwards. Target numbers go through at(), which throws std::out_of_range for a bad
 * one, including a negative one.
 */
#include "wizard/AccountPicker.h"

#include <algorithm>

#include "platform/Text.h"
#include "wizard/SetupPages.h"

namespace gui::wizard {

void AccountPicker::sortRows(std::vector<AccountRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const AccountRow& a, const AccountRow& b) {
    return plat::asciiLower(a.mzText()) < plat::asciiLower(b.mzText());
  });
}

void AccountPicker::mvFillAll(IAccountLookup& lookup) {
  all_ = lookup.mvLocalAccounts();
  sortRows(all_);
}

void AccountPicker::mvLoad(int target, const std::vector<std::string>& entries) {
  std::vector<AccountRow>& rows = targets_.at(static_cast<size_t>(target));
  rows.clear();
  for (const std::string& e : entries) {
    // The digit becomes the zero-based kind: "2PC\staff" gives kind value 1 and the name
    // "PC\staff".
    if (e.empty() || e[0] < '1' || e[0] > '3') continue;
    rows.push_back({static_cast<AccountKind>(e[0] - '1'), e.substr(1)});
  }
  sortRows(rows);
}

void AccountPicker::mvCopy(int target, const std::vector<int>& allRows) {
  std::vector<AccountRow>& rows = targets_.at(static_cast<size_t>(target));
  std::vector<int> sorted = allRows;
  std::sort(sorted.begin(), sorted.end());
  for (int i : sorted) {
    if (i < 0 || static_cast<size_t>(i) >= all_.size()) continue;
    const AccountRow& row = all_[static_cast<size_t>(i)];
    // The search also sees rows pushed earlier in this loop, so an index given twice adds its row
    // once.
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
  }
  sortRows(rows);
}

void AccountPicker::mvRemove(int target, std::vector<int> selected) {
  std::vector<AccountRow>& rows = targets_.at(static_cast<size_t>(target));
  // Rows go from the highest index down, because each erase shifts the rows behind it. Repeats are
  // dropped, or {1, 1} would remove row 1 and then its former neighbour.
  std::sort(selected.rbegin(), selected.rend());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  for (int i : selected)
    if (i >= 0 && static_cast<size_t>(i) < rows.size()) rows.erase(rows.begin() + i);
}

int AccountPicker::miFind(const std::string& typed, IAccountLookup& lookup, Prompter& prompter) {
  const size_t b = typed.find_first_not_of(" \t"), e = typed.find_last_not_of(" \t");
  const std::string name = b == std::string::npos ? std::string() : typed.substr(b, e - b + 1);
  if (name.empty()) {
    gvTell(prompter, Tone::Warning, "Please enter a name.");
    return -1;
  }
  std::optional<AccountRow> found = lookup.moFind(name);
  if (!found) {
    gvTell(prompter, Tone::Warning, "Failed to look up the account name '" + name + "'.");
    return -1;
  }
  for (size_t i = 0; i < all_.size(); ++i)
    if (all_[i].kind == found->kind && plat::asciiLower(all_[i].accountName) == plat::asciiLower(found->accountName))
      return static_cast<int>(i);
  // Appended without sorting, so the indexes of the rows before it stay valid.
  all_.push_back(*found);
  return static_cast<int>(all_.size() - 1);
}

std::vector<std::string> AccountPicker::mvEntries(int target) const {
  std::vector<std::string> out;
  for (const AccountRow& r : targets_.at(static_cast<size_t>(target))) out.push_back(r.mzEntry());
  return out;
}

}  // namespace gui::wizard
