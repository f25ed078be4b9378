/*
 * Carries out changes to a document folder as steps that can be executed, then rolled back or
 * committed. Steps that displace a file keep it under another name until the outcome is known:
 * Rollback moves it back, Commit deletes it. The steps remember what they really did in an aside
 * name or a flag, set once the change has succeeded and tested before any undoing. The index step
 * also decides how the old index.xml is preserved, and its commit is what makes the operation
 * final, so it has to agree with the other index steps of the same operation through keeper_ and
 * originalKept_.
 */
#include "ArchiveStoreActions.h"

#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/format.hpp>

#include "FileOps.h"
#include "IndexAppend.h"
#include "StorageErrors.h"
#include "platform/Errors.h"

namespace ops = StorageFileOps;

namespace ArchiveStoreActionsNS {

namespace {

// err is an errno value; the text shows it translated to a Win32 error number.
std::string moveFailureText(const std::string& from, const std::string& to, int err) {
  return (boost::format("Could not move file from \"%1%\" to \"%2%\" (error %3%).") % from % to %
          plat::win32FromErrno(err))
      .str();
}

// An extension that stays a plain part of a file name.
bool isSafeExtension(const std::string& ext) {
  // A separator or ".." would let the extension lead the finished path out of the document folder.
  // An empty extension passes.
  if (ext.find("..") != std::string::npos) return false;
  // The bytes are read as unsigned so that those of 0x80 and above, as in UTF-8 names, are
  // accepted; as signed values they would be negative and fail the 0x20 test.
  for (unsigned char c : ext)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- delete

DeleteFileAction::DeleteFileAction(const std::string& path) : path_(path) {}

// A file that is already missing counts as deleted: aside_ stays empty, which turns Rollback and
// Commit into no-ops.
void DeleteFileAction::Execute() {
  if (path_.empty() || !ops::Exists(path_)) return;
  if (ops::MoveAsideNumbered(path_, "deleted", aside_) != 0) {
    // The name must not outlive a failed move, or Rollback would try to bring back a file that
    // never left.
    aside_.clear();
    gvThrowComError(E_ZLC_IO_ERROR, "Could not delete file!");
  }
}

void DeleteFileAction::Rollback() {
  if (aside_.empty()) return;
  ops::RenameNoReplace(aside_, path_);
  aside_.clear();
  ops::SyncParent(path_);
}

void DeleteFileAction::Commit() {
  if (aside_.empty()) return;
  ops::DeleteFile(aside_);
  aside_.clear();
  ops::SyncParent(path_);
}

// asides_ takes its size from the member paths_, not from the emptied parameter, so paths_ has to
// be declared first in the class.
DeleteFilesAction::DeleteFilesAction(std::vector<std::string> paths)
    : paths_(std::move(paths)), asides_(paths_.size()) {}

// asides_ runs parallel to paths_; an empty slot means that the path with the same index was not
// moved.
void DeleteFilesAction::Execute() {
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (paths_[i].empty() || !ops::Exists(paths_[i])) continue;
    if (ops::MoveAsideNumbered(paths_[i], "deleted", asides_[i]) != 0) {
      asides_[i].clear();
      // Puts back the files moved so far. If the second of three paths fails, slot 0 is moved
      // back, slot 1 was just cleared and slot 2 was never filled.
      Rollback();
      gvThrowComError(E_ZLC_IO_ERROR, "Could not delete file!");
    }
  }
}

void DeleteFilesAction::Rollback() {
  std::string folder;
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (asides_[i].empty()) continue;
    ops::RenameNoReplace(asides_[i], paths_[i]);
    asides_[i].clear();
    folder = ops::ParentDir(paths_[i]);
  }
  // One sync serves the whole batch. It covers the folder of the last file moved back, so the
  // paths of one action are expected to share a folder.
  if (!folder.empty()) ops::SyncDir(folder);
}

void DeleteFilesAction::Commit() {
  std::string folder;
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (asides_[i].empty()) continue;
    ops::DeleteFile(asides_[i]);
    asides_[i].clear();
    folder = ops::ParentDir(paths_[i]);
  }
  if (!folder.empty()) ops::SyncDir(folder);
}

// ---------------------------------------------------------------- replace

ReplaceFileAction::ReplaceFileAction(const std::string& oldPath, const std::string& newPath, int source, int64_t length)
    : DeleteFileAction(oldPath), newPath_(newPath), source_(source), length_(length) {}

