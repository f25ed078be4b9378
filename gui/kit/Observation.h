// What a running program tells the end-to-end tests that drive it from outside (under
// Xvfb, with xdotool): with CORVANE_GUI_EVENTS=1 one line on standard output at each step
// a test waits for ("main-shown", "wizard-page 2", ...), and with
// CORVANE_GUI_SCREENSHOTS=DIR a picture of a window when it shows (NAME.png, the widget;
// screen-NAME.png, the whole screen). Both are off unless the variables are set; the
// configuration program and the setup wizard loaded into it use the same switches.
#pragma once

#include <QString>

class QWidget;

namespace gui::observation {

// CORVANE_GUI_EVENTS is "1".
bool wanted();

// Prints `line` and a newline on standard output, flushed at once, when wanted().
void tell(const QString& line);

// Saves `widget` (and the whole screen) as NAME.png and screen-NAME.png in
// CORVANE_GUI_SCREENSHOTS, when it is set.
void screenshot(QWidget* widget, const QString& name);

}  // namespace gui::observation
