/*
 * Stores a user's directory picture in the vault as a PNG: a system-file record, an archive
 * holding the file, and the picture data of the user. Both entry points convert the bytes before
 * they take storeLock, then placeLocked makes the record, fills the archive, lets the caller note
 * the file and changes the user in memory, undoing the earlier steps when a later one fails.
 * ghStoreUserPicture also finds and saves the user; after ghPlaceUserPicture the saving is left to
 * the caller, and gvRemoveStoredPicture takes the picture away again.
 */
#include "dirsync/PictureStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "DateTimeText.h"
#include "IArchive.h"
#include "dirsync/UserPictures.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "querrow/SpMgr.h"
#include "querrow/SpSysFile.h"
#include "querrow/SpUserMgr.h"

namespace {

// Settings variables of a user: the picture's name and date.
constexpr int32_t kPictureNameVar = 42;
constexpr int32_t kPictureDateVar = 41;

std::mutex storeLock;  // one store at a time
// stepDone takes this lock while storeLock is held; code holding it takes no other lock, which
// keeps the order free of deadlock.
std::mutex faultLock;
PictureStoreFault storeFault;

// The hook is copied and called outside faultLock, so it may itself install another one. Without a
// hook each step passes; an answer of false makes placeLocked undo its work.
bool stepDone(const char* step) {
  PictureStoreFault fault;
  {
    std::lock_guard<std::mutex> hold(faultLock);
    fault = storeFault;
  }
  return !fault || fault(step);
}

std::string lastError(SpMgr& session, const char* what) {
  const std::string text = session.moGetLastError();
  return text.empty() ? std::string(what) : std::string(what) + ": " + text;
}

// The current user of that name, else the one with that user principal name.
HRESULT findUser(SpMgr& session, const std::string& name, SpUmUser& user, std::string& problem) {
  SpUserMgr users(session);
  Lst<SpUmUser> found;
  HRESULT hr = users.mhGetUsers(found, true, 0, name, 0, 0);
  if (FAILED(hr)) {
    problem = lastError(session, "The vault's users cannot be read");
    return hr;
  }
  // Reading all users is the costly way, so it is taken only for a name with "@" that the direct
  // look-up did not find.
  if (found.GetCount() == 0 && name.find('@') != std::string::npos) {
    hr = users.mhGetUsers(found, true, 0, {}, 0, 0);
    if (FAILED(hr)) {
      problem = lastError(session, "The vault's users cannot be read");
      return hr;
    }
    for (LstPosition p = found.GetHeadPosition(); p;) {
      const SpUmUser& u = found.GetNext(p);
      if (plat::iequals(u.moGetUserPrincipalName().str(), name)) {
        user = u;
        return S_OK;
      }
    }
    // Empties the list of all users; otherwise the check below would pass and the head of the
    // list, some other user, would get the picture.
    found.RemoveAll();
  }
  if (found.GetCount() == 0) {
    problem = "'" + name + "' is no user of the vault.";
    return HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);
  }
  user = found.GetHead();
  return S_OK;
}

// The archive path of a file id, or empty with the reason.
std::string pathOf(const PictureArchivePath& archivePath, int32_t fileId, std::string& problem) {
  // The callback reports failure by throwing. The code is kept in the text, for example 0x80070005
  // for a denied access, and the empty result tells the caller to stop.
  try {
    return archivePath(fileId);
  } catch (const plat::ComError& e) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(e.Error()));
    problem = std::string("The vault's archive folder cannot be found (") + code + ").";
  }
  return {};
}

