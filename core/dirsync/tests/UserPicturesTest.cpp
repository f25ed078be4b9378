// User pictures: directory picture bytes become a PNG that this server wrote, checked
// against things we did not write: the pictures are made by a plain-Python JPEG and PNG
// encoder (scripts/picture_bytes.py, no image library), the PNG written is checked by
// pngcheck and its pixels read back by the same script's own PNG reader. Bad bytes and
// bad names leave no file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dirsync/UserPictures.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::pathExists;
using plat::testing::shellQuoted;
using plat::testing::TempDir;

const std::string kPictureTool = std::string(CV_SOURCE_DIR) + "/scripts/picture_bytes.py";

// A Python text literal.
std::string pyText(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\\' || c == '\'' ? std::string("\\") + c : std::string(1, c);
  return quoted + "'";
}

// Runs the picture script's commands (each its argument list) in one Python process, as
// starting Python costs more than the pictures; what each printed (one line at most).
// A command that fails fails the test.
std::vector<std::string> pictureTool(const std::vector<std::vector<std::string>>& commands) {
  std::string program = "import contextlib, io, sys\nsys.path.insert(0, " +
                        pyText(std::string(CV_SOURCE_DIR) + "/scripts") + ")\nimport picture_bytes\nfor args in [";
  for (const auto& args : commands) {
    program += "[''";
    for (const std::string& a : args) program += ", " + pyText(a);
    program += "], ";
  }
  program +=
      "]:\n    out = io.StringIO()\n    with contextlib.redirect_stdout(out):\n"
      "        rc = picture_bytes.main(args)\n    print(rc, out.getvalue().strip())\n";
  std::string output;
  EXPECT_EQ(plat::testing::run("python3 -c " + shellQuoted(program), &output), 0) << output;
  std::vector<std::string> lines;
  for (const std::string& line : plat::splitLines(output)) {
    if (line.empty()) continue;
    EXPECT_EQ(line.rfind("0", 0), 0u) << line;
    lines.push_back(line.size() > 2 ? line.substr(2) : "");
  }
  EXPECT_EQ(lines.size(), commands.size()) << output;
  lines.resize(commands.size());
  return lines;
}

std::string readBytes(const std::string& path) {
  std::string bytes;
  EXPECT_EQ(plat::readFile(path, bytes), 0) << path;
  return bytes;
}

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  return names;
}

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string expectedName(const std::string& user) { return std::string(kPictureNamePrefix) + "user_" + user + ".png"; }

// A picture the script made: JPEGs of both kinds and sizes that are no multiple of a
// block, and a PNG. Each becomes a PNG that pngcheck accepts, of the same size, whose
// pixels differ from the picture drawn by no more than the JPEG's loss.
struct Made {
  const char* label;
  const char* kind;  // jpeg, png or bmp
  int width, height;
  const char* options;  // the encoder's options; the drawing's are "--grey" or none
  int tolerance;
};

