#include "FileClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "CryptSocket.h"
#include "ErrorTexts.h"
#include "FileDataStream.h"
#include "OperationFacts.h"
#include "Operations.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace cvclient {

namespace {

// A failure word from the server: ends the request and the conversation.
struct ServerFailure {
  HRESULT hr;
};
// A failure on the client's side that ends the request and the conversation.
struct LocalFailure {
  HRESULT hr;
  std::string text;
};

constexpr HRESULT kEndOfFile = static_cast<HRESULT>(0x80070026u);  // HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)
constexpr HRESULT kAborted = static_cast<HRESULT>(0x80004004u);    // E_ABORT
constexpr int32_t kMaxInfoPathBytes = 2 * 32768 + 4;

void storeU32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  plat::storeLittleEndian<uint32_t>(b, v);
  out.insert(out.end(), b, b + 4);
}
void storeU64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  plat::storeLittleEndian<uint64_t>(b, v);
  out.insert(out.end(), b, b + 8);
}

size_t readSome(int fd, uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// An owned or borrowed descriptor.
struct Fd {
  int fd = -1;
  bool owned = false;
  ~Fd() {
    if (owned && fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- payloads and layouts ----

void ReplaceBulk::mvAddBytes(uint32_t version, std::vector<uint8_t> data) {
  const uint64_t n = data.size();
  records_.push_back(Record{version, std::move(data), {}, n});
}

bool ReplaceBulk::mbAddFile(uint32_t version, const std::string& path, std::string& problem) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    problem = path + ": " + std::strerror(errno);
    return false;
  }
  records_.push_back(Record{version, {}, path, static_cast<uint64_t>(st.st_size)});
  return true;
}

int64_t ReplaceBulk::mlTotalSize() const {
  int64_t total = 12;
  for (const Record& r : records_) total += 12 + static_cast<int64_t>(r.length);
  return total;
}

std::function<size_t(uint8_t*, size_t)> ReplaceBulk::mfReader() const {
  // State shared by the copies of the reader: the part being sent and the offset in it.
  struct State {
    std::vector<uint8_t> head;  // the fixed part or one record's head
    size_t headAt = 0;
    size_t record = 0;  // next record whose head is due
    bool inData = false;
    uint64_t dataAt = 0;
    Fd file;
  };
  auto state = std::make_shared<State>();
  storeU32(state->head, static_cast<uint32_t>(records_.size()));
  storeU32(state->head, first_);
  storeU32(state->head, last_);
  const ReplaceBulk* self = this;
  return [self, state](uint8_t* buffer, size_t n) -> size_t {
    size_t done = 0;
    while (done < n) {
      State& s = *state;
      if (s.headAt < s.head.size()) {
        size_t k = std::min(n - done, s.head.size() - s.headAt);
        std::memcpy(buffer + done, s.head.data() + s.headAt, k);
        s.headAt += k;
        done += k;
        continue;
      }
      if (s.inData) {
        const Record& r = self->records_[s.record - 1];
        if (s.dataAt >= r.length) {
          s.inData = false;
          if (s.file.fd >= 0) {
            ::close(s.file.fd);
            s.file.fd = -1;
          }
          continue;
        }
        size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, r.length - s.dataAt));
        if (r.path.empty()) {
          std::memcpy(buffer + done, r.bytes.data() + s.dataAt, k);
        } else {
          if (s.file.fd < 0) {
            s.file.fd = ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
            s.file.owned = true;
            if (s.file.fd < 0) return done;
            if (s.dataAt > 0 && ::lseek(s.file.fd, static_cast<off_t>(s.dataAt), SEEK_SET) < 0) return done;
          }
          size_t got = readSome(s.file.fd, buffer + done, k);
          if (got == 0) return done;
          k = got;
        }
        s.dataAt += k;
        done += k;
        continue;
      }
      if (s.record >= self->records_.size()) break;
      const Record& r = self->records_[s.record++];
      s.head.clear();
      s.headAt = 0;
      storeU32(s.head, r.version);
      storeU64(s.head, r.length);
      s.inData = true;
      s.dataAt = 0;
    }
    return done;
  };
}

std::vector<uint8_t> gaUpdateVersionsUidsPayload(const std::vector<VersionUid>& records) {
  std::vector<uint8_t> out;
  out.reserve(records.size() * 16);
  for (const VersionUid& r : records) {
    storeU32(out, static_cast<uint32_t>(r.fileId));
    storeU32(out, static_cast<uint32_t>(r.version));
    storeU64(out, static_cast<uint64_t>(r.uid));
  }
  return out;
}

std::vector<uint8_t> gaVersionStampPayload(const std::vector<VersionStamp>& records) {
  std::vector<uint8_t> out;
  out.reserve(records.size() * 12);
  for (const VersionStamp& r : records) {
    storeU64(out, r.value);
    storeU32(out, r.extra);
  }
  return out;
}

// ---- the rules of the operations ----

int32_t giTransferMode(int32_t op) {
  const OperationFacts* facts = gpoFindOperationFacts(op);
  // An operation without a row (one no server serves) is sent as a single step.
  return facts && facts->kind == OperationKind::File ? facts->transferMode : 2;
}

