// The repairs that run the consistency check and mend what it finds in a document
// folder: the index repair (a version's UID, or a compression mark whose file is plain),
// the date repair (a version's date and its preview's name), the reference-map repair
// (a version whose file is missing refers to the nearest older one that has a file) and
// the gzip repair (a ".gz" file that is no gzip file loses the extension), and the
// repair from the vault's other servers (a version whose file is missing here is
// fetched whole from a server that holds it; a file beside a reference version, where
// none belongs, is deleted). Each sends the finding as the check does, then its outcome
// texts. Every repair holds the document folder's lock while it works on the document
// (CheckJobs.h).
//
// A change of index.xml is written through its writer (a temporary file, flushed and
// renamed over the old one) and then read back and compared with what was meant; a
// change that fails either way is undone in memory and reported, and the old file
// stays. Files are moved only onto free names. Only the repair from other servers
// deletes a file (the reference version's own file, which no read opens: the index
// sends every read of that version to the version it refers to), and the vault
// database is only read.
//
// A fetched file is written to a temporary file of the document folder ("verXXXXXX"),
// checked (complete as announced, the protocol's SHA-1 digest when the servers send
// one, the size the vault database records for the version, or else the size the index
// keeps for a compressed version: a peer that announces another size is not read) and
// flushed, and only then
// takes the version's plain name, never over a file that is there; a failed or broken
// download removes its temporary file. The sources are asked one after the other, in
// the order the vault database gives, each into a temporary file of its own, and the
// first complete file wins: the bytes of two servers never meet in one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "CWinSocket.h"
#include "FileOps.h"
#include "ThumbnailArchive.h"
#include "VersionIndex.h"
#include "base/UserInterface.h"
#include "checks/CheckJobs.h"
#include "checks/CheckTexts.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "querrow/SpArchive.h"
#include "replication/PeerFetchClient.h"
#include "vaultdb/ArchivePath.h"
#include "works/VaultJobClaim.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The target path without its last extension when the version is compressed by zlib.
std::string plainPath(const VersionIndex& index, int32_t t, const std::string& target) {
  if (index.mlGetCompression(t) != kCompressionZlib) return target;
  const size_t dot = target.find_last_of('.');
  const size_t slash = target.find_last_of('/');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? target : target.substr(0, dot);
}

// The entries an index file keeps: the writer leaves out blank ones.
VersionIndex::VersionMap keptEntries(const VersionIndex& index) {
  VersionIndex::VersionMap kept;
  for (const auto& [version, entry] : index.moGetVersions())
    if (!entry.mbIsBlank()) kept.emplace(version, entry);
  return kept;
}

// Applies `edit` to the index and writes it; the file is read back and must hold what
// was meant. On any failure the index in memory is put back and the failure thrown.
template <class Edit>
void changeIndex(const CheckFinding& f, Edit edit) {
  const VersionIndex before = f.index;
  try {
    edit(f.index);
    const std::string path = f.folder + "/index.xml";
    HRESULT hr = f.index.mhSaveCurrent(path);
    if (hr < 0) plat::throwComError(hr, "Could not write " + path + ".");
    VersionIndex written;
    hr = written.mhLoad(path);
    if (hr < 0 || keptEntries(written) != keptEntries(f.index) || written.mzGetFileName() != f.index.mzGetFileName())
      plat::throwComError(E_ZLC_IO_ERROR, "The index written to " + path + " does not read back as written.");
  } catch (...) {
    f.index = before;
    throw;
  }
}

// A repair: the check, holding each document folder's lock.
class FolderRepairJob : public CheckJob {
 public:
  using CheckJob::CheckJob;

 protected:
  bool mbLocksFolders() const override { return true; }
};

class IndexRepairJob : public FolderRepairJob {
 public:
  using FolderRepairJob::FolderRepairJob;

 protected:
  void mvOnFinding(CheckFinding& f) override {
    mvSendFinding(f);
    const int32_t t = f.index.mlResolveRef(f.version);
    const std::string target = f.index.mzGetVersionFileName(f.folder, t);
    const std::string plain = plainPath(f.index, t, target);
    if (plain != target && !exists(target) && exists(plain)) {
      try {
        changeIndex(f, [&](VersionIndex& index) { index.mvSetCompression(t, kCompressionNone, "", 0); });
        mbSendText(checktext::text(29));
      } catch (const plat::ComError&) {
        mbSendText(checktext::text(30));
      }
      return;
    }
    const uint64_t uid = f.index.mullGetUid(f.version);
    if (static_cast<int64_t>(uid) != f.dbVersion.mllVersionUid && (uid != 0 || !f.dbVersion.mbUidOptional)) {
      try {
        changeIndex(f, [&](VersionIndex& index) {
          index.mvSetValue(f.version, static_cast<uint64_t>(f.dbVersion.mllVersionUid));
        });
        mbSendText(checktext::text(31));
      } catch (const plat::ComError&) {
        mbSendText(checktext::text(32));
      }
      return;
    }
    mbSendText(checktext::text(23));
  }
};