TEST(UserPictures, DirectoryPictureBecomesPngThatPngcheckAccepts) {
  const Made cases[] = {
      {"colour JPEG", "jpeg", 64, 48, "", 24},
      {"grey JPEG, odd size", "jpeg", 37, 21, "--grey", 24},
      {"colour JPEG, quality 50", "jpeg", 40, 40, "--quality 50", 48},
      {"PNG", "png", 30, 20, "", 0},
      {"grey JPEG, progressive in 64 scans", "jpeg", 37, 21, "--grey --progressive", 24},
      {"BMP, 24 bits", "bmp", 30, 20, "", 0},
      {"BMP, grey palette, top-down", "bmp", 13, 7, "--grey --top-down", 0},
  };
  TempDir dir;
  std::vector<std::vector<std::string>> make, compare;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Made& c = cases[i];
    std::vector<std::string> args{c.kind, std::to_string(c.width), std::to_string(c.height),
                                  dir / ("source-" + std::to_string(i))};
    std::istringstream options(c.options);
    for (std::string option; options >> option;) args.push_back(option);
    make.push_back(args);
  }
  pictureTool(make);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Made& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string bytes = readBytes(dir / ("source-" + std::to_string(i)));
    ASSERT_FALSE(bytes.empty());

    const std::string folder = dir / ("pictures-" + std::to_string(i));
    std::string fullPath, fileName, problem;
    ASSERT_EQ(
        ghSavePictureAsPng(bytesOf(bytes), bytes.size(), "jdoe@corp.example", folder, fullPath, fileName, problem),
        S_OK)
        << problem;
    EXPECT_EQ(fileName, expectedName("jdoe@corp.example"));
    EXPECT_EQ(fullPath, folder + "/" + fileName);
    EXPECT_EQ(entriesOf(folder), std::vector<std::string>{fileName});
    struct stat st {};
    ASSERT_EQ(::stat(fullPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    std::string output;
    EXPECT_EQ(plat::testing::run("pngcheck " + shellQuoted(fullPath), &output), 0) << output;
    compare.push_back({"compare", fullPath, std::to_string(c.width), std::to_string(c.height)});
    if (std::string(c.options).find("--grey") == 0) compare.back().push_back("--grey");
  }
  const std::vector<std::string> differences = pictureTool(compare);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_FALSE(differences[i].empty());
    EXPECT_LE(std::stoi(differences[i]), cases[i].tolerance) << "largest sample difference";
  }
}

// Bytes that are not one whole picture within the bounds are refused with a reason, and
// no file is written: cut short, a header that claims a larger picture than the data
// holds or than a user picture may be, PNGs and BMPs whose headers lie, a BMP that names
// colours its palette lacks, kinds of picture not taken, no picture at all.
struct BadBytes {
  const char* label;
  const char* python;  // an expression over j (a JPEG), p (a PNG), b (a BMP) and g (a grey BMP)
};

