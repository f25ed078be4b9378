// The file requests: reading and preparing one, its init, finish and abandon steps, and
// the replication and cold-storage waits of the init steps.
#include "requests/FileRequest.h"

#include "base/Routine.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "CWinSocketException.h"
#include "Connection.h"
#include "CryptSocket.h"
#include "ErrorTexts.h"
#include "IZLControl.h"
#include "InfoHeader.h"
#include "Operations.h"
#include "PeerWait.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "base/ArchiveObjects.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "replication/PeerRequest.h"
#include "replication/Replicator.h"
#include "replication/ReplicatorSet.h"
#include "replication/VaultPeers.h"
#include "requests/RequestConnection.h"
#include "requests/WaitHandler.h"
#include "schedule/CSRestorer.h"
#include "schedule/ServiceScheduler.h"
#include "vaultdb/ArchiveGetLogger.h"
#include "vaultdb/ArchivePath.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/SpArchiveRef.h"
#include "vaultdb/VaultDbInfo.h"

namespace {

UserInterface* ui() { return gpoGetUserInterface(); }

bool isFileOperation(int32_t op) { return op >= 0 && op < 100; }

}  // namespace

FileRequest::FileRequest(RequestConversation& conversation)
    : RequestHandler(conversation), paths_(grSharedArchivePaths()) {}

FileRequest::~FileRequest() {
  // The archive object undoes whatever was not committed when it is released.
  archive_.reset();
}

void FileRequest::mvDescribeRequest(std::ostream& out, int32_t op) const {
  if (isFileOperation(op) && op != Op_Nothing && op != Op_Data && !localPath_.empty())
    out << "Local file path:\t" << localPath_ << "\n";
}

namespace {
// The codes a step of the archive answers when a write in the folder failed; others have
// causes of their own.
bool mayBeAFailedWrite(HRESULT code) {
  return code == E_ZLC_IO_ERROR || code == E_ZLC_UNKNOWN_ERROR || code == E_ZLC_ARCHIVE_DISK_FULL ||
         code == E_ZLC_CANT_CREATE_DIR || code == E_UNEXPECTED || code == HRESULT_FROM_WIN32(ERROR_DISK_FULL) ||
         code == HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT);
}
}  // namespace

HRESULT FileRequest::mhNameDiskCause(HRESULT code, const std::string& description, int* cause,
                                     const RoutineSite& where) {
  if (cause) *cause = 0;
  if (code >= 0 || localPath_.empty() || !mayBeAFailedWrite(code)) return code;
  int found = 0;
  for (const int err : {ENOSPC, EDQUOT, EROFS})
    if (const char* name = ::strerrorname_np(err);
        name && description.find("(" + std::string(name) + ")") != std::string::npos)
      found = err == EROFS ? EROFS : ENOSPC;
  if (found == 0) found = plat::writeRefusalOf(localPath_);
  if (cause) *cause = found;
  if (found == 0) return code;
  const std::string folder = plat::parentDirectory(localPath_);
  const std::string mount = plat::mountPointOf(localPath_);
  const std::string where_ = mount.empty() ? std::string() : " (the file system mounted at " + mount + ")";
  const HRESULT answer = found == EROFS ? HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT) : E_ZLC_ARCHIVE_DISK_FULL;
  const std::string text =
      found == EROFS ? "The archive folder " + folder + where_ + " is read-only (EROFS): the request for " +
                           localPath_ + " had to write there. Mount it read-write again, or move the archive folder."
                     : "The disk of archive folder " + folder + where_ + " is full (ENOSPC): the request for " +
                           localPath_ + " had to write there. Make room on it, or move the archive folder.";
  mvLog(answer, text, routineName(where), 0);
  return answer;
}

// ---- reading a request ----

