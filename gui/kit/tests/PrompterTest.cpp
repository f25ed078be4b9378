#include "kit/QMessageBoxPrompter.h"
#include "kit/testing/ScriptedPrompter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using gui::Answer;

TEST(ScriptedPrompter, AnswersInOrderAndRecordsWhatWasAskedBeyondTheScript) {
  gui::testing::ScriptedPrompter p{Answer::Yes};
  EXPECT_TRUE(p.confirm("first?"));
  EXPECT_FALSE(p.confirm("second?"));  // beyond the script: the default, No
  ASSERT_EQ(p.asked.size(), 2u);
  EXPECT_EQ(p.asked[1].text, "second?");
  EXPECT_EQ(p.unexpected, 1);
}

// The widget prompter maps the button a user presses back to the answer offered.
// The test program's QApplication comes from gui_kit_qt_environment.
TEST(QMessageBoxPrompter, ReturnsTheButtonPressed) {
  gui::QMessageBoxPrompter prompter;
  for (Answer pressed : {Answer::Yes, Answer::No}) {
    QTimer::singleShot(0, [pressed] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      box->button(pressed == Answer::Yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    EXPECT_EQ(prompter.ask({gui::Tone::Question, "t", "Go on?", {Answer::Yes, Answer::No}, Answer::No}), pressed);
  }
}

// The main window is the prompter's parent while it is open; closed by the user it is
// deleted, and a prompt of the tray's commands then shows without a parent.
TEST(QMessageBoxPrompter, APromptAfterItsParentWasDeletedShowsWithoutIt) {
  auto* window = new QWidget;
  gui::QMessageBoxPrompter prompter(window);
  delete window;
  QWidget* parentSeen = window;
  QTimer::singleShot(0, [&parentSeen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    parentSeen = box->parentWidget();
    box->button(QMessageBox::Ok)->click();
  });
  EXPECT_EQ(prompter.ask({gui::Tone::Warning, "t", "The server did not start.", {Answer::Ok}, Answer::Ok}), Answer::Ok);
  EXPECT_EQ(parentSeen, nullptr);
}

}  // namespace
