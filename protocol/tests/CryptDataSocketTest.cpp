// The file-data socket and the file data of a transfer: both ends over a socket pair in
// every scheme, the RC4 bytes against `openssl enc -rc4`, the digest against
// `openssl dgst -sha1` and Python's hashlib, the hand-over of the transfer secret with
// its renewal rules, and the failures (wrong digest, short stream, bad secret length).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CryptDataSocket.h"
#include "CryptSocket.h"
#include "FileDataStream.h"
#include "TestSupport.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

using testsupport::Bytes;
using testsupport::catchSocketError;
using testsupport::hex;
using testsupport::Outcome;
using testsupport::patterned;
using testsupport::runBoth;
using testsupport::SocketPair;
using testsupport::text;

namespace {

constexpr HRESULT kBadKey = NTE_BAD_KEY;
constexpr HRESULT kBadLen = NTE_BAD_LEN;
constexpr HRESULT kBadData = NTE_BAD_DATA;
constexpr uint32_t kChunk = 4096;

// A source that hands out `data` in the sizes asked for.
FileDataStream::Source sourceOf(const Bytes& data) {
  auto at = std::make_shared<size_t>(0);
  return [&data, at](uint8_t* buffer, size_t n) {
    const size_t k = std::min(n, data.size() - *at);
    std::memcpy(buffer, data.data() + *at, k);
    *at += k;
    return k;
  };
}
FileDataStream::Sink sinkInto(Bytes& out, std::vector<size_t>* pieces = nullptr) {
  return [&out, pieces](const uint8_t* buffer, size_t n) {
    out.insert(out.end(), buffer, buffer + n);
    if (pieces) pieces->push_back(n);
  };
}

// A clock whose "now" runs ahead of the system's by a settable offset.
class OffsetClock : public plat::Clock {
 public:
  explicit OffsetClock(plat::Clock& real) : real_(real) {}
  uint64_t monotonicMs() override { return real_.monotonicMs(); }
  int64_t realtimeNs() override { return real_.realtimeNs() + offsetSeconds * 1000000000LL; }
  int64_t offsetSeconds = 0;

 private:
  plat::Clock& real_;
};

class CryptDataSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransferSecret::instance().mvForget();
    TransferSettings::gvOverride(TransferSettings{});
  }
  void TearDown() override {
    plat::setClock(nullptr);
    TransferSecret::instance().mvForget();
    TransferSettings::gvOverride(TransferSettings{});
  }
  static void settings(bool encrypt, DWORD hours = 6) {
    TransferSettings s;
    s.useEncryptionFileTransfer = encrypt;
    s.keyChangeFrequencyHours = hours;
    TransferSettings::gvOverride(s);
  }
};

// ---- round trips in every scheme ----

enum class Mode { OldPlain, OldRc4, CurrentDigest, CurrentNoDigest };
const char* name(Mode m) {
  switch (m) {
    case Mode::OldPlain:
      return "OldPlain";
    case Mode::OldRc4:
      return "OldRc4";
    case Mode::CurrentDigest:
      return "CurrentDigest";
    case Mode::CurrentNoDigest:
      return "CurrentNoDigest";
  }
  return "?";
}

// The data step of one transfer: the server (fds[0]) sends or receives `data` through
// the encrypting socket of the mode; the peer does the opposite. The size travels
// ahead, plain; the digest after, as the mode says.
struct Transfer {
  Mode mode;
  bool serverSends;
  Bytes received;
  std::vector<size_t> pieces;
  Outcome outcome;

