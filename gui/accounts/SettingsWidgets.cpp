// The settings' dialogs: they show and forward; the rules are in the presenters.
#include "accounts/SettingsWidgets.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "RegistryKeys.h"
#include "accounts/SettingsDialogs.h"
#include "kit/IconLibrary.h"
#include "platform/SecretStore.h"
#include "settings/SystemAccountsEditor.h"

namespace gui::settings {

namespace {

// Picks the 16-pixel icon for a row: an image index of 0 gives the user icon and every other index
// the groups icon. The selection dialog, the account browser and the sheet's Security lists share
// it.
QIcon rowIcon(const AccessItem& row) {
  return icons::icon(row.miImage() == 0 ? QStringLiteral("PNG_USER") : QStringLiteral("PNG_GROUPS"), 16);
}

// Turns the list's selection into row numbers for the presenters' remove calls. This works only
// while the widget's rows stand in the same order as the presenter's own rows, which is why
// callers refill the list after each change. Qt gives selected items in no promised order, so a
// selection of rows 1 and 3 may arrive as 3, 1.
std::vector<int> selectedRows(QListWidget* list) {
  std::vector<int> rows;
  for (QListWidgetItem* item : list->selectedItems()) rows.push_back(list->row(item));
  return rows;
}

QLineEdit* passwordEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setEchoMode(QLineEdit::Password);
  return edit;
}

}  // namespace

// ---- Add Users and Groups ----

