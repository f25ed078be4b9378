// The archive location page: the selected location's path and, for a folder on another
// computer, the account the server reaches it with. Thin: it shows the presenter's texts
// and forwards the edits (ArchiveLocation.h holds the rules). The vault properties embed
// it below one tab per location and call select() when the tab changes.
#pragma once

#include <QWidget>

#include "locations/ArchiveLocation.h"

class QGroupBox;
class QLabel;
class QLineEdit;

namespace gui::locations {

class ArchiveLocationPage : public QWidget {
  Q_OBJECT
 public:
  ArchiveLocationPage(ArchiveLocationPresenter& presenter, QWidget* parent = nullptr);
  // Pending edits reach the presenter, then location `index` is shown.
  void select(int index);
  // Shows the presenter's current location again (after a load).
  void refresh();
  // Hands the edits that have not left their field yet to the presenter.
  void commitEdits();

 private:
  ArchiveLocationPresenter& presenter_;
  QLabel* path_;
  QGroupBox* account_;
  QLineEdit* user_;
  QLineEdit* password_;
};

}  // namespace gui::locations
