// The encrypting socket: both schemes end to end over a socket pair, each role against a
// peer made of the openssl command line and Python's struct module, the key-blob codecs
// against malformed input, and the failures of the exchange and of messages.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "CHeader.h"
#include "CryptKeyBlobs.h"
#include "CryptSocket.h"
#include "TestSupport.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

using testsupport::Bytes;
using testsupport::catchSocketError;
using testsupport::hex;
using testsupport::Outcome;
using testsupport::patterned;
using testsupport::pythonBytes;
using testsupport::runBoth;
using testsupport::SocketPair;
using testsupport::text;

namespace {

constexpr HRESULT kBadData = cryptblob::kBadData;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The qualified call skips virtual dispatch, so the four little-endian bytes go out plain even
// when the argument is a CryptSocket that already encrypts. Lengths in the exchange travel this
// way, outside any cipher.
void writeInt(CWinSocket& s, int32_t v) {
  uint8_t b[4];
  plat::storeLittleEndian<int32_t>(b, v);
  s.CWinSocket::miWrite(b, 4, 10);
}
int32_t readInt(CWinSocket& s) {
  uint8_t b[4];
  s.CWinSocket::mvRead(b, 4, 10);
  return plat::loadLittleEndian<int32_t>(b);
}
// Reads exactly n bytes as they are on the wire. Because the call is qualified, it can also be
// pointed at an encrypting socket to look at ciphertext or at plain bytes that follow an encrypted
// message.
Bytes readRaw(CWinSocket& s, size_t n) {
  Bytes b(n);
  s.CWinSocket::mvRead(b.data(), static_cast<int>(n), 10);
  return b;
}

// ---- both ends are ours ----

struct RoundTrip {
  bool oldScheme;
  // Matters to the AES scheme only. The DES entry carries 256 as a filler, and the key size check
  // for that case expects 8 bytes whatever is set here.
  int aesBits;
};

// googletest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be reported as a dump of the struct's raw bytes.
void PrintTo(const RoundTrip& p, std::ostream* os) {
  if (p.oldScheme)
    *os << "DES";
  else
    *os << "AES-" << p.aesBits;
}

class CryptSocketRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CryptSocketRoundTrip, MessagesBothWaysOfEverySize) {
  const RoundTrip p = GetParam();
  SocketPair pair;
  CryptSocket server(p.oldScheme), client(p.oldScheme);
  server.mvSetHandle(pair.fds[0]);
  client.mvSetHandle(pair.fds[1]);
  // Set on the client alone and before mvInitClient, because the client's side supplies the
  // session key. The server has to learn the size from what it receives, which the comparison of
  // the two session keys below then proves.
  client.mrKeyState().aesKeyBits = p.aesBits;
  // The small sizes sit on both sides of the 8-byte DES block and the 16-byte AES block, where the
  // padding adds a whole extra block. Zero is included because an empty message still takes one
  // block on the wire.
  const size_t sizes[] = {0, 1, 7, 8, 15, 16, 17, 245, 4096, 1u << 20};

  // The two ends take strict turns: the server reads before it replies and the client waits for
  // the reply before its next message. Both loops must walk the same sizes in the same order, as
  // the reader has to name the size of the message it expects. The two seeds differ, so a side
  // that got its own bytes back would fail the comparison.
  Outcome o = runBoth(
      [&] {
        server.mvInitServer();
        for (size_t n : sizes) {
          Bytes got(n);
          server.mvRead(got.data(), static_cast<int>(n), 10);
          EXPECT_EQ(got, patterned(n, 1)) << n;
          Bytes reply = patterned(n, 2);
          EXPECT_EQ(server.miWrite(reply.data(), static_cast<int>(n), 10), static_cast<int>(n));
        }
      },
      [&] {
        client.mvInitClient();
        for (size_t n : sizes) {
          Bytes out = patterned(n, 1);
          client.miWrite(out.data(), static_cast<int>(n), 10);
          Bytes got(n);
          client.mvRead(got.data(), static_cast<int>(n), 10);
          EXPECT_EQ(got, patterned(n, 2)) << n;
        }
      });
  // The streamed text dereferences the exception pointer, which is null on success. That works
  // because googletest evaluates the operands after the macro only when the assertion fails.
  ASSERT_FALSE(o.server) << o.server->mzGetErrorText() << " " << o.server->mzGetFunction();
  ASSERT_FALSE(o.client) << o.client->mzGetErrorText() << " " << o.client->mzGetFunction();
  EXPECT_TRUE(server.mbIsEncrypting());
  EXPECT_TRUE(client.mbIsEncrypting());
  EXPECT_EQ(server.maSessionKey(), client.maSessionKey());
  // A DES key is 8 bytes including its parity bits; for AES the bits are divided by eight, so 256
  // gives 32 and 128 gives 16.
  EXPECT_EQ(client.maSessionKey().size(), p.oldScheme ? 8u : static_cast<size_t>(p.aesBits / 8));
  // Nothing is left over: every message was read with the size it was written with.
  EXPECT_EQ(server.mhIsDataAvailable(0), S_FALSE);
  EXPECT_EQ(client.mhIsDataAvailable(0), S_FALSE);
}

INSTANTIATE_TEST_SUITE_P(Schemes, CryptSocketRoundTrip,
                         ::testing::Values(RoundTrip{false, 256}, RoundTrip{false, 128}, RoundTrip{true, 256}),
                         [](const auto& info) {
                           // Test name suffixes may hold only letters, digits and underscores, so
                           // the "AES-256" that PrintTo gives cannot serve here. The suffixes must
                           // also differ from each other: Aes256, Aes128 and Des.
                           return std::string(info.param.oldScheme ? "Des" : "Aes") +
                                  (info.param.oldScheme ? "" : std::to_string(info.param.aesBits));
                         });

// The padding adds at least one byte, so the size is (n / block + 1) * block. With 8-byte blocks,
// 7 gives 8 but 8 gives 16, and 1000, which is 125 full blocks, gives 1008. With 16-byte blocks,
// 15 gives 16 and 16 gives 32.
TEST(CryptSocket, CipherSizes) {
  struct Case {
    bool old;
    int64_t n, size;
  } cases[] = {{false, 0, 16}, {false, 15, 16}, {false, 16, 32}, {false, 17, 32},
               {true, 7, 8},   {true, 8, 16},   {true, 0, 8},    {true, 1000, 1008}};
  for (const Case& c : cases) EXPECT_EQ(CryptSocket::glCipherSize(c.old, c.n), c.size) << c.old << " " << c.n;
}

