// File steps that every part of the system shares: whole-file reads with a bound,
// complete writes, durable replacement of a file, and folder syncs. Functions that
// return int give 0 or the errno of the failure.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace plat {

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// Creates a directory and its missing parents, each with the given mode (less the
// umask, as mkdir gives it); true when it exists afterwards.
bool makeDirs(const std::string& path, unsigned mode = 0755);

// The process's umask, read without changing it.
unsigned processUmask();
// `mode` less the process's umask: the mode open() or mkdir() would give a new file, for
// the places that set a mode with chmod or fchmod (which ignore the umask).
inline unsigned lessUmask(unsigned mode) { return mode & ~processUmask() & 07777u; }

// The folder part of a path ("." when it has none, "/" for an entry of the root).
std::string parentDirectory(const std::string& path);
// The last component of a path.
std::string baseName(const std::string& path);

// Why the file system that holds `path` (or, for a path not made yet, its nearest
// existing folder) takes no write now: EROFS when it is mounted read-only, ENOSPC when it
// has no free block or no free inode for this process, else 0. For naming the cause of
// a write that failed, after the fact; the answer may change at any moment.
int writeRefusalOf(const std::string& path);
// The folder where the file system that holds `path` (or its nearest existing folder)
// is mounted; empty when none is found.
std::string mountPointOf(const std::string& path);

// read() that retries on EINTR: bytes read, 0 at the end, -1 with errno on failure.
ssize_t readSome(int fd, void* buffer, size_t length);
// Writes every byte, retrying on EINTR and short writes; a write that makes no
// progress fails with ENOSPC.
int writeAll(int fd, const void* data, size_t size);
inline int writeAll(int fd, std::string_view bytes) { return writeAll(fd, bytes.data(), bytes.size()); }

// Reads the rest of an open file. More than maxBytes fails with EFBIG (and `bytes` holds
// what was read up to the bound), so a length an outsider controls cannot exhaust memory.
int readAll(int fd, std::string& bytes, size_t maxBytes = kNoSizeLimit);
// Opens and reads a whole file, with the same bound.
int readFile(const std::string& path, std::string& bytes, size_t maxBytes = kNoSizeLimit);

// Makes a file's bytes and the metadata that reading them needs durable: flushFile by
// fsync (also the times and the mode), flushFileData by fdatasync (for a file whose
// size a step already made durable, or whose times do not matter). Every flush of the
// storage goes through these and syncDirectory, so that flushCount() sees them all.
int flushFile(int fd);
int flushFileData(int fd);
// Test hook: the flushes (files and folders) this process made so far, so a test can
// hold an operation to the number of flushes its durability needs.
uint64_t flushCount();
// Test hook: while not 0, every syncDirectory fails with this errno (after its flush was
// counted), so that tests can follow what a failed folder sync does to a caller.
void setFolderSyncFault(int err);

