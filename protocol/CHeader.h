// The request header that begins every request on the server's port, its body encoding
// (version 2) and its plain frame.
//
// Body (little-endian, unaligned; counted texts):
//   int32 version 2, GUID transfer GUID (Windows layout), int32 operation, int32 flags,
//   int32 archive type, int32 file ID, int32 revision, int64 version UID,
//   int32 rollback steps, byte fix mismatch, int64 file size, double date stamp
//   (the fixed part is 69 bytes), text vault, text file name, int32 file-information
//   flag (0/1), text log 1, text log 2, text log 3, int32 log number, int32 log kind,
//   and for operations 14, 15 and 17 only: uint32 payload tag, int32 payload length,
//   double second date, payload bytes. Bytes after the last field are ignored.
//
// Plain frame: GUID (16 bytes), int32 marker -1, int32 body length n, body.
// Each field moves with its own call of the socket's virtual mvRead / miWrite, so the
// frame reads the same through a plain and an encrypting socket.
//
// Failures of the frame routines are CWinSocketExceptions (see
// CWinSocketException.h):
//   marker not -1 or body version not 2: E_KESH_PROGRAM_VERSION_MISMATCH,
//     "Invalid version of header received from client.";
//   a body too short for its fields, a body or payload length that is negative or too
//     large, memory exhausted: E_INVALIDARG, "Invalid header received from client.";
//   memory exhausted while building a frame: E_OUTOFMEMORY,
//     "Failed sending header to server.";
//   a socket failure passes on with the routine's name in front of its chain.
// After a failure the header's fields are undefined.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "HeaderBudget.h"
#include "Operations.h"
#include "platform/Types.h"

class Blob;
class CWinSocket;

// Archive types, as the request header carries them.
inline constexpr int32_t kArchiveTypeDocument = 0;
inline constexpr int32_t kArchiveTypeCardImage = 1;
inline constexpr int32_t kArchiveTypeAddIn = 2;
inline constexpr int32_t kArchiveTypeUsersFile = 3;
inline constexpr int32_t kArchiveTypeThumbnails = 4;
inline constexpr int32_t kArchiveTypeConnectionTest = 5;
inline constexpr int32_t kArchiveTypeColdStored = 6;
inline constexpr int32_t kArchiveTypeProfilePictures = 7;

class CHeader {
 public:
  static constexpr int32_t kBodyVersion = 2;
  static constexpr int32_t kMarker = -1;
  static constexpr int kDefaultTimeout = 60;  // seconds, used where a caller passes 0
  // What bounds a body a peer may announce. A body holds the fixed fields, five texts
  // and, for operations 14, 15 and 17 only, the payload fields and the payload:
  //  - the fixed fields: the 69 bytes above, the file-information flag, the log number
  //    and the log kind;
  //  - every text is a vault name (at most 256 characters), a file name or the path of
  //    a file (Op_MoveFile), or a retrieval-log text that a client fills with names of
  //    its own: none is longer than the longest path a client's system can name, 32,767
  //    UTF-16 units, so each takes at most its count and 65,534 bytes;
  //  - a payload is one record per version the request names (12-byte time stamps for
  //    14 and 15, 16-byte version UIDs for 17): kMaxPayloadRecords of the larger kind.
  //    A client with more sends several requests (the records are independent).
  // So a body without payload fields is at most kMaxPlainBodyLength (about 320 KiB) and
  // one with them at most kMaxBodyLength (about 1.3 MiB); a header as clients send it
  // is well under 1 KiB. The frame routines refuse a longer length before they reserve
  // anything, and a length above kMaxPlainBodyLength unless the body's operation (read
  // first) carries a payload. Every body is also charged to its peer's HeaderBudget.
  static constexpr int32_t kFixedFieldsLength = 69 + 4 + 8;
  static constexpr int32_t kMaxTextUnits = 32767;
  static constexpr int32_t kTextCount = 5;
  static constexpr int32_t kMaxPlainBodyLength = kFixedFieldsLength + kTextCount * (4 + 2 * kMaxTextUnits);
  static constexpr int32_t kPayloadFieldsLength = 4 + 4 + 8;
  static constexpr int32_t kMaxPayloadRecords = 65536;
  static constexpr int32_t kMaxPayloadLength = kMaxPayloadRecords * 16;
  static constexpr int32_t kMaxBodyLength = kMaxPlainBodyLength + kPayloadFieldsLength + kMaxPayloadLength;
  // The body's bytes that name its operation (version, transfer GUID, operation).
  static constexpr int kOperationEnd = 24;
  static constexpr int32_t kFlagReflected = 0x20;
  static constexpr int32_t kTransferModeMask = 0x0f;