// Two threads ask for the pair at the same moment, so a store that created it without a lock could
// hand out two different objects. The join comes before `a` is read, which makes the thread's
// write visible here.
TEST(CryptSocket, ServersShareOneProcessKeyPair) {
  EvpPkeyPtr a, b;
  std::thread t([&] { a = CryptKeyStore::instance().mpProcessRsaKey(); });
  b = CryptKeyStore::instance().mpProcessRsaKey();
  t.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(CryptKeyStore::instance().maClientDesKey(), CryptKeyStore::instance().maClientDesKey());
  // DES keeps the lowest bit of each key byte for parity, set so that the byte has an odd number
  // of one bits.
  for (uint8_t byte : CryptKeyStore::instance().maClientDesKey()) EXPECT_EQ(__builtin_popcount(byte) % 2, 1);
}

// A client that meets the same server key at every exchange (one server, request after
// request) builds the key once per thread and uses it again; a blob of other bytes gets
// a key of its own. Every key encrypts for the pair it came from: the server's pair
// decrypts what the kept key encrypted, and not what the other key did.
TEST(CryptSocket, AClientKeepsThePeerKeyItMetLastAndMeetsAnotherAfresh) {
  const std::vector<uint8_t>& serverBlob = CryptKeyStore::instance().maProcessRsaPublicBlob();
  ASSERT_FALSE(serverBlob.empty());
  cryptblob::RsaPublicKey other;
  ASSERT_EQ(cryptblob::decodeRsaPublicBlob(serverBlob.data(), serverBlob.size(), other), S_OK);
  // Only the exponent changes, so the new blob is well formed and imports like the first one. A
  // lookup that compared just the modulus would wrongly hand back the server's key for it.
  other.exponent = {0x03};  // the same modulus, another key
  const Bytes otherBlob = cryptblob::encodeRsaPublicBlob(other);
  CryptKeyState server;
  // The state gets the private pair directly, with no exchange, so that it can stand in for the
  // server when the clients' imported public keys are tried out.
  server.rsaKey = CryptKeyStore::instance().mpProcessRsaKey();
  const Bytes message = bytes("the session key of one exchange");
  const auto decryptsForTheServer = [&](const CryptKeyState& client) {
    Bytes sealed, opened;
    if (client.mlRsaEncrypt(message.data(), message.size(), sealed) != 0) return false;
    // Both conditions are needed. Some RSA libraries answer a ciphertext with bad padding by
    // reporting success and returning random bytes, so a zero result alone would not prove that
    // the keys belong together.
    return server.mlRsaDecrypt(sealed.data(), sealed.size(), opened) == 0 && opened == message;
  };
  // The order of the imports is the test: the same blob twice in a row must share one object, then
  // another blob comes between, then the first returns. The states all stay alive to the end, so
  // no key is freed and its address reused, which would spoil the pointer comparisons. For the
  // fourth import only the behaviour is checked, leaving open whether the key was built again.
  CryptKeyState first, second, third, fourth;
  ASSERT_EQ(first.mlImportRsaKey(serverBlob.data(), serverBlob.size()), 0);
  ASSERT_EQ(second.mlImportRsaKey(serverBlob.data(), serverBlob.size()), 0);
  EXPECT_EQ(first.rsaKey.get(), second.rsaKey.get()) << "the same server key was built again";
  EXPECT_TRUE(decryptsForTheServer(second));
  ASSERT_EQ(third.mlImportRsaKey(otherBlob.data(), otherBlob.size()), 0);
  EXPECT_NE(third.rsaKey.get(), first.rsaKey.get());
  EXPECT_FALSE(decryptsForTheServer(third)) << "the other blob's key is the server's";
  ASSERT_EQ(fourth.mlImportRsaKey(serverBlob.data(), serverBlob.size()), 0);
  EXPECT_TRUE(decryptsForTheServer(fourth));
  // Another thread builds its own.
  EvpPkeyPtr elsewhere;
  // The result is copied out to `elsewhere` so that the key outlives the thread and its state.
  // While both keys are held, different pointers really mean different objects.
  std::thread t([&] {
    CryptKeyState state;
    if (state.mlImportRsaKey(serverBlob.data(), serverBlob.size()) == 0) elsewhere = state.rsaKey;
  });
  t.join();
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(elsewhere.get(), fourth.rsaKey.get());
}

TEST(CryptSocket, ReaderAskingForAnotherSizeFails) {
  for (bool old : {false, true}) {
    SocketPair pair;
    CryptSocket server(old), client(old);
    server.mvSetHandle(pair.fds[0]);
    client.mvSetHandle(pair.fds[1]);
    std::unique_ptr<CWinSocketException> readError;
    Outcome o = runBoth(
        [&] {
          server.mvInitServer();
          Bytes got(17);
          // The error is caught inside the server's function, so the outcome's server slot stays
          // empty unless the exchange itself fails. The two kinds of failure are thereby told
          // apart below.
          readError = catchSocketError([&] { server.mvRead(got.data(), 17, 10); });
        },
        [&] {
          client.mvInitClient();
          Bytes out = patterned(20, 3);
          client.miWrite(out.data(), 20, 10);
        });
    ASSERT_FALSE(o.server);
    ASSERT_FALSE(o.client);
    ASSERT_TRUE(readError) << old;
    // 20 and 17 bytes take the same ciphertext size (24 with DES, 32 with AES), so the
    // message decrypts and only the sizes disagree.
    EXPECT_EQ(readError->mhGetCode(), E_ZLC_UNKNOWN_ERROR);
    EXPECT_EQ(readError->mzGetText(), "Size of decrypted data does not match requested size.");
    EXPECT_EQ(readError->mzGetFunction(), "CryptSocket::mvRead");
  }
}

