// The encrypting socket: a CWinSocket that, after a key exchange with its peer,
// encrypts every buffer it writes and decrypts every buffer it reads. Request
// connections that ask for encryption, control connections and the hand-over of the
// file-transfer secret use it; the party that accepted the connection takes the server
// role, the one that connected the client role.
//
// Two schemes exist and nothing on the wire says which one is in use, so both ends must
// be configured alike (UseOldCrypt):
//
//   current  server -> client: int32 length + RSA public blob of the process's
//            RSA-2048 key pair (CryptKeyBlobs.h);
//            client -> server: int32 length + the key-data blob of a random AES key,
//            cut into chunks of at most 245 bytes, each RSA PKCS#1 v1.5 encrypted to
//            256 bytes.
//            Messages: AES-CBC (256-bit key, 128 with UseAES128), PKCS#7 padding, every
//            message starting from the all-zero IV; 16 * (n / 16 + 1) bytes for n.
//   old      server -> client: int32 length + public-key blob of the process's
//            exchange key (RSA, 2048 bits here);
//            client -> server: int32 length + simple blob of the DES session key,
//            one DES key shared by every client socket of the process.
//            Messages: DES-CBC, zero IV, PKCS#5 padding; 8 * (n / 8 + 1) bytes for n.
//
// Every exchange step has a 60-second time-out and travels plain, through this
// socket's own miWrite/mvRead while it is not yet encrypting. Each write of n > 0 bytes
// is one message without a length prefix; the reader must ask for the same n, which is
// how it knows how many ciphertext bytes to take. n = 0 sends and reads nothing.
//
// The scheme has known weaknesses that peers depend on and that therefore stay: no
// authentication of the server's key, a zero IV and no MAC on messages, PKCS#1 v1.5
// padding, and DES in the old scheme. The old scheme is off unless configured.
//
// Failures are CWinSocketExceptions (see CWinSocketException.h):
//   "Cryptographic failure."  NTE_BAD_DATA for any step of the current scheme (a
//       malformed blob, a wrong length, a block that does not decrypt); the blob
//       parser's code (NTE_BAD_LEN, NTE_BAD_TYPE, ...) or NTE_BAD_DATA in the old one;
//   "Size of decrypted data does not match requested size." E_ZLC_UNKNOWN_ERROR;
//   socket failures as the socket reported them.
// The routine ("CryptSocket::mvInitServer", "...::mvInitClient", "...::mvRead",
// "...::mvWrite", "...::mhGetKey", "...::mvSendKey") is put in front of the chain.
// After a failed exchange the socket is not encrypting and its owner closes it; after
// a failed message the stream has lost its framing and the connection is unusable.
//
// Keys stay in memory: the process's RSA key pair, the old scheme's exchange key pair
// and its client DES key are made on first use and kept until the process ends, with the
// RSA key's public blob; each thread keeps the decryption context of the last private key
// it used, so a conversation's key exchanges do not set one up each.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CWinSocket.h"
#include "CbcLanes.h"

// Settings, DWORD values under HKEY_LOCAL_MACHINE\<product key>\Cryptography; a missing
// key or value gives the default.
struct CryptSettings {
  // UseOldCrypt (default 0): read at its first use and kept until gvReload.
  static bool gbUseOldCrypt();
  // UseAES128 (default 0): 128 or 256; read once per process and kept.
  static int giAesKeyBits();
  // UseChecksum (default 1): SHA-1 digests of file data; read at its first use and kept
  // until gvReload.
  static bool gbUseChecksum();
  // Forgets the kept UseOldCrypt and UseChecksum, so that their next use reads them
  // again: the server calls it at its start and at the settings-changed notice. Every
  // request used to read them from the registry (a database read each), which cost more
  // than the rest of a small request's own work.
  static void gvReload();
};

using EvpPkeyPtr = std::shared_ptr<EVP_PKEY>;

