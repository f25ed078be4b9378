#include "kit/ImageListView.h"
#include "kit/testing/Screenshots.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using gui::ImageListCheckBox;
using gui::ImageListItem;
using gui::ImageListModel;
using gui::ImageListView;

// The rights list of the settings: accounts with two check-box columns and a note.
struct RightsList {
  ImageListModel model;
  ImageListView view;
  std::vector<std::unique_ptr<ImageListItem>> items;

  RightsList() {
    model.addColumn(170, "Account", "PNG_USER", 16);
    model.addColumn(60, "Create");
    model.addColumn(60, "Attach");
    model.addColumn(120, "Description");
    struct Row {
      const char *name, *icon;
      bool create, attach;
      const char* note;
    };
    const Row rows[] = {
        {"vaultadmins", "PNG_GROUPS", true, true, "Administrators of every vault on this server"},
        {"alice", "PNG_USER", false, true, "Design office"},
        {"Bob", "PNG_USER", true, false, "Archive keeper of the drawings of the north site"},
        {"engineering", "PNG_GROUPS", false, false, "All engineers"},
        {"carol", "PNG_USER", false, true, ""},
    };
    for (const Row& r : rows) {
      const int row = model.rows();
      add(row, 0, std::make_unique<ImageListItem>(r.name, r.icon, QStringLiteral("Account %1").arg(r.name)));
      add(row, 1, std::make_unique<ImageListCheckBox>("May create vaults", r.create));
      add(row, 2, std::make_unique<ImageListCheckBox>("May attach vaults", r.attach));
      add(row, 3, std::make_unique<ImageListItem>(r.note));
    }
    for (auto& item : items) item->setIconSize(16);
    model.sort(true);
    view.setListModel(&model);
    view.resize(440, 170);
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  void add(int row, int column, std::unique_ptr<ImageListItem> item) {
    EXPECT_TRUE(model.setItem(item.get(), row, column, item->text(row, column)));
    items.push_back(std::move(item));
  }
  QRect cell(int row, int column) const { return view.visualRect(model.index(row, column)); }
  QStringList names() const {
    QStringList out;
    for (int r = 0; r < model.rows(); ++r) out << model.item(r, 0)->text(r, 0);
    return out;
  }
};

TEST(ImageListView, ShowsItsCellsSortedWithIconsBoxesAndShortenedTexts) {
  RightsList list;
  EXPECT_EQ(list.names(), (QStringList{"alice", "Bob", "carol", "engineering", "vaultadmins"}));
  list.model.selectRow(1);
  EXPECT_EQ(list.view.selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(list.view.selectionModel()->selectedRows()[0].row(), 1);

  // The long description is shortened with "..." and fits its column; a short one is
  // shown whole.
  auto* delegate = static_cast<gui::ImageListDelegate*>(list.view.itemDelegate());
  QStyleOptionViewItem option;
  option.initFrom(&list.view);
  option.rect = list.cell(1, 3);
  const QString shown = delegate->shownText(option, list.model.index(1, 3));
  EXPECT_TRUE(shown.endsWith("...")) << shown.toStdString();
  EXPECT_LE(5 + option.fontMetrics.horizontalAdvance(shown), option.rect.width());
  option.rect = list.cell(0, 3);
  EXPECT_EQ(delegate->shownText(option, list.model.index(0, 3)), "Design office");

  const QString path = gui::testing::saveScreenshot(list.view, "image-list-view");
  EXPECT_FALSE(path.isEmpty());
}

// The header sorts by a column when the mouse is pressed and released on the same
// column away from its dividers; with sorting by header off, presses reach the header.
TEST(ImageListView, HeaderClicksSortByTheColumn) {
  struct Row {
    int pressColumn, pressDx, releaseColumn, releaseDx;
    bool sortByHeader;
    int sortColumnAfter;
    bool ascendingAfter;
    int headerPresses;
  };
  // dx: pixels from the column's left edge; -1 its middle.
  const Row rows[] = {
      {3, -1, 3, -1, true, 3, true, 0},   // a click sorts by the column
      {0, -1, 0, -1, true, 0, false, 0},  // the sort column again: the order turns round
      {3, 3, 3, 3, true, 0, true, 0},     // within 6 pixels of the divider: no sort click
      {3, -1, 1, -1, true, 0, true, 0},   // released over another column: no sort
      {3, -1, 3, -1, false, 0, true, 1},  // no sorting by header: the header has the press
  };
  for (const Row& r : rows) {
    RightsList list;
    list.model.setSortByHeader(r.sortByHeader);
    QHeaderView* header = list.view.header();
    QSignalSpy pressed(header, &QHeaderView::sectionPressed);
    const auto at = [header](int column, int dx) {
      const int left = header->sectionViewportPosition(column);
      return QPoint(dx < 0 ? left + header->sectionSize(column) / 2 : left + dx, header->height() / 2);
    };
    if (r.sortColumnAfter == 0 && !r.ascendingAfter) {
      // Start from column 0 ascending, as filled.
      ASSERT_EQ(list.model.sortColumn(), 0);
    }
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, at(r.pressColumn, r.pressDx));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, at(r.releaseColumn, r.releaseDx));
    EXPECT_EQ(list.model.sortColumn(), r.sortColumnAfter) << r.pressColumn << "/" << r.pressDx;
    EXPECT_EQ(list.model.sortAscending(), r.ascendingAfter) << r.pressColumn << "/" << r.pressDx;
    EXPECT_EQ(pressed.count(), r.headerPresses) << r.pressColumn << "/" << r.pressDx;
  }
  RightsList list;
  QHeaderView* header = list.view.header();
  const int left = header->sectionViewportPosition(3);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(left + 20, header->height() / 2));
  EXPECT_EQ(list.names(), (QStringList{"carol", "vaultadmins", "engineering", "Bob", "alice"}));
  EXPECT_FALSE(gui::testing::saveScreenshot(list.view, "image-list-view-by-description").isEmpty());
}