// Messages longer than one read piece, and on either side of a piece's edge, arrive
// whole in every scheme while the reader's work buffer stays one piece; a skipped
// message leaves the stream at the next one.
TEST_P(CryptSocketRoundTrip, LongMessagesPassThroughOnePieceOfBuffer) {
  const RoundTrip p = GetParam();
  SocketPair pair;
  CryptSocket server(p.oldScheme), client(p.oldScheme);
  server.mvSetHandle(pair.fds[0]);
  client.mvSetHandle(pair.fds[1]);
  client.mrKeyState().aesKeyBits = p.aesBits;
  const size_t piece = CryptSocket::kReadPiece;
  // If the piece is a multiple of 16, the AES ciphertexts of the first four sizes are piece - 16,
  // piece, piece and piece + 16 bytes, so they end just before, on and just past the edge. The
  // last size needs several pieces.
  const size_t sizes[] = {piece - 17, piece - 16, piece - 1, piece, 3 * piece + 5};
  Outcome o = runBoth(
      [&] {
        server.mvInitServer();
        for (size_t n : sizes) {
          Bytes got(n);
          server.mvRead(got.data(), static_cast<int>(n), 10);
          EXPECT_TRUE(got == patterned(n, 4)) << n;
          // Checked after each message, since a buffer that grew with one long message and kept
          // its size would show here at once.
          EXPECT_LE(server.muiWorkRoomSize(), piece) << n;
        }
        // The skip is given the plain size, and the reader has to derive the longer ciphertext
        // size from it. If the padding were left out of that sum, the following read would begin
        // in the middle of the skipped message. The skipped and the next message use different
        // seeds, so leftovers cannot pass for the right bytes.
        server.mvSkipMessage(static_cast<int>(2 * piece + 3), 10);
        Bytes after(9);
        server.mvRead(after.data(), 9, 10);
        EXPECT_EQ(after, patterned(9, 5));
        EXPECT_LE(server.muiWorkRoomSize(), piece);
      },
      [&] {
        client.mvInitClient();
        for (size_t n : sizes) {
          Bytes out = patterned(n, 4);
          client.miWrite(out.data(), static_cast<int>(n), 10);
        }
        Bytes skipped = patterned(2 * piece + 3, 6), after = patterned(9, 5);
        client.miWrite(skipped.data(), static_cast<int>(skipped.size()), 10);
        client.miWrite(after.data(), 9, 10);
      });
  ASSERT_FALSE(o.server) << o.server->mzGetErrorText() << " " << o.server->mzGetFunction();
  ASSERT_FALSE(o.client) << o.client->mzGetErrorText() << " " << o.client->mzGetFunction();
  EXPECT_EQ(server.mhIsDataAvailable(0), S_FALSE);
}

// The header's frames go through the socket's virtual read and write, one encrypted
// message per field: a plain frame is four messages (16, 4, 4 and n bytes), an
// encrypted frame two (4 and n).
TEST(CryptSocket, HeaderFramesAreOneMessagePerField) {
  for (bool encryptedFrame : {false, true}) {
    SocketPair pair;
    CryptSocket server(false), client(false);
    server.mvSetHandle(pair.fds[0]);
    client.mvSetHandle(pair.fds[1]);
    CHeader sent;
    sent.mvSetTransferGuid(
        plat::loadGuid(pythonBytes("uuid.UUID('6f9619ff-8b86-d011-b42d-00c04fc964ff').bytes_le").data()));
    sent.mvSetOperation(7);
    sent.mvSetVault("Vault \u00c5");
    sent.mvSetFileName("doc.txt");
    // Kept as a function because the same header is sent twice over one session: once for the
    // header's own reader and once for the reading message by message.
    auto send = [&] { encryptedFrame ? sent.mvSendHeaderEncrypted(client, 10) : sent.mvSendHeader(client, 10); };
    Outcome o = runBoth([&] { server.mvInitServer(); }, [&] { client.mvInitClient(); });
    ASSERT_FALSE(o.server || o.client);

    // Once read as a header.
    CHeader got;
    o = runBoth([&] { encryptedFrame ? got.mvRecvHeaderEncrypted(server, 10) : got.mvReceiveHeader(server, 10); },
                send);
    ASSERT_FALSE(o.server || o.client) << encryptedFrame;
    EXPECT_EQ(got.miGetOperation(), 7);
    EXPECT_EQ(got.mzGetVault(), "Vault \u00c5");
    EXPECT_EQ(got.mzGetFileName(), "doc.txt");
    // The encrypted frame has no message for the GUID, so there is nothing to compare in that
    // case.
    if (!encryptedFrame) {
      uint8_t a[16], b[16];
      plat::storeGuid(a, *got.mpGetTransferGuid());
      plat::storeGuid(b, *sent.mpGetTransferGuid());
      EXPECT_EQ(hex(a, 16), hex(b, 16));
    }

    // Once taken apart message by message.
    std::vector<Bytes> messages;
    o = runBoth(
        [&] {
          // Takes one field off the wire by reading the ciphertext size that n implies and
          // decrypting it with the key state directly. Two fields sealed as one message would be
          // cut in the wrong place: 16 and 4 bytes sent apart take 32 + 16 = 48 bytes, but 20
          // bytes sent together take only 32. The assertions leave just this lambda, not the test,
          // so the caller must check what was gathered.
          auto message = [&](size_t n) {
            Bytes cipher(static_cast<size_t>(CryptSocket::glCipherSize(false, static_cast<int64_t>(n))));
            server.CWinSocket::mvRead(cipher.data(), static_cast<int>(cipher.size()), 10);
            Bytes plain;
            ASSERT_GE(server.mrKeyState().mlAesDecrypt(cipher.data(), cipher.size(), plain), 0);
            ASSERT_EQ(plain.size(), n);
            messages.push_back(plain);
          };
          if (!encryptedFrame) {
            message(16);
            message(4);
          }
          message(4);
          ASSERT_FALSE(messages.empty());
          // The message just read holds the length of the field that follows, so the last read can
          // only be sized after the previous one has been decrypted.
          message(plat::loadLittleEndian<uint32_t>(messages.back().data()));
        },
        send);
    ASSERT_FALSE(o.server || o.client) << encryptedFrame;
    // Also catches the case where an assertion ended the lambda early and a message is absent from
    // the list, before the elements are indexed below.
    ASSERT_EQ(messages.size(), encryptedFrame ? 2u : 4u);
    if (!encryptedFrame) {
      // In this layout the first three GUID fields are little-endian and the last eight bytes keep
      // their order: 6f9619ff becomes ff19966f, 8b86 becomes 868b and d011 becomes 11d0.
      EXPECT_EQ(hex(messages[0]), "ff19966f868b11d0b42d00c04fc964ff");
      EXPECT_EQ(hex(messages[1]), "ffffffff");
    }
    EXPECT_EQ(server.mhIsDataAvailable(0), S_FALSE);
  }
}

