#include "kit/IconLibrary.h"
#include "kit/testing/Screenshots.h"

#include <QColor>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

namespace icons = gui::icons;

// What QtSvg says while it reads a drawing (an element or attribute it does not support).
QStringList g_svgWarnings;
void collectWarnings(QtMsgType, const QMessageLogContext&, const QString& text) { g_svgWarnings << text; }

double alphaSum(const QImage& image) {
  double sum = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) sum += qAlpha(image.pixel(x, y));
  return sum / 255.0;
}

// The set holds every icon the program's windows name, each drawing reads without a
// warning and covers a fair part of its square at every size.
TEST(IconLibrary, EveryNamedIconDrawsAtEverySize) {
  const QStringList wanted = {
      "PNG_CORVANE_CONFIG", "PNG_USER",         "PNG_GROUPS",      "PNG_PICTRELCOMPUTER",
      "PNG_WINDOWS_FOLDER", "PNG_FOLDER_OPEN",  "PNG_GREEN",       "PNG_RED",
      "PNG_PRO_VAULT",      "PNG_STD_VAULT",    "PNG_SVCSTART",    "PNG_SVCSTOP",
      "PNG_SVCRESTART",     "PNG_EXIT",         "PNG_ROOT_FOLDER", "PNG_OLD_VAULT",
      "PNG_TRAY_RUNNING",   "PNG_TRAY_STOPPED", "PNG_TRAY_PAUSED", "PNG_REFRESH",
      "PNG_PROPERTIES",     "PNG_DELETE",
  };
  for (const QString& name : wanted) EXPECT_TRUE(icons::has(name)) << name.toStdString();
  EXPECT_FALSE(icons::has("PNG_NOT_THERE"));
  EXPECT_TRUE(icons::icon("PNG_NOT_THERE").isNull());
  EXPECT_TRUE(icons::render("PNG_NOT_THERE", 16).isNull());

  g_svgWarnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
  for (const QString& name : icons::names()) {
    for (int edge : {16, 24, 32, 48}) {
      const QImage image = icons::render(name, edge);
      ASSERT_EQ(image.size(), QSize(edge, edge)) << name.toStdString();
      const double cover = alphaSum(image) / (edge * edge);
      EXPECT_GT(cover, 0.15) << name.toStdString() << " at " << edge;
    }
  }
  qInstallMessageHandler(previous);
  EXPECT_TRUE(g_svgWarnings.isEmpty()) << g_svgWarnings.join('\n').toStdString();
}

// At 144 and 192 DPI (device pixel ratio 1.5 and 2) an icon shown at 16 logical pixels
// is drawn at 24 and 32 device pixels from the drawing itself, not a 16-pixel image
// scaled up: its pixels are those of the drawing rendered at that size.
TEST(IconLibrary, IconsAreDrawnAtTheDevicePixelSize) {
  for (const QString& name : {QString("PNG_SVCSTART"), QString("PNG_CORVANE_CONFIG"), QString("PNG_TRAY_RUNNING")}) {
    const QIcon icon = icons::icon(name);
    ASSERT_FALSE(icon.isNull());
    for (qreal ratio : {1.0, 1.5, 2.0}) {
      const QPixmap pm = icon.pixmap(QSize(16, 16), ratio);
      const int device = static_cast<int>(16 * ratio);
      ASSERT_EQ(pm.size(), QSize(device, device)) << name.toStdString() << " at " << ratio;
      EXPECT_EQ(pm.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), icons::render(name, device))
          << name.toStdString() << " at " << ratio;
    }
    // A disabled icon is the same drawing, greyed.
    const QImage disabled = icon.pixmap(QSize(24, 24), 1.0, QIcon::Disabled).toImage();
    EXPECT_EQ(disabled.size(), QSize(24, 24));
    EXPECT_NE(disabled.convertToFormat(QImage::Format_ARGB32_Premultiplied), icons::render(name, 24));
  }
  EXPECT_EQ(icons::loadIconAsPerSize("PNG_CORVANE_CONFIG", 32).availableSizes(), QList<QSize>{QSize(32, 32)});
}

