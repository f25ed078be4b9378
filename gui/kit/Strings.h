#pragma once
// The texts users see, by number within a named section ("TS" messages and labels,
// "CorvaneGUI" the product's name, "StatusBar", "ToolTips", "MainMenu", "PopupMenu",
// "CVSetupWizard"), each asked for with its English text. The program ships English
// only: every text is its English default, so a caller always gets a text to show.
// The number and section stay at every call so that a translation can be added here
// later without touching a caller.
//
// Menu titles and status-bar prompts carry their number after a "{" ("&File{0",
// "Ready{0"): taggedText shows such a text without its tag. QtCore only.
#include <QString>

namespace gui::strings {

// Called once per process before any text is asked for: the maker, the product, the
// language code and the folder of the string files (empty: the program's own).
void init(const QString& maker, const QString& product, const QString& language, const QString& folder);
QString language();

// The text of the number in the section of the string file (empty: the default file);
// never null: the English default when there is no translation.
QString text(int number, const QString& section, const QString& file, const QString& english);
inline QString text(int number, const QString& section, const QString& english) {
  return text(number, section, QString(), english);
}

// A text that holds "{" followed by a decimal number: the text of that number in the
// section, with the part before the first "{" as its English default. Any other text
// unchanged.
QString taggedText(const QString& tagged, const QString& section);

// The string file that text() uses when a caller names none; the setup wizard makes its
// own the default while it runs and restores the previous one before it returns.
void pushDefaultFile(const QString& file);
void popDefaultFile();
QString defaultFile();

}  // namespace gui::strings