void FileRequest::mvMakeArchiveObject() {
  archive_.reset();
  const int32_t type = header_.meGetArchiveType();
  const int32_t op = header_.miGetOperation();
  plat::ComPtr<IUnknown> object;
  try {
    if (type == kArchiveTypeUsersFile) {
      plat::checkResult(ghCreateKeptClassInstance(CLSID_SimpleArchive, object),
                        "Could not create SimpleArchive object.");
    } else if (type == kArchiveTypeThumbnails) {
      plat::checkResult(ghCreateKeptClassInstance(CLSID_ThumbnailArchive, object),
                        "Could not create ThumbnailArchive object.");
      plat::ComPtr<IThumbnailArchive> thumbnails;
      plat::checkResult(object.queryInterface(thumbnails), "Could not create ThumbnailArchive object.");
      plat::checkResult(thumbnails->put_ModifiedDate(header_.mdGetDateStamp()));
    } else if (op == Op_PutFileBackup || op == Op_GetFileBackup) {
      plat::checkResult(ghCreateKeptClassInstance(CLSID_ArchiveFileBackup, object), "Could not create Archive object.");
    } else {
      plat::checkResult(ghCreateKeptClassInstance(CLSID_Archive, object), "Could not create Archive object.");
    }
    plat::checkResult(object.queryInterface(archive_), "Could not create Archive object.");
  } catch (const plat::ComError& e) {
    std::string text = e.Description().empty() ? gzVaultErrorText(e.Error()) : e.Description();
    throw CWinSocketException(e.Error(), text, "bool __cdecl Connection::mbReceiveHeader(int)");
  }
}

bool FileRequest::mbPrepareRequest() {
  const int32_t op = header_.miGetOperation();
  localPath_.clear();
  fileSize_ = 0;
  arcFile_ = -1;
  moveDone_ = false;
  moveResult_ = 0;
  // Only file requests work on an archive item; the other requests never touch one.
  if (!isFileOperation(op) || op == Op_Data) {
    archive_.reset();
    return true;
  }
  mvMakeArchiveObject();
  folders_.release();
  holdAfterKeyExchange_ = false;
  if (gbIsValidVaultName(header_.mzGetVault())) {
    // A vault whose install has not ended is not served: the install may still be
    // undone (by its own failure, or by the next start after a stop cut it off), and a
    // version acknowledged meanwhile would go with it.
    if (gbVaultRemovePending(header_.mzGetVault())) {
      ui()->mvLogWarning(
          E_ZLC_VAULT_DOESNT_EXIST,
          "A file request for vault '" + header_.mzGetVault() + "' was refused: the vault is being removed.",
          routineName(), kCatFileOperation);
      mhSafeSendClientStatus(E_ZLC_VAULT_DOESNT_EXIST);
      return false;
    }
    if (gbVaultInstallPending(header_.mzGetVault())) {
      ui()->mvLogWarning(E_ZLC_VAULT_DOESNT_EXIST,
                         "A file request for vault '" + header_.mzGetVault() +
                             "' was refused: the vault's install has not ended, so the vault is not served yet.",
                         routineName(), kCatFileOperation);
      mhSafeSendClientStatus(E_ZLC_VAULT_DOESNT_EXIST);
      return false;
    }
    // Before any path is formed: the item's archive folder, when it moves meanwhile, is
    // waited for (the other folders of the vault are not). Keep-waiting words may come
    // only from the init step on: a request that begins with the key exchange (status 0,
    // then the keys) waits after it, in its init step; any other waits here with the
    // words (the first after 5 s, so none when nothing moves).
    const int folder = giArchiveRootOf(header_.mlGetFileID(), header_.meGetArchiveType());
    if (mbExchangesKeysFirst()) {
      folders_ = ArchiveHold::gTakeIfFree(header_.mzGetVault(), folder);
      holdAfterKeyExchange_ = !folders_.holds();
    } else {
      WaitRegistration wait(control_);
      folders_ = ArchiveHold(header_.mzGetVault(), folder);
    }
  }
  if (op != Op_Nothing && op != Op_MoveFile && !holdAfterKeyExchange_) {
    try {
      localPath_ = paths_.moGetLocalPath(header_.mzGetVault(), header_.mlGetFileID(), header_.meGetArchiveType());
    } catch (const plat::ComError& e) {
      // The client waits for a status word here (as for a vault of the wrong version):
      // it gets the code (a vault that does not exist: E_ZLC_VAULT_DOESNT_EXIST) rather
      // than a connection closed without a word.
      mvLog(e.Error(),
            "Could not retrieve local path to the archive of vault '" + header_.mzGetVault() + "'. " +
                (e.Description().empty() ? gzVaultErrorText(e.Error()) : e.Description()),
            routineName(), 0);
      mhSafeSendClientStatus(e.Error());
      return false;
    }
    if (!mbCheckVaultVersion()) {
      mvLogInfo("Wrong vault version. File operations are not allowed. Please upgrade the vault.", kCatFileOperation,
                0);
      mhSafeSendClientStatus(E_KESH_VERSION_MISMATCH);
      return false;
    }
  }
  if (header_.meGetArchiveType() == kArchiveTypeUsersFile && !mbUsersFileRequestAllowed()) return false;
  if (serverSignals().isStopping()) {
    mhSafeSendClientStatus(E_ZLC_SERVER_SHUTTING_DOWN);
    return false;
  }
  return true;
}

