/*
 * Runs the sheet modally over the caller's answers and turns its outcome into a setup code; an
 * empty page list or a rejected dialog returns before anything is saved.
 */
#include "wizard/SetupSheet.h"

#include <QApplication>

#include <memory>

#include "kit/QMessageBoxPrompter.h"
#include "wizard/SetupPages.h"
#include "wizard/WizardData.h"

int runSetupSheet(WizardData& data, const std::string& language) {
  (void)language;  // one language for now
  std::unique_ptr<QApplication> own;
  // QApplication refers to argc and argv for its whole life, so they are static.
  static int argc = 1;
  static char name[] = "CVSetupWizard";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) own = std::make_unique<QApplication>(argc, argv);
  gui::QMessageBoxPrompter prompter;
  gui::wizard::SetupSheet sheet(data, prompter, gui::wizard::grAccountLookup(),
                                gui::wizard::gsWizardDirectoryOptions());
  prompter.setParent(&sheet);
  if (sheet.pageIds().empty()) return kSetupCancelled;
  if (sheet.exec() != QDialog::Accepted) return kSetupCancelled;
  return data.mbSaveInstallSettings() ? kSetupSuccess : kSetupFailed;
}
