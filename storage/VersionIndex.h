// The version index of a document folder: the in-memory model of its "index.xml"
// (the document's file name and the list of its versions), with the reader, the
// writer and the queries and edits that the archive store, the archive jobs and
// replication perform on it.
//
// File layout (UTF-8, written without whitespace between elements):
//   <?xml version="1.0"?>
//   <index version="9.0">
//     <filename>Report.docx</filename>
//     <version id="3" ref="1" uid="77" date="2024-05-06 07:08:09" status="archived">
//       <compression algo="zlib" postfix="gz" size="1234"/>
//     </version>
//   </index>
//
// Failures leave every operation as plat::ComError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Time.h"
#include "platform/Types.h"

struct stat;

// Status of a version.
inline constexpr int32_t kVersionInFolder = 0;
inline constexpr int32_t kVersionArchived = 1;  // moved to cold storage; no file in the folder
// Compression kinds.
inline constexpr int32_t kCompressionNone = 0;
inline constexpr int32_t kCompressionZlib = 1;   // gzip file written with zlib
inline constexpr int32_t kCompressionOther = 2;  // named by the algorithm text
// Reference of a version that has a file of its own.
inline constexpr int32_t kNoReference = -1;

// The format version that every writer except the upgrade steps writes.
inline constexpr int32_t kIndexFormatMajor = 9;
inline constexpr int32_t kIndexFormatMinor = 0;

// The largest index file that is read, and the most `version` elements taken from one.
inline constexpr size_t kMaxIndexFileBytes = 64u << 20;
inline constexpr size_t kMaxIndexVersions = 1u << 20;

// One version of a document.
struct VersionEntry {
  int32_t status = kVersionInFolder;
  // Number of the version whose file holds this version's data.
  int32_t reference = kNoReference;
  int32_t compression = kCompressionNone;
  // Extra extension of the stored file, appended after a dot ("gz").
  std::string postfix;
  // Byte count of the plain data of a compressed version.
  uint64_t size = 0;
  // 0 means none.
  DATE date = 0;
  // The version's identifier in the vault database; 0 means none.
  uint64_t uid = 0;
  // Name of the algorithm when the compression kind is kCompressionOther.
  std::string algorithm;

  // True when the entry carries nothing worth keeping (size and algorithm do not count).
  bool mbIsBlank() const;

  friend bool operator==(const VersionEntry&, const VersionEntry&) = default;
};

class VersionIndex {
 public:
  using VersionMap = std::map<int32_t, VersionEntry>;

  // Empty file name, no versions, format 9.0.
  VersionIndex();

