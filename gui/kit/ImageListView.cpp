/*
 * Draws an image list's cells and header and keeps a tree view in step with its model. The
 * delegate asks the item behind each cell for icon, text or check box; the header turns a press
 * and release on one column into a sort by the model; the view passes clicks and tips to the item
 * under the mouse. Selection and column widths exist both in the model and in the view. Changes on
 * either side are copied to the other, and the shared flag syncing_ stops a copy from echoing
 * back.
 */
#include "kit/ImageListView.h"

#include "kit/IconLibrary.h"

#include <QHelpEvent>
#include <QItemSelection>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStyleOptionHeader>
#include <QToolTip>

#include <algorithm>

namespace gui {

// A hit needs x more than 6 pixels inside both edges of a span, so that the strips around the
// borders stay free for resizing. With a span of 0 to 100, x = 7 to 93 hits and 6 or 94 gives -1.
// A span narrower than 14 pixels can't be hit at all.
int headerColumnAt(QPoint point, QSize header, const std::vector<std::pair<int, int>>& spans) {
  const int x = point.x(), y = point.y();
  if (x < 0 || y < 0 || x > header.width() || y > header.height()) return -1;
  for (size_t i = 0; i < spans.size(); ++i) {
    const auto [left, right] = spans[i];
    if (left < x && x < right) return (x - left > 6 && right - 6 > x) ? static_cast<int>(i) : -1;
  }
  return -1;
}

// ---- cells ---------------------------------------------------------------------------

namespace {

// The model hands out the item as a void pointer, so it must be read back as one. An invalid index
// or an empty answer gives null, which the callers test for.
ImageListItem* itemOf(const QModelIndex& index) {
  return static_cast<ImageListItem*>(index.data(ImageListModel::ItemRole).value<void*>());
}

constexpr int kTextStartWithoutIcon = 5;
constexpr int kGapAfterIcon = 4;

// Shared by measuring and painting: if the two used different offsets, a text shortened to fit
// would be cut off or leave a gap. A 16 pixel icon puts the text at 20, no icon at 5.
int textStart(const ImageListItem& item, const QModelIndex& index, bool selected) {
  return item.iconName(index.row(), index.column(), selected).isEmpty() ? kTextStartWithoutIcon
                                                                        : item.iconSize() + kGapAfterIcon;
}

}  // namespace

// The text as painted, with "..." where it was too long; empty for a check box or a cell without
// item. In a cell 100 pixels wide with a 16 pixel icon, the text may take up to 80 pixels. The
// selected state counts because an item may show another icon, or none, when selected.
QString ImageListDelegate::shownText(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ImageListItem* item = itemOf(index);
  if (item == nullptr || item->checkBox()) return {};
  const bool selected = option.state.testFlag(QStyle::State_Selected);
  const QFontMetrics& metrics = option.fontMetrics;
  return fitWithEllipsis(textStart(*item, index, selected), option.rect.width(),
                         item->text(index.row(), index.column()),
                         [&metrics](const QString& s) { return metrics.horizontalAdvance(s); });
}

// Paints background, then either the check box or icon and text. Each way out must restore the
// painter, since it is saved before the first return.
void ImageListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const bool selected = opt.state.testFlag(QStyle::State_Selected);
  const bool enabled = opt.state.testFlag(QStyle::State_Enabled);
  const QPalette::ColorGroup group = enabled ? QPalette::Normal : QPalette::Disabled;
  painter->save();
  // A disabled list shows its unselected cells in the button colour, taken from the normal group;
  // a selected cell keeps the highlight of its own group.
  const QColor background = selected  ? opt.palette.color(group, QPalette::Highlight)
                            : enabled ? opt.palette.color(QPalette::Normal, QPalette::Base)
                                      : opt.palette.color(QPalette::Normal, QPalette::Button);
  painter->fillRect(opt.rect, background);
  const ImageListItem* item = itemOf(index);
  if (item == nullptr) {
    painter->restore();
    return;
  }
  const QRect& cell = opt.rect;
  // The condition asks whether the cell is a check box at all; the box's state is *checked, so an
  // unchecked box comes in here too.
  if (const std::optional<bool> checked = item->checkBox()) {
    // The box at the cell's left edge, as wide as the part of the cell a click flips.
    const auto* box = dynamic_cast<const ImageListCheckBox*>(item);
    // An item may answer checkBox() without being an ImageListCheckBox; it then gets the default
    // edge.
    const int edge = box != nullptr ? box->boxSize() : 13;
    QStyleOptionButton button;
    // Centred vertically: a 13 pixel box in a row 21 high starts 4 pixels down.
    button.rect = QRect(cell.left(), cell.top() + (cell.height() - edge) / 2, edge, edge);
    button.state = (*checked ? QStyle::State_On : QStyle::State_Off) |
                   (item->checkBoxEnabled() && enabled ? QStyle::State_Enabled : QStyle::State_None);
    button.palette = opt.palette;
    const QWidget* widget = opt.widget;
    QStyle* style = widget != nullptr ? widget->style() : nullptr;
    if (style != nullptr) style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &button, painter, widget);
    painter->restore();
    return;
  }
  const QString iconName = item->iconName(index.row(), index.column(), selected);
  if (!iconName.isEmpty()) {
    const int edge = item->iconSize();
    icons::icon(iconName).paint(painter, QRect(cell.left(), cell.top() + (cell.height() - edge) / 2, edge, edge),
                                Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
  }
  const int start = textStart(*item, index, selected);
  // Takes opt and not option, so that the text is measured with the font initStyleOption chose,
  // the one it is drawn with below.
  const QString text = shownText(opt, index);
  if (!text.isEmpty()) {
    painter->setPen(opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    painter->setFont(opt.font);
    painter->drawText(QRect(cell.left() + start, cell.top(), cell.width() - start, cell.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
  }
  painter->restore();
}

// The taller of text plus 6 and icon plus 4: a font 15 high with a 16 pixel icon gives 21, with a
// 24 pixel icon 28. The view uses uniform row heights, so one row's answer serves for the whole
// list.
QSize ImageListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ImageListItem* item = itemOf(index);
  int height = option.fontMetrics.height() + 6;
  if (item != nullptr) height = std::max(height, item->iconSize() + 4);
  return {option.rect.width(), height};
}

// ---- header --------------------------------------------------------------------------

ImageListHeader::ImageListHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(true);
  setSectionsMovable(false);
  setStretchLastSection(false);
  setHighlightSections(false);
}

ImageListModel* ImageListHeader::listModel() const { return qobject_cast<ImageListModel*>(model()); }

// The spans are in viewport coordinates, so horizontal scrolling is already accounted for. They
// are built in logical order, which makes the index found the model's column.
int ImageListHeader::columnAt(QPoint point) const {
  std::vector<std::pair<int, int>> spans;
  for (int i = 0; i < count(); ++i) {
    const int left = sectionViewportPosition(i);
    spans.emplace_back(left, left + sectionSize(i));
  }
  return headerColumnAt(point, viewport()->size(), spans);
}

// tracked_ keeps the column the press began on, pressed_ the one drawn sunken. A press on a column
// is kept from the base class; one near a border goes on to it, which lets the user drag the
// width.
void ImageListHeader::mousePressEvent(QMouseEvent* event) {
  ImageListModel* list = listModel();
  if (list != nullptr && list->sortByHeader() && event->button() == Qt::LeftButton) {
    const int column = columnAt(event->position().toPoint());
    tracked_ = pressed_ = column;
    if (column >= 0) {
      viewport()->update();
      event->accept();
      return;
    }
  }
  QHeaderView::mousePressEvent(event);
}

void ImageListHeader::mouseMoveEvent(QMouseEvent* event) {
  if (tracked_ >= 0) {
    // Leaving the column raises it but keeps tracked_, so moving back sinks it again and a release
    // there still sorts.
    const int now = columnAt(event->position().toPoint()) == tracked_ ? tracked_ : -1;
    if (now != pressed_) {
      pressed_ = now;
      viewport()->update();
    }
  }
  QHeaderView::mouseMoveEvent(event);
}

void ImageListHeader::mouseReleaseEvent(QMouseEvent* event) {
  ImageListModel* list = listModel();
  if (list != nullptr && list->sortByHeader() && tracked_ >= 0) {
    const int column = tracked_;
    const bool over = columnAt(event->position().toPoint()) == column;
    // Cleared before the sort, so that whatever the sort sets off finds the header no longer
    // pressed.
    tracked_ = pressed_ = -1;
    viewport()->update();
    if (over) list->sortByColumn(column);
    event->accept();
    return;
  }
  QHeaderView::mouseReleaseEvent(event);
}

// Draws the section in parts (frame, icon, title, arrow) so that the title can be shortened to the
// room left of the arrow.
void ImageListHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  const ImageListModel* list = listModel();
  if (list == nullptr || !rect.isValid()) {
    QHeaderView::paintSection(painter, rect, logicalIndex);
    return;
  }
  QStyleOptionHeader opt;
  initStyleOption(&opt);
  opt.rect = rect;
  opt.section = logicalIndex;
  opt.state |= QStyle::State_Raised;
  if (logicalIndex == pressed_) opt.state |= QStyle::State_Sunken;
  if (list->sortByHeader() && logicalIndex == list->sortColumn())
    opt.sortIndicator = list->sortAscending() ? QStyleOptionHeader::SortDown : QStyleOptionHeader::SortUp;
  const int visual = visualIndex(logicalIndex);
  opt.position = count() == 1            ? QStyleOptionHeader::OnlyOneSection
                 : visual == 0           ? QStyleOptionHeader::Beginning
                 : visual == count() - 1 ? QStyleOptionHeader::End
                                         : QStyleOptionHeader::Middle;
  painter->save();
  style()->drawControl(QStyle::CE_HeaderSection, &opt, painter, this);
  // The column's icon 3 pixels in, and the title after it (19 pixels in) or 3 pixels
  // in, shortened to fit before the sort arrow.
  const QString iconName = list->columnIcon(logicalIndex);
  const int start = iconName.isEmpty() ? 3 : 19;
  if (!iconName.isEmpty()) {
    const int edge = 16;
    icons::icon(iconName).paint(painter, QRect(rect.left() + 3, rect.top() + (rect.height() - edge) / 2, edge, edge));
  }
  QRect arrow;
  if (opt.sortIndicator != QStyleOptionHeader::None)
    arrow = style()->subElementRect(QStyle::SE_HeaderArrow, &opt, this);
  // Without a sort arrow the rectangle stays invalid and the title has the whole width.
  const int room = arrow.isValid() ? arrow.left() - rect.left() : rect.width();
  const QFontMetrics metrics = fontMetrics();
  QStyleOptionHeader label(opt);
  // The width is held at 0 because a column dragged very narrow would make it negative.
  label.rect = QRect(rect.left() + start, rect.top(), std::max(room - start, 0), rect.height());
  // Two pixels more than the start are reserved. With an icon and the arrow at 100, the title may
  // be 100 - 21 = 79 pixels wide.
  label.text = fitWithEllipsis(start + 2, room, list->columnTitle(logicalIndex),
                               [&metrics](const QString& s) { return metrics.horizontalAdvance(s); });
  label.textAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  label.icon = QIcon();
  style()->drawControl(QStyle::CE_HeaderLabel, &label, painter, this);
  if (arrow.isValid()) {
    QStyleOptionHeader indicator(opt);
    indicator.rect = arrow;
    style()->drawPrimitive(QStyle::PE_IndicatorHeaderArrow, &indicator, painter, this);
  }
  painter->restore();
}