bool FileRequest::mbUsersFileRequestAllowed() {
  std::string address = "<unknown host>";
  sockaddr_storage peer{};
  bool known = false;
  try {
    control_.mvGetPeerAddr(peer);
    address = CWinSocket::mzAddressText(peer);
    known = true;
  } catch (const CWinSocketException&) {
  }
  std::string detail = "no other server asks for anything but a fetch (Op_GetFile) of it";
  if (header_.miGetOperation() == Op_GetFile && known && gbIsVaultPeerAddress(header_.mzGetVault(), peer, detail))
    return true;
  const char* name = gzGetOperationName(header_.miGetOperation());
  ui()->mvLogWarning(E_ZLC_ARCHIVE_NO_RIGHTS,
                     std::string("A request (") + (name ? name : "?") + ") for the users file of vault '" +
                         header_.mzGetVault() + "' from " + address +
                         " was refused: the file goes only to another server of the vault, known by its address "
                         "in the vault database; " +
                         detail + ".",
                     routineName(), kCatFileOperation);
  mhSafeSendClientStatus(E_ZLC_ARCHIVE_NO_RIGHTS);
  return false;
}

void FileRequest::mvCheckUsersFileGeneration() {
  const int32_t wanted = header_.mlGetRevision();
  if (wanted <= 0) return;  // the newest, whichever it is
  plat::ComPtr<ISimpleArchive> simple;
  int32_t held = 0;
  if (FAILED(archive_.queryInterface(simple)) || !simple || FAILED(simple->get_Version(&held))) held = -1;
  if (held == wanted) return;
  archive_->AbandonOperation();
  throw plat::ComError(E_ZLC_REVISION_MISMATCH,
                       "Version " + std::to_string(wanted) + " of the users file of vault '" + header_.mzGetVault() +
                           "' was asked for; this server holds version " + std::to_string(held) +
                           " and does not send another version in its place.");
}

bool FileRequest::mbCheckVaultVersion() {
  try {
    int32_t version = RequestConnection::mlGetVaultVersion(header_.mzGetVault());
    return version >= 900 && version <= 999;
  } catch (const std::exception&) {
    return false;
  }
}

