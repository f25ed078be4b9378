/*
 * Moves length-prefixed frame bodies over a socket and reports failures as CWinSocketExceptions
 * naming the calling routine. A receive takes the length, checks it, fills a Blob in place and
 * lets a callback parse it; a send builds the Blob first, then writes length and body separately.
 * Nothing is kept between calls.
 */
#include "FrameHelpers.h"

#include <climits>
#include <cstring>
#include <exception>

#include "platform/Bytes.h"
#include "platform/ResultCodes.h"

namespace frames {

void throwInvalidVersion(const char* routine) {
  throw CWinSocketException(E_KESH_PROGRAM_VERSION_MISMATCH, kInvalidVersion, routine, 0);
}

void throwInvalidHeader(const char* routine) { throw CWinSocketException(E_INVALIDARG, kInvalidHeader, routine, 0); }

void readBytes(CWinSocket& socket, void* buffer, int n, int timeout, const char* routine) {
  try {
    socket.mvRead(buffer, n, timeout);
  } catch (CWinSocketException& e) {
    // The exception is caught by reference and rethrown with a bare throw, so the socket's own
    // error code survives.
    e.mvSetFunction(routine);
    throw;
  }
}

void writeBytes(CWinSocket& socket, const void* buffer, int n, int timeout, const char* routine) {
  try {
    socket.miWrite(buffer, n, timeout);
  } catch (CWinSocketException& e) {
    e.mvSetFunction(routine);
    throw;
  }
}

int32_t readInt32(CWinSocket& socket, int timeout, const char* routine) {
  BYTE b[4];
  readBytes(socket, b, 4, timeout, routine);
  // The byte order is fixed whatever the host: 2C 01 00 00 gives 300.
  return plat::loadLittleEndian<int32_t>(b);
}

void writeInt32(CWinSocket& socket, int32_t value, int timeout, const char* routine) {
  BYTE b[4];
  plat::storeLittleEndian(b, value);
  writeBytes(socket, b, 4, timeout, routine);
}

void receiveBody(CWinSocket& socket, int timeout, int32_t maxLength, const char* routine,
                 const std::function<bool(Blob&)>& parse) {
  receiveBodyOfLength(socket, readInt32(socket, timeout, routine), timeout, maxLength, routine, parse);
}

void receiveBodyOfLength(CWinSocket& socket, int32_t length, int timeout, int32_t maxLength, const char* routine,
                         const std::function<bool(Blob&)>& parse, const LongBodyRule* rule) {
  // The length comes from the peer: refuse it before reserving anything.
  if (length < 0 || length > maxLength) throwInvalidHeader(routine);
  int32_t first = 0;  // bytes read before the rest
  BYTE head[64];
  // The head must fit the 64-byte array and lie within the body, or the first read would overrun
  // the array or take bytes beyond this frame.
  if (rule && length > rule->plainMax) {
    // Only a body whose first bytes allow it may be that long: those first.
    if (rule->headSize <= 0 || rule->headSize > static_cast<int>(sizeof head) || length < rule->headSize)
      throwInvalidHeader(routine);
    readBytes(socket, head, rule->headSize, timeout, routine);
    if (!rule->allowsLonger(head)) throwInvalidHeader(routine);
    first = rule->headSize;
  }
  Blob body;
  BYTE* buffer = nullptr;
  try {
    buffer = body.mpReserve(static_cast<uint32_t>(length));
  } catch (const std::exception&) {
    throwInvalidHeader(routine);
  }
  if (first > 0) std::memcpy(buffer, head, static_cast<size_t>(first));
  // With length 100 and a head of 16, the remaining 84 bytes land at offset 16. A head that was
  // the whole body leaves nothing to read.
  if (first == 0 || length > first) readBytes(socket, buffer + first, length - first, timeout, routine);
  bool versionOk = false;
  try {
    body.mvSetLength(static_cast<uint32_t>(length));
    body.mvSetPosition(0);
    versionOk = parse(body);
  } catch (const std::exception&) {  // "End of blob", bad_alloc
    throwInvalidHeader(routine);
  }
  // Thrown outside the try, so the handler above cannot turn a version mismatch into an invalid
  // header.
  if (!versionOk) throwInvalidVersion(routine);
}

void buildBody(Blob& body, const char* routine, const std::function<void(Blob&)>& write) {
  try {
    write(body);
  } catch (const std::exception&) {
    throw CWinSocketException(E_OUTOFMEMORY, kSendFailed, routine, 0);
  }
  // The frame carries the length as an int32.
  if (body.miGetLength() > static_cast<uint32_t>(INT32_MAX))
    throw CWinSocketException(E_OUTOFMEMORY, kSendFailed, routine, 0);
}

void sendBody(CWinSocket& socket, const Blob& body, int timeout, const char* routine) {
  // The casts rely on buildBody's INT32_MAX limit: 2147483648 bytes would be announced as a
  // negative length, which receiveBodyOfLength refuses.
  writeInt32(socket, static_cast<int32_t>(body.miGetLength()), timeout, routine);
  writeBytes(socket, body.mpGetData(), static_cast<int>(body.miGetLength()), timeout, routine);
}

}  // namespace frames
