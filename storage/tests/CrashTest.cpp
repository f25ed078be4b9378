// A process killed in the middle of storing a version: a child process stores a large
// version through Archive and is killed with SIGKILL at one point of the operation;
// the parent then opens the document again: every version committed before is intact
// and a new operation succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Archive.h"
#include "ArchiveStore.h"
#include "ArchiveTestSupport.h"
#include "platform/ResultCodes.h"

namespace fs = std::filesystem;
using plat::ComPtr;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kLargeSize = 32 * 1024 * 1024;

struct KillPoint {
  const char* name;
  size_t chunksBeforeKill;  // killed by the parent after writing this many chunks (0: not)
  const char* step;         // or killed at this step of the store (nullptr: not)
};

const KillPoint kKillPoints[] = {
    {"after 1 MiB of data", 16, nullptr},
    {"after 16 MiB of data", 256, nullptr},
    {"before the new version is moved into place", 0, "store:before-execute"},
    {"after the new version is moved into place", 0, "store:after-execute"},
    {"before the commit", 0, "end:before-commit"},
    {"after the commit", 0, "end:after-commit"},
};

void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }

class CrashTest : public ::testing::TestWithParam<KillPoint> {
 protected:
  static ComPtr<Archive> make() { return ComPtr<Archive>::attach(new Archive()); }

  std::string readVersion(int32_t version) {
    auto a = make();
    int64_t size = -1;
    if (a->GetFile(path_, version, 0, &size) != S_OK) return "<unreadable>";
    const std::string out = dir_.path() + "/read.out";
    int64_t fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    HRESULT hr = a->Read(&fd);
    a->CloseOperation();
    std::string data = hr == S_OK ? archtest::readWhole(out) : "<read failed>";
    fs::remove(out);
    return data;
  }

  int32_t head() {
    auto a = make();
    int32_t h = -1;
    EXPECT_EQ(a->GetHeadRevision(path_, &h), S_OK);
    return h;
  }

  HRESULT putVersion(int32_t after, const std::string& data) {
    auto a = make();
    HRESULT hr = a->PutFile(path_, after, 0, 45100.0 + after);
    if (hr != S_OK) return hr;
    int64_t fd = archtest::sourceFd(dir_.path(), data);
    hr = a->Write(&fd);
    if (hr != S_OK) return hr;
    return a->CloseOperation();
  }

  archtest::TempDir dir_;
  const std::string path_ = dir_.path() + "/00C0FFEE.dat";
  const std::string folder_ = dir_.path() + "/00c0ffee";
};

TEST_P(CrashTest, KilledStoreLeavesEarlierVersionsIntact) {
  const KillPoint& point = GetParam();
  // Versions 1 (compressed afterwards) and 2.
  const std::string v1 = archtest::randomBytes(1 << 20, 11);
  const std::string v2 = archtest::randomBytes(300000, 12);
  {
    auto a = make();
    int64_t fd = -1;
    ASSERT_EQ(a->AddFile(path_, 0, "model.dat", 45000.0, &fd), S_OK);
    ASSERT_TRUE(archtest::writeAllFd(static_cast<int>(fd), v1));
    ASSERT_EQ(a->CloseOperation(), S_OK);
  }
  ASSERT_EQ(putVersion(1, v2), S_OK);
  ASSERT_EQ(make()->Compress(path_), S_OK);
  ASSERT_TRUE(fs::exists(folder_ + "/00000001.dat.gz"));

  const std::string large = archtest::randomBytes(kLargeSize, 13);
  int data[2];
  ASSERT_EQ(::pipe(data), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(data[1]);
    if (point.step) {
      const std::string step = point.step;
      ArchiveStore::mvSetTestHook([step](const char* at) {
        if (step == at) ::raise(SIGKILL);
      });
    }
    auto a = make();
    if (a->PutFile(path_, 2, 0, 45200.0) != S_OK) ::_exit(3);
    int64_t fd = data[0];
    if (a->Write(&fd) != S_OK) ::_exit(4);
    // Puts the version in place before the operation ends (the test points of both).
    if (a->StoreVersion() != S_OK) ::_exit(6);
    if (a->CloseOperation() != S_OK) ::_exit(5);
    ::_exit(0);
  }
  ::close(data[0]);
  size_t chunks = 0;
  for (size_t at = 0; at < large.size(); at += kChunk) {
    if (point.chunksBeforeKill && chunks == point.chunksBeforeKill) {
      ::kill(child, SIGKILL);
      break;
    }
    if (!archtest::writeAllFd(data[1], large.substr(at, kChunk))) break;
    ++chunks;
  }
  ::close(data[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Opened again: what was committed before is intact; the new version is either
  // absent or whole, never short.
  const int32_t h = head();
  EXPECT_TRUE(h == 2 || h == 3) << h;
  EXPECT_EQ(readVersion(1), v1);
  EXPECT_EQ(readVersion(2), v2);
  if (h == 3) {
    EXPECT_TRUE(readVersion(3) == large) << "version 3 is not the whole data";
  }
  if (std::strcmp(point.step ? point.step : "", "end:after-commit") == 0) {
    EXPECT_EQ(h, 3);
  }
  if (point.chunksBeforeKill) {
    EXPECT_EQ(h, 2);
  }
  EXPECT_TRUE(archtest::xmlWellFormed(folder_ + "/index.xml"));

  // A new operation succeeds, and the folder stays consistent.
  const std::string next = archtest::randomBytes(70000, 14);
  ASSERT_EQ(putVersion(h, next), S_OK);
  EXPECT_EQ(head(), h + 1);
  EXPECT_EQ(readVersion(h + 1), next);
  EXPECT_EQ(readVersion(1), v1);
  EXPECT_EQ(readVersion(2), v2);
  EXPECT_TRUE(archtest::xmlWellFormed(folder_ + "/index.xml"));
}

INSTANTIATE_TEST_SUITE_P(CrashAt, CrashTest, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