class DateRepairJob : public FolderRepairJob {
 public:
  using FolderRepairJob::FolderRepairJob;

 protected:
  void mvOnFinding(CheckFinding& f) override {
    mvSendFinding(f);
    const DATE old = f.index.mdGetDate(f.version), wanted = f.dbVersion.mdDate;
    if (old == 0 || wanted == 0 || old == wanted) {
      mbSendText(checktext::text(23));
      return;
    }
    try {
      changeIndex(f, [&](VersionIndex& index) { index.mvSetDate(f.version, wanted); });
    } catch (const plat::ComError&) {
      mbSendText(checktext::text(22));
      return;
    }
    // The preview follows the date; a preview already under the new name stays, and
    // a failed move is not the date's failure.
    const std::string base = f.folder + "/Thumb";
    const std::string from = ThumbnailStorage::mzThumbnailName(base, old);
    const std::string to = ThumbnailStorage::mzThumbnailName(base, wanted);
    if (exists(from) && !exists(to)) (void)StorageFileOps::RenameNoReplace(from, to);
    mbSendText(checktext::text(21));
  }
};

class MapRefsJob : public FolderRepairJob {
 public:
  using FolderRepairJob::FolderRepairJob;

 protected:
  void mvOnFinding(CheckFinding& f) override {
    mvSendFinding(f);
    const int32_t v = f.version;
    const int32_t t = f.index.mlResolveRef(v);
    const std::string target = f.index.mzGetVersionFileName(f.folder, t);
    if (f.index.mbIsArchived(t) || exists(target) || t != v) {
      mbSendText(checktext::text(23));
      return;
    }
    mbSendText(checktext::fill(checktext::text(34), {target}));
    int32_t candidate = 0;
    if (v >= 2) {
      int32_t o = v - 1;
      for (;;) {
        const int32_t c = f.index.mlResolveRef(o);
        if (c >= 1 && c != v && !f.index.mbIsArchived(c) && exists(f.index.mzGetVersionFileName(f.folder, c))) {
          candidate = c;
          break;
        }
        if (c < 2 || c > o) break;
        o = c - 1;
      }
    }
    if (candidate < 1) {
      mbSendText(checktext::text(37));
      return;
    }
    try {
      changeIndex(f, [&](VersionIndex& index) {
        index.mvAddRef(v, candidate);
        index.mvSetValue(v, static_cast<uint64_t>(f.dbVersion.mllVersionUid));
        index.mvSetDate(v, f.dbVersion.mdDate);
      });
      mbSendText(checktext::text(35));
    } catch (const plat::ComError& e) {
      mbSendText(checktext::fill(checktext::text(36), {e.Description()}));
    }
  }
};

class GzRepairJob : public FolderRepairJob {
 public:
  using FolderRepairJob::FolderRepairJob;

 protected:
  void mvOnFinding(CheckFinding& f) override {
    mvSendFinding(f);
    const int32_t t = f.index.mlResolveRef(f.version);
    const std::string target = f.index.mzGetVersionFileName(f.folder, t);
    if (f.index.mlGetCompression(t) != kCompressionZlib || gbIsGzipFile(target)) {
      mbSendText(checktext::text(23));
      return;
    }
    const std::string plain = plainPath(f.index, t, target);
    if (plain == target || StorageFileOps::RenameNoReplace(target, plain) != 0) {
      mbSendText(checktext::text(25));
      return;
    }
    (void)plat::syncParent(plain);
    try {
      changeIndex(f, [&](VersionIndex& index) { index.mvSetCompression(t, kCompressionNone, "", 0); });
      mbSendText(checktext::text(26));
    } catch (const plat::ComError&) {
      mbSendText(checktext::text(27));
    }
  }
};

// The received bytes, into the temporary file.
class TempFileSink : public FetchSink {
 public:
  explicit TempFileSink(int fd) : fd_(fd) {}
  HRESULT mhWrite(const uint8_t* bytes, size_t count) override {
    return plat::writeAll(fd_, bytes, count) == 0 ? S_OK : E_KESH_DISK_FULL;
  }

