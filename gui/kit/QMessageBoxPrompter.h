#pragma once
// The Prompter of the running program: a modal QMessageBox over the given parent.
// The parent is watched: a window closed and deleted meanwhile (the main window goes
// when the user closes it, while the tray's commands still prompt) leaves the box
// without a parent rather than over freed memory.
#include <QPointer>
#include <QWidget>

#include "kit/Prompter.h"

namespace gui {

class QMessageBoxPrompter final : public Prompter {
 public:
  explicit QMessageBoxPrompter(QWidget* parent = nullptr) : parent_(parent) {}
  void setParent(QWidget* parent) { parent_ = parent; }
  Answer ask(const Prompt& prompt) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace gui
