#include "app/MainWindow.h"

#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>

#include "kit/IconLibrary.h"
#include <QToolBar>
#include <QTreeWidget>

#include "app/Startup.h"
#include "settings/VaultLoginDialog.h"
#include "settings/VaultLoginEditorsDialogs.h"
#include "settings/VaultSettingsDialog.h"
#include "settings/CredentialDialog.h"
#include "settings/NetworkName.h"
#include "settings/RelocationDialog.h"
#include "settings/RootFolderDialog.h"
#include "platform/ResultCodes.h"
#include "ErrorTexts.h"
#include "settings/SettingsDialogs.h"
#include "platform/Process.h"
#include "platform/StateRoot.h"
#include "settings/BackupDialogs.h"
#include "settings/BackupSettings.h"
#include "settings/BackupStore.h"

namespace gui::app {

namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kExpandableRole = Qt::UserRole + 1;
constexpr int kFilledRole = Qt::UserRole + 2;
constexpr int kVaultTypeRole = Qt::UserRole + 3;

QTreeWidgetItem* makeItem(const TreeNode& node, const QIcon& icon) {
    auto* item = new QTreeWidgetItem(QStringList{QString::fromStdString(node.text)});
    item->setData(0, kPathRole, QString::fromStdString(node.folderPath));
    item->setData(0, kExpandableRole, node.expandable);
    item->setIcon(0, icon);
    item->setChildIndicatorPolicy(node.expandable ? QTreeWidgetItem::ShowIndicator
                                                  : QTreeWidgetItem::DontShowIndicator);
    return item;
}

}  // namespace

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
    const QString title = windowTitle();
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

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    QAction* exit = file->addAction(QStringLiteral("E&xit"), this, [this] { close(); });
    exit->setStatusTip(QStringLiteral("Quit the application"));
    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
    tools->addActions({start_, stop_, restart_});
    tools->addSeparator();
    tools->addAction(deleteFolder_);
    tools->addSeparator();
    tools->addAction(QStringLiteral("&Settings..."), this, [this] { settings::gvShowSettingsSheet(this, prompter_, service_); })
        ->setStatusTip(QStringLiteral("Change the server's default log-in, the rights to create and attach vaults, and "
                                      "the notification interval"));
    // The settings backup, through the administrators' tool cvbackup with the service's
    // rights (the privileged rule of PrivilegedHelper).
    tools->addSeparator();
    tools->addAction(QStringLiteral("&Backup Settings..."), this, [this] {
        const PrivilegedHelper tool(plat::executableDirectory() + "/cvbackup", plat::stateRoot());
        settings::CvbackupStore store([&tool](const std::vector<std::string>& verb) { return tool.commandFor(verb); });
        settings::BackupSettings presenter(store, prompter_, QDate::currentDate());
        presenter.open(settings::vaultsOfThisComputer(), settings::defaultBackupLocation());
        settings::BackupSettingsDialog(presenter, prompter_, this).exec();
    })->setStatusTip(QStringLiteral("Set up the backup of the server's settings"));
    connect(tools, &QMenu::aboutToShow, this, [this] { updateCommands(); });
    tools->addSeparator();
    QAction* vaultSettingsAction = tools->addAction(QStringLiteral("&Vault Settings..."), this, [this] { vaultSettings(); });
    vaultSettingsAction->setStatusTip(QStringLiteral("Change the settings of the vault chosen in the list"));
    connect(tools, &QMenu::aboutToShow, this, [this, vaultSettingsAction] {
        QTreeWidgetItem* row = list_->currentItem();
        vaultSettingsAction->setEnabled(row && row->data(0, kPathRole).toString().isEmpty());
    });
    newRootFolder_ = tools->addAction(QStringLiteral("&New Root Folder..."), this, [this] { newRootFolder(); });
    relocate_ = tools->addAction(QStringLiteral("Re&locate..."), this, [this] { relocateVault(); });
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(QStringLiteral("&About CorvaneGUI..."), this, [this] { about(); })
        ->setStatusTip(QStringLiteral("Display program information, version number and copyright"));

    QToolBar* toolbar = addToolBar(QStringLiteral("Toolbar"));
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->addActions({start_, stop_, restart_});
    toolbar->addSeparator();
    toolbar->addAction(deleteFolder_);
    QAction* toggleToolbar = toolbar->toggleViewAction();
    toggleToolbar->setText(QStringLiteral("&Toolbar"));
    view->addAction(toggleToolbar);
    QAction* toggleStatus = view->addAction(QStringLiteral("&Status Bar"));
    toggleStatus->setCheckable(true);
    toggleStatus->setChecked(true);
    connect(toggleStatus, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    // "Ready" whenever no command's prompt is shown.
    statusBar()->showMessage(QStringLiteral("Ready"));
    connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
        if (text.isEmpty()) statusBar()->showMessage(QStringLiteral("Ready"));
    });

    auto* splitter = new QSplitter(this);
    tree_ = new QTreeWidget(splitter);
    tree_->setHeaderHidden(true);
    list_ = new QTreeWidget(splitter);
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Database Server"),
                            QStringLiteral("Database Name"), QStringLiteral("Description")});
    list_->setColumnWidth(0, 150);
    list_->setColumnWidth(1, 110);
    list_->setColumnWidth(2, 110);
    splitter->addWidget(tree_);
    splitter->addWidget(list_);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({180, 520});
    setCentralWidget(splitter);

    tree_->setContextMenuPolicy(Qt::ActionsContextMenu);
    tree_->addAction(newRootFolder_);
    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    list_->addAction(relocate_);
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { fillChildren(item); });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] {
        fillList();
        updateCommands();
    });
    connect(list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* row) {
        if (row->data(0, kPathRole).toString().isEmpty()) return;  // a vault
        selectFolder(row->data(0, kPathRole).toString());
    });
    // The vault list's context menu: Properties opens the chosen vault's settings.
    auto* properties = new QAction(QStringLiteral("&Properties"), this);
    connect(properties, &QAction::triggered, this, [this] { vaultSettings(); });
    list_->addAction(properties);
    reload();
}

