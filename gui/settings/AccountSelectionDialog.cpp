// The dialogs of an account selection: they show and forward; the rules are in AccountSelection.
#include "settings/AccountSelectionDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "settings/DialogParts.h"

namespace gui::common {

// The dialog holds a reference to the selection, so the selection must outlive it. The widgets are
// made before the signals are connected, and fill() runs last because it needs list_.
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
  // Nothing is selected at first; the list's selection signal below switches this button on and
  // off.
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
  // The browser lives only for this call. Cancel returns before the selection is touched; OK hands
  // over names, which miAddPicked resolves again before the list is redrawn.
  connect(advanced, &QPushButton::clicked, this, [this] {
    AccountBrowserDialog browser(selection_.mvBrowse(), this);
    if (browser.exec() != QDialog::Accepted) return;
    selection_.miAddPicked(browser.picked());
    fill();
  });
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(name_, &QLineEdit::textChanged, this,
          [this](const QString& t) { add_->setEnabled(AccountSelection::mbCanAdd(t)); });
  connect(add_, &QPushButton::clicked, this, [this] { add(); });
  connect(list_, &QListWidget::itemSelectionChanged, this,
          [this] { remove_->setEnabled(!list_->selectedItems().isEmpty()); });
  // The widget's row numbers serve as indexes into mvShown(), because fill() adds items in that
  // order. So fill() must follow each change, or the next removal would hit other rows.
  connect(remove_, &QPushButton::clicked, this, [this] {
    selection_.mvRemove(selectedRows(list_));
    fill();
  });
  // The selection is accepted before the dialog closes, so the caller's lists are up to date when
  // exec() returns.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    selection_.mvAccept();
    accept();
  });
  // Escape and the window's close button call reject() directly and bypass this handler; mbRun
  // covers them with its own mvCancel.
  connect(buttons, &QDialogButtonBox::rejected, this, [this] {
    selection_.mvCancel();
    reject();
  });
  setMinimumSize(445, 449);
  fill();
}

// Without this, Return or the keypad's Enter in the name field would go to QDialog, which clicks
// its default button.
void AccountSelectionDialog::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && focusWidget() == name_) {
    add();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Enter gets here even while the Add button is disabled, so the text is tested again.
void AccountSelectionDialog::add() {
  if (!AccountSelection::mbCanAdd(name_->text())) return;
  const int row = selection_.miAdd(name_->text());
  // The typed text stays in the field, ready to be corrected.
  if (row < 0) {
    name_->setFocus();
    return;
  }
  // Clearing the field also disables Add, through textChanged. `row` is an index into mvShown(),
  // so it fits the list that fill() builds next.
  name_->clear();
  fill(row);
}

void AccountSelectionDialog::fill(int select) {
  list_->clear();
  for (const AccessItem& row : selection_.mvShown())
    list_->addItem(new QListWidgetItem(accountRowIcon(row), QString::fromStdString(row.mzText())));
  // The default -1 selects nothing. With three rows, 0 to 2 select one.
  if (select >= 0 && select < list_->count()) {
    list_->setCurrentRow(select);
    list_->setFocus();
  }
}

AccountBrowserDialog::AccountBrowserDialog(std::vector<AccountRow> accounts, QWidget* parent)
    : QDialog(parent), accounts_(std::move(accounts)) {
  setWindowTitle(QStringLiteral("Select Users or Groups"));
  setObjectName(QStringLiteral("AccountBrowser"));
  // Sorted once, as fill() only filters. Rows with equal text, such as a user and a group of one
  // name, keep the lookup's order.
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
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  resize(420, 440);
  fill();
}

// Rebuilds the list at each change of the filter, so a selection made before is lost. The filter
// is matched against the shown text, domain included; blanks alone show every account.
void AccountBrowserDialog::fill() {
  list_->clear();
  const QString filter = filter_->text().trimmed();
  for (const AccountRow& row : accounts_) {
    const QString text = QString::fromStdString(row.mzText());
    if (!filter.isEmpty() && !text.contains(filter, Qt::CaseInsensitive)) continue;
    auto* item = new QListWidgetItem(accountRowIcon({kRightCreate, row.kind, row.accountName, false, false}), text);
    // The shown text "name (DOMAIN\name)" cannot be resolved as a name, so the item carries the
    // full name for picked().
    item->setData(Qt::UserRole, QString::fromStdString(row.accountName));
    list_->addItem(item);
  }
}

std::vector<std::string> AccountBrowserDialog::picked() const {
  std::vector<std::string> names;
  for (QListWidgetItem* item : list_->selectedItems())
    names.push_back(item->data(Qt::UserRole).toString().toStdString());
  return names;
}

// On OK the dialog has already called mvAccept; every other way out ends in mvCancel here.
bool DialogSelectionRunner::mbRun(AccountSelection& selection) {
  AccountSelectionDialog dialog(selection, parent_);
  if (dialog.exec() == QDialog::Accepted) return true;
  selection.mvCancel();
  return false;
}

}  // namespace gui::common
