#pragma once
// The Prompter of the running program: a modal QMessageBox over the given parent.
#include "kit/Prompter.h"

class QWidget;

namespace gui {

class QMessageBoxPrompter final : public Prompter {
 public:
  explicit QMessageBoxPrompter(QWidget* parent = nullptr) : parent_(parent) {}
  void setParent(QWidget* parent) { parent_ = parent; }
  Answer ask(const Prompt& prompt) override;

 private:
  QWidget* parent_;
};

}  // namespace gui
