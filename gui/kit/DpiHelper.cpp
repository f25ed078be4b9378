/*
 * Turns screen metrics into pixel sizes: rounded scaling, item heights, and image sizes or
 * suffixes picked from fixed steps. Nearly everything goes through mulDiv with the DPI in use, and
 * the results then select a step such as 20, 32 or 40. One shared instance is built on demand from
 * the installed metrics source, so the source has to be set before the first get. Tree item height
 * and the toolbar button sizes are state kept in the instance; the tree height feeds the tree
 * image size and suffix.
 */
#include "kit/DpiHelper.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace gui {

// A result outside the int range also gives -1, so a caller cannot tell that, or a zero
// denominator, from a true -1.
int mulDiv(int value, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const std::int64_t product = std::int64_t{value} * numerator;
  std::int64_t quotient = product / denominator;
  const std::int64_t remainder = product % denominator;
  // Rounds up in magnitude when the remainder is at least half the denominator: 22 * 120 / 96
  // leaves 27 remainder 48, which becomes 28. The sign comes from the operands because the
  // truncated quotient may be 0, as in -1 * 1 / 2, which gives -1.
  if (2 * std::llabs(remainder) >= std::llabs(std::int64_t{denominator}))
    quotient += ((product < 0) != (denominator < 0)) ? -1 : 1;
  if (quotient > std::numeric_limits<int>::max() || quotient < std::numeric_limits<int>::min()) return -1;
  return static_cast<int>(quotient);
}

namespace {
// Function-local statics are built on first call, so these slots work even when used during static
// initialisation.
std::unique_ptr<DpiHelper>& instanceSlot() {
  static std::unique_ptr<DpiHelper> instance;
  return instance;
}
std::function<ScreenMetrics()>& sourceSlot() {
  static std::function<ScreenMetrics()> source;
  return source;
}
}  // namespace

DpiHelper::DpiHelper(const ScreenMetrics& metrics) : metrics_(metrics) {
  toolbarButtonSizeExp_ = metrics_.smallIconX + 8;
}

DpiHelper& DpiHelper::get() {
  auto& slot = instanceSlot();
  // The source is consulted only while the slot is empty; installing another one leaves an
  // existing instance unchanged.
  if (!slot) slot = std::make_unique<DpiHelper>(sourceSlot() ? sourceSlot()() : ScreenMetrics{});
  return *slot;
}

// References obtained from get() dangle after this call.
void DpiHelper::deleteInstance() { instanceSlot().reset(); }

void DpiHelper::setMetricsSource(std::function<ScreenMetrics()> source) { sourceSlot() = std::move(source); }

bool DpiHelper::isGreaterThan96Dpi() const {
  const int dpi = dpiInUse();
  // The bands do not overlap: 120 DPI answers false here and true in the next query, and 144
  // answers false in both.
  return dpi >= 97 && dpi <= 119;
}

bool DpiHelper::isGreaterThanOrEqualTo120Dpi() const {
  const int dpi = dpiInUse();
  return dpi >= 120 && dpi <= 143;
}

QRect DpiHelper::scaleRect(const QRect& r) const {
  QRect out;
  out.setCoords(scaleX(r.left()), scaleX(r.top()), scaleX(r.right()), scaleX(r.bottom()));
  return out;
}

QPoint DpiHelper::scalePoint(const QPoint& p) const { return {scaleX(p.x()), scaleX(p.y())}; }

QSize DpiHelper::scaleSize(const QSize& s) const { return {scaleX(s.width()), scaleX(s.height())}; }

// The test looks at the screen's DPI. At 120 DPI a height of 13 becomes 13 * 120 / 104 = 15, and
// unscaleFontHeight brings 15 back to 13.
int DpiHelper::scaleFontHeight(int h) const { return metrics_.dpiX == 96 ? h : mulDiv(h, dpiInUse(), 104); }

