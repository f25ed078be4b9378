// The main window on the offscreen platform: the service commands follow the service's
// state on the menu and the toolbar alike, Delete Folder is offered for folders only and
// tells why a folder that holds vaults stays. The window's screenshot is saved as
// <build>/screenshots/main-window-offscreen.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

#include <QProcess>
#include <QTextBrowser>
#include <QToolBar>

#include <filesystem>
#include <map>
#include <set>

#include "RegistryKeys.h"
#include "app/HelpContents.h"
#include "app/MainWindow.h"
#include "kit/testing/Screenshots.h"
#include "kit/testing/ScriptedPrompter.h"
#include "kit/testing/ScriptedService.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempStateRoot.h"

using gui::Answer;

namespace {

// The vault-control component as the list reads it: a folder's sub-folders and vaults
// from two tables; every other call is refused.
class Listing final : public plat::ComObject<Listing, IZLControl> {
 public:
  // A key is the full path, computer first, such as "<local>\\Vaults"; the value joins bare names
  // with a backslash, so "Empty\\Old" means two sub-folders.
  std::map<std::string, std::string> folders, vaults;  // folder path -> "a\\b"
  HRESULT GetSubFolders(const std::string& f, std::string& out) override { return answer(folders, f, out); }
  HRESULT GetVaultsInFolder(const std::string& f, std::string& out) override { return answer(vaults, f, out); }
  // Ignores which folder and vault are asked for, so a test can add vaults to the table without
  // describing each one.
  HRESULT GetProperties(const std::string&, const std::string&, std::string& out) override {
    out = "0\n\nVault\nA vault\n";
    return S_OK;
  }
  HRESULT InstallVault(const std::string&, const std::string&, const std::string&) override { return E_NOTIMPL; }
  HRESULT GetVaultInfo(const std::string&, const std::string&, std::string&) override { return E_NOTIMPL; }
  HRESULT RemoveVault(const std::string&) override { return E_NOTIMPL; }
  HRESULT CreateFolder(const std::string&) override { return E_NOTIMPL; }
  HRESULT RemoveFolder(const std::string&) override { return E_NOTIMPL; }
  HRESULT GetFolderPath(const std::string&, std::string&) override { return E_NOTIMPL; }
  HRESULT get_ServerPort(int32_t*) override { return E_NOTIMPL; }
  // S_FALSE is a success code: the call works and answers no, unlike E_NOTIMPL, which FAILED()
  // would catch.
  HRESULT IsServerStarted() override { return S_FALSE; }
  HRESULT DoesVaultExist(const std::string&) override { return E_NOTIMPL; }
  HRESULT GetArchivePaths(const std::string&, std::string&) override { return E_NOTIMPL; }
  HRESULT GetValidPath(const std::string&, std::string&, const std::string&, const std::string&) override {
    return E_NOTIMPL;
  }
  HRESULT MoveArchive(const std::string&, int32_t, const std::string&) override { return E_NOTIMPL; }
  HRESULT UpgradeVault(const std::string&) override { return E_NOTIMPL; }
  HRESULT GetOldVaultsInFolder(const std::string&, std::string& out) override {
    out.clear();
    return S_OK;
  }
  HRESULT GetKeshdbFilePath(const std::string&, std::string&) override { return E_NOTIMPL; }
  HRESULT SetProperties(const std::string&, const std::string&, const std::string&) override { return E_NOTIMPL; }
  HRESULT GetServerName(std::string&) override { return E_NOTIMPL; }
  HRESULT GetVaults(std::string&) override { return E_NOTIMPL; }
  HRESULT GetSqlInfo(const std::string&, std::string&, std::string&, std::string&, std::string&) override {
    return E_NOTIMPL;
  }
  HRESULT GetVaultFolder(const std::string&, std::string&) override { return E_NOTIMPL; }
  HRESULT SetupReplicatedUsers(const std::string&) override { return E_NOTIMPL; }
  HRESULT RemoveReplicatedUsers(const std::string&, int32_t) override { return E_NOTIMPL; }
  HRESULT UpdateUserFileFromReg(const std::string&, ISimpleArchive**) override { return E_NOTIMPL; }
  HRESULT UpdateRegFromUserFile(const std::string&) override { return E_NOTIMPL; }
  HRESULT UpgradeVaultEx(const std::string&, IProgressCallback*) override { return E_NOTIMPL; }