// ---- view ----------------------------------------------------------------------------

ImageListView::ImageListView(QWidget* parent) : QTreeView(parent) {
  setHeader(new ImageListHeader(this));
  setItemDelegate(new ImageListDelegate(this));
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSortingEnabled(false);
  // The view's own sorting is off (the model sorts), which also made the header's
  // sections unclickable; a list without sorting by header still passes clicks on.
  header()->setSectionsClickable(true);
}

// setModel comes before the connections: it creates the selection model connected below, and it
// lets the view and header handle a reset before the modelReset lambda here takes the widths.
void ImageListView::setListModel(ImageListModel* model) {
  model_ = model;
  setModel(model);
  connect(model, &ImageListModel::selectionApplied, this, &ImageListView::applyModelSelection);
  // While the model resets, the header rebuilds its sections; the flag keeps those sizes from
  // overwriting the model's widths. It also makes applyModelSelection do nothing, so
  // selectionApplied has an effect only once the reset has ended.
  connect(model, &ImageListModel::modelAboutToBeReset, this, [this] { syncing_ = true; });
  connect(model, &ImageListModel::modelReset, this, [this] {
    syncing_ = false;
    takeColumnWidths();
  });
  connect(model, &ImageListModel::columnsInserted, this, &ImageListView::takeColumnWidths);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &ImageListView::takeViewSelection);
  connect(header(), &QHeaderView::sectionResized, this, [this](int column, int, int size) {
    if (model_ != nullptr && !syncing_) model_->setColumnWidth(column, size);
  });
  takeColumnWidths();
  applyModelSelection();
}

