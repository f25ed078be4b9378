#include "CHeader.h"

#include <cstring>
#include <ctime>
#include <iomanip>
#include <limits>
#include <stdexcept>

#include "Blob.h"
#include "CWinSocket.h"
#include "FrameHelpers.h"
#include "OperationFacts.h"
#include "platform/Bytes.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

// The operations whose name the text form prints; the others print as numbers.
bool hasDumpName(int32_t op) {
  return (op >= 0 && op <= 1) || (op >= 3 && op <= 7) || (op >= 10 && op <= 12) || op == 14 || op == 15 || op == 17 ||
         (op >= 100 && op <= 118) || (op >= 120 && op <= 144) || (op >= 146 && op <= 160) || op == 168 || op == 200 ||
         op == 201 || op == 250 || op == 251;
}

int timeoutOrDefault(int timeoutSeconds) { return timeoutSeconds == 0 ? CHeader::kDefaultTimeout : timeoutSeconds; }

}  // namespace

CHeader::CHeader() = default;
CHeader::~CHeader() = default;

// ---- body ----

bool CHeader::mbParseBody(Blob& blob) {
  uint32_t version = 0;
  blob >> version;
  if (version != static_cast<uint32_t>(kBodyVersion)) return false;
  blob >> guid_ >> operation_ >> flags_ >> archiveType_ >> fileId_ >> revision_ >> versionUid_ >> rollbackSteps_ >>
      fixMismatch_ >> fileSize_ >> dateStamp_ >> vault_ >> fileName_;
  int32_t fileInfo = 0;
  blob >> fileInfo;
  fileInfo_ = fileInfo != 0;
  blob >> logText1_ >> logText2_ >> logText3_ >> logNumber_ >> logKind_;

  payload_.clear();
  payloadCharge_.reset();
  payloadTag_ = 0;
  secondDate_ = 0;
  if (gbHasPayloadFields(operation_)) {
    int32_t length = 0;
    blob >> payloadTag_ >> length >> secondDate_;
    // From the peer: it must lie within the rest of the body before anything is made.
    if (length < 0 || static_cast<uint32_t>(length) > blob.miGetRemaining()) throw std::runtime_error(Blob::kEndOfBlob);
    if (length > 0) {
      payload_.resize(static_cast<size_t>(length));
      blob.mvRead(payload_.data(), static_cast<uint32_t>(length));
    }
  }
  return true;
}