 private:
  // A folder missing from the table gives an empty string with S_OK, so it reads as a folder
  // without entries and not as an error. Archives, which has no entry in either table, relies on
  // this.
  static HRESULT answer(const std::map<std::string, std::string>& table, const std::string& key, std::string& out) {
    auto it = table.find(key);
    out = it == table.end() ? std::string() : it->second;
    return S_OK;
  }
};

// Takes the place of the privileged writes: removeFolder changes nothing, notes the path and
// returns whatever a test put in result. The path is noted even when result is a failure, so a
// test can check both the request and the window's reaction to a refusal.
class RecordedWrites : public gui::app::PrivilegedWrites {
 public:
  HRESULT removeFolder(const std::string& folderPath) override {
    removed.push_back(folderPath);
    return result;
  }
  HRESULT result = S_OK;
  std::vector<std::string> removed;
};

// A failed ASSERT_EQ returns from this helper only; the calling test is marked as failed but goes
// on running. It replaces the whole list, so a caller that adds a name must repeat the old ones.
void setList(const std::string& key, const std::vector<std::string>& list) {
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Folders", REG_MULTI_SZ, plat::toMultiString(list)),
            ERROR_SUCCESS);
}

// Gives each test a new state root with two computers, a scripted service and a window built on
// them. Members are declared in dependency order: they are initialized from top to bottom and
// destroyed from bottom to top, so window_ must stay after the objects it is given.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    // The list at the top key names the computers, and the list under each computer names its root
    // folders. Together they give paths such as "fileserver\\Remote".
    setList(kComputersKey, {"<local>", "fileserver"});
    setList(std::string(kComputersKey) + "\\<local>", {"Vaults", "Archives"});
    setList(std::string(kComputersKey) + "\\fileserver", {"Remote"});
    auto owned = std::make_unique<gui::testing::ScriptedService>();
    // The pointer has to be taken before the move, which leaves owned empty. control_ owns the
    // service from then on, so service_ is valid only while control_ lives.
    service_ = owned.get();
    control_ = std::make_unique<gui::ServiceControl>(std::move(owned), prompter_);
    listing_->folders["<local>\\Vaults"] = "Empty\\Old";
    listing_->vaults["<local>\\Vaults"] = "Demo";
    // Built last, because it needs control_ and shows the folder lists as they stood when it read
    // them; a later change to the lists appears only after a refresh.
    window_ = std::make_unique<gui::app::MainWindow>(tree_, *control_, writes_, prompter_);
  }
  void TearDown() override {
    // The window goes first, while the control, the tree and the state root it works on still
    // exist.
    window_.reset();
    root_.reset();
    plat::resetRegistryForTests();
  }

  std::unique_ptr<plat::testing::TempStateRoot> root_;
  // Must stay above tree_, whose initializer reads it. tree_ holds the object through its ComPtr,
  // so nothing here deletes it; the plain pointer remains for filling the tables.
  Listing* listing_ = new Listing;
  gui::app::VaultTree tree_{plat::ComPtr<IZLControl>::attach(listing_)};
  gui::testing::ScriptedService* service_ = nullptr;
  gui::testing::ScriptedPrompter prompter_;
  RecordedWrites writes_;
  std::unique_ptr<gui::ServiceControl> control_;
  std::unique_ptr<gui::app::MainWindow> window_;
};

TEST_F(MainWindowTest, ServiceCommandsFollowTheState) {
  struct Row {
    DWORD state;
    LONG query;
    bool start, stop, restart;
  };
  // The second and third rows have the same state and differ only in the query's result. With the
  // service not installed even Start is off, so the window must look at the result and not at the
  // state alone.
  const Row rows[] = {{SERVICE_RUNNING, ERROR_SUCCESS, false, true, true},
                      {SERVICE_STOPPED, ERROR_SUCCESS, true, false, false},
                      {SERVICE_STOPPED, ERROR_SERVICE_DOES_NOT_EXIST, false, false, false}};
  for (const Row& row : rows) {
    service_->state = row.state;
    service_->queryResult = row.query;
    // Changing the scripted service's fields tells the window nothing, so the commands are brought
    // up to date by hand.
    window_->updateCommands();
    // One action each, shared by the Tools menu and the toolbar.
    EXPECT_EQ(window_->startAction()->isEnabled(), row.start) << row.state;
    EXPECT_EQ(window_->stopAction()->isEnabled(), row.stop) << row.state;
    EXPECT_EQ(window_->restartAction()->isEnabled(), row.restart) << row.state;
    // associatedObjects lists the widgets an action was added to; the menu and the toolbar make
    // two, and further places are allowed.
    EXPECT_GE(window_->startAction()->associatedObjects().size(), 2) << "menu and toolbar";
  }
}

