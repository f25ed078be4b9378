// How many system calls the sockets make for what they move: bytes already there are
// read without a wait, and the units that go out together (a key-exchange frame, the
// bytes before it, a digest with its length) leave in one send. The bytes themselves
// are checked against a plain reader of the other end.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "CHeader.h"
#include "Connection.h"
#include "CryptSocket.h"
#include "FileDataStream.h"
#include "SocketCallWatch.h"
#include "TestSupport.h"
#include "platform/Bytes.h"
#include "platform/Com.h"
#include "platform/testing/AllocationWatch.h"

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
      {"the client's key with what it writes next", 1,
       [](int serverFd, int clientFd) {
         CryptSocket server(false), client(false, 256);
         server.mvSetHandle(serverFd);
         client.mvSetHandle(clientFd);
         const Bytes message = {'h', 'e', 'a', 'd', 'e', 'r'};
         Bytes got(message.size());
         int sends = -1;
         Outcome o = runBoth(
             [&] {
               server.mvInitServer();
               server.mvRead(got.data(), static_cast<int>(got.size()), 10);
             },
             [&] {
               SocketCallWatch watch(clientFd);
               client.mvInitClient(true);
               EXPECT_EQ(watch.sends(), 0);  // the key is held
               client.miWrite(message.data(), static_cast<int>(message.size()), 10);
               client.mvSendHeldWrites(10);
               sends = watch.sends();
             });
         EXPECT_FALSE(o.server || o.client);
         EXPECT_EQ(sends, 1);
         // The server read the key and then the message, as from two sends.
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

// A small transfer's one piece and its digest leave in one write from one block: the
// hold grows once, never to a second block of twice the piece's size that copies the
// piece again. The bytes are the piece and the SHA-1 frame (against OpenSSL's SHA-1).
TEST(SocketCalls, ASmallTransfersPieceAndDigestAreHeldInOneBlock) {
  constexpr size_t kPiece = 64 << 10;
  Bytes data(kPiece);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  SocketPair pair;
  Bytes got;
  plat::testing::resetLargestAllocation();
  size_t largest = 0;
  Outcome o = runBoth(
      [&] {
        CWinSocket plain(pair.fds[0]);
        FileDataStream stream(kPiece, true);
        stream.mvJoinDigestToLastPiece();
        SocketCallWatch watch(pair.fds[0]);
        EXPECT_EQ(stream.mlSend(plain, static_cast<int64_t>(kPiece),
                                [&](uint8_t* buffer, size_t n) {
                                  const size_t k = std::min(n, data.size());
                                  std::memcpy(buffer, data.data(), k);
                                  return k;
                                }),
                  static_cast<int64_t>(kPiece));
        stream.mvWriteDigest(plain);
        largest = plat::testing::largestAllocation();
        EXPECT_EQ(watch.sends(), 1);
        plain.mvSetHandle(INVALID_SOCKET);
      },
      [&] { got = readPlain(pair.fds[1], kPiece + 24); });
  EXPECT_FALSE(o.server || o.client);
  EXPECT_LT(largest, 2 * kPiece);
  ASSERT_EQ(got.size(), kPiece + 24);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  uint8_t sha[EVP_MAX_MD_SIZE];
  unsigned shaLength = 0;
  ASSERT_EQ(EVP_Digest(data.data(), data.size(), sha, &shaLength, EVP_sha1(), nullptr), 1);
  ASSERT_EQ(shaLength, 20u);
  EXPECT_EQ(Bytes(got.begin() + kPiece, got.begin() + kPiece + 4), (Bytes{20, 0, 0, 0}));
  EXPECT_EQ(Bytes(got.begin() + kPiece + 4, got.end()), Bytes(sha, sha + shaLength));
}

}  // namespace

// ---- read-ahead ----

// A request header (as the client's encoder writes it) followed by the bytes of what the
// client sends next, and the header read back through a socket that reads ahead.
struct ReadAheadCase {
  const char* name;
  bool byteByByte;  // the peer writes one byte at a time (else all in one write)
  int readAhead;    // what the header read may take (0: none)
  int maxReceives;  // receives of the header read at most (-1: not counted)
};

// The bytes of one header as CHeader sends them (a get of "doc.txt" unless told).
Bytes headerFrame(const std::string& vault, int32_t op = Op_GetFile, const char* fileName = "doc.txt") {
  CHeader h;
  h.mvSetOperation(op);
  h.mvSetVault(vault);
  if (fileName) h.mvSetFileName(fileName);
  SocketPair pair;
  CWinSocket writer(pair.fds[1]);
  h.mvSendHeader(writer, 10);
  ::shutdown(pair.fds[1], SHUT_WR);
  Bytes frame;
  uint8_t b[512];
  for (ssize_t got; (got = ::recv(pair.fds[0], b, sizeof b, 0)) > 0;) frame.insert(frame.end(), b, b + got);
  return frame;
}

TEST(SocketCalls, AHeaderReadAheadCostsOneReceiveAndLosesNoByteAfterIt) {
  const Bytes frame = headerFrame("Vault \u00c5");
  const Bytes after = {'n', 'e', 'x', 't', ' ', 'r', 'e', 'q', 'u', 'e', 's', 't'};
  const ReadAheadCase cases[] = {
      {"at once, read ahead", false, Connection::kHeaderReadAhead, 1},
      {"at once, no read-ahead", false, 0, 2},
      {"byte by byte, read ahead", true, Connection::kHeaderReadAhead, -1},
      {"byte by byte, no read-ahead", true, 0, -1},
      {"at once, read-ahead shorter than the frame", false, 30, 2},
  };
  for (const ReadAheadCase& c : cases) {
    SocketPair pair;
    Bytes sent = frame;
    sent.insert(sent.end(), after.begin(), after.end());
    std::thread peer([&] {
      if (!c.byteByByte) {
        (void)!::send(pair.fds[1], sent.data(), sent.size(), MSG_NOSIGNAL);
        return;
      }
      for (uint8_t byte : sent) {
        (void)!::send(pair.fds[1], &byte, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    if (!c.byteByByte) peer.join();
    CWinSocket socket(pair.fds[0]);
    CHeader got;
    int receives = 0;
    {
      SocketCallWatch watch(pair.fds[0]);
      auto e = testsupport::catchSocketError([&] { got.mvReceiveHeaderPlain(socket, 10, c.readAhead); });
      ASSERT_EQ(e, nullptr) << c.name << ": " << e->mzGetErrorText();
      receives = watch.receives();
    }
    if (c.byteByByte) peer.join();
    EXPECT_EQ(got.miGetOperation(), Op_GetFile) << c.name;
    EXPECT_EQ(got.mzGetVault(), "Vault \u00c5") << c.name;
    EXPECT_EQ(got.mzGetFileName(), "doc.txt") << c.name;
    if (c.maxReceives >= 0) {
      EXPECT_LE(receives, c.maxReceives) << c.name;
    }
    if (c.readAhead == 0) {
      EXPECT_EQ(socket.muiReadAhead(), 0u) << c.name;
    }
    // The bytes after the header: through the socket, whatever it read ahead.
    EXPECT_EQ(socket.mhIsDataAvailable(0), S_OK) << c.name;
    Bytes rest(after.size());
    socket.mvRead(rest.data(), static_cast<int>(rest.size()), 10);
    EXPECT_EQ(rest, after) << c.name;
    EXPECT_EQ(socket.muiReadAhead(), 0u) << c.name;
  }
}

// Bytes read ahead go with the handle to a sharing object and what it leaves comes back:
// the stream reads on in order whoever reads it; a dropped read-ahead is gone.
TEST(SocketCalls, BytesReadAheadGoWithTheHandleBothWays) {
  const Bytes frame = headerFrame("V");
  const Bytes after = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  SocketPair pair;
  Bytes sent = frame;
  sent.insert(sent.end(), after.begin(), after.end());
  ASSERT_EQ(::send(pair.fds[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  CWinSocket owner(pair.fds[0]);
  CHeader got;
  got.mvReceiveHeaderPlain(owner, 10, Connection::kHeaderReadAhead);
  ASSERT_EQ(owner.muiReadAhead(), after.size());
  EXPECT_TRUE(owner.mbAwaitReadable(1));
  {
    CWinSocket sharer;
    sharer.mvShareHandle(owner);
    EXPECT_EQ(owner.muiReadAhead(), 0u);
    uint8_t three[3];
    sharer.mvRead(three, 3, 10);
    EXPECT_EQ(Bytes(three, three + 3), Bytes(after.begin(), after.begin() + 3));
    owner.mvNoteOptionsOf(sharer);
    EXPECT_EQ(sharer.muiReadAhead(), 0u);
    sharer.mvSetHandle(INVALID_SOCKET);
  }
  // Read on past what was read ahead: the rest of it, then the bare stream.
  const Bytes more = {20, 21};
  ASSERT_EQ(::send(pair.fds[1], more.data(), more.size(), 0), 2);
  Bytes rest(after.size() - 3 + more.size());
  owner.mvRead(rest.data(), static_cast<int>(rest.size()), 10);
  Bytes wanted(after.begin() + 3, after.end());
  wanted.insert(wanted.end(), more.begin(), more.end());
  EXPECT_EQ(rest, wanted);

  // Dropped: the next header read starts at the next frame.
  ASSERT_EQ(::send(pair.fds[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  got.mvReceiveHeaderPlain(owner, 10, Connection::kHeaderReadAhead);
  EXPECT_EQ(owner.muiDropReadAhead(), after.size());
  EXPECT_EQ(owner.mhIsDataAvailable(0), S_FALSE);
  EXPECT_EQ(owner.muiReadAhead(), 0u);
}

// A connection reads ahead only once it is known to be a control connection: a data
// socket's header (a first header) leaves the bytes after it on the bare handle, which
// its pairing hands on; a kept conversation's next header reads ahead, and the unasked
// input it drops includes what it read ahead.
TEST(SocketCalls, OnlyAKeptConversationsHeaderIsReadAhead) {
  auto frameOf = [](int32_t op) { return headerFrame("V", op, nullptr); };
  const Bytes after = {7, 7, 7, 7, 7};
  auto sendWithAfter = [&](int fd, const Bytes& frame) {
    Bytes sent = frame;
    sent.insert(sent.end(), after.begin(), after.end());
    return ::send(fd, sent.data(), sent.size(), 0) == static_cast<ssize_t>(sent.size());
  };
  {
    SocketPair pair;
    Connection data;
    data.mvSetControlSocket(pair.fds[0]);
    ASSERT_TRUE(sendWithAfter(pair.fds[1], frameOf(Op_Data)));
    ASSERT_TRUE(data.mbReceiveHeader(10));
    EXPECT_EQ(data.meGetOperation(), Op_Data);
    EXPECT_EQ(data.moGetControlSocket().muiReadAhead(), 0u);
    EXPECT_EQ(readPlain(pair.fds[0], after.size()), after);
    data.moGetControlSocket().mvSetHandle(INVALID_SOCKET);
  }
  {
    SocketPair pair;
    Connection kept;
    kept.mvSetControlSocket(pair.fds[0]);
    const Bytes first = frameOf(Op_GetFile);
    ASSERT_EQ(::send(pair.fds[1], first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(kept.mbReceiveHeader(10));
    EXPECT_EQ(kept.moGetControlSocket().muiReadAhead(), 0u);
    ASSERT_TRUE(sendWithAfter(pair.fds[1], frameOf(Op_GetFile)));
    ASSERT_TRUE(kept.mbReceiveHeader(10));
    EXPECT_EQ(kept.moGetControlSocket().muiReadAhead(), after.size());
    EXPECT_TRUE(kept.mbIsDataAvailable(0));
    EXPECT_EQ(kept.muiDiscardUnaskedInput(), after.size());
    EXPECT_FALSE(kept.mbIsDataAvailable(0));
    kept.moGetControlSocket().mvSetHandle(INVALID_SOCKET);
  }
}

// A kept conversation waits for its next request in the read-ahead receive of the header
// that follows (its control socket allows blocking receives): the wait and the header
// read cost one receive and no poll. A header that comes byte by byte, a peer that
// closes, and one that sends nothing in time are told as before, and the bytes after the
// header come back intact. A conversation whose control socket is not known yet (its
// first header may be a data socket's) waits with poll and reads nothing ahead.
TEST(SocketCalls, AKeptConversationsWaitForItsNextHeaderIsItsReadAhead) {
  const Bytes frame = headerFrame("V");
  const Bytes after = {9, 8, 7, 6, 5};
  Bytes sent = frame;
  sent.insert(sent.end(), after.begin(), after.end());
  enum class Peer { AtOnce, ByteByByte, Closes, Silent };
  const struct {
    const char* name;
    Peer peer;
    bool known;  // a first header was read: the control socket is known
    bool available;
    int maxPolls, maxReceives;  // -1: not counted
  } cases[] = {
      {"at once", Peer::AtOnce, true, true, 0, 1},          {"byte by byte", Peer::ByteByByte, true, true, -1, -1},
      {"the peer closes", Peer::Closes, true, false, 0, 1}, {"nothing in time", Peer::Silent, true, false, -1, -1},
      {"a first header", Peer::AtOnce, false, true, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Connection conversation;
    conversation.mvSetControlSocket(pair.fds[0]);
    if (c.known) {
      ASSERT_EQ(::send(pair.fds[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
      ASSERT_TRUE(conversation.mbReceiveHeader(10));
    }
    std::thread peer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      switch (c.peer) {
        case Peer::AtOnce:
          (void)!::send(pair.fds[1], sent.data(), sent.size(), MSG_NOSIGNAL);
          break;
        case Peer::ByteByByte:
          for (uint8_t byte : sent) {
            (void)!::send(pair.fds[1], &byte, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          break;
        case Peer::Closes:
          ::shutdown(pair.fds[1], SHUT_WR);
          break;
        case Peer::Silent:
          break;
      }
    });
    bool available = false;
    int polls = 0, receives = 0;
    {
      SocketCallWatch watch(pair.fds[0]);
      available = conversation.mbIsDataAvailable(1);
      if (available) {
        EXPECT_TRUE(conversation.mbReceiveHeader(10));
        EXPECT_EQ(conversation.meGetOperation(), Op_GetFile);
      }
      polls = watch.polls();
      receives = watch.receives();
    }
    peer.join();
    EXPECT_EQ(available, c.available);
    if (c.maxPolls >= 0) {
      EXPECT_LE(polls, c.maxPolls);
    }
    if (c.maxReceives >= 0) {
      EXPECT_LE(receives, c.maxReceives);
    }
    CWinSocket& control = conversation.moGetControlSocket();
    if (c.peer == Peer::Silent) {
      // Nothing was taken: the header sent now is read whole.
      ASSERT_EQ(::send(pair.fds[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
      EXPECT_TRUE(conversation.mbIsDataAvailable(1));
      EXPECT_TRUE(conversation.mbReceiveHeader(10));
    }
    if (c.peer != Peer::Closes) {
      if (!c.known) {
        EXPECT_EQ(control.muiReadAhead(), 0u);
      }
      // The bytes after the header: through the socket, whatever it read ahead.
      Bytes rest(after.size());
      control.mvRead(rest.data(), static_cast<int>(rest.size()), 10);
      EXPECT_EQ(rest, after);
      EXPECT_EQ(control.muiReadAhead(), 0u);
    }
    control.mvSetHandle(INVALID_SOCKET);
  }
}
