// Whole folder trees: removal that never follows a link, the durable copy and the size
// check, against trees that cp(1), diff(1), mkfifo(1) and find(1) make and read.
#include "platform/FolderTree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

using plat::testing::run;
using plat::testing::shellQuoted;
using plat::testing::TempDir;

namespace {

// A tree with nested folders, an empty folder, a read-only file and a larger file.
void makeSample(const std::string& dir) {
  // The sample holds three files of 3, 300000 and 2 bytes, so 300005 in all, and four folders
  // below its root: a, a/b, a/b/c and empty. The copy test counts on these numbers, so a change
  // here has to be carried there. The chmod calls come last because the file and the folder must
  // exist first. A failed assertion here returns from this helper, not from the test that called
  // it.
  ASSERT_EQ(run("mkdir -p " + shellQuoted(dir + "/a/b/c") + " " + shellQuoted(dir + "/empty") + " && printf 'one' > " +
                shellQuoted(dir + "/a/one.txt") + " && head -c 300000 /dev/urandom > " +
                shellQuoted(dir + "/a/b/big.bin") + " && printf 'ro' > " + shellQuoted(dir + "/ro.txt") +
                " && chmod 0444 " + shellQuoted(dir + "/ro.txt") + " && chmod 0500 " + shellQuoted(dir + "/a/b/c")),
            0);
}

}  // namespace

TEST(FolderTree, CopyMatchesTheSourceByteForByteWithModesAndTimes) {
  TempDir t;
  makeSample(t.file("src"));
  plat::TreeTotals copied;
  // Neither dst nor deeper exists yet, so the copy has to make the missing parent as well.
  ASSERT_EQ(plat::copyTree(t.file("src"), t.file("dst/deeper"), &copied), 0);
  EXPECT_EQ(run("diff -r " + shellQuoted(t.file("src")) + " " + shellQuoted(t.file("dst/deeper"))), 0);
  EXPECT_EQ(copied.files, 3u);
  // The root of the tree is not counted: a, a/b, a/b/c and empty make four.
  EXPECT_EQ(copied.directories, 4u);
  EXPECT_EQ(copied.bytes, 300005u);
  // The first -printf gives type, mode, size and path of every entry; the second stands behind
  // -type f, so modification times are compared for files and not for folders. Paths are relative
  // to the folder, which -mindepth 1 leaves out, and the sort removes the order in which find
  // meets the entries, so two equal trees give equal text.
  auto describe = [&](const std::string& dir) {
    return plat::testing::outputOf("cd " + shellQuoted(dir) +
                                   " && find . -mindepth 1 -printf '%y %m %s %p\\n' -type f -printf '%T@ %p\\n' | "
                                   "LC_ALL=C sort");
  };
  EXPECT_EQ(describe(t.file("dst/deeper")), describe(t.file("src")));

  plat::TreeTotals compared;
  // Equal totals alone would not show that each file was matched; the 0 does that, and the totals
  // then show that the comparison visited as much as the copy did.
  EXPECT_EQ(plat::compareTreeSizes(t.file("src"), t.file("dst/deeper"), &compared), 0);
  EXPECT_EQ(compared.files, copied.files);
  EXPECT_EQ(compared.bytes, copied.bytes);

  // Copying again replaces the files, the read-only one included.
  ASSERT_TRUE(plat::testing::writeWhole(t.file("src/a/one.txt"), "changed"));
  // The first copy left ro.txt with mode 0444 in the destination, which an ordinary user cannot
  // open for writing, so a copy that wrote into the existing file would fail here. The totals
  // argument may be left out.
  ASSERT_EQ(plat::copyTree(t.file("src"), t.file("dst/deeper")), 0);
  EXPECT_EQ(plat::testing::readWhole(t.file("dst/deeper/a/one.txt")), "changed");
}