// Undoes the move for an Execute that is about to throw. Unlike DeleteFileAction::Rollback it does
// not sync the folder.
void ReplaceFileAction::UndoDeleteStep() {
  if (aside_.empty()) return;
  ops::RenameNoReplace(aside_, path_);
  aside_.clear();
}

// The new contents are built in a temporary file, flushed and made read-only before the rename, so
// newPath_ never names a partly written file.
void ReplaceFileAction::Execute() {
  // Moving the old file first frees its name, so newPath_ may equal path_: the existence test that
  // follows then finds only a file that does not belong to this replacement.
  DeleteFileAction::Execute();
  // Whatever fails below puts the old file back: nothing half-made stays behind.
  if (ops::Exists(newPath_)) {
    UndoDeleteStep();
    gvThrowComError(E_ZLC_IO_ERROR, "Could not create archivefile!");
  }
  std::string temp;
  // The temporary file is made in the target's folder because a rename cannot cross file systems.
  int fd = ops::MakeTempFile(ops::ParentDir(newPath_), temp);
  if (fd < 0) {
    // Saved at once, since the calls in UndoDeleteStep may overwrite errno.
    const int err = errno;
    UndoDeleteStep();
    gvThrowFileError(E_ZLC_IO_ERROR, "Could not create archivefile!", "creating a temporary file in",
                     ops::ParentDir(newPath_), err);
  }
  auto fail = [&]() {
    ops::CloseFd(fd);
    ::unlink(temp.c_str());
    UndoDeleteStep();
  };
  try {
    gvCopyHandleToHandle(source_, fd, length_);
  } catch (...) {
    fail();
    throw;
  }
  // Without the flush before the rename, a crash could leave newPath_ naming a file whose data
  // never reached the disk.
  if (plat::flushFile(fd) != 0 || ops::CloseFd(fd) != 0) {
    fail();
    gvThrowComError(E_ZLC_IO_ERROR, "Could not transfer data (failed to write to destination).");
  }
  if (ops::SetReadOnly(temp) != 0) {
    fail();
    gvThrowComError(E_ZLC_IO_ERROR, "Could not set readonly flag on archivefile!");
  }
  if (ops::RenameNoReplace(temp, newPath_) != 0) {
    fail();
    gvThrowComError(E_ZLC_IO_ERROR, "Could not create archivefile!");
  }
  // Set only after the rename, so Rollback deletes newPath_ only when this action put it there.
  created_ = true;
  ops::SyncParent(newPath_);
}

// The new file has to go first: when both paths are the same, the old file can return only to a
// free name.
void ReplaceFileAction::Rollback() {
  if (created_) {
    ops::DeleteFile(newPath_);
    created_ = false;
  }
  DeleteFileAction::Rollback();
  // The base Rollback syncs only when an old file had been moved aside; the removal of the new
  // file needs its own sync.
  ops::SyncParent(newPath_);
}

void ReplaceFileAction::Commit() { DeleteFileAction::Commit(); }

// ---------------------------------------------------------------- index

ModifyIndexAction::ModifyIndexAction(const std::string& indexPath, const VersionIndex& index, int32_t appendVersion,
                                     std::string replacedEntry, bool completeCounts)
    : indexPath_(indexPath),
      appendVersion_(appendVersion),
      replacedEntry_(std::move(replacedEntry)),
      completeCounts_(completeCounts),
      index_(index) {}

// Builds a step that preserves the old index and writes none. Its Rollback and Commit work as for
// a step that did write.
ModifyIndexAction::ModifyIndexAction(const std::string& indexPath, KeepOnly) : indexPath_(indexPath), keepOnly_(true) {}

// A link holds the old contents without copying them, as long as index.xml is later replaced by a
// new file and not written in place. linked_ tells Execute of a later step to respect this.
void ModifyIndexAction::keepByLink() {
  // With the index already kept, or none there yet, aside_ stays empty and this step neither
  // restores nor commits anything.
  if (originalKept_ || !ops::Exists(indexPath_)) return;
  int err = ops::LinkAsideNumbered(indexPath_, "tmp", aside_);
  if (err == 0) {
    linked_ = true;
    err = ops::SyncParent(indexPath_);
    if (err != 0) {
      // Not durable: the operation must not go on by it.
      ::unlink(aside_.c_str());
      aside_.clear();
      linked_ = false;
      gvThrowFileError(E_ZLC_IO_ERROR, "Could not delete index.xml!", "syncing the folder of", indexPath_, err);
    }
  } else {
    aside_.clear();
    // These codes say that a link is not possible here, for example on a file system without hard
    // links or at the link limit, so a copy is tried. Other errors, such as a full disk, fail the
    // step. linked_ stays false for a copy, which leaves appending in place allowed.
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EXDEV || err == EMLINK)
      err = ops::CopyAsideNumbered(indexPath_, "tmp", aside_);
    if (err != 0) {
      aside_.clear();
      gvThrowFileError(E_ZLC_IO_ERROR, "Could not delete index.xml!", "keeping a copy of", indexPath_, err);
    }
  }
  gvArchiveStoreTestPoint("index:after-keep");
}

