#include "kit/ServiceAccountAccess.h"

#include <pwd.h>
#include <sys/stat.h>

#include <vector>

#include "Folgard.h"
#include "platform/StateRoot.h"

namespace {

std::string nameOfUid(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

bool isSuperuser(const std::string& account) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
         found->pw_uid == 0;
}

}  // namespace

std::string gzServiceAccountName() {
  struct stat st {};
  if (::stat(plat::stateRoot().c_str(), &st) != 0) return {};
  return nameOfUid(st.st_uid);
}

DWORD guiGrantFullAccess(const std::string& folder, const std::string& account) {
  if (isSuperuser(account)) return 0;
  return ModifyAces(folder.c_str(), 2, kAceModeMerge | kAceFlagRecurse, account.c_str(), FILE_ALL_ACCESS);
}
