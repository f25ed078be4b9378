// Local folders turned into network names: a table over fake mount and share tables
// (mounted shares, shares of this computer compared by folder identity, the question and
// its answers), and the real share table read from an smb.conf through testparm, checked
// share by share against testparm's own answer for the share's path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/testing/ScriptedPrompter.h"
#include "locations/NetworkName.h"
#include "platform/Files.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace {

using gui::Answer;
using gui::locations::NetworkName;
using gui::locations::SambaShare;
using gui::testing::ScriptedPrompter;
using plat::testing::outputOf;
using plat::testing::shellQuoted;

// Checks how a folder path becomes the name other computers use for it. Two fakes stand in for the
// mount table and the share table, so NetworkName can be run over fixed entries while a scripted
// prompter answers its questions and keeps their texts. The parser behind the real share table is
// checked on short smb.conf texts, and then the real table is compared with testparm on a file
// written by the test. The fakes are shared pointers filled before the first NetworkName is made,
// and the cases do not change them.
struct FakeMounts final : gui::locations::IMountTable {
  std::vector<plat::MountEntry> table;
  std::vector<plat::MountEntry> mounts() override { return table; }
};
struct FakeShares final : gui::locations::IShareTable {
  std::vector<SambaShare> table;
  int reads = 0;
  std::vector<SambaShare> shares() override {
    ++reads;
    return table;
  }
};

TEST(NetworkNameTable, PathsBecomeTheNamesOtherComputersUse) {
  plat::testing::TempDir disk;
  const std::string shared = disk.file("Shared");
  const std::string other = disk.file("Other");
  ASSERT_TRUE(plat::makeDirs(shared + "/Sub"));
  ASSERT_TRUE(plat::makeDirs(other));
  // The link has another path but leads to the same folder, so a match on path text alone would
  // miss it.
  ASSERT_EQ(::symlink(shared.c_str(), disk.file("link").c_str()), 0);

  auto mounts = std::make_shared<FakeMounts>();
  // The third mount shows a sub-folder as the mounted root: "/mnt/deep/x" loses "/mnt/deep" and
  // "/x" is put after the source, giving "//nas/m/sub/x"; the root "/sub" is not added a second
  // time. The last mount lies inside "/mnt/p", so the longer mount point has to win for
  // "/mnt/p/local/x", which stays local.
  mounts->table = {{"/", "/", "ext4", "/dev/sda1"},
                   {"/", "/mnt/p", "cifs", "//srv/data"},
                   {"/sub", "/mnt/deep", "smb3", "//nas/m/sub/"},
                   {"/", "/mnt/p/local", "tmpfs", "none"}};
  auto shares = std::make_shared<FakeShares>();
  // The order matters: "Other" must be passed over, and "Docs" is offered before "Again" although
  // both share the same folder.
  shares->table = {{"Other", other}, {"Docs", shared}, {"Again", shared}};

  struct Case {
    const char* what;
    std::string path;
    std::vector<Answer> answers;
    std::string expected;
    bool result;
    std::vector<QString> asked;
  };
  // %1 is the path as the caller gave it, even when it is a link, %2 the share's name and %3 the
  // proposed network name.
  const QString question = QStringLiteral(
      "The local path \"%1\" is shared as \"%2\",\nwould you like to use the UNC path \"%3\"\nfor the vault to make "
      "the vault public accessible?");
  // A false result marks a path that is not absolute or is too short, not one that merely has no
  // network name: a local folder without a share gives true and comes back unchanged. "/mnt/pp"
  // guards the comparison by whole path parts, since it begins with the text "/mnt/p" but lies
  // outside that mount.
  const std::vector<Case> cases = {
      {"a network path stays", "//server/share/dir", {}, "//server/share/dir", true, {}},
      {"either separator", "\\\\server\\share", {}, "\\\\server\\share", true, {}},
      {"a relative path stays", "archives", {}, "archives", false, {}},
      {"too short", "/", {}, "/", false, {}},
      {"a mounted share's folder", "/mnt/p/Archives", {}, "//srv/data/Archives", true, {}},
      {"the mount point itself", "/mnt/p", {}, "//srv/data", true, {}},
      {"doubled and trailing separators", "/mnt//p/Archives/", {}, "//srv/data/Archives", true, {}},
      {"a share mounted from a sub-folder", "/mnt/deep/x", {}, "//nas/m/sub/x", true, {}},
      {"a local mount below a share", "/mnt/p/local/x", {}, "/mnt/p/local/x", true, {}},
      {"a name that only begins like a mount point", "/mnt/pp", {}, "/mnt/pp", true, {}},
      {"a shared folder, Yes",
       shared,
       {Answer::Yes},
       "//thishost/Docs",
       true,
       {question.arg(QString::fromStdString(shared), "Docs", "//thishost/Docs")}},
      {"No, then the next share of the same folder",
       shared,
       {Answer::No, Answer::Yes},
       "//thishost/Again",
       true,
       {question.arg(QString::fromStdString(shared), "Docs", "//thishost/Docs"),
        question.arg(QString::fromStdString(shared), "Again", "//thishost/Again")}},
      {"No to every share",
       shared,
       {Answer::No, Answer::No},
       shared,
       true,
       {question.arg(QString::fromStdString(shared), "Docs", "//thishost/Docs"),
        question.arg(QString::fromStdString(shared), "Again", "//thishost/Again")}},
      {"a link to the shared folder is the same folder",
       disk.file("link"),
       {Answer::Yes},
       "//thishost/Docs",
       true,
       {question.arg(QString::fromStdString(disk.file("link")), "Docs", "//thishost/Docs")}},
      {"a sub-folder of a share keeps its local form", shared + "/Sub", {}, shared + "/Sub", true, {}},
      {"a folder that does not exist", disk.file("none"), {}, disk.file("none"), true, {}},
  };
  for (const Case& c : cases) {
    // A new NetworkName and prompter for each case, so no answer or question carries over to the
    // next.
    NetworkName names(mounts, shares, "thishost");
    ScriptedPrompter prompter;
    for (Answer a : c.answers) prompter.push(a);
    // A value that no case expects shows that the output is written even when the call returns
    // false.
    std::string out = "unset";
    EXPECT_EQ(names.mbToNetworkName(c.path, out, prompter), c.result) << c.what;
    EXPECT_EQ(out, c.expected) << c.what;
    std::vector<QString> asked;
    for (const gui::Prompt& p : prompter.asked) asked.push_back(p.text);
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(prompter.unexpected, 0) << c.what;
  }

  // Without asking, the first matching share is taken.
  NetworkName names(mounts, shares, "thishost");
  // No answer is queued, and the empty list of questions below shows that the false argument
  // suppresses the question altogether.
  ScriptedPrompter silent;
  std::string out;
  EXPECT_TRUE(names.mbToNetworkName(shared, out, silent, false));
  EXPECT_EQ(out, "//thishost/Docs");
  EXPECT_TRUE(silent.asked.empty());
}

