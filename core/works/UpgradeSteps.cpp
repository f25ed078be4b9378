/*
 * Brings document folders of an old vault up to the current layout in undoable steps and gathers
 * the failures. The builder queues up to four steps per folder; a step that finds work to do loads
 * the folder's index, changes files where needed and writes the index back with a higher format
 * version. FolderStep frames them: it locks the folder, runs the step and, on failure, undoes it,
 * records the folder with UpgradeErrors and still reports success. Steps of one folder pass state
 * to each other through the index on disk and the shared UpgradeErrors. The collector has to run
 * after them, since its question rests on what they recorded.
 */
#include "works/UpgradeSteps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>

#include "ErrorTexts.h"
#include "FileOps.h"
#include "VersionIndex.h"
#include "base/LogText.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

namespace CVUpgradeNS {

namespace fs = StorageFileOps;

namespace {

std::mutex g_hookLock;
std::function<int(const std::string&)> g_hook;

// The errno a test injects at the point; 0 normally.
int injected(const std::string& point) {
  // The hook runs while this lock is held, so a hook must not call gvSetUpgradeFaultHookForTests:
  // the mutex is not recursive and the thread would block on itself.
  std::lock_guard<std::mutex> hold(g_hookLock);
  return g_hook ? g_hook(point) : 0;
}

constexpr WORD kServerControlCategory = 9;
constexpr int kBusyWaitMs = 5000;

// An errno of 0 still throws, with a general I/O code, so a call that failed without setting errno
// cannot pass for success.
[[noreturn]] void throwErrno(int err, const std::string& what) {
  plat::throwComError(err ? plat::hresultFromErrno(err) : E_KESH_IO_ERROR, what);
}

std::string indexPath(const std::string& folder) { return gzPathAppend(folder, "index.xml"); }

// The empty string is refused because strtoul would read it as 0. The cast to unsigned char is
// needed because isxdigit is undefined for negative values, which bytes above 127 are where char
// is signed.
bool hexName(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The document id of a folder: its last component read as hexadecimal.
int32_t documentIdOf(const std::string& folder) {
  std::string name = folder;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name = plat::baseName(name);
  // Ids with the top bit set become negative: "ffffffff" gives -1. Code that prints an id or
  // version casts back to uint32_t first, so the same eight digits come out again.
  return static_cast<int32_t>(std::strtoul(name.c_str(), nullptr, 16));
}

// Whether format major.minor is newer than x.y. Steps pass the last format they still upgrade: for
// 7.0, an index at 7.1 or 8.0 is above and is left alone, while 7.0 and 6.5 are not.
bool above(int major, int minor, int x, int y) { return major > x || (major == x && minor > y); }

// The folder's advisory lock, held exclusively for one step.
class StepLock {
 public:
  // The wait also fails when the folder does not exist, so the folder is looked at afterwards to
  // tell "gone" from "in use" in the log.
  explicit StepLock(const std::string& folder) {
    if (lock_.ExclusiveWithin(folder, kBusyWaitMs)) return;
    if (!fs::IsDirectory(folder)) plat::throwComError(E_ZLC_IO_ERROR, "The folder " + folder + " is gone.");
    plat::throwComError(E_ZLC_INVALID_OPERATION, "The folder " + folder + " stayed in use by other operations.");
  }

 private:
  fs::FolderLock lock_;
};

// The index file's bytes and mode, as a step found them.
struct IndexCopy {
  bool taken = false;
  std::string bytes;
  mode_t mode = plat::kPrivateFileMode;

  // Has to run before the step writes the index, because it reads the file on disk and not the
  // VersionIndex in memory. Taking it ahead of the first change also means that a failed read
  // leaves nothing to undo.
  void take(const std::string& folder) {
    const std::string path = indexPath(folder);
    if (int err = plat::readFile(path, bytes, kMaxIndexFileBytes)) throwErrno(err, "Could not read " + path);
    fs::GetMode(path, mode);
    taken = true;
  }
  // Puts the bytes back whole (temporary file, flush, rename).
  void restore(const std::string& folder) const {
    const std::string path = indexPath(folder);
    int err = injected("restore " + path);
    if (!err)
      err = plat::writeFileAtomic(path, bytes, mode & 07777, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure);
    if (err) throwErrno(err, "Could not restore " + path);
  }
};

VersionIndex loadIndex(const std::string& folder) {
  const std::string path = indexPath(folder);
  if (fs::IsReadOnly(path)) fs::ClearAttributes(path);
  VersionIndex index;
  HRESULT hr = index.mhLoad(path);
  if (FAILED(hr)) plat::throwComError(hr, "Could not load contents file " + path);
  return index;
}

// The version passed here is what later steps and later runs compare against. After 7.1 is
// written, the 7.1 step skips the folder, and the 7.2 step, which passes over indexes above 7.1,
// still takes it.
void saveIndex(const VersionIndex& index, const std::string& folder, int major, int minor) {
  const std::string path = indexPath(folder);
  if (int err = injected("write-index " + folder)) throwErrno(err, "Could not write " + path);
  HRESULT hr = index.mhSaveAs(path, major, minor);
  if (FAILED(hr)) plat::throwComError(hr, "Could not write " + path);
}

// A hard link of `from` under `to`; a link of the same file there already counts.
void linkFile(const std::string& from, const std::string& to) {
  int err = injected("link " + to);
  if (!err && ::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    // The same file under the new name is what an interrupted run or a repeated undo leaves
    // behind, so it counts as done. A different file there stays an error, because its data would
    // be hidden behind the wrong version.
    if (err == EEXIST && fs::SameFile(from, to)) err = 0;
  }
  if (err) throwErrno(err, "Failed to rename\n \"" + from + "\"\n to\n \"" + to + "\"");
}

void unlinkFile(const std::string& path) {
  int err = injected("unlink " + path);
  // A name that is already gone counts as removed, which lets an undo that stopped halfway be
  // tried again.
  if (!err && ::unlink(path.c_str()) != 0 && errno != ENOENT) err = errno;
  if (err) throwErrno(err, "Could not remove " + path);
}

// Copies `source` to `target` (which must not exist) through a flushed temporary file,
// with the source's mode.
void copyFileNew(const std::string& source, const std::string& target) {
  // From here each action runs only while err is 0, so closing the descriptor and removing the
  // temporary file are handled in one place whichever action failed.
  int err = injected("restore " + target);
  std::string bytes;
  if (!err) err = plat::readFile(source, bytes);
  std::string temp;
  int fd = -1;
  if (!err) {
    // The temporary file lies in the target's own folder, which keeps the later rename within one
    // file system.
    fd = fs::MakeTempFile(plat::parentDirectory(target), temp);
    if (fd < 0) err = errno;
  }
  if (!err && plat::writeAll(fd, bytes) != 0) err = errno ? errno : EIO;
  // The bytes are flushed before the rename, so that the final name does not appear ahead of its
  // data after a crash.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (fd >= 0) ::close(fd);
  mode_t mode = plat::kReadOnlyFileMode;
  fs::GetMode(source, mode);
  // Renaming without replacing makes a file that turned up under the target name an error instead
  // of overwriting it.
  if (!err) err = fs::RenameNoReplace(temp, target);
  if (err) {
    if (!temp.empty()) ::unlink(temp.c_str());
    throwErrno(err, "Could not copy " + source + " to " + target);
  }
  fs::SetMode(target, plat::lessUmask(mode & 07777));
  fs::SyncParent(target);
}

// A step of one folder: the common frame of every kind.
class FolderStep : public Transaction::Op {
 public:
  FolderStep(std::string folder, UpgradeErrors* errors) : folder_(std::move(folder)), errors_(errors) {}

  HRESULT mhDo(ProgressCallback*) override {
    // The version tests in the steps have an upper limit only. If the 7.1 step failed and left the
    // index at 7.0, the 7.2 step would still accept it and write 7.2, and the references would
    // never be made. Passing over failed folders prevents that.
    if (errors_ && errors_->mbHasFailed(folder_)) return S_OK;
    // A folder that an earlier step moved aside.
    if (!fs::IsDirectory(folder_)) return S_OK;
    try {
      StepLock lock(folder_);
      run();
    } catch (const plat::ComError& e) {
      // Undo comes before the failure is recorded. S_OK is returned either way, so one bad folder
      // does not stop the upgrade of the others; the collector decides later what the failures
      // mean.
      revert();
      if (errors_) errors_->mvAddError(folder_, e.Error(), e.Description());
    } catch (const std::bad_alloc&) {
      revert();
      if (errors_) errors_->mvAddError(folder_, E_OUTOFMEMORY, {});
    } catch (const std::exception&) {
      revert();
      if (errors_) errors_->mvAddError(folder_, E_FAIL, {});
    }
    return S_OK;
  }

  void mhUndo() override {
    try {
      // False for a step that skipped its folder and for one whose failure was already reverted,
      // so a rollback does not undo twice. If the revert itself failed, the step still counts as
      // changed and the undo is tried again here.
      if (!changed()) return;
      StepLock lock(lockPath());
      undo();
    } catch (const plat::ComError& e) {
      if (errors_) errors_->mvUndoFailed(folder_, e.Error(), e.Description());
    } catch (const std::exception&) {
      if (errors_) errors_->mvUndoFailed(folder_, E_FAIL, {});
    }
  }

  std::string mzGetDescription(bool rollingBack) override {
    return (rollingBack ? "Rolling back archive " : "Upgrading archive ") + folder_ + "...";
  }

 protected:
  // An implementation throws on failure and must have its record of changes up to date at each
  // point where it can throw, because changed() and undo() work from that record alone.
  virtual void run() = 0;
  // Whether there is anything to undo.
  virtual bool changed() const = 0;
  virtual void undo() = 0;
  // The folder to lock while undoing: the folder itself unless it was moved.
  virtual std::string lockPath() const { return folder_; }
  // After a failure of run(): gives back what run() did so far; never throws.
  void revert() {
    try {
      if (changed()) undo();
    } catch (const plat::ComError& e) {
      if (errors_) errors_->mvUndoFailed(folder_, e.Error(), e.Description());
    } catch (const std::exception&) {
      if (errors_) errors_->mvUndoFailed(folder_, E_FAIL, {});
    }
  }

  std::string folder_;
  UpgradeErrors* errors_;
};

// 7.1: identical versions become references; a folder without an index is moved aside.
class Upgrade71 : public FolderStep {
 public:
  using FolderStep::FolderStep;

 protected:
  void run() override {
    if (!fs::Exists(indexPath(folder_))) {
      moveAside();
      return;
    }
    VersionIndex index = loadIndex(folder_);
    // An index at 7.1 or later has been through this step, so it is neither searched for
    // duplicates nor written.
    if (above(index.mlGetFormatMajor(), index.mlGetFormatMinor(), 7, 0)) return;
    const std::string ext = index.mzGetExtension();
    // Only the uncompressed version files are compared. The map orders them by version number,
    // which the pairing below relies on to keep the lower one.
    std::map<int32_t, std::string> files = gmListVersionFiles(folder_, ext, false);
    std::vector<std::pair<int32_t, std::string>> list(files.begin(), files.end());
    std::set<int32_t> gone;
    std::vector<std::pair<std::string, std::string>> duplicates;  // (file to delete, file that stays)
    // With versions 1, 2 and 3 identical, the pass for 1 turns 2 and 3 into references to 1 and
    // puts both in gone, so the pass for 2 is skipped. Writing the limit as i + 1 < size, not i <
    // size - 1, matters for an empty list, where the unsigned subtraction would wrap.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      if (gone.count(list[i].first)) continue;
      for (size_t j = i + 1; j < list.size(); ++j) {
        if (gone.count(list[j].first)) continue;
        // A version that others already refer to keeps its file: they would lose their data.
        std::vector<int32_t> referrers;
        index.mvGetReferrers(list[j].first, referrers);
        if (!referrers.empty()) continue;
        if (!gbIdenticalFiles(list[j].second, list[i].second)) continue;
        // The lower number keeps the data; the higher becomes a reference to it.
        const int32_t target = index.mlResolveRef(list[i].first);
        // Version i may itself be a reference. If it leads to version j, linking j to the target
        // would make j refer to itself and leave no version holding the data.
        if (target == list[j].first) continue;
        index.mvAddRef(list[j].first, target);
        gone.insert(list[j].first);
        duplicates.emplace_back(list[j].second, list[i].second);
      }
    }
    // The index in memory already has the new references, but the file on disk is still the old
    // one, and that is what is copied.
    copy_.take(folder_);
    saveIndex(index, folder_, 7, 1);
    indexWritten_ = true;
    // The index that makes them references is on disk: now the copies may go.
    for (const auto& [copyPath, keptPath] : duplicates) {
      fs::ClearAttributes(copyPath);
      if (int err = injected("delete " + copyPath)) throwErrno(err, "Could not delete " + copyPath);
      if (fs::DeleteFile(copyPath) != 0) throwErrno(errno, "Could not delete " + copyPath);
      // Noted only after the deletion succeeded, together with the file that stays, because the
      // undo recreates the deleted file from that one's bytes.
      deleted_.emplace_back(copyPath, keptPath);
    }
    fs::SyncDir(folder_);
  }

  bool changed() const override { return !backup_.empty() || indexWritten_; }
  // After moving aside, the folder no longer exists under its old name, so the lock has to be
  // taken where it is now.
  std::string lockPath() const override { return backup_.empty() ? folder_ : backup_; }

  void undo() override {
    if (!backup_.empty()) {
      if (int err = injected("move-back " + backup_)) throwErrno(err, "Could not move " + backup_ + " back");
      // If something new stands at the old path by now, the move back fails and backup_ stays set;
      // nothing is overwritten.
      if (int err = fs::RenameNoReplace(backup_, folder_)) throwErrno(err, "Could not move " + backup_ + " back");
      fs::SyncDir(plat::parentDirectory(folder_));
      backup_.clear();
      return;
    }
    // The copies come back first, then the index that names them as versions of their own.
    while (!deleted_.empty()) {
      // An entry is dropped only once its file is back. When a copy fails, the rest stay listed
      // and a second undo goes on from there; files that already exist are not copied again.
      const auto& [copyPath, keptPath] = deleted_.back();
      if (!fs::Exists(copyPath)) copyFileNew(keptPath, copyPath);
      deleted_.pop_back();
    }
    copy_.restore(folder_);
    indexWritten_ = false;
  }

 private:
  void moveAside() {
    std::string parent = folder_;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    parent = plat::parentDirectory(parent);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stem[64];
    std::snprintf(stem, sizeof stem, "bak-%08x-%04d%02d%02d-%02d%02d.", static_cast<uint32_t>(documentIdOf(folder_)),
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
    // The time in the name goes down to the minute, so the same folder moved aside twice within a
    // minute gets .0 and then .1. EEXIST covers a name taken between the check and the rename; it
    // just moves on to the next number.
    for (int n = 0;; ++n) {
      const std::string path = gzPathAppend(parent, stem + std::to_string(n));
      if (fs::Exists(path)) continue;
      int err = injected("move-aside " + folder_);
      if (!err) err = fs::RenameNoReplace(folder_, path);
      if (err == EEXIST) continue;
      if (err) throwErrno(err, "Could not move the folder " + folder_ + " aside to " + path);
      fs::SyncDir(parent);
      // Set only once the folder has really moved, since a non-empty backup_ is what tells
      // changed() and undo() that there is a move to take back.
      backup_ = path;
      return;
    }
  }

  std::string backup_;
  IndexCopy copy_;
  bool indexWritten_ = false;
  std::vector<std::pair<std::string, std::string>> deleted_;
};

// 7.2: the file name of the database, with the extension on the version files.
class Upgrade72 : public FolderStep {
 public:
  Upgrade72(std::string folder, DbInterface* db, UpgradeErrors* errors)
      : FolderStep(std::move(folder), errors), db_(db) {}

 protected:
  void run() override {
    if (!fs::Exists(indexPath(folder_))) return;
    VersionIndex index = loadIndex(folder_);
    if (above(index.mlGetFormatMajor(), index.mlGetFormatMinor(), 7, 1)) return;
    std::string dbName;
    const bool named = db_ && db_->mbGetFileName(documentIdOf(folder_), dbName);
    copy_.take(folder_);
    // Without a name from the database, or with one equal apart from letter case, no file is
    // touched, but the index is still written as 7.2.
    if (named && !plat::iequals(dbName, index.mzGetFileName())) {
      const std::string oldExt = index.mzGetExtension();
      VersionIndex renamed = index;
      renamed.mvSetFileName(dbName);
      const std::string newExt = renamed.mzGetExtension();
      // The base name lives in the index alone, as version files are named by number and
      // extension. Going from a.doc to b.doc therefore changes only the index, while a.doc to
      // a.docx also renames the files.
      if (oldExt != newExt) {
        auto plain = gmListVersionFiles(folder_, oldExt, false);
        auto packed = gmListVersionFiles(folder_, oldExt, true);
        // All moves are planned before the first link is made, so a taken name stops the step
        // while the folder is still unchanged.
        for (const auto& [version, path] : plain) plan(path, newName(version, newExt, false));
        for (const auto& [version, path] : packed) plan(path, newName(version, newExt, true));
      }
      for (const auto& [from, to] : moves_) {
        linkFile(from, to);
        // Recorded link by link, so that a failure in the middle lets undo() remove just the links
        // made so far.
        linked_.push_back(to);
      }
      index = renamed;
    }
    // The new names are flushed to disk before the index that depends on them is written.
    fs::SyncDir(folder_);
    saveIndex(index, folder_, 7, 2);
    indexWritten_ = true;
    for (const auto& [from, to] : moves_) {
      unlinkFile(from);
      unlinked_.push_back(from);
    }
    fs::SyncDir(folder_);
  }

  // Planned moves alone do not count, as they have not touched the disk.
  bool changed() const override { return indexWritten_ || !linked_.empty(); }

  void undo() override {
    // The old names come back before the index that uses them, the new ones go after.
    for (auto it = unlinked_.rbegin(); it != unlinked_.rend(); ++it) {
      const std::string& to = targetOf(*it);
      // The list is cleared only after the whole loop. A repeated undo meets old names that are
      // already back, and linkFile accepts those as the same file.
      linkFile(to, *it);
    }
    unlinked_.clear();
    if (indexWritten_) {
      // Both sets of names exist at this moment, so the index matches files on disk before and
      // after it is replaced.
      copy_.restore(folder_);
      indexWritten_ = false;
    }
    while (!linked_.empty()) {
      const std::string path = linked_.back();
      // Only a name that still has its old twin goes.
      for (const auto& [from, to] : moves_)
        if (to == path && fs::Exists(from)) unlinkFile(path);
      // The check for the old name just above keeps the last link to a version's data from being
      // removed.
      linked_.pop_back();
    }
    fs::SyncDir(folder_);
  }

 private:
  void plan(const std::string& from, const std::string& to) {
    if (from == to) return;
    if (fs::Exists(to) && !fs::SameFile(from, to))
      plat::throwComError(E_ZLC_IO_ERROR,
                          "Failed to rename\n \"" + from + "\"\n to\n \"" + to + "\": the name is taken");
    moves_.emplace_back(from, to);
  }
  // The number is always written with eight digits: version 26 with extension doc becomes
  // 0000001a.doc, or 0000001a.doc.gz when compressed. A file found as 1a.doc thus gets the padded
  // form when it is renamed.
  std::string newName(int32_t version, const std::string& ext, bool compressed) const {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<uint32_t>(version));
    std::string name = hex;
    if (!ext.empty()) name += "." + ext;
    if (compressed) name += ".gz";
    return gzPathAppend(folder_, name);
  }
  const std::string& targetOf(const std::string& from) const {
    for (const auto& m : moves_)
      if (m.first == from) return m.second;
    return from;
  }

  DbInterface* db_;
  IndexCopy copy_;
  bool indexWritten_ = false;
  std::vector<std::pair<std::string, std::string>> moves_;  // (old path, new path)
  std::vector<std::string> linked_, unlinked_;
};

// 8.0 and 9.0: version identifiers from the database.
class UpgradeUids : public FolderStep {
 public:
  UpgradeUids(std::string folder, DbInterface* db, UpgradeErrors* errors, int major, int kind)
      : FolderStep(std::move(folder), errors), db_(db), major_(major), kind_(kind) {}

