// The file-data socket of the old scheme: the CWinSocket through which the pieces of a
// file transfer travel when UseOldCrypt is on. With UseEncryptionFileTransfer on, every
// buffer written is RC4-encrypted and every buffer read is decrypted, under a key made
// from one process-wide secret, the transfer secret; otherwise the bytes pass plain.
//
// Transfer secret: the text of a new GUID in its 36-character lower-case form as
// UTF-16LE without terminator (72 bytes). It is made when first needed, never stored,
// and renewed when it is older than KeyChangeFrequency hours and no other data socket
// exists (a secret in use by another transfer is never replaced).
//
// Hand-over, run by the server on the data socket before the file data, every step
// with a 60-second time-out (nothing at all when UseEncryptionFileTransfer is off):
//   server -> peer  8 bytes: int64 creation time of the secret (0 = none), plain;
//   peer -> server  int32, plain: kAskForSecret asks for the secret, anything else keeps
//                   the secret the peer has for that time;
//   only after kAskForSecret: the key exchange of CryptSocket.h (server in the server
//                   role, the scheme UseOldCrypt selects) on the same connection, then
//                   int32 secret length and the secret bytes as two encrypted messages.
//
// RC4 buffers: key = MD5 of the secret's bytes, all 16 bytes, no salt (RC4-128). Every
// miWrite starts the key stream afresh, so the reader must read buffers of exactly the
// sizes written, one mvRead each; ciphertext and plaintext have the same length. The
// reuse of the key stream is a known weakness that existing peers depend on; the
// scheme is only used when UseOldCrypt is configured.
//
// Where we are stricter than peers might expect: no data travels under the key of an
// empty secret (MD5 of nothing is a public key). A server whose peer declines the secret
// while none exists, and either end asked to encrypt without a secret, fails with
// NTE_BAD_KEY instead. The peer bounds the announced secret length (kMaxSecretBytes)
// before it allocates anything.
//
// Failures: socket and exchange failures are CWinSocketExceptions (see
// CWinSocketException.h) with "gvSendTransferKey" / "gvReceiveTransferKey" in front of
// the chain; a failing cipher operation is a plat::ComError with NTE_BAD_KEY (no secret)
// or NTE_FAIL. After a failed hand-over the socket is not encrypting.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "CCriticalSection.h"
#include "CWinSocket.h"
#include "SettingsCatalogue.h"

// Settings, DWORD values of HKEY_LOCAL_MACHINE\<product key>, read once per process
// and kept; a missing key or value gives the default.
struct TransferSettings {
  bool useEncryptionFileTransfer = settings::kUseEncryptionFileTransfer.defaultValue != 0;
  // Hours between key renewals; 0 = never renew.
  DWORD keyChangeFrequencyHours = settings::kKeyChangeFrequency.defaultValue;
  static TransferSettings gsGet();
  // Tests: replace the kept values, or read them again.
  static void gvOverride(const TransferSettings& settings);
  static void gvReload();
};

// The process's transfer secret.
class TransferSecret {
 public:
  using Bytes = std::vector<uint8_t>;
  static TransferSecret& instance();

  // A copy of the secret (empty when none was made) and its creation time.
  Bytes maCopy(int64_t* creationTime = nullptr);
  int64_t mlCreationTime();
  int miLiveSockets() const { return liveSockets_.load(); }

  // Makes the secret when none exists, or renews it when it is due and no other data
  // socket is alive. True when a new secret was made.
  bool mbRenew();

  // Tests: forget the secret, as at process start.
  void mvForget();

 private:
  friend class CryptDataSocket;
  TransferSecret() = default;
  // Makes a new secret; called with the lock held.
  void mvMake(int64_t now);

  utility::CCriticalSection lock_;
  Bytes bytes_;
  int64_t creationTime_ = 0;
  std::atomic<int> liveSockets_{0};
};

// What a peer keeps between transfers: the secret it received and its creation time.
struct PeerTransferSecret {
  std::vector<uint8_t> bytes;
  int64_t creationTime = 0;
  bool known = false;
};

class CryptDataSocket : public CWinSocket {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr int kExchangeTimeout = 60;
  static constexpr int32_t kAskForSecret = 0x00040401;
  static constexpr uint32_t kMaxSecretBytes = 4096;
  static constexpr size_t kWorkSize = 64 * 1024;

  // Server: encrypts under the process's transfer secret and counts as a live data
  // socket (renewal waits for the others). Peer: encrypts under the secret the
  // hand-over gave it (gvReceiveTransferKey) and is not counted.
  enum class Role { Server, Peer };

  // Takes the handle without owning it; not encrypting.
  explicit CryptDataSocket(SOCKET handle, Role role = Role::Server);
  // The handle stays open.
  ~CryptDataSocket() override;

  // Encrypting: the n bytes RC4-encrypted from the start of the key stream and written
  // as n bytes (through a fixed work buffer of the socket's own, so the caller's buffer
  // stays untouched and nothing is allocated per call). Returns n.
  int miWrite(const void* buffer, int n, int timeoutSeconds) override;
  // Encrypting: one plain read of exactly n bytes, then one RC4 decryption in place.
  void mvRead(void* buffer, int n, int timeoutSeconds) override;

  // RC4 of a buffer in place from the start of the key stream, under the process-wide
  // lock of that direction; nothing for length 0.
  void mvEncrypt(uint8_t* buffer, size_t n);
  void mvDecrypt(uint8_t* buffer, size_t n);

  bool mbIsEncrypting() const { return encrypting_; }
  // Clears the encryption flag (and the peer secret with discardSecret).
  void mvReleaseKey(bool discardSecret);
  // Peer role: the secret to encrypt under.
  void mvUsePeerSecret(const Bytes& secret);
  bool mbIsPeer() const { return peerRole_; }
  void mvSetEncrypting(bool on) { encrypting_ = on; }

  // RC4-128 key of a secret: MD5 of its bytes.
  static Bytes gaDeriveKey(const Bytes& secret);

 private:
  // Starts the key stream afresh under the secret in use; NTE_BAD_KEY without one.
  void mvDeriveKey(bool encrypt);
  void mvCrypt(uint8_t* buffer, size_t n);

  bool encrypting_ = false;
  bool peerRole_ = false;
  Bytes peerSecret_;
  std::vector<uint8_t> work_;  // kWorkSize bytes, made once, reused by every write
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// The server's hand-over on the data socket (see above). Afterwards the socket encrypts
// when UseEncryptionFileTransfer is on. oldScheme selects the key exchange.
void gvSendTransferKey(CryptDataSocket& socket, bool oldScheme);
void gvSendTransferKey(CryptDataSocket& socket);  // scheme from UseOldCrypt
// The peer's side: asks for the secret unless `kept` holds the one of the announced
// creation time, stores what it received in `kept`, and lets the socket encrypt under it.
void gvReceiveTransferKey(CryptDataSocket& socket, PeerTransferSecret& kept, bool oldScheme);
// The same with the peer's own UseEncryptionFileTransfer given (a client, which reads no
// server settings).
void gvReceiveTransferKey(CryptDataSocket& socket, PeerTransferSecret& kept, bool oldScheme, bool encrypted);
