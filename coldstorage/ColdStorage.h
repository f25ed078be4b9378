// The cold-storage plug-in: one call runs at most one cold-storage operation of a
// vault's schema against its archive.
//
//  1. It opens the vault's transaction log (TransactionLog.h) or creates it; a damaged
//     log is moved aside and a new one made (one warning line).
//  2. Before it, it heals what kills left half-done (RecordHealer.h): when the log holds
//     no operation, the operation the database lists without a log is dropped, and a
//     version of it whose copy the media holds while the database does not record it
//     cold, and the archive holds it, loses that copy; then every record of the server
//     that says "on the media" while the archive holds the version, and that no
//     operation lists, is marked restored and its media copy deleted. Each heal is one
//     information line; a heal that fails is a warning and the run goes on.
//  3. It resumes the logged operation (its pending versions only) or asks the database
//     for the schema's next operation and records it.
//  4. It hands every pending version to the handler of the operation's StoreAction and
//     records each outcome at once: 2 done, 3 already in cold storage, 1 failed.
//  5. It tells the database the failed and already-cold versions, deletes the log and
//     logs a summary.
//
// StoreAction 0 (copy) writes each version below the media folder P as
// P/T/%08x(document)/%08x(version) (T the media tag, eight lower-case hex digits, no
// extension, the bytes as the archive gives them) with P/T/media-description.xml beside
// them. A version leaves the archive only after its copy is written to a temporary name,
// flushed, read back and compared with what the archive gave (size and SHA-256), put in
// place under its name with its folder synced, and the database has recorded the copy
// (ISource::mhRecordMediaCopy). Killed between any two of these steps, the version is in
// the archive or on the media and readable from one of them; the next call finishes it.
// StoreAction 1 (delete) only removes versions from the archive.
//
// The media folder P must exist: cold storage never makes it, so media that is not
// mounted is not replaced by a folder on the server's own disk. Media that is missing
// (E_ZLC_CS_FILE_NOT_FOUND) or full (E_KESH_DISK_FULL) ends the run at the first version
// that meets it, with one error line: its versions stay in the archive, are reported
// as failed, and the database offers them again at the schema's next run. Nothing is
// deleted. The media tag is one folder name (no "/", not "." or ".."), and P/T is named
// directly, as the restore of a read opens it (MediaCopy::gzFolderRefusal: absolute, no
// "." or ".." on the way): a schema that names it otherwise, say through "..", ends
// the run with one error line that says so, before anything is moved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IArchive.h"
#include "TransactionLog.h"
#include "querrow/ColdStorageRecords.h"

namespace ColdStorage {

// The server side of a call (implemented by the cold-storage service).
class ICorvane {
 public:
  // The id under which the vault database knows this server.
  virtual int32_t miGetServerId() = 0;
  // The folder that holds the vault's transaction log.
  virtual std::string mzGetLogFolder() = 0;
  // The local path of a document that the IArchive methods take.
  virtual std::string mzGetArchivePath(int32_t documentId) = 0;
  // A new archive object (the caller releases it); first makes sure this server holds
  // the version. Throws plat::ComError on failure.
  virtual IArchive* mpoGetArchive(int32_t documentId, int32_t version, int64_t versionUid, int32_t reserved) = 0;
  // The media folders this server's administrator registered for the vault
  // (MediaCopy::gaRegisteredFolders): a run copies to, and a heal deletes in, no other.
  virtual std::vector<std::string> maGetRegisteredMedia() = 0;

 protected:
  ~ICorvane() = default;
};

// The log sink of a call. Severity 0 information, 1 warning, 2 error.
class IErrLog {
 public:
  virtual void mvLog(const std::string& message, int32_t severity, HRESULT code) = 0;

 protected:
  ~IErrLog() = default;
};

// The database side of an operation. Failures are thrown as plat::ComError.
class ISource {
 public:
  virtual ~ISource() = default;
  // Selects the schema's next versions and records the operation.
  virtual void mhBeginOperation(int32_t schemaId, MediaDescription& description, std::vector<Item>& items) = 0;
  // Ends the operation: every item not listed as failed is cold; the already-cold ones
  // are recorded as such.
  virtual void mhEndOperation(const std::vector<Item>& alreadyCold, const std::vector<Item>& failed) = 0;
  virtual bool mbSchemaExists(int32_t schemaId) = 0;
  // For delete operations: drops the file records of the removed versions.
  virtual void mhDeleteFilesFromDB(const std::vector<Item>& items) = 0;
  // Records that the version's checked copy lies in the media folder `folder` (P/T),
  // with its size in bytes and SHA-256 digest (64 lower-case hex digits) that the
  // restore checks, before the archive lets the version go.
  virtual void mhRecordMediaCopy(const Item& item, const MediaDescription& description, const std::string& folder,
                                 int64_t size, const std::string& sha256) = 0;

  // What the heal of records left half-done needs (RecordHealer.h).
  // The media of this server's schemas with that media tag.
  virtual void mhGetMediaOfTag(const std::string& mediaTag, std::vector<MediaDescription>& media) = 0;
  // The records of this server not marked restored whose versions no operation lists.
  virtual void mhGetMediaRecords(std::vector<MediaRecord>& records) = 0;
  // Marks the record restored unless it is marked or an operation lists the version;
  // true when this call marked it.
  virtual bool mbMarkRestoredUnlessListed(const Item& item, int32_t requestValue) = 0;
  // Takes such a mark back.
  virtual void mhUnmarkRestored(const Item& item) = 0;
  // Drops the operation that was begun and not ended, giving its versions and media.
  virtual void mhDropOperation(std::vector<OperationItem>& items) = 0;
};

// Runs one call against the given database side.
void gvRunColdStorage(ICorvane& host, IErrLog& log, ISource& source, int32_t schemaId);

// The media copy's file of a version: folder/%08x/%08x.
std::string gzMediaCopyPath(const std::string& folder, int32_t documentId, int32_t version);
// The destination folder P/T of a description; throws E_ZLC_INVALID_OPERATION for a
// tag that is not one folder name.
std::string gzMediaFolder(const MediaDescription& description);

// The SHA-256 digest of the bytes of an open file from its start, as 64 lower-case hex
// digits, and its size; the file's offset is left at its end. Read failures are thrown
// as plat::ComError E_ZLC_IO_ERROR.
std::string gzSha256OfFile(int fd, int64_t& size);
// 64 lower-case hex digits of a binary digest.
std::string gzHex(const std::string& digest);

// Writes folder/media-description.xml (durably) with pugixml, the XML library of the
// version index, through a temporary file "media-description.xml.tmp." and six
// characters beside it. A copying run removes such temporaries that a kill left in its
// media folder (one information line) before it writes the description there.
void gvWriteMediaDescription(const std::string& path, const MediaDescription& description);
// Reads media-description.xml from its bytes: the tag and the path. A document with a
// document type declaration (and so with entities of its own) is refused, as is one
// without the root "media-description". False when refused.
bool gbParseMediaDescription(std::string_view bytes, MediaDescription& out);

// Test hook: when set, called with the name of each step of a version's copy
// ("written", "checked", "named", "recorded", "removed"), so that tests can stop or
// kill the run between any two steps.
extern void (*gCopyStepHook)(const char* step);

}  // namespace ColdStorage