// Each resize emits sectionResized, which would write the width back. The flag's earlier value is
// restored, not cleared, so that a call from inside another update doesn't end that one's
// protection.
void ImageListView::takeColumnWidths() {
  if (model_ == nullptr) return;
  const bool was = syncing_;
  syncing_ = true;
  for (int c = 0; c < model_->columns(); ++c) header()->resizeSection(c, model_->columnWidth(c));
  syncing_ = was;
}

void ImageListView::applyModelSelection() {
  if (model_ == nullptr || syncing_) return;
  syncing_ = true;
  QItemSelection selection;
  const int last = std::max(model_->columns() - 1, 0);
  // Rows are selected through to the last column, because selectedRows() in takeViewSelection
  // reports only rows selected in full.
  for (int row : model_->selectedRows()) selection.select(model_->index(row, 0), model_->index(row, last));
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  syncing_ = false;
}

// The way back, from the user's selection to the model. selectRows may answer with
// selectionApplied, which the flag turns into nothing. The rows are sorted because the selection
// model lists them in no fixed order.
void ImageListView::takeViewSelection() {
  if (model_ == nullptr || syncing_) return;
  std::vector<int> rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  syncing_ = true;
  model_->selectRows(&rows);
  syncing_ = false;
}

// indexAt gives the row; the column comes from the model, which also tells the x inside the cell.
// Scrolled by 40, point x = 10 becomes 50, and with widths 30 and 80 that is column 1 at x = 20.
// The outputs are written only when a cell is hit, and the result may still be null there if the
// cell has no item.
ImageListItem* ImageListView::hitTestCell(QPoint point, int* row, int* column, int* xInCell) const {
  if (model_ == nullptr) return nullptr;
  const QModelIndex index = indexAt(point);
  if (!index.isValid()) return nullptr;
  int inCell = 0;
  const int col = model_->columnAt(point.x() - header()->sectionViewportPosition(0), &inCell);
  if (col < 0) return nullptr;
  if (row != nullptr) *row = index.row();
  if (column != nullptr) *column = col;
  if (xInCell != nullptr) *xInCell = inCell;
  return model_->item(index.row(), col);
}

