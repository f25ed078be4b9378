// The page widgets of the setup sheet: each shows its presenter's fields and forwards
// the buttons; the rules are in the presenters.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFont>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWizardPage>

#include <memory>

#include "kit/IconLibrary.h"
#include "kit/Observation.h"
#include "wizard/SetupPages.h"
#include "wizard/SetupSheet.h"
#include "wizard/WizardData.h"
#include "wizard/WizardFlow.h"

namespace gui::wizard {

namespace {

// Presenters take std::string and widgets QString; this pair converts between them. Both
// directions use UTF-8, so a name with accents comes back unchanged.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

// While the directory or a share answers, the pointer shows that the wizard waits.
struct WaitCursor {
  // Qt stacks override cursors, so each set needs one restore. The destructor covers every return
  // from the scope, and code that lifts the cursor in between must put it back before the scope
  // ends.
  WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
};

// The side picture of Welcome and Finish, drawn for its number (214 to 221: taller for
// larger icon sizes).
QPixmap sidePicture(int number) {
  // Number 214 gives scale 1.0 and a picture of 164 by 440; 219 gives 1.5 and 246 by 660.
  // Positions, line step and font sizes use the same scale, so the drawing keeps its proportions.
  const double scale = 1.0 + (number - 214) * 0.1;
  const int w = static_cast<int>(164 * scale), h = static_cast<int>(440 * scale);
  QPixmap pixmap(w, h);
  QPainter p(&pixmap);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, QColor(0x1d, 0x4e, 0x89));
  g.setColorAt(1, QColor(0x0b, 0x22, 0x40));
  p.fillRect(pixmap.rect(), g);
  p.setPen(QColor(0xff, 0xff, 0xff, 0x30));
  // Faint slanted lines from a third of the way down, rising by a third of the width: at scale 1.0
  // the first runs from (0, 146) to (164, 92). The step must be above zero for the loop to end;
  // numbers from 214 up give at least 18.
  for (int y = h / 3; y < h; y += static_cast<int>(18 * scale)) p.drawLine(0, y, w, y - w / 3);
  p.setPen(Qt::white);
  QFont f;
  f.setPointSizeF(16 * scale);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRect(0, static_cast<int>(24 * scale), w, static_cast<int>(40 * scale)), Qt::AlignCenter,
             QStringLiteral("Corvane"));
  f.setPointSizeF(9 * scale);
  f.setBold(false);
  p.setFont(f);
  p.drawText(QRect(0, static_cast<int>(62 * scale), w, static_cast<int>(24 * scale)), Qt::AlignCenter,
             QStringLiteral("file store set-up"));
  return pixmap;
}

// The parent passed to this and the next three helpers owns the new widget, so the pages keep
// plain pointers and delete nothing themselves.
QLabel* wrapped(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  return l;
}

// A label whose "&" letter moves the focus to `buddy`.
QLabel* label(const QString& text, QWidget* buddy, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setBuddy(buddy);
  return l;
}

QLineEdit* edit(const char* name, QWidget* parent, bool password = false) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  if (password) e->setEchoMode(QLineEdit::Password);
  return e;
}

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  // A push button inside a dialog is auto-default unless told otherwise, and Enter in a field
  // could then press it instead of Next.
  b->setAutoDefault(false);
  return b;
}

// The sheet owns its pages after setPage, so the reference is good while a page works. Qt's base
// class deletes the pages after SetupSheet's own members are gone, so a page's destructor must not
// reach through it.
class SetupPage : public QWizardPage {
 public:
  explicit SetupPage(SetupSheet& sheet) : sheet_(sheet) {}

 protected:
  SetupSheet& sheet_;
};

// Finish: what Finish applies (the answers as they are when the page shows) and how
// the first vault is made.
class FinishPage final : public SetupPage {
 public:
  explicit FinishPage(SetupSheet& sheet) : SetupPage(sheet) {
    setObjectName(QStringLiteral("finish"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("Ready to finish"), this);
    QFont f = heading->font();
    f.setPointSize(14);
    f.setBold(true);
    heading->setFont(f);
    layout->addWidget(heading);
    layout->addSpacing(8);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("summary"));
    summary_->setWordWrap(true);
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(summary_);
    layout->addStretch();
  }
  void initializePage() override { summary_->setText(gzSetupSummary(sheet_.data(), sheet_.pageIds())); }

 private:
  QLabel* summary_;
};