 protected:
  void run() override {
    if (!fs::Exists(indexPath(folder_))) return;
    VersionIndex index = loadIndex(folder_);
    // The test uses the major number alone: the 8.0 step takes any 7.x index and the 9.0 step any
    // 8.x.
    if (index.mlGetFormatMajor() >= major_) return;
    if (kind_ == kArchiveFolder) {
      std::map<int32_t, uint64_t> uids;
      // Without a database or identifiers for the document, the index stays as it is, its format
      // version included.
      if (!db_ || !db_->mbGetVersionUIDs(documentIdOf(folder_), uids)) return;
      // These changes stay in memory until saveIndex, so the copy taken next still holds the old
      // identifiers.
      for (const auto& [version, uid] : uids) index.mvSetValue(version, uid);
    }
    copy_.take(folder_);
    saveIndex(index, folder_, major_, 0);
    indexWritten_ = true;
  }

  bool changed() const override { return indexWritten_; }

  void undo() override {
    copy_.restore(folder_);
    indexWritten_ = false;
  }

 private:
  DbInterface* db_;
  int major_;
  int kind_;
  IndexCopy copy_;
  bool indexWritten_ = false;
};

}  // namespace

void gvSetUpgradeFaultHookForTests(std::function<int(const std::string& point)> hook) {
  std::lock_guard<std::mutex> hold(g_hookLock);
  g_hook = std::move(hook);
}

std::map<int32_t, std::string> gmListVersionFiles(const std::string& folder, const std::string& extension,
                                                  bool compressed) {
  std::map<int32_t, std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  std::string suffix = extension.empty() ? "" : "." + extension;
  if (compressed) suffix += ".gz";
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // A suffix match keeps the two listings apart: 0000001a.doc.gz does not end in .doc, and
    // 0000001a.doc does not end in .doc.gz. Without an extension the plain suffix is empty and the
    // whole name must be hexadecimal, which rules out index.xml.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string number = name.substr(0, name.size() - suffix.size());
    // Eight hexadecimal digits are the most that fit in 32 bits; a longer number would be cut off
    // and could land on another version.
    if (!hexName(number) || number.size() > 8) continue;
    const std::string path = gzPathAppend(folder, name);
    struct stat st {};
    // lstat does not follow symbolic links, so a link is passed over like a directory, even when
    // it points to a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int32_t version = static_cast<int32_t>(std::strtoul(number.c_str(), nullptr, 16));
    auto [at, added] = out.emplace(version, path);
    // Different names can give the same number, such as 1a.doc and 0000001a.doc, or 1A.doc and
    // 1a.doc. Taking either one could lose the other's data, so the folder is refused.
    if (!added) {
      ::closedir(dir);
      plat::throwComError(E_ZLC_IO_ERROR, "Two files hold version " + std::to_string(version) + ": " + at->second +
                                              " and " + path + ". Keep one of them and run the upgrade again.");
    }
  }
  ::closedir(dir);
  return out;
}