void FileRequest::mvSwitchToEncryptedHeader() {
  if (header_.meGetArchiveType() != kArchiveTypeDocument || !gbUseEncryption()) {
    if (holdAfterKeyExchange_) mvHoldFolderInInitStep();  // the setting changed meanwhile
    return;
  }
  CryptSocket headerSocket;
  headerSocket.mvShareHandle(control_);
  // Whatever it set on the handle is in force for the control socket too, whichever way
  // this ends.
  struct GiveBackOptions {
    CWinSocket& control;
    CryptSocket& header;
    ~GiveBackOptions() { control.mvNoteOptionsOf(header); }
  } giveBack{control_, headerSocket};
  // The key exchange and the encrypted header together are bounded like a header.
  CWinSocket::ReadBound whole(headerSocket, conversation_.miGetHeaderTimeout());
  // The status word 0 that accepts the request goes before the key exchange, in its
  // first write: the same bytes as two writes, one system call fewer. The client sends
  // its encrypted header right after its key, without waiting: the header's length
  // message (one int32) is read with the key, in the same receive when it has come.
  headerSocket.mvInitServer(CryptSocket::Bytes{0, 0, 0, 0}, static_cast<size_t>(CryptSocket::glCipherSize(false, 4)),
                            Connection::kHeaderReadAhead);
  CHeader second;
  second.mvRecvHeaderEncrypted(headerSocket, 60);
  // The copy may not name another kind of item than the request that was checked.
  if (second.meGetArchiveType() != header_.meGetArchiveType())
    throw plat::ComError(E_ZLC_ARCHIVE_NO_RIGHTS, "The encrypted copy of a request names another archive type.");
  // The conversation's pairing and its log lines keep the request's identity: only the
  // second copy's fields count from here. The item's path was formed from the first copy
  // (mbPrepareRequest): it is formed again only when the copy names another item.
  const bool sameItem = !localPath_.empty() && second.mzGetVault() == header_.mzGetVault() &&
                        second.mlGetFileID() == header_.mlGetFileID();
  const bool sameFolder = second.mzGetVault() == header_.mzGetVault() &&
                          giArchiveRootOf(second.mlGetFileID(), second.meGetArchiveType()) ==
                              giArchiveRootOf(header_.mlGetFileID(), header_.meGetArchiveType());
  header_ = std::move(second);
  if (holdAfterKeyExchange_ || !sameFolder) {
    // The folder moved when the header came (or the copy names another folder): it is
    // waited for now, in the init step, with keep-waiting words.
    mvHoldFolderInInitStep();
    return;
  }
  if (!sameItem)
    localPath_ = paths_.moGetLocalPath(header_.mzGetVault(), header_.mlGetFileID(), header_.meGetArchiveType());
}

void FileRequest::mvHoldFolderInInitStep() {
  holdAfterKeyExchange_ = false;
  folders_.release();
  if (gbIsValidVaultName(header_.mzGetVault())) {
    WaitRegistration wait(control_);
    folders_ = ArchiveHold(header_.mzGetVault(), giArchiveRootOf(header_.mlGetFileID(), header_.meGetArchiveType()));
  }
  localPath_ = paths_.moGetLocalPath(header_.mzGetVault(), header_.mlGetFileID(), header_.meGetArchiveType());
  if (!mbCheckVaultVersion())
    throw plat::ComError(E_KESH_VERSION_MISMATCH,
                         "Wrong vault version. File operations are not allowed. Please upgrade the vault.");
}

bool FileRequest::mbExchangesKeysFirst() {
  if (header_.meGetArchiveType() != kArchiveTypeDocument || miGetTransferMode() == 2 || !gbUseEncryption())
    return false;
  // The init steps that begin with the encrypted header (mvSwitchToEncryptedHeader).
  const RequestConnection::Operation* operation = RequestConnection::findOperation(header_.miGetOperation());
  return operation && operation->encryptedHeader;
}

std::shared_ptr<Replicator> FileRequest::mpoGetReplicator() {
  return ReplicatorSet::mpoGetInstance()->mpoGetReplicator(header_.mzGetVault(), false);
}

HRESULT FileRequest::mhAbandonTransferOperation() {
  // A data socket whose step failed may hold bytes the step never read.
  conversation_.mvCloseDataSocket();
  if (header_.meGetArchiveType() == kArchiveTypeConnectionTest || !archive_) return 0;
  try {
    plat::checkResult(archive_->AbandonOperation());
  } catch (const plat::ComError& e) {
    mvLogComError(e);
    return e.Error();
  }
  return 0;
}

// ---- init steps ----

HRESULT FileRequest::mhAddFile() {
  const HRESULT result = mhStepResult(
      [&] {
        mvSwitchToEncryptedHeader();
        WaitRegistration wait(control_);
        plat::checkResult(archive_->AddFile(localPath_, header_.mllGetFileSize(), header_.mzGetFileName(),
                                            header_.mdGetDateStamp(), &arcFile_));
      },
      [&](const plat::ComError& e) {
        if (header_.meGetArchiveType() == kArchiveTypeThumbnails && e.Error() == E_ZLC_ARCHIVE_EXISTS) return e.Error();
        mvLogComErrorAndWhy(e);
        return mhNameDiskCause(e.Error(), e.Description());
      });
  return mhSendResult(result);
}

