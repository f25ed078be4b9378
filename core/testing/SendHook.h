// Test support: the test's side of send_hook.c, the library a test preloads into a
// server process of its own (PeerSettings::environment) to hold that server's data
// in the middle of a transfer or to spoil it. The hook's folder is a temporary folder
// of this object; nothing happens until the test arms it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/TempDir.h"

namespace peertest {

class SendHook {
 public:
  SendHook() = default;
  ~SendHook() {
    release();
    if (reached_ >= 0) ::close(reached_);
  }
  SendHook(const SendHook&) = delete;
  SendHook& operator=(const SendHook&) = delete;

  // The environment entries of a server that carries the hook.
  // (Under AddressSanitizer the preloaded library comes before its runtime, which the
  // runtime is told to accept.)
  std::vector<std::string> environment() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + std::string(CV_BIN_DIR) + "/cv_send_hook.so", "CORVANE_TEST_SEND_HOOK=" + dir_.path(),
            "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
  }
  // The next transfer of file data stops after `passFirst` large sends until release().
  // Armed again after a pause (its server killed in it, say), it makes fresh FIFOs.
  bool armPause(int passFirst) {
    const std::string reached = dir_.path() + "/reached", go = dir_.path() + "/go";
    if (reached_ >= 0) ::close(reached_);
    reached_ = -1;
    ::unlink(reached.c_str());
    ::unlink(go.c_str());
    if (::mkfifo(reached.c_str(), 0600) != 0 || ::mkfifo(go.c_str(), 0600) != 0) return false;
    reached_ = ::open(reached.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return reached_ >= 0 && plat::writeFileAtomic(dir_.path() + "/pause", std::to_string(passFirst), 0644,
                                                  plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure) == 0;
  }
  // Waits up to the time for the server to stop in its send; true when it has.
  bool waitPaused(int milliseconds) {
    pollfd p{reached_, POLLIN, 0};
    return reached_ >= 0 && ::poll(&p, 1, milliseconds) == 1 && (p.revents & POLLIN) != 0;
  }
  // Lets a stopped send go on (nothing when none waits).
  void release() {
    const int go = ::open((dir_.path() + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (go < 0) return;
    const char one = 1;
    (void)!::write(go, &one, 1);
    ::close(go);
  }
  // Every large send from now on goes out with one byte changed.
  bool armCorrupt() {
    return plat::writeFileAtomic(dir_.path() + "/corrupt", "", 0644, plat::kTempBesideTarget,
                                 plat::FolderSync::kIgnoreFailure) == 0;
  }
  // From now on the server counts the bytes it digests with SHA-1 (sha1Bytes); armed
  // again, the count starts from zero.
  bool armSha1Count() {
    const std::string path = dir_.path() + "/sha1-bytes";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const int64_t zero = 0;
    const bool done = ::pwrite(fd, &zero, sizeof zero, 0) == static_cast<ssize_t>(sizeof zero);
    ::close(fd);
    return done;
  }
  // The bytes the server has digested with SHA-1 since armSha1Count (-1: not armed).
  int64_t sha1Bytes() const {
    const int fd = ::open((dir_.path() + "/sha1-bytes").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int64_t count = -1;
    if (::pread(fd, &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) count = -1;
    ::close(fd);
    return count;
  }
  // The connections the server has accepted so far (each of a conversation's sockets
  // counts once).
  size_t acceptedConnections() const {
    struct stat st {};
    return ::stat((dir_.path() + "/accepted").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }

 private:
  plat::testing::TempDir dir_;
  int reached_ = -1;
};

}  // namespace peertest
