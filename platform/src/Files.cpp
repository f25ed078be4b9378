/*
 * Wraps POSIX calls for finding, reading, writing and replacing files, with many results given as
 * an errno value and 0 for success. A replacement is written under a temporary name in the
 * target's folder, flushed and renamed over the target, so that a reader opens the old content or
 * the new. WriteBehind pushes a long write to disk in steps: it starts write-back, waits for what
 * lies behind a window, may drop those pages, and has a helper thread flush ahead. Counters and
 * injected faults are process-wide atomics; temporary names sit in a slot table that the signal
 * handler reads.
 */
#include "platform/Files.h"
#include "platform/FileFaults.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

namespace plat {

bool makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  // Parents get owner rights added, 0500 becoming 0700, since the next level cannot be created in
  // a folder closed to its owner. The result is unused: a missing parent makes the mkdir below
  // fail.
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash), mode | 0700);
  // EEXIST is not yet a failure: another process may have made the folder, or for "a/b/" the
  // recursion on "a/b" did. The stat below then tells a folder from a file.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {
// The path itself when it exists, else its nearest existing folder ("/" at the last).
std::string nearestExisting(const std::string& path) {
  std::string at = path.empty() ? std::string(".") : path;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0 && at != "/" && at != ".") at = parentDirectory(at);
  return at;
}
}  // namespace

// A forecast made without writing: EROFS or ENOSPC when the file system would refuse. A 0 also
// covers a failed statvfs, so it does not promise that a write succeeds.
int writeRefusalOf(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(nearestExisting(path).c_str(), &fs) != 0) return 0;
  if (fs.f_flag & ST_RDONLY) return EROFS;
  const bool privileged = ::geteuid() == 0;
  if ((privileged ? fs.f_bfree : fs.f_bavail) == 0) return ENOSPC;
  // A file system that reports no inode total (f_files 0) has no count to judge by, so its zero
  // free inodes must not read as full.
  if (fs.f_files > 0 && (privileged ? fs.f_ffree : fs.f_favail) == 0) return ENOSPC;
  return 0;
}

std::string mountPointOf(const std::string& path) {
  std::string at = nearestExisting(path);
  // Links are resolved first: cutting names off an unresolved path could climb to a folder that is
  // not the real parent, perhaps on another device.
  if (char* resolved = ::realpath(at.c_str(), nullptr)) {
    at = resolved;
    ::free(resolved);
  }
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return {};
  // Up the folders while the parent lies on the same device.
  while (at != "/") {
    const std::string parent = parentDirectory(at);
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    at = parent;
  }
  return at;
}

ssize_t readSome(int fd, void* buffer, size_t length) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A write may take fewer bytes than asked, so pointer and size move on by n until nothing is left.
// A return of 0 becomes ENOSPC, since repeating it could loop forever.
int writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int readAll(int fd, std::string& bytes, size_t maxBytes) {
  bytes.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) return errno;
    if (n == 0) return 0;
    // The size held never passes maxBytes, so the subtraction cannot wrap. With a limit of 10 and
    // 8 bytes held, a read of 3 appends 2 and returns EFBIG; a read of 2 fits, and success then
    // needs the next read to find the end.
    if (static_cast<size_t>(n) > maxBytes - bytes.size()) {
      bytes.append(buffer, maxBytes - bytes.size());
      return EFBIG;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

int readFile(const std::string& path, std::string& bytes, size_t maxBytes) {
  bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = readAll(fd, bytes, maxBytes);
  ::close(fd);
  return err;
}

namespace {
std::atomic<uint64_t> gFlushes{0};
std::atomic<int> gFolderSyncFault{0};
}  // namespace

void setFolderSyncFault(int err) { gFolderSyncFault.store(err, std::memory_order_relaxed); }

namespace {
std::atomic<AtomicWriteHook> gAtomicWriteHook{nullptr};
}  // namespace

void setAtomicWriteHookForTests(AtomicWriteHook hook) { gAtomicWriteHook.store(hook); }

int flushFile(int fd) {
  gFlushes.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd) == 0 ? 0 : errno;
}

int flushFileData(int fd) {
  gFlushes.fetch_add(1, std::memory_order_relaxed);
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

uint64_t flushCount() { return gFlushes.load(std::memory_order_relaxed); }

int syncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = flushFile(fd);
  ::close(fd);
  if (const int fault = gFolderSyncFault.load(std::memory_order_relaxed)) err = fault;
  // EINVAL and EROFS are taken as a file system that cannot flush folders, not as a failure. An
  // injected fault passes the same test, so setting either value yields 0.
  if (err == EINVAL || err == EROFS) err = 0;
  return err;
}