TEST(UserPictures, TruncatedOrLyingPictureIsRefusedWithoutFile) {
  TempDir dir;
  const std::string jpeg = dir / "good.jpg", png = dir / "good.png", bmp = dir / "good.bmp", grey = dir / "grey.bmp";
  const std::string progressive = dir / "progressive.jpg";
  pictureTool({{"jpeg", "64", "48", jpeg},
               {"png", "30", "20", png},
               {"bmp", "30", "20", bmp},
               {"bmp", "30", "20", grey, "--grey"},
               {"jpeg", "37", "21", progressive, "--progressive"}});
  std::string setup = "import struct, zlib; ";
  for (const auto& [letter, path] : {std::pair{"j", jpeg}, {"p", png}, {"b", bmp}, {"g", grey}})
    setup += std::string(letter) + " = open(" + shellQuoted(path) + ", 'rb').read(); ";
  setup += "s = j.index(b'\\xff\\xc0'); ";
  const BadBytes cases[] = {
      {"JPEG cut in half", "j[:len(j) // 2]"},
      {"JPEG cut after its header", "j[:j.index(b'\\xff\\xda') + 14]"},
      {"JPEG without its end marker and last bytes", "j[:-40]"},
      {"JPEG claiming 60000 x 60000 pixels", "j[:s + 5] + struct.pack('>HH', 60000, 60000) + j[s + 9:]"},
      {"JPEG claiming 1000 x 1000 pixels", "j[:s + 5] + struct.pack('>HH', 1000, 1000) + j[s + 9:]"},
      {"JPEG claiming no rows", "j[:s + 5] + struct.pack('>HH', 0, 64) + j[s + 9:]"},
      {"JPEG start, then text", "j[:3] + b'not a picture at all'"},
      {"PNG cut in half", "p[:len(p) // 2]"},
      {"PNG claiming 100000 x 20 pixels",
       "p[:16] + struct.pack('>II', 100000, 20) + p[24:29] + "
       "struct.pack('>I', zlib.crc32(b'IHDR' + struct.pack('>II', 100000, 20) + p[24:29])) + p[33:]"},
      {"PNG claiming 30 x 2000 pixels",
       "p[:16] + struct.pack('>II', 30, 2000) + p[24:29] + "
       "struct.pack('>I', zlib.crc32(b'IHDR' + struct.pack('>II', 30, 2000) + p[24:29])) + p[33:]"},
      {"BMP cut short", "b[:-10]"},
      {"BMP claiming 100000 pixels a row", "b[:18] + struct.pack('<i', 100000) + b[22:]"},
      {"BMP claiming 2000 rows", "b[:22] + struct.pack('<i', 2000) + b[26:]"},
      {"BMP naming colours its palette lacks", "g[:46] + struct.pack('<I', 16) + g[50:]"},
      {"BMP with run-length compression", "b[:30] + struct.pack('<I', 1) + b[34:]"},
      {"BMP whose pixels start past its end", "b[:10] + struct.pack('<I', len(b) + 4) + b[14:]"},
      {"GIF", "b'GIF89a' + bytes(40)"},
      {"empty", "b''"},
  };
  // One Python run writes every case (bad-0, bad-1, ...).
  std::string program = setup;
  for (size_t i = 0; i < std::size(cases); ++i)
    program += "open(" + shellQuoted(dir / ("bad-" + std::to_string(i))) + ", 'wb').write(" + cases[i].python + "); ";
  std::string output;
  ASSERT_EQ(plat::testing::run("python3 -c " + shellQuoted(program), &output), 0) << output;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const BadBytes& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string bad = dir / ("bad-" + std::to_string(i));
    const std::string bytes = readBytes(bad);
    const std::string folder = dir / ("pictures-" + std::to_string(i));
    std::string fullPath, fileName, problem;
    EXPECT_EQ(ghSavePictureAsPng(bytesOf(bytes), bytes.size(), "jdoe", folder, fullPath, fileName, problem),
              HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_FALSE(problem.empty());
    EXPECT_TRUE(entriesOf(folder).empty()) << "a refused picture left a file";
    EXPECT_EQ(fileName, expectedName("jdoe"));
  }
  // A progressive JPEG of more scans than the bound is refused (each scan is a pass over
  // the whole picture); the default bound takes its 64.
  {
    const std::string bytes = readBytes(progressive);
    PictureBounds fewScans;
    fewScans.maxScans = 8;
    std::string fullPath, fileName, problem;
    EXPECT_EQ(ghSavePictureAsPng(bytesOf(bytes), bytes.size(), "jdoe", dir / "pictures-scans", fullPath, fileName,
                                 problem, fewScans),
              HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_NE(problem.find("more than 8 scans"), std::string::npos) << problem;
    EXPECT_TRUE(entriesOf(dir / "pictures-scans").empty());
    EXPECT_EQ(
        ghSavePictureAsPng(bytesOf(bytes), bytes.size(), "jdoe", dir / "pictures-scans", fullPath, fileName, problem),
        S_OK)
        << problem;
  }
  // The pictures the damaged ones were made from are taken.
  for (const std::string& good : {jpeg, png, bmp, grey}) {
    const std::string bytes = readBytes(good);
    std::string fullPath, fileName, problem;
    EXPECT_EQ(ghSavePictureAsPng(bytesOf(bytes), bytes.size(), "jdoe", dir / "pictures", fullPath, fileName, problem),
              S_OK)
        << good << ": " << problem;
  }
}

// A name that could leave the pictures folder is refused before anything is decoded or
// written; names that merely look odd stay inside it, as given.
TEST(UserPictures, PictureNameCannotLeaveThePicturesFolder) {
  TempDir dir;
  const std::string jpeg = dir / "good.jpg";
  pictureTool({{"jpeg", "16", "16", jpeg}});
  const std::string bytes = readBytes(jpeg);
  const std::string folder = dir / "a/pictures";
  struct Name {
    std::string user;
    bool taken;
  };
  const Name cases[] = {
      {"../evil", false},
      {"../../../../tmp/evil", false},
      {"/etc/cron.d/evil", false},
      {"corp/jdoe", false},
      {std::string("jdoe\0/../../evil", 16), false},
      {std::string(300, 'x'), false},
      {"jdoe@corp.example", true},
      {"CORP\\jdoe", true},
      {"..", true},
      {"j.doe (John Doe)", true},
  };
  for (const Name& c : cases) {
    SCOPED_TRACE(c.user.substr(0, 40));
    std::string fullPath, fileName, problem;
    const HRESULT hr = ghSavePictureAsPng(bytesOf(bytes), bytes.size(), c.user, folder, fullPath, fileName, problem);
    if (!c.taken) {
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
      EXPECT_FALSE(problem.empty());
      EXPECT_TRUE(fileName.empty());
      continue;
    }
    ASSERT_EQ(hr, S_OK) << problem;
    EXPECT_EQ(fileName, expectedName(c.user));
    EXPECT_EQ(plat::parentDirectory(fullPath), folder);
    EXPECT_TRUE(pathExists(fullPath));
  }
  // Nothing landed beside the pictures folder or above it.
  EXPECT_EQ(entriesOf(dir / "a"), std::vector<std::string>{"pictures"});
  std::vector<std::string> top = entriesOf(dir.path());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"a", "good.jpg"}));
  EXPECT_EQ(entriesOf(folder).size(), 4u);
}

