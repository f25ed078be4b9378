/*
 * Shows the server's folders as a tree beside a list of the chosen folder's subfolders and vaults,
 * and runs the commands for the service, folders, vaults and help. Tree items are filled from the
 * model when they are first expanded; a new current item refills the list, and each change of
 * choice ends in updateCommands, which enables the actions. Items carry their full path as data,
 * and a list row without a path is a vault. listChosen_ records whether Delete Folder acts on the
 * list or on the tree. After a change the code reads the model again instead of patching items.
 */
#include "app/MainWindow.h"

#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>

#include <QToolBar>
#include <QTreeWidget>
#include "kit/IconLibrary.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "ErrorTexts.h"
#include "accounts/SettingsDialogs.h"
#include "app/HelpContents.h"
#include "app/Startup.h"
#include "backup/BackupDialogs.h"
#include "backup/BackupSettings.h"
#include "backup/BackupStore.h"
#include "locations/CredentialDialog.h"
#include "locations/NetworkName.h"
#include "locations/RelocationDialog.h"
#include "locations/RootFolderDialog.h"
#include "platform/Installation.h"
#include "platform/Process.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "vault/VaultLoginDialog.h"
#include "vault/VaultLoginEditorsDialogs.h"
#include "vault/VaultSettingsDialog.h"