// Welcome and Finish: a large title and a text beside the side picture.
class ExteriorPage final : public SetupPage {
 public:
  // Sets neither title nor subtitle, since a subtitle would make the modern style draw its header
  // band. The heading is an ordinary label, and the sheet adds the side picture as the watermark.
  ExteriorPage(SetupSheet& sheet, const QString& title, const QString& text) : SetupPage(sheet) {
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(title, this);
    QFont f = heading->font();
    f.setPointSize(14);
    f.setBold(true);
    heading->setFont(f);
    layout->addWidget(heading);
    layout->addSpacing(16);
    layout->addWidget(wrapped(text, this));
    layout->addStretch();
  }
};

// Follows the path that the other pages with stored answers share: initializePage loads the
// presenter from the answers and fills the fields, validatePage copies the fields back, and the
// presenter's mbNext gets the answers and says whether Next may go on. Returning false keeps the
// page open with what was typed.
class RootFolderWidget final : public SetupPage {
 public:
  explicit RootFolderWidget(SetupSheet& sheet) : SetupPage(sheet) {
    setTitle(QStringLiteral("Archive folder"));
    setSubTitle(QStringLiteral("Accept the default folder for Velloran file vault archives."));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped(
        QStringLiteral("Select an archive folder where Velloran should store the file vaults.\n\nThe archive folder "
                       "should be in a sub folder on the hard drive.\n\nNote that this folder and its file vault sub "
                       "folders should be included in the daily backup routine on the server."),
        this));
    auto* row = new QHBoxLayout;
    folder_ = edit("folderPath", this);
    row->addWidget(label(QStringLiteral("Folder &path:"), folder_, this));
    row->addWidget(folder_, 1);
    auto* pick = button(QStringLiteral("..."), "pickFolder", this);
    row->addWidget(pick);
    layout->addLayout(row);
    layout->addStretch();
    connect(pick, &QPushButton::clicked, this, [this] {
      const QString chosen =
          QFileDialog::getExistingDirectory(this, QStringLiteral("Choose folder..."), folder_->text());
      // An empty result means that the dialog was cancelled, and the typed path then stays. A
      // chosen folder just fills the field; it reaches the presenter with Next.
      if (!chosen.isEmpty()) folder_->setText(chosen);
    });
  }
  void initializePage() override {
    presenter_.mvLoad(sheet_.data());
    folder_->setText(q(presenter_.folder));
  }
  bool validatePage() override {
    presenter_.folder = s(folder_->text().trimmed());
    WaitCursor wait;
    // A copy, so that the fallback can be put in without changing the sheet's own asker.
    ShareAccountAsker ask = sheet_.shareAccountAsker();
    if (!ask) ask = [this](ShareAccountDialog& d) { return showShareDialog(d); };
    return presenter_.mbNext(sheet_.data(), sheet_.prompter(), ask);
  }

 private:
  // Runs inside validatePage, called through mbNext while WaitCursor is active. The busy pointer
  // is lifted so that the dialog shows a normal one, and set again before the return because
  // WaitCursor's destructor will restore once more; the two calls must stay paired.
  bool showShareDialog(ShareAccountDialog& presenter) {
    QGuiApplication::restoreOverrideCursor();
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Share account"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(wrapped(q(presenter.mzExplanation()), &dialog));
    auto* form = new QFormLayout;
    auto* user = edit("shareUser", &dialog);
    user->setText(q(presenter.username));
    auto* password = edit("sharePassword", &dialog, true);
    form->addRow(QStringLiteral("&Username:"), user);
    form->addRow(QStringLiteral("&Password:"), password);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Ok does not close the dialog by itself: the entries go to the presenter, and only a true
    // mbOk accepts. After a refusal the dialog stays open with the entries. Cancelling then
    // returns false although the presenter already holds the refused entries, so a caller must go
    // by the result.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
      presenter.username = s(user->text());
      presenter.password = s(password->text());
      if (presenter.mbOk(sheet_.prompter())) dialog.accept();
    });
    const bool ok = dialog.exec() == QDialog::Accepted;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    return ok;
  }
  RootFolderPage presenter_;
  QLineEdit* folder_;
};