namespace {
std::atomic<uint64_t> gWriteBehindStarts{0};
std::atomic<uint64_t> gWriteBehindWaits{0};
std::atomic<uint64_t> gWriteBehindDropped{0};
std::atomic<int> gWriteBehindFault{0};
std::atomic<uint64_t> gWriteBehindFlushes{0};
std::atomic<int> gWriteBehindFlushFault{0};
std::atomic<uint64_t> gWriteBehindFlushThreads{0};
}  // namespace

uint64_t writeBehindStarts() { return gWriteBehindStarts.load(std::memory_order_relaxed); }
uint64_t writeBehindWaits() { return gWriteBehindWaits.load(std::memory_order_relaxed); }
uint64_t writeBehindDroppedBytes() { return gWriteBehindDropped.load(std::memory_order_relaxed); }
void setWriteBehindFault(int err) { gWriteBehindFault.store(err, std::memory_order_relaxed); }
uint64_t writeBehindFlushes() { return gWriteBehindFlushes.load(std::memory_order_relaxed); }
uint64_t writeBehindFlushThreads() { return gWriteBehindFlushThreads.load(std::memory_order_relaxed); }
void setWriteBehindFlushFault(int err) { gWriteBehindFlushFault.store(err, std::memory_order_relaxed); }

// Only a regular file with a known position is written behind; otherwise active_ is false and
// write() just writes. offset_ is the file position at construction, and the other positions count
// from it, dropped_ trailing waited_, which trails started_. The caller keeps ownership of fd:
// nothing here closes it.
WriteBehind::WriteBehind(int fd, Pages pages, ReadUpTo readUpTo)
    : fd_(fd), pages_(pages), readUpTo_(std::move(readUpTo)) {
  struct stat st {};
  active_ = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (active_) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    active_ = at >= 0;
    offset_ = at;
  }
}

WriteBehind::~WriteBehind() {
  endFlush(true);
  if (flushFd_ >= 0) ::close(flushFd_);
}

int WriteBehind::write(const void* data, size_t size) {
  if (const int err = writeAll(fd_, data, size)) return err;
  return noteWritten(written_ + static_cast<int64_t>(size));
}

int WriteBehind::noteWritten(int64_t total) {
  written_ = total;
  if (!active_ || written_ - started_ < kWriteBehindStep) return 0;
  if (::sync_file_range(fd_, offset_ + started_, written_ - started_, SYNC_FILE_RANGE_WRITE) != 0) {
    // A file system without the call (or a descriptor it refuses) is written without it.
    if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) {
      active_ = false;
      return 0;
    }
    return errno;
  }
  gWriteBehindStarts.fetch_add(1, std::memory_order_relaxed);
  started_ = written_;
  if (started_ - waited_ <= kWriteBehindWindow) return 0;
  // Keeps at most one window of started data not yet waited for. With a step of 8 and a window of
  // 16, say, the calls at 8 and 16 return early; at 24 this waits up to 8, and at 32 up to 16.
  if (const int err = waitUpTo(started_ - kWriteBehindWindow)) return err;
  // Not at finish(): the caller's final flush follows it at once.
  return waited_ - flushed_ >= kWriteBehindFlushStep ? startFlush() : 0;
}

// Waits for the write-back started so far and ends the thread. A tail shorter than one step was
// never started, so the caller's final flush must still write it.
int WriteBehind::finish() {
  if (!active_) return 0;
  int err = 0;
  if (started_ > waited_)
    err = waitUpTo(started_);
  else
    dropWrittenBack();
  const int flushed = endFlush(true);
  return err != 0 ? err : flushed;
}