TEST_F(MainWindowTest, DeleteFolderIsForFoldersAndTellsWhyAFolderStays) {
  // The tree: This Computer (first), its root folders in order, the remote computer.
  QTreeWidget* tree = window_->folderTree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "This Computer");
  EXPECT_EQ(tree->topLevelItem(1)->text(0), "fileserver");
  ASSERT_EQ(tree->topLevelItem(0)->childCount(), 2);
  // SetUp stores Vaults before Archives, so finding Archives first shows that the tree sorts the
  // names.
  EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0), "Archives");

  // A computer can be selected like a folder, but it is not one that can be deleted.
  ASSERT_TRUE(window_->selectFolder("<local>"));
  EXPECT_FALSE(window_->deleteFolderAction()->isEnabled());
  ASSERT_TRUE(window_->selectFolder("fileserver\\Remote"));
  EXPECT_TRUE(window_->deleteFolderAction()->isEnabled());

  // The removal is made to fail with this code, so the second prompt must be the explanation that
  // belongs to it.
  writes_.result = E_ZLC_VAULT_EXISTS;
  prompter_.push(Answer::Yes);  // the question before the removal
  window_->deleteFolderAction()->trigger();
  // The write was attempted with the full path, computer included; the refusal came from its
  // result and not from a check made beforehand.
  EXPECT_EQ(writes_.removed, std::vector<std::string>{"fileserver\\Remote"});
  ASSERT_EQ(prompter_.asked.size(), 2u);
  EXPECT_EQ(prompter_.asked[1].text, "This folder contains one or more vaults and cannot be removed.");
  EXPECT_EQ(prompter_.asked[1].tone, gui::Tone::Warning);

  window_->resize(700, 500);
  window_->show();
  // Showing, layout and painting are handled as events; without this the picture could be taken
  // before they have run.
  QApplication::processEvents();
  EXPECT_EQ(window_->statusBar()->currentMessage(), "Ready");
  // Saving a picture does not create missing directories, it just fails.
  std::filesystem::create_directories(plat::testing::buildPath("screenshots"));
  EXPECT_TRUE(
      window_->grab().save(QString::fromStdString(plat::testing::buildPath("screenshots/main-window-offscreen.png"))));
}

