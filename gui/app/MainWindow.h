#pragma once
// The configuration program's main window: menu, toolbar, status bar, and a splitter
// with the folder tree (computers, root folders, folders) on the left and the chosen
// folder's sub-folders and vaults on the right. Its commands start, stop and restart the
// service (enabled by the service's state), add a root folder, delete the registration
// of the chosen folders (the list's selected rows when the list was used last, else the
// tree's folder; after a question, since nothing else tells the removal), open the
// settings, refresh both panes (F5) and show the manual (Help > Contents, F1). A first
// start (this computer has no root folder) greets the administrator and opens New Root
// Folder. Every menu's mnemonics are distinct. The rules are in VaultTree,
// FolderRegistration, HelpContents and kit/ServiceControl; this class shows and forwards.
#include <QMainWindow>

#include <functional>

#include "app/PrivilegedHelper.h"
#include "app/VaultTree.h"
#include "kit/Prompter.h"
#include "kit/ServiceControl.h"

class QAction;
class QTreeWidget;
class QTreeWidgetItem;

namespace gui::locations {
class NetworkName;
class RelocationPresenter;
}  // namespace gui::locations

namespace gui::app {

class MainWindow final : public QMainWindow {
 public:
  MainWindow(VaultTree& tree, ServiceControl& service, PrivilegedWrites& writes, Prompter& prompter,
             QWidget* parent = nullptr);

  // Fills the tree again and selects this computer's first root folder.
  void reload();
  // Enables Start, Stop and Restart by the service's state, Delete Folder by the
  // selection (folders only, never a computer or a vault), Relocate and Vault Settings
  // while a vault is chosen in the list.
  void updateCommands();
  // F5: both panes read again, the chosen folder kept where it still exists.
  void refresh();
  // The first start's welcome (this computer has no root folder): the welcome text,
  // then New Root Folder. True when it was shown. Runs once, after the first show.
  bool welcomeOnFirstStart();
  // The folder paths Delete acts on: the list's selected rows when the list was used
  // last, else the tree's folder; `vault` is set when one of them is a vault.
  std::vector<QString> chosenEntries(bool* vault = nullptr) const;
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
  QAction* settingsAction() const { return settings_; }
  QAction* refreshAction() const { return refresh_; }
  QAction* contentsAction() const { return contents_; }
  QAction* webHelpAction() const { return webHelp_; }
  QAction* vaultSettingsAction() const { return vaultSettings_; }

  // How commands open their windows; tests put recorders here.
  std::function<void()> runNewRootFolder;                                     // the New Root Folder dialog
  std::function<void(const QString& url)> openUrl;                            // the web help, in the browser
  std::function<void(const QString& title, const QString& html)> showManual;  // Contents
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
  void prepareRelocation(locations::RelocationPresenter& presenter, locations::NetworkName& names);
  void about();
  void helpContents();
  void showManualWindow(const QString& title, const QString& html);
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
  QAction* settings_ = nullptr;
  QAction* refresh_ = nullptr;
  QAction* contents_ = nullptr;
  QAction* webHelp_ = nullptr;
  QAction* vaultSettings_ = nullptr;
  QAction* properties_ = nullptr;
  bool listChosen_ = false;  // the list's selection, not the tree's, is what Delete acts on
  bool welcomed_ = false;
};

}  // namespace gui::app