class AdminPasswordWidget final : public SetupPage {
 public:
  explicit AdminPasswordWidget(SetupSheet& sheet) : SetupPage(sheet) {
    setTitle(QStringLiteral("Admin password"));
    setSubTitle(QStringLiteral("Set the admin password."));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped(QStringLiteral("Select a password for the Velloran \"Admin\" user. The \"Admin\" user is "
                                             "always present in a Velloran file vault and is the only user present "
                                             "in a newly created vault."),
                              this));
    auto* form = new QFormLayout;
    password_ = edit("password", this, true);
    confirmation_ = edit("confirmation", this, true);
    form->addRow(QStringLiteral("&Password:"), password_);
    form->addRow(QStringLiteral("&Confirm password:"), confirmation_);
    layout->addLayout(form);
    layout->addStretch();
  }
  bool validatePage() override {
    // Passwords go over untrimmed, since blanks can be part of them. Both entries are passed on as
    // typed; this widget does not compare them.
    presenter_.password = s(password_->text());
    presenter_.confirmation = s(confirmation_->text());
    return presenter_.mbNext(sheet_.data(), sheet_.prompter());
  }

 private:
  AdminPasswordPage presenter_;
  QLineEdit* password_;
  QLineEdit* confirmation_;
};

class SqlUserWidget final : public SetupPage {
 public:
  explicit SqlUserWidget(SetupSheet& sheet) : SetupPage(sheet) {
    setTitle(QStringLiteral("SQL username and password"));
    setSubTitle(QStringLiteral(
        "Set the default SQL username and password used when creating new file vaults on this corvane."));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped(
        QStringLiteral("Select the username and password that Velloran should use to connect to your SQL server. If "
                       "you have more than one SQL server on your network that you want to use with Velloran, you "
                       "can specify a different account when creating the new file vault."),
        this));
    auto* form = new QFormLayout;
    user_ = edit("sqlUser", this);
    password_ = edit("sqlPassword", this, true);
    confirmation_ = edit("sqlConfirmation", this, true);
    form->addRow(QStringLiteral("&Username:"), user_);
    form->addRow(QStringLiteral("&Password:"), password_);
    form->addRow(QStringLiteral("&Confirm password:"), confirmation_);
    layout->addLayout(form);
    layout->addStretch();
  }
  // Puts just the username on the page. The password fields are not filled from the answers, so a
  // stored password is not shown.
  void initializePage() override {
    presenter_.mvLoad(sheet_.data());
    user_->setText(q(presenter_.username));
  }
  bool validatePage() override {
    presenter_.username = s(user_->text().trimmed());
    presenter_.password = s(password_->text());
    presenter_.confirmation = s(confirmation_->text());
    return presenter_.mbNext(sheet_.data(), sheet_.prompter());
  }

 private:
  SqlUserPage presenter_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLineEdit* confirmation_;
};

// A kit icon as pixmaps at the list's size and twice it (for a scaled screen).
QIcon accountIcon(const QString& name) {
  QIcon out;
  for (int edge : {16, 32}) out.addPixmap(QPixmap::fromImage(icons::render(name, edge)));
  return out;
}

// The lists of the account picker and their buttons.
class PickerView {
 public:
  // Keeps references and owns neither the picker nor the page. The page must call setAll and
  // setTarget before refresh, copy, remove or find run, because these use the list pointers
  // directly.
  PickerView(AccountPicker& picker, SetupSheet& sheet, QWidget* page) : picker_(picker), sheet_(sheet), page_(page) {}

