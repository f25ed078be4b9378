// The client's side of full conversations against a scripted peer that speaks the
// server's half with the protocol classes only (CHeader, CryptSocket::mvInitServer,
// gvSendTransferKey, FileDataStream), so the order of the words is checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "CryptDataSocket.h"
#include "CryptSocket.h"
#include "FileClient.h"
#include "FileDataStream.h"
#include "Operations.h"
#include "TestSupport.h"
#include "platform/Bytes.h"
#include "platform/Com.h"

using namespace cvclient;
using testsupport::Bytes;

namespace {

// Used by the client and the scripted server alike. The test sizes 1500, 2500 and 3001 are not
// multiples of it, so the last piece of each transfer is a short one.
constexpr uint32_t kChunk = 1000;

using testsupport::readWord;
using testsupport::writeWord;

// The two switches are independent: encryption decides only whether the header is sent again
// encrypted, while oldScheme picks the cipher of the data socket, which is used in both cases.
struct Params {
  bool oldScheme;
  bool encryption;
};

// The server's half of one conversation: a GetFile of `stored`, then (keep-alive, the
// data socket reused) an AddFile whose data it returns in `received`.
struct ScriptedServer {
  Params p{};
  Bytes stored;
  Bytes received;
  bool corruptDigest = false;  // sends a wrong digest with the download
  // Both start at 1, so an answer that was never read cannot pass for the expected 0.
  int32_t getAnswer = 1, addAnswer = 1;
  GUID firstGuid{};
  GUID secondDataGuid{};
  bool secondHadNoNewDataSocket = false;
  CWinSocket listener;
  int port = 0;

  // Port 0 lets the system choose a free port, which is then read back. Call this before the
  // client is set up: it needs the port, and a connection made before accept() simply waits in the
  // queue.
  void listen() {
    AddrInfoList any = testsupport::numericEntry("127.0.0.1", 0);
    listener.mvCreate(any[0]);
    listener.mvBind(any[0]);
    listener.mvListen();
    port = testsupport::boundPort(listener);
  }

  std::unique_ptr<CWinSocket> accept() {
    SOCKET s = INVALID_SOCKET;
    EXPECT_TRUE(listener.mbAccept(s));
    return std::make_unique<CWinSocket>(s);
  }

  // Plays the server's side of the header switch: word 0, the key exchange on the control socket,
  // then the same header once more, encrypted. Identifier and operation must match the plain
  // header. Without encryption nothing is sent or read here.
  void switchHeader(CWinSocket& control, const CHeader& plainHeader) {
    if (!p.encryption) return;
    writeWord(control, 0);
    CryptSocket crypt(p.oldScheme);
    crypt.mvSetHandle(control.miGetHandle());
    crypt.mvInitServer();
    CHeader second;
    second.mvRecvHeaderEncrypted(crypt, 10);
    // The handle was only borrowed; it is taken back so that the end of crypt leaves the control
    // socket open for the status words.
    crypt.mvSetHandle(INVALID_SOCKET);
    EXPECT_EQ(*second.mpGetTransferGuid(), *plainHeader.mpGetTransferGuid());
    EXPECT_EQ(second.miGetOperation(), plainHeader.miGetOperation());
  }

  // Runs a new key exchange on each call, so the upload gets its own although it reuses the
  // download's data socket. The caller must detach the handle before the cipher is destroyed,
  // since the data socket is still needed.
  std::unique_ptr<CWinSocket> cipherFor(CWinSocket& data) {
    if (!p.oldScheme) {
      auto c = std::make_unique<CryptSocket>(false);
      c->mvSetHandle(data.miGetHandle());
      c->mvInitServer();
      return c;
    }
    auto c = std::make_unique<CryptDataSocket>(data.miGetHandle(), CryptDataSocket::Role::Server);
    gvSendTransferKey(*c, true);
    return c;
  }

