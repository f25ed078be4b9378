// The replication controller of one replicated vault, held by the database sessions'
// manager. It opens its vault's session (so a vault whose database cannot be reached
// is reported) and fetches on demand what a request needs and only another server of
// the vault holds: one download job per item, shared by every request that waits for
// it, run by the server queue of each source server (the next hop of the cheapest
// route to a holder, from the vault's links) and checked before anything is kept.
// Its schedules (ReplicationSchedule.h) run full replications: at the start of a
// schedule's window the versions this server lacks and the schedule's source server
// holds are queued as Low jobs of the schedule, fetched the same way, and those still
// queued when the window closes are dropped. The vault's users file is published and
// fetched through UserFileSync; renames reach the other servers through the command
// reflector (ReplicationReflector.h).
//
// The controller's stop is a StopSignal that its jobs and their transfers share; the
// destructor sets it, ends the open jobs with E_ZLC_SERVER_SHUTTING_DOWN and stops the
// queues (each wait bounded), so neither a server stop nor a vault's removal hangs
// behind a download.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InfoHeader.h"
#include "platform/Types.h"
#include "replication/ArrivingVersion.h"
#include "replication/ReplicationItem.h"

class CHeader;
class SpArchiveRef;

// One download of a version (or of its backup) from another server, shared by every
// request that waits for the same item. Once it is finished, its result is final.
class ReplicatorJob {
 public:
  // The job's status is what the waiting client is shown: the frame's six values.
  using Status = InfoHeader;
  static constexpr int32_t kFinished = Status::kStateFinished;

  virtual ~ReplicatorJob() = default;
  // Waits up to the time for the job's end or progress: WAIT_OBJECT_0 (finished),
  // WAIT_OBJECT_0 + 1 (progress), WAIT_TIMEOUT or WAIT_FAILED.
  virtual DWORD mulWait(DWORD milliseconds) = 0;
  virtual Status mvGetStatus() = 0;
  virtual int32_t miGetState() = 0;
  virtual HRESULT mhGetResult() = 0;
  // Lets the job go on after a progress report was passed to the client.
  virtual void mvWake() = 0;
  // The client's answer to a report that is neither "go on" nor "cancel".
  virtual void mvMarkDone(int32_t answer) = 0;
  // Ends the job with the code.
  virtual void mvFinish(HRESULT code) = 0;
  // The bytes of the document version as they arrive, once an attempt has begun its
  // transfer (ArrivingVersion.h); none for a job whose bytes are not served so.
  virtual std::shared_ptr<ArrivingVersion> mpoArriving() { return nullptr; }
};