  QListWidget* list(const char* name) {
    auto* l = new QListWidget(page_);
    l->setObjectName(QString::fromLatin1(name));
    l->setSelectionMode(QAbstractItemView::ExtendedSelection);
    l->setMinimumHeight(90);
    l->setIconSize(QSize(16, 16));
    return l;
  }
  void setAll(QListWidget* all) { all_ = all; }
  void setTarget(int i, QListWidget* l) {
    // Grows the table to reach i, so targets can be set in any order: setting 1 first makes two
    // slots, with slot 0 null until it is set. refresh fills each slot, so no gap may be left by
    // then, and i must not be negative, as the cast would make it huge.
    if (targets_.size() <= static_cast<size_t>(i)) targets_.resize(static_cast<size_t>(i) + 1);
    targets_[static_cast<size_t>(i)] = l;
  }
  void fill(const std::vector<AccountRow>& rows, QListWidget* l) {
    // clear deletes the old items and with them the selection. The rows are then added in the
    // picker's order and the list is left unsorted, so a row number in the list is also the index
    // in the picker; copy, remove and find depend on that.
    l->clear();
    for (const AccountRow& r : rows) {
      // A person for a user, people for a group (the kit's drawings, as the settings'
      // account lists show them), drawn into pixmaps here: an icon that kept this
      // library's drawing engine would outlive the library, which the program unloads.
      const QString name = r.kind == AccountKind::User ? QStringLiteral("PNG_USER") : QStringLiteral("PNG_GROUPS");
      auto* item = new QListWidgetItem(accountIcon(name), q(r.mzText()), l);
      item->setToolTip(q(r.accountName));
    }
  }
  void refresh() {
    fill(picker_.all(), all_);
    for (size_t i = 0; i < targets_.size(); ++i) fill(picker_.target(static_cast<int>(i)), targets_[i]);
  }
  // Gives row numbers in the order in which Qt lists the selection, which need not be ascending;
  // with nothing selected the result is empty. It is static so that the LDAP contexts page can use
  // it without a picker.
  static std::vector<int> selected(QListWidget* l) {
    std::vector<int> rows;
    for (QListWidgetItem* item : l->selectedItems()) rows.push_back(l->row(item));
    return rows;
  }
  // The target number picks both the presenter's list and the widget. With rows 2 and 5 marked,
  // the picker gets those two numbers and the target is drawn again from its result. The full list
  // is not rebuilt, so its marks stay.
  void copy(int target) {
    picker_.mvCopy(target, selected(all_));
    fill(picker_.target(target), targets_[static_cast<size_t>(target)]);
  }
  void remove(int target) {
    // The marked rows are read before the picker changes, while they still match it; afterwards
    // the list is rebuilt from the picker.
    picker_.mvRemove(target, selected(targets_[static_cast<size_t>(target)]));
    fill(picker_.target(target), targets_[static_cast<size_t>(target)]);
  }
  void find() {
    bool ok = false;
    const QString name = QInputDialog::getText(
        page_, QStringLiteral("Find User or Group"),
        QStringLiteral("Name of user or group:\n\nExamples: alice, COMPUTER\\staff, DOMAIN\\Engineers"),
        QLineEdit::Normal, QString(), &ok);
    if (!ok) return;
    const int row = picker_.miFind(s(name), sheet_.lookup(), sheet_.prompter());
    if (row < 0) return;
    // The row counts in the picker's list as it is after the search, so the widget is filled again
    // before the row is used. The found account is then selected and scrolled into view, ready for
    // a ">" button.
    fill(picker_.all(), all_);
    all_->clearSelection();
    all_->setCurrentRow(row);
    all_->scrollToItem(all_->item(row));
    all_->setFocus();
  }

 private:
  AccountPicker& picker_;
  SetupSheet& sheet_;
  QWidget* page_;
  QListWidget* all_ = nullptr;
  std::vector<QListWidget*> targets_;
};

// Two target lists share one picker and one full list. The buttons change the picker at once, so
// the widgets hold nothing that Next would have to collect.
class VaultAccessWidget final : public SetupPage {
 public:
  explicit VaultAccessWidget(SetupSheet& sheet) : SetupPage(sheet), view_(presenter_.picker, sheet, this) {
    setTitle(QStringLiteral("Security"));
    setSubTitle(QStringLiteral("Set access options."));
    auto* grid = new QGridLayout(this);
    grid->addWidget(wrapped(QStringLiteral("Choose the system users and groups that may create and remove vaults on "
                                           "this server, and those that may attach existing vaults to it."),
                            this),
                    0, 0, 1, 3);
    auto* all = view_.list("allAccounts");
    grid->addWidget(label(QStringLiteral("A&ll users and groups:"), all, this), 1, 0);
    view_.setAll(all);
    // Spans rows 2 to 5, so the full list stands beside the create list (2 and 3), the attach
    // label (4) and the attach list (5).
    grid->addWidget(all, 2, 0, 4, 1);
    auto* createList = view_.list("createList");
    auto* attachList = view_.list("attachList");
    view_.setTarget(VaultAccessPage::kCreate, createList);
    view_.setTarget(VaultAccessPage::kAttach, attachList);
    grid->addWidget(label(QStringLiteral("Can &create and remove:"), createList, this), 1, 2);
    grid->addWidget(createList, 2, 2, 2, 1);
    grid->addWidget(label(QStringLiteral("Can &attach to:"), attachList, this), 4, 2);
    grid->addWidget(attachList, 5, 2);
    auto* createButtons = new QVBoxLayout;
    auto* createAdd = button(QStringLiteral(">"), "createAdd", this);
    auto* createRemove = button(QStringLiteral("<"), "createRemove", this);
    createButtons->addStretch();
    createButtons->addWidget(createAdd);
    createButtons->addWidget(createRemove);
    createButtons->addStretch();
    grid->addLayout(createButtons, 2, 1, 2, 1);
    auto* attachButtons = new QVBoxLayout;
    auto* attachAdd = button(QStringLiteral(">"), "attachAdd", this);
    auto* attachRemove = button(QStringLiteral("<"), "attachRemove", this);
    attachButtons->addStretch();
    attachButtons->addWidget(attachAdd);
    attachButtons->addWidget(attachRemove);
    attachButtons->addStretch();
    grid->addLayout(attachButtons, 5, 1);
    auto* find = button(QStringLiteral("Find User or Group"), "findAccount", this);
    grid->addWidget(find, 6, 0, Qt::AlignLeft);
    connect(createAdd, &QPushButton::clicked, this, [this] { view_.copy(VaultAccessPage::kCreate); });
    connect(createRemove, &QPushButton::clicked, this, [this] { view_.remove(VaultAccessPage::kCreate); });
    connect(attachAdd, &QPushButton::clicked, this, [this] { view_.copy(VaultAccessPage::kAttach); });
    connect(attachRemove, &QPushButton::clicked, this, [this] { view_.remove(VaultAccessPage::kAttach); });
    connect(find, &QPushButton::clicked, this, [this] { view_.find(); });
  }
  void initializePage() override {
    // The presenter must load first: the lists do not follow the picker by themselves, and refresh
    // draws it as it is at that moment.
    presenter_.mvLoad(sheet_.data(), sheet_.lookup());
    view_.refresh();
  }
  bool validatePage() override { return presenter_.mbNext(sheet_.data(), sheet_.prompter()); }

