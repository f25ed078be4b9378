#include "Folgard.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Accounts.h"
#include "platform/Errors.h"

namespace folgard {

namespace {

// The access-mask bits and the ACL permissions each gives. A POSIX ACL has only read,
// write and execute (search, for folders); rights it cannot express (attributes,
// extended attributes, reading the security, WRITE_DAC, WRITE_OWNER, SYNCHRONIZE) give
// nothing: changing an ACL or the owner stays with the owner.
struct MaskRight {
  uint32_t bits;
  acl_perm_t permissions;
};
constexpr MaskRight kMaskRights[] = {
    {0x00000001, ACL_READ},                            // FILE_READ_DATA / FILE_LIST_DIRECTORY
    {0x80000000, ACL_READ},                            // GENERIC_READ
    {0x00000002, ACL_WRITE},                           // FILE_WRITE_DATA / FILE_ADD_FILE
    {0x00000004, ACL_WRITE},                           // FILE_APPEND_DATA / FILE_ADD_SUBDIRECTORY
    {0x00000040, ACL_WRITE},                           // FILE_DELETE_CHILD
    {0x00010000, ACL_WRITE},                           // DELETE
    {0x40000000, ACL_WRITE},                           // GENERIC_WRITE
    {0x00000020, ACL_EXECUTE},                         // FILE_EXECUTE / FILE_TRAVERSE
    {0x20000000, ACL_EXECUTE},                         // GENERIC_EXECUTE
    {0x10000000, ACL_READ | ACL_WRITE | ACL_EXECUTE},  // GENERIC_ALL
};

struct Trustee {
  acl_tag_t tag;  // ACL_USER or ACL_GROUP
  id_t id;
};

struct Call {
  Trustee trustee;
  uint32_t mode;
  acl_perm_t permissions;
  bool replace;  // keepOrReplace == 1
  uint32_t flags;
  dev_t device = 0;
};

// Frees an ACL when it goes.
class Acl {
 public:
  explicit Acl(acl_t a = nullptr) : a_(a) {}
  ~Acl() {
    if (a_) acl_free(a_);
  }
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  acl_t& get() { return a_; }
  acl_t get() const { return a_; }
  explicit operator bool() const { return a_ != nullptr; }

 private:
  acl_t a_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

LONG errorOf(int err) {
  switch (err) {
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
      return ERROR_NO_SECURITY_ON_OBJECT;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    default:
      return plat::win32FromErrno(err);
  }
}

bool isTrustee(acl_entry_t entry, const Trustee& t) {
  acl_tag_t tag;
  if (acl_get_tag_type(entry, &tag) != 0 || tag != t.tag) return false;
  void* q = acl_get_qualifier(entry);
  if (!q) return false;
  const id_t id = *static_cast<id_t*>(q);
  acl_free(q);
  return id == t.id;
}

// Deletes the entries for which `match` is true.
template <class Match>
void removeEntries(acl_t acl, Match match) {
  for (;;) {
    bool removed = false;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
      if (match(entry)) {
        acl_delete_entry(acl, entry);
        removed = true;
        break;  // deleting invalidates the iteration
      }
    }
    if (!removed) return;
  }
}

acl_tag_t tagOf(acl_entry_t entry) {
  acl_tag_t tag = ACL_UNDEFINED_TAG;
  acl_get_tag_type(entry, &tag);
  return tag;
}

bool hasNamedEntries(acl_t acl) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    const acl_tag_t tag = tagOf(entry);
    if (tag == ACL_USER || tag == ACL_GROUP) return true;
  }
  return false;
}

int entryCount(acl_t acl) {
  int n = 0;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) ++n;
  return n;
}

// Gives the trustee an entry with exactly `permissions`, or with `permissions` added
// to what it had. False when the ACL cannot take it.
bool setTrustee(acl_t& acl, const Trustee& t, acl_perm_t permissions, bool add) {
  acl_entry_t entry = nullptr;
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &e) == 1; which = ACL_NEXT_ENTRY)
    if (isTrustee(e, t)) {
      entry = e;
      break;
    }
  if (!entry) {
    if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, t.tag) != 0 ||
        acl_set_qualifier(entry, &t.id) != 0)
      return false;
    add = false;
  }
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return false;
  if (!add) acl_clear_perms(set);
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
    if (permissions & p) acl_add_perm(set, p);
  return acl_set_permset(entry, set) == 0;
}

