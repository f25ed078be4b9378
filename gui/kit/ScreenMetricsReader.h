#pragma once
// Reads the ScreenMetrics of the primary screen for the DPI helper: the DPI the screen
// really has (Qt's logical DPI times its device pixel ratio, so 144 whether Qt scales
// the widgets by 1.5 or not) and the icon and menu sizes a system of that DPI uses.
// Needs a QGuiApplication; without a screen it gives the 96-DPI defaults.
#include "kit/DpiHelper.h"

namespace gui {

ScreenMetrics readScreenMetrics();

}  // namespace gui