 private:
  // Declared before view_, because view_ is built with a reference to presenter_.picker and
  // members are built in this order and destroyed in reverse.
  VaultAccessPage presenter_;
  PickerView view_;
};

class LoginTypeWidget final : public SetupPage {
 public:
  explicit LoginTypeWidget(SetupSheet& sheet) : SetupPage(sheet) {
    setTitle(QStringLiteral("Login type"));
    setSubTitle(QStringLiteral("Choose login type."));
    auto* layout = new QVBoxLayout(this);
    // The order carries meaning: a button's position is the presenter's choice, so 0 is Velloran
    // login, 1 system account login and 2 LDAP login. Moving an entry would put a text on another
    // choice.
    const struct {
      const char* text;
      const char* name;
    } choices[] = {
        {"&Velloran login", "ownUsers"}, {"&System account login", "systemAccounts"}, {"&LDAP login", "ldapLogin"}};
    for (const auto& c : choices) {
      auto* r = new QRadioButton(QString::fromUtf8(c.text), this);
      r->setObjectName(QString::fromLatin1(c.name));
      buttons_.push_back(r);
      layout->addWidget(r);
    }
    layout->addSpacing(12);
    layout->addWidget(wrapped(
        QStringLiteral("Velloran login: the vaults keep users of their own, with their own passwords.\nSystem account "
                       "login: users log in with the accounts and passwords of this computer.\nLDAP login: users "
                       "log in with their accounts of a directory server."),
        this));
    layout->addStretch();
  }
  void initializePage() override {
    presenter_.mvLoad(sheet_.data());
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(static_cast<int>(i) == presenter_.choice);
  }
  bool validatePage() override {
    // Reset first, so that -1 remains when no button is checked; with the third checked the loop
    // leaves 2.
    presenter_.choice = -1;
    for (size_t i = 0; i < buttons_.size(); ++i)
      if (buttons_[i]->isChecked()) presenter_.choice = static_cast<int>(i);
    // Qt runs validatePage before it asks nextId where to go, so what mvNext writes to the answers
    // is there when giNextPage reads them. This page has no check that could hold Next back.
    presenter_.mvNext(sheet_.data());
    return true;
  }

 private:
  LoginTypePage presenter_;
  std::vector<QRadioButton*> buttons_;
};