void CHeader::mvWriteBody(Blob& blob) const {
  blob << kBodyVersion << guid_ << operation_ << flags_ << archiveType_ << fileId_ << revision_ << versionUid_
       << rollbackSteps_ << fixMismatch_ << fileSize_ << dateStamp_ << vault_ << fileName_
       << static_cast<int32_t>(fileInfo_ ? 1 : 0) << logText1_ << logText2_ << logText3_ << logNumber_ << logKind_;
  if (gbHasPayloadFields(operation_)) {
    if (payload_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      throw std::runtime_error(Blob::kOutOfMemory);
    blob << payloadTag_ << static_cast<int32_t>(payload_.size()) << secondDate_;
    if (!payload_.empty()) blob.mvWrite(payload_.data(), static_cast<uint32_t>(payload_.size()));
  }
}

// ---- frames ----

void CHeader::mvReceiveBody(CWinSocket& socket, int timeoutSeconds, const char* routine) {
  mvReceiveBodyOfLength(socket, frames::readInt32(socket, timeoutSeconds, routine), timeoutSeconds, routine);
}

void CHeader::mvReceiveBodyOfLength(CWinSocket& socket, int32_t length, int timeoutSeconds, const char* routine) {
  payloadCharge_.reset();
  // The length comes from the peer: refuse it before anything is charged or reserved.
  if (length < 0 || length > kMaxBodyLength) frames::throwInvalidHeader(routine);
  bool refused = false;
  HeaderBudget::ChargePtr charge = HeaderBudget::instance().mpTake(socket.miGetHandle(), length, refused);
  if (refused) frames::throwInvalidHeader(routine);
  static const frames::LongBodyRule rule{kMaxPlainBodyLength, kOperationEnd, [](const BYTE* head) {
                                           return gbHasPayloadFields(plat::loadLittleEndian<int32_t>(head + 20));
                                         }};
  frames::receiveBodyOfLength(
      socket, length, timeoutSeconds, kMaxBodyLength, routine, [this](Blob& b) { return mbParseBody(b); }, &rule);
  // The body is gone; what the payload keeps of it stays charged while the header has it.
  if (charge && !payload_.empty()) {
    charge->mvShrink(static_cast<int64_t>(payload_.size()));
    payloadCharge_ = std::move(charge);
  }
}

void CHeader::mvSendBody(CWinSocket& socket, int timeoutSeconds, const char* routine) const {
  Blob body;
  frames::buildBody(body, routine, [this](Blob& b) { mvWriteBody(b); });
  frames::sendBody(socket, body, timeoutSeconds, routine);
}

void CHeader::mvReceiveHeader(CWinSocket& socket, int timeoutSeconds) {
  static const char* const kRoutine = "CHeader::mvReceiveHeader";
  const int timeout = timeoutOrDefault(timeoutSeconds);
  BYTE guid[16];
  frames::readBytes(socket, guid, sizeof guid, timeout, kRoutine);
  guid_ = plat::loadGuid(guid);
  // A wrong marker is refused before the length is read.
  if (frames::readInt32(socket, timeout, kRoutine) != kMarker) frames::throwInvalidVersion(kRoutine);
  mvReceiveBody(socket, timeout, kRoutine);
}

void CHeader::mvReceiveHeaderPlain(CWinSocket& socket, int timeoutSeconds, int readAhead) {
  static const char* const kRoutine = "CHeader::mvReceiveHeader";
  const int timeout = timeoutOrDefault(timeoutSeconds);
  // The fixed part (GUID, marker, length) in one receive when it has come, as it has
  // when a client sent its header at once; never a byte past it unless read ahead.
  BYTE prefix[kFramePrefixSize];
  int got = 0;
  try {
    got = socket.miReadSome(prefix, 20, static_cast<int>(sizeof prefix), timeout, "CWinSocket::miReadSome", readAhead);
  } catch (CWinSocketException& e) {
    e.mvSetFunction(kRoutine);
    throw;
  }
  guid_ = plat::loadGuid(prefix);
  // A wrong marker is refused before the length is read.
  if (plat::loadLittleEndian<int32_t>(prefix + 16) != kMarker) frames::throwInvalidVersion(kRoutine);
  if (got < static_cast<int>(sizeof prefix))
    frames::readBytes(socket, prefix + got, static_cast<int>(sizeof prefix) - got, timeout, kRoutine);
  mvReceiveBodyOfLength(socket, plat::loadLittleEndian<int32_t>(prefix + 20), timeout, kRoutine);
}

int64_t CHeader::gllFrameSize(const uint8_t* prefix, size_t size) {
  if (size < kFramePrefixSize) return 0;
  if (plat::loadLittleEndian<int32_t>(prefix + 16) != kMarker) return -1;
  const int32_t length = plat::loadLittleEndian<int32_t>(prefix + 20);
  if (length < 0 || length > kMaxBodyLength) return -1;
  // A body that long only for an operation with a payload, once the bytes name it.
  if (length > kMaxPlainBodyLength && size >= kFramePrefixSize + kOperationEnd &&
      !gbHasPayloadFields(plat::loadLittleEndian<int32_t>(prefix + kFramePrefixSize + 20)))
    return -1;
  return static_cast<int64_t>(kFramePrefixSize) + length;
}

void CHeader::mvSendHeader(CWinSocket& socket, int timeoutSeconds) {
  static const char* const kRoutine = "CHeader::mvSendHeader";
  Blob body;
  frames::buildBody(body, kRoutine, [this](Blob& b) { mvWriteBody(b); });
  BYTE guid[16];
  plat::storeGuid(guid, guid_);
  frames::writeBytes(socket, guid, sizeof guid, kDefaultTimeout, kRoutine);
  frames::writeInt32(socket, kMarker, timeoutSeconds, kRoutine);
  frames::sendBody(socket, body, timeoutSeconds, kRoutine);
}

void CHeader::mvRecvHeaderEncrypted(CWinSocket& socket, int timeoutSeconds) {
  mvReceiveBody(socket, timeoutOrDefault(timeoutSeconds), "CHeader::mvRecvHeaderEncrypted");
}

void CHeader::mvSendHeaderEncrypted(CWinSocket& socket, int timeoutSeconds) const {
  mvSendBody(socket, timeoutOrDefault(timeoutSeconds), "CHeader::mvSendHeaderEncrypted");
}

// ---- checks and text ----

bool CHeader::mbIsValid() const {
  const uint32_t op = static_cast<uint32_t>(operation_);
  if (!(op <= 19 || (op >= 100 && op <= 260))) return false;
  if (miGetTransferMode() > 2) return false;
  if (flags_ & ~0x2f) return false;
  return (archiveType_ >= 0 && archiveType_ <= 4) || archiveType_ == 6;
}

std::ostream& CHeader::mvDump(std::ostream& out) const {
  try {
    out << "Operation type:\t";
    if (hasDumpName(operation_))
      out << gzGetOperationName(operation_);
    else
      out << operation_ << " <no description>";
    out << "\n";

    if (!(guid_ == GUID_NULL)) out << "GUID:\t" << plat::guidToString(guid_, false, false) << "\n";

    if (operation_ < Op_Nothing || (operation_ >= Op_ReplaceArch && operation_ <= 99)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(fileId_));
      out << "File ID:\t0x" << hex << "\n";
    }

    if (!vault_.empty()) out << "Vault:\t" << vault_ << "\n";

    switch (operation_) {
      case Op_AddFile:
        out << "File size:\t" << fileSize_ << "\n";
        break;
      case Op_PutFile:
        out << "Revision:\t" << revision_ << "\n";
        out << "Fix mismatch:\t" << (fixMismatch_ ? "Yes" : "No") << "\n";
        break;
      case Op_Rollback:
        out << "Revision:\t" << revision_ << "\n";
        out << "Rollback:\t" << rollbackSteps_ << " steps\n";
        break;
      case Op_GetFile:
        if (archiveType_ == 4) {
          SYSTEMTIME st;
          std::tm tm{};
          if (!VariantTimeToSystemTime(dateStamp_, &st) || !plat::systemTimeToTm(st, tm)) break;  // no date to show
          out << "Datestamp:\t" << std::put_time(&tm, "%c") << "\n";
        } else {
          out << "Revision:\t" << revision_ << "\n";
        }
        break;
      default:
        break;
    }
  } catch (const std::exception&) {
    // The text ends where writing failed.
  }
  return out;
}

// ---- payload ----

const BYTE* CHeader::mpGetPayload(int32_t& length) const {
  length = static_cast<int32_t>(payload_.size());
  return payload_.empty() ? nullptr : payload_.data();
}

void CHeader::mvTakePayload(std::vector<BYTE>& out) {
  out = std::move(payload_);
  payload_.clear();
  payloadCharge_.reset();
}

void CHeader::mvSetPayload(const void* data, int32_t length) {
  payloadCharge_.reset();
  if (length <= 0 || !data) {
    payload_.clear();
    return;
  }
  const BYTE* p = static_cast<const BYTE*>(data);
  payload_.assign(p, p + length);
}
