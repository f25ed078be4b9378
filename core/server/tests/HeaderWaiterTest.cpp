// The look at a connection's first bytes that decides whether its whole request header
// has come (HeaderWaiter::geLook), which the accepting thread and the header waiter both
// take: a table of what a peer may have sent, over a real socket pair, with frames made
// by the client's own header writer; and that the look takes nothing off the socket.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "CHeader.h"
#include "CWinSocket.h"
#include "platform/Bytes.h"
#include "server/HeaderWaiter.h"

namespace {

using Look = HeaderWaiter::Look;

// A request header's plain frame as the client library writes it, with a file name of
// `nameLength` characters (to make frames of any size).
std::vector<uint8_t> frameOf(size_t nameLength) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  CHeader header;
  header.mvSetOperation(Op_GetFile);
  header.mvSetVault("Demo");
  header.mvSetFileName(std::string(nameLength, 'n'));
  int sendBuffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &sendBuffer, sizeof sendBuffer);
  {
    CWinSocket writer(fds[1]);
    header.mvSendHeader(writer, 10);
    writer.mvSetHandle(INVALID_SOCKET);
  }
  ::close(fds[1]);
  std::vector<uint8_t> frame;
  uint8_t buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) frame.insert(frame.end(), buffer, buffer + got);
  ::close(fds[0]);
  return frame;
}

struct Case {
  const char* name;
  size_t nameLength;  // of the frame's file name
  int64_t sent;       // bytes of the frame sent; -1 all of it
  bool wrongMarker;
  bool peerShutDown;  // the peer shut its side down after sending
  bool peerDone;      // what the caller tells the look
  Look expected;
};

TEST(HeaderWaiterLook, WholeHeaderPartOfOneOrNone) {
  const size_t large = HeaderWaiter::kLookBytes * 3;  // past the look's own bytes
  const size_t huge = 70 * 1024;                      // past the largest frame waited for
  const Case cases[] = {
      {"nothing yet", 8, 0, false, false, false, Look::Wait},
      {"part of the fixed part", 8, 10, false, false, false, Look::Wait},
      {"the fixed part only", 8, CHeader::kFramePrefixSize, false, false, false, Look::Wait},
      {"all but one byte", 8, -2, false, false, false, Look::Wait},
      {"whole small frame", 8, -1, false, false, false, Look::Ready},
      {"all but one byte, the peer done", 8, -2, false, true, true, Look::Close},
      {"the fixed part only, the peer done", 8, CHeader::kFramePrefixSize, false, true, true, Look::Close},
      {"nothing, the peer closed", 8, 0, false, true, false, Look::Close},
      {"a wrong marker", 8, -1, true, false, false, Look::Close},
      {"large frame, all of it", large, -1, false, false, false, Look::Ready},
      {"large frame, past the look's bytes but not whole", large, HeaderWaiter::kLookBytes + 100, false, false, false,
       Look::Wait},
      {"large frame, exactly the look's bytes", large, HeaderWaiter::kLookBytes, false, false, false, Look::Wait},
      {"frame too large to wait for, its fixed part", huge, CHeader::kFramePrefixSize, false, false, false,
       Look::Ready},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = frameOf(c.nameLength);
    ASSERT_GT(frame.size(), CHeader::kFramePrefixSize) << c.name;
    if (c.wrongMarker) frame[16] = 0;
    const size_t sent = c.sent == -1 ? frame.size() : c.sent == -2 ? frame.size() - 1 : static_cast<size_t>(c.sent);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int buffer = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (sent > 0) {
      ASSERT_EQ(::send(fds[1], frame.data(), sent, 0), static_cast<ssize_t>(sent)) << c.name;
    }
    if (c.peerShutDown) ::shutdown(fds[1], SHUT_WR);

    uint8_t seen[HeaderWaiter::kLookBytes];
    size_t seenSize = 12345;
    EXPECT_EQ(HeaderWaiter::geLook(fds[0], c.peerDone, seen, &seenSize), c.expected) << c.name;
    // What it saw is the frame's start, and all of it is still there to read.
    EXPECT_EQ(seenSize, std::min(sent, HeaderWaiter::kLookBytes)) << c.name;
    EXPECT_EQ(std::memcmp(seen, frame.data(), seenSize), 0) << c.name;
    int left = -1;
    ASSERT_EQ(::ioctl(fds[0], FIONREAD, &left), 0);
    EXPECT_EQ(left, static_cast<int>(sent)) << c.name;
    // Without a copy asked for, the answer is the same.
    EXPECT_EQ(HeaderWaiter::geLook(fds[0], c.peerDone), c.expected) << c.name;
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
