// The client of the file-transfer conversations: the request header and its frames, the
// key exchanges of both schemes, the file-data socket, the transfer steps and the
// single-step operations, as the server speaks them.
//
// One FileClient is one conversation: a control socket to host:port on which several
// requests may follow one another (the server keeps it open for a while after a
// successful operation of some kinds), and the data socket that the file-moving operations need. The data socket of
// a request is kept for the next request when the server keeps it (the operation's row
// of the protocol's table, OperationFacts.h, says which); a data socket opened
// later in the conversation carries the GUID of the conversation's first request, which
// is the only GUID the server pairs data sockets with. Any failure ends the conversation
// (the server ends it too); the next request opens a new one.
//
// Nothing on the wire tells the scheme, the chunk size or the checksum setting, so the
// options must match the server's configuration.
//
// Every operation returns the HRESULT the server gave (or the client's own failure code:
// a socket failure, a bad digest, a local file error) and throws nothing except for
// programming errors; last() gives the bytes, the time and the failure text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CHeader.h"
#include "CWinSocket.h"
#include "CryptDataSocket.h"
#include "InfoHeader.h"
#include "platform/Com.h"
#include "platform/Types.h"

namespace cvclient {

// Words of the conversation (values of platform's result-code table).
inline constexpr HRESULT kWaitWord = static_cast<HRESULT>(0x80040426u);      // E_ZLC_WAIT
inline constexpr HRESULT kProgressWord = static_cast<HRESULT>(0x00040400u);  // an info frame follows
inline constexpr HRESULT kCancelWord = static_cast<HRESULT>(0x80040226u);    // E_KESH_CANCELLED_BY_USER
inline constexpr HRESULT kBadDigest = NTE_BAD_DATA;

struct ClientOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  bool useOldCrypt = false;               // UseOldCrypt of the server
  bool useEncryption = true;              // UseEncryption: encrypted header re-send for archive type 0
  bool useChecksum = true;                // UseChecksum: SHA-1 digest after the data (current scheme)
  bool useEncryptionFileTransfer = true;  // UseEncryptionFileTransfer (old scheme's data socket)
  int aesKeyBits = 256;                   // 128 with the server's UseAES128
  uint32_t chunkSize = 1u << 20;          // 2^BufferSizeMultiplier of the server; not negotiated
  int timeoutSeconds = 60;                // every socket step
  // The vault is replicated: an E_ZLC_WAIT inside an init step (or the data step of
  // Op_PutFileCopyTopVer) belongs to the replication wait and is answered.
  // Otherwise keep-waiting words are only skipped.
  bool replicatedVault = false;
  // The numeric local address the connections leave from (a server fetching from another
  // server of its vault leaves from the address it is listed under there); empty, or an
  // address this machine does not have: the system chooses.
  std::string sourceAddress;
};

// Test hooks; all off by default.
struct FaultHooks {
  int64_t stopAfterBytes = -1;  // upload/download: close both sockets abruptly after this many data bytes
  enum class Digest { Right, Wrong, Short } digest = Digest::Right;  // upload: the digest sent
  int32_t answerWord = 0;    // a negative word answered after the data instead of 0
  int64_t sizeDelta = 0;     // upload: announce the header's size plus this on the data socket
  bool unaskedWord = false;  // upload: write a word 0 on the control socket before the data
  int32_t extraFlags = 0;    // flags added to every request header (0x20: marked as already reflected)
  // After a successful request both sockets stay open whatever the operation, so that
  // a caller sees when the server ends the conversation or its data socket.
  bool keepSockets = false;
  // Every unit the client writes goes out in a send of its own, as before units that
  // follow one another without a wait were gathered: the tests compare the two streams.
  bool separateSends = false;
  // Called when the key exchange of an encrypted header is done (the header sent): a
  // test sees whether the server waited before or after it.
  std::function<void()> keysSent;
};

// The request fields of the header (which of them travel depends on the operation).
struct FileRequest {
  std::string vault;
  int32_t fileId = 0;
  int32_t revision = 0;
  int64_t versionUid = 0;
  int32_t archiveType = 0;
  std::string fileName;
  double dateStamp = 0;
  bool fixMismatch = false;
  bool fileInformation = false;  // Op_GetFile: the file-information block comes first
  std::string logText1, logText2, logText3;
  int32_t logNumber = 0;
  int32_t logKind = 0;
  // Ops 14/15: the tag (non-zero = delete the backup) and the 12-byte records;
  // op 17 builds its payload itself.
  uint32_t payloadTag = 0;
  std::vector<uint8_t> payload;
  double secondDate = 0;
};