class Replicator {
 public:
  explicit Replicator(const std::string& vaultName);
  ~Replicator();
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  const std::string& mzGetVaultName() const { return vaultName_; }
  // Replaces the schedules by the vault database's rows for this server (an unusable row
  // is left out with a warning); a failure to read them is thrown and keeps the old ones.
  void mvLoadSchedules();
  // Reads the vault's links and servers again and brings the downloads in line: every
  // open job's sources become the routes to its holders (never through a server that
  // asked for it), the queue of a server no longer listed is stopped (not waited for),
  // the queues the waiting jobs now need are started (a queue stopped by an earlier
  // reload is made again), and a job left without a source ends at once with
  // E_ZLC_COULD_NOT_REPLICATE: a waiting one, and a running one too, whose transfer is
  // ended under it (its connection shut down), so that a stalled peer no link leads to
  // any more holds no client until its time-out. Downloads are blocked only for the
  // database's answer; reads that need no download are not blocked at all.
  // A database failure is thrown before anything changes.
  void mvRefreshServers();
  // RetriesCount of the vault's key: the attempts per source server of a job; 2 when
  // the key cannot be opened, and written as 2 when the key lacks it (a failing write is
  // ignored). 0 and 0xFFFFFFFF are given as they are (a job takes them as 1).
  uint32_t mulGetRetriesCount() const;
  // The next run (or window end) as a local FILETIME value; all bits set when there is none.
  uint64_t mullGetNextRunTime() const;
  // The earliest schedule's turn: its run, or the end of its window. Failures are logged.
  void mvStartFullReplication();
  // After a change of the user keys made here that must reach the other servers (an
  // added user, a new password): publishes it, carried into the newer file another
  // server published when there is one (UserFileSync::mvPublish). A vault with no own
  // user lists here throws E_ZLC_BAD_LOGIN_TYPE. Failures throw plat::ComError.
  void mvSyncUserSettings();
  // The users-file sync (UserFileSync::mvSync): a change made here is published, else
  // this server takes the newest users file of the vault's other servers. Failures
  // throw plat::ComError.
  void mvReplicateUserFile();
  // Holds this server's users-file work of the vault (publication, fetch, the log-ins'
  // taking of a newer file) off while the holder changes the user keys and publishes
  // the change: no other server's file is applied between the change and its
  // publication, where it would overwrite the change before the sync saw it.
  // Re-entrant: the holder calls the two above while it holds.
  using UserSettingsHold = std::unique_lock<std::recursive_timed_mutex>;
  UserSettingsHold mlHoldUserSettings();
  // One question to the vault database: whether another server published a users file
  // newer than the one held here (an own user's log-in asks before it checks the
  // password, so that a revoked password stops working here). Failures throw.
  bool mbUserFileBehind();
  // The longest an own user's log-in waits for the vault's newest users file (the wait
  // for this server's users-file work in progress and the fetch together): a server
  // that holds the file but does not answer (stopped, or cut off without a reset) costs
  // the log-in this long, after which it is checked against the lists held here.
  static constexpr DWORD kLogInUsersFileWaitMs = 4000;
  // An own user's log-in: when another server published a newer users file, it is
  // fetched and applied, all within `milliseconds` from the call: the question, the
  // wait for this server's other users-file work (a publication, a sync, a fetch for
  // another server) and the fetch share the one bound (the transfer of a source that
  // has not delivered by then is cut). Failures throw plat::ComError; a time-out
  // HRESULT_FROM_WIN32(ERROR_TIMEOUT), naming the server that did not answer (the one
  // this fetch asked, or the one the work waited for was asking).
  void mvTakeNewestUserFileWithin(DWORD milliseconds);
  // How long a server's request for the users file waits for this server's own
  // users-file work in progress before it is answered that the file cannot be had here.
  static constexpr DWORD kPeerUsersFileWaitMs = 20000;
  // A request of another server of the vault (`askingServer`, for itself and the
  // `waitingServers` that wait through it) for generation `version` of the users file,
  // which this server does not hold: the file travels over the links as a version does
  // (the asking server's route to the holder passes here), so this server takes the
  // vault's newest file first with its own sync, over routes that lead neither back
  // through the asking server nor through the servers waiting through it. Nothing when
  // this server holds that generation or a newer one. Failures throw plat::ComError.
  void mvTakeUserFileForPeer(int32_t version, int32_t askingServer, const std::vector<int32_t>& waitingServers);
  // The connection test of replication (control command 158): a download job of the
  // test item (kind 5, its bytes dropped) from that server alone, waited for until it
  // ends (its tries, or the stop), and its result: S_OK when the server answered the
  // file protocol's connection test. A server that no link of this server leads to is
  // not asked: E_ZLC_COULD_NOT_REPLICATE, logged. A second test of the same server while
  // one runs waits for that one. The vault database's failures are thrown.
  HRESULT mhTestDownload(int32_t sourceServer);
  // The download of an item this server lacks; none when nothing has to be fetched:
  // the archive here holds it (any version identifier), no other server of the vault
  // holds it either (the archive's own failure then follows), or it is not of a kind
  // that is fetched. An item that another server holds gets a download job, or joins
  // the open one of the same item; the caller is one more requester of it and ends its
  // wait with mvCancelRequest. The fetch is logged, naming vault, item, holders and
  // sources. No route to a holder is refused with E_ZLC_COULD_NOT_REPLICATE, as is a
  // request of a server whose only routes lead back through that server. A version
  // that lies in cold storage here throws E_KESH_FILE_IN_COLDSTORAGE; failures of the
  // archive or the database are thrown. The request's item names what the request knows
  // (ReplicationItem.h: kind, file, version or UID, folder, backup, log number, the asking
  // server and the servers waiting through it); the rest is read here.
  std::shared_ptr<ReplicatorJob> mpoRequestDownload(const ReplicatedItem& request);
  // A requester gives up its wait (a client's cancel): the job ends with the code only
  // when no other requester waits for it; otherwise it goes on for them.
  void mvCancelRequest(const std::shared_ptr<ReplicatorJob>& job, HRESULT code);
  // Ends every waiting download of the vault with the code.
  void mvAbortJobs(HRESULT code);
  // Tests: the downloads a replicated vault is given, in place of the whole decision
  // above (not set: the decision above).
  using DownloadHook = std::function<std::shared_ptr<ReplicatorJob>(const ReplicatedItem&)>;
  static void gvSetDownloadHook(DownloadHook hook);
  // Tests: the fetch of the users file from the vault's other servers (generation
  // `version` from one of `holders` into this server's archive, recorded as held here),
  // in place of the fetch over the file protocol (not set: that fetch).
  using UserFileFetchHook =
      std::function<void(const std::string& vault, int32_t version, const std::vector<int32_t>& holders)>;
  static void gvSetUserFileFetchHook(UserFileFetchHook hook);

 private:
  struct Parts;
  // The version a server's index request (version 0) names by its UID, set as the
  // request's version; false when the vault database knows no version of that UID.
  bool mbVersionOfIndexRequest(ReplicatedItem& request);
  // How a users-file run goes: publication (mvSyncUserSettings) or sync
  // (mvReplicateUserFile); the servers its fetches avoid (a server's request that it
  // serves, mvTakeUserFileForPeer); the deadline (plat::clock(), 0: none) of its wait for
  // this server's users-file lock, and of its fetch too when `fetchBound` (a log-in,
  // whose deadline was set before it asked the database, so that one bound covers its
  // whole wait); `boundMs`, the time the deadline gave in all, for the texts.
  struct UserFileRun {
    bool publish = false;
    std::vector<int32_t> avoid;
    DWORD boundMs = 0;
    uint64_t deadlineMs = 0;
    bool fetchBound = false;
  };
  void mvRunUserFile(const UserFileRun& run);

  std::string vaultName_;
  // The vault's database session, which the download jobs share.
  std::shared_ptr<SpArchiveRef> session_;
  std::unique_ptr<Parts> parts_;
};

// Forwards a rename of an archive item to the other servers of the vault, after it was
// made here: the reflected command is stored in the server's command stores and
// delivered to the vault's database server (ReplicationReflector.h). A header that came
// reflected from another server is not forwarded again, and a vault that is not
// replicated has no other server to tell. A vault without a VaultID throws E_INVALIDARG;
// a store that cannot be saved, or a reflector that does not run (the server stops),
// throws, so that the rename's client hears that the other servers may keep the old
// name (the rename itself stays made here).
void gvReflectCommand(const CHeader& header);
