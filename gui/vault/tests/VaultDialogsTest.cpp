// The vault settings dialog and the log-in dialog on the offscreen platform, over the
// vault Demo installed on a state root of the case's own (the vault-control component
// registered with cvregsvr, the vault made by cvvault): the tabs and what they show,
// Apply following the log-in page, and a screenshot of each dialog under
// <build>/screenshots/.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>

#include "IZLControl.h"
#include "RegistryKeys.h"
#include "kit/testing/Screenshots.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempStateRoot.h"
#include "vault/VaultLoginDialog.h"
#include "vault/VaultLoginEditorsDialogs.h"
#include "vault/VaultSettingsDialog.h"

namespace {

using namespace gui::vault;
using gui::testing::saveScreenshot;
using gui::testing::ScriptedPrompter;

// Where the built tools and modules lie; the fixture runs the tools from here instead of relying
// on the search path.
const std::string kBin = CV_BIN_DIR;

// Builds the store with the real tools for each case, so the dialogs read what an installation
// writes. A fatal failure in SetUp skips the case body, but TearDown still runs and copes with an
// empty control_.
class VaultDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string rootArg = " --root " + plat::testing::shellQuoted(root_.path());
    // Both modules have to be registered before CoCreateInstance below can find CLSID_ZLControl in
    // this state root.
    ASSERT_EQ(plat::testing::run(kBin + "/cvregsvr" + rootArg + " " + kBin + "/libCorvaneModule.so " + kBin +
                                 "/libZLControlService.so >/dev/null"),
              0);
    std::string out;
    // The root name Vaults is registered in the same call that uses it in the vault's path.
    // Quoting is needed because an unquoted <local> would be a redirection to the shell. Error
    // output is merged into out, so a failed installation explains itself in the test log.
    ASSERT_EQ(
        plat::testing::run(kBin + "/cvvault" + rootArg + " install --description 'The demonstration vault'" +
                               " --register-root " + plat::testing::shellQuoted("Vaults=" + root_.path() + "/vaults") +
                               " " + plat::testing::shellQuoted("<local>\\Vaults\\Demo") + " 2>&1",
                           &out),
        0)
        << out;
    // The tools changed the store from processes of their own, so this process's registry state is
    // reset before the class is looked up.
    plat::resetRegistryForTests();
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ZLControl, control_)));
  }
  void TearDown() override {
    // The control is released while the state root still exists; root_ goes only when the fixture
    // is destroyed.
    control_ = {};
    plat::resetRegistryForTests();
  }
  // The type is passed in and not read from the vault, so the one installed Demo serves both the
  // type 0 and the type 1 case. The control is a raw pointer that control_ keeps alive, and notify
  // captures the fixture, so a dialog must not outlive the case.
  VaultSettingsContext context(int type) {
    VaultSettingsContext c;
    c.vault = "Demo";
    c.vaultType = type;
    c.control = control_.get();
    c.notify = [this] {
      ++notices_;
      return true;
    };
    return c;
  }
  plat::testing::TempStateRoot root_;
  plat::ComPtr<IZLControl> control_;
  int notices_ = 0;
};

