// The SQLite layer's error table where the stores' own tests accept several answers:
// the exact code of a file that is not a database, of an unreadable folder, of a path
// through a plain file and of a failure without an errno, under each store's codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Sqlite.h"
#include "platform/Files.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::sqlite::kEventLogCodes;
using plat::sqlite::kRegistryCodes;
using plat::sqlite::StoreCodes;

// What opening `path` and reading its schema gives.
LONG openAndRead(const std::string& path, const StoreCodes& codes) {
  plat::sqlite::Connection db;
  LONG rc = plat::sqlite::open(path, 1000, codes, db);
  return rc != ERROR_SUCCESS ? rc : plat::sqlite::exec(db.get(), "SELECT count(*) FROM sqlite_master", codes);
}

TEST(SqliteTest, FileThatIsNotADatabaseIsTheStoresDamagedCode) {
  plat::testing::TempDir dir;
  ASSERT_EQ(plat::writeFileAtomic(dir / "text.db", std::string(8192, 'x'), 0644, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  EXPECT_EQ(openAndRead(dir / "text.db", kRegistryCodes), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(openAndRead(dir / "text.db", kEventLogCodes), ERROR_INVALID_DATA);
}

// Permissions do not stop root, so as root the opening is done by a child that has
// become an ordinary user.
TEST(SqliteTest, UnreadableFolderIsAccessDenied) {
  plat::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0), 0);
  const std::string path = dir / "locked/store.db";
  LONG got[2] = {};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    LONG rc[2] = {openAndRead(path, kRegistryCodes), openAndRead(path, kEventLogCodes)};
    ::_exit(::write(out[1], rc, sizeof rc) == sizeof rc ? 0 : 1);
  }
  ::close(out[1]);
  ssize_t n = ::read(out[0], got, sizeof got);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got[0], ERROR_ACCESS_DENIED);
  EXPECT_EQ(got[1], ERROR_ACCESS_DENIED);
}

// Only the event log names other errnos; the registry calls them an I/O failure.
TEST(SqliteTest, PathThroughAPlainFileFollowsTheStoresErrnoRule) {
  plat::testing::TempDir dir;
  ASSERT_EQ(plat::writeFileAtomic(dir / "plain", "x", 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  EXPECT_EQ(openAndRead(dir / "plain/store.db", kRegistryCodes), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(openAndRead(dir / "plain/store.db", kEventLogCodes), ERROR_PATH_NOT_FOUND);
}

TEST(SqliteTest, FailuresWithoutAnErrnoUseTheStoresNames) {
  using plat::sqlite::win32FromSqlite;
  EXPECT_EQ(win32FromSqlite(nullptr, SQLITE_CANTOPEN, kRegistryCodes), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(win32FromSqlite(nullptr, SQLITE_IOERR_WRITE, kRegistryCodes), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(win32FromSqlite(nullptr, SQLITE_MISUSE, kRegistryCodes), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(win32FromSqlite(nullptr, SQLITE_CANTOPEN, kEventLogCodes), ERROR_CANTOPEN);
  EXPECT_EQ(win32FromSqlite(nullptr, SQLITE_IOERR_WRITE, kEventLogCodes), ERROR_WRITE_FAULT);
  EXPECT_EQ(win32FromSqlite(nullptr, SQLITE_MISUSE, kEventLogCodes), ERROR_INTERNAL_ERROR);
}

}  // namespace
