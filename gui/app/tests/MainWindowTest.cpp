// The main window on the offscreen platform: the service commands follow the service's
// state on the menu and the toolbar alike, Delete Folder is offered for folders only and
// tells why a folder that holds vaults stays. The window's screenshot is saved as
// <build>/screenshots/main-window-offscreen.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QMenu>
#include <QStatusBar>
#include <QTreeWidget>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <filesystem>

#include "RegistryKeys.h"
#include "app/MainWindow.h"
#include "kit/testing/ScriptedPrompter.h"
#include "kit/testing/ScriptedService.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/TempStateRoot.h"

using gui::Answer;

namespace {

class RecordedWrites : public gui::app::PrivilegedWrites {
public:
    HRESULT removeFolder(const std::string& folderPath) override {
        removed.push_back(folderPath);
        return result;
    }
    HRESULT result = S_OK;
    std::vector<std::string> removed;
};

void setList(const std::string& key, const std::vector<std::string>& list) {
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Folders", REG_MULTI_SZ, plat::toMultiString(list)),
              ERROR_SUCCESS);
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::resetRegistryForTests();
        root_ = std::make_unique<plat::testing::TempStateRoot>();
        setList(kComputersKey, {"<local>", "fileserver"});
        setList(std::string(kComputersKey) + "\\<local>", {"Vaults", "Archives"});
        setList(std::string(kComputersKey) + "\\fileserver", {"Remote"});
        auto owned = std::make_unique<gui::testing::ScriptedService>();
        service_ = owned.get();
        control_ = std::make_unique<gui::ServiceControl>(std::move(owned), prompter_);
        window_ = std::make_unique<gui::app::MainWindow>(tree_, *control_, writes_, prompter_);
    }
    void TearDown() override {
        window_.reset();
        root_.reset();
        plat::resetRegistryForTests();
    }

    std::unique_ptr<plat::testing::TempStateRoot> root_;
    gui::app::VaultTree tree_{{}};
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
    const Row rows[] = {{SERVICE_RUNNING, ERROR_SUCCESS, false, true, true},
                        {SERVICE_STOPPED, ERROR_SUCCESS, true, false, false},
                        {SERVICE_STOPPED, ERROR_SERVICE_DOES_NOT_EXIST, false, false, false}};
    for (const Row& row : rows) {
        service_->state = row.state;
        service_->queryResult = row.query;
        window_->updateCommands();
        // One action each, shared by the Tools menu and the toolbar.
        EXPECT_EQ(window_->startAction()->isEnabled(), row.start) << row.state;
        EXPECT_EQ(window_->stopAction()->isEnabled(), row.stop) << row.state;
        EXPECT_EQ(window_->restartAction()->isEnabled(), row.restart) << row.state;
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
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0), "Archives");

    ASSERT_TRUE(window_->selectFolder("<local>"));
    EXPECT_FALSE(window_->deleteFolderAction()->isEnabled());
    ASSERT_TRUE(window_->selectFolder("fileserver\\Remote"));
    EXPECT_TRUE(window_->deleteFolderAction()->isEnabled());

    writes_.result = E_ZLC_VAULT_EXISTS;
    window_->deleteFolderAction()->trigger();
    EXPECT_EQ(writes_.removed, std::vector<std::string>{"fileserver\\Remote"});
    ASSERT_EQ(prompter_.asked.size(), 1u);
    EXPECT_EQ(prompter_.asked[0].text, "This folder contains one or more vaults and cannot be removed.");
    EXPECT_EQ(prompter_.asked[0].tone, gui::Tone::Warning);

    window_->resize(700, 500);
    window_->show();
    QApplication::processEvents();
    EXPECT_EQ(window_->statusBar()->currentMessage(), "Ready");
    std::filesystem::create_directories(CV_SCREENSHOTS);
    EXPECT_TRUE(window_->grab().save(QString(CV_SCREENSHOTS) + "/main-window-offscreen.png"));
}

// Tools, Settings... opens the settings sheet; a change saved with OK reaches the
// service as one settings-changed notice.
TEST_F(MainWindowTest, SettingsOpensTheSheetAndOkNoticesTheServiceOnce) {
    QAction* settings = nullptr;
    for (QAction* menu : window_->menuBar()->actions())
        if (menu->text() == QStringLiteral("&Tools"))
            for (QAction* a : menu->menu()->actions())
                if (a->text() == QStringLiteral("&Settings...")) settings = a;
    ASSERT_NE(settings, nullptr);
    service_->state = SERVICE_RUNNING;
    QString title;
    QTimer::singleShot(0, [&] {
        QWidget* sheet = QApplication::activeModalWidget();
        if (!sheet) return;
        title = sheet->windowTitle();
        if (auto* interval = sheet->findChild<QLineEdit*>(QStringLiteral("interval"))) {
            interval->setText(QStringLiteral("9"));
            emit interval->textEdited(QStringLiteral("9"));
        }
        sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    settings->trigger();
    EXPECT_EQ(title, QStringLiteral("Settings"));
    EXPECT_EQ(service_->controls, std::vector<DWORD>{128});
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
        for (QObject* o : c.action->associatedObjects())
            if (auto* menu = qobject_cast<QMenu*>(o)) onTools = onTools || menu->title() == "&Tools";
        EXPECT_TRUE(onTools) << c.text.toStdString();
        EXPECT_TRUE(c.contextOf->actions().contains(c.action)) << c.text.toStdString();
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
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            shown = dialog->windowTitle();
            dialog->close();
        }
    });
    backup->trigger();
    EXPECT_EQ(shown, QStringLiteral("Backup Settings"));
}
