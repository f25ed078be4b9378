#include "schedule/CSRestorer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "CHeader.h"
#include "ColdStorage.h"
#include "DbSource.h"
#include "MediaCopy.h"
#include "RecordHealer.h"
#include "SettingsCatalogue.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/WaitableMap.h"
#include "querrow/SpColdStore.h"
#include "vaultdb/SpArchiveRef.h"

void (*CSRestorer::gStepHook)(const char* step) = nullptr;

namespace {

void step(const char* name) {
  if (CSRestorer::gStepHook) CSRestorer::gStepHook(name);
}

// The size of a record made before cold storage recorded sizes and digests (the
// default that schema version 6 gave the records it found).
constexpr int64_t kSizeBeforeDigest = -1;

// The day before which the vault's records may lack a digest, as an OLE date (UTC
// midnight): the vault key's ColdStorageUncheckedBefore ("YYYY-MM-DD"), which only this
// server's administrator writes. None when it is not set or not such a day.
std::optional<DATE> uncheckedBefore(const std::string& vault) {
  const std::optional<std::string> set = settings::goReadMachineString(settings::kColdStorageUncheckedBefore, 0, vault);
  if (!set) return std::nullopt;
  const std::string& text = *set;
  unsigned year = 0, month = 0, day = 0;
  char end = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4u-%2u-%2u%c", &year, &month, &day, &end) != 3)
    return std::nullopt;
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  DATE date = 0;
  if (year < 1900 || !SystemTimeToVariantTime(&t, &date)) return std::nullopt;
  SYSTEMTIME back{};
  // A day that does not exist (2026-02-30) rolls over; it is no day.
  if (!VariantTimeToSystemTime(date, &back) || back.wMonth != month || back.wDay != day) return std::nullopt;
  return date;
}

using RestoreKey = std::tuple<std::string, int32_t, int32_t>;  // vault, file, version

// The restores in progress in this process, one per version.
plat::WaitableMap<RestoreKey>& restores() {
  static plat::WaitableMap<RestoreKey> map;
  return map;
}

std::string dateText(DATE date) {
  SYSTEMTIME t;
  if (!VariantTimeToSystemTime(date, &t)) return "Invalid DateTime";
  char out[48];
  std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

CSRestorer::CSRestorer(IArchive* archive, const std::string& localPath, const std::string& vaultName)
    : vaultName_(vaultName), localPath_(localPath), session_(std::make_unique<SpArchiveRef>(vaultName)) {
  if (!archive) plat::throwComError(E_POINTER);
  HRESULT hr = archive->QueryInterface(IID_OF(IArchive2), archive_.putVoid());
  if (FAILED(hr)) plat::throwComError(hr);
}

CSRestorer::~CSRestorer() = default;

bool CSRestorer::archiveHoldsVersion(int32_t version) {
  plat::ComPtr<IArchVerInfo1> versions;
  bool archived = true;
  return archive_ && SUCCEEDED(archive_.queryInterface(versions)) &&
         versions->IsVersionInColdStorage(localPath_, version, &archived) == S_OK && !archived;
}

void CSRestorer::mvRestore(const CHeader& header) {
  SpArchive::CSInfo first;
  try {
    first = session_->mhGetCSInfo(header.mlGetFileID(), header.mlGetRevision());
  } catch (const plat::ComError& e) {
    if (e.Error() == E_ZLC_CS_FILE_NOT_FOUND) return;  // not in cold storage: nothing to restore
    throw;
  }
  // A version that the archive holds in its folder needs no restore, whatever the
  // record says; a record that still says it is on the media is healed.
  if (first.mbRestored && archiveHoldsVersion(header.mlGetRevision())) return;
  const RestoreKey key{vaultName_, header.mlGetFileID(), header.mlGetRevision()};
  if (!restores().take(key, kWaitMs, [] { step("waiting"); }))
    plat::throwComError(E_ZLC_CANT_LOCK_ARCHIVE, "Another request's restore of version " +
                                                     std::to_string(header.mlGetRevision()) + " of file " +
                                                     std::to_string(header.mlGetFileID()) + " of vault '" + vaultName_ +
                                                     "' from cold storage has not ended yet.");
  struct Give {
    const RestoreKey& key;
    ~Give() { restores().give(key); }
  } give{key};
  // Another request may have restored it while this one waited.
  if (archiveHoldsVersion(header.mlGetRevision())) {
    healHeld(header);
    return;
  }
  restoreHeld(header);
}

namespace {

// The server's log as the healer writes to it.
class RestorerLog : public ColdStorage::IErrLog {
 public:
  explicit RestorerLog(const std::string& vault) : vault_(vault) {}
  void mvLog(const std::string& message, int32_t severity, HRESULT code) override {
    const std::string text = "Vault '" + vault_ + "': " + message, source = "CSRestorer::mvRestore";
    if (severity >= 1)
      gpoGetUserInterface()->mvLogWarning(code, text, source, kCatColdStorage);
    else
      gpoGetUserInterface()->mvLogInformation(text, source, code, kCatColdStorage, 0);
  }

 private:
  const std::string& vault_;
};

}  // namespace

void CSRestorer::healHeld(const CHeader& header) {
  const int32_t fileId = header.mlGetFileID(), version = header.mlGetRevision();
  // The archive serves the version whatever becomes of the record: a failed heal is a
  // warning, never the read's failure.
  try {
    const SpArchive::CSInfo stored = session_->mhGetCSInfo(fileId, version);
    if (stored.mbRestored) return;
    SpMgrPtr session = session_->mpoGetSession();
    ColdStorage::DbSource source(*session.get(), session_->miGetServerId());
    RestorerLog log(vaultName_);
    ColdStorage::gbHealMediaRecord(
        source, log, {fileId, version, stored.moMediaName.str(), stored.moFolder}, header.mlGetLogNumber(),
        [&] { return archiveHoldsVersion(version); }, ColdStorage::MediaCopy::gaRegisteredFolders(vaultName_));
  } catch (const plat::ComError& e) {
    if (e.Error() == E_ZLC_CS_FILE_NOT_FOUND) return;  // the record is gone meanwhile
    gpoGetUserInterface()->mvLogWarning(e.Error(),
                                        "Could not heal the cold-storage record of version " + std::to_string(version) +
                                            " of file " + std::to_string(fileId) + " of vault '" + vaultName_ +
                                            "', which the archive holds: " + e.Description(),
                                        "CSRestorer::mvRestore", kCatColdStorage);
  }
}

void CSRestorer::restoreHeld(const CHeader& header) {
  const int32_t fileId = header.mlGetFileID(), version = header.mlGetRevision();
  const SpArchive::CSInfo stored = session_->mhGetCSInfo(fileId, version);
  const std::string what =
      "version " + std::to_string(version) + " of file " + std::to_string(fileId) + " of vault '" + vaultName_ + "'";
  const std::string media = stored.moMediaName.str();
  const auto notThere = [&](const std::string& why) {
    plat::throwComError(E_ZLC_CS_FILE_NOT_FOUND, "Could not restore " + what + " from cold storage: " + why +
                                                     "\nCold storage completed: " + dateText(stored.mdCompleted) +
                                                     "\nCorvane: " + stored.moServerName.str() + "\nMedia name: " +
                                                     media + "\nCorvane restore path: " + stored.moRestorePath.str());
  };
  // The copy is opened only below a media folder of a schema of this server for the
  // record's tag (MediaCopy.h says how).
  std::vector<ColdStorage::MediaDescription> schemas;
  {
    SpMgrPtr session = session_->mpoGetSession();
    ColdStorage::DbSource(*session.get(), session_->miGetServerId()).mhGetMediaOfTag(media, schemas);
  }
  std::optional<ColdStorage::MediaCopy> opened;
  try {
    opened.emplace(ColdStorage::MediaCopy::mOpen(stored.moFolder, media, fileId, version, schemas,
                                                 ColdStorage::MediaCopy::gaRegisteredFolders(vaultName_)));
  } catch (const plat::ComError& e) {
    if (e.Error() != E_ZLC_CS_FILE_NOT_FOUND) throw;
    notThere(e.Description());
  }
  ColdStorage::MediaCopy& copy = *opened;
  const std::string copyPath = copy.mzGetPath();

  // Records written since the digest hold both the size and the digest. A record
  // without a digest predates it only when it has the size -1 that schema version 6 of
  // the vault database gave the records it found, and was completed before the day
  // this server's administrator set for the vault (ColdStorageUncheckedBefore): the
  // database's rows alone never make the server take unchecked bytes.
  if (stored.moSha256.empty()) {
    if (stored.mllFileSize != kSizeBeforeDigest)
      notThere("its record holds no digest of its copy but a size (" + std::to_string(stored.mllFileSize) +
               " bytes), so it was not made before the digest (records made before schema version 6 of the vault " +
               "database have the size -1); a copy is never restored unchecked then.");
    const std::optional<DATE> cutoff = uncheckedBefore(vaultName_);
    if (!cutoff)
      notThere(std::string("its record holds no digest of its copy, and this server's administrator has not set ") +
               "the day before which the vault's records may lack one (the vault key's " +
               settings::kColdStorageUncheckedBefore.value + "); a copy is never restored unchecked then.");
    if (!(stored.mdCompleted < *cutoff))
      notThere("its record holds no digest of its copy but was completed on " + dateText(stored.mdCompleted) +
               ", not before the day this server's administrator set for records without one (the vault key's " +
               settings::kColdStorageUncheckedBefore.value + "); a copy is never restored unchecked then.");
  }

  // Only bytes that match the record reach the archive: they are staged in an unnamed
  // file that no one else can open, and checked there.
  const std::string archiveFolder = plat::parentDirectory(localPath_);
  Fd staged{::open(archiveFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
  if (staged.fd < 0)
    plat::throwComError(E_ZLC_IO_ERROR, "Could not restore " + what + ": no temporary file in '" + archiveFolder +
                                            "' (" + std::strerror(errno) + ").");
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = plat::readSome(copy.miGetFd(), buffer.data(), buffer.size());
    if (n < 0) notThere("its copy could not be read (" + std::string(std::strerror(errno)) + ").");
    if (n == 0) break;
    if (const int err = plat::writeAll(staged.fd, buffer.data(), static_cast<size_t>(n)))
      plat::throwComError(err == ENOSPC ? E_KESH_DISK_FULL : E_ZLC_IO_ERROR,
                          "Could not restore " + what + ": " + std::strerror(err) + ".");
  }
  int64_t size = 0;
  const std::string digest = ColdStorage::gzSha256OfFile(staged.fd, size);
  if ((stored.mllFileSize != kSizeBeforeDigest && size != stored.mllFileSize) ||
      (!stored.moSha256.empty() && digest != stored.moSha256)) {
    // The request's own line gives only the code's text: this one says what differs.
    const std::string text = "Could not restore " + what + " from cold storage: its copy '" + copyPath + "' (" +
                             std::to_string(size) + " bytes, SHA-256 " + digest +
                             ") differs from what cold storage recorded (" + std::to_string(stored.mllFileSize) +
                             " bytes, SHA-256 " + stored.moSha256 + "); the copy stays on the media.";
    gpoGetUserInterface()->mvLogError(E_ZLC_IO_ERROR, text, "CSRestorer::mvRestore", kCatColdStorage);
    plat::throwComError(E_ZLC_IO_ERROR, text);
  }
  if (stored.moSha256.empty())
    gpoGetUserInterface()->mvLogWarning(
        E_ZLC_CS_FILE_NOT_FOUND,
        "The cold-storage record of " + what + " holds no digest of its copy; it predates the digest (its size is " +
            "-1, as schema version 6 of the vault database marked the records made before it, and it was " +
            "completed before the day this server's administrator set), so it is restored unchecked.",
        "CSRestorer::mvRestore", kCatColdStorage);
  step("checked");
  if (::lseek(staged.fd, 0, SEEK_SET) != 0)
    plat::throwComError(E_ZLC_IO_ERROR, "Could not restore " + what + ": " + std::strerror(errno) + ".");
  if (!archive_) plat::throwComError(E_POINTER);
  const HRESULT hr = archive_->DoCSRestore(localPath_, version, staged.fd, nullptr);
  if (FAILED(hr)) plat::throwWithErrorInfo(hr);
  step("restored");
  session_->mhCSRestore(header.mlGetLogNumber(), fileId, version, session_->miGetServerId());
  step("cleared");
  // A cold-storage run may have moved the version out again since the record was
  // marked restored, writing a new copy under the same name: that copy stays.
  const ColdStorage::MediaCopy::Removal removal = copy.meDelete();
  if (removal == ColdStorage::MediaCopy::Removal::kReplaced) {
    step("deleted");
    gpoGetUserInterface()->mvLogInformation("Restored " + what + " from cold storage (media '" + media + "', " +
                                                std::to_string(size) +
                                                " bytes); cold storage has moved it out again since, and its new "
                                                "copy stays on the media.",
                                            "CSRestorer::mvRestore", 0, kCatColdStorage, 0);
    return;
  }
  if (removal == ColdStorage::MediaCopy::Removal::kFailed)
    gpoGetUserInterface()->mvLogWarning(E_ZLC_IO_ERROR,
                                        "Restored " + what + " from cold storage, but could not delete its copy '" +
                                            copyPath + "': " + std::strerror(errno) + ".",
                                        "CSRestorer::mvRestore", kCatColdStorage);
  step("deleted");
  gpoGetUserInterface()->mvLogInformation(
      "Restored " + what + " from cold storage (media '" + media + "', " + std::to_string(size) + " bytes).",
      "CSRestorer::mvRestore", 0, kCatColdStorage, 0);
}
