// Fuzz target of the help window's reader of manual pages (HelpContents.h): any bytes as
// a page. It must end, and the HTML it makes closes every bold and italic it opens.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/HelpContents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString page = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const gui::app::ManualText text = gui::app::manualFromRoff(page);
  if (text.html.count(QStringLiteral("<b>")) != text.html.count(QStringLiteral("</b>")) ||
      text.html.count(QStringLiteral("<i>")) != text.html.count(QStringLiteral("</i>"))) {
    std::fprintf(stderr, "ManualRoffFuzz: a font is left open\n");
    std::abort();
  }
  return 0;
}
