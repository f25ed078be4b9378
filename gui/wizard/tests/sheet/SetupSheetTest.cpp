// The setup sheet walked as an administrator walks it: text typed and buttons clicked
// with posted events (QTest), on the offscreen platform, from Welcome to Finish. The
// answers kept in InstallSettings are read back with cvreg (a process of its own), the
// passwords from the secret store behind their GUIDs. A screenshot of every page is
// saved under the build folder's screenshots/.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "RegistryKeys.h"
#include "kit/IconLibrary.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"
#include "wizard/SetupSheet.h"
#include "wizard/SetupWizard.h"
#include "wizard/WizardData.h"
#include "wizard/WizardFlow.h"

namespace {

using namespace gui::wizard;
using plat::testing::shellQuoted;

void onlyPages(WizardData& data, std::initializer_list<WizardPage> pages) {
  for (int i = 0; i < kWizardPageCount; ++i) data.mvSetPageNeeded(static_cast<WizardPage>(i), false);
  for (WizardPage p : pages) data.mvSetPageNeeded(p, true);
}

template <typename T>
T* child(QWizard& sheet, const char* name) {
  T* w = sheet.currentPage()->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name << " on page " << sheet.currentId();
  return w;
}

void type(QWizard& sheet, const char* name, const std::string& text) {
  if (QLineEdit* e = child<QLineEdit>(sheet, name)) {
    e->clear();
    QTest::keyClicks(e, QString::fromStdString(text));
  }
}

// A radio button answers clicks on its indicator and label only: click near its left edge.
void click(QWizard& sheet, const char* name) {
  if (QAbstractButton* b = child<QAbstractButton>(sheet, name)) {
    const QPoint at = qobject_cast<QRadioButton*>(b) ? QPoint(8, b->height() / 2) : b->rect().center();
    QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, at);
  }
}

void selectFirst(QWizard& sheet, const char* list) {
  if (QListWidget* l = child<QListWidget>(sheet, list)) {
    ASSERT_GT(l->count(), 0);
    l->clearSelection();
    l->item(0)->setSelected(true);
  }
}

void shoot(QWizard& sheet, const std::string& name) {
  std::filesystem::create_directories(plat::testing::buildPath("screenshots"));
  QApplication::processEvents();
  EXPECT_TRUE(sheet.grab().save(QString::fromStdString(plat::testing::buildPath("screenshots/") + name + ".png")));
}

// How many rows of the account list show each icon: the kit's user and groups icons
// by their drawings, anything else as "other".
std::map<std::string, int> accountIcons(QWizard& sheet) {
  std::map<std::string, int> count;
  QListWidget* all = child<QListWidget>(sheet, "allAccounts");
  if (!all) return count;
  const QImage user = gui::icons::icon(QStringLiteral("PNG_USER")).pixmap(16, 16).toImage();
  const QImage groups = gui::icons::icon(QStringLiteral("PNG_GROUPS")).pixmap(16, 16).toImage();
  for (int i = 0; i < all->count(); ++i) {
    const QImage shown = all->item(i)->icon().pixmap(16, 16).toImage();
    ++count[shown == user ? "PNG_USER" : shown == groups ? "PNG_GROUPS" : "other"];
  }
  return count;
}

// Answers the message box that shows next with `button`, keeping its text.
void answerNextBox(QMessageBox::StandardButton button, QString& text) {
  QTimer::singleShot(0, [button, &text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    text = box->text();
    box->button(button)->click();
  });
}

// Walks the sheet: on each page its step fills the fields, then Next (Finish on the
// last page) is pressed. The pages passed, in order.
std::vector<int> walk(QWizard& sheet, const std::string& prefix,
                      const std::vector<std::pair<int, std::function<void(QWizard&)>>>& steps) {
  std::vector<int> seen;
  for (size_t i = 0; i < steps.size() && sheet.isVisible(); ++i) {
    seen.push_back(sheet.currentId());
    if (sheet.currentId() != steps[i].first) break;
    steps[i].second(sheet);
    shoot(sheet, prefix + "-" + std::to_string(i + 1) + "-" + std::to_string(sheet.currentId()));
    QAbstractButton* b = sheet.button(sheet.currentId() == kPageFinish ? QWizard::FinishButton : QWizard::NextButton);
    QTest::mouseClick(b, Qt::LeftButton);
  }
  return seen;
}

std::string query(const std::string& root) {
  std::string out;
  plat::testing::run(std::string(CV_BIN_DIR) + "/cvreg --root " + shellQuoted(root) + " query " +
                         shellQuoted(std::string("HKLM\\") + kServerKey + "\\InstallSettings") + " /s",
                     &out);
  return out;
}

