// The server's side of one client conversation: the request connection of the
// protocol layer (its sockets, its header, the pairing of its data socket), the life of
// the conversation from request to request, and the table of every operation it serves
// (OperationTable.cpp), whose entries point at the handlers of each kind of request:
// the file requests' init and finish steps (FileRequest), their data steps
// (FileDataSteps), the single-step operations (SingleStepRequests), the user requests
// (UserRequests) and the notification requests (NotificationRequests). The handlers see
// the conversation through RequestConversation only.
//
// A file request runs an init step (prepares the archive object and answers a status
// word), a data step (moves the file's bytes on the data socket, or does the whole work
// of a single-step operation) and a finish step that commits, or an abandon step after
// a failed data step. Transfer mode 2 runs the data step alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "Connection.h"
#include "OperationFacts.h"
#include "base/Routine.h"
#include "login/LoginPauses.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "requests/FileRequest.h"
#include "requests/RequestConversation.h"
#include "vaultdb/ArchivePath.h"

class SCConnection;
class CWinSocketException;
class FileDataSteps;
class NotificationRequests;
class SingleStepRequests;
class UserRequests;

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

class RequestConnection : public Connection, public RequestConversation {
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

  // The local path of the current file request's item (empty for other requests).
  const std::string& mzGetLocalPath() const;
  // Lets go of the hold of the vault's archive folders that a file request takes when
  // its header is read (vaultdb/ArchiveHold.h), once its last step is done; the server
  // calls it after every file request (a conversation that ends lets go too). While the
  // archive folder of its item moves, the request waits for the move to end (the client
  // reads keep-waiting words: at its header, or after the key exchange when it begins
  // with one), then forms its path in the new folder; other folders' moves do not stop it.
  void mvLetGoOfArchives();

  // The requests without a file (log-in, users, identification, notifications); 1 for
  // one not served.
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
  // The pause is a wait for the client's next bytes (LoginPauses::mvPauseForPeer).
  bool mbPausedForPeer() const { return pauses_.mbPausedForPeer(); }
  size_t muiPeerBytes() const { return pauses_.muiPeerBytes(); }
  HRESULT mhResumeNonFileOp();
  // The control conversation on this connection's socket, to its end.
  HRESULT mhRunControlConnection() override;

  // The conversation as its request handlers see it (RequestConversation).
  CHeader& mrHeader() override { return header_; }
  int32_t miGetTransferMode() const override { return Connection::miGetTransferMode(); }
  int miGetHeaderTimeout() const override { return Connection::miGetHeaderTimeout(); }
  CWinSocket& moGetControlSocket() override { return control_; }
  CWinSocket& moGetDataSocket() override { return data_; }
  void mvSendClientStatus(int32_t status) override { Connection::mvSendClientStatus(status); }
  HRESULT mhSafeSendClientStatus(int32_t status) override { return Connection::mhSafeSendClientStatus(status); }
  int32_t mhGetClientStatus() override { return Connection::mhGetClientStatus(); }
  size_t muiDiscardUnaskedInput() override { return Connection::muiDiscardUnaskedInput(); }
  bool mbTakeDataSocket(DWORD milliseconds) override { return Connection::mbTakeDataSocket(milliseconds); }
  void mvCloseDataSocket() override { Connection::mvCloseDataSocket(); }
  SOCKET miControlForHandOver() override;
  LoginPauses& mrPauses() override { return pauses_; }
  void mvLog(HRESULT code, const std::string& text, const std::string& source, uint32_t level) override;
  void mvLogSocketError(const CWinSocketException& error, const RoutineSite& where = RoutineSite::current()) override;
  void mvLogInfo(const std::string& text, WORD category, uint32_t level,
                 const RoutineSite& where = RoutineSite::current()) override;

  // One served operation, in the table of every operation this server serves
  // (OperationTable.cpp): a file request's init step (none: refused with
  // E_ZLC_INVALID_OPERATION, so the operation is served only in transfer mode 2),
  // data step and finish step (run after a successful data step in transfer modes 0 and
  // 1; failures are thrown as plat::ComError), or the handler of a request without a
  // file. Each step is a method of the handler class of its kind, run on this
  // conversation's object of that class. mhHandleNonFileOp answers the identification
  // itself and hands every notification request to NotificationRequests. What clients
  // rely on as well (data socket, keep-alive, transfer mode) is the operation's row of
  // the protocol's table (OperationFacts.h), which `facts` points to: every served code
  // has one, and every code there is served here.
  enum class Served { File, User, Identify, Notification };
  using Step = HRESULT (*)(RequestConnection&);
  using Handler = void (*)(RequestConnection&);
  struct Operation {
    int32_t op;
    Served served;
    Step init;
    Step data;
    Handler finish;
    Handler user;
    const OperationFacts* facts;
    // The init step begins with the status 0 and the key exchange, and reads the
    // header a second time, encrypted (archive type 0 while UseEncryption is on).
    bool encryptedHeader;
  };
  // The operation's entry; null for one this server does not serve.
  static const Operation* findOperation(int32_t op);
  // Every entry (tests: one entry per code, each with its row of facts).
  static std::span<const Operation> operations();

 protected:
  bool mbPrepareRequest() override;
  void mvDescribeRequest(std::ostream& out) override;

 private:
  // Runs the handler method `step` on this conversation's object of its class (the
  // table's entries, OperationTable.cpp).
  template <auto step>
  static auto runStep(RequestConnection& connection);

  // The waits of the log-ins of this conversation's requests, paused when they may be
  // (see mvAllowPauses), and the control session that a log-in of it paused.
  LoginPauses pauses_;
  std::unique_ptr<SCConnection> controlSession_;

  // The handlers of each kind of request, over this conversation.
  std::unique_ptr<FileRequest> file_;
  std::unique_ptr<FileDataSteps> dataSteps_;
  std::unique_ptr<SingleStepRequests> singleSteps_;
  std::unique_ptr<UserRequests> users_;
  std::unique_ptr<NotificationRequests> notifications_;
};