// Tools, Settings... opens the settings sheet; a change saved with OK reaches the
// service as one settings-changed notice.
TEST_F(MainWindowTest, SettingsOpensTheSheetAndOkNoticesTheServiceOnce) {
  QAction* settings = nullptr;
  // The action is found by its visible text, ampersand included. If the menu or the entry is
  // renamed, settings stays null and the assertion below stops the test before the trigger.
  for (QAction* menu : window_->menuBar()->actions())
    if (menu->text() == QStringLiteral("&Tools"))
      for (QAction* a : menu->menu()->actions())
        if (a->text() == QStringLiteral("S&ettings...")) settings = a;
  ASSERT_NE(settings, nullptr);
  service_->state = SERVICE_RUNNING;
  QString title;
  // Set up before the trigger, because trigger() returns only when the modal sheet has closed. The
  // timer fires in the sheet's own event loop, and the captured locals outlive it for the same
  // reason.
  QTimer::singleShot(0, [&] {
    QWidget* sheet = QApplication::activeModalWidget();
    // With no sheet open the title stays empty, so the comparison below fails instead of a null
    // pointer being used.
    if (!sheet) return;
    title = sheet->windowTitle();
    if (auto* interval = sheet->findChild<QLineEdit*>(QStringLiteral("interval"))) {
      interval->setText(QStringLiteral("9"));
      // setText does not emit textEdited, which Qt keeps for typing by the user, so the signal is
      // sent by hand to make the change count as an edit.
      emit interval->textEdited(QStringLiteral("9"));
    }
    sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  });
  settings->trigger();
  EXPECT_EQ(title, QStringLiteral("Settings"));
  // Comparing the whole vector also catches a second notice or any other control sent to the
  // service.
  EXPECT_EQ(service_->controls, std::vector<DWORD>{128});
  // Starting from 0 keeps a read that stores nothing from passing for the 9 typed above.
  DWORD seconds = 0;
  plat::regGetDword(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\Notifications", "SendInterval", seconds);
  EXPECT_EQ(seconds, 9u);
}

TEST_F(MainWindowTest, NewRootFolderAndRelocateAreOnTheToolsMenuAndTheContextMenus) {
  struct Case {
    QAction* action;
    QWidget* contextOf;
    QString text;
  };
  for (const Case& c : {Case{window_->newRootFolderAction(), window_->folderTree(), "&New Root Folder..."},
                        Case{window_->relocateAction(), window_->contentList(), "Re&locate..."}}) {
    ASSERT_NE(c.action, nullptr);
    EXPECT_EQ(c.action->text(), c.text);
    bool onTools = false;
    // An action can sit in toolbars and other widgets too, so the cast keeps the menus only; the
    // title is compared with its ampersand.
    for (QObject* o : c.action->associatedObjects())
      if (auto* menu = qobject_cast<QMenu*>(o)) onTools = onTools || menu->title() == "&Tools";
    EXPECT_TRUE(onTools) << c.text.toStdString();
    EXPECT_TRUE(c.contextOf->actions().contains(c.action)) << c.text.toStdString();
    // With this policy Qt builds the context menu from the widget's own actions, so being in that
    // list is what puts the command on the menu.
    EXPECT_EQ(c.contextOf->contextMenuPolicy(), Qt::ActionsContextMenu);
  }
  // Relocate without a vault selected does nothing.
  window_->relocateAction()->trigger();
  EXPECT_TRUE(prompter_.asked.empty());
}

}  // namespace

TEST_F(MainWindowTest, ToolsBackupSettingsOpensTheBackupDialog) {
  QAction* backup = nullptr;
  for (QAction* menu : window_->menuBar()->actions())
    if (menu->menu() && menu->text() == QStringLiteral("&Tools"))
      for (QAction* a : menu->menu()->actions())
        if (a->text() == QStringLiteral("&Backup Settings...")) backup = a;
  ASSERT_NE(backup, nullptr);
  EXPECT_TRUE(backup->isEnabled());
  QString shown;
  // The dialog is modal: when it shows, take its title and close it.
  QTimer::singleShot(0, [&shown] {
    // If no dialog opened, shown stays empty and the comparison below reports it. Closing the
    // dialog is what lets trigger() return.
    if (QWidget* dialog = QApplication::activeModalWidget()) {
      shown = dialog->windowTitle();
      dialog->close();
    }
  });
  backup->trigger();
  EXPECT_EQ(shown, QStringLiteral("Backup Settings"));
}

