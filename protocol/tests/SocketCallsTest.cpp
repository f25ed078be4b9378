// How many system calls the sockets make for what they move: bytes already there are
// read without a wait, and the units that go out together (a key-exchange frame, the
// bytes before it, a digest with its length) leave in one send. The bytes themselves
// are checked against a plain reader of the other end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "CryptSocket.h"
#include "FileDataStream.h"
#include "SocketCallWatch.h"
#include "TestSupport.h"
#include "platform/Bytes.h"

using testsupport::Bytes;
using testsupport::Outcome;
using testsupport::runBoth;
using testsupport::SocketCallWatch;
using testsupport::SocketPair;

namespace {

Bytes readPlain(int fd, size_t n) {
  CWinSocket plain(fd);
  Bytes b(n);
  plain.mvRead(b.data(), static_cast<int>(n), 10);
  return b;
}

TEST(SocketCalls, ReadsOfBytesAlreadyThereDoNotWait) {
  SocketPair pair;
  const Bytes sent = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  ASSERT_EQ(::send(pair.fds[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  CWinSocket socket(pair.fds[0]);
  Bytes got(sent.size());
  SocketCallWatch watch(pair.fds[0]);
  // A header's fields: a GUID, a marker, a length.
  socket.mvRead(got.data(), 16, 10);
  socket.mvRead(got.data() + 16, 4, 10);
  socket.mvRead(got.data() + 20, 4, 10);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(watch.polls(), 0);
}

// One unit that goes out in one send: what the server writes, and what the other end
// must read of it.
struct GatheredUnit {
  const char* name;
  int sends;
  std::function<void(int serverFd, int clientFd)> run;
};

TEST(SocketCalls, UnitsThatGoTogetherLeaveInOneSend) {
  const Bytes lead = {0x10, 0, 0, 0, 0, 0, 0, 0};  // an int64 size before the exchange
  const GatheredUnit units[] = {
      {"key-exchange frame", 1,
       [](int serverFd, int clientFd) {
         CryptSocket server(false), client(false, 256);
         server.mvSetHandle(serverFd);
         client.mvSetHandle(clientFd);
         SocketCallWatch watch(serverFd);
         Outcome o = runBoth([&] { server.mvInitServer(); }, [&] { client.mvInitClient(); });
         EXPECT_FALSE(o.server || o.client);
         EXPECT_EQ(watch.sends(), 1);
         server.mvSetHandle(INVALID_SOCKET);
         client.mvSetHandle(INVALID_SOCKET);
       }},
      {"bytes before the exchange with its frame", 1,
       [&lead](int serverFd, int clientFd) {
         CryptSocket server(false), client(false, 256);
         server.mvSetHandle(serverFd);
         client.mvSetHandle(clientFd);
         SocketCallWatch watch(serverFd);
         Outcome o = runBoth([&] { server.mvInitServer(lead); },
                             [&] {
                               EXPECT_EQ(readPlain(clientFd, lead.size()), lead);
                               client.mvInitClient();
                             });
         EXPECT_FALSE(o.server || o.client);
         EXPECT_EQ(watch.sends(), 1);
         // The exchange holds: a message passes.
         const Bytes message = {'p', 'i', 'e', 'c', 'e'};
         Bytes got(message.size());
         o = runBoth([&] { server.miWrite(message.data(), 5, 10); }, [&] { client.mvRead(got.data(), 5, 10); });
         EXPECT_FALSE(o.server || o.client);
         EXPECT_EQ(got, message);
         server.mvSetHandle(INVALID_SOCKET);
         client.mvSetHandle(INVALID_SOCKET);
       }},
      {"digest with its length", 1,
       [](int serverFd, int clientFd) {
         CWinSocket plain(serverFd);
         FileDataStream stream(1024, true);
         const Bytes data = {'a', 'b', 'c'};
         stream.mlSend(plain, 3, [&](uint8_t* buffer, size_t n) {
           std::memcpy(buffer, data.data(), std::min(n, data.size()));
           return std::min(n, data.size());
         });
         EXPECT_EQ(readPlain(clientFd, 3), data);
         SocketCallWatch watch(serverFd);
         stream.mvWriteDigest(plain);
         EXPECT_EQ(watch.sends(), 1);
         // int32 20, then SHA-1("abc").
         const Bytes words = readPlain(clientFd, 24);
         EXPECT_EQ(plat::loadLittleEndian<int32_t>(words.data()), 20);
         EXPECT_EQ(testsupport::hex(Bytes(words.begin() + 4, words.end())), "a9993e364706816aba3e25717850c26c9cd0d89d");
       }},
      {"a small transfer's last piece with its digest", 1,
       [](int serverFd, int clientFd) {
         CryptSocket server(false), client(false, 256);
         server.mvSetHandle(serverFd);
         client.mvSetHandle(clientFd);
         Outcome o = runBoth([&] { server.mvInitServer(); }, [&] { client.mvInitClient(); });
         ASSERT_FALSE(o.server || o.client);
         CWinSocket plain(serverFd);
         FileDataStream stream(1024, true);
         stream.mvJoinDigestToLastPiece();
         const Bytes data = {'a', 'b', 'c'};
         {
           SocketCallWatch watch(serverFd);
           EXPECT_EQ(stream.mlSend(server, 3,
                                   [&](uint8_t* buffer, size_t n) {
                                     std::memcpy(buffer, data.data(), std::min(n, data.size()));
                                     return std::min(n, data.size());
                                   }),
                     3);
           EXPECT_EQ(watch.sends(), 0);  // held for the digest
           stream.mvWriteDigest(plain);
           EXPECT_EQ(watch.sends(), 1);
         }
         // The other end reads the piece as any piece and the words as plain bytes.
         Bytes got(3);
         client.mvRead(got.data(), 3, 10);
         EXPECT_EQ(got, data);
         const Bytes words = readPlain(clientFd, 24);
         EXPECT_EQ(plat::loadLittleEndian<int32_t>(words.data()), 20);
         EXPECT_EQ(testsupport::hex(Bytes(words.begin() + 4, words.end())), "a9993e364706816aba3e25717850c26c9cd0d89d");
         server.mvSetHandle(INVALID_SOCKET);
         client.mvSetHandle(INVALID_SOCKET);
       }},
  };
  for (const GatheredUnit& unit : units) {
    SCOPED_TRACE(unit.name);
    SocketPair pair;
    unit.run(pair.fds[0], pair.fds[1]);
  }
}

// An answer that the reader has just asked for (mbAwaitReadable) on a socket that allows
// blocking receives is waited for in its receive: no poll, one receive for the wait and
// the bytes. Without the permission it is one poll and one receive, as before; both read
// the same bytes, written by a plain sender on the other end.
TEST(SocketCalls, AnAwaitedAnswerIsOneReceive) {
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking receives" : "poll first");
    SocketPair pair;
    CWinSocket socket(pair.fds[0]);
    if (blocking) socket.mvAllowBlockingReceives();
    const Bytes sent = {0, 0, 0, 0};
    std::thread peer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(::send(pair.fds[1], sent.data(), sent.size(), MSG_NOSIGNAL), 4);
    });
    Bytes got(4);
    SocketCallWatch watch(pair.fds[0]);
    EXPECT_TRUE(socket.mbAwaitReadable(10));
    socket.mvRead(got.data(), 4, 10);
    peer.join();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(watch.polls(), blocking ? 0 : 1);
    EXPECT_EQ(watch.receives(), 1);
  }
}

}  // namespace