// The key material of one socket (and, once, of the process).
class CryptKeyState {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr int kRsaKeyBits = 2048;
  static constexpr int kRsaBlockSize = 256;
  static constexpr int kRsaPlainChunk = 245;  // PKCS#1 v1.5 padding takes 11 bytes

  int aesKeyBits = 256;

  // Each returns 0 on success and a negative result code on failure.
  // A random key of aesKeyBits / 8 bytes.
  long mlNewAesKey();
  // The peer's public key from an RSA public blob.
  long mlImportRsaKey(const uint8_t* blob, size_t size);
  // The session key from a key-data blob (any of 16, 24 or 32 key bytes).
  long mlImportAesKey(const uint8_t* blob, size_t size);
  // PKCS#1 v1.5 in chunks: 245 plain bytes -> 256, and back in blocks of 256.
  long mlRsaEncrypt(const uint8_t* in, size_t n, Bytes& out) const;
  long mlRsaDecrypt(const uint8_t* in, size_t n, Bytes& out) const;
  // One message: AES-CBC, zero IV, PKCS#7.
  long mlAesEncrypt(const uint8_t* in, size_t n, Bytes& out) const;
  long mlAesDecrypt(const uint8_t* in, size_t n, Bytes& out) const;

  // Closes everything and clears the keys.
  void mvRelease();

  EvpPkeyPtr rsaKey;  // the peer's public key (client) or the process's pair (server)
  Bytes aesKey;       // the session key
};

// The process's keys, made on first use under one lock and only read afterwards.
class CryptKeyStore {
 public:
  static CryptKeyStore& instance();

  // Current scheme, server role: the RSA-2048 pair shared by every server socket.
  EvpPkeyPtr mpProcessRsaKey();
  // Its RSA public blob (CryptKeyBlobs.h), made with the key; empty when the key could
  // not be made. Once made it never changes: the reference stays valid and unchanged for
  // the life of the process (every server socket sends it, without a copy).
  const std::vector<uint8_t>& maProcessRsaPublicBlob();
  // Old scheme, server role: the RSA exchange key pair (2048 bits).
  EvpPkeyPtr mpExchangeKey();
  // Old scheme, client role: the one DES key of every client socket (8 bytes, odd parity).
  std::vector<uint8_t> maClientDesKey();
  // Server role: makes the pair of the scheme given (the process pair, or the old
  // scheme's exchange pair) now, for a server's start-up: an RSA-2048 pair takes 0.1 to
  // 0.3 s of one core to make, which the first conversation after the start would
  // otherwise wait for. True when the pair is there.
  bool mbMakeServerKeys(bool oldScheme);
  // Whether that pair was made already (nothing is made).
  bool mbHasServerKeys(bool oldScheme);

 private:
  CryptKeyStore() = default;
  std::mutex lock_;
  EvpPkeyPtr processRsa_;
  std::vector<uint8_t> processRsaBlob_;
  EvpPkeyPtr exchange_;
  std::vector<uint8_t> clientDes_;
};

class CryptSocket : public CWinSocket {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr int kExchangeTimeout = 60;
  // The client's key frame in the current scheme: its length and one RSA block (every
  // key of the scheme fits one).
  static constexpr size_t kClientKeyFrame = 4 + CryptKeyState::kRsaBlockSize;
  // The largest key frame (lead, length, blob) that mvWriteFrame puts together on the
  // stack: an RSA-2048 public blob or a key encrypted with it, with room to spare.
  static constexpr size_t kSmallFrame = 1024;

  // Not encrypting, handle closed; the scheme from UseOldCrypt, the AES size from UseAES128.
  CryptSocket();
  // The same with the scheme given (owners that know it, tests).
  explicit CryptSocket(bool oldScheme);
  // Scheme and AES key size given: reads no setting (clients, which have no server
  // settings of their own).
  CryptSocket(bool oldScheme, int aesKeyBits);
  ~CryptSocket() override;

