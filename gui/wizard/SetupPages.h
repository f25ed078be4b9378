// The rules of the setup wizard's pages, without a window: what each page checks when
// the administrator presses Next, what it asks, and what it stores in the answers.
// The page widgets (SetupSheet.cpp) only show these fields and forward the buttons.
//
// Every message goes through the Prompter, with the wizard's caption. A page that
// refuses keeps the answers as they were, except where a rule below says otherwise;
// going Back stores nothing.
#pragma once

#include <QString>

#include <string>
#include <vector>

#include "DirectoryClient.h"
#include "accounts/LdapSettings.h"
#include "kit/Prompter.h"
#include "wizard/AccountPicker.h"

class WizardData;

namespace gui::wizard {

// The caption of the wizard's messages.
QString gzWizardCaption();

// The Finish page's text: what Finish will apply, one line per answer of the pages
// shown (never a password, only whether one is set), and then how the administrator
// makes the first vault, since the server serves none until a vault exists.
QString gzSetupSummary(const WizardData& data, const std::vector<int>& pages);

// Cancel: asks whether to leave the setup (No the default: a slip of the hand loses no
// answers); true when the administrator chose to leave.
bool gbConfirmCancel(Prompter& prompter);

// Shows `text` with the wizard's caption and an OK button.
void gvTell(Prompter& prompter, Tone tone, const std::string& text);
// Asks `text` with Yes and No (No the default unless another is given); true for Yes.
bool gbAsk(Prompter& prompter, Tone tone, const std::string& text, Answer defaultAnswer = Answer::No);

// The password of the own user "Admin": a mismatch is refused first; an empty password
// is asked about once (until a password is stored again).
struct AdminPasswordPage {
  std::string password;
  std::string confirmation;
  bool mbNext(WizardData& data, Prompter& prompter);
};

// The default SQL login of new vaults. It starts with the login the answers hold (no
// login is proposed: none is made up for the administrator).
struct SqlUserPage {
  std::string username;
  std::string password;
  std::string confirmation;
  void mvLoad(const WizardData& data);
  bool mbNext(WizardData& data, Prompter& prompter);
};

// Who may create and remove vaults and who may attach them: both lists need an account.
struct VaultAccessPage {
  static constexpr int kCreate = 0;
  static constexpr int kAttach = 1;
  AccountPicker picker{2};
  void mvLoad(const WizardData& data, IAccountLookup& lookup);
  bool mbNext(WizardData& data, Prompter& prompter);
};

// How the users of new vaults log in: 0 own users, 1 system accounts, 2 the directory.
struct LoginTypePage {
  int choice = -1;
  void mvLoad(const WizardData& data);
  // Stores the choice; the next page by the answers (giNextPage).
  void mvNext(WizardData& data);
};

// Which system accounts may log in; an empty list is asked about once.
struct SystemAccountsPage {
  AccountPicker picker{1};
  void mvLoad(const WizardData& data, IAccountLookup& lookup);
  bool mbNext(WizardData& data, Prompter& prompter);
};

// The answers' encryption laid over connection options.
void gvApplyWizardEncryption(const WizardData& data, DirectorySettings& options);

// The connection options of the LDAP pages: those of the server's LdapUsers key
// (StartTls, AllowPlainBind, TimeoutSeconds) when it has them, else the defaults
// (StartTLS when offered, no password in clear).
DirectorySettings gsWizardDirectoryOptions();

// The directory server: the name must resolve and the port answer LDAP.
// The encryption choice (accounts/LdapSettings.h: LdapEncryption) travels in the
// answers as the key's StartTls and AllowPlainBind; a choice that lets the password go
// in clear is kept only after the warning. The LDAP pages test with it.
struct LdapServerPage {
  std::string server;
  std::string port = "389";
  DirectorySettings options;
  gui::accounts::LdapEncryption encryption = gui::accounts::LdapEncryption::Encrypted;
  // False when the administrator declined the warning (the choice stays).
  bool mbSetEncryption(gui::accounts::LdapEncryption choice, Prompter& prompter);
  void mvLoad(const WizardData& data);
  bool mbNext(WizardData& data, Prompter& prompter);
};

// The directory account the server binds with: the account must bind with the
// password (never an empty one), and its context and entry must exist. The stored
// password is tested until the password field is edited; it is never shown.
struct LdapUserPage {
  std::string context;
  std::string username;
  std::string password;
  bool passwordEdited = false;
  DirectorySettings options;
  void mvLoad(const WizardData& data);
  void mvEditPassword(const std::string& text) {
    password = text;
    passwordEdited = true;
  }
  bool mbNext(WizardData& data, Prompter& prompter);
};

// The contexts searched for users: every context must exist and be no user; all bad
// ones are named in one message.
struct LdapContextsPage {
  std::vector<std::string> contexts;
  std::string toAdd;
  DirectorySettings options;
  void mvLoad(const WizardData& data);
  // Appends a context unless it is empty or listed already (letter case aside).
  void mvAdd(const std::string& context);
  // Removes the rows given (any order).
  void mvRemove(std::vector<int> rows);
  // Text in "Context to add" is added first and the page stays.
  bool mbNext(WizardData& data, Prompter& prompter);
};

}  // namespace gui::wizard
