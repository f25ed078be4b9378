// Test support: gives a test its own state root (registry, secrets, event log) in a
// fresh temporary folder, removed afterwards. Roots nest: when one ends, the root given
// before it (an outer TempStateRoot's) is in force again, never the machine's default,
// so a test's later writes cannot reach the state of a real server.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/StateRoot.h"

namespace plat::testing {

class TempStateRoot {
 public:
  TempStateRoot() {
    const plat::StateRootChoice before = plat::chooseStateRoot();
    if (before.source == plat::StateRootSource::Override) previous_ = before.path;
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvroot-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
    plat::setStateRoot(path_);
  }
  ~TempStateRoot() {
    plat::setStateRoot(previous_);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempStateRoot(const TempStateRoot&) = delete;
  TempStateRoot& operator=(const TempStateRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;  // the override before this root, empty when there was none
};

}  // namespace plat::testing