HRESULT FileRequest::mhPutFile() {
  const HRESULT result = mhStepResult(
      [&] {
        mvSwitchToEncryptedHeader();
        std::shared_ptr<Replicator> replicator = mpoGetReplicator();
        if (replicator && header_.meGetArchiveType() == kArchiveTypeDocument) mvReplicate(*replicator, false);
        WaitRegistration wait(control_);
        plat::checkResult(archive_->PutFile(localPath_, header_.mlGetRevision(), header_.mbGetFixMismatch() ? 1 : 0,
                                            header_.mdGetDateStamp()));
      },
      [&](const plat::ComError& e) {
        mvLogComErrorAndWhy(e);
        return mhNameDiskCause(e.Error(), e.Description());
      });
  mhSafeSendClientStatus(result);
  return result;
}

HRESULT FileRequest::mhReplaceArchive() {
  const HRESULT result = mhStepResult([&] {
    mvSwitchToEncryptedHeader();
    WaitRegistration wait(control_);
    plat::checkResult(archive_->ReplaceArchive(localPath_, &arcFile_));
  });
  return mhSendResult(result);
}

HRESULT FileRequest::mhReplicateLatestVersion() {
  bool failed = false;
  HRESULT result = mhStepResult(
      [&] {
        mvSwitchToEncryptedHeader();
        std::shared_ptr<Replicator> replicator = mpoGetReplicator();
        if (replicator && header_.meGetArchiveType() == kArchiveTypeDocument) mvReplicate(*replicator, false);
      },
      [&](const plat::ComError& e) {
        mvLogComError(e);
        failed = true;
      });
  if (failed) {
    mhSafeSendClientStatus(result);
    return result;
  }
  // The replace step answers its own status word; when it failed there is no file to
  // receive into, so the request ends with that word.
  result = mhReplaceArchive();
  if (result < 0) return result;
  mhSafeSendClientStatus(0);
  return 0;
}

HRESULT FileRequest::mhReplicateLatestVersionForVersionOverwrite() {
  const HRESULT result = mhStepResult([&] {
    mvSwitchToEncryptedHeader();
    WaitRegistration wait(control_);
    std::shared_ptr<Replicator> replicator = mpoGetReplicator();
    if (replicator && header_.meGetArchiveType() == kArchiveTypeDocument) {
      wait.mvEnd();
      mvReplicate(*replicator, false);
    }
    WaitRegistration again(control_);
    plat::checkResult(archive_->ReplaceArchive(localPath_, &arcFile_));
  });
  mhSafeSendClientStatus(result);
  return result;
}

HRESULT FileRequest::mhPutFileBackup() {
  const HRESULT result = mhStepResult([&] {
    mvSwitchToEncryptedHeader();
    WaitRegistration wait(control_);
    plat::ComPtr<IArchiveFileBackup> backup;
    if (FAILED(archive_.queryInterface(backup))) throw plat::ComError(E_POINTER);
    const HRESULT stored = backup->PutFileBackup(localPath_, header_.mlGetRevision(), &arcFile_);
    plat::checkResult(stored);
    return stored;
  });
  return mhSendResult(result);
}

HRESULT FileRequest::mhGetFile() { return mhGetFileCommon(false); }

HRESULT FileRequest::mhGetFileBackup() { return mhGetFileCommon(true); }