// Called through keeper_ by a later step that is about to rewrite the index. It exchanges the
// append mark for a full copy, and clearing appendMark_ makes Rollback and Commit treat aside_ as
// an ordinary kept file from then on.
void ModifyIndexAction::keepWholeCopy() {
  if (!appendMark_) return;
  std::string kept;
  const int err = IndexAppend::KeepWholeCopy(ops::ParentDir(indexPath_), kept);
  if (err != 0) gvThrowFileError(E_ZLC_IO_ERROR, "Could not delete index.xml!", "keeping a copy of", indexPath_, err);
  aside_ = kept;
  appendMark_ = false;
}

// Takes one of three routes: keep the index only, append one entry in place, or rewrite the file
// whole. When Append returns false, control falls through to the whole rewrite.
void ModifyIndexAction::Execute() {
  if (keepOnly_) {
    keepByLink();
    return;
  }
  // After a kept link of index.xml an append in place would change the kept bytes too:
  // the index is then rewritten whole (a new file) instead.
  if (appendVersion_ > 0 && !(keeper_ && keeper_->linked_)) {
    // False when the index is already kept or does not exist; the append then leaves aside_ empty,
    // and undoing or committing it is not this step's work.
    const bool keep = !originalKept_ && ops::Exists(indexPath_);
    if (IndexAppend::Append(indexPath_, index_, appendVersion_, keep, replacedEntry_, completeCounts_ && keep)) {
      if (keep) {
        // Storing the mark's path lets the empty-aside_ tests serve both forms; appendMark_ tells
        // them apart.
        aside_ = ops::ParentDir(indexPath_) + "/" + kIndexAppendMark;
        appendMark_ = true;
      }
      return;
    }
  }
  // A whole rewrite gives index.xml a new inode, which an append mark cannot describe.
  if (keeper_) keeper_->keepWholeCopy();
  if (!originalKept_ && ops::Exists(indexPath_)) {
    // The old index is kept as a copy (never a second link of index.xml, which the
    // recovery could not move back over it); it is on disk before index.xml changes.
    if (const int err = ops::CopyAsideNumbered(indexPath_, "tmp", aside_); err != 0) {
      aside_.clear();
      gvThrowFileError(E_ZLC_IO_ERROR, "Could not delete index.xml!", "keeping a copy of", indexPath_, err);
    }
    gvArchiveStoreTestPoint("index:after-keep");
  }
  try {
    index_.mhSaveCurrent(indexPath_);
  } catch (...) {
    // A copy left behind would look like an unfinished operation to the recovery. If the index had
    // been kept before this step, aside_ is empty and that earlier copy or mark stays untouched.
    if (!aside_.empty()) {
      ::unlink(aside_.c_str());
      ops::SyncParent(indexPath_);
      aside_.clear();
    }
    throw;
  }
  gvArchiveStoreTestPoint("index:after-save");
}

// Only the step that kept the old index restores it; for one with an empty aside_ this does
// nothing, even if it wrote index.xml.
void ModifyIndexAction::Rollback() {
  if (aside_.empty()) return;
  if (appendMark_) {
    IndexAppend::Undo(ops::ParentDir(indexPath_));
    appendMark_ = false;
  } else if (ops::Exists(aside_)) {
    ops::ClearAttributes(indexPath_);
    ops::RestoreAside(aside_, indexPath_);
    ops::SyncParent(indexPath_);
  }
  aside_.clear();
}

void ModifyIndexAction::Commit() {
  if (aside_.empty()) return;
  // The commit point of the operation: once the kept index is gone, the recovery takes
  // whatever the operation moved aside for a leftover and removes it.
  if (appendMark_) {
    IndexAppend::Commit(ops::ParentDir(indexPath_));
  } else {
    ops::DeleteFile(aside_);
    // A kept index that came back after a crash would be restored over the committed one.
    ops::SyncParent(indexPath_);
  }
  aside_.clear();
  appendMark_ = false;
  gvArchiveStoreTestPoint("index:after-commit");
}