void MainWindow::reload() {
    tree_->clear();
    const QIcon computer = icons::icon(QStringLiteral("PNG_PICTRELCOMPUTER"));
    for (const TreeNode& node : model_.computers()) tree_->addTopLevelItem(makeItem(node, computer));
    if (QTreeWidgetItem* local = tree_->topLevelItem(0)) {
        local->setExpanded(true);
        tree_->setCurrentItem(local->childCount() ? local->child(0) : local);
    }
    updateCommands();
}

void MainWindow::fillChildren(QTreeWidgetItem* item) {
    if (item->data(0, kFilledRole).toBool()) return;
    item->setData(0, kFilledRole, true);
    const QIcon folder = icons::icon(QStringLiteral("PNG_WINDOWS_FOLDER"));
    for (const TreeNode& node : model_.children(item->data(0, kPathRole).toString().toStdString()))
        item->addChild(makeItem(node, folder));
    if (item->childCount() == 0) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

QString MainWindow::selectedFolder() const {
    QTreeWidgetItem* item = tree_->currentItem();
    return item ? item->data(0, kPathRole).toString() : QString();
}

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
            item->setData(0, kPathRole, path + "\\" + QString::fromStdString(row.name));
        } else {
            item->setIcon(0, icons::icon(row.kind == ContentRow::Kind::StandardVault ? QStringLiteral("PNG_STD_VAULT")
                                                                                       : QStringLiteral("PNG_PRO_VAULT")));
            item->setData(0, kVaultTypeRole, row.kind == ContentRow::Kind::StandardVault ? 1 : 0);
        }
        list_->addTopLevelItem(item);
    }
}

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
            if (candidate->data(0, kPathRole).toString().compare(path, Qt::CaseInsensitive) == 0) next = candidate;
        }
        if (!next) return false;
        at = next;
    }
    tree_->setCurrentItem(at);
    return true;
}

void MainWindow::updateCommands() {
    const ServiceCommandStates states = serviceCommandStates(service_.state());
    start_->setEnabled(states.start);
    stop_->setEnabled(states.stop);
    restart_->setEnabled(states.restart);
    QTreeWidgetItem* item = tree_->currentItem();
    deleteFolder_->setEnabled(item && item->parent() != nullptr);
}