bool gbIdenticalFiles(const std::string& a, const std::string& b) {
  // A file is not its own duplicate: answering true here could lead a caller to delete the only
  // copy.
  if (a == b) return false;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  struct stat sa {
  }, sb{};
  // Files of different size are ruled out without reading them.
  bool same = ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && sa.st_size == sb.st_size;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (same) {
    const ssize_t na = plat::readSome(fa, ba.data(), ba.size());
    if (na <= 0) {
      // At the end of the first file the second must be at its end too. Reading one more byte
      // catches a file that grew after its size was taken.
      same = na == 0 && plat::readSome(fb, bb.data(), 1) == 0;
      break;
    }
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the second file is read until it matches
    // the first one's block; if it ends early, got stays below na and the files differ.
    while (got < static_cast<size_t>(na)) {
      const ssize_t nb = plat::readSome(fb, bb.data() + got, static_cast<size_t>(na) - got);
      if (nb <= 0) break;
      got += static_cast<size_t>(nb);
    }
    same = got == static_cast<size_t>(na) && std::equal(ba.begin(), ba.begin() + na, bb.begin());
  }
  ::close(fa);
  ::close(fb);
  return same;
}

// ---- the collector ----

HRESULT UpgradeErrors::mhDo(ProgressCallback*) {
  const size_t failed = moFailedFolders().size();
  if (failed == 0) return S_OK;
  // Unlike the folder steps, the collector lets its exception out, and that is what starts the
  // rollback of everything done before it.
  if (!feedback_) plat::throwComError(E_FAIL, "Upgrade failed! Rolling back upgrade.");
  for (;;) {
    ResolveMsgBox question(mzQuestion(failed), kUpgradeQuestionType);
    // A question that could not be put counts as Yes, so the upgrade is not kept without someone's
    // consent.
    if (!feedback_->mbAsk(question) || question.miGetAnswer() == 6)
      plat::throwComError(E_KESH_CANCELLED_BY_USER, "User triggered rollback of upgrade.");
    if (question.miGetAnswer() != 2) return S_OK;
  }
}

