/*
 * Builds the settings dialog of one vault, with its two tabs, and carries data between the widgets
 * and the objects that decide. Clicks and edits go to ArchiveLocationPresenter or
 * VaultLoginSettings, and showState() and rebuildTabs() copy the result back into the widgets. An
 * edit on either tab travels through onModified to the dialog's VaultSettings presenter, which
 * answers through onApplyEnabled and so switches the Apply button. The callbacks hold plain
 * pointers to the widgets, so the order of construction and destruction matters. prepare() belongs
 * before the dialog is shown, because it can veto showing it and reads the login settings again.
 */
#include "vault/VaultSettingsDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "accounts/LoginSettings.h"
#include "kit/IconLibrary.h"
#include "kit/Strings.h"
#include "locations/RelocationDialog.h"

namespace gui::vault {

using strings::text;

namespace {

// Makes a value the user can select and copy but not edit. Word wrap lets a long description grow
// downwards instead of forcing the dialog wider.
QLabel* valueLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Builds from the inside out: the location presenter is loaded before the page that displays it,
// and both exist before rebuildTabs() uses them. The vault name and the relocation hook are copied
// from the context, but the control is kept as a plain pointer.
VaultPropertiesPage::VaultPropertiesPage(const VaultSettingsContext& context, Prompter& prompter, QWidget* parent)
    : QWidget(parent),
      vault_(context.vault),
      control_(context.control),
      prepareRelocation_(context.prepareRelocation),
      prompter_(prompter) {
  std::string problem;
  const VaultProperties props = readVaultProperties(context.control, context.vault, problem);
  auto* layout = new QVBoxLayout(this);

  auto* information = new QGroupBox(QStringLiteral("Information"), this);
  auto* infoLayout = new QHBoxLayout(information);
  auto* icon = new QLabel(information);
  // Only type 1 gets PNG_STD_VAULT; any other value, such as 0 or 2, falls through to
  // PNG_PRO_VAULT.
  icon->setPixmap(
      icons::icon(context.vaultType == 1 ? QStringLiteral("PNG_STD_VAULT") : QStringLiteral("PNG_PRO_VAULT"))
          .pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  infoLayout->addWidget(icon);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Kestrom name:"), valueLabel(QString::fromStdString(context.vault), information));
  form->addRow(QStringLiteral("Database name:"), valueLabel(props.databaseName, information));
  form->addRow(QStringLiteral("Database server:"), valueLabel(props.databaseServer, information));
  form->addRow(QStringLiteral("Description:"), valueLabel(props.description, information));
  infoLayout->addLayout(form, 1);
  layout->addWidget(information);

  auto* archive = new QGroupBox(QStringLiteral("Archive locations"), this);
  auto* archiveLayout = new QVBoxLayout(archive);
  // A bare tab bar, not a tab widget: the locations share one page, and changing tabs tells that
  // page which location to show.
  tabs_ = new QTabBar(archive);
  tabs_->setObjectName(QStringLiteral("locations"));
  tabs_->setDrawBase(false);
  tabs_->setExpanding(false);
  archiveLayout->addWidget(tabs_);
  locations_ =
      std::make_unique<locations::ArchiveLocationPresenter>(vault_, prompter_, plat::ComPtr<IZLControl>(control_));
  // Inside the lambda, onModified is the page's own callback, not the presenter's. The dialog sets
  // it only after this constructor has returned, hence the test for an empty function.
  locations_->onModified = [this] {
    modified_ = true;
    if (onModified) onModified();
  };
  locations_->mbLoad();
  page_ = new locations::ArchiveLocationPage(*locations_, archive);
  archiveLayout->addWidget(page_, 1);
  relocate_ = new QPushButton(QStringLiteral("&Relocate..."), archive);
  relocate_->setObjectName(QStringLiteral("relocate"));
  relocate_->setEnabled(control_ != nullptr);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(relocate_);
  archiveLayout->addLayout(row);
  layout->addWidget(archive, 1);
  // The tab bar reports index -1 when it has no current tab, and no location matches that.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    if (index >= 0) page_->select(index);
  });
  connect(relocate_, &QPushButton::clicked, this, [this] { relocate(); });
  // Comes last because it fills the tab bar and selects a location in page_.
  rebuildTabs();
}

// Members are destroyed before the child widgets, which the QWidget base deletes. Dropping the
// callback first keeps a late report from reaching a page that is already being torn down.
VaultPropertiesPage::~VaultPropertiesPage() {
  if (locations_) locations_->onModified = nullptr;
}

void VaultPropertiesPage::rebuildTabs() {
  // Removing tabs one at a time moves the current index, and each move would otherwise make the
  // page select a location while the bar is half rebuilt. The blocker lifts itself when the method
  // returns.
  const QSignalBlocker quiet(tabs_);
  while (tabs_->count() > 0) tabs_->removeTab(0);
  // Indexes count from 0 and labels from 1: with the text given here, three locations read
  // "Location 1" to "Location 3".
  for (int i = 0; i < locations_->miCount(); ++i)
    tabs_->addTab(text(28, QStringLiteral("TS"), QStringLiteral("Location %d"))
                      .replace(QStringLiteral("%d"), QString::number(i + 1)));
  // The blocked signal does not reach the page, so the first location is selected there by hand.
  // With no locations nothing is selected, and the page is still refreshed below.
  if (locations_->miCount() > 0) {
    tabs_->setCurrentIndex(0);
    page_->select(0);
  }
  page_->refresh();
}

void VaultPropertiesPage::relocate() {
  // Edits still pending in the page go into the presenter first, so that the locations handed to
  // the relocation below include them.
  page_->commitEdits();
  locations::RelocationPresenter presenter(vault_, prompter_, plat::ComPtr<IZLControl>(control_));
  // Runs before locations are added and mbOpen() is called, so the presenter has its services by
  // then.
  if (prepareRelocation_) prepareRelocation_(presenter);
  presenter.mvAddLocations(locations_->mvLocations());
  if (!presenter.mbOpen()) return;
  locations::RelocationDialog dialog(presenter, this);
  if (dialog.exec() != QDialog::Accepted) return;
  // Reached only after the dialog was accepted; a refused open or a cancel returns earlier and
  // leaves the tabs as they were. The override cursor is a stack, so this call needs the matching
  // restore below.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  locations_->mbLoad();
  rebuildTabs();
  QApplication::restoreOverrideCursor();
}

// Without changes it succeeds and writes nothing. When storing fails, modified_ stays true, so the
// page still counts as changed and a later save tries again.
bool VaultPropertiesPage::save() {
  if (!modified_) return true;
  page_->commitEdits();
  if (!locations_->mbSaveCredentials()) return false;
  modified_ = false;
  return true;
}

// Keeps a reference to the settings, which the dialog owns. The buttons are wired to clicked,
// which setChecked() does not emit, so showState() can update them without sending the values back
// as user choices.
VaultLoginSettingsPage::VaultLoginSettingsPage(VaultLoginSettings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
  auto* layout = new QVBoxLayout(this);
  auto* type = new QGroupBox(QStringLiteral("Login type"), this);
  auto* grid = new QGridLayout(type);
  useDefaultType_ = new QCheckBox(QStringLiteral("Use default login type"), type);
  own_ = new QRadioButton(QStringLiteral("Velloran login"), type);
  system_ = new QRadioButton(QStringLiteral("System account login"), type);
  directory_ = new QRadioButton(QStringLiteral("LDAP login"), type);
  automatic_ = new QCheckBox(QStringLiteral("Automatic login"), type);
  allowOwn_ = new QCheckBox(QString::fromUtf8(accounts::kAllowOwnUsersText), type);
  settingsButton_ = new QPushButton(QStringLiteral("Settings..."), type);
  standard_ = new QLabel(QStringLiteral("QUILLMONT Tavrell Tarq Login"), type);
  grid->addWidget(useDefaultType_, 0, 0, 1, 2);
  // The radio button and the label share one cell; showState() shows or hides them by two flags of
  // the state.
  grid->addWidget(own_, 1, 0);
  grid->addWidget(standard_, 1, 0);
  grid->addWidget(system_, 2, 0);
  grid->addWidget(automatic_, 3, 0);
  grid->addWidget(allowOwn_, 4, 0);
  grid->addWidget(directory_, 5, 0);
  grid->addWidget(settingsButton_, 5, 1, Qt::AlignRight);
  grid->setColumnMinimumWidth(0, 220);
  automatic_->setContentsMargins(20, 0, 0, 0);
  allowOwn_->setContentsMargins(20, 0, 0, 0);
  layout->addWidget(type);

  auto* admin = new QGroupBox(QStringLiteral("Admin user"), this);
  auto* adminLayout = new QGridLayout(admin);
  useDefaultAdmin_ = new QCheckBox(QStringLiteral("Use default admin user."), admin);
  passwordButton_ = new QPushButton(QStringLiteral("Password..."), admin);
  auto* adminText =
      new QLabel(QStringLiteral("Here you can change the password for the admin user of this vault."), admin);
  adminText->setWordWrap(true);
  adminLayout->addWidget(adminText, 0, 0, 1, 2);
  adminLayout->addWidget(useDefaultAdmin_, 1, 0);
  adminLayout->addWidget(passwordButton_, 1, 1, Qt::AlignRight);
  layout->addWidget(admin);

  auto* sql = new QGroupBox(QStringLiteral("SQL user"), this);
  auto* sqlLayout = new QGridLayout(sql);
  useDefaultSql_ = new QCheckBox(QStringLiteral("Use default SQL user."), sql);
  changeButton_ = new QPushButton(QStringLiteral("Change..."), sql);
  auto* sqlText = new QLabel(QStringLiteral("This user is the user who actually logs in to the SQL server to access "
                                            "the Velloran database. Be sure to keep the password of this user "
                                            "secret."),
                             sql);
  sqlText->setWordWrap(true);
  sqlLayout->addWidget(sqlText, 0, 0, 1, 2);
  sqlLayout->addWidget(useDefaultSql_, 1, 0);
  sqlLayout->addWidget(changeButton_, 1, 1, Qt::AlignRight);
  layout->addWidget(sql);
  layout->addStretch(1);

  connect(own_, &QRadioButton::clicked, this, [this] { settings_.chooseType(VaultLoginType::OwnUsers); });
  connect(system_, &QRadioButton::clicked, this, [this] { settings_.chooseType(VaultLoginType::SystemAccounts); });
  connect(directory_, &QRadioButton::clicked, this, [this] { settings_.chooseType(VaultLoginType::Directory); });
  connect(useDefaultType_, &QCheckBox::clicked, this, [this](bool on) { settings_.setUseDefaultType(on); });
  connect(automatic_, &QCheckBox::clicked, this, [this](bool on) { settings_.setAutomaticLogin(on); });
  connect(allowOwn_, &QCheckBox::clicked, this, [this](bool on) { settings_.setAllowOwnUsers(on); });
  connect(useDefaultAdmin_, &QCheckBox::clicked, this, [this](bool on) { settings_.setUseDefaultAdmin(on); });
  connect(useDefaultSql_, &QCheckBox::clicked, this, [this](bool on) { settings_.setUseDefaultSql(on); });
  connect(settingsButton_, &QPushButton::clicked, this, [this] { settings_.openSettings(); });
  connect(passwordButton_, &QPushButton::clicked, this, [this] { settings_.changeAdminPassword(); });
  connect(changeButton_, &QPushButton::clicked, this, [this] { settings_.changeSqlAccount(); });
  // Set once all widgets exist, since showState() touches nearly all of them. The direct call
  // after it displays the state that was loaded before the page was made.
  settings_.onStateChanged = [this] { showState(); };
  showState();
}

// Returns null for None, which has no button, so callers that may pass it must check.
QRadioButton* VaultLoginSettingsPage::typeButton(VaultLoginType type) const {
  switch (type) {
    case VaultLoginType::OwnUsers:
      return own_;
    case VaultLoginType::SystemAccounts:
      return system_;
    case VaultLoginType::Directory:
      return directory_;
    case VaultLoginType::None:
      break;
  }
  return nullptr;
}

void VaultLoginSettingsPage::showState() {
  const VaultLoginSettings::State& s = settings_.state();
  // Qt refuses to uncheck the checked button of an exclusive group. With type None all three must
  // end up clear, so exclusivity is lifted for the update and restored afterwards.
  for (QRadioButton* b : {own_, system_, directory_}) b->setAutoExclusive(false);
  own_->setChecked(s.type == VaultLoginType::OwnUsers);
  system_->setChecked(s.type == VaultLoginType::SystemAccounts);
  directory_->setChecked(s.type == VaultLoginType::Directory);
  for (QRadioButton* b : {own_, system_, directory_}) b->setAutoExclusive(true);
  useDefaultType_->setChecked(s.useDefaultType);
  automatic_->setChecked(s.automaticLogin);
  allowOwn_->setChecked(s.allowOwnUsers);
  useDefaultAdmin_->setChecked(s.useDefaultAdmin);
  useDefaultSql_->setChecked(s.useDefaultSql);
  for (QWidget* w : {static_cast<QWidget*>(own_), static_cast<QWidget*>(system_), static_cast<QWidget*>(directory_)})
    w->setEnabled(s.typeChoices);
  automatic_->setEnabled(s.systemOptions);
  allowOwn_->setEnabled(s.systemOptions);
  settingsButton_->setEnabled(s.settingsButton);
  changeButton_->setEnabled(s.changeSqlButton);
  passwordButton_->setEnabled(s.passwordButton);
  // The casts give the list one element type, as it mixes radio buttons, check boxes and a push
  // button. Hiding is separate from the enabling above: a visible control can still be greyed out.
  for (QWidget* w :
       {static_cast<QWidget*>(useDefaultType_), static_cast<QWidget*>(own_), static_cast<QWidget*>(system_),
        static_cast<QWidget*>(directory_), static_cast<QWidget*>(automatic_), static_cast<QWidget*>(allowOwn_),
        static_cast<QWidget*>(settingsButton_)})
    w->setVisible(s.typeControlsShown);
  standard_->setVisible(s.standardLabelShown);
}

// The presenter is built from context_, not from the parameter, which has been moved from by then.
// This relies on context_ being declared before presenter_ in the class.
VaultSettingsDialog::VaultSettingsDialog(VaultSettingsContext context, Prompter& prompter, VaultLoginEditors& editors,
                                         QWidget* parent)
    : QDialog(parent),
      context_(std::move(context)),
      presenter_(context_.vault, context_.vaultType, prompter, context_.notify) {
  setWindowTitle(QStringLiteral("Vault Settings - %1").arg(QString::fromStdString(context_.vault)));
  loginSettings_ = std::make_unique<VaultLoginSettings>(context_.vault, context_.vaultType, prompter, editors);
  // Must precede the login page, whose constructor displays the state at once.
  loginSettings_->load();
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  properties_ = new VaultPropertiesPage(context_, prompter, tabs_);
  login_ = new VaultLoginSettingsPage(*loginSettings_, tabs_);
  tabs_->addTab(properties_, text(49, QStringLiteral("TS"), QStringLiteral("Common")));
  tabs_->addTab(login_, text(47, QStringLiteral("TS"), QStringLiteral("Login")));
  layout->addWidget(tabs_);
  presenter_.addPage(properties_);
  presenter_.addPage(login_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  apply_ = buttons->button(QDialogButtonBox::Apply);
  apply_->setText(QStringLiteral("&Apply"));
  apply_->setEnabled(false);
  layout->addWidget(buttons);
  // OK goes through the accept() override and can be refused, while Cancel closes directly. Apply
  // triggers neither signal, so it has its own connection.
  connect(buttons, &QDialogButtonBox::accepted, this, &VaultSettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(apply_, &QPushButton::clicked, this, [this] { presenter_.apply(); });
  presenter_.onApplyEnabled = [this](bool on) { apply_->setEnabled(on); };
  loginSettings_->onModified = [this] { presenter_.pageModified(); };
  properties_->onModified = [this] { presenter_.pageModified(); };
  resize(480, 560);
}

// loginSettings_ goes before the login page, a child widget deleted later by the base class.
// Clearing the callback stops it from redrawing the page during destruction.
VaultSettingsDialog::~VaultSettingsDialog() {
  if (loginSettings_) loginSettings_->onStateChanged = nullptr;
}

// When replication is refused, it returns before the login settings are read again.
bool VaultSettingsDialog::prepare(RemoteServerManager& manager) {
  if (!presenter_.replicateSettings(VaultSettings::serverOf(context_.control), manager)) return false;
  // The replication may have changed what the log-in page shows.
  loginSettings_->load();
  return true;
}

// Closes only if the presenter's ok() succeeds; otherwise the dialog stays open with the user's
// edits. The qualified call reaches the base class instead of recursing.
void VaultSettingsDialog::accept() {
  if (presenter_.ok()) QDialog::accept();
}

}  // namespace gui::vault
