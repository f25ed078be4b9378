// The relocation dialog: the rows (path and share), the selected row's path with a folder
// picker and its share on a slider in sixteenths, the total with its mark, and the plan
// (which sub-archive goes where) as a table. Thin: RelocationPresenter (Relocation.h)
// holds the rules; OK runs it (the moves on a thread of their own, with a progress
// window whose Cancel stops the run after the archive being moved) and a failed or
// cancelled run keeps the dialog open.
#pragma once

#include <QDialog>

#include <functional>

#include "locations/Relocation.h"

class QLabel;
class QLineEdit;
class QProgressDialog;
class QPushButton;
class QSlider;
class QTableWidget;

namespace gui::locations {

class RelocationDialog : public QDialog {
  Q_OBJECT
 public:
  RelocationDialog(RelocationPresenter& presenter, QWidget* parent = nullptr);
  void accept() override;
  QTableWidget* rowsTable() const { return rows_; }
  QTableWidget* planTable() const { return plan_; }
  QSlider* slider() const { return slider_; }
  // Fills the tables and the total from the presenter again.
  void refresh();
  // Called as each move starts, with the progress window shown (tests look at it).
  std::function<void(QProgressDialog& progress, int done, int total)> onMoving;

 private:
  void showSelected();
  int selected() const;

  RelocationPresenter& presenter_;
  QTableWidget* rows_;
  QTableWidget* plan_;
  QLabel* total_;
  QLabel* mark_;
  QLineEdit* path_;
  QPushButton* browse_;
  QPushButton* remove_;
  QSlider* slider_;
  QLabel* share_;
};

}  // namespace gui::locations