  // Operation -1, flags 2 (transfer mode 2), everything else zero or empty.
  CHeader();
  virtual ~CHeader();
  CHeader(const CHeader&) = default;
  CHeader& operator=(const CHeader&) = default;
  CHeader(CHeader&&) noexcept = default;
  CHeader& operator=(CHeader&&) noexcept = default;

  // Reads a plain frame and parses its body; every read uses the time-out (0 = 60 s).
  void mvReceiveHeader(CWinSocket& socket, int timeoutSeconds = 0);
  // The same frame from a plain socket (its stream is the frame's bytes as they come,
  // no layer of its own between): the fixed part in one receive when it is there, then
  // the body in one more, never a byte past the frame. The server reads each request
  // this way, in two system calls rather than one per field. The failures, the marker
  // refused before the length and the routine in front of the chain are
  // mvReceiveHeader's. With `readAhead` (at most CWinSocket::kMaxReadAhead), the first
  // receive may take that many bytes: a whole header of that size costs one receive, and
  // what came past the frame stays in the socket for its next reads (see
  // CWinSocket::miReadSome for the streams this is for).
  void mvReceiveHeaderPlain(CWinSocket& socket, int timeoutSeconds = 0, int readAhead = 0);
  // The size of the plain frame whose first bytes (as a peer sent them, `size` of them)
  // are given: GUID, marker, length and body. 0 while fewer than the 24 bytes that tell
  // it are there; -1 when those bytes already make the frame fail (a wrong marker, a
  // length below 0 or above kMaxBodyLength, or above kMaxPlainBodyLength for an
  // operation without a payload once the given bytes name it), as mvReceiveHeader
  // would. Lets a waiter
  // see that a whole header has come without reading it.
  static int64_t gllFrameSize(const uint8_t* prefix, size_t size);
  static constexpr size_t kFramePrefixSize = 24;
  // Writes a plain frame: the transfer GUID with a 60-second time-out, the marker,
  // length and body with the caller's time-out unchanged.
  void mvSendHeader(CWinSocket& socket, int timeoutSeconds);
  // The encrypted frame: int32 body length, then the body, used only on an encrypting
  // socket (CryptSocket) after its key exchange, where each of the two writes is one
  // encrypted message. Time-out 0 = 60 s. Failures as for the plain frame, with
  // "CHeader::mvRecvHeaderEncrypted" / "CHeader::mvSendHeaderEncrypted" in the chain.
  void mvRecvHeaderEncrypted(CWinSocket& socket, int timeoutSeconds = 0);
  void mvSendHeaderEncrypted(CWinSocket& socket, int timeoutSeconds = 0) const;

  // False when the body version is not 2; otherwise reads every field. A short body or
  // a bad payload length throws std::runtime_error ("End of blob").
  bool mbParseBody(Blob& blob);
  // Writes the body, version 2.
  void mvWriteBody(Blob& blob) const;

  // Operation in 0-19 or 100-260, transfer mode at most 2, no flag outside 0x2f, archive
  // type 0-4 or 6. The receive path does not apply this test.
  bool mbIsValid() const;
  // The header as text, one "Name:\tvalue" line each; a failure while writing ends the
  // text silently.
  std::ostream& mvDump(std::ostream& out) const;

  bool mbIsReflected() const { return (flags_ & kFlagReflected) != 0; }
  int32_t miGetTransferMode() const { return flags_ & kTransferModeMask; }