HRESULT FileRequest::mhGetFileCommon(bool backup, const RoutineSite& where) {
  HRESULT result = 0;
  arriving_.reset();
  try {
    mvSwitchToEncryptedHeader();
    const int32_t type = header_.meGetArchiveType();
    if (!backup && type == kArchiveTypeConnectionTest) return mhSafeSendClientStatus(0);
    bool restore = !backup && type == kArchiveTypeColdStored;
    if (type != kArchiveTypeThumbnails) {
      if (std::shared_ptr<Replicator> replicator = mpoGetReplicator()) {
        try {
          mvReplicate(*replicator, backup);
        } catch (const CWinSocketException&) {
          throw;  // a socket failure is not this handler's: it goes on to the caller
        } catch (const plat::ComError& e) {
          if (backup || !(e.Error() == E_KESH_FILE_IN_COLDSTORAGE && type == kArchiveTypeColdStored)) throw;
          if (std::shared_ptr<CSRestorer> restorer =
                  std::make_shared<CSRestorer>(archive_.get(), localPath_, header_.mzGetVault()))
            mvRestoreFromColdStorage(*restorer);
        }
        restore = false;
      }
    }
    std::shared_ptr<CSRestorer> restorer;
    if (restore) {
      restorer = std::make_shared<CSRestorer>(archive_.get(), localPath_, header_.mzGetVault());
      mvRestoreFromColdStorage(*restorer);
    }
    if (!backup && !header_.mbGetFileInfo() && header_.mllGetVersionUID() == 0 && type == kArchiveTypeDocument &&
        header_.mlGetRevision() != 0)
      throw plat::ComError(E_INVALIDARG, "Tried to get file without specifying version UID.");
    WaitRegistration wait(control_);
    if (arriving_) {
      // Served as it arrives: its size is the one the vault database records, which
      // the fetch holds it to.
      fileSize_ = arriving_->mllSize();
    } else if (!header_.mbGetFileInfo() || backup) {
      // The UID of a server's index request names the version it is wanted with, not
      // the index's (see PeerRequest.h).
      const bool peerIndex =
          !backup && type == kArchiveTypeDocument && header_.mlGetRevision() == 0 && giAskingServer(header_) != 0;
      result = archive_->GetFile(localPath_, header_.mlGetRevision(), peerIndex ? 0 : header_.mllGetVersionUID(),
                                 &fileSize_);
      if (mayBeAFailedWrite(result) && !peerIndex && header_.mllGetVersionUID() != 0) {
        // The first read of a version records its identifier, a write in the folder. On
        // a disk that takes no write (read-only, full) the version is served all the
        // same, as a reader that knows no identifier reads it, with a line that says why
        // nothing was recorded; the next read records it once the disk takes writes.
        std::optional<plat::ComError> failed;
        try {
          plat::throwWithErrorInfo(result);
        } catch (const plat::ComError& e) {
          failed.emplace(e);
        }
        int cause = 0;
        const HRESULT answer = mhNameDiskCause(result, failed->Description(), &cause, where);
        if (cause == 0) {
          // Not the disk: the failure goes on as it came, with its description.
          SetErrorInfo(0, failed->ErrorInfo());
        } else {
          mvLogComErrorAndWhy(*failed, where);
          archive_->AbandonOperation();
          result = archive_->GetFile(localPath_, header_.mlGetRevision(), 0, &fileSize_);
          if (SUCCEEDED(result))
            mvLogText("Version " + std::to_string(header_.mlGetRevision()) + " of " + localPath_ +
                          " is served without recording its identifier: " + plat::errnoText(cause) + ".",
                      where);
          else
            result = answer;
        }
      }
      if (result == E_KESH_FILE_IN_COLDSTORAGE && restorer) {
        // A cold-storage run moved the version out again between its restore and this
        // read: it is restored once more (after the refused read's operation ends, so
        // that the restore is one of its own).
        archive_->AbandonOperation();
        mvRestoreFromColdStorage(*restorer);
        result = archive_->GetFile(localPath_, header_.mlGetRevision(), peerIndex ? 0 : header_.mllGetVersionUID(),
                                   &fileSize_);
      }
      plat::checkResult(result);
      if (!backup && type == kArchiveTypeUsersFile) mvCheckUsersFileGeneration();
    }
  } catch (const CWinSocketException& e) {
    result = e.mhGetCode();
    if (result != E_ZLC_SOCKET_CANT_SEND) mvLogSocketError(e, where);
  } catch (const plat::ComError& e) {
    result = e.Error();
    if (result != E_ZLC_SOCKET_CANT_SEND &&
        !(header_.meGetArchiveType() == kArchiveTypeThumbnails && result == E_ZLC_CANT_OPEN_LOCAL_FILE))
      mvLogComError(e, where);
  }
  if (result != E_ZLC_SOCKET_CANT_SEND) mhSafeSendClientStatus(result);
  if (!backup) {
    try {
      gbLogRetrieval(header_, result);
    } catch (const std::exception& e) {
      mvLogText(std::string("Could not queue the retrieval record: ") + e.what(), where);
    }
  }
  return result;
}

