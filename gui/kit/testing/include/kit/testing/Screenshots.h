#pragma once
// Screenshots of widget tests: saved as <build>/screenshots/<name>.png for a person to
// look at. Returns the path written, or an empty text when the image could not be saved.
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace gui::testing {

inline QString screenshotPath(const QString& name) {
    return QStringLiteral(CORVANE_SCREENSHOT_DIR) + QLatin1Char('/') + name + QStringLiteral(".png");
}

inline QString saveScreenshot(const QImage& image, const QString& name) {
    QDir().mkpath(QStringLiteral(CORVANE_SCREENSHOT_DIR));
    const QString path = screenshotPath(name);
    return image.save(path, "PNG") ? path : QString();
}

inline QString saveScreenshot(QWidget& widget, const QString& name) {
    return saveScreenshot(widget.grab().toImage(), name);
}

}  // namespace gui::testing
