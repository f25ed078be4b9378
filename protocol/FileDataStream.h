// The file data of one transfer on the data socket: the pieces, cut at the chunk size
// (the last piece holds the rest), each one write or read of the socket that carries
// them (an encrypting, a file-data or a plain socket), and the optional SHA-1 digest of
// the plain data that follows them on the plain socket:
//
//   int32 digest length L (20), then L digest bytes
//
// only when the file has data (S > 0), the current scheme is in use (UseOldCrypt off)
// and UseChecksum is on; with UseOldCrypt on no digest travels whatever UseChecksum says.
//
// One buffer of one chunk is made per stream and reused for every piece; the data is
// never held whole in memory. When a transfer has more than one piece, a helper thread
// of the stream works beside the caller's thread on a second buffer of one chunk:
// sending, it fills and hashes the next piece while the current one is encrypted and
// written; receiving, it hashes and hands to the sink the piece just read while the
// next one is read and decrypted. Source and sink are then called on the helper thread,
// one call at a time and in order; what they throw reaches the caller.
//
// A transfer of at least kParallelFromPieces pieces through an encrypting socket of the
// current scheme (CryptSocket::mbCiphersApart) runs in a PiecePipeline instead (each
// piece is its own CBC message from the zero IV under the one session key, so no piece
// waits for another). Sending, the pieces are encrypted on up to kCipherWorkers threads
// at once (CBC encryption is serial within a message: one core encrypts one message
// slower than the socket and the disk go); where the socket encrypts several side by
// side on one core (CryptSocket::mbEncryptsTogether, the AES instructions), on up to
// kTogetherWorkers threads instead, each taking kTogetherPieces pieces at once, about
// a third of the CPU time. The source fills them on one thread, the digest follows
// them on another, and the caller's thread writes the socket in order. Receiving, the
// caller's thread reads each piece and decrypts it at once (CBC decryption runs a
// message's blocks side by side, several times faster than the socket delivers them,
// and the piece is still in that core's cache), one thread hashes the plain pieces and
// another hands them to the sink: two threads per transfer, and each piece handed on
// once. Source and sink are called one call at a time and in order, and the digest runs
// over the plain bytes in order. At most kCipherWorkers + 2 pieces (side by side
// kTogetherWorkers * kTogetherPieces + 2, receiving kReceiveSlots) are in flight, each
// in a plain and a cipher buffer of one chunk. The bytes
// on the wire are those of the direct path, one write or read of the socket per piece,
// and so are the failures: the first one stops the pipeline (no further piece is
// written or handed to the sink) and reaches the caller. Smaller transfers, and the
// other sockets, take the paths above and start no more threads than before.
//
// The received digest length is bounded (kMaxDigestBytes) before anything is read into
// a fixed buffer.
//
// Failures are CWinSocketExceptions: "Checksum verification failed", the text
// of kNoDigestText and "Failed to update hash" with NTE_BAD_DATA, socket failures as the socket reported them
// (a peer that ends the stream early gives E_ZLC_SOCKET_CLOSED). The routine
// ("FileDataStream::mlSend", "...::mvReceive", "...::mvCheckDigest") is put in front.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CWinSocket.h"

class CryptSocket;

// The failure of a receiver to which no digest came after the data (see kDigestTimeout).
inline constexpr const char* kNoDigestText =
    "No checksum came after the file's data: the checksum settings of the two sides differ (the server's "
    "UseChecksum and UseOldCrypt, the client's --no-checksum and --old-crypt)";

class FileDataStream {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr int kTimeout = 60;
  // The digest is written right after the last piece, by the same writer: a receiver
  // that waits longer for it than this is talking to a peer that sends none (the two
  // sides' checksum settings differ), and says so at once instead of after kTimeout.
  static constexpr int kDigestTimeout = 5;
  static constexpr int32_t kMaxDigestBytes = 64;
  static constexpr int32_t kSha1Bytes = 20;
  // Transfers of at least this many pieces (of one chunk) are ciphered in parallel.
  static constexpr int64_t kParallelFromPieces = 4;
  // Threads that cipher pieces at once, at most (and at most half the machine's cores).
  static constexpr int kCipherWorkers = 4;
  // Where the socket encrypts pieces side by side (CryptSocket::mbEncryptsTogether), a
  // parallel send takes at most this many threads, each encrypting this many pieces at
  // once (one core then encrypts faster than the socket and the disk go; the second
  // thread covers a core taken away by a busy machine).
  static constexpr int kTogetherWorkers = 2;
  static constexpr size_t kTogetherPieces = 4;
  // Pieces a parallel receive holds at once: room for the reader to run ahead while the
  // sink waits for the disk's write-back.
  static constexpr int kReceiveSlots = kCipherWorkers + 2;

