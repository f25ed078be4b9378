// The new archive root folder dialog: a name (proposed), a path with Browse..., Create.
// Thin: RootFolderPresenter (RootFolder.h) holds the rules; a refused Create keeps the
// dialog open.
#pragma once

#include <QDialog>

#include "locations/RootFolder.h"

class QLineEdit;

namespace gui::locations {

class RootFolderDialog : public QDialog {
  Q_OBJECT
 public:
  RootFolderDialog(RootFolderPresenter& presenter, QWidget* parent = nullptr);
  void accept() override;
  QLineEdit* pathEdit() const { return path_; }

 private:
  RootFolderPresenter& presenter_;
  QLineEdit* name_;
  QLineEdit* path_;
};

}  // namespace gui::locations
