#pragma once
// Translation of windows and menus into the user's language. The program ships English
// only, so a window's texts stay as they are; a menu loses the number tags of its
// titles ("&File{0" shows "&File", see Strings.h), at every level.
class QMenu;
class QMenuBar;
class QWidget;
class QString;

namespace gui {

// True when the menu was walked (false for a null menu).
bool translateMenu(QMenu* menu, const QString& section, const QString& file);
bool translateMenuBar(QMenuBar* bar, const QString& section, const QString& file);

// Called when a dialog opens; leaves its texts unchanged. True for a window.
bool translateWindow(QWidget* window, const QString& section);

}  // namespace gui
