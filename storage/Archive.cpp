#include "Archive.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "ErrorTexts.h"
#include "FileOps.h"
#include "ReplaceFile.h"
#include "StorageErrors.h"
#include "UsablePath.h"
#include "platform/Boundary.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {

constexpr uint32_t kBlockSize = 8192;

bool isFileNotFound(const plat::ComError& e) { return e.Error() == E_ZLC_FILE_NOT_FOUND; }

// A document file name reaches version file names through its extension.
void checkFileName(const std::string& name) {
  if (!name.empty() && !gbIsSafeNameComponent(name)) throwPlain(E_INVALIDARG);
}

// Reads exactly `length` bytes; false at a premature end. A read failure throws.
bool readExact(int fd, void* buffer, size_t length, const char* failureText) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = StorageFileOps::ReadSome(fd, p + done, length - done);
    if (n < 0) gvThrowComError(E_ZLC_IO_ERROR, failureText);
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// replace.bin read through the object's descriptor.
class ReplaceFileDescriptor : public ReplaceFileSource {
 public:
  explicit ReplaceFileDescriptor(int fd) : fd_(fd) {}
  bool mbReadExact(void* buffer, size_t length, const char* failureText) override {
    return readExact(fd_, buffer, length, failureText);
  }
  void mvSeek(uint64_t position) override {
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0)
      gvThrowComError(E_ZLC_IO_ERROR, "Failed to set file pointer.");
  }

 private:
  int fd_;
};

// Copies up to `count` bytes (a negative count: to the source's end) from one
// descriptor to the other inside the kernel, from and to the current positions.
// Returns the bytes copied; stops early, without an error, where the kernel cannot
// do the copy (a pipe, a socket, a descriptor not open for the direction, a failing
// device): the caller goes on with its own block loop from the positions reached,
// which reports a real failure precisely. `ended` tells that the source ended.
int64_t kernelCopy(int from, int to, int64_t count, bool& ended) {
  ended = false;
  constexpr size_t kChunk = size_t(1) << 30;
  int64_t done = 0;
  bool useSendfile = false;
  while (count < 0 || done < count) {
    size_t want = count < 0 ? kChunk : static_cast<size_t>(std::min<int64_t>(count - done, kChunk));
    ssize_t n =
        useSendfile ? ::sendfile(to, from, nullptr, want) : ::copy_file_range(from, nullptr, to, nullptr, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !useSendfile && done == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      useSendfile = true;  // the destination may be a pipe or a socket
      continue;
    }
    if (n < 0) break;
    if (n == 0) {
      ended = true;
      break;
    }
    done += n;
  }
  return done;
}

// The cold-storage restore's callback: runs the caller's IArchiveOpExtCb.
class CSOpCb : public ArchiveOpCb {
 public:
  explicit CSOpCb(IArchiveOpExtCb* cb) : cb_(cb) {}
  HRESULT Exec() override { return cb_ ? cb_->Exec() : S_OK; }

 private:
  IArchiveOpExtCb* cb_;
};

}  // namespace

Archive::Archive() = default;

Archive::~Archive() {
  // Releasing the object undoes an open operation.
  AbandonOperation();
}

HRESULT Archive::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_OF(IArchive)) {
    *out = static_cast<IArchive*>(static_cast<IArchive2*>(this));
  } else if (iid == IID_OF(IArchVerInfo)) {
    *out = static_cast<IArchVerInfo*>(static_cast<IArchVerInfo2*>(this));
  } else if (iid == IID_OF(IArchVerInfo1)) {
    *out = static_cast<IArchVerInfo1*>(static_cast<IArchVerInfo2*>(this));
  } else {
    return ComObject::QueryInterface(iid, out);
  }
  AddRef();
  return S_OK;
}

void Archive::mvSplitDocumentPath(const std::string& path, std::string& root, uint32_t& documentId) {
  if (path.find('\0') != std::string::npos) throwPlain(E_INVALIDARG);
  std::string usable;
  if (!gbMakeUsablePath(path, usable)) gvThrowComError(E_ACCESSDENIED, "Could not get valid path.");
  // No component may lead out of the archive root.
  size_t start = 0;
  while (start <= usable.size()) {
    size_t end = usable.find('/', start);
    if (end == std::string::npos) end = usable.size();
    if (usable.compare(start, end - start, "..") == 0 && end - start == 2) throwPlain(E_INVALIDARG);
    start = end + 1;
  }
  size_t slash = usable.rfind('/');
  std::string last = usable.substr(slash + 1);
  if (!gbParseDocumentId(last, documentId)) throwPlain(E_INVALIDARG);
  root = usable.substr(0, slash + 1);
}