// Works like the vault access page but with one target list, number 0, which setTarget and both
// arrow buttons must agree on.
class SystemAccountsWidget final : public SetupPage {
 public:
  explicit SystemAccountsWidget(SetupSheet& sheet) : SetupPage(sheet), view_(presenter_.picker, sheet, this) {
    setTitle(QStringLiteral("System account login settings"));
    setSubTitle(QStringLiteral("Select users and groups."));
    auto* grid = new QGridLayout(this);
    grid->addWidget(wrapped(QStringLiteral("Choose the system users and groups whose accounts may log in to the "
                                           "vaults."),
                            this),
                    0, 0, 1, 3);
    auto* all = view_.list("allAccounts");
    auto* added = view_.list("addedList");
    grid->addWidget(label(QStringLiteral("A&ll users and groups:"), all, this), 1, 0);
    grid->addWidget(label(QStringLiteral("&Added users and groups:"), added, this), 1, 2);
    view_.setAll(all);
    view_.setTarget(0, added);
    grid->addWidget(all, 2, 0);
    grid->addWidget(added, 2, 2);
    auto* buttons = new QVBoxLayout;
    auto* add = button(QStringLiteral(">"), "addAccount", this);
    auto* remove = button(QStringLiteral("<"), "removeAccount", this);
    buttons->addStretch();
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch();
    grid->addLayout(buttons, 2, 1);
    auto* find = button(QStringLiteral("Find User or Group"), "findAccount", this);
    grid->addWidget(find, 3, 0, Qt::AlignLeft);
    connect(add, &QPushButton::clicked, this, [this] { view_.copy(0); });
    connect(remove, &QPushButton::clicked, this, [this] { view_.remove(0); });
    connect(find, &QPushButton::clicked, this, [this] { view_.find(); });
  }
  void initializePage() override {
    presenter_.mvLoad(sheet_.data(), sheet_.lookup());
    view_.refresh();
  }
  bool validatePage() override { return presenter_.mbNext(sheet_.data(), sheet_.prompter()); }

 private:
  SystemAccountsPage presenter_;
  PickerView view_;
};

class LdapServerWidget final : public SetupPage {
 public:
  explicit LdapServerWidget(SetupSheet& sheet) : SetupPage(sheet) {
    setTitle(QStringLiteral("LDAP login server"));
    setSubTitle(QStringLiteral("Select an LDAP server."));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped(QStringLiteral("Enter the directory server that users log in against. The connection "
                                             "is encrypted with StartTLS when the server offers it, or with ldaps on "
                                             "port 636; a directory that offers neither needs an encryption "
                                             "setting that allows the password in clear."),
                              this));
    auto* form = new QFormLayout;
    server_ = edit("ldapServer", this);
    port_ = edit("ldapPort", this);
    // Five characters are enough for the highest port, 65535. The field takes letters too, and the
    // text goes to the presenter without a check here.
    port_->setMaxLength(5);
    encryption_ = new QComboBox(this);
    encryption_->setObjectName(QStringLiteral("ldapEncryption"));
    // The position in the box is cast to LdapEncryption and back, so the texts must stand in the
    // order of that enum's values, counted from 0.
    encryption_->addItems(gui::accounts::gvLdapEncryptionTexts());
    form->addRow(QStringLiteral("&Server name:"), server_);
    form->addRow(QStringLiteral("&Port:"), port_);
    form->addRow(QStringLiteral("&Encryption:"), encryption_);
    layout->addLayout(form);
    layout->addStretch();
    // activated comes from the user's own choice, not from setCurrentIndex. Setting the box back
    // below, or filling it in initializePage, therefore asks nothing again. validatePage does not
    // read the box, as the presenter already has the choice.
    connect(encryption_, &QComboBox::activated, this, [this](int index) {
      presenter_.mbSetEncryption(static_cast<gui::accounts::LdapEncryption>(index), sheet_.prompter());
      encryption_->setCurrentIndex(static_cast<int>(presenter_.encryption));  // declined: as it was
    });
  }
  void initializePage() override {
    presenter_.options = sheet_.ldapOptions();
    presenter_.mvLoad(sheet_.data());
    server_->setText(q(presenter_.server));
    port_->setText(q(presenter_.port));
    encryption_->setCurrentIndex(static_cast<int>(presenter_.encryption));
  }
  bool validatePage() override {
    presenter_.server = s(server_->text().trimmed());
    presenter_.port = s(port_->text().trimmed());
    WaitCursor wait;
    return presenter_.mbNext(sheet_.data(), sheet_.prompter());
  }

 private:
  LdapServerPage presenter_;
  QLineEdit* server_;
  QLineEdit* port_;
  QComboBox* encryption_;
};

