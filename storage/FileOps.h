// Small file-system steps of the archive storage, on POSIX paths. Functions that
// return int give 0 or the errno of the failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Files.h"

namespace StorageFileOps {

// Moves a file; fails with EEXIST when the target exists (renameat2 RENAME_NOREPLACE;
// where the file system cannot do that, a hard link plus unlink that cannot replace
// either).
int RenameNoReplace(const std::string& from, const std::string& to);
// Moves a file, replacing a file that is at the target.
int RenameReplace(const std::string& from, const std::string& to);
// Moves the file to the first free name made with "%s.%d.%s" from the path, 0, 1, 2, ...
// and the suffix, never replacing a file. With keepOriginal a hard link is made
// instead, so the file stays under its own name too (when the file system has no hard
// links the file is moved and keptOriginal says false). The name taken goes to aside.
int MoveAsideNumbered(const std::string& path, const std::string& suffix, std::string& aside, bool keepOriginal = false,
                      bool* keptOriginal = nullptr);
// Keeps a copy of the file under the first free name made with "%s.%d.%s" as
// MoveAsideNumbered does: the copy is written and flushed under a temporary name
// "<path>.tmp.XXXXXX" and appears under the numbered name only complete (the folder is
// synced), so the numbered name is never a second link of the file itself. The name
// taken goes to aside.
int CopyAsideNumbered(const std::string& path, const std::string& suffix, std::string& aside);
// Gives the file a second name, the first free one made with "%s.%d.%s" as
// MoveAsideNumbered does: a hard link, so no byte is written and no file flushed (the
// caller syncs the folder). It keeps the bytes from before only while the file is
// replaced (renamed over) and never written in place. 0, or the errno; where the file
// system has no hard link for it (EPERM, ENOTSUP, EOPNOTSUPP, EXDEV, EMLINK) the caller
// copies instead. The name taken goes to aside.
int LinkAsideNumbered(const std::string& path, const std::string& suffix, std::string& aside);
// Puts a file moved (or linked) aside back under its name, replacing what is there.
// When both names are links of one file (rename(2) would do nothing) the aside name is
// removed instead. 0 when the aside name is gone afterwards.
int RestoreAside(const std::string& aside, const std::string& path);
// Both names are links of one file.
bool SameFile(const std::string& a, const std::string& b);
// "%s.%d.%s".
std::string NumberedName(const std::string& path, int number, const std::string& suffix);

bool Exists(const std::string& path);  // anything at the path (not following a last link)
bool IsDirectory(const std::string& path);
bool IsReadOnly(const std::string& path);  // no write permission bit for the owner
// Clears the read-only attribute (adds the owner's write permission).
int ClearAttributes(const std::string& path);
// Sets the read-only attribute (removes every write permission bit).
int SetReadOnly(const std::string& path);
// Removes a file (after clearing its attributes).
int DeleteFile(const std::string& path);
// The permission bits, for saving and restoring attributes; false when missing.
bool GetMode(const std::string& path, mode_t& mode);
int SetMode(const std::string& path, mode_t mode);

// Makes a unique temporary file "ver......" in the folder (0666 less the umask: 0640
// in the server), open for
// writing; returns the descriptor and its path, or -1 with errno.
int MakeTempFile(const std::string& folder, std::string& path);

// The folder part of a path ("." when it has none).
inline std::string ParentDir(const std::string& path) { return plat::parentDirectory(path); }
// The file-name part of a path.
inline std::string BaseName(const std::string& path) { return plat::baseName(path); }
// Makes the folder's entries durable (fsync of the folder).
inline int SyncDir(const std::string& dir) { return plat::syncDirectory(dir); }
// Makes the entry of the path durable (fsync of its folder).
inline int SyncParent(const std::string& path) { return SyncDir(ParentDir(path)); }

// An advisory lock (flock) on a document folder, held by an operation from its first
// step until it has committed or rolled back, and taken exclusively by the recovery, so
// that the recovery never undoes an operation that a live process (or another store of
// this process) is running. Released by the destructor or Release.
//
// The open folder a shared lock was taken on is kept after the release, unlocked, in a
// small process-wide set of open folders (bounded; a forked child never uses its
// parent's), and the next shared lock of the same folder takes it again instead of
// opening the folder: it is used only while the folder's path still names it (same
// device and inode, which an open folder keeps from being reused), checked under the
// lock by one stat of the path, which the caller takes as the folder's stamp (Seen).
//
// Concurrent readers share one open folder: while lock objects of this process hold a
// folder shared, a further shared lock of the same path joins the open folder one of them
// holds (counted; checked by the same stat of the path) instead of opening the folder, and
// the last of them to let go unlocks it and keeps it as above. The lock belongs to the
// open folder, so joining needs no lock call of its own. An exclusive lock is always
// taken on an open folder of the lock object's own: a lock object that holds a joined
// folder and asks for the exclusive lock leaves it (and opens the folder) unless it is the
// only holder, so two lock objects of this process still exclude each other as two
// processes do, and a recovery never runs beside a reader of this process. A folder tree
// removed through the platform (ForgetKeptUnder) is no longer joined, and its held open
// folders are closed, not kept, when their last holder lets go.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { Release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // Takes the lock exclusively without waiting; false when someone holds it (or the
  // folder cannot be opened).
  bool TryExclusive(const std::string& folder);
  // Takes the lock shared, waiting for an exclusive holder (a recovery) to finish; an
  // exclusive lock held by this object is converted. False when the folder cannot be
  // opened or locked.
  bool Shared(const std::string& folder);
  // The folder's stat taken under the lock by the Shared call that opened (or took
  // again) the folder, given once; false when there is none (the lock was held already,
  // or it was given).
  bool TakeSeen(struct stat& seen);
  // Test hook: how many times this process opened a folder for a lock, how many shared
  // locks took a kept open folder instead, and how many joined the open folder that
  // another lock object of this process held shared.
  static uint64_t mullFolderOpens();
  static uint64_t mullFoldersTakenAgain();
  static uint64_t mullFoldersJoined();
  // Takes the lock exclusively, waiting up to `timeoutMs` for the operations that hold
  // it to end (a bounded wait: flock has none of its own, so it looks again every few
  // milliseconds); false when they did not end in time or the folder cannot be opened.
  // Maintenance that rewrites a folder outside the archive classes (upgrade steps,
  // repairs) holds it, so that no archive operation of any process runs beside it.
  bool ExclusiveWithin(const std::string& folder, int timeoutMs);
  bool Held() const { return fd_ >= 0; }
  // The open folder while the lock is held (-1 otherwise): names in the folder are
  // looked up relative to it, without walking the whole path again.
  int Fd() const { return fd_; }
  void Release();

