#include "replication/PeerFetchClient.h"

#include <poll.h>

#include <cctype>

#include "CHeader.h"
#include "CWinSocket.h"
#include "CryptDataSocket.h"
#include "CryptSocket.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "replication/PeerRequest.h"

namespace {
// The largest thumbnail taken from a peer (they are small pictures).
constexpr size_t kMaxThumbnailBytes = 16u << 20;

// Whether the peer has closed (or reset) an idle conversation, or sent what nobody
// asked for: either way it cannot carry the next request.
bool idleConversationGone(const cvclient::FileClient& client) {
  if (!client.mbConversationOpen()) return true;
  pollfd p[2] = {{client.mhControlHandle(), POLLIN | POLLRDHUP, 0}, {client.mhDataHandle(), POLLIN | POLLRDHUP, 0}};
  const nfds_t n = client.mbDataSocketKept() ? 2 : 1;
  return ::poll(p, n, 0) > 0;
}

// The failures of a kept conversation that a new one may not meet: the socket was
// closed, reset or went silent under the request.
bool socketFailure(HRESULT hr) {
  return hr == E_ZLC_SOCKET_CLOSED || hr == E_ZLC_SOCKET_CANT_SEND || hr == E_ZLC_SOCKET_CANT_RECEIVE;
}
}  // namespace

HRESULT ghStopResult(const StopSignal* stop, const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) return E_KESH_CANCELLED_BY_USER;
  return stop && stop->isSet() ? E_ZLC_SERVER_SHUTTING_DOWN : S_OK;
}

