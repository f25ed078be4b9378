/*
 * Reports what the program is doing to an outside observer, as lines on standard output and as PNG
 * pictures, each behind its own environment variable. tell() and screenshot() read their variable
 * on every call, while followFocus and followDialogs look once, when called, and hook nothing if
 * it is off then. Both hooks belong to the application object and go away with it. A dialog's show
 * event only starts a timer, whose callback takes the picture and then tells the line, so the
 * picture is already saved when the line appears.
 */
#include "kit/Observation.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

namespace gui::observation {

bool wanted() {
  // Only the exact value "1" switches the lines on: "10", "true" and an empty value count as off.
  const char* v = std::getenv("CORVANE_GUI_EVENTS");
  return v && v[0] == '1' && v[1] == '\0';
}

void tell(const QString& line) {
  if (!wanted()) return;
  std::printf("%s\n", line.toUtf8().constData());
  // Standard output into a pipe is buffered in blocks, so without the flush a waiting reader would
  // see the line late.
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

namespace {

// Watches the application's show events for dialogs (followDialogs).
class DialogWatch final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = qobject_cast<QDialog*>(watched);
    // The filter sees the events of every object in the application; isWindow() leaves out dialogs
    // embedded in another widget.
    if (event->type() == QEvent::Show && dialog && dialog->isWindow()) {
      // The number is taken at the show event, so a dialog gone within 200 ms leaves a gap and one
      // shown again gets a new number.
      const int n = ++count_;
      QPointer<QDialog> shown(dialog);
      // After the first paint, so the picture shows what the user sees.
      QTimer::singleShot(200, this, [shown, n] {
        if (!shown || !shown->isVisible()) return;
        QString title = shown->windowTitle();
        QString name = title;
        for (QChar& c : name)
          if (!c.isLetterOrNumber()) c = QLatin1Char('-');
        screenshot(shown, QStringLiteral("dialog-%1-%2").arg(n).arg(name));
        tell(QStringLiteral("dialog-shown %1 %2").arg(n).arg(title));
      });
    }
    // False lets the event go on to its receiver; the filter only watches.
    return false;
  }

 private:
  int count_ = 0;
};

}  // namespace

void followDialogs(QApplication& app) {
  if (qEnvironmentVariableIsEmpty("CORVANE_GUI_SCREENSHOTS") && !wanted()) return;
  app.installEventFilter(new DialogWatch(&app));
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
