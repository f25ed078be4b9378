/*
 * Works out an account's rights on a folder by reading its ACLs and evaluating them in user space,
 * without acting as that account. gsFolderAccess resolves the account to a uid and group list,
 * then runs evaluate over the access ACL and, for a directory, over the default ACL.
 * gbHasFullAccess reduces that result to yes or no. An early return leaves known false, which
 * counts as no access.
 */
#include "FolderAccess.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace folgard {

namespace {

int bitsOf(acl_entry_t entry) {
  acl_permset_t set = nullptr;
  if (acl_get_permset(entry, &set) != 0) return 0;
  return (acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) | (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
         (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
}

// The POSIX evaluation of one ACL for an account. `owner` false: the account does not
// own the item (a new item made by another account).
int evaluate(acl_t acl, uid_t uid, const std::vector<gid_t>& groups, bool owner, gid_t itemGroup) {
  int userObj = 0, other = 0, mask = kAccessAll;
  bool hasMask = false;
  // -1 means no entry names the account. An entry with no rights gives 0, which must still win
  // over the group and other entries.
  int named = -1;
  int groupBits = 0;
  bool groupMatched = false;
  acl_entry_t entry;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &entry) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    const int bits = bitsOf(entry);
    switch (tag) {
      case ACL_USER_OBJ:
        userObj = bits;
        break;
      case ACL_USER: {
        auto* q = static_cast<uid_t*>(acl_get_qualifier(entry));
        if (q && *q == uid) named = bits;
        acl_free(q);
        break;
      }
      case ACL_GROUP_OBJ:
        if (std::find(groups.begin(), groups.end(), itemGroup) != groups.end()) {
          groupMatched = true;
          groupBits |= bits;
        }
        break;
      case ACL_GROUP: {
        auto* q = static_cast<gid_t*>(acl_get_qualifier(entry));
        if (q && std::find(groups.begin(), groups.end(), *q) != groups.end()) {
          groupMatched = true;
          groupBits |= bits;
        }
        acl_free(q);
        break;
      }
      case ACL_MASK:
        hasMask = true;
        mask = bits;
        break;
      case ACL_OTHER:
        other = bits;
        break;
      default:
        break;
    }
  }
  // Decided only after the loop, since the mask applies whatever the order of entries. The owner's
  // bits are not masked; a named entry of 7 under mask 5 gives 5.
  if (owner) return userObj;
  if (named >= 0) return named & mask;
  if (groupMatched) return hasMask ? (groupBits & mask) : groupBits;
  return other;
}

}  // namespace

FolderAccess gsFolderAccess(const std::string& folder, const std::string& account) {
  FolderAccess result;
  struct stat st {};
  passwd* pw = getpwnam(account.c_str());
  if (!pw || ::stat(folder.c_str(), &st) != 0) return result;
  const uid_t uid = pw->pw_uid;
  if (uid == 0) {
    result.known = true;
    result.access = result.inherited = kAccessAll;
    result.hasDefault = true;
    return result;
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist returns -1 and stores the needed size in count, so
  // the second call has room.
  if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  if (std::find(groups.begin(), groups.end(), pw->pw_gid) == groups.end()) groups.push_back(pw->pw_gid);

  acl_t access = acl_get_file(folder.c_str(), ACL_TYPE_ACCESS);
  if (!access) return result;
  result.owner = st.st_uid == uid;
  result.access = evaluate(access, uid, groups, result.owner, st.st_gid);
  acl_free(access);
  if (S_ISDIR(st.st_mode)) {
    acl_t inherited = acl_get_file(folder.c_str(), ACL_TYPE_DEFAULT);
    if (inherited) {
      // A folder without a default ACL yields an ACL with no entries, so inherited stays 0.
      result.hasDefault = acl_entries(inherited) > 0;
      if (result.hasDefault) result.inherited = evaluate(inherited, uid, groups, false, st.st_gid);
      acl_free(inherited);
    }
  }
  result.known = true;
  return result;
}

bool gbHasFullAccess(const std::string& folder, const std::string& account) {
  const FolderAccess a = gsFolderAccess(folder, account);
  // An account with 7 on a folder it does not own, which has no default ACL, fails here because
  // inherited is 0.
  return a.known && a.access == kAccessAll && (a.inherited == kAccessAll || a.owner);
}

}  // namespace folgard