// The server that knows its peer sends a message right after its key (the encrypted
// header's length message) reads the key's frame and that message together, and never a
// byte more: whatever the peer sent after them is still on the socket, in order. Cases:
// the header sent at once with bytes after it, sent only once the exchange is over, and
// (nothing read ahead) the transfer's pieces right after the key.
TEST(CryptSocket, KeyAndTheMessageAfterItComeInOneReadAndNothingPast) {
  struct Case {
    const char* name;
    // The header's length field is 4 bytes, which AES pads to one 16-byte block, hence 16. Zero
    // means that no message is expected and the server must stop at the end of the key's frame.
    size_t following;   // what the server reads ahead
    bool headerAtOnce;  // the client sends its header with its key (else after a pause)
    const char* after;  // plain bytes the client sends after the header (or after the key)
  } cases[] = {
      {"header at once, bytes after it", 16, true, "after the header"},
      {"header after a pause", 16, false, "late"},
      {"header at once, nothing after", 16, true, ""},
      {"nothing read ahead, bytes after the key", 0, true, "pieces"},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    CryptSocket server(false), client(false);
    server.mvSetHandle(pair.fds[0]);
    client.mvSetHandle(pair.fds[1]);
    CHeader sent;
    sent.mvSetOperation(Op_GetFile);
    sent.mvSetVault("Vault \u00c5");
    sent.mvSetFileName("doc.txt");
    const std::string after = c.after;
    const bool header = c.following > 0;
    Outcome o = runBoth(
        [&] {
          // The four lead bytes go out ahead of the server's public key. The client has to take
          // them off the socket before it starts its own part, or it would read them as the length
          // of the key blob.
          server.mvInitServer(CryptSocket::Bytes{0, 0, 0, 0}, c.following);
          // In the paused case the client sends nothing more until this step is over, so waiting
          // for data here would not end.
          if (!c.headerAtOnce && header) return;
          // Everything the client sends has come before the server reads on.
          while (server.mhIsDataAvailable(0) != S_OK) plat::sleepMs(1);
          // The loop above ends at the first bytes to arrive; the pause gives the rest of what the
          // client sends time to come in as well.
          plat::sleepMs(20);
        },
        [&] {
          uint8_t lead[4];
          client.CWinSocket::mvRead(lead, 4, 10);
          client.mvInitClient();
          if (!header || c.headerAtOnce) {
            if (header) sent.mvSendHeaderEncrypted(client, 10);
            if (!after.empty()) client.CWinSocket::miWrite(after.data(), static_cast<int>(after.size()), 10);
          }
        });
    ASSERT_FALSE(o.server || o.client) << c.name << ": " << (o.server ? o.server->mzGetErrorText() : "")
                                       << (o.client ? o.client->mzGetErrorText() : "");
    ASSERT_TRUE(server.mbIsEncrypting()) << c.name;
    if (header && !c.headerAtOnce) {
      // The header goes out only now, after mvInitServer has returned. This shows that the server
      // does not block on the message it was told to expect when the message is not there yet.
      o = runBoth([] {},
                  [&] {
                    sent.mvSendHeaderEncrypted(client, 10);
                    if (!after.empty()) client.CWinSocket::miWrite(after.data(), static_cast<int>(after.size()), 10);
                  });
      ASSERT_FALSE(o.server || o.client) << c.name;
    }
    if (header) {
      CHeader got;
      auto e = catchSocketError([&] { got.mvRecvHeaderEncrypted(server, 10); });
      ASSERT_FALSE(e) << c.name << ": " << e->mzGetErrorText();
      EXPECT_EQ(got.miGetOperation(), Op_GetFile) << c.name;
      EXPECT_EQ(got.mzGetVault(), "Vault \u00c5") << c.name;
      EXPECT_EQ(got.mzGetFileName(), "doc.txt") << c.name;
    }
    // What came after is on the socket as it was sent.
    if (!after.empty()) {
      // A raw read, so the text must start exactly here. Had the server taken even one byte too
      // many during the exchange, the text would be short at the front.
      EXPECT_EQ(text(readRaw(server, after.size())), after) << c.name;
    }
    EXPECT_EQ(server.mhIsDataAvailable(0), S_FALSE) << c.name;
  }
}

// ---- malformed exchange input reaching a real socket ----

struct BadExchange {
  const char* name;
  bool oldScheme;
  bool serverRole;  // the socket under test
  // Plays the other end over a plain socket, so it can send frames that a CryptSocket would not
  // produce.
  std::function<void(CWinSocket&)> peer;
  HRESULT code;
};

TEST(CryptSocket, MalformedExchangeIsRefused) {
  // The block has the length of a 2048-bit modulus, and its first byte 0x5A lies below the
  // modulus's, whose top bit is set. It is therefore a valid RSA input and is not turned away
  // merely for being too large a number.
  const Bytes garbageBlock(256, 0x5A);
  const BadExchange cases[] = {
      {"huge key length", false, true,
       [](CWinSocket& s) {
         // The server speaks first: a 4-byte length, then a blob of 24 header bytes, 3 exponent
         // bytes and 256 modulus bytes, together 283.
         readRaw(s, 4 + 283);
         writeInt(s, 0x7FFFFFFF);
       },
       kBadData},
      {"negative key length", false, true,
       [](CWinSocket& s) {
         readRaw(s, 4 + 283);
         // The magnitude is that of a correct RSA block, so a reader that dropped the sign would
         // accept the length.
         writeInt(s, -256);
       },
       kBadData},
      {"key that does not decrypt", false, true,
       [&](CWinSocket& s) {
         readRaw(s, 4 + 283);
         writeInt(s, 256);
         s.CWinSocket::miWrite(garbageBlock.data(), 256, 10);
       },
       kBadData},
      {"huge public blob", false, false, [](CWinSocket& s) { writeInt(s, 1 << 30); }, kBadData},
      {"public blob of zeros", false, false,
       [](CWinSocket& s) {
         writeInt(s, 283);
         Bytes zeros(283);
         s.CWinSocket::miWrite(zeros.data(), 283, 10);
       },
       kBadData},
      {"old: huge simple blob", true, true,
       [](CWinSocket& s) {
         // The old scheme's blob has a 20-byte header that includes the exponent, followed by 256
         // modulus bytes, which makes 276.
         readRaw(s, 4 + 276);
         writeInt(s, 1 << 30);
       },
       cryptblob::kBadLen},
      {"old: public blob of the wrong type", true, false,
       [](CWinSocket& s) {
         Bytes blob = pythonBytes("struct.pack('<BBHIIII', 7, 2, 0, 0xA400, 0x31415352, 2048, 65537) + b'\\x01' * 256");
         writeInt(s, static_cast<int32_t>(blob.size()));
         s.CWinSocket::miWrite(blob.data(), static_cast<int>(blob.size()), 10);
       },
       cryptblob::kBadType},
  };
  for (const BadExchange& c : cases) {
    SocketPair pair;
    CryptSocket tested(c.oldScheme);
    CWinSocket peer(pair.fds[1]);
    tested.mvSetHandle(pair.fds[0]);
    // The socket under test runs as the first function in both roles, so its error is in the
    // outcome's server slot even when it acts as the client.
    Outcome o = runBoth([&] { c.serverRole ? tested.mvInitServer() : tested.mvInitClient(); }, [&] { c.peer(peer); });
    ASSERT_FALSE(o.client) << c.name << ": " << o.client->mzGetErrorText();
    ASSERT_TRUE(o.server) << c.name;
    EXPECT_EQ(o.server->mhGetCode(), c.code) << c.name;
    EXPECT_EQ(o.server->mzGetText(), "Cryptographic failure.") << c.name;
    // Only the start is compared, because the function text may go on with "<-" and the inner
    // function that failed.
    EXPECT_EQ(
        o.server->mzGetFunction().rfind(c.serverRole ? "CryptSocket::mvInitServer" : "CryptSocket::mvInitClient", 0),
        0u)
        << c.name << ": " << o.server->mzGetFunction();
    EXPECT_FALSE(tested.mbIsEncrypting()) << c.name;
  }
}