  void run(const Bytes& data, PeerTransferSecret& kept) {
    SocketPair pair;
    const bool old = mode == Mode::OldPlain || mode == Mode::OldRc4;
    const bool hashing = mode == Mode::CurrentDigest;
    auto end = [&](bool server, bool sends) {
      const int fd = pair.fds[server ? 0 : 1];
      CWinSocket plain(fd);
      std::unique_ptr<CWinSocket> pieces;
      FileDataStream stream(kChunk, hashing);
      int64_t size = static_cast<int64_t>(data.size());
      if (sends) {
        uint8_t b[8];
        plat::storeLittleEndian<int64_t>(b, size);
        plain.miWrite(b, 8, 10);
      } else {
        uint8_t b[8];
        plain.mvRead(b, 8, 10);
        size = plat::loadLittleEndian<int64_t>(b);
      }
      if (old) {
        auto socket =
            std::make_unique<CryptDataSocket>(fd, server ? CryptDataSocket::Role::Server : CryptDataSocket::Role::Peer);
        if (server)
          gvSendTransferKey(*socket, true);
        else
          gvReceiveTransferKey(*socket, kept, true);
        EXPECT_EQ(socket->mbIsEncrypting(), mode == Mode::OldRc4);
        pieces = std::move(socket);
      } else {
        auto socket = std::make_unique<CryptSocket>(false);
        socket->mvSetHandle(fd);
        if (server)
          socket->mvInitServer();
        else
          socket->mvInitClient();
        pieces = std::move(socket);
      }
      if (sends) {
        EXPECT_EQ(stream.mlSend(*pieces, size, sourceOf(data)), size);
        stream.mvWriteDigest(plain);
      } else {
        stream.mvReceive(*pieces, size, sinkInto(received, &this->pieces));
        stream.mvCheckDigest(plain);
      }
      pieces->mvSetHandle(INVALID_SOCKET);
    };
    outcome = runBoth([&] { end(true, serverSends); }, [&] { end(false, !serverSends); });
  }
};

TEST_F(CryptDataSocketTest, RoundTripsInEverySchemeAndDirection) {
  const size_t sizes[] = {0, 1, kChunk, 3 * kChunk + 123};
  for (Mode mode : {Mode::OldPlain, Mode::OldRc4, Mode::CurrentDigest, Mode::CurrentNoDigest}) {
    settings(mode != Mode::OldPlain);
    for (bool serverSends : {true, false}) {
      for (size_t size : sizes) {
        SCOPED_TRACE(std::string(name(mode)) + (serverSends ? " server sends " : " server receives ") +
                     std::to_string(size));
        TransferSecret::instance().mvForget();
        PeerTransferSecret kept;
        const Bytes data = patterned(size, static_cast<uint8_t>(size));
        Transfer t{mode, serverSends, {}, {}, {}};
        t.run(data, kept);
        ASSERT_FALSE(t.outcome.server) << t.outcome.server->mzGetErrorText() << " "
                                       << t.outcome.server->mzGetFunction();
        ASSERT_FALSE(t.outcome.client) << t.outcome.client->mzGetErrorText() << " "
                                       << t.outcome.client->mzGetFunction();
        EXPECT_EQ(t.received, data);
        // Pieces of one chunk, the last one holding the rest.
        size_t expectedPieces = (size + kChunk - 1) / kChunk;
        ASSERT_EQ(t.pieces.size(), expectedPieces);
        for (size_t i = 0; i + 1 < t.pieces.size(); ++i) EXPECT_EQ(t.pieces[i], kChunk);
        EXPECT_EQ(kept.known, mode == Mode::OldRc4);
      }
    }
  }
}

// ---- the bytes on the wire against openssl and Python ----

// The hand-over over a pair: the server side on fds[0], the peer on fds[1].
void handOver(SocketPair& pair, CryptDataSocket& server, CryptDataSocket& peer, PeerTransferSecret& kept) {
  Outcome o = runBoth([&] { gvSendTransferKey(server, true); }, [&] { gvReceiveTransferKey(peer, kept, true); });
  ASSERT_FALSE(o.server) << o.server->mzGetErrorText();
  ASSERT_FALSE(o.client) << o.client->mzGetErrorText();
  (void)pair;
}

