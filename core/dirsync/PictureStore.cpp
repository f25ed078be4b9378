#include "dirsync/PictureStore.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "DateTimeText.h"
#include "dirsync/UserPictures.h"
#include "platform/Errors.h"
#include "platform/Files.h"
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
std::mutex faultLock;
PictureStoreFault storeFault;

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
  try {
    return archivePath(fileId);
  } catch (const plat::ComError& e) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(e.Error()));
    problem = std::string("The vault's archive folder cannot be found (") + code + ").";
  }
  return {};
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

HRESULT ghStoreUserPicture(SpMgr& session, const PictureArchivePath& archivePath, const std::string& userName,
                           const std::string& bytes, StoredPicture& stored, std::string& problem) {
  stored = StoredPicture();
  std::string fileName;
  if (!gbPictureFileName(userName, fileName, problem)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  DecodedPicture picture;
  HRESULT hr = ghDecodePicture(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), picture, problem);
  if (FAILED(hr)) return hr;
  std::string png;
  hr = ghEncodePng(picture, png, problem);
  if (FAILED(hr)) return hr;

  std::lock_guard<std::mutex> hold(storeLock);
  SpUmUser user;
  hr = findUser(session, userName, user, problem);
  if (FAILED(hr)) return hr;

  // The same picture under the same name: nothing to write.
  const SpUmUser::PictureInfo& current = user.moGetPictureInfo();
  if (current.miFileId > 0 && current.moName.str() == fileName) {
    std::string ignored;
    const std::string path = pathOf(archivePath, current.miFileId, ignored);
    std::string held;
    if (!path.empty() && plat::readFile(path, held, png.size() + 1) == 0 && held == png) {
      stored = {path, fileName, current.miFileId, true};
      return S_OK;
    }
  }

  const DATE date = nowUtc();
  SpSysFile files(session);
  Lst<SysFileInfo> record;
  record.AddTail(SysFileInfo{fileName, date, 0});
  hr = files.mhAddFiles(record, true);
  if (FAILED(hr)) {
    problem = lastError(session, "The picture's system-file record cannot be made");
    return hr;
  }
  const int32_t fileId = record.GetHead().miFileId;
  std::string target;
  auto undo = [&](HRESULT failure) {
    if (!target.empty()) ::unlink(target.c_str());
    Lst<int32_t> ids;
    ids.AddTail(fileId);
    if (FAILED(files.mhRemoveFiles(ids))) problem += " " + lastError(session, "Its system-file record stays");
    return failure;
  };
  if (!stepDone("recorded")) {
    problem = "The picture's system-file record failed (test fault).";
    return undo(E_FAIL);
  }

  target = pathOf(archivePath, fileId, problem);
  if (target.empty()) return undo(E_ACCESSDENIED);
  if (!plat::makeDirs(plat::parentDirectory(target))) {
    const int err = errno;
    problem = "The folder of " + target + " cannot be made: " + std::strerror(err);
    target.clear();
    return undo(plat::hresultFromErrno(err));
  }
  // Written under a temporary name and renamed: a read-only file there is replaced.
  if (const int err = plat::writeFileAtomic(target, png, 0444)) {
    problem = "The picture cannot be put at " + target + ": " + std::strerror(err);
    target.clear();
    return undo(plat::hresultFromErrno(err));
  }
  if (!stepDone("placed")) {
    problem = "The picture's placement failed (test fault).";
    return undo(E_FAIL);
  }

  user.mvSetPictureInfo(fileName, fileId, date, 0);
  user.mvSetProfilePicUpdatedManually(false);
  user.mvSetSettingsVar(kPictureNameVar, user.moGetPictureInfo().moName);
  std::string dateText;
  if (gsFormatDateTime(dateText, date, 121, 1)) user.mvSetSettingsVar(kPictureDateVar, dateText);
  Lst<SpUmUser> save;
  save.AddTail(user);
  hr = SpUserMgr(session).mhSaveUsers(0, 0, save, 0, true, true, 0, 0, 8);
  if (FAILED(hr)) {
    problem = lastError(session, "The user's picture cannot be saved");
    return undo(hr);
  }
  stored = {target, fileName, fileId, false};
  return S_OK;
}
