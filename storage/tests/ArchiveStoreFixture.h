// Fixture of the archive store tests: a root folder, documents made through the store,
// reading versions back, and checks of the folder with the real tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "ArchiveStore.h"
#include "ArchiveStoreActions.h"
#include "ArchiveTestSupport.h"
#include "VersionIndex.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/testing/ComResult.h"

namespace storetest {

using plat::testing::codeOf;

inline std::string readPending(ArchiveStore& store) {
  std::string out;
  char buf[5000];
  for (;;) {
    uint32_t n = store.ReadVersionData(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

class ArchiveStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { ArchiveStore::mvSetTestHook(nullptr); }
  void TearDown() override { ArchiveStore::mvSetTestHook(nullptr); }

  static constexpr uint32_t kDoc = 0x1a2b;
  const std::string& root() const { return dir_.path(); }
  std::string folder() const { return ArchiveStore::mzMakeFolderPath(root(), kDoc); }
  std::string file(const std::string& name) const { return folder() + name; }
  std::string indexPath() const { return file("index.xml"); }
  std::string openMark() const { return file(ArchiveStoreActionsNS::kOpenOperationMark); }

  // Writes a file as an operation that was killed leaves it: with the open-operation
  // mark, which it made before its first file.
  bool leaveLeftover(const std::string& name, const std::string& content) {
    return archtest::writeWhole(file(name), content) && archtest::writeWhole(openMark(), "");
  }

  std::unique_ptr<ArchiveStore> open(bool create = false, const std::string& name = "Report.txt") {
    return std::make_unique<ArchiveStore>(root(), kDoc, create, name);
  }

  // Adds a version in its own operation.
  void addVersion(int32_t v, const std::string& content, DATE date = 45000.5, uint64_t uid = 0) {
    auto s = open(v == 1, "Report.txt");
    s->PrepareNewVersion(v, date, uid);
    s->WriteVersionData(content.data(), static_cast<uint32_t>(content.size()));
    s->StoreVersion();
    s->EndOperation();
    EXPECT_TRUE(archtest::xmlWellFormed(indexPath()));
  }

  // Content of a version read through a fresh store (accept flag 1, identifier 0).
  std::string readVersion(int32_t v, uint64_t uid = 0, bool accept = false) {
    auto s = open();
    s->OpenVersion(v, uid, 0, accept);
    std::string data = readPending(*s);
    s->EndOperation();
    return data;
  }

  VersionIndex loadIndex() {
    VersionIndex idx;
    idx.mhLoad(indexPath());
    return idx;
  }

  bool exists(const std::string& name) const { return ::access(file(name).c_str(), F_OK) == 0; }

  // Runs the body in a child process that ends itself (as if killed) where the body
  // says; returns when the child is gone.
  static void inChild(const std::function<void()>& body) { ASSERT_NE(exitCodeInChild(body), -1); }
  // The same, giving the child's exit code: 0 when the body finished, 3 when it threw,
  // whatever the body's own exit said otherwise; -1 when no child could be made.
  static int exitCodeInChild(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      try {
        body();
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A hook that ends the process abruptly at the named step.
  static void dieAt(const std::string& step) {
    ArchiveStore::mvSetTestHook([step](const char* at) {
      if (step == at) ::_exit(9);
    });
  }

  archtest::TempDir dir_;
};

}  // namespace storetest
