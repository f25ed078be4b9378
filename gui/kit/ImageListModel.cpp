/*
 * A table model whose cells point to item objects that supply text, icons, click behaviour and
 * sort order. Cells are keyed by row and column, while row texts, images and selection flags sit
 * in parallel vectors that must keep the length of the row count. Changes to row order go through
 * sort, which rebuilds the keys, the vectors and the selection inside one model reset and then
 * signals the view. Deleting and renaming rows both rely on it. Removing cells here drops the
 * pointers without deleting the items, so their lifetime is managed elsewhere.
 */
#include "kit/ImageListModel.h"

#include "kit/DpiHelper.h"

#include <QCollator>

#include <algorithm>
#include <set>

namespace gui {

// ---- items ---------------------------------------------------------------------------

ImageListItem::ImageListItem(QString text, QString iconName, QString tipText, int image)
    : text_(std::move(text)), iconName_(std::move(iconName)), tipText_(std::move(tipText)), image_(image) {
  DpiHelper& dpi = DpiHelper::get();
  // Converts device pixels to a logical size: a 48-pixel icon at 144 DPI is kept as 32. It is
  // fixed at construction and does not follow a later change of the DPI helper.
  iconSize_ = dpi.unscaleX(dpi.desiredBitmapImageSz(ImageUse::LargeIcon));
}

QString ImageListItem::text(int, int) const { return text_; }
QString ImageListItem::iconName(int, int, bool) const { return iconName_; }
int ImageListItem::image(int, int) const { return image_; }
bool ImageListItem::onClick(int, int, int) { return false; }
// Falls back to the click handler, so a check box toggles on a double click as well.
bool ImageListItem::onDoubleClick(int row, int column, int xInCell) { return onClick(row, column, xInCell); }
QString ImageListItem::tipText(int, int, int) const { return tipText_; }
QString ImageListItem::sortText(int) const { return text_; }
void ImageListItem::setText(const QString& text) { text_ = text; }

int ImageListItem::compare(const ImageListItem& other, int column) const {
  // Built once and shared, since setting up a collator for every comparison would be costly.
  static const QCollator collator = [] {
    QCollator c;
    c.setCaseSensitivity(Qt::CaseInsensitive);
    return c;
  }();
  const int byText = collator.compare(sortText(column), other.sortText(column));
  if (byText != 0) return byText < 0 ? -1 : 1;
  // Equal texts are ordered by icon name, so rows with the same text but different icons still
  // group together.
  const int byIcon = iconName_.compare(other.iconName_);
  return byIcon < 0 ? -1 : byIcon > 0 ? 1 : 0;
}

// The return value tells renameRow whether the new label was accepted; this base version accepts
// any text.
bool ImageListItem::setLabel(const QString& text) {
  text_ = text;
  return true;
}

void ImageListItem::setData(const QString& text, const QString& iconName, const QString& tipText, int image,
                            int iconSize) {
  text_ = text;
  iconName_ = iconName;
  tipText_ = tipText;
  image_ = image;
  iconSize_ = iconSize;
}

ImageListCheckBox::ImageListCheckBox(const QString& label, bool checked)
    : ImageListItem(QString(), QString(), label, -1), checked_(checked) {}

bool ImageListCheckBox::onClick(int, int, int xInCell) {
  // Hits count only left of the box's width, so a click on the rest of the cell does nothing.
  if (!enabled_ || xInCell >= boxSize_) return false;
  checked_ = !checked_;
  return true;
}

int ImageListCheckBox::compare(const ImageListItem& other, int) const {
  const bool theirs = other.checkBox().value_or(false);
  if (checked_ == theirs) return 0;
  // Checked sorts before unchecked in ascending order; an item without a check box counts as
  // unchecked.
  return checked_ ? -1 : 1;
}

// Finds the longest prefix that fits together with the dots, measuring through extent. With 10
// pixels per character, start 0 and width 60, "Backup.dat" is cut to "Bac...".
QString fitWithEllipsis(int start, int width, const QString& text, const std::function<int(const QString&)>& extent) {
  if (text.isEmpty()) return text;
  if (start + extent(text) <= width) return text;
  const QString dots = QStringLiteral("...");
  for (qsizetype keep = text.size() - 1; keep > 0; --keep) {
    const QString shortened = text.left(keep) + dots;
    if (start + extent(shortened) <= width) return shortened;
  }
  // Returned even when the dots themselves are wider than the space.
  return dots;
}

// ---- model ---------------------------------------------------------------------------

ImageListModel::ImageListModel(QObject* parent) : QAbstractTableModel(parent) {}

int ImageListModel::addColumn(int width, const QString& title, const QString& iconName, int iconSize) {
  const int index = columns();
  beginInsertColumns({}, index, index);
  columnWidths_.push_back(width);
  // Titles and icons are stored only for columns that have them; a missing entry reads as empty.
  if (!title.isEmpty()) columnTitles_[index] = title;
  if (!iconName.isEmpty()) columnIcons_[index] = {iconName, iconSize};
  endInsertColumns();
  return index;
}

int ImageListModel::insertColumn(int width, int position, const QString& title, const QString& iconName, int iconSize) {
  if (position < 0) return -1;
  if (position >= columns()) return addColumn(width, title, iconName, iconSize);
  beginInsertColumns({}, position, position);
  columnWidths_.insert(columnWidths_.begin() + position, width);
  // Taken after the insertion, so the former last column is count - 2. The loops run downwards so
  // that no entry is overwritten before it has moved: inserting at 1 among three columns moves
  // entry 2 to 3, then 1 to 2.
  const int count = columns();
  // Titles, then icons, of the columns from the position on move one place right.
  for (int i = count - 2; i >= position; --i) {
    if (auto it = columnTitles_.find(i); it != columnTitles_.end()) {
      if (!it->second.isEmpty()) columnTitles_[i + 1] = it->second;
      columnTitles_.erase(i);
    }
  }
  for (int i = count - 2; i >= position; --i) {
    if (auto it = columnIcons_.find(i); it != columnIcons_.end()) {
      columnIcons_[i + 1] = it->second;
      columnIcons_.erase(i);
    }
  }
  if (!title.isEmpty()) columnTitles_[position] = title;
  if (!iconName.isEmpty()) columnIcons_[position] = {iconName, iconSize};
  endInsertColumns();
  return position;
}

bool ImageListModel::deleteColumn(int column) {
  if (column < 0 || column >= columns()) return false;
  beginRemoveColumns({}, column, column);
  columnWidths_.erase(columnWidths_.begin() + column);
  columnTitles_.erase(column);
  columnIcons_.erase(column);
  endRemoveColumns();
  return true;
}

bool ImageListModel::deleteAllColumns() {
  // Removing from the end leaves the indexes of the remaining columns unchanged.
  while (columns() > 0)
    if (!deleteColumn(columns() - 1)) return false;
  return true;
}

void ImageListModel::setColumnTitle(int column, const QString& title) {
  auto it = columnTitles_.find(column);
  // A column without a title entry is left alone, so this replaces a title but cannot give a first
  // one.
  if (it == columnTitles_.end()) return;
  it->second = title;
  emit headerDataChanged(Qt::Horizontal, column, column);
}

QString ImageListModel::columnTitle(int column) const {
  auto it = columnTitles_.find(column);
  return it == columnTitles_.end() ? QString() : it->second;
}

QString ImageListModel::columnIcon(int column) const {
  auto it = columnIcons_.find(column);
  return it == columnIcons_.end() ? QString() : it->second.first;
}

int ImageListModel::columnIconSize(int column) const {
  auto it = columnIcons_.find(column);
  return it == columnIcons_.end() ? 0 : it->second.second;
}

int ImageListModel::columnWidth(int column) const {
  return column >= 0 && column < columns() ? columnWidths_[static_cast<size_t>(column)] : 0;
}

void ImageListModel::setColumnWidth(int column, int width) {
  if (column >= 0 && column < columns()) columnWidths_[static_cast<size_t>(column)] = width;
}

bool ImageListModel::setItem(ImageListItem* item, int row, int column, const QString& text) {
  // The key holds the row in its low 16 bits; a larger row would spill into the column part.
  if (item == nullptr || row < 0 || row > 0xFFFF || column < 0 || column >= columns()) return false;
  if (column == 0) {
    // An empty first cell means a new row. A row number past the end is clamped for the view and
    // the vectors, while the cell keeps the number asked for until sort renumbers it.
    if (cells_.find(key(row, 0)) == cells_.end()) {
      const int at = std::min(row, rowCount_);
      beginInsertRows({}, at, at);
      rowTexts_.insert(rowTexts_.begin() + at, text);
      rowImages_.insert(rowImages_.begin() + at, item->image(row, 0));
      selected_.insert(selected_.begin() + at, false);
      // The count and the three vectors have to change together between the begin and end calls,
      // or the row accessors would index past a vector's end.
      ++rowCount_;
      cells_[key(row, 0)] = item;
      endInsertRows();
      return true;
    }
    if (row >= rowCount_) return false;
    rowTexts_[static_cast<size_t>(row)] = text;
    cells_[key(row, 0)] = item;
    emitRowChanged(row);
    return true;
  }
  // The other columns can only fill a row whose first cell exists, so column 0 has to be set
  // first.
  if (row >= rowCount_ || cells_.find(key(row, 0)) == cells_.end()) return false;
  cells_[key(row, column)] = item;
  emitRowChanged(row);
  return true;
}

ImageListItem* ImageListModel::item(int row, int column) const {
  if (row < 0 || column < 0) return nullptr;
  auto it = cells_.find(key(row, column));
  return it == cells_.end() ? nullptr : it->second;
}

// Reports the first cell holding the item. Either output pointer may be null, and neither is
// written when the item is not found.
bool ImageListModel::findItem(const ImageListItem* wanted, int* row, int* column) const {
  for (const auto& [k, value] : cells_) {
    if (value != wanted) continue;
    // Undoes the key packing: low 16 bits for the row, the rest for the column.
    if (row != nullptr) *row = static_cast<int>(k & 0xFFFF);
    if (column != nullptr) *column = static_cast<int>(k >> 16);
    return true;
  }
  return false;
}

QString ImageListModel::rowText(int row) const {
  return row >= 0 && row < rowCount_ ? rowTexts_[static_cast<size_t>(row)] : QString();
}

int ImageListModel::rowImage(int row) const {
  return row >= 0 && row < rowCount_ ? rowImages_[static_cast<size_t>(row)] : -1;
}

std::vector<int> ImageListModel::selectedRows() const {
  std::vector<int> rows;
  for (int r = 0; r < rowCount_; ++r)
    if (selected_[static_cast<size_t>(r)]) rows.push_back(r);
  return rows;
}

// Replaces the whole selection. A null list clears it, and rows out of range are ignored.
void ImageListModel::selectRows(const std::vector<int>* rows) {
  std::fill(selected_.begin(), selected_.end(), false);
  if (rows != nullptr)
    for (int r : *rows)
      if (r >= 0 && r < rowCount_) selected_[static_cast<size_t>(r)] = true;
  emit selectionApplied();
}

void ImageListModel::selectRow(int row) {
  if (row < 0) {
    selectRows(nullptr);
    return;
  }
  const std::vector<int> one{row};
  selectRows(&one);
}

int ImageListModel::selectedRow() const {
  const std::vector<int> rows = selectedRows();
  // Gives -1 for several selected rows as well as for none.
  return rows.size() == 1 ? rows.front() : -1;
}

bool ImageListModel::deleteRows(const std::vector<int>& rows) {
  // The set drops duplicates and keeps the rows in order, which the size arithmetic and the
  // lower_bound below depend on.
  std::set<int> doomed;
  for (int r : rows)
    if (r >= 0 && r < rowCount_) doomed.insert(r);
  if (doomed.empty()) return true;
  // Read before the flags are cut down, because the old row numbers are needed to carry the
  // selection over.
  const std::vector<int> wasSelected = selectedRows();
  beginResetModel();
  // The control loses as many rows from its end; the cells of the deleted rows go, and
  // the sort below renumbers the rows that stay.
  const int remaining = rowCount_ - static_cast<int>(doomed.size());
  rowTexts_.resize(static_cast<size_t>(remaining));
  rowImages_.resize(static_cast<size_t>(remaining));
  selected_.assign(static_cast<size_t>(remaining), false);
  rowCount_ = remaining;
  for (int r : wasSelected) {
    if (doomed.count(r) != 0) continue;
    // Counts the deleted rows above this one. With rows 1 and 3 deleted, selected row 4 moves to 4
    // - 2 = 2.
    const auto before = std::distance(doomed.begin(), doomed.lower_bound(r));
    selected_[static_cast<size_t>(r - before)] = true;
  }
  for (auto it = cells_.begin(); it != cells_.end();) {
    if (doomed.count(static_cast<int>(it->first & 0xFFFF)) != 0)
      it = cells_.erase(it);
    else
      ++it;
  }
  endResetModel();
  // Required after the deletion: the surviving cells still have their old keys, and the shortened
  // vectors still hold the texts of the first rows. Passing false keeps equal rows in their
  // present order.
  sort(false);
  return true;
}

bool ImageListModel::deleteRow(int row) { return deleteRows({row}); }

bool ImageListModel::deleteAllItems() {
  beginResetModel();
  rowTexts_.clear();
  rowImages_.clear();
  selected_.clear();
  rowCount_ = 0;
  cells_.clear();
  endResetModel();
  emit selectionApplied();
  return true;
}

// Rebuilds the rows by insertion sort. With newBeforeEqual a row goes in front of its equals, so
// two equal rows A, B come out as B, A; without it they stay A, B. Listeners get sortAboutToStart
// before the reset, then selectionApplied and sortFinished after it.
void ImageListModel::sort(bool newBeforeEqual) {
  emit sortAboutToStart();
  beginResetModel();
  struct Row {
    std::vector<ImageListItem*> items;
    bool selected;
  };
  // Rows are collected in the order of their keys; a key with a missing cell is
  // skipped. The walk ends at the control's row count or at the highest row any cell
  // has, whichever comes first, so cells that make fewer complete rows than the
  // control has cannot keep it going.
  int highest = -1;
  for (const auto& entry : cells_) highest = std::max(highest, static_cast<int>(entry.first & 0xFFFF));
  std::vector<Row> collected;
  const int cols = columns();
  for (int k = 0; k <= highest && static_cast<int>(collected.size()) < rowCount_ && cols > 0; ++k) {
    Row row{{}, false};
    bool complete = true;
    for (int c = 0; c < cols && complete; ++c) {
      ImageListItem* cell = item(k, c);
      if (cell == nullptr) complete = false;
      row.items.push_back(cell);
    }
    if (!complete) continue;
    const size_t index = collected.size();
    // The flag is looked up by position among the complete rows, not by key. This fits deleteRows,
    // which compacts the flags while the keys still have gaps.
    row.selected = index < selected_.size() && selected_[index];
    collected.push_back(std::move(row));
  }
  // Holds pointers into collected, which must not grow from here on.
  std::vector<const Row*> ordered;
  for (const Row& row : collected) {
    const ImageListItem* mine =
        sortColumn_ >= 0 && sortColumn_ < cols ? row.items[static_cast<size_t>(sortColumn_)] : nullptr;
    // Without header sorting or a valid sort column, rows keep the order in which they were
    // collected.
    if (!sortByHeader_ || mine == nullptr) {
      ordered.push_back(&row);
      continue;
    }
    auto at = ordered.end();
    for (auto it = ordered.begin(); it != ordered.end(); ++it) {
      const ImageListItem* theirs = (*it)->items[static_cast<size_t>(sortColumn_)];
      int order = mine->compare(*theirs, sortColumn_);
      // Negating reverses the order for a descending sort and leaves equality at 0, so
      // newBeforeEqual works the same both ways.
      if (!sortAscending_) order = -order;
      if (order < 0 || (order == 0 && newBeforeEqual)) {
        at = it;
        break;
      }
    }
    ordered.insert(at, &row);
  }
  // The ordered rows already hold the item pointers, so the map can be emptied and refilled with
  // keys running from 0 without gaps.
  cells_.clear();
  std::fill(selected_.begin(), selected_.end(), false);
  for (size_t n = 0; n < ordered.size(); ++n) {
    for (size_t c = 0; c < ordered[n]->items.size(); ++c)
      cells_[key(static_cast<int>(n), static_cast<int>(c))] = ordered[n]->items[c];
    if (ordered[n]->selected && n < selected_.size()) selected_[n] = true;
  }
  for (int r = 0; r < rowCount_; ++r) {
    const ImageListItem* first = item(r, 0);
    // Rows from the first one without a cell onwards keep their earlier text and image.
    if (first == nullptr) break;
    rowTexts_[static_cast<size_t>(r)] = first->sortText(0);
    rowImages_[static_cast<size_t>(r)] = first->image(r, 0);
  }
  endResetModel();
  emit selectionApplied();
  emit sortFinished();
}

void ImageListModel::sortByColumn(int column) {
  // Choosing the current column again flips the direction; a different column starts ascending.
  if (column == sortColumn_) {
    sortAscending_ = !sortAscending_;
  } else {
    sortColumn_ = column;
    sortAscending_ = true;
  }
  sort(true);
}

void ImageListModel::setSortColumn(int column, bool ascending) {
  sortColumn_ = column;
  sortAscending_ = ascending;
  sort(true);
}

void ImageListModel::emitRowChanged(int row) {
  // With no columns the last index would be -1, so there is nothing to announce.
  if (row < 0 || row >= rowCount_ || columns() == 0) return;
  emit dataChanged(index(row, 0), index(row, columns() - 1));
}

bool ImageListModel::click(int row, int column, int xInCell) {
  ImageListItem* cell = item(row, column);
  // The item decides whether the click changed anything; the view is told to repaint only then.
  if (cell == nullptr || !cell->onClick(row, column, xInCell)) return false;
  emitRowChanged(row);
  return true;
}

bool ImageListModel::doubleClick(int row, int column, int xInCell) {
  ImageListItem* cell = item(row, column);
  if (cell == nullptr || !cell->onDoubleClick(row, column, xInCell)) return false;
  emitRowChanged(row);
  return true;
}

bool ImageListModel::renameRow(int row, const QString& text) {
  ImageListItem* first = item(row, 0);
  if (first == nullptr) return false;
  if (!first->setLabel(text)) {
    // Makes the view show the item's unchanged text again after a refused label.
    emitRowChanged(row);
    return false;
  }
  sort(true);
  // Follows the sort, which carries the old selection along with the moved rows; a successful
  // rename ends with nothing selected.
  selectRows(nullptr);
  return true;
}

// Walks the column edges from the left. With widths 100 and 50, x = 120 gives column 1 and 20
// within the cell. Left of the first or past the last column the result is -1 and xInCell is not
// written.
int ImageListModel::columnAt(int x, int* xInCell) const {
  if (x < 0) return -1;
  int left = 0;
  for (int c = 0; c < columns(); ++c) {
    const int right = left + columnWidths_[static_cast<size_t>(c)];
    if (x < right) {
      if (xInCell != nullptr) *xInCell = x - left;
      return c;
    }
    left = right;
  }
  return -1;
}

// The table is flat, so a valid parent has no children.
int ImageListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rowCount_; }

int ImageListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns(); }

QVariant ImageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const ImageListItem* cell = item(index.row(), index.column());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      if (cell != nullptr) return cell->text(index.row(), index.column());
      // The first column can still show the stored row text when no item is found under its key.
      return index.column() == 0 ? QVariant(rowText(index.row())) : QVariant();
    case Qt::ToolTipRole:
      return cell != nullptr ? QVariant(cell->tipText(index.row(), index.column(), 0)) : QVariant();
    case Qt::CheckStateRole:
      if (cell != nullptr && cell->checkBox()) return *cell->checkBox() ? Qt::Checked : Qt::Unchecked;
      return {};
    case ItemRole:
      // The item travels as an untyped pointer, null for an empty cell; a reader has to cast it
      // back to ImageListItem.
      return QVariant::fromValue(static_cast<void*>(const_cast<ImageListItem*>(cell)));
    case IconNameRole:
      return cell != nullptr ? QVariant(cell->iconName(index.row(), index.column(), false)) : QVariant();
    default:
      return {};
  }
}

QVariant ImageListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) return columnTitle(section);
  if (role == ColumnIconRole) return columnIcon(section);
  return {};
}

Qt::ItemFlags ImageListModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  // Only first-column cells that hold an item can be edited, matching what setData accepts.
  if (index.isValid() && index.column() == 0 && labelsEditable_ && item(index.row(), 0) != nullptr)
    f |= Qt::ItemIsEditable;
  return f;
}

bool ImageListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.column() != 0) return false;
  const QString text = value.toString();
  if (text.isEmpty()) return false;  // an edit that produced no text changes nothing
  if (item(index.row(), 0) == nullptr) return false;
  // The rename sorts the rows, which resets the model: it runs once the view has
  // closed the editor that is committing now.
  const int row = index.row();
  // The lambda copies the row number and text because the index may not outlive this call. Passing
  // this as the context drops the queued call if the model is destroyed first.
  QMetaObject::invokeMethod(
      this, [this, row, text] { renameRow(row, text); }, Qt::QueuedConnection);
  // True means that the rename was queued; the item may still refuse the label when it runs.
  return true;
}

}  // namespace gui