std::unique_ptr<IArchiveStore> Archive::mpoCreateArchiveStore(const std::string& root, uint32_t documentId, bool create,
                                                              const std::string& fileName) {
  if (create && buildAside_)
    return std::make_unique<ArchiveStore>(root, documentId, ArchiveStore::BuildAside{}, fileName);
  return std::make_unique<ArchiveStore>(root, documentId, create, fileName);
}

bool Archive::folderMissing(const std::string& path) {
  // A store's set-up reports a missing document by throwing, after its lock and its
  // look at the folder's marks: where the folder is not there at all, one stat tells.
  std::string root;
  uint32_t documentId = 0;
  mvSplitDocumentPath(path, root, documentId);
  struct stat st {};
  return ::stat(ArchiveStore::mzMakeFolderPath(root, documentId).c_str(), &st) != 0 && errno == ENOENT;
}

void Archive::mvOpenStore(const std::string& path, bool create, const std::string& fileName,
                          std::unique_ptr<IArchiveStore>* target) {
  std::string root;
  uint32_t documentId = 0;
  mvSplitDocumentPath(path, root, documentId);
  const std::string name = fileName.empty() ? std::string("unknown.unk") : fileName;
  if (target) {
    *target = mpoCreateArchiveStore(root, documentId, create, name);
    return;
  }
  // A new operation undoes the one that is open (before the new store looks at the
  // folder, so a folder that the old operation created is gone first).
  mvCloseReplaceFile();
  store_.reset();
  storeEnded_ = false;
  writeFailed_ = S_OK;
  store_ = mpoCreateArchiveStore(root, documentId, create, name);
}

IArchiveStore& Archive::mroOpenStore() {
  // A store that RenameArchive, PutFileCopyTopVer or SetVersionUID ended stays until
  // CloseOperation / AbandonOperation but takes no further work.
  if (!store_ || storeEnded_) throwPlain(E_ZLC_INVALID_OPERATION);
  return *store_;
}

void Archive::mvCloseReplaceFile() {
  replacePending_ = false;
  StorageFileOps::CloseFd(replaceFd_);
  if (!replacePath_.empty()) {
    if (StorageFileOps::Exists(replacePath_)) StorageFileOps::DeleteFile(replacePath_);
    replacePath_.clear();
  }
}

// ---- IArchive ----

HRESULT Archive::AddFile(const std::string& bsLocalPath, int64_t, const std::string& bsFileName, DATE oFileDate,
                         int64_t* plArcFile) {
  return guarded([&] {
    if (!plArcFile) return E_POINTER;
    handleGiven_ = true;
    *plArcFile = -1;
    checkFileName(bsFileName);
    mvOpenStore(bsLocalPath, true, bsFileName);
    store_->PrepareNewVersion(1, oFileDate, 0);
    int64_t fd = store_->GetVersionHandle();
    if (fd == -1) return E_ZLC_IO_ERROR;
    *plArcFile = fd;
    return S_OK;
  });
}

HRESULT Archive::PutFile(const std::string& bsLocalPath, int32_t lRevision, int32_t, DATE oFileDate) {
  return guarded([&] {
    handleGiven_ = false;
    if (lRevision < 0 || lRevision == INT32_MAX) return E_INVALIDARG;
    mvOpenStore(bsLocalPath, false, {});
    store_->PrepareNewVersion(lRevision + 1, oFileDate, 0);
    return S_OK;
  });
}

HRESULT Archive::GetFile(const std::string& bsLocalPath, int32_t lRevision, int64_t llVersionUID,
                         int64_t* pllFileSize) {
  return guarded([&] {
    handleGiven_ = false;
    if (!pllFileSize) return E_POINTER;
    if (lRevision < 0) return E_INVALIDARG;
    mvOpenStore(bsLocalPath, false, {});
    store_->OpenVersion(lRevision, static_cast<uint64_t>(llVersionUID), 0, true);
    *pllFileSize = static_cast<int64_t>(store_->GetVersionSize());
    return S_OK;
  });
}

HRESULT Archive::RollbackTo(const std::string& bsLocalPath, int32_t lRevision) {
  return guarded([&] {
    handleGiven_ = false;
    if (lRevision < 0) return E_INVALIDARG;
    mvOpenStore(bsLocalPath, false, {});
    if (store_->IsVersionInColdStorage(lRevision)) return E_KESH_FILE_IN_COLDSTORAGE;
    store_->RollbackToVersion(lRevision);
    if (store_->GetCompressionKind(lRevision) == 1) store_->DecompressVersion(lRevision);
    return S_OK;
  });
}

