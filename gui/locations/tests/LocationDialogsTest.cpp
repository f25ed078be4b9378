// The location dialogs open offscreen with their presenters' texts; a screenshot of each
// is saved under <build>/screenshots/ for a person to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTableWidget>

#include "LocationTestSupport.h"
#include "kit/testing/Screenshots.h"
#include "kit/testing/ScriptedPrompter.h"
#include "locations/ArchiveLocationPage.h"
#include "locations/CredentialDialog.h"
#include "locations/RelocationDialog.h"
#include "locations/RootFolderDialog.h"
#include "platform/Files.h"
#include "platform/testing/TempDir.h"

namespace {

using gui::testing::saveScreenshot;
using gui::testing::ScriptedPrompter;

// Builds the archive location page and the relocation, root folder and credential dialogs over
// their presenters or forms, shows them and compares the widgets with what those hold. Data goes
// from the registry or the vault control into a presenter and on into the widgets, and a changed
// widget writes back to the presenter. Widgets are found by type and position, so another line
// edit or group box in a dialog can shift the indexes used here. What a dialog would tell the user
// lands in a scripted prompter, where the tests read the text.
class LocationDialogs : public loctest::LocationFixture {};

TEST_F(LocationDialogs, ArchiveLocationPage) {
  // Sub-archives 0-7 lie in a local folder and 8-F on a network share, which gives the presenter
  // two locations: index 0 is local, index 1 is on the network.
  std::vector<std::string> folders(8, "/srv/vaults/V");
  folders.insert(folders.end(), 8, "//fileserver01/archives/V");
  loctest::writeArchiveTable("V", loctest::tableOf(folders));
  // The user name stored under the host's key is what the first line edit must show once the
  // network location is selected.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kComputersKey) + "\\fileserver01", "Username",
                               "FILES\\corvane"),
            ERROR_SUCCESS);
  ScriptedPrompter prompter;
  gui::locations::ArchiveLocationPresenter presenter("V", prompter, control_);
  ASSERT_TRUE(presenter.mbLoad());
  gui::locations::ArchiveLocationPage page(presenter);
  page.resize(420, 260);
  page.show();
  auto* account = page.findChild<QGroupBox*>();
  ASSERT_NE(account, nullptr);
  // The second group box follows the selected location: disabled for the local one shown first,
  // enabled for the network one after select(1).
  EXPECT_FALSE(page.findChildren<QGroupBox*>().at(1)->isEnabled());
  EXPECT_FALSE(saveScreenshot(page, "archive-location-page-local").isEmpty());
  page.select(1);
  EXPECT_TRUE(page.findChildren<QGroupBox*>().at(1)->isEnabled());
  const auto edits = page.findChildren<QLineEdit*>();
  // Asserted, not expected, because the two indexes below need both edits to exist.
  ASSERT_EQ(edits.size(), 2);
  EXPECT_EQ(edits[0]->text(), "FILES\\corvane");
  EXPECT_EQ(edits[1]->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(saveScreenshot(page, "archive-location-page-network").isEmpty());
  // Leaving the fields untouched changes nothing.
  page.commitEdits();
  EXPECT_FALSE(presenter.mvLocations()[1].changed);
}

TEST_F(LocationDialogs, RelocationDialog) {
  plat::testing::TempDir disk, other;
  registerRoot("Root", disk.path());
  ASSERT_EQ(control_->InstallVault("<local>\\Root\\V", "VaultID\nVaultType\nDescription",
                                   "2de1f803-ea0f-4565-98d4-a19efe4bfa33\nPDM\nParts\n"),
            S_OK);
  ScriptedPrompter prompter;
  gui::locations::RelocationPresenter presenter("V", prompter, control_);
  ASSERT_TRUE(presenter.mbOpen());
  presenter.mvSetCount(0, 10);
  // miAddRow returns the index of the new row, here 1, and the next call relies on it. The shares
  // 10 and 6 add up to 16, so a plan can be shown.
  presenter.mvSetPath(presenter.miAddRow(), other.path());
  presenter.mvSetCount(1, 6);
  gui::locations::RelocationDialog dialog(presenter);
  dialog.show();
  EXPECT_EQ(dialog.rowsTable()->rowCount(), 2);
  // The first row has 10 of 16 sub-archives, 62.5%, and keeps 0-9; the six left over fill the plan
  // table.
  EXPECT_EQ(dialog.rowsTable()->item(0, 1)->text(), "62.5%");
  EXPECT_EQ(dialog.planTable()->rowCount(), 6);  // A to F move
  EXPECT_EQ(dialog.planTable()->item(0, 0)->text(), "A");
  EXPECT_EQ(dialog.planTable()->item(0, 2)->text(), QString::fromStdString(other.path() + "/V/A"));
  EXPECT_FALSE(saveScreenshot(dialog, "relocation-dialog").isEmpty());
  // The slider of the selected row sets its share; 112.5% has no plan.
  dialog.rowsTable()->selectRow(1);
  // The slider's value is the number of sub-archives, not a percentage: 10 + 8 is 18 of 16, and
  // the plan table empties at once.
  dialog.slider()->setValue(8);
  EXPECT_EQ(presenter.mvRows()[1].count, 8);
  EXPECT_EQ(dialog.planTable()->rowCount(), 0);
  EXPECT_FALSE(saveScreenshot(dialog, "relocation-dialog-over-100").isEmpty());
}

TEST_F(LocationDialogs, RootFolderAndCredentialDialogs) {
  ScriptedPrompter prompter;
  gui::locations::RootFolderPresenter root(prompter);
  gui::locations::RootFolderDialog rootDialog(root);
  rootDialog.show();
  EXPECT_EQ(rootDialog.findChildren<QLineEdit*>().at(0)->text(), "New Archive Folder");
  EXPECT_FALSE(saveScreenshot(rootDialog, "new-root-folder-dialog").isEmpty());
  rootDialog.accept();  // no path: told, the dialog stays
  EXPECT_TRUE(rootDialog.isVisible());
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(prompter.asked[0].text, "You must specify a path!");

  for (auto mode :
       {gui::locations::CredentialForm::Mode::CheckAndStore, gui::locations::CredentialForm::Mode::CollectOnly}) {
    gui::locations::CredentialForm form(mode, "//fileserver01/projects/vaults");
    // A fresh prompter for each mode keeps the count of one message below true in both rounds.
    ScriptedPrompter asked;
    gui::locations::CredentialDialog dialog(form, asked);
    dialog.show();
    const auto edits = dialog.findChildren<QLineEdit*>();
    ASSERT_EQ(edits.size(), 2);
    EXPECT_EQ(edits[1]->echoMode(), QLineEdit::Password);
    edits[1]->setText("secret");
    EXPECT_FALSE(saveScreenshot(dialog, mode == gui::locations::CredentialForm::Mode::CheckAndStore
                                            ? "credential-dialog-host-account"
                                            : "credential-dialog-share-login")
                     .isEmpty());
    // The password is still filled in, so the missing name is the one reason for the refusal.
    edits[0]->clear();
    dialog.accept();  // no name: told, stays open
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_EQ(asked.asked.size(), 1u);
    EXPECT_EQ(asked.asked[0].text, "You must enter a username!");
  }
}

}  // namespace