// The root folder page, asked for a folder two levels below a missing one: after "create
// it?" (Yes) its message box says why the folder cannot be made, in New Root Folder's
// words; the box is photographed (screenshots/wizard-root-folder-not-created.png).
TEST(SetupSheet, TheRootFolderPageTellsWhyAFolderCannotBeMade) {
  plat::testing::TempStateRoot root;
  plat::testing::TempDir folders;
  const std::string folder = folders.path() + "/gone/deeper";
  WizardData data;
  onlyPages(data, {WizardPage::RootFolder});
  QStringList told;
  bool shot = false;
  // Answers each message box as it shows: Yes to the question, OK to the failure (after
  // its picture), Yes to leaving.
  std::function<void(int)> answer = [&](int left) {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      if (left > 0) QTimer::singleShot(20, [&answer, left] { answer(left - 1); });
      return;
    }
    told << box->text();
    if (box->button(QMessageBox::Ok) && !box->button(QMessageBox::Yes)) {
      std::filesystem::create_directories(plat::testing::buildPath("screenshots"));
      QApplication::processEvents();
      shot = box->grab().save(
          QString::fromStdString(plat::testing::buildPath("screenshots/wizard-root-folder-not-created.png")));
      box->button(QMessageBox::Ok)->click();
    } else {
      box->button(QMessageBox::Yes)->click();
    }
    QTimer::singleShot(20, [&answer] { answer(100); });
  };
  QTimer::singleShot(0, [&] {
    auto* sheet = qobject_cast<QWizard*>(QApplication::activeModalWidget());
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->button(QWizard::NextButton), Qt::LeftButton);  // Welcome
    ASSERT_EQ(sheet->currentId(), kPageRootFolder);
    type(*sheet, "folderPath", folder);
    QTimer::singleShot(20, [&answer] { answer(100); });
    QTest::mouseClick(sheet->button(QWizard::NextButton), Qt::LeftButton);
    EXPECT_EQ(sheet->currentId(), kPageRootFolder);  // the page stays
    sheet->reject();
  });
  EXPECT_EQ(runSetupSheet(data, "GB"), kSetupCancelled);
  ASSERT_GE(told.size(), 2);
  EXPECT_EQ(told[0].toStdString(), "The path \"" + folder + "\" does not exist.\nDo you wish to create it?");
  EXPECT_EQ(told[1].toStdString(),
            "The folder \"" + folder + "\" could not be created: The system cannot find the file specified.");
  EXPECT_TRUE(shot);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The real entry of the library, with message boxes: the sheet is driven from the event