// True only when the editor really opened. The model's flags decide whether the row can be edited,
// and a row out of range gives an invalid index and false.
bool ImageListView::editLabel(int row) {
  if (model_ == nullptr) return false;
  const QModelIndex index = model_->index(row, 0);
  if (!index.isValid() || !model_->flags(index).testFlag(Qt::ItemIsEditable)) return false;
  setFocus();
  edit(index);
  return state() == QAbstractItemView::EditingState;
}

// The base class goes first, so the selection is settled before the item acts. The cell under the
// release counts, not the one pressed. A double click reaches the item as click, double click,
// click, since its second release comes here as well.
void ImageListView::mouseReleaseEvent(QMouseEvent* event) {
  QTreeView::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  int row = -1, column = -1, x = 0;
  if (hitTestCell(event->position().toPoint(), &row, &column, &x) != nullptr) model_->click(row, column, x);
}

void ImageListView::mouseDoubleClickEvent(QMouseEvent* event) {
  QTreeView::mouseDoubleClickEvent(event);
  if (event->button() != Qt::LeftButton) return;
  int row = -1, column = -1, x = 0;
  if (hitTestCell(event->position().toPoint(), &row, &column, &x) != nullptr) model_->doubleClick(row, column, x);
}

// Tips are answered here because an item's tip may depend on the x inside its cell. An empty tip
// hides the one still showing from the cell before.
bool ImageListView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    int row = -1, column = -1, x = 0;
    const ImageListItem* item = hitTestCell(help->pos(), &row, &column, &x);
    const QString tip = item != nullptr ? item->tipText(row, column, x) : QString();
    if (tip.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), tip, viewport());
    return true;
  }
  return QTreeView::viewportEvent(event);
}

}  // namespace gui