HRESULT Archive::Delete(const std::string& bsLocalPath) {
  return guarded([&] {
    handleGiven_ = false;
    mvOpenStore(bsLocalPath, false, {});
    store_->DeleteArchive();
    return S_OK;
  });
}

HRESULT Archive::Read(int64_t* plOSFHandle) {
  return guarded([&] {
    if (!plOSFHandle) return E_POINTER;
    IArchiveStore& store = mroOpenStore();
    int fd = static_cast<int>(*plOSFHandle);
    *plOSFHandle = -1;
    HRESULT hr = guarded([&] {
      int64_t remaining = static_cast<int64_t>(store.GetVersionSize());
      // A plain version is copied inside the kernel; a compressed one is read through
      // the store (gzip) in blocks.
      int64_t source = -1;
      try {
        source = store.GetVersionHandle();
      } catch (const plat::ComError&) {
        source = -1;
      }
      if (source >= 0 && remaining > 0) {
        bool ended = false;
        remaining -= kernelCopy(static_cast<int>(source), fd, remaining, ended);
        if (ended && remaining > 0)
          gvThrowComError(E_ZLC_IO_ERROR, "Could not transfer data (failed to read from source).");
      }
      std::vector<unsigned char> block(kBlockSize);
      while (remaining > 0) {
        uint32_t want = remaining < kBlockSize ? static_cast<uint32_t>(remaining) : kBlockSize;
        uint32_t got = store.ReadVersionData(block.data(), want);
        if (got == 0) gvThrowComError(E_ZLC_IO_ERROR, "Could not transfer data (failed to read from source).");
        if (StorageFileOps::WriteAll(fd, block.data(), got) != 0)
          gvThrowComError(E_ZLC_IO_ERROR, "Could not transfer data (failed to write to destination).");
        remaining -= got;
      }
      return S_OK;
    });
    if (fd >= 0) ::close(fd);
    return hr;
  });
}

HRESULT Archive::Write(int64_t* plOSFHandle) {
  return guarded([&] {
    if (!plOSFHandle) return E_POINTER;
    if (handleGiven_ || !store_ || storeEnded_) return E_ZLC_INVALID_OPERATION;
    int fd = static_cast<int>(*plOSFHandle);
    *plOSFHandle = -1;
    HRESULT hr = guarded([&] {
      // Inside the kernel where it can; the block loop takes over where it cannot.
      const int64_t target = store_->GetVersionHandle();
      if (target >= 0) {
        bool ended = false;
        kernelCopy(fd, static_cast<int>(target), -1, ended);
        if (ended) return S_OK;
      }
      std::vector<unsigned char> block(kBlockSize);
      for (;;) {
        ssize_t got = StorageFileOps::ReadSome(fd, block.data(), block.size());
        // A failed read is not the end of the data: the version would be short.
        if (got < 0) gvThrowComError(E_ZLC_IO_ERROR, "Could not transfer data (failed to read from source).");
        if (got == 0) break;
        store_->WriteVersionData(block.data(), static_cast<uint32_t>(got));
      }
      return S_OK;
    });
    if (fd >= 0) ::close(fd);
    if (FAILED(hr)) {
      // The pending version holds part of the data only: it must never be committed.
      // The operation is undone now, and CloseOperation reports the failure.
      store_.reset();
      storeEnded_ = false;
      writeFailed_ = hr;
    }
    return hr;
  });
}

HRESULT Archive::GetReadHandle(int64_t* plOSFHandle) {
  return guarded([&] {
    IArchiveStore& store = mroOpenStore();
    if (!plOSFHandle) return E_INVALIDARG;
    int64_t fd = store.GetVersionHandle();
    if (fd == -1) return E_ZLC_INVALID_OPERATION;
    *plOSFHandle = fd;
    return S_OK;
  });
}

HRESULT Archive::CloseOperation() {
  return guarded([&] {
    if (FAILED(writeFailed_)) {
      HRESULT hr = writeFailed_;
      writeFailed_ = S_OK;
      return hr;
    }
    if (replacePending_) {
      replacePending_ = false;
      HRESULT hr = guarded([&] {
        mvApplyReplaceFile();
        return S_OK;
      });
      mvCloseReplaceFile();
      if (FAILED(hr)) return hr;
    }
    if (store_) {
      store_->EndOperation();
      store_.reset();
      storeEnded_ = false;
    }
    return S_OK;
  });
}