namespace gui::app {

namespace {

// The full path with backslashes between its parts. Vault rows leave it unset, and the code tells
// a vault from a folder by that empty value.
constexpr int kPathRole = Qt::UserRole;
constexpr int kExpandableRole = Qt::UserRole + 1;
// Set once an item's children have been read, so that expanding it again does not add them twice.
constexpr int kFilledRole = Qt::UserRole + 2;
// 1 for a standard vault and 0 for the other kind; vaultSettings hands the number on as the vault
// type.
constexpr int kVaultTypeRole = Qt::UserRole + 3;

// The item has no owner yet; the caller adds it to the tree or to a parent item, which then
// deletes it.
QTreeWidgetItem* makeItem(const TreeNode& node, const QIcon& icon) {
  auto* item = new QTreeWidgetItem(QStringList{QString::fromStdString(node.text)});
  item->setData(0, kPathRole, QString::fromStdString(node.folderPath));
  item->setData(0, kExpandableRole, node.expandable);
  item->setIcon(0, icon);
  // The arrow has to show before any child exists, because children are read only on expansion.
  item->setChildIndicatorPolicy(node.expandable ? QTreeWidgetItem::ShowIndicator : QTreeWidgetItem::DontShowIndicator);
  return item;
}

}  // namespace

// Builds the actions first, since menus, toolbar and context menus share them: enabling or
// disabling one action changes it everywhere. The first reload comes last, because the signals it
// sets off reach the list and every action that updateCommands touches.
MainWindow::MainWindow(VaultTree& tree, ServiceControl& service, PrivilegedWrites& writes, Prompter& prompter,
                       QWidget* parent)
    : QMainWindow(parent), model_(tree), service_(service), writes_(writes), prompter_(prompter) {
  setWindowTitle(QStringLiteral("CorvaneGUI"));
  resize(700, 500);

  start_ = new QAction(icons::icon(QStringLiteral("PNG_SVCSTART")), QStringLiteral("&Start Server"), this);
  stop_ = new QAction(icons::icon(QStringLiteral("PNG_SVCSTOP")), QStringLiteral("S&top Server"), this);
  restart_ = new QAction(icons::icon(QStringLiteral("PNG_SVCRESTART")), QStringLiteral("&Restart Server"), this);
  deleteFolder_ = new QAction(icons::icon(QStringLiteral("PNG_DELETE_FOLDER")), QStringLiteral("&Delete Folder"), this);
  start_->setStatusTip(QStringLiteral("Start the Velloran Corvane"));
  stop_->setStatusTip(QStringLiteral("Stop the Velloran Corvane"));
  restart_->setStatusTip(QStringLiteral("Restart the Velloran Corvane"));
  deleteFolder_->setStatusTip(QStringLiteral("Delete a Kestrom or a Kestrom folder"));
  start_->setToolTip(QStringLiteral("Start Server"));
  stop_->setToolTip(QStringLiteral("Stop Server"));
  restart_->setToolTip(QStringLiteral("Restart Server"));
  deleteFolder_->setToolTip(QStringLiteral("Delete"));
  // Captured by value in the three service commands, so each keeps its own copy after the
  // constructor has returned.
  const QString title = windowTitle();
  // The state of the service can differ after the call, so the three service actions are set again
  // at once; stop and restart do the same.
  connect(start_, &QAction::triggered, this, [this, title] {
    service_.start(true, title);
    updateCommands();
  });
  connect(stop_, &QAction::triggered, this, [this, title] {
    service_.stop(true, title);
    updateCommands();
  });
  connect(restart_, &QAction::triggered, this, [this, title] {
    service_.restart(true, title);
    updateCommands();
  });
  connect(deleteFolder_, &QAction::triggered, this, [this] { deleteFolder(); });

  newRootFolder_ =
      new QAction(icons::icon(QStringLiteral("PNG_NEW_ROOT_FOLDER")), QStringLiteral("&New Root Folder..."), this);
  newRootFolder_->setStatusTip(QStringLiteral("Create a new vault folder"));
  newRootFolder_->setToolTip(QStringLiteral("New root folder"));
  // Goes through the function member at the moment of the click, so a function assigned later
  // takes effect and an empty one makes the command do nothing.
  connect(newRootFolder_, &QAction::triggered, this, [this] {
    if (runNewRootFolder) runNewRootFolder();
  });
  runNewRootFolder = [this] { newRootFolder(); };
  settings_ = new QAction(icons::icon(QStringLiteral("PNG_SETTINGS")), QStringLiteral("S&ettings..."), this);
  settings_->setStatusTip(
      QStringLiteral("Change the server's default log-in, the rights to create and attach "
                     "vaults, and the notification interval"));
  settings_->setToolTip(QStringLiteral("View settings"));
  connect(settings_, &QAction::triggered, this, [this] { accounts::gvShowSettingsSheet(this, prompter_, service_); });
  refresh_ = new QAction(icons::icon(QStringLiteral("PNG_REFRESH")), QStringLiteral("&Refresh"), this);
  refresh_->setShortcut(QKeySequence::Refresh);
  refresh_->setStatusTip(QStringLiteral("Read the folders and vaults again"));
  connect(refresh_, &QAction::triggered, this, [this] { refresh(); });
  relocate_ = new QAction(QStringLiteral("Re&locate..."), this);
  relocate_->setStatusTip(QStringLiteral("Move the archives of the vault chosen in the list"));
  connect(relocate_, &QAction::triggered, this, [this] { relocateVault(); });
  vaultSettings_ =
      new QAction(icons::icon(QStringLiteral("PNG_PROPERTIES")), QStringLiteral("&Vault Settings..."), this);
  vaultSettings_->setStatusTip(QStringLiteral("Change the settings of the vault chosen in the list"));
  connect(vaultSettings_, &QAction::triggered, this, [this] { vaultSettings(); });

  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* exit = file->addAction(QStringLiteral("E&xit"), this, [this] { close(); });
  exit->setStatusTip(QStringLiteral("Quit the application"));
  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
  tools->addActions({start_, stop_, restart_});
  tools->addSeparator();
  tools->addActions({newRootFolder_, deleteFolder_});
  tools->addSeparator();
  tools->addAction(settings_);
  // The settings backup, through the administrators' tool cvbackup with the service's
  // rights (the privileged rule of PrivilegedHelper): the installed one (/usr/bin, which
  // the polkit policy names) for the installed program, else the one beside it.
  tools
      ->addAction(QStringLiteral("&Backup Settings..."), this,
                  [this] {
                    // The store's function refers to this local object. That holds because exec
                    // returns only when the dialog is closed, while `tool` is still alive.
                    const PrivilegedHelper tool(plat::toolPath("cvbackup"), plat::stateRoot());
                    backup::CvbackupStore store(
                        [&tool](const std::vector<std::string>& verb) { return tool.commandFor(verb); });
                    backup::BackupSettings presenter(store, prompter_, QDate::currentDate());
                    presenter.open(backup::vaultsOfThisComputer(), backup::defaultBackupLocation());
                    backup::BackupSettingsDialog(presenter, prompter_, this).exec();
                  })
      ->setStatusTip(QStringLiteral("Set up the backup of the server's settings"));
  // The service may have changed state since the last update, so the commands are set again just
  // before the menu is seen.
  connect(tools, &QMenu::aboutToShow, this, [this] { updateCommands(); });
  tools->addSeparator();
  tools->addActions({vaultSettings_, relocate_});
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(QStringLiteral("&About CorvaneGUI..."), this, [this] { about(); })
      ->setStatusTip(QStringLiteral("Display program information, version number and copyright"));
  help->addSeparator();
  webHelp_ = help->addAction(QStringLiteral("Use Corvane &Web Help"));
  webHelp_->setCheckable(true);
  webHelp_->setStatusTip(webHelpAddress().isEmpty()
                             ? QStringLiteral("This build names no web-help address: Contents shows the manual here")
                             : QStringLiteral("Show the help in the web browser instead of the program's manual"));
  webHelp_->setEnabled(!webHelpAddress().isEmpty());
  // The mark is read from the stored setting each time the menu opens, so it also follows a change
  // made outside this window.
  connect(help, &QMenu::aboutToShow, this, [this] { webHelp_->setChecked(useWebHelp()); });
  // Connected to triggered and not to toggled: setChecked above does not emit triggered, so
  // opening the menu does not write the setting back.
  connect(webHelp_, &QAction::triggered, this, [](bool on) { setUseWebHelp(on); });
  help->addSeparator();
  contents_ = help->addAction(QStringLiteral("&Contents"), this, [this] { helpContents(); });
  contents_->setShortcut(QKeySequence::HelpContents);
  contents_->setStatusTip(QStringLiteral("Show the manual of the configuration program"));
  // helpContents calls both of these through function members; what is assigned here is the
  // default behaviour.
  openUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
  showManual = [this](const QString& title, const QString& html) { showManualWindow(title, html); };

  QToolBar* toolbar = addToolBar(QStringLiteral("Toolbar"));
  toolbar->setObjectName(QStringLiteral("toolbar"));
  toolbar->addActions({start_, stop_, restart_});
  toolbar->addSeparator();
  toolbar->addActions({newRootFolder_, deleteFolder_});
  toolbar->addSeparator();
  toolbar->addAction(settings_);
  // Qt's own action for the toolbar keeps its check mark in step when the toolbar is hidden or
  // shown by other means.
  QAction* toggleToolbar = toolbar->toggleViewAction();
  toggleToolbar->setText(QStringLiteral("&Toolbar"));
  view->addAction(toggleToolbar);
  QAction* toggleStatus = view->addAction(QStringLiteral("&Status Bar"));
  toggleStatus->setCheckable(true);
  toggleStatus->setChecked(true);
  connect(toggleStatus, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
  view->addSeparator();
  view->addAction(refresh_);
  // "Ready" whenever no command's prompt is shown.
  statusBar()->showMessage(QStringLiteral("Ready"));
  // The text becomes empty when a status tip is taken away. Showing "Ready" emits the signal
  // again, but with text in it, so the handler does not loop.
  connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
    if (text.isEmpty()) statusBar()->showMessage(QStringLiteral("Ready"));
  });

