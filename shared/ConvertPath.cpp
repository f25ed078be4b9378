#include "ConvertPath.h"

#include <unistd.h>

#include <algorithm>

ConvertPath::ConvertPath(const std::string& path) {
  if (path.size() < 2) return;
  if (path.front() == '/' && path[1] != '/') {
    local_ = path;
  } else {
    unc_ = path;
    std::replace(unc_.begin(), unc_.end(), '/', '\\');
  }
}

std::string ConvertPath::mzGetLocalPath() { return local_; }

bool ConvertPath::mhConnectPath(std::string& usable, const std::string&, const std::string&) {
  std::string local = mzGetLocalPath();
  if (local.empty()) return false;
  usable = local;
  return true;
}
