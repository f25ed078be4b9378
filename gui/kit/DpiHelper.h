#pragma once
// The one place where the configuration program and the setup wizard turn design sizes,
// given for a 96-DPI screen, into pixel sizes: scaling of coordinates and font heights,
// item heights, the pixel size of images for each kind of use, the file-name suffix of
// an image of that size, and the button and image sizes of the two kinds of toolbar.
//
// Pure rules over injected screen metrics (QtCore only), so every table can be checked
// without a display. The process-wide instance reads the metrics once, from the
// function set with setMetricsSource (the program installs the screen reader of
// ScreenMetrics.h at start-up; tests install fixed metrics); without a source it keeps
// the 96-DPI defaults. A later change of the screen's DPI is seen only after
// deleteInstance and a new get.
//
// Sizes are device pixels, as the screen has them. Qt already lays widgets out in
// logical pixels (device pixels divided by the device pixel ratio), so widgets use these
// sizes for images and pixel buffers, and unscaleX turns one into a logical size.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <functional>

namespace gui {

// What the helper reads of the screen, as the system reports it.
struct ScreenMetrics {
  int dpiX = 96;        // horizontal DPI of the screen
  int dpiY = 96;        // vertical DPI (kept, not used by any rule)
  int smallIconX = 16;  // width and height of a small icon
  int smallIconY = 16;
  int iconX = 32;  // width and height of an icon
  int iconY = 32;
  int menuBarHeight = 20;  // height of a menu bar row
};

// How an image is used; the values are fixed (they are stored and passed between modules).
enum class ImageUse : int {
  Toolbar = 0,     // toolbar image of the first toolbar kind
  Tree = 1,        // follows the tree-view item height
  Dpi = 2,         // follows the system DPI
  SmallIcon = 3,   // the system small-icon size
  LargeIcon = 4,   // the system icon size
  ExtraLarge = 5,  // suffix only (larger than the icon size)
  Jumbo = 6,       // 256 pixels
};

// value * numerator / denominator, rounded to the nearest integer with halves away from
// zero, through a 64-bit product; -1 when the denominator is 0.
int mulDiv(int value, int numerator, int denominator);

class DpiHelper {
 public:
  explicit DpiHelper(const ScreenMetrics& metrics = {});

  // The process-wide instance, made on first use from the metrics source.
  static DpiHelper& get();
  static void deleteInstance();
  // Where get() reads the metrics; an empty function gives the 96-DPI defaults.
  static void setMetricsSource(std::function<ScreenMetrics()> source);

  const ScreenMetrics& metrics() const { return metrics_; }

  // DPI queries. The DPI in use is the system's horizontal DPI while usingOSDPI() holds
  // (always, as nothing clears it); otherwise the product's own 96.
  int systemDpi() const { return metrics_.dpiX; }
  int dpiInUse() const { return useSystemDpi_ ? metrics_.dpiX : productDpi_; }
  bool usingOSDPI() const { return useSystemDpi_; }
  bool is96Dpi() const { return dpiInUse() == 96; }
  bool is96DpiAndAbove() const { return dpiInUse() > 96; }  // 96 itself: false
  bool isGreaterThan96Dpi() const;                          // the band 97..119
  bool isGreaterThanOrEqualTo120Dpi() const;                // the band 120..143
  bool isGreaterThanOrEqualTo144Dpi() const { return dpiInUse() >= 144; }
  bool is144Dpi() const { return dpiInUse() == 144; }
  bool is192Dpi() const { return dpiInUse() == 192; }
  bool is240Dpi() const { return dpiInUse() == 240; }

  // Scaling from 96-DPI design sizes and back.
  int scaleX(int v) const { return mulDiv(v, dpiInUse(), 96); }
  int scaleY(int v) const { return mulDiv(v, dpiInUse(), 96); }
  int unscaleX(int v) const { return mulDiv(v, 96, dpiInUse()); }
  int unscaleY(int v) const { return mulDiv(v, 96, dpiInUse()); }
  QRect scaleRect(const QRect& r) const;  // every coordinate through scaleX
  QPoint scalePoint(const QPoint& p) const;
  QSize scaleSize(const QSize& s) const;
  // Font heights scale against 104, not 96; unchanged on a 96-DPI screen.
  int scaleFontHeight(int h) const;
  int unscaleFontHeight(int h) const;
  // The negative logical font height of a point size.
  int logFontHeight(int points) const { return -mulDiv(points, dpiInUse(), 72); }
  int scaleSystemToProduct(int v) const { return mulDiv(v, productDpi_, metrics_.dpiX); }
  int scaleProductToSystem(int v) const { return mulDiv(v, metrics_.dpiX, productDpi_); }

  // Item heights.
  int listAndComboBoxItemHeight() const { return mulDiv(20, dpiInUse(), 96); }
  int treeItemHeight();  // computed on first use, then kept
  int menuItemHeight(int a, int b, int unused) const;

  // Image sizes.
  int imageSize(ImageUse use);             // only ImageUse::Dpi gives a size
  int desiredBitmapImageSz(ImageUse use);  // 0 for ExtraLarge and unknown uses
  QSize desiredBitmapImageSize(ImageUse use, QSize base);
  static int nextImageSize(int n);
  const char* imageSizeSuffix(ImageUse use);
  static const char* smallerImageSizeSuffix(ImageUse use, const char* current);

  // Toolbars of the first kind ("QM") and the second kind ("Exp").
  int toolbarButtonSizeQM() const { return toolbarButtonSizeQM_; }
  void setToolbarButtonSizeQM(int n) { toolbarButtonSizeQM_ = n; }
  void setToolBarBtnTypeQM(int type);  // 0 normal, 1 one step up, 2 two steps up
  int toolbarImageSizeQM() const;
  int toolbarButtonSizeExp() const { return toolbarButtonSizeExp_; }
  void setToolbarButtonSizeExp() { toolbarButtonSizeExp_ = metrics_.smallIconX + 8; }
  int toolbarImageSizeExp() const { return metrics_.smallIconX; }

 private:
  static int imageSizeStep(int s);
  int dpiImageSize() const;

  ScreenMetrics metrics_;
  bool useSystemDpi_ = true;
  int productDpi_ = 96;
  int treeItemHeight_ = 0;
  int toolbarButtonSizeQM_ = 28;
  int toolbarButtonSizeExp_ = 24;
};

}  // namespace gui