// Write-behind for a large file written in order (a new version, a download): as each
// range of kWriteBehindStep bytes fills, the kernel's write-back of it is started
// (sync_file_range SYNC_FILE_RANGE_WRITE), and once kWriteBehindWindow more bytes were
// written after a range, the writer waits for that range's write-back. So the flush
// that makes the file durable finds at most the window left to write, and one writer's
// dirty pages stay bounded, instead of the whole file being written back only when it
// is flushed (the machine's own write-back starts at a tenth of the memory). This is no
// flush: nothing here is durable (neither the size nor the disk's cache), and the caller
// still makes its flushFile or flushFileData before anything relies on the bytes.
// With Pages::kDrop, the pages of a range that was written back are dropped from the page
// cache (posix_fadvise DONTNEED), for a writer whose file is not read again soon. A file
// that others read while it is written (a version served as it arrives) gives `readUpTo`:
// pages are then dropped only below the bytes every reader has read (it is asked on the
// writer's thread at each wait), so a reader close behind the writer still reads from
// the cache, and one far behind reads the dropped ranges from the disk. On a virtual
// machine a page the guest has not used lately costs more to touch than the disk takes
// to write it; pages dropped behind the writer are the ones its next writes reuse.
// Written back is not yet on the disk: a disk (or a virtual machine's host) that caches
// writes keeps them until it is told to flush, and the final flush would then wait for
// all of them (half a second for 1 GiB here, as long as the transfer's write-back). So
// each time kWriteBehindFlushStep more bytes were written back, the file's data is
// flushed (fdatasync, through an open file of its own) on a thread of the writer's own
// while the writer goes on, one such flush at a time. That thread is started at the
// first flush ahead and serves every later one (a 1 GiB file has sixteen), and finish()
// and the destructor wait for the flush running and end it. Those flushes only make the
// caller's final flush short: nothing relies on them, so flushCount() does not count
// them (writeBehindFlushes() does).
// A descriptor that is not a regular file (a pipe, /dev/null), or a file system without
// the call, is written as by writeAll alone. The first failure of a wait or of a flush
// (an I/O error of the write-back) is returned by the next write that waited or
// started a flush, or by finish(), as a failed write would be.
// One writer at a time; not shared between threads.
inline constexpr int64_t kWriteBehindStep = int64_t{8} << 20;
inline constexpr int64_t kWriteBehindWindow = int64_t{64} << 20;
inline constexpr int64_t kWriteBehindFlushStep = int64_t{64} << 20;
class WriteBehind {
 public:
  enum class Pages { kKeep, kDrop };
  // How many bytes from the start every reader of the file has read.
  using ReadUpTo = std::function<int64_t()>;
  // The bytes are counted from the descriptor's position now (where writeAll puts them).
  explicit WriteBehind(int fd, Pages pages = Pages::kKeep, ReadUpTo readUpTo = {});
  // Waits for a flush still running.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Writes every byte at the descriptor's position (writeAll), then notes them: 0 or the
  // errno of the write or of a wait.
  int write(const void* data, size_t size);
  // The caller wrote the first `total` bytes itself: starts and waits
  // as above; 0 or the errno of a wait.
  int noteWritten(int64_t total);
  // Waits for the write-back of every range started so far (before the final flush of
  // a writer that drops its pages, so that the last ranges are dropped too) and for a
  // flush still running; 0 or errno.
  int finish();
  int64_t written() const { return written_; }

 private:
  int waitUpTo(int64_t end);
  void dropWrittenBack();
  int startFlush();
  // Waits for the flush running (if any) and takes its failure; with `stop`, also ends
  // the flushes' thread.
  int endFlush(bool stop);
  void flushAhead();
  int fd_;
  Pages pages_;
  ReadUpTo readUpTo_;
  bool active_;
  int64_t offset_ = 0;   // the descriptor's position at the start
  int64_t written_ = 0;  // bytes after the offset
  int64_t started_ = 0;  // bytes whose write-back was started
  int64_t waited_ = 0;   // bytes whose write-back was waited for
  int64_t dropped_ = 0;  // bytes whose pages were dropped
  int64_t flushed_ = 0;  // bytes written back when the last flush started
  int flushFd_ = -1;     // the flushes' own open file of fd_'s file
  std::thread flusher_;  // the flushes ahead, one after another
  std::mutex flushLock_;
  std::condition_variable flushWake_;
  bool flushAsked_ = false;  // a flush is asked for or runs (under flushLock_)
  bool flushStop_ = false;   // the flushes' thread ends (under flushLock_)
  int flushError_ = 0;       // the first failure of a flush not yet reported (under flushLock_)
};
// Read-ahead for a large file read in order from its start (a version served to a
// client): the kernel is asked to read the next kReadAheadWindow bytes ahead of the
// reader (posix_fadvise WILLNEED, in steps of kWriteBehindStep), so that a file that is
// not in the page cache arrives from the disk while the pieces before it are sent,
// instead of one synchronous read per piece. It begins once the first step was read, so
// a small file costs no call; a file in the page cache costs one call per step. Only a
// hint: it changes no byte read and fails nothing.
inline constexpr int64_t kReadAheadWindow = int64_t{32} << 20;
class ReadAhead {
 public:
  explicit ReadAhead(int fd);
  // The reader has read the first `total` bytes.
  void noteRead(int64_t total);

 private:
  int fd_;
  int64_t asked_ = 0;  // bytes whose read was asked for
};

