// The reversible file-system steps that an archive store performs in a document
// folder. All paths are full paths. Moves that must not overwrite refuse an existing
// target; files moved aside are removed only when the action is committed, and every
// step whose loss a crash must not cause is flushed to disk (file and folder).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Action.h"
#include "VersionFile.h"
#include "VersionIndex.h"

namespace ArchiveStoreActionsNS {

// The document's version index, in its folder.
inline constexpr const char kIndexName[] = "index.xml";
// Names of the marks in a document folder (relative to it). The kept index of an
// unfinished operation: removing it is the operation's commit point.
inline constexpr const char kKeptIndexMark[] = "index.xml.0.tmp";
// Made by an operation before it makes its first file in the folder and removed when it
// ended with everything final: while it exists, files that belong to no committed state
// (moved-aside files, new version files, temporary index files) may be in the folder,
// also after the operation's process was killed. A folder without it needs no leftover
// search, so an open does not list the folder.
inline constexpr const char kOpenOperationMark[] = "index.xml.open.tmp";

// Moves a file aside to the first free "<path>.<n>.deleted"; nothing when it does not
// exist. Failure: E_ZLC_IO_ERROR "Could not delete file!". Rollback moves it back;
// Commit deletes it.
class DeleteFileAction : public Action {
 public:
  explicit DeleteFileAction(const std::string& path);
  void Execute() override;
  void Rollback() override;
  void Commit() override;
  const std::string& MovedAside() const { return aside_; }

 protected:
  std::string path_;
  std::string aside_;
};

// Many files of one folder moved aside in one step, as DeleteFileAction moves each (the
// same failure, after which the files moved are back); Rollback moves them back and
// Commit deletes them, each followed by one sync of the folder, not one per file.
class DeleteFilesAction : public Action {
 public:
  explicit DeleteFilesAction(std::vector<std::string> paths);
  void Execute() override;
  void Rollback() override;
  void Commit() override;

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> asides_;  // per path; empty when it was not moved
};

// Moves the old file aside (as the delete action; the old path may be empty) and makes
// the new file from length bytes of the source descriptor, read from its current
// position (block copy). The new file appears under its name only complete, flushed
// and read-only; a new path that exists already is refused. Failures: E_ZLC_IO_ERROR
// "Could not create archivefile!", the block copy's failures, E_ZLC_IO_ERROR "Could not
// set readonly flag on archivefile!". A failed Execute leaves the folder as before.
// The source descriptor is not owned.
class ReplaceFileAction : public DeleteFileAction {
 public:
  ReplaceFileAction(const std::string& oldPath, const std::string& newPath, int source, int64_t length);
  void Execute() override;
  void Rollback() override;  // deletes the new file, moves the old one back
  void Commit() override;    // deletes the moved-aside old file

 private:
  void UndoDeleteStep();

