// The rules of the "Add Users and Groups" dialog.
#include "settings/AccountSelection.h"

#include <algorithm>

#include "platform/Text.h"

namespace gui::common {

namespace {

// The kind is part of the identity: a user and a group of the same name are two rows.
bool sameRow(const AccessItem& a, AccountKind kind, const std::string& name) {
  return a.kind == kind && plat::asciiLower(a.accountName) == plat::asciiLower(name);
}

// The same identity as sameRow, as text that can be kept in removedHere_ apart from the row.
std::string rowKey(const AccessItem& a) {
  return std::to_string(static_cast<int>(a.kind)) + plat::asciiLower(a.accountName);
}

}  // namespace

// Edits wait in added_ and removedHere_ until mvAccept carries them into current_ and removed_, or
// mvCancel drops them.
AccountSelection::AccountSelection(int right, AccessItems& current, AccessItems& removed, IAccountLookup& lookup,
                                   Prompter& prompter)
    : right_(right), current_(current), removed_(removed), lookup_(lookup), prompter_(prompter) {}

// Row numbers taken and returned by the other methods are positions in this sorted list, so they
// hold only until the next addition or removal.
std::vector<AccessItem> AccountSelection::mvShown() const {
  std::vector<AccessItem> shown;
  for (const AccessItem& a : current_)
    if (std::find(removedHere_.begin(), removedHere_.end(), rowKey(a)) == removedHere_.end()) shown.push_back(a);
  shown.insert(shown.end(), added_.begin(), added_.end());
  std::stable_sort(shown.begin(), shown.end(), [](const AccessItem& a, const AccessItem& b) {
    return plat::asciiLower(a.mzText()) < plat::asciiLower(b.mzText());
  });
  return shown;
}

bool AccountSelection::mbCanAdd(const QString& typed) { return !typed.trimmed().isEmpty(); }

// A name that is already shown counts too, since addResolved returns its row; a name that is not
// found is skipped without a message.
int AccountSelection::miAddPicked(const std::vector<std::string>& names) {
  int count = 0;
  for (const std::string& name : names)
    if (addResolved(name, false) >= 0) ++count;
  return count;
}

int AccountSelection::miAdd(const QString& typed) { return addResolved(typed.trimmed().toStdString(), true); }

int AccountSelection::addResolved(const std::string& name, bool tell) {
  const std::optional<AccountRow> found = name.empty() ? std::nullopt : lookup_.moFind(name);
  if (!found) {
    if (!tell) return -1;
    const QString typed = QString::fromStdString(name);
    prompter_.ask({Tone::Warning,
                   {},
                   QStringLiteral("The user or group name '%1' cannot be found.").arg(typed),
                   {Answer::Ok},
                   Answer::Ok});
    return -1;
  }
  auto shownIndex = [&]() {
    const std::vector<AccessItem> shown = mvShown();
    for (size_t i = 0; i < shown.size(); ++i)
      if (sameRow(shown[i], found->kind, found->accountName)) return static_cast<int>(i);
    return -1;
  };
  if (const int at = shownIndex(); at >= 0) return at;
  // Not shown: new, or removed (here or before) and added again: a new row.
  added_.push_back({right_, found->kind, found->accountName, false, false});
  // Looked up again because sorting decides the place: a row that sorts between two shown ones is
  // appended to added_ but gets index 1.
  return shownIndex();
}

void AccountSelection::mvRemove(std::vector<int> shownRows) {
  // One snapshot serves all the indices, so removing rows 0 and 1 of three takes the first two,
  // although the list shrinks meanwhile.
  const std::vector<AccessItem> shown = mvShown();
  for (int i : shownRows) {
    if (i < 0 || static_cast<size_t>(i) >= shown.size()) continue;
    const AccessItem& row = shown[static_cast<size_t>(i)];
    // A row added in this dialog is simply dropped. If it replaced a row removed earlier, that
    // row's key stays in removedHere_ and keeps it hidden.
    auto inAdded = std::find_if(added_.begin(), added_.end(),
                                [&](const AccessItem& a) { return sameRow(a, row.kind, row.accountName); });
    if (inAdded != added_.end()) {
      added_.erase(inAdded);
      continue;
    }
    removedHere_.push_back(rowKey(row));
  }
}

void AccountSelection::mvAccept() {
  for (const std::string& key : removedHere_) {
    auto it = std::find_if(current_.begin(), current_.end(), [&](const AccessItem& a) { return rowKey(a) == key; });
    // A key can be stored twice when a row number was given twice; the second finds no row.
    if (it == current_.end()) continue;
    AccessItem row = *it;
    current_.erase(it);
    row.removed = true;
    removed_.push_back(row);
  }
  removedHere_.clear();
  // Appended after the removals, so an account removed and added again leaves its old row in
  // removed_ and returns as a new one.
  current_.insert(current_.end(), added_.begin(), added_.end());
  added_.clear();
}

void AccountSelection::mvCancel() {
  added_.clear();
  removedHere_.clear();
}

}  // namespace gui::common
