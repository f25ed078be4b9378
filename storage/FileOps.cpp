#include "FileOps.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/FolderRemoval.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace StorageFileOps {

namespace {

// After a file of a folder was removed or renamed away: the kept version files of the
// folder go (KeptFile), so a removed version's disk space is not held by this process.
void forgetKeptFilesOf(const std::string& path) { ForgetKeptFilesIn(ParentDir(path)); }

int renameat2NoReplace(const char* from, const char* to) {
#if defined(SYS_renameat2)
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2NoReplace(from.c_str(), to.c_str()) == 0) {
    forgetKeptFilesOf(from);
    return 0;
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // The file system cannot refuse an existing target by itself: a hard link cannot
  // replace one either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  forgetKeptFilesOf(from);
  return 0;
}

int RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  forgetKeptFilesOf(from);
  if (ParentDir(to) != ParentDir(from)) forgetKeptFilesOf(to);
  return 0;
}

std::string NumberedName(const std::string& path, int number, const std::string& suffix) {
  return path + "." + std::to_string(number) + "." + suffix;
}

int MoveAsideNumbered(const std::string& path, const std::string& suffix, std::string& aside, bool keepOriginal,
                      bool* keptOriginal) {
  if (keptOriginal) *keptOriginal = false;
  bool tryLink = keepOriginal;
  for (int n = 0; n < 1000000; ++n) {
    std::string name = NumberedName(path, n, suffix);
    int err;
    if (tryLink) {
      if (::link(path.c_str(), name.c_str()) == 0) {
        if (keptOriginal) *keptOriginal = true;
        aside = name;
        return 0;
      }
      err = errno;
      if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EXDEV || err == EMLINK) {
        // No hard links here: move the file instead.
        tryLink = false;
        err = RenameNoReplace(path, name);
      }
    } else {
      err = RenameNoReplace(path, name);
    }
    if (err == 0) {
      aside = name;
      return 0;
    }
    if (err != EEXIST && err != ENOTEMPTY) return err;
  }
  return EEXIST;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsReadOnly(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

bool GetMode(const std::string& path, mode_t& mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  mode = st.st_mode & 07777;
  return true;
}

int SetMode(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode & 07777) == 0 ? 0 : errno; }

int ClearAttributes(const std::string& path) {
  mode_t mode;
  if (!GetMode(path, mode)) return errno;
  if (mode & S_IWUSR) return 0;
  return SetMode(path, mode | S_IWUSR);
}

int SetReadOnly(const std::string& path) {
  mode_t mode;
  if (!GetMode(path, mode)) return errno;
  if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 0;
  return SetMode(path, mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH));
}

int DeleteFile(const std::string& path) {
  ClearAttributes(path);
  if (::unlink(path.c_str()) != 0) return errno;
  forgetKeptFilesOf(path);
  return 0;
}