// A symbolic link planted at a picture's name is replaced by the picture; the file it
// points to is left alone.
TEST(UserPictures, LinkAtThePictureNameIsReplacedNotFollowed) {
  TempDir dir;
  const std::string jpeg = dir / "good.jpg", victim = dir / "victim";
  pictureTool({{"jpeg", "16", "16", jpeg}});
  const std::string bytes = readBytes(jpeg);
  ASSERT_EQ(plat::writeFileAtomic(victim, "keep me", 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  const std::string folder = dir / "pictures";
  ASSERT_TRUE(plat::makeDirs(folder, 0700));
  ASSERT_EQ(::symlink(victim.c_str(), (folder + "/" + expectedName("jdoe")).c_str()), 0);
  std::string fullPath, fileName, problem;
  ASSERT_EQ(ghSavePictureAsPng(bytesOf(bytes), bytes.size(), "jdoe", folder, fullPath, fileName, problem), S_OK)
      << problem;
  EXPECT_EQ(readBytes(victim), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(fullPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The picture's place in the archive: an earlier read-only file there is replaced, the
// new one is read-only (the mode bits: root writes read-only files all the same), and
// the picture file is gone. A file that is not a PNG is not put there.
TEST(UserPictures, PlacedPictureIsReadOnlyAndReplacesReadOnlyFile) {
  TempDir dir;
  const std::string jpeg = dir / "good.jpg";
  pictureTool({{"jpeg", "16", "16", jpeg}});
  const std::string bytes = readBytes(jpeg);
  std::string fullPath, fileName, problem;
  ASSERT_EQ(ghSavePictureAsPng(bytesOf(bytes), bytes.size(), "jdoe", dir / "pictures", fullPath, fileName, problem),
            S_OK)
      << problem;
  const std::string png = readBytes(fullPath);
  const std::string target = dir / "archive/Images/0000002a";
  ASSERT_TRUE(plat::makeDirs(plat::parentDirectory(target)));
  ASSERT_EQ(plat::writeFileAtomic(target, "an older picture", 0444, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);

  ASSERT_EQ(ghPlacePictureReadOnly(fullPath, target, problem), S_OK) << problem;
  EXPECT_EQ(readBytes(target), png);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "the placed picture is writable";
  EXPECT_FALSE(pathExists(fullPath));

  const std::string notPng = dir / "pictures/not-a-png";
  ASSERT_EQ(plat::writeFileAtomic(notPng, "GIF89a", 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  EXPECT_EQ(ghPlacePictureReadOnly(notPng, target, problem), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(readBytes(target), png);
  EXPECT_TRUE(pathExists(notPng));
}

}  // namespace