TEST_F(CryptDataSocketTest, Rc4BuffersDecryptWithOpensslUnderMd5OfTheSecret) {
  settings(true);
  SocketPair pair;
  CryptDataSocket server(pair.fds[0]);
  CryptDataSocket peer(pair.fds[1], CryptDataSocket::Role::Peer);
  PeerTransferSecret kept;
  ASSERT_NO_FATAL_FAILURE(handOver(pair, server, peer, kept));

  // The secret: 72 bytes, the UTF-16LE text of a lower-case GUID, as Python reads it.
  ASSERT_EQ(kept.bytes.size(), 72u);
  EXPECT_EQ(kept.bytes, TransferSecret::instance().maCopy());
  const std::string guid =
      plat::testing::pythonOutput("import uuid,sys; t=bytes.fromhex('" + hex(kept.bytes) +
                                  "').decode('utf-16-le'); assert str(uuid.UUID(t))==t; sys.stdout.write(t)");
  EXPECT_EQ(guid.size(), 36u);
  const std::string md5 = plat::testing::pythonOutput(
      "import hashlib,sys; sys.stdout.write(hashlib.md5(bytes.fromhex('" + hex(kept.bytes) + "')).hexdigest())");
  EXPECT_EQ(md5, hex(CryptDataSocket::gaDeriveKey(kept.bytes)));

  // Sizes on both sides of the socket's 64 KiB work buffer; each buffer restarts the
  // key stream, so the same plain bytes give the same ciphertext twice.
  plat::testing::TempDir dir;
  for (size_t size : {size_t{1}, size_t{1000}, CryptDataSocket::kWorkSize + 17}) {
    SCOPED_TRACE(size);
    const Bytes plain = patterned(size, 7);
    Bytes wire[2];
    for (Bytes& w : wire) {
      Outcome o = runBoth([&] { server.miWrite(plain.data(), static_cast<int>(size), 10); },
                          [&] {
                            w.resize(size);
                            peer.CWinSocket::mvRead(w.data(), static_cast<int>(size), 10);
                          });
      ASSERT_FALSE(o.server || o.client);
    }
    if (size > 1) {
      EXPECT_NE(wire[0], plain);  // one byte may match by chance
    }
    EXPECT_EQ(wire[0], wire[1]);
    ASSERT_TRUE(plat::testing::writeWhole(dir / "c.bin", text(wire[0])));
    const std::string decrypted = plat::testing::outputOf(
        "openssl enc -d -rc4 -provider legacy -provider default -nosalt -K " + md5 + " -in " + (dir / "c.bin"));
    EXPECT_EQ(decrypted, text(plain));
    // And the other way: what openssl encrypts, our peer socket decrypts.
    ASSERT_TRUE(plat::testing::writeWhole(dir / "p.bin", text(plain)));
    const std::string enc = plat::testing::outputOf(
        "openssl enc -e -rc4 -provider legacy -provider default -nosalt -K " + md5 + " -in " + (dir / "p.bin"));
    Bytes back(size);
    Outcome o = runBoth([&] { server.CWinSocket::miWrite(enc.data(), static_cast<int>(enc.size()), 10); },
                        [&] { peer.mvRead(back.data(), static_cast<int>(size), 10); });
    ASSERT_FALSE(o.server || o.client);
    EXPECT_EQ(back, plain);
  }
}

TEST_F(CryptDataSocketTest, WithoutFileTransferEncryptionNothingIsExchangedAndBytesStayPlain) {
  settings(false);
  SocketPair pair;
  CryptDataSocket server(pair.fds[0]);
  CryptDataSocket peer(pair.fds[1], CryptDataSocket::Role::Peer);
  PeerTransferSecret kept;
  // Neither side blocks waiting for the other: the hand-over moves no bytes.
  gvSendTransferKey(server, true);
  gvReceiveTransferKey(peer, kept, true);
  EXPECT_FALSE(server.mbIsEncrypting());
  EXPECT_FALSE(peer.mbIsEncrypting());
  const Bytes plain = patterned(300, 3);
  server.miWrite(plain.data(), 300, 10);
  Bytes raw(300);
  peer.CWinSocket::mvRead(raw.data(), 300, 10);
  EXPECT_EQ(raw, plain);
  EXPECT_EQ(peer.mhIsDataAvailable(0), S_FALSE);
  EXPECT_TRUE(TransferSecret::instance().maCopy().empty());
}

