// The consistency check of a vault: the run over the file set and the archive roots,
// the status records and the cancel word. The repairs are in RepairJobs.cpp.
#include "checks/CheckJobs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "CWinSocket.h"
#include "CWinSocketException.h"
#include "ErrorTexts.h"
#include "FileOps.h"
#include "FrameHelpers.h"
#include "VersionIndex.h"
#include "base/StrFile.h"
#include "base/UserInterface.h"
#include "checks/CheckTexts.h"
#include "platform/CodeNames.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "querrow/SpArchive.h"
#include "vaultdb/ArchivePath.h"
#include "works/VaultJobClaim.h"

namespace {

constexpr int kWriteTimeout = 60;

// Guards the hooks. Jobs copy them under the lock and call the copy after releasing it, so a hook
// that sets new hooks does not deadlock.
std::mutex g_hooksLock;
CheckJobHooks& hooks() {
  static auto* h = new CheckJobHooks();
  return *h;
}
CheckJobHooks currentHooks() {
  std::lock_guard<std::mutex> hold(g_hooksLock);
  return hooks();
}

// Any failure of stat counts as not existing, a path that may not be searched included.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dateText(DATE date) {
  std::string text;
  return gbFormatIndexDate(date, text) ? text : std::string("Invalid DateTime");
}

// A stop asked by the client, or a socket that failed.
[[noreturn]] void throwCancelled() { plat::throwComError(E_KESH_CANCELLED_BY_USER); }

}  // namespace

void gvSetCheckJobHooksForTests(CheckJobHooks h) {
  std::lock_guard<std::mutex> hold(g_hooksLock);
  hooks() = std::move(h);
}

// gzopen also opens plain files and passes their bytes through, so opening proves nothing.
// gzdirect looks at the header and returns 0 only for a gzip stream; an empty file or one that
// cannot be opened gives false.
bool gbIsGzipFile(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (!gz) return false;
  const bool gzip = ::gzdirect(gz) == 0;
  ::gzclose(gz);
  return gzip;
}

CheckJob::CheckJob(VaultDbInfo db, std::vector<std::string> roots, bool skipMissing, CWinSocket& socket,
                   std::string name, std::string unknownErrorText)
    : db_(std::move(db)),
      roots_(std::move(roots)),
      skipMissing_(skipMissing),
      socket_(socket),
      name_(std::move(name)),
      unknownErrorText_(std::move(unknownErrorText)) {}

CheckJob::~CheckJob() = default;

void CheckJob::mvHoldClaim(std::unique_ptr<VaultJobClaim> claim) { claim_ = std::move(claim); }

// Reports the outcome to the client only, through status records. A failed preparation sends a
// single closing record with both counts 0 and the reason as text. A failure during the check, a
// cancel included, becomes a text record, and the closing record still follows with done_ raised
// to total_.
void CheckJob::mvRun() {
  std::string failure;
  if (!mbPrepare(failure)) {
    done_ = total_ = 0;
    message_ = failure;
    mbSendStatus(true);
    return;
  }
  try {
    mvRunCheck();
  } catch (const CWinSocketException&) {
    mbSendText(unknownErrorText_);  // as for any failure that is not the vault's
  } catch (const plat::ComError& e) {
    mbSendText(checktext::fill(checktext::text(15), {gzVaultErrorText(e.Error()), gzGetCodeName(e.Error())}));
  } catch (const std::exception&) {
    mbSendText(unknownErrorText_);
  }
  done_ = total_;
  message_ = name_ + checktext::text(18);
  mbSendStatus(true);
}

void CheckJob::mvRunCheck() {
  SpArchive* archive = db_.session ? db_.session->mpoGetArchive() : nullptr;
  if (!archive) plat::throwComError(E_KESH_DATABASE_ACCESS, "The vault database is not connected.");
  auto check = [&](HRESULT hr) {
    if (hr < 0) plat::throwComError(hr, db_.session->moGetLastError());
  };
  int32_t count = 0;
  check(archive->mhCountFileSet(db_.serverId, count));
  // The start record.
  done_ = 0;
  // One step per document and one per root, as mbProgress counts them: 120 documents and 2 roots
  // make 122.
  total_ = count + static_cast<int32_t>(roots_.size());
  message_ = name_ + checktext::text(53) + db_.session->moGetDatabaseName() + checktext::text(54) + db_.serverName;
  mbSendStatus(false);

  const CheckJobHooks h = currentHooks();
  const int32_t pageSize = h.pageSize > 0 ? h.pageSize : kCheckPageSize;
  std::vector<FileSetDocument> page;
  int32_t start = 0;
  // Pages continue from the last document id, not from an offset, so the loop relies on the
  // archive returning documents in id order after start. Only an empty page ends it; a short one
  // does not.
  for (;;) {
    check(archive->mhGetFileSet(db_.serverId, start, pageSize, page));
    if (h.onPage) h.onPage(page.size());
    if (page.empty()) break;
    for (const FileSetDocument& document : page) {
      if (h.beforeDocument) h.beforeDocument(document.miDocumentId);
      mvCheckDocument(document);
    }
    start = page.back().miDocumentId;
  }
  page.clear();
  page.shrink_to_fit();
  // mvScanRoots looks ids up with a binary search, which needs them sorted.
  std::sort(seen_.begin(), seen_.end());
  mvScanRoots();
}

