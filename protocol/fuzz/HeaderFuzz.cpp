// Fuzz target of the request header and its frames: the same bytes go to
//   - CHeader::mvReceiveHeader (plain frame: GUID, marker, length, body),
//   - CHeader::mvReceiveHeaderPlain on a real socket pair, which must read what
//     mvReceiveHeader reads and refuse what it refuses,
//   - the encrypted frame shape (length, body) that the encrypting socket reads,
//   - InfoHeader::mvReceiveHeader (marker, length, body),
//   - CHeader::mbParseBody and InfoHeader::mbParseBody on the bytes as a body,
//   - CHeader::gllFrameSize, which must agree with mvReceiveHeader: a frame that was
//     read has the size it tells, and one it calls bad is not read.
// A failure must be the documented one (a CWinSocketException pointer from the frames,
// std::runtime_error from the body parsers). A header that was read must survive its
// writer: writing it, reading that back and writing again gives the same bytes, and its
// text form and validity check must work on whatever the peer sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Blob.h"
#include "BlobBytes.h"
#include "BufferSocket.h"
#include "CHeader.h"
#include "CWinSocket.h"
#include "CWinSocketException.h"
#include "InfoHeader.h"
#include "platform/ResultCodes.h"

namespace {

// Gives the encrypted frame's body routine to the target.
class ExposedHeader : public CHeader {
 public:
  using CHeader::mvReceiveBody;
};

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "HeaderFuzz: %s\n", what);
  std::abort();
}

template <class F>
bool receives(F&& f) {
  try {
    f();
    return true;
  } catch (const CWinSocketException& e) {
    const HRESULT code = e.mhGetCode();
    if (code != E_INVALIDARG && code != E_KESH_PROGRAM_VERSION_MISMATCH && code != E_ZLC_SOCKET_CLOSED)
      fault("unexpected failure code from a frame");
    return false;
  }
}

template <class H>
std::vector<uint8_t> writtenBody(const H& h) {
  Blob b;
  h.mvWriteBody(b);
  return bytesOf(b);
}

template <class H>
bool parsesBody(H& h, const std::vector<uint8_t>& bytes) {
  Blob b = blobOf(bytes);
  return h.mbParseBody(b);
}

// Writing what was read, reading that and writing again must give the same bytes.
template <class H>
void checkRoundTrip(const H& h) {
  std::vector<uint8_t> once = writtenBody(h);
  H again;
  if (!parsesBody(again, once)) fault("a written body is not read back");
  if (writtenBody(again) != once) fault("a written body changes when read back and written again");
}

void exercise(const CHeader& h) {
  std::ostringstream text;
  h.mvDump(text);
  (void)h.mbIsValid();
  checkRoundTrip(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    BufferSocket socket(data, size);
    CHeader h;
    const int64_t frame = CHeader::gllFrameSize(data, size);
    if (frame > 0 && frame < static_cast<int64_t>(CHeader::kFramePrefixSize)) fault("a frame size below its prefix");
    const bool received = receives([&] { h.mvReceiveHeader(socket, 5); });
    if (received && (frame <= 0 || frame > static_cast<int64_t>(size)))
      fault("a frame was read that its size called bad or incomplete");
    if (received) {
      exercise(h);
      // The frame the header sends reads back as the same header.
      BufferSocket out(nullptr, 0);
      h.mvSendHeader(out, 5);
      BufferSocket in(out.written.data(), out.written.size());
      CHeader back;
      if (!receives([&] { back.mvReceiveHeader(in, 5); })) fault("a sent frame is not received");
      if (writtenBody(back) != writtenBody(h) || !(*back.mpGetTransferGuid() == *h.mpGetTransferGuid()))
        fault("a sent frame arrives changed");
    }
  }
  if (size <= 64 * 1024) {
    // The server's read of the same bytes from a real socket.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      int buffer = 256 * 1024;
      ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      const bool sent = size == 0 || ::send(fds[1], data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(size);
      ::shutdown(fds[1], SHUT_WR);
      if (sent) {
        BufferSocket fieldSocket(data, size);
        CHeader byField, plain;
        CWinSocket real(fds[0]);
        const bool fieldRead = receives([&] { byField.mvReceiveHeader(fieldSocket, 5); });
        const bool plainRead = receives([&] { plain.mvReceiveHeaderPlain(real, 5); });
        if (fieldRead != plainRead) fault("the socket read and the field read disagree");
        if (plainRead && writtenBody(plain) != writtenBody(byField)) fault("the socket read gives another header");
      }
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
  {
    BufferSocket socket(data, size);
    ExposedHeader h;
    if (receives([&] { h.mvReceiveBody(socket, 5, "fuzz"); })) exercise(h);
  }
  {
    BufferSocket socket(data, size);
    InfoHeader info;
    if (receives([&] { info.mvReceiveHeader(socket, 5); })) checkRoundTrip(info);
  }
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    CHeader h;
    if (parsesBody(h, bytes)) exercise(h);
  } catch (const std::runtime_error&) {
  }
  try {
    InfoHeader info;
    if (parsesBody(info, bytes)) checkRoundTrip(info);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