  auto* splitter = new QSplitter(this);
  tree_ = new QTreeWidget(splitter);
  tree_->setHeaderHidden(true);
  list_ = new QTreeWidget(splitter);
  list_->setRootIsDecorated(false);
  list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Database Server"), QStringLiteral("Database Name"),
                          QStringLiteral("Description")});
  list_->setColumnWidth(0, 150);
  list_->setColumnWidth(1, 110);
  list_->setColumnWidth(2, 110);
  splitter->addWidget(tree_);
  splitter->addWidget(list_);
  // The list takes the extra width when the window grows. The starting sizes below add up to the
  // window's 700 pixels.
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({180, 520});
  setCentralWidget(splitter);

  // Several rows can be chosen at once, which is how Delete Folder comes to work on more than one
  // folder.
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // With this policy the widget's own actions form its context menu, so no handler builds one.
  tree_->setContextMenuPolicy(Qt::ActionsContextMenu);
  tree_->addActions({newRootFolder_, deleteFolder_, refresh_});
  list_->setContextMenuPolicy(Qt::ActionsContextMenu);
  // The vault list's context menu: Relocate, and Properties (the chosen vault's settings).
  properties_ = new QAction(QStringLiteral("Pr&operties"), this);
  connect(properties_, &QAction::triggered, this, [this] { vaultSettings(); });
  list_->addActions({relocate_, properties_});
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { fillChildren(item); });
  // The tree takes over the choice before the list is refilled, so updateCommands judges the new
  // tree item and not rows that are gone.
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] {
    listChosen_ = false;
    fillList();
    updateCommands();
  });
  // Pressing the item that is already current emits no currentItemChanged. Without this handler
  // the choice would stay with the list after such a click.
  connect(tree_, &QTreeWidget::itemPressed, this, [this] {
    listChosen_ = false;
    updateCommands();
  });
  // Clearing the selection hands the choice back to the tree's current item.
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    listChosen_ = !list_->selectedItems().isEmpty();
    updateCommands();
  });
  // Activating a folder row moves the tree to that folder, and the tree's signal then refills the
  // list.
  connect(list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* row) {
    if (row->data(0, kPathRole).toString().isEmpty()) return;  // a vault
    selectFolder(row->data(0, kPathRole).toString());
  });
  reload();
}