int DpiHelper::unscaleFontHeight(int h) const { return metrics_.dpiX == 96 ? h : mulDiv(h, 104, dpiInUse()); }

int DpiHelper::treeItemHeight() {
  // Zero marks a height not computed yet.
  if (treeItemHeight_ != 0) return treeItemHeight_;
  const int a = mulDiv(22, dpiInUse(), 96);
  // The stepped value caps the scaled one, and a taller menu bar raises that cap. At 120 DPI the
  // scaled height is 28, the step 24, and a menu bar of 20 leaves 24.
  int b = a >= 40 ? 44 : a >= 32 ? 36 : 24;
  b = std::max(b, std::max(metrics_.menuBarHeight, 0));
  if (!useSystemDpi_) b = mulDiv(b, productDpi_, metrics_.dpiX);
  int height = std::min(a, b);
  // Heights are kept even by rounding down: at 144 DPI the scaled 33 is under the cap of 36 and
  // becomes 32.
  if (height % 2 != 0) --height;
  treeItemHeight_ = height;
  return treeItemHeight_;
}

int DpiHelper::menuItemHeight(int a, int b, int /*unused*/) const {
  int height = std::max({a, b, metrics_.menuBarHeight});
  if (!useSystemDpi_) height = mulDiv(height, productDpi_, metrics_.dpiX);
  return height;
}

int DpiHelper::dpiImageSize() const {
  const int dpi = metrics_.dpiX;
  // Exactly 192 DPI still gets 32; 40 starts at 193.
  return dpi > 192 ? 40 : dpi >= 144 ? 32 : 20;
}

int DpiHelper::imageSize(ImageUse use) { return use == ImageUse::Dpi ? dpiImageSize() : 0; }

int DpiHelper::imageSizeStep(int s) {
  // Picks the largest step not above s, with 20 as the floor: 36 gives 32, and 10 gives 20.
  return s >= 128 ? 128 : s >= 96 ? 96 : s >= 64 ? 64 : s >= 40 ? 40 : s >= 32 ? 32 : 20;
}

// A button is its image plus 8 pixels, so the margin comes off before the step is chosen.
int DpiHelper::toolbarImageSizeQM() const { return imageSizeStep(toolbarButtonSizeQM_ - 8); }

int DpiHelper::desiredBitmapImageSz(ImageUse use) {
  switch (use) {
    case ImageUse::Toolbar:
      return toolbarImageSizeQM();
    case ImageUse::Tree: {
      const int h = treeItemHeight();
      return h >= 40 ? 40 : h >= 32 ? 32 : 20;
    }
    case ImageUse::Dpi:
      return dpiImageSize();
    case ImageUse::SmallIcon:
      return metrics_.smallIconX;
    case ImageUse::LargeIcon:
      return metrics_.iconX;
    case ImageUse::Jumbo:
      return 256;
    case ImageUse::ExtraLarge:
      break;
  }
  return 0;
}

QSize DpiHelper::desiredBitmapImageSize(ImageUse use, QSize base) {
  switch (use) {
    case ImageUse::SmallIcon:
      return {metrics_.smallIconX, metrics_.smallIconY};
    case ImageUse::LargeIcon:
      return {metrics_.iconX, metrics_.iconY};
    case ImageUse::Toolbar:
    case ImageUse::Tree:
    case ImageUse::Dpi:
    case ImageUse::Jumbo: {
      const int edge = desiredBitmapImageSz(use);
      return {edge, edge};
    }
    case ImageUse::ExtraLarge:
      break;
  }
  // Reached for ExtraLarge, which has no pixel size here, so the caller's base size is handed
  // back.
  return base;
}

int DpiHelper::nextImageSize(int n) {
  switch (n) {
    case 20:
      return 32;
    case 32:
      return 40;
    case 40:
      return 64;
    case 64:
      return 96;
    default:
      return 128;
  }
}

