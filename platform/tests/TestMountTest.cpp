// The test mounts of TestMount.h are detached on every path out of a case: with their
// object, when the object's mount call was not believed, while a file on them is still
// open, when only the temporary folder that holds them goes, and when the process that
// made them is gone. findmnt (util-linux) on the kernel's table is the reference. The
// cases need root to mount; without it they say so and skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestMount.h"

namespace {

using plat::testing::shellQuoted;

// Whether findmnt lists a mount at `folder`.
bool listed(const std::string& folder) {
  return plat::testing::run("findmnt --kernel --mountpoint " + shellQuoted(folder) + " >/dev/null 2>&1") == 0;
}

bool canMount() {
  plat::testing::TempDir dir;
  return plat::testing::TestMount::tmpfs(dir.path(), "64k").mounted();
}

TEST(TestMount, EveryPathOutOfACaseDetachesItsMount) {
  if (!canMount()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const struct {
    const char* what;
    // Mounts under `folder` and lets go of it as the path does; the mount point.
    std::function<std::string(const std::string& folder)> leave;
  } cases[] = {
      {"the object goes",
       [](const std::string& folder) {
         const std::string point = folder + "/disk";
         std::filesystem::create_directory(point);
         {
           plat::testing::TestMount disk = plat::testing::TestMount::tmpfs(point, "64k");
           EXPECT_TRUE(disk.mounted());
           EXPECT_TRUE(listed(point));
         }
         return point;
       }},
      {"a file on it is still open",
       [](const std::string& folder) {
         const std::string point = folder + "/disk";
         std::filesystem::create_directory(point);
         int fd = -1;
         {
           plat::testing::TestMount disk = plat::testing::TestMount::tmpfs(point, "64k");
           fd = ::open((point + "/held").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
           EXPECT_GE(fd, 0);
         }
         EXPECT_FALSE(listed(point)) << "detached while the file is open";
         if (fd >= 0) ::close(fd);
         return point;
       }},
      {"the mount program mounted it and only the folder goes",
       [](const std::string& folder) {
         const std::string point = folder + "/vaults/T/D";
         std::filesystem::create_directories(point);
         EXPECT_EQ(plat::testing::run("mount -t tmpfs -o size=64k tmpfs " + shellQuoted(point)), 0);
         EXPECT_TRUE(listed(point));
         return point;
       }},
      {"two mounts stacked at one point and only the folder goes",
       [](const std::string& folder) {
         const std::string point = folder + "/D";
         std::filesystem::create_directory(point);
         for (int i = 0; i < 2; ++i)
           EXPECT_EQ(plat::testing::run("mount -t tmpfs -o size=64k tmpfs " + shellQuoted(point)), 0);
         return point;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string point;
    {
      plat::testing::TempDir dir;
      point = c.leave(dir.path());
    }
    EXPECT_FALSE(listed(point));
    EXPECT_FALSE(plat::testing::pathExists(point));
  }
}

// The state root of a process killed in its case keeps its mount only until the next
// root is made.
TEST(TestMount, AMountLeftByAProcessThatIsGoneIsDetachedByTheNextRoot) {
  if (!canMount()) GTEST_SKIP() << "no tmpfs can be mounted here";
  // The child lives until the mount is seen: a root made meanwhile by any other test
  // process detaches only the mounts of processes that are gone.
  int pipeFds[2], goFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::pipe(goFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(goFds[1]);
    // Leaves its root and the mount in it behind, as a killed test does.
    auto* root = new plat::testing::TempStateRoot();
    const std::string point = root->path() + "/D";
    // The mount call itself: a TestMount would detach it again when the child ends.
    const bool mounted =
        ::mkdir(point.c_str(), 0700) == 0 && ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") == 0;
    const std::string said = (mounted ? point : std::string()) + "\n";
    (void)!::write(pipeFds[1], said.data(), said.size());
    char go;
    (void)!::read(goFds[0], &go, 1);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  ::close(goFds[0]);
  std::string point;
  char c;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') point += c;
  ::close(pipeFds[0]);
  const bool seen = !point.empty() && listed(point);
  ::close(goFds[1]);  // the child ends
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(point.empty()) << "the child could not mount";
  EXPECT_TRUE(seen);
  {
    plat::testing::TempStateRoot next;
    EXPECT_FALSE(listed(point));
  }
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(point).parent_path(), ec);
}

}  // namespace