namespace {

// Every menu's mnemonics are distinct, and so are the menu bar's.
TEST_F(MainWindowTest, EveryMenuHasDistinctMnemonics) {
  // Takes the character after the first ampersand in lower case: "S&ettings..." gives e and
  // "&Tools" gives t. Without an ampersand, or with one at the very end, the result is a null
  // QChar.
  auto mnemonic = [](const QString& text) {
    const qsizetype at = text.indexOf('&');
    return at >= 0 && at + 1 < text.size() ? text[at + 1].toLower() : QChar();
  };
  std::vector<std::pair<QString, QList<QAction*>>> menus{{"menu bar", window_->menuBar()->actions()}};
  for (QAction* a : window_->menuBar()->actions())
    if (a->menu()) menus.push_back({a->text(), a->menu()->actions()});
  for (const auto& [name, actions] : menus) {
    std::map<QChar, QString> seen;
    for (QAction* a : actions) {
      // A separator has no text, so it would be reported as lacking a mnemonic.
      if (a->isSeparator()) continue;
      const QChar m = mnemonic(a->text());
      EXPECT_FALSE(m.isNull()) << name.toStdString() << ": " << a->text().toStdString() << " has no mnemonic";
      // The missing mnemonic has been reported already; going on would also report two such
      // entries as sharing a letter.
      if (m.isNull()) continue;
      // emplace leaves an existing entry alone, so on a clash the iterator points to the first
      // action with that letter and the message can name both.
      auto [it, fresh] = seen.emplace(m, a->text());
      EXPECT_TRUE(fresh) << name.toStdString() << ": " << a->text().toStdString() << " and " << it->second.toStdString()
                         << " share " << QString(m).toStdString();
    }
  }
}

// The toolbar: the service commands, New Root Folder and Delete, Settings.
TEST_F(MainWindowTest, TheToolbarHoldsNewRootFolderAndSettings) {
  auto* toolbar = window_->findChild<QToolBar*>(QStringLiteral("toolbar"));
  ASSERT_NE(toolbar, nullptr);
  QStringList texts;
  // Separators become "|", so one string comparison covers the texts, their order and the
  // grouping.
  for (QAction* a : toolbar->actions()) texts << (a->isSeparator() ? QStringLiteral("|") : a->text());
  EXPECT_EQ(texts.join(','), QStringLiteral("&Start Server,S&top Server,&Restart Server,|,&New Root Folder...,"
                                            "&Delete Folder,|,S&ettings..."));
}

// Delete acts on the list's selected folders when the list was used last; it asks
// first (nothing else tells the removal, and an empty folder has no vault to stop it);
// No removes nothing. A selected vault disables it; so does Relocate without a vault.
TEST_F(MainWindowTest, DeleteActsOnTheListSelectionAfterAQuestion) {
  ASSERT_TRUE(window_->selectFolder("<local>\\Vaults"));
  QTreeWidget* list = window_->contentList();
  // Sub-folders come before vaults: row 0 is Empty, row 1 Old and row 2 Demo. The row numbers in
  // the cases below depend on this order.
  ASSERT_EQ(list->topLevelItemCount(), 3);  // Empty, Old, Demo
  EXPECT_FALSE(window_->relocateAction()->isEnabled());
  EXPECT_FALSE(window_->vaultSettingsAction()->isEnabled());

  // rows are indexes into the content list, removed holds the full paths expected to reach the
  // writes, and enabled is the expected state of Delete Folder.
  struct Case {
    std::vector<int> rows;
    Answer answer;
    std::vector<std::string> removed;
    bool enabled;
  };
  const Case cases[] = {
      {{0}, Answer::No, {}, true},
      {{0}, Answer::Yes, {"<local>\\Vaults\\Empty"}, true},
      {{0, 1}, Answer::Yes, {"<local>\\Vaults\\Empty", "<local>\\Vaults\\Old"}, true},
      {{2}, Answer::Yes, {}, false},  // a vault
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(window_->selectFolder("<local>\\Vaults"));
    list->clearSelection();
    for (int row : c.rows) list->topLevelItem(row)->setSelected(true);
    // The current item tells the window that the list was used last. NoUpdate leaves the selection
    // as it is; a plain setCurrentItem could reduce the case with rows 0 and 1 to one row.
    list->setCurrentItem(list->topLevelItem(c.rows.front()), 0, QItemSelectionModel::NoUpdate);
    window_->updateCommands();
    EXPECT_EQ(window_->deleteFolderAction()->isEnabled(), c.enabled) << c.rows.size();
    const bool vault = c.rows == std::vector<int>{2};
    EXPECT_EQ(window_->relocateAction()->isEnabled(), vault);
    writes_.removed.clear();
    prompter_.asked.clear();
    prompter_.push(c.answer);
    // Triggering a disabled action does nothing in Qt, so the vault case must end with no question
    // and no removal.
    window_->deleteFolderAction()->trigger();
    EXPECT_EQ(writes_.removed, c.removed);
    if (c.enabled) {
      // One question covers the whole selection: the case with two folders also expects a single
      // prompt.
      ASSERT_EQ(prompter_.asked.size(), 1u);
      EXPECT_EQ(prompter_.asked[0].tone, gui::Tone::Question);
      EXPECT_EQ(prompter_.asked[0].defaultAnswer, Answer::No);
      EXPECT_TRUE(prompter_.asked[0].text.contains("stay on disk")) << prompter_.asked[0].text.toStdString();
    } else {
      EXPECT_TRUE(prompter_.asked.empty());
      // The Yes pushed for this case was not used, so it is dropped before it could answer a later
      // question. Assigning in place keeps the object that the window refers to.
      prompter_ = gui::testing::ScriptedPrompter();
    }
  }
  // The tree's folder again once the tree is used: Vaults itself.
  ASSERT_TRUE(window_->selectFolder("<local>\\Archives"));
  EXPECT_EQ(window_->chosenEntries(), std::vector<QString>{"<local>\\Archives"});
}

// F5 reads the registry again: a root folder added meanwhile shows, the chosen folder
// stays chosen.
TEST_F(MainWindowTest, RefreshShowsWhatChangedAndKeepsTheChosenFolder) {
  ASSERT_TRUE(window_->selectFolder("fileserver\\Remote"));
  setList(std::string(kComputersKey) + "\\<local>", {"Vaults", "Archives", "Added"});
  // Still two after the list was rewritten: the window does not follow the registry by itself, so
  // the third folder below is the work of the refresh.
  EXPECT_EQ(window_->folderTree()->topLevelItem(0)->childCount(), 2);
  ASSERT_NE(window_->refreshAction(), nullptr);
  EXPECT_EQ(window_->refreshAction()->shortcut(), QKeySequence(QKeySequence::Refresh));
  window_->refreshAction()->trigger();
  EXPECT_EQ(window_->folderTree()->topLevelItem(0)->childCount(), 3);
  // Asked for again after the refresh and compared by its text, since reading the tree anew may
  // replace its items.
  QTreeWidgetItem* current = window_->folderTree()->currentItem();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->text(0), "Remote");
}

