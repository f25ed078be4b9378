/*
 * Translates account and group names to numeric ids and back through the reentrant lookups of the
 * system's user and group database. The public functions hand a lambda to onForeignStack, and the
 * lookup, its retries and its buffer live inside that call. Callers cannot tell an unknown entry
 * from a failed lookup: both give false or an empty string.
 */
#include "platform/Accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "platform/ForeignStack.h"
#include "platform/Text.h"

namespace plat {

namespace {
// Entries larger than this are not believed.
constexpr size_t kMaxEntryBuffer = 1u << 22;

bool userIdHere(const std::string& name, uid_t& uid) {
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles from 4096 bytes up to 4 MiB, where a
    // further ERANGE counts as a failure.
    if (rc == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A result of 0 without an entry means the name is unknown. The fallback below needs exactly
    // that, so a failed lookup does not yield uid 0, and a real account called system wins.
    if (rc != 0 || !found) {
      // The well-known service identity: the account the installed service runs as.
      if (rc == 0 && asciiLower(name) == "system") {
        uid = 0;
        return true;
      }
      return false;
    }
    uid = found->pw_uid;
    return true;
  }
}

bool groupIdHere(const std::string& name, gid_t& gid) {
  std::vector<char> buffer(4096);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return false;
    gid = found->gr_gid;
    return true;
  }
}

}  // namespace

// The account database's modules run on a stack of their size (platform/ForeignStack.h).
bool userIdOf(const std::string& name, uid_t& uid) {
  if (name.empty()) return false;
  return onForeignStack([&] { return userIdHere(name, uid); });
}

bool groupIdOf(const std::string& name, gid_t& gid) {
  if (name.empty()) return false;
  return onForeignStack([&] { return groupIdHere(name, gid); });
}

std::string userNameOf(uid_t uid) {
  return onForeignStack([&] {
    for (size_t size = 16384; size <= kMaxEntryBuffer; size *= 4) {
      std::vector<char> buf(size);
      passwd pw{};
      passwd* found = nullptr;
      const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
      if (rc == ERANGE) continue;
      return rc == 0 && found && found->pw_name ? std::string(found->pw_name) : std::string();
    }
    return std::string();
  });
}

std::string groupNameOf(gid_t gid) {
  return onForeignStack([&] {
    // A group entry carries its member list, so it can be far longer than a user's; four sizes are
    // tried, from 64 KiB to 4 MiB.
    for (size_t size = 65536; size <= kMaxEntryBuffer; size *= 4) {
      std::vector<char> buf(size);
      ::group gr{};
      ::group* found = nullptr;
      const int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
      if (rc == ERANGE) continue;
      return rc == 0 && found && found->gr_name ? std::string(found->gr_name) : std::string();
    }
    return std::string();
  });
}

}  // namespace plat