TEST(CryptSocket, PeerClosingDuringTheExchangeKeepsTheChain) {
  SocketPair pair;
  CryptSocket client(false);
  client.mvSetHandle(pair.fds[0]);
  ::close(pair.fds[1]);
  // Clears the stored number once the descriptor is closed by hand, since the system may give the
  // same number to something else opened later.
  pair.fds[1] = -1;
  auto e = catchSocketError([&] { client.mvInitClient(); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mhGetCode(), E_ZLC_SOCKET_CLOSED);
  EXPECT_EQ(e->mzGetFunction(), "CryptSocket::mvInitClient<-CWinSocket::mvRead");
}

// ---- codecs ----

struct BlobCase {
  const char* name;
  const char* python;  // the blob
  HRESULT expected;
};

TEST(CryptKeyBlobs, RsaPublicBlobParsesWhatPythonWrites) {
  // The bytes are 1 + 254 + 1 = 256. The leading 0xC1 sets the top bit, so the length is truly
  // 2048 bits, and the final 0x01 makes the number odd, as an RSA modulus must be. This blob
  // stores it big-endian.
  const std::string modulus = "b'\\xC1' + bytes(range(254)) + b'\\x01'";
  // Apart from the truncated ones, the cases mostly spoil one property of the valid blob. The huge
  // exponent count guards against wrap-around: 24 + 256 + 0xFFFFFFF0 in 32 bits comes to 264,
  // which is smaller than the blob, so a length check on such a sum would let it through.
  const BlobCase cases[] = {
      {"valid", "struct.pack('<6I', 0x31415352, 2048, 3, 256, 0, 0) + b'\\x01\\x00\\x01' + MOD", S_OK},
      {"empty", "b''", cryptblob::kBadLen},
      {"header only", "struct.pack('<6I', 0x31415352, 2048, 3, 256, 0, 0)", cryptblob::kBadLen},
      {"one byte short", "struct.pack('<6I', 0x31415352, 2048, 3, 256, 0, 0) + b'\\x01\\x00\\x01' + MOD[:-1]",
       cryptblob::kBadLen},
      {"wrong magic", "struct.pack('<6I', 0x32415352, 2048, 3, 256, 0, 0) + b'\\x01\\x00\\x01' + MOD",
       cryptblob::kBadType},
      {"1024 bits", "struct.pack('<6I', 0x31415352, 1024, 3, 128, 0, 0) + b'\\x01\\x00\\x01' + MOD[:128]", kBadData},
      {"huge exponent count", "struct.pack('<6I', 0x31415352, 2048, 0xFFFFFFF0, 256, 0, 0) + b'\\x01\\x00\\x01' + MOD",
       kBadData},
      {"prime sizes set", "struct.pack('<6I', 0x31415352, 2048, 3, 256, 128, 128) + b'\\x01\\x00\\x01' + MOD",
       kBadData},
      {"even exponent", "struct.pack('<6I', 0x31415352, 2048, 3, 256, 0, 0) + b'\\x01\\x00\\x02' + MOD", kBadData},
      {"even modulus", "struct.pack('<6I', 0x31415352, 2048, 3, 256, 0, 0) + b'\\x01\\x00\\x01' + MOD[:-1] + b'\\x02'",
       kBadData},
  };
  for (const BlobCase& c : cases) {
    std::string expr = c.python;
    // The parentheses make a slice such as MOD[:-1] cut the whole modulus and not just the last
    // literal of the sum. The loop ends because the inserted text does not contain "MOD" itself.
    for (size_t at; (at = expr.find("MOD")) != std::string::npos;) expr.replace(at, 3, "(" + modulus + ")");
    Bytes blob = pythonBytes(expr);
    cryptblob::RsaPublicKey key;
    EXPECT_EQ(cryptblob::decodeRsaPublicBlob(blob.data(), blob.size(), key), c.expected) << c.name;
    if (c.expected == S_OK) {
      EXPECT_EQ(hex(key.exponent), "010001");
      EXPECT_EQ(key.modulus, pythonBytes(modulus));
      EXPECT_EQ(cryptblob::encodeRsaPublicBlob(key), blob);
    }
  }
}

TEST(CryptKeyBlobs, KeyDataBlobParsesWhatPythonWrites) {
  // The header is 12 bytes. A key shorter than announced and surplus bytes after it give different
  // codes, so the two checks must stay apart. The huge length would wrap in 32 bits: 12 +
  // 0xFFFFFFFF comes to 11. The 20-byte key has consistent lengths and fails for its size alone.
  const BlobCase cases[] = {
      {"aes-256", "struct.pack('<3I', 0x4D42444B, 1, 32) + bytes(range(32))", S_OK},
      {"aes-128", "struct.pack('<3I', 0x4D42444B, 1, 16) + bytes(range(16))", S_OK},
      {"short", "struct.pack('<3I', 0x4D42444B, 1, 32) + bytes(range(31))", kBadData},
      {"too long", "struct.pack('<3I', 0x4D42444B, 1, 32) + bytes(range(33))", cryptblob::kBadLen},
      {"header cut", "struct.pack('<2I', 0x4D42444B, 1)", cryptblob::kBadLen},
      {"wrong magic", "struct.pack('<3I', 0x4D42444C, 1, 32) + bytes(range(32))", cryptblob::kBadType},
      {"version 2", "struct.pack('<3I', 0x4D42444B, 2, 32) + bytes(range(32))", cryptblob::kBadVer},
      {"key of 20 bytes", "struct.pack('<3I', 0x4D42444B, 1, 20) + bytes(range(20))", kBadData},
      {"huge key length", "struct.pack('<3I', 0x4D42444B, 1, 0xFFFFFFFF) + bytes(range(32))", kBadData},
  };
  for (const BlobCase& c : cases) {
    Bytes blob = pythonBytes(c.python);
    Bytes key;
    EXPECT_EQ(cryptblob::decodeKeyData(blob.data(), blob.size(), key), c.expected) << c.name;
    if (c.expected == S_OK) {
      EXPECT_EQ(key, Bytes(blob.begin() + 12, blob.end()));
      EXPECT_EQ(cryptblob::encodeKeyData(key), blob);
    }
  }
  EXPECT_EQ(cryptblob::encodeKeyData(Bytes(32, 7)).size(), 44u);
}

TEST(CryptKeyBlobs, OldSchemeBlobsParseWhatPythonWrites) {
  // A 512-bit modulus, little-endian in the blob: lowest byte odd, highest non-zero.
  const std::string mod = "(b'\\x01' + bytes(range(2, 64)) + b'\\xC0')";
  // The modulus is 1 + 62 + 1 = 64 bytes, matching 512 bits. The 513-bit case needs a check of its
  // own, because 513 / 8 rounds down to the same 64 bytes, while 0xFFFFFFF8 divides evenly by
  // eight and has to fail on its range.
  const BlobCase publicCases[] = {
      {"valid", "struct.pack('<BBHIIII', 6, 2, 0, 0xA400, 0x31415352, 512, 65537) + MOD", S_OK},
      {"wrong type", "struct.pack('<BBHIIII', 7, 2, 0, 0xA400, 0x31415352, 512, 65537) + MOD", cryptblob::kBadType},
      {"version 3", "struct.pack('<BBHIIII', 6, 3, 0, 0xA400, 0x31415352, 512, 65537) + MOD", cryptblob::kBadVer},
      {"reserved set", "struct.pack('<BBHIIII', 6, 2, 1, 0xA400, 0x31415352, 512, 65537) + MOD", kBadData},
      {"signature key", "struct.pack('<BBHIIII', 6, 2, 0, 0x2400, 0x31415352, 512, 65537) + MOD", cryptblob::kBadAlgId},
      {"private magic", "struct.pack('<BBHIIII', 6, 2, 0, 0xA400, 0x32415352, 512, 65537) + MOD", cryptblob::kBadType},
      {"cut modulus", "struct.pack('<BBHIIII', 6, 2, 0, 0xA400, 0x31415352, 512, 65537) + MOD[:-1]",
       cryptblob::kBadLen},
      {"huge bit length", "struct.pack('<BBHIIII', 6, 2, 0, 0xA400, 0x31415352, 0xFFFFFFF8, 65537) + MOD", kBadData},
      {"odd bit length", "struct.pack('<BBHIIII', 6, 2, 0, 0xA400, 0x31415352, 513, 65537) + MOD", kBadData},
      {"exponent 0", "struct.pack('<BBHIIII', 6, 2, 0, 0xA400, 0x31415352, 512, 0) + MOD", kBadData},
      {"header cut", "struct.pack('<BBHII', 6, 2, 0, 0xA400, 0x31415352)", cryptblob::kBadLen},
  };
  for (const BlobCase& c : publicCases) {
    std::string expr = c.python;
    // One replacement is enough, since no expression here holds the placeholder twice. The cut
    // header has none at all, which is why the position is tested first.
    if (size_t at = expr.find("MOD"); at != std::string::npos) expr.replace(at, 3, mod);
    Bytes blob = pythonBytes(expr);
    cryptblob::RsaPublicKey key;
    uint32_t bits = 0;
    EXPECT_EQ(cryptblob::decodePublicKeyBlob(blob.data(), blob.size(), key, bits), c.expected) << c.name;
    if (c.expected == S_OK) {
      EXPECT_EQ(bits, 512u);
      EXPECT_EQ(hex(key.exponent), "010001");
      // The decoded modulus is big-endian, the reverse of the blob. Both schemes thus fill the
      // same key structure in the same byte order, and the old encoder has to turn it round again.
      EXPECT_EQ(key.modulus, pythonBytes(mod + "[::-1]"));
      EXPECT_EQ(cryptblob::encodePublicKeyBlob(key, bits), blob);
    }
  }

  const BlobCase simpleCases[] = {
      {"valid", "struct.pack('<BBHII', 1, 2, 0, 0x6601, 0xA400) + bytes(range(64))", S_OK},
      {"rc4 key", "struct.pack('<BBHII', 1, 2, 0, 0x6801, 0xA400) + bytes(range(64))", cryptblob::kBadAlgId},
      {"wrong type", "struct.pack('<BBHII', 6, 2, 0, 0x6601, 0xA400) + bytes(range(64))", cryptblob::kBadType},
      {"reserved set", "struct.pack('<BBHII', 1, 2, 0x100, 0x6601, 0xA400) + bytes(range(64))", kBadData},
      {"short", "struct.pack('<BBHII', 1, 2, 0, 0x6601, 0xA400) + bytes(range(63))", cryptblob::kBadLen},
      {"header only", "struct.pack('<BBHII', 1, 2, 0, 0x6601, 0xA400)", cryptblob::kBadLen},
  };
  for (const BlobCase& c : simpleCases) {
    Bytes blob = pythonBytes(c.python);
    Bytes encrypted;
    // The 64 is the size of the RSA modulus that the encrypted key must fill exactly; one byte
    // less after the 12-byte header is refused as a bad length.
    EXPECT_EQ(cryptblob::decodeSimpleBlob(blob.data(), blob.size(), 64, encrypted), c.expected) << c.name;
    if (c.expected == S_OK) {
      EXPECT_EQ(encrypted, pythonBytes("bytes(range(64))[::-1]"));
      EXPECT_EQ(cryptblob::encodeSimpleBlob(encrypted), blob);
    }
  }
}

// ---- each role against the openssl command line ----

// A peer made of openssl(1) and python3 in a folder of its own.
class OpensslPeer {
 public:
  explicit OpensslPeer(bool oldScheme) : old_(oldScheme) {}

  std::string file(const std::string& name) const { return dir_.file(name); }
  void put(const std::string& name, const Bytes& data) const {
    ASSERT_TRUE(plat::testing::writeWhole(file(name), text(data)));
  }
  Bytes get(const std::string& name) const { return bytes(plat::testing::readWhole(file(name))); }
  // The command runs inside the peer's folder, so it can use bare file names; commands started
  // without this helper need the full path from file(). A failed assertion only leaves this
  // function, and the calling test goes on with the failure recorded.
  void sh(const std::string& command) const {
    std::string output;
    ASSERT_EQ(plat::testing::run("cd " + plat::testing::shellQuoted(dir_.path()) + " && " + command, &output), 0)
        << command << "\n"
        << output;
  }

  // pub.pem from a big-endian modulus and exponent given in hex (through a DER
  // RSAPublicKey that openssl asn1parse builds), checked by `openssl rsa -pubin`.
  void makePem(const std::string& modulusHex, const std::string& exponentHex) const {
    ASSERT_TRUE(plat::testing::writeWhole(
        file("key.cnf"), "asn1=SEQUENCE:k\n[k]\nn=INTEGER:0x" + modulusHex + "\ne=INTEGER:0x" + exponentHex + "\n"));
    sh("openssl asn1parse -genconf key.cnf -out key.der -noout");
    sh("openssl rsa -pubin -RSAPublicKey_in -inform DER -in key.der -out pub.pem");
    std::string output;
    ASSERT_EQ(plat::testing::run("openssl rsa -pubin -noout -modulus -in " + file("pub.pem"), &output), 0) << output;
    // openssl prints the modulus in upper case while Python's hex() gives lower case, so the two
    // are brought to one form before the search.
    std::string upper = modulusHex;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(output.find("Modulus=" + upper), std::string::npos) << output;
  }

  // The message cipher of the scheme, one message from the zero IV.
  std::string cipherCommand(const Bytes& key, bool decrypt) const {
    // Given a raw key and IV, openssl writes bare ciphertext with no salt header, so the file
    // matches a message on the wire. Single DES lives in the legacy provider, and naming one
    // provider stops the default one from loading by itself, so both are named. The AES branch
    // fits 32-byte keys only.
    return std::string("openssl enc ") + (decrypt ? "-d " : "-e ") +
           (old_ ? "-des-cbc -provider legacy -provider default -iv 0000000000000000"
                 : "-aes-256-cbc -iv 00000000000000000000000000000000") +
           " -K " + hex(key);
  }

  // Checks messages both ways between `ours` (already encrypting) and this peer over raw.
  void exchangeMessages(CryptSocket& ours, CWinSocket& raw, const Bytes& key) const {
    // The sizes cover both sides of a block edge and several blocks: 15 bytes take 16 in either
    // scheme, 16 take 24 with DES and 32 with AES, and 100 take 104 and 112.
    for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{100}, size_t{5000}}) {
      const Bytes plain = patterned(n, static_cast<uint8_t>(n));
      // Ours -> openssl.
      Outcome o =
          runBoth([&] { ours.miWrite(plain.data(), static_cast<int>(n), 10); },
                  [&] { put("msg.enc", readRaw(raw, static_cast<size_t>(CryptSocket::glCipherSize(old_, n)))); });
      ASSERT_FALSE(o.server || o.client) << n;
      sh(cipherCommand(key, true) + " -in msg.enc -out msg.dec");
      EXPECT_EQ(get("msg.dec"), plain) << n;
      // Openssl -> ours.
      put("msg.txt", plain);
      sh(cipherCommand(key, false) + " -in msg.txt -out msg.enc");
      Bytes cipher = get("msg.enc");
      // Our reader works out the ciphertext size from the plain size alone, so openssl's padding
      // must give the same length or the stream would fall out of step.
      EXPECT_EQ(cipher.size(), static_cast<size_t>(CryptSocket::glCipherSize(old_, n)));
      Bytes got(n);
      o = runBoth([&] { ours.mvRead(got.data(), static_cast<int>(n), 10); },
                  [&] { raw.CWinSocket::miWrite(cipher.data(), static_cast<int>(cipher.size()), 10); });
      ASSERT_FALSE(o.server || o.client) << n;
      EXPECT_EQ(got, plain) << n;
    }
  }

 private:
  bool old_;
  plat::testing::TempDir dir_;
};

