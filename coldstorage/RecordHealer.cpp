/*
 * Brings the database's records and the media back in line with what the archive holds.
 * gvHealBeforeRun first drops an operation whose log is gone and removes the copies it left, then
 * passes the remaining records one by one to gbHealMediaRecord. That function asks the archive,
 * opens the copy, marks the record, asks again and only then deletes. Both paths delete through
 * MediaCopy and only for versions the archive reports as held. Errors of single versions become
 * warnings, so one bad record does not stop the others.
 */
#include "RecordHealer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "MediaCopy.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace ColdStorage {
namespace {

std::string versionText(int32_t documentId, int32_t version) {
  return "version " + std::to_string(version) + " of document " + std::to_string(documentId);
}

std::string details(const plat::ComError& e) {
  const std::string d = e.Description();
  return d.empty() ? "<No details>" : d;
}

std::string hex8(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<uint32_t>(value));
  return text;
}

// Deletes the copies that an interrupted run left of a version that the database does
// not record on the media: the named copy and the temporary one.
void dropLeftCopies(ICorvane& host, IErrLog& log, const OperationItem& dead,
                    const std::vector<std::string>& registered) {
  const Item& item = dead.item;
  if (dead.description.storeAction != ColdStoreSchema::Copy) return;
  // If the archive no longer holds the version, the file on the media may be the only one left, so
  // it is not touched.
  if (!gbArchiveHoldsVersion(host, item.documentId, item.version)) return;
  const std::string folder = gzMediaFolder(dead.description);
  // For version 3 these are "00000003" and ".00000003.part". The first has to match the name that
  // MediaCopy builds by default.
  const std::string names[] = {hex8(item.version), "." + hex8(item.version) + ".part"};
  for (const std::string& name : names) {
    // The dropped operation's own description is the only schema offered, and it still has to pass
    // the check against the registered folders. Either file may be absent, depending on how far
    // the run got.
    MediaCopy copy = MediaCopy::mOpen(folder, dead.description.mediaTag, item.documentId, item.version,
                                      {dead.description}, registered, MediaCopy::Missing::kAllowed, name);
    if (!copy.mbIsThere()) continue;
    const std::string path = copy.mzGetPath();
    if (copy.meDelete() == MediaCopy::Removal::kFailed)
      log.mvLog("Could not delete the copy '" + path + "' that an interrupted cold-storage run left of " +
                    versionText(item.documentId, item.version) + ": " + std::strerror(errno) + ".",
                1, E_ZLC_IO_ERROR);
    else
      log.mvLog("Healed " + versionText(item.documentId, item.version) +
                    ": an interrupted cold-storage run left its copy '" + path +
                    "' on the media without a record while the archive holds it; the copy is deleted.",
                0, S_OK);
  }
}

}  // namespace

bool gbArchiveHoldsVersion(ICorvane& host, int32_t documentId, int32_t version) {
  // The pointer releases the archive on each way out, the early returns included.
  std::unique_ptr<IArchive, void (*)(IArchive*)> archive(host.mpoGetArchive(documentId, version, 0, 0),
                                                         [](IArchive* a) {
                                                           if (a) a->Release();
                                                         });
  if (!archive) return false;
  plat::ComPtr<IArchVerInfo1> versions;
  if (FAILED(archive->QueryInterface(IID_OF(IArchVerInfo1), versions.putVoid()))) return false;
  // Starts as true, and the result must be exactly S_OK: a failed or undecided answer counts as
  // "not held", which keeps callers from deleting a copy.
  bool cold = true;
  return versions->IsVersionInColdStorage(host.mzGetArchivePath(documentId), version, &cold) == S_OK && !cold;
}