TEST_F(VaultDialogs, SettingsDialogShowsTheVaultAndItsLogIn) {
  ScriptedPrompter prompter;
  VaultLoginEditorsDialogs editors(prompter);
  VaultSettingsDialog dialog(context(0), prompter, editors);
  dialog.show();
  ASSERT_EQ(dialog.tabs()->count(), 2);
  EXPECT_EQ(dialog.tabs()->tabText(0), QStringLiteral("Common"));
  EXPECT_EQ(dialog.tabs()->tabText(1), QStringLiteral("Login"));
  QTabBar* locations = dialog.propertiesPage()->locationTabs();
  ASSERT_EQ(locations->count(), 1);
  EXPECT_EQ(locations->tabText(0), QStringLiteral("Location 1"));
  EXPECT_TRUE(dialog.propertiesPage()->relocateButton()->isEnabled());
  // The text searched for is the --description given to cvvault in SetUp, so finding it shows that
  // the page reads the installed vault.
  bool description = false;
  for (QLabel* label : dialog.propertiesPage()->findChildren<QLabel*>())
    description = description || label->text() == QStringLiteral("The demonstration vault");
  EXPECT_TRUE(description);
  EXPECT_FALSE(saveScreenshot(dialog, QStringLiteral("vault-settings-common")).isEmpty());

  dialog.tabs()->setCurrentIndex(1);
  VaultLoginSettingsPage* login = dialog.loginPage();
  QStringList checks;
  for (QCheckBox* box : login->findChildren<QCheckBox*>()) checks << box->text();
  EXPECT_TRUE(checks.contains(QStringLiteral("Allow QUILLMONT Tarq login"))) << checks.join(u'|').toStdString();
  // cvvault leaves the log-in type to the server's default.
  EXPECT_TRUE(login->useDefaultTypeBox()->isChecked());
  // While the default type is ticked, the single types cannot be chosen.
  EXPECT_FALSE(login->typeButton(VaultLoginType::OwnUsers)->isEnabled());
  EXPECT_FALSE(dialog.applyButton()->isEnabled());
  // Clearing the default selects own users and counts as a change, which is what enables Apply. A
  // click on a disabled button does nothing, so the check on Apply also guards the click further
  // down.
  login->useDefaultTypeBox()->click();
  EXPECT_TRUE(login->typeButton(VaultLoginType::OwnUsers)->isChecked());
  EXPECT_TRUE(dialog.applyButton()->isEnabled());
  EXPECT_FALSE(saveScreenshot(dialog, QStringLiteral("vault-settings-login")).isEmpty());
  dialog.applyButton()->click();
  EXPECT_FALSE(dialog.applyButton()->isEnabled());
  EXPECT_EQ(notices_, 1);
  DWORD value = 0;
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\Demo", "ConnectType", value),
            ERROR_SUCCESS);
  // 0x26 is 6 for own users plus 0x20 for automatic log-in.
  EXPECT_EQ(value, 0x26u);
  // Apply has already saved everything, so closing with OK must not send a second notice.
  dialog.accept();
  EXPECT_EQ(notices_, 1);
  EXPECT_TRUE(prompter.asked.empty());
}

TEST_F(VaultDialogs, StandardVaultOffersItsOwnUsersOnly) {
  ScriptedPrompter prompter;
  VaultLoginEditorsDialogs editors(prompter);
  VaultSettingsDialog dialog(context(1), prompter, editors);
  dialog.show();
  // isVisible is true only if every ancestor is shown too. Without this switch the two checks for
  // hidden controls would pass for any vault.
  dialog.tabs()->setCurrentIndex(1);
  VaultLoginSettingsPage* login = dialog.loginPage();
  EXPECT_FALSE(login->typeButton(VaultLoginType::SystemAccounts)->isVisible());
  EXPECT_FALSE(login->useDefaultTypeBox()->isVisible());
  EXPECT_TRUE(login->useDefaultAdminBox()->isVisible());
  EXPECT_FALSE(saveScreenshot(dialog, QStringLiteral("vault-settings-login-standard")).isEmpty());
}

// What the log-in dialog is asked for, and the attempts it hands back.
struct RecordingCallback final : VaultLoginCallback {
  QString userName() const override { return QStringLiteral("cvadmin"); }
  QString resourceName() const override { return QStringLiteral("fileserver"); }
  QString prompt() const override { return QStringLiteral("Enter a valid account for this resource."); }
  // With a single domain offered, the dialog is expected to use it unasked; it appears as the
  // third part of each attempt.
  std::vector<QString> domains() const override { return {QStringLiteral("fileserver")}; }
  // Only the password decides the result, and the attempt is recorded before the decision, so
  // refused ones are listed too.
  int verifyAttempt(const QString& user, const QString& password, const QString& domain) override {
    attempts.push_back(user + "|" + password + "|" + domain);
    return password == QStringLiteral("right") ? VaultLogin::kTaken : VaultLogin::kRefused;
  }
  std::vector<QString> attempts;
};

TEST_F(VaultDialogs, LogInDialogHandsBackEachAttempt) {
  RecordingCallback callback;
  VaultLoginDialog dialog(callback);
  dialog.show();
  EXPECT_EQ(dialog.userField()->text(), QStringLiteral("cvadmin"));
  dialog.passwordField()->setText(QStringLiteral("wrong"));
  dialog.attempt();
  // A refusal empties the password, shows the refusal label and leaves the dialog open for another
  // try.
  EXPECT_TRUE(dialog.passwordField()->text().isEmpty());
  EXPECT_TRUE(dialog.refusalLabel()->isVisible());
  EXPECT_TRUE(dialog.isVisible());
  // Fills the field for the screenshot only. No attempt follows, so this text must not turn up in
  // the recorded list.
  dialog.passwordField()->setText(QStringLiteral("typed"));
  EXPECT_FALSE(saveScreenshot(dialog, QStringLiteral("vault-login-dialog")).isEmpty());
  dialog.passwordField()->setText(QStringLiteral("right"));
  dialog.attempt();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(callback.attempts, (std::vector<QString>{QStringLiteral("cvadmin|wrong|fileserver"),
                                                     QStringLiteral("cvadmin|right|fileserver")}));
}

}  // namespace
