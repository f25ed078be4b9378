/*
 * Moves versions of a vault schema out of the archive, either after a checked copy to media or by
 * plain removal. gvRunColdStorage derives the log path and gives a TransactionLog to
 * ColdStorageRun, whose mvRun opens or resumes the log, heals, picks a handler by store action and
 * feeds it the items. Handlers report trouble by throwing; handleItem turns that into a status in
 * the log, while a MediaUnavailable passes through it and ends the loop. The outcome lists are
 * read back from the log for the database, and the log of a finished operation goes after the
 * database has accepted its end.
 */
#include "ColdStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <sstream>

#include "MediaCopy.h"
#include "RecordHealer.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"

namespace ColdStorage {

void (*gCopyStepHook)(const char* step) = nullptr;

namespace {

void step(const char* name) {
  // An exception thrown by the hook unwinds through the copy as a failure of that step would.
  if (gCopyStepHook) gCopyStepHook(name);
}

// A failure of the media itself (missing or full): it ends the whole run, since every
// further version would meet it too.
class MediaUnavailable : public plat::ComError {
 public:
  MediaUnavailable(HRESULT hr, const std::string& text) : plat::ComError(hr, text) {}
};

// Sorts an errno by how far the failure reaches. The listed codes throw MediaUnavailable, which
// handleItem lets through; the default throws a plain ComError, so during a version's copy an
// EACCES fails that one version and the loop goes on. Thrown from mvPrepare, either kind ends the
// run, because no handleItem stands in between.
[[noreturn]] void mediaFailure(int err, const std::string& what, const std::string& path) {
  const std::string text = what + " '" + path + "': " + std::strerror(err) + ".";
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      throw MediaUnavailable(E_KESH_DISK_FULL, "The cold-storage media is full: " + text);
    case ENOENT:
    case ENOTDIR:
    case EIO:
    case ENODEV:
    case ENXIO:
    case ESTALE:
    case ENOTCONN:
    case EROFS:
      throw MediaUnavailable(E_ZLC_CS_FILE_NOT_FOUND, "The cold-storage media is not available: " + text);
    default:
      plat::throwComError(E_ZLC_IO_ERROR, text);
  }
}

// The cast to unsigned keeps the result at eight digits for negative values too: 26 gives
// "0000001a" and -1 gives "ffffffff".
std::string hex8(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<uint32_t>(value));
  return text;
}

// Makes a folder below an existing one; an existing entry must be a folder, not a link.
void makeMediaFolder(const std::string& path) {
  // EEXIST is accepted because an earlier version or run may have made the folder, but it is also
  // what mkdir reports for a file or a link of that name. The lstat below tells them apart; stat
  // would follow a link and accept its target.
  if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) mediaFailure(errno, "Could not create the folder", path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) mediaFailure(errno, "Could not create the folder", path);
  if (!S_ISDIR(st.st_mode)) mediaFailure(ENOTDIR, "Could not create the folder", path);
}

// The media description beside the copies, and the stem of its temporary files while it
// is written (writeFileAtomic's, in the same folder).
constexpr char kDescriptionName[] = "media-description.xml";
constexpr char kDescriptionTempStem[] = "media-description.xml.tmp.";

// Removes from the media folder `folder` the temporary files that writes of the media
// description left when a kill cut them (kDescriptionTempStem; only entries that are no
// folder); how many. Called under the vault's run hold (the transaction log's lock),
// before the run writes the description again: the folder holds the copies of one
// vault's schemas, named by that vault's document ids, so no other write of its
// description is under way. An entry that cannot be removed is left for the next run.
size_t removeDescriptionLeftovers(const std::string& folder) {
  // A folder that cannot be opened counts as holding no leftovers, so the run goes on to write the
  // description and meets a real media fault there.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  size_t removed = 0;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    // The length without the terminating zero makes this a prefix test. The finished
    // "media-description.xml" lacks the ".tmp." part and so is kept.
    if (std::strncmp(entry->d_name, kDescriptionTempStem, sizeof kDescriptionTempStem - 1) != 0) continue;
    struct stat st;
    // The entry itself is examined, not what a link points to, and unlinkat likewise removes the
    // link and leaves its target. An entry that vanished or cannot be examined is skipped.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::string details(const plat::ComError& e) {
  const std::string d = e.Description();
  return d.empty() ? "<No details>" : d;
}

