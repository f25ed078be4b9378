// One attempt at fetching one replication item from one source server into this
// server's archive, and recording it in the vault database.
//
// The peer is proven before anything is asked of it: it must be one of the servers
// that the vault database lists for the vault (same address, compared trimmed, and
// port). What it sends is checked before anything is registered or made visible: the
// size the database gives, the SHA-1 digest the protocol carries (the client refuses
// data whose digest differs), the version's UID (the peer hands out a version only
// under its UID, and the index it sends must name the same UID), and its index text
// (gvParsePeerIndex). The bytes go straight into a new version of the archive, which
// is stored only once the whole transfer was accepted; a failed or interrupted
// attempt abandons the archive operation, so a half-fetched version leaves nothing in
// the archive and nothing in the database.
//
// The item is the job's record of it (ReplicationItem.h), with the servers waiting for
// it through this one. Kinds: kItemNormalFile a document's version, kItemCardImage,
// kItemAddIn, kItemUserSettings the users file, kItemColdStored a version the peer keeps
// in cold storage; with `backup` the document's backup file; kItemConnectionTest the
// connection test. Any other kind fails with E_FAIL.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Sync.h"
#include "platform/Time.h"
#include "platform/Types.h"
#include "replication/ArrivingVersion.h"
#include "replication/PeerFetchClient.h"
#include "replication/ReplicationItem.h"

class SpArchiveRef;
struct IArchive;

// A server of the vault as the vault database lists it.
struct ListedServer {
  int32_t id = 0;
  std::string address;
  int32_t port = 0;
};

// What the fetch asks of the vault database.
class FetchRecords {
 public:
  virtual ~FetchRecords() = default;
  // The servers of the vault (a list kept from a recent read may do).
  virtual std::vector<ListedServer> moListedServers() = 0;
  // The next moListedServers reads the database (a peer was not on the kept list).
  virtual void mvForgetListedServers() {}
  // Records that this server holds the items (UIDs of a document's versions, else
  // version numbers); failures are thrown as plat::ComError.
  virtual void mvSetFile(int32_t fileId, int32_t archiveType, const std::vector<int64_t>& items) = 0;
  virtual void mvSetBackupFile(int32_t fileId, int32_t archiveType) = 0;
};

// The vault database session's records. The database records a document's versions
// by number: the UIDs are looked up there, in the transaction that records them (a UID
// it does not know fails the record). The servers are the session's kept neighbour
// list (SpArchiveRef::mhGetNeighboursKept).
class SessionFetchRecords : public FetchRecords {
 public:
  explicit SessionFetchRecords(SpArchiveRef& session) : session_(session) {}
  std::vector<ListedServer> moListedServers() override;
  void mvForgetListedServers() override;
  void mvSetFile(int32_t fileId, int32_t archiveType, const std::vector<int64_t>& items) override;
  void mvSetBackupFile(int32_t fileId, int32_t archiveType) override;

 private:
  SpArchiveRef& session_;
};

// Whether this server's archive holds the item: the version's file can be opened
// (a version whose index entry or database row is current but whose file is missing
// counts as missing). Documents, card images and add-ins are asked of the archive;
// the users file and backup files are there when their file is.
bool gbHeldHere(const ReplicatedItem& item);

class ItemFetch {
 public:
  // Progress states.
  static constexpr int32_t kStateIdle = 0;
  static constexpr int32_t kStateStarted = 1;
  static constexpr int32_t kStateTransfer = 2;
  static constexpr int32_t kStateDone = 3;
  // The pause after a failed attempt for a waiting client, before the transfer began.
  static constexpr DWORD kPauseMs = 20000;

  // `requested`: fetched even when the archive here holds it (a stale check must not
  // keep it from a client that asked for it). `pauseAfterFailure`: a waiting client's
  // download, which pauses kPauseMs after an attempt that failed before its transfer
  // began (mvWake ends the pause); others go on to the next source at once.
  ItemFetch(ReplicatedItem item, FetchRecords& records, std::shared_ptr<StopSignal> stop, bool requested = false,
            bool pauseAfterFailure = false);

  // One attempt through the client, which is set up for a source server. Returns when
  // the item is here (fetched now, or held already); otherwise throws plat::ComError
  // with the failure's code (logged here, with its details).
  void mvRun(PeerFetchClient& client);
  // Ends the pause after a failure early.
  void mvWake() { wake_.set(); }
  // The job was cancelled (by its client, or it ends meanwhile): a running transfer
  // ends at once (its connection is shut down, PeerFetchClient::mvAbort), the attempt
  // fails with E_KESH_CANCELLED_BY_USER and makes no pause. From any thread.
  void mvCancel();

  // Called on the attempt's thread with the state, total and position whenever they
  // change (the job's waiters see them). Set before mvRun.
  using ProgressListener = std::function<void(int32_t state, int64_t total, int64_t position)>;
  void mvSetProgressListener(ProgressListener listener) { listener_ = std::move(listener); }

  // The job's arriving version (ArrivingVersion.h): a transfer of the requested
  // document version itself (not of an older one it refers to) hands its file there
  // before its first byte, counts its bytes there and marks it stored once the version
  // is stored and recorded. Set before mvRun; null: nothing is handed on.
  void mvSetArrival(std::shared_ptr<ArrivingVersion> arrival) { arrival_ = std::move(arrival); }

  int32_t miState() const { return state_.load(); }
  int64_t mllTotal() const { return total_.load(); }
  int64_t mllPosition() const { return position_.load(); }
  // True when the last successful attempt fetched data (false: the item was held here,
  // or a reference to a version held here was made).
  bool mbFetchedData() const { return fetchedData_; }

 private:
  void mvAttempt(PeerFetchClient& client);
  void mvFetchThumbnail(PeerFetchClient& client);
  void mvProgress(int32_t state, int64_t total, int64_t position);

  const ReplicatedItem item_;
  const bool requested_;
  const bool pauseAfterFailure_;
  FetchRecords& records_;
  std::shared_ptr<StopSignal> stop_;
  std::atomic<bool> cancelled_{false};
  plat::Event wake_{false};
  std::atomic<int32_t> state_{kStateIdle};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> position_{0};
  ProgressListener listener_;
  std::mutex clientLock_;
  PeerFetchClient* client_ = nullptr;  // the attempt's client while mvRun runs, under clientLock_
  bool fetchedData_ = false;
  IArchive* archive_ = nullptr;  // the attempt's archive object, while it runs
  std::shared_ptr<ArrivingVersion> arrival_;
};

// Tests: called at named points of an attempt ("index", "write", "checked", "stored",
// "recorded"); a failure thrown from it fails the attempt there. Also at "pause", on the
// attempt's thread as its pause after a failure begins (before the wait; what it throws
// is logged).
void gvSetItemFetchHook(std::function<void(const std::string& point)> hook);
