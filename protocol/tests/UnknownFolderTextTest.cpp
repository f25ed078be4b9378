// The check's unknown-folder record read back: texts that printf(3) fills from the
// record's format are recognised with their id and folder; every other text is not.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "UnknownFolderText.h"

namespace {

// The record as the C library's printf fills the format.
std::string filled(unsigned id, const std::string& folder) {
  char text[4096];
  // The id is padded to eight digits, so 0x2f is expected back as 0000002f. snprintf cuts a text
  // that would overflow the buffer, which would lose the tail.
  std::snprintf(text, sizeof text, kUnknownFolderText, id, folder.c_str());
  return text;
}

}  // namespace

TEST(UnknownFolderText, ReadsWhatPrintfFillsAndNothingElse) {
  const std::string tail = ") will be removed from the archive on the next scheduled run of the archive clean up.";
  // The id occupies offsets 15 to 22. The upper-case row relies on this when it joins substr(0,
  // 15), its own eight digits and substr(23), so rewording the start means changing those offsets.
  const std::string head = "The file (ID = 0000002f) has been deleted from the vault. The physical file (";
  // The row with brackets in its path has ") " inside the folder, so the folder cannot end at the
  // first closing bracket. An empty folder is refused even though the format itself produced the
  // text.
  const struct {
    const char* what;
    std::string text;
    bool recognised;
    const char* id;
    const char* folder;
  } cases[] = {
      {"plain", filled(0x2f, "/srv/vault/ArchiveTable/0000002f"), true, "0000002f", "/srv/vault/ArchiveTable/0000002f"},
      {"largest id", filled(0xfffffffe, "/a/fffffffe"), true, "fffffffe", "/a/fffffffe"},
      {"brackets and dots in the path", filled(0x10, "/v (old).d/x) y./00000010"), true, "00000010",
       "/v (old).d/x) y./00000010"},
      {"upper-case digits", head.substr(0, 15) + "0000002F" + head.substr(23) + "/p" + tail, true, "0000002F", "/p"},
      {"empty folder", filled(0x2f, ""), false, "", ""},
      {"seven digits", "The file (ID = 000002f) has been deleted from the vault. The physical file (/p" + tail, false,
       "", ""},
      {"not hexadecimal", "The file (ID = 0000002g) has been deleted from the vault. The physical file (/p" + tail,
       false, "", ""},
      {"tail cut", head + "/p) will be removed from the archive", false, "", ""},
      {"translated", "Die Datei (ID = 0000002f) wurde aus dem Tresor entfernt. (/p)", false, "", ""},
      {"another record", "Archive index error:  /p (ID = 0000002f, vault file a.txt, version 2); x", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const auto& c : cases) {
    // Made afresh for each row with marker values, so a refused text that still wrote to either
    // field is caught.
    UnknownFolderRecord record{"unchanged", "unchanged"};
    EXPECT_EQ(gbParseUnknownFolderText(c.text, record), c.recognised) << c.what;
    // For refused rows the table's empty id and folder are ignored and the marker is expected
    // instead.
    EXPECT_EQ(record.id, c.recognised ? c.id : "unchanged") << c.what;
    EXPECT_EQ(record.folder, c.recognised ? c.folder : "unchanged") << c.what;
  }
}
