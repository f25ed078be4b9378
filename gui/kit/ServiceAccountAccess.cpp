/*
 * Finds the account the service runs as, checks whether it holds a folder, words the messages
 * about that and grants access. Accounts are compared by user number, with names looked up in the
 * account database through the reentrant calls, each with its own buffer. Failed lookups give an
 * empty name or false, not an error.
 */
#include "kit/ServiceAccountAccess.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <vector>

#include "Folgard.h"
#include "platform/Errors.h"
#include "platform/StateRoot.h"

namespace {

std::string nameOfUid(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

// Goes by user number 0, not by the name "root", so another name for that number counts too; an
// unknown account does not.
bool isSuperuser(const std::string& account) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  return ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
         found->pw_uid == 0;
}

// The service account's number: the state root's owner, or this process's account while
// the root is not made.
uid_t serviceAccountUid() {
  struct stat st {};
  // Any failure of stat, not just a missing root, falls back to this process's effective user.
  return ::stat(plat::chooseStateRoot().path.c_str(), &st) == 0 ? st.st_uid : ::geteuid();
}

}  // namespace

std::string gzServiceAccountName() { return nameOfUid(serviceAccountUid()); }

bool gbOwnsWithFullAccess(const std::string& folder, const std::string& account) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (account.empty() || ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  struct stat st {};
  // Looks at the folder itself, not at what lies below it, and only at the owner's bits: mode 0750
  // passes, 0550 does not.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == found->pw_uid &&
         (st.st_mode & S_IRWXU) == S_IRWXU;
}

std::string gzNoFullAccessQuestion(const std::string& account, const std::string& folder) {
  return "The service account \"" + account + "\" does not have sufficient rights in the folder:\n" + folder +
         ".\nThe service account must have full access in the folder.\n\nDo you wish to add access?";
}

std::string gzFolderNotCreatedText(const std::string& folder, HRESULT hr) {
  return "The folder \"" + folder + "\" could not be created: " + gzSystemReason(hr);
}

std::string gzSystemReason(HRESULT hr) {
  std::string text;
  if (plat::systemMessage(hr, text)) return text;
  char hex[16];
  // The cast prints a negative code as its 32 bits: -2147024891 becomes 0x80070005.
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(hr));
  return hex;
}

DWORD guiGrantFullAccess(const std::string& folder, const std::string& account) {
  // Returns before ModifyAces, so for the superuser the result is 0 even if the folder does not
  // exist.
  if (isSuperuser(account)) return 0;
  return ModifyAces(folder.c_str(), 2, kAceModeMerge | kAceFlagRecurse, account.c_str(), FILE_ALL_ACCESS);
}
