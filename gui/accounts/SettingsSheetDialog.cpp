// The server-wide settings sheet's dialog: it shows and forwards; the rules are in SettingsSheet,
// LoginSettings and AccessRights.
#include "accounts/SettingsSheetDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "RegistryKeys.h"
#include "accounts/LdapSettings.h"
#include "accounts/LoginSettings.h"
#include "accounts/SettingsDialogs.h"
#include "settings/AccountLists.h"
#include "settings/AccountSelectionDialog.h"
#include "settings/DialogParts.h"

namespace gui::accounts {

// Assembles the three tabs over their pages and joins them to one sheet that does the saving. The
// pages are loaded first, because the tab builders copy their values into the widgets. After that
// a click or keystroke goes to its page, whose modified mark reaches the sheet and, through
// onApplyEnabled, the Apply button. Apply and OK go to the sheet, and OK closes the dialog only
// when the sheet answers true. The account, directory, password and SQL dialogs opened from the
// Login tab run modally over this one.
SettingsSheetDialog::SettingsSheetDialog(Prompter& prompter, std::function<void()> notify, QWidget* parent)
    : QDialog(parent),
      prompter_(prompter),
      sheet_(std::move(notify)),
      rights_(common::grAccountLookup(), prompter),
      notifications_(prompter) {
  setWindowTitle(QStringLiteral("Settings"));
  setObjectName(QStringLiteral("SettingsDlg"));
  // The page gets the dialogs as functions, so it can open an editor by itself when a newly chosen
  // kind of log-in still lacks its settings.
  login_ = std::make_unique<LoginSettingsPage>(
      prompter,
      LoginSettingsPage::Editors{[this] { gbShowSystemAccountsDialog(this, common::gzWinUsersKey(), prompter_); },
                                 [this] { gbShowLdapSettingsDialog(this, gzLdapUsersKey(), prompter_); }});
  login_->mvLoad();
  rights_.mvLoad();
  notifications_.mvLoad();
  // The order here is the order in which the pages are saved; it matches the order of the tabs
  // below.
  sheet_.mvAddPage(*login_);
  sheet_.mvAddPage(rights_);
  sheet_.mvAddPage(notifications_);

  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->addTab(makeLoginPage(), QStringLiteral("Login"));
  tabs_->addTab(makeSecurityPage(), QStringLiteral("Security"));
  tabs_->addTab(makeNotificationsPage(), QStringLiteral("Notifications"));
  layout->addWidget(tabs_, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  apply_ = buttons->button(QDialogButtonBox::Apply);
  // The sheet reports changes of the state only, so the button has to start out disabled like the
  // sheet itself.
  apply_->setEnabled(false);
  layout->addWidget(buttons);
  sheet_.onApplyEnabled = [this](bool on) { apply_->setEnabled(on); };
  // The answer is not needed: a page that failed stays modified, which keeps the button enabled
  // for another try.
  connect(apply_, &QPushButton::clicked, this, [this] { sheet_.mbApply(); });
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (sheet_.mbOk()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(480, 460);
}

// The callback uses the Apply button, so it is removed before the members and the child widgets
// are destroyed.
SettingsSheetDialog::~SettingsSheetDialog() { sheet_.onApplyEnabled = nullptr; }

QWidget* SettingsSheetDialog::makeLoginPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* typeBox = new QGroupBox(QStringLiteral("Default login type"), page);
  auto* typeLayout = new QVBoxLayout(typeBox);
  own_ = new QRadioButton(QStringLiteral("&Velloran login"), typeBox);
  system_ = new QRadioButton(QStringLiteral("&System account login"), typeBox);
  directory_ = new QRadioButton(QStringLiteral("&LDAP login"), typeBox);
  auto* group = new QButtonGroup(page);
  // The ids are the values of LoginType (0 own users, 1 system accounts, 2 directory), since the
  // click handler casts the id straight to the enum.
  group->addButton(own_, 0);
  group->addButton(system_, 1);
  group->addButton(directory_, 2);
  automatic_ = new QCheckBox(QStringLiteral("&Automatic login"), typeBox);
  allowOwn_ = new QCheckBox(QString::fromUtf8(kAllowOwnUsersText), typeBox);
  loginSettings_ = new QPushButton(QStringLiteral("S&ettings..."), typeBox);
  typeLayout->addWidget(own_);
  typeLayout->addWidget(system_);
  auto* checks = new QVBoxLayout;
  checks->setContentsMargins(24, 0, 0, 0);
  checks->addWidget(automatic_);
  checks->addWidget(allowOwn_);
  typeLayout->addLayout(checks);
  typeLayout->addWidget(directory_);
  auto* settingsRow = new QHBoxLayout;
  settingsRow->addStretch();
  settingsRow->addWidget(loginSettings_);
  typeLayout->addLayout(settingsRow);
  layout->addWidget(typeBox);

  auto* adminBox = new QGroupBox(QStringLiteral("Admin user"), page);
  auto* adminRow = new QHBoxLayout(adminBox);
  adminRow->addWidget(new QLabel(QStringLiteral("The password of the vaults' own user \"Admin\"."), adminBox), 1);
  auto* password = new QPushButton(QStringLiteral("&Password..."), adminBox);
  adminRow->addWidget(password);
  layout->addWidget(adminBox);
  auto* sqlBox = new QGroupBox(QStringLiteral("SQL login"), page);
  auto* sqlRow = new QHBoxLayout(sqlBox);
  sqlRow->addWidget(new QLabel(QStringLiteral("The database account new vaults hand to clients."), sqlBox), 1);
  auto* sql = new QPushButton(QStringLiteral("&Change..."), sqlBox);
  sqlRow->addWidget(sql);
  layout->addWidget(sqlBox);
  layout->addStretch();

  showLogin();
  // The signal idClicked comes from user clicks and not from setChecked, so showLogin cannot
  // select a kind again.
  connect(group, &QButtonGroup::idClicked, this, [this](int id) {
    login_->mvSelectType(static_cast<LoginType>(id));
    // By now an editor opened by mvSelectType has been closed. The refresh brings back the
    // remembered automatic choice and enables or disables the boxes for the new kind.
    showLogin();
  });
  // Using clicked instead of toggled keeps the setChecked calls in showLogin from marking the page
  // modified.
  connect(automatic_, &QCheckBox::clicked, this, [this](bool on) { login_->mvSetAutomatic(on); });
  connect(allowOwn_, &QCheckBox::clicked, this, [this](bool on) { login_->mvSetAllowOwnUsers(on); });
  connect(loginSettings_, &QPushButton::clicked, this, [this] { login_->mvOpenSettings(); });
  // This dialog stores the password when it is confirmed, so the sheet is not marked modified and
  // Cancel does not take the password back.
  connect(password, &QPushButton::clicked, this, [this] { gbShowAdminPasswordDialog(this, kServerKey, prompter_); });
  connect(sql, &QPushButton::clicked, this, [this] { gbShowSqlAccountDialog(this, kServerKey, prompter_); });
  return page;
}

// Copies the page's state to the widgets, to be called after anything that may change the kind.
// With LoginType::None, as after an unreadable key, no radio button is checked.
void SettingsSheetDialog::showLogin() {
  for (QRadioButton* b : {own_, system_, directory_}) b->setAutoExclusive(false);
  own_->setChecked(login_->type() == LoginType::OwnUsers);
  system_->setChecked(login_->type() == LoginType::SystemAccounts);
  directory_->setChecked(login_->type() == LoginType::Directory);
  for (QRadioButton* b : {own_, system_, directory_}) b->setAutoExclusive(true);
  automatic_->setChecked(login_->automatic());
  allowOwn_->setChecked(login_->allowOwnUsers());
  automatic_->setEnabled(login_->checkBoxesEnabled());
  allowOwn_->setEnabled(login_->checkBoxesEnabled());
  loginSettings_->setEnabled(login_->settingsEnabled());
}

QWidget* SettingsSheetDialog::makeSecurityPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  // Builds one titled list with its two buttons and hands the list back through the reference
  // parameter. The click handlers outlive this function, so they capture the right and the list
  // pointer by value.
  auto makeList = [&](const QString& title, const QString& text, int right, QListWidget*& list) {
    auto* box = new QGroupBox(title, page);
    auto* boxLayout = new QVBoxLayout(box);
    auto* label = new QLabel(text, box);
    label->setWordWrap(true);
    boxLayout->addWidget(label);
    auto* row = new QHBoxLayout;
    list = new QListWidget(box);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    row->addWidget(list, 1);
    auto* buttons = new QVBoxLayout;
    auto* add = new QPushButton(QStringLiteral("A&dd..."), box);
    auto* remove = new QPushButton(QStringLiteral("&Remove"), box);
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch();
    row->addLayout(buttons);
    boxLayout->addLayout(row);
    layout->addWidget(box, 1);
    QListWidget* target = list;
    connect(add, &QPushButton::clicked, this, [this, right] {
      // The runner is made for each click and gives the account selection this dialog as its
      // parent.
      common::DialogSelectionRunner runner(this);
      rights_.mvAdd(right, runner);
      refreshRights_();
    });
    connect(remove, &QPushButton::clicked, this, [this, right, target] {
      // The selected rows count as positions in rights_.rows(right), so the list must show exactly
      // those rows in that order; the refresh afterwards restores the match.
      rights_.mvRemove(right, common::selectedRows(target));
      refreshRights_();
    });
  };
  makeList(QStringLiteral("Create vaults"),
           QStringLiteral("These users and groups may create new vaults and remove existing ones."),
           common::kRightCreate, createList_);
  makeList(QStringLiteral("Attach to vaults"), QStringLiteral("These users and groups may attach to vaults."),
           common::kRightAttach, attachList_);
  // Set after both lists exist, since it uses their pointers. The handlers connected above call it
  // later, on a click. It rebuilds both lists whichever one was changed, which also clears their
  // selections.
  refreshRights_ = [this] {
    for (auto [list, right] :
         {std::pair{createList_, common::kRightCreate}, std::pair{attachList_, common::kRightAttach}}) {
      list->clear();
      for (const common::AccessItem& row : rights_.rows(right))
        list->addItem(new QListWidgetItem(common::accountRowIcon(row), QString::fromStdString(row.mzText())));
    }
  };
  refreshRights_();
  return page;
}

QWidget* SettingsSheetDialog::makeNotificationsPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* box = new QGroupBox(QStringLiteral("Notification interval"), page);
  auto* boxLayout = new QVBoxLayout(box);
  auto* text =
      new QLabel(QStringLiteral("Pending notifications are sent at an interval. Here you can change the length "
                                "of this interval, given in seconds."),
                 box);
  text->setWordWrap(true);
  boxLayout->addWidget(text);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Notification interval:"), box));
  // The edit takes its text from the loaded page once, before the signal is connected, so this
  // does not mark the page modified.
  auto* edit = new QLineEdit(QString::fromStdString(notifications_.interval), box);
  edit->setObjectName(QStringLiteral("interval"));
  edit->setMaximumWidth(80);
  row->addWidget(edit);
  row->addWidget(new QLabel(QStringLiteral("seconds (1 to 100)"), box));
  row->addStretch();
  boxLayout->addLayout(row);
  layout->addWidget(box);
  layout->addStretch();
  // The edit has no validator: text such as "5x" reaches the page as typed and is refused by its
  // check on Apply or OK.
  connect(edit, &QLineEdit::textEdited, this,
          [this](const QString& t) { notifications_.mvSetInterval(t.toStdString()); });
  return page;
}

void gvShowSettingsSheet(QWidget* parent, Prompter& prompter, ServiceControl& service) {
  // The function holds the service by reference, which is enough because exec returns before the
  // dialog and the reference go out of scope. The notice is sent from within Apply or OK, while
  // the sheet may still be open.
  SettingsSheetDialog dialog(
      prompter, [&service] { service.notifySettingsChanged(); }, parent);
  dialog.exec();
}

}  // namespace gui::accounts
