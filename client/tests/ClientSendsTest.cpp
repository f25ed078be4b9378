// What the client writes without waiting for the server in between leaves in one send:
// the key of the header switch with the encrypted header, and a one-piece upload's key,
// piece and digest. Only the segmentation changes: a scripted server that speaks the
// server's half with the protocol classes (CHeader, CryptSocket::mvInitServer,
// FileDataStream) decodes the same conversation whether it reads the client's bytes
// directly, through a relay that takes them one byte per receive, or through one that
// takes everything there at once; and the client's sends are counted on its own
// descriptors (SocketCallWatch) against the fault hook that sends every unit apart.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "CryptSocket.h"
#include "FileClient.h"
#include "FileDataStream.h"
#include "Operations.h"
#include "SocketCallWatch.h"
#include "TestSupport.h"
#include "platform/Bytes.h"

using namespace cvclient;
using testsupport::Bytes;

namespace {

constexpr uint32_t kChunk = 4096;

// This process's descriptor of the connection whose other end is `accepted`: the client's
// socket, whose local port is the accepted socket's peer port.
int clientEndOf(const CWinSocket& accepted) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(accepted.miGetHandle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  const uint16_t port = reinterpret_cast<sockaddr_in*>(&peer)->sin_port;
  int found = -1;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      struct stat st {};
      if (fd == accepted.miGetHandle() || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      sockaddr_storage local{};
      socklen_t n = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 && local.ss_family == AF_INET &&
          reinterpret_cast<sockaddr_in*>(&local)->sin_port == port)
        found = fd;
    }
    ::closedir(d);
  }
  return found;
}

// The server's half of a GetFile of `stored` and then, on the same conversation and data
// socket, an AddFile whose data it keeps in `received` (current scheme, encrypted header).
struct Script {
  Bytes stored, received;
  bool countClientSends = false;  // only where the client's descriptors are its peers'
  int keyAndHeaderSends = -1;     // the client's sends from the server's key to the encrypted header
  int uploadSends = -1;           // the client's sends from the server's key to the digest
  int32_t getAnswer = 1, addAnswer = 1;
  CWinSocket listener;
  int port = 0;

  Script() {
    AddrInfoList any = testsupport::numericEntry("127.0.0.1", 0);
    listener.mvCreate(any[0]);
    listener.mvBind(any[0]);
    listener.mvListen();
    port = testsupport::boundPort(listener);
  }
  ~Script() { listener.mvCloseQuiet(); }

  // The accepted connections, closed when the script ends (closeAll).
  std::vector<std::unique_ptr<CWinSocket>> accepted;
  CWinSocket* accept() {
    SOCKET s = INVALID_SOCKET;
    EXPECT_TRUE(listener.mbAccept(s));
    accepted.push_back(std::make_unique<CWinSocket>(s));
    return accepted.back().get();
  }
  void closeAll() {
    for (auto& socket : accepted) socket->mvCloseQuiet();
  }

  // The init step's header switch; the client's sends are counted from the server's key.
  void switchHeader(CWinSocket& control, const CHeader& plain, int* sends) {
    std::unique_ptr<testsupport::SocketCallWatch> watch;
    if (sends) watch = std::make_unique<testsupport::SocketCallWatch>(clientEndOf(control));
    CryptSocket crypt(false);
    crypt.mvSetHandle(control.miGetHandle());
    crypt.mvInitServer(CryptSocket::Bytes{0, 0, 0, 0});
    CHeader second;
    second.mvRecvHeaderEncrypted(crypt, 10);
    crypt.mvSetHandle(INVALID_SOCKET);
    if (sends) *sends = watch->sends();
    EXPECT_EQ(*second.mpGetTransferGuid(), *plain.mpGetTransferGuid());
    EXPECT_EQ(second.miGetOperation(), plain.miGetOperation());
    EXPECT_EQ(second.mzGetVault(), plain.mzGetVault());
  }

