// A user's directory picture kept in the vault: the picture as a PNG system file of the
// vault, and the user's picture fields pointing at it.
//
// The directory's bytes go through UserPictures (decoded with bounds, written again as a
// PNG through libpng), then:
//   1. the vault user is found: the user of that name, else the one whose user principal
//      name it is (without regard to ASCII letter case); a name that is no current user
//      of the vault stores nothing;
//   2. when the user's picture file already holds exactly these PNG bytes under the same
//      name, nothing is written and the stored picture is the answer;
//   3. the system-file record (SpSysFile::mhAddFiles) gives the file its id;
//   4. the PNG becomes version 1 of a new archive of the archive storage module at the
//      archive path of that id (archive type 1, "Images/%08x" under the vault's first
//      root), so that the file operations serve it as they serve card images; the
//      version's file is made read-only (0440: not for other accounts);
//   5. on a replicated vault, `recordHeld` records that this server holds the file, so
//      that the vault's other servers can fetch it;
//   6. the user gets the picture: its name, id and date (now, UTC), not set by hand, and
//      the settings variables 42 (the picture's name) and 41 (its date as
//      "yyyy-mm-dd hh:mi:ss.000").
// Any failure after step 3 undoes what was done (the archive deleted, the record taken
// away), so the vault is as it was; a picture that does not decode changes nothing.
// The archive object comes from the archive storage module's registered class; the
// caller's thread must have entered COM.
// Stores run one at a time in the process, so two requests for one user cannot both
// add a record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Types.h"

class SpMgr;
class SpUmUser;

// The archive path of a system file id (archive type 1); throws plat::ComError when the
// vault's archive roots cannot be read.
using PictureArchivePath = std::function<std::string(int32_t fileId)>;

struct StoredPicture {
  std::string path;      // the version's file in the vault's archive
  std::string fileName;  // the picture's name (UserPictures' gbPictureFileName)
  int32_t fileId = 0;
  bool unchanged = false;   // the same picture was there already: nothing written
  std::string archiveItem;  // the archive path of the file (empty when unchanged)
};

// Stores the picture of `userName` (the name the directory found the user under) from
// the directory's `bytes` in the vault of `session`. S_OK with `stored` set, or a failure
// with the reason in `problem`: HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for bytes that are
// no whole picture, ERROR_INVALID_NAME for a name that cannot name a picture file,
// ERROR_NONE_MAPPED for a name that is no user of the vault, the database's or the
// file system's failure otherwise.
// `recordHeld` (may be empty: nothing to record) throws plat::ComError when it fails.
HRESULT ghStoreUserPicture(SpMgr& session, const PictureArchivePath& archivePath, const std::string& userName,
                           const std::string& bytes, StoredPicture& stored, std::string& problem,
                           const std::function<void(int32_t fileId)>& recordHeld = {});

// Steps 2 to 5 and the fields of step 6 for a user the caller holds in memory and saves
// itself (the synchronisation run, which saves each user in a transaction of its own):
// the picture file is named after `pictureName`; `user`'s picture fields and settings
// variables are set (marked modified) unless the same picture was there already
// (`stored.unchanged`, the user left untouched). Nothing of the user is saved here; when
// the caller's save fails it takes the picture away again with gvRemoveStoredPicture.
// Failures as ghStoreUserPicture's, with nothing left behind.
HRESULT ghPlaceUserPicture(SpMgr& session, const PictureArchivePath& archivePath, SpUmUser& user,
                           const std::string& pictureName, const std::string& bytes, StoredPicture& stored,
                           std::string& problem, const std::function<void(int32_t fileId)>& recordHeld = {});

// Takes a picture that ghPlaceUserPicture placed away again: its archive and its
// system-file record. A picture found unchanged is left alone.
void gvRemoveStoredPicture(SpMgr& session, const StoredPicture& stored);

// The road by which a synchronisation run keeps a user's picture in the vault `vault`:
// ghPlaceUserPicture with the vault's archive paths and, on a replicated vault, the
// record of this server's holding, as request 255 does. The server installs it at start
// (server/DirectoryPictures.h), since the vault's archive roots and its replication
// belong to rooms above this one; none before (a run then keeps no pictures).
using VaultPictureRoad =
    std::function<HRESULT(const std::string& vault, SpMgr& session, SpUmUser& user, const std::string& pictureName,
                          const std::string& bytes, StoredPicture& stored, std::string& problem)>;
void gvSetVaultPictureRoad(VaultPictureRoad road);
VaultPictureRoad gpGetVaultPictureRoad();

// For tests: called with the name of each step once it is done ("recorded": the
// system-file record is made; "placed": the file is in the archive); returning false
// fails the store there as a failure of that step would. None by default.
using PictureStoreFault = std::function<bool(std::string_view step)>;
void gvSetPictureStoreFault(PictureStoreFault fault);