class LdapUserWidget final : public SetupPage {
 public:
  explicit LdapUserWidget(SetupSheet& sheet) : SetupPage(sheet) {
    setTitle(QStringLiteral("LDAP login user"));
    setSubTitle(QStringLiteral("Select a user on the server."));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped(QStringLiteral("Enter the directory account the server binds with to look users up: "
                                             "the context that holds it, its name and its password."),
                              this));
    auto* form = new QFormLayout;
    context_ = edit("ldapContext", this);
    user_ = edit("ldapUser", this);
    password_ = edit("ldapPassword", this, true);
    form->addRow(QStringLiteral("&Context:"), context_);
    form->addRow(QStringLiteral("&Username:"), user_);
    form->addRow(QStringLiteral("&Password:"), password_);
    layout->addLayout(form);
    layout->addStretch();
    // textEdited reports typing but not clear or setText. The presenter thus gets the password
    // with each edit, which is why validatePage does not read the field, and emptying the field
    // from code leaves the presenter's password alone.
    connect(password_, &QLineEdit::textEdited, this,
            [this](const QString& text) { presenter_.mvEditPassword(s(text)); });
  }
  void initializePage() override {
    presenter_.options = sheet_.ldapOptions();
    presenter_.mvLoad(sheet_.data());
    context_->setText(q(presenter_.context));
    user_->setText(q(presenter_.username));
  }
  bool validatePage() override {
    presenter_.context = s(context_->text().trimmed());
    presenter_.username = s(user_->text().trimmed());
    WaitCursor wait;
    const bool ok = presenter_.mbNext(sheet_.data(), sheet_.prompter());
    // Cleared only once the presenter has accepted, so after a refusal the typed text is still
    // there to correct. An empty field on a later visit therefore need not mean that no password
    // was given.
    if (ok) password_->clear();
    return ok;
  }

 private:
  LdapUserPage presenter_;
  QLineEdit* context_;
  QLineEdit* user_;
  QLineEdit* password_;
};

class LdapContextsWidget final : public SetupPage {
 public:
  explicit LdapContextsWidget(SetupSheet& sheet) : SetupPage(sheet) {
    setTitle(QStringLiteral("LDAP login contexts"));
    setSubTitle(QStringLiteral("Select contexts that should have access."));
    auto* grid = new QGridLayout(this);
    grid->addWidget(wrapped(QStringLiteral("Enter the contexts in which users are looked up when they log in."), this),
                    0, 0, 1, 2);
    toAdd_ = edit("contextToAdd", this);
    grid->addWidget(label(QStringLiteral("&Context to add:"), toAdd_, this), 1, 0, 1, 2);
    grid->addWidget(toAdd_, 2, 0);
    auto* add = button(QStringLiteral("&Add"), "addContext", this);
    grid->addWidget(add, 2, 1);
    list_ = new QListWidget(this);
    grid->addWidget(label(QStringLiteral("&List of contexts:"), list_, this), 3, 0, 1, 2);
    list_->setObjectName(QStringLiteral("contexts"));
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid->addWidget(list_, 4, 0);
    auto* remove = button(QStringLiteral("&Remove"), "removeContext", this);
    grid->addWidget(remove, 4, 1, Qt::AlignTop);
    connect(add, &QPushButton::clicked, this, [this] {
      // The field is emptied whatever mvAdd makes of the text. The list is rebuilt from the
      // presenter rather than changed in place, so it shows what was in fact kept.
      presenter_.mvAdd(s(toAdd_->text().trimmed()));
      toAdd_->clear();
      show();
    });
    connect(remove, &QPushButton::clicked, this, [this] {
      presenter_.mvRemove(PickerView::selected(list_));
      show();
    });
  }
  void initializePage() override {
    presenter_.options = sheet_.ldapOptions();
    presenter_.mvLoad(sheet_.data());
    show();
  }
  bool validatePage() override {
    // A context typed but not added is handed over as well. mbNext can change both toAdd and the
    // contexts, so the field and the list are refreshed from the presenter, after a refusal too.
    presenter_.toAdd = s(toAdd_->text().trimmed());
    WaitCursor wait;
    const bool ok = presenter_.mbNext(sheet_.data(), sheet_.prompter());
    toAdd_->setText(q(presenter_.toAdd));
    show();
    return ok;
  }

 private:
  // Adds the contexts in the presenter's order, so the row numbers given to mvRemove are valid
  // indexes. The name hides QWidget::show for calls inside this class; that one is not virtual and
  // Qt calls it through the base class, so showing the page is unaffected.
  void show() {
    list_->clear();
    for (const std::string& c : presenter_.contexts) list_->addItem(q(c));
  }
  LdapContextsPage presenter_;
  QLineEdit* toAdd_;
  QListWidget* list_;
};

}  // namespace