// A first start (no Folders list for this computer): the welcome text once, then New
// Root Folder; a later show says nothing.
TEST_F(MainWindowTest, AFirstStartWelcomesAndOpensNewRootFolder) {
  // dialogs is the expected number of New Root Folder openings and also of prompts, as the welcome
  // text and the dialog come together.
  struct Case {
    bool firstStart;
    int dialogs;
  };
  // The ordinary start has to come first: it uses the folder lists from SetUp, which the
  // first-start case throws away.
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    if (c.firstStart) {  // a new state root: no computer lists a folder
      window_.reset();
      root_.reset();
      plat::resetRegistryForTests();
      root_ = std::make_unique<plat::testing::TempStateRoot>();
    }
    gui::testing::ScriptedPrompter prompter{Answer::Ok};
    gui::app::MainWindow window(tree_, *control_, writes_, prompter);
    int dialogs = 0;
    // Counting replaces the real dialog, which would otherwise wait for a user.
    window.runNewRootFolder = [&dialogs] { ++dialogs; };
    window.show();
    // Work queued by the show may queue more work in turn, so the events are processed several
    // times.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    EXPECT_EQ(dialogs, c.dialogs);
    ASSERT_EQ(prompter.asked.size(), static_cast<size_t>(c.dialogs));
    if (c.firstStart) {
      EXPECT_TRUE(prompter.asked[0].text.startsWith("Welcome to the Velloran Corvane."));
    }
    // The second show must leave the count where it was: 0 for an ordinary start, 1 for a first
    // start.
    window.hide();
    window.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    EXPECT_EQ(dialogs, c.dialogs) << "once";
  }
}

// Help > Contents shows the program's manual page, F1; its words are the words groff
// prints for the same page (the independent reading of the roff).
TEST_F(MainWindowTest, HelpContentsShowsTheProgramsManual) {
  ASSERT_NE(window_->contentsAction(), nullptr);
  EXPECT_EQ(window_->contentsAction()->shortcut(), QKeySequence(QKeySequence::HelpContents));
  ASSERT_NE(window_->webHelpAction(), nullptr);
  EXPECT_TRUE(window_->webHelpAction()->isCheckable());
  QString title, html;
  // Both ways of showing help are replaced by recorders, so neither a help window nor a browser
  // opens during the test.
  window_->showManual = [&](const QString& t, const QString& h) {
    title = t;
    html = h;
  };
  QString opened;
  window_->openUrl = [&opened](const QString& url) { opened = url; };
  window_->contentsAction()->trigger();
  // Contents goes to the manual page when no web address is set, and the expectations are for that
  // case.
  if (gui::app::webHelpAddress().isEmpty()) {
    EXPECT_EQ(title, "CORVANEGUI(1)");
    EXPECT_TRUE(html.contains("<h3>NAME</h3>")) << html.toStdString();
    EXPECT_TRUE(opened.isEmpty());
  }
}