TEST(FolderTree, CompareFindsMissingAndResizedFiles) {
  TempDir t;
  makeSample(t.file("src"));
  ASSERT_EQ(run("cp -a " + shellQuoted(t.file("src")) + " " + shellQuoted(t.file("copy"))), 0);
  EXPECT_EQ(plat::compareTreeSizes(t.file("src"), t.file("copy")), 0);
  // One byte less than the 300000 in the source: the smallest difference in size, with the file
  // still present.
  ASSERT_EQ(::truncate(t.file("copy/a/b/big.bin").c_str(), 299999), 0);
  EXPECT_EQ(plat::compareTreeSizes(t.file("src"), t.file("copy")), EIO);
  // Puts the large file back to its full size before one.txt is deleted, so that the missing file
  // is the only reason left for the next EIO.
  ASSERT_EQ(run("cp -a " + shellQuoted(t.file("src/a/b/big.bin")) + " " + shellQuoted(t.file("copy/a/b/big.bin")) +
                " && rm " + shellQuoted(t.file("copy/a/one.txt"))),
            0);
  EXPECT_EQ(plat::compareTreeSizes(t.file("src"), t.file("copy")), EIO);
  // A source that does not exist is told apart from a tree that differs: ENOENT, not EIO.
  EXPECT_EQ(plat::compareTreeSizes(t.file("nothing"), t.file("copy")), ENOENT);
}

TEST(FolderTree, CopyRefusesItselfAndEntriesItCannotCarry) {
  TempDir t;
  makeSample(t.file("src"));
  EXPECT_EQ(plat::copyTree(t.file("src"), t.file("src")), EINVAL);
  // A destination inside the source would become part of the tree being copied. The refusal has to
  // come before any folder is made, as the next check shows.
  EXPECT_EQ(plat::copyTree(t.file("src"), t.file("src/a/inside")), EINVAL);
  EXPECT_FALSE(plat::testing::pathExists(t.file("src/a/inside")));
  // The link is relative and points to a folder of the same tree, and is refused all the same:
  // what counts is that it is a link, not where it leads.
  ASSERT_EQ(::symlink("a", t.file("src/alias").c_str()), 0);
  EXPECT_EQ(plat::copyTree(t.file("src"), t.file("dst")), ENOTSUP);
  // With the link gone, the pipe is the only entry that can cause the next ENOTSUP; dst2 keeps
  // that copy apart from whatever the refused one left in dst.
  ASSERT_EQ(::unlink(t.file("src/alias").c_str()), 0);
  ASSERT_EQ(run("mkfifo " + shellQuoted(t.file("src/a/pipe"))), 0);
  EXPECT_EQ(plat::copyTree(t.file("src"), t.file("dst2")), ENOTSUP);
  EXPECT_EQ(plat::copyTree(t.file("missing"), t.file("dst3")), ENOENT);
  // The missing source must be noticed before the destination is created.
  EXPECT_FALSE(plat::testing::pathExists(t.file("dst3")));
}

