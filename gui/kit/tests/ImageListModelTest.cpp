#include "kit/ImageListModel.h"

#include <QFontMetrics>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using gui::ImageListCheckBox;
using gui::ImageListItem;
using gui::ImageListModel;

// A list of one or two columns filled from texts, the items kept by the fixture.
struct List {
  ImageListModel model;
  std::vector<std::unique_ptr<ImageListItem>> items;

  explicit List(int columns = 1) {
    for (int c = 0; c < columns; ++c) model.addColumn(100, QStringLiteral("Column %1").arg(c));
  }
  ImageListItem* add(const QString& text, const QString& icon = {}) {
    items.push_back(std::make_unique<ImageListItem>(text, icon));
    return items.back().get();
  }
  void fill(const QStringList& texts) {
    for (const QString& t : texts) {
      const int row = model.rows();
      EXPECT_TRUE(model.setItem(add(t), row, 0, t));
      for (int c = 1; c < model.columns(); ++c)
        EXPECT_TRUE(model.setItem(add(t + QStringLiteral("/%1").arg(c)), row, c));
    }
  }
  QStringList texts(int column = 0) const {
    QStringList out;
    for (int r = 0; r < model.rows(); ++r) {
      const ImageListItem* item = model.item(r, column);
      out << (item ? item->text(r, column) : QStringLiteral("-"));
    }
    return out;
  }
};

// Rows sort by the sort column's items without regard to case; the reference is
// sort(1) folding case in the C locale.
TEST(ImageListModel, SortsWithoutRegardToCaseLikeSortF) {
  const QStringList names = {"delta", "Alpha", "charlie", "Bravo", "echo", "alphabet", "DELTAS", "bravo"};
  QProcess sorter;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LC_ALL", "C");
  sorter.setProcessEnvironment(env);
  sorter.start("sort", {"-f", "-s"});
  ASSERT_TRUE(sorter.waitForStarted());
  sorter.write(names.join('\n').toUtf8() + '\n');
  sorter.closeWriteChannel();
  ASSERT_TRUE(sorter.waitForFinished());
  const QStringList expected = QString::fromUtf8(sorter.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);

  List list(2);
  list.fill(names);
  list.model.sort(false);
  EXPECT_EQ(list.texts(), expected);
  // The other columns' items moved with their rows, and the row texts follow.
  for (int r = 0; r < list.model.rows(); ++r) {
    EXPECT_EQ(list.model.item(r, 1)->text(r, 1), expected[r] + "/1");
    EXPECT_EQ(list.model.rowText(r), expected[r]);
  }
  // Sorting by the same column again turns the order round.
  list.model.sortByColumn(0);
  QStringList reversed(expected.rbegin(), expected.rend());
  EXPECT_FALSE(list.model.sortAscending());
  // "Bravo" and "bravo" compare equal: new-before-equal swaps such a pair.
  EXPECT_EQ(list.texts().size(), reversed.size());
  for (int r = 0; r < reversed.size(); ++r) EXPECT_EQ(list.texts()[r].toLower(), reversed[r].toLower()) << r;
}

TEST(ImageListModel, NewBeforeEqualReversesEqualRowsAtEachSort) {
  struct Row {
    bool newBeforeEqual;
    QStringList afterFirst, afterSecond;
  };
  const Row rows[] = {
      {true, {"second", "first"}, {"first", "second"}},
      {false, {"first", "second"}, {"first", "second"}},
  };
  for (const Row& r : rows) {
    List list(2);
    // Equal text and equal icon in column 0; column 1 tells them apart.
    ImageListItem* a = list.add("same", "PNG_USER");
    ImageListItem* b = list.add("same", "PNG_USER");
    list.model.setItem(a, 0, 0, "same");
    list.model.setItem(list.add("first"), 0, 1);
    list.model.setItem(b, 1, 0, "same");
    list.model.setItem(list.add("second"), 1, 1);
    list.model.sort(r.newBeforeEqual);
    EXPECT_EQ(list.texts(1), r.afterFirst) << r.newBeforeEqual;
    list.model.sort(r.newBeforeEqual);
    EXPECT_EQ(list.texts(1), r.afterSecond) << r.newBeforeEqual;
  }
  // Equal texts with different icons keep an order: the icon names decide.
  List list;
  list.model.setItem(list.add("same", "PNG_USER"), 0, 0);
  list.model.setItem(list.add("same", "PNG_GROUPS"), 1, 0);
  list.model.sort(true);
  EXPECT_EQ(list.model.item(0, 0)->iconName(0, 0, false), "PNG_GROUPS");
}

