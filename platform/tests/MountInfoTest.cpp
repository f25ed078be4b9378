/*
 * Checks the parser of the kernel's mountinfo table at three levels: single lines, a text of
 * several lines, and the live table of the running system. The single-line cases fix which fields
 * are taken, how octal escapes are decoded and which lines are refused. The text case shows that a
 * refused line is dropped without losing its neighbours. The live case compares the result with
 * findmnt's listing and skips where that tool gives no output.
 */
#include "platform/MountInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/Commands.h"

namespace {

// `expected` counts only when `ok` is true; refused lines leave it empty and it is not compared.
struct LineCase {
  const char* name;
  std::string line;
  bool ok;
  plat::MountEntry expected;
};

// The optional fields vary in number, so the " - " separator is what locates the type and source.
// An escape is a backslash with three octal digits: \040 becomes a space and \134 a backslash,
// while \9 and \04 stay as written.
TEST(MountInfo, LinesParseWithTheirEscapes) {
  const std::vector<LineCase> cases = {
      {"cifs with a space and a backslash",
       "97 29 0:52 / /mnt/my\\040share\\134x rw,relatime shared:51 - cifs //files/Pro\\040jects rw,vers=3.1.1",
       true,
       {"/", "/mnt/my share\\x", "cifs", "//files/Pro jects"}},
      {"no optional field", "22 1 8:1 / / rw - ext4 /dev/sda1 rw", true, {"/", "/", "ext4", "/dev/sda1"}},
      {"several optional fields",
       "40 22 0:40 /sub /srv/a rw shared:1 master:2 propagate_from:3 - smb3 //nas/m rw",
       true,
       {"/sub", "/srv/a", "smb3", "//nas/m"}},
      {"tab and line feed escapes",
       "1 2 3:4 / /a\\011b\\012c rw - tmpfs none rw",
       true,
       {"/", "/a\tb\nc", "tmpfs", "none"}},
      {"a backslash that is no escape stays",
       "1 2 3:4 / /a\\9b\\04 rw - tmpfs x\\ rw",
       true,
       {"/", "/a\\9b\\04", "tmpfs", "x\\"}},
      {"no super options is fine", "1 2 3:4 / /m rw - cifs //h/s", true, {"/", "/m", "cifs", "//h/s"}},
      {"no separator", "1 2 3:4 / /m rw shared:1 cifs //h/s rw", false, {}},
      {"no source", "1 2 3:4 / /m rw - cifs", false, {}},
      {"too few fields", "1 2 3:4 /", false, {}},
      {"two spaces in a row", "1 2  3:4 / /m rw - cifs //h/s rw", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat::MountEntry e;
    ASSERT_EQ(plat::parseMountInfoLine(c.line, e), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e.root, c.expected.root);
    EXPECT_EQ(e.mountPoint, c.expected.mountPoint);
    EXPECT_EQ(e.fsType, c.expected.fsType);
    EXPECT_EQ(e.source, c.expected.source);
  }
}

TEST(MountInfo, TextSkipsMalformedLines) {
  // The last line has no line feed and must still be parsed.
  auto entries = plat::parseMountInfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "garbage\n"
      "\n"
      "97 29 0:52 / /mnt/s rw - cifs //h/s rw");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[1].source, "//h/s");
}

// findmnt (libmount) reads the same kernel table with a parser of its own: every mount
// point it lists must be one ours finds, with the same file system type.
TEST(MountInfo, AgreesWithFindmntOnTheKernelsTable) {
  // The flags ask for raw output without a heading, so each line is a target, one space and a
  // type.
  std::string out = plat::testing::outputOf("findmnt --kernel -rn -o TARGET,FSTYPE 2>/dev/null");
  if (out.empty()) GTEST_SKIP() << "findmnt gives nothing here";
  // findmnt -r writes unsafe bytes as \xHH.
  auto unhex = [](const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      // Bounds are checked first so that both hex digits exist. For "\x20" the two digits give a
      // space, and i += 3 plus the loop's own step passes all four characters.
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
        r += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  std::vector<plat::MountEntry> ours = plat::readMountInfo();
  ASSERT_FALSE(ours.empty());
  size_t lines = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // Output that doesn't end in a line feed still yields its last line.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // The first space is the column break, because a space inside a target is written as \x20.
    // Unescaping therefore has to wait until after the split.
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string target = unhex(line.substr(0, space)), type = unhex(line.substr(space + 1));
    ++lines;
    bool found = false;
    // Several file systems can be mounted on one point, so the whole list is searched for an entry
    // where both path and type match.
    for (const auto& e : ours) found = found || (e.mountPoint == target && e.fsType == type);
    EXPECT_TRUE(found) << target << " " << type;
  }
  // Without this the test would pass if no line could be split and nothing had been compared.
  EXPECT_GT(lines, 0u);
}

}  // namespace