  void run() {
    auto control = accept();
    CHeader get;
    get.mvReceiveHeader(*control, 10);
    EXPECT_EQ(get.miGetOperation(), Op_GetFile);
    auto data = accept();
    CHeader pairing;
    pairing.mvReceiveHeader(*data, 10);
    EXPECT_EQ(pairing.miGetOperation(), Op_Data);

    switchHeader(*control, get, countClientSends ? &keyAndHeaderSends : nullptr);
    testsupport::writeWord(*control, 0);
    {
      std::vector<uint8_t> lead(8);
      plat::storeLittleEndian<int64_t>(lead.data(), static_cast<int64_t>(stored.size()));
      CryptSocket cipher(false);
      cipher.mvSetHandle(data->miGetHandle());
      cipher.mvInitServer(lead);
      FileDataStream stream(kChunk, true);
      size_t at = 0;
      stream.mlSend(cipher, static_cast<int64_t>(stored.size()), [&](uint8_t* buffer, size_t n) {
        n = std::min(n, stored.size() - at);
        std::memcpy(buffer, stored.data() + at, n);
        at += n;
        return n;
      });
      stream.mvWriteDigest(*data);
      cipher.mvSetHandle(INVALID_SOCKET);
    }
    testsupport::writeWord(*control, 0);
    getAnswer = testsupport::readWord(*control);
    if (getAnswer < 0) return;
    testsupport::writeWord(*control, 0);

    CHeader add;
    add.mvReceiveHeader(*control, 10);
    EXPECT_EQ(add.miGetOperation(), Op_AddFile);
    switchHeader(*control, add, nullptr);
    testsupport::writeWord(*control, 0);
    uint8_t sizeBytes[8];
    data->mvRead(sizeBytes, 8, 10);
    const int64_t size = plat::loadLittleEndian<int64_t>(sizeBytes);
    EXPECT_EQ(size, add.mllGetFileSize());
    {
      std::unique_ptr<testsupport::SocketCallWatch> watch;
      if (countClientSends) watch = std::make_unique<testsupport::SocketCallWatch>(clientEndOf(*data));
      CryptSocket cipher(false);
      cipher.mvSetHandle(data->miGetHandle());
      cipher.mvInitServer();
      FileDataStream stream(kChunk, true);
      stream.mvReceive(cipher, size, [&](const uint8_t* p, size_t n) { received.insert(received.end(), p, p + n); });
      stream.mvCheckDigest(*data);
      cipher.mvSetHandle(INVALID_SOCKET);
      if (watch) uploadSends = watch->sends();
    }
    testsupport::writeWord(*control, 0);
    addAnswer = testsupport::readWord(*control);
    if (addAnswer >= 0) testsupport::writeWord(*control, 0);
  }
};

// Carries each connection of the client to the script's listener and back, taking at
// most `piece` bytes per receive (1: byte by byte), and keeps what the client sent on
// each connection.
struct Relay {
  size_t piece;
  int to;
  CWinSocket front;
  int port = 0;
  std::thread acceptor;
  std::vector<std::thread> carriers;  // touched by the acceptor only until it is joined
  Bytes fromClient[2];                // control, data

  Relay(size_t readPiece, int scriptPort) : piece(readPiece), to(scriptPort) {
    AddrInfoList any = testsupport::numericEntry("127.0.0.1", 0);
    front.mvCreate(any[0]);
    front.mvBind(any[0]);
    front.mvListen();
    port = testsupport::boundPort(front);
  }
  ~Relay() {
    front.mvCloseQuiet();
    finish();
  }

  // Accepts the control and the data connection, each carried on a thread of its own.
  void start() {
    acceptor = std::thread([this] {
      for (Bytes& kept : fromClient) {
        SOCKET client = INVALID_SOCKET;
        if (!front.mbAccept(client)) return;
        CWinSocket back;
        AddrInfoList target = testsupport::numericEntry("127.0.0.1", to);
        back.mvCreate(target[0], true);
        back.mvConnect(target[0]);
        const int server = back.miGetHandle();
        back.mvSetHandle(INVALID_SOCKET);
        carriers.emplace_back([this, client, server, &kept] { pump(client, server, kept); });
      }
    });
  }

  // Waits until both connections have ended.
  void finish() {
    if (acceptor.joinable()) acceptor.join();
    for (std::thread& t : carriers)
      if (t.joinable()) t.join();
  }