bool gbKeepsConversation(int32_t op) {
  const OperationFacts* facts = gpoFindOperationFacts(op);
  return facts && facts->keepAliveSeconds > 0;
}

bool gbKeepsDataSocket(int32_t op, int32_t type) {
  const OperationFacts* facts = gpoFindOperationFacts(op);
  return facts && ::gbKeepsDataSocket(*facts, type);
}

bool gbUsesDataSocket(int32_t op) {
  const OperationFacts* facts = gpoFindOperationFacts(op);
  return facts && facts->data != DataFlow::None;
}

bool gbSwitchesHeader(int32_t op) { return gbUsesDataSocket(op); }

CHeader gBuildHeader(int32_t op, const FileRequest& r, int64_t fileSize) {
  CHeader h;
  h.mvSetOperation(op);
  h.mvSetFlags(giTransferMode(op));
  h.mvSetVault(r.vault);
  switch (op) {
    case Op_PutFile:  // vault, ID, revision, UID, fix, date, type
      h.mvSetFileID(r.fileId);
      h.mvSetRevision(r.revision);
      h.mvSetVersionUID(r.versionUid);
      h.mvSetFixMismatch(r.fixMismatch);
      h.mvSetDateStamp(r.dateStamp);
      h.mvSetArchiveType(r.archiveType);
      h.mvSetFileSize(fileSize);  // not checked by the server for op 1; carried for its logs
      break;
    case Op_PutFileCopyTopVer:  // type 0: vault, ID, revision, UID, fix, date
      h.mvSetArchiveType(0);
      h.mvSetFileID(r.fileId);
      h.mvSetRevision(r.revision);
      h.mvSetVersionUID(r.versionUid);
      h.mvSetFixMismatch(r.fixMismatch);
      h.mvSetDateStamp(r.dateStamp);
      break;
    case Op_Rollback:  // vault, ID, revision, UID, type; steps 0
      h.mvSetFileID(r.fileId);
      h.mvSetRevision(r.revision);
      h.mvSetVersionUID(r.versionUid);
      h.mvSetArchiveType(r.archiveType);
      h.mvSetRollbackSteps(0);
      break;
    case Op_Delete:
      h.mvSetFileID(r.fileId);
      h.mvSetArchiveType(r.archiveType);
      break;
    case Op_RenameArchive:
      h.mvSetArchiveType(0);
      h.mvSetFileID(r.fileId);
      h.mvSetFileName(r.fileName);
      break;
    case Op_MoveFile:
      h.mvSetArchiveType(7);
      h.mvSetFileID(r.fileId);
      h.mvSetFileName(r.fileName);
      h.mvSetDateStamp(r.dateStamp);
      break;
    case Op_Nothing:
      break;
    case Op_UpdateVersionsUIDs:
      h.mvSetArchiveType(0);
      h.mvSetPayloadTag(0);
      h.mvSetSecondDate(0);
      h.mvSetPayload(r.payload);
      break;
    case Op_ReplaceVersion2:
    case Op_ReplaceVersion3:
      h.mvSetFileID(r.fileId);
      h.mvSetRevision(r.revision);
      h.mvSetArchiveType(r.archiveType);
      h.mvSetFileSize(fileSize);
      h.mvSetFileName(r.fileName);
      h.mvSetDateStamp(r.dateStamp);
      h.mvSetPayloadTag(r.payloadTag);
      h.mvSetSecondDate(r.secondDate);
      h.mvSetPayload(r.payload);
      break;
    default:  // 0, 7, 10, 12, 18, 19: the full set
      h.mvSetFileID(r.fileId);
      h.mvSetRevision(r.revision);
      h.mvSetVersionUID(r.versionUid);
      h.mvSetFileSize(fileSize);
      h.mvSetArchiveType(r.archiveType);
      h.mvSetFileName(r.fileName);
      h.mvSetDateStamp(r.dateStamp);
      h.mvSetLogTexts(r.logText1, r.logText2, r.logText3);
      h.mvSetLogKind(r.logKind);
      h.mvSetLogNumber(r.logNumber);
      h.mvSetFileInfo(r.fileInformation);
      break;
  }
  return h;
}

std::string gzResultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string text;
  try {
    text = gzVaultErrorText(hr);
  } catch (const std::exception&) {
    text.clear();
  }
  if (text.empty()) plat::systemMessage(hr, text);
  return text.empty() ? std::string(code) : text + " (" + code + ")";
}

std::string gzFailureText(HRESULT hr, const std::string& text) {
  // The server's answer to an upload whose digest was wrong or never came.
  if (hr == kBadDigest && text.find(kNoDigestText) == std::string::npos)
    return (text.empty() ? gzResultText(hr) : text) +
           "\nThe file's checksum was found wrong or missing: " + kNoDigestText +
           ", or the data was damaged on the way.";
  const std::string shown = text.empty() ? gzResultText(hr) : text;
  if (hr != E_ZLC_SOCKET_CLOSED && hr != E_ZLC_SOCKET_CANT_RECEIVE && hr != E_ZLC_SOCKET_CANT_SEND) return shown;
  return shown +
         "\nThe server ended the conversation without a result code. Likely causes: the vault is not served"
         " by this server (see `cvctl vaults`), the server's disk is full, or this command's settings do not"
         " match the server's (--old-crypt, --no-encryption, --no-file-encryption, --no-checksum, --aes128),"
         " or, in a replicated vault, the server's fetch of the version from another server, which it was"
         " serving as it arrived, failed."
         " The server's event log names the cause: run `cvevents --root <its state root> --last 20` on the"
         " server.";
}