  // Reads the file into this index (which is not cleared first). Failures:
  // E_ZLC_IO_ERROR "Could not load contents file <path>" (missing, unreadable, too
  // large or not well-formed), E_POINTER (no root `index` or no `filename`),
  // DISP_E_TYPEMISMATCH (no `version` attribute on the root), E_OUTOFMEMORY.
  HRESULT mhLoad(const std::string& path);
  // Replaces this index with the file's content, as mhLoad into an empty index would,
  // through a cache of parsed index files shared by the whole process: a file that is
  // still the one parsed before (same device, inode, size, modification and change
  // times; the cache keeps it open, so its inode cannot be taken by a new file while
  // it is cached) is not read again, and the copy shares its versions with the cache
  // until one of them changes them. Index files are replaced whole (a new file renamed
  // over the old one, which gives the file a new inode) or grow by an append in place
  // (IndexAppend.h), which changes their size; a failed append that cuts the file back
  // in place drops the cached copy. The file is read under a shared flock, which an append holds
  // exclusively. Same failures. folderFd: the open folder that holds the file (a caller
  // that holds the folder's lock and has checked that its path still names it), or -1;
  // with it the file's last name is looked up in that folder instead of walking the whole
  // path again (the look that every request's load makes). The cache is keyed by `path`.
  HRESULT mhLoadCached(const std::string& path, int folderFd = -1);
  // Test hook: how many index files this process parsed.
  static uint64_t mullParsedFiles();
  // True when the open file is the one this index was read from by mhLoadCached (or
  // last appended to by mvTakeFile): same device, inode, size and times.
  bool mbLoadedFrom(int fd) const;
  // Records the open file (just written to hold this index) as the one this index was
  // read from, and puts the index into the cache of parsed index files under `path`
  // (the cache keeps a duplicate of the descriptor, which shares its flock: let go of
  // one after this call), so the next load of the unchanged
  // file parses nothing.
  void mvTakeFile(const std::string& path, int fd);
  // Drops the cache's copy of the file at `path` when it shares this index's versions,
  // so that an edit of this index changes them in place instead of copying them all.
  // For a writer that holds the index lock exclusively (no reader of this process can
  // be given the copy meanwhile); the next load parses the file again.
  void mvDetachCached(const std::string& path) const;
  // Drops the cache's copy of the file at `path`, whatever it shares.
  static void mvForgetCached(const std::string& path);
  // The same for the bytes of an index file that the caller has read; `path` only names
  // the file in failures.
  HRESULT mhParse(std::string bytes, const std::string& path);
  // Writes the whole index with the given format version through a temporary file in
  // the same folder that is flushed and renamed over the old file, so a failure or a
  // crash leaves the old file as it was. A text that XML cannot carry or a date that
  // has no calendar form fails with E_INVALIDARG before anything is written; a refused
  // write fails with the system's code.
  HRESULT mhSave(const std::string& path, int32_t major, int32_t minor) const;
  // The same, under the name that the upgrade steps use.
  HRESULT mhSaveAs(const std::string& path, int32_t major, int32_t minor) const;
  // mhSave with format 9.0.
  HRESULT mhSaveCurrent(const std::string& path) const;
  // The text that mhSave writes.
  std::string mzToXml(int32_t major, int32_t minor) const;
  // The same text, made through the XML writer's document model (the reference that
  // mzToXml is held to, and its way for texts that need references).
  std::string mzToXmlByDom(int32_t major, int32_t minor) const;
  // The version's element exactly as mzToXml writes it, when it is written without
  // references; false when it is not (a text that needs one, or a blank entry that is
  // not written) or the version has no entry. A date without calendar form throws as
  // mzToXml does.
  bool mbEntryText(int32_t version, std::string& text) const;

  // Empties the file name and sets the format version to 9.0; the versions stay.
  void mvReset();

  const std::string& mzGetFileName() const { return fileName_; }
  void mvSetFileName(const std::string& name) { fileName_ = name; }
  int32_t mlGetFormatMajor() const { return formatMajor_; }
  int32_t mlGetFormatMinor() const { return formatMinor_; }
  const VersionMap& moGetVersions() const { return *versions_; }
  bool mbHasEntry(int32_t version) const { return versions_->count(version) != 0; }
  // The version's entry, or the default entry when it has none.
  VersionEntry moGetEntry(int32_t version) const;

  // The extension of the file name without its dot: the text after the last dot,
  // provided no blank or backslash follows that dot; else empty.
  std::string mzGetExtension() const;
  // Path of the version's file in the folder: "%08x.<extension>", followed by "." and
  // the postfix when the version's entry has one. A negative version, or an extension
  // or postfix that could leave the folder or name another file ("/", "\", ":", "..",
  // control characters), fails with E_INVALIDARG; a name longer than a file name may
  // be fails with E_KESH_PATH_TOO_LONG.
  std::string mzGetVersionFileName(const std::string& folder, int32_t version) const;

