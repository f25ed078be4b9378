// The file operations that do their whole work in one step and move no file data
// (rollback, delete, copy of the top version, rename, the card image from a directory
// picture, version identifiers).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "CWinSocketException.h"
#include "ErrorTexts.h"
#include "InfoHeader.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "control/DbServerBridge.h"
#include "platform/Bytes.h"
#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "replication/PeerRequest.h"
#include "replication/Replicator.h"
#include "requests/FileRequest.h"
#include "requests/SingleStepRequests.h"
#include "requests/WaitHandler.h"
#include "schedule/CSRestorer.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultIds.h"

namespace {

// The folder from which Op_MoveFile may take files (settings::kMoveFileDropFolder);
// empty when none is configured.
std::string dropFolder() { return settings::goReadMachineString(settings::kMoveFileDropFolder).value_or(""); }

// Opens the source of Op_MoveFile for reading: a regular file inside the drop folder,
// reached without a symbolic link at its end. -1 when it is refused or missing.
int openDropFile(const std::string& name, std::string& resolved) {
  const std::string folder = dropFolder();
  if (folder.empty() || name.empty() || name[0] != '/') return -1;
  resolved = plat::resolvedPath(name);
  if (resolved == plat::resolvedPath(folder) || !plat::pathIsWithin(resolved, folder)) return -1;
  int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies the whole source into the target descriptor (from its start).
bool copyInto(int source, int64_t target) {
  if (target < 0) return false;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (plat::writeAll(static_cast<int>(target), buffer.data(), static_cast<size_t>(got)) != 0) return false;
  }
}

}  // namespace

SingleStepRequests::SingleStepRequests(RequestConversation& conversation, FileRequest& file)
    : RequestHandler(conversation), file_(file) {}

HRESULT SingleStepRequests::mhRollback() {
  HRESULT result = 0;
  try {
    WaitRegistration wait(control_);
    std::shared_ptr<Replicator> replicator = file_.mpoGetReplicator();
    const bool document = header_.meGetArchiveType() == kArchiveTypeDocument;
    if (header_.mllGetVersionUID() != 0 && document) {
      plat::ComPtr<IArchVerInfo> info;
      if (FAILED(file_.archive_.queryInterface(info))) throw plat::ComError(E_POINTER);
      plat::checkResult(info->SetLatestVersionUIDIfNotSet(file_.localPath_, header_.mllGetVersionUID()));
    }
    // In a replicated vault a document keeps its versions: the other servers decide.
    if (!replicator || !document) {
      plat::checkResult(file_.archive_->RollbackTo(file_.localPath_, header_.mlGetRevision()));
      plat::checkResult(file_.archive_->CloseOperation());
    }
  } catch (const plat::ComError& e) {
    mvLogComError(e);
    result = e.Error();
  }
  return mhSendResult(result);
}

HRESULT SingleStepRequests::mhDelete() {
  HRESULT result = 0;
  try {
    WaitRegistration wait(control_);
    file_.mpoGetReplicator();
    plat::checkResult(file_.archive_->Delete(file_.localPath_));
    plat::checkResult(file_.archive_->CloseOperation());
  } catch (const plat::ComError& e) {
    file_.archive_->AbandonOperation();
    if (e.Error() == E_ZLC_FILE_NOT_FOUND) {
      // Deleting what is not there leaves the wanted state; only a document says so.
      if (header_.meGetArchiveType() == kArchiveTypeDocument) mvLogComError(e);
    } else {
      mvLogComError(e);
      result = e.Error();
    }
  }
  return mhSendResult(result);
}

HRESULT SingleStepRequests::mhPutFileCopyTopVer() {
  const HRESULT result = mhStepResult([&] {
    std::shared_ptr<Replicator> replicator = file_.mpoGetReplicator();
    if (replicator && header_.meGetArchiveType() == kArchiveTypeDocument) file_.mvReplicate(*replicator, false);
    WaitRegistration wait(control_);
    plat::checkResult(file_.archive_->PutFileCopyTopVer(file_.localPath_, header_.mlGetRevision(),
                                                        header_.mbGetFixMismatch() ? 1 : 0, header_.mdGetDateStamp()));
  });
  return mhSendResult(result);
}