  // Plays both requests in strict order on one thread; a word out of place shows up as a failed
  // expectation or a socket error.
  void run() {
    auto control = accept();
    CHeader get;
    get.mvReceiveHeader(*control, 10);
    EXPECT_EQ(get.miGetOperation(), Op_GetFile);
    EXPECT_EQ(get.miGetTransferMode(), 0);
    firstGuid = *get.mpGetTransferGuid();
    // The second connection is the data socket. Its header repeats the identifier of the request,
    // which ties it to the control socket.
    auto data = accept();
    CHeader pairing;
    pairing.mvReceiveHeader(*data, 10);
    EXPECT_EQ(pairing.miGetOperation(), Op_Data);
    EXPECT_EQ(pairing.miGetFlags(), 2);
    EXPECT_EQ(*pairing.mpGetTransferGuid(), firstGuid);

    // GetFile: header switch, keep-waiting word, init status.
    switchHeader(*control, get);
    // The client must skip the keep-waiting word and take the 0 after it as the status; the same
    // pair comes again after the data and before the finish.
    writeWord(*control, cvclient::kWaitWord);
    writeWord(*control, 0);
    {
      // The size goes ahead in plain, as 8 little-endian bytes, before the key exchange on the
      // data socket.
      uint8_t b[8];
      plat::storeLittleEndian<int64_t>(b, static_cast<int64_t>(stored.size()));
      data->miWrite(b, 8, 10);
      auto cipher = cipherFor(*data);
      const bool hashing = !p.oldScheme;
      FileDataStream stream(kChunk, hashing);
      size_t at = 0;
      stream.mlSend(*cipher, static_cast<int64_t>(stored.size()), [&](uint8_t* buf, size_t n) {
        // Caps the request at what is left, so the copy never runs past the end of stored.
        n = std::min(n, stored.size() - at);
        std::memcpy(buf, stored.data() + at, n);
        at += n;
        return n;
      });
      cipher->mvSetHandle(INVALID_SOCKET);
      if (FileDataStream::gbDigestExchanged(static_cast<int64_t>(stored.size()), p.oldScheme, true)) {
        Bytes d = stream.maFinishDigest();
        // Flips a single bit and keeps the length, so only the comparison of the digests can fail.
        if (corruptDigest) d[3] ^= 1;
        writeWord(*data, static_cast<int32_t>(d.size()));
        data->miWrite(d.data(), static_cast<int>(d.size()), 10);
      }
    }
    writeWord(*control, cvclient::kWaitWord);
    writeWord(*control, 0);
    // The client's verdict on the download. A negative one ends the conversation here, and no
    // AddFile is awaited.
    getAnswer = readWord(*control);
    if (getAnswer < 0) {
      control->mvCloseQuiet();
      data->mvCloseQuiet();
      return;
    }
    writeWord(*control, cvclient::kWaitWord);
    writeWord(*control, 0);  // finish status

    // Keep-alive: AddFile on the same control socket; the data socket is kept.
    CHeader add;
    add.mvReceiveHeader(*control, 10);
    EXPECT_EQ(add.miGetOperation(), Op_AddFile);
    EXPECT_EQ(add.miGetTransferMode(), 0);
    EXPECT_NE(*add.mpGetTransferGuid(), firstGuid);
    // The AddFile header has already arrived, so a look without waiting is enough: S_FALSE means
    // that no new connection is queued and the client kept its data socket.
    secondHadNoNewDataSocket = listener.mhIsDataAvailable(0) == S_FALSE;
    switchHeader(*control, add);
    writeWord(*control, 0);
    HRESULT result = 0;
    {
      uint8_t b[8];
      data->mvRead(b, 8, 10);
      const int64_t size = plat::loadLittleEndian<int64_t>(b);
      EXPECT_EQ(size, add.mllGetFileSize());
      auto cipher = cipherFor(*data);
      FileDataStream stream(kChunk, !p.oldScheme);
      stream.mvReceive(*cipher, size,
                       [&](const uint8_t* buf, size_t n) { received.insert(received.end(), buf, buf + n); });
      cipher->mvSetHandle(INVALID_SOCKET);
      if (FileDataStream::gbDigestExchanged(size, p.oldScheme, true)) {
        // A digest mismatch is kept as the result instead of ending the run, so the client still
        // gets its status word and, after its answer, the failure code.
        if (auto e = testsupport::catchSocketError([&] { stream.mvCheckDigest(*data); })) result = e->mhGetCode();
      }
    }
    writeWord(*control, 0);
    addAnswer = readWord(*control);
    if (addAnswer >= 0) writeWord(*control, result < 0 ? result : 0);  // further failure, or finish
    control->mvCloseQuiet();
    data->mvCloseQuiet();
  }
};

// Creates the file and returns its path; mkstemp replaces the X's in name. The caller unlinks it.
std::string tempFile(const Bytes& content) {
  char name[] = "/tmp/cvclient-conv-XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  if (!content.empty()) {
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ::close(fd);
  return name;
}

// A file that cannot be opened gives empty content, because read fails at once on the handle -1;
// the comparison with the stored bytes then fails.
Bytes readFile(const std::string& path) {
  Bytes out;
  int fd = ::open(path.c_str(), O_RDONLY);
  uint8_t buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  ::close(fd);
  return out;
}

class ClientConversation : public ::testing::TestWithParam<Params> {};

}  // namespace

