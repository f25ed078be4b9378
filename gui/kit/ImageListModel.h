#pragma once
// The image list: the report-style list of the account lists, the archive locations and
// the wizard's access pages. Every cell (row, column) is an item object that knows its
// text, icon, tip, click behaviour and how it compares with another item of its column;
// the model keeps the map from cells to items, sorts whole rows by the sort column's
// items, keeps the selection across a sort, deletes rows and hands clicks to the item
// under the mouse. QtCore only: ImageListView.h shows it.
//
// The model never deletes its items: whoever creates an item deletes it after the model
// is emptied or gone.
//
// A list is filled by setting every row's cells (column 0 first) and then sort(true).
#include <QAbstractTableModel>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace gui {

// One cell. The icon is a name of the icon set (IconLibrary.h), empty for none.
class ImageListItem {
 public:
  ImageListItem(QString text = {}, QString iconName = {}, QString tipText = {}, int image = -1);
  virtual ~ImageListItem() = default;

  virtual QString text(int row, int column) const;
  virtual QString iconName(int row, int column, bool selected) const;
  virtual int image(int row, int column) const;
  // True when the row changed and is to be drawn again.
  virtual bool onClick(int row, int column, int xInCell);
  virtual bool onDoubleClick(int row, int column, int xInCell);
  virtual QString tipText(int row, int column, int xInCell) const;
  virtual QString sortText(int column) const;
  virtual void setText(const QString& text);
  // The sort texts compared without regard to case and in the user's locale; on a tie
  // the icon names (an empty name first). <0, 0, >0.
  virtual int compare(const ImageListItem& other, int column) const;
  // The user renamed the row (column 0 only); true when accepted.
  virtual bool setLabel(const QString& text);
  // A check box cell answers its state; other cells nothing.
  virtual std::optional<bool> checkBox() const { return std::nullopt; }
  virtual bool checkBoxEnabled() const { return true; }

  void setTipText(const QString& tip) { tipText_ = tip; }
  void setData(const QString& text, const QString& iconName, const QString& tipText, int image, int iconSize);
  // Edge of the drawn icon in logical pixels (the system icon size at first).
  int iconSize() const { return iconSize_; }
  void setIconSize(int edge) { iconSize_ = edge; }

 protected:
  QString text_;
  QString iconName_;
  QString tipText_;
  int image_;
  int iconSize_;
};

// A cell that is a check box: no text, the label as tip. A click on the box (x in the
// cell below the box size) of an enabled box flips it. Checked cells sort first.
class ImageListCheckBox : public ImageListItem {
 public:
  explicit ImageListCheckBox(const QString& label, bool checked = false);

  bool onClick(int row, int column, int xInCell) override;
  int compare(const ImageListItem& other, int column) const override;
  std::optional<bool> checkBox() const override { return checked_; }
  bool checkBoxEnabled() const override { return enabled_; }

  bool isChecked() const { return checked_; }
  void setChecked(bool checked) { checked_ = checked; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  int boxSize() const { return boxSize_; }

 private:
  bool checked_;
  bool enabled_ = true;
  int boxSize_ = 13;
};

// Fits a text into a cell: unchanged when start + its extent is at most the width;
// otherwise characters are taken from the end and "..." appended until it fits, and
// "..." alone when no character is left. An empty text stays empty.
QString fitWithEllipsis(int start, int width, const QString& text, const std::function<int(const QString&)>& extent);

class ImageListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // Roles of data() besides the display text (the cell's text) and the tool tip.
  enum Role { ItemRole = Qt::UserRole + 1, IconNameRole, ColumnIconRole };

  explicit ImageListModel(QObject* parent = nullptr);

  // Columns. Adding or inserting returns the new column's index; titles and icons of
  // the columns after an inserted one move one place to the right. Columns are set up
  // before rows are filled (the cells are not renumbered).
  int addColumn(int width, const QString& title, const QString& iconName = {}, int iconSize = 16);
  int insertColumn(int width, int position, const QString& title, const QString& iconName = {}, int iconSize = 16);
  bool deleteColumn(int column);
  bool deleteAllColumns();
  void setColumnTitle(int column, const QString& title);  // only a column that has a title
  QString columnTitle(int column) const;
  QString columnIcon(int column) const;
  int columnIconSize(int column) const;
  int columnWidth(int column) const;
  void setColumnWidth(int column, int width);
  int columns() const { return static_cast<int>(columnWidths_.size()); }
  int rows() const { return rowCount_; }

  // Cells. Column 0 first: it makes the row (at the end when the row is beyond it) and
  // holds the row's text; a higher column needs its row. False when refused.
  bool setItem(ImageListItem* item, int row, int column, const QString& text = {});
  ImageListItem* item(int row, int column) const;
  bool findItem(const ImageListItem* item, int* row, int* column) const;
  QString rowText(int row) const;
  int rowImage(int row) const;

  // Selection (rows in ascending order).
  std::vector<int> selectedRows() const;
  void selectRows(const std::vector<int>* rows);  // null: none
  void selectRow(int row);                        // -1: none
  int selectedRow() const;                        // exactly one selected, else -1

  // Deleting rows keeps the selection of the rows that stay (renumbered).
  bool deleteRows(const std::vector<int>& rows);
  bool deleteRow(int row);
  bool deleteAllItems();

  // Sorting: a row goes before the first placed row whose item compares greater (or
  // equal, with newBeforeEqual); rows keep their order when sorting by header is off.
  void sort(bool newBeforeEqual);
  void sortByColumn(int column);  // the same column flips the direction
  void setSortColumn(int column, bool ascending);
  int sortColumn() const { return sortColumn_; }
  bool sortAscending() const { return sortAscending_; }
  void setSortByHeader(bool on) { sortByHeader_ = on; }
  bool sortByHeader() const { return sortByHeader_; }

  // A click or double click on a cell goes to its item; true when the row was drawn
  // again because the item changed.
  bool click(int row, int column, int xInCell);
  bool doubleClick(int row, int column, int xInCell);
  // A new label for a row's column-0 item: accepted, the rows are sorted and the
  // selection cleared; refused, the row is drawn again. True when accepted.
  bool renameRow(int row, const QString& text);
  // Whether the user may rename rows in the view (column 0; off at first).
  void setLabelsEditable(bool on) { labelsEditable_ = on; }

  // The column under x (pixels from column 0's left edge) and x within it; -1 right of
  // the last column or left of the first.
  int columnAt(int x, int* xInCell) const;

  // QAbstractItemModel
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // A new text for column 0 from the view's editor: renameRow, queued until the
  // editor has closed.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

 signals:
  // Before and after a sort rebuilds the rows (a parent may hold its own updates).
  void sortAboutToStart();
  void sortFinished();
  // The selection the model holds changed (after a sort, a delete or selectRows).
  void selectionApplied();

 private:
  static quint32 key(int row, int column) { return (static_cast<quint32>(column) << 16) | static_cast<quint32>(row); }
  void emitRowChanged(int row);

  std::vector<int> columnWidths_;
  std::map<int, QString> columnTitles_;
  std::map<int, std::pair<QString, int>> columnIcons_;  // name and edge
  std::map<quint32, ImageListItem*> cells_;
  std::vector<QString> rowTexts_;
  std::vector<int> rowImages_;
  std::vector<bool> selected_;
  int rowCount_ = 0;
  int sortColumn_ = 0;
  bool sortAscending_ = true;
  bool sortByHeader_ = true;
  bool labelsEditable_ = false;
};

}  // namespace gui