// An incremental SHA-256 that owns its OpenSSL context; copying is deleted because two owners
// would free it twice. Call finish once, after the last add: EVP_DigestFinal_ex ends the
// calculation, and the context would need a new init to be used again. The result is 32 raw bytes,
// which gzHex turns into 64 digits.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) plat::throwComError(E_OUTOFMEMORY);
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One operation's way of treating its versions. mvRun calls mvPrepare once before the first item,
// and an exception there fails all pending items. mhHandleItem returns normally for a version that
// is done and throws otherwise; handleItem reads the outcome from the exception's type and code.
// mvFinish runs after the database has ended the operation and the log is deleted, even when
// mvPrepare threw, so an override must cope with a half-prepared handler.
class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual void mvPrepare(ICorvane& host, IErrLog& log, ISource& source, const MediaDescription& description) = 0;
  virtual void mhHandleItem(int32_t documentId, int32_t version, int64_t versionUid) = 0;
  virtual void mvFinish() {}
};

using ArchivePtr = std::unique_ptr<IArchive, void (*)(IArchive*)>;

// The deleter calls Release, so the archive object is given back on every way out of a handler,
// exceptions included.
ArchivePtr archiveOf(ICorvane& host, int32_t documentId, int32_t version, int64_t versionUid) {
  return ArchivePtr(host.mpoGetArchive(documentId, version, versionUid, 0), [](IArchive* a) {
    if (a) a->Release();
  });
}

