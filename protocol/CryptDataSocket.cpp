/*
 * Carries file-transfer data over a socket, RC4-encrypting each buffer when a hand-over has
 * switched encryption on. A server socket takes its key from the one process-wide secret, a peer
 * socket from the copy it was handed. gvSendTransferKey and gvReceiveTransferKey are the two ends
 * of that hand-over and must run before file data: they speak through a temporary CryptSocket on
 * the same handle, agree on a secret and then set the encrypting flag. From then on miWrite and
 * mvRead derive the key anew for each buffer. The count of live server sockets ties the two halves
 * together, since it decides whether the secret may be replaced.
 */
#include "CryptDataSocket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "CryptSocket.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/Sync.h"
#include "platform/Text.h"

namespace {

constexpr HRESULT kBadKey = NTE_BAD_KEY;
constexpr HRESULT kBadLen = NTE_BAD_LEN;
constexpr HRESULT kNteFail = NTE_FAIL;
// Both the size of an MD5 digest and the RC4 key length used here, so the whole digest serves as
// the key.
constexpr size_t kRc4KeyBytes = 16;

// RC4 comes from a library context of our own with the legacy provider, made the first
// time a data socket encrypts and kept for the life of the process.
const EVP_CIPHER* rc4Cipher() {
  // A failed step leaves rc4 null. The instance is built once, so a failure is not retried;
  // mvDeriveKey turns the null into an NTE_FAIL error.
  struct Legacy {
    EVP_CIPHER* rc4 = nullptr;
    Legacy() {
      OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
      if (!context) return;
      // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so
      // both are named.
      if (!OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default")) return;
      rc4 = EVP_CIPHER_fetch(context, "RC4", nullptr);
    }
  };
  static const Legacy* const instance = new Legacy();
  return instance->rc4;
}

void md5(const uint8_t* data, size_t n, uint8_t (&out)[kRc4KeyBytes]) {
  unsigned int size = 0;
  if (EVP_Digest(data, n, out, &size, EVP_md5(), nullptr) != 1 || size != kRc4KeyBytes)
    plat::throwComError(kNteFail, "MD5 of the transfer secret failed.");
}

int64_t nowSeconds() { return plat::clock().realtimeNs() / 1000000000; }

std::mutex& settingsLock() {
  static std::mutex m;
  return m;
}
// Empty until the first read. Callers hold settingsLock while they touch it.
std::optional<TransferSettings>& keptSettings() {
  static std::optional<TransferSettings> s;
  return s;
}

TransferSettings readSettings() {
  TransferSettings s;
  Registry key;
  if (key.mbOpen(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ)) {
    DWORD v = 0;
    if (settings::glReadDword(key.hKey, settings::kUseEncryptionFileTransfer, v) == ERROR_SUCCESS)
      s.useEncryptionFileTransfer = v != 0;
    if (settings::glReadDword(key.hKey, settings::kKeyChangeFrequency, v) == ERROR_SUCCESS)
      s.keyChangeFrequencyHours = v;
  }
  return s;
}

void writeInt32(CWinSocket& s, int32_t v) {
  uint8_t b[4];
  plat::storeLittleEndian<int32_t>(b, v);
  s.miWrite(b, 4, CryptDataSocket::kExchangeTimeout);
}
int32_t readInt32(CWinSocket& s) {
  uint8_t b[4];
  s.mvRead(b, 4, CryptDataSocket::kExchangeTimeout);
  return plat::loadLittleEndian<int32_t>(b);
}

}  // namespace

// ---- settings ----

TransferSettings TransferSettings::gsGet() {
  std::lock_guard<std::mutex> lock(settingsLock());
  if (!keptSettings()) keptSettings() = readSettings();
  return *keptSettings();
}

void TransferSettings::gvOverride(const TransferSettings& settings) {
  std::lock_guard<std::mutex> lock(settingsLock());
  keptSettings() = settings;
}

void TransferSettings::gvReload() {
  std::lock_guard<std::mutex> lock(settingsLock());
  keptSettings() = readSettings();
}

// ---- transfer secret ----

TransferSecret& TransferSecret::instance() {
  // Never destroyed: data sockets of other static objects may still use it at exit.
  static TransferSecret* const secret = new TransferSecret();
  return *secret;
}

TransferSecret::Bytes TransferSecret::maCopy(int64_t* creationTime) {
  utility::CSingleLock lock(lock_);
  if (creationTime) *creationTime = creationTime_;
  return bytes_;
}

int64_t TransferSecret::mlCreationTime() {
  utility::CSingleLock lock(lock_);
  return creationTime_;
}

// The old bytes are wiped before clear(), which would only drop the size and leave them in memory.
void TransferSecret::mvMake(int64_t now) {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  creationTime_ = now;
  bytes_ = plat::toUtf16le(plat::guidToString(plat::newGuid(), false, false));
}

// May run on every request for the secret: it does nothing while the present one is still good. It
// takes the settings lock while holding lock_; the settings functions never take lock_, so the
// order cannot invert.
bool TransferSecret::mbRenew() {
  utility::CSingleLock lock(lock_);
  const int64_t now = nowSeconds();
  if (bytes_.empty()) {
    mvMake(now);
    return true;
  }
  const DWORD hours = TransferSettings::gsGet().keyChangeFrequencyHours;
  if (hours == 0) return false;
  // Widened to 64 bits before multiplying, as a large DWORD of hours would overflow. With 24 hours
  // the limit is 86400 seconds: an age of 86400 keeps the secret, 86401 renews it.
  if (now - creationTime_ <= static_cast<int64_t>(hours) * 3600) return false;
  // One live socket is allowed because the server socket running the hand-over counts itself.
  // Server sockets read the shared secret again for each buffer, so replacing it under another
  // transfer would change that transfer's key midway.
  if (liveSockets_.load() > 1) return false;
  mvMake(now);
  return true;
}

void TransferSecret::mvForget() {
  utility::CSingleLock lock(lock_);
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  creationTime_ = 0;
}

// ---- data socket ----

CryptDataSocket::CryptDataSocket(SOCKET handle, Role role) : CWinSocket(handle), peerRole_(role == Role::Peer) {
  if (!peerRole_) TransferSecret::instance().liveSockets_.fetch_add(1);
}

CryptDataSocket::~CryptDataSocket() {
  if (!peerRole_) TransferSecret::instance().liveSockets_.fetch_sub(1);
  mvReleaseKey(true);
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  if (!work_.empty()) OPENSSL_cleanse(work_.data(), work_.size());
}

// With discardSecret false a peer keeps its secret and only stops encrypting, which is how both
// hand-overs begin. The cipher context stays for reuse, as mvDeriveKey sets a new key in it.
void CryptDataSocket::mvReleaseKey(bool discardSecret) {
  encrypting_ = false;
  if (discardSecret && !peerSecret_.empty()) {
    OPENSSL_cleanse(peerSecret_.data(), peerSecret_.size());
    peerSecret_.clear();
  }
}

void CryptDataSocket::mvUsePeerSecret(const Bytes& secret) {
  mvReleaseKey(true);
  peerSecret_ = secret;
}

CryptDataSocket::Bytes CryptDataSocket::gaDeriveKey(const Bytes& secret) {
  uint8_t key[kRc4KeyBytes];
  md5(secret.data(), secret.size(), key);
  Bytes out(key, key + kRc4KeyBytes);
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

void CryptDataSocket::mvDeriveKey(bool encrypt) {
  uint8_t key[kRc4KeyBytes];
  if (peerRole_) {
    if (peerSecret_.empty()) plat::throwComError(kBadKey, "No transfer secret.");
    md5(peerSecret_.data(), peerSecret_.size(), key);
  } else {
    TransferSecret& secret = TransferSecret::instance();
    // The lock covers only the hashing of the shared bytes; the cipher then works from the local
    // key.
    utility::CSingleLock lock(secret.lock_);
    if (secret.bytes_.empty()) plat::throwComError(kBadKey, "No transfer secret.");
    md5(secret.bytes_.data(), secret.bytes_.size(), key);
  }
  const EVP_CIPHER* rc4 = rc4Cipher();
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  // Initialising with a key resets the RC4 state, which is what starts the key stream afresh for
  // each buffer.
  const bool ok = rc4 && ctx_ && EVP_CipherInit_ex2(ctx_, rc4, key, nullptr, encrypt ? 1 : 0, nullptr) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) plat::throwComError(kNteFail, "RC4 is not available.");
}

void CryptDataSocket::mvCrypt(uint8_t* buffer, size_t n) {
  // RC4 keeps the length; EVP takes int counts, so large buffers go in slices.
  while (n > 0) {
    // The cipher state carries over between slices, so the split does not show in the output: 2.5
    // GiB goes as 1, 1 and 0.5 GiB.
    const int slice = static_cast<int>(std::min<size_t>(n, 1u << 30));
    int out = 0;
    if (EVP_CipherUpdate(ctx_, buffer, &out, buffer, slice) != 1 || out != slice)
      plat::throwComError(kNteFail, "RC4 failed.");
    buffer += slice;
    n -= static_cast<size_t>(slice);
  }
}

void CryptDataSocket::mvEncrypt(uint8_t* buffer, size_t n) {
  // Returns before the key is derived, so an empty buffer succeeds even when no secret exists.
  if (n == 0) return;
  mvDeriveKey(true);
  mvCrypt(buffer, n);
}

void CryptDataSocket::mvDecrypt(uint8_t* buffer, size_t n) {
  if (n == 0) return;
  mvDeriveKey(false);
  mvCrypt(buffer, n);
}

int CryptDataSocket::miWrite(const void* buffer, int n, int timeoutSeconds) {
  if (!encrypting_ || n <= 0) return CWinSocket::miWrite(buffer, n, timeoutSeconds);
  mvDeriveKey(true);
  if (work_.empty()) work_.resize(kWorkSize);
  // One key stream across the whole buffer, written slice by slice: the bytes on the
  // wire are those of one encryption of the n bytes.
  const auto* in = static_cast<const uint8_t*>(buffer);
  int done = 0;
  while (done < n) {
    // With the 65536-byte work buffer, n = 150000 goes out as 65536, 65536 and 18928 bytes. The
    // key is derived once before the loop; deriving it per slice would give bytes the reader
    // cannot decrypt in one piece.
    const int slice = static_cast<int>(std::min<size_t>(static_cast<size_t>(n - done), work_.size()));
    std::memcpy(work_.data(), in + done, static_cast<size_t>(slice));
    mvCrypt(work_.data(), static_cast<size_t>(slice));
    CWinSocket::miWrite(work_.data(), slice, timeoutSeconds);
    done += slice;
  }
  return n;
}

void CryptDataSocket::mvRead(void* buffer, int n, int timeoutSeconds) {
  CWinSocket::mvRead(buffer, n, timeoutSeconds);
  // Decryption starts at the head of the key stream, so a 100-byte write read as 60 and 40 bytes
  // would garble the last 40.
  if (encrypting_ && n > 0) mvDecrypt(static_cast<uint8_t*>(buffer), static_cast<size_t>(n));
}

// ---- hand-over ----

void gvSendTransferKey(CryptDataSocket& socket) { gvSendTransferKey(socket, CryptSettings::gbUseOldCrypt()); }

void gvSendTransferKey(CryptDataSocket& socket, bool oldScheme) {
  // Comes before the settings check, so a socket reused with encryption off passes plain bytes,
  // and a failed exchange leaves it not encrypting.
  socket.mvReleaseKey(false);
  if (!TransferSettings::gsGet().useEncryptionFileTransfer) return;
  TransferSecret& secret = TransferSecret::instance();
  CryptSocket temporary(oldScheme);
  temporary.mvSetHandle(socket.miGetHandle());
  try {
    uint8_t time[8];
    plat::storeLittleEndian<int64_t>(time, secret.mlCreationTime());
    temporary.miWrite(time, 8, CryptDataSocket::kExchangeTimeout);
    const int32_t answer = readInt32(temporary);
    if (answer == CryptDataSocket::kAskForSecret) {
      // Renewal happens only when the peer asks; one that keeps its secret must find the same one
      // here. The time already sent was read before this call, so after a renewal the peer files
      // the new secret under the old time, finds no match at the next hand-over and asks again.
      secret.mbRenew();
      TransferSecret::Bytes copy = secret.maCopy();
      temporary.mvInitServer();
      writeInt32(temporary, static_cast<int32_t>(copy.size()));
      temporary.miWrite(copy.data(), static_cast<int>(copy.size()), CryptDataSocket::kExchangeTimeout);
      if (!copy.empty()) OPENSSL_cleanse(copy.data(), copy.size());
    } else if (secret.maCopy().empty()) {
      // The peer keeps a secret we do not have: nothing may travel under MD5 of nothing.
      throw CWinSocketException(kBadKey, "No transfer secret.", {}, 0);
    }
  } catch (CWinSocketException& e) {
    // Takes the borrowed handle back before temporary is destroyed; the connection belongs to the
    // data socket's user.
    temporary.mvSetHandle(INVALID_SOCKET);
    e.mvSetFunction("gvSendTransferKey");
    throw;
  }
  temporary.mvSetHandle(INVALID_SOCKET);
  socket.mvSetEncrypting(true);
}

void gvReceiveTransferKey(CryptDataSocket& socket, PeerTransferSecret& kept, bool oldScheme) {
  gvReceiveTransferKey(socket, kept, oldScheme, TransferSettings::gsGet().useEncryptionFileTransfer);
}

void gvReceiveTransferKey(CryptDataSocket& socket, PeerTransferSecret& kept, bool oldScheme, bool encrypted) {
  socket.mvReleaseKey(false);
  // Checked before the encrypted flag, so a server-role socket is refused even when encryption is
  // off.
  if (!socket.mbIsPeer()) plat::throwComError(static_cast<HRESULT>(0x80070057u), "Not a peer data socket.");
  if (!encrypted) return;
  CryptSocket temporary(oldScheme);
  temporary.mvSetHandle(socket.miGetHandle());
  try {
    uint8_t time[8];
    temporary.mvRead(time, 8, CryptDataSocket::kExchangeTimeout);
    const int64_t creationTime = plat::loadLittleEndian<int64_t>(time);
    // Time 0 means the server had no secret when it announced, so it never matches. With a kept
    // time of 1000, an announced 1000 keeps the secret and 1500 asks for a new one.
    const bool keep = kept.known && creationTime != 0 && creationTime == kept.creationTime && !kept.bytes.empty();
    writeInt32(temporary, keep ? 0 : CryptDataSocket::kAskForSecret);
    if (!keep) {
      temporary.mvInitClient();
      const int32_t n = readInt32(temporary);
      // The cast is reached only for positive n. A length of 0 gives NTE_BAD_KEY, while -1 or 5000
      // gives NTE_BAD_LEN; 4096 is still accepted.
      if (n <= 0 || static_cast<uint32_t>(n) > CryptDataSocket::kMaxSecretBytes)
        throw CWinSocketException(n == 0 ? kBadKey : kBadLen,
                                  n == 0 ? "No transfer secret." : "Invalid transfer secret length.", {}, 0);
      // Filled apart from kept, so a read that fails halfway leaves the earlier secret and its
      // time intact.
      PeerTransferSecret received;
      received.bytes.resize(static_cast<size_t>(n));
      temporary.mvRead(received.bytes.data(), n, CryptDataSocket::kExchangeTimeout);
      received.creationTime = creationTime;
      received.known = true;
      if (!kept.bytes.empty()) OPENSSL_cleanse(kept.bytes.data(), kept.bytes.size());
      kept = std::move(received);
    }
  } catch (CWinSocketException& e) {
    temporary.mvSetHandle(INVALID_SOCKET);
    e.mvSetFunction("gvReceiveTransferKey");
    throw;
  }
  temporary.mvSetHandle(INVALID_SOCKET);
  // Must come before mvSetEncrypting, because mvUsePeerSecret clears the encrypting flag while it
  // replaces the secret.
  socket.mvUsePeerSecret(kept.bytes);
  socket.mvSetEncrypting(true);
}