void MainWindow::deleteFolder() {
    const QString path = selectedFolder();
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item || !item->parent()) return;
    const HRESULT hr = writes_.removeFolder(path.toStdString());
    if (hr == E_ZLC_VAULT_EXISTS) {
        prompter_.warn(QStringLiteral("This folder contains one or more vaults and cannot be removed."));
    } else if (hr != S_OK) {
        prompter_.warn(QString::fromStdString(gzVaultErrorText(hr)));
    }
    if (hr == S_OK) {
        const QString parent = item->parent()->data(0, kPathRole).toString();
        reload();
        selectFolder(parent);
    }
}

void MainWindow::vaultSettings() {
    QTreeWidgetItem* row = list_->currentItem();
    if (!row || !row->data(0, kPathRole).toString().isEmpty()) return;  // no vault chosen
    std::string error;
    plat::ComPtr<IZLControl> control = VaultTree::createControl(error);
    settings::VaultSettingsContext context;
    context.vault = row->text(0).toStdString();
    context.vaultType = row->data(0, kVaultTypeRole).toInt();
    context.control = control.get();
    context.notify = [this] { return service_.notifySettingsChanged(); };
    settings::VaultLoginEditorsDialogs editors(prompter_, this);
    settings::VaultLoginDialogRunnerQt login(this);
    settings::RemoteServerManager manager(
        [] { return std::make_unique<settings::ControlRemoteServer>(settings::ControlRemoteServer::localOptions()); },
        settings::kRightsCreate, &login, &prompter_);
    settings::NetworkName names(settings::gpoProcessMountTable(), settings::gpoSambaShareTable());
    context.prepareRelocation = [this, &names](settings::RelocationPresenter& presenter) {
        prepareRelocation(presenter, names);
    };
    settings::VaultSettingsDialog dialog(context, prompter_, editors, this);
    if (dialog.prepare(manager)) dialog.exec();
    fillList();
}

void MainWindow::newRootFolder() {
    const QString selected = selectedFolder();
    settings::RootFolderPresenter presenter(prompter_, selected.isEmpty() ? "<local>" : selected.section('\\', 0, 0).toStdString());
    presenter.mvSetCredentialAsker(
        [this](settings::CredentialForm& form) { return settings::gbAskCredential(form, prompter_, this); });
    settings::RootFolderDialog dialog(presenter, this);
    if (dialog.exec() != QDialog::Accepted) return;
    reload();
    selectFolder(QString::fromStdString(presenter.mzComputer() + "\\" + presenter.name));
}

void MainWindow::prepareRelocation(settings::RelocationPresenter& presenter, settings::NetworkName& names) {
    presenter.mvSetServiceControl(&service_);
    presenter.mvSetNetworkName(&names);
    presenter.mvSetShareLoginAsker([this](const std::string& path, std::string& user, std::string& password) {
        settings::CredentialForm form(settings::CredentialForm::Mode::CollectOnly, path);
        if (!settings::gbAskCredential(form, prompter_, this)) return false;
        user = form.username;
        password = form.password;
        return true;
    });
}

void MainWindow::relocateVault() {
    QTreeWidgetItem* row = list_->currentItem();
    if (!row || !row->data(0, kPathRole).toString().isEmpty()) return;  // a vault is selected
    std::string error;
    settings::RelocationPresenter presenter(row->text(0).toStdString(), prompter_, VaultTree::createControl(error));
    settings::NetworkName names(settings::gpoProcessMountTable(), settings::gpoSambaShareTable());
    prepareRelocation(presenter, names);
    if (!presenter.mbOpen()) return;
    settings::RelocationDialog dialog(presenter, this);
    dialog.exec();
    fillList();
}

void MainWindow::about() {
    prompter_.ask({Tone::Information, QStringLiteral("About CorvaneGUI"),
                   QStringLiteral("Velloran Corvane Version %1\n\nThe configuration program of the Corvane file store.")
                       .arg(QString::fromStdString(versionText())),
                   {Answer::Ok},
                   Answer::Ok});
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    updateCommands();
    if (onShown) onShown();
}

bool MainWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) updateCommands();
    return QMainWindow::event(event);
}

}  // namespace gui::app
