/*
 * Lists a local group's account names by merging the group entry's member list with the accounts
 * that have it as primary group.
 */
#include "LocalGroups.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/ForeignStack.h"

namespace {

bool memberNamesHere(const std::string& group, std::vector<std::string>& names, size_t limit) {
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  ::group gr{};
  ::group* found = nullptr;
  for (;;) {
    const int rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found);
    // The entry did not fit: a 4096-byte buffer doubles up to ten times, to 4 MiB, after which the
    // group counts as not found.
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (!found) return false;
  const gid_t gid = gr.gr_gid;
  for (char** m = gr.gr_mem; m && *m && names.size() < limit; ++m) names.emplace_back(*m);
  ::setpwent();
  size_t seen = 0;
  while (::passwd* pw = ::getpwent()) {
    // The limit also bounds accounts scanned: with 100, the 101st ends the walk.
    if (++seen > limit || names.size() >= limit) break;
    if (pw->pw_gid == gid && std::find(names.begin(), names.end(), pw->pw_name) == names.end())
      names.emplace_back(pw->pw_name);
  }
  ::endpwent();
  return true;
}

}  // namespace

bool gbLocalGroupMemberNames(const std::string& group, std::vector<std::string>& names, size_t limit) {
  if (group.empty()) return false;
  std::vector<std::string> found;
  const bool known = plat::onForeignStack([&] { return memberNamesHere(group, found, limit); });
  // Appends to the caller's names; the limit and duplicate check cover only the new ones.
  names.insert(names.end(), found.begin(), found.end());
  return known;
}
