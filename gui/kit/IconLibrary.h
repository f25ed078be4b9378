#pragma once
// The icon set of the configuration program and the pictures of the setup wizard.
//
// Every image is an SVG drawing compiled into the program (Qt resources under
// ":/kit/icons/"), drawn at the pixel size it is shown at, so it stays crisp at 96, 144
// and 192 DPI and at any device pixel ratio: an icon is never a scaled bitmap. A
// drawing is read on its first use and kept for the process (one renderer per name).
// An unknown name gives a null icon and nothing else; the program shows no image then.
//
// Icons are asked for by the names the program's windows use ("PNG_CORVANE_CONFIG",
// "PNG_SVCSTART", ...; names() lists them), at a size chosen by an image use of the DPI
// helper or at an edge given in pixels. Wizard pictures are asked for by number.
#include "kit/DpiHelper.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace gui::icons {

// The names of the icon set, in a fixed order (the contact sheet's order).
QStringList names();

// True when the set has a drawing of that name.
bool has(const QString& name);

// The resource path of the name's drawing (":/kit/icons/....svg"), empty when unknown.
QString resourcePath(const QString& name);

// The scalable icon of the name; its availableSizes() hold the preferred edge (a size
// of 0 means none preferred). Null when the name is unknown.
QIcon icon(const QString& name, int preferredEdge = 0);

// The icon of the name with the preferred edge in pixels (the About box, the window's
// large icon: twice the small-icon size).
QIcon loadIconAsPerSize(const QString& name, int edge);

// The icon of the name with the preferred edge the DPI helper gives for the use
// (DpiHelper::get().desiredBitmapImageSz): Tree for the tree and lists, Dpi for the
// tray, SmallIcon for menus and small icons.
QIcon loadIconAsPerDpi(const QString& name, ImageUse use);

// The drawing of the name at edge x edge device pixels, with a transparent background;
// a null image when the name is unknown or the edge is not positive.
QImage render(const QString& name, int edge);

// Wizard pictures by number: 213 the header picture (49 x 49 at 96 DPI), 214, 218, 219,
// 220 and 221 the side picture of the welcome and finish pages for a small-icon width
// below 20, 20..23, 24..31, 32..39 and 40 or more (164 x 314 at 96 DPI, grown in that
// proportion), 100 the wizard's window icon (32 x 32). Null for any other number.
QPixmap loadBitmap(int number);

// The side picture's number for a small-icon width (the wizard's choice per page).
int sideBitmapForSmallIconWidth(int width);

}  // namespace gui::icons
