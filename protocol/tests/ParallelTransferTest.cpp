// The file data of a transfer ciphered on several threads (FileDataStream's parallel
// path through PiecePipeline): the bytes on the wire against `openssl enc` message by
// message and `openssl dgst -sha1`, on both sides of the size where the parallel path
// starts, and failures in the middle of a transfer (a piece that fails to cipher, a
// source or sink that fails, a peer that goes away) that stop it with the failure the
// direct path gives.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "CbcLanes.h"
#include "CryptSocket.h"
#include "FileDataStream.h"
#include "PiecePipeline.h"
#include "TestSupport.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"

using testsupport::Bytes;
using testsupport::hex;
using testsupport::Outcome;
using testsupport::patterned;
using testsupport::runBoth;
using testsupport::SocketPair;
using testsupport::text;

namespace {

constexpr uint32_t kChunk = 4096;
constexpr HRESULT kBadData = NTE_BAD_DATA;
constexpr int64_t kThreshold = FileDataStream::kParallelFromPieces * kChunk;

// Two encrypting sockets of the current scheme over a socket pair, after their key
// exchange: `server` on fds[0], `client` on fds[1]. The pair owns the handles.
struct CryptPair {
  SocketPair pair;
  CryptSocket server{false, 256};
  CryptSocket client{false, 256};
  CryptPair() {
    server.mvSetHandle(pair.fds[0]);
    client.mvSetHandle(pair.fds[1]);
    Outcome o = runBoth([&] { server.mvInitServer(); }, [&] { client.mvInitClient(); });
    EXPECT_FALSE(o.server || o.client);
  }
  ~CryptPair() {
    server.mvSetHandle(INVALID_SOCKET);
    client.mvSetHandle(INVALID_SOCKET);
  }
};

// Installs a piece hook for one scope; records the threads it was called on.
class HookScope {
 public:
  explicit HookScope(std::function<void(bool, int64_t)> also = {}) {
    FileDataStream::gvSetPieceHook([this, also](bool sending, int64_t piece) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        threads_.insert(std::this_thread::get_id());
      }
      if (also) also(sending, piece);
    });
  }
  ~HookScope() { FileDataStream::gvSetPieceHook({}); }
  size_t threadCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return threads_.size();
  }
  // Whether a piece was ciphered on another thread than `caller`.
  bool offThread(std::thread::id caller) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(threads_.begin(), threads_.end(), [&](std::thread::id t) { return t != caller; });
  }

 private:
  std::mutex lock_;
  std::set<std::thread::id> threads_;
};

// The two ways a sender encrypts its pieces: several side by side on one thread
// (CbcLanes, where the processor has the AES instructions) and one message at a time
// through EVP (the path elsewhere, and the one the hook forces).
struct Encryptor {
  const char* name;
  bool evp;
};
const Encryptor kEncryptors[] = {{"pieces side by side", false}, {"one piece at a time (EVP)", true}};

class EncryptorScope {
 public:
  explicit EncryptorScope(const Encryptor& e) { CbcLanes::gvSetDisabled(e.evp); }
  ~EncryptorScope() { CbcLanes::gvSetDisabled(false); }
};

// A source that hands out `data` in reads of at most `most` bytes.
FileDataStream::Source sourceOf(const Bytes& data, size_t most) {
  auto at = std::make_shared<size_t>(0);
  return [&data, at, most](uint8_t* buffer, size_t n) {
    const size_t k = std::min({n, most, data.size() - *at});
    std::memcpy(buffer, data.data() + *at, k);
    *at += k;
    return k;
  };
}

// Everything that arrives on a raw descriptor until its peer closes or shuts down.
Bytes drain(int fd) {
  Bytes all;
  uint8_t b[65536];
  for (;;) {
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return all;
    all.insert(all.end(), b, b + n);
  }
}