  // Whether the digest travels after data of `size` bytes.
  static bool gbDigestExchanged(int64_t size, bool oldScheme, bool useChecksum) {
    return size > 0 && !oldScheme && useChecksum;
  }

  // Hashing is on outside the old scheme when UseChecksum is on (as CryptSettings keeps it).
  static bool gbHashing(bool oldScheme);

  // chunkSize > 0; hashing as gbHashing gives it.
  FileDataStream(uint32_t chunkSize, bool hashing);
  ~FileDataStream();
  FileDataStream(const FileDataStream&) = delete;
  FileDataStream& operator=(const FileDataStream&) = delete;

  // Fills at most n bytes and returns how many; 0 ends the data early.
  using Source = std::function<size_t(uint8_t* buffer, size_t n)>;
  using Sink = std::function<void(const uint8_t* buffer, size_t n)>;

  // Sends up to `size` bytes in pieces of one chunk through `pieces`; returns the bytes
  // sent (fewer than size when the source ended early).
  int64_t mlSend(CWinSocket& pieces, int64_t size, const Source& source);
  // Receives exactly `size` bytes in pieces of min(chunk, bytes due) and hands each to
  // the sink.
  void mvReceive(CWinSocket& pieces, int64_t size, const Sink& sink);

  // With hashing and data: writes the length and the digest of what was sent.
  void mvWriteDigest(CWinSocket& plain);
  // The next mlSend of a transfer of at most one chunk holds its last piece (ciphertext
  // as the pieces' socket made it) on that socket, and mvWriteDigest sends it with the
  // length and the digest in one write: the same bytes, one system call fewer. The
  // caller then always ends a whole send with mvWriteDigest (on the same handle); a
  // failed or short one drops nothing it has not sent, and sends nothing more. Bytes the
  // caller holds on the pieces' socket already (the client's key of the exchange before
  // a one-piece upload) go first in that one write: the stream takes the hold over.
  void mvJoinDigestToLastPiece() { joinDigest_ = true; }
  // With hashing and data: reads the peer's length and digest and compares them with
  // the digest of what was received.
  void mvCheckDigest(CWinSocket& plain);

  // Sending bytes whose SHA-1 digest is known already (a version this server receives
  // and checks as it serves it on): the stream does not digest what it sends, and the
  // digest that mvWriteDigest sends is the one `digest` gives, asked once the last
  // piece was sent. The receiver checks it against the bytes it got as ever, so a
  // piece spoilt on its way still fails there. What `digest` throws reaches the caller
  // of mvWriteDigest. Set before mlSend; hashing must be on.
  using DigestSource = std::function<Bytes()>;
  void mvForwardDigest(DigestSource digest) { forwarded_ = std::move(digest); }
  // After mvCheckDigest passed: the digest that came after the data and matched it
  // (empty before, and when none travelled).
  const Bytes& maCheckedDigest() const { return checked_; }

  // The SHA-1 of the data so far (finishes the running digest; once); with a forwarded
  // digest, that one.
  Bytes maFinishDigest();
  bool mbHashing() const { return hashing_; }

  // Test hook: called with the direction and the piece's number (from 0) before a piece
  // is encrypted and written (sending) and after it was read, before it is decrypted or
  // handed on (receiving), on every path, on the thread that ciphers it; what it throws
  // fails that piece as a cipher failure would. Empty: none. Process-wide.
  using PieceHook = std::function<void(bool sending, int64_t piece)>;
  static void gvSetPieceHook(PieceHook hook);

 private:
  void mvHash(const uint8_t* data, size_t n);
  int64_t mlSendPipelined(CWinSocket& pieces, int64_t size, const Source& source);
  void mvReceivePipelined(CWinSocket& pieces, int64_t size, const Sink& sink);
  // The socket when a transfer of `size` bytes takes the parallel path, else null.
  CryptSocket* mpParallelSocket(CWinSocket& pieces, int64_t size) const;
  int64_t mlSendParallel(CryptSocket& pieces, int64_t size, const Source& source);
  void mvReceiveParallel(CryptSocket& pieces, int64_t size, const Sink& sink);
  struct Helper;
  std::unique_ptr<Helper> helper_;
  Bytes second_;

  uint32_t chunk_;
  bool hashing_;
  bool joinDigest_ = false;
  CWinSocket* lastPieceHeldOn_ = nullptr;  // holds the last piece (mvJoinDigestToLastPiece)
  int64_t size_ = 0;
  Bytes buffer_;
  EVP_MD_CTX* md_ = nullptr;
  DigestSource forwarded_;
  Bytes checked_;
};