class CryptSocketOpenssl : public ::testing::TestWithParam<bool> {};

// Our server role: the client is openssl pkeyutl (key transport) and openssl enc (messages).
TEST_P(CryptSocketOpenssl, ServerRoleAgainstOpenssl) {
  const bool old = GetParam();
  OpensslPeer peer(old);
  SocketPair pair;
  CryptSocket server(old);
  server.mvSetHandle(pair.fds[0]);
  CWinSocket raw(pair.fds[1]);
  // Each byte of the DES key has an odd number of one bits, so the comparison with the server's
  // session key holds whether or not the parity bits are adjusted on the way.
  const Bytes key = old ? pythonBytes("bytes.fromhex('133457799bbcdff1')") : patterned(32, 9);

  std::thread t([&] {
    // Errors are caught within the thread, because an exception that escaped a thread's function
    // would end the whole test program.
    auto e = catchSocketError([&] { server.mvInitServer(); });
    EXPECT_FALSE(e) << e->mzGetErrorText() << " " << e->mzGetFunction();
  });
  const int32_t length = readInt(raw);
  ASSERT_EQ(length, old ? 276 : 283);
  peer.put("server.blob", readRaw(raw, static_cast<size_t>(length)));
  // Python reads the blob's fields on its own and gives "modulus exponent" in hex.
  const std::string fields = plat::testing::outputOf(
      "python3 -c " +
      plat::testing::shellQuoted(
          old ? "import struct,sys\n"
                "b=open(sys.argv[1],'rb').read()\n"
                "t,v,r,alg,magic,bits,e=struct.unpack('<BBHIIII',b[:20])\n"
                "assert (t,v,r,alg,magic,bits)==(6,2,0,0xA400,0x31415352,2048) and len(b)==20+256\n"
                "print(b[20:][::-1].hex(), '%x' % e)\n"
              : "import struct,sys\n"
                "b=open(sys.argv[1],'rb').read()\n"
                "m,bits,ce,cm,p,q=struct.unpack('<6I',b[:24])\n"
                "assert (m,bits,cm,p,q)==(0x31415352,2048,256,0,0) and len(b)==24+ce+cm\n"
                "print(b[24+ce:].hex(), b[24:24+ce].hex())\n") +
      " " + peer.file("server.blob"));
  const size_t space = fields.find(' ');
  ASSERT_NE(space, std::string::npos) << fields;
  std::string exponent = fields.substr(space + 1);
  while (!exponent.empty() && exponent.back() == '\n') exponent.pop_back();
  // The old scheme's script prints the exponent as a number, so 65537 gives the five digits 10001;
  // the zero in front restores whole bytes.
  if (exponent.size() % 2) exponent = "0" + exponent;
  peer.makePem(fields.substr(0, space), exponent);

  if (old) {
    peer.put("des.key", key);
    peer.sh("openssl pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 -in des.key -out des.enc");
    Bytes enc = peer.get("des.enc");
    ASSERT_EQ(enc.size(), 256u);
    // openssl writes the encrypted key big-endian, while this blob carries it little-endian behind
    // its 12-byte header, hence the reversal. The frame is 12 + 256 = 268 bytes.
    Bytes blob =
        pythonBytes("struct.pack('<BBHII', 1, 2, 0, 0x6601, 0xA400) + bytes.fromhex('" + hex(enc) + "')[::-1]");
    writeInt(raw, static_cast<int32_t>(blob.size()));
    raw.CWinSocket::miWrite(blob.data(), static_cast<int>(blob.size()), 10);
  } else {
    peer.put("keydata", pythonBytes("struct.pack('<3I', 0x4D42444B, 1, 32) + bytes.fromhex('" + hex(key) + "')"));
    peer.sh(
        "openssl pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 -in keydata -out keydata.enc");
    Bytes enc = peer.get("keydata.enc");
    ASSERT_EQ(enc.size(), 256u);
    // The newer scheme sends the RSA block as openssl wrote it, with neither header nor reversal.
    // The structure is inside the encryption: 12 header bytes and the 32 key bytes.
    writeInt(raw, 256);
    raw.CWinSocket::miWrite(enc.data(), 256, 10);
  }
  // The server's state is read only after the join, since until then the thread may still be
  // changing it.
  t.join();
  ASSERT_TRUE(server.mbIsEncrypting());
  EXPECT_EQ(server.maSessionKey(), key);
  peer.exchangeMessages(server, raw, key);
}