constexpr acl_perm_t kAllPermissions = ACL_READ | ACL_WRITE | ACL_EXECUTE;

acl_perm_t permissionsOf(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return 0;
  acl_perm_t permissions = 0;
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
    if (acl_get_perm(set, p) == 1) permissions |= p;
  return permissions;
}

bool hasMask(acl_t acl) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY)
    if (tagOf(entry) == ACL_MASK) return true;
  return false;
}

// The permissions of the ACL's entry of the given tag (the owner's, the owning group's,
// the mask or others'); none when it has no such entry.
acl_perm_t permissionsOfTag(acl_t acl, acl_tag_t tag) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY)
    if (tagOf(entry) == tag) return permissionsOf(entry);
  return 0;
}

// The permissions of the ACL's mask entry; all of them when it has none (then nothing
// is bounded by a mask).
acl_perm_t maskOf(acl_t acl) { return hasMask(acl) ? permissionsOfTag(acl, ACL_MASK) : kAllPermissions; }

// Cuts every entry the mask bounds (the owning group's and the named ones) down to what
// the mask let through, so that the mask can change without changing their access.
bool foldMask(acl_t acl, acl_perm_t mask) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    const acl_tag_t tag = tagOf(entry);
    if (tag != ACL_GROUP_OBJ && tag != ACL_USER && tag != ACL_GROUP) continue;
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0) return false;
    for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
      if (!(mask & p)) acl_delete_perm(set, p);
    if (acl_set_permset(entry, set) != 0) return false;
  }
  return true;
}

// Sets the permissions of the ACL's mask entry (it has one).
bool setMask(acl_t acl, acl_perm_t permissions) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    if (tagOf(entry) != ACL_MASK) continue;
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0) return false;
    acl_clear_perms(set);
    for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
      if (permissions & p) acl_add_perm(set, p);
    return acl_set_permset(entry, set) == 0;
  }
  return false;
}

// The kernel does not read the entries of an ACL whose mask is empty (the group bits of
// the file's mode are then 0): everyone but the owner gets what "other" gives. A named
// entry without rights, a denial, would then let its account in wherever others may
// go. So when a denial is written, an empty mask over named entries, where others have
// rights, becomes the others' rights, after the entries it bounded are cut to what it
// let through (nothing): no entry gives more than before, and the kernel reads the
// denial. The named entries' accounts then get what the ACL says they get (getfacl's
// "effective" rights, nothing), no longer others' rights by the kernel's short cut.
bool keepDenialsReadable(acl_t acl) {
  if (!hasNamedEntries(acl) || !hasMask(acl) || maskOf(acl) != 0) return true;
  const acl_perm_t others = permissionsOfTag(acl, ACL_OTHER);
  if (others == 0) return true;
  return foldMask(acl, 0) && setMask(acl, others);
}