  std::string newPath_;
  int source_;
  int64_t length_;
  bool created_ = false;
};

// Rewrites index.xml with a copy of the index (format 9.0). The old index is kept as a
// copy under the first free "<index>.<n>.tmp" (found by the index recovery after a
// crash) until commit; index.xml itself is replaced in one step, so it always holds the
// old or the new content. Removing the kept copy at commit is the operation's commit
// point. Failure to keep the old index: E_ZLC_IO_ERROR "Could not delete
// index.xml!"; a failed save passes the index's failure on and leaves the old index.
class ModifyIndexAction : public Action {
 public:
  // appendVersion: the index differs from the file it was loaded from only by the entry
  // of this version, the highest; the element is then appended in place when the file
  // allows it (IndexAppend.h), instead of rewriting the whole file. 0: a whole rewrite.
  // replacedEntry: the file already ends with that version's element, these bytes
  // (VersionIndex::mbEntryText before the change), which is written again in place.
  // completeCounts: the append records a stored new version whose file is in place and
  // durable, the put's last step; a complete append then counts (IndexAppend.h).
  ModifyIndexAction(const std::string& indexPath, const VersionIndex& index, int32_t appendVersion = 0,
                    std::string replacedEntry = {}, bool completeCounts = false);
  // Keeps the index as it is under "<index>.<n>.tmp" and writes nothing to index.xml:
  // the mark of an operation whose own later rewrite of the index (which keeps nothing
  // more) brings the change. The kept index is a second link of index.xml
  // (LinkAsideNumbered; a whole flushed copy where the file system has no hard links),
  // made durable by one folder sync: no byte written, no file flushed, no file made.
  // It keeps the bytes from before because the later rewrites of the operation replace
  // index.xml by a new file and never append to it in place. The same rollback and
  // commit as a rewrite (a rollback before any rewrite finds both names on one file and
  // removes the kept one; so does the recovery).
  struct KeepOnly {};
  ModifyIndexAction(const std::string& indexPath, KeepOnly);
  void Execute() override;
  void Rollback() override;  // puts the kept index back
  void Commit() override;    // deletes the kept index
  // The kept index: a whole copy, or the append mark (KeptByAppendMark).
  const std::string& MovedAside() const { return aside_; }
  const std::string& IndexPath() const { return indexPath_; }
  bool KeptByAppendMark() const { return appendMark_; }
  // An earlier rewrite of the same operation already keeps the index as it was before
  // the operation: this one keeps nothing aside (one kept index per operation, so a
  // crash is recovered to the state before the operation). Set before Execute.
  void SetOriginalKept(bool kept) { originalKept_ = kept; }
  // The same, naming the rewrite that keeps it: when that one kept it by the append mark
  // and this one rewrites the whole file, the mark becomes a whole kept copy first.
  void SetOriginalKeeper(ModifyIndexAction* keeper) {
    originalKept_ = keeper != nullptr;
    keeper_ = keeper;
  }

 private:
  // The append mark of this action becomes a whole kept copy (IndexAppend::KeepWholeCopy).
  void keepWholeCopy();
  // KeepOnly's step: the kept index as a second link (or a copy), its folder synced.
  void keepByLink();

  std::string indexPath_;
  std::string aside_;
  bool originalKept_ = false;
  bool appendMark_ = false;  // aside_ is the append mark
  int32_t appendVersion_ = 0;
  std::string replacedEntry_;
  bool completeCounts_ = false;
  bool keepOnly_ = false;
  bool linked_ = false;  // aside_ is a second link of index.xml (KeepOnly)
  ModifyIndexAction* keeper_ = nullptr;
  VersionIndex index_;
};

// Removes the folder at commit when it is empty but for the open-operation mark, which
// goes first (a failure is ignored).
class DeleteDirectoryAction : public Action {
 public:
  explicit DeleteDirectoryAction(const std::string& folder) : folder_(folder) {}
  void Execute() override {}
  void Rollback() override {}
  void Commit() override;

 private:
  std::string folder_;
};

// Moves from -> to, refusing an existing target. Failure: E_ZLC_IO_ERROR
// "Could not move file from \"<from>\" to \"<to>\" (error <n>).". Rollback moves back.
class RenameFileAction : public Action {
 public:
  RenameFileAction(const std::string& from, const std::string& to) : from_(from), to_(to) {}
  void Execute() override;
  void Rollback() override;
  void Commit() override {}

 private:
  std::string from_;
  std::string to_;
  bool moved_ = false;
};

// Renames a version file after a document rename. With exact the target is the given
// name itself; otherwise the source path with its extension replaced by the extension
// of the given name (as the version index takes it), with compressed the source's last
// extension (".gz") removed first and ".gz" appended after. An extension that could
// leave the folder is refused with E_INVALIDARG. Refuses an existing target. Failure:
// system-error form "Could not move file from \"<from>\" to \"<to>\"".
class RenameArchiveFileAction : public Action {
 public:
  RenameArchiveFileAction(const std::string& from, const std::string& givenName, bool compressed, bool exact);
  // The target that the constructor worked out.
  static std::string TargetName(const std::string& from, const std::string& givenName, bool compressed, bool exact);
  void Execute() override;
  void Rollback() override;
  void Commit() override {}
  const std::string& To() const { return to_; }