TEST_F(CryptDataSocketTest, DigestIsTheSha1OfThePlainDataAsOpensslAndHashlibGiveIt) {
  for (size_t size : {size_t{1}, size_t{kChunk}, size_t{2 * kChunk + 5}}) {
    SCOPED_TRACE(size);
    const Bytes data = patterned(size, 11);
    SocketPair pair;
    Bytes wire;
    Outcome o = runBoth(
        [&] {
          CWinSocket plain(pair.fds[0]);
          FileDataStream stream(kChunk, true);
          stream.mlSend(plain, static_cast<int64_t>(size), sourceOf(data));
          stream.mvWriteDigest(plain);
        },
        [&] {
          CWinSocket plain(pair.fds[1]);
          wire.resize(size + 24);
          plain.mvRead(wire.data(), static_cast<int>(wire.size()), 10);
        });
    ASSERT_FALSE(o.server || o.client);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<long>(size)), data);
    EXPECT_EQ(plat::loadLittleEndian<int32_t>(wire.data() + size), 20);
    const std::string digest = hex(Bytes(wire.begin() + static_cast<long>(size) + 4, wire.end()));
    plat::testing::TempDir dir;
    ASSERT_TRUE(plat::testing::writeWhole(dir / "d.bin", text(data)));
    const std::string openssl = plat::testing::outputOf("openssl dgst -sha1 -r " + (dir / "d.bin"));
    EXPECT_EQ(openssl.substr(0, 40), digest);
    EXPECT_EQ(plat::testing::pythonOutput("import hashlib,sys; sys.stdout.write(hashlib.sha1(open('" + (dir / "d.bin") +
                                          "','rb').read()).hexdigest())"),
              digest);
  }
}