TEST(ImageListView, HeaderHitTestKeepsAwayFromDividers) {
  const std::vector<std::pair<int, int>> spans = {{0, 100}, {100, 160}};
  struct Row {
    QPoint point;
    int column;
  };
  for (const Row& r : {Row{{50, 5}, 0}, Row{{6, 5}, -1}, Row{{7, 5}, 0}, Row{{93, 5}, 0}, Row{{94, 5}, -1},
                       Row{{100, 5}, -1}, Row{{130, 5}, 1}, Row{{170, 5}, -1}, Row{{-1, 5}, -1}, Row{{50, 30}, -1}})
    EXPECT_EQ(gui::headerColumnAt(r.point, QSize(200, 24), spans), r.column) << r.point.x() << "," << r.point.y();
}

// A click on a check box flips it; a click beside the box or on a text cell changes
// nothing. The view's selection and the model's stay one.
TEST(ImageListView, ClicksReachTheItemUnderTheMouse) {
  RightsList list;
  const auto* box = dynamic_cast<const ImageListCheckBox*>(list.model.item(0, 1));  // alice, Create
  ASSERT_NE(box, nullptr);
  ASSERT_FALSE(box->isChecked());
  const QRect cell = list.cell(0, 1);
  QTest::mouseClick(list.view.viewport(), Qt::LeftButton, {}, QPoint(cell.left() + 5, cell.center().y()));
  EXPECT_TRUE(box->isChecked());
  QTest::mouseClick(list.view.viewport(), Qt::LeftButton, {}, QPoint(cell.left() + 30, cell.center().y()));
  EXPECT_TRUE(box->isChecked());
  int row = -1, column = -1, x = -1;
  EXPECT_EQ(list.view.hitTestCell(QPoint(cell.left() + 30, cell.center().y()), &row, &column, &x), box);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(column, 1);
  EXPECT_EQ(x, 30);
  // The clicks selected alice's row in the view; the model has it, and keeps it when a
  // sort moves the row.
  EXPECT_EQ(list.model.selectedRow(), 0);
  list.model.setSortColumn(0, false);
  EXPECT_EQ(list.model.selectedRow(), 4);
  ASSERT_EQ(list.view.selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(list.view.selectionModel()->selectedRows()[0].row(), 4);
  EXPECT_EQ(list.view.hitTestCell(QPoint(5000, cell.center().y()), &row, &column, &x), nullptr);
}

}  // namespace

namespace {

// Renaming a row in the view: the accepted text sorts the rows and clears the
// selection; an empty edit or a list that does not allow it changes nothing.
TEST(ImageListView, RenamingARowSortsTheList) {
  struct Row {
    bool editable;
    QString typed;
    bool opened;
    QStringList names;
  };
  const Row rows[] = {
      {true, "zoe", true, {"Bob", "carol", "engineering", "vaultadmins", "zoe"}},
      {true, "", true, {"alice", "Bob", "carol", "engineering", "vaultadmins"}},
      {false, "zoe", false, {"alice", "Bob", "carol", "engineering", "vaultadmins"}},
  };
  for (const Row& r : rows) {
    RightsList list;
    list.model.setLabelsEditable(r.editable);
    list.model.selectRow(0);
    EXPECT_EQ(list.view.editLabel(0), r.opened);
    if (r.opened) {
      auto* editor = list.view.viewport()->findChild<QLineEdit*>();
      ASSERT_NE(editor, nullptr);
      EXPECT_EQ(editor->text(), "alice");
      editor->clear();
      QTest::keyClicks(editor, r.typed);
      QTest::keyClick(editor, Qt::Key_Return);
      // The view commits the editor's text through a queued call, and the model
      // renames the row once the editor has closed.
      QSignalSpy sorted(&list.model, &ImageListModel::sortFinished);
      QCoreApplication::processEvents();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_EQ(list.view.viewport()->findChild<QLineEdit*>(), nullptr);
      EXPECT_EQ(sorted.count(), r.typed.isEmpty() ? 0 : 1);
    }
    EXPECT_EQ(list.names(), r.names) << r.typed.toStdString();
  }
}

// The rows take the colours of the palette in force when they are drawn: a changed
// palette shows at the next painting.
TEST(ImageListView, RowsFollowAPaletteChange) {
  RightsList list;
  list.model.selectRow(2);
  const QPoint inSelected = list.cell(2, 3).center() + QPoint(40, 0);
  const QPoint inPlain = list.cell(3, 3).center() + QPoint(40, 0);
  QPalette palette = list.view.palette();
  for (const QColor& highlight : {QColor(200, 30, 30), QColor(20, 140, 60)}) {
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::Base, QColor(250, 250, 220));
    list.view.setPalette(palette);
    const QImage shot = list.view.viewport()->grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(inSelected)), highlight);
    EXPECT_EQ(QColor(shot.pixel(inPlain)), QColor(250, 250, 220));
  }
  // A disabled list shows its rows on the button face.
  palette.setColor(QPalette::Button, QColor(210, 200, 190));
  list.view.setPalette(palette);
  list.view.setEnabled(false);
  const QImage shot = list.view.viewport()->grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(inPlain)), QColor(210, 200, 190));
  EXPECT_FALSE(gui::testing::saveScreenshot(list.view, "image-list-view-disabled").isEmpty());
}

}  // namespace