const char* DpiHelper::imageSizeSuffix(ImageUse use) {
  switch (use) {
    case ImageUse::Toolbar: {
      // These thresholds must match imageSizeStep, or the suffix would name another size than
      // toolbarImageSizeQM gives.
      const int s = toolbarButtonSizeQM_ - 8;
      return s >= 128 ? "_128" : s >= 96 ? "_96" : s >= 64 ? "_64" : s >= 40 ? "_40" : s >= 32 ? "_32" : "_20";
    }
    case ImageUse::Tree: {
      const int h = treeItemHeight();
      return h >= 40 ? "_40" : h >= 32 ? "_32" : "_20";
    }
    case ImageUse::Dpi: {
      const int dpi = metrics_.dpiX;
      return dpi > 192 ? "_40" : dpi >= 144 ? "_32" : "_20";
    }
    case ImageUse::SmallIcon: {
      const int w = metrics_.smallIconX;
      return w >= 40 ? "_40" : w >= 32 ? "_32" : w >= 24 ? "_24" : w >= 20 ? "_20" : "";
    }
    case ImageUse::LargeIcon: {
      const int w = metrics_.iconX;
      return w >= 80 ? "_80" : w >= 64 ? "_64" : w >= 48 ? "_48" : w >= 40 ? "_40" : "_32";
    }
    case ImageUse::ExtraLarge: {
      const int w = metrics_.iconX;
      // Icon widths outside 32 to 96, smaller ones included, get the largest image.
      return (w >= 32 && w <= 64) ? "_96" : (w >= 65 && w <= 96) ? "_128" : "_256";
    }
    case ImageUse::Jumbo:
      return "_256";
  }
  return "";
}

// Steps down one suffix per call. The Tree, Dpi and SmallIcon chains end in an empty string, but
// Toolbar stays at "_20" and LargeIcon and Jumbo at "_32", so a loop over it must also stop when
// the result repeats.
const char* DpiHelper::smallerImageSizeSuffix(ImageUse use, const char* current) {
  // Compares text, not addresses; a null current matches nothing and falls to the end of the
  // chain.
  const auto is = [current](const char* s) { return current != nullptr && std::strcmp(current, s) == 0; };
  const auto largeIcon = [&]() -> const char* {
    if (is("_80")) return "_64";
    if (is("_64")) return "_48";
    if (is("_48")) return "_40";
    return "_32";
  };
  switch (use) {
    case ImageUse::Toolbar:
      if (is("_128")) return "_96";
      if (is("_96")) return "_64";
      if (is("_64")) return "_40";
      if (is("_40")) return "_32";
      return "_20";
    case ImageUse::Tree:
    case ImageUse::Dpi:
      if (is("_40")) return "_32";
      if (is("_32")) return "_20";
      return "";
    case ImageUse::SmallIcon:
      if (is("_40")) return "_32";
      if (is("_32")) return "_24";
      if (is("_24")) return "_20";
      return "";
    case ImageUse::LargeIcon:
      return largeIcon();
    case ImageUse::Jumbo:
      if (is("_256")) return "_128";
      if (is("_128")) return "_96";
      if (is("_96")) return "_80";
      return largeIcon();
    case ImageUse::ExtraLarge:
      break;
  }
  return "";
}

void DpiHelper::setToolBarBtnTypeQM(int type) {
  // Takes the normal button for the DPI and reduces it to an image step. At 96 DPI that is 28 - 8
  // = 20, so type 1 gives 32 + 8 = 40 and type 2 gives 40 + 8 = 48.
  const int c = imageSizeStep(mulDiv(28, dpiInUse(), 96) - 8);
  if (type == 1) {
    toolbarButtonSizeQM_ = nextImageSize(c) + 8;
  } else if (type == 2) {
    toolbarButtonSizeQM_ = c == 20 ? 48 : c == 32 ? 72 : c == 40 ? 104 : 136;
  } else {
    toolbarButtonSizeQM_ = c + 8;
  }
}

}  // namespace gui
