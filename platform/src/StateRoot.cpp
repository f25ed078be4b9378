#include "platform/StateRoot.h"

#include "platform/Files.h"

#include <cstdlib>
#include <mutex>

namespace plat {

namespace {
std::mutex g_rootMutex;
std::string g_rootOverride;
std::string g_rootMade;  // the root last made sure of; asked many times a second
}  // namespace

std::string stateRoot() {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    root = g_rootOverride;
  }
  if (root.empty()) {
    const char* env = std::getenv("CORVANE_ROOT");
    root = (env && *env) ? env : "/var/lib/corvane";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    if (root == g_rootMade) return root;
  }
  if (makeDirs(root, 0755)) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_rootMade = root;
  }
  return root;
}

void setStateRoot(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  g_rootOverride = path;
}

}  // namespace plat
