// The server's side of one client conversation: the request connection of the
// protocol layer plus what a file request needs here: the archive object of the
// request, the local path of its item, the handles of a running upload, and the steps
// of operations 0-19.
//
// A file request runs an init step (prepares the archive object and answers a status
// word), a data step (moves the file's bytes on the data socket, or does the whole work
// of a single-step operation) and a finish step that commits, or an abandon step after
// a failed data step. Transfer mode 2 runs the data step alone. Every archive, database
// and replication call runs with the control socket registered with the WaitHandler,
// so the client reads keep-waiting words (E_ZLC_WAIT) meanwhile.
//
// Where we are stricter than the protocol's first servers:
// - every step whose data step fails closes the data socket, so a kept data socket is
//   never out of step with its client;
// - a negative file identifier, an invalid vault name or an unknown archive type is
//   refused before any path is formed;
// - Op_MoveFile takes its source only from inside the drop folder that the server key
//   names (MoveFileDropFolder), never through a symbolic link, and copies it into the
//   new card image before the image is committed; without a drop folder it is refused;
// - a replace step that fails fails the request (Op_ReplaceVersion2).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "Connection.h"
#include "IArchive.h"
#include "OperationFacts.h"
#include "base/Routine.h"
#include "login/LoginPauses.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "replication/ArrivingVersion.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"

class CSRestorer;
class SCConnection;
class LoginConnection;
class CWinSocketException;
class Replicator;

// UseEncryption (product key; default on): file requests of archive type 0 read their
// header a second time, encrypted. Read at its first use and kept (see
// gvStartRequestCaches).
bool gbUseEncryption();
// Tests: read the setting again at its next use.
void gvForgetUseEncryption();

// What requests keep between requests rather than read for each: the settings
// UseEncryption, UseOldCrypt and UseChecksum, the class objects of the archive classes (base/ArchiveObjects.h),
// and each vault's facts (its format version and archive roots). A read of the registry is a database read and the
// format version needs the vault-control component: per request they cost more than the request's own work. The
// settings are dropped at the server's start and at the settings-changed notice (kServerEventSettingsChanged); the
// vault facts then too, and at every vault event (a vault installed or removed). This listens for those events
// (registered once per process, on serverSignals()) and drops everything now; the server calls it at its start.
void gvStartRequestCaches();

class RequestConnection : public Connection {
 public:
  RequestConnection();
  ~RequestConnection() override;

  // The answer of Op_Identify after its status word 0: the int32 0x43564653 ("CVFS"
  // from its top byte down; on the wire, little-endian, the bytes 53 46 56 43).
  static constexpr int32_t kIdentificationValue = 0x43564653;

  HRESULT mhInitTransferOperation() override;
  HRESULT mhRunDataPhase() override;
  HRESULT mhAbandonTransferOperation() override;
  HRESULT mhFinishTransferOperation() override;

  // The vault's format version as major * 100 + minor, from its FileVersion property,
  // kept per vault name (see gvStartRequestCaches). Failures are logged as a warning
  // and thrown (plat::ComError); a failure is not kept.
  static int32_t mlGetVaultVersion(const std::string& vaultName);
  // Tests: reads the FileVersion text of a vault in place of the vault-control
  // component (an empty function: the component again).
  static void gvSetVaultVersionSource(std::function<std::string(const std::string& vault)> source);
  // True when the header vault's format version lies in 900 to 999.
  bool mbCheckVaultVersion();

  // Log lines about this connection (its description is appended), naming the calling
  // routine.
  void mvLogText(const std::string& text, const RoutineSite& where = RoutineSite::current());
  void mvLogComError(const plat::ComError& error, const RoutineSite& where = RoutineSite::current());
  // The same with the error's description after the code's text (what failed and why:
  // the file, the step, the errno), for a failure no other part has logged.
  void mvLogComErrorAndWhy(const plat::ComError& error, const RoutineSite& where = RoutineSite::current());
  // The answer to a failed step of the archive that had to write in the document's
  // folder: when the file system that holds the folder takes no write (mounted
  // read-only, or full), a line names it (EROFS or ENOSPC, the folder and its mount) and
  // the answer says so (HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT), E_ZLC_ARCHIVE_DISK_FULL)
  // whatever code the archive gave; otherwise `code` as it is. The cause is the errno
  // that the failure's `description` names (the storage's file form, "(ENOSPC)."), else
  // what the file system says now. `cause` (when given) gets the errno found, 0 for none.
  HRESULT mhNameDiskCause(HRESULT code, const std::string& description = {}, int* cause = nullptr,
                          const RoutineSite& where = RoutineSite::current());
  void mvLogSocketError(const CWinSocketException& error, const RoutineSite& where = RoutineSite::current());
  void mvLogInfo(const std::string& text, WORD category, uint32_t level,
                 const RoutineSite& where = RoutineSite::current());

