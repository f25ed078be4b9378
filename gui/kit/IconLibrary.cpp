/*
 * Maps icon names and picture numbers to SVG resources and draws them at the requested pixel size.
 * A name is looked up in a fixed table, its file goes to a shared renderer cache, and the renderer
 * either paints an image at once or is wrapped in an icon engine that paints whenever QIcon asks.
 * Resource registration runs before a drawing is loaded or a resource path is handed out. Unknown
 * names and drawings that fail to load end in null results, which callers have to expect.
 */
#include "kit/IconLibrary.h"

#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>

#include <map>
#include <memory>
#include <utility>

// Registers the compiled-in drawings (a no-op when the linker already ran their
// registration); Q_INIT_RESOURCE may not stand inside a namespace.
static void initKitIconResources() { Q_INIT_RESOURCE(kit_icons); }

namespace gui::icons {
namespace {

struct Entry {
  const char* name;
  const char* file;  // under :/kit/icons/
};

// The names the windows ask for, and the drawing of each.
constexpr Entry kIcons[] = {
    {"PNG_CORVANE_CONFIG", "config.svg"},
    {"PNG_TRAY_RUNNING", "tray-running.svg"},
    {"PNG_TRAY_STOPPED", "tray-stopped.svg"},
    {"PNG_TRAY_PAUSED", "tray-paused.svg"},
    {"PNG_PICTRELCOMPUTER", "computer.svg"},
    {"PNG_ROOT_FOLDER", "root-folder.svg"},
    {"PNG_WINDOWS_FOLDER", "folder.svg"},
    {"PNG_FOLDER_OPEN", "folder-open.svg"},
    {"PNG_PRO_VAULT", "vault-pro.svg"},
    {"PNG_STD_VAULT", "vault-std.svg"},
    {"PNG_OLD_VAULT", "vault-old.svg"},
    {"PNG_SVCSTART", "svc-start.svg"},
    {"PNG_SVCSTOP", "svc-stop.svg"},
    {"PNG_SVCPAUSE", "svc-pause.svg"},
    {"PNG_SVCRESTART", "svc-restart.svg"},
    {"PNG_REFRESH", "refresh.svg"},
    {"PNG_PROPERTIES", "properties.svg"},
    {"PNG_DELETE", "delete.svg"},
    {"PNG_NEW_ROOT_FOLDER", "new-root-folder.svg"},
    {"PNG_DELETE_FOLDER", "delete-folder.svg"},
    {"PNG_SETTINGS", "settings.svg"},
    {"PNG_EXIT", "exit.svg"},
    {"PNG_USER", "user.svg"},
    {"PNG_GROUPS", "groups.svg"},
    {"PNG_GREEN", "green.svg"},
    {"PNG_RED", "red.svg"},
};

void initResources() {
  // The static initialiser makes the registration run once, however many callers arrive.
  static const bool done = [] {
    initKitIconResources();
    return true;
  }();
  (void)done;
}

// One renderer per drawing, made on first use and kept for the process. A drawing that
// does not load is not kept, so the next call tries again.
std::shared_ptr<QSvgRenderer> rendererOf(const QString& file) {
  // Keyed by file, not by icon name, so an icon and a numbered picture that use the same drawing
  // share one renderer.
  static std::map<QString, std::shared_ptr<QSvgRenderer>> cache;
  if (auto it = cache.find(file); it != cache.end()) return it->second;
  // Must come before the renderer opens its path, since the drawing may not be registered yet.
  initResources();
  auto renderer = std::make_shared<QSvgRenderer>(QStringLiteral(":/kit/icons/") + file);
  if (!renderer->isValid()) return nullptr;
  cache.emplace(file, renderer);
  return renderer;
}

// The match is exact, including case. The returned pointer refers to a string literal and stays
// valid for the life of the process.
const char* fileOf(const QString& name) {
  for (const Entry& e : kIcons)
    if (name == QLatin1String(e.name)) return e.file;
  return nullptr;
}

// Expects a non-empty size; the callers check theirs or pass fixed ones. The drawing is fitted to
// the whole rectangle.
QImage renderWith(QSvgRenderer& renderer, QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels, so without this fill the transparent parts of the
  // drawing would show garbage.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  // Painting has to finish before the image is handed on.
  painter.end();
  return image;
}

// A disabled icon: the drawing in grey, at half its opacity.
QImage greyed(QImage image) {
  // Colour and alpha are changed independently below, which needs a format whose colours are not
  // premultiplied by alpha.
  image = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = line[x];
      // The weights add up to 32, so grey stays within 0 to 255. Opaque red gives 255 * 11 / 32 =
      // 87.
      const int grey = (qRed(p) * 11 + qGreen(p) * 16 + qBlue(p) * 5) / 32;
      // Squeezes the grey into 128 to 255, so black turns mid-grey and the red above becomes 128 +
      // 43 = 171, with its alpha halved from 255 to 127.
      const int lighter = 128 + grey / 2;
      line[x] = qRgba(lighter, lighter, lighter, qAlpha(p) / 2);
    }
  }
  return image;
}