// Downloads 2500 bytes and uploads 3001 through one FileClient. The upload's size and pattern
// differ from the download's, so bytes left over from the first transfer would be noticed.
TEST_P(ClientConversation, GetThenAddOnOneConversation) {
  const Params p = GetParam();
  ScriptedServer server;
  server.p = p;
  server.stored = testsupport::patterned(2500, 7);
  server.listen();
  // The error is caught inside the thread, since an exception leaving a thread's function would
  // terminate the whole test program.
  std::thread t([&] {
    auto e = testsupport::catchSocketError([&] { server.run(); });
    if (e) {
      ADD_FAILURE() << e->mzGetErrorText();
    }
  });

  ClientOptions o;
  o.port = server.port;
  o.useOldCrypt = p.oldScheme;
  o.useEncryption = p.encryption;
  o.chunkSize = kChunk;
  o.timeoutSeconds = 10;
  FileClient client(o);
  FileRequest r;
  r.vault = "Demo";
  r.fileId = 5;
  r.revision = 1;
  r.versionUid = 99;
  const std::string out = tempFile({});
  EXPECT_EQ(client.GetFile(r, LocalSink{-1, out}), 0) << client.last().text;
  EXPECT_EQ(readFile(out), server.stored);
  EXPECT_EQ(client.last().bytes, 2500);
  EXPECT_TRUE(client.mbConversationOpen());
  EXPECT_TRUE(client.mbDataSocketKept());

  const Bytes upload = testsupport::patterned(3001, 9);
  const std::string in = tempFile(upload);
  EXPECT_EQ(client.AddFile(r, LocalSource{-1, in, -1}), 0) << client.last().text;
  // The server's thread writes the fields compared below, so they may be read only after the join.
  t.join();
  EXPECT_EQ(server.getAnswer, 0);
  EXPECT_EQ(server.addAnswer, 0);
  EXPECT_EQ(server.received, upload);
  EXPECT_TRUE(server.secondHadNoNewDataSocket);
  if (p.oldScheme) {
    EXPECT_TRUE(client.mrPeerSecret().known);
  }
  ::unlink(out.c_str());
  ::unlink(in.c_str());
}

// Checks both ends of a refused download: GetFile returns kBadDigest, the server reads the same
// code as the client's answer, and the conversation does not stay open for another request.
TEST_P(ClientConversation, WrongDigestIsAnsweredWithBadData) {
  const Params p = GetParam();
  if (p.oldScheme) GTEST_SKIP() << "no digest travels in the old scheme";
  ScriptedServer server;
  server.p = p;
  server.stored = testsupport::patterned(1500, 3);
  server.corruptDigest = true;
  server.listen();
  std::thread t([&] {
    auto e = testsupport::catchSocketError([&] { server.run(); });
    if (e) {
      ADD_FAILURE() << e->mzGetErrorText();
    }
  });
  ClientOptions o;
  o.port = server.port;
  o.useEncryption = p.encryption;
  o.chunkSize = kChunk;
  o.timeoutSeconds = 10;
  FileClient client(o);
  FileRequest r;
  r.vault = "Demo";
  r.fileId = 5;
  const std::string out = tempFile({});
  EXPECT_EQ(client.GetFile(r, LocalSink{-1, out}), kBadDigest);
  t.join();
  EXPECT_EQ(server.getAnswer, kBadDigest);
  EXPECT_FALSE(client.mbConversationOpen());
  ::unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Schemes, ClientConversation,
                         ::testing::Values(Params{false, true}, Params{false, false}, Params{true, true},
                                           Params{true, false}),
                         [](const ::testing::TestParamInfo<Params>& i) {
                           // Builds the test's name from the two switches, for example "OldPlain"
                           // for {true, false}; googletest needs the names to be unique and free
                           // of spaces.
                           return std::string(i.param.oldScheme ? "Old" : "Current") +
                                  (i.param.encryption ? "Encrypted" : "Plain");
                         });