// One message through `openssl enc` of the current scheme: AES-256-CBC, zero IV, PKCS#7.
Bytes opensslEncrypt(const plat::testing::TempDir& dir, const Bytes& key, const Bytes& plain) {
  EXPECT_TRUE(plat::testing::writeWhole(dir / "p.bin", text(plain)));
  std::string output;
  EXPECT_EQ(plat::testing::run("openssl enc -e -aes-256-cbc -iv 00000000000000000000000000000000 -K " + hex(key) +
                                   " -in " + (dir / "p.bin") + " -out " + (dir / "c.bin"),
                               &output),
            0)
      << output;
  const std::string c = plat::testing::readWhole(dir / "c.bin");
  return Bytes(c.begin(), c.end());
}

// ---- the bytes on the wire ----

struct Shape {
  const char* name;
  size_t size;
  size_t most;    // the largest read the source gives (sending)
  bool parallel;  // the parallel path is taken
};

const Shape kShapes[] = {
    {"three pieces and a bit: below the threshold", 3 * kChunk + 100, kChunk, false},
    {"exactly the threshold", static_cast<size_t>(kThreshold), kChunk, true},
    {"37 pieces and a tail of 5 bytes", 37 * kChunk + 5, kChunk, true},
    {"a source of short reads: pieces of 3000 bytes", 9 * kChunk + 1, 3000, true},
};

TEST(ParallelTransfer, SentPiecesAreTheMessagesOpensslMakesAndTheDigestItsSha1) {
  plat::testing::TempDir dir;
  for (const Encryptor& encryptor : kEncryptors)
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(encryptor.name) + ": " + shape.name);
      EncryptorScope use(encryptor);
      CryptPair crypt;
      const bool together = !encryptor.evp && CbcLanes::gbAvailable(32);
      const Bytes data = patterned(shape.size, static_cast<uint8_t>(shape.size));
      HookScope hook;
      std::thread::id sender;
      Bytes wire;
      Outcome o = runBoth(
          [&] {
            sender = std::this_thread::get_id();
            CWinSocket plain(crypt.pair.fds[1]);
            FileDataStream stream(kChunk, true);
            EXPECT_EQ(stream.mlSend(crypt.client, static_cast<int64_t>(shape.size), sourceOf(data, shape.most)),
                      static_cast<int64_t>(shape.size));
            stream.mvWriteDigest(plain);
            plain.mvSetHandle(INVALID_SOCKET);
            ::shutdown(crypt.pair.fds[1], SHUT_WR);
          },
          [&] { wire = drain(crypt.pair.fds[0]); });
      ASSERT_FALSE(o.server || o.client);
      EXPECT_EQ(hook.offThread(sender), shape.parallel);
      // Side by side, a batch of pieces goes to one thread: at most that many encrypt.
      if (together && shape.parallel) {
        EXPECT_LE(hook.threadCount(), static_cast<size_t>(FileDataStream::kTogetherWorkers));
      }

      // Piece by piece, each its own message from the zero IV, in the source's order.
      Bytes expected;
      for (size_t at = 0; at < shape.size;) {
        const size_t n = std::min({static_cast<size_t>(kChunk), shape.most, shape.size - at});
        const Bytes c =
            opensslEncrypt(dir, crypt.client.maSessionKey(),
                           Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
        expected.insert(expected.end(), c.begin(), c.end());
        at += n;
      }
      ASSERT_EQ(wire.size(), expected.size() + 24);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wire.begin())) << "the ciphertext differs";
      EXPECT_EQ(plat::loadLittleEndian<int32_t>(wire.data() + expected.size()), 20);
      ASSERT_TRUE(plat::testing::writeWhole(dir / "d.bin", text(data)));
      EXPECT_EQ(plat::testing::outputOf("openssl dgst -sha1 -r " + (dir / "d.bin")).substr(0, 40),
                hex(Bytes(wire.end() - 20, wire.end())));
    }
}