// Where upload data comes from: an open descriptor (not closed; read from its current
// offset) or a path; size -1 = the file's size.
struct LocalSource {
  int fd = -1;
  std::string path;
  int64_t size = -1;
};
// Where download data goes: an open descriptor, or a path. A path's file is written to
// a temporary file beside it and takes its place only when the whole file has arrived
// and its checksum (where one travels) is right: a failed or interrupted download
// leaves the file as it was (see plat::PendingFile). A path that names something other
// than a regular file (a device, a pipe) is written directly.
struct LocalSink {
  int fd = -1;
  std::string path;
};
// Or a writer that takes the bytes in order as they arrive (a receiver that is not a
// file, such as a new version of an archive): a failing result stops the transfer at
// once (both sockets are closed, the server hears nothing more) and becomes the
// download's result. The bytes are only known to be right once the download returned
// S_OK (the checksum, where one travels, comes after the data), so a writer must keep
// what it got from view until then.
using DataWriter = std::function<HRESULT(const uint8_t* bytes, size_t count)>;

// The file-information block of Op_GetFile with the flag set.
struct FileInformation {
  bool determined = false;  // false: the server sent a single int32 0 and no data
  std::string path;         // UTF-8 of the stored file's path
  uint32_t attributes = 0;
  uint16_t time[8] = {};  // year, month-1, 0, day, hour, minute, second, 0 (local)
};

struct Outcome {
  HRESULT hr = 0;
  int64_t bytes = 0;   // file bytes moved by the data step
  double seconds = 0;  // duration of the data step
  std::string text;    // the failure's text; empty after success
  FileInformation info;
  std::string helloText;  // the connection test's five bytes
  // A download's SHA-1 digest that came after the data and matched the bytes received
  // (empty when none travelled).
  std::vector<uint8_t> digest;
};

// Bulk layout of Op_ReplaceArch (replace.bin): uint32 record count,
// uint32 first and last version of the range, then per record uint32 version, uint64
// data length and the data. Records come from memory or a file and are streamed.
class ReplaceBulk {
 public:
  ReplaceBulk(uint32_t firstVersion, uint32_t lastVersion) : first_(firstVersion), last_(lastVersion) {}
  void mvAddBytes(uint32_t version, std::vector<uint8_t> data);
  // The file at `path` (its size now; it must not change until sent).
  bool mbAddFile(uint32_t version, const std::string& path, std::string& problem);
  int64_t mlTotalSize() const;
  // A reader of the whole layout, piece by piece; a file that cannot be read ends it early.
  std::function<size_t(uint8_t*, size_t)> mfReader() const;

 private:
  struct Record {
    uint32_t version;
    std::vector<uint8_t> bytes;
    std::string path;
    uint64_t length;
  };
  uint32_t first_, last_;
  std::vector<Record> records_;
};

// Record of Op_UpdateVersionsUIDs (16 bytes: int32 file ID, int32 version, int64 UID).
struct VersionUid {
  int32_t fileId;
  int32_t version;
  int64_t uid;
};
std::vector<uint8_t> gaUpdateVersionsUidsPayload(const std::vector<VersionUid>& records);
// Record of Ops 14/15 (12 bytes: 8-byte value, uint32).
struct VersionStamp {
  uint64_t value;
  uint32_t extra;
};
std::vector<uint8_t> gaVersionStampPayload(const std::vector<VersionStamp>& records);

// The header a request of `operation` sends (flags, and the fields the operation uses).
CHeader gBuildHeader(int32_t operation, const FileRequest& request, int64_t fileSize);
// The rules of the operations, as the protocol's table (OperationFacts.h) states them.
// The transfer mode a request of `operation` uses.
int32_t giTransferMode(int32_t operation);
// Whether the server keeps the conversation open after a successful `operation`.
bool gbKeepsConversation(int32_t operation);
// Whether the server keeps the data socket after `operation` (successful).
bool gbKeepsDataSocket(int32_t operation, int32_t archiveType);
// Whether the operation moves data on the data socket.
bool gbUsesDataSocket(int32_t operation);
// Whether the init step switches to an encrypted header (before UseEncryption).
bool gbSwitchesHeader(int32_t operation);