  // An open folder that lock objects of this process hold shared (defined in FileOps.cpp).
  struct HeldOpen;

 private:
  bool open(const std::string& folder);
  // Offers the open folder this object holds shared (its own, just locked) for others to join.
  void offer();
  // Leaves the joined open folder: true when this object was its only holder and owns it
  // now (unlisted; locked as before), false when it let go of it (fd_ is then -1).
  bool leaveHeld(bool keepSole);
  int fd_ = -1;
  std::shared_ptr<HeldOpen> held_;  // the joined (or offered) open folder; fd_ is its descriptor
  // What the open folder is, for keeping it after the release (keep_: it may be kept).
  std::string folder_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uint64_t forks_ = 0;  // the process's fork count when the folder was opened
  bool keep_ = false;
  bool seenValid_ = false;
  struct stat seen_ {};
};

// A version file open for reading, kept open between reads in a small process-wide set
// (by path, at most kMaxKeptFiles, each closed once unused for kKeptFileIdleMs), so that
// reading the same version again costs one stat of its path and no open or close. A
// stored version never changes in place, but it may be removed or replaced (compressed,
// moved to cold storage, deleted, a replacement renamed over it, by this process or
// another): a kept descriptor is used only while the path still names the same file,
// checked by that stat (device, inode, size, modification and change times), so a
// removed or replaced version is never read through it. Only files up to
// kMaxKeptFileBytes are kept, so versions removed while kept hold at most
// kMaxKeptFiles x kMaxKeptFileBytes (16 MiB) of the disk: this process forgets the kept
// files of a folder when it removes or renames a file there (DeleteFile, the renames
// below) or takes the folder's lock exclusively; another process's removal is let go at
// this process's next open of the same path, when the descriptor is evicted, or once it
// has been unused for kKeptFileIdleMs (at the next open or return of any kept file; no
// thread wakes for it, so a process that reads no version at all keeps them until it
// does, or exits). A kept descriptor also keeps its file system busy for umount, as an
// open folder of FolderLock's set does. Reads use pread at the
// reader's own offset, so a kept descriptor's offset stays 0, and readers of the same
// version at once share its kept descriptor (32 clients reading one small document: no
// open, fstat and close for any of them); one handed to a caller (HandOut) is a
// descriptor of the caller's own, opened again, closed instead of kept. A forked child
// never uses its parent's kept files. Opened with O_CLOEXEC.
inline constexpr size_t kMaxKeptFiles = 64;
inline constexpr int kKeptFileIdleMs = 10000;
inline constexpr off_t kMaxKeptFileBytes = off_t{256} << 10;