TEST(ParallelTransfer, ReceivedPiecesDecryptWhatOpensslMadeAndTheDigestMatches) {
  plat::testing::TempDir dir;
  for (const Shape& shape : kShapes) {
    if (shape.most != kChunk) continue;  // a receiver cuts at the chunk size
    SCOPED_TRACE(shape.name);
    CryptPair crypt;
    const Bytes data = patterned(shape.size, static_cast<uint8_t>(shape.size + 1));
    Bytes wire;
    for (size_t at = 0; at < shape.size; at += kChunk) {
      const size_t n = std::min<size_t>(kChunk, shape.size - at);
      const Bytes c =
          opensslEncrypt(dir, crypt.server.maSessionKey(),
                         Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
      wire.insert(wire.end(), c.begin(), c.end());
    }
    ASSERT_TRUE(plat::testing::writeWhole(dir / "d.bin", text(data)));
    const std::string sha1 = plat::testing::outputOf("openssl dgst -sha1 -binary " + (dir / "d.bin"));
    ASSERT_EQ(sha1.size(), 20u);
    wire.insert(wire.end(), {20, 0, 0, 0});
    wire.insert(wire.end(), sha1.begin(), sha1.end());

    HookScope hook;
    std::thread::id receiver;
    Bytes got;
    std::vector<size_t> pieces;
    std::set<std::thread::id> sinkThreads;
    Outcome o = runBoth(
        [&] {
          receiver = std::this_thread::get_id();
          CWinSocket plain(crypt.pair.fds[0]);
          FileDataStream stream(kChunk, true);
          stream.mvReceive(crypt.server, static_cast<int64_t>(shape.size), [&](const uint8_t* p, size_t n) {
            got.insert(got.end(), p, p + n);
            pieces.push_back(n);
            sinkThreads.insert(std::this_thread::get_id());
          });
          stream.mvCheckDigest(plain);
          plain.mvSetHandle(INVALID_SOCKET);
        },
        [&] { ASSERT_EQ(::write(crypt.pair.fds[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size())); });
    ASSERT_FALSE(o.server) << o.server->mzGetErrorText() << " " << o.server->mzGetFunction();
    // Every piece is decrypted on the thread that read it, whatever the path; the sink
    // is called on one thread of the transfer's own.
    EXPECT_FALSE(hook.offThread(receiver));
    ASSERT_EQ(sinkThreads.size(), 1u);
    EXPECT_NE(*sinkThreads.begin(), receiver);
    EXPECT_EQ(got, data);
    ASSERT_EQ(pieces.size(), (shape.size + kChunk - 1) / kChunk);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], kChunk);
  }
}

// ---- failures in the middle ----

enum class How { PieceFails, SourceFails, SinkFails, PeerCloses };

struct Fault {
  const char* name;
  How how;
  bool sending;
};

const Fault kFaults[] = {
    {"a piece fails to encrypt", How::PieceFails, true},  {"the source fails", How::SourceFails, true},
    {"a piece fails to decrypt", How::PieceFails, false}, {"the sink fails", How::SinkFails, false},
    {"the peer closes", How::PeerCloses, false},
};

// The first `pieces` chunks of `data`, each its own message under the socket's key.
Bytes encrypted(const CryptSocket& socket, const Bytes& data, size_t pieces) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const size_t cipherPiece = static_cast<size_t>(CryptSocket::glCipherSize(false, kChunk));
  Bytes out(pieces * cipherPiece);
  for (size_t i = 0; i < pieces; ++i)
    EXPECT_EQ(socket.muiEncryptApart(ctx.get(), data.data() + i * kChunk, kChunk, out.data() + i * cipherPiece),
              cipherPiece);
  return out;
}

struct Result {
  HRESULT code = 0;
  std::string text;
  std::string function;
  size_t passed = 0;  // whole pieces that reached the peer (sending) or the sink (receiving)
  bool partial = false;
};