// Applies the call's entry, with `permissions` as the account's rights on this item, to
// one ACL (an access ACL or a folder's default ACL).
//
// The mask bounds the owning group's and every named entry, so changing it changes
// their access. A change for one account leaves everyone else's effective access as it
// was: the mask stays as it is while the account's new rights lie within it; only a
// grant beyond it raises it, and then first the old mask is folded into the entries it
// bounded (an entry that had rwx under mask r-- is left with r--). Keeping the mask
// always would clip such a grant, and the callers ask for rights they need (the service
// account's full access to its archive).
LONG applyEntry(acl_t& acl, const Call& call, acl_perm_t permissions) {
  auto isIt = [&call](acl_entry_t e) { return isTrustee(e, call.trustee); };
  const bool hadMask = hasMask(acl);
  const acl_perm_t oldMask = maskOf(acl);
  const bool grants =
      call.mode == kAceModeSet || call.mode == kAceModeMerge || (call.mode == kAceModeRevoke && call.replace);
  const bool raise = grants && (permissions & ~oldMask) != 0;
  if (raise && !foldMask(acl, oldMask)) return ERROR_NOT_ENOUGH_MEMORY;
  if (call.replace) removeEntries(acl, [](acl_entry_t e) { return tagOf(e) == ACL_USER || tagOf(e) == ACL_GROUP; });
  bool ok = true;
  switch (call.mode) {
    case kAceModeSet:
      removeEntries(acl, isIt);
      ok = setTrustee(acl, call.trustee, permissions, false);
      break;
    case kAceModeRevoke:
      // With the other entries dropped there is nothing to take away: the account's
      // entry is made as for a grant.
      if (call.replace)
        ok = setTrustee(acl, call.trustee, permissions, false);
      else
        removeEntries(acl, isIt);
      break;
    case kAceModeDeny:
      removeEntries(acl, isIt);
      ok = setTrustee(acl, call.trustee, 0, false);
      break;
    case kAceModeMerge:
      ok = setTrustee(acl, call.trustee, permissions, true);
      break;
  }
  if (!ok) return ERROR_NOT_ENOUGH_MEMORY;
  if (hasNamedEntries(acl)) {
    // A new mask covers the named entries (all of them within the old mask now).
    if ((raise || !hadMask) && acl_calc_mask(&acl) != 0) return ERROR_INVALID_DATA;
  } else if (hadMask) {
    // Without named entries the mask goes, and the ACL is the plain mode bits again,
    // the owning group's cut to what the mask let through.
    if (!foldMask(acl, oldMask)) return ERROR_NOT_ENOUGH_MEMORY;
    removeEntries(acl, [](acl_entry_t e) { return tagOf(e) == ACL_MASK; });
  }
  if ((call.mode == kAceModeDeny || (call.mode == kAceModeSet && permissions == 0)) && !keepDenialsReadable(acl))
    return ERROR_NOT_ENOUGH_MEMORY;
  return acl_valid(acl) == 0 ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// A default ACL for a folder that has none: the owner's, owning group's and others'
// entries of its access ACL, as setfacl makes one; the owning group's cut to what the
// mask lets through, so that it gets no more in new files than it has on the folder.
acl_t seedDefault(acl_t access) {
  acl_t seed = acl_init(4);
  if (!seed) return nullptr;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(access, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    const acl_tag_t tag = tagOf(entry);
    if (tag != ACL_USER_OBJ && tag != ACL_GROUP_OBJ && tag != ACL_OTHER) continue;
    acl_entry_t copy;
    if (acl_create_entry(&seed, &copy) != 0 || acl_copy_entry(copy, entry) != 0) {
      acl_free(seed);
      return nullptr;
    }
  }
  if (!foldMask(seed, maskOf(access))) {
    acl_free(seed);
    return nullptr;
  }
  return seed;
}

LONG writeIfChanged(const std::string& procPath, acl_type_t type, acl_t old, acl_t changed) {
  if (old && acl_cmp(old, changed) == 0) return ERROR_SUCCESS;
  if (acl_set_file(procPath.c_str(), type, changed) != 0) return errorOf(errno);
  return ERROR_SUCCESS;
}

// Changes the ACLs of one item, open as an O_PATH descriptor.
LONG changeItem(int fd, bool folder, const Call& call) {
  // The descriptor's own name in /proc reaches the very file that was opened without
  // following a link, whatever happens to its path meanwhile.
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  Acl access(acl_get_file(procPath.c_str(), ACL_TYPE_ACCESS));
  if (!access) return errorOf(errno);
  Acl newAccess(acl_dup(access.get()));
  if (!newAccess) return ERROR_NOT_ENOUGH_MEMORY;
  const acl_perm_t permissions = folder ? permissionsOnFolder(call.permissions) : call.permissions;
  LONG rc = applyEntry(newAccess.get(), call, permissions);
  if (rc != ERROR_SUCCESS) return rc;
  if (folder) {
    Acl def(acl_get_file(procPath.c_str(), ACL_TYPE_DEFAULT));
    if (!def) return errorOf(errno);
    const bool hadDefault = entryCount(def.get()) > 0;
    // Taking an account away from a folder without a default ACL leaves it without one.
    if (hadDefault || !(call.mode == kAceModeRevoke && !call.replace)) {
      Acl newDefault(hadDefault ? acl_dup(def.get()) : seedDefault(newAccess.get()));
      if (!newDefault) return ERROR_NOT_ENOUGH_MEMORY;
      rc = applyEntry(newDefault.get(), call, permissions);
      if (rc != ERROR_SUCCESS) return rc;
      rc = writeIfChanged(procPath, ACL_TYPE_DEFAULT, hadDefault ? def.get() : nullptr, newDefault.get());
      if (rc != ERROR_SUCCESS) return rc;
    }
  }
  return writeIfChanged(procPath, ACL_TYPE_ACCESS, access.get(), newAccess.get());
}

// "*" any run of characters, "?" any one character; everything else stands for itself.
bool wildcardMatch(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '?' || (*pattern && *pattern != '*' && *pattern == *name)) {
      ++pattern;
      ++name;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

bool hasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

class Walk {
 public:
  explicit Walk(Call& call) : call_(call) {}

  // One item below `dirFd`: changed unless it is a link or on another file system.
  // `isFolder` tells the caller whether it was a folder it changed.
  LONG item(int dirFd, const char* name, const std::string& fullPath, bool& isFolder) {
    isFolder = false;
    if (fullPath.size() >= PATH_MAX) return ERROR_INVALID_NAME;
    Fd fd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return errorOf(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errorOf(errno);
    if (S_ISLNK(st.st_mode) || st.st_dev != call_.device) return ERROR_SUCCESS;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return ERROR_SUCCESS;
    isFolder = S_ISDIR(st.st_mode);
    return outcome(changeItem(fd.get(), isFolder, call_));
  }

  // The entries of an open folder that match the pattern, then, when recursing, the
  // same below each subfolder in turn. `found` counts the matches.
  LONG folder(int dirFd, const std::string& path, const std::string& pattern, size_t& found) {
    std::vector<std::string> names;
    LONG rc = list(dirFd, names);
    if (rc != ERROR_SUCCESS) return outcome(rc);
    const std::string prefix = path == "/" ? path : path + "/";
    for (const std::string& name : names) {
      if (!wildcardMatch(pattern.c_str(), name.c_str())) continue;
      bool isFolder = false;
      rc = item(dirFd, name.c_str(), prefix + name, isFolder);
      if (rc != ERROR_SUCCESS) return rc;
      ++found;
    }
    if (!(call_.flags & kAceFlagRecurse)) return ERROR_SUCCESS;
    for (const std::string& name : names) {
      const std::string sub = prefix + name;
      if (sub.size() >= PATH_MAX) return ERROR_INVALID_NAME;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (!S_ISDIR(st.st_mode) || st.st_dev != call_.device) continue;
      Fd subFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (subFd.get() < 0) {
        rc = outcome(errorOf(errno));
        if (rc != ERROR_SUCCESS) return rc;
        continue;
      }
      rc = folder(subFd.get(), sub, pattern, found);
      if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
  }

 private:
  // With the skip flag, a refusal skips the item.
  LONG outcome(LONG rc) const {
    if ((call_.flags & kAceFlagSkipDenied) && (rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION))
      return ERROR_SUCCESS;
    return rc;
  }

  static LONG list(int dirFd, std::vector<std::string>& names) {
    const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return errorOf(errno);
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
      const int err = errno;
      ::close(dup);
      return errorOf(err);
    }
    ::rewinddir(dir);
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    return err ? errorOf(err) : ERROR_SUCCESS;
  }

  Call& call_;
};

LONG lookUp(const std::string& name, Trustee& t) {
  uid_t uid;
  if (plat::userIdOf(name, uid)) {
    t = {ACL_USER, static_cast<id_t>(uid)};
    return ERROR_SUCCESS;
  }
  gid_t gid;
  if (plat::groupIdOf(name, gid)) {
    t = {ACL_GROUP, static_cast<id_t>(gid)};
    return ERROR_SUCCESS;
  }
  return ERROR_NONE_MAPPED;
}

LONG modifyAces(const char* pathArg, int keepOrReplace, uint32_t flags, const char* trusteeArg, uint32_t mask) {
  if (!trusteeArg) return ERROR_INVALID_PARAMETER;
  Call call{};
  call.mode = flags & 0x0F;
  if (call.mode == kAceModeSet && mask == 0) call.mode = kAceModeDeny;
  if (call.mode != kAceModeSet && call.mode != kAceModeRevoke && call.mode != kAceModeDeny &&
      call.mode != kAceModeMerge)
    return ERROR_INVALID_PARAMETER;
  call.permissions = permissionsOfMask(mask == 0 ? GENERIC_ALL : mask);
  call.replace = keepOrReplace == 1;
  call.flags = flags;
  LONG rc = lookUp(trusteeArg, call.trustee);
  if (rc != ERROR_SUCCESS) return rc;
  // A group entry without rights does not keep the group's members out when another of
  // their groups lets them in, so it cannot stand for a denial.
  if (call.mode == kAceModeDeny && call.trustee.tag == ACL_GROUP) return ERROR_NOT_SUPPORTED;

  if (!pathArg || !*pathArg) return ERROR_INVALID_NAME;
  std::string path = pathArg;
  if (path.size() >= PATH_MAX || path.find('\0') != std::string::npos) return ERROR_INVALID_NAME;
  if (path[0] != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return ERROR_INVALID_NAME;
    path = (cwd / path).string();
  }
  path = std::filesystem::path(path).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() >= PATH_MAX) return ERROR_INVALID_NAME;

  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string last = path.substr(slash + 1);
  Walk walk(call);

  if (last.empty() || hasWildcards(last)) {
    // The root folder itself, or the matches of a pattern in a folder.
    const bool root = last.empty();
    Fd dir(::open(root ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : errorOf(errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return errorOf(errno);
    call.device = st.st_dev;
    size_t found = 0;
    if (root) {
      bool isFolder = false;
      rc = walk.item(dir.get(), ".", "/", isFolder);
      if (rc != ERROR_SUCCESS || !(flags & kAceFlagRecurse)) return rc;
      return walk.folder(dir.get(), "/", "*", found);
    }
    // Any name matches "*.*", as it always has, dots or none.
    rc = walk.folder(dir.get(), parent, last == "*.*" ? "*" : last, found);
    if (rc != ERROR_SUCCESS) return rc;
    return found == 0 && !(flags & kAceFlagRecurse) ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : ERROR_SUCCESS;
  }

  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : errorOf(errno);
  struct stat st {};
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errorOf(errno);
  if (S_ISLNK(st.st_mode)) return errorOf(ELOOP);
  call.device = st.st_dev;
  bool isFolder = false;
  rc = walk.item(dir.get(), last.c_str(), path, isFolder);
  if (rc != ERROR_SUCCESS || !isFolder || !(flags & kAceFlagRecurse)) return rc;
  Fd sub(::openat(dir.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.get() < 0) return errorOf(errno);
  size_t found = 0;
  return walk.folder(sub.get(), path, "*", found);
}

}  // namespace

acl_perm_t permissionsOnFolder(acl_perm_t permissions) {
  return permissions & (ACL_READ | ACL_WRITE) ? permissions | ACL_EXECUTE : permissions;
}

acl_perm_t permissionsOfMask(uint32_t mask) {
  acl_perm_t permissions = 0;
  for (const MaskRight& r : kMaskRights)
    if (mask & r.bits) permissions |= r.permissions;
  return permissions;
}

}  // namespace folgard

extern "C" DWORD ModifyAces(const char* path, int keepOrReplace, uint32_t flags, const char* trustee, uint32_t mask) {
  try {
    return static_cast<DWORD>(folgard::modifyAces(path, keepOrReplace, flags, trustee, mask));
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}