 private:
  int fd_;
};

// A server of the vault, as the vault database lists it.
struct RepairServer {
  std::string address;
  int32_t port = 0;
};

class ServersRepairJob : public FolderRepairJob {
 public:
  ServersRepairJob(std::string vault, VaultDbInfo db, std::vector<std::string> roots, bool skipMissing,
                   CWinSocket& socket, std::string name, std::string unknownErrorText)
      : FolderRepairJob(std::move(db), std::move(roots), skipMissing, socket, std::move(name),
                        std::move(unknownErrorText)),
        vault_(std::move(vault)) {}

 protected:
  // The servers this one has a link with, which the fetches of replication may ask.
  bool mbPrepare(std::string& failure) override {
    SpArchive* archive = moDb().session ? moDb().session->mpoGetArchive() : nullptr;
    Lst<SpCorvaneInfo> rows;
    if (!archive || archive->mhGetNeighbours(moDb().serverId, rows) < 0) {
      failure = checktext::text(48);
      return false;
    }
    for (LstPosition pos = rows.GetHeadPosition(); pos;) {
      const SpCorvaneInfo& row = rows.GetNext(pos);
      if (row.miServerId != moDb().serverId && !servers_.count(row.miServerId))
        servers_[row.miServerId] = RepairServer{row.moName.str(), row.miPort};
    }
    return true;
  }

  void mvOnFinding(CheckFinding& f) override {
    mvSendFinding(f);
    const int32_t v = f.version;
    const int32_t t = f.index.mlResolveRef(v);
    const std::string target = f.index.mzGetVersionFileName(f.folder, t);
    const std::string local = plainPath(f.index, t, target);
    const bool archived = f.index.mbIsArchived(t);
    bool said = false;
    if (!archived && !exists(target)) {
      mbSendText(checktext::text(49));
      std::string message;
      const bool fetched = mbFetch(f, t, local, message);
      if (!message.empty()) {
        mbSendText(message);
        said = true;
      }
      if (!fetched) return;
      if (f.index.mlGetCompression(t) != kCompressionNone) {
        try {
          changeIndex(f, [&](VersionIndex& index) { index.mvSetCompression(t, kCompressionNone, "", 0); });
          mbSendText(checktext::text(29));
        } catch (const plat::ComError&) {
          mbSendText(checktext::text(30));
        }
        return;
      }
    }
    if (t != v) {
      const std::string own = f.index.mzGetVersionFileName(f.folder, v);
      if (exists(own)) {
        if ((StorageFileOps::IsReadOnly(own) && StorageFileOps::ClearAttributes(own) != 0) ||
            StorageFileOps::DeleteFile(own) != 0) {
          mbSendText(checktext::fill(checktext::text(51), {own}));
          return;
        }
        (void)plat::syncParent(own);
        mbSendText(checktext::fill(checktext::text(50), {own}));
        return;
      }
    }
    if (archived != f.dbVersion.mbColdStored)
      mbSendText(checktext::text(52));
    else if (!said)
      mbSendText(checktext::text(23));
  }

 private:
  // Fetches version t's file to `local` from the servers that hold it; `message` says
  // how it went (text 45 or the failure texts).
  bool mbFetch(const CheckFinding& f, int32_t t, const std::string& local, std::string& message) {
    SpArchive* archive = moDb().session ? moDb().session->mpoGetArchive() : nullptr;
    int32_t version = t;
    int64_t uid = 0;
    Lst<int32_t> holders;
    DATE date = 0;
    if (!archive || archive->mhGetFileStatus(moDb().serverId, f.documentId, 1, 0, version, uid, holders, date) < 0) {
      message = checktext::fill(checktext::text(38), {local});
      return false;
    }
    if (version != t) holders.RemoveAll();  // the database does not know the version
    int64_t size = -1;                      // not known
    if (t == f.version && f.dbVersion.mllFileSize > 0)
      size = f.dbVersion.mllFileSize;
    else if (f.index.mlGetCompression(t) != kCompressionNone && f.index.mullGetSize(t) > 0)
      size = static_cast<int64_t>(f.index.mullGetSize(t));
    std::string failures;
    bool asked = false;
    for (LstPosition pos = holders.GetHeadPosition(); pos;) {
      const int32_t id = holders.GetNext(pos);
      auto server = servers_.find(id);
      if (id == moDb().serverId || server == servers_.end()) continue;
      asked = true;
      const std::string port = std::to_string(server->second.port);
      mbSendText(checktext::fill(checktext::text(41), {server->second.address, port}));
      std::string error;
      if (mbFetchFrom(server->second, f.folder, f.documentId, t, uid, size, local, error)) {
        message = checktext::fill(checktext::text(45), {std::to_string(id), server->second.address});
        return true;
      }
      failures += checktext::fill(checktext::text(44), {server->second.address, port, error});
    }
    if (!asked) mbSendText(checktext::text(42));
    message = checktext::fill(checktext::text(46), {local, failures});
    return false;
  }

