// Test support: gives a test its own state root (registry, secrets, event log) in a
// fresh temporary folder, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/StateRoot.h"

namespace plat::testing {

class TempStateRoot {
 public:
  TempStateRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvroot-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
    plat::setStateRoot(path_);
  }
  ~TempStateRoot() {
    plat::setStateRoot({});
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempStateRoot(const TempStateRoot&) = delete;
  TempStateRoot& operator=(const TempStateRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace plat::testing