void SingleStepRequests::mvCheckReflectedMark() {
  if (!header_.mbIsReflected()) return;
  std::string address = "<unknown host>";
  try {
    sockaddr_storage peer{};
    control_.mvGetPeerAddr(peer);
    address = CWinSocket::mzAddressText(peer);
  } catch (const CWinSocketException&) {
  }
  GUID vaultId{};
  if (gzGetVaultGuid(gpoGetVaultGuidCache(), header_.mzGetVault(), vaultId) &&
      DbServerBridges::instance().mbListensFrom(vaultId, address))
    return;
  header_.mvSetFlags(header_.miGetFlags() & ~CHeader::kFlagReflected);
  gpoGetUserInterface()->mvLogWarning(E_ACCESSDENIED,
                                      "A request marked as already reflected came from " + address +
                                          ", which holds no database-server connection of vault '" +
                                          header_.mzGetVault() +
                                          "'; the mark is ignored and the request is handled as a client's.",
                                      routineName(), kCatFileOperation);
}

HRESULT SingleStepRequests::mhRenameArchive() {
  HRESULT result = 0;
  mvCheckReflectedMark();
  try {
    WaitRegistration wait(control_);
    plat::checkResult(file_.archive_->RenameArchive(file_.localPath_, header_.mzGetFileName()));
    plat::checkResult(file_.archive_->CloseOperation());
    gvReflectCommand(header_);
  } catch (const plat::ComError& e) {
    file_.archive_->AbandonOperation();
    if (!(e.Error() == E_ZLC_FILE_NOT_FOUND && header_.mbIsReflected())) {
      mvLogComError(e);
      result = e.Error();
    }
  }
  return mhSendResult(result);
}

HRESULT SingleStepRequests::mhMoveFile() {
  if (header_.meGetArchiveType() != kArchiveTypeProfilePictures) return mhSendResult(0);
  // In transfer modes 0 and 1 both the init and the data step run this operation; the
  // picture is moved once, and the data step repeats the init step's answer.
  if (file_.moveDone_) return mhSendResult(file_.moveResult_);
  const HRESULT result = mhStepResult([&] { return mhMoveIntoCardImage(); });
  if (miGetTransferMode() != 2) {
    file_.moveDone_ = true;
    file_.moveResult_ = result;
  }
  return mhSendResult(result);
}

HRESULT SingleStepRequests::mhMoveIntoCardImage() {
  WaitRegistration wait(control_);
  const std::string target =
      file_.paths_.moGetLocalPath(header_.mzGetVault(), header_.mlGetFileID(), kArchiveTypeCardImage);
  file_.localPath_ = target;
  std::string source;
  int fd = openDropFile(header_.mzGetFileName(), source);
  if (fd < 0) return E_FAIL;
  HRESULT added = file_.archive_->AddFile(target, 0, std::string(), header_.mdGetDateStamp(), &file_.arcFile_);
  if (added != 0) {
    ::close(fd);
    plat::checkResult(added);
    return added;
  }
  // The picture goes into the new version's own file before the version is committed,
  // so a failed copy leaves the card image as it was.
  const bool copied = copyInto(fd, file_.arcFile_);
  ::close(fd);
  if (!copied) {
    file_.archive_->AbandonOperation();
    return E_FAIL;
  }
  plat::checkResult(file_.archive_->CloseOperation());
  ::unlink(source.c_str());
  if (file_.mpoGetReplicator()) {
    std::shared_ptr<SpArchiveRef> session = DbsMgr::mpoGetInstance()->mpoGetSpArchive(header_.mzGetVault());
    if (!session) throw plat::ComError(E_NOINTERFACE);
    session->mhAddSysFile(header_.mlGetFileID(), kArchiveTypeCardImage);
  }
  return 0;
}

HRESULT SingleStepRequests::mhUpdateVersionsUIDs() {
  plat::ComPtr<IArchVerInfo2> info;
  HRESULT asked = file_.archive_.queryInterface(info);
  HRESULT result = FAILED(asked) && asked != E_NOINTERFACE ? E_FAIL : 0;
  int32_t length = 0;
  const BYTE* payload = header_.mpGetPayload(length);
  if (result == 0 && payload && length > 0) {
    try {
      for (int32_t at = 0; at + 16 <= length; at += 16) {
        const int32_t fileId = plat::loadLittleEndian<int32_t>(payload + at);
        const int32_t version = plat::loadLittleEndian<int32_t>(payload + at + 4);
        const int64_t uid = plat::loadLittleEndian<int64_t>(payload + at + 8);
        file_.localPath_ = file_.paths_.moGetLocalPath(header_.mzGetVault(), fileId, header_.meGetArchiveType());
        if (info) plat::checkResult(info->SetVersionUID(file_.localPath_, version, uid));
      }
    } catch (const std::exception&) {
      result = E_FAIL;
    }
  }
  return result;
}