  // One download into a temporary file of the folder, which takes the local path only
  // when complete and checked; false with `error` saying why.
  bool mbFetchFrom(const RepairServer& server, const std::string& folder, int32_t documentId, int32_t version,
                   int64_t uid, int64_t size, const std::string& local, std::string& error) {
    std::string temp;
    int fd = StorageFileOps::MakeTempFile(folder, temp);
    if (fd < 0) {
      error = "Could not create a temporary file in " + folder + ".";
      return false;
    }
    struct Temp {
      int& fd;
      const std::string& path;
      bool keep = false;
      ~Temp() {
        StorageFileOps::CloseFd(fd);
        if (!keep) ::unlink(path.c_str());
      }
    } guard{fd, temp};
    FileProtocolFetchClient client(gsPeerClientOptions());
    client.mvSetServer(vault_, server.address, server.port);
    client.mvSetAskingServer(moDb().serverId);
    TempFileSink sink(fd);
    HRESULT hr = client.mhDownloadFile(0, documentId, version, uid, size, {}, &sink, nullptr);
    if (hr < 0) {
      const std::string text = client.mzGetLastError();
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      error = std::string(code) + ", " + (text.empty() ? std::string("<no description>") : text);
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (size >= 0 && st.st_size != size)) {
      error = "The file received is not of the size the index gives.";
      return false;
    }
    if (::fsync(fd) != 0 || ::fchmod(fd, plat::kReadOnlyFileMode) != 0 || StorageFileOps::CloseFd(fd) != 0) {
      error = "Could not write the file received.";
      return false;
    }
    if (StorageFileOps::RenameNoReplace(temp, local) != 0) {
      error = exists(local) ? "A file lies at " + local + " already; it is kept."
                            : "The file received could not take the name " + local + ".";
      return false;
    }
    guard.keep = true;
    (void)plat::syncParent(local);
    return true;
  }

  std::string vault_;
  std::map<int32_t, RepairServer> servers_;
};

}  // namespace

std::unique_ptr<CheckJob> gpoMakeCheckJob(int kind, const std::string& vault, bool skipMissing, CWinSocket& socket) {
  struct Kind {
    int name;  // text number of the job's name
    int unknownError;
  };
  static const Kind kinds[] = {{14, 16}, {28, 20}, {19, 20}, {33, 20}, {24, 20}, {47, 20}};
  if (kind < 0 || kind > 5) plat::throwComError(E_INVALIDARG);
  const std::string name = checktext::text(kinds[kind].name);
  std::vector<std::string> roots;
  ArchivePath paths;
  for (int n = 0; n < kArchiveRootCount; ++n) roots.push_back(paths.mzGetArchiveRoot(vault, n));
  auto claim = std::make_unique<VaultJobClaim>(vault, "'" + name + "'");
  VaultDbInfo db;
  gvConnectVaultDb(vault, db);
  const std::string unknown = checktext::text(kinds[kind].unknownError);
  std::unique_ptr<CheckJob> job;
  switch (kind) {
    case 0:
      job = std::make_unique<CheckJob>(db, roots, skipMissing, socket, name, unknown);
      break;
    case 1:
      job = std::make_unique<IndexRepairJob>(db, roots, skipMissing, socket, name, unknown);
      break;
    case 2:
      job = std::make_unique<DateRepairJob>(db, roots, skipMissing, socket, name, unknown);
      break;
    case 3:
      job = std::make_unique<MapRefsJob>(db, roots, skipMissing, socket, name, unknown);
      break;
    case 4:
      job = std::make_unique<GzRepairJob>(db, roots, skipMissing, socket, name, unknown);
      break;
    default:
      job = std::make_unique<ServersRepairJob>(vault, db, roots, skipMissing, socket, name, unknown);
      break;
  }
  job->mvHoldClaim(std::move(claim));
  return job;
}