// Copies a version to media before it lets the archive drop it. mvPrepare fills the members that
// mhHandleItem uses; the host and source are kept as plain pointers and must outlive the handler,
// while the description is copied.
class CopyHandler : public IHandler {
 public:
  void mvPrepare(ICorvane& host, IErrLog& log, ISource& source, const MediaDescription& description) override {
    host_ = &host;
    source_ = &source;
    description_ = description;
    // The folder the copies' records will name: one the restore of a read opens, or none
    // of the versions leaves the archive.
    folder_ = gzMediaFolder(description);
    if (const std::string why = MediaCopy::gzFolderRefusal(folder_); !why.empty())
      plat::throwComError(E_ZLC_INVALID_OPERATION, "The cold-storage media folder '" + folder_ + "' " + why +
                                                       " No version is moved there: the restore of a read would "
                                                       "refuse that folder.");
    // Tests the media folder itself, not folder_, which may not exist yet. This must come before
    // makeMediaFolder, and the empty path needs its own refusal because gzMediaFolder turns an
    // empty path with the tag "T" into "/T", a folder at the root.
    struct stat st;
    if (description.mediaPath.empty() || ::stat(description.mediaPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw MediaUnavailable(E_ZLC_CS_FILE_NOT_FOUND, "The cold-storage media folder '" + description.mediaPath +
                                                          "' is not there; is the media offline?");
    // The schema is a row of the vault database: the server copies only to a media
    // folder its administrator registered for the vault, from which restores may read.
    if (!MediaCopy::gbIsRegistered(description.mediaPath, host.maGetRegisteredMedia()))
      throw MediaUnavailable(E_ZLC_CS_FILE_NOT_FOUND,
                             "The cold-storage media folder '" + description.mediaPath +
                                 "' is not one that this server's administrator registered for the vault (the vault "
                                 "key's " +
                                 settings::kColdStorageMedia.value + "); no version is moved there.");
    makeMediaFolder(folder_);
    // The leftovers go before the new description is written, since that write uses a temporary
    // name with the same stem.
    if (const size_t removed = removeDescriptionLeftovers(folder_))
      log.mvLog("Removed " + std::to_string(removed) + " temporary file(s) of the media description that an " +
                    "interrupted cold-storage run left in '" + folder_ + "'.",
                0, S_OK);
    gvWriteMediaDescription(folder_ + "/" + kDescriptionName, description);
  }

  // The order carries the guarantee: copy and check, record in the database, then remove from the
  // archive. Removing before recording would let a kill leave a version that is gone from the
  // archive while the database does not know where its copy lies.
  void mhHandleItem(int32_t documentId, int32_t version, int64_t versionUid) override {
    ArchivePtr archive = archiveOf(*host_, documentId, version, versionUid);
    const std::string localPath = host_->mzGetArchivePath(documentId);
    makeMediaFolder(folder_ + "/" + hex8(documentId));
    const std::string target = gzMediaCopyPath(folder_, documentId, version);
    // Starts at a value no byte count can equal, so a size that was not filled in fails the
    // comparison in copyAndCheck.
    int64_t size = -1;
    // A version already in cold storage is refused here, before the media is touched.
    plat::checkResult(archive->GetFile(localPath, version, versionUid, &size));
    const std::string digest = copyAndCheck(*archive, target, size, documentId, version);
    // The size and digest recorded here were taken from the bytes the archive delivered and have
    // already been matched against the file on the media.
    source_->mhRecordMediaCopy(Item{documentId, version, versionUid}, description_, folder_, size, gzHex(digest));
    step("recorded");
    plat::checkResult(archive->DoColdStorage(localPath, version));
    step("removed");
  }

 private:
  // Copies the open version to a temporary name beside the target, flushes it, reads it
  // back and compares, then gives it the target's name. The copy's SHA-256 (binary).
  std::string copyAndCheck(IArchive& archive, const std::string& target, int64_t size, int32_t documentId,
                           int32_t version) {
    // The name is fixed for each version, so the file a killed run left is reused and truncated
    // instead of piling up: the target "0000001a/00000003" is built as "0000001a/.00000003.part".
    const std::string temporary = plat::parentDirectory(target) + "/." + plat::baseName(target) + ".part";
    // Opened for reading as well because the check reads through the same descriptor. O_NOFOLLOW
    // makes the open fail if a link sits at the temporary name, so the copy cannot be written
    // through it to another place.
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
      archive.AbandonOperation();
      mediaFailure(errno, "Could not create the media copy", temporary);
    }
    bool named = false;
    // Closes the descriptor on every way out and removes the temporary file unless it was renamed.
    // It holds a reference to `named`, not a copy, so that it sees the value set after the rename.
    struct Cleanup {
      int fd;
      const std::string& path;
      bool& named;
      ~Cleanup() {
        ::close(fd);
        if (!named) ::unlink(path.c_str());
      }
    } cleanup{fd, temporary, named};

    Digest written;
    std::string buffer(1 << 20, '\0');
    int64_t copied = 0;
    // Reads until the archive reports zero bytes, hashing what it gave and not what reached the
    // disk. With full reads, a version of 2500000 bytes takes chunks of 1048576, 1048576 and
    // 402848 and then an empty read. A failure inside the loop abandons the archive operation
    // before throwing.
    for (;;) {
      ULONG got = 0;
      const HRESULT hr = archive.ReadFile(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
      if (FAILED(hr)) {
        archive.AbandonOperation();
        plat::throwWithErrorInfo(hr);
      }
      if (got == 0) break;
      if (const int err = plat::writeAll(fd, buffer.data(), got)) {
        archive.AbandonOperation();
        mediaFailure(err, "Could not write the media copy", temporary);
      }
      written.add(buffer.data(), got);
      copied += got;
    }
    // The read operation is closed before the sizes are compared, so a mismatch does not leave it
    // open in the archive.
    plat::checkResult(archive.CloseOperation());
    if (copied != size)
      plat::throwComError(E_ZLC_IO_ERROR, "The archive gave " + std::to_string(copied) + " bytes of version " +
                                              std::to_string(version) + " of document " + std::to_string(documentId) +
                                              " instead of " + std::to_string(size) + ".");
    // Write errors the system has held back can surface here, while the version is still in the
    // archive.
    if (::fsync(fd) != 0) mediaFailure(errno, "Could not flush the media copy", temporary);
    step("written");
    const std::string digest = written.finish();
    Digest reread;
    int64_t readBack = 0;
    for (;;) {
      // pread takes its position from readBack, so the check starts at byte 0 although the writes
      // left the file offset at the end, and no seek is needed.
      const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(readBack));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) mediaFailure(errno, "Could not read back the media copy", temporary);
      if (n == 0) break;
      reread.add(buffer.data(), static_cast<size_t>(n));
      readBack += n;
    }
    if (readBack != size || reread.finish() != digest)
      plat::throwComError(E_ZLC_IO_ERROR, "The media copy '" + temporary +
                                              "' does not read back as written (size or SHA-256 differs); the "
                                              "version stays in the archive.");
    step("checked");
    // A rename within one folder replaces an existing target in a single step. A copy left by a
    // run that was killed after naming but before recording is therefore overwritten by the new,
    // checked one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) mediaFailure(errno, "Could not name the media copy", target);
    named = true;
    // The fsync above covers the file's contents; the new name belongs to the folder and needs its
    // own flush before the database relies on it.
    if (const int err = plat::syncParent(target)) mediaFailure(err, "Could not flush the media folder", target);
    step("named");
    return digest;
  }