// ---------------------------------------------------------------- folder

void DeleteDirectoryAction::Commit() {
  // The mark's name is joined directly to the folder, so a missing "/" is added first; an empty
  // path stays empty.
  std::string folder = folder_;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  ::unlink((folder + kOpenOperationMark).c_str());
  ops::RemoveFolder(folder_);
}

// ---------------------------------------------------------------- renames

void RenameFileAction::Execute() {
  int err = ops::RenameNoReplace(from_, to_);
  if (err != 0) gvThrowComError(E_ZLC_IO_ERROR, moveFailureText(from_, to_, err));
  moved_ = true;
  ops::SyncParent(to_);
  // A move between two folders changes both directories, and each needs its own sync.
  if (ops::ParentDir(to_) != ops::ParentDir(from_)) ops::SyncParent(from_);
}

void RenameFileAction::Rollback() {
  if (!moved_) return;
  ops::RenameNoReplace(to_, from_);
  moved_ = false;
  ops::SyncParent(from_);
}

// Keeps folder and version number and takes the extension from givenName. With from
// "/r/0000002a/00000003.doc.gz", extension "pdf" and compressed set, the base shrinks to
// "00000003.doc", then "00000003", and the result is "/r/0000002a/00000003.pdf.gz". With exact,
// givenName is returned unchanged as the whole target path.
std::string RenameArchiveFileAction::TargetName(const std::string& from, const std::string& givenName, bool compressed,
                                                bool exact) {
  if (exact) return givenName;
  std::string base = ops::BaseName(from);
  std::string prefix = from.substr(0, from.size() - base.size());
  auto dropExtension = [](std::string& name) {
    // A name without a dot is left as it is.
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
  };
  if (compressed) dropExtension(base);
  dropExtension(base);
  VersionIndex names;
  names.mvSetFileName(givenName);
  std::string extension = names.mzGetExtension();
  if (!isSafeExtension(extension))
    gvThrowComError(E_INVALIDARG, "The extension of the file name cannot be part of a version file name.");
  std::string target = prefix + base + "." + extension;
  if (compressed) target += ".gz";
  return target;
}

// The target is worked out here, so an unusable extension throws before any file has moved.
RenameArchiveFileAction::RenameArchiveFileAction(const std::string& from, const std::string& givenName, bool compressed,
                                                 bool exact)
    : from_(from), to_(TargetName(from, givenName, compressed, exact)) {}

void RenameArchiveFileAction::Execute() {
  int err = ops::RenameNoReplace(from_, to_);
  if (err != 0)
    gvThrowSystemError((boost::format("Could not move file from \"%s\" to \"%s\"") % from_ % to_).str(), err);
  moved_ = true;
  ops::SyncParent(to_);
}

void RenameArchiveFileAction::Rollback() {
  if (!moved_) return;
  ops::RenameNoReplace(to_, from_);
  moved_ = false;
  ops::SyncParent(from_);
}

// A failed rename is not an error: the thumbnail keeps its old name, moved_ stays false and the
// operation goes on.
void RenameThumbAction::Execute() {
  moved_ = ops::RenameNoReplace(from_, to_) == 0;
  if (moved_) ops::SyncParent(to_);
}

void RenameThumbAction::Rollback() {
  if (!moved_) return;
  ops::RenameNoReplace(to_, from_);
  moved_ = false;
}

// ---------------------------------------------------------------- compression

void ConvertedFileAction::Execute() {
  if (!source_) gvThrowComError(E_ZLC_INVALID_OPERATION, missingSourceText_);
  convert_(*source_, target_);
  // Set after convert_ returns; if that throws, Rollback leaves target_ alone.
  made_ = true;
  int err = ops::SetReadOnly(target_);
  if (err != 0) {
    ops::DeleteFile(target_);
    made_ = false;
    gvThrowSystemError("Couldn't set file attributes to read-only on newly compressed file", err);
  }
  // Releases the source once the target is complete. A second Execute would therefore throw for a
  // missing source.
  source_.reset();
}

void ConvertedFileAction::Rollback() {
  if (!made_) return;
  ops::DeleteFile(target_);
  made_ = false;
}

