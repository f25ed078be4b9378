/*
 * Removes, copies and compares folder trees, and tests whether one path lies within another. The
 * tree walks hold an open descriptor for each folder and name entries relative to it, without
 * following links below the starting folder, so a path renamed or swapped midway does not lead
 * them elsewhere. Removal carries on past a failed entry and reports a bool; copy and compare stop
 * at the first error and return an errno value. Totals are added to what the caller passes in, not
 * reset.
 */
#include "platform/FolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/FolderRemoval.h"

namespace plat {

namespace {

// Deeper trees are refused rather than walked: no folder this system makes is nearly
// that deep, and the bound keeps the recursion's stack small.
constexpr int kMaxDepth = 256;

// Closes a descriptor at the end of a scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice; a move leaves -1 behind instead.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
};

// The names of a folder's entries other than "." and "..". The descriptor is left open.
int listEntries(int dirFd, std::vector<std::string>& names) {
  names.clear();
  // closedir() closes the descriptor it was given, so it gets a duplicate. The duplicate shares
  // its read position with dirFd, hence the rewind below.
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    int e = errno;
    ::close(dup);
    return e;
  }
  ::rewinddir(dir);
  // readdir() returns null both at the end and on an error; only errno tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(dir);
  return e;
}

int openDirAt(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes one entry, a folder with all its content first. An entry that is already missing counts
// as removed, so a removal running at the same time does no harm. A link is unlinked itself and
// its target left alone.
bool removeEntryAt(int parent, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
  if (depth > kMaxDepth) return false;
  // Without full owner rights a folder cannot be listed and emptied; 0555 becomes 0755.
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmodat(parent, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
    // A folder whose modes cannot be opened is found out by the open below.
  }
  Fd dir(openDirAt(parent, name));
  if (dir.fd < 0) return false;
  // fchmodat follows links: make sure what was opened is still the folder seen above.
  struct stat opened {};
  if (::fstat(dir.fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return false;
  std::vector<std::string> names;
  bool complete = listEntries(dir.fd, names) == 0;
  // The recursive call stands before the && so that it runs even after a failure: the remaining
  // entries are still removed, though the folder itself then stays.
  for (const std::string& n : names) complete = removeEntryAt(dir.fd, n, depth + 1) && complete;
  if (!complete) return false;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Empty parts vanish, so "a//b/" gives "a" and "b", and a leading slash has no effect.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > start) parts.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::atomic<CopyFaultHook> copyFault{nullptr};

int copyFileAt(int srcDir, int dstDir, const std::string& name, const struct stat& st, TreeTotals& totals) {
  if (CopyFaultHook hook = copyFault.load())
    if (int e = hook(name.c_str()); e != 0) return e;
  Fd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return errno;
  struct stat existing {};
  if (::fstatat(dstDir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) return EISDIR;
    // A read-only file is replaced as a whole, as Windows does after clearing the attribute.
    if (::unlinkat(dstDir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  } else if (errno != ENOENT) {
    return errno;
  }
  // The old entry is gone by now, so O_EXCL fails with EEXIST if something takes the name in
  // between. The file stays 0600 until its content is complete.
  Fd out(::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return errno;
  uint64_t copied = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = readSome(in.fd, buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) break;
    if (int e = writeAll(out.fd, buffer.data(), static_cast<size_t>(n)); e != 0) return e;
    copied += static_cast<uint64_t>(n);
  }
  if (copied != static_cast<uint64_t>(st.st_size)) return EIO;  // the source changed under the copy
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return errno;
  // Set after the last write, which would otherwise change the modification time again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.fd, times);
  if (::fsync(out.fd) != 0) return errno;
  totals.files += 1;
  totals.bytes += copied;
  return 0;
}

// Copies into a folder that may already hold entries: files of the same name are replaced and
// others stay. After an error, what was copied so far is left in place.
int copyDirAt(int srcDir, int dstDir, int depth, TreeTotals& totals) {
  if (depth > kMaxDepth) return ELOOP;
  std::vector<std::string> names;
  if (int e = listEntries(srcDir, names); e != 0) return e;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISREG(st.st_mode)) {
      if (int e = copyFileAt(srcDir, dstDir, name, st, totals); e != 0) return e;
    } else if (S_ISDIR(st.st_mode)) {
      // Owner rights are added so that entries can be created inside; the source's own mode,
      // perhaps 0555, is set once they are in.
      if (::mkdirat(dstDir, name.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0 && errno != EEXIST) return errno;
      Fd from(openDirAt(srcDir, name));
      if (from.fd < 0) return errno;
      Fd to(openDirAt(dstDir, name));
      if (to.fd < 0) return errno;  // ENOTDIR or ELOOP when the target holds something else there
      totals.directories += 1;
      if (int e = copyDirAt(from.fd, to.fd, depth + 1, totals); e != 0) return e;
      if (::fchmod(to.fd, st.st_mode & 07777) != 0) return errno;  // after its entries went in
    } else {
      return ENOTSUP;
    }
  }
  if (::fsync(dstDir) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

// Checks one way only: each source entry must exist in the target with the same kind, and files
// with the same size. Extra target entries go unnoticed and contents are not read. A missing or
// differing entry gives EIO.
int compareDirAt(int srcDir, int dstDir, int depth, TreeTotals& totals) {
  if (depth > kMaxDepth) return ELOOP;
  std::vector<std::string> names;
  if (int e = listEntries(srcDir, names); e != 0) return e;
  for (const std::string& name : names) {
    struct stat a {
    }, b{};
    if (::fstatat(srcDir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (::fstatat(dstDir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? EIO : errno;
    if (S_ISREG(a.st_mode)) {
      if (!S_ISREG(b.st_mode) || a.st_size != b.st_size) return EIO;
      totals.files += 1;
      totals.bytes += static_cast<uint64_t>(a.st_size);
    } else if (S_ISDIR(a.st_mode)) {
      if (!S_ISDIR(b.st_mode)) return EIO;
      Fd from(openDirAt(srcDir, name));
      Fd to(openDirAt(dstDir, name));
      if (from.fd < 0 || to.fd < 0) return errno;
      totals.directories += 1;
      if (int e = compareDirAt(from.fd, to.fd, depth + 1, totals); e != 0) return e;
    } else {
      return ENOTSUP;
    }
  }
  return 0;
}

}  // namespace

bool removeTreeBelow(const std::string& base, const std::string& relative) {
  std::vector<std::string> parts = components(relative);
  if (parts.empty()) return false;  // the base itself is never removed
  for (const std::string& p : parts)
    if (p == "." || p == "..") return false;
  // What this process keeps open there is let go of first (platform/FolderRemoval.h).
  std::string folder = base.empty() || base == "/" ? std::string() : base;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  for (const std::string& p : parts) folder += "/" + p;
  announceFolderRemoval(folder);
  // The base itself may be reached through a link; only the parts below it are opened without
  // following links.
  Fd dir(::open(base.empty() ? "/" : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return errno == ENOENT;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(openDirAt(dir.fd, parts[i]));
    if (next.fd < 0) return errno == ENOENT;  // a link or a file on the way is not entered
    // After the swap, next holds the upper folder and closes it at the end of this round.
    std::swap(dir.fd, next.fd);
  }
  return removeEntryAt(dir.fd, parts.back(), 0);
}

// Takes absolute paths only. "/a/b//" is trimmed to "/a/b" and removed as "b" below "/a", while
// "/" and "//" are refused.
bool removeTree(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") return false;
  return removeTreeBelow(parentDirectory(trimmed), baseName(trimmed));
}

void setCopyFaultForTests(CopyFaultHook hook) { copyFault.store(hook); }

int copyTree(const std::string& source, const std::string& target, TreeTotals* totals) {
  TreeTotals local;
  TreeTotals& t = totals ? *totals : local;
  // A target inside the source would be met by the walk and copied into itself.
  if (pathIsWithin(target, source)) return EINVAL;
  Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.fd < 0) return errno;
  if (!makeDirs(target)) return errno != 0 ? errno : ENOTDIR;
  Fd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to.fd < 0) return errno;
  if (int e = copyDirAt(from.fd, to.fd, 0, t); e != 0) return e;
  return syncParent(target);
}

int compareTreeSizes(const std::string& source, const std::string& target, TreeTotals* totals) {
  TreeTotals local;
  TreeTotals& t = totals ? *totals : local;
  Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.fd < 0) return errno;
  Fd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to.fd < 0) return errno;
  return compareDirAt(from.fd, to.fd, 0, t);
}

// Links are resolved in the part that exists and the rest is only tidied as text, so a path yet to
// be created works too. On an error the path comes back as given.
std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return path;
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool pathIsWithin(const std::string& inner, const std::string& outer) {
  const std::string a = resolvedPath(inner);
  const std::string b = resolvedPath(outer);
  if (a.empty() || b.empty()) return false;
  if (b == "/") return a.front() == '/';
  // The character after the prefix must be a slash: "/data2/x" starts with "/data" but has a "2"
  // there, so it lies outside.
  return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

// Climbs from inner to the root and compares device and inode with outer, which also finds a
// folder reachable under two names, such as a bind mount. Both the given and the resolved spelling
// are climbed, since their parents differ where a link is involved. Missing parts fail the stat
// and are passed over.
bool pathIsWithinByIdentity(const std::string& inner, const std::string& outer) {
  struct stat want {};
  if (inner.empty() || ::stat(outer.c_str(), &want) != 0) return false;
  for (const std::string& start : {inner, resolvedPath(inner)}) {
    std::string p = start;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    for (int depth = 0; !p.empty() && depth < 4096; ++depth) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
      if (p == "/" || p.find('/') == std::string::npos) break;
      p = parentDirectory(p);
    }
  }
  return false;
}

int openBeneath(int dirFd, const std::string& relative, int flags, int* folderFd) {
  if (folderFd) *folderFd = -1;
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    names.push_back(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const std::string& name : names) {
    // Stricter than components(): "a//b", "/a" and "a/" yield an empty name and are refused. A
    // name with a null byte would be cut short by c_str().
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
      errno = EINVAL;
      return -1;
    }
  }
  // A duplicate lets the loop close each folder it leaves while the caller's dirFd stays open.
  int folder = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return -1;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(folder, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(folder);
    if (next < 0) {
      // A link in the middle of the path is reported like any other entry that is not a folder.
      errno = err == ELOOP ? ENOTDIR : err;
      return -1;
    }
    folder = next;
  }
  const int fd = ::openat(folder, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  const int err = errno;
  // On success the caller takes over the last folder's descriptor if it asked for it; on failure
  // *folderFd stays -1.
  if (fd < 0 || !folderFd) {
    ::close(folder);
  } else {
    *folderFd = folder;
  }
  errno = err;
  return fd;
}

}  // namespace plat