  ICorvane* host_ = nullptr;
  ISource* source_ = nullptr;
  MediaDescription description_;
  std::string folder_;
};

// Removes versions from the archive without copying them. It uses nothing of the media
// description, so an absent media folder does not stop it.
class DeleteHandler : public IHandler {
 public:
  void mvPrepare(ICorvane& host, IErrLog&, ISource&, const MediaDescription&) override { host_ = &host; }
  void mhHandleItem(int32_t documentId, int32_t version, int64_t versionUid) override {
    ArchivePtr archive = archiveOf(*host_, documentId, version, versionUid);
    plat::checkResult(archive->DoColdStorage(host_->mzGetArchivePath(documentId), version));
  }

 private:
  ICorvane* host_ = nullptr;
};

using Creator = std::function<std::unique_ptr<IHandler>()>;

// Maps a store action to a function that makes a new handler, because a handler keeps state of its
// run. An action without an entry fails all pending items in mvRun.
const std::map<int32_t, Creator>& handlers() {
  static const std::map<int32_t, Creator> map{
      {ColdStoreSchema::Copy, [] { return std::make_unique<CopyHandler>(); }},
      {ColdStoreSchema::Delete, [] { return std::make_unique<DeleteHandler>(); }},
  };
  return map;
}

// settings::kUpdateReplication_ColdStoreDelete, read once: anything but a readable
// DWORD 0 means on.
bool updateReplicationOnDelete() {
  // The static is set once per process, so a changed value takes effect after a restart. A missing
  // value gives true, 0 gives false and 1 gives true.
  static const bool on = [] {
    const std::optional<DWORD> value = settings::goReadMachineDword(settings::kUpdateReplication_ColdStoreDelete);
    return !value || *value != 0;
  }();
  return on;
}

// Carries one call through the log, the handler and the database. It keeps references to
// everything but the schema id, so the caller's objects must outlive it.
class ColdStorageRun {
 public:
  ColdStorageRun(ICorvane& host, IErrLog& log, ISource& source, TransactionLog& txLog, int32_t schemaId)
      : host_(host), log_(log), source_(source), txLog_(txLog), schemaId_(schemaId) {}