HRESULT Archive::AbandonOperation() {
  try {
    writeFailed_ = S_OK;
    mvCloseReplaceFile();
    store_.reset();
    storeEnded_ = false;
  } catch (...) {
    plat::reportCaughtException("Archive::AbandonOperation");  // abandoning never fails its caller
  }
  return S_OK;
}

HRESULT Archive::ReplaceArchive(const std::string& bsLocalPath, int64_t* plArcFile) {
  return guarded([&] {
    if (!plArcFile) return E_POINTER;
    *plArcFile = -1;
    mvOpenStore(bsLocalPath, false, {});
    replacePath_ = store_->GetArchivePath() + "replace.bin";
    int fd = ::open(replacePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      replacePath_.clear();
      return E_ZLC_IO_ERROR;
    }
    replaceFd_ = fd;
    replacePending_ = true;
    *plArcFile = fd;
    return S_OK;
  });
}

HRESULT Archive::UpdateArchive(const std::string& bsLocalPath, const std::string& bsFileName, int64_t* plArcFile) {
  return guarded([&] {
    if (!plArcFile) return E_POINTER;
    *plArcFile = -1;
    checkFileName(bsFileName);
    // A new document (a fetch's, most often) is built beside its place and put there
    // whole at the end (ArchiveStore::BuildAside: four flushes, no marks); one that may
    // exist is opened as existing first, which takes its folder lock on the short way.
    // A document whose folder appeared meanwhile, or that another operation builds now,
    // is opened or created the usual way.
    if (folderMissing(bsLocalPath)) {
      buildAside_ = true;
      try {
        mvOpenStore(bsLocalPath, true, bsFileName);
        buildAside_ = false;
        return S_OK;
      } catch (const plat::ComError& e) {
        buildAside_ = false;
        if (e.Error() != E_ZLC_ARCHIVE_EXISTS) throw;
      }
    }
    try {
      mvOpenStore(bsLocalPath, false, bsFileName);
    } catch (const plat::ComError& e) {
      if (!isFileNotFound(e)) throw;
      mvOpenStore(bsLocalPath, true, bsFileName);
    }
    return S_OK;
  });
}

HRESULT Archive::GetHeadRevision(const std::string& bsLocalPath, int32_t* plHeadRev) {
  if (!plHeadRev) return E_POINTER;
  return guarded([&] {
    try {
      if (store_ && !storeEnded_) {
        *plHeadRev = store_->GetHeadVersion();
        return S_OK;
      }
      std::unique_ptr<IArchiveStore> temp;
      try {
        mvOpenStore(bsLocalPath, false, {}, &temp);
      } catch (const plat::ComError& e) {
        if (!isFileNotFound(e)) throw;
        *plHeadRev = 0;
        return S_OK;
      }
      int32_t head = temp->GetHeadVersion();
      temp->EndOperation();
      *plHeadRev = head;
      return S_OK;
    } catch (const plat::ComError& e) {
      // The only method that hands the description on to the caller.
      gvHandOnDescription(e);
      throw;
    }
  });
}

HRESULT Archive::RenameArchive(const std::string& bsLocalPath, const std::string& bsNewName) {
  return guarded([&] {
    checkFileName(bsNewName);
    mvOpenStore(bsLocalPath, false, {});
    store_->RenameArchive(bsNewName);
    store_->EndOperation();
    storeEnded_ = true;
    return S_OK;
  });
}

HRESULT Archive::UpdateVersion(int32_t lVersionID, int64_t llVersionUID, DATE oFileDate, int64_t* plArcFile) {
  return guarded([&] {
    if (!plArcFile) return E_POINTER;
    *plArcFile = -1;
    IArchiveStore& store = mroOpenStore();
    if (lVersionID < 1) return E_INVALIDARG;
    store.PrepareNewVersion(lVersionID, oFileDate, static_cast<uint64_t>(llVersionUID));
    int64_t fd = store.GetVersionHandle();
    if (fd == -1) return E_ZLC_IO_ERROR;
    *plArcFile = fd;
    return S_OK;
  });
}

HRESULT Archive::StoreVersion() {
  return guarded([&] {
    mroOpenStore().StoreVersion();
    return S_OK;
  });
}

