#include "server/DirectoryPictures.h"

#include <memory>
#include <string>

#include "ICorvaneInterface.h"
#include "base/UserInterface.h"
#include "dirsync/DirectorySearch.h"
#include "dirsync/PictureStore.h"
#include "platform/Errors.h"
#include "requests/RequestConnection.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

// The archive type of system files: "Images/%08x" under the vault's first root.
constexpr int32_t kSystemFileArchiveType = 1;

bool storePicture(const std::string& vault, const std::string& name, const std::string& bytes, std::string& path,
                  std::string& file) {
  std::string problem;
  HRESULT hr = E_FAIL;
  try {
    // The picture goes into archive folder 0, which does not move meanwhile.
    const ArchiveHold folders(vault);
    const std::shared_ptr<SpArchiveRef> database = DbsMgr::mpoGetInstance()->mpoGetSpArchive(vault);
    if (!database) throw plat::ComError(E_NOINTERFACE);
    const SpMgrPtr session = database->mpoGetSession();
    StoredPicture stored;
    hr = ghStoreUserPicture(
        *session.get(),
        [&vault](int32_t fileId) {
          return grSharedArchivePaths().moGetLocalPath(vault, fileId, kSystemFileArchiveType);
        },
        name, bytes, stored, problem,
        [&](int32_t fileId) {
          // The other servers of a replicated vault fetch the picture from here.
          if (gbReplicateVault(vault)) database->mhAddSysFile(fileId, kSystemFileArchiveType);
        });
    if (SUCCEEDED(hr)) {
      path = stored.path;
      file = stored.fileName;
      return true;
    }
  } catch (const plat::ComError& e) {
    hr = e.Error();
    problem = "The vault's database cannot be reached.";
    if (!e.Description().empty()) problem += " " + e.Description();
  }
  gpoGetUserInterface()->mvLogWarning(
      hr, "The directory picture of '" + name + "' was not stored in vault '" + vault + "': " + problem,
      "gvInstallDirectoryPictureWriter", kCatDirectorySync);
  return false;
}

// The synchronisation run's road: the same archive paths and holding record, for a user
// the run saves itself, through the run's own session of the vault's database.
HRESULT placePicture(const std::string& vault, SpMgr& session, SpUmUser& user, const std::string& pictureName,
                     const std::string& bytes, StoredPicture& stored, std::string& problem) {
  try {
    const ArchiveHold folders(vault);
    return ghPlaceUserPicture(
        session,
        [&vault](int32_t fileId) {
          return grSharedArchivePaths().moGetLocalPath(vault, fileId, kSystemFileArchiveType);
        },
        user, pictureName, bytes, stored, problem,
        [&](int32_t fileId) {
          if (!gbReplicateVault(vault)) return;
          const std::shared_ptr<SpArchiveRef> database = DbsMgr::mpoGetInstance()->mpoGetSpArchive(vault);
          if (!database) throw plat::ComError(E_NOINTERFACE);
          database->mhAddSysFile(fileId, kSystemFileArchiveType);
        });
  } catch (const plat::ComError& e) {
    problem = "The vault's archive folders cannot be held.";
    if (!e.Description().empty()) problem += " " + e.Description();
    return e.Error();
  }
}

}  // namespace

void gvInstallDirectoryPictureWriter() {
  gvSetDirectoryPictureWriter(storePicture);
  gvSetVaultPictureRoad(placePicture);
}