  // The server side of the key exchange on the open handle; then the socket encrypts.
  void mvInitServer();
  // The same after `lead`, plain bytes that the peer reads before the exchange: in the
  // current scheme they go out in one write with the exchange's first frame (one
  // segment instead of two small ones), in the old one in a write of their own first.
  void mvInitServer(const Bytes& lead);
  // The same for a peer known to send `following` more bytes right after its key, with
  // no wait for an answer (the encrypted request header's length message): in the
  // current scheme the key's frame and those bytes are read in one receive when they
  // have come, and the next reads take them first. Never more than the usual key frame
  // and `following` bytes are read; the old scheme reads as mvInitServer(lead).
  // With `readAhead`, that receive may take up to `readAhead` more bytes, kept in the
  // socket's read-ahead (CWinSocket::miReadSome) for the next reads: only for a stream
  // whose later bytes are all read through this object or the owner it shares the
  // handle with (a conversation's control socket, never a data socket).
  void mvInitServer(const Bytes& lead, size_t following, size_t readAhead = 0);
  // The server side of mvInitServer() in two steps, for an owner that waits for the
  // client's key without a thread between them: mbSendServerKey sends the exchange's
  // first frame (false, nothing sent, in the old scheme: its owner runs mvInitServer);
  // once the client's key has come (or to wait for it here), mvReceiveClientKey reads
  // it, and the socket encrypts. Failures as mvInitServer's, with its routine.
  bool mbSendServerKey();
  void mvReceiveClientKey();
  // The client side. With `holdKey` the client's key, the exchange's last step, is held
  // (CWinSocket::mvHoldWrites) rather than sent: it leaves in one send with what the
  // caller writes next without waiting for the server (the encrypted header, a small
  // file's data), when the caller sends what is held; any read sends it first.
  void mvInitClient(bool holdKey = false);

  // CryptSocket::mvWrite: plain before the exchange, one encrypted message after it
  // (nothing for n = 0). Returns n.
  int miWrite(const void* buffer, int n, int timeoutSeconds) override;
  // CryptSocket::mvRead: plain before the exchange; after it reads and decrypts the
  // message of exactly n plain bytes (nothing for n = 0). The ciphertext passes through
  // the socket's work buffer in pieces of at most kReadPiece bytes, so a long message
  // costs the caller's buffer and no second copy of its size.
  void mvRead(void* buffer, int n, int timeoutSeconds) override;
  // Reads the message of n plain bytes (its ciphertext once encrypting) and drops it in
  // pieces of 64 KiB; nothing is decrypted or kept, and the work buffer is not used.
  // For a receiver that refuses a message it must still take off the stream.
  void mvSkipMessage(int n, int timeoutSeconds);

  // Messages ciphered apart from the socket, for a party that encrypts or decrypts the
  // pieces of one transfer on several threads at once (FileDataStream): each thread
  // passes a cipher context of its own (EVP_CIPHER_CTX_new, reused from message to
  // message), and the socket carries the ciphertext as it is. The bytes are those that
  // miWrite and mvRead make and take, and so are the failures, with the same routine
  // ("CryptSocket::mvWrite", "CryptSocket::mvRead") in front of the chain. Only in the
  // current scheme while encrypting (the old one ciphers under process-wide locks);
  // the key is only read, so several threads may use one socket's key at once.
  bool mbCiphersApart() const { return encrypting_ && !oldScheme_; }
  // One message of n plain bytes into `out`, which has room for glCipherSize(false, n)
  // bytes; returns the ciphertext length.
  size_t muiEncryptApart(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) const;
  // Several messages of the current scheme's 256-bit key encrypted side by side on the
  // calling thread (CbcLanes: the same bytes as muiEncryptApart gives each one, several
  // times the one-message rate on one core). Only while mbEncryptsTogether is true,
  // else every message fails as a cipher failure; 1..CbcLanes::kMaxLanes messages, each
  // out with room for glCipherSize(false, n) bytes.
  bool mbEncryptsTogether() const;
  void mvEncryptApartTogether(const CbcLanes::Message* messages, size_t count) const;
  // The `size` ciphertext bytes of one message of exactly n plain bytes into `out`.
  void mvDecryptApart(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out, size_t n) const;
  // Ciphertext made apart, written or read as it is.
  void mvWriteCipherText(const uint8_t* data, size_t size, int timeoutSeconds);
  void mvReadCipherText(uint8_t* data, size_t size, int timeoutSeconds);