std::string gzTrimAddress(const std::string& address) {
  size_t first = 0, last = address.size();
  while (first < last && std::isspace(static_cast<unsigned char>(address[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(address[last - 1]))) --last;
  return address.substr(first, last - first);
}

cvclient::ClientOptions gsPeerClientOptions() {
  cvclient::ClientOptions o;
  o.useOldCrypt = CryptSettings::gbUseOldCrypt();
  o.aesKeyBits = CryptSettings::giAesKeyBits();
  o.useChecksum = CryptSettings::gbUseChecksum();
  o.useEncryptionFileTransfer = TransferSettings::gsGet().useEncryptionFileTransfer;
  o.useEncryption =
      settings::goReadMachineDword(settings::kUseEncryption).value_or(settings::kUseEncryption.defaultValue) != 0;
  o.chunkSize = CWinSocket::giGetTransferBufferSize();
  o.replicatedVault = true;
  o.timeoutSeconds = static_cast<int>(settings::guiReadMachineDwordOr(settings::kPeerTransferTimeoutSeconds));
  return o;
}

FileProtocolFetchClient::FileProtocolFetchClient(cvclient::ClientOptions options) : options_(std::move(options)) {}

void FileProtocolFetchClient::mvSetServer(const std::string& vault, const std::string& address, int32_t port) {
  const std::string trimmed = gzTrimAddress(address);
  if (vault != vault_ || trimmed != address_ || port != options_.port) mvDropClient();
  vault_ = vault;
  address_ = trimmed;
  options_.host = address_;
  options_.port = port;
}

void FileProtocolFetchClient::mvAbort() {
  std::lock_guard hold(running_->lock);
  if (!running_->client) return;
  running_->aborted = true;
  running_->client->mvAbortConnection();
}

void FileProtocolFetchClient::mvDropClient() {
  {
    std::lock_guard hold(running_->lock);
    running_->client = nullptr;
    running_->aborted = false;
  }
  client_.reset();
}

cvclient::FileClient& FileProtocolFetchClient::mrClient() {
  lastError_.clear();
  if (client_ && idleConversationGone(*client_)) mvDropClient();
  if (!client_) {
    auto client = std::make_unique<cvclient::FileClient>(options_);
    std::lock_guard hold(running_->lock);
    client_ = std::move(client);
    running_->client = client_.get();
    running_->aborted = false;
  }
  client_->mvSetByteProgress({});
  client_->mvSetStopCheck(stopCheck_);
  if (stopCheck_) {
    // A stop while the peer itself waits (its keep-waiting words) cancels the request.
    client_->mvSetProgress([check = stopCheck_](const InfoHeader*) { return check() < 0; });
  } else {
    client_->mvSetProgress({});
  }
  return *client_;
}

HRESULT FileProtocolFetchClient::mhWithRetry(const std::function<HRESULT(cvclient::FileClient&)>& request,
                                             const std::function<bool()>& delivered) {
  cvclient::FileClient& client = mrClient();
  const bool kept = client.mbConversationOpen();
  HRESULT hr = request(client);
  bool aborted = false;
  {
    std::lock_guard hold(running_->lock);
    aborted = running_->aborted;
  }
  if (hr < 0 && kept && !aborted && socketFailure(hr) && !delivered()) {
    mvDropClient();
    hr = request(mrClient());
  }
  hr = mhResult(*client_, hr);
  // A failed request has ended the conversation; the client is made anew next time.
  if (hr < 0) mvDropClient();
  return hr;
}

HRESULT FileProtocolFetchClient::mhResult(const cvclient::FileClient& client, HRESULT hr) {
  if (hr < 0 && hr == E_ZLC_COULD_NOT_REPLICATE && askingServer_ != 0) {
    // A server of the vault answers so when it lacks the item and its own fetch failed:
    // the failure lies beyond it, and its log names the server that failed.
    lastError_ = "Server " + address_ + ":" + std::to_string(options_.port) +
                 " does not hold the item and could not fetch it from the servers it reaches; its event log "
                 "names the server that failed.";
  } else if (hr < 0) {
    lastError_ = client.last().text.empty() ? cvclient::gzResultText(hr) : client.last().text;
    lastError_ += " (server " + address_ + ":" + std::to_string(options_.port) + ")";
  }
  return hr;
}

HRESULT FileProtocolFetchClient::mhDownloadFile(int32_t archiveType, int32_t fileId, int32_t version,
                                                int64_t versionUid, int64_t expectedSize, const std::string& targetPath,
                                                FetchSink* sink, FetchProgress* progress) {
  cvclient::FileRequest request;
  request.vault = vault_;
  request.fileId = fileId;
  request.revision = version;
  request.versionUid = versionUid;
  request.archiveType = archiveType;
  gvMarkPeerRequest(request, askingServer_, waiting_);
  // An index names the version it is wanted with only in a request that names the
  // asking server; to any other request's reader the UID would be the index's own.
  if (archiveType == 0 && version == 0 && askingServer_ == 0) request.versionUid = 0;
  // The size the peer announces, before its first byte; a size other than the one the
  // vault database gives refuses the data.
  int64_t announced = -1;
  bool handedOn = false;
  checkedDigest_.clear();
  const auto sizeRefused = [&] { return expectedSize >= 0 && announced >= 0 && announced != expectedSize; };
  const HRESULT hr = mhWithRetry(
      [&](cvclient::FileClient& client) -> HRESULT {
        announced = -1;
        client.mvSetByteProgress([&](int64_t done, int64_t total) {
          if (announced < 0) {
            announced = total;
            if (progress) progress->mvSetTotal(total);
          }
          if (progress) progress->mvSetPosition(done);
        });
        HRESULT result = S_OK;
        if (sink) {
          result = client.GetFileInto(request, [&](const uint8_t* bytes, size_t count) -> HRESULT {
            if (sizeRefused()) return E_ZLC_IO_ERROR;
            handedOn = true;
            return sink->mhWrite(bytes, count);
          });
        } else {
          client.mvSetStopCheck([&, outer = stopCheck_]() -> HRESULT {
            if (sizeRefused()) return E_ZLC_IO_ERROR;
            return outer ? outer() : S_OK;
          });
          result = client.GetFile(request, cvclient::LocalSink{-1, targetPath});
        }
        client.mvSetByteProgress({});
        client.mvSetStopCheck(stopCheck_);
        if (result >= 0 && sizeRefused()) result = E_ZLC_IO_ERROR;  // an empty item where data was expected
        if (result >= 0 && sink) checkedDigest_ = client.last().digest;
        return result;
      },
      [&] { return handedOn; });
  if (sizeRefused()) {
    lastError_ = "The server announced " + std::to_string(announced) + " bytes where " + std::to_string(expectedSize) +
                 " were expected (server " + address_ + ":" + std::to_string(options_.port) + ")";
  }
  return hr;
}

HRESULT FileProtocolFetchClient::mhDownloadFileBackup(int32_t fileId, const std::string& targetPath) {
  cvclient::FileRequest request;
  request.vault = vault_;
  request.fileId = fileId;
  request.archiveType = kArchiveTypeDocument;
  gvMarkPeerRequest(request, askingServer_, waiting_);
  // The file takes the path's place only when complete: a failed attempt hands on nothing.
  return mhWithRetry(
      [&](cvclient::FileClient& client) {
        return client.GetFileBackup(request, cvclient::LocalSink{-1, targetPath});
      },
      [] { return false; });
}

HRESULT FileProtocolFetchClient::mhGetThumbnail(int32_t fileId, DATE modifiedDate, std::vector<uint8_t>& bytes) {
  bytes.clear();
  cvclient::FileRequest request;
  request.vault = vault_;
  request.fileId = fileId;
  request.archiveType = kArchiveTypeThumbnails;
  request.dateStamp = modifiedDate;
  gvMarkPeerRequest(request, askingServer_, waiting_);
  std::vector<uint8_t> received;
  const HRESULT hr = mhWithRetry(
      [&](cvclient::FileClient& client) {
        received.clear();
        return client.GetFileInto(request, [&](const uint8_t* p, size_t n) -> HRESULT {
          if (received.size() + n > kMaxThumbnailBytes) return E_ZLC_IO_ERROR;
          received.insert(received.end(), p, p + n);
          return S_OK;
        });
      },
      [] { return false; });
  if (hr >= 0) bytes = std::move(received);
  return hr;
}

HRESULT FileProtocolFetchClient::mhTestConnection() {
  return mhWithRetry([&](cvclient::FileClient& client) { return client.TestConnection(vault_); }, [] { return false; });
}
