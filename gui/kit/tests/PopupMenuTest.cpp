#include "kit/PopupMenu.h"
#include "kit/testing/Screenshots.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using gui::PopupMenu;

QStringList textsOf(const PopupMenu& menu) {
  QStringList out;
  for (const PopupMenu::Item& item : menu.items()) out << (item.isSeparator() ? QStringLiteral("-") : item.text);
  return out;
}

// The tray menu with the service stopped: Start enabled, Stop and Restart not.
void fillTrayMenu(PopupMenu& menu) {
  menu.addItem(137, 1, "Open...", 1, "PNG_CORVANE_CONFIG");
  menu.addSeparator();
  menu.addItem(143, 2, "Start Server", 2, "PNG_SVCSTART", true);
  menu.addItem(144, 3, "Stop Server", 3, "PNG_SVCSTOP", false);
  menu.addItem(145, 4, "Restart Server", 4, "PNG_SVCRESTART", false);
  menu.addSeparator();
  menu.addItem(135, 0, "Exit", 5, "PNG_EXIT");
}

TEST(PopupMenu, EntriesBecomeActionsWithTheirIconsAndStates) {
  PopupMenu sub;
  sub.addItem(301, 7, "Checked entry", 40, "PNG_GREEN", true, true);
  PopupMenu menu;
  fillTrayMenu(menu);
  menu.addItem(999, 12, QString(), 0, "PNG_USER");  // a null text: a separator, number or not
  menu.addSubMenu(sub, 8, "More", 41, "PNG_SETTINGS");
  EXPECT_EQ(textsOf(menu),
            (QStringList{"Open...", "-", "Start Server", "Stop Server", "Restart Server", "-", "Exit", "-", "More"}));
  EXPECT_TRUE(menu.items()[7].icon.isNull());

  const std::unique_ptr<QMenu> built = menu.build();
  const QList<QAction*> actions = built->actions();
  ASSERT_EQ(actions.size(), 9);
  EXPECT_EQ(actions[0]->text(), "Open...");
  EXPECT_EQ(actions[0]->data().toUInt(), 137u);
  EXPECT_FALSE(actions[0]->icon().isNull());
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_TRUE(actions[2]->isEnabled());
  EXPECT_FALSE(actions[3]->isEnabled());
  EXPECT_FALSE(actions[4]->isEnabled());
  ASSERT_NE(actions[8]->menu(), nullptr);
  const QAction* checked = actions[8]->menu()->actions().value(0);
  ASSERT_NE(checked, nullptr);
  EXPECT_TRUE(checked->isChecked());
  EXPECT_EQ(checked->data().toUInt(), 301u);

  // Setting an icon reaches every entry of the command.
  menu.setItemIcon(137, QIcon(), 24);
  EXPECT_TRUE(menu.items()[0].icon.isNull());
  EXPECT_EQ(menu.items()[0].iconSize, 24);
}

// The cache keeps the first icon of an identifier; an identifier with no icon and no
// name stays empty until a name comes.
TEST(PopupMenu, IconsAreCachedByIdentifier) {
  gui::IconCache cache;
  const QIcon start = cache.icon(500, "PNG_SVCSTART");
  ASSERT_FALSE(start.isNull());
  EXPECT_EQ(cache.icon(500, "PNG_SVCSTOP").cacheKey(), start.cacheKey());
  EXPECT_EQ(cache.icon(500, QString()).cacheKey(), start.cacheKey());
  EXPECT_TRUE(cache.icon(501, QString()).isNull());
  EXPECT_TRUE(cache.icon(502, "PNG_NOT_THERE").isNull());
  EXPECT_FALSE(cache.icon(501, "PNG_EXIT").isNull());
}

TEST(PopupMenu, SortPutsSeparatorsFirstAndKeepsEqualTextsInOrder) {
  PopupMenu menu;
  menu.addItem(2, 0, "beta", 0, {});
  menu.addSeparator();
  menu.addItem(1, 0, "Alpha", 0, {});
  menu.addItem(0, 0, "BETA", 0, {});  // its command is its position: still placed by text
  menu.addSeparator();
  menu.addItem(3, 0, "alpha", 0, {});
  menu.sortItems();
  EXPECT_EQ(textsOf(menu), (QStringList{"-", "-", "Alpha", "alpha", "beta", "BETA"}));
  std::vector<unsigned> commands;
  for (const auto& item : menu.items()) commands.push_back(item.command);
  EXPECT_EQ(commands, (std::vector<unsigned>{0, 0, 1, 3, 2, 0}));
}