// loop of its own modal run.
TEST(SetupSheet, WalksFromWelcomeToFinishAndKeepsTheAnswers) {
  plat::testing::TempStateRoot root;
  plat::testing::TempDir folders;
  const std::string archive = folders.path() + "/Archives";
  WizardData data;
  onlyPages(data, {WizardPage::RootFolder, WizardPage::AdminPwd, WizardPage::SqlUser, WizardPage::CVAccess,
                   WizardPage::LoginType, WizardPage::WinSettings});
  data.serviceAccount = "root";
  std::filesystem::create_directories(archive);
  std::vector<int> seen;
  std::map<std::string, int> iconsOfAccounts;
  QTimer::singleShot(0, [&] {
    auto* sheet = qobject_cast<QWizard*>(QApplication::activeModalWidget());
    ASSERT_NE(sheet, nullptr);
    seen = walk(*sheet, "wizard",
                {{kPageWelcome, [](QWizard&) {}},
                 {kPageRootFolder, [&](QWizard& s) { type(s, "folderPath", archive); }},
                 {kPageAdminPwd,
                  [](QWizard& s) {
                    type(s, "password", "Adm1n-pw");
                    type(s, "confirmation", "Adm1n-pw");
                  }},
                 {kPageSqlUser,
                  [](QWizard& s) {
                    type(s, "sqlUser", "corvane");
                    type(s, "sqlPassword", "sql-pw-2");
                    type(s, "sqlConfirmation", "sql-pw-2");
                  }},
                 {kPageCVAccess,
                  [&](QWizard& s) {
                    iconsOfAccounts = accountIcons(s);
                    selectFirst(s, "allAccounts");
                    click(s, "createAdd");
                    click(s, "attachAdd");
                  }},
                 {kPageLoginType, [](QWizard& s) { click(s, "systemAccounts"); }},
                 {kPageWinSettings,
                  [](QWizard& s) {
                    selectFirst(s, "allAccounts");
                    click(s, "addAccount");
                  }},
                 {kPageFinish, [](QWizard&) {}}});
    if (sheet->isVisible()) {  // a walk that stopped early: leave, answering the question
      QString left;
      answerNextBox(QMessageBox::Yes, left);
      sheet->reject();
    }  // a walk that stopped early
  });
  ASSERT_EQ(runSetupSheet(data, "GB"), kSetupSuccess);
  EXPECT_EQ(seen, (std::vector<int>{kPageWelcome, kPageRootFolder, kPageAdminPwd, kPageSqlUser, kPageCVAccess,
                                    kPageLoginType, kPageWinSettings, kPageFinish}));
  // Users show the user icon and groups the groups icon (root is a user, and this
  // machine has groups); nothing shows another picture.
  EXPECT_GT(iconsOfAccounts["PNG_USER"], 0);
  EXPECT_GT(iconsOfAccounts["PNG_GROUPS"], 0);
  EXPECT_EQ(iconsOfAccounts["other"], 0);
  const std::string kept = query(root.path());
  for (const char* expected : {"corvane", "0x29", "CreatePath", "SQLPWGuid", "PWGuid", "CanCreate", "WinUsers"})
    EXPECT_NE(kept.find(expected), std::string::npos) << expected << " in\n" << kept;
  EXPECT_NE(kept.find(archive), std::string::npos) << kept;
  for (const char* secret : {"Adm1n-pw", "sql-pw-2"}) EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
  // The passwords are in the secret store, behind the GUIDs the registry names.
  WizardData again;
  again.mvLoad();
  EXPECT_EQ(again.adminPassword, "Adm1n-pw");
  EXPECT_EQ(again.sqlPassword, "sql-pw-2");
  EXPECT_EQ(again.sqlUsername, "corvane");
  EXPECT_EQ(again.loginType, 1u);
}

// The library's own entry point on an empty state root: every page is needed; the walk
// passes the pages it must fill, keeps the defaults elsewhere, and SaveSettings applies
// the answers to the live settings. Cancelling ends with 1602 and keeps nothing.
TEST(SetupSheet, DoSetupStepsShowsTheSheetAndSaveSettingsAppliesIt) {
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "cancelled");
    plat::testing::TempStateRoot root;
    plat::testing::TempDir folders;
    const std::string archive = folders.path() + "/Archives";
    std::filesystem::create_directories(archive);
    std::vector<int> seen;
    QString cancelQuestion, summary;
    bool stayedAfterNo = false;
    QTimer::singleShot(0, [&] {
      auto* sheet = qobject_cast<QWizard*>(QApplication::activeModalWidget());
      ASSERT_NE(sheet, nullptr);
      if (!finish) {
        seen = walk(*sheet, "setup-cancel", {{kPageWelcome, [](QWizard&) {}}});
        // Cancel asks first: No stays, Yes leaves.
        answerNextBox(QMessageBox::No, cancelQuestion);
        QTest::mouseClick(sheet->button(QWizard::CancelButton), Qt::LeftButton);
        stayedAfterNo = sheet->isVisible();
        QString again;
        answerNextBox(QMessageBox::Yes, again);
        QTest::mouseClick(sheet->button(QWizard::CancelButton), Qt::LeftButton);
        return;
      }
      seen = walk(*sheet, "setup",
                  {{kPageWelcome, [](QWizard&) {}},
                   {kPageRootFolder, [&](QWizard& s) { type(s, "folderPath", archive); }},
                   {kPageAdminPwd,
                    [](QWizard& s) {
                      type(s, "password", "Adm1n-pw");
                      type(s, "confirmation", "Adm1n-pw");
                    }},
                   // No SQL login page: no vault names a database server.
                   {kPageCVAccess, [](QWizard&) {}},  // the default lists
                   {kPageLoginType, [](QWizard& s) { click(s, "ownUsers"); }},
                   {kPageFinish, [&](QWizard& s) {
                      if (auto* label = s.findChild<QLabel*>(QStringLiteral("summary"))) summary = label->text();
                    }}});
      if (sheet->isVisible()) {  // a walk that stopped early: leave, answering the question
        QString left;
        answerNextBox(QMessageBox::Yes, left);
        sheet->reject();
      }
    });
    const int result = DoSetupSteps(nullptr, archive.c_str(), "GB", 0);
    if (!finish) {
      EXPECT_TRUE(cancelQuestion.startsWith("Leave the setup?")) << cancelQuestion.toStdString();
      EXPECT_TRUE(stayedAfterNo);
      EXPECT_EQ(result, kSetupCancelled);
      EXPECT_EQ(query(root.path()).find("SQLUsername"), std::string::npos);
      continue;
    }
    ASSERT_EQ(result, kSetupSuccess);
    EXPECT_EQ(seen, (std::vector<int>{kPageWelcome, kPageRootFolder, kPageAdminPwd, kPageCVAccess, kPageLoginType,
                                      kPageFinish}));
    // The page before Finish sums up the answers and says how the first vault is made.
    EXPECT_TRUE(summary.contains("Archive root folder: " + QString::fromStdString(archive))) << summary.toStdString();
    EXPECT_TRUE(summary.contains("Admin password: set")) << summary.toStdString();
    EXPECT_TRUE(summary.contains("Users log in with: the vaults' own users")) << summary.toStdString();
    EXPECT_TRUE(summary.contains("cvvault install")) << summary.toStdString();
    EXPECT_FALSE(summary.contains("Adm1n-pw"));
    ASSERT_EQ(SaveSettings(), kSetupSuccess);
    std::string live;
    plat::testing::run(std::string(CV_BIN_DIR) + "/cvreg --root " + shellQuoted(root.path()) + " query " +
                           shellQuoted(std::string("HKLM\\") + kServerKey) + " /s",
                       &live);
    for (const char* expected : {"DefaultConnectType", "CanCreate", "CanAttachTo"})
      EXPECT_NE(live.find(expected), std::string::npos) << expected << " in\n" << live;
    EXPECT_NE(live.find(archive), std::string::npos) << live;
    EXPECT_EQ(live.find("Adm1n-pw"), std::string::npos);
  }
}