class FileClient {
 public:
  // Replication progress: called for each info frame (info set) and, in a replicated
  // vault, for each answered keep-waiting word (info null). True asks to cancel.
  using Progress = std::function<bool(const InfoHeader* info)>;

  explicit FileClient(ClientOptions options);
  ~FileClient();
  FileClient(const FileClient&) = delete;
  FileClient& operator=(const FileClient&) = delete;

  void mvSetFaults(const FaultHooks& faults) { faults_ = faults; }
  void mvSetProgress(Progress progress) { progress_ = std::move(progress); }
  // Data progress of uploads and downloads: called as the file's bytes move, with the
  // bytes so far and the file's size (-1 before the size is known).
  using ByteProgress = std::function<void(int64_t done, int64_t total)>;
  void mvSetByteProgress(ByteProgress progress) { byteProgress_ = std::move(progress); }
  // A stop asked from outside, looked at before each block of a download's data is
  // handed on: a failing result ends the transfer at once, as a failing writer does.
  // The check only reads; a stop that ends one transfer ends every other one that
  // looks at the same state.
  using StopCheck = std::function<HRESULT()>;
  void mvSetStopCheck(StopCheck check) { stopCheck_ = std::move(check); }
  const ClientOptions& options() const { return options_; }
  const Outcome& last() const { return last_; }
  // The old scheme's transfer secret kept between transfers.
  const PeerTransferSecret& mrPeerSecret() const { return peerSecret_; }
  bool mbConversationOpen() const { return control_.mbIsOpen(); }
  bool mbDataSocketKept() const { return data_.mbIsOpen(); }
  // The handles of the control and data socket (INVALID_SOCKET when closed), for a
  // caller that keeps the conversation to look whether the server ended it meanwhile.
  SOCKET mhControlHandle() const { return control_.miGetHandle(); }
  SOCKET mhDataHandle() const { return data_.miGetHandle(); }
  // GUID of the conversation's first request (pairs every data socket).
  const GUID& mrFirstGuid() const { return firstGuid_; }

  // Uploads (the header's file size is the source's size).
  HRESULT AddFile(const FileRequest& r, const LocalSource& source);          // 0
  HRESULT PutFile(const FileRequest& r, const LocalSource& source);          // 1
  HRESULT ReplaceArch(const FileRequest& r, const ReplaceBulk& bulk);        // 7
  HRESULT ReplaceVersion2(const FileRequest& r, const LocalSource& source);  // 14
  HRESULT ReplaceVersion3(const FileRequest& r, const LocalSource& source);  // 15
  HRESULT PutFileBackup(const FileRequest& r, const LocalSource& source);    // 18
  // Downloads.
  HRESULT GetFile(const FileRequest& r, const LocalSink& sink);        // 12
  HRESULT GetFileBackup(const FileRequest& r, const LocalSink& sink);  // 19
  // Op_GetFile into a writer (see DataWriter).
  HRESULT GetFileInto(const FileRequest& r, const DataWriter& writer);  // 12
  // Op_GetFile with archive type 5: "Hello" on the data socket.
  HRESULT TestConnection(const std::string& vault);
  // Single-step operations (transfer mode 2).
  HRESULT Rollback(const FileRequest& r);           // 3
  HRESULT Delete(const FileRequest& r);             // 4
  HRESULT Nothing();                                // 5
  HRESULT ReplaceVersion(const FileRequest& r);     // 10: unassigned, E_ZLC_INVALID_OPERATION
  HRESULT PutFileCopyTopVer(const FileRequest& r);  // 11
  HRESULT RenameArchive(const FileRequest& r);      // 13 (new name = fileName)
  HRESULT MoveFile(const FileRequest& r);           // 16 (fileName = server-side path; type 7)
  // 17: no status word in mode 2; the result is S_OK once the server has closed the
  // conversation after the step (or E_ZLC_SOCKET_CLOSED-free time-out).
  HRESULT UpdateVersionsUIDs(const FileRequest& r, const std::vector<VersionUid>& records);

