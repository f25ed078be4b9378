// Reading and preparing a file request, the init and finish steps of the operations
// that transfer data, the step dispatch and the connection's log routines.
#include "requests/RequestConnection.h"

#include "base/Routine.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "CWinSocketException.h"
#include "CryptSocket.h"
#include "ErrorTexts.h"
#include "IZLControl.h"
#include "Operations.h"
#include "PeerWait.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "base/ArchiveObjects.h"
#include "base/ServerSignals.h"
#include "base/UserInterface.h"
#include "control/SCConnection.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "replication/PeerRequest.h"
#include "replication/Replicator.h"
#include "replication/ReplicatorSet.h"
#include "replication/VaultPeers.h"
#include "requests/LineBudget.h"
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

namespace {
std::atomic<int> useEncryption{-1};  // -1: not read yet
}

bool gbUseEncryption() {
  int known = useEncryption.load();
  if (known < 0) {
    const DWORD value =
        settings::goReadMachineDword(settings::kUseEncryption).value_or(settings::kUseEncryption.defaultValue);
    known = value != 0 ? 1 : 0;
    int expected = -1;
    if (!useEncryption.compare_exchange_strong(expected, known)) known = expected;
  }
  return known == 1;
}

void gvForgetUseEncryption() { useEncryption.store(-1); }

namespace {

// The vault facts that the conversations share.
struct VaultFacts {
  std::mutex lock;
  std::map<std::string, int32_t> versions;                       // by vault name as the request gave it
  std::function<std::string(const std::string&)> versionSource;  // tests
};

VaultFacts& vaultFacts() {
  // Never destroyed: detached connection threads may still use it while the process ends.
  static VaultFacts* const facts = new VaultFacts();
  return *facts;
}

void dropVaultFacts() {
  VaultFacts& facts = vaultFacts();
  {
    std::lock_guard<std::mutex> hold(facts.lock);
    facts.versions.clear();
  }
  grSharedArchivePaths().mvForgetAll();
}

void dropKeptSettings() {
  gvForgetUseEncryption();
  CryptSettings::gvReload();
  dropVaultFacts();
  // The archive classes' class objects (base/ArchiveObjects.h) go with the settings.
  gvDropKeptClassObjects();
}

}  // namespace

void gvStartRequestCaches() {
  static std::once_flag once;
  std::call_once(once, [] {
    serverSignals().addListener([](unsigned code, uint64_t) {
      if (code == kServerEventSettingsChanged)
        dropKeptSettings();
      else if (code == VE_Installed || code == VE_Removed || code == kServerEventArchivesMoved)
        dropVaultFacts();
    });
  });
  dropKeptSettings();
}

void RequestConnection::gvSetVaultVersionSource(std::function<std::string(const std::string&)> source) {
  VaultFacts& facts = vaultFacts();
  std::lock_guard<std::mutex> hold(facts.lock);
  facts.versionSource = std::move(source);
  facts.versions.clear();
}

RequestConnection::RequestConnection() : paths_(grSharedArchivePaths()) {}

RequestConnection::~RequestConnection() {
  // The archive object undoes whatever was not committed when it is released.
  archive_.reset();
  if (pipeRead_ != -1) ::close(pipeRead_);
  if (pipeWrite_ != -1) ::close(pipeWrite_);
}

// ---- log routines ----

void RequestConnection::mvLogText(const std::string& text, const RoutineSite& where) {
  ui()->mvLog(this, E_ZLC_UNKNOWN_ERROR, text, routineName(where), 0);
}

void RequestConnection::mvLogComError(const plat::ComError& error, const RoutineSite& where) {
  std::string text = gzVaultErrorText(error.Error());
  if (error.Error() == E_ZLC_CS_FILE_NOT_FOUND && !error.Description().empty())
    text += "\n\n" + error.Description();
  else if (text.empty())
    text = error.Description();
  ui()->mvLog(this, error.Error(), text, routineName(where), 0);
}

