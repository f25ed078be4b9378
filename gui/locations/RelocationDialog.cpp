/*
 * Shows a presenter's rows and plan and passes each edit on to it. The presenter holds the data:
 * refresh redraws both tables from it after a change, and showSelected loads the selected row into
 * the path edit and the slider. Table row numbers serve as the presenter's row indexes, so a
 * change to the rows has to be followed by refresh. OK runs the relocation with the presenter's
 * callbacks tied to a progress window, and closes the dialog only after a complete run.
 */
#include "locations/RelocationDialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTableWidget>
#include <QVBoxLayout>

namespace gui::locations {

RelocationDialog::RelocationDialog(RelocationPresenter& presenter, QWidget* parent)
    : QDialog(parent), presenter_(presenter) {
  setWindowTitle(QStringLiteral("Relocate Vault"));
  auto* layout = new QVBoxLayout(this);
  auto* caption =
      new QLabel(QStringLiteral("&Archive Locations (%1):").arg(QString::fromStdString(presenter.mzVaultName())), this);
  layout->addWidget(caption);
  rows_ = new QTableWidget(0, 2, this);
  caption->setBuddy(rows_);
  rows_->setHorizontalHeaderLabels({QStringLiteral("Path"), QStringLiteral("Size")});
  rows_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  rows_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  rows_->verticalHeader()->hide();
  rows_->setSelectionBehavior(QAbstractItemView::SelectRows);
  rows_->setSelectionMode(QAbstractItemView::SingleSelection);
  rows_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  rows_->setMinimumHeight(110);
  layout->addWidget(rows_);

  auto* under = new QHBoxLayout;
  auto* add = new QPushButton(QStringLiteral("&Add"), this);
  remove_ = new QPushButton(QStringLiteral("&Remove"), this);
  mark_ = new QLabel(this);
  mark_->setFixedWidth(24);
  total_ = new QLabel(this);
  under->addWidget(add);
  under->addWidget(remove_);
  under->addStretch(1);
  under->addWidget(mark_);
  under->addWidget(total_);
  layout->addLayout(under);

  auto* group = new QGroupBox(QStringLiteral("Selected Location"), this);
  auto* grid = new QGridLayout(group);
  path_ = new QLineEdit(group);
  browse_ = new QPushButton(QStringLiteral("..."), group);
  slider_ = new QSlider(Qt::Horizontal, group);
  // One step is one sub-archive, so the slider's value is directly the share in sixteenths: 4
  // shows as 25.0%.
  slider_->setRange(0, 16);
  slider_->setTickPosition(QSlider::TicksBelow);
  share_ = new QLabel(group);
  share_->setMinimumWidth(50);
  share_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid->addWidget(new QLabel(QStringLiteral("Path:"), group), 0, 0);
  grid->addWidget(path_, 0, 1);
  grid->addWidget(browse_, 0, 2);
  grid->addWidget(new QLabel(QStringLiteral("Size:"), group), 1, 0);
  grid->addWidget(slider_, 1, 1);
  grid->addWidget(share_, 1, 2);
  layout->addWidget(group);

  layout->addWidget(new QLabel(QStringLiteral("Plan (the archives that move):"), this));
  plan_ = new QTableWidget(0, 3, this);
  plan_->setHorizontalHeaderLabels({QStringLiteral("Archive"), QStringLiteral("From"), QStringLiteral("To")});
  plan_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  plan_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  plan_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
  plan_->verticalHeader()->hide();
  plan_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  plan_->setMinimumHeight(120);
  layout->addWidget(plan_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // QDialog::accept is virtual, so this connection ends in the override below.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(560, 560);

  connect(add, &QPushButton::clicked, this, [this] {
    // If an empty row exists already, its index comes back, so a second press selects that row
    // again. The refresh has to come before selectRow, or a new row would not be in the table yet.
    const int row = presenter_.miAddRow();
    refresh();
    rows_->selectRow(row);
  });
  connect(remove_, &QPushButton::clicked, this, [this] {
    presenter_.mvRemoveRow(selected());
    refresh();
  });
  connect(rows_, &QTableWidget::itemSelectionChanged, this, &RelocationDialog::showSelected);
  // textEdited comes only from typing, not from setText. The row gets the normalised path while
  // the edit keeps what was typed: after "/srv/" the row holds "/srv", and the slash stays in the
  // edit for the next letter.
  connect(path_, &QLineEdit::textEdited, this, [this](const QString& text) {
    presenter_.mvSetPath(selected(), text.toStdString());
    refresh();
  });
  // valueChanged also comes from setValue in code, which is why showSelected blocks the slider's
  // signals.
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    presenter_.mvSetCount(selected(), value);
    share_->setText(RelocationPresenter::mzShareText(value));
    refresh();
  });
  connect(browse_, &QPushButton::clicked, this, [this] {
    const QString picked =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Select archive location:"), path_->text());
    // A cancelled picker gives an empty string, and the row keeps its path.
    if (picked.isEmpty()) return;
    const std::string text = presenter_.mzPickedFolder(picked.toStdString());
    path_->setText(QString::fromStdString(text));
    // setText above sends no textEdited, so the path has to be handed over here.
    presenter_.mvSetPath(selected(), text);
    refresh();
  });
  refresh();
  if (rows_->rowCount() > 0) rows_->selectRow(0);
  // With no rows there was no selection and no signal; this call then disables the editing
  // widgets.
  showSelected();
}