HRESULT Archive::PutFileCopyTopVer(const std::string& bsLocalPath, int32_t lVersionNo, int32_t, DATE oFileDate) {
  return guarded([&] {
    handleGiven_ = false;
    // Version 0 is the index itself: nothing may refer to it.
    if (lVersionNo < 1 || lVersionNo == INT32_MAX) return E_INVALIDARG;
    mvOpenStore(bsLocalPath, false, {});
    if (lVersionNo < store_->GetHeadVersion()) store_->RollbackToVersion(lVersionNo);
    store_->CreateRef(lVersionNo + 1, 0, lVersionNo, 0, oFileDate);
    store_->EndOperation();
    storeEnded_ = true;
    return S_OK;
  });
}

HRESULT Archive::CreateRef(int32_t lNewVersionID, int64_t llNewVerUID, int32_t lTargetVersionID, int64_t llTargetVerUID,
                           DATE oFileDate) {
  return guarded([&] {
    IArchiveStore& store = mroOpenStore();
    if (lNewVersionID < 1 || lTargetVersionID < 1) return E_INVALIDARG;
    store.CreateRef(lNewVersionID, static_cast<uint64_t>(llNewVerUID), lTargetVersionID,
                    static_cast<uint64_t>(llTargetVerUID), oFileDate);
    return S_OK;
  });
}

HRESULT Archive::DoColdStorage(const std::string& bsLocalPath, int32_t lVersionID) {
  return guarded([&] {
    if (lVersionID < 1) return E_INVALIDARG;
    if (store_ && !storeEnded_) {
      store_->MoveToColdStorage(lVersionID);
      return S_OK;
    }
    if (bsLocalPath.empty()) return E_ZLC_INVALID_OPERATION;
    std::unique_ptr<IArchiveStore> temp;
    mvOpenStore(bsLocalPath, false, {}, &temp);
    temp->MoveToColdStorage(lVersionID);
    temp->EndOperation();
    return S_OK;
  });
}

HRESULT Archive::Compress(const std::string& bsLocalPath) {
  return guarded([&] {
    mvOpenStore(bsLocalPath, false, {});
    std::unique_ptr<IArchiveStore> store = std::move(store_);
    store->Compress();
    store->EndOperation();
    return S_OK;
  });
}

HRESULT Archive::ReadFile(void* lpvBuffer, ULONG dwNumberOfBytesToRead, ULONG* lpdwNumberOfBytesRead) {
  return guarded([&] {
    IArchiveStore& store = mroOpenStore();
    if (!lpvBuffer || !lpdwNumberOfBytesRead) return E_POINTER;
    *lpdwNumberOfBytesRead = store.ReadVersionData(lpvBuffer, dwNumberOfBytesToRead);
    return S_OK;
  });
}

HRESULT Archive::GetPhysicalFile(std::string& pbsFilePath, const std::string& bsLocalPath, int32_t lRevision,
                                 int64_t llVersionUID, int64_t* pllFileSize) {
  return guarded([&] {
    handleGiven_ = false;
    if (!pllFileSize) return E_POINTER;
    if (lRevision < 0) return E_INVALIDARG;
    mvOpenStore(bsLocalPath, false, {});
    std::string path;
    store_->OpenPhysicalVersion(path, lRevision, static_cast<uint64_t>(llVersionUID), 0, true);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return E_ZLC_IO_ERROR;
    pbsFilePath = path;
    *pllFileSize = static_cast<int64_t>(st.st_size);
    return S_OK;
  });
}

// ---- IArchive2 ----

HRESULT Archive::ReplaceVersion(const std::string&, int32_t VersionNo, int64_t lNewVersionUID, bool bDisableCorvane) {
  return guarded([&] {
    replacePending_ = false;
    StorageFileOps::CloseFd(replaceFd_);
    IArchiveStore& store = mroOpenStore();
    if (VersionNo < 1) return E_INVALIDARG;
    store.ReplaceVersion(VersionNo, static_cast<uint64_t>(lNewVersionUID), bDisableCorvane);
    store.EndOperation();
    store_.reset();
    storeEnded_ = false;
    replacePath_.clear();  // moved into place: nothing left to delete
    return S_OK;
  });
}

HRESULT Archive::DoCSRestore(const std::string& bsLocalPath, int32_t lVersionID, int64_t hCSFile,
                             IArchiveOpExtCb* piCb) {
  return guarded([&] {
    if (lVersionID < 1) return E_INVALIDARG;
    CSOpCb callback(piCb);
    if (store_ && !storeEnded_) {
      store_->RestoreFromColdStorage(lVersionID, hCSFile, &callback);
      return S_OK;
    }
    if (bsLocalPath.empty()) return E_ZLC_INVALID_OPERATION;
    std::unique_ptr<IArchiveStore> temp;
    mvOpenStore(bsLocalPath, false, {}, &temp);
    temp->RestoreFromColdStorage(lVersionID, hCSFile, &callback);
    temp->EndOperation();
    return S_OK;
  });
}