  static constexpr size_t kReadPiece = 1u << 20;
  // The size of the work buffer (tests: what a read leaves allocated).
  size_t muiWorkRoomSize() const { return workSize_; }

  bool mbIsEncrypting() const { return encrypting_; }
  // An owner that runs the exchange again on the same object clears the flag first.
  void mvClearEncrypting() { encrypting_ = false; }
  bool mbIsOldScheme() const { return oldScheme_; }
  CryptKeyState& mrKeyState() { return keys_; }
  // The session key (AES or DES), for tests and diagnostics; never logged.
  const Bytes& maSessionKey() const { return oldScheme_ ? desKey_ : keys_.aesKey; }

  // Ciphertext bytes of an n-byte message in the scheme.
  static int64_t glCipherSize(bool oldScheme, int64_t n);

 private:
  void mvInitServerCurrent(const Bytes& lead, size_t following, size_t readAhead);
  void mvSendServerKeyCurrent(const Bytes& lead);
  void mvReceiveClientKeyCurrent(size_t following, size_t readAhead);
  // The client's key frame after the server's: one wait (the answer cannot be there
  // yet), then the frame of a one-block key and `following` bytes (and up to
  // `readAhead` more) in one receive; what came past the frame is kept in the socket's
  // read-ahead.
  Bytes maReadKeyFrame(size_t following, size_t readAhead);
  // Ciphertext of the stream: what the exchange read ahead first, then the socket.
  void mvReadStream(uint8_t* into, size_t size, int timeoutSeconds);
  void mvInitClientCurrent(bool holdKey);
  void mvInitServerOld();
  void mvInitClientOld(bool holdKey);
  // Old scheme: writes int32 length and blob, 60 s each.
  void mvSendKey(const Bytes& blob);
  // Old scheme: reads int32 length (at most maxSize) and the blob, 60 s each.
  Bytes mhGetKey(size_t maxSize);
  // Plain int32 length and bytes of an exchange step; a length outside 1..maxSize is
  // `badLength` before anything is allocated.
  // `lead` goes first in the same write.
  void mvWriteFrame(const Bytes& blob, const Bytes& lead = {});
  Bytes maReadFrame(size_t maxSize, HRESULT badLength);

  // One message of the session cipher from the zero IV: encrypted into the work buffer
  // (returns its length), or decrypted straight into the caller's buffer piece by piece:
  // mhDecryptBegin checks the sizes and starts the cipher (answers the block size);
  // mvDecryptPiece takes the next whole blocks, the last piece ending with the padded
  // block, which is checked.
  size_t muiEncryptMessage(const uint8_t* in, size_t n);
  // The same steps with a given context (the socket's own, or a caller's that ciphers
  // apart); they read only the key.
  size_t muiEncryptWith(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) const;
  size_t muiDecryptBegin(EVP_CIPHER_CTX* ctx, size_t size, size_t n) const;
  void mvDecryptPiece(EVP_CIPHER_CTX* ctx, const uint8_t* cipher, size_t piece, bool last, size_t block, uint8_t* out,
                      size_t room) const;
  uint8_t* mpWorkRoom(size_t n);

  bool encrypting_ = false;
  bool oldScheme_ = false;
  CryptKeyState keys_;
  Bytes desKey_;  // old scheme: the session key
  // Made at the first message and reused by every later one, so a stream of pieces
  // allocates nothing per piece.
  EVP_CIPHER_CTX* messageCtx_ = nullptr;
  std::unique_ptr<uint8_t[]> work_;
  size_t workSize_ = 0;
};
