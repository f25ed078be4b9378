// The Security page: who may create vaults and who may attach to them.
#include "accounts/AccessRights.h"

#include <algorithm>

#include "platform/Text.h"
#include "settings/AccountLists.h"

namespace gui::accounts {

namespace {

// Rows whose texts differ only in letter case compare as equal and keep their earlier order, so
// "Bob" listed before "bob" stays before it.
void sortRows(common::AccessItems& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const common::AccessItem& a, const common::AccessItem& b) {
    return plat::asciiLower(a.mzText()) < plat::asciiLower(b.mzText());
  });
}

// Any value other than kRightCreate gives the attach key, just as list() gives the attach rows. An
// unknown right therefore has to be refused before this is called, which saveRow does.
std::string keyOf(int right) {
  return right == common::kRightCreate ? common::gzCanCreateKey() : common::gzCanAttachToKey();
}

}  // namespace

AccessRightsPage::AccessRightsPage(common::IAccountLookup& lookup, Prompter& prompter)
    : lookup_(lookup), prompter_(prompter) {}

void AccessRightsPage::mvLoad() {
  // The removed rows are cleared too, so loading again drops changes that were not saved.
  create_.clear();
  attach_.clear();
  removed_.clear();
  for (int right : {common::kRightCreate, common::kRightAttach}) {
    common::AccountLists lists;
    common::gbReadAccountLists(keyOf(right), lists);
    // Rows that come from the registry start as saved, so that taking one away later leads to a
    // registry write in saveRow.
    for (const common::AccountRow& row : lists.mvRows())
      list(right).push_back({right, row.kind, row.accountName, false, true});
    sortRows(list(right));
  }
  mvSetModified(false);
}

void AccessRightsPage::mvAdd(int right, common::AccountSelectionRunner& runner) {
  common::AccountSelection selection(right, list(right), removed_, lookup_, prompter_);
  // A cancelled selection returns here, before the page counts as modified.
  if (!runner.mbRun(selection)) return;
  sortRows(list(right));
  mvSetModified(true);
}

void AccessRightsPage::mvRemove(int right, std::vector<int> rows) {
  common::AccessItems& items = list(right);
  // Every row that names a chosen account goes, whatever its kind or letter case: the
  // save takes the account out of every list of the key, and no row may put it back.
  std::vector<std::string> names;
  // Indices outside the list are skipped. The names are gathered before anything is erased,
  // because each erasure shifts the indices behind it.
  for (int i : rows)
    if (i >= 0 && static_cast<size_t>(i) < items.size())
      names.push_back(plat::asciiLower(items[static_cast<size_t>(i)].accountName));
  bool any = false;
  for (auto it = items.begin(); it != items.end();) {
    if (std::find(names.begin(), names.end(), plat::asciiLower(it->accountName)) == names.end()) {
      ++it;
      continue;
    }
    // The row is copied first because erase destroys it. With "EX\Ann" and "ex\ann" in the list,
    // choosing either one moves both to removed_.
    common::AccessItem row = *it;
    it = items.erase(it);
    row.removed = true;
    removed_.push_back(row);
    any = true;
  }
  if (any) mvSetModified(true);
}

bool AccessRightsPage::saveRow(common::AccessItem& row) {
  if (row.right != common::kRightCreate && row.right != common::kRightAttach) {
    prompter_.error(QStringLiteral("Failed to save '%1' since it has an invalid type.")
                        .arg(QString::fromStdString(row.accountName)));
    return false;
  }
  // A removed row that was never saved has no entry of its own in the registry.
  if (row.removed && !row.saved) return true;  // added and removed again: nothing written
  const LONG rc = row.removed ? common::glRemoveAccount(keyOf(row.right), row.accountName)
                              : common::glAddAccount(keyOf(row.right), row.kind, row.accountName);
  if (rc != ERROR_SUCCESS) {
    prompter_.error(QStringLiteral("Failed accessing registry!"));
    return false;
  }
  row.saved = true;
  return true;
}

bool AccessRightsPage::mbSave() {
  if (!mbModified()) return true;
  // Removals come first: an account that was removed and then added again would otherwise lose its
  // new entry. The first failure ends the save, and undoing the earlier writes is left to the
  // sheet's transaction.
  for (common::AccessItems* rows : {&removed_, &attach_, &create_})
    for (common::AccessItem& row : *rows)
      if (!saveRow(row)) return false;
  return true;
}

}  // namespace gui::accounts