HRESULT Archive::GetTargetArchivePath(std::string& poOutPath) {
  return guarded([&] {
    poOutPath = mroOpenStore().GetVersionPath();
    return S_OK;
  });
}

// ---- IArchVerInfo family ----

HRESULT Archive::HasVersion(const std::string& bsLocalPath, int32_t lVersion, int64_t llVerUID) {
  return guarded([&] {
    if (lVersion < 0) return E_INVALIDARG;
    // A document never stored here: the answer without a store's set-up (a fetch asks
    // this of every document it is about to fetch).
    if (folderMissing(bsLocalPath)) return S_FALSE;
    std::unique_ptr<IArchiveStore> temp;
    try {
      mvOpenStore(bsLocalPath, false, {}, &temp);
      temp->OpenVersion(lVersion, static_cast<uint64_t>(llVerUID), 0, llVerUID == 0);
    } catch (const plat::ComError& e) {
      if (isFileNotFound(e)) return S_FALSE;
      throw;
    }
    // A question changes nothing: an identifier that the open recorded is undone with
    // the store, which is destroyed without being ended.
    return S_OK;
  });
}

HRESULT Archive::SetLatestVersionUIDIfNotSet(const std::string& bsLocalPath, int64_t llVersionUID) {
  return guarded([&] {
    std::unique_ptr<IArchiveStore> temp;
    mvOpenStore(bsLocalPath, false, {}, &temp);
    int32_t head = temp->GetHeadVersion();
    try {
      temp->OpenVersion(head, static_cast<uint64_t>(llVersionUID), 0, false);
    } catch (const plat::ComError& e) {
      if (isFileNotFound(e)) return S_OK;  // refused: nothing changes
      throw;
    }
    temp->EndOperation();
    return S_OK;
  });
}

HRESULT Archive::IsVersionInColdStorage(const std::string& bsLocalPath, int32_t lVersion, bool* pbIsColdStorage) {
  return guarded([&] {
    if (!pbIsColdStorage) return E_POINTER;
    if (lVersion < 0) return E_INVALIDARG;
    std::unique_ptr<IArchiveStore> temp;
    try {
      mvOpenStore(bsLocalPath, false, {}, &temp);
    } catch (const plat::ComError& e) {
      if (isFileNotFound(e)) return S_FALSE;
      throw;
    }
    bool archived = temp->IsVersionInColdStorage(lVersion);
    temp->EndOperation();
    *pbIsColdStorage = archived;
    return S_OK;
  });
}

HRESULT Archive::SetVersionUID(const std::string& bsLocalPath, int32_t lVersion, int64_t llVersionUID) {
  return guarded([&] {
    if (lVersion < 1) return E_INVALIDARG;
    mvOpenStore(bsLocalPath, false, {});
    store_->SetVersionUID(lVersion, static_cast<uint64_t>(llVersionUID));
    store_->EndOperation();
    storeEnded_ = true;
    return S_OK;
  });
}

// ---- bulk replacement ----

void Archive::mvApplyReplaceFile() {
  if (!store_ || storeEnded_ || replaceFd_ < 0) throwPlain(E_ZLC_INVALID_OPERATION);
  if (::lseek(replaceFd_, 0, SEEK_SET) != 0) gvThrowComError(E_ZLC_IO_ERROR, "Failed to set file pointer.");
  struct stat st {};
  if (::fstat(replaceFd_, &st) != 0) gvThrowComError(E_ZLC_IO_ERROR, "Failed to set file pointer.");
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

  // The file and its numbers come from the client: gvWalkReplaceFile checks them.
  ReplaceFileDescriptor source(replaceFd_);
  ReplaceFileSteps steps;
  steps.headVersion = [&] { return store_->GetHeadVersion(); };
  steps.lockRange = [&](int32_t first, int32_t last) {
    store_->LockVersionRange(first, last, kArchiveLockExclusive, kArchiveIndexLockTimeoutMs);
  };
  steps.replace = [&](int32_t version, uint64_t length) { store_->ReplaceVersionData(version, replaceFd_, length); };
  gvWalkReplaceFile(source, fileSize, steps);
}
