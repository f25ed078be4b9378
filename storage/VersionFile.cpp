#include "VersionFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "Action.h"
#include "FileOps.h"
#include "GzipBlocks.h"
#include "StorageErrors.h"
#include "platform/Errors.h"

namespace ops = StorageFileOps;

namespace {

int makeTempFile(const std::string& folder, std::string& path) { return ops::MakeTempFile(folder, path); }

// Deletes a temporary file and closes its descriptor unless released.
class TempFile {
 public:
  ~TempFile() {
    ops::CloseFd(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  void release() { path.clear(); }
  // Makes the written file the target: synced, closed and renamed over it (a failed
  // rename reported with renameFailureText), then the folder synced.
  void putInPlace(const std::string& target, const char* renameFailureText) {
    if (const int err = plat::flushFile(fd)) gvThrowSystemError("Could not close destination file.", err);
    int err = ops::CloseFd(fd);
    if (err != 0) gvThrowSystemError("Could not close destination file.", err);
    err = ops::RenameReplace(path, target);
    if (err != 0) gvThrowSystemError(renameFailureText, err);
    release();
    ops::SyncParent(target);
  }
  std::string path;
  int fd = -1;
};

uint32_t readFromHandle(int fd, void* buffer, uint32_t length) {
  ssize_t n = ops::ReadSome(fd, buffer, length);
  if (n < 0) gvThrowComError(E_ZLC_IO_ERROR, "Could not transfer data (failed to read from source).");
  return static_cast<uint32_t>(n);
}

void writeToHandle(plat::WriteBehind& destination, const void* buffer, uint32_t length) {
  if (destination.write(buffer, length) != 0)
    gvThrowComError(E_ZLC_IO_ERROR, "Could not transfer data (failed to write to destination).");
}

// The one rule of every block copy.
template <class ReadFn, class WriteFn>
void blockCopy(ReadFn&& readBlock, WriteFn&& writeBlock, int64_t count) {
  std::vector<char> buffer(kCopyBlockSize);
  int64_t remaining = count;
  while (count < 0 || remaining > 0) {
    uint32_t want = kCopyBlockSize;
    if (count >= 0 && remaining < static_cast<int64_t>(want)) want = static_cast<uint32_t>(remaining);
    uint32_t got = readBlock(buffer.data(), want);
    if (got == 0) {
      if (count < 0) return;
      gvThrowComError(E_ZLC_IO_ERROR, "Could not transfer data (failed to read from source).");
    }
    writeBlock(buffer.data(), got);
    if (count >= 0) remaining -= got;
  }
}

}  // namespace

// ---------------------------------------------------------------- ExistingVersion

ExistingVersion::ExistingVersion(const std::string& path, bool kept, int folderFd) : path_(path) {
  if (kept) {
    kept_ = std::make_unique<ops::KeptFile>();
    const int err = kept_->Open(path, folderFd);
    if (err != 0) gvThrowComError(E_ZLC_FILE_NOT_FOUND, "Failed to open version file.");
    fd_ = kept_->Fd();
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) gvThrowComError(E_ZLC_FILE_NOT_FOUND, "Failed to open version file.");
  }
  ahead_ = std::make_unique<plat::ReadAhead>(fd_);
}

ExistingVersion::~ExistingVersion() { Execute(); }

void ExistingVersion::Execute() {
  if (kept_) {
    kept_->Close();  // kept open for the next reader, unless handed out
    kept_.reset();
    fd_ = -1;
  }
  ops::CloseFd(fd_);
}

int ExistingVersion::Handle() {
  if (kept_ && fd_ >= 0 && !handedOut_) {
    // The caller's descriptor is its own (other readers may share the kept one), at
    // offset 0: the caller's reads go on where this reader's ended.
    if (kept_->HandOut() != 0) gvThrowSystemError("Couldn't read from file.");
    fd_ = kept_->Fd();
    ahead_ = std::make_unique<plat::ReadAhead>(fd_);
    handedOut_ = true;
    if (read_ != 0 && ::lseek(fd_, read_, SEEK_SET) < 0) gvThrowSystemError("Couldn't read from file.");
  }
  return fd_;
}

uint32_t ExistingVersion::Read(void* buffer, uint32_t length) {
  const size_t want = std::min<uint32_t>(length, 0x7FFFF000u);
  ssize_t n;
  if (kept_ && !handedOut_) {
    do n = ::pread(fd_, buffer, want, read_);
    while (n < 0 && errno == EINTR);
  } else {
    n = ops::ReadSome(fd_, buffer, want);
  }
  if (n < 0) gvThrowSystemError("Couldn't read from file.");
  read_ += n;
  ahead_->noteRead(read_);
  return static_cast<uint32_t>(n);
}

void ExistingVersion::Write(const void*, uint32_t) {
  gvThrowComError(E_ZLC_INVALID_OPERATION, "Can't write to existing version.");
}

uint64_t ExistingVersion::Size() {
  // A stored version never changes in place: its size is the one it was opened with.
  if (kept_) return static_cast<uint64_t>(kept_->Size());
  struct stat st;
  if (::fstat(fd_, &st) != 0) gvThrowSystemError("Could not get version file size.");
  return static_cast<uint64_t>(st.st_size);
}

// ---------------------------------------------------------------- NewVersion

NewVersion::NewVersion(const std::string& targetPath, const std::string& postfix) : target_(targetPath) {
  if (!postfix.empty()) {
    postfix_ = postfix[0] == '.' ? postfix : "." + postfix;
    if (target_.size() > postfix_.size() &&
        target_.compare(target_.size() - postfix_.size(), postfix_.size(), postfix_) == 0)
      target_.resize(target_.size() - postfix_.size());
    compressedPath_ = target_ + postfix_;
  }
  fd_ = makeTempFile(ops::ParentDir(target_), temp_);
  if (fd_ < 0) gvThrowSystemError("Failed to create version file.");
  behind_ = std::make_unique<plat::WriteBehind>(fd_);
}

NewVersion::~NewVersion() {
  ops::CloseFd(fd_);
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  if (executed_ && !finished_) Undo();
}

uint32_t NewVersion::Read(void*, uint32_t) { gvThrowComError(E_ZLC_INVALID_OPERATION, "Can't read from new file."); }

void NewVersion::Write(const void* buffer, uint32_t length) {
  if (fd_ < 0) gvThrowComError(E_ZLC_INVALID_OPERATION, "Could not write to version file.");
  int err = behind_->write(buffer, length);
  // The file form: the file and the errno (a full disk's ENOSPC) for the log.
  if (err != 0) gvThrowFileError(E_ZLC_IO_ERROR, "Could not write to version file.", "writing", temp_, err);
}

uint64_t NewVersion::Size() { gvThrowComError(E_ZLC_INVALID_OPERATION, "Can't get size of new file."); }

void NewVersion::Execute() {
  if (finished_) gvThrowComError(E_ZLC_INVALID_OPERATION, "Could not move version file into position.");
  if (executed_) return;
  // The data must be on disk before the version can appear under its name. A failure of
  // the write-behind's own flushes is reported here (Files.h).
  if (fd_ >= 0) {
    if (const int err = behind_->finish()) gvThrowSystemError("Could not write to version file.", err);
    if (const int err = plat::flushFile(fd_)) gvThrowSystemError("Could not write to version file.", err);
    int err = ops::CloseFd(fd_);
    // The file form: the file and the errno (a full disk's ENOSPC) for the log.
    if (err != 0) gvThrowFileError(E_ZLC_IO_ERROR, "Could not write to version file.", "writing", temp_, err);
  }
  // An existing file of the version is kept until commit, so a roll-back brings it
  // back; the target never goes missing (a hard link keeps it under both names).
  if (ops::Exists(target_)) {
    int err = ops::MoveAsideNumbered(target_, "deleted", oldAside_, true, &oldKeptAsLink_);
    if (err != 0) gvThrowSystemError("Could not move version file into position.", err);
  }
  int err = ops::RenameReplace(temp_, target_);
  if (err != 0) {
    if (!oldAside_.empty()) {
      if (oldKeptAsLink_)
        ::unlink(oldAside_.c_str());
      else
        ops::RenameNoReplace(oldAside_, target_);
      oldAside_.clear();
    }
    gvThrowSystemError("Could not move version file into position.", err);
  }
  temp_.clear();
  executed_ = true;
  ops::SetReadOnly(target_);
  if (!compressedPath_.empty() && ops::Exists(compressedPath_)) {
    if (ops::MoveAsideNumbered(compressedPath_, "deleted", compressedAside_) != 0) compressedAside_.clear();
  }
  err = syncFolder_ ? ops::SyncParent(target_) : 0;
  if (err != 0) {
    Undo();
    gvThrowSystemError("Could not move version file into position.", err);
  }
}

void NewVersion::Undo() {
  finished_ = true;
  if (executed_) {
    if (!oldAside_.empty()) {
      // Puts the old file back in one step.
      ops::RenameReplace(oldAside_, target_);
      oldAside_.clear();
    } else {
      ops::DeleteFile(target_);
    }
    if (!compressedAside_.empty()) {
      ops::RenameNoReplace(compressedAside_, compressedPath_);
      compressedAside_.clear();
    }
    ops::SyncParent(target_);
  }
  ops::CloseFd(fd_);
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

void NewVersion::Rollback() {
  if (finished_) return;
  Undo();
}

void NewVersion::Commit() {
  if (finished_) return;
  finished_ = true;
  if (!oldAside_.empty()) ops::DeleteFile(oldAside_);
  if (!compressedAside_.empty()) ops::DeleteFile(compressedAside_);
  oldAside_.clear();
  compressedAside_.clear();
}

// ---------------------------------------------------------------- ZippedVersion

ZippedVersion::ZippedVersion(const std::string& path, uint64_t storedSize) : size_(storedSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) gvThrowComError(E_ZLC_FILE_NOT_FOUND, "Failed to open zipped version file.");
  gzFile gz = ::gzdopen(fd, "rb");
  if (!gz) {
    ::close(fd);
    gvThrowComError(E_ZLC_FILE_NOT_FOUND, "Failed to open zipped version file.");
  }
  gz_ = gz;
  ::gzbuffer(gz, 64 * 1024);
  direct_ = ::gzdirect(gz) != 0;
  if (direct_) {
    // Not gzip data: the file is read as it is, and its size is its size on disk.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::gzclose(gz);
      gz_ = nullptr;
      gvThrowSystemError("Could not get version file size.", err);
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
}

ZippedVersion::~ZippedVersion() { Execute(); }

void ZippedVersion::Execute() {
  if (gz_) {
    ::gzclose(static_cast<gzFile>(gz_));
    gz_ = nullptr;
  }
}

uint32_t ZippedVersion::Read(void* buffer, uint32_t length) {
  if (!gz_) gvThrowComError(E_ZLC_INVALID_OPERATION, "Couldn't read from zipped file.");
  gzFile gz = static_cast<gzFile>(gz_);
  errno = 0;
  int n = ::gzread(gz, buffer, std::min<uint32_t>(length, INT_MAX / 2));
  int err = errno;
  int zerr = Z_OK;
  const char* msg = ::gzerror(gz, &zerr);
  // zlib reports cut-off data as the end with Z_BUF_ERROR set: that is damage, not the end.
  if (n < 0 || (n == 0 && zerr != Z_OK)) gvThrowZlibError("Couldn't read from zipped file.", zerr, msg, err);
  return static_cast<uint32_t>(n);
}

void ZippedVersion::Write(const void*, uint32_t) {
  gvThrowComError(E_ZLC_INVALID_OPERATION, "Can't write to existing version.");
}

int ZippedVersion::Handle() { gvThrowComError(E_ZLC_INVALID_OPERATION, "Version handle should not be accessed."); }

// ---------------------------------------------------------------- block copies

void gvCopyVersionToHandle(VersionFile& source, int destination, int64_t count) {
  plat::WriteBehind to(destination);
  blockCopy([&](char* b, uint32_t n) { return source.Read(b, n); },
            [&](const char* b, uint32_t n) { writeToHandle(to, b, n); }, count);
}

void gvCopyHandleToVersion(int source, VersionFile& destination, int64_t count) {
  blockCopy([&](char* b, uint32_t n) { return readFromHandle(source, b, n); },
            [&](const char* b, uint32_t n) { destination.Write(b, n); }, count);
}

void gvCopyHandleToHandle(int source, int destination, int64_t count) {
  plat::WriteBehind to(destination);
  blockCopy([&](char* b, uint32_t n) { return readFromHandle(source, b, n); },
            [&](const char* b, uint32_t n) { writeToHandle(to, b, n); }, count);
}

// ---------------------------------------------------------------- gzip

namespace {

// The test points of compressions side by side are reached one at a time (a test's hook
// counts them).
void compressionTestPoint(const char* step) {
  static std::mutex one;
  std::lock_guard<std::mutex> hold(one);
  gvArchiveStoreTestPoint(step);
}

}  // namespace

void gvCompressVersion(VersionFile& source, const std::string& target) {
  std::vector<VersionCompression> one{{&source, target}};
  gvCompressVersions(one);
}

void gvCompressVersions(const std::vector<VersionCompression>& files, plat::FolderSync folderSync) {
  std::vector<TempFile> temps(files.size());
  std::vector<std::exception_ptr> errors(files.size());
  // Each file written and flushed on its own thread: flushes that run together are
  // one commit of the file system's journal.
  gvGzipSideBySide(files.size(), [&](size_t i) {
    try {
      TempFile& temp = temps[i];
      temp.fd = makeTempFile(ops::ParentDir(files[i].target), temp.path);
      if (temp.fd < 0) gvThrowSystemError("Could not open destination file.");
      plat::WriteBehind to(temp.fd);
      VersionFile& source = *files[i].source;
      gvGzipInBlocks([&](char* buffer, uint32_t length) { return source.Read(buffer, length); },
                     [&](const char* data, size_t length) {
                       if (to.write(data, length) != 0) gvThrowSystemError("Could not write to destination file.");
                     },
                     0, [] { compressionTestPoint("gzip:after-block"); });
      if (const int err = to.finish()) gvThrowSystemError("Could not write to destination file.", err);
      if (const int err = plat::flushFile(temp.fd)) gvThrowSystemError("Could not close destination file.", err);
      if (const int err = ops::CloseFd(temp.fd)) gvThrowSystemError("Could not close destination file.", err);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);  // the temporary files go with `temps`
  // Every file is durable: now they take their names, and each folder is synced once.
  std::vector<std::string> placed, folders;
  try {
    for (size_t i = 0; i < files.size(); ++i) {
      compressionTestPoint("gzip:before-place");
      const int err = ops::RenameReplace(temps[i].path, files[i].target);
      if (err != 0) gvThrowSystemError("Could not close destination file.", err);
      temps[i].release();
      placed.push_back(files[i].target);
      const std::string folder = ops::ParentDir(files[i].target);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
  } catch (...) {
    for (const std::string& target : placed) ::unlink(target.c_str());
    throw;
  }
  compressionTestPoint("gzip:before-folder-sync");
  if (folderSync == plat::FolderSync::kLeftToCaller) return;
  for (const std::string& folder : folders) ops::SyncDir(folder);
}

void gvDecompressVersion(VersionFile& source, const std::string& target) {
  TempFile temp;
  temp.fd = makeTempFile(ops::ParentDir(target), temp.path);
  if (temp.fd < 0) gvThrowSystemError("Failed to create version file.");
  std::vector<char> buffer(kCopyBlockSize);
  plat::WriteBehind behind(temp.fd);
  int64_t total = 0;
  for (;;) {
    uint32_t n = source.Read(buffer.data(), kCopyBlockSize);
    if (n == 0) break;
    total += n;
    const char* p = buffer.data();
    while (n > 0) {
      ssize_t w = ::write(temp.fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        gvThrowSystemError("Could not write to destination file.");
      }
      if (w == 0) gvThrowSystemError("Not all data were writen into the file.", ENOSPC);
      p += w;
      n -= static_cast<uint32_t>(w);
    }
    if (const int err = behind.noteWritten(total)) gvThrowSystemError("Could not write to destination file.", err);
  }
  temp.putInPlace(target, "Failed to create version file.");
}