// Our client role: the server's key pair comes from openssl genpkey, and openssl
// pkeyutl takes the client's key back out of what it sent.
TEST_P(CryptSocketOpenssl, ClientRoleAgainstOpenssl) {
  const bool old = GetParam();
  OpensslPeer peer(old);
  peer.sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out priv.pem 2>/dev/null");
  std::string modulus = plat::testing::outputOf("openssl rsa -noout -modulus -in " + peer.file("priv.pem"));
  ASSERT_EQ(modulus.rfind("Modulus=", 0), 0u) << modulus;
  // Skips the 8 characters of "Modulus=" and takes 512 hex digits, which are the 256 bytes of the
  // modulus, leaving the line end behind.
  modulus = modulus.substr(8, 512);
  // Only the modulus is taken from the generated key. The exponent is written in as 65537, the
  // value openssl genpkey uses unless told otherwise. The old blob wants the modulus reversed, the
  // newer one as printed.
  const Bytes blob = old ? pythonBytes(
                               "struct.pack('<BBHIIII', 6, 2, 0, 0xA400, 0x31415352, 2048, 65537) + "
                               "bytes.fromhex('" +
                               modulus + "')[::-1]")
                         : pythonBytes(
                               "struct.pack('<6I', 0x31415352, 2048, 3, 256, 0, 0) + b'\\x01\\x00\\x01' + "
                               "bytes.fromhex('" +
                               modulus + "')");
  SocketPair pair;
  CryptSocket client(old);
  client.mvSetHandle(pair.fds[0]);
  CWinSocket raw(pair.fds[1]);
  std::thread t([&] {
    auto e = catchSocketError([&] { client.mvInitClient(); });
    EXPECT_FALSE(e) << e->mzGetErrorText() << " " << e->mzGetFunction();
  });
  writeInt(raw, static_cast<int32_t>(blob.size()));
  raw.CWinSocket::miWrite(blob.data(), static_cast<int>(blob.size()), 10);
  const int32_t length = readInt(raw);
  ASSERT_EQ(length, old ? 12 + 256 : 256);
  Bytes answer = readRaw(raw, static_cast<size_t>(length));
  t.join();
  ASSERT_TRUE(client.mbIsEncrypting());

  Bytes key;
  if (old) {
    ASSERT_EQ(hex(Bytes(answer.begin(), answer.begin() + 12)),
              hex(pythonBytes("struct.pack('<BBHII', 1, 2, 0, 0x6601, 0xA400)")));
    peer.put("des.enc", pythonBytes("bytes.fromhex('" + hex(Bytes(answer.begin() + 12, answer.end())) + "')[::-1]"));
    peer.sh("openssl pkeyutl -decrypt -inkey priv.pem -pkeyopt rsa_padding_mode:pkcs1 -in des.enc -out des.key");
    key = peer.get("des.key");
    ASSERT_EQ(key.size(), 8u);
  } else {
    peer.put("keydata.enc", answer);
    peer.sh("openssl pkeyutl -decrypt -inkey priv.pem -pkeyopt rsa_padding_mode:pkcs1 -in keydata.enc -out keydata");
    const std::string fields = plat::testing::pythonOutput("import struct\nb=open('" + peer.file("keydata") +
                                                           "','rb').read()\nm,v,n=struct.unpack('<3I',b[:12])\nassert "
                                                           "(m,v,n,len(b))==(0x4D42444B,1,32,44)\nprint(b[12:].hex())");
    // 64 hex digits for the 32-byte key plus the newline that print adds; the newline is cut off
    // before the digits are turned back into bytes.
    ASSERT_EQ(fields.size(), 65u) << fields;
    key = pythonBytes("bytes.fromhex('" + fields.substr(0, 64) + "')");
  }
  // openssl recovered this key with the private half alone, so agreement shows that the client
  // sent the very key it now encrypts with.
  EXPECT_EQ(client.maSessionKey(), key);
  peer.exchangeMessages(client, raw, key);
}

INSTANTIATE_TEST_SUITE_P(Schemes, CryptSocketOpenssl, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Des" : "Aes"); });

}  // namespace