// Draws the SVG at exactly the size asked for (times the painter's device pixel ratio).
class SvgIconEngine : public QIconEngine {
 public:
  SvgIconEngine(QString file, std::shared_ptr<QSvgRenderer> renderer, int preferredEdge)
      : file_(std::move(file)), renderer_(std::move(renderer)), preferredEdge_(preferredEdge) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Draws in device pixels and then labels the pixmap with the ratio: a 16 x 16 rectangle at
    // ratio 2 gets a 32 x 32 pixmap that still covers 16 logical pixels.
    QPixmap pm = pixmap((QSizeF(rect.size()) * ratio).toSize(), mode, state);
    pm.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, pm);
  }

  // QIcon asks for the size in device pixels (the logical size times the device pixel
  // ratio) and marks the pixmap's ratio itself.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    // Also keeps renderWith from opening a painter on a null image.
    if (size.isEmpty()) return {};
    QImage image = renderWith(*renderer_, size);
    if (mode == QIcon::Disabled) image = greyed(std::move(image));
    return QPixmap::fromImage(image);
  }

  // A vector drawing can meet any size, so the request is granted unchanged.
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    if (preferredEdge_ <= 0) return {};
    return {QSize(preferredEdge_, preferredEdge_)};
  }

  QString key() const override { return QStringLiteral("corvane-svg"); }
  // The copy shares the renderer through the shared pointer; nothing is parsed again.
  QIconEngine* clone() const override { return new SvgIconEngine(file_, renderer_, preferredEdge_); }
  QString iconName() override { return file_; }
  bool isNull() override { return !renderer_; }

 private:
  QString file_;
  std::shared_ptr<QSvgRenderer> renderer_;
  int preferredEdge_;
};

}  // namespace

QStringList names() {
  QStringList out;
  for (const Entry& e : kIcons) out << QLatin1String(e.name);
  return out;
}

bool has(const QString& name) { return fileOf(name) != nullptr; }

// A path means that the name is known; whether the drawing loads is not tested here.
QString resourcePath(const QString& name) {
  const char* file = fileOf(name);
  if (file == nullptr) return {};
  initResources();
  return QStringLiteral(":/kit/icons/") + QLatin1String(file);
}

QIcon icon(const QString& name, int preferredEdge) {
  const char* file = fileOf(name);
  if (file == nullptr) return {};
  auto renderer = rendererOf(QLatin1String(file));
  if (!renderer) return {};
  // QIcon takes ownership of the engine. Moving the renderer gives up this local reference, while
  // the cache keeps its own.
  return QIcon(new SvgIconEngine(QLatin1String(file), std::move(renderer), preferredEdge));
}

QIcon loadIconAsPerSize(const QString& name, int edge) { return icon(name, edge); }

QIcon loadIconAsPerDpi(const QString& name, ImageUse use) {
  // ExtraLarge yields 0 here, which leaves the icon without a preferred size.
  return icon(name, DpiHelper::get().desiredBitmapImageSz(use));
}

QImage render(const QString& name, int edge) {
  const char* file = fileOf(name);
  if (file == nullptr || edge <= 0) return {};
  auto renderer = rendererOf(QLatin1String(file));
  if (!renderer) return {};
  return renderWith(*renderer, QSize(edge, edge));
}

// The numbers returned must stay in step with the cases of loadBitmap: a width of 24 gives 219,
// which is drawn there for 144 DPI.
int sideBitmapForSmallIconWidth(int width) {
  if (width >= 40) return 221;
  if (width >= 32) return 220;
  if (width >= 24) return 219;
  if (width >= 20) return 218;
  return 214;
}

QPixmap loadBitmap(int number) {
  QString file;
  QSize size;
  // The side picture grows with the DPI its small-icon width stands for (96, 120,
  // 144, 192, 240).
  const auto side = [&](int dpi) {
    file = QStringLiteral("wizard-side.svg");
    // Scales from the DPI passed in, not from the screen's. For 144 this is 246 x 471, for 120 it
    // is 205 x 393.
    size = QSize(mulDiv(164, dpi, 96), mulDiv(314, dpi, 96));
  };
  switch (number) {
    case 100:
      file = QStringLiteral("config.svg");
      size = QSize(32, 32);
      break;
    case 213:
      file = QStringLiteral("wizard-header.svg");
      size = QSize(49, 49);
      break;
    case 214:
      side(96);
      break;
    case 218:
      side(120);
      break;
    case 219:
      side(144);
      break;
    case 220:
      side(192);
      break;
    case 221:
      side(240);
      break;
    default:
      // Leaves before a renderer is requested, so file and size are set whenever the code below
      // runs.
      return {};
  }
  auto renderer = rendererOf(file);
  if (!renderer) return {};
  return QPixmap::fromImage(renderWith(*renderer, size));
}

}  // namespace gui::icons
