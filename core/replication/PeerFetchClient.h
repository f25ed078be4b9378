// The download client of replication: fetches an item that another server of the same
// vault holds, over this system's own file protocol (the client library's Op_GetFile
// and Op_GetFileBackup, with the key-exchange scheme, encryption and checksum settings
// that every server of the vault shares). The job code sees only PeerFetchClient, so
// it cannot tell how the bytes travel.
//
// One client belongs to one download thread and one source server at a time. Its
// conversation with that server (control and data socket, each key exchange done once)
// is kept from one request to the next: an item's index, its data and its thumbnail,
// and the next item, travel in one conversation, because a new one costs the peer two
// connections and their key exchanges, which for small items cost more than the bytes.
// A kept conversation is dropped when the server changes, after any failure, and when
// the peer has closed it meanwhile (it restarted, or ended an idle conversation); a
// request that fails on a kept conversation before any byte of data arrived is made
// once more on a new one, so a peer that restarted is met afresh.
//
// What a client hands on is only known to be whole and right when the download
// returned S_OK: the size the server announced was received in full and, where the
// protocol carries one, the SHA-1 digest after the data matched. A sink must keep the
// bytes from view until then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileClient.h"
#include "platform/Sync.h"
#include "platform/Time.h"
#include "platform/Types.h"
#include "replication/StopSignal.h"

// Where the bytes of a fetched item go, in order, as they arrive. A failing result
// stops the transfer at once and becomes the download's result.
class FetchSink {
 public:
  virtual ~FetchSink() = default;
  virtual HRESULT mhWrite(const uint8_t* bytes, size_t count) = 0;
};

// The progress of one transfer: the item's size once known, then the bytes so far.
class FetchProgress {
 public:
  virtual ~FetchProgress() = default;
  virtual void mvSetTotal(int64_t total) = 0;
  virtual void mvSetPosition(int64_t position) = 0;
};

// The result a transfer is stopped with: E_KESH_CANCELLED_BY_USER (0x80040226) when its
// own job was cancelled (that ends this transfer only), else E_ZLC_SERVER_SHUTTING_DOWN
// (0x80040424) once the stop (the vault replication's, shared by its jobs and their
// transfers) is set; S_OK while neither holds. `cancelled` may be empty.
HRESULT ghStopResult(const StopSignal* stop, const std::function<bool()>& cancelled);

// The address text of a server as it is compared and connected to: white space (the C
// library's isspace, on the bytes of the UTF-8 text) taken from both ends.
std::string gzTrimAddress(const std::string& address);

class PeerFetchClient {
 public:
  virtual ~PeerFetchClient() = default;
  // Sets the vault and the server that the downloads ask; the address is kept trimmed.
  virtual void mvSetServer(const std::string& vault, const std::string& address, int32_t port) = 0;
  // The trimmed address and the port given last.
  virtual const std::string& mzGetServer() const = 0;
  virtual int32_t miGetPort() const = 0;
  // Looked at before the request and before each block of data (see ghStopResult).
  virtual void mvSetStopCheck(std::function<HRESULT()> check) = 0;
  // The servers that wait for what the next requests fetch through this server: the
  // requests name them beside the asking server (PeerRequest.h). Cleared with an empty
  // list; a client that names no asking server ignores it.
  virtual void mvSetWaitingServers(std::vector<int32_t> serverIds) { (void)serverIds; }

  // Version `version` of item `archiveType` (the protocol's types: 0 document, 1 card
  // image, 2 add-in, 3 users file, 6 a version that the peer keeps in cold storage),
  // identified by its UID, into `sink`, or into the file `targetPath` when there is no
  // sink (which takes the path's place only when complete). Version 0 of a document is
  // its index file; its UID then names the version the index is wanted with. `expectedSize` >= 0 is checked against
  // what the peer announces and sends (a difference fails with E_ZLC_IO_ERROR before the sink sees a byte).
  virtual HRESULT mhDownloadFile(int32_t archiveType, int32_t fileId, int32_t version, int64_t versionUid,
                                 int64_t expectedSize, const std::string& targetPath, FetchSink* sink,
                                 FetchProgress* progress) = 0;
  // The document's backup file into `targetPath`.
  virtual HRESULT mhDownloadFileBackup(int32_t fileId, const std::string& targetPath) = 0;
  // The preview thumbnail of the document as of `modifiedDate`.
  virtual HRESULT mhGetThumbnail(int32_t fileId, DATE modifiedDate, std::vector<uint8_t>& bytes) = 0;
  // The connection test: S_OK when the server answers it.
  virtual HRESULT mhTestConnection() = 0;
  // The text of the last failure (empty after success).
  virtual std::string mzGetLastError() const = 0;
  // Whether the data of a download (of at least one byte) travels with the SHA-1
  // digest that the download checks before it succeeds.
  virtual bool mbCarriesDigest() const { return false; }
  // After a download into a sink succeeded: the SHA-1 digest that came with its data
  // and matched the bytes handed to the sink; empty when none travelled.
  virtual std::vector<uint8_t> maCheckedDigest() const { return {}; }
  // From any thread: the transfer running now ends at once, its connection shut down
  // (a peer that stalls in the middle of sending holds it no longer). The requests
  // that follow look at the stop check as ever; the caller makes that fail first, so
  // the attempt does not go on with another request. Nothing when none runs.
  virtual void mvAbort() {}
};

