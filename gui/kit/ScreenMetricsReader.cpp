#include "kit/ScreenMetricsReader.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace gui {

ScreenMetrics readScreenMetrics() {
  ScreenMetrics m;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return m;
  const qreal ratio = screen->devicePixelRatio();
  m.dpiX = static_cast<int>(std::lround(screen->logicalDotsPerInchX() * ratio));
  m.dpiY = static_cast<int>(std::lround(screen->logicalDotsPerInchY() * ratio));
  if (m.dpiX <= 0) m.dpiX = 96;
  if (m.dpiY <= 0) m.dpiY = 96;
  // The design sizes of a 96-DPI screen, grown with the DPI as the system grows them.
  m.smallIconX = m.smallIconY = mulDiv(16, m.dpiX, 96);
  m.iconX = m.iconY = mulDiv(32, m.dpiX, 96);
  m.menuBarHeight = mulDiv(20, m.dpiY, 96);
  return m;
}

}  // namespace gui