// ---- finish steps ----

void FileRequest::mvCloseOperation() { plat::checkResult(archive_->CloseOperation()); }

void FileRequest::mvFinishGetFile() {
  if (header_.meGetArchiveType() != kArchiveTypeConnectionTest) mvCloseOperation();
}

void FileRequest::mvFinishReplaceArchive() {
  mpoGetReplicator();
  mvCloseOperation();
}

void FileRequest::mvFinishAddOperation() {
  plat::checkResult(archive_->CloseOperation());
  std::shared_ptr<Replicator> replicator = mpoGetReplicator();
  const int32_t type = header_.meGetArchiveType();
  if (!replicator || type == kArchiveTypeDocument || type == kArchiveTypeThumbnails) return;
  try {
    std::shared_ptr<SpArchiveRef> session = DbsMgr::mpoGetInstance()->mpoGetSpArchive(header_.mzGetVault());
    if (!session) throw plat::ComError(E_NOINTERFACE);
    session->mhAddSysFile(header_.mlGetFileID(), type);
  } catch (const plat::ComError&) {
    if (FAILED(archive_->Delete(localPath_)))
      mvLogText("MAJOR ERROR: Could not delete archive after database failure.");
    throw;
  }
}

void FileRequest::mvFinishReplaceVersion2Operation(bool overwrite) {
  try {
    Lst<SpTimeStamp> stamps;
    int32_t length = 0;
    const BYTE* payload = header_.mpGetPayload(length);
    if (payload && length >= 12) {
      for (int32_t i = 0; i + 12 <= length; i += 12) {
        SpTimeStamp stamp;
        std::memcpy(&stamp.mullValue, payload + i, 8);
        std::memcpy(&stamp.muiValue, payload + i + 8, 4);
        stamps.AddTail(stamp);
      }
    }
    std::shared_ptr<SpArchiveRef> session = DbsMgr::mpoGetInstance()->mpoGetSpArchive(header_.mzGetVault());
    if (!session) throw plat::ComError(E_NOINTERFACE);
    int32_t newUid = 0;
    session->mhReplaceFileVersion(header_.mlGetFileID(), header_.mlGetRevision(), stamps, header_.mdGetDateStamp(),
                                  header_.mdGetSecondDate(), header_.mllGetFileSize(), newUid, overwrite);
    plat::ComPtr<IArchive2> archive2;
    plat::checkResult(archive_.queryInterface(archive2), "Could not get IArchive2 pointer.");
    plat::checkResult(
        archive2->ReplaceVersion(localPath_, header_.mlGetRevision(), newUid, header_.muGetPayloadTag() != 0));
  } catch (const plat::ComError& e) {
    archive_->AbandonOperation();
    mvLogComError(e);
    throw;
  }
}

// ---- replication and cold storage ----

void FileRequest::mvReplicate(Replicator& replicator, bool backup) {
  if (!backup && header_.meGetArchiveType() == kArchiveTypeUsersFile) {
    mvTakeUsersFileForPeer(replicator);
    return;
  }
  if (backup) mvReplicateOnce(replicator, false);
  mvReplicateOnce(replicator, backup);
}

void FileRequest::mvTakeUsersFileForPeer(Replicator& replicator) {
  const int32_t askingServer = giAskingServer(header_);
  const int32_t wanted = header_.mlGetRevision();
  if (askingServer == 0 || wanted <= 0) return;  // served as held
  try {
    replicator.mvTakeUserFileForPeer(wanted, askingServer, gvWaitingServers(header_));
  } catch (const plat::ComError& e) {
    const std::string text = "Version " + std::to_string(wanted) + " of the users file of vault '" +
                             header_.mzGetVault() + "', which server " + std::to_string(askingServer) +
                             " asked for, is not held here and could not be fetched: " +
                             (e.Description().empty() ? gzVaultErrorText(e.Error()) : e.Description());
    gpoGetUserInterface()->mvLogWarning(e.Error(), text, routineName(), kCatReplication);
    throw plat::ComError(E_ZLC_COULD_NOT_REPLICATE, text);
  }
}