// Every entry has one size: the widest text plus one and a half icon sizes, the tallest
// text plus 6; shown, no entry is narrower or lower, so no text is cut.
TEST(PopupMenu, EveryEntryHasTheSameSize) {
  struct Row {
    std::vector<int> widths;
    QSize size;
  };
  const Row rows[] = {
      {{100, 105}, {129, 19}},  // 105 + 16 + 8
      {{105, 100}, {129, 19}},
      {{40}, {64, 19}},
      {{}, {0, 6}},
  };
  for (const Row& r : rows) {
    PopupMenu menu;
    ASSERT_EQ(menu.iconSize(), 16);  // the small-icon size at 96 DPI
    for (int w : r.widths) menu.addItem(1, 0, QString(w, 'x'), 0, {});
    EXPECT_EQ(menu.itemSize([](const QString& text) { return QSize(static_cast<int>(text.size()), 13); }), r.size);
  }
  PopupMenu tray;
  fillTrayMenu(tray);
  const std::unique_ptr<QMenu> built = tray.build();
  built->adjustSize();
  const QFontMetrics metrics(built->font());
  const QSize rule =
      tray.itemSize([&metrics](const QString& t) { return QSize(metrics.horizontalAdvance(t), metrics.height()); });
  int height = -1;
  for (QAction* action : built->actions()) {
    if (action->isSeparator()) continue;
    const QRect geometry = built->actionGeometry(action);
    EXPECT_GE(geometry.width(), rule.width()) << action->text().toStdString();
    if (height < 0) height = geometry.height();
    EXPECT_EQ(geometry.height(), height) << action->text().toStdString();
    EXPECT_GE(geometry.height(), rule.height());
  }
}

// Shown, the menu answers the entry picked or none; without a place for the command
// the pick goes out as a signal. The picture of the tray menu is saved, at 96 DPI and
// as drawn for 192 DPI.
TEST(PopupMenu, ShowAnswersThePickedEntry) {
  struct Row {
    std::vector<Qt::Key> keys;
    bool withChosen;
    bool result;
    unsigned command;
  };
  const Row rows[] = {
      {{Qt::Key_Down, Qt::Key_Return}, true, true, 137},
      {{Qt::Key_Down, Qt::Key_Down, Qt::Key_Return}, true, true, 143},  // Stop and Restart are skipped over
      {{Qt::Key_Up, Qt::Key_Return}, true, true, 135},
      {{Qt::Key_Escape}, true, false, 0},
      {{Qt::Key_Down, Qt::Key_Return}, false, true, 137},
      {{Qt::Key_Escape}, false, false, 0},
  };
  bool pictured = false;
  for (const Row& r : rows) {
    PopupMenu menu;
    fillTrayMenu(menu);
    QSignalSpy triggered(&menu, &PopupMenu::triggered);
    QWidget owner;
    owner.resize(200, 100);
    owner.show();
    QTimer::singleShot(0, [&r, &pictured] {
      QWidget* popup = QApplication::activePopupWidget();
      ASSERT_NE(popup, nullptr);
      if (!pictured) {
        pictured = true;
        EXPECT_FALSE(gui::testing::saveScreenshot(*popup, "popup-menu").isEmpty());
        QPixmap large(popup->size() * 2);
        large.setDevicePixelRatio(2.0);
        large.fill(Qt::transparent);
        popup->render(&large);
        EXPECT_FALSE(gui::testing::saveScreenshot(large.toImage(), "popup-menu-rendered-2x").isEmpty());
      }
      for (Qt::Key key : r.keys) QTest::keyClick(popup, key);
    });
    unsigned chosen = 777;
    const QPoint at(40, 40);
    const bool result = menu.show(&owner, &at, r.withChosen ? &chosen : nullptr);
    EXPECT_EQ(result, r.result);
    if (r.withChosen) {
      EXPECT_EQ(chosen, r.command);
      EXPECT_EQ(triggered.count(), 0);
    } else {
      EXPECT_EQ(chosen, 777u);
      ASSERT_EQ(triggered.count(), r.result ? 1 : 0);
      if (r.result) {
        EXPECT_EQ(triggered[0][0].toUInt(), r.command);
      }
    }
  }
}

}  // namespace