std::string UpgradeErrors::mzGetDescription(bool rollingBack) {
  return rollingBack ? "Starting to rollback errors..." : "Checking for failures...";
}

std::string UpgradeErrors::mzQuestion(size_t failed) const {
  return "There were errors upgrading vault \"" + vaultName_ + "\"!\r\n" + std::to_string(failed) +
         " archives failed to upgrade!\r\nReview the Corvane log or the upgrade log for details.\r\n\r\nDo you want to "
         "rollback the upgrade?\r\nClick cancel to suspend the upgrade again.";
}

void UpgradeErrors::mvAddError(const std::string& folder, HRESULT code, const std::string& description) {
  {
    // The lock covers just the list and is released before logging, so slow log calls do not hold
    // up threads asking for failed folders.
    std::lock_guard<std::mutex> hold(lock_);
    failed_.push_back(folder);
  }
  const std::string message = "Failure in vault upgrade for vault \"" + vaultName_ + "\"!\r\nArchive: " + folder +
                              "\r\nError: " + gzVaultErrorText(code) +
                              "\r\nDescription: " + (description.empty() ? "No description" : description);
  gvLogText(code, message, "", "CVUpgradeError::mvAddError", kServerControlCategory);
  if (feedback_) feedback_->mbLog(message);
}

// Only logs. The folder is not added to the failed list here; when the undo followed a failed run,
// mhDo records it right afterwards.
void UpgradeErrors::mvUndoFailed(const std::string& folder, HRESULT code, const std::string& description) {
  const std::string message = "Could not roll back the upgrade of archive " + folder + " in vault \"" + vaultName_ +
                              "\"!\r\nError: " + gzVaultErrorText(code) +
                              "\r\nDescription: " + (description.empty() ? "No description" : description);
  gvLogText(code, message, "", "CVUpgradeError::mvUndoFailed", kServerControlCategory);
  if (feedback_) feedback_->mbLog(message);
}