void gvRefuseForeignPeer(CWinSocket& socket, const uint8_t first[4]) {
  auto textual = [](uint8_t c) { return (c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n' || c == '\t'; };
  for (int i = 0; i < 4; ++i)
    if (!textual(first[i])) return;
  std::string said(reinterpret_cast<const char*>(first), 4);
  // The rest of its first line, as far as it came at once.
  const SOCKET handle = socket.miGetHandle();
  while (said.size() < 120 && said.find('\n') == std::string::npos && handle != INVALID_SOCKET) {
    pollfd p{handle, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    char c = 0;
    if (::recv(handle, &c, 1, MSG_DONTWAIT) != 1 || !textual(static_cast<uint8_t>(c))) break;
    said.push_back(c);
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  throw CWinSocketException(
      kNotThisServer,
      "The peer is not a Corvane server: it answered \"" + said + "\". Check the host and port (--host, --port).",
      "FileClient::connect", 0);
}

void gvSendFirstHeader(CHeader& header, CWinSocket& socket, int timeoutSeconds) {
  try {
    // The frame's fields in one write: the server sees the whole header with the
    // connection, not its first field alone (which it would have to wait on).
    socket.mvHoldWrites();
    try {
      header.mvSendHeader(socket, timeoutSeconds);
    } catch (...) {
      socket.mvDropHeldWrites();
      throw;
    }
    socket.mvSendHeldWrites(timeoutSeconds);
  } catch (const CWinSocketException&) {
    uint8_t first[4];
    const SOCKET handle = socket.miGetHandle();
    if (handle != INVALID_SOCKET && ::recv(handle, first, 4, MSG_PEEK | MSG_DONTWAIT) == 4 &&
        ::recv(handle, first, 4, MSG_DONTWAIT) == 4)
      gvRefuseForeignPeer(socket, first);
    throw;
  }
}

// ---- the conversation ----

FileClient::FileClient(ClientOptions options) : options_(std::move(options)) {}

FileClient::~FileClient() { mvClose(); }

void FileClient::mvClose() {
  control_.mvCloseQuiet();
  data_.mvCloseQuiet();
  haveFirstGuid_ = false;
}

void FileClient::mvAbortConnection() {
  aborted_.store(true);
  control_.mvShutdownFromOtherThread();
  data_.mvShutdownFromOtherThread();
}

void FileClient::mvAbortSockets() {
  for (CWinSocket* s : {&control_, &data_}) {
    if (!s->mbIsOpen()) continue;
    linger l{1, 0};  // reset, not an orderly close
    ::setsockopt(s->miGetHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    s->mvCloseQuiet();
  }
  haveFirstGuid_ = false;
}

namespace {
// Binds the socket to the numeric source address when it is of the family and an
// address of this machine (the port is chosen at the connect); false, unbound, else.
bool gbBindSource(CWinSocket& socket, int family, const std::string& address) {
  AddrInfoList source;
  if (ghGetStreamAddrInfo(address, "0", source, AI_NUMERICHOST) != 0) return false;
  for (size_t i = 0; i < source.miGetCount(); ++i) {
    if (source[i].ai_family != family) continue;
    const int one = 1;
    ::setsockopt(socket.miGetHandle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(socket.miGetHandle(), source[i].ai_addr, source[i].ai_addrlen) == 0) return true;
  }
  return false;
}
}  // namespace

void gvConnectTo(CWinSocket& socket, const ClientOptions& o) {
  AddrInfoList list;
  int rc = ghGetStreamAddrInfo(o.host, std::to_string(o.port), list);
  if (rc != 0 || list.mbIsEmpty())
    throw CWinSocketException(E_ZLC_SOCKET_CANT_GET_HOSTBYNAME, "Cannot resolve " + o.host + ".", "FileClient::connect",
                              rc);
  std::optional<CWinSocketException> lastError;
  for (size_t i = 0; i < list.miGetCount(); ++i) {
    try {
      socket.mvCreate(list[i], true);
      if (!o.sourceAddress.empty()) gbBindSource(socket, list[i].ai_family, o.sourceAddress);
      socket.mvConnect(list[i]);
      socket.mbSetNoDelay(true);
      return;
    } catch (const CWinSocketException& e) {
      lastError.emplace(e);
      socket.mvCloseQuiet();
    }
  }
  throw *lastError;
}

void FileClient::mvAwaitServerEnd() {
  // After a negative answer the server abandons the request and closes the
  // conversation; waiting for that makes "abandoned" true when the call returns.
  const SOCKET handle = control_.miGetHandle();
  if (handle == INVALID_SOCKET) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(options_.timeoutSeconds);
  uint8_t bytes[64];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{handle, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) return;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::recv(handle, bytes, sizeof bytes, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

void FileClient::mvConnectControl() {
  if (control_.mbIsOpen()) return;
  data_.mvCloseQuiet();
  haveFirstGuid_ = false;
  gvConnectTo(control_, options_);
  // An abort that came while the socket was made: it goes the way of the others.
  if (aborted_.load()) control_.mvShutdownFromOtherThread();
}

void FileClient::mvOpenDataSocket() {
  gvConnectTo(data_, options_);
  if (aborted_.load()) data_.mvShutdownFromOtherThread();
  CHeader d;
  d.mvSetOperation(Op_Data);
  d.mvSetFlags(2);
  d.mvSetTransferGuid(firstGuid_);
  // In one write, as the request's own header: the server pairs a data socket whose
  // header came with it at once.
  data_.mvHoldWrites();
  try {
    d.mvSendHeader(data_, options_.timeoutSeconds);
  } catch (...) {
    data_.mvDropHeldWrites();
    throw;
  }
  data_.mvSendHeldWrites(options_.timeoutSeconds);
}

void FileClient::mvSendRequest(CHeader& header) {
  mvConnectControl();
  const GUID guid = plat::newGuid();
  header.mvSetTransferGuid(guid);
  header.mvSetFlags(header.miGetFlags() | faults_.extraFlags);
  if (!haveFirstGuid_) {
    firstGuid_ = guid;
    haveFirstGuid_ = true;
  }
  gvSendFirstHeader(header, control_, options_.timeoutSeconds);
  if (gbUsesDataSocket(header.miGetOperation()) && !data_.mbIsOpen()) mvOpenDataSocket();
}

int32_t giReadStatusWord(CWinSocket& socket, int timeoutSeconds) {
  for (;;) {
    uint8_t b[4];
    socket.mvRead(b, 4, timeoutSeconds);
    gvRefuseForeignPeer(socket, b);
    const int32_t w = plat::loadLittleEndian<int32_t>(b);
    if (w != kWaitWord) return w;  // keep-waiting words of the waiting thread: never answered
  }
}

int32_t FileClient::miReadWord() { return giReadStatusWord(control_, options_.timeoutSeconds); }

void FileClient::mvWriteWord(int32_t word) {
  uint8_t b[4];
  plat::storeLittleEndian<int32_t>(b, word);
  control_.miWrite(b, 4, options_.timeoutSeconds);
}

int32_t giReadInitWord(CWinSocket& socket, int timeoutSeconds, bool replicatedVault,
                       const FileClient::Progress& progress) {
  const auto answer = [&](int32_t word) {
    uint8_t b[4];
    plat::storeLittleEndian<int32_t>(b, word);
    socket.miWrite(b, 4, timeoutSeconds);
  };
  for (;;) {
    uint8_t b[4];
    socket.mvRead(b, 4, timeoutSeconds);
    gvRefuseForeignPeer(socket, b);
    const int32_t w = plat::loadLittleEndian<int32_t>(b);
    if (w == kWaitWord) {
      if (replicatedVault) {
        const bool cancel = progress && progress(nullptr);
        answer(cancel ? kCancelWord : 0);
      }
      continue;
    }
    if (w == kProgressWord) {
      InfoHeader info;
      info.mvReceiveHeader(socket, timeoutSeconds);
      const bool cancel = progress && progress(&info);
      answer(cancel ? kCancelWord : 0);
      continue;
    }
    return w;
  }
}

int32_t FileClient::miReadInitWord() {
  return giReadInitWord(control_, options_.timeoutSeconds, options_.replicatedVault, progress_);
}

void FileClient::mvSwitchHeader(const CHeader& header) {
  const int32_t w = miReadInitWord();
  if (w < 0) throw ServerFailure{w};
  CryptSocket crypt(options_.useOldCrypt, options_.aesKeyBits);
  crypt.mvSetHandle(control_.miGetHandle());
  try {
    // The key and the encrypted header follow one another without a wait for the
    // server: they leave in one send (the same bytes in the same order), so the server
    // finds both in its one receive instead of waking again for the header.
    crypt.mvInitClient(!faults_.separateSends);
    header.mvSendHeaderEncrypted(crypt, options_.timeoutSeconds);
    crypt.mvSendHeldWrites(options_.timeoutSeconds);
  } catch (...) {
    crypt.mvDropHeldWrites();
    crypt.mvSetHandle(INVALID_SOCKET);
    throw;
  }
  crypt.mvSetHandle(INVALID_SOCKET);
  if (faults_.keysSent) faults_.keysSent();
}

std::unique_ptr<CWinSocket> FileClient::mpDataCipher(bool holdKey) {
  if (!options_.useOldCrypt) {
    auto crypt = std::make_unique<CryptSocket>(false, options_.aesKeyBits);
    crypt->mvSetHandle(data_.miGetHandle());
    try {
      crypt->mvInitClient(holdKey);
    } catch (...) {
      crypt->mvDropHeldWrites();
      crypt->mvSetHandle(INVALID_SOCKET);
      throw;
    }
    return crypt;
  }
  auto crypt = std::make_unique<CryptDataSocket>(data_.miGetHandle(), CryptDataSocket::Role::Peer);
  if (options_.useEncryptionFileTransfer) gvReceiveTransferKey(*crypt, peerSecret_, true, true);
  return crypt;
}

void FileClient::mvEndOfRequest(int32_t op, int32_t type, bool success) {
  if (success && faults_.keepSockets) return;
  if (!success || !gbKeepsConversation(op)) {
    mvClose();
    return;
  }
  if (gbUsesDataSocket(op) && !gbKeepsDataSocket(op, type)) data_.mvCloseQuiet();
}

HRESULT FileClient::mhFinish(HRESULT hr, const std::string& text) {
  last_.hr = hr;
  if (hr < 0) last_.text = text.empty() ? gzResultText(hr) : text;
  return hr;
}

// Runs a request body and turns every failure into the request's result; any failure
// ends the conversation.
#define CV_GUARD(...)                                                                \
  try {                                                                              \
    __VA_ARGS__                                                                      \
  } catch (const ServerFailure& f) {                                                 \
    mvClose();                                                                       \
    return mhFinish(f.hr, {});                                                       \
  } catch (const LocalFailure& f) {                                                  \
    mvAbortSockets();                                                                \
    return mhFinish(f.hr, f.text);                                                   \
  } catch (const CWinSocketException& e) {                                           \
    mvAbortSockets();                                                                \
    return mhFinish(e.mhGetCode() < 0 ? e.mhGetCode() : E_FAIL, e.mzGetErrorText()); \
  } catch (const plat::ComError& e) {                                                \
    mvAbortSockets();                                                                \
    return mhFinish(e.Error() < 0 ? e.Error() : E_FAIL, e.what());                   \
  } catch (const std::bad_alloc&) {                                                  \
    mvAbortSockets();                                                                \
    return mhFinish(E_OUTOFMEMORY, "Out of memory.");                                \
  } catch (const std::runtime_error& e) {                                            \
    mvAbortSockets();                                                                \
    return mhFinish(E_FAIL, e.what());                                               \
  }

HRESULT FileClient::mhUpload(int32_t op, const FileRequest& r, int64_t size, const Source& source) {
  last_ = Outcome{};
  CV_GUARD({
    CHeader h = gBuildHeader(op, r, size);
    mvSendRequest(h);
    const bool sw = options_.useEncryption && r.archiveType == 0;
    HRESULT replaceStatus = 0;
    if (op == Op_ReplaceVersion2) {
      // The replication wait's step with its own header switch, then the replace step
      // with its own: two status words before the data step.
      if (sw) mvSwitchHeader(h);
      if (sw) mvSwitchHeader(h);
      replaceStatus = miReadInitWord();
      int32_t further;
      try {
        further = miReadInitWord();
      } catch (const CWinSocketException&) {
        // A failed replication wait is the only word; the connection then closes.
        if (replaceStatus < 0) throw ServerFailure{replaceStatus};
        throw;
      }
      if (further < 0) throw ServerFailure{further};
    } else {
      if (sw) mvSwitchHeader(h);
      const int32_t init = miReadInitWord();
      if (init < 0) throw ServerFailure{init};
    }

    // A word nobody asked for, as a client that answered a keep-waiting word of the
    // init step would leave.
    if (faults_.unaskedWord) mvWriteWord(0);

    // Data step on the data socket.
    HRESULT local = replaceStatus < 0 ? replaceStatus : 0;
    std::string localText;
    CWinSocket plain(data_.miGetHandle());
    const auto start = std::chrono::steady_clock::now();
    try {
      uint8_t b[8];
      plat::storeLittleEndian<int64_t>(b, size + faults_.sizeDelta);
      plain.miWrite(b, 8, options_.timeoutSeconds);
      if (faults_.sizeDelta == 0) {
        // A file of one piece follows the key without a wait for the server: the key, the
        // piece and the digest leave in one send (the same bytes in the same order), so
        // the server finds them in its first receives instead of waking for each.
        const bool gather = !options_.useOldCrypt && size <= static_cast<int64_t>(options_.chunkSize) &&
                            !faults_.separateSends && faults_.stopAfterBytes < 0 &&
                            faults_.digest == FaultHooks::Digest::Right;
        std::unique_ptr<CWinSocket> cipher = mpDataCipher(gather);
        const bool hashing = !options_.useOldCrypt && options_.useChecksum;
        FileDataStream stream(options_.chunkSize, hashing);
        if (gather) stream.mvJoinDigestToLastPiece();
        int64_t sent = 0;
        const int64_t stop = faults_.stopAfterBytes;
        Source counted = [&](uint8_t* p, size_t n) -> size_t {
          if (stop >= 0 && sent >= stop) {
            cipher->mvSetHandle(INVALID_SOCKET);
            mvAbortSockets();
            throw LocalFailure{kAborted, "Stopped after " + std::to_string(sent) + " data bytes (fault hook)."};
          }
          if (stop >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), stop - sent));
          size_t got = source(p, n);
          sent += static_cast<int64_t>(got);
          if (byteProgress_) byteProgress_(sent, size);
          return got;
        };
        int64_t done;
        // The cipher's handle stays set until what it holds is sent (with the digest, or
        // at the end of the data).
        struct Release {
          CWinSocket& cipher;
          ~Release() {
            cipher.mvDropHeldWrites();
            cipher.mvSetHandle(INVALID_SOCKET);
          }
        } release{*cipher};
        done = stream.mlSend(*cipher, size, counted);
        last_.bytes = done;
        if (done < size) {
          // The source ended early: the data socket is out of step; the server sees it
          // closed and fails its data step, and the answer abandons.
          local = kEndOfFile;
          localText = "The local file ended after " + std::to_string(done) + " of " + std::to_string(size) + " bytes.";
          cipher->mvDropHeldWrites();
          data_.mvCloseQuiet();
        } else if (FileDataStream::gbDigestExchanged(size, options_.useOldCrypt, options_.useChecksum)) {
          if (faults_.digest == FaultHooks::Digest::Right) {
            stream.mvWriteDigest(plain);
          } else {
            FileDataStream::Bytes d = stream.maFinishDigest();
            if (faults_.digest == FaultHooks::Digest::Wrong)
              d[0] ^= 0xff;
            else
              d.pop_back();
            plat::storeLittleEndian<int32_t>(b, static_cast<int32_t>(d.size()));
            plain.miWrite(b, 4, options_.timeoutSeconds);
            plain.miWrite(d.data(), static_cast<int>(d.size()), options_.timeoutSeconds);
          }
        }
        // What is still held (no digest travels, or no piece at all): sent now.
        if (done >= size) cipher->mvSendHeldWrites(options_.timeoutSeconds);
      }
    } catch (const CWinSocketException& e) {
      local = e.mhGetCode() < 0 ? e.mhGetCode() : E_FAIL;
      localText = e.mzGetErrorText();
      data_.mvCloseQuiet();
    }
    last_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int32_t status = miReadWord();  // 0, or for op 1 the worker's exit code
    int32_t answer = faults_.answerWord < 0 ? faults_.answerWord : 0;
    if (status < 0) answer = status;
    if (local < 0) answer = local;
    mvWriteWord(answer);
    if (answer < 0) {
      mvAwaitServerEnd();
      mvClose();
      if (local < 0) return mhFinish(local, localText);
      return mhFinish(answer, {});
    }
    const int32_t next = miReadWord();  // the data step's failure, or the finish status
    if (next < 0) throw ServerFailure{next};
    mvEndOfRequest(op, r.archiveType, true);
    return mhFinish(next, {});
  })
}

HRESULT FileClient::mhDownload(int32_t op, const FileRequest& r, const LocalSink& sink, const DataWriter* writer) {
  last_ = Outcome{};
  if (stopCheck_) {
    if (const HRESULT stopped = stopCheck_(); stopped < 0) return mhFinish(stopped, {});
  }
  Fd out;
  plat::PendingFile pending;  // removed unless the download completes
  if (r.archiveType != 5) {
    struct stat st {};
    if (writer) {
      // The writer takes the bytes; no file is opened.
    } else if (sink.fd >= 0) {
      out.fd = sink.fd;
    } else if (::stat(sink.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      out.fd = ::open(sink.path.c_str(), O_WRONLY | O_CLOEXEC);
      out.owned = true;
      if (out.fd < 0) return mhFinish(plat::hresultFromErrno(errno), sink.path + ": " + std::strerror(errno));
    } else {
      if (const int err = pending.open(sink.path, 0666); err != 0)
        return mhFinish(plat::hresultFromErrno(err), sink.path + ": " + std::strerror(err));
      out.fd = pending.fd();
    }
  }
  CV_GUARD({
    CHeader h = gBuildHeader(op, r, 0);
    mvSendRequest(h);
    if (options_.useEncryption && r.archiveType == 0) mvSwitchHeader(h);
    const int32_t init = miReadInitWord();
    if (init < 0) throw ServerFailure{init};

    HRESULT local = 0;
    std::string localText;
    bool badDigest = false;
    CWinSocket plain(data_.miGetHandle());
    const auto start = std::chrono::steady_clock::now();
    try {
      if (r.archiveType == 5) {
        char hello[5];
        plain.mvRead(hello, 5, options_.timeoutSeconds);
        last_.helloText.assign(hello, 5);
        last_.bytes = 5;
        // The server closes it after the five bytes.
        if (!faults_.keepSockets) data_.mvCloseQuiet();
      } else {
        bool haveFile = true;
        uint8_t b[8];
        if (r.fileInformation) {
          plain.mvRead(b, 4, options_.timeoutSeconds);
          const int32_t n = plat::loadLittleEndian<int32_t>(b);
          if (n == 0) {
            haveFile = false;  // the stored file cannot be determined: nothing follows
          } else {
            if (n < 4 || n > kMaxInfoPathBytes)
              throw CWinSocketException(kBadDigest, "Invalid file-information block.", "FileClient::GetFile", 0);
            std::vector<uint8_t> path(static_cast<size_t>(n));
            plain.mvRead(path.data(), n, options_.timeoutSeconds);
            last_.info.path = plat::fromUtf16leToNul(path.data(), path.size() - 2);
            plain.mvRead(b, 4, options_.timeoutSeconds);
            last_.info.attributes = plat::loadLittleEndian<uint32_t>(b);
            uint8_t t[16];
            plain.mvRead(t, 16, options_.timeoutSeconds);
            for (int i = 0; i < 8; ++i) last_.info.time[i] = plat::loadLittleEndian<uint16_t>(t + 2 * i);
            last_.info.determined = true;
          }
        }
        if (haveFile) {
          plain.mvRead(b, 8, options_.timeoutSeconds);
          const int64_t size = plat::loadLittleEndian<int64_t>(b);
          if (size < 0) throw CWinSocketException(kBadDigest, "Negative file size received.", "FileClient::GetFile", 0);
          std::unique_ptr<CWinSocket> cipher = mpDataCipher();
          const bool hashing = !options_.useOldCrypt && options_.useChecksum;
          FileDataStream stream(options_.chunkSize, hashing);
          // The write-back of a copy that its commit flushes runs while the rest arrives
          // (Files.h), so that the flush finds little left, and the pages written back
          // are dropped: this process does not read the copy, and the next pieces reuse
          // them (on a virtual machine, memory the file would take afresh costs more to
          // touch than the disk takes to write it). A descriptor of the caller's is
          // written as it is (nothing here flushes it).
          const bool committed = pending.fd() >= 0;
          plat::WriteBehind copy(out.fd, plat::WriteBehind::Pages::kDrop);
          int64_t got = 0;
          if (byteProgress_) byteProgress_(0, size);  // the size, before any data
          const int64_t stop = faults_.stopAfterBytes;
          try {
            stream.mvReceive(*cipher, size, [&](const uint8_t* p, size_t n) {
              HRESULT refused = stopCheck_ ? stopCheck_() : S_OK;
              if (refused >= 0 && writer) refused = (*writer)(p, n);
              if (refused < 0) {
                // The block may be handed on by the stream's helper thread: the failure
                // reaches this request's thread through the stream, which closes the
                // sockets (never while that thread reads from them).
                throw LocalFailure{refused, "The transfer was stopped after " + std::to_string(got) +
                                                " data bytes: " + gzResultText(refused)};
              }
              if (writer) {
                // Taken by the writer.
              } else if (local == 0) {
                if (const int err = committed ? copy.write(p, n) : plat::writeAll(out.fd, p, n)) {
                  local = plat::hresultFromErrno(err);
                  localText = std::string("Writing the local file: ") + std::strerror(err);
                }
              }
              got += static_cast<int64_t>(n);
              if (byteProgress_) byteProgress_(got, size);
              if (stop >= 0 && got >= stop) {
                cipher->mvSetHandle(INVALID_SOCKET);
                mvAbortSockets();
                throw LocalFailure{kAborted, "Stopped after " + std::to_string(got) + " data bytes (fault hook)."};
              }
            });
          } catch (...) {
            cipher->mvSetHandle(INVALID_SOCKET);
            throw;
          }
          cipher->mvSetHandle(INVALID_SOCKET);
          // The last ranges' pages are dropped too, once written back.
          if (const int err = committed && local == 0 ? copy.finish() : 0) {
            local = plat::hresultFromErrno(err);
            localText = std::string("Writing the local file: ") + std::strerror(err);
          }
          last_.bytes = got;
          if (FileDataStream::gbDigestExchanged(size, options_.useOldCrypt, options_.useChecksum)) {
            try {
              stream.mvCheckDigest(plain);
              last_.digest = stream.maCheckedDigest();
            } catch (const CWinSocketException& e) {
              if (e.mhGetCode() != kBadDigest) throw;
              badDigest = true;
            }
          }
        }
      }
    } catch (const CWinSocketException& e) {
      local = e.mhGetCode() < 0 ? e.mhGetCode() : E_FAIL;
      localText = e.mzGetErrorText();
      data_.mvCloseQuiet();
    }
    last_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const int32_t status = miReadWord();  // always 0 from the data step
    int32_t answer = faults_.answerWord < 0 ? faults_.answerWord : 0;
    if (badDigest) answer = kBadDigest;  // the server is told the digest was wrong
    if (local < 0) answer = local;
    if (status < 0 && answer >= 0) answer = status;
    mvWriteWord(answer);
    if (answer < 0) {
      mvAwaitServerEnd();
      mvClose();
      if (local < 0) return mhFinish(local, localText);
      if (badDigest) return mhFinish(kBadDigest, "Checksum verification failed.");
      return mhFinish(answer, {});
    }
    const int32_t next = miReadWord();
    if (next < 0) throw ServerFailure{next};
    mvEndOfRequest(op, r.archiveType, true);
    // Nothing replaces the file when the server sent none (it could not determine it).
    if (pending.fd() >= 0 && !(r.fileInformation && !last_.info.determined)) {
      if (const int err = pending.commit(); err != 0)
        return mhFinish(plat::hresultFromErrno(err), sink.path + ": " + std::strerror(err));
    }
    if (r.fileInformation && !last_.info.determined) return mhFinish(S_FALSE, {});
    return mhFinish(next, {});
  })
}

HRESULT FileClient::mhSingleStep(int32_t op, const FileRequest& r) {
  last_ = Outcome{};
  CV_GUARD({
    CHeader h = gBuildHeader(op, r, 0);
    mvSendRequest(h);
    if (op == Op_UpdateVersionsUIDs) {
      // No status word in mode 2: the server closes the conversation after the step.
      uint8_t b[4];
      int got = control_.miReceive(b, 4, options_.timeoutSeconds);
      mvClose();
      if (got == 4) return mhFinish(plat::loadLittleEndian<int32_t>(b), {});
      return mhFinish(S_OK, {});
    }
    int32_t status;
    try {
      status = op == Op_PutFileCopyTopVer ? miReadInitWord() : miReadWord();
    } catch (const CWinSocketException& e) {
      // An operation without a data step of its own closes without a word.
      if (op == Op_ReplaceVersion && e.mhGetCode() == E_ZLC_SOCKET_CLOSED) throw ServerFailure{E_ZLC_INVALID_OPERATION};
      throw;
    }
    if (status < 0) throw ServerFailure{status};
    mvEndOfRequest(op, r.archiveType, true);
    return mhFinish(status, {});
  })
}

// ---- the operations ----

namespace {
// Opens the source; fills fd, size and the reader.
HRESULT openSource(const LocalSource& s, Fd& fd, int64_t& size, std::string& problem) {
  if (s.fd >= 0) {
    fd.fd = s.fd;
  } else {
    fd.fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    fd.owned = true;
    if (fd.fd < 0) {
      problem = s.path + ": " + std::strerror(errno);
      return plat::hresultFromErrno(errno);
    }
  }
  size = s.size;
  if (size < 0) {
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) {
      problem = std::string("fstat: ") + std::strerror(errno);
      return plat::hresultFromErrno(errno);
    }
    off_t at = ::lseek(fd.fd, 0, SEEK_CUR);
    size = static_cast<int64_t>(st.st_size) - (at > 0 ? at : 0);
  }
  return 0;
}
}  // namespace

#define CV_UPLOAD(OP)                                                                           \
  Fd fd;                                                                                        \
  int64_t size = 0;                                                                             \
  std::string problem;                                                                          \
  last_ = Outcome{};                                                                            \
  if (HRESULT hr = openSource(source, fd, size, problem); hr < 0) return mhFinish(hr, problem); \
  const int f = fd.fd;                                                                          \
  return mhUpload(OP, r, size, [f](uint8_t* p, size_t n) { return readSome(f, p, n); });

HRESULT FileClient::AddFile(const FileRequest& r, const LocalSource& source){
    CV_UPLOAD(Op_AddFile)} HRESULT FileClient::PutFile(const FileRequest& r, const LocalSource& source){
    CV_UPLOAD(Op_PutFile)} HRESULT FileClient::ReplaceVersion2(const FileRequest& r, const LocalSource& source){
    CV_UPLOAD(Op_ReplaceVersion2)} HRESULT FileClient::ReplaceVersion3(const FileRequest& r, const LocalSource& source){
    CV_UPLOAD(Op_ReplaceVersion3)} HRESULT FileClient::PutFileBackup(const FileRequest& r, const LocalSource& source){
    CV_UPLOAD(Op_PutFileBackup)}

HRESULT FileClient::ReplaceArch(const FileRequest& r, const ReplaceBulk& bulk) {
  return mhUpload(Op_ReplaceArch, r, bulk.mlTotalSize(), bulk.mfReader());
}

HRESULT FileClient::GetFile(const FileRequest& r, const LocalSink& sink) { return mhDownload(Op_GetFile, r, sink); }
HRESULT FileClient::GetFileInto(const FileRequest& r, const DataWriter& writer) {
  return mhDownload(Op_GetFile, r, LocalSink{}, &writer);
}
HRESULT FileClient::GetFileBackup(const FileRequest& r, const LocalSink& sink) {
  return mhDownload(Op_GetFileBackup, r, sink);
}
HRESULT FileClient::TestConnection(const std::string& vault) {
  FileRequest r;
  r.vault = vault;
  r.archiveType = 5;
  return mhDownload(Op_GetFile, r, LocalSink{});
}

HRESULT FileClient::Rollback(const FileRequest& r) { return mhSingleStep(Op_Rollback, r); }
HRESULT FileClient::Delete(const FileRequest& r) { return mhSingleStep(Op_Delete, r); }
HRESULT FileClient::Nothing() { return mhSingleStep(Op_Nothing, FileRequest{}); }
HRESULT FileClient::ReplaceVersion(const FileRequest& r) { return mhSingleStep(Op_ReplaceVersion, r); }
HRESULT FileClient::PutFileCopyTopVer(const FileRequest& r) { return mhSingleStep(Op_PutFileCopyTopVer, r); }
HRESULT FileClient::RenameArchive(const FileRequest& r) { return mhSingleStep(Op_RenameArchive, r); }
HRESULT FileClient::MoveFile(const FileRequest& r) { return mhSingleStep(Op_MoveFile, r); }
HRESULT FileClient::UpdateVersionsUIDs(const FileRequest& r, const std::vector<VersionUid>& records) {
  FileRequest copy = r;
  copy.payload = gaUpdateVersionsUidsPayload(records);
  return mhSingleStep(Op_UpdateVersionsUIDs, copy);
}

}  // namespace cvclient
