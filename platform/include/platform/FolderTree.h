// Whole folder trees: removal that never follows a symbolic link, a copy that is durable
// before it reports success, and a check that a copy holds everything of its source.
//
// These serve the operations that delete or move folders named by administrators and
// registry entries (vault folders, archive folders). Deleting through a symbolic link
// would reach outside the folder meant, so every walk here opens each entry relative to
// its parent's open descriptor with O_NOFOLLOW: a link is removed or refused as a link,
// never entered. Functions that return int give 0 or the errno of the failure.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Removes the entry `relative` of the folder `base` with everything below it. `relative`
// may have several components separated by "/"; each is walked from `base` without
// following symbolic links (a link on the way fails the removal, a link as the last
// component is removed as a link). `base` itself is trusted and opened normally; it is
// never removed. An entry that is not there counts as removed. A folder without owner
// permissions gets them before its entries are removed (Windows' "clear the read-only
// attribute"). True when nothing of the entry is left; on false as much as could go is
// gone.
bool removeTreeBelow(const std::string& base, const std::string& relative);
// removeTreeBelow(parentDirectory(path), baseName(path)) for an absolute path other than "/".
bool removeTree(const std::string& path);

struct TreeTotals {
  uint64_t directories = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Copies the contents of the folder `source` into the folder `target` (made with its
// parents when missing). Sub-folders are copied recursively; a regular file replaces a
// file of the same name in the target and keeps its mode bits and modification time;
// each copied file and each target folder is flushed to disk. Entries below `source`
// are walked without following symbolic links, and an entry that is neither a folder
// nor a regular file (a link, a device, a pipe) fails the copy with ENOTSUP, because
// what it stands for could not be carried along. A target inside the source (or equal
// to it) fails with EINVAL before anything is written. The first failure ends the copy;
// what was copied so far stays. `totals`, when given, counts what was copied.
int copyTree(const std::string& source, const std::string& target, TreeTotals* totals = nullptr);
// Fault hook of tests: while set, copyTree asks it before each regular file (by its
// name) and fails with the errno it returns when that is not 0, as a full disk or a read
// error would. Null switches it off.
using CopyFaultHook = int (*)(const char* name);
void setCopyFaultForTests(CopyFaultHook hook);

// 0 when every folder below `source` has a folder of the same name below `target` and
// every regular file a regular file of the same name and size; EIO on the first
// difference, ENOTSUP for an entry that is neither, another errno when a folder cannot
// be read. `totals`, when given, counts what was compared (the source side).
int compareTreeSizes(const std::string& source, const std::string& target, TreeTotals* totals = nullptr);

// The path with its symbolic links resolved as far as the path exists, the rest
// appended as given (std::filesystem::weakly_canonical); the path itself on failure.
std::string resolvedPath(const std::string& path);
// True when `inner` is `outer` or lies below it, both resolved first. "/" holds every
// absolute path.
bool pathIsWithin(const std::string& inner, const std::string& outer);
// True when `inner` is the existing folder `outer` or lies below it by identity (device
// and inode), however either is spelled: the folder itself and each of its existing
// ancestors (those of the path as given and of its resolved form) are compared with
// `outer`, so another spelling, a symbolic link or a bind mount of the same folder is
// seen where a comparison of texts sees two folders. False when `outer` does not exist.
bool pathIsWithinByIdentity(const std::string& inner, const std::string& outer);

// Opens `relative` below the open folder `dirFd` without leaving it and without
// following a symbolic link in any component, so that a link planted in a folder that
// others may write (removable media, a share) never makes the caller open the file it
// names. `relative` is a "/"-separated path of plain names: an empty component, "." or
// ".." is refused with EINVAL; a link among the components fails with ELOOP (the last
// one) or ENOTDIR (a folder on the way). Each component is opened with openat and
// O_NOFOLLOW from its folder's descriptor. `flags` are open(2)'s for the last
// component (O_NOFOLLOW and O_CLOEXEC are added). The descriptor, or -1 with errno. When
// `folderFd` is not null it receives an open descriptor of the last component's folder
// (the caller closes it), for an unlinkat of the same entry later.
int openBeneath(int dirFd, const std::string& relative, int flags, int* folderFd = nullptr);

}  // namespace plat