// Paths are compared as exact text, so all steps of a folder must be given the same spelling; with
// and without a trailing slash would count as two folders.
bool UpgradeErrors::mbHasFailed(const std::string& folder) const {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::string& f : failed_)
    if (f == folder) return true;
  return false;
}

std::vector<std::string> UpgradeErrors::moFailedFolders() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failed_;
}

// ---- the builder ----

void gvQueueUpgradeSteps(const std::string& folder, int major, int minor, DbInterface* db, Transaction& transaction,
                         int kind, UpgradeErrors* errors) {
  // The vault's version decides what is queued, and each step then checks the folder's own index.
  // An archive at 7.1 gets steps 72, 80 and 90, one at 8.0 gets only 90, and an images folder at
  // 6.0 gets 71 and 90. The order matters, as each step raises the version the next one reads.
  const bool archive = kind == kArchiveFolder;
  if (major >= 9) return;
  const bool want71 = major < 7 || (major == 7 && minor == 0);
  const bool want72 = archive && (major < 7 || (major == 7 && minor <= 1));
  const bool want80 = archive && major < 8;
  if (want71) transaction.mvAdd(std::make_unique<Upgrade71>(folder, errors));
  if (want72) transaction.mvAdd(std::make_unique<Upgrade72>(folder, db, errors));
  if (want80) transaction.mvAdd(std::make_unique<UpgradeUids>(folder, db, errors, 8, kind));
  transaction.mvAdd(std::make_unique<UpgradeUids>(folder, db, errors, 9, kind));
}

}  // namespace CVUpgradeNS