// Gives -1 for no selection, which the presenter's edit methods ignore, so the handlers pass it on
// untested.
int RelocationDialog::selected() const {
  const auto rows = rows_->selectionModel() ? rows_->selectionModel()->selectedRows() : QModelIndexList{};
  return rows.isEmpty() ? -1 : rows.front().row();
}

// With a complete total each call also reads the archive paths through mvPreview, so every typed
// letter or slider step then costs one read from the component.
void RelocationDialog::refresh() {
  const int keep = selected();
  {
    // Selecting the row again must not send itemSelectionChanged: showSelected would replace the
    // text being typed with its normalised form.
    const QSignalBlocker block(rows_);
    const auto& rows = presenter_.mvRows();
    rows_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
      for (int c = 0; c < 2; ++c) {
        auto* item = new QTableWidgetItem(presenter_.mzCellText(r, c));
        if (c == 1) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The table owns the item and deletes the one it replaces.
        rows_->setItem(r, c, item);
      }
    if (keep >= 0 && keep < rows_->rowCount()) rows_->selectRow(keep);
  }
  total_->setText(presenter_.mzTotalText());
  const bool complete = presenter_.mbTotalIsComplete();
  mark_->setText(QStringLiteral("\u25CF"));
  mark_->setStyleSheet(complete ? QStringLiteral("color: #1a9b3c; font-size: 16px;")
                                : QStringLiteral("color: #c62828; font-size: 16px;"));
  // The old plan goes at once and is refilled only at 100%; a smaller sum would leave some
  // archives without a target.
  plan_->setRowCount(0);
  if (complete) {
    std::array<std::string, 16> current;
    const auto moves = presenter_.mvPreview(&current);
    plan_->setRowCount(static_cast<int>(moves.size()));
    for (int i = 0; i < static_cast<int>(moves.size()); ++i) {
      const RelocationMove& m = moves[static_cast<size_t>(i)];
      plan_->setItem(i, 0, new QTableWidgetItem(QString::number(m.archive, 16).toUpper()));
      // The folder ends in a slash, so the digit completes it: "/srv/a/V/" and archive 11 give
      // "/srv/a/V/B".
      plan_->setItem(i, 1,
                     new QTableWidgetItem(QString::fromStdString(current[static_cast<size_t>(m.archive)]) +
                                          QString::number(m.archive, 16).toUpper()));
      plan_->setItem(i, 2, new QTableWidgetItem(QString::fromStdString(m.target)));
    }
  }
}

void RelocationDialog::showSelected() {
  const int row = selected();
  const bool any = row >= 0;
  for (QWidget* w : std::initializer_list<QWidget*>{path_, browse_, slider_, share_, remove_}) w->setEnabled(any);
  const QSignalBlocker blockPath(path_);
  const QSignalBlocker blockSlider(slider_);
  if (!any) {
    path_->clear();
    slider_->setValue(0);
    share_->setText(RelocationPresenter::mzShareText(0));
    return;
  }
  // Indexed without a range check, relying on a table that matches the presenter's rows.
  const RelocationRow& r = presenter_.mvRows()[static_cast<size_t>(row)];
  if (path_->text().toStdString() != r.path) path_->setText(QString::fromStdString(r.path));
  slider_->setValue(r.count);
  share_->setText(RelocationPresenter::mzShareText(r.count));
}

void RelocationDialog::accept() {
  // The moves run while this window stays responsive: a progress window over it, whose
  // Cancel stops the run after the archive being moved (every archive stays whole).
  QProgressDialog progress(QStringLiteral("Moving the archives..."), QStringLiteral("Cancel"), 0, 16, this);
  progress.setObjectName(QStringLiteral("relocation-progress"));
  progress.setWindowTitle(QStringLiteral("Relocate Vault"));
  progress.setWindowModality(Qt::WindowModal);
  progress.setMinimumDuration(0);
  progress.setAutoReset(false);
  progress.setAutoClose(false);
  // A QProgressDialog starts a timer that shows it by itself; reset stops that timer. The window
  // thus appears with the first onMoving, not over the questions mbRun asks before, and not at all
  // when nothing has to move.
  progress.reset();
  progress.hide();
  connect(&progress, &QProgressDialog::canceled, this, [this, &progress] {
    presenter_.mvCancel();
    progress.setLabelText(QStringLiteral("Cancelling: the archive being moved is finished first..."));
  });
  presenter_.onProgress = [&progress](const QString& text) {
    // The run ends with an empty text, which would blank the label; after a cancel the cancelling
    // notice is kept.
    if (!text.isEmpty() && !progress.wasCanceled()) progress.setLabelText(text);
  };
  presenter_.onMoving = [this, &progress](int done, int total) {
    // The plan's size replaces the initial 16. As this comes before each move, eight moves take
    // the bar from 0 to 7 of 8.
    progress.setMaximum(total);
    progress.setValue(done);
    if (!progress.isVisible()) progress.show();
    if (onMoving) onMoving(progress, done, total);
  };
  const bool done = presenter_.mbRun();
  // Both callbacks refer to the local progress window and must be gone before it is destroyed.
  presenter_.onProgress = nullptr;
  presenter_.onMoving = nullptr;
  progress.hide();
  // The base class is named because a plain accept() would start this method over.
  if (done) QDialog::accept();
  // After an incomplete run, archives already moved count as staying, so the new plan shows what
  // is left.
  refresh();
}

}  // namespace gui::locations