// Without sorting by header the rows keep their order, and the texts and images of the
// rows are still rewritten from the items.
TEST(ImageListModel, WithoutSortByHeaderRowsKeepTheirOrder) {
  List list;
  list.model.setSortByHeader(false);
  ImageListItem* c = list.add("c");
  ImageListItem* a = list.add("a");
  list.model.setItem(c, 0, 0, "shown c");
  list.model.setItem(a, 1, 0, "shown a");
  EXPECT_EQ(list.model.rowText(0), "shown c");
  c->setText("c renamed");
  QSignalSpy before(&list.model, &ImageListModel::sortAboutToStart);
  QSignalSpy after(&list.model, &ImageListModel::sortFinished);
  list.model.sort(true);
  EXPECT_EQ(list.texts(), (QStringList{"c renamed", "a"}));
  EXPECT_EQ(list.model.rowText(0), "c renamed");
  EXPECT_EQ(list.model.rowText(1), "a");
  EXPECT_EQ(before.count(), 1);
  EXPECT_EQ(after.count(), 1);
}

TEST(ImageListModel, DeletingRowsKeepsTheSelectionOfTheRowsThatStay) {
  struct Row {
    std::vector<int> selected, deleted, selectedAfter;
    QStringList textsAfter;
  };
  const Row rows[] = {
      {{2, 5}, {2, 5}, {}, {"r0", "r1", "r3", "r4", "r6", "r7"}},
      {{3, 6}, {2}, {2, 5}, {"r0", "r1", "r3", "r4", "r5", "r6", "r7"}},
      {{0, 7}, {7, 3}, {0}, {"r0", "r1", "r2", "r4", "r5", "r6"}},
      {{1}, {9, -1}, {1}, {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"}},
  };
  for (const Row& r : rows) {
    List list(2);
    list.model.setSortByHeader(false);
    list.fill({"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"});
    list.model.selectRows(&r.selected);
    EXPECT_TRUE(list.model.deleteRows(r.deleted));
    EXPECT_EQ(list.model.selectedRows(), r.selectedAfter);
    EXPECT_EQ(list.texts(), r.textsAfter);
    EXPECT_EQ(list.model.rows(), r.textsAfter.size());
    for (int row = 0; row < list.model.rows(); ++row)
      EXPECT_EQ(list.model.item(row, 1)->text(row, 1), r.textsAfter[row] + "/1");
  }
}

TEST(ImageListModel, SelectionFollowsItsRowsAcrossASort) {
  List list;
  list.fill({"c", "a", "b"});
  list.model.selectRow(0);  // "c"
  EXPECT_EQ(list.model.selectedRow(), 0);
  list.model.sort(true);
  EXPECT_EQ(list.texts(), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(list.model.selectedRow(), 2);
  const std::vector<int> two{0, 1};
  list.model.selectRows(&two);
  EXPECT_EQ(list.model.selectedRow(), -1);
  list.model.selectRow(-1);
  EXPECT_TRUE(list.model.selectedRows().empty());
}

// Inserting a column at 0 of a list with two titled columns moves both titles and icons
// one column to the right and gives the new first column its own.
TEST(ImageListModel, InsertingAColumnAtZeroMovesTitlesAndIcons) {
  ImageListModel model;
  EXPECT_EQ(model.addColumn(80, "Name", "PNG_USER", 16), 0);
  EXPECT_EQ(model.addColumn(60, "Kind"), 1);
  EXPECT_EQ(model.insertColumn(20, 0, "Use", "PNG_GREEN", 16), 0);
  EXPECT_EQ(model.columns(), 3);
  EXPECT_EQ(model.columnTitle(0), "Use");
  EXPECT_EQ(model.columnTitle(1), "Name");
  EXPECT_EQ(model.columnTitle(2), "Kind");
  EXPECT_EQ(model.columnIcon(0), "PNG_GREEN");
  EXPECT_EQ(model.columnIcon(1), "PNG_USER");
  EXPECT_EQ(model.columnIcon(2), "");
  EXPECT_EQ(model.columnWidth(0), 20);
  EXPECT_EQ(model.columnWidth(2), 60);
  EXPECT_EQ(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Kind");
  // Beyond the last column, insertion appends.
  EXPECT_EQ(model.insertColumn(30, 9, "Last"), 3);
  model.setColumnTitle(3, "Renamed");
  EXPECT_EQ(model.columnTitle(3), "Renamed");
  EXPECT_TRUE(model.deleteColumn(0));
  EXPECT_EQ(model.columnTitle(0), "");  // the entry of the deleted index goes; no renumbering
  EXPECT_TRUE(model.deleteAllColumns());
  EXPECT_EQ(model.columns(), 0);
  EXPECT_FALSE(model.deleteColumn(0));
}

TEST(ImageListModel, CellsNeedTheirRowAndFindItemLeavesOutputsAlone) {
  List list(2);
  ImageListItem* loose = list.add("loose");
  EXPECT_FALSE(list.model.setItem(loose, 0, 1));  // no column-0 cell yet
  EXPECT_FALSE(list.model.setItem(loose, 0, 2));  // no such column
  EXPECT_FALSE(list.model.setItem(nullptr, 0, 0));
  list.fill({"x"});
  int row = 42, column = 43;
  EXPECT_FALSE(list.model.findItem(loose, &row, &column));
  EXPECT_EQ(row, 42);
  EXPECT_EQ(column, 43);
  EXPECT_TRUE(list.model.findItem(list.model.item(0, 1), &row, &column));
  EXPECT_EQ(row, 0);
  EXPECT_EQ(column, 1);
  EXPECT_TRUE(list.model.deleteAllItems());
  EXPECT_EQ(list.model.rows(), 0);
  EXPECT_EQ(list.model.item(0, 0), nullptr);
}

// Cells that make fewer complete rows than the list has rows end the rebuild at the
// highest row any cell has; the complete rows stay.
TEST(ImageListModel, SortEndsWhenCellsMakeFewerRowsThanTheList) {
  List list(2);
  for (int r = 0; r < 4; ++r) list.model.setItem(list.add(QStringLiteral("row %1").arg(3 - r)), r, 0);
  list.model.setItem(list.add("x"), 1, 1);
  list.model.setItem(list.add("y"), 3, 1);
  list.model.sort(true);
  EXPECT_EQ(list.model.rows(), 4);
  EXPECT_EQ(list.model.item(0, 0)->text(0, 0), "row 0");
  EXPECT_EQ(list.model.item(1, 0)->text(1, 0), "row 2");
  EXPECT_EQ(list.model.item(2, 0), nullptr);
}

TEST(ImageListModel, ClicksGoToTheItemUnderTheMouse) {
  struct Row {
    bool enabled;
    int x;
    bool changed, checkedAfter;
  };
  const Row rows[] = {
      {true, 0, true, true}, {true, 12, true, true}, {true, 13, false, false}, {false, 3, false, false}};
  for (const Row& r : rows) {
    List list(2);
    list.model.setItem(list.add("account"), 0, 0);
    ImageListCheckBox box("may create vaults");
    box.setEnabled(r.enabled);
    list.model.setItem(&box, 0, 1);
    QSignalSpy changed(&list.model, &ImageListModel::dataChanged);
    EXPECT_EQ(list.model.click(0, 1, r.x), r.changed) << r.x;
    EXPECT_EQ(box.isChecked(), r.checkedAfter) << r.x;
    EXPECT_EQ(changed.count(), r.changed ? 1 : 0);
    EXPECT_EQ(list.model.data(list.model.index(0, 1), Qt::CheckStateRole).toInt(),
              r.checkedAfter ? Qt::Checked : Qt::Unchecked);
    EXPECT_EQ(list.model.data(list.model.index(0, 1), Qt::ToolTipRole).toString(), "may create vaults");
    // The plain item answers false and nothing is drawn again.
    EXPECT_FALSE(list.model.click(0, 0, 5));
    EXPECT_FALSE(list.model.doubleClick(0, 0, 5));
    list.model.deleteAllItems();
  }
  // Checked boxes sort first; equal states keep their order with new-before-equal clear.
  ImageListCheckBox on("on", true), off("off", false), on2("on2", true);
  EXPECT_LT(on.compare(off, 0), 0);
  EXPECT_GT(off.compare(on, 0), 0);
  EXPECT_EQ(on.compare(on2, 0), 0);
}

TEST(ImageListModel, RenamingARowSortsOrIsRefused) {
  struct Stubborn : ImageListItem {
    using ImageListItem::ImageListItem;
    bool setLabel(const QString&) override { return false; }
  };
  List list;
  list.fill({"a", "m"});
  list.model.selectRow(0);
  EXPECT_TRUE(list.model.renameRow(0, "z"));
  EXPECT_EQ(list.texts(), (QStringList{"m", "z"}));
  EXPECT_TRUE(list.model.selectedRows().empty());
  Stubborn stubborn("s");
  list.model.setItem(&stubborn, 2, 0, "s");
  EXPECT_FALSE(list.model.renameRow(2, "b"));
  EXPECT_EQ(list.model.item(2, 0)->text(2, 0), "s");
  EXPECT_FALSE(list.model.renameRow(7, "b"));
}

TEST(ImageListModel, ColumnUnderAPoint) {
  ImageListModel model;
  model.addColumn(50, "A");
  model.addColumn(30, "B");
  struct Row {
    int x, column, xInCell;
  };
  for (const Row& r : {Row{0, 0, 0}, Row{49, 0, 49}, Row{50, 1, 0}, Row{79, 1, 29}, Row{80, -1, -7}, Row{-1, -1, -7}}) {
    int inCell = -7;
    EXPECT_EQ(model.columnAt(r.x, &inCell), r.column) << r.x;
    EXPECT_EQ(inCell, r.xInCell) << r.x;
  }
}

// The ellipsis rule, first with a fixed width of 7 pixels a character, then with a real
// font: the fitted text never passes the cell's edge.
TEST(ImageListModel, TextsAreFittedWithAnEllipsis) {
  const auto sevenEach = [](const QString& s) { return static_cast<int>(s.size()) * 7; };
  struct Row {
    int start, width;
    const char *text, *fitted;
  };
  const Row rows[] = {
      {5, 5 + 35, "vault", "vault"},  // fits exactly
      {5, 5 + 34, "vault", "v..."},   // one pixel short: the dots take the room of 3
      {5, 5 + 42, "vaulted", "vau..."},
      {5, 5 + 21, "vault", "..."},  // room for the dots only
      {5, 10, "vault", "..."},      // narrower than the dots
      {5, 0, "", ""},               // an empty text stays empty
      {20, 20 + 7 * 8, "Administrators", "Admin..."},
  };
  for (const Row& r : rows) EXPECT_EQ(gui::fitWithEllipsis(r.start, r.width, r.text, sevenEach), r.fitted) << r.text;

  const QFontMetrics metrics(QFont("DejaVu Sans", 9));
  const auto extent = [&metrics](const QString& s) { return metrics.horizontalAdvance(s); };
  const QString long_ = "A rather long name of an archive root folder";
  for (int width = 10; width < 400; width += 13) {
    const QString fitted = gui::fitWithEllipsis(5, width, long_, extent);
    if (fitted != "...") {
      EXPECT_LE(5 + extent(fitted), width) << width;
    }
    if (fitted != long_) {
      EXPECT_TRUE(fitted.endsWith("...")) << width;
    }
  }
}

}  // namespace