TEST(NetworkNameTable, SmbConfTextsGiveTheirFileShares) {
  struct Case {
    const char* what;
    std::string conf;
    std::vector<SambaShare> expected;
  };
  // What the parser must do with the harder texts: a backslash at a line's end joins "/srv/a" and
  // "/b"; a repeated section keeps the first spelling of its name but takes the later path, so
  // "docs" ends with "/y"; parameter names ignore case and inner spaces, so "P A T H" is path and
  // "print ok" marks a printer, which is left out. A path after "[unclosed" or "[]" belongs to no
  // share and is dropped, while "[ok]" after them is read normally.
  const std::vector<Case> cases = {
      {"testparm's form",
       "[global]\n\tserver role = standalone server\n\n[data]\n\tpath = /srv/data\n\tread only = No\n",
       {{"data", "/srv/data"}}},
      {"special sections, printers, comments",
       "; c\n# c\n[homes]\n path = /home\n[printers]\n path = /var/spool\n"
       "[lp]\n path = /x\n printable = yes\n[Docs]\n  Path=/srv/docs \n",
       {{"Docs", "/srv/docs"}}},
      {"a continued line and the other name of path",
       "[long]\n path = /srv/a\\\n/b\n[d]\n directory = /d\n",
       {{"long", "/srv/a/b"}, {"d", "/d"}}},
      {"a later section of the same name", "[docs]\n path = /x\n[DOCS]\n path = /y\n", {{"docs", "/y"}}},
      {"broken lines are skipped", "[unclosed\npath = /p\n[]\npath=/q\n= /r\n[ok]\npath=/s\n", {{"ok", "/s"}}},
      {"spaces in parameter names", "[s]\n print ok = yes\n path = /p\n[t]\n P A T H = /t\n", {{"t", "/t"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(gui::locations::gvParseSambaShares(c.conf), c.expected) << c.what;
}

// The real share table: testparm reads the file; its answer per share is the reference.
TEST(SambaShareTable, TheSharesTestparmSees) {
  // "command -v" prints nothing for a program that is not found, which turns the test into a skip
  // instead of a failure.
  if (outputOf("command -v testparm").empty()) GTEST_SKIP() << "testparm is not installed";
  plat::testing::TempDir dir;
  const std::string conf = dir.file("smb.conf");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before testparm opens it. The path of "archive" is broken across two lines with blanks around
  // the break, and testparm's answer decides which of them count.
  std::ofstream(conf) << "[global]\n  workgroup = TESTGROUP\n  security = user\n"
                         "[Docs]\n  path = "
                      << dir.path()
                      << "/docs\n  comment = the documents\n"
                         "[archive]\n  path = "
                      << dir.path()
                      << "/a \\\n  rchive\n"
                         "[homes]\n  browseable = no\n"
                         "[printers]\n  path = /var/spool/samba\n  printable = yes\n";
  const std::vector<SambaShare> shares = gui::locations::gpoSambaShareTable(conf)->shares();
  // Of the five sections, "global", "homes" and "printers" give no file share. The assert also
  // protects the indexes 0 and 1 used below.
  ASSERT_EQ(shares.size(), 2u);
  for (const SambaShare& s : shares) {
    // With a section and a parameter name testparm prints just that value; its messages go to
    // stderr and are discarded, and the loop below takes off the line end so that the bare path is
    // compared.
    std::string reference = outputOf("testparm -s --suppress-prompt --section-name " + shellQuoted(s.name) +
                                     " --parameter-name path " + shellQuoted(conf) + " 2>/dev/null");
    while (!reference.empty() && reference.back() == '\n') reference.pop_back();
    EXPECT_EQ(s.path, reference) << s.name;
  }
  EXPECT_EQ(shares[0].name, "Docs");
  EXPECT_EQ(shares[1].name, "archive");

  // The process's own mount table: "/" is no network share, so a local folder stays.
  NetworkName names(gui::locations::gpoProcessMountTable(), gui::locations::gpoSambaShareTable(conf), "thishost");
  ScriptedPrompter prompter;
  std::string out;
  // The shares in the file are folders below this one, not the folder itself, so no question is
  // asked and the path comes back as it was.
  EXPECT_TRUE(names.mbToNetworkName(dir.path(), out, prompter));
  EXPECT_EQ(out, dir.path());
}

}  // namespace