AccountSelectionDialog::AccountSelectionDialog(AccountSelection& selection, QWidget* parent)
    : QDialog(parent), selection_(selection) {
  setWindowTitle(QStringLiteral("Add Users and Groups"));
  setObjectName(QStringLiteral("SelectUsersDlg"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Added"), this));
  list_ = new QListWidget(this);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  layout->addWidget(list_, 1);
  remove_ = new QPushButton(QStringLiteral("&Remove"), this);
  remove_->setEnabled(false);
  auto* removeRow = new QHBoxLayout;
  removeRow->addStretch();
  removeRow->addWidget(remove_);
  layout->addLayout(removeRow);
  layout->addWidget(new QLabel(QStringLiteral("Enter a user or group name (\"name\" or \"DOMAIN\\name\"):"), this));
  auto* addRow = new QHBoxLayout;
  name_ = new QLineEdit(this);
  add_ = new QPushButton(QStringLiteral("&Add"), this);
  add_->setEnabled(false);
  auto* advanced = new QPushButton(QStringLiteral("Ad&vanced..."), this);
  addRow->addWidget(name_, 1);
  addRow->addWidget(add_);
  addRow->addWidget(advanced);
  layout->addLayout(addRow);
  // The browser is a local, so its picks are read before it goes out of scope. If it is cancelled,
  // the selection and the shown list stay untouched.
  connect(advanced, &QPushButton::clicked, this, [this] {
    AccountBrowserDialog browser(selection_.mvBrowse(), this);
    if (browser.exec() != QDialog::Accepted) return;
    selection_.miAddPicked(browser.picked());
    fill();
  });
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  // textChanged also fires when the program sets the text, so clearing the field after a
  // successful add brings the Add button up to date as well.
  connect(name_, &QLineEdit::textChanged, this,
          [this](const QString& t) { add_->setEnabled(AccountSelection::mbCanAdd(t)); });
  connect(add_, &QPushButton::clicked, this, [this] { add(); });
  connect(list_, &QListWidget::itemSelectionChanged, this,
          [this] { remove_->setEnabled(!list_->selectedItems().isEmpty()); });
  // The row numbers refer to the list as last filled from mvShown, so the list is refilled at
  // once; a second removal on old rows would hit the wrong entries.
  connect(remove_, &QPushButton::clicked, this, [this] {
    selection_.mvRemove(selectedRows(list_));
    fill();
  });
  // The presenter takes the selection over before the dialog closes, so it is settled by the time
  // exec returns to mbRun.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    selection_.mvAccept();
    accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, [this] {
    selection_.mvCancel();
    reject();
  });
  setMinimumSize(445, 449);
  fill();
}

// Enter in the name field adds the name. Without this, QDialog would hand the key to its default
// button and could close the dialog while the user is still typing names. The key is consumed even
// when add() refuses the text; with the focus elsewhere it keeps its usual meaning.
void AccountSelectionDialog::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && focusWidget() == name_) {
    add();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Reached from the Add button and from Enter. Enter does not depend on the button being enabled,
// so the text is tested again here.
void AccountSelectionDialog::add() {
  if (!AccountSelection::mbCanAdd(name_->text())) return;
  const int row = selection_.miAdd(name_->text());
  // A negative row means that nothing was added: the typed text stays and the field gets the
  // focus, so that the user can correct it. Otherwise the field is emptied and the returned row is
  // selected.
  if (row < 0) {
    name_->setFocus();
    return;
  }
  name_->clear();
  fill(row);
}

// Rebuilds the list from mvShown, in its order, so that row numbers can be passed back to the
// presenter. A `select` within the list becomes the current row and moves the focus there; in a
// list of three rows, 2 selects the last one, while -1 or 3 selects nothing.
void AccountSelectionDialog::fill(int select) {
  list_->clear();
  for (const AccessItem& row : selection_.mvShown())
    list_->addItem(new QListWidgetItem(rowIcon(row), QString::fromStdString(row.mzText())));
  if (select >= 0 && select < list_->count()) {
    list_->setCurrentRow(select);
    list_->setFocus();
  }
}

AccountBrowserDialog::AccountBrowserDialog(std::vector<AccountRow> accounts, QWidget* parent)
    : QDialog(parent), accounts_(std::move(accounts)) {
  setWindowTitle(QStringLiteral("Select Users or Groups"));
  setObjectName(QStringLiteral("AccountBrowser"));
  // Sorted once, by the shown text and without regard to case; accounts whose texts compare equal
  // keep the order they came in. fill() only filters, so this order holds for every filter text.
  std::stable_sort(accounts_.begin(), accounts_.end(), [](const AccountRow& a, const AccountRow& b) {
    return QString::fromStdString(a.mzText()).compare(QString::fromStdString(b.mzText()), Qt::CaseInsensitive) < 0;
  });
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  filter_ = new QLineEdit(this);
  filter_->setPlaceholderText(QStringLiteral("part of a name"));
  form->addRow(QStringLiteral("&Show accounts containing:"), filter_);
  layout->addLayout(form);
  list_ = new QListWidget(this);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  layout->addWidget(list_, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(filter_, &QLineEdit::textChanged, this, [this] { fill(); });
  // The double click has already selected the row under the pointer, so picked() finds it when the
  // dialog has closed.
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(420, 440);
  fill();
}

// Shows the accounts whose text contains the filter, ignoring case and surrounding blanks; an
// empty filter shows them all. With the filter " adm ", a text such as "Administrator" stays. The
// list is rebuilt on each edit, so changing the filter drops the selection made so far.
void AccountBrowserDialog::fill() {
  list_->clear();
  const QString filter = filter_->text().trimmed();
  for (const AccountRow& row : accounts_) {
    const QString text = QString::fromStdString(row.mzText());
    if (!filter.isEmpty() && !text.contains(filter, Qt::CaseInsensitive)) continue;
    // The AccessItem is a temporary, built only so that rowIcon can choose the picture for this
    // kind of account.
    auto* item = new QListWidgetItem(rowIcon({kRightCreate, row.kind, row.accountName, false, false}), text);
    // The account name travels with the item, apart from the shown text, because picked() must
    // return the name and not the text made for display.
    item->setData(Qt::UserRole, QString::fromStdString(row.accountName));
    list_->addItem(item);
  }
}

// Returns the account names of the selected rows, or an empty vector if the user pressed OK with
// nothing selected. Rows hidden by the filter are not in the list and so cannot be among them.
std::vector<std::string> AccountBrowserDialog::picked() const {
  std::vector<std::string> names;
  for (QListWidgetItem* item : list_->selectedItems())
    names.push_back(item->data(Qt::UserRole).toString().toStdString());
  return names;
}

// Runs the dialog modally and tells the caller whether the selection was accepted. Escape and the
// window's close button reject the dialog without passing through its Cancel handler, so mvCancel
// is called here for every rejection. After the Cancel button it therefore runs a second time and
// has to bear that.
bool DialogSelectionRunner::mbRun(AccountSelection& selection) {
  AccountSelectionDialog dialog(selection, parent_);
  if (dialog.exec() == QDialog::Accepted) return true;
  selection.mvCancel();
  return false;
}

// ---- LDAP settings ----

LdapSettingsDialog::LdapSettingsDialog(LdapSettingsEditor& editor, QWidget* parent) : QDialog(parent), editor_(editor) {
  setWindowTitle(QStringLiteral("LDAP Settings"));
  setObjectName(QStringLiteral("LdapSettings"));
  auto* layout = new QVBoxLayout(this);
  auto* serverBox = new QGroupBox(QStringLiteral("LDAP server"), this);
  auto* serverForm = new QFormLayout(serverBox);
  server_ = new QLineEdit(serverBox);
  port_ = new QLineEdit(serverBox);
  // The validator keeps out letters and numbers such as 70000, but an empty field or a 0 counts as
  // unfinished input and still reaches mvSetPort through textEdited.
  port_->setValidator(new QIntValidator(1, 65535, port_));
  serverForm->addRow(QStringLiteral("&Server:"), server_);
  serverForm->addRow(QStringLiteral("&Port:"), port_);
  encryption_ = new QComboBox(serverBox);
  encryption_->setObjectName(QStringLiteral("encryption"));
  // The position of each text is cast to and from LdapSettingsEditor::Encryption, so the texts
  // must stand in the order of the enumerators' values, counted from 0.
  encryption_->addItems(gvLdapEncryptionTexts());
  serverForm->addRow(QStringLiteral("Encr&yption:"), encryption_);
  layout->addWidget(serverBox);

  auto* userBox = new QGroupBox(QStringLiteral("Account the server binds with"), this);
  auto* userForm = new QFormLayout(userBox);
  userName_ = new QLineEdit(userBox);
  password_ = passwordEdit(userBox);
  // showFields leaves this field alone, so a stored password is not displayed. The editor hears of
  // a password only when the user types here, and an untouched field stays with the placeholder.
  password_->setPlaceholderText(QStringLiteral("(unchanged)"));
  userContext_ = new QLineEdit(userBox);
  prefix_ = new QLineEdit(userBox);
  userForm->addRow(QStringLiteral("&Username:"), userName_);
  userForm->addRow(QStringLiteral("Pass&word:"), password_);
  userForm->addRow(QStringLiteral("User &context:"), userContext_);
  userForm->addRow(QStringLiteral("User p&refix:"), prefix_);
  layout->addWidget(userBox);

  auto* contextBox = new QGroupBox(QStringLiteral("Contexts whose users may log in"), this);
  auto* contextLayout = new QVBoxLayout(contextBox);
  contexts_ = new QListWidget(contextBox);
  contexts_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  contextLayout->addWidget(contexts_);
  auto* contextRow = new QHBoxLayout;
  contextToAdd_ = new QLineEdit(contextBox);
  auto* addContext = new QPushButton(QStringLiteral("A&dd..."), contextBox);
  auto* removeContext = new QPushButton(QStringLiteral("R&emove"), contextBox);
  contextRow->addWidget(contextToAdd_, 1);
  contextRow->addWidget(addContext);
  contextRow->addWidget(removeContext);
  contextLayout->addLayout(contextRow);
  layout->addWidget(contextBox, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* test = buttons->addButton(QStringLiteral("&Test settings..."), QDialogButtonBox::ActionRole);
  layout->addWidget(buttons);

  showFields();
  // textEdited reports the user's typing but not setText, so showFields can refill these fields
  // without sending the values back as edits.
  connect(server_, &QLineEdit::textEdited, this, [this](const QString& t) { editor_.mvSetServer(t.toStdString()); });
  connect(port_, &QLineEdit::textEdited, this, [this](const QString& t) { editor_.mvSetPort(t.toStdString()); });
  connect(userName_, &QLineEdit::textEdited, this,
          [this](const QString& t) { editor_.mvSetUserName(t.toStdString()); });
  connect(userContext_, &QLineEdit::textEdited, this,
          [this](const QString& t) { editor_.mvSetUserContext(t.toStdString()); });
  connect(prefix_, &QLineEdit::textEdited, this,
          [this](const QString& t) { editor_.mvSetUserPrefix(t.toStdString()); });
  connect(password_, &QLineEdit::textEdited, this,
          [this](const QString& t) { editor_.mvSetPassword(t.toStdString()); });
  // This one listens to textChanged and so also hears showFields; that merely writes back the text
  // just read from the editor. When mvAddContext changes contextToAdd, the following showFields
  // carries the change into the field.
  connect(contextToAdd_, &QLineEdit::textChanged, this,
          [this](const QString& t) { editor_.contextToAdd = t.toStdString(); });
  // `activated` is sent for the user's choice only, so putting the index back from the editor does
  // not run this handler again.
  connect(encryption_, &QComboBox::activated, this, [this](int index) {
    editor_.mbSetEncryption(static_cast<LdapSettingsEditor::Encryption>(index));
    encryption_->setCurrentIndex(static_cast<int>(editor_.encryption()));  // declined: as it was
  });
  connect(addContext, &QPushButton::clicked, this, [this] {
    editor_.mvAddContext();
    showFields();
  });
  connect(removeContext, &QPushButton::clicked, this, [this] {
    editor_.mvRemoveContexts(selectedRows(contexts_));
    showFields();
  });
  // The test goes through the editor, which already holds each edit as it was typed, so nothing is
  // collected from the widgets first. The dialog stays open whatever the outcome.
  connect(test, &QPushButton::clicked, this, [this] {
    setCursor(Qt::WaitCursor);
    editor_.mbTest();
    unsetCursor();
  });
  // The fields are shown again even when mbOk fails, so that the user goes on from the values the
  // editor now holds. Only success closes the dialog.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    setCursor(Qt::WaitCursor);
    const bool done = editor_.mbOk();
    unsetCursor();
    showFields();
    if (done) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(520, 560);
}

// Copies the editor's state into the widgets. The context list is rebuilt in the order of
// editor_.contexts, since mvRemoveContexts receives row numbers from it; any selection there is
// lost.
void LdapSettingsDialog::showFields() {
  server_->setText(QString::fromStdString(editor_.server));
  port_->setText(QString::fromStdString(editor_.port));
  userName_->setText(QString::fromStdString(editor_.userName));
  userContext_->setText(QString::fromStdString(editor_.userContext));
  prefix_->setText(QString::fromStdString(editor_.userPrefix));
  encryption_->setCurrentIndex(static_cast<int>(editor_.encryption()));
  contextToAdd_->setText(QString::fromStdString(editor_.contextToAdd));
  contexts_->clear();
  for (const std::string& c : editor_.contexts) contexts_->addItem(QString::fromStdString(c));
}

// ---- Admin password ----

AdminPasswordDialog::AdminPasswordDialog(AdminPasswordChange& change, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Change \"Admin\" Password"));
  setObjectName(QStringLiteral("AdminPwd"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  old_ = passwordEdit(this);
  new_ = passwordEdit(this);
  confirm_ = passwordEdit(this);
  form->addRow(QStringLiteral("&Old password:"), old_);
  form->addRow(QStringLiteral("&New password:"), new_);
  form->addRow(QStringLiteral("&Confirm password:"), confirm_);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this, &change] {
    // The passwords enter the presenter only for the length of mbOk and are wiped from it whether
    // or not the change succeeded, so a further attempt has to copy them from the fields again.
    // That is why the fields are cleared only on success: after a failure the user can correct one
    // of them and press OK again.
    change.oldPassword = old_->text().toStdString();
    change.newPassword = new_->text().toStdString();
    change.confirmation = confirm_->text().toStdString();
    const bool done = change.mbOk();
    plat::wipeSecret(change.oldPassword);
    plat::wipeSecret(change.newPassword);
    plat::wipeSecret(change.confirmation);
    if (done) {
      old_->clear();
      new_->clear();
      confirm_->clear();
      accept();
    }
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  setMinimumWidth(380);
}

// ---- SQL account ----

SqlAccountDialog::SqlAccountDialog(SqlAccountChange& change, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Change SQL Login"));
  setObjectName(QStringLiteral("ChangeSql"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  // The user name is read once, here, so the change must have been loaded before the dialog is
  // built.
  user_ = new QLineEdit(QString::fromStdString(change.userName), this);
  password_ = passwordEdit(this);
  confirm_ = passwordEdit(this);
  form->addRow(QStringLiteral("&Username:"), user_);
  form->addRow(QStringLiteral("&Password:"), password_);
  form->addRow(QStringLiteral("&Confirm password:"), confirm_);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  // Works like the Admin password's OK: the password and its confirmation are wiped after each
  // attempt, and the fields keep their text until one succeeds. The user name is no secret and
  // stays in `change`. A reference is captured here too, so `change` must outlive the dialog.
  connect(buttons, &QDialogButtonBox::accepted, this, [this, &change] {
    change.userName = user_->text().toStdString();
    change.password = password_->text().toStdString();
    change.confirmation = confirm_->text().toStdString();
    const bool done = change.mbOk();
    plat::wipeSecret(change.password);
    plat::wipeSecret(change.confirmation);
    if (done) {
      password_->clear();
      confirm_->clear();
      accept();
    }
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  setMinimumWidth(380);
}

// ---- the sheet ----

SettingsSheetDialog::SettingsSheetDialog(Prompter& prompter, std::function<void()> notify, QWidget* parent)
    : QDialog(parent),
      prompter_(prompter),
      sheet_(std::move(notify)),
      rights_(grAccountLookup(), prompter),
      notifications_(prompter) {
  setWindowTitle(QStringLiteral("Settings"));
  setObjectName(QStringLiteral("SettingsDlg"));
  // The two callbacks open the editors for system accounts and for LDAP, in that order. They use
  // `this` as parent and the prompter_ member, and the page that holds them belongs to this
  // dialog, so both outlive the callbacks.
  login_ = std::make_unique<LoginSettingsPage>(
      prompter, LoginSettingsPage::Editors{[this] { gbShowSystemAccountsDialog(this, gzWinUsersKey(), prompter_); },
                                           [this] { gbShowLdapSettingsDialog(this, gzLdapUsersKey(), prompter_); }});
  // All three pages load before any tab is built, because the make functions read their values
  // while creating the widgets. The interval field in particular is filled only then and would
  // otherwise show the value from before the load.
  login_->mvLoad();
  rights_.mvLoad();
  notifications_.mvLoad();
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
  apply_->setEnabled(false);
  layout->addWidget(buttons);
  // Connected only now that apply_ points to a real button; the sheet turns it on and off from
  // here on, starting from disabled.
  sheet_.onApplyEnabled = [this](bool on) { apply_->setEnabled(on); };
  connect(apply_, &QPushButton::clicked, this, [this] { sheet_.mbApply(); });
  // The sheet closes only if mbOk succeeds; otherwise it stays open with the user's edits. Cancel
  // just rejects the dialog and applies nothing from here.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (sheet_.mbOk()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(480, 460);
}

// The members are destroyed after this body, so the callback is dropped first: a report from the
// sheet or its pages during the teardown then no longer calls into this dialog.
SettingsSheetDialog::~SettingsSheetDialog() { sheet_.onApplyEnabled = nullptr; }

QWidget* SettingsSheetDialog::makeLoginPage() {
  // Created without a parent; addTab hands the page to the tab widget, which then owns it and all
  // its children. The other two pages are made the same way.
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* typeBox = new QGroupBox(QStringLiteral("Default login type"), page);
  auto* typeLayout = new QVBoxLayout(typeBox);
  own_ = new QRadioButton(QStringLiteral("&Velloran login"), typeBox);
  system_ = new QRadioButton(QStringLiteral("&System account login"), typeBox);
  directory_ = new QRadioButton(QStringLiteral("&LDAP login"), typeBox);
  auto* group = new QButtonGroup(page);
  // The ids are cast straight to LoginType in the click handler, so 0, 1 and 2 must match the
  // enumerators' values: a click on the LDAP button gives id 2 and must mean LoginType::Directory.
  group->addButton(own_, 0);
  group->addButton(system_, 1);
  group->addButton(directory_, 2);
  automatic_ = new QCheckBox(QStringLiteral("&Automatic login"), typeBox);
  allowOwn_ = new QCheckBox(QStringLiteral("Allow Velloran login &as well"), typeBox);
  loginSettings_ = new QPushButton(QStringLiteral("S&ettings..."), typeBox);
  typeLayout->addWidget(own_);
  typeLayout->addWidget(system_);
  auto* checks = new QVBoxLayout;
  // The left margin of 24 indents the two check boxes, so that they read as options of the system
  // account login above them.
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
  // idClicked comes only from a click, so the setChecked calls in showLogin do not lead back here.
  // The page is shown anew after the choice because the type also decides which check boxes and
  // buttons are enabled.
  connect(group, &QButtonGroup::idClicked, this, [this](int id) {
    login_->mvSelectType(static_cast<LoginType>(id));
    showLogin();
  });
  connect(automatic_, &QCheckBox::clicked, this, [this](bool on) { login_->mvSetAutomatic(on); });
  connect(allowOwn_, &QCheckBox::clicked, this, [this](bool on) { login_->mvSetAllowOwnUsers(on); });
  connect(loginSettings_, &QPushButton::clicked, this, [this] { login_->mvOpenSettings(); });
  // The password and SQL dialogs work on kServerKey through presenters of their own, and their
  // results are not used: neither belongs to a page of the sheet, so Apply and OK do not carry
  // them.
  connect(password, &QPushButton::clicked, this, [this] { gbShowAdminPasswordDialog(this, kServerKey, prompter_); });
  connect(sql, &QPushButton::clicked, this, [this] { gbShowSqlAccountDialog(this, kServerKey, prompter_); });
  return page;
}

// Puts the presenter's state into the login widgets. For SystemAccounts, system_ is checked and
// the other two are not. The widgets' own state is never the source, so they show what login_
// holds even if it did not take over a click.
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
  // Builds one titled list with its Add and Remove buttons and stores the list in the member
  // passed as `list`. Both rights use it, so they differ only in texts, right and target member.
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
    // The click handler outlives this call, so it captures a copy of the pointer; `list` is a
    // reference parameter and ends with the call.
    QListWidget* target = list;
    // The runner is a local because the selection dialog is modal: it has closed before mbRun
    // returns. refreshRights_ is assigned only further down, which is enough, as it is looked up
    // when the button is clicked.
    connect(add, &QPushButton::clicked, this, [this, right] {
      DialogSelectionRunner runner(this);
      rights_.mvAdd(right, runner);
      refreshRights_();
    });
    connect(remove, &QPushButton::clicked, this, [this, right, target] {
      rights_.mvRemove(right, selectedRows(target));
      refreshRights_();
    });
  };
  makeList(QStringLiteral("Create vaults"),
           QStringLiteral("These users and groups may create new vaults and remove existing ones."), kRightCreate,
           createList_);
  makeList(QStringLiteral("Attach to vaults"), QStringLiteral("These users and groups may attach to vaults."),
           kRightAttach, attachList_);
  // Refills both lists whichever right was changed. Their rows then follow rights_.rows(right)
  // again, which the Remove buttons need, as they pass row numbers to mvRemove.
  refreshRights_ = [this] {
    for (auto [list, right] : {std::pair{createList_, kRightCreate}, std::pair{attachList_, kRightAttach}}) {
      list->clear();
      for (const AccessItem& row : rights_.rows(right))
        list->addItem(new QListWidgetItem(rowIcon(row), QString::fromStdString(row.mzText())));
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
  auto* edit = new QLineEdit(QString::fromStdString(notifications_.interval), box);
  edit->setObjectName(QStringLiteral("interval"));
  edit->setMaximumWidth(80);
  row->addWidget(edit);
  row->addWidget(new QLabel(QStringLiteral("seconds (1 to 100)"), box));
  row->addStretch();
  boxLayout->addLayout(row);
  layout->addWidget(box);
  layout->addStretch();
  // The field has no validator, so the text goes to the presenter as typed; an empty text or "250"
  // reaches mvSetInterval just as "30" does, although the label gives 1 to 100.
  connect(edit, &QLineEdit::textEdited, this,
          [this](const QString& t) { notifications_.mvSetInterval(t.toStdString()); });
  return page;
}

// ---- entry points ----

bool gbShowSystemAccountsDialog(QWidget* parent, const std::string& winUsersKey, Prompter& prompter) {
  SystemAccountsEditor editor(winUsersKey, grAccountLookup(), prompter);
  DialogSelectionRunner runner(parent);
  return editor.mbEdit(runner);
}

// The editor is loaded first, as the dialog's constructor already fills its fields from it, and it
// is declared before the dialog so that it outlives it. True means that mbOk succeeded; cancelling
// gives false.
bool gbShowLdapSettingsDialog(QWidget* parent, const std::string& ldapUsersKey, Prompter& prompter) {
  LdapSettingsEditor editor(ldapUsersKey, prompter);
  editor.mvLoad();
  LdapSettingsDialog dialog(editor, parent);
  return dialog.exec() == QDialog::Accepted;
}

// Returns true only after mbOk has accepted the new password, since a failed attempt keeps the
// dialog open and the user can then only retry or cancel.
bool gbShowAdminPasswordDialog(QWidget* parent, const std::string& ownerKey, Prompter& prompter) {
  AdminPasswordChange change(ownerKey, prompter);
  change.mvLoad();
  AdminPasswordDialog dialog(change, parent);
  return dialog.exec() == QDialog::Accepted;
}

bool gbShowSqlAccountDialog(QWidget* parent, const std::string& ownerKey, Prompter& prompter) {
  SqlAccountChange change(ownerKey, prompter);
  // Must come before the dialog is built, because its constructor copies the user name into the
  // field.
  change.mvLoad();
  SqlAccountDialog dialog(change, parent);
  return dialog.exec() == QDialog::Accepted;
}

// Runs the sheet modally and returns once it is closed. The notice's callback refers to `service`,
// which is sound because the dialog holding it ends with this call. There is no result, so the
// caller does not learn whether settings were applied.
void gvShowSettingsSheet(QWidget* parent, Prompter& prompter, ServiceControl& service) {
  SettingsSheetDialog dialog(
      prompter, [&service] { service.notifySettingsChanged(); }, parent);
  dialog.exec();
}

}  // namespace gui::settings
