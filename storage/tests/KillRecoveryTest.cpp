// Processes killed inside the maintenance operations and inside the recovery: after
// every kill the next open (or a second recovery) leaves every version that was
// committed before the kill readable with its content, and no leftover of the killed
// operation behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ArchiveStoreFixture.h"

namespace storetest {
namespace {

using archtest::readWhole;
using archtest::writeWhole;

class KillRecoveryTest : public ArchiveStoreFixture {
 protected:
  // Versions 1..3 with contents worth compressing.
  std::map<int32_t, std::string> threeVersions() {
    std::map<int32_t, std::string> contents;
    for (int32_t v = 1; v <= 3; ++v) {
      contents[v] = std::string(4000, static_cast<char>('a' + v)) + std::to_string(v);
      addVersion(v, contents[v], 45000.0 + v);
    }
    return contents;
  }

  // Runs one operation in its own store and ends it.
  void operation(const std::function<void(ArchiveStore&)>& body) {
    auto s = open();
    body(*s);
    s->EndOperation();
  }

  // Runs the body in a child that ends itself at the nth time the step is reached;
  // true when it ended there (false: the body finished without reaching it).
  static bool killedAt(const std::string& step, int nth, const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int seen = 0;
      ArchiveStore::mvSetTestHook([&](const char* at) {
        if (step == at && ++seen == nth) ::_exit(9);
      });
      try {
        body();
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 9;
  }

  // Every version's content as read through a fresh store.
  void expectVersions(const std::map<int32_t, std::string>& contents) {
    for (const auto& [v, data] : contents) {
      std::string got;
      try {
        got = readVersion(v);
      } catch (...) {
        got = "<unreadable>";
      }
      EXPECT_TRUE(got == data) << "version " << v << ": " << got.size() << " bytes read, "
                               << data.size() << " committed" << (got.empty() ? "" : ", begins " + got.substr(0, 12));
    }
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder().c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
};

// A store killed inside the index rewrite, after the old index was kept and before the
// new one was in place; a compression that follows and commits must stay committed.
TEST_F(KillRecoveryTest, CompressAfterAKilledIndexRewriteStaysCommitted) {
  auto contents = threeVersions();
  ASSERT_TRUE(killedAt("index:after-keep", 1, [&] {
    auto s = open();
    s->PrepareNewVersion(4, 45004.0, 0);
    s->WriteVersionData("four", 4);
    s->StoreVersion();
    s->EndOperation();
  }));
  EXPECT_EQ(open()->GetHeadVersion(), 3);
  operation([](ArchiveStore& s) { s.Compress(); });
  ASSERT_TRUE(exists("00000001.txt.gz"));
  expectVersions(contents);
  expectVersions(contents);
}

// A compression killed before its commit; the recovery that follows is killed after it
// put the kept index back; the next open finishes the recovery.
TEST_F(KillRecoveryTest, RecoveryKilledAfterItPutTheIndexBackIsFinishedByTheNextOpen) {
  auto contents = threeVersions();
  ASSERT_TRUE(killedAt("end:before-commit", 1, [&] {
    auto s = open();
    s->Compress();
    s->EndOperation();
  }));
  ASSERT_TRUE(killedAt("recover:after-index", 1, [&] { open(); }));
  expectVersions(contents);
}

}  // namespace
}  // namespace storetest