// librsvg (rsvg-convert) is a second, independent renderer: every drawing must come out
// the same shape there, so the set uses nothing that one of them reads differently.
TEST(IconLibrary, DrawingsMatchAnIndependentRenderer) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const int edge = 32;
  for (const QString& name : icons::names()) {
    const QString svg = dir.filePath(name + ".svg");
    const QString png = dir.filePath(name + ".png");
    const QImage ours = icons::render(name, edge);
    ASSERT_TRUE(QFile::copy(icons::resourcePath(name), svg)) << name.toStdString();
    QProcess rsvg;
    rsvg.start("rsvg-convert", {"-w", QString::number(edge), "-h", QString::number(edge), svg, "-o", png});
    ASSERT_TRUE(rsvg.waitForFinished()) << "rsvg-convert (package librsvg2-bin) is needed";
    ASSERT_EQ(rsvg.exitCode(), 0) << rsvg.readAllStandardError().toStdString();
    const QImage theirs = QImage(png).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(theirs.size(), QSize(edge, edge));
    const QImage mine = ours.convertToFormat(QImage::Format_ARGB32);
    double alphaDiff = 0, colourDiff = 0;
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        const QRgb a = mine.pixel(x, y), b = theirs.pixel(x, y);
        alphaDiff += std::abs(qAlpha(a) - qAlpha(b));
        if (qAlpha(a) > 200 && qAlpha(b) > 200)
          colourDiff += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
      }
    EXPECT_LT(alphaDiff / (edge * edge * 255.0), 0.03) << name.toStdString();
    EXPECT_LT(colourDiff / (edge * edge * 3 * 255.0), 0.03) << name.toStdString();
  }
}

// The contact sheet: every icon at 16, 24, 32 and 48 pixels, on a light and on a dark
// background, then at 16 logical pixels at 144 and 192 DPI; saved for a person to look
// at. pngcheck, an independent PNG reader, accepts the file.
TEST(IconLibrary, ContactSheet) {
  const QStringList names = icons::names();
  const int cell = 56, label = 170;
  const QList<int> edges = {16, 24, 32, 48};
  QImage sheet(label + cell * 10, 8 + cell * names.size(), QImage::Format_ARGB32);
  sheet.fill(QColor("#f4f6f8"));
  QPainter p(&sheet);
  p.fillRect(label + cell * 4, 0, cell * 4, sheet.height(), QColor("#2b3a4a"));
  for (int row = 0; row < names.size(); ++row) {
    const int y = 4 + row * cell;
    p.setPen(Qt::black);
    p.drawText(QRect(6, y, label - 8, cell), Qt::AlignVCenter | Qt::AlignLeft, names[row]);
    for (int col = 0; col < 8; ++col) {
      const int edge = edges[col % 4];
      p.drawImage(label + col * cell + (cell - edge) / 2, y + (cell - edge) / 2, icons::render(names[row], edge));
    }
    const QIcon icon = icons::icon(names[row]);
    for (int i = 0; i < 2; ++i) {
      const QPixmap pm = icon.pixmap(QSize(16, 16), i == 0 ? 1.5 : 2.0);
      p.drawImage(label + (8 + i) * cell + (cell - pm.width()) / 2, y + (cell - pm.height()) / 2, pm.toImage());
    }
  }
  p.end();
  const QString path = gui::testing::saveScreenshot(sheet, "icon-contact-sheet");
  ASSERT_FALSE(path.isEmpty());
  QProcess check;
  check.start("pngcheck", {path});
  ASSERT_TRUE(check.waitForFinished());
  EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
}

TEST(IconLibrary, WizardPicturesByNumber) {
  struct Row {
    int number;
    QSize size;
  };
  const Row rows[] = {
      {213, {49, 49}},   {214, {164, 314}}, {218, {205, 393}}, {219, {246, 471}},
      {220, {328, 628}}, {221, {410, 785}}, {100, {32, 32}},   {215, {}},
  };
  for (const Row& r : rows) {
    const QPixmap pm = icons::loadBitmap(r.number);
    if (r.size.isValid())
      EXPECT_EQ(pm.size(), r.size) << r.number;
    else
      EXPECT_TRUE(pm.isNull()) << r.number;
  }
  struct Width {
    int width, number;
  };
  for (const Width& w : {Width{16, 214}, Width{19, 214}, Width{20, 218}, Width{23, 218}, Width{24, 219}, Width{31, 219},
                         Width{32, 220}, Width{39, 220}, Width{40, 221}, Width{48, 221}})
    EXPECT_EQ(icons::sideBitmapForSmallIconWidth(w.width), w.number) << w.width;
  QImage both(164 + 8 + 49, 314, QImage::Format_ARGB32);
  both.fill(Qt::white);
  QPainter p(&both);
  p.drawPixmap(0, 0, icons::loadBitmap(214));
  p.drawPixmap(164 + 8, 0, icons::loadBitmap(213));
  p.end();
  EXPECT_FALSE(gui::testing::saveScreenshot(both, "wizard-pictures").isEmpty());
}

}  // namespace