bool gbHealMediaRecord(ISource& source, IErrLog& log, const MediaRecord& record, int32_t requestValue,
                       const std::function<bool()>& archiveHolds, const std::vector<std::string>& registered) {
  const Item item{record.documentId, record.version, 0};
  const std::string what = versionText(record.documentId, record.version);
  // Asked first because most of the work below is pointless for a version that really is on the
  // media.
  if (!archiveHolds()) return false;
  std::vector<MediaDescription> schemas;
  source.mhGetMediaOfTag(record.mediaTag, schemas);
  // A MediaCopy cannot be assigned, so the optional lets it be built inside the try block and used
  // after it.
  std::optional<MediaCopy> copy;
  try {
    copy.emplace(MediaCopy::mOpen(record.folder, record.mediaTag, record.documentId, record.version, schemas,
                                  registered, MediaCopy::Missing::kAllowed));
  } catch (const plat::ComError& e) {
    // Only the refusal or offline code leaves the record alone with a warning; any other error
    // goes to the caller.
    if (e.Error() != E_ZLC_CS_FILE_NOT_FOUND) throw;
    log.mvLog("The archive holds " + what + " while its cold-storage record says it is on the media, but the " +
                  "record is left as it is: " + details(e),
              1, e.Error());
    return false;
  }
  // Marking comes before deleting. A kill in between leaves a stray copy, while the other order
  // could leave a record that points to a deleted file. False means the store did not set the
  // mark, so the copy must stay.
  if (!source.mbMarkRestoredUnlessListed(item, requestValue)) return false;
  if (!archiveHolds()) {
    // A run moved the version out between the two questions: its record stays.
    source.mhUnmarkRestored(item);
    return false;
  }
  // The record is already marked here, so all four outcomes count as healed and return true. They
  // differ in the log line, and only kFailed is logged as a warning.
  switch (copy->meDelete()) {
    case MediaCopy::Removal::kDeleted:
      log.mvLog("Healed " + what + ": the archive holds it while its cold-storage record said it is on the " +
                    "media; the record is marked restored and the copy '" + copy->mzGetPath() + "' deleted.",
                0, S_OK);
      break;
    case MediaCopy::Removal::kAbsent:
      log.mvLog("Healed " + what + ": the archive holds it while its cold-storage record said it is on the " +
                    "media; the record is marked restored (the media held no copy '" + copy->mzGetPath() + "').",
                0, S_OK);
      break;
    case MediaCopy::Removal::kReplaced:
      log.mvLog("Healed " + what + ": the archive holds it while its cold-storage record said it is on the " +
                    "media; the record is marked restored, and the new copy '" + copy->mzGetPath() +
                    "' that a cold-storage run wrote meanwhile stays.",
                0, S_OK);
      break;
    case MediaCopy::Removal::kFailed:
      log.mvLog("Healed the cold-storage record of " + what + " (the archive holds it), but could not delete its " +
                    "copy '" + copy->mzGetPath() + "': " + std::strerror(errno) + ".",
                1, E_ZLC_IO_ERROR);
      break;
  }
  return true;
}

void gvHealBeforeRun(ICorvane& host, IErrLog& log, ISource& source, bool dropUnlogged) {
  // Logs the failure with its own error code and lets the healing go on, or end quietly, as the
  // caller chooses.
  const auto warn = [&](const std::string& what, const plat::ComError& e) {
    log.mvLog("Could not heal " + what + " before the cold storage operation.\nTechnical details:\n" + details(e), 1,
              e.Error());
  };
  const std::vector<std::string> registered = host.maGetRegisteredMedia();
  std::vector<MediaRecord> records;
  try {
    if (dropUnlogged) {
      std::vector<OperationItem> dead;
      source.mhDropOperation(dead);
      // The records are needed here only to tell the dropped versions apart, so an empty drop
      // skips this read.
      if (!dead.empty()) source.mhGetMediaRecords(records);
      for (const OperationItem& item : dead) {
        // Document and version must both match: a record for document 7, version 2 does not cover
        // version 3 of that document.
        const bool recorded = std::any_of(records.begin(), records.end(), [&](const MediaRecord& r) {
          return r.documentId == item.item.documentId && r.version == item.item.version;
        });
        if (recorded) continue;  // healed below, as every record
        // Caught for each version, so a refused folder for one does not keep the others from being
        // cleaned up.
        try {
          dropLeftCopies(host, log, item, registered);
        } catch (const plat::ComError& e) {
          warn(versionText(item.item.documentId, item.item.version), e);
        }
      }
    }
    // Emptied so that no rows of the earlier read can remain in the list that is healed.
    records.clear();
    source.mhGetMediaRecords(records);
  } catch (const plat::ComError& e) {
    warn("the records of versions on the media", e);
    // Without the list there is nothing to heal; the run itself is not stopped by this.
    return;
  }
  for (const MediaRecord& record : records) {
    try {
      // The 0 takes the place of a restore's request value, as no read asked for this. The lambda
      // refers to the loop's record, which is fine because it is called only during this call.
      gbHealMediaRecord(
          source, log, record, 0, [&] { return gbArchiveHoldsVersion(host, record.documentId, record.version); },
          registered);
    } catch (const plat::ComError& e) {
      warn(versionText(record.documentId, record.version), e);
    }
  }
}

}  // namespace ColdStorage
