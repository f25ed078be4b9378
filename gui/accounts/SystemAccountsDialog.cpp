// The system accounts allowed to log in, edited through the account selection's dialog; the
// rules are in SystemAccountsEditor.
#include "accounts/SettingsDialogs.h"

#include "settings/AccountSelectionDialog.h"
#include "settings/SystemAccountsEditor.h"

namespace gui::accounts {

bool gbShowSystemAccountsDialog(QWidget* parent, const std::string& winUsersKey, Prompter& prompter) {
  common::SystemAccountsEditor editor(winUsersKey, common::grAccountLookup(), prompter);
  common::DialogSelectionRunner runner(parent);
  return editor.mbEdit(runner);
}

}  // namespace gui::accounts
