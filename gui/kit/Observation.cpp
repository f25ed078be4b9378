#include "kit/Observation.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

namespace gui::observation {

bool wanted() {
  const char* v = std::getenv("CORVANE_GUI_EVENTS");
  return v && v[0] == '1' && v[1] == '\0';
}

void tell(const QString& line) {
  if (!wanted()) return;
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

void followFocus(QApplication& app) {
  if (!wanted()) return;
  QObject::connect(&app, &QApplication::focusChanged, &app, [](QWidget*, QWidget* now) {
    if (!now) {
      tell(QStringLiteral("focus none"));
    } else {
      tell(QStringLiteral("focus ") + (now->objectName().isEmpty() ? QStringLiteral("-") : now->objectName()));
    }
  });
  QObject::connect(&app, &QGuiApplication::focusWindowChanged, &app, [](QWindow* window) {
    tell(QStringLiteral("focus-window ") + (window ? window->title() : QStringLiteral("none")));
  });
}

void screenshot(QWidget* widget, const QString& name) {
  const QByteArray dir = qgetenv("CORVANE_GUI_SCREENSHOTS");
  if (dir.isEmpty() || !widget) return;
  const QString folder = QString::fromLocal8Bit(dir);
  QDir().mkpath(folder);
  widget->grab().save(folder + "/" + name + ".png");
  // The screen shows what the display server drew: paint now and let it catch up.
  widget->window()->repaint();
  QGuiApplication::sync();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    screen->grabWindow(0).save(folder + "/screen-" + name + ".png");
}

}  // namespace gui::observation