  const std::string& mzGetLocalPath() const { return localPath_; }
  // Lets go of the hold of the vault's archive folders that a file request takes when
  // its header is read (vaultdb/ArchiveHold.h), once its last step is done; the server
  // calls it after every file request (a conversation that ends lets go too). While the
  // archive folder of its item moves, the request waits for the move to end (the client
  // reads keep-waiting words: at its header, or after the key exchange when it begins
  // with one), then forms its path in the new folder; other folders' moves do not stop it.
  void mvLetGoOfArchives() { folders_.release(); }

  // The requests without a file (log-in, users, identification); 1 for one not served.
  HRESULT mhHandleNonFileOp(bool& keepSocket) override;
  // A wait the server imposes on a log-in (its turn, the delay after failed log-ins)
  // costs no thread when the server allows pauses: the handler then names the wait and
  // the rest of its request and returns (mbPaused); the server holds the conversation
  // without a thread for mdwPauseMs and then runs the rest on a thread of its pool with
  // mhResumeNonFileOp, which answers as mhHandleNonFileOp does (and may pause again).
  // Without pauses (the default) the handler waits on its own thread.
  // The log-in of a control connection (136, 159) pauses the same way: its session goes
  // on after the pause.
  void mvAllowPauses(bool allowed) { pauses_.mvAllow(allowed); }
  bool mbPaused() const { return pauses_.mbPaused(); }
  DWORD mdwPauseMs() const { return pauses_.mdwPauseMs(); }
  HRESULT mhResumeNonFileOp();
  // The control conversation on this connection's socket, to its end.
  HRESULT mhRunControlConnection() override;
  // The connect type of the header's vault: 6 for a vault whose VaultType is "1", else
  // the vault's ConnectType, else the server's DefaultConnectType.
  HRESULT mhGetConnectType(int32_t& connectType);

  // One served operation, in the table of every operation this server serves
  // (OperationTable.cpp): a file request's init step (none: refused with
  // E_ZLC_INVALID_OPERATION, so the operation is served only in transfer mode 2;
  // noInitStep: nothing to prepare), data step and finish step (run after a successful
  // data step in transfer modes 0 and 1; failures are thrown as plat::ComError), or the
  // handler of a request without a file. The identification and the notification
  // requests are answered by mhHandleNonFileOp itself. What clients rely on as well
  // (data socket, keep-alive, transfer mode) is the operation's row of the protocol's
  // table (OperationFacts.h), which `facts` points to: every served code has one, and
  // every code there is served here.
  enum class Served { File, User, Identify, Notification };
  struct Operation {
    int32_t op;
    Served served;
    HRESULT (RequestConnection::*init)();
    HRESULT (RequestConnection::*data)();
    void (RequestConnection::*finish)();
    void (RequestConnection::*user)();
    const OperationFacts* facts;
  };
  // The operation's entry; null for one this server does not serve.
  static const Operation* findOperation(int32_t op);
  // Every entry (tests: one entry per code, each with its row of facts).
  static std::span<const Operation> operations();

 protected:
  bool mbPrepareRequest() override;
  void mvDescribeRequest(std::ostream& out) override;

 private:
  // The data socket of the request, awaited for up to `milliseconds`; a client that
  // has closed its control socket meanwhile will never send it, so the wait ends then
  // and the request lets go of its locks and temporary files at once.
  bool mbAwaitDataSocket(DWORD milliseconds);

  HRESULT noInitStep() { return 0; }
  HRESULT nothingStep() { return mhSendResult(0); }

  // The waits of the log-ins of this conversation's requests, paused when they may be
  // (see mvAllowPauses), and the control session that a log-in of it paused.
  LoginPauses pauses_;
  std::unique_ptr<SCConnection> controlSession_;
  // The log-in of the caller of a request that shows accounts' data (LoginKinds.h
  // callerLoginKind): the record's user name and password checked as
  // LoginPauses::mvCheckPassword does, then `then` with the outcome, on the thread that
  // ends the check. `base` (the caller's record) must live until `then` has run.
  void mvCheckCaller(const LoginConnection& base, int32_t connectType, std::function<void(bool passed)> then);

  // Handlers of the requests without a file.
  void mvHandleGetConnectType();
  void mvHandleSimpleConnect();
  // The log-in's state across its pauses and its answer, which runs after its check and
  // the delay after failures (LoginPauses::mvCheckPassword).
  struct SimpleConnect;
  void mvAnswerSimpleConnect(const std::shared_ptr<SimpleConnect>& login);
  void mvHandleGetUsers();
  void mvHandleAddUser();
  void mvHandleRemoveUser();
  void mvHandleUserExists();
  void mvHandleGetSqlCredentials();
  void mvHandleGetUserFullName();
  void mvHandleUserType();
  void mvHandleGetSpecificUsers();
  void mvHandleGetGroups();
  void mvHandleWindowsListing();
  void mvHandleCancelOperation();
  void mvHandleNotificationRequest(bool& keepSocket);
  void mvReadUserRequest(LoginConnection& base);
  bool mbCheckUserRequest(LoginConnection& base, int32_t& connectType);