// The LDAP pages, each tested against a throwaway directory as the walk passes it.
TEST(SetupSheetDirectory, WalksTheLdapPages) {
  plat::testing::TestDirectory directory;
  ASSERT_TRUE(directory.start()) << directory.log();
  std::string out;
  ASSERT_TRUE(directory.populateStandard(&out)) << out;
  plat::testing::TempStateRoot root;
  WizardData data;
  onlyPages(data, {WizardPage::LoginType, WizardPage::WinSettings, WizardPage::LdapServer, WizardPage::LdapUser,
                   WizardPage::LdapContexts});
  DirectorySettings options;
  options.allowPlainBind = true;  // the throwaway directory offers no TLS
  options.networkTimeoutSeconds = 3;
  options.operationTimeoutSeconds = 5;
  gui::testing::ScriptedPrompter prompter;
  SetupSheet sheet(data, prompter, grAccountLookup(), options);
  sheet.show();
  const std::string base = plat::testing::TestDirectory::baseDn();
  const std::vector<int> seen = walk(sheet, "wizard-ldap",
                                     {{kPageWelcome, [](QWizard&) {}},
                                      {kPageLoginType, [](QWizard& s) { click(s, "ldapLogin"); }},
                                      {kPageLdapServer,
                                       [&](QWizard& s) {
                                         type(s, "ldapServer", "127.0.0.1");
                                         type(s, "ldapPort", std::to_string(directory.port()));
                                       }},
                                      {kPageLdapUser,
                                       [&](QWizard& s) {
                                         type(s, "ldapContext", "ou=Service," + base);
                                         type(s, "ldapUser", "svc-corvane");
                                         type(s, "ldapPassword", "svc-pw-10");
                                       }},
                                      {kPageLdapContexts,
                                       [&](QWizard& s) {
                                         type(s, "contextToAdd", "ou=People," + base);
                                         click(s, "addContext");
                                         type(s, "contextToAdd", "ou=Staff," + base);
                                         click(s, "addContext");
                                       }},
                                      {kPageFinish, [](QWizard&) {}}});
  EXPECT_EQ(seen, (std::vector<int>{kPageWelcome, kPageLoginType, kPageLdapServer, kPageLdapUser, kPageLdapContexts,
                                    kPageFinish}));
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  EXPECT_TRUE(prompter.asked.empty()) << prompter.asked.front().text.toStdString();
  EXPECT_EQ(data.loginType, 2u);
  EXPECT_EQ(data.ldapPort, directory.port());
  EXPECT_EQ(data.ldapUsername, "svc-corvane");
  EXPECT_EQ(data.ldapPassword, "svc-pw-10");
  EXPECT_EQ(data.ldapContexts, (std::vector<std::string>{"ou=People," + base, "ou=Staff," + base}));
}

}  // namespace