// The client settings of this server's transfers, which every server of the vault
// shares: UseOldCrypt, UseAES128, UseChecksum, UseEncryption, UseEncryptionFileTransfer
// and the chunk size of BufferSizeMultiplier, as this server reads them; a replicated
// vault (the peer's keep-waiting words are answered); each step's time-out from
// PeerTransferTimeoutSeconds (a peer that accepts but never answers, e.g. one frozen
// with SIGSTOP, fails a transfer after that long).
cvclient::ClientOptions gsPeerClientOptions();

// The client over the project's client library. `options` give the scheme and
// settings of the vault's servers (host and port are set by mvSetServer).
class FileProtocolFetchClient : public PeerFetchClient {
 public:
  explicit FileProtocolFetchClient(cvclient::ClientOptions options);

  void mvSetServer(const std::string& vault, const std::string& address, int32_t port) override;
  // This server's id in the vault database: every request names it as the asking
  // server (PeerRequest.h). 0 (the default): the requests name none.
  void mvSetAskingServer(int32_t serverId) { askingServer_ = serverId; }
  const std::string& mzGetServer() const override { return address_; }
  int32_t miGetPort() const override { return options_.port; }
  void mvSetStopCheck(std::function<HRESULT()> check) override { stopCheck_ = std::move(check); }
  void mvSetWaitingServers(std::vector<int32_t> serverIds) override { waiting_ = std::move(serverIds); }
  HRESULT mhDownloadFile(int32_t archiveType, int32_t fileId, int32_t version, int64_t versionUid, int64_t expectedSize,
                         const std::string& targetPath, FetchSink* sink, FetchProgress* progress) override;
  HRESULT mhDownloadFileBackup(int32_t fileId, const std::string& targetPath) override;
  HRESULT mhGetThumbnail(int32_t fileId, DATE modifiedDate, std::vector<uint8_t>& bytes) override;
  HRESULT mhTestConnection() override;
  std::string mzGetLastError() const override { return lastError_; }
  bool mbCarriesDigest() const override { return !options_.useOldCrypt && options_.useChecksum; }
  std::vector<uint8_t> maCheckedDigest() const override { return checkedDigest_; }
  void mvAbort() override;

 private:
  // The kept conversation, seen by mvAbort from another thread (on the heap: the object
  // moves). `aborted`: mvAbort hit this client, so a failure is not tried again.
  struct Running {
    std::mutex lock;
    cvclient::FileClient* client = nullptr;
    bool aborted = false;
  };
  // Lets go of the kept conversation (first for mvAbort, then the object).
  void mvDropClient();
  // The kept conversation (a new one when there is none or the peer closed it), set up
  // for the next request.
  cvclient::FileClient& mrClient();
  // Runs the request on the conversation; once more on a new conversation when a kept
  // one failed at the socket before `delivered` says data was handed on.
  HRESULT mhWithRetry(const std::function<HRESULT(cvclient::FileClient&)>& request,
                      const std::function<bool()>& delivered);
  HRESULT mhResult(const cvclient::FileClient& client, HRESULT hr);

  cvclient::ClientOptions options_;
  std::string vault_;
  std::string address_;
  int32_t askingServer_ = 0;
  std::vector<int32_t> waiting_;
  std::function<HRESULT()> stopCheck_;
  std::string lastError_;
  std::vector<uint8_t> checkedDigest_;            // of the last download into a sink
  std::unique_ptr<cvclient::FileClient> client_;  // the kept conversation
  std::unique_ptr<Running> running_ = std::make_unique<Running>();
};
