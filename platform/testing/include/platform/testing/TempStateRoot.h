// Test support: gives a test its own state root (registry, secrets, event log) in a
// fresh temporary folder, removed afterwards. Roots nest: when one ends, the root given
// before it (an outer TempStateRoot's) is in force again, never the machine's default,
// so a test's later writes cannot reach the state of a real server. A file system a test
// left mounted in the root (a small tmpfs over a vault's archive folder, say) is detached
// before the root is removed (TestMount.h). A root's name holds the id of the process
// that made it ("cvroot-PID-XXXXXX"): a mount left in the root of a process that is gone
// (killed in the middle of its case, past the test's time) is detached when the next
// root is made.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/StateRoot.h"
#include "platform/testing/TestMount.h"

namespace plat::testing {

class TempStateRoot {
 public:
  TempStateRoot() {
    const plat::StateRootChoice before = plat::chooseStateRoot();
    if (before.source == plat::StateRootSource::Override) previous_ = before.path;
    detachMountsOfGoneRoots();
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("cvroot-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
    plat::setStateRoot(path_);
  }
  ~TempStateRoot() {
    plat::setStateRoot(previous_);
    std::error_code ec;
    if (path_.empty()) return;
    detachMountsAtOrBelow(path_);
    std::filesystem::remove_all(path_, ec);
  }
  TempStateRoot(const TempStateRoot&) = delete;
  TempStateRoot& operator=(const TempStateRoot&) = delete;

  const std::string& path() const { return path_; }

  // Detaches the mounts left in the roots of processes that are gone.
  static void detachMountsOfGoneRoots() {
    std::string temp = std::filesystem::temp_directory_path().string();
    if (char* resolved = ::realpath(temp.c_str(), nullptr)) {
      temp = resolved;
      ::free(resolved);
    }
    const std::string prefix = temp + "/cvroot-";
    std::set<std::string> gone;
    for (const std::string& point : mountsAtOrBelow(temp)) {
      if (point.compare(0, prefix.size(), prefix) != 0) continue;
      const size_t dash = point.find('-', prefix.size()), end = point.find('/', prefix.size());
      if (dash == std::string::npos || (end != std::string::npos && dash > end)) continue;  // an older name
      const std::string pid = point.substr(prefix.size(), dash - prefix.size());
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
      if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
      gone.insert(point.substr(0, end));
    }
    for (const std::string& root : gone) detachMountsAtOrBelow(root);
  }

 private:
  std::string path_;
  std::string previous_;  // the override before this root, empty when there was none
};

}  // namespace plat::testing
