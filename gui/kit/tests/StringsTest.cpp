/*
 * Checks the text lookup, the removal of number tags, the stack of default file names and the
 * translation of menus. The stack outlives a single test: one test starts by expecting it to be
 * empty and the menu test ends the same way, so a test that pushes a name must pop it again.
 */
#include "kit/Strings.h"
#include "kit/WindowText.h"

#include <QMenu>
#include <QMenuBar>

#include <gtest/gtest.h>

namespace {

namespace strings = gui::strings;

TEST(Strings, EveryTextIsItsEnglishDefault) {
  strings::init("QUILLMONT", "QUILLMONT TARQ", "GB", QString());
  EXPECT_EQ(strings::language(), "GB");
  EXPECT_EQ(strings::text(0, "CorvaneGUI", "Velloran Corvane"), "Velloran Corvane");
  EXPECT_EQ(strings::text(19, "TS", "CorvaneGUI", "Failed accessing registry!"), "Failed accessing registry!");
  // Never null, even for a null default.
  EXPECT_FALSE(strings::text(5, "TS", QString()).isNull());
  EXPECT_TRUE(strings::text(5, "TS", QString()).isEmpty());
}

TEST(Strings, NumberTagsAreShownWithoutTheTag) {
  struct Row {
    const char *tagged, *shown;
  };
  // The text is cut at its first "{" when a number follows, and all after that goes too, even a
  // second line. Without a number after that brace the text stays whole.
  const Row rows[] = {
      {"Ready{0", "Ready"},
      {"&File{0", "&File"},
      {"&Help{2", "&Help"},
      {"Start the Velloran Corvane{5\nStart Server", "Start the Velloran Corvane"},
      {"No tag here", "No tag here"},
      {"A brace { alone", "A brace { alone"},
      {"{12", ""},
      {"Set {x} and {3 later", "Set {x} and {3 later"},  // the first "{" is not followed by a number
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(strings::taggedText(r.tagged, "StatusBar"), r.shown) << r.tagged;
}

TEST(Strings, DefaultFileIsAStack) {
  EXPECT_EQ(strings::defaultFile(), QString());
  strings::pushDefaultFile("CVSetup");
  strings::pushDefaultFile("Unc");
  EXPECT_EQ(strings::defaultFile(), "Unc");
  strings::popDefaultFile();
  EXPECT_EQ(strings::defaultFile(), "CVSetup");
  strings::popDefaultFile();
  strings::popDefaultFile();  // one too many: nothing to restore
  EXPECT_EQ(strings::defaultFile(), QString());
}

// The main menu's titles carry their numbers; translated, the bar and its menus show the
// titles without them and every command keeps its text.
TEST(WindowText, MenusLoseTheirNumberTagsAtEveryLevel) {
  QMenuBar bar;
  QMenu* file = bar.addMenu("&File{0");
  file->addAction("E&xit");
  QMenu* tools = bar.addMenu("&Tools{3");
  tools->addAction("&Start Server");
  tools->addSeparator();
  QMenu* more = tools->addMenu("&More{7");
  more->addAction("&Contents");
  // The titles change in place, so the pointers taken from addMenu still reach the same menus for
  // the checks below.
  EXPECT_TRUE(gui::translateMenuBar(&bar, "MainMenu", QString()));
  EXPECT_EQ(file->title(), "&File");
  EXPECT_EQ(tools->title(), "&Tools");
  EXPECT_EQ(more->title(), "&More");
  EXPECT_EQ(tools->actions()[0]->text(), "&Start Server");
  EXPECT_EQ(more->actions()[0]->text(), "&Contents");
  EXPECT_FALSE(gui::translateMenu(nullptr, "PopupMenu", "CorvaneGUI"));
  // This menu already lost its tag above; translating it again must still succeed.
  EXPECT_TRUE(gui::translateMenu(more, "PopupMenu", "CorvaneGUI"));
  // Neither the successful calls nor the refused one may leave a name on the stack.
  EXPECT_EQ(strings::defaultFile(), QString());
  EXPECT_FALSE(gui::translateWindow(nullptr, QString()));
}

}  // namespace
