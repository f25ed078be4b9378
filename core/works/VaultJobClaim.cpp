#include "works/VaultJobClaim.h"

#include <map>
#include <mutex>

#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

std::mutex g_claimLock;
// Never destroyed: a job may still end while the process ends.
std::map<std::string, std::string>& claims() {
  static auto* held = new std::map<std::string, std::string>();
  return *held;
}

}  // namespace

VaultJobClaim::VaultJobClaim(const std::string& vault, const std::string& what) : key_(plat::toLower(vault)) {
  {
    std::lock_guard<std::mutex> hold(g_claimLock);
    auto [at, added] = claims().emplace(key_, what);
    if (!added)
      plat::throwComError(E_KESH_LOCKED, "The vault '" + vault + "' is busy with another job (" + at->second + "); " +
                                             what + " was refused.");
  }
  // Outside the claims' lock: this may wait for a move of one of the vault's folders.
  folders_ = ArchiveHold(vault);
}

VaultJobClaim::~VaultJobClaim() {
  std::lock_guard<std::mutex> hold(g_claimLock);
  claims().erase(key_);
}
