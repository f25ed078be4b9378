// The directory log-in settings' dialog: it shows and forwards; the rules are in LdapSettings.
#include "accounts/LdapSettingsDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "accounts/SettingsDialogs.h"
#include "settings/DialogParts.h"

namespace gui::accounts {

// Builds the form over a settings editor that the caller owns and must keep alive longer than the
// dialog. The values live in the editor: typing in a field passes its text on at once, and
// showFields copies the editor's fields back into the widgets after Add, Remove and OK. The
// widgets are filled before their signals are connected, so opening the form marks nothing as
// changed. OK closes the dialog when the editor answers true, after its own check, test and save.
LdapSettingsDialog::LdapSettingsDialog(LdapSettingsEditor& editor, QWidget* parent) : QDialog(parent), editor_(editor) {
  setWindowTitle(QStringLiteral("LDAP Settings"));
  setObjectName(QStringLiteral("LdapSettings"));
  auto* layout = new QVBoxLayout(this);
  auto* serverBox = new QGroupBox(QStringLiteral("LDAP server"), this);
  auto* serverForm = new QFormLayout(serverBox);
  server_ = new QLineEdit(serverBox);
  port_ = new QLineEdit(serverBox);
  // The validator keeps letters out, but an empty field is still let through while typing, so the
  // editor's own port check stays necessary.
  port_->setValidator(new QIntValidator(1, 65535, port_));
  serverForm->addRow(QStringLiteral("&Server:"), server_);
  serverForm->addRow(QStringLiteral("&Port:"), port_);
  encryption_ = new QComboBox(serverBox);
  encryption_->setObjectName(QStringLiteral("encryption"));
  // The row of a text must equal its enum value, because the index is cast to Encryption and back.
  encryption_->addItems(gvLdapEncryptionTexts());
  serverForm->addRow(QStringLiteral("Encr&yption:"), encryption_);
  layout->addWidget(serverBox);

  auto* userBox = new QGroupBox(QStringLiteral("Account the server binds with"), this);
  auto* userForm = new QFormLayout(userBox);
  userName_ = new QLineEdit(userBox);
  password_ = common::passwordEdit(userBox);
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
  // This field takes textChanged, so the setText in showFields also comes back here; it writes the
  // same text again and marks nothing.
  connect(contextToAdd_, &QLineEdit::textChanged, this,
          [this](const QString& t) { editor_.contextToAdd = t.toStdString(); });
  // The signal activated comes from the user's choice and not from setCurrentIndex, so putting the
  // old row back does not ask the warning again.
  connect(encryption_, &QComboBox::activated, this, [this](int index) {
    editor_.mbSetEncryption(static_cast<LdapSettingsEditor::Encryption>(index));
    encryption_->setCurrentIndex(static_cast<int>(editor_.encryption()));  // declined: as it was
  });
  connect(addContext, &QPushButton::clicked, this, [this] {
    editor_.mvAddContext();
    showFields();
  });
  connect(removeContext, &QPushButton::clicked, this, [this] {
    // The selected rows serve as indices into the editor's contexts, which holds because
    // showFields lists them in the same order.
    editor_.mvRemoveContexts(common::selectedRows(contexts_));
    showFields();
  });
  connect(test, &QPushButton::clicked, this, [this] {
    setCursor(Qt::WaitCursor);
    // The result is not needed here: the editor tells success and failure itself.
    editor_.mbTest();
    unsetCursor();
  });
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    setCursor(Qt::WaitCursor);
    const bool done = editor_.mbOk();
    unsetCursor();
    // The fields are shown again even when the dialog stays open, since mbOk may have moved the
    // text of contextToAdd into the list.
    showFields();
    if (done) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(520, 560);
}

// The setText calls do not emit textEdited, so a refresh does not count as an edit. The password
// field is left out on purpose: a typed password stays in it, and a stored one is not revealed.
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

bool gbShowLdapSettingsDialog(QWidget* parent, const std::string& ldapUsersKey, Prompter& prompter) {
  // The editor is declared before the dialog, so it is destroyed after the dialog that refers to
  // it. It must be loaded first, because the dialog's constructor copies its fields.
  LdapSettingsEditor editor(ldapUsersKey, prompter);
  editor.mvLoad();
  LdapSettingsDialog dialog(editor, parent);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace gui::accounts
