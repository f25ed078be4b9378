// The editor of the system accounts allowed to log in.
#include "settings/SystemAccountsEditor.h"

#include "platform/Registry.h"

namespace gui::common {

// Edits one registry key's account lists as flat rows: loading turns the lists into rows, the
// account selection works on the current and removed rows, and saving turns the rows left back
// into lists. Loading must come before saving, since saving rows that were never loaded would
// write empty lists over the stored ones.
SystemAccountsEditor::SystemAccountsEditor(std::string keyPath, IAccountLookup& lookup, Prompter& prompter)
    : keyPath_(std::move(keyPath)), lookup_(lookup), prompter_(prompter) {}

void SystemAccountsEditor::mvLoad() {
  current_.clear();
  removed_.clear();
  AccountLists lists;
  gbReadAccountLists(keyPath_, lists);
  for (const AccountRow& row : lists.mvRows())
    current_.push_back({kRightCreate, row.kind, row.accountName, false, true});
}

AccountLists SystemAccountsEditor::mvLists() const {
  AccountLists lists;
  for (const AccessItem& row : current_)
    if (!row.removed && !row.accountName.empty()) lists.of(row.kind).push_back(row.accountName);
  return lists;
}

bool SystemAccountsEditor::mbSave() {
  plat::RegistryTransaction transaction;
  LONG rc = transaction.result();
  // Each step runs only while rc is still ERROR_SUCCESS, so a failed start or write skips the
  // commit and ends in the one rollback below.
  if (rc == ERROR_SUCCESS) rc = glWriteAccountLists(keyPath_, mvLists());
  if (rc == ERROR_SUCCESS) rc = transaction.commit();
  if (rc != ERROR_SUCCESS) {
    transaction.rollback();
    prompter_.error(QStringLiteral("Failed accessing registry!"));
    return false;
  }
  // Rows count as saved only after the commit, so a failed save leaves their flags and removed_ as
  // they were.
  for (AccessItem& row : current_) row.saved = true;
  removed_.clear();
  return true;
}

bool SystemAccountsEditor::mbEdit(AccountSelectionRunner& runner) {
  mvLoad();
  AccountSelection selection(kRightCreate, current_, removed_, lookup_, prompter_);
  if (!runner.mbRun(selection)) return false;
  return mbSave();
}

bool gbNoSystemAccounts(const std::string& keyPath) {
  AccountLists lists;
  return !gbReadAccountLists(keyPath, lists) || lists.mbEmpty();
}

}  // namespace gui::common