void RequestConnection::mvLogComErrorAndWhy(const plat::ComError& error, const RoutineSite& where) {
  std::string text = gzVaultErrorText(error.Error());
  const std::string description = error.Description();
  if (text.empty())
    text = description;
  else if (!description.empty() && description != text)
    text += "\n\n" + description;
  ui()->mvLog(this, error.Error(), text, routineName(where), 0);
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

HRESULT RequestConnection::mhNameDiskCause(HRESULT code, const std::string& description, int* cause,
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
  ui()->mvLog(this, answer, text, routineName(where), 0);
  return answer;
}

namespace {

// Failures of conversations whose clients went away (closed, reset, stopped answering)
// have a budget of lines (LineBudget): a thousand clients that drop at once make a few
// lines.
bool isPeerGone(HRESULT code) {
  return code == E_ZLC_SOCKET_CLOSED || code == E_ZLC_SOCKET_CANT_RECEIVE || code == E_ZLC_SOCKET_CANT_SEND ||
         code == E_ZLC_SOCKET_RECEIVE_TIMEOUT || code == E_ZLC_SOCKET_SEND_TIMEOUT;
}

LineBudget peerGoneLines;

}  // namespace

void RequestConnection::mvLogSocketError(const CWinSocketException& caught, const RoutineSite& where) {
  CWinSocketException error = caught;
  error.mvSetFunction(routineName(where));
  // Closed by the server to make room: the server logs those closings itself.
  if (gbClosedToMakeRoom()) return;
  uint64_t left = 0;
  if (isPeerGone(error.mhGetCode()) && !peerGoneLines.mbTake(left)) return;
  std::string text = error.mzGetErrorText();
  if (text.size() > 199) text.resize(199);
  if (left > 0)
    text += "\n(" + std::to_string(left) +
            " earlier failures of conversations whose clients went away were not logged one by one.)";
  ui()->mvLog(this, error.mhGetCode(), text, error.mzGetFunction(), 0);
}

void RequestConnection::mvLogInfo(const std::string& text, WORD category, uint32_t level, const RoutineSite& where) {
  if (!ui()->mbLevelPasses(level)) return;
  std::ostringstream message;
  message << text << "\n";
  mvFormatInfo(message);
  message << "\n";
  ui()->mvLogInformation(message.str(), routineName(where), 0, category, level);
}

void RequestConnection::mvDescribeRequest(std::ostream& out) {
  int32_t op = meGetOperation();
  if (isFileOperation(op) && op != Op_Nothing && op != Op_Data && !localPath_.empty())
    out << "Local file path:\t" << localPath_ << "\n";
}

// ---- reading a request ----

void RequestConnection::mvMakeArchiveObject() {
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

bool RequestConnection::mbPrepareRequest() {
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
      ui()->mvLog(this, e.Error(),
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

bool RequestConnection::mbUsersFileRequestAllowed() {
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

void RequestConnection::mvCheckUsersFileGeneration() {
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

int32_t RequestConnection::mlGetVaultVersion(const std::string& vaultName) {
  VaultFacts& facts = vaultFacts();
  std::function<std::string(const std::string&)> source;
  {
    std::lock_guard<std::mutex> hold(facts.lock);
    auto kept = facts.versions.find(vaultName);
    if (kept != facts.versions.end()) return kept->second;
    source = facts.versionSource;
  }
  try {
    std::string answer;
    if (source) {
      answer = source(vaultName);
    } else {
      plat::ComPtr<IZLControl> control;
      plat::checkResult(CoCreateInstance(CLSID_ZLControl, control, CLSCTX_ALL),
                        "Could not create the ZLControl COM object.");
      plat::checkResult(control->GetProperties(vaultName, settings::kFileVersion.value, answer));
    }
    int major = 0, minor = 0;
    char extra = 0;
    if (answer.empty() || std::sscanf(answer.c_str(), "%d.%d%c", &major, &minor, &extra) < 2)
      throw plat::ComError(E_INVALIDARG);
    const int32_t version = major * 100 + minor;
    std::lock_guard<std::mutex> hold(facts.lock);
    facts.versions[vaultName] = version;
    return version;
  } catch (const plat::ComError& e) {
    ui()->mvLogWarning(e.Error(), "Could not read vault version.\n\n", routineName(), kCatFileOperation);
    throw;
  }
}

bool RequestConnection::mbCheckVaultVersion() {
  try {
    int32_t version = mlGetVaultVersion(header_.mzGetVault());
    return version >= 900 && version <= 999;
  } catch (const std::exception&) {
    return false;
  }
}

void RequestConnection::mvSwitchToEncryptedHeader() {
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
  CWinSocket::ReadBound whole(headerSocket, miGetHeaderTimeout());
  // The status word 0 that accepts the request goes before the key exchange, in its
  // first write: the same bytes as two writes, one system call fewer. The client sends
  // its encrypted header right after its key, without waiting: the header's length
  // message (one int32) is read with the key, in the same receive when it has come.
  headerSocket.mvInitServer(CryptSocket::Bytes{0, 0, 0, 0}, static_cast<size_t>(CryptSocket::glCipherSize(false, 4)),
                            kHeaderReadAhead);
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

void RequestConnection::mvHoldFolderInInitStep() {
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

bool RequestConnection::mbExchangesKeysFirst() {
  if (header_.meGetArchiveType() != kArchiveTypeDocument || miGetTransferMode() == 2 || !gbUseEncryption())
    return false;
  // The init steps that begin with the encrypted header (mvSwitchToEncryptedHeader).
  const Operation* operation = findOperation(header_.miGetOperation());
  return operation && operation->init && operation->init != &RequestConnection::noInitStep &&
         operation->init != &RequestConnection::mhMoveFile;
}

SOCKET RequestConnection::miControlForHandOver() {
  if (control_.muiReadAhead() > 0)
    throw CWinSocketException(E_INVALIDARG, "The client sent more than its request before the server's answer.",
                              routineName(), 0);
  return control_.miGetHandle();
}

std::shared_ptr<Replicator> RequestConnection::mpoGetReplicator() {
  return ReplicatorSet::mpoGetInstance()->mpoGetReplicator(header_.mzGetVault(), false);
}

HRESULT RequestConnection::mhSendResult(HRESULT result) {
  HRESULT sent = mhSafeSendClientStatus(result);
  return result < 0 ? result : sent;
}

// ---- step dispatch ----

HRESULT RequestConnection::mhInitTransferOperation() {
  const Operation* operation = findOperation(header_.miGetOperation());
  if (!operation || !operation->init) return E_ZLC_INVALID_OPERATION;
  return (this->*operation->init)();
}

HRESULT RequestConnection::mhRunDataPhase() {
  const Operation* operation = findOperation(header_.miGetOperation());
  if (!operation || !operation->data) return E_ZLC_INVALID_OPERATION;
  return (this->*operation->data)();
}

HRESULT RequestConnection::mhFinishTransferOperation() {
  const Operation* operation = findOperation(header_.miGetOperation());
  if (!operation || !operation->finish) return E_ZLC_INVALID_OPERATION;
  HRESULT result = 0;
  try {
    WaitRegistration wait(control_);
    (this->*operation->finish)();
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    mvLogComError(e);
    result = e.Error();
  }
  HRESULT sent = mhSafeSendClientStatus(result);
  return result < 0 ? result : sent;
}

HRESULT RequestConnection::mhAbandonTransferOperation() {
  // A data socket whose step failed may hold bytes the step never read.
  mvCloseDataSocket();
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

HRESULT RequestConnection::mhAddFile() {
  HRESULT result = 0;
  try {
    mvSwitchToEncryptedHeader();
    WaitRegistration wait(control_);
    plat::checkResult(archive_->AddFile(localPath_, header_.mllGetFileSize(), header_.mzGetFileName(),
                                        header_.mdGetDateStamp(), &arcFile_));
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    result = e.Error();
    if (!(header_.meGetArchiveType() == kArchiveTypeThumbnails && result == E_ZLC_ARCHIVE_EXISTS)) {
      mvLogComErrorAndWhy(e);
      result = mhNameDiskCause(result, e.Description());
    }
  }
  return mhSendResult(result);
}

HRESULT RequestConnection::mhPutFile() {
  HRESULT result = 0;
  try {
    mvSwitchToEncryptedHeader();
    std::shared_ptr<Replicator> replicator = mpoGetReplicator();
    if (replicator && header_.meGetArchiveType() == kArchiveTypeDocument) mvReplicate(*replicator, false);
    WaitRegistration wait(control_);
    plat::checkResult(archive_->PutFile(localPath_, header_.mlGetRevision(), header_.mbGetFixMismatch() ? 1 : 0,
                                        header_.mdGetDateStamp()));
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    mvLogComErrorAndWhy(e);
    result = mhNameDiskCause(e.Error(), e.Description());
  }
  mhSafeSendClientStatus(result);
  return result;
}

HRESULT RequestConnection::mhReplaceArchive() {
  HRESULT result = 0;
  try {
    mvSwitchToEncryptedHeader();
    WaitRegistration wait(control_);
    plat::checkResult(archive_->ReplaceArchive(localPath_, &arcFile_));
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    mvLogComError(e);
    result = e.Error();
  }
  return mhSendResult(result);
}

HRESULT RequestConnection::mhReplicateLatestVersion() {
  HRESULT result = 0;
  try {
    mvSwitchToEncryptedHeader();
    std::shared_ptr<Replicator> replicator = mpoGetReplicator();
    if (replicator && header_.meGetArchiveType() == kArchiveTypeDocument) mvReplicate(*replicator, false);
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    mvLogComError(e);
    result = e.Error();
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

HRESULT RequestConnection::mhReplicateLatestVersionForVersionOverwrite() {
  HRESULT result = 0;
  try {
    mvSwitchToEncryptedHeader();
    WaitRegistration wait(control_);
    std::shared_ptr<Replicator> replicator = mpoGetReplicator();
    if (replicator && header_.meGetArchiveType() == kArchiveTypeDocument) {
      wait.mvEnd();
      mvReplicate(*replicator, false);
    }
    WaitRegistration again(control_);
    plat::checkResult(archive_->ReplaceArchive(localPath_, &arcFile_));
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    mvLogComError(e);
    result = e.Error();
  }
  mhSafeSendClientStatus(result);
  return result;
}

HRESULT RequestConnection::mhPutFileBackup() {
  HRESULT result = 0;
  try {
    mvSwitchToEncryptedHeader();
    WaitRegistration wait(control_);
    plat::ComPtr<IArchiveFileBackup> backup;
    if (FAILED(archive_.queryInterface(backup))) throw plat::ComError(E_POINTER);
    result = backup->PutFileBackup(localPath_, header_.mlGetRevision(), &arcFile_);
    plat::checkResult(result);
  } catch (const CWinSocketException&) {
    throw;  // a socket failure is not this handler's: it goes on to the caller
  } catch (const plat::ComError& e) {
    mvLogComError(e);
    result = e.Error();
  }
  return mhSendResult(result);
}

HRESULT RequestConnection::mhGetFile() { return mhGetFileCommon(false); }

HRESULT RequestConnection::mhGetFileBackup() { return mhGetFileCommon(true); }

HRESULT RequestConnection::mhGetFileCommon(bool backup, const RoutineSite& where) {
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

void RequestConnection::mvCloseOperation() { plat::checkResult(archive_->CloseOperation()); }

void RequestConnection::mvFinishGetFile() {
  if (header_.meGetArchiveType() != kArchiveTypeConnectionTest) mvCloseOperation();
}

void RequestConnection::mvFinishReplaceArchive() {
  mpoGetReplicator();
  mvCloseOperation();
}

void RequestConnection::mvFinishAddOperation() {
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

void RequestConnection::mvFinishReplaceVersion2Operation(bool overwrite) {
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