  // Ends the conversation (closes both sockets).
  void mvClose();
  // From any thread, while another runs a request of this client: the request ends at
  // once with a socket failure, its sockets shut down under it (a peer that stalls in
  // the middle of a transfer holds it no longer than this call), and so does every
  // later request of this client: an aborted client is dropped, not used again.
  void mvAbortConnection();

 private:
  using Source = std::function<size_t(uint8_t*, size_t)>;
  HRESULT mhUpload(int32_t operation, const FileRequest& r, int64_t size, const Source& source);
  HRESULT mhDownload(int32_t operation, const FileRequest& r, const LocalSink& sink,
                     const DataWriter* writer = nullptr);
  HRESULT mhSingleStep(int32_t operation, const FileRequest& r);
  HRESULT mhFinish(HRESULT hr, const std::string& text);

  void mvConnectControl();
  void mvOpenDataSocket();
  void mvSendRequest(CHeader& header);
  void mvSwitchHeader(const CHeader& header);
  int32_t miReadWord();
  int32_t miReadInitWord();
  void mvWriteWord(int32_t word);
  void mvAbortSockets();
  // Waits (up to the time-out) until the server has closed the conversation.
  void mvAwaitServerEnd();
  void mvEndOfRequest(int32_t operation, int32_t archiveType, bool success);
  // The encrypting socket of the data step after its key exchange. With `holdKey` (the
  // current scheme) the client's key is held, not sent: it leaves with what the caller
  // writes next (CWinSocket::mvHoldWrites), which the caller sends or drops.
  std::unique_ptr<CWinSocket> mpDataCipher(bool holdKey = false);

  ClientOptions options_;
  FaultHooks faults_;
  ByteProgress byteProgress_;
  StopCheck stopCheck_;
  Progress progress_;
  Outcome last_;
  CWinSocket control_;
  CWinSocket data_;
  std::atomic<bool> aborted_{false};
  GUID firstGuid_{};
  bool haveFirstGuid_ = false;
  PeerTransferSecret peerSecret_;
};

// Opens `socket` to the options' host and port, trying each address until one answers;
// a failure is thrown as a CWinSocketException.
void gvConnectTo(CWinSocket& socket, const ClientOptions& options);
// The next status word on a control socket; keep-waiting words are skipped.
int32_t giReadStatusWord(CWinSocket& socket, int timeoutSeconds);
// The word that ends an init step on a control socket, as the server sends it while it
// prepares a request (in a replicated vault, while it fetches the item from another
// server): a keep-waiting word is answered in a replicated vault (0, or the cancel word
// when `progress` asks to cancel) and skipped otherwise; a progress word is followed by
// a status frame (InfoHeader), handed to `progress` and answered the same way. The first
// other word is returned. A peer's bytes that do not hold a frame throw a
// CWinSocketException, as every socket failure does.
int32_t giReadInitWord(CWinSocket& socket, int timeoutSeconds, bool replicatedVault,
                       const FileClient::Progress& progress);

// The text of a result code (platform's / the server's texts), with the code in hex.
std::string gzResultText(HRESULT hr);

// A failure's text for the user. When the server ended the conversation without a
// result code (closed it or reset it), the text is followed by the likely causes (the
// vault is not served there, its disk is full, the client's settings do not match the
// server's) and where to read the server's own account of it (its event log).
std::string gzFailureText(HRESULT hr, const std::string& text);

// Refuses a peer that is not a Corvane server: the first four bytes a server answers
// are a status word, never text. When `first` is text (an SSH or HTTP server's banner,
// a mail server's greeting), up to a line more is read and a CWinSocketException with
// kNotThisServer and a text that quotes it is thrown.
inline constexpr HRESULT kNotThisServer = static_cast<HRESULT>(0x8007003AL);  // ERROR_BAD_NET_RESP
void gvRefuseForeignPeer(CWinSocket& socket, const uint8_t first[4]);
// Sends a conversation's first header. A peer that greets first and hangs up on what it
// does not understand (an SSH server) can make the send fail before its greeting is
// read: then the greeting, when one has arrived, is checked as above.
void gvSendFirstHeader(CHeader& header, CWinSocket& socket, int timeoutSeconds);

}  // namespace cvclient