  void mvRun() {
    start();
    // A resumed log may belong to another schema than the one the caller asked for; the run then
    // works for the log's schema. This comes after start, which still needs the requested id when
    // it makes a new log.
    schemaId_ = txLog_.miGetSchemaId();
    // Under the log's lock, so no other run of the vault works meanwhile.
    gvHealBeforeRun(host_, log_, source_, txLog_.miGetState() != kInProgress);
    ColdStorageOperation operation;
    if (txLog_.miGetState() == kInProgress) {
      operation = txLog_.mvReadOperation();
    } else {
      // The state is set last. A kill before that leaves a log that is not in progress, so the
      // next call has the heal drop the operation the database already lists, instead of resuming
      // a log that may be incomplete.
      source_.mhBeginOperation(schemaId_, operation.description, operation.items);
      txLog_.mvWriteOperation(operation);
      txLog_.mvSetState(kInProgress);
    }
    std::unique_ptr<IHandler> handler;
    size_t processed = 0;
    try {
      const auto creator = handlers().find(operation.description.storeAction);
      if (creator == handlers().end())
        plat::throwComError(E_ZLC_NO_COLDSTORAGE_HANDLER, "No registered handler found for the specified type (" +
                                                              std::to_string(operation.description.storeAction) + ").");
      handler = creator->second();
      handler->mvPrepare(host_, log_, source_, operation.description);
      for (const Item& item : operation.items) {
        // Counted before the item is handled, so the version that ends the run is included.
        ++processed;
        handleItem(*handler, item);
      }
      if (operation.description.storeAction == ColdStoreSchema::Delete && updateReplicationOnDelete()) {
        std::vector<Item> failed, removed;
        // Failed versions are still in the archive and must keep their file records. The removed
        // list is what is left of the operation's items, including those that were already cold.
        txLog_.mvGetFailedItems(failed);
        for (const Item& item : operation.items)
          if (std::find(failed.begin(), failed.end(), item) == failed.end()) removed.push_back(item);
        if (!removed.empty()) source_.mhDeleteFilesFromDB(removed);
      }
    } catch (const plat::ComError& e) {
      log_.mvLog("Error while initializing cold storage operation.\nTechnical details:\n" + details(e), 2, e.Error());
      // Items that already have an outcome keep it. If the media fails at the third of five
      // versions, the first two stay as they were and the last three are failed.
      txLog_.mvFailPendingItems();
    }
    // Both lists come from the log and not from this call's loop, so outcomes recorded before an
    // interruption are reported too.
    std::vector<Item> cold, failed;
    txLog_.mvGetColdStoredItems(cold);
    txLog_.mvGetFailedItems(failed);
    try {
      source_.mhEndOperation(cold, failed);
    } catch (const plat::ComError& e) {
      // The log stays: the next call resumes it with no pending items and tells the
      // database again, so database and archive do not stay apart.
      log_.mvLog(
          "Could not end the cold storage operation with the vault database; it is ended at the next "
          "run.\nTechnical details:\n" +
              details(e),
          2, e.Error());
      return;
    }
    // Deleted after the database has ended the operation. A kill between the two makes the next
    // call resume the log and end the same operation again, so mhEndOperation can be called twice
    // for it.
    txLog_.mvDelete();
    if (handler) handler->mvFinish();
    log_.mvLog("Cold storage operation complete. " + std::to_string(processed) + " items processed. " +
                   std::to_string(failed.size()) + " items failed.",
               0, S_OK);
  }

 private:
  void start() {
    if (txLog_.mbExists()) {
      try {
        txLog_.mvOpen();
      } catch (const plat::ComError& e) {
        // Without a damaged file set aside, the open failed for another reason, and a new log must
        // not take the place of the existing one; the exception leaves mvRun.
        if (txLog_.mzGetDamagedPath().empty()) throw;
        log_.mvLog(e.Description(), 1, e.Error());  // kept aside; a new log follows
        txLog_.mvCreate(schemaId_);
      }
    } else {
      txLog_.mvCreate(schemaId_);
    }
    // A log whose schema is gone from the database has nothing to resume for, so it gives way to a
    // new one for the requested schema.
    if (!source_.mbSchemaExists(txLog_.miGetSchemaId())) {
      txLog_.mvDelete();
      txLog_.mvCreate(schemaId_);
    }
  }

  // Handles one version and stores its outcome at once. A kill before the status is written leaves
  // the version pending, and the next call handles it again. MediaUnavailable is caught first
  // because it is a ComError too, and the next clause would otherwise record it as an ordinary
  // failure and let the loop go on.
  void handleItem(IHandler& handler, const Item& item) {
    int32_t status = kDone;
    try {
      handler.mhHandleItem(item.documentId, item.version, item.versionUid);
    } catch (const MediaUnavailable&) {
      throw;  // ends the run: every pending version, this one included, fails
    } catch (const plat::ComError& e) {
      if (e.Error() == E_KESH_FILE_IN_COLDSTORAGE) {
        status = kAlreadyCold;
      } else if (FAILED(e.Error())) {
        status = kFailed;
        logItemFailure(item, e.Error(), details(e));
      }
    } catch (const std::exception&) {
      status = kFailed;
      logItemFailure(item, E_FAIL, "Unknown error.");
    }
    txLog_.mvSetItemStatus(item.documentId, item.version, status);
  }

  void logItemFailure(const Item& item, HRESULT code, const std::string& text) {
    log_.mvLog("Cold storage operation failed for version " + std::to_string(item.version) +
                   " of document with ID=" + std::to_string(item.documentId) + ". Technical details:\n" + text,
               1, code);
  }

  ICorvane& host_;
  IErrLog& log_;
  ISource& source_;
  TransactionLog& txLog_;
  int32_t schemaId_;
};

}  // namespace

