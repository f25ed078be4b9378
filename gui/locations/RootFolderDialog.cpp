/*
 * Collects a name and a path for a new root folder and hands them to the presenter, which does the
 * creating and tells the user of any refusal. The fields start from the presenter's values and are
 * written back when Create is pressed.
 */
#include "locations/RootFolderDialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace gui::locations {

RootFolderDialog::RootFolderDialog(RootFolderPresenter& presenter, QWidget* parent)
    : QDialog(parent), presenter_(presenter) {
  setWindowTitle(QStringLiteral("Create New Root Folder"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  name_ = new QLineEdit(QString::fromStdString(presenter.name), this);
  path_ = new QLineEdit(QString::fromStdString(presenter.path), this);
  path_->setMinimumWidth(320);
  auto* browse = new QPushButton(QStringLiteral("&Browse..."), this);
  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(path_, 1);
  pathRow->addWidget(browse);
  form->addRow(QStringLiteral("Archive folder &name:"), name_);
  auto* pathLabel = new QLabel(QStringLiteral("Archive folder &path:"), this);
  pathLabel->setBuddy(path_);
  form->addRow(pathLabel, pathRow);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QStringLiteral("Create"), QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(QDialogButtonBox::Cancel);
  // accept is virtual, so this connection reaches the override below and not the plain closing of
  // the dialog.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString picked =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Choose root folder..."), path_->text());
    // A cancelled picker returns an empty string; the path typed so far then stays.
    if (!picked.isEmpty()) path_->setText(picked);
  });
  layout->addWidget(buttons);
}

// Spaces around both entries are cut first, so a name of blanks counts as missing. The base
// accept, which closes the dialog, runs only after mbCreate succeeds.
void RootFolderDialog::accept() {
  presenter_.name = name_->text().trimmed().toStdString();
  presenter_.path = path_->text().trimmed().toStdString();
  if (presenter_.mbCreate()) QDialog::accept();
}

}  // namespace gui::locations