// Test hooks: the ranges whose write-back a WriteBehind of this process started and
// waited for so far; and, while not 0, every wait fails with this errno (as an I/O error
// of the disk would), so that tests can follow what a failed write-back does to a writer.
uint64_t writeBehindStarts();
uint64_t writeBehindWaits();
void setWriteBehindFault(int err);
// The bytes whose cached pages a WriteBehind of this process asked the kernel to drop so
// far: what the writer itself let go, apart from what the kernel reclaims on its own.
uint64_t writeBehindDroppedBytes();
// The same for the flushes a WriteBehind ran while its file was written; while not 0,
// each of them fails with this errno.
uint64_t writeBehindFlushes();
// The threads those flushes ran on (one per writer that flushed ahead at all).
uint64_t writeBehindFlushThreads();
void setWriteBehindFlushFault(int err);

// Makes the folder's entries durable (fsync of the folder). File systems that cannot
// sync a folder (EINVAL, EROFS) count as success.
int syncDirectory(const std::string& dir);
// Makes the entry of the path durable (fsync of its folder).
inline int syncParent(const std::string& path) { return syncDirectory(parentDirectory(path)); }

// The name of writeFileAtomic's temporary file in the target's folder: `stem` followed by
// six characters that make it unique. An empty stem is the target's own name followed by
// ".tmp.". A folder with a clean-up of its own passes a stem that the clean-up removes
// as a leftover, so that a write killed half-way leaves nothing that stays.
struct TempName {
  std::string_view stem;
};
inline constexpr TempName kTempBesideTarget{};

// The sync of the target's folder after writeFileAtomic's rename. kIgnoreFailure: a
// failed sync still counts as success (the new content is in place for every reader;
// only a crash soon after could bring the old file back), for files whose loss in a
// crash costs no more than a write again. kReportFailure: the call returns the errno of
// the sync (the new file is in place all the same), for callers whose next step relies
// on the new entry surviving a crash, such as a mark that an undo depends on.
// kLeftToCaller: no sync; the caller syncs the folder before anything relies on the new
// entry (one sync then covers several new entries of one operation).
enum class FolderSync { kIgnoreFailure, kReportFailure, kLeftToCaller };

// Replaces a file so that a crash leaves either the old or the new content: the bytes go
// to a temporary file of a name unique to this call (`temp`), created exclusively in the
// same folder, flushed, and renamed over the old one; then the folder is synced as the
// caller chose (`folderSync`). Every
// caller states both choices: no default fits both a settings file and a storage mark.
// Concurrent writers of one file never share a temporary file; the last rename wins.
// The new file gets `mode` less the umask, as a file open() creates would. A failure
// before the rename removes the temporary file and leaves the target as it was.
int writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode, TempName temp,
                    FolderSync folderSync);

// A file written in full before it takes the place of its target, for downloads that may
// fail or be stopped half-way: the bytes go to a temporary file ".<name>.part-XXXXXX"
// created exclusively beside the target (beside the file a symbolic link names, so the
// link stays), and only commit() flushes it and renames it over the target; until then
// the target is as it was. The new file gets the mode of the file it replaces, or
// `mode` less the umask when there is none. An uncommitted temporary file is removed by
// discard(), by the destructor and, once removePendingFilesOnSignals() has run, when
// SIGINT, SIGTERM or SIGHUP end the process (SIGKILL leaves it, never the target).
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file for `target`; 0 or the errno.
  int open(const std::string& target, unsigned mode = 0666);
  int fd() const { return fd_; }
  const std::string& temporaryPath() const { return temporary_; }
  // Flushes, closes and renames over the target, then syncs the folder; 0 or the errno
  // (the temporary file is removed on failure).
  int commit();
  // Closes and removes the temporary file; nothing when there is none.
  void discard();

 private:
  void release();
  int fd_ = -1;
  int slot_ = -1;
  unsigned mode_ = 0;
  std::string target_, temporary_;
};

// Installs the handlers of SIGINT, SIGTERM and SIGHUP that remove the temporary files of
// the uncommitted PendingFiles, then end the process by the same signal, as without
// them; a signal the process was started to ignore stays ignored. For programs; a
// library never installs them.
void removePendingFilesOnSignals();

}  // namespace plat
