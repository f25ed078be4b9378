#pragma once
// The configuration program's main window: menu, toolbar, status bar, and a splitter
// with the folder tree (computers, root folders, folders) on the left and the chosen
// folder's sub-folders and vaults on the right. Its commands start, stop and restart the
// service (enabled by the service's state) and delete a folder's registration. The
// rules are in VaultTree, FolderRegistration and kit/ServiceControl; this class shows
// and forwards.
#include <QMainWindow>

#include <functional>

#include "app/PrivilegedHelper.h"
#include "app/VaultTree.h"
#include "kit/Prompter.h"
#include "kit/ServiceControl.h"

class QAction;
class QTreeWidget;
class QTreeWidgetItem;

namespace gui::settings {
class NetworkName;
class RelocationPresenter;
}  // namespace gui::settings

namespace gui::app {

class MainWindow final : public QMainWindow {
public:
    MainWindow(VaultTree& tree, ServiceControl& service, PrivilegedWrites& writes, Prompter& prompter,
               QWidget* parent = nullptr);

    // Fills the tree again and selects this computer's first root folder.
    void reload();
    // Enables Start, Stop and Restart by the service's state, Delete Folder by the
    // selection.
    void updateCommands();
    // Selects the folder with this path in the tree (expanding the way to it).
    bool selectFolder(const QString& folderPath);

    QTreeWidget* folderTree() const { return tree_; }
    QTreeWidget* contentList() const { return list_; }
    QAction* startAction() const { return start_; }
    QAction* stopAction() const { return stop_; }
    QAction* restartAction() const { return restart_; }
    QAction* deleteFolderAction() const { return deleteFolder_; }
    QAction* newRootFolderAction() const { return newRootFolder_; }
    QAction* relocateAction() const { return relocate_; }

    // Called whenever the window is shown (the tests' and the end-to-end run's event).
    std::function<void()> onShown;

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    void fillChildren(QTreeWidgetItem* item);
    void fillList();
    void deleteFolder();
    void newRootFolder();
    void relocateVault();
    // A relocation asks through this window: the service stopped and started by its
    // service control, local paths offered under their network names, share accounts.
    void prepareRelocation(settings::RelocationPresenter& presenter, settings::NetworkName& names);
    void about();
    QString selectedFolder() const;
    void vaultSettings();

    VaultTree& model_;
    ServiceControl& service_;
    PrivilegedWrites& writes_;
    Prompter& prompter_;
    QTreeWidget* tree_;
    QTreeWidget* list_;
    QAction *start_, *stop_, *restart_, *deleteFolder_;
    QAction* newRootFolder_ = nullptr;
    QAction* relocate_ = nullptr;
};

}  // namespace gui::app
