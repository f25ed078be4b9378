#pragma once
// The widget side of the image list (ImageListModel.h): a report list whose cells are
// drawn by their items (icon at the cell's left, the text after it, shortened with
// "..." to fit; check-box cells as a box), whose header sorts by a column when the user
// presses and releases the mouse on the same column, away from its dividers, and which
// hands clicks and double clicks to the item under the mouse. Thin: every rule is in
// the model.
#include "kit/ImageListModel.h"

#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTreeView>

namespace gui {

// The header's column under a point: -1 outside the header or within 6 pixels of a
// column's left or right edge (where the header resizes columns). spans: the left and
// right edge of each column, in header coordinates.
int headerColumnAt(QPoint point, QSize header, const std::vector<std::pair<int, int>>& spans);

class ImageListDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The text the cell shows in a rectangle of the option's width: the item's text
  // fitted from its start (after the icon, or 5 pixels in).
  QString shownText(const QStyleOptionViewItem& option, const QModelIndex& index) const;
};

class ImageListHeader : public QHeaderView {
  Q_OBJECT
 public:
  explicit ImageListHeader(QWidget* parent = nullptr);
  int pressedColumn() const { return pressed_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

 private:
  ImageListModel* listModel() const;
  int columnAt(QPoint point) const;

  int tracked_ = -1;
  int pressed_ = -1;
};

class ImageListView : public QTreeView {
  Q_OBJECT
 public:
  explicit ImageListView(QWidget* parent = nullptr);

  // The view shows this model (owned by the caller) and takes its column widths.
  void setListModel(ImageListModel* model);
  ImageListModel* listModel() const { return model_; }

  // The item of the cell under a point of the viewport, its row and column and the x
  // within the cell; null when no cell is there.
  ImageListItem* hitTestCell(QPoint point, int* row, int* column, int* xInCell) const;

  // Starts renaming the row (its column-0 cell) in an editor; true when one opened.
  // The model must allow it (ImageListModel::setLabelsEditable).
  bool editLabel(int row);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void applyModelSelection();
  void takeViewSelection();
  void takeColumnWidths();

  ImageListModel* model_ = nullptr;
  bool syncing_ = false;
};

}  // namespace gui