 private:
  std::string from_;
  std::string to_;
  bool moved_ = false;
};

// Moves the thumbnail of the old date to the name of the new date; a failure (for
// example no thumbnail) is ignored. Refuses an existing target.
class RenameThumbAction : public Action {
 public:
  RenameThumbAction(const std::string& oldThumb, const std::string& newThumb) : from_(oldThumb), to_(newThumb) {}
  void Execute() override;
  void Rollback() override;
  void Commit() override {}
  bool Moved() const { return moved_; }

 private:
  std::string from_;
  std::string to_;
  bool moved_ = false;
};

// A file written from a source version and made read-only (failure: system-error form
// "Couldn't set file attributes to read-only on newly compressed file"); the source is
// destroyed afterwards. Rollback deletes the target; commit forgets it.
class ConvertedFileAction : public Action {
 public:
  void Execute() override;
  void Rollback() override;
  void Commit() override;

 protected:
  // Writes the target from the source.
  using Conversion = void (*)(VersionFile& source, const std::string& target);

  ConvertedFileAction(std::unique_ptr<VersionFile> source, std::string target, Conversion convert,
                      const char* missingSourceText)
      : source_(std::move(source)),
        target_(std::move(target)),
        convert_(convert),
        missingSourceText_(missingSourceText) {}

 private:
  std::unique_ptr<VersionFile> source_;
  std::string target_;
  Conversion convert_;
  const char* missingSourceText_;
  bool made_ = false;
};

// Writes the gzip files of many sources to their target ".gz" paths at once
// (gvCompressVersions: side by side, every file durable before any takes its name, one
// folder sync) and makes them read-only (failure: as ConvertedFileAction, with every
// target deleted). Rollback deletes the targets; commit forgets them.
// folderSync kLeftToCaller: the folder is not synced by this step; the operation's
// index rewrite that follows syncs it before the commit, and until the commit the kept
// index undoes the step after a crash (an operation that kept its index first).
class CompressFilesAction : public Action {
 public:
  struct File {
    std::unique_ptr<ExistingVersion> source;
    std::string target;
  };
  explicit CompressFilesAction(std::vector<File> files, plat::FolderSync folderSync = plat::FolderSync::kIgnoreFailure);
  void Execute() override;
  void Rollback() override;
  void Commit() override;

 private:
  std::vector<File> files_;
  plat::FolderSync folderSync_;
  bool made_ = false;
};

// Writes the gzip file of the source to the target ".gz" path.
class CompressFileAction : public ConvertedFileAction {
 public:
  CompressFileAction(std::unique_ptr<ExistingVersion> source, const std::string& target);
};

// Writes the plain file of the source to the target.
class DeCompressFileAction : public ConvertedFileAction {
 public:
  DeCompressFileAction(std::unique_ptr<ZippedVersion> source, const std::string& target);
};

// One thumbnail moved aside by DeleteThumbsAction.
struct ThumbFile {
  std::string path;
  std::string movedAside;  // empty until moved
  mode_t attributes = 0;
};

// Moves every "Thumb.*.img" of the folder (in name order) to "<name>.__r", clearing
// its attributes first. Failures: E_ZLC_IO_ERROR in the system-error form "Could not
// change fileattributes on the file \"<path>\"", and E_ZLC_IO_ERROR naming both paths
// and the error number for a failed move. Rollback moves them back and restores their
// attributes; Commit deletes them.
class DeleteThumbsAction : public Action {
 public:
  explicit DeleteThumbsAction(const std::string& folder);
  void Execute() override;
  void Rollback() override;
  void Commit() override;
  const std::vector<std::shared_ptr<ThumbFile>>& Thumbs() const { return thumbs_; }

 private:
  std::string folder_;
  std::vector<std::shared_ptr<ThumbFile>> thumbs_;
};

}  // namespace ArchiveStoreActionsNS