  GUID* mpGetTransferGuid() { return &guid_; }
  const GUID* mpGetTransferGuid() const { return &guid_; }
  int32_t miGetOperation() const { return operation_; }
  int32_t miGetFlags() const { return flags_; }
  int32_t meGetArchiveType() const { return archiveType_; }
  int32_t mlGetFileID() const { return fileId_; }
  int32_t mlGetRevision() const { return revision_; }
  int64_t mllGetVersionUID() const { return versionUid_; }
  int32_t miGetRollbackSteps() const { return rollbackSteps_; }
  bool mbGetFixMismatch() const { return fixMismatch_ != 0; }
  int64_t mllGetFileSize() const { return fileSize_; }
  double mdGetDateStamp() const { return dateStamp_; }
  const std::string& mzGetVault() const { return vault_; }
  const std::string& mzGetFileName() const { return fileName_; }
  bool mbGetFileInfo() const { return fileInfo_; }
  const std::string& mzGetLogText1() const { return logText1_; }
  const std::string& mzGetLogText2() const { return logText2_; }
  const std::string& mzGetLogText3() const { return logText3_; }
  int32_t mlGetLogNumber() const { return logNumber_; }
  int32_t mlGetLogKind() const { return logKind_; }
  uint32_t muGetPayloadTag() const { return payloadTag_; }
  double mdGetSecondDate() const { return secondDate_; }
  // The payload and its length; null and 0 when there is none.
  const BYTE* mpGetPayload(int32_t& length) const;
  // Hands the payload to the caller; the header keeps none.
  void mvTakePayload(std::vector<BYTE>& out);

  void mvSetTransferGuid(const GUID& guid) { guid_ = guid; }
  void mvSetOperation(int32_t operation) { operation_ = operation; }
  void mvSetFlags(int32_t flags) { flags_ = flags; }
  void mvSetReflected() { flags_ |= kFlagReflected; }
  void mvSetArchiveType(int32_t type) { archiveType_ = type; }
  void mvSetFileID(int32_t id) { fileId_ = id; }
  void mvSetRevision(int32_t revision) { revision_ = revision; }
  void mvSetVersionUID(int64_t uid) { versionUid_ = uid; }
  void mvSetRollbackSteps(int32_t steps) { rollbackSteps_ = steps; }
  void mvSetFixMismatch(bool fix) { fixMismatch_ = fix ? 1 : 0; }
  void mvSetFileSize(int64_t size) { fileSize_ = size; }
  void mvSetDateStamp(double date) { dateStamp_ = date; }
  void mvSetVault(const std::string& vault) { vault_ = vault; }
  void mvSetFileName(const std::string& name) { fileName_ = name; }
  void mvSetFileInfo(bool on) { fileInfo_ = on; }
  void mvSetLogTexts(const std::string& t1, const std::string& t2, const std::string& t3) {
    logText1_ = t1;
    logText2_ = t2;
    logText3_ = t3;
  }
  void mvSetLogNumber(int32_t number) { logNumber_ = number; }
  void mvSetLogKind(int32_t kind) { logKind_ = kind; }
  void mvSetPayloadTag(uint32_t tag) { payloadTag_ = tag; }
  void mvSetSecondDate(double date) { secondDate_ = date; }
  // The payload of operations 14, 15 and 17 (element count x element size bytes).
  void mvSetPayload(const void* data, int32_t length);
  void mvSetPayload(std::vector<BYTE> payload) {
    payload_ = std::move(payload);
    payloadCharge_.reset();
  }

 protected:
  // Reads "int32 length, body" and parses the body; the frame routines share it.
  void mvReceiveBody(CWinSocket& socket, int timeoutSeconds, const char* routine);
  // The body of the length given, within the bounds above and the peer's budget.
  void mvReceiveBodyOfLength(CWinSocket& socket, int32_t length, int timeoutSeconds, const char* routine);
  // Writes "int32 length, body".
  void mvSendBody(CWinSocket& socket, int timeoutSeconds, const char* routine) const;

  GUID guid_{};
  int32_t operation_ = -1;
  int32_t flags_ = 2;
  int32_t archiveType_ = 0;
  int32_t fileId_ = 0;
  int32_t revision_ = 0;
  int64_t versionUid_ = 0;
  int32_t rollbackSteps_ = 0;
  BYTE fixMismatch_ = 0;
  int64_t fileSize_ = 0;
  double dateStamp_ = 0;
  std::string vault_;
  std::string fileName_;
  bool fileInfo_ = false;
  std::string logText1_;
  std::string logText2_;
  std::string logText3_;
  int32_t logNumber_ = 0;
  int32_t logKind_ = 0;
  uint32_t payloadTag_ = 0;
  double secondDate_ = 0;
  // The peer's budget that the received payload still holds (HeaderBudget.h); none
  // for a payload set here or a small one. Declared before the payload, so that the
  // payload's memory is freed before the charge is given back.
  std::shared_ptr<HeaderBudget::Charge> payloadCharge_;
  std::vector<BYTE> payload_;
};

inline std::ostream& operator<<(std::ostream& out, const CHeader& header) { return header.mvDump(out); }