  // Highest version number present; 0 without versions.
  int32_t mlGetHeadVersion() const;
  int32_t mlGetStatus(int32_t version) const;
  bool mbIsArchived(int32_t version) const;
  // The version's reference when it has one; otherwise the version itself.
  int32_t mlResolveRef(int32_t version) const;
  int32_t mlGetCompression(int32_t version) const;
  uint64_t mullGetSize(int32_t version) const;
  DATE mdGetDate(int32_t version) const;
  uint64_t mullGetUid(int32_t version) const;
  // Lowest version whose date equals the value exactly; 0 when none does.
  int32_t mlFindVersionByDate(DATE date) const;
  // Appends, ascending, every other version whose reference is the version.
  void mvGetReferrers(int32_t version, std::vector<int32_t>& referrers) const;
  // A plain gzip file of its own that is in the folder.
  bool mbIsZipped(int32_t version) const;
  // A plain, uncompressed file of its own in the folder that neither is the head
  // version nor holds the head version's data.
  bool mbCanCompress(int32_t version, int32_t headVersion) const;

  // The edits below create the version's entry with default values when it has none,
  // unless said otherwise.

  // Makes the version a plain version with a file of its own, the identifier and the
  // date (an algorithm text it had stays).
  void mvAddVersion(int32_t version, uint64_t uid, DATE date);
  // Points the version at the file that holds the target's data. A version cannot
  // refer to its own data (E_INVALIDARG).
  void mvAddRef(int32_t version, int32_t target);
  // Removes the version's reference, and the entry when it is then blank.
  void mvClearRef(int32_t version);
  // The target takes every field of the source except date and identifier (nothing
  // when the source has no entry).
  void mvCopyVersion(int32_t source, int32_t target);
  void mvRemoveVersion(int32_t version);
  // Archiving also clears reference, compression, postfix and size.
  void mvSetStatus(int32_t version, int32_t status);
  void mvSetCompression(int32_t version, int32_t compression, const std::string& postfix, uint64_t size);
  void mvSetDate(int32_t version, DATE date);
  void mvSetValue(int32_t version, uint64_t uid);

  // Hands the version's data to its lowest-numbered referrer, which becomes the holder
  // (status and compression of the version, its own date and identifier); the other
  // referrers then refer to the holder. False when nothing refers to the version. The
  // caller renames the version's file to the holder's file name.
  bool mbMoveDataToReferrer(int32_t version, int32_t& newHolder);
  // Moves the dates of the version and of its referrers two seconds later and lists
  // each (old date, new date); versions without a date are left alone. True when the
  // list is not empty. A date that has no calendar form fails with E_INVALIDARG and
  // changes nothing.
  bool mbShiftDates(int32_t version, std::vector<std::pair<DATE, DATE>>& shifted);

  friend bool operator==(const VersionIndex& a, const VersionIndex& b) {
    return a.fileName_ == b.fileName_ && *a.versions_ == *b.versions_ && a.formatMajor_ == b.formatMajor_ &&
           a.formatMinor_ == b.formatMinor_;
  }

 private:
  VersionEntry& entry(int32_t version);
  const VersionEntry* find(int32_t version) const;
  // The versions to change: a copy of its own first when another index shares them.
  VersionMap& versions();

  std::string fileName_;
  // Shared between copies (a copy costs no copy of the map) until one changes it.
  std::shared_ptr<VersionMap> versions_ = std::make_shared<VersionMap>();
  int32_t formatMajor_ = kIndexFormatMajor;
  int32_t formatMinor_ = kIndexFormatMinor;
  // The file this index was read from (mhLoadCached) or appended to; not part of the
  // index's value (operator== leaves it out).
  struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0, changed = 0;  // nanoseconds
    bool known = false;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  FileIdentity file_;
  static FileIdentity identityOf(const struct stat& st);
};

// Text forms of the index file, shared with the tools that check and mend folders.

// `date` attribute: "%Y-%m-%d %H:%M:%S" of a date. False when the date has no calendar
// form (not finite, or outside the years 100 to 9999).
bool gbFormatIndexDate(DATE date, std::string& text);
// Reads a `date` attribute: six integers "%d-%d-%d %d:%d:%d" that form a valid time;
// anything else gives 0.
DATE gdParseIndexDate(const std::string& text);
// The date two seconds later, by calendar. False when there is no such date.
bool gbAddTwoSeconds(DATE date, DATE& later);