// A failure inside one document is sent as a text and the run goes on with the next document; only
// a cancel leaves this method as an exception.
void CheckJob::mvCheckDocument(const FileSetDocument& document) {
  const int32_t id = document.miDocumentId;
  std::string name = document.moFolderText.str() + document.moFileName.str();
  // Noted before any check, so a document whose index cannot be loaded is not reported again by
  // mvScanRoots as an unknown folder.
  seen_.push_back(id);
  if (!mbProgress(name, id)) throwCancelled();
  try {
    if (roots_.empty()) plat::throwComError(E_ZLC_CANT_READ_REGISTRY);
    char idText[16];
    std::snprintf(idText, sizeof idText, "%08x", static_cast<unsigned>(id));
    // The id picks the root: 0x1a is 26, and with 3 roots 26 % 3 = 2 gives the third root and
    // folder "0000001a". The unsigned cast keeps a negative id from giving a negative index. The
    // parts are joined without a separator, so each root must end in one.
    const std::string folder = roots_[static_cast<uint32_t>(id) % roots_.size()] + idText;
    if (skipMissing_ && !isDirectory(folder)) return;
    StorageFileOps::FolderLock lock;
    // The lock object lives to the end of the try block, so it spans loading the index and all
    // version checks. A missing folder is not locked; loading its index then reports the failure.
    if (mbLocksFolders() && isDirectory(folder) && !lock.ExclusiveWithin(folder, kRepairLockWaitMs))
      plat::throwComError(E_ZLC_CANT_LOCK_ARCHIVE, "The folder " + folder + " stayed in use by other operations.");
    VersionIndex index;
    HRESULT hr = index.mhLoad(folder + "/index.xml");
    if (hr < 0) plat::throwComError(hr);
    // The vault keeps no document names: the index's file name stands in.
    if (name.empty()) documentName_ = index.mzGetFileName();
    for (const FileSetVersion& version : document.versions)
      if (version.mbToBeChecked) mvCheckVersion(folder, id, index, version);
  } catch (const plat::ComError& e) {
    // Without this the cancel would be reported as a fault of the document and the run would go
    // on.
    if (e.Error() == E_KESH_CANCELLED_BY_USER) throw;
    char idText[16], codeText[16];
    std::snprintf(idText, sizeof idText, "%08x", static_cast<unsigned>(id));
    std::snprintf(codeText, sizeof codeText, "%x", static_cast<unsigned>(e.Error()));
    mbSendText(checktext::fill(checktext::text(11), {documentName_, idText, codeText, gzGetCodeName(e.Error())}));
  } catch (const std::exception&) {
    char idText[16], codeText[16];
    std::snprintf(idText, sizeof idText, "%08x", static_cast<unsigned>(id));
    std::snprintf(codeText, sizeof codeText, "%x", static_cast<unsigned>(E_FAIL));
    mbSendText(checktext::fill(checktext::text(11), {documentName_, idText, codeText, gzGetCodeName(E_FAIL)}));
  }
}

// The checks are independent, so one version can give several findings. Some look at v itself,
// others at t, the version that v resolves to and whose file holds the content.
void CheckJob::mvCheckVersion(const std::string& folder, int32_t id, VersionIndex& index,
                              const FileSetVersion& version) {
  const int32_t v = version.miVersion;
  auto finding = [&](const std::string& text) {
    if (const CheckJobHooks h = currentHooks(); h.beforeFinding) h.beforeFinding(id);
    CheckFinding f{folder, id, v, index, version, text};
    mvOnFinding(f);
  };
  // Each check reads the index afresh: a repair of an earlier finding is seen by the
  // later checks of the same version.
  {
    // If version 5 refers to 3, the file of 3 must exist, unless 3 is archived.
    const int32_t t = index.mlResolveRef(v);
    const std::string target = index.mzGetVersionFileName(folder, t);
    if (!index.mbIsArchived(t) && !exists(target)) finding(checktext::fill(checktext::text(3), {target}));
  }
  {
    const int32_t t = index.mlResolveRef(v);
    // A version that refers to another needs no file of its own, so one that exists is a finding.
    if (t != v) {
      const std::string own = index.mzGetVersionFileName(folder, v);
      if (exists(own)) finding(checktext::fill(checktext::text(4), {own}));
    }
  }
  {
    const DATE date = index.mdGetDate(v);
    // A date the database does not know (0) is no finding either.
    if (date != 0 && version.mdDate != 0 && date != version.mdDate)
      finding(checktext::fill(checktext::text(5), {dateText(date), dateText(version.mdDate)}));
  }
  {
    const bool archived = index.mbIsArchived(v);
    if (archived != version.mbColdStored)
      finding(checktext::fill(checktext::text(6),
                              {checktext::text(archived ? 7 : 8), checktext::text(version.mbColdStored ? 7 : 8)}));
  }
  {
    const uint64_t uid = index.mullGetUid(v);
    // A nonzero uid in the index that differs is always a finding: 41 against 42. A uid of 0
    // against 42 is one only if the database does not mark the uid optional and the index has no
    // date for the version either.
    if (static_cast<int64_t>(uid) != version.mllVersionUid &&
        (uid != 0 || (!version.mbUidOptional && index.mdGetDate(v) == 0)))
      finding(checktext::fill(checktext::text(9), {std::to_string(uid), std::to_string(version.mllVersionUid)}));
  }
  {
    const int32_t t = index.mlResolveRef(v);
    if (index.mlGetCompression(t) == kCompressionZlib) {
      const std::string target = index.mzGetVersionFileName(folder, t);
      if (!gbIsGzipFile(target)) finding(checktext::fill(checktext::text(10), {target}));
    }
  }
}