int CopyAsideNumbered(const std::string& path, const std::string& suffix, std::string& aside) {
  std::string bytes;
  int err = plat::readFile(path, bytes);
  if (err != 0) return err;
  std::string temp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  ::fchmod(fd, plat::lessUmask(0666));
  err = WriteAll(fd, bytes.data(), bytes.size());
  if (err == 0) err = plat::flushFile(fd);
  int closeErr = CloseFd(fd);
  if (err == 0) err = closeErr;
  if (err == 0) {
    err = EEXIST;
    for (int n = 0; n < 1000000 && err == EEXIST; ++n) {
      std::string name = NumberedName(path, n, suffix);
      err = RenameNoReplace(temp, name);
      if (err == 0) aside = name;
    }
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  SyncParent(path);
  return 0;
}

int LinkAsideNumbered(const std::string& path, const std::string& suffix, std::string& aside) {
  for (int n = 0; n < 1000000; ++n) {
    std::string name = NumberedName(path, n, suffix);
    if (::link(path.c_str(), name.c_str()) == 0) {
      aside = name;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int RestoreAside(const std::string& aside, const std::string& path) {
  if (!Exists(aside)) return 0;
  if (SameFile(aside, path)) return DeleteFile(aside);
  return RenameReplace(aside, path);
}

namespace {

std::atomic<uint64_t> folderOpens{0};
std::atomic<uint64_t> foldersTakenAgain{0};
std::atomic<uint64_t> foldersJoined{0};
std::atomic<uint64_t> versionOpens{0};
std::atomic<uint64_t> versionsTakenAgain{0};
std::atomic<uint64_t> pathWalks{0};  // KeptFile::Open's lookups by the whole path

// The folder part of a path without a trailing slash: the key by which the open files of
// one folder are found ("a/b/" and "a/b/c" both give "a/b").
std::string folderKey(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether the path is the folder `key` (a folderKey) or lies below it.
bool atOrBelow(const std::string& path, const std::string& key) {
  const std::string p = folderKey(path);
  return p == key ||
         (p.size() > key.size() && p.compare(0, key.size(), key) == 0 && (key == "/" || p[key.size()] == '/'));
}

// The steady clock in nanoseconds: when a kept descriptor was last used.
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes out of a kept set's map (under its mutex) the entries last used before
// `idleNs` ago (0 or less: none), handing each to `release`, which moves out what the
// caller closes after the mutex is let go.
template <typename Map, typename Release>
void takeIdle(Map& entries, int64_t idleNs, const Release& release) {
  if (idleNs <= 0 || entries.empty()) return;
  const int64_t limit = steadyNowNs() - idleNs;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.at < limit) {
      release(it->second);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

// What both kept-descriptor sets share: their lock, bound, idle limit and count of
// handed-out entries, and the fork handlers. The child's handler counts the fork, so a
// set tells a parent's descriptors (opened at an earlier count) from its own; it does only
// what is safe between fork and exec: the parent's entries stay until a Take, an eviction
// or a ForgetIn lets go of them (closing the child's copies only). `Set` is the set's own
// class, which gives Instance().
template <typename Set>
class KeptBase {
 public:
  void Configure(size_t bound, int64_t idleNs) {
    std::lock_guard<std::mutex> g(mutex_);
    bound_ = bound;
    idleNs_ = idleNs;
  }

  // The fork count of this process: a descriptor opened at another count is a parent's.
  uint64_t Forks() const { return forks_.load(std::memory_order_acquire); }

 protected:
  KeptBase(size_t bound, int64_t idleNs) : bound_(bound), idleNs_(idleNs) {
    ::pthread_atfork(&KeptBase::prepare, &KeptBase::parent, &KeptBase::child);
  }

  std::mutex mutex_;
  size_t bound_;
  int64_t idleNs_;
  uint64_t given_ = 0;

 private:
  static void prepare() { Set::Instance().mutex_.lock(); }
  static void parent() { Set::Instance().mutex_.unlock(); }
  static void child() {
    KeptBase& k = Set::Instance();
    k.forks_.fetch_add(1, std::memory_order_acq_rel);
    k.mutex_.unlock();
  }

  std::atomic<uint64_t> forks_{0};
};

// Open descriptors kept between uses by path, unlocked (FolderLock's and OpenKeptFile's
// headers). Bounded: the oldest is closed when the set is full, and entries left unused
// for longer than `idleNs` (0: no limit) are closed at the next Take or Give. A forked
// child's copies of its parent's descriptors share their open file descriptions (and
// with them the parent's locks and offsets): a child never takes them (their fork count
// is an earlier one) and closes them instead, which leaves the parent's alone. One set
// per Kind, each with its own fork handlers.
template <int Kind>
class KeptSet : public KeptBase<KeptSet<Kind>> {
  using Base = KeptBase<KeptSet<Kind>>;
  friend Base;
  using Base::bound_;
  using Base::given_;
  using Base::idleNs_;
  using Base::mutex_;

 public:
  using Base::Forks;

  struct Entry {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    uint64_t forks = 0;
  };

  static KeptSet& Instance() {
    static KeptSet* kept = new KeptSet();  // never destroyed: used until exit
    return *kept;
  }

  // The descriptor kept for the path, taken out of the set; fd -1 when none.
  Entry Take(const std::string& path) {
    Entry e;
    std::vector<int> drop;
    {
      std::lock_guard<std::mutex> g(mutex_);
      dropIdle(drop);
      auto it = entries_.find(path);
      if (it != entries_.end()) {
        e = it->second.entry;
        entries_.erase(it);
      }
    }
    if (e.fd >= 0 && e.forks != Forks()) {
      drop.push_back(e.fd);
      e.fd = -1;
    }
    for (int fd : drop) ::close(fd);
    return e;
  }

  // Keeps a descriptor for the path; closes it when one is kept for the path already, and
  // the oldest kept one when the set is full.
  void Give(const std::string& path, const Entry& e) {
    std::vector<int> drop;
    {
      std::lock_guard<std::mutex> g(mutex_);
      dropIdle(drop);
      if (entries_.count(path) != 0 || bound_ == 0) {
        drop.push_back(e.fd);
      } else {
        if (entries_.size() >= bound_) {
          auto oldest = entries_.begin();
          for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.given < oldest->second.given) oldest = it;
          drop.push_back(oldest->second.entry.fd);
          entries_.erase(oldest);
        }
        entries_.emplace(path, Kept{e, ++given_, steadyNowNs()});
      }
    }
    for (int fd : drop) ::close(fd);
  }

  // Closes every descriptor kept for a path in the folder.
  void ForgetIn(const std::string& folder) {
    const std::string key = folderKey(folder);
    std::vector<int> drop;
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (plat::parentDirectory(it->first) == key) {
          drop.push_back(it->second.entry.fd);
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (int fd : drop) ::close(fd);
  }

  // Closes every descriptor kept for the folder itself or a path below it.
  void ForgetUnder(const std::string& folder) {
    const std::string key = folderKey(folder);
    std::vector<int> drop;
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (atOrBelow(it->first, key)) {
          drop.push_back(it->second.entry.fd);
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (int fd : drop) ::close(fd);
  }

  size_t Size() {
    std::lock_guard<std::mutex> g(mutex_);
    return entries_.size();
  }

 private:
  struct Kept {
    Entry entry;
    uint64_t given;
    int64_t at;  // when it was given (steady clock, ns)
  };

  // Under the mutex: takes out what was left unused for too long.
  void dropIdle(std::vector<int>& drop) {
    takeIdle(entries_, idleNs_, [&](Kept& k) { drop.push_back(k.entry.fd); });
  }

  KeptSet() : Base(64, 0) {}

  std::unordered_map<std::string, Kept> entries_;
};

using KeptFolders = KeptSet<0>;

}  // namespace

struct FolderLock::HeldOpen {
  std::string path;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t forks = 0;
  int holders = 1;     // under HeldFolders' mutex
  bool listed = true;  // found by its path (until its last holder leaves or a removal below it)
};

// A kept version file's descriptor, shared by its readers (KeptFile); closed with its
// last reference.
struct KeptFile::Shared {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  uint64_t forks = 0;
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The open folders that lock objects of this process hold shared, by path, for further
// shared locks of the same folder to join (FolderLock). A forked child never joins its
// parent's (their fork count is an earlier one).
class HeldFolders {
 public:
  using HeldOpen = FolderLock::HeldOpen;

  static HeldFolders& Instance() {
    static HeldFolders* held = new HeldFolders();  // never destroyed: used until exit
    return *held;
  }

  // Joins the open folder held for the path; null when there is none of this process.
  std::shared_ptr<HeldOpen> Join(const std::string& path, uint64_t forks) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = held_.find(path);
    if (it == held_.end() || it->second->forks != forks) return nullptr;
    ++it->second->holders;
    return it->second;
  }

  // Lists an open folder that one lock object holds shared; null when another open
  // folder of this process is listed for the path.
  std::shared_ptr<HeldOpen> Offer(const HeldOpen& what) {
    std::lock_guard<std::mutex> g(mutex_);
    std::shared_ptr<HeldOpen>& slot = held_[what.path];
    if (slot && slot->forks == what.forks) return nullptr;
    if (slot) slot->listed = false;  // a forked parent's: its holders live in the parent
    slot = std::make_shared<HeldOpen>(what);
    slot->holders = 1;
    slot->listed = true;
    return slot;
  }

  // One holder leaves: true when it was the last, which then owns the descriptor (no
  // longer listed); `listed` says whether it still was (false after a removal).
  bool Leave(const std::shared_ptr<HeldOpen>& held, bool& listed) {
    std::lock_guard<std::mutex> g(mutex_);
    if (--held->holders > 0) return false;
    listed = held->listed;
    if (held->listed) {
      held->listed = false;
      auto it = held_.find(held->path);
      if (it != held_.end() && it->second == held) held_.erase(it);
    }
    return true;
  }

  // The open folders held for the folder or below it are joined no more, and closed
  // when their last holder lets go.
  void ForgetUnder(const std::string& folder) {
    const std::string key = folderKey(folder);
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (atOrBelow(it->first, key)) {
        it->second->listed = false;
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  HeldFolders() { ::pthread_atfork(&HeldFolders::prepare, &HeldFolders::parent, &HeldFolders::child); }
  static void prepare() { Instance().mutex_.lock(); }
  static void parent() { Instance().mutex_.unlock(); }
  static void child() { Instance().mutex_.unlock(); }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<HeldOpen>> held_;
};

// The version files (KeptFile): at most kMaxKeptFiles, each closed once unused for
// kKeptFileIdleMs. Unlike the open folders of KeptFolders, a kept version file stays in
// the set while readers use it: every reader reads with pread at its own offset, so
// readers of the same version at once share one descriptor (no open, fstat and close
// for each of them). A descriptor closes when the set has let go of it and its last
// reader is done.
class SharedKeptFiles : public KeptBase<SharedKeptFiles> {
  using Base = KeptBase<SharedKeptFiles>;
  friend Base;

 public:
  using Open = KeptFile::Shared;
  using OpenPtr = std::shared_ptr<const Open>;

  static SharedKeptFiles& Instance() {
    static SharedKeptFiles* kept = new SharedKeptFiles();  // never destroyed: used until exit
    return *kept;
  }

  // The descriptor kept for the path, shared (it stays in the set); null when none.
  OpenPtr Take(const std::string& path) {
    std::vector<OpenPtr> drop;  // released after the mutex: the last reference closes
    OpenPtr taken;
    {
      std::lock_guard<std::mutex> g(mutex_);
      dropIdle(drop);
      auto it = entries_.find(path);
      if (it != entries_.end()) {
        if (it->second.open->forks != Forks()) {
          drop.push_back(std::move(it->second.open));
          entries_.erase(it);
        } else {
          it->second.at = steadyNowNs();
          taken = it->second.open;
        }
      }
    }
    return taken;
  }

  // Lets go of the path's descriptor that a stat showed stale (another file has the path).
  void Drop(const std::string& path, const OpenPtr& stale) {
    OpenPtr dropped;
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.open == stale) {
      dropped = std::move(it->second.open);
      entries_.erase(it);
    }
  }

  // A reader is done with a descriptor: kept for the path unless one is kept for it
  // already (then this one closes with its last reader), the oldest let go of when the
  // set is full.
  void Give(const std::string& path, OpenPtr open) {
    std::vector<OpenPtr> drop;
    {
      std::lock_guard<std::mutex> g(mutex_);
      dropIdle(drop);
      auto it = entries_.find(path);
      if (it != entries_.end()) {
        if (it->second.open == open) it->second.at = steadyNowNs();
      } else if (bound_ > 0) {
        if (entries_.size() >= bound_) {
          auto oldest = entries_.begin();
          for (auto e = entries_.begin(); e != entries_.end(); ++e)
            if (e->second.given < oldest->second.given) oldest = e;
          drop.push_back(std::move(oldest->second.open));
          entries_.erase(oldest);
        }
        entries_.emplace(path, Kept{std::move(open), ++given_, steadyNowNs()});
      }
    }
  }

  // Lets go of every descriptor kept for a path in the folder.
  void ForgetIn(const std::string& folder) {
    const std::string key = folderKey(folder);
    forgetWhere([&](const std::string& path) { return plat::parentDirectory(path) == key; });
  }

  // Lets go of every descriptor kept for the folder itself or a path below it.
  void ForgetUnder(const std::string& folder) {
    const std::string key = folderKey(folder);
    forgetWhere([&](const std::string& path) { return atOrBelow(path, key); });
  }

  size_t Size() {
    std::lock_guard<std::mutex> g(mutex_);
    return entries_.size();
  }

 private:
  struct Kept {
    OpenPtr open;
    uint64_t given;
    int64_t at;  // when it was last taken or given (steady clock, ns)
  };

  template <typename Match>
  void forgetWhere(const Match& match) {
    std::vector<OpenPtr> drop;
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (match(it->first)) {
        drop.push_back(std::move(it->second.open));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Under the mutex: takes out what was left unused for too long.
  void dropIdle(std::vector<OpenPtr>& drop) {
    takeIdle(entries_, idleNs_, [&](Kept& k) { drop.push_back(std::move(k.open)); });
  }

  SharedKeptFiles() : Base(kMaxKeptFiles, int64_t{kKeptFileIdleMs} * 1'000'000) {}

  std::unordered_map<std::string, Kept> entries_;
};

SharedKeptFiles& keptFiles() { return SharedKeptFiles::Instance(); }

// A folder tree about to be removed (plat::removeTreeBelow, e.g. the folders of a vault
// that is removed): the open folders and version files kept there are closed, so that
// none keeps the removed tree's space or its file system busy. Listens from the
// module's load to its unload.
class RemovalListening {
 public:
  RemovalListening()
      : id_(plat::listenForFolderRemoval([](const std::string& folder) {
          HeldFolders::Instance().ForgetUnder(folder);
          KeptFolders::Instance().ForgetUnder(folder);
          keptFiles().ForgetUnder(folder);
        })) {}
  ~RemovalListening() { plat::stopListeningForFolderRemoval(id_); }
  RemovalListening(const RemovalListening&) = delete;
  RemovalListening& operator=(const RemovalListening&) = delete;

 private:
  int id_;
};
const RemovalListening removalListening;

bool sameFile(const struct stat& st, const SharedKeptFiles::Open& e) {
  return S_ISREG(st.st_mode) && st.st_dev == e.device && st.st_ino == e.inode && st.st_size == e.size &&
         st.st_mtim.tv_sec == e.modified.tv_sec && st.st_mtim.tv_nsec == e.modified.tv_nsec &&
         st.st_ctim.tv_sec == e.changed.tv_sec && st.st_ctim.tv_nsec == e.changed.tv_nsec;
}

}  // namespace

uint64_t FolderLock::mullFolderOpens() { return folderOpens.load(std::memory_order_relaxed); }
uint64_t FolderLock::mullFoldersTakenAgain() { return foldersTakenAgain.load(std::memory_order_relaxed); }
uint64_t FolderLock::mullFoldersJoined() { return foldersJoined.load(std::memory_order_relaxed); }

void FolderLock::offer() {
  HeldOpen what;
  what.path = folder_;
  what.fd = fd_;
  what.device = device_;
  what.inode = inode_;
  what.forks = forks_;
  held_ = HeldFolders::Instance().Offer(what);
}

bool FolderLock::leaveHeld(bool keepSole) {
  const std::shared_ptr<HeldOpen> held = std::move(held_);
  held_.reset();
  bool listed = false;
  if (HeldFolders::Instance().Leave(held, listed)) {
    // The last holder: the open folder is this object's own now, kept at its release
    // only while no removal below it unlisted it.
    keep_ = keep_ && listed;
    if (keepSole) return true;
    Release();
    return false;
  }
  fd_ = -1;
  keep_ = false;
  seenValid_ = false;
  return false;
}

bool FolderLock::open(const std::string& folder) {
  if (fd_ >= 0) return true;
  folderOpens.fetch_add(1, std::memory_order_relaxed);
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  keep_ = false;
  seenValid_ = false;
  return fd_ >= 0;
}

bool FolderLock::TakeSeen(struct stat& seen) {
  if (!seenValid_ || fd_ < 0) return false;
  seenValid_ = false;
  seen = seen_;
  return true;
}

bool FolderLock::TryExclusive(const std::string& folder) {
  // An exclusive lock is taken on an open folder of this object's own: a joined one is
  // left unless this object is its only holder (whose lock is converted as ever).
  if (held_) leaveHeld(true);
  if (!open(folder)) return false;
  int rc;
  do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    // Whoever holds a folder exclusively may remove or replace anything in it: the
    // version files this process kept open there go (their disk space with them).
    keptFiles().ForgetIn(folder);
    return true;
  }
  Release();
  return false;
}

bool FolderLock::Shared(const std::string& folder) {
  if (held_) return true;  // held shared already
  const bool opening = fd_ < 0;
  if (opening) {
    // The open folder that other lock objects of this process hold shared, joined while
    // the path still names it (its lock is held: the stat is made under it).
    if (std::shared_ptr<HeldOpen> held = HeldFolders::Instance().Join(folder, KeptFolders::Instance().Forks())) {
      struct stat now {};
      fd_ = held->fd;
      held_ = held;
      folder_ = folder;
      device_ = held->device;
      inode_ = held->inode;
      forks_ = held->forks;
      keep_ = true;
      if (::stat(folder.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev == held->device &&
          now.st_ino == held->inode) {
        foldersJoined.fetch_add(1, std::memory_order_relaxed);
        seen_ = now;
        seenValid_ = true;
        return true;
      }
      keep_ = false;  // another folder has the path now (or none): opened again below
      leaveHeld(false);
    }
    // A kept open folder, used while the path still names it: checked under the lock.
    const KeptFolders::Entry kept = KeptFolders::Instance().Take(folder);
    if (kept.fd >= 0) {
      int rc;
      do rc = ::flock(kept.fd, LOCK_SH);
      while (rc != 0 && errno == EINTR);
      struct stat now {};
      if (rc == 0 && ::stat(folder.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev == kept.device &&
          now.st_ino == kept.inode) {
        foldersTakenAgain.fetch_add(1, std::memory_order_relaxed);
        fd_ = kept.fd;
        folder_ = folder;
        device_ = kept.device;
        inode_ = kept.inode;
        forks_ = kept.forks;
        keep_ = true;
        seen_ = now;
        seenValid_ = true;
        offer();
        return true;
      }
      ::close(kept.fd);  // another folder has the path now (or none): opened again below
    }
  }
  if (!open(folder)) return false;
  int rc;
  do rc = ::flock(fd_, LOCK_SH);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Release();
    return false;
  }
  if (opening && ::fstat(fd_, &seen_) == 0 && S_ISDIR(seen_.st_mode)) {
    folder_ = folder;
    device_ = seen_.st_dev;
    inode_ = seen_.st_ino;
    forks_ = KeptFolders::Instance().Forks();
    keep_ = true;
    seenValid_ = true;
    offer();
  }
  return true;
}

bool FolderLock::ExclusiveWithin(const std::string& folder, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!TryExclusive(folder)) {
    if (!IsDirectory(folder) || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// The folders this process removed lately (RemoveFolder), by device and inode: a lock of
// such a folder released afterwards is closed, not kept. A ring, not a set: a lock is
// released right after its holder removed the folder, and an old entry whose inode a new
// folder took again only costs that folder its kept descriptor once. Kept in memory, so
// that the release of every lock costs no system call to ask whether its folder is gone.
class RemovedFolders {
 public:
  static RemovedFolders& Instance() {
    static RemovedFolders* removed = new RemovedFolders;  // never destroyed: used by exiting threads
    return *removed;
  }
  void Add(dev_t device, ino_t inode) {
    std::lock_guard<std::mutex> hold(lock_);
    ring_[next_] = {device, inode};
    next_ = (next_ + 1) % ring_.size();
    any_.store(true, std::memory_order_release);
  }
  bool Has(dev_t device, ino_t inode) {
    if (!any_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [d, i] : ring_)
      if (d == device && i == inode && i != 0) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::array<std::pair<dev_t, ino_t>, 64> ring_{};
  size_t next_ = 0;
  std::atomic<bool> any_{false};
};

bool RemovedLately(dev_t device, ino_t inode) { return RemovedFolders::Instance().Has(device, inode); }

}  // namespace

void FolderLock::Release() {
  seenValid_ = false;
  if (fd_ < 0) return;
  // Other holders of a joined open folder keep it (and its lock).
  if (held_ && !leaveHeld(true)) return;
  KeptFolders& kept = KeptFolders::Instance();
  // A descriptor of this process (not one a forked child inherited) is unlocked and kept;
  // never one of a folder that is gone (a document folder an add made and took away
  // again after a failure, a deleted document): it would keep the removed folder's file
  // system busy.
  const bool removed = RemovedLately(device_, inode_);
  if (keep_ && !removed && forks_ == kept.Forks() && ::flock(fd_, LOCK_UN) == 0) {
    KeptFolders::Entry e;
    e.fd = fd_;
    e.device = device_;
    e.inode = inode_;
    e.forks = forks_;
    kept.Give(folder_, e);
  } else
    ::close(fd_);  // closing the only descriptor drops the lock
  fd_ = -1;
  keep_ = false;
}

uint64_t KeptFile::mullOpens() { return versionOpens.load(std::memory_order_relaxed); }
uint64_t KeptFile::mullPathWalks() { return pathWalks.load(std::memory_order_relaxed); }
uint64_t KeptFile::mullTakenAgain() { return versionsTakenAgain.load(std::memory_order_relaxed); }
size_t KeptFile::muKept() { return keptFiles().Size(); }
void KeptFile::mvSetIdleLimitMs(int ms) { keptFiles().Configure(kMaxKeptFiles, int64_t{ms} * 1'000'000); }

int KeptFile::Open(const std::string& path, int folderFd) {
  Close();
  path_ = path;
  // The file's last name in the folder given, else the whole path.
  const size_t slash = path.find_last_of('/');
  const bool inFolder = folderFd >= 0 && slash != std::string::npos && slash + 1 < path.size();
  const char* name = inFolder ? path.c_str() + slash + 1 : path.c_str();
  const int at = inFolder ? folderFd : AT_FDCWD;
  if (!inFolder) pathWalks.fetch_add(1, std::memory_order_relaxed);
  SharedKeptFiles& kept = keptFiles();
  if (SharedKeptFiles::OpenPtr e = kept.Take(path)) {
    struct stat now {};
    if (::fstatat(at, name, &now, 0) == 0 && sameFile(now, *e)) {
      versionsTakenAgain.fetch_add(1, std::memory_order_relaxed);
      fd_ = e->fd;
      size_ = e->size;
      shared_ = std::move(e);
      return 0;
    }
    kept.Drop(path, e);  // the path names another file now (or none)
  }
  versionOpens.fetch_add(1, std::memory_order_relaxed);
  const int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  size_ = st.st_size;
  if (S_ISREG(st.st_mode) && st.st_size <= kMaxKeptFileBytes) {
    auto open = std::make_shared<KeptFile::Shared>();
    open->fd = fd;
    open->device = st.st_dev;
    open->inode = st.st_ino;
    open->size = st.st_size;
    open->modified = st.st_mtim;
    open->changed = st.st_ctim;
    open->forks = kept.Forks();
    shared_ = std::move(open);
  } else {
    own_ = fd;
  }
  fd_ = fd;
  return 0;
}

int KeptFile::HandOut() {
  if (!shared_) return 0;
  // Other readers may read through the shared descriptor: the caller gets one of its
  // own on the same file (a new open file, its offset the caller's alone).
  const std::string self = "/proc/self/fd/" + std::to_string(shared_->fd);
  versionOpens.fetch_add(1, std::memory_order_relaxed);
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  shared_.reset();  // not given back: a reader that handed out keeps nothing
  own_ = fd;
  fd_ = fd;
  return 0;
}

void KeptFile::Close() {
  if (shared_) {
    keptFiles().Give(path_, std::move(shared_));
    shared_.reset();
  }
  CloseFd(own_);
  fd_ = -1;
}

void ForgetKeptFilesIn(const std::string& folder) { keptFiles().ForgetIn(folder); }

void ForgetKeptUnder(const std::string& folder) {
  HeldFolders::Instance().ForgetUnder(folder);
  KeptFolders::Instance().ForgetUnder(folder);
  keptFiles().ForgetUnder(folder);
}

int RemoveFolder(const std::string& folder) {
  std::string bare = folder;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  plat::announceFolderRemoval(bare);
  struct stat seen {};
  const bool known = ::lstat(bare.c_str(), &seen) == 0;
  if (::rmdir(bare.c_str()) != 0) return errno;
  if (known) RemovedFolders::Instance().Add(seen.st_dev, seen.st_ino);
  return 0;
}

int MakeTempFile(const std::string& folder, std::string& path) {
  std::string pattern = (folder.empty() ? std::string(".") : folder) + "/verXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  // A version file is readable like any other stored file (mkstemp makes it 0600):
  // the mode a new file gets, as the umask gives it (private to the service).
  ::fchmod(fd, plat::lessUmask(0666));
  path.assign(name.data());
  return fd;
}

int CloseFd(int& fd) {
  if (fd < 0) return 0;
  int err = ::close(fd) == 0 ? 0 : errno;
  fd = -1;
  return err == EINTR ? 0 : err;
}

}  // namespace StorageFileOps