// A transfer of `pieces` whole chunks whose piece `at` fails as `fault` says.
Result runFault(const Fault& fault, size_t pieces, int64_t at) {
  CryptPair crypt;
  const size_t size = pieces * kChunk;
  const Bytes data = patterned(size, 9);
  HookScope hook([&](bool sending, int64_t piece) {
    if (fault.how == How::PieceFails && sending == fault.sending && piece == at)
      throw CWinSocketException(kBadData, "Cryptographic failure.", {}, 0);
  });
  auto failure = [] { return CWinSocketException(E_KESH_IO_ERROR, "The file could not be read or written.", {}, 0); };
  Result r;
  const size_t cipherPiece = static_cast<size_t>(CryptSocket::glCipherSize(false, kChunk));
  Outcome o;
  if (fault.sending) {
    Bytes wire;
    o = runBoth(
        [&] {
          FileDataStream stream(kChunk, true);
          int64_t calls = 0;
          FileDataStream::Source source = [&](uint8_t* p, size_t n) -> size_t {
            if (fault.how == How::SourceFails && calls == at) throw failure();
            ++calls;
            std::memcpy(p, data.data() + (calls - 1) * kChunk, n);
            return n;
          };
          struct ShutDown {
            int fd;
            ~ShutDown() { ::shutdown(fd, SHUT_WR); }
          } end{crypt.pair.fds[1]};
          stream.mlSend(crypt.client, static_cast<int64_t>(size), source);
        },
        [&] { wire = drain(crypt.pair.fds[0]); });
    r.passed = wire.size() / cipherPiece;
    r.partial = wire.size() % cipherPiece != 0;
    // What arrived is the transfer's beginning, piece by piece.
    const Bytes expected = encrypted(crypt.client, data, r.passed);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wire.begin()));
    if (o.client) r.partial = true;  // the reader never fails
    if (o.server) {                  // the sender
      r.code = o.server->mhGetCode();
      r.text = o.server->mzGetText();
      r.function = o.server->mzGetFunction();
    }
  } else {
    const Bytes wire = encrypted(crypt.client, data, pieces);
    size_t handed = 0;
    o = runBoth(
        [&] {
          FileDataStream stream(kChunk, true);
          stream.mvReceive(crypt.server, static_cast<int64_t>(size), [&](const uint8_t* p, size_t n) {
            if (fault.how == How::SinkFails && static_cast<int64_t>(handed) == at) throw failure();
            EXPECT_EQ(0, std::memcmp(p, data.data() + handed * kChunk, n));
            ++handed;
          });
        },
        [&] {
          const size_t bytes = fault.how == How::PeerCloses ? static_cast<size_t>(at) * cipherPiece + 100 : wire.size();
          (void)::write(crypt.pair.fds[1], wire.data(), bytes);
          ::shutdown(crypt.pair.fds[1], SHUT_WR);
        });
    r.passed = handed;
    if (o.server) {
      r.code = o.server->mhGetCode();
      r.text = o.server->mzGetText();
      r.function = o.server->mzGetFunction();
    }
  }
  return r;
}

TEST(ParallelTransfer, AFailedPieceStopsTheTransferWithTheFailureOfTheDirectPath) {
  for (const Encryptor& encryptor : kEncryptors)
    for (const Fault& fault : kFaults) {
      SCOPED_TRACE(std::string(encryptor.name) + ": " + fault.name);
      EncryptorScope use(encryptor);
      // Below the threshold (the direct path), and far above it with the failure among
      // pieces that are ciphered at once.
      const Result direct = runFault(fault, 3, 1);
      const Result parallel = runFault(fault, 24, 13);
      EXPECT_NE(direct.code, 0);
      EXPECT_EQ(parallel.code, direct.code);
      EXPECT_EQ(parallel.text, direct.text);
      EXPECT_EQ(parallel.function, direct.function);
      // Nothing after the failed piece passes, and nothing half.
      EXPECT_LE(direct.passed, 1u);
      EXPECT_LE(parallel.passed, 13u);
      EXPECT_FALSE(direct.partial);
      EXPECT_FALSE(parallel.partial);
    }
}

}  // namespace