// Throws all items away with their filled marks, so every folder is read from the model again when
// it is next expanded. The caller's place in the tree is lost; refresh and deleteFolder save the
// path before and look for it afterwards.
void MainWindow::reload() {
  tree_->clear();
  const QIcon computer = icons::icon(QStringLiteral("PNG_PICTRELCOMPUTER"));
  for (const TreeNode& node : model_.computers()) tree_->addTopLevelItem(makeItem(node, computer));
  if (QTreeWidgetItem* local = tree_->topLevelItem(0)) {
    // Expanding emits itemExpanded, which runs fillChildren, so the child count on the next line
    // is already the real one. The first root folder becomes current, or the computer itself when
    // it has none.
    local->setExpanded(true);
    tree_->setCurrentItem(local->childCount() ? local->child(0) : local);
  }
  // Also covers a model without computers, where no item is made current above.
  updateCommands();
}

void MainWindow::fillChildren(QTreeWidgetItem* item) {
  if (item->data(0, kFilledRole).toBool()) return;
  // Marked before the model is asked, and also when it returns nothing, so an empty folder is not
  // read again until the next reload.
  item->setData(0, kFilledRole, true);
  const QIcon folder = icons::icon(QStringLiteral("PNG_WINDOWS_FOLDER"));
  for (const TreeNode& node : model_.children(item->data(0, kPathRole).toString().toStdString()))
    item->addChild(makeItem(node, folder));
  // The arrow was a promise made before the folder was read; it goes when there turns out to be
  // nothing below.
  if (item->childCount() == 0) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

// Gives the path of the tree's current item whatever is chosen in the list, and an empty string
// when there is none.
QString MainWindow::selectedFolder() const {
  QTreeWidgetItem* item = tree_->currentItem();
  return item ? item->data(0, kPathRole).toString() : QString();
}

// Deletes the old rows, so row pointers taken before a call must not be used after it. The
// selection goes with them.
void MainWindow::fillList() {
  list_->clear();
  const QString path = selectedFolder();
  if (path.isEmpty()) return;
  for (const ContentRow& row : model_.contents(path.toStdString())) {
    auto* item = new QTreeWidgetItem(QStringList{QString::fromStdString(row.name), QString::fromStdString(row.server),
                                                 QString::fromStdString(row.databaseName),
                                                 QString::fromStdString(row.description)});
    if (row.kind == ContentRow::Kind::Folder) {
      item->setIcon(0, icons::icon(QStringLiteral("PNG_WINDOWS_FOLDER")));
      // Built the same way as the tree's paths, so that selectFolder can find the folder:
      // "<local>\A" and a row "B" give "<local>\A\B".
      item->setData(0, kPathRole, path + "\\" + QString::fromStdString(row.name));
    } else {
      item->setIcon(0, icons::icon(row.kind == ContentRow::Kind::StandardVault ? QStringLiteral("PNG_STD_VAULT")
                                                                               : QStringLiteral("PNG_PRO_VAULT")));
      item->setData(0, kVaultTypeRole, row.kind == ContentRow::Kind::StandardVault ? 1 : 0);
    }
    list_->addTopLevelItem(item);
  }
}

// Walks down one part at a time. For "<local>\A\B" it looks for "<local>", then "<local>\A", then
// the full path, each among the children of the item found before. At the first missing part it
// returns false and leaves the current item as it was, though levels already passed stay expanded.
bool MainWindow::selectFolder(const QString& folderPath) {
  const QStringList parts = folderPath.split('\\');
  QTreeWidgetItem* at = nullptr;
  QString path;
  for (const QString& part : parts) {
    path = path.isEmpty() ? part : path + "\\" + part;
    if (at) at->setExpanded(true);  // fills its children
    QTreeWidgetItem* next = nullptr;
    const int count = at ? at->childCount() : tree_->topLevelItemCount();
    for (int i = 0; i < count && !next; ++i) {
      QTreeWidgetItem* candidate = at ? at->child(i) : tree_->topLevelItem(i);
      // Whole paths are compared without regard to case, so a path spelled differently still finds
      // its folder.
      if (candidate->data(0, kPathRole).toString().compare(path, Qt::CaseInsensitive) == 0) next = candidate;
    }
    if (!next) return false;
    at = next;
  }
  // Making the item current also refills the list, through the signal connected in the
  // constructor.
  tree_->setCurrentItem(at);
  return true;
}

// The one place that decides which commands are enabled. It has to run after every change of the
// service or of the choice.
void MainWindow::updateCommands() {
  const ServiceCommandStates states = serviceCommandStates(service_.state());
  start_->setEnabled(states.start);
  stop_->setEnabled(states.stop);
  restart_->setEnabled(states.restart);
  bool vault = false;
  const std::vector<QString> entries = chosenEntries(&vault);
  // One vault among the chosen rows is enough to disable Delete Folder, even when folders are
  // chosen with it.
  deleteFolder_->setEnabled(!entries.empty() && !vault);
  QTreeWidgetItem* row = list_->currentItem();
  // The settings and Relocate act on the current row alone. In an extended selection the current
  // row can be unselected, for instance after a Ctrl click, so both conditions are needed.
  const bool vaultChosen = row && row->isSelected() && row->data(0, kPathRole).toString().isEmpty();
  relocate_->setEnabled(vaultChosen);
  vaultSettings_->setEnabled(vaultChosen);
  properties_->setEnabled(vaultChosen);
}

// Returns the paths Delete Folder would act on and reports through `vault`, which may be null,
// whether a vault is chosen as well. Vaults are left out of the result, so a caller has to look at
// the flag too and not only at the paths.
std::vector<QString> MainWindow::chosenEntries(bool* vault) const {
  std::vector<QString> entries;
  if (vault) *vault = false;
  if (listChosen_) {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = list_->topLevelItem(i);
      if (!row->isSelected()) continue;
      const QString path = row->data(0, kPathRole).toString();
      if (path.isEmpty()) {
        if (vault) *vault = true;
        continue;
      }
      // A computer's rows are its root folders; a computer itself is never a row.
      entries.push_back(path);
    }
    return entries;
  }
  QTreeWidgetItem* item = tree_->currentItem();
  // An item without a parent is a computer, which cannot be deleted, so it yields an empty result.
  if (item && item->parent()) entries.push_back(selectedFolder());
  return entries;
}

