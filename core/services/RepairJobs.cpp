// The repairs that run the consistency check and mend what it finds in a document
// folder: the index repair (a version's UID, or a compression mark whose file is plain),
// the date repair (a version's date and its preview's name), the reference-map repair
// (a version whose file is missing refers to the nearest older one that has a file) and
// the gzip repair (a ".gz" file that is no gzip file loses the extension). Each sends
// the finding as the check does, then exactly one outcome text.
//
// A change of index.xml is written through its writer (a temporary file, flushed and
// renamed over the old one) and then read back and compared with what was meant; a
// change that fails either way is undone in memory and reported, and the old file
// stays. Files are moved only onto free names. Nothing is deleted, and the vault
// database is only read.
#include <sys/stat.h>

#include "CWinSocket.h"
#include "FileOps.h"
#include "ThumbnailArchive.h"
#include "VersionIndex.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "services/CheckJobs.h"
#include "services/CheckTexts.h"
#include "services/VaultJobClaim.h"
#include "vaultdb/ArchivePath.h"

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
    if (hr < 0 || keptEntries(written) != keptEntries(f.index) ||
        written.mzGetFileName() != f.index.mzGetFileName())
      plat::throwComError(E_ZLC_IO_ERROR, "The index written to " + path + " does not read back as written.");
  } catch (...) {
    f.index = before;
    throw;
  }
}

class IndexRepairJob : public CheckJob {
 public:
  using CheckJob::CheckJob;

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

class DateRepairJob : public CheckJob {
 public:
  using CheckJob::CheckJob;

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

class MapRefsJob : public CheckJob {
 public:
  using CheckJob::CheckJob;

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

class GzRepairJob : public CheckJob {
 public:
  using CheckJob::CheckJob;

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

}  // namespace

std::unique_ptr<CheckJob> gpoMakeCheckJob(int kind, const std::string& vault, bool skipMissing, CWinSocket& socket) {
  struct Kind {
    int name;  // text number of the job's name
    int unknownError;
  };
  static const Kind kinds[] = {{14, 16}, {28, 20}, {19, 20}, {33, 20}, {24, 20}};
  if (kind == 5) {
    const std::string text = "The repair of vault '" + vault +
                             "' from the other servers of the vault is not available on this server; run the check "
                             "(161) or one of the repairs of this server (162 to 165).";
    gpoGetUserInterface()->mvLogWarning(E_NOTIMPL, text, "gpoMakeCheckJob", kCatServerControl);
    plat::throwComError(E_NOTIMPL, text);
  }
  if (kind < 0 || kind > 4) plat::throwComError(E_INVALIDARG);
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
    case 0: job = std::make_unique<CheckJob>(db, roots, skipMissing, socket, name, unknown); break;
    case 1: job = std::make_unique<IndexRepairJob>(db, roots, skipMissing, socket, name, unknown); break;
    case 2: job = std::make_unique<DateRepairJob>(db, roots, skipMissing, socket, name, unknown); break;
    case 3: job = std::make_unique<MapRefsJob>(db, roots, skipMissing, socket, name, unknown); break;
    default: job = std::make_unique<GzRepairJob>(db, roots, skipMissing, socket, name, unknown); break;
  }
  job->mvHoldClaim(std::move(claim));
  return job;
}