// Runs on the writer's side and hands the flush to the thread. Write-back alone saves neither the
// file's metadata nor the drive's cache, which is what a flush adds. An error left by the previous
// flush is returned here, once, because the exchange clears it.
int WriteBehind::startFlush() {
  {
    // One flush at a time: one still running is not waited for, and the next wait tries
    // again (flushed_ stays).
    std::lock_guard<std::mutex> hold(flushLock_);
    if (flushAsked_) return 0;
    if (const int err = std::exchange(flushError_, 0)) return err;
  }
  if (flushFd_ < 0) {
    // An open file of its own, not a duplicate: the kernel reports a write-back error
    // once to each open file, so a flush through a duplicate would take the report the
    // caller's final flush must get.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    flushFd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (flushFd_ < 0) return 0;  // no flush ahead: the caller's final flush does it all
  if (!flusher_.joinable()) {
    // An earlier endFlush(true) leaves this set. A new thread could then exit before the request
    // below is raised, and endFlush() would wait for an answer that never comes.
    flushStop_ = false;
    try {
      flusher_ = std::thread([this] { flushAhead(); });
    } catch (const std::system_error&) {
      return 0;  // no thread to be had: the caller's final flush does it all, as without the step
    }
    gWriteBehindFlushThreads.fetch_add(1, std::memory_order_relaxed);
  }
  // Moved on only once a thread exists, so that after a failed start the next wait tries again.
  flushed_ = waited_;
  {
    std::lock_guard<std::mutex> hold(flushLock_);
    flushAsked_ = true;
  }
  flushWake_.notify_all();
  return 0;
}

// Thread body. flushAsked_ stays true until the flush is over, so it means both asked for and
// running. The lock is let go during fdatasync so that startFlush() can look at the flag without
// waiting for the disk.
void WriteBehind::flushAhead() {
  std::unique_lock<std::mutex> hold(flushLock_);
  for (;;) {
    flushWake_.wait(hold, [this] { return flushAsked_ || flushStop_; });
    if (!flushAsked_) return;
    hold.unlock();
    gWriteBehindFlushes.fetch_add(1, std::memory_order_relaxed);
    int err = gWriteBehindFlushFault.load(std::memory_order_relaxed);
    if (err == 0 && ::fdatasync(flushFd_) != 0) err = errno;
    hold.lock();
    // A file system that cannot flush (EINVAL) leaves it to the final flush.
    if (err != 0 && err != EINVAL && flushError_ == 0) flushError_ = err;
    flushAsked_ = false;
    flushWake_.notify_all();
  }
}

int WriteBehind::endFlush(bool stop) {
  int err = 0;
  {
    std::unique_lock<std::mutex> hold(flushLock_);
    flushWake_.wait(hold, [this] { return !flushAsked_; });
    err = std::exchange(flushError_, 0);
    flushStop_ = stop;
  }
  // Joined outside the lock's scope, because the thread must take flushLock_ again to see
  // flushStop_ and return.
  if (stop && flusher_.joinable()) {
    flushWake_.notify_all();
    flusher_.join();
  }
  return err;
}

int WriteBehind::waitUpTo(int64_t end) {
  gWriteBehindWaits.fetch_add(1, std::memory_order_relaxed);
  if (const int fault = gWriteBehindFault.load(std::memory_order_relaxed)) return fault;
  constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd_, offset_ + waited_, end - waited_, kWait) != 0) return errno;
  // Moved on only after the wait succeeded; dropWrittenBack() relies on everything before waited_
  // having been written.
  waited_ = end;
  dropWrittenBack();
  return 0;
}

void WriteBehind::dropWrittenBack() {
  // A readUpTo_ callback holds the drop back further. With waited_ 16, dropped_ 4 and the callback
  // giving 10, bytes 4 to 10 go, and a later call takes up the rest.
  if (pages_ != Pages::kDrop) return;
  // Never beyond what was written back: dirty pages are not dropped, only written.
  const int64_t end = readUpTo_ ? std::min(waited_, readUpTo_()) : waited_;
  if (end <= dropped_) return;
  ::posix_fadvise(fd_, offset_ + dropped_, end - dropped_, POSIX_FADV_DONTNEED);
  gWriteBehindDropped.fetch_add(static_cast<uint64_t>(end - dropped_), std::memory_order_relaxed);
  dropped_ = end;
}

ReadAhead::ReadAhead(int fd) : fd_(fd) {}

void ReadAhead::noteRead(int64_t total) {
  // A small file costs no call: the reading ahead begins after the first step.
  if (fd_ < 0 || total < kWriteBehindStep) return;
  if (asked_ == 0) {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    asked_ = total;
  }
  // Keeps the requests one window ahead of the reader. With a step of 8 and a window of 16, say, a
  // first total of 8 asks for 8 to 16 and 16 to 24; a total of 10 then adds 24 to 32.
  while (asked_ < total + kReadAheadWindow) {
    ::posix_fadvise(fd_, asked_, kWriteBehindStep, POSIX_FADV_WILLNEED);
    asked_ += kWriteBehindStep;
  }
}

int writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode, TempName temp,
                    FolderSync folderSync) {
  const std::string folder = parentDirectory(path);
  std::string tmp =
      temp.stem.empty() ? path + ".tmp." : (folder == "/" ? folder : folder + "/") + std::string(temp.stem);
  tmp += "XXXXXX";
  // mkostemp creates the name exclusively (O_EXCL), so no two calls share it.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fchmod(fd, lessUmask(mode)) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(fd, bytes);
  // Must come before the rename: after a crash the target's name could otherwise stand for a file
  // whose bytes never reached the disk.
  if (err == 0) err = flushFile(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0)
    if (const AtomicWriteHook hook = gAtomicWriteHook.load()) hook(tmp.c_str());
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (folderSync == FolderSync::kLeftToCaller) return 0;
  err = syncDirectory(folder);
  // The new file is already in place here, so a failed folder flush undoes nothing and is passed
  // on only when asked for.
  return folderSync == FolderSync::kReportFailure ? err : 0;
}

// Read without changing it (umask() would, for a moment, for every thread): the
// "Umask:" line of /proc/self/status; 022 when it cannot be read.
unsigned processUmask() {
  std::string status;
  if (readFile("/proc/self/status", status, 1 << 16) == 0) {
    const size_t at = status.find("\nUmask:");
    // The 8 steps over the newline, "Umask:" and the tab after it. The digits are octal, so "0022"
    // gives 18.
    if (at != std::string::npos) return static_cast<unsigned>(std::strtoul(status.c_str() + at + 8, nullptr, 8));
  }
  return 022;
}

namespace {

// The temporary files of the uncommitted PendingFiles, for the signal handlers: the
// handlers only read these slots and call unlink(), which a handler may.
constexpr int kPendingSlots = 16;
std::atomic<char*> gPending[kPendingSlots];

// Claims a slot without a lock: the exchange succeeds only where the slot is still null. The slot
// then owns its copy of the name, which freeSlot() frees.
int takeSlot(const std::string& path) {
  for (int i = 0; i < kPendingSlots; ++i) {
    char* expected = nullptr;
    char* copy = ::strdup(path.c_str());
    if (!copy) return -1;
    if (gPending[i].compare_exchange_strong(expected, copy)) return i;
    ::free(copy);
  }
  return -1;  // more at once than slots: the file is still removed by discard()
}

void freeSlot(int slot) {
  if (slot < 0) return;
  ::free(gPending[slot].exchange(nullptr));
}

// Restoring the default action and raising the signal again lets the process end by that signal,
// so its parent sees the true cause.
void removePendingAndRaise(int sig) {
  for (int i = 0; i < kPendingSlots; ++i)
    if (char* p = gPending[i].load()) ::unlink(p);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

int PendingFile::open(const std::string& target, unsigned mode) {
  discard();
  target_ = target;
  struct stat st {};
  char resolved[PATH_MAX];
  // Renaming onto a link would replace the link itself, so the file it leads to becomes the
  // target.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::realpath(target.c_str(), resolved))
    target_ = resolved;
  if (::stat(target_.c_str(), &st) == 0) {
    // A replaced file keeps its permission bits; the mode argument counts only for a new one.
    mode_ = st.st_mode & 07777;
  } else {
    mode_ = lessUmask(mode);
  }
  const std::string dir = parentDirectory(target_);
  temporary_ = (dir == "/" ? std::string("/") : dir + "/") + "." + baseName(target_) + ".part-XXXXXX";
  fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    temporary_.clear();
    return err;
  }
  slot_ = takeSlot(temporary_);
  return 0;
}

int PendingFile::commit() {
  if (fd_ < 0) return EBADF;
  int err = ::fchmod(fd_, mode_) == 0 ? 0 : errno;
  if (err == 0) err = flushFile(fd_);
  if (::close(fd_) != 0 && err == 0) err = errno;
  // Cleared even when close failed, so that discard() does not close a number that may by then
  // belong to another file.
  fd_ = -1;
  if (err == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) {
    discard();
    return err;
  }
  // The temporary name is gone after the rename. Forgetting it keeps discard() and the signal
  // handler from unlinking a later file of that name.
  release();
  syncDirectory(parentDirectory(target_));
  return 0;
}

void PendingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  release();
}

void PendingFile::release() {
  freeSlot(slot_);
  slot_ = -1;
  temporary_.clear();
}

void removePendingFilesOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = removePendingAndRaise;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the process was started to ignore (a background job's SIGINT) stays so.
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace plat
