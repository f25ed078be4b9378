/*
 * Walks the actions of a menu or menu bar and strips the number tags from their texts, going down
 * into submenus. A given file is the default string file only during the walk.
 */
#include "kit/WindowText.h"

#include "kit/Strings.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace gui {
namespace {

void translateActions(const QList<QAction*>& actions, const QString& section) {
  for (QAction* action : actions) {
    if (action->isSeparator()) continue;
    // A second walk changes nothing, since a stripped text has no tag left.
    const QString shown = strings::taggedText(action->text(), section);
    if (shown != action->text()) action->setText(shown);
    if (QMenu* sub = action->menu()) translateActions(sub->actions(), section);
  }
}

}  // namespace

bool translateMenu(QMenu* menu, const QString& section, const QString& file) {
  if (menu == nullptr) return false;
  // Pushed before the walk because taggedText reads the default file, and popped under the same
  // condition so the stack stays balanced.
  if (!file.isEmpty()) strings::pushDefaultFile(file);
  translateActions(menu->actions(), section);
  if (!file.isEmpty()) strings::popDefaultFile();
  return true;
}

bool translateMenuBar(QMenuBar* bar, const QString& section, const QString& file) {
  if (bar == nullptr) return false;
  if (!file.isEmpty()) strings::pushDefaultFile(file);
  translateActions(bar->actions(), section);
  if (!file.isEmpty()) strings::popDefaultFile();
  return true;
}

bool translateWindow(QWidget* window, const QString& /*section*/) { return window != nullptr; }

}  // namespace gui