void MainWindow::deleteFolder() {
  bool vault = false;
  const std::vector<QString> entries = chosenEntries(&vault);
  // Tests the choice again, as it may differ from what updateCommands last saw.
  if (entries.empty() || vault) return;
  // Nothing else would tell the removal, and an empty folder has no vault to stop it.
  QStringList names;
  // The first part, the computer, is left out of the question: "<local>\A\B" is shown as "A\B".
  for (const QString& path : entries) names << QStringLiteral("\"%1\"").arg(path.section('\\', 1));
  // For several folders the count goes in first and the names last, so a "%2" inside a folder's
  // name is not taken for a place to fill.
  const QString question =
      entries.size() == 1 ? QStringLiteral(
                                "Remove the folder %1 from the server's folders?\n\nThe folder and its files stay on "
                                "disk; only its registration is removed.")
                                .arg(names.front())
                          : QStringLiteral(
                                "Remove these %1 folders from the server's folders?\n%2\n\nThe folders and their files "
                                "stay on disk; only their registrations are removed.")
                                .arg(entries.size())
                                .arg(names.join('\n'));
  if (prompter_.ask(
          {Tone::Question, QStringLiteral("Delete Folder"), question, {Answer::Yes, Answer::No}, Answer::No}) !=
      Answer::Yes)
    return;
  // Taken before the reload, which deletes the item the path comes from.
  const QString keep = selectedFolder();
  // Stops at the first failure. Folders removed before it stay removed, and the reload below shows
  // what is left.
  for (const QString& path : entries) {
    const HRESULT hr = writes_.removeFolder(path.toStdString());
    if (hr == E_ZLC_VAULT_EXISTS) {
      prompter_.warn(QStringLiteral("This folder contains one or more vaults and cannot be removed."));
      break;
    }
    // Anything but S_OK counts as failure here, other success codes such as S_FALSE included.
    if (hr != S_OK) {
      prompter_.warn(QString::fromStdString(gzVaultErrorText(hr)));
      break;
    }
  }
  // The tree's folder when it still exists, else the nearest one above it.
  reload();
  // Cuts the last part off until a folder is found: "<local>\A\B", then "<local>\A", then
  // "<local>". After that the path is empty and the loop ends, leaving the item that reload chose.
  for (QString path = keep; !path.isEmpty(); path = path.section('\\', 0, -2))
    if (selectFolder(path)) break;
}