std::string gzHex(const std::string& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index. The byte 0xa7
  // gives "a7".
  for (unsigned char c : digest) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string gzSha256OfFile(int fd, int64_t& size) {
  Digest digest;
  std::string buffer(1 << 20, '\0');
  size = 0;
  // Rewinds so that the digest covers the whole file wherever the caller left the offset; a
  // descriptor that cannot seek, such as a pipe, is refused here.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    plat::throwComError(E_ZLC_IO_ERROR, std::string("Could not read: ") + std::strerror(errno));
  for (;;) {
    const ssize_t n = plat::readSome(fd, buffer.data(), buffer.size());
    if (n < 0) plat::throwComError(E_ZLC_IO_ERROR, std::string("Could not read: ") + std::strerror(errno));
    if (n == 0) break;
    digest.add(buffer.data(), static_cast<size_t>(n));
    size += n;
  }
  return gzHex(digest.finish());
}

// The folder "/m/T", document 26 and version 3 give "/m/T/0000001a/00000003". The name depends on
// nothing else, so the same version maps to the same file in a later run.
std::string gzMediaCopyPath(const std::string& folder, int32_t documentId, int32_t version) {
  return folder + "/" + hex8(documentId) + "/" + hex8(version);
}

// Slashes at the end of the path are dropped, so "/m//" with the tag "T" gives "/m/T", and "/"
// gives "/T" and not "//T". An empty tag means the media folder itself. A zero byte is refused
// because it would cut the name short in the system calls.
std::string gzMediaFolder(const MediaDescription& description) {
  const std::string& tag = description.mediaTag;
  if (tag.find('/') != std::string::npos || tag.find('\0') != std::string::npos || tag == "." || tag == "..")
    plat::throwComError(E_ZLC_INVALID_OPERATION, "The cold-storage media tag '" + tag + "' is not a folder name.");
  std::string folder = description.mediaPath;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (tag.empty()) return folder;
  return folder == "/" ? "/" + tag : folder + "/" + tag;
}

void gvWriteMediaDescription(const std::string& path, const MediaDescription& description) {
  pugi::xml_document doc;
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  pugi::xml_node root = doc.append_child("media-description");
  root.append_attribute("version") = "1.0";
  root.append_child("media-tag").text().set(description.mediaTag.c_str());
  root.append_child("path").text().set(description.mediaPath.c_str());
  std::ostringstream out;
  doc.save(out, "\t", pugi::format_default | pugi::format_no_declaration);
  const std::string bytes = out.str();
  // Written through a temporary file so that a reader finds the old or the new description, not
  // half of one. The stem must stay the one removeDescriptionLeftovers looks for.
  if (const int err = plat::writeFileAtomic(path, bytes, 0640, plat::TempName{kDescriptionTempStem},
                                            plat::FolderSync::kIgnoreFailure))
    mediaFailure(err, "Could not write", path);
}

// Leaves `out` untouched when it returns false. A missing tag or path element is not refused:
// pugixml gives an empty string for it and the result is still true, so a caller must check the
// values it needs.
bool gbParseMediaDescription(std::string_view bytes, MediaDescription& out) {
  pugi::xml_document doc;
  // parse_doctype keeps a document type declaration as a node, so that it can be
  // refused; pugixml never loads an external DTD nor expands entities of its own.
  const pugi::xml_parse_result result =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_auto);
  if (!result) return false;
  for (pugi::xml_node node : doc.children())
    if (node.type() == pugi::node_doctype) return false;
  const pugi::xml_node root = doc.child("media-description");
  if (!root) return false;
  out.mediaTag = root.child("media-tag").text().get();
  out.mediaPath = root.child("path").text().get();
  // The file does not hold the store action; a description is written by copying runs, so copy is
  // what it stands for.
  out.storeAction = ColdStoreSchema::Copy;
  return true;
}

void gvRunColdStorage(ICorvane& host, IErrLog& log, ISource& source, int32_t schemaId) {
  std::string folder = host.mzGetLogFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string path = folder + "/" + TransactionLog::kFileName;
  // PATH_MAX counts the terminating zero, so a path of exactly that length is already too long:
  // with 4096, the longest one accepted has 4095 characters.
  if (path.size() >= PATH_MAX)
    plat::throwComError(E_KESH_PATH_TOO_LONG,
                        "Cold storage transaction log file path is too long (path = \"" + folder + "\").");
  TransactionLog txLog(path);
  ColdStorageRun(host, log, source, txLog, schemaId).mvRun();
}

}  // namespace ColdStorage
