// The setup wizard's window: a QWizard (modern style: a header band with each page's
// title and subtitle, a side picture on Welcome and Finish) over the answers. It shows
// the pages the answers need (gvChoosePages) and routes Next by page number
// (giNextPage); Back goes to the page shown before. Each page is a thin view: it shows
// its presenter's fields (SetupPages.h, RootFolderPage.h) and lets the presenter decide
// whether Next may leave it.
#pragma once

#include <QWizard>

#include <string>
#include <vector>

#include "DirectoryClient.h"
#include "kit/Prompter.h"
#include "wizard/AccountPicker.h"
#include "wizard/RootFolderPage.h"

class WizardData;

// Shows the sheet modally over the answers (a QApplication is made when the process has
// none), with message boxes for its questions, and keeps the answers in InstallSettings
// when the administrator presses Finish. kSetupSuccess; kSetupCancelled when the sheet
// was cancelled or had no page; kSetupFailed when the answers could not be kept.
// `language` names the texts' language; the texts are English for every language now.
int runSetupSheet(WizardData& data, const std::string& language);

namespace gui::wizard {

class SetupSheet : public QWizard {
 public:
  // The sheet over `data`, asking through `prompter` and listing accounts through
  // `lookup`; `ldapOptions` are the LDAP pages' connection options; `askShareAccount`
  // shows the share account dialog (null: the sheet's own dialog).
  SetupSheet(WizardData& data, Prompter& prompter, IAccountLookup& lookup, DirectorySettings ldapOptions,
             ShareAccountAsker askShareAccount = nullptr, QWidget* parent = nullptr);

  // The page numbers shown, in order (empty: the answers need no page).
  const std::vector<int>& pageIds() const { return pages_; }
  int nextId() const override;
  // Cancel, Escape and the window's close button: asks first (gbConfirmCancel).
  void reject() override;

  WizardData& data() { return data_; }
  Prompter& prompter() { return prompter_; }
  IAccountLookup& lookup() { return lookup_; }
  const DirectorySettings& ldapOptions() const { return ldapOptions_; }
  const ShareAccountAsker& shareAccountAsker() const { return askShareAccount_; }

 private:
  WizardData& data_;
  Prompter& prompter_;
  IAccountLookup& lookup_;
  DirectorySettings ldapOptions_;
  ShareAccountAsker askShareAccount_;
  std::vector<int> pages_;
};

}  // namespace gui::wizard