TEST(FileDataStream, DigestTravelsOnlyWithDataOutsideTheOldSchemeAndWithChecksums) {
  struct Case {
    int64_t size;
    bool oldScheme, useChecksum, exchanged;
  };
  const Case cases[] = {
      {1, false, true, true},   {0, false, true, false},  {1, true, true, false},
      {1, false, false, false}, {-1, false, true, false}, {1LL << 40, false, true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileDataStream::gbDigestExchanged(c.size, c.oldScheme, c.useChecksum), c.exchanged)
        << c.size << " " << c.oldScheme << " " << c.useChecksum;
  // The old scheme never hashes, whatever UseChecksum says.
  EXPECT_FALSE(FileDataStream::gbHashing(true));
}

// ---- failures ----

TEST_F(CryptDataSocketTest, AWrongOrMalformedDigestFailsTheReceive) {
  const Bytes data = patterned(kChunk + 9, 5);
  Bytes good(20);
  {
    FileDataStream s(kChunk, true);
    int64_t n =
        s.mlSend(*std::make_unique<testsupport::MemorySocket>(), static_cast<int64_t>(data.size()), sourceOf(data));
    ASSERT_EQ(n, static_cast<int64_t>(data.size()));
    good = s.maFinishDigest();
  }
  struct Case {
    const char* what;
    int32_t length;
    Bytes digest;
    bool fails;
  };
  Bytes flipped = good;
  flipped[19] ^= 1;
  const Case cases[] = {
      {"the right digest", 20, good, false},
      {"one bit differs", 20, flipped, true},
      {"19 bytes", 19, Bytes(good.begin(), good.begin() + 19), true},
      {"no digest bytes", 0, {}, true},
      {"negative length", -1, {}, true},
      {"a length no digest has", 1 << 30, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    Outcome o = runBoth(
        [&] {
          CWinSocket plain(pair.fds[0]);
          FileDataStream stream(kChunk, true);
          Bytes got;
          stream.mvReceive(plain, static_cast<int64_t>(data.size()), sinkInto(got));
          stream.mvCheckDigest(plain);
        },
        [&] {
          CWinSocket plain(pair.fds[1]);
          plain.miWrite(data.data(), static_cast<int>(data.size()), 10);
          uint8_t b[4];
          plat::storeLittleEndian<int32_t>(b, c.length);
          plain.miWrite(b, 4, 10);
          if (!c.digest.empty()) plain.miWrite(c.digest.data(), static_cast<int>(c.digest.size()), 10);
        });
    ASSERT_FALSE(o.client);
    if (!c.fails) {
      EXPECT_FALSE(o.server);
      continue;
    }
    ASSERT_TRUE(o.server);
    EXPECT_EQ(o.server->mhGetCode(), kBadData);
    EXPECT_EQ(o.server->mzGetText(), "Checksum verification failed");
    EXPECT_EQ(o.server->mzGetFunction(), "FileDataStream::mvCheckDigest");
  }
}

// A sender that forwards a digest it was given (a version served as it arrives) sends
// that one and digests nothing itself: the receiver takes the right one, and still
// refuses a wrong one; what it checked is what maCheckedDigest gives. One piece and
// several (the pipelined path).
TEST_F(CryptDataSocketTest, AForwardedDigestTravelsInPlaceOfTheSendersOwnAndIsChecked) {
  for (size_t size : {kChunk - 7, 3 * kChunk + 5}) {
    const Bytes data = patterned(size, 9);
    Bytes good;
    {
      FileDataStream s(kChunk, true);
      ASSERT_EQ(s.mlSend(*std::make_unique<testsupport::MemorySocket>(), static_cast<int64_t>(size), sourceOf(data)),
                static_cast<int64_t>(size));
      good = s.maFinishDigest();
    }
    Bytes flipped = good;
    flipped[0] ^= 1;
    for (const Bytes& forwarded : {good, flipped}) {
      SCOPED_TRACE("size " + std::to_string(size) + (forwarded == good ? ", the right digest" : ", a wrong one"));
      SocketPair pair;
      Bytes checked;
      int asked = 0;
      Outcome o = runBoth(
          [&] {
            CWinSocket plain(pair.fds[0]);
            FileDataStream stream(kChunk, true);
            Bytes got;
            stream.mvReceive(plain, static_cast<int64_t>(size), sinkInto(got));
            stream.mvCheckDigest(plain);
            checked = stream.maCheckedDigest();
          },
          [&] {
            CWinSocket plain(pair.fds[1]);
            FileDataStream stream(kChunk, true);
            stream.mvForwardDigest([&] {
              ++asked;
              return forwarded;
            });
            EXPECT_EQ(stream.mlSend(plain, static_cast<int64_t>(size), sourceOf(data)), static_cast<int64_t>(size));
            stream.mvWriteDigest(plain);
          });
      ASSERT_FALSE(o.client);
      EXPECT_EQ(asked, 1);
      if (forwarded == good) {
        EXPECT_FALSE(o.server);
        EXPECT_EQ(checked, good);
      } else {
        ASSERT_TRUE(o.server);
        EXPECT_EQ(o.server->mzGetText(), "Checksum verification failed");
        EXPECT_TRUE(checked.empty());
      }
    }
  }
}

TEST_F(CryptDataSocketTest, AShortStreamIsAFailure) {
  settings(true);
  for (bool rc4 : {false, true}) {
    SCOPED_TRACE(rc4);
    SocketPair pair;
    const Bytes data = patterned(3 * kChunk, 1);
    PeerTransferSecret kept;
    Outcome o = runBoth(
        [&] {
          CryptDataSocket socket(pair.fds[0]);
          if (rc4) gvSendTransferKey(socket, true);
          FileDataStream stream(kChunk, false);
          Bytes got;
          stream.mvReceive(socket, static_cast<int64_t>(data.size()), sinkInto(got));
        },
        [&] {
          CryptDataSocket socket(pair.fds[1], CryptDataSocket::Role::Peer);
          if (rc4) gvReceiveTransferKey(socket, kept, true);
          FileDataStream stream(kChunk, false);
          // The source ends after half the data; the sender then closes its end.
          const Bytes half(data.begin(), data.begin() + static_cast<long>(data.size() / 2));
          EXPECT_EQ(stream.mlSend(socket, static_cast<int64_t>(data.size()), sourceOf(half)),
                    static_cast<int64_t>(half.size()));
          pair.closeEnd(1);
        });
    ASSERT_FALSE(o.client);
    ASSERT_TRUE(o.server);
    EXPECT_EQ(o.server->mhGetCode(), E_ZLC_SOCKET_CLOSED);
    EXPECT_EQ(o.server->mzGetFunction().rfind("FileDataStream::mvReceive", 0), 0u);
  }
}

// A server that runs the key exchange and then announces a secret length of its own.
TEST_F(CryptDataSocketTest, ThePeerBoundsTheAnnouncedSecretLength) {
  settings(true);
  struct Case {
    int32_t length;
    HRESULT code;
  };
  for (const Case& c : {Case{0, kBadKey}, Case{-1, kBadLen}, Case{5000, kBadLen}, Case{0x7FFFFFFF, kBadLen}}) {
    SCOPED_TRACE(c.length);
    SocketPair pair;
    PeerTransferSecret kept;
    Outcome o = runBoth(
        [&] {
          CryptSocket s(true);
          s.mvSetHandle(pair.fds[0]);
          uint8_t t[8] = {};
          s.miWrite(t, 8, 10);
          uint8_t answer[4];
          s.mvRead(answer, 4, 10);
          EXPECT_EQ(plat::loadLittleEndian<int32_t>(answer), CryptDataSocket::kAskForSecret);
          s.mvInitServer();
          uint8_t b[4];
          plat::storeLittleEndian<int32_t>(b, c.length);
          s.miWrite(b, 4, 10);
          s.mvSetHandle(INVALID_SOCKET);
        },
        [&] {
          CryptDataSocket socket(pair.fds[1], CryptDataSocket::Role::Peer);
          gvReceiveTransferKey(socket, kept, true);
        });
    ASSERT_FALSE(o.server);
    ASSERT_TRUE(o.client);
    EXPECT_EQ(o.client->mhGetCode(), c.code);
    EXPECT_EQ(o.client->mzGetFunction(), "gvReceiveTransferKey");
    EXPECT_FALSE(kept.known);
  }
}

// Stricter than a plain reading: a peer that declines while no secret exists would get
// data under MD5 of nothing, a public key; the server refuses instead.
TEST_F(CryptDataSocketTest, NoDataTravelsUnderAnEmptySecret) {
  settings(true);
  SocketPair pair;
  CryptDataSocket server(pair.fds[0]);
  CryptDataSocket peer(pair.fds[1], CryptDataSocket::Role::Peer);
  Outcome o = runBoth([&] { gvSendTransferKey(server, true); },
                      [&] {
                        uint8_t t[8];
                        peer.CWinSocket::mvRead(t, 8, 10);
                        EXPECT_EQ(plat::loadLittleEndian<int64_t>(t), 0);
                        uint8_t b[4];
                        plat::storeLittleEndian<int32_t>(b, 0);
                        peer.CWinSocket::miWrite(b, 4, 10);
                      });
  ASSERT_TRUE(o.server);
  EXPECT_EQ(o.server->mhGetCode(), kBadKey);
  EXPECT_FALSE(server.mbIsEncrypting());
  // Nor can an encrypting socket run without one.
  server.mvSetEncrypting(true);
  uint8_t byte = 1;
  try {
    server.miWrite(&byte, 1, 1);
    ADD_FAILURE() << "encrypted under an empty secret";
  } catch (const plat::ComError& e) {
    EXPECT_EQ(e.Error(), kBadKey);
  }
}

// ---- the secret's life ----

TEST_F(CryptDataSocketTest, SecretIsMadeKeptAndRenewedOnlyWhenDueAndUnshared) {
  plat::Clock& real = plat::clock();
  OffsetClock fake(real);
  plat::setClock(&fake);
  settings(true, 6);

  auto handOverWith = [&](PeerTransferSecret& kept) {
    SocketPair pair;
    CryptDataSocket server(pair.fds[0]);
    CryptDataSocket peer(pair.fds[1], CryptDataSocket::Role::Peer);
    handOver(pair, server, peer, kept);
    // A buffer through the pair proves both ends use the same key.
    const Bytes plain = patterned(64, 9);
    Bytes back(64);
    server.miWrite(plain.data(), 64, 10);
    peer.mvRead(back.data(), 64, 10);
    EXPECT_EQ(back, plain);
  };

  // The first hand-over after start announces 0 and gives a new 72-byte secret.
  PeerTransferSecret kept;
  ASSERT_EQ(TransferSecret::instance().mlCreationTime(), 0);
  handOverWith(kept);
  ASSERT_EQ(kept.bytes.size(), 72u);
  const int64_t first = TransferSecret::instance().mlCreationTime();
  EXPECT_NE(first, 0);
  // The peer knows only the time that was announced (0), so it asks once more...
  EXPECT_EQ(kept.creationTime, 0);
  const Bytes firstSecret = kept.bytes;
  handOverWith(kept);
  EXPECT_EQ(kept.creationTime, first);
  EXPECT_EQ(kept.bytes, firstSecret);
  // ...and from then on keeps the secret of the announced time.
  handOverWith(kept);
  EXPECT_EQ(kept.bytes, firstSecret);
  {
    // Proof that no exchange ran: a peer whose kept bytes were altered keeps them, and
    // its buffers then no longer decrypt.
    PeerTransferSecret altered = kept;
    altered.bytes[0] ^= 1;
    SocketPair pair;
    CryptDataSocket server(pair.fds[0]);
    CryptDataSocket peer(pair.fds[1], CryptDataSocket::Role::Peer);
    handOver(pair, server, peer, altered);
    EXPECT_NE(altered.bytes, firstSecret);
    const Bytes plain = patterned(64, 9);
    Bytes back(64);
    server.miWrite(plain.data(), 64, 10);
    peer.mvRead(back.data(), 64, 10);
    EXPECT_NE(back, plain);
  }

  // Older than the frequency, but another transfer's data socket is alive: kept.
  fake.offsetSeconds = 7 * 3600;
  {
    CryptDataSocket other(-1);
    PeerTransferSecret fresh;
    handOverWith(fresh);
    EXPECT_EQ(fresh.bytes, firstSecret);
    EXPECT_EQ(TransferSecret::instance().mlCreationTime(), first);
  }
  // The other transfer ended: the next peer that asks gets a new secret.
  PeerTransferSecret fresh;
  handOverWith(fresh);
  EXPECT_NE(fresh.bytes, firstSecret);
  EXPECT_EQ(fresh.bytes.size(), 72u);
  EXPECT_GT(TransferSecret::instance().mlCreationTime(), first);
  // The peer that kept the old one sees a new time, asks, and follows.
  handOverWith(kept);
  EXPECT_EQ(kept.bytes, fresh.bytes);

  // Not yet due (exactly the frequency): kept.
  const int64_t second = TransferSecret::instance().mlCreationTime();
  fake.offsetSeconds += 6 * 3600 - 5;
  PeerTransferSecret third;
  handOverWith(third);
  EXPECT_EQ(TransferSecret::instance().mlCreationTime(), second);

  // With frequency 0 the secret lasts for the life of the process.
  settings(true, 0);
  fake.offsetSeconds += 1000 * 3600;
  PeerTransferSecret fourth;
  handOverWith(fourth);
  EXPECT_EQ(fourth.bytes, fresh.bytes);
}

}  // namespace
