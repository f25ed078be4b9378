// A file request (operations 0-19) on its conversation: the archive object of the
// request, the local path of its item and the hold of its vault's archive folders, from
// its header (mbPrepareRequest) through its init step, which prepares the archive object
// and answers a status word, to its finish step that commits, or its abandon step after
// a failed data step. The data steps that move the file's bytes are FileDataSteps'; the
// operations that do their whole work in one step are SingleStepRequests'. Every
// archive, database and replication call runs with the control socket registered with
// the WaitHandler, so the client reads keep-waiting words (E_ZLC_WAIT) meanwhile.
//
// Where we are stricter than the protocol's first servers:
// - a negative file identifier, an invalid vault name or an unknown archive type is
//   refused before any path is formed;
// - a replace step that fails fails the request (Op_ReplaceVersion2).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "IArchive.h"
#include "platform/Com.h"
#include "replication/ArrivingVersion.h"
#include "requests/RequestHandler.h"
#include "vaultdb/ArchiveHold.h"
#include "vaultdb/ArchivePath.h"

class CSRestorer;
class Replicator;

class FileRequest : public RequestHandler {
 public:
  explicit FileRequest(RequestConversation& conversation);
  ~FileRequest();

  // After every header read: a file request's archive object, hold and path (false: the
  // request was refused and the client answered); other requests drop the object.
  bool mbPrepareRequest();
  // After a failed data step: the data socket is closed and the archive object's
  // operation undone.
  HRESULT mhAbandonTransferOperation();

  const std::string& mzGetLocalPath() const { return localPath_; }
  // The request's lines in the conversation's description (the local path).
  void mvDescribeRequest(std::ostream& out, int32_t op) const;
  // Lets go of the hold of the vault's archive folders that a file request takes when
  // its header is read (vaultdb/ArchiveHold.h), once its last step is done.
  void mvLetGoOfArchives() { folders_.release(); }
  // True when the header vault's format version lies in 900 to 999.
  bool mbCheckVaultVersion();
  // The answer to a failed step of the archive that had to write in the document's
  // folder: when the file system that holds the folder takes no write (mounted
  // read-only, or full), a line names it (EROFS or ENOSPC, the folder and its mount) and
  // the answer says so (HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT), E_ZLC_ARCHIVE_DISK_FULL)
  // whatever code the archive gave; otherwise `code` as it is. The cause is the errno
  // that the failure's `description` names (the storage's file form, "(ENOSPC)."), else
  // what the file system says now. `cause` (when given) gets the errno found, 0 for none.
  HRESULT mhNameDiskCause(HRESULT code, const std::string& description = {}, int* cause = nullptr,
                          const RoutineSite& where = RoutineSite::current());
  // The replicator of the header's vault; null for a vault that is not replicated.
  std::shared_ptr<Replicator> mpoGetReplicator();
  // Replication inside a step (failures are thrown as ComError). A client's Op_GetFile
  // of a document version whose fetch has begun its transfer stops waiting and is served
  // as the version arrives (arriving_, ArrivingVersion.h).
  void mvReplicate(Replicator& replicator, bool backup);

  // Init steps (OperationTable.cpp).
  HRESULT noInitStep() { return 0; }
  HRESULT mhAddFile();
  HRESULT mhPutFile();
  HRESULT mhReplaceArchive();
  HRESULT mhGetFile();
  HRESULT mhReplicateLatestVersion();
  HRESULT mhReplicateLatestVersionForVersionOverwrite();
  HRESULT mhPutFileBackup();
  HRESULT mhGetFileBackup();
  // Finish steps (failures are thrown as plat::ComError).
  void mvFinishAddOperation();
  void mvFinishReplaceVersion2() { mvFinishReplaceVersion2Operation(false); }
  void mvFinishReplaceVersion3() { mvFinishReplaceVersion2Operation(true); }
  void mvFinishGetFile();
  void mvFinishReplaceArchive();
  // Commits the archive object's operation (every other file operation).
  void mvCloseOperation();

 private:
  // The steps of the other file-request classes work on this request's item.
  friend class FileDataSteps;
  friend class SingleStepRequests;

  void mvMakeArchiveObject();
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
  void mvFinishReplaceVersion2Operation(bool overwrite);
  // The vault's users file (archive type 3) goes only, as a fetch, to another server of
  // the vault known by its address (replication/VaultPeers.h); any other request for it
  // is answered E_ZLC_ARCHIVE_NO_RIGHTS with a warning in the log. False: refused.
  bool mbUsersFileRequestAllowed();
  // A fetch of the users file names the generation it wants: another one held here is
  // never sent in its place (E_ZLC_REVISION_MISMATCH, the operation abandoned); 0 asks
  // for the newest.
  void mvCheckUsersFileGeneration();
  void mvReplicateOnce(Replicator& replicator, bool backup);
  // Another server's fetch of a generation of the users file that this server does not
  // hold: it takes the vault's newest first (Replicator::mvTakeUserFileForPeer), so the
  // file travels over the links; failing that, E_ZLC_COULD_NOT_REPLICATE is thrown.
  void mvTakeUsersFileForPeer(Replicator& replicator);
  void mvRestoreFromColdStorage(CSRestorer& restorer);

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
  // Op_MoveFile in transfer modes 0 and 1: the init step's outcome, for the data step.
  bool moveDone_ = false;
  HRESULT moveResult_ = 0;
};