class KeptFile {
 public:
  KeptFile() = default;
  ~KeptFile() { Close(); }
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  // Opens the file for reading, or takes the kept descriptor of it when the path still
  // names the same file; 0 or the errno of the failure (a missing file: ENOENT). Readers
  // of the same file at once share its kept descriptor: read it with pread only.
  // folderFd: the open folder that holds the file (a caller that holds the folder's lock
  // and has checked that the folder's path still names it), or -1. With it the file's
  // last name is looked up in that folder (a one-name lookup, fstatat/openat) instead of
  // walking the whole path again: the look at whether the kept descriptor is still the
  // file's is one a read of every request makes.
  int Open(const std::string& path, int folderFd = -1);
  int Fd() const { return fd_; }
  // The file's size when it was opened (or taken again).
  off_t Size() const { return size_; }
  // The descriptor goes to a caller that may move its offset: Fd() is then one of this
  // object's own on the same file (a shared one is opened again through /proc/self/fd),
  // closed at the end and never kept. 0 or the errno of the failure.
  int HandOut();
  // Gives the kept descriptor back to the set (a small file opened by this process and
  // never handed out) or closes this object's own.
  void Close();
  // Test hooks: how many version files this process opened, how many opens took a kept
  // descriptor instead, and how many are kept now.
  static uint64_t mullOpens();
  static uint64_t mullTakenAgain();
  static size_t muKept();
  // Test hook: how many of the opens and looks made by Open walked the whole path (no
  // folder given).
  static uint64_t mullPathWalks();
  // Test hook: how long a kept file may stay unused (kKeptFileIdleMs unless set).
  static void mvSetIdleLimitMs(int ms);

  // A kept descriptor shared by readers (defined in FileOps.cpp).
  struct Shared;

 private:
  std::string path_;
  int fd_ = -1;
  off_t size_ = 0;
  std::shared_ptr<const Shared> shared_;  // the kept descriptor in use (fd_ is its fd), or null
  int own_ = -1;                          // a descriptor of this object's own (fd_), or -1
};
// Closes the kept version files of the folder (a folder path, with or without the
// trailing slash): called before anything in it is removed or replaced.
void ForgetKeptFilesIn(const std::string& folder);
// Closes every open folder and version file kept at the folder or below it. A tree
// removal of the platform (plat::removeTreeBelow) calls it through
// platform/FolderRemoval.h before it removes anything.
void ForgetKeptUnder(const std::string& folder);
// Removes an empty folder (a document folder that an add made and takes away again, or a
// deleted document's), first letting every kept descriptor at it or below it go, the
// parsed indexes' included (plat::announceFolderRemoval): a descriptor kept on a folder
// that is gone would keep its file system busy for umount and a remount read-only.
// 0 or the errno of rmdir.
int RemoveFolder(const std::string& folder);

// read() that retries on EINTR: bytes read, 0 at the end, -1 with errno on failure.
inline ssize_t ReadSome(int fd, void* buffer, size_t length) { return plat::readSome(fd, buffer, length); }
// Writes every byte; a short write that makes no progress fails with ENOSPC.
inline int WriteAll(int fd, const void* buffer, size_t length) { return plat::writeAll(fd, buffer, length); }
// Closes a descriptor (when >= 0) and sets it to -1; returns 0 or errno.
int CloseFd(int& fd);

}  // namespace StorageFileOps
