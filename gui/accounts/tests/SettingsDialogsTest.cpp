// Each dialog of the settings opens on the offscreen platform, shows what its presenter
// holds, and is saved as a screenshot (<build>/screenshots/settings-*.png) for a person to
// look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include "RegistryKeys.h"
#include "accounts/AdminPasswordDialog.h"
#include "accounts/LdapSettingsDialog.h"
#include "accounts/SettingsSheetDialog.h"
#include "accounts/SqlAccountDialog.h"
#include "kit/testing/Screenshots.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/Registry.h"
#include "platform/testing/TempStateRoot.h"
#include "settings/AccountLists.h"
#include "settings/AccountSelectionDialog.h"

namespace {

using namespace gui::accounts;
using namespace gui::common;
using gui::testing::saveScreenshot;
using gui::testing::ScriptedPrompter;

// Supplies a fixed set of accounts so that the selection test gives the same rows on any machine,
// whatever accounts exist there.
class FixedLookup final : public IAccountLookup {
 public:
  std::vector<AccountRow> mvLocalAccounts() override {
    // The rows are out of alphabetical order on purpose of the checks: AccountSelection expects
    // carl first in the browser although ivy comes first here. Four of the five names contain an
    // "a" and ivy does not, which gives the filter step something to drop.
    return {{AccountKind::User, "HOST\\ivy"},
            {AccountKind::User, "HOST\\carl"},
            {AccountKind::LocalGroup, "HOST\\staff"},
            {AccountKind::LocalGroup, "HOST\\drafters"},
            {AccountKind::User, "HOST\\dave"}};
  }
  std::optional<AccountRow> moFind(const std::string& typed) override {
    // The match is exact and case-sensitive, so "carl" is the one typed name that resolves; it
    // comes back with its HOST prefix, which the dialog is then expected to show.
    if (typed == "carl") return AccountRow{AccountKind::User, "HOST\\carl"};
    return std::nullopt;
  }
};

// Builds the bytes of a REG_MULTI_SZ value: each character becomes two bytes, low byte first, each
// string ends in a zero pair, and one more zero pair ends the list. {"ab"} gives 61 00 62 00 00 00
// 00 00. This widening is right for ASCII text only, and an empty string inside the list would
// read as its end.
std::vector<uint8_t> multiSz(const std::vector<std::string>& list) {
  std::vector<uint8_t> out;
  for (const std::string& s : list) {
    for (char c : s) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    out.insert(out.end(), {0, 0});
  }
  out.insert(out.end(), {0, 0});
  return out;
}

// Pending events are processed after show() so that layout and painting have run before the size
// is checked and the picture is taken. The checks are EXPECTs, so a failed picture does not stop
// the rest of the test.
void shoot(QWidget& w, const QString& name) {
  w.show();
  QApplication::processEvents();
  EXPECT_GT(w.width(), 200);
  EXPECT_GT(w.height(), 100);
  EXPECT_FALSE(saveScreenshot(w, name).isEmpty());
}

// Fills the registry with the values the dialogs are expected to show. GoogleTest builds a new
// fixture for each test, so root_ exists before SetUp writes anything and is destroyed after the
// test body; a change made by one test is followed by a fresh SetUp for the next.
class SettingsDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string server = kServerKey;
    // 0x0F contains both 0x09, which the round-trip test expects for system accounts, and 0x06,
    // which it expects for own users. That is why the sheet test looks for the second radio button
    // and not the first.
    plat::regSetDword(HKEY_LOCAL_MACHINE, server, "DefaultConnectType", 0x0F);
    // This user and the local group below sit in two values of the same key, and the Security page
    // is expected to merge them into one list of two rows.
    plat::regSetValue(HKEY_LOCAL_MACHINE, gzCanCreateKey(), "UsersList", REG_MULTI_SZ, multiSz({"HOST\\ivy"}));
    plat::regSetValue(HKEY_LOCAL_MACHINE, gzCanCreateKey(), "LocalGroupsList", REG_MULTI_SZ,
                      multiSz({"BUILTIN\\Administrators"}));
    plat::regSetValue(HKEY_LOCAL_MACHINE, gzCanAttachToKey(), "GroupsList", REG_MULTI_SZ, multiSz({"CORP\\Engineers"}));
    plat::regSetDword(HKEY_LOCAL_MACHINE, server + "\\Notifications", "SendInterval", 7);
    plat::regSetString(HKEY_LOCAL_MACHINE, gzLdapUsersKey(), "Server", "ldap.corp.example");
    plat::regSetString(HKEY_LOCAL_MACHINE, gzLdapUsersKey(), "Username", "svc-corvane");
    plat::regSetString(HKEY_LOCAL_MACHINE, gzLdapUsersKey(), "UserContext", "ou=Service,dc=corp,dc=example");
    plat::regSetValue(HKEY_LOCAL_MACHINE, gzLdapUsersKey(), "Contexts", REG_MULTI_SZ,
                      multiSz({"ou=People,dc=corp,dc=example", "ou=Staff,dc=corp,dc=example"}));
    plat::regSetString(HKEY_LOCAL_MACHINE, server, "SqlUsername", "corvane");
  }
  plat::testing::TempStateRoot root_;
};