// Whether the head version of the archive at `archivePath` holds exactly `png`; `path`
// is then the version's file (the file the archive's read descriptor is open on).
bool holdsPicture(IArchive& archive, const std::string& archivePath, const std::string& png, std::string& path) {
  int32_t head = 0;
  if (archive.GetHeadRevision(archivePath, &head) != S_OK || head < 1) return false;
  int64_t size = -1;
  // A failed GetFile is abandoned, while after a successful one every way out passes
  // CloseOperation, so the archive object is free for the next operation.
  if (archive.GetFile(archivePath, head, 0, &size) != S_OK) {
    archive.AbandonOperation();
    return false;
  }
  bool same = false;
  int64_t fd = -1;
  // The size is compared first, so a picture of another length is told apart without reading it.
  if (size == static_cast<int64_t>(png.size()) && archive.GetReadHandle(&fd) == S_OK) {
    std::string held;
    same = plat::readAll(static_cast<int>(fd), held, png.size() + 1) == 0 && held == png;
    char link[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // The link of the open descriptor gives the file's path, so it has to be read before
    // CloseOperation. readlink adds no terminator, hence the explicit length, and a result that
    // fills the buffer may be cut off and counts as no match.
    const ssize_t n = same ? ::readlink(proc.c_str(), link, sizeof link) : -1;
    if (n > 0 && static_cast<size_t>(n) < sizeof link)
      path.assign(link, static_cast<size_t>(n));
    else
      same = false;
  }
  archive.CloseOperation();
  return same;
}

// Adds the archive of a new system file at `archivePath` with the PNG as its version 1,
// and makes the version's file read-only; `target` is that file.
HRESULT addToArchive(IArchive& archive, const std::string& archivePath, const std::string& png, DATE date,
                     std::string& target, std::string& problem) {
  int64_t fd = -1;
  HRESULT hr = archive.AddFile(archivePath, 0, std::string(), date, &fd);
  // A success without a usable descriptor is treated as a failure too and reported as E_FAIL.
  if (FAILED(hr) || fd < 0) {
    archive.AbandonOperation();
    problem = "The picture's archive cannot be made at " + archivePath + ".";
    return FAILED(hr) ? hr : E_FAIL;
  }
  // The descriptor stays the archive object's.
  if (const int err = plat::writeAll(static_cast<int>(fd), png)) {
    archive.AbandonOperation();
    problem = "The picture cannot be written into its archive: " + std::string(std::strerror(err));
    return plat::hresultFromErrno(err);
  }
  plat::ComPtr<IArchive2> archive2;
  std::string path;
  hr = plat::ComPtr<IArchive>(&archive).queryInterface(archive2);
  if (SUCCEEDED(hr)) hr = archive2->GetTargetArchivePath(path);
  if (FAILED(hr) || path.empty()) {
    archive.AbandonOperation();
    problem = "The archive does not say where the picture's file goes.";
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = archive.CloseOperation();
  if (FAILED(hr)) {
    archive.AbandonOperation();
    problem = "The picture's archive cannot be completed at " + archivePath + ".";
    return hr;
  }
  // Set once the archive is complete. placeLocked relies on this: an empty `target` means that the
  // add itself failed, a filled one that there is a finished archive to remove.
  target = path;
  if (::chmod(target.c_str(), plat::kReadOnlyFileMode) != 0) {
    // Saved at once, as building the message may change errno.
    const int err = errno;
    problem = "The picture " + target + " cannot be made read-only: " + std::strerror(err);
    return plat::hresultFromErrno(err);
  }
  return S_OK;
}

// Takes a system file's archive away again.
void removeArchive(IArchive& archive, const std::string& archivePath) {
  // A delete that was accepted is closed and a refused one abandoned, so no operation stays open
  // on the archive object. The outcome is not reported, as the callers are already cleaning up.
  if (SUCCEEDED(archive.Delete(archivePath)))
    archive.CloseOperation();
  else
    archive.AbandonOperation();
}

DATE nowUtc() {
  SYSTEMTIME st;
  GetSystemTime(&st);
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

}  // namespace

void gvSetPictureStoreFault(PictureStoreFault fault) {
  std::lock_guard<std::mutex> hold(faultLock);
  storeFault = std::move(fault);
}

namespace {

std::mutex roadLock;
VaultPictureRoad installedRoad;

// Steps 2 to 6 on `user` in memory, under storeLock.
HRESULT placeLocked(SpMgr& session, const PictureArchivePath& archivePath, SpUmUser& user, const std::string& fileName,
                    const std::string& png, StoredPicture& stored, std::string& problem,
                    const std::function<void(int32_t fileId)>& recordHeld) {
  plat::ComPtr<IArchive> archive;
  HRESULT hr = CoCreateInstance(CLSID_Archive, archive);
  if (FAILED(hr)) {
    problem = "The archive storage module cannot be loaded.";
    return hr;
  }

  // The same picture under the same name: nothing to write.
  const SpUmUser::PictureInfo& current = user.moGetPictureInfo();
  // Name and content must both match; the same picture under another file name is stored anew.
  if (current.miFileId > 0 && current.moName.str() == fileName) {
    // A path that cannot be found is no error at this point: the picture is then stored as a new
    // file, and the reason is dropped.
    std::string ignored;
    const std::string archivePathNow = pathOf(archivePath, current.miFileId, ignored);
    std::string path;
    if (!archivePathNow.empty() && holdsPicture(*archive.get(), archivePathNow, png, path)) {
      // Marked unchanged and without an archive item, as this call made nothing that could be
      // taken back.
      stored = {path, fileName, current.miFileId, true, {}};
      return S_OK;
    }
  }

  // One time for the record, the archived version and the user, so that the three agree.
  const DATE date = nowUtc();
  SpSysFile files(session);
  Lst<SysFileInfo> record;
  // The record comes first because the archive's path is derived from the file id that mhAddFiles
  // puts into it.
  record.AddTail(SysFileInfo{fileName, date, 0});
  hr = files.mhAddFiles(record, true);
  if (FAILED(hr)) {
    problem = lastError(session, "The picture's system-file record cannot be made");
    return hr;
  }
  const int32_t fileId = record.GetHead().miFileId;
  std::string itemPath, target;
  // Removes what exists so far, the archive before its record, and returns the given failure so
  // that callers can write "return undo(hr)". A record that cannot be removed is added to the
  // problem text without replacing the first reason.
  auto undo = [&](HRESULT failure) {
    if (!target.empty()) removeArchive(*archive.get(), itemPath);
    Lst<int32_t> ids;
    ids.AddTail(fileId);
    if (FAILED(files.mhRemoveFiles(ids))) problem += " " + lastError(session, "Its system-file record stays");
    return failure;
  };
  if (!stepDone("recorded")) {
    problem = "The picture's system-file record failed (test fault).";
    return undo(E_FAIL);
  }

  itemPath = pathOf(archivePath, fileId, problem);
  // pathOf has already set the problem text, including the original code; the result is
  // E_ACCESSDENIED whatever that code was.
  if (itemPath.empty()) return undo(E_ACCESSDENIED);
  hr = addToArchive(*archive.get(), itemPath, png, date, target, problem);
  if (FAILED(hr)) {
    // Covers an add that stopped before completion, which undo does not touch while `target` is
    // empty. When just the read-only step failed, `target` is set and undo removes the archive.
    if (target.empty()) removeArchive(*archive.get(), itemPath);  // whatever the failed add left
    return undo(hr);
  }
  if (!stepDone("placed")) {
    problem = "The picture's placement failed (test fault).";
    return undo(E_FAIL);
  }
  // Called when the file is in place but the user is still untouched, so a plat::ComError from it
  // can be undone without restoring the user.
  if (recordHeld) {
    try {
      recordHeld(fileId);
    } catch (const plat::ComError& e) {
      problem = "This server's holding of the picture cannot be recorded.";
      if (!e.Description().empty()) problem += " " + e.Description();
      return undo(e.Error());
    }
  }

  // The user is changed only after all steps that can fail, so on a failure the caller's object is
  // as it was.
  user.mvSetPictureInfo(fileName, fileId, date, 0);
  user.mvSetProfilePicUpdatedManually(false);
  // Reads the name back from the picture data, so it must follow mvSetPictureInfo.
  user.mvSetSettingsVar(kPictureNameVar, user.moGetPictureInfo().moName);
  std::string dateText;
  // When the date cannot be put into text, the setting keeps its earlier value and the store still
  // succeeds.
  if (gsFormatDateTime(dateText, date, 121, 1)) user.mvSetSettingsVar(kPictureDateVar, dateText);
  stored = {target, fileName, fileId, false, itemPath};
  return S_OK;
}

// The PNG of the directory's bytes, and the file name of `name`.
HRESULT pngOf(const std::string& name, const std::string& bytes, std::string& fileName, std::string& png,
              std::string& problem) {
  // The name is checked before the decoding, so an unusable one costs no picture work.
  if (!gbPictureFileName(name, fileName, problem)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  DecodedPicture picture;
  HRESULT hr = ghDecodePicture(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), picture, problem);
  if (FAILED(hr)) return hr;
  return ghEncodePng(picture, png, problem);
}

}  // namespace

HRESULT ghPlaceUserPicture(SpMgr& session, const PictureArchivePath& archivePath, SpUmUser& user,
                           const std::string& pictureName, const std::string& bytes, StoredPicture& stored,
                           std::string& problem, const std::function<void(int32_t fileId)>& recordHeld) {
  stored = StoredPicture();
  std::string fileName, png;
  const HRESULT hr = pngOf(pictureName, bytes, fileName, png, problem);
  if (FAILED(hr)) return hr;
  // Taken after the conversion, so that decoding a large picture does not hold up other stores.
  std::lock_guard<std::mutex> hold(storeLock);
  return placeLocked(session, archivePath, user, fileName, png, stored, problem, recordHeld);
}

void gvRemoveStoredPicture(SpMgr& session, const StoredPicture& stored) {
  // An unchanged picture was the user's before the call, so removing it would take away a file
  // that is still in use.
  if (stored.unchanged || stored.fileId <= 0) return;
  std::lock_guard<std::mutex> hold(storeLock);
  plat::ComPtr<IArchive> archive;
  if (!stored.archiveItem.empty() && SUCCEEDED(CoCreateInstance(CLSID_Archive, archive)))
    removeArchive(*archive.get(), stored.archiveItem);
  Lst<int32_t> ids;
  ids.AddTail(stored.fileId);
  // The record is removed even when the archive module could not be loaded; failures are not
  // reported.
  SpSysFile(session).mhRemoveFiles(ids);
}

void gvSetVaultPictureRoad(VaultPictureRoad road) {
  std::lock_guard<std::mutex> hold(roadLock);
  installedRoad = std::move(road);
}

// Returns a copy, so the caller uses it without holding roadLock.
VaultPictureRoad gpGetVaultPictureRoad() {
  std::lock_guard<std::mutex> hold(roadLock);
  return installedRoad;
}

HRESULT ghStoreUserPicture(SpMgr& session, const PictureArchivePath& archivePath, const std::string& userName,
                           const std::string& bytes, StoredPicture& stored, std::string& problem,
                           const std::function<void(int32_t fileId)>& recordHeld) {
  stored = StoredPicture();
  std::string fileName, png;
  HRESULT hr = pngOf(userName, bytes, fileName, png, problem);
  if (FAILED(hr)) return hr;

  // Held from reading the user to saving it, so that no other store of this process changes the
  // same user in between.
  std::lock_guard<std::mutex> hold(storeLock);
  SpUmUser user;
  hr = findUser(session, userName, user, problem);
  if (FAILED(hr)) return hr;
  hr = placeLocked(session, archivePath, user, fileName, png, stored, problem, recordHeld);
  // An unchanged picture leaves the user as it was read, so there is nothing to save.
  if (FAILED(hr) || stored.unchanged) return hr;
  Lst<SpUmUser> save;
  save.AddTail(user);
  hr = SpUserMgr(session).mhSaveUsers(0, 0, save, 0, true, true, 0, 0, 8);
  if (FAILED(hr)) {
    problem = lastError(session, "The user's picture cannot be saved");
    // Undone here step by step, because the undo of placeLocked ended with that call and
    // gvRemoveStoredPicture would lock storeLock a second time, which a std::mutex does not allow
    // on the same thread.
    plat::ComPtr<IArchive> archive;
    if (SUCCEEDED(CoCreateInstance(CLSID_Archive, archive))) removeArchive(*archive.get(), stored.archiveItem);
    Lst<int32_t> ids;
    ids.AddTail(stored.fileId);
    if (FAILED(SpSysFile(session).mhRemoveFiles(ids)))
      problem += " " + lastError(session, "Its system-file record stays");
    // Cleared so that the caller does not go on with the path or id of a removed file.
    stored = StoredPicture();
    return hr;
  }
  return S_OK;
}