// Keeps references to the answers, the prompter and the lookup, so these must outlive the sheet.
// The set of pages is fixed here from the answers as they stand; answers given later can change
// the route through nextId but add no page.
SetupSheet::SetupSheet(WizardData& data, Prompter& prompter, IAccountLookup& lookup, DirectorySettings ldapOptions,
                       ShareAccountAsker askShareAccount, QWidget* parent)
    : QWizard(parent),
      data_(data),
      prompter_(prompter),
      lookup_(lookup),
      ldapOptions_(std::move(ldapOptions)),
      askShareAccount_(std::move(askShareAccount)) {
  setWindowTitle(QStringLiteral("Corvane Configuration"));
  setWizardStyle(QWizard::ModernStyle);
  // Qt then calls a page's initializePage only the first time that it is shown, and Back does not
  // reset the page, so typed text survives going back and forth.
  setOption(QWizard::IndependentPages, true);
  setOption(QWizard::NoBackButtonOnStartPage, true);
  setOption(QWizard::HaveHelpButton, false);
  setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
  setMinimumSize(680, 500);
  pages_ = gvChoosePages(data_);
  // The style's small icon size picks the picture number. The picture is drawn once and shared by
  // the two pages that use it.
  const QPixmap side = sidePicture(giSideBitmap(style()->pixelMetric(QStyle::PM_SmallIconSize)));
  for (int id : pages_) {
    QWizardPage* page = nullptr;
    switch (id) {
      case kPageWelcome:
        page = new ExteriorPage(*this, QStringLiteral("Welcome!"),
                                QStringLiteral("This wizard will guide you through the steps necessary to configure "
                                               "the corvane before connecting any clients to it. Press Next to "
                                               "start."));
        break;
      case kPageFinish:
        page = new FinishPage(*this);
        break;
      case kPageRootFolder:
        page = new RootFolderWidget(*this);
        break;
      case kPageAdminPwd:
        page = new AdminPasswordWidget(*this);
        break;
      case kPageSqlUser:
        page = new SqlUserWidget(*this);
        break;
      case kPageCVAccess:
        page = new VaultAccessWidget(*this);
        break;
      case kPageLoginType:
        page = new LoginTypeWidget(*this);
        break;
      case kPageWinSettings:
        page = new SystemAccountsWidget(*this);
        break;
      case kPageLdapServer:
        page = new LdapServerWidget(*this);
        break;
      case kPageLdapUser:
        page = new LdapUserWidget(*this);
        break;
      case kPageLdapContexts:
        page = new LdapContextsWidget(*this);
        break;
      default:
        // Goes on with the next number, so no null page reaches setPixmap or setPage below.
        continue;
    }
    if (id == kPageWelcome || id == kPageFinish) page->setPixmap(QWizard::WatermarkPixmap, side);
    setPage(id, page);
  }
  // With no page there is no Welcome to start from, and runSetupSheet checks pageIds for that case
  // before it runs the dialog. A list that is not empty must hold Welcome.
  if (!pages_.empty()) setStartId(kPageWelcome);
  // The steps an end-to-end test waits for, and a picture of each page once it is drawn.
  connect(this, &QWizard::currentIdChanged, this, [this](int id) {
    // A zero timer fires once control is back in the event loop, after the page change is done. If
    // the wizard has moved on by then, the test on the number drops this report, as the picture
    // would show another page.
    QTimer::singleShot(0, this, [this, id] {
      if (currentId() != id) return;
      observation::screenshot(this, QStringLiteral("wizard-%1").arg(id));
      observation::tell(QStringLiteral("wizard-page %1").arg(id));
    });
  });
  connect(this, &QDialog::finished, this, [](int result) {
    observation::tell(QStringLiteral("wizard-finished %1").arg(result == QDialog::Accepted ? "accepted" : "cancelled"));
  });
}

// Qt asks this when it updates the buttons as well as on Next, so it must stay free of side
// effects. A result of -1 marks the current page as the last.
int SetupSheet::nextId() const { return giNextPage(currentId(), pages_, data_); }

void SetupSheet::reject() {
  // Without a confirmation the base class is not called and the sheet stays open. With it, exec
  // ends with Rejected, which runSetupSheet turns into kSetupCancelled.
  if (gbConfirmCancel(prompter_)) QWizard::reject();
}

}  // namespace gui::wizard