TEST_F(SettingsDialogs, TheSheetShowsItsThreePages) {
  ScriptedPrompter prompter;
  int notices = 0;
  SettingsSheetDialog sheet(prompter, [&] { ++notices; });
  // The counts are ASSERTs here and below because the lines after them index into the result;
  // going on with fewer items would read out of range.
  ASSERT_EQ(sheet.tabs()->count(), 3);
  EXPECT_EQ(sheet.tabs()->tabText(0), QStringLiteral("Login"));
  EXPECT_EQ(sheet.tabs()->tabText(1), QStringLiteral("Security"));
  EXPECT_EQ(sheet.tabs()->tabText(2), QStringLiteral("Notifications"));
  EXPECT_FALSE(sheet.applyButton()->isEnabled());
  // findChildren returns the buttons in child order, so radios[1] depends on the order in which
  // the page creates them.
  const QList<QRadioButton*> radios = sheet.findChildren<QRadioButton*>();
  ASSERT_EQ(radios.size(), 3);
  EXPECT_TRUE(radios[1]->isChecked());  // system accounts, own users allowed beside them
  // The choice that allows the own users beside system accounts has the one name a
  // vault's Login page gives it too (VaultDialogs.SettingsDialogShowsTheVaultAndItsLogIn).
  QStringList checks;
  for (QCheckBox* box : sheet.findChildren<QCheckBox*>()) checks << box->text();
  EXPECT_TRUE(checks.contains(QStringLiteral("Allow QUILLMONT Tarq login"))) << checks.join(u'|').toStdString();
  shoot(sheet, QStringLiteral("settings-sheet-login"));
  sheet.tabs()->setCurrentIndex(1);
  const QList<QListWidget*> lists = sheet.tabs()->widget(1)->findChildren<QListWidget*>();
  ASSERT_EQ(lists.size(), 2);
  EXPECT_EQ(lists[0]->count(), 2);
  EXPECT_EQ(lists[1]->count(), 1);
  EXPECT_EQ(lists[1]->item(0)->text(), QStringLiteral("Engineers (CORP\\Engineers)"));
  shoot(sheet, QStringLiteral("settings-sheet-security"));
  sheet.tabs()->setCurrentIndex(2);
  QLineEdit* interval = sheet.tabs()->widget(2)->findChild<QLineEdit*>(QStringLiteral("interval"));
  ASSERT_NE(interval, nullptr);
  EXPECT_EQ(interval->text(), QStringLiteral("7"));
  shoot(sheet, QStringLiteral("settings-sheet-notifications"));
  // setText does not emit textEdited, which Qt keeps for typing by the user, so the signal is
  // raised by hand. The page therefore gets "8" from the signal's argument, while the field itself
  // was just emptied.
  interval->setText(QString());
  interval->textEdited(QStringLiteral("8"));
  EXPECT_TRUE(sheet.applyButton()->isEnabled());
  sheet.applyButton()->click();
  EXPECT_FALSE(sheet.applyButton()->isEnabled());
  EXPECT_EQ(notices, 1);
  // Starting at 0 keeps a read that leaves the variable untouched from passing, since neither the
  // stored 7 nor the new 8 equals it.
  DWORD seconds = 0;
  plat::regGetDword(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\Notifications", "SendInterval", seconds);
  EXPECT_EQ(seconds, 8u);
}

TEST_F(SettingsDialogs, AccountSelection) {
  ScriptedPrompter prompter;
  FixedLookup lookup;
  AccessItems current = {{kRightCreate, AccountKind::User, "HOST\\ivy", false, true},
                         {kRightCreate, AccountKind::LocalGroup, "BUILTIN\\Administrators", false, true}};
  AccessItems removed;
  AccountSelection selection(kRightCreate, current, removed, lookup, prompter);
  AccountSelectionDialog dialog(selection);
  dialog.show();
  dialog.activateWindow();
  dialog.nameEdit()->setFocus();
  QTest::keyClicks(dialog.nameEdit(), QStringLiteral("carl"));
  // In a QDialog the Return key normally presses the default button, which could close the dialog.
  // The visibility check shows that it did not, and result() is still 0, the value for not
  // accepted.
  QTest::keyClick(dialog.nameEdit(), Qt::Key_Return);  // adds; the dialog stays open
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);
  EXPECT_TRUE(dialog.nameEdit()->text().isEmpty());
  // Two accounts came in through current and carl is the third.
  EXPECT_EQ(dialog.list()->count(), 3);
  EXPECT_EQ(dialog.list()->currentItem()->text(), QStringLiteral("carl (HOST\\carl)"));
  shoot(dialog, QStringLiteral("settings-add-users-and-groups"));

  // The browser has the dialog as parent but lives on the stack; being declared later it is
  // destroyed first and leaves its parent's child list, so the dialog does not delete it again.
  AccountBrowserDialog browser(selection.mvBrowse(), &dialog);
  EXPECT_EQ(browser.list()->count(), 5);
  EXPECT_EQ(browser.list()->item(0)->text(), QStringLiteral("carl (HOST\\carl)"));
  browser.filterEdit()->setText(QStringLiteral("a"));
  EXPECT_EQ(browser.list()->count(), 4);  // carl, dave, drafters, staff
  // Row 1 is counted in the filtered list, where dave follows carl. picked() must return the full
  // account name and not the text of the row.
  browser.list()->item(1)->setSelected(true);
  EXPECT_EQ(browser.picked(), std::vector<std::string>{"HOST\\dave"});
  shoot(browser, QStringLiteral("settings-select-users-or-groups"));
}