// Looks the other way round: for document folders on disk whose id was not in the file set. Needs
// seen_ complete and sorted. A root that cannot be opened is passed over without a message.
void CheckJob::mvScanRoots() {
  for (const std::string& root : roots_) {
    if (!mbProgress(root, 0)) throwCancelled();
    DIR* dir = ::opendir(root.c_str());
    if (!dir) continue;
    // Closes the directory also when throwCancelled leaves the loop.
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{dir};
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() == 8 && name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
          isDirectory(root + name)) {
        const unsigned long id = std::strtoul(name.c_str(), nullptr, 16);
        // The cast gives the signed form in which seen_ holds ids, so folder "80000001" matches a
        // negative id.
        if (id != 0xFFFFFFFFul && !std::binary_search(seen_.begin(), seen_.end(), static_cast<int32_t>(id))) {
          char idText[16];
          std::snprintf(idText, sizeof idText, "%08x", static_cast<unsigned>(id));
          mbSendText(checktext::fill(checktext::text(13), {idText, root + name}));
        }
      }
      if (mbCheckCancel()) throwCancelled();
    }
  }
}

void CheckJob::mvOnFinding(CheckFinding& finding) { mvSendFinding(finding); }

void CheckJob::mvSendFinding(const CheckFinding& f) {
  char idText[16];
  std::snprintf(idText, sizeof idText, "%08x", static_cast<unsigned>(f.documentId));
  mbSendText(
      checktext::fill(checktext::text(17), {f.folder, idText, documentName_, std::to_string(f.version), f.text}));
}

// Starts a step and counts it, unless the run is cancelled or the counter would overflow; callers
// treat false as a cancel. Id 0 stands for a root, which leaves no document name for later texts.
bool CheckJob::mbProgress(const std::string& name, int32_t id) {
  documentName_ = id == 0 ? std::string() : name;
  if (mbCheckCancel()) return false;
  if (done_ == INT32_MAX) return false;
  ++done_;
  return true;
}

// Polls the socket without waiting. Once set, cancelled_ stays set and the socket is not read
// again. A word other than 0 or the cancel code is consumed and ignored, and so is a socket
// exception whose code is not negative.
bool CheckJob::mbCheckCancel() {
  if (cancelled_) return true;
  try {
    if (socket_.mhIsDataAvailable(0) != S_OK) return false;
    const int32_t word = frames::readInt32(socket_, kWriteTimeout, "CheckJob::mbCheckCancel");
    if (word == 0 || word == E_KESH_CANCELLED_BY_USER) cancelled_ = true;
  } catch (const CWinSocketException& e) {
    if (e.mhGetCode() < 0) cancelled_ = true;
  }
  return cancelled_;
}

bool CheckJob::mbSendText(const std::string& text) {
  message_ = text;
  return mbSendStatus(false);
}

// Sends one record: marker, three counts, text, then a word that tells whether more records follow
// (E_ZLC_WAIT) or this was the last (S_FALSE). A failed send does not throw but sets cancelled_,
// so the run stops at its next cancel check.
bool CheckJob::mbSendStatus(bool closing) {
  const char* routine = "CheckJob::mbSendStatus";
  try {
    std::u16string units = plat::utf8ToUtf16(message_);
    // Cuts the text at its first null character; without one, find returns npos and min keeps the
    // full size.
    units.resize(std::min(units.size(), units.find(u'\0')));
    const std::vector<uint8_t> text = plat::toUtf16le(units);
    frames::writeInt32(socket_, kCheckRecordMarker, kWriteTimeout, routine);
    uint8_t counts[12];
    // The text length is in bytes, not characters: "ab" counts as 4.
    const int32_t values[3] = {done_, total_, static_cast<int32_t>(text.size())};
    // Writes each value low byte first on any machine: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 3; ++i)
      for (int b = 0; b < 4; ++b) counts[4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(values[i]) >> (8 * b));
    frames::writeBytes(socket_, counts, 12, kWriteTimeout, routine);
    if (!text.empty()) frames::writeBytes(socket_, text.data(), static_cast<int>(text.size()), kWriteTimeout, routine);
    frames::writeInt32(socket_, closing ? S_FALSE : E_ZLC_WAIT, kWriteTimeout, routine);
    return true;
  } catch (const CWinSocketException&) {
    cancelled_ = true;
    return false;
  }
}
