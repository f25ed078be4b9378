#include "platform/StateRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/Files.h"
#include "platform/Process.h"

namespace plat {

const char* const kStateRootRule =
    "$CORVANE_ROOT, else <checkout>/state for a program run from a checkout's build*/bin folder "
    "(as ./scripts/run.sh), else /var/lib/corvane";

namespace {
std::mutex g_rootMutex;
std::string g_rootOverride;
std::string g_rootMade;  // the root last made sure of; asked many times a second

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

std::string checkoutStateRoot(const std::string& programDirectory) {
  const std::string bin = withoutTrailingSlash(programDirectory);
  if (bin.empty() || bin[0] != '/' || baseName(bin) != "bin") return {};
  const std::string build = parentDirectory(bin);
  if (baseName(build).rfind("build", 0) != 0) return {};
  const std::string checkout = parentDirectory(build);
  if (checkout.empty() || checkout == build || !isRegularFile(checkout + "/scripts/run.sh")) return {};
  return (checkout == "/" ? std::string() : checkout) + "/state";
}

StateRootChoice chooseStateRoot() {
  StateRootChoice choice;
  {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    choice.path = g_rootOverride;
  }
  if (!choice.path.empty()) {
    choice.source = StateRootSource::Override;
  } else if (const char* env = std::getenv("CORVANE_ROOT"); env && *env) {
    choice = {env, StateRootSource::Environment};
  } else {
    // The program's folder does not change while it runs: looked at once.
    static const std::string checkout = checkoutStateRoot(executableDirectory());
    choice = checkout.empty() ? StateRootChoice{"/var/lib/corvane", StateRootSource::Default}
                              : StateRootChoice{checkout, StateRootSource::Checkout};
  }
  choice.path = withoutTrailingSlash(choice.path);
  return choice;
}

std::string stateRootDescription() {
  const StateRootChoice choice = chooseStateRoot();
  switch (choice.source) {
    case StateRootSource::Override:
      return choice.path + " (given with --root)";
    case StateRootSource::Environment:
      return choice.path + " (from CORVANE_ROOT)";
    case StateRootSource::Checkout:
      return choice.path + " (this checkout's state folder, which ./scripts/run.sh uses)";
    case StateRootSource::Default:
      break;
  }
  return choice.path + " (the default; CORVANE_ROOT or --root names another)";
}

int giveToStateRootOwner(const std::string& path) {
  if (::geteuid() != 0) return 0;
  struct stat root{};
  if (::stat(chooseStateRoot().path.c_str(), &root) != 0) return errno;
  if (root.st_uid == 0) return 0;
  struct stat own{};
  if (::lstat(path.c_str(), &own) != 0) return errno;
  if (own.st_uid == root.st_uid && own.st_gid == root.st_gid) return 0;
  return ::lchown(path.c_str(), root.st_uid, root.st_gid) == 0 ? 0 : errno;
}

std::string stateRoot() {
  const std::string root = chooseStateRoot().path;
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
