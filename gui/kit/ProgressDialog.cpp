/*
 * A modeless progress window that its owner drives: begin() sets and shows it, setValue() moves
 * the bar, end() hides it. The same widgets are reused, so begin() may be called again after
 * end().
 */
#include "kit/ProgressDialog.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace gui {

ProgressDialog::ProgressDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      text_(new QLabel(this)),
      bar_(new QProgressBar(this)) {
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addWidget(bar_);
  bar_->setTextVisible(false);
  setMinimumWidth(320);
}

void ProgressDialog::begin(const QString& title, const QString& text, int maximum) {
  setWindowTitle(title);
  text_->setText(text);
  // A maximum of 0 makes QProgressBar show a busy indicator instead of a share done.
  bar_->setRange(0, maximum);
  bar_->setValue(0);
  if (parentWidget()) {
    // The size must fit the new text before rect() is used to centre the window over its parent.
    adjustSize();
    move(parentWidget()->geometry().center() - rect().center());
  }
  show();
  raise();
}

void ProgressDialog::setValue(int value) { bar_->setValue(value); }

void ProgressDialog::end() { hide(); }

QString ProgressDialog::text() const { return text_->text(); }

int ProgressDialog::value() const { return bar_->value(); }

// Refuses close requests; end() still works because hide() sends no close event.
void ProgressDialog::closeEvent(QCloseEvent* event) { event->ignore(); }

}  // namespace gui