// Changes nothing on disk: it only forgets the target, so that it stays. Removing the source file
// is not part of this step.
void ConvertedFileAction::Commit() {
  made_ = false;
  target_.clear();
}

CompressFileAction::CompressFileAction(std::unique_ptr<ExistingVersion> source, const std::string& target)
    : ConvertedFileAction(std::move(source), target, gvCompressVersion, "Could not open destination file.") {}

CompressFilesAction::CompressFilesAction(std::vector<File> files, plat::FolderSync folderSync)
    : files_(std::move(files)), folderSync_(folderSync) {}

// All sources are checked before any compression starts, so a missing one throws with no target
// made. The list borrows pointers from files_, which must stay unchanged until gvCompressVersions
// returns.
void CompressFilesAction::Execute() {
  std::vector<VersionCompression> list;
  for (File& f : files_) {
    if (!f.source) gvThrowComError(E_ZLC_INVALID_OPERATION, "Could not open destination file.");
    list.push_back({f.source.get(), f.target});
  }
  gvCompressVersions(list, folderSync_);
  made_ = true;
  for (File& f : files_) {
    const int err = ops::SetReadOnly(f.target);
    if (err != 0) {
      // One failure discards the whole batch, including targets that are already read-only.
      Rollback();
      gvThrowSystemError("Couldn't set file attributes to read-only on newly compressed file", err);
    }
  }
  for (File& f : files_) f.source.reset();
}

void CompressFilesAction::Rollback() {
  if (!made_) return;
  for (const File& f : files_) ops::DeleteFile(f.target);
  made_ = false;
}

void CompressFilesAction::Commit() {
  made_ = false;
  files_.clear();
}

DeCompressFileAction::DeCompressFileAction(std::unique_ptr<ZippedVersion> source, const std::string& target)
    : ConvertedFileAction(std::move(source), target, gvDecompressVersion, "Failed to create version file.") {}

// ---------------------------------------------------------------- thumbnails

DeleteThumbsAction::DeleteThumbsAction(const std::string& folder) : folder_(folder) {}

void DeleteThumbsAction::Execute() {
  std::string folder = folder_;
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::vector<std::string> names;
  // A folder that cannot be opened is treated as having no thumbnails.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      // The pattern must match to the end of the name, so a thumbnail already moved aside as
      // "Thumb.x.img.__r" is not picked up again.
      if (::fnmatch("Thumb.*.img", e->d_name, 0) != 0) continue;
      if (ops::IsDirectory(folder + e->d_name)) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  // The names are collected before any rename, because changing a directory while reading it can
  // make entries appear twice or not at all. Sorting makes the order independent of the listing.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto thumb = std::make_shared<ThumbFile>();
    thumb->path = folder + name;
    // The mode is recorded before ClearAttributes changes it, so that Rollback can set it again.
    ops::GetMode(thumb->path, thumb->attributes);
    thumbs_.push_back(thumb);
  }
  try {
    for (auto& thumb : thumbs_) {
      int err = ops::ClearAttributes(thumb->path);
      if (err != 0)
        gvThrowSystemError((boost::format("Could not change fileattributes on the file \"%1%\"") % thumb->path).str(),
                           err);
      std::string aside = thumb->path + ".__r";
      err = ops::RenameNoReplace(thumb->path, aside);
      if (err != 0) gvThrowComError(E_ZLC_IO_ERROR, moveFailureText(thumb->path, aside, err));
      thumb->movedAside = aside;
    }
  } catch (...) {
    // Not kept by the transaction when it fails: put back what was moved.
    Rollback();
    throw;
  }
}

void DeleteThumbsAction::Rollback() {
  for (auto& thumb : thumbs_) {
    if (thumb->movedAside.empty()) continue;
    // The mode is set only after a successful move back; otherwise the path might name nothing or
    // another file.
    if (ops::RenameNoReplace(thumb->movedAside, thumb->path) == 0) ops::SetMode(thumb->path, thumb->attributes);
    thumb->movedAside.clear();
  }
}

void DeleteThumbsAction::Commit() {
  bool any = false;
  for (auto& thumb : thumbs_) {
    if (thumb->movedAside.empty()) continue;
    ops::DeleteFile(thumb->movedAside);
    thumb->movedAside.clear();
    any = true;
  }
  // The thumbnails share one folder, so a single sync after the last deletion is enough, and none
  // is needed if nothing was moved.
  if (any) ops::SyncDir(folder_);
}

}  // namespace ArchiveStoreActionsNS