  // Init steps.
  HRESULT mhAddFile();
  HRESULT mhPutFile();
  HRESULT mhReplaceArchive();
  HRESULT mhGetFile();
  HRESULT mhReplicateLatestVersion();
  HRESULT mhReplicateLatestVersionForVersionOverwrite();
  HRESULT mhPutFileBackup();
  HRESULT mhGetFileBackup();
  // Failures are logged as the calling init step's.
  HRESULT mhGetFileCommon(bool backup, const RoutineSite& where = RoutineSite::current());
  // The init step's second header, read encrypted (archive type 0 with UseEncryption).
  // Its key exchange reads ahead as the plain header does (Connection::mbReceiveHeader):
  // the client's key and encrypted header sent at once cost one receive; what the
  // exchange's socket read and did not take goes back to the control socket.
  void mvSwitchToEncryptedHeader();
  // Whether the request's init step begins with the status 0 and the key exchange (an
  // encrypted header: a document request in transfer mode 0 or 1 while UseEncryption is on).
  bool mbExchangesKeysFirst();
  // The item's folder held (waited for with keep-waiting words), its path formed and the
  // vault's version checked, in the init step; failures are thrown as plat::ComError.
  void mvHoldFolderInInitStep();
  // The control socket's handle for another reader of the bare handle (a log-in, the
  // control commands, the notification registry). Those exchanges begin with the
  // server's turn, so no byte can have come after the header: one read ahead with it
  // (a client that did not wait its turn) would be lost to that reader, and the request
  // fails (CWinSocketException) instead.
  SOCKET miControlForHandOver();
  // Finish steps (failures are thrown as plat::ComError).
  void mvFinishAddOperation();
  void mvFinishReplaceVersion2() { mvFinishReplaceVersion2Operation(false); }
  void mvFinishReplaceVersion3() { mvFinishReplaceVersion2Operation(true); }
  void mvFinishReplaceVersion2Operation(bool overwrite);
  void mvFinishGetFile();
  void mvFinishReplaceArchive();
  // Commits the archive object's operation (every other file operation).
  void mvCloseOperation();

  // Data steps.
  HRESULT mhRead();
  HRESULT mhWrite();
  uint32_t muiOperationThread();
  // The answer exchange that ends a data step (status, answer, further failure word).
  // Failures are logged as the calling data step's.
  HRESULT mhEndDataStep(int32_t firstStatus, HRESULT result, const RoutineSite& where = RoutineSite::current());

  // Single-step operations.
  HRESULT mhRollback();
  HRESULT mhDelete();
  HRESULT mhPutFileCopyTopVer();
  HRESULT mhRenameArchive();
  // The header's "already reflected" mark counts only on a request from the host of a
  // database-server connection registered for the vault (an authenticated peer that
  // has the other servers repeat a rename); from anyone else it is dropped with a
  // warning, so a client cannot keep its rename from reaching the other servers.
  void mvCheckReflectedMark();
  // The vault's users file (archive type 3) goes only, as a fetch, to another server of
  // the vault known by its address (replication/VaultPeers.h); any other request for it
  // is answered E_ZLC_ARCHIVE_NO_RIGHTS with a warning in the log. False: refused.
  bool mbUsersFileRequestAllowed();
  // A fetch of the users file names the generation it wants: another one held here is
  // never sent in its place (E_ZLC_REVISION_MISMATCH, the operation abandoned); 0 asks
  // for the newest.
  void mvCheckUsersFileGeneration();
  HRESULT mhMoveFile();
  HRESULT mhUpdateVersionsUIDs();
  // The card image of Op_MoveFile from the drop folder; failures are thrown.
  HRESULT mhMoveIntoCardImage();

  // Replication and cold storage inside init steps (failures are thrown as ComError).
  // A client's Op_GetFile of a document version whose fetch has begun its transfer stops
  // waiting and is served as the version arrives (arriving_, ArrivingVersion.h).
  void mvReplicate(Replicator& replicator, bool backup);
  void mvReplicateOnce(Replicator& replicator, bool backup);
  // Another server's fetch of a generation of the users file that this server does not
  // hold: it takes the vault's newest first (Replicator::mvTakeUserFileForPeer), so the
  // file travels over the links; failing that, E_ZLC_COULD_NOT_REPLICATE is thrown.
  void mvTakeUsersFileForPeer(Replicator& replicator);
  void mvRestoreFromColdStorage(CSRestorer& restorer);

  void mvMakeArchiveObject();
  std::shared_ptr<Replicator> mpoGetReplicator();
  HRESULT mhSendResult(HRESULT result);

  // grSharedArchivePaths().
  ArchivePath& paths_;
  // The current file request's hold of its vault's archive folders.
  ArchiveHold folders_;
  // The request begins with the key exchange and its folder moved when its header came:
  // the hold and the item's path wait for its init step (mvSwitchToEncryptedHeader).
  bool holdAfterKeyExchange_ = false;
  plat::ComPtr<IArchive> archive_;
  std::string localPath_;
  int64_t fileSize_ = 0;
  // The current Op_GetFile's version as it arrives; null: the archive's file is read.
  std::unique_ptr<ArrivingVersion::Reader> arriving_;
  int64_t arcFile_ = -1;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  // Op_MoveFile in transfer modes 0 and 1: the init step's outcome, for the data step.
  bool moveDone_ = false;
  HRESULT moveResult_ = 0;
};