TEST_F(SettingsDialogs, DirectorySettings) {
  ScriptedPrompter prompter;
  LdapSettingsEditor editor(gzLdapUsersKey(), prompter);
  // The editor is loaded before the dialog is built on it, so the stored values are already there
  // for the dialog to show.
  editor.mvLoad();
  LdapSettingsDialog dialog(editor);
  const QList<QLineEdit*> edits = dialog.findChildren<QLineEdit*>();
  bool serverShown = false;
  for (QLineEdit* e : edits) {
    // The server's field is not looked up by name: one match among the line edits is enough, and
    // |= keeps it through the later ones.
    serverShown |= e->text() == QStringLiteral("ldap.corp.example");
    if (e->echoMode() == QLineEdit::Password) {
      EXPECT_TRUE(e->text().isEmpty());  // never the stored one
    }
  }
  EXPECT_TRUE(serverShown);
  shoot(dialog, QStringLiteral("settings-ldap"));
}

TEST_F(SettingsDialogs, AdminPasswordAndSqlAccount) {
  ScriptedPrompter prompter;
  AdminPasswordChange admin(kServerKey, prompter);
  admin.mvLoad();
  AdminPasswordDialog adminDialog(admin);
  for (QLineEdit* e : adminDialog.findChildren<QLineEdit*>()) EXPECT_EQ(e->echoMode(), QLineEdit::Password);
  shoot(adminDialog, QStringLiteral("settings-admin-password"));
  SqlAccountChange sql(kServerKey, prompter);
  sql.mvLoad();
  SqlAccountDialog sqlDialog(sql);
  // at(0) relies on the user name field being the first line edit created; its text comes from the
  // SqlUsername value written in SetUp.
  EXPECT_EQ(sqlDialog.findChildren<QLineEdit*>().at(0)->text(), QStringLiteral("corvane"));
  shoot(sqlDialog, QStringLiteral("settings-sql-account"));
}

}  // namespace