  void pump(int client, int server, Bytes& kept) {
    std::vector<uint8_t> buffer(piece);
    bool open[2] = {true, true};  // client -> server, server -> client
    while (open[0] || open[1]) {
      pollfd p[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {server, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (::poll(p, 2, 10000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? client : server, into = i == 0 ? server : client;
        const ssize_t n = ::recv(from, buffer.data(), piece, 0);
        if (n <= 0) {
          ::shutdown(into, SHUT_WR);
          open[i] = false;
          continue;
        }
        if (i == 0) kept.insert(kept.end(), buffer.begin(), buffer.begin() + n);
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(into, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += w;
        }
      }
    }
    ::close(client);
    ::close(server);
  }
};

struct Case {
  const char* name;
  size_t relayPiece;  // 0: the script reads the client directly
  bool separateSends;
};

// The conversation both tests drive, over a client on `port`: a get of version 1 of
// document 5 of "Demo", its bytes into `got`, then an add of `upload` read from a pipe;
// `separateSends` gives each of the client's units its own send.
void getThenAdd(int port, bool separateSends, const Bytes& upload, Bytes& got) {
  ClientOptions o;
  o.port = port;
  o.chunkSize = kChunk;
  o.timeoutSeconds = 10;
  FileClient client(o);
  FaultHooks faults;
  faults.separateSends = separateSends;
  client.mvSetFaults(faults);
  FileRequest r;
  r.vault = "Demo";
  r.fileId = 5;
  r.revision = 1;
  r.versionUid = 99;
  EXPECT_EQ(client.GetFileInto(r,
                               [&](const uint8_t* p, size_t n) {
                                 got.insert(got.end(), p, p + n);
                                 return S_OK;
                               }),
            0)
      << client.last().text;
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_EQ(::write(pipeEnds[1], upload.data(), upload.size()), static_cast<ssize_t>(upload.size()));
  ::close(pipeEnds[1]);
  EXPECT_EQ(client.AddFile(r, LocalSource{pipeEnds[0], {}, static_cast<int64_t>(upload.size())}), 0)
      << client.last().text;
  ::close(pipeEnds[0]);
  client.mvClose();
}

class ClientSends : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ClientSends, UnitsWithoutAWaitLeaveTogetherAndEveryPeerReadsTheSameConversation) {
  const Case c = GetParam();
  Script script;
  script.stored = testsupport::patterned(3000, 5);
  script.countClientSends = c.relayPiece == 0;
  std::unique_ptr<Relay> relay;
  if (c.relayPiece > 0) {
    relay = std::make_unique<Relay>(c.relayPiece, script.port);
    relay->start();
  }
  std::thread server([&] {
    if (auto e = testsupport::catchSocketError([&] { script.run(); })) ADD_FAILURE() << e->mzGetErrorText();
    script.closeAll();
  });

  Bytes got;
  const Bytes upload = testsupport::patterned(2500, 9);
  getThenAdd(relay ? relay->port : script.port, c.separateSends, upload, got);
  server.join();
  relay.reset();

  EXPECT_EQ(got, script.stored);
  EXPECT_EQ(script.received, upload);
  EXPECT_EQ(script.getAnswer, 0);
  EXPECT_EQ(script.addAnswer, 0);
  if (c.relayPiece == 0) {
    // Key and encrypted header; key, piece and digest: one send each, or (the hook)
    // the key's frame, the length message, the header; the key, the piece, the digest.
    if (c.separateSends) {
      EXPECT_GE(script.keyAndHeaderSends, 3);
      EXPECT_GE(script.uploadSends, 3);
    } else {
      EXPECT_EQ(script.keyAndHeaderSends, 1);
      EXPECT_EQ(script.uploadSends, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientSends,
                         ::testing::Values(Case{"Direct", 0, false}, Case{"DirectApart", 0, true},
                                           Case{"ByteByByte", 1, false}, Case{"ByteByByteApart", 1, true},
                                           Case{"AllAtOnce", 65536, false}, Case{"AllAtOnceApart", 65536, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The streams of the gathered and the separate sends are the same length on each
// connection: the gathering adds and drops nothing (their bytes differ only by the
// session keys and GUIDs drawn for each conversation).
TEST(ClientSendsStreams, GatheredAndSeparateSendsCarryAsManyBytesOnEachConnection) {
  size_t lengths[2][2] = {};
  for (int apart = 0; apart < 2; ++apart) {
    Script script;
    script.stored = testsupport::patterned(1000, 3);
    Relay relay(65536, script.port);
    relay.start();
    std::thread server([&] {
      if (auto e = testsupport::catchSocketError([&] { script.run(); })) ADD_FAILURE() << e->mzGetErrorText();
      script.closeAll();
    });
    Bytes got;
    const Bytes upload = testsupport::patterned(700, 1);
    getThenAdd(relay.port, apart == 1, upload, got);
    server.join();
    relay.finish();
    EXPECT_EQ(script.received, upload);
    for (int i = 0; i < 2; ++i) lengths[apart][i] = relay.fromClient[i].size();
  }
  EXPECT_GT(lengths[0][0], 0u);
  EXPECT_GT(lengths[0][1], 0u);
  EXPECT_EQ(lengths[0][0], lengths[1][0]) << "control";
  EXPECT_EQ(lengths[0][1], lengths[1][1]) << "data";
}