TEST(ManualPage, TheWordsAreThoseGroffPrints) {
  const std::string page = std::string(CV_SOURCE_DIR) + "/man/CorvaneGUI.1";
  if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
  // HY=0 turns hyphenation off and the long line length avoids most breaks, so words stay whole.
  // The -P options make the terminal driver leave out colour codes and overstriking, which would
  // otherwise mix with the text.
  std::string reference = plat::testing::outputOf("groff -man -Tutf8 -rHY=0 -rLL=300n -P-cbou " +
                                                  plat::testing::shellQuoted(page) + " 2>/dev/null");
  QStringList lines = QString::fromStdString(reference).split('\n', Qt::SkipEmptyParts);
  // Two lines are removed next, so more than two are needed for any words to remain.
  ASSERT_GT(lines.size(), 2);
  lines.removeFirst();  // the running header and footer
  lines.removeLast();
  // simplified() turns each run of white space into one space. Both sides go through it, so line
  // breaks and indentation do not count, only the words and their order.
  const QString groffWords = lines.join(' ').simplified();
  const gui::app::ManualText ours = gui::app::manualFromRoff(gui::app::programManualRoff());
  EXPECT_EQ(ours.plain.simplified().toStdString(), groffWords.toStdString());
  // The word comparison sees plain text only; equal counts of opening and closing tags catch bold
  // text left open in the HTML.
  EXPECT_EQ(ours.html.count("<b>"), ours.html.count("</b>"));
}

// Pictures of the main window (a root folder's contents, a folder row chosen) and of
// the help window, for a person to look at: screenshots/main-window.png and
// screenshots/help-contents.png (with -192dpi in the copy that Qt scales by 2).
TEST_F(MainWindowTest, PicturesOfTheWindowAndTheHelp) {
  window_->resize(760, 480);
  window_->show();
  ASSERT_TRUE(window_->selectFolder("<local>\\Vaults"));
  window_->contentList()->topLevelItem(0)->setSelected(true);
  QApplication::processEvents();
  EXPECT_FALSE(gui::testing::saveScreenshot(*window_, QStringLiteral("main-window")).isEmpty());
  QString saved;
  // As with the other modal windows, the timer must be set before the trigger, and closing the
  // window lets the trigger return.
  QTimer::singleShot(0, [&saved] {
    QWidget* help = QApplication::activeModalWidget();
    if (!help) return;
    help->resize(640, 560);
    // Lets the new size take effect before the picture is taken.
    QApplication::processEvents();
    saved = gui::testing::saveScreenshot(*help, QStringLiteral("help-contents"));
    help->close();
  });
  // With a web address set, Contents need not open the help window, and saved would stay empty.
  if (gui::app::webHelpAddress().isEmpty()) {
    window_->contentsAction()->trigger();
    EXPECT_FALSE(saved.isEmpty());
  }
}

// The pictures again in a copy of this program that Qt scales by 2 (192 DPI).
TEST(MainWindowPictures, ScaledRunAt192Dpi) {
  // Qt reads the scale factor when the application starts, so a second size needs a second
  // process.
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("QT_SCALE_FACTOR", "2");
  // The suffix keeps the copy's pictures from overwriting those of the unscaled run.
  env.insert("CORVANE_SCREENSHOT_SUFFIX", "-192dpi");
  child.setProcessEnvironment(env);
  // Output and errors are read as one stream, so the failure message below holds everything the
  // copy printed.
  child.setProcessChannelMode(QProcess::MergedChannels);
  // The filter picks the picture test alone. It also keeps the copy from running this test, which
  // would start yet another copy.
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=MainWindowTest.PicturesOfTheWindowAndTheHelp"});
  // Waits up to two minutes, since the default of 30 seconds may be short for a full start and two
  // pictures.
  ASSERT_TRUE(child.waitForFinished(120000));
  EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
}

}  // namespace
