#pragma once
// Screenshots of widget tests: saved as <build>/screenshots/<name>.png for a person to
// look at. Returns the path written, or an empty text when the image could not be saved.
// A run at another scale sets CORVANE_SCREENSHOT_SUFFIX (e.g. "-144dpi"), which is
// added to every name.
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "platform/testing/BuildPaths.h"

namespace gui::testing {

inline QString screenshotPath(const QString& name) {
  const QString suffix = qEnvironmentVariable("CORVANE_SCREENSHOT_SUFFIX");
  return QString::fromUtf8(plat::testing::buildPath("screenshots/")) + name + suffix + QStringLiteral(".png");
}

inline QString saveScreenshot(const QImage& image, const QString& name) {
  QDir().mkpath(QString::fromUtf8(plat::testing::buildPath("screenshots")));
  const QString path = screenshotPath(name);
  return image.save(path, "PNG") ? path : QString();
}

inline QString saveScreenshot(QWidget& widget, const QString& name) {
  return saveScreenshot(widget.grab().toImage(), name);
}

}  // namespace gui::testing
