/*
 * Turns a Prompt into a modal QMessageBox and its result back into an Answer. The two helpers map
 * answers and tones to Qt's values, and ask() uses the same button mapping in both directions, so
 * a new Answer needs its case there. ask() blocks in exec() until the box is done.
 */
#include "kit/QMessageBoxPrompter.h"

#include <QApplication>
#include <QMessageBox>

#include "kit/Observation.h"

namespace gui {
namespace {

QMessageBox::StandardButton button(Answer a) {
  switch (a) {
    case Answer::Ok:
      return QMessageBox::Ok;
    case Answer::Cancel:
      return QMessageBox::Cancel;
    case Answer::Yes:
      return QMessageBox::Yes;
    case Answer::No:
      return QMessageBox::No;
    case Answer::Retry:
      return QMessageBox::Retry;
    case Answer::Abort:
      return QMessageBox::Abort;
    case Answer::Ignore:
      return QMessageBox::Ignore;
  }
  return QMessageBox::Ok;
}

QMessageBox::Icon icon(Tone t) {
  switch (t) {
    case Tone::Information:
      return QMessageBox::Information;
    case Tone::Warning:
      return QMessageBox::Warning;
    case Tone::Error:
      return QMessageBox::Critical;
    case Tone::Question:
      return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

Answer QMessageBoxPrompter::ask(const Prompt& prompt) {
  QMessageBox box(icon(prompt.tone), prompt.title.isEmpty() ? QApplication::applicationDisplayName() : prompt.title,
                  prompt.text, QMessageBox::NoButton, parent_);
  bool hasCancel = false;
  for (Answer a : prompt.buttons) {
    box.addButton(button(a));
    hasCancel = hasCancel || a == Answer::Cancel;
  }
  // The default answer should be among the prompt's buttons: Qt looks both buttons up among those
  // already added and sets nothing for a missing one.
  box.setDefaultButton(button(prompt.defaultAnswer));
  // With Yes and No and the default No, Escape answers No; with Cancel offered, it answers Cancel
  // whatever the default is.
  box.setEscapeButton(button(hasCancel ? Answer::Cancel : prompt.defaultAnswer));
  // A test driving the program from outside sees which question stops it.
  observation::tell(QStringLiteral("prompt ") + prompt.text.section(QLatin1Char('\n'), 0, 0));
  const int chosen = box.exec();
  for (Answer a : prompt.buttons) {
    if (chosen == button(a)) return a;
  }
  // Reached when the result matches no offered button; it follows the same rule as Escape.
  return hasCancel ? Answer::Cancel : prompt.defaultAnswer;
}

}  // namespace gui
