// What a running program tells the end-to-end tests that drive it from outside (under
// Xvfb, with xdotool): with CORVANE_GUI_EVENTS=1 one line on standard output at each step
// a test waits for ("main-shown", "wizard-page 2", ...), and with
// CORVANE_GUI_SCREENSHOTS=DIR a picture of a window when it shows (NAME.png, the widget;
// screen-NAME.png, the whole screen). Both are off unless the variables are set; the
// configuration program and the setup wizard loaded into it use the same switches.
#pragma once

#include <QString>

class QApplication;
class QWidget;

namespace gui::observation {

// CORVANE_GUI_EVENTS is "1".
bool wanted();

// Prints `line` and a newline on standard output, flushed at once, when wanted().
void tell(const QString& line);

// From now on, when wanted(), tells each move of the keyboard focus: "focus NAME" (the
// object name of the widget that takes the keys; "focus -" for one without a name,
// "focus none" when no widget of the program has them) and "focus-window TITLE" (the
// window the display server gives the keys to; "focus-window none" when it is none of
// the program's). A test that presses keys from outside waits for these, so that each
// key goes where it is meant to, also on a display server that lags behind.
void followFocus(QApplication& app);

// From now on, when CORVANE_GUI_SCREENSHOTS is set, saves every dialog of the program
// (a message box too) once it has shown and painted, as dialog-N-TITLE (N counts the
// dialogs from 1, TITLE is the window title with each character other than a letter or
// digit made "-"), and, when wanted(), tells "dialog-shown N TITLE". A test that drives
// the program from outside sees each window it meets without knowing its name.
void followDialogs(QApplication& app);

// Saves `widget` (and the whole screen) as NAME.png and screen-NAME.png in
// CORVANE_GUI_SCREENSHOTS, when it is set.
void screenshot(QWidget* widget, const QString& name);

}  // namespace gui::observation