// Returns to the same folder or to the nearest one above it that still exists.
void MainWindow::refresh() {
  const QString keep = selectedFolder();
  reload();
  for (QString path = keep; !path.isEmpty(); path = path.section('\\', 0, -2))
    if (selectFolder(path)) break;
}

// Does its work at most once per window. True means that the welcome was shown, not that a folder
// was created, since the user can cancel the dialog that follows.
bool MainWindow::welcomeOnFirstStart() {
  if (welcomed_) return false;
  // Set before the message is shown, so a second call that comes in while the message is open
  // returns at once.
  welcomed_ = true;
  if (!model_.noRootFolder()) return false;
  prompter_.ask({Tone::Information,
                 {},
                 QStringLiteral("Welcome to the Velloran Corvane. You will now choose a default folder for Velloran "
                                "Kestroms. You can later add more folders by clicking the \"New Root Folder\" icon "
                                "in the toolbar."),
                 {Answer::Ok},
                 Answer::Ok});
  if (runNewRootFolder) runNewRootFolder();
  return true;
}

void MainWindow::helpContents() {
  const QString address = webHelpAddress();
  // Both an address and the setting are needed for the browser. Without an address the manual is
  // shown even when the setting is on.
  if (!address.isEmpty() && useWebHelp()) {
    if (openUrl) openUrl(address);
    return;
  }
  const ManualText manual = manualFromRoff(programManualRoff());
  if (showManual) showManual(manual.title, manual.html);
}

// The dialog lives on the stack and exec waits for it to close, so its child widgets are gone when
// the method returns.
void MainWindow::showManualWindow(const QString& title, const QString& html) {
  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("CorvaneGUI Help: ") + title);
  auto* layout = new QVBoxLayout(&dialog);
  auto* text = new QTextBrowser(&dialog);
  text->setObjectName(QStringLiteral("manual"));
  text->setHtml(html);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
  // A Close button reports itself as rejected; without this connection pressing it would not end
  // the dialog.
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.resize(640, 560);
  dialog.exec();
}

// The menu and the list's context menu both lead here, so the test for a chosen vault is made
// again before the row is used.
void MainWindow::vaultSettings() {
  QTreeWidgetItem* row = list_->currentItem();
  if (!row || !row->isSelected() || !row->data(0, kPathRole).toString().isEmpty()) return;  // no vault chosen
  std::string error;
  plat::ComPtr<IZLControl> control = VaultTree::createControl(error);
  vault::VaultSettingsContext context;
  context.vault = row->text(0).toStdString();
  context.vaultType = row->data(0, kVaultTypeRole).toInt();
  // A bare pointer: `control` keeps the object alive and is declared before the dialog, so it is
  // released after it. The same order lets the editors, the manager and `names` outlive the dialog
  // that works with them.
  context.control = control.get();
  context.notify = [this] { return service_.notifySettingsChanged(); };
  vault::VaultLoginEditorsDialogs editors(prompter_, this);
  vault::VaultLoginDialogRunnerQt login(this);
  vault::RemoteServerManager manager(
      [] { return std::make_unique<vault::ControlRemoteServer>(vault::ControlRemoteServer::localOptions()); },
      vault::kRightsCreate, &login, &prompter_);
  locations::NetworkName names(locations::gpoProcessMountTable(), locations::gpoSambaShareTable());
  // Lets the settings dialog start a relocation with the same setup that relocateVault uses.
  context.prepareRelocation = [this, &names](locations::RelocationPresenter& presenter) {
    prepareRelocation(presenter, names);
  };
  vault::VaultSettingsDialog dialog(context, prompter_, editors, this);
  // When prepare fails, the dialog is not shown.
  if (dialog.prepare(manager)) dialog.exec();
  // Read again in either case, as the settings may have changed what the row shows.
  fillList();
}

