/*
 * Tests the DPI arithmetic, the size and suffix tables of DpiHelper, its shared instance and the
 * reader of the real screen metrics. Most cases build a helper from fixed metrics, so they do not
 * depend on the screen. The instance test swaps the metrics source and has to put the default
 * back. The last test starts this same program again at two scale factors and passes the expected
 * DPI to the reader test through the environment.
 */
#include "kit/DpiHelper.h"
#include "kit/ScreenMetricsReader.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gui::DpiHelper;
using gui::ImageUse;
using gui::ScreenMetrics;

// mulDiv rounds halves away from zero through a 64-bit product; python3's exact integer
// arithmetic is the reference.
TEST(DpiHelper, MulDivAgreesWithExactArithmetic) {
  // Covers halves of both signs, a negative divisor, a zero divisor and results at the limits of
  // int. 22 * 120 / 96 is 27.5 and gives 28; 2147483647 * 2 / 1 does not fit and gives -1, as does
  // division by zero.
  const std::vector<std::array<int, 3>> cases = {
      {100, 120, 96},      {13, 120, 104}, {15, 104, 120}, {22, 120, 96}, {22, 144, 96},      {7, 1, 2},
      {-7, 1, 2},          {7, -1, 2},     {5, 3, 2},      {-5, 3, 2},    {2147483647, 2, 3}, {2147483647, 2, 1},
      {-2147483647, 1, 2}, {314, 240, 96}, {164, 120, 96}, {1, 1, 0},     {12, 144, 72},      {0, 5, 7},
  };
  // Works on absolute values and sets the sign last, because Python's // rounds towards minus
  // infinity. For -7 * 1 / 2 it gets quotient 3, remainder 1, rounds up to 4 and returns -4.
  std::string script =
      "import sys\n"
      "def md(v,n,d):\n"
      "  if d==0: return -1\n"
      "  p=v*n; q=abs(p)//abs(d); r=abs(p)%abs(d)\n"
      "  if 2*r>=abs(d): q+=1\n"
      "  q=q if (p<0)==(d<0) or p==0 else -q\n"
      "  return q if -2**31<=q<2**31 else -1\n"
      "for line in sys.stdin:\n"
      "  v,n,d=map(int,line.split()); print(md(v,n,d))\n";
  QProcess python;
  python.start("python3", {"-c", QString::fromStdString(script)});
  ASSERT_TRUE(python.waitForStarted());
  for (const auto& c : cases) python.write(QStringLiteral("%1 %2 %3\n").arg(c[0]).arg(c[1]).arg(c[2]).toUtf8());
  // The script reads until end of input, so without this it would never finish.
  python.closeWriteChannel();
  ASSERT_TRUE(python.waitForFinished());
  const QStringList expected = QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  // Must stop the test on a mismatch, because the loop below indexes expected by case number.
  ASSERT_EQ(expected.size(), static_cast<qsizetype>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(gui::mulDiv(cases[i][0], cases[i][1], cases[i][2]), expected[static_cast<qsizetype>(i)].toInt())
        << cases[i][0] << " * " << cases[i][1] << " / " << cases[i][2];
}

// One row of expected answers for one set of metrics. The members are filled by position in kRows,
// so their order here must match the rows. scaled100 is 100 * dpi / 96, which is 125 at 120 DPI,
// while fontHeight13 is 13 * dpi / 104, which is 15 there. The 96 DPI row is the exception for
// fonts: the height stays 13, although the formula would give 12.
struct DpiRow {
  ScreenMetrics metrics;
  int scaled100, fontHeight13, treeItem, listItem, dpiImage;
  int toolbarImage, treeImage, smallImage, largeImage;
  const char *toolbarSuffix, *treeSuffix, *dpiSuffix, *smallSuffix, *largeSuffix, *extraLargeSuffix;
  int buttonType0, buttonType1, buttonType2;
  bool above96, band97to119, band120to143, from144;
};

// The tables at the four common DPIs, with the icon and menu sizes a system of that DPI
// reports.
const DpiRow kRows[] = {
    {{96, 96, 16, 16, 32, 32, 20},
     100,
     13,
     22,
     20,
     20,
     20,
     20,
     16,
     32,
     "_20",
     "_20",
     "_20",
     "",
     "_32",
     "_96",
     28,
     40,
     48,
     false,
     false,
     false,
     false},
    {{120, 120, 20, 20, 40, 40, 25},
     125,
     15,
     24,
     25,
     20,
     20,
     20,
     20,
     40,
     "_20",
     "_20",
     "_20",
     "_20",
     "_40",
     "_96",
     28,
     40,
     48,
     true,
     false,
     true,
     false},
    {{144, 144, 24, 24, 48, 48, 30},
     150,
     18,
     32,
     30,
     32,
     20,
     32,
     24,
     48,
     "_20",
     "_32",
     "_32",
     "_24",
     "_48",
     "_96",
     40,
     48,
     72,
     true,
     false,
     false,
     true},
    {{192, 192, 32, 32, 64, 64, 40},
     200,
     24,
     44,
     40,
     32,
     20,
     40,
     32,
     64,
     "_20",
     "_40",
     "_32",
     "_32",
     "_64",
     "_96",
     48,
     72,
     104,
     true,
     false,
     false,
     true},
};

TEST(DpiHelper, TablesAtTheCommonDpis) {
  for (const DpiRow& r : kRows) {
    SCOPED_TRACE(r.metrics.dpiX);
    DpiHelper h(r.metrics);
    EXPECT_EQ(h.scaleX(100), r.scaled100);
    EXPECT_EQ(h.unscaleX(r.scaled100), 100);
    EXPECT_EQ(h.scaleFontHeight(13), r.fontHeight13);
    EXPECT_EQ(h.unscaleFontHeight(r.fontHeight13), 13);
    EXPECT_EQ(h.treeItemHeight(), r.treeItem);
    EXPECT_EQ(h.listAndComboBoxItemHeight(), r.listItem);
    EXPECT_EQ(h.imageSize(ImageUse::Dpi), r.dpiImage);
    // Checked before any button type is set, because setToolBarBtnTypeQM changes the answer for
    // Toolbar. At 144 DPI it is 20 here and 32 at the end of the loop.
    EXPECT_EQ(h.desiredBitmapImageSz(ImageUse::Toolbar), r.toolbarImage);
    EXPECT_EQ(h.desiredBitmapImageSz(ImageUse::Tree), r.treeImage);
    EXPECT_EQ(h.desiredBitmapImageSz(ImageUse::Dpi), r.dpiImage);
    EXPECT_EQ(h.desiredBitmapImageSz(ImageUse::SmallIcon), r.smallImage);
    EXPECT_EQ(h.desiredBitmapImageSz(ImageUse::LargeIcon), r.largeImage);
    // ExtraLarge has no bitmap size of its own and answers 0, so the call with a fallback size
    // below returns that fallback, 7 by 9, as it is.
    EXPECT_EQ(h.desiredBitmapImageSz(ImageUse::ExtraLarge), 0);
    EXPECT_EQ(h.desiredBitmapImageSz(ImageUse::Jumbo), 256);
    EXPECT_EQ(h.desiredBitmapImageSize(ImageUse::ExtraLarge, QSize(7, 9)), QSize(7, 9));
    EXPECT_EQ(h.desiredBitmapImageSize(ImageUse::SmallIcon, {}), QSize(r.smallImage, r.smallImage));
    EXPECT_STREQ(h.imageSizeSuffix(ImageUse::Toolbar), r.toolbarSuffix);
    EXPECT_STREQ(h.imageSizeSuffix(ImageUse::Tree), r.treeSuffix);
    EXPECT_STREQ(h.imageSizeSuffix(ImageUse::Dpi), r.dpiSuffix);
    EXPECT_STREQ(h.imageSizeSuffix(ImageUse::SmallIcon), r.smallSuffix);
    EXPECT_STREQ(h.imageSizeSuffix(ImageUse::LargeIcon), r.largeSuffix);
    EXPECT_STREQ(h.imageSizeSuffix(ImageUse::ExtraLarge), r.extraLargeSuffix);
    EXPECT_STREQ(h.imageSizeSuffix(ImageUse::Jumbo), "_256");
    EXPECT_EQ(h.toolbarButtonSizeExp(), r.smallImage + 8);
    EXPECT_EQ(h.toolbarImageSizeExp(), r.smallImage);
    // These four answers are bands rather than open ranges. is96DpiAndAbove is false at exactly
    // 96, isGreaterThan96Dpi is false again from 120, and isGreaterThanOrEqualTo120Dpi is false
    // again from 144.
    EXPECT_EQ(h.is96DpiAndAbove(), r.above96);
    EXPECT_EQ(h.isGreaterThan96Dpi(), r.band97to119);
    EXPECT_EQ(h.isGreaterThanOrEqualTo120Dpi(), r.band120to143);
    EXPECT_EQ(h.isGreaterThanOrEqualTo144Dpi(), r.from144);
    const int types[] = {r.buttonType0, r.buttonType1, r.buttonType2};
    for (int type = 0; type < 3; ++type) {
      h.setToolBarBtnTypeQM(type);
      EXPECT_EQ(h.toolbarButtonSizeQM(), types[type]) << "button type " << type;
    }
    // The image step of a button follows the button: 8 pixels of frame around it.
    h.setToolBarBtnTypeQM(0);
    // The loop left type 2 selected, so type 0 is set again first. At 192 DPI the button is 48 and
    // its image 40.
    EXPECT_EQ(h.toolbarImageSizeQM(), r.buttonType0 - 8);
    EXPECT_EQ(h.desiredBitmapImageSz(ImageUse::Toolbar), r.buttonType0 - 8);
  }
}

TEST(DpiHelper, BandsScalingAndSizesAtTheEdges) {
  DpiHelper h96({96, 96, 16, 16, 32, 32, 20});
  EXPECT_TRUE(h96.is96Dpi());
  EXPECT_EQ(h96.scaleFontHeight(13), 13);
  // Points to pixels with 72 points to the inch, negated: 8 * 96 / 72 is 10.67, rounded to 11. The
  // 9 points at 144 DPI below give exactly 18.
  EXPECT_EQ(h96.logFontHeight(8), -11);
  EXPECT_EQ(h96.menuItemHeight(10, 12, 99), 20);
  // The second argument decides once it is large enough: 12 leaves the height at 20, 31 raises it
  // to 31. The 99 shows in neither result.
  EXPECT_EQ(h96.menuItemHeight(10, 31, 99), 31);
  // imageSize answers 0 for a small icon, where desiredBitmapImageSz gives 16 for the same
  // metrics.
  EXPECT_EQ(h96.imageSize(ImageUse::SmallIcon), 0);
  EXPECT_EQ(h96.scaleRect(QRect(QPoint(1, 2), QPoint(30, 40))), QRect(QPoint(1, 2), QPoint(30, 40)));

  DpiHelper h110({110, 110, 16, 16, 32, 32, 20});
  EXPECT_TRUE(h110.isGreaterThan96Dpi());
  DpiHelper h144({144, 144, 24, 24, 48, 48, 30});
  EXPECT_TRUE(h144.is144Dpi());
  // Both corners are scaled, not the width and height. Scaling the width of 9 would give 14 and
  // put the right edge at 16 instead of 15.
  EXPECT_EQ(h144.scaleRect(QRect(QPoint(2, 4), QPoint(10, 20))), QRect(QPoint(3, 6), QPoint(15, 30)));
  EXPECT_EQ(h144.scalePoint(QPoint(7, 9)), QPoint(11, 14));  // 10.5 and 13.5 away from zero
  EXPECT_EQ(h144.scaleSize(QSize(16, 15)), QSize(24, 23));
  EXPECT_EQ(h144.logFontHeight(9), -18);
  DpiHelper h240({240, 240, 40, 40, 80, 80, 50});
  EXPECT_TRUE(h240.is240Dpi());
  EXPECT_EQ(h240.imageSize(ImageUse::Dpi), 40);
  EXPECT_STREQ(h240.imageSizeSuffix(ImageUse::SmallIcon), "_40");
  EXPECT_STREQ(h240.imageSizeSuffix(ImageUse::LargeIcon), "_80");
  EXPECT_STREQ(h240.imageSizeSuffix(ImageUse::ExtraLarge), "_128");
  // A menu taller than the design item height raises the tree's item height.
  DpiHelper tallMenu({96, 96, 16, 16, 32, 32, 23});
  EXPECT_EQ(tallMenu.treeItemHeight(), 22);
  // Font heights through 104, not 96.
  DpiHelper h120({120, 120, 20, 20, 40, 40, 25});
  // The way back also goes through 104: 15 * 104 / 120 is 13.
  EXPECT_EQ(h120.unscaleFontHeight(15), 13);
  EXPECT_EQ(DpiHelper::nextImageSize(20), 32);
  EXPECT_EQ(DpiHelper::nextImageSize(64), 96);
  // 33 is not a step of the table and goes to 128, not to the nearest larger step.
  EXPECT_EQ(DpiHelper::nextImageSize(33), 128);
}

TEST(DpiHelper, NextSmallerSuffixes) {
  struct Row {
    ImageUse use;
    const char* current;
    const char* smaller;
  };
  // Each use has its own lower end: Toolbar stays at "_20" and LargeIcon at "_32", while Tree and
  // SmallIcon go from "_20" to the empty suffix. A null suffix for Toolbar gives "_20". Suffixes
  // are matched exactly, so "_32 " with a trailing space is unknown and gives the empty one.
  const Row rows[] = {
      {ImageUse::Toolbar, "_128", "_96"},  {ImageUse::Toolbar, "_40", "_32"},   {ImageUse::Toolbar, "_20", "_20"},
      {ImageUse::Toolbar, nullptr, "_20"}, {ImageUse::Tree, "_20", ""},         {ImageUse::Tree, "_40", "_32"},
      {ImageUse::Dpi, "_32", "_20"},       {ImageUse::SmallIcon, "_24", "_20"}, {ImageUse::SmallIcon, "_20", ""},
      {ImageUse::LargeIcon, "_80", "_64"}, {ImageUse::LargeIcon, "_40", "_32"}, {ImageUse::LargeIcon, "_32", "_32"},
      {ImageUse::Jumbo, "_256", "_128"},   {ImageUse::Jumbo, "_96", "_80"},     {ImageUse::Jumbo, "_64", "_48"},
      {ImageUse::ExtraLarge, "_96", ""},   {ImageUse::SmallIcon, "_32 ", ""},   {ImageUse::Tree, "_32", "_20"},
  };
  for (const Row& r : rows)
    EXPECT_STREQ(DpiHelper::smallerImageSizeSuffix(r.use, r.current), r.smaller)
        << static_cast<int>(r.use) << " " << (r.current ? r.current : "(null)");
}

// The process-wide instance reads its metrics once from the source; a new source is
// seen only after deleteInstance.
TEST(DpiHelper, InstanceReadsTheMetricsSourceOnce) {
  int reads = 0;
  // An instance left by earlier code would hide the source set next.
  DpiHelper::deleteInstance();
  // The source refers to the local counter, so it must be replaced before this test returns.
  DpiHelper::setMetricsSource([&reads] {
    ++reads;
    return ScreenMetrics{144, 144, 24, 24, 48, 48, 30};
  });
  EXPECT_EQ(DpiHelper::get().dpiInUse(), 144);
  EXPECT_EQ(DpiHelper::get().treeItemHeight(), 32);
  // Two calls of get() have used the metrics by now, but only the first one read them.
  EXPECT_EQ(reads, 1);
  DpiHelper::setMetricsSource([] { return ScreenMetrics{192, 192, 32, 32, 64, 64, 40}; });
  EXPECT_EQ(DpiHelper::get().dpiInUse(), 144);
  DpiHelper::deleteInstance();
  EXPECT_EQ(DpiHelper::get().dpiInUse(), 192);
  // An empty source brings back the default metrics, which give 96 DPI, and the last
  // deleteInstance leaves no instance behind for later tests.
  DpiHelper::setMetricsSource({});
  DpiHelper::deleteInstance();
  EXPECT_EQ(DpiHelper::get().dpiInUse(), 96);
  DpiHelper::deleteInstance();
}

// The offscreen screen reports 96 DPI at a device pixel ratio of 1 unless told
// otherwise (a run with QT_SCALE_FACTOR names the DPI it expects in
// CORVANE_EXPECT_DPI); the reader derives the icon sizes a system of that DPI has.
TEST(ScreenMetricsReader, ReadsTheOffscreenScreen) {
  const int dpi =
      qEnvironmentVariableIsSet("CORVANE_EXPECT_DPI") ? qEnvironmentVariableIntValue("CORVANE_EXPECT_DPI") : 96;
  const ScreenMetrics m = gui::readScreenMetrics();
  EXPECT_EQ(m.dpiX, dpi);
  // At 144 DPI this expects 24, and below it 48 for the large icon and 30 for the menu bar, the
  // same values as the 144 DPI row of kRows.
  EXPECT_EQ(m.smallIconX, 16 * dpi / 96);
  EXPECT_EQ(m.iconX, 32 * dpi / 96);
  EXPECT_EQ(m.menuBarHeight, 20 * dpi / 96);
}

// The list view, the popup menu and the screen reader run again in a copy of this
// program that Qt scales by 1.5 and by 2 (144 and 192 DPI): the cases pass there too
// and save their screenshots with the DPI in the name.
TEST(ScreenMetricsReader, ScaledRunsAt144And192Dpi) {
  for (const auto& [factor, dpi] : {std::pair{"1.5", "144"}, std::pair{"2", "192"}}) {
    QProcess child;
    // Starts from the parent's environment, so the child keeps everything else it needs to run,
    // and then overrides four variables.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_SCALE_FACTOR", factor);
    env.insert("CORVANE_EXPECT_DPI", dpi);
    env.insert("CORVANE_SCREENSHOT_SUFFIX", QStringLiteral("-%1dpi").arg(dpi));
    child.setProcessEnvironment(env);
    // Joins standard error to standard output, so the failure message below shows all the child
    // wrote.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter leaves out this test itself; without it each child would start further children.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ScreenMetricsReader.ReadsTheOffscreenScreen:ImageListView.Shows*:"
                 "PopupMenu.ShowAnswersThePickedEntry:PopupMenu.EveryEntryHasTheSameSize"});
    // Allows two minutes for each child. A child that does not finish ends the test here, before
    // its exit code is read.
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitCode(), 0) << dpi << " DPI:\n" << child.readAll().toStdString();
  }
}

}  // namespace
