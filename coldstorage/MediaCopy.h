// A version's copy on the cold-storage media, as the vault database's record names it,
// opened so that a record never makes the server read or delete a file outside a
// media folder of one of its own schemas. The restore of a read and the heal of a
// record left half-done (RecordHealer.h) open and delete copies only through it.
//
// The copy lies at <media path>/<tag>/%08x/%08x, where a schema of this server names the
// media path for the record's media tag (an empty tag: the media path itself). The
// record's folder must be that folder: its media path is compared with the schemas'
// as resolved paths (the administrator's media path may pass through links), and a
// record that names any other folder, also one whose last part happens to be the tag,
// or that steps through "." or "..", is refused. Below the resolved media path nothing
// is followed as a link, the tag's folder included, and the media path itself is opened
// by its resolved path without following a link in any component
// (plat::openBeneath), so that a link swapped in meanwhile is refused too. The vault
// database is written by other servers and SQL accounts, hence these checks; and since
// the schemas are rows of that database too, the media path must also be one of the
// media folders this server's administrator registered for the vault (the vault key's
// ColdStorageMedia, gaRegisteredFolders), compared as resolved paths: a schema whose
// media path was changed, or a second schema with the same tag, names no folder the
// server reads or deletes in unless the administrator registered it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "querrow/ColdStorageRecords.h"

namespace ColdStorage {

class MediaCopy {
 public:
  // What an open that finds no copy gives back when the caller allows it.
  enum class Missing { kRefused, kAllowed };

  // Opens `name` (a plain file name, by default %08x of the version) in the folder
  // %08x(documentId) of the record's media folder (`folder` as recorded, `mediaTag`),
  // read-only, among the media `schemas` of this server for that tag. Media that is
  // offline, a folder that is refused, a copy that is not a plain file below the media
  // folder, and (unless `missing` allows it) a copy that is not there are thrown as
  // plat::ComError E_ZLC_CS_FILE_NOT_FOUND whose description says why, as the end of a
  // sentence. A copy that is not there but allowed gives an object whose mbIsThere() is
  // false.
  // `registered`: the media folders this server's administrator registered for the
  // vault (gaRegisteredFolders); a media path that is none of them is refused.
  static MediaCopy mOpen(const std::string& folder, const std::string& mediaTag, int32_t documentId, int32_t version,
                         const std::vector<MediaDescription>& schemas, const std::vector<std::string>& registered,
                         Missing missing = Missing::kRefused, const std::string& name = "");

  // The media folders registered for the vault's cold storage in this server's registry
  // (settings::kColdStorageMedia); none when the value is missing or not a list.
  static std::vector<std::string> gaRegisteredFolders(const std::string& vault);
  // Whether `mediaPath` is one of `registered`, compared as resolved paths (a folder
  // that cannot be resolved is none of them).
  static bool gbIsRegistered(const std::string& mediaPath, const std::vector<std::string>& registered);
  // Why `folder` cannot be the folder of media copies as their records keep it, as the
  // end of a sentence ("is not an absolute path.", "steps through '..'; ..."), or empty
  // when it can: a media folder is named directly, by an absolute path that steps
  // through no "." or "..". The one check of both sides: the open of a copy refuses a
  // record whose folder fails it, and a run refuses a schema whose media folder fails it
  // before it moves anything, so no version is moved to a folder it could not be read
  // back from. Trailing "/" are not counted.
  static std::string gzFolderRefusal(const std::string& folder);

  MediaCopy(MediaCopy&& other) noexcept;
  MediaCopy& operator=(MediaCopy&&) = delete;
  MediaCopy(const MediaCopy&) = delete;
  ~MediaCopy();

  bool mbIsThere() const { return fd_ >= 0; }
  // The open copy (read-only, its offset at the start when opened).
  int miGetFd() const { return fd_; }
  // The copy's path below the resolved media folder (for texts).
  const std::string& mzGetPath() const { return path_; }

  enum class Removal { kDeleted, kReplaced, kAbsent, kFailed };
  // Deletes the copy and syncs its folder, unless another file has taken its name since
  // it was opened (a cold-storage run that moved the version out again wrote a new copy
  // under the same name: that copy stays, kReplaced). kFailed leaves errno set.
  Removal meDelete();

 private:
  MediaCopy() = default;
  int folderFd_ = -1;
  int fd_ = -1;
  struct stat stat_ {};
  std::string name_;
  std::string path_;
};

}  // namespace ColdStorage
