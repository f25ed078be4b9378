// The restorer of cold-stored versions of one archive, made for the request that
// needs it: it brings a version that cold storage moved to its media back into the
// archive before the request reads it. It opens its vault's session and takes the
// archive's IArchive2, and holds them for its request.
//
// The restore of a version, in this order:
//  1. Requests for the same version of the same vault share one restore: the first
//     restores, the others wait for it (at most kWaitMs on the platform clock) and then
//     find the version in the archive.
//  2. The record's folder must be the media folder that a cold-storage schema of this
//     server names for the record's media tag (its media path and tag), compared as
//     resolved paths, and that media path must be one this server's administrator
//     registered for the vault (the vault key's ColdStorageMedia); a folder spelled with
//     "." or "..", or any other folder (also one whose last part is the tag), is
//     refused. The vault database is written by other servers and SQL accounts: neither a
//     record nor a schema row ever makes the server read, keep and delete a file outside
//     a registered media folder.
//     The media copy is opened by the folder's resolved path without following a
//     symbolic link in any component (plat::openBeneath): a link planted on the media,
//     or swapped in for a folder on the way, never makes the server read the file it
//     names.
//  3. Its bytes are copied to a private unnamed file beside the archive and checked
//     there against the size and SHA-256 digest that cold storage recorded in the vault
//     database; only checked bytes are handed to the archive (IArchive2::DoCSRestore),
//     which makes the version readable when it commits. A record without a digest is
//     restored (unchecked, with a warning) only when it predates the digest: its size
//     is -1, the mark that schema version 6 of the vault database gave the records it
//     found, and it was completed before the day this server's administrator set for
//     the vault (the vault key's ColdStorageUncheckedBefore, "YYYY-MM-DD" UTC; unset:
//     never); every record written since holds both.
//  4. Then the database's cold-storage record is marked restored, and then the media
//     copy is deleted: killed between any two steps, the version stays readable from
//     the archive or from the media.
//  5. A record that still says the version is on the media while the archive holds it
//     (a restore killed between steps 3 and 4) is healed by the next read of the
//     version, under the same per-version lock (coldstorage/RecordHealer.h): marked
//     restored and its copy deleted, as step 4 does; every cold-storage run heals such
//     records too. A heal that fails is a warning; the archive serves the read.
// Media that is offline, a copy that is missing or is not a plain file below the media
// folder, is E_ZLC_CS_FILE_NOT_FOUND with a text (for the server's log) naming the
// version, when it went to cold storage, the media and why; nothing is changed then.
#pragma once

#include <memory>
#include <string>

#include "IArchive.h"
#include "platform/Com.h"
#include "platform/Types.h"

class CHeader;
class SpArchiveRef;

class CSRestorer {
 public:
  // How long a request waits for another request's restore of the same version.
  static constexpr DWORD kWaitMs = 300000;

  // Throws the plat::ComError of a failed connection, or E_NOINTERFACE when the
  // archive object has no IArchive2.
  CSRestorer(IArchive* archive, const std::string& localPath, const std::string& vaultName);
  ~CSRestorer();
  CSRestorer(const CSRestorer&) = delete;
  CSRestorer& operator=(const CSRestorer&) = delete;

  const std::string& mzGetVaultName() const { return vaultName_; }
  const std::string& mzGetLocalPath() const { return localPath_; }
  // Brings the version the header names (file ID, revision) back from cold storage
  // into the archive, as above. A version without a cold-storage record of this
  // server, or one that the archive holds in its folder, needs no restore (its record
  // is healed when it still says "on the media", step 5). Failures are thrown as
  // plat::ComError: E_ZLC_CS_FILE_NOT_FOUND (media or copy not there, or refused),
  // E_ZLC_IO_ERROR (the copy differs from the record), E_ZLC_CANT_LOCK_ARCHIVE (another
  // request's restore of the version outlasted kWaitMs), the archive's and the
  // database's codes.
  void mvRestore(const CHeader& header);

  // Test hook: when set, called with the name of each step of a restore: "waiting"
  // (another request restores the version; this one waits), "checked" (the copy is
  // staged and matches the record), "restored" (the archive holds the version again),
  // "cleared" (the database's record says so), "deleted" (the media copy is gone).
  static void (*gStepHook)(const char* step);

 private:
  bool archiveHoldsVersion(int32_t version);
  void restoreHeld(const CHeader& header);
  void healHeld(const CHeader& header);

  std::string vaultName_;
  std::string localPath_;
  std::unique_ptr<SpArchiveRef> session_;
  plat::ComPtr<IArchive2> archive_;
};