void FileRequest::mvReplicateOnce(Replicator& replicator, bool backup) {
  std::shared_ptr<ReplicatorJob> job;
  {
    WaitRegistration wait(control_);
    // A document's index is fetched with a version, for a server of the vault that names
    // the version (see PeerRequest.h); asked by itself there is nothing to fetch.
    const int32_t askingServer = giAskingServer(header_);
    if (!backup && header_.meGetArchiveType() == kArchiveTypeDocument && header_.mlGetRevision() == 0 &&
        (askingServer == 0 || header_.mllGetVersionUID() == 0))
      return;
    ReplicatedItem request;
    request.localPath = localPath_;
    request.kind = header_.meGetArchiveType();
    request.fileId = header_.mlGetFileID();
    request.version = header_.mlGetRevision();
    request.versionUid = header_.mllGetVersionUID();
    request.logNumber = header_.mlGetLogNumber();
    request.backup = backup;
    request.askingServer = askingServer;
    request.waitingServers = gvWaitingServers(header_);
    job = replicator.mpoRequestDownload(request);
    if (!job) return;
  }
  // From here the wait writes its own words on the control socket.
  bool cancelled = false;
  // A client's read of a document version (not a server's: its request may stand for
  // an index or wait behind other servers) is served as the version arrives.
  const bool streamable = !backup && header_.miGetOperation() == Op_GetFile &&
                          header_.meGetArchiveType() == kArchiveTypeDocument && header_.mlGetRevision() > 0 &&
                          !header_.mbGetFileInfo() && giAskingServer(header_) == 0;
  auto act = [&](int32_t answer) {
    if (answer == 0) return;
    if (answer == E_KESH_CANCELLED_BY_USER) {
      // Only this client's wait ends: the job goes on while another requester waits for
      // it (it ends when this was the last), before the client hears the echo.
      replicator.mvCancelRequest(job, E_KESH_CANCELLED_BY_USER);
      cancelled = true;
      mvSendClientStatus(E_KESH_CANCELLED_BY_USER);
      return;
    }
    job->mvMarkDone(answer);
  };
  try {
    while (!cancelled && job->miGetState() != ReplicatorJob::kFinished) {
      DWORD waited = job->mulWait(4000);
      if (waited == WAIT_TIMEOUT) {
        mvSendClientStatus(E_ZLC_WAIT);
        act(mhGetClientStatus());
      } else if (waited == WAIT_OBJECT_0 || waited == WAIT_OBJECT_0 + 1) {
        const InfoHeader frame = job->mvGetStatus();
        mvSendClientStatus(0x00040400);
        frame.mvSendHeader(control_);
        act(mhGetClientStatus());
        job->mvWake();
        // The transfer has begun (the client was shown it): the client is served as
        // the bytes arrive; the job goes on for everyone else that waits for it.
        if (std::shared_ptr<ArrivingVersion> version = streamable && !cancelled ? job->mpoArriving() : nullptr) {
          arriving_ = std::make_unique<ArrivingVersion::Reader>(std::move(version));
          return;
        }
      } else if (waited == WAIT_FAILED) {
        throw plat::ComError(E_ZLC_UNKNOWN_ERROR);
      }
    }
  } catch (const CWinSocketException& e) {
    HRESULT code = e.mhGetCode();
    if (code != E_ZLC_SOCKET_CANT_SEND) mvLogSocketError(e);
    throw plat::ComError(code);
  }
  if (cancelled) throw plat::ComError(E_KESH_CANCELLED_BY_USER);
  HRESULT result = job->mhGetResult();
  // A server that asked for the item hears that this server could not fetch it, not
  // the failure of a server beyond (a refused connection there would read as this
  // server's): this server's log names the server that failed.
  if (result < 0 && giAskingServer(header_) != 0 && result != E_KESH_CANCELLED_BY_USER &&
      result != E_ZLC_SERVER_SHUTTING_DOWN)
    throw plat::ComError(E_ZLC_COULD_NOT_REPLICATE);
  if (result < 0) throw plat::ComError(result);
}

void FileRequest::mvRestoreFromColdStorage(CSRestorer& restorer) {
  WaitRegistration wait(control_);
  restorer.mvRestore(header_);
}