// The new folder goes to the computer of the current tree item: "<local>\A\B" gives "<local>",
// which is also the value used when nothing is selected.
void MainWindow::newRootFolder() {
  const QString selected = selectedFolder();
  locations::RootFolderPresenter presenter(prompter_,
                                           selected.isEmpty() ? "<local>" : selected.section('\\', 0, 0).toStdString());
  presenter.mvSetCredentialAsker(
      [this](locations::CredentialForm& form) { return locations::gbAskCredential(form, prompter_, this); });
  locations::RootFolderDialog dialog(presenter, this);
  // A cancelled dialog leaves tree and list untouched, without a reload.
  if (dialog.exec() != QDialog::Accepted) return;
  reload();
  // The new folder is only in the tree after the reload, so it is selected last.
  selectFolder(QString::fromStdString(presenter.mzComputer() + "\\" + presenter.name));
}

// The setup shared by both ways to a relocation. The presenter is given the addresses of the
// service and of `names`, so the caller has to keep `names` alive while the presenter works.
void MainWindow::prepareRelocation(locations::RelocationPresenter& presenter, locations::NetworkName& names) {
  presenter.mvSetServiceControl(&service_);
  presenter.mvSetNetworkName(&names);
  presenter.mvSetShareLoginAsker([this](const std::string& path, std::string& user, std::string& password) {
    locations::CredentialForm form(locations::CredentialForm::Mode::CollectOnly, path);
    // When the user cancels, false is returned and `user` and `password` keep their values; they
    // are filled only after the form was accepted.
    if (!locations::gbAskCredential(form, prompter_, this)) return false;
    user = form.username;
    password = form.password;
    return true;
  });
}

// Makes the same test of the row as vaultSettings and copies the vault's name out of it, so
// nothing depends on the row while the dialog runs.
void MainWindow::relocateVault() {
  QTreeWidgetItem* row = list_->currentItem();
  if (!row || !row->isSelected() || !row->data(0, kPathRole).toString().isEmpty()) return;  // no vault chosen
  std::string error;
  locations::RelocationPresenter presenter(row->text(0).toStdString(), prompter_, VaultTree::createControl(error));
  locations::NetworkName names(locations::gpoProcessMountTable(), locations::gpoSambaShareTable());
  prepareRelocation(presenter, names);
  // When opening fails, the method ends without a dialog and without refilling the list.
  if (!presenter.mbOpen()) return;
  locations::RelocationDialog dialog(presenter, this);
  dialog.exec();
  // Also runs after a cancelled dialog; it costs one more reading and keeps the list true to the
  // model.
  fillList();
}

void MainWindow::about() {
  prompter_.ask({Tone::Information,
                 QStringLiteral("About CorvaneGUI"),
                 QStringLiteral("Velloran Corvane Version %1\n\nThe configuration program of the Corvane file store.")
                     .arg(QString::fromStdString(versionText())),
                 {Answer::Ok},
                 Answer::Ok});
}

// Runs each time the window is shown, so the commands also catch up with changes made while it was
// hidden. The zero timer waits until control is back in the event loop; if two showings queue it
// twice, welcomed_ makes the second call return at once.
void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  updateCommands();
  if (onShown) onShown();
  // After the window shows, so the welcome and the dialog have it as their parent.
  if (!welcomed_) QTimer::singleShot(0, this, [this] { welcomeOnFirstStart(); });
}

// The service can be started or stopped from outside while another window is in front, so the
// commands are set again on return. The event still goes to the base class, which does the normal
// handling.
bool MainWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) updateCommands();
  return QMainWindow::event(event);
}

}  // namespace gui::app