TEST(FolderTree, RemovalNeverFollowsALink) {
  TempDir t, outside;
  makeSample(t.file("tree"));
  ASSERT_TRUE(plat::testing::writeWhole(outside.file("keep.txt"), "keep"));
  // Two links to the outside folder: this one lies deep in the tree and is met while removeTree
  // walks it, the other is named directly in the path given to removeTreeBelow.
  ASSERT_EQ(::symlink(outside.path().c_str(), t.file("tree/a/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), t.file("hop").c_str()), 0);

  // A link on the way is not entered; a link as the last part goes as a link.
  EXPECT_FALSE(plat::removeTreeBelow(t.path(), "hop/keep.txt"));
  EXPECT_TRUE(plat::testing::pathExists(outside.file("keep.txt")));
  EXPECT_TRUE(plat::removeTreeBelow(t.path(), "hop"));
  EXPECT_FALSE(plat::testing::pathExists(t.file("hop")));
  EXPECT_TRUE(plat::testing::pathExists(outside.file("keep.txt")));

  EXPECT_TRUE(plat::removeTree(t.file("tree")));
  EXPECT_FALSE(plat::testing::pathExists(t.file("tree")));
  EXPECT_EQ(plat::testing::readWhole(outside.file("keep.txt")), "keep");

  // Nothing there counts as removed; the base and "/" are never removed.
  EXPECT_TRUE(plat::removeTree(t.file("tree")));
  EXPECT_FALSE(plat::removeTree("/"));
  EXPECT_FALSE(plat::removeTree("relative"));
  EXPECT_FALSE(plat::removeTreeBelow(t.path(), ""));
  // There is no "a" in the base folder, and a missing name would count as removed, so the false
  // answer shows that the path is refused for its form.
  EXPECT_FALSE(plat::removeTreeBelow(t.path(), "a/../.."));
  EXPECT_TRUE(plat::testing::pathExists(t.path()));
}

TEST(FolderTree, PathsWithinResolveLinksAndSpellings) {
  TempDir t;
  ASSERT_EQ(run("mkdir -p " + shellQuoted(t.file("a/b"))), 0);
  ASSERT_EQ(::symlink(t.file("a").c_str(), t.file("l").c_str()), 0);
  // Two cases rule out a plain comparison of strings: "ab" begins with "a" but is a sibling, and
  // "l/b/new" is within "a" only once the link l is resolved, although its last part does not
  // exist.
  const struct {
    std::string inner, outer;
    bool within;
  } cases[] = {
      {t.file("a/b"), t.file("a"), true},   {t.file("a"), t.file("a"), true},
      {t.file("a//b/"), t.file("a"), true}, {t.file("l/b/new"), t.file("a"), true},
      {t.file("ab"), t.file("a"), false},   {t.file("a"), t.file("a/b"), false},
      {t.file("a/b"), "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::pathIsWithin(c.inner, c.outer), c.within) << c.inner << " " << c.outer;
}

namespace {

// Opening below a folder: plain paths open, and every way out of the folder — a link as
// the file, a link as a folder on the way, "..", "." or an empty component — is refused
// before the file outside is opened (its bytes never come back).
TEST(FolderTree, OpenBeneathStaysInTheFolderAndFollowsNoLink) {
  plat::testing::TempDir dir;
  const std::string media = dir / "media", outside = dir / "outside";
  ASSERT_TRUE(plat::makeDirs(media + "/tag/0000000a"));
  ASSERT_TRUE(plat::makeDirs(outside + "/0000000a"));
  ASSERT_EQ(plat::writeFileAtomic(media + "/tag/0000000a/00000001", "on the media", 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  ASSERT_EQ(plat::writeFileAtomic(outside + "/0000000a/00000002", "secret", 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  // This link is the last part of a path and must give ELOOP; the one called linked stands for a
  // folder on the way and must give ENOTDIR.
  ASSERT_EQ(::symlink((outside + "/0000000a/00000002").c_str(), (media + "/tag/0000000a/00000002").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (media + "/linked").c_str()), 0);
  const int root = ::open(media.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct Case {
    const char* relative;
    int error;  // 0: opens
  };
  // The path with ".." would really arrive at the outside file: from tag up to media, up again to
  // their common parent, then down into outside. The "." and "//" spellings would stay inside the
  // folder, yet get EINVAL too, since the form of the path decides.
  for (const Case& c : {Case{"tag/0000000a/00000001", 0}, Case{"tag/0000000a/00000002", ELOOP},
                        Case{"linked/0000000a/00000002", ENOTDIR}, Case{"tag/../../outside/0000000a/00000002", EINVAL},
                        Case{"tag/./0000000a/00000001", EINVAL}, Case{"tag//0000000a/00000001", EINVAL},
                        Case{"/tag/0000000a/00000001", EINVAL}, Case{"tag/0000000a/missing", ENOENT}}) {
    SCOPED_TRACE(c.relative);
    // Both start with known values, so that a failure can be seen to leave folder at -1 and to set
    // errno itself, not to inherit it from the case before.
    int folder = -1;
    errno = 0;
    const int fd = plat::openBeneath(root, c.relative, O_RDONLY, &folder);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << strerror(errno);
      std::string bytes;
      EXPECT_EQ(plat::readAll(fd, bytes), 0);
      EXPECT_EQ(bytes, "on the media");
      // The folder's descriptor names the file's own folder.
      struct stat viaFolder {
      }, direct{};
      EXPECT_EQ(::fstatat(folder, "00000001", &viaFolder, AT_SYMLINK_NOFOLLOW), 0);
      EXPECT_EQ(::stat((media + "/tag/0000000a/00000001").c_str(), &direct), 0);
      // Both files lie under the one temporary folder, so the same inode number means the same
      // file. On success the caller owns two descriptors, the file's and its folder's, and closes
      // both.
      EXPECT_EQ(viaFolder.st_ino, direct.st_ino);
      ::close(fd);
      ::close(folder);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
      // After a refusal there is no descriptor for the caller to close.
      EXPECT_EQ(folder, -1);
    }
  }
  ::close(root);
}

}  // namespace
