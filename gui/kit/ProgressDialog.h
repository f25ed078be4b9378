#pragma once
// The small window shown while the program waits on long work (a start or stop of the
// service): a title, one line of text and a progress bar. The user cannot close it:
// Enter and Escape do nothing, and it has no close button; its owner ends it.
#include <QDialog>

#include "kit/ServiceControl.h"

class QLabel;
class QProgressBar;

namespace gui {

class ProgressDialog final : public QDialog, public ProgressSink {
 public:
  explicit ProgressDialog(QWidget* parent = nullptr);

  void begin(const QString& title, const QString& text, int maximum) override;
  void setValue(int value) override;
  void end() override;

  QString text() const;
  int value() const;

 protected:
  void reject() override {}  // Escape
  void accept() override {}  // Enter
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* text_;
  QProgressBar* bar_;
};

}  // namespace gui
