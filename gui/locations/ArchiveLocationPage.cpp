/*
 * Shows one archive location and passes what is typed to the presenter, which holds the texts.
 * Edits reach the presenter when a field is finished, and through commitEdits before another
 * location is selected. After that refresh copies the presenter's texts back into the widgets.
 */
#include "locations/ArchiveLocationPage.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace gui::locations {

ArchiveLocationPage::ArchiveLocationPage(ArchiveLocationPresenter& presenter, QWidget* parent)
    : QWidget(parent), presenter_(presenter) {
  auto* layout = new QVBoxLayout(this);
  auto* info = new QGroupBox(QStringLiteral("Information"), this);
  auto* infoForm = new QFormLayout(info);
  path_ = new QLabel(info);
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  path_->setWordWrap(true);
  infoForm->addRow(QStringLiteral("Path:"), path_);
  layout->addWidget(info);

  account_ = new QGroupBox(QStringLiteral("Account for the computer"), this);
  auto* form = new QFormLayout(account_);
  user_ = new QLineEdit(account_);
  password_ = new QLineEdit(account_);
  password_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("&Username:"), user_);
  form->addRow(QStringLiteral("&Password:"), password_);
  layout->addWidget(account_);
  layout->addStretch(1);

  // Qt sends editingFinished on Return or when the field loses focus, not on setText, so refresh
  // can fill the fields without its texts coming back as edits.
  connect(user_, &QLineEdit::editingFinished, this, [this] { presenter_.mvEditUsername(user_->text().toStdString()); });
  connect(password_, &QLineEdit::editingFinished, this,
          [this] { presenter_.mvEditPassword(password_->text().toStdString()); });
  refresh();
}

void ArchiveLocationPage::commitEdits() {
  if (!account_->isEnabled()) return;
  presenter_.mvEditUsername(user_->text().toStdString());
  presenter_.mvEditPassword(password_->text().toStdString());
}

void ArchiveLocationPage::select(int index) {
  // The pending edits belong to the location still current in the presenter; after mvSelect they
  // would land on the new one.
  commitEdits();
  presenter_.mvSelect(index);
  refresh();
}

void ArchiveLocationPage::refresh() {
  const std::string path = presenter_.mzPath();
  // With no location loaded the label stays empty; the placeholder needs at least one location
  // whose path is empty.
  path_->setText(path.empty() && presenter_.miCount() > 0 ? QStringLiteral("(the folder cannot be reached)")
                                                          : QString::fromStdString(path));
  account_->setEnabled(presenter_.mbAccountEnabled());
  user_->setText(QString::fromStdString(presenter_.mzShownUsername()));
  password_->setText(QString::fromStdString(presenter_.mzShownPassword()));
}

}  // namespace gui::locations
