#include "CryptSocket.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "CryptKeyBlobs.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"

using cryptblob::kBadData;
using cryptblob::kBadLen;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kCryptoFailure = "Cryptographic failure.";
constexpr const char* kSizeMismatch = "Size of decrypted data does not match requested size.";
constexpr uint32_t kOldExchangeBits = 2048;
constexpr size_t kDesKeySize = 8;
// The longest key-data blob fits one RSA chunk; a few more are tolerated, no more.
constexpr size_t kMaxKeyChunks = 4;

[[noreturn]] void throwCrypto(HRESULT code) { throw CWinSocketException(code, kCryptoFailure, {}, 0); }

DWORD readCryptDword(const settings::Setting& setting) {
  return settings::goReadMachineDword(setting).value_or(setting.defaultValue);
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

EvpPkeyPtr adopt(EVP_PKEY* k) { return k ? EvpPkeyPtr(k, EVP_PKEY_free) : EvpPkeyPtr(); }

EvpPkeyPtr generateRsa(unsigned bits) {
  return adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

bool exportPublic(EVP_PKEY* key, cryptblob::RsaPublicKey& out) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return false;
  Bn nOwner(n);
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return false;
  Bn eOwner(e);
  out.modulus.assign(static_cast<size_t>(BN_num_bytes(n)), 0);
  out.exponent.assign(static_cast<size_t>(BN_num_bytes(e)), 0);
  BN_bn2bin(n, out.modulus.data());
  BN_bn2bin(e, out.exponent.data());
  return true;
}

EvpPkeyPtr importPublic(const cryptblob::RsaPublicKey& key) {
  Bn n(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
  Bn e(BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), nullptr));
  if (!n || !e) return {};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return {};
  OSSL_PARAM* params = nullptr;
  if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1)
    params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return {};
  EVP_PKEY* out = nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1)
    out = nullptr;
  OSSL_PARAM_free(params);
  return adopt(out);
}

// A PKCS#1 v1.5 context of a key, set up for one direction.
PkeyCtx rsaContext(EVP_PKEY* key, bool encrypt) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return {};
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return {};
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return {};
  return ctx;
}

// The decryption context of the thread's last private key: a conversation's thread
// decrypts with the process key request after request, and setting a context up costs
// a fair part of the operation itself. The key is held, so its address names it.
// The context works on the thread's own copy of the key: a private operation blinds its
// input with state kept in the key, and a key shared by many threads blinds under one
// lock that they queue for (and all sleep on while one renews the blinding), while a
// copy's state is the thread's alone. A copy is a few hundred bytes of numbers.
EVP_PKEY_CTX* threadDecryptContext(const EvpPkeyPtr& key) {
  struct Kept {
    EvpPkeyPtr key;
    EvpPkeyPtr own;
    PkeyCtx ctx;
  };
  thread_local Kept kept;
  if (kept.key != key || !kept.ctx) {
    kept.ctx.reset();
    kept.own = adopt(EVP_PKEY_dup(key.get()));
    kept.ctx = rsaContext(kept.own ? kept.own.get() : key.get(), false);
    kept.key = kept.ctx ? key : EvpPkeyPtr();
  }
  return kept.ctx.get();
}

// The encryption context of the thread's last public key: a client that asks one server
// request after request (a replication worker's kept conversation) encrypts its session
// key with the same peer key at every exchange (KeptPeerKey below), and a context set up
// for each costs as much as a good part of the encryption. A public-key operation keeps
// no state in the key, so the key itself is used. Held, the key's address names it.
EVP_PKEY_CTX* threadEncryptContext(const EvpPkeyPtr& key) {
  struct Kept {
    EvpPkeyPtr key;
    PkeyCtx ctx;
  };
  thread_local Kept kept;
  if (kept.key != key || !kept.ctx) {
    kept.ctx = rsaContext(key.get(), true);
    kept.key = kept.ctx ? key : EvpPkeyPtr();
  }
  return kept.ctx.get();
}

// One PKCS#1 v1.5 operation on one block, appended to `out` in place; false on any
// failure.
bool rsaOne(EVP_PKEY_CTX* ctx, bool encrypt, const uint8_t* in, size_t n, Bytes& out) {
  if (!ctx) return false;
  size_t size = 0;
  auto run = [&](uint8_t* to, size_t* len) {
    return encrypt ? EVP_PKEY_encrypt(ctx, to, len, in, n) : EVP_PKEY_decrypt(ctx, to, len, in, n);
  };
  if (run(nullptr, &size) != 1 || size == 0 || size > 4096) return false;
  const size_t at = out.size();
  out.resize(at + size);
  if (run(out.data() + at, &size) != 1) {
    out.resize(at);
    return false;
  }
  out.resize(at + size);
  return true;
}

// DES comes from a library context of our own with the legacy provider, made the
// first time the old scheme needs it and kept for the life of the process.
const EVP_CIPHER* desCipher() {
  struct Legacy {
    EVP_CIPHER* des = nullptr;
    Legacy() {
      OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
      if (!context) return;
      if (!OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default")) return;
      des = EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
    }
  };
  static const Legacy* const instance = new Legacy();
  return instance->des;
}

// AES-CBC fetched from the default provider once and kept for the life of the process:
// a cipher named by EVP_aes_*_cbc() is fetched again at every context set-up (a look-up
// and allocations per message).
const EVP_CIPHER* aesCipher(size_t keyBytes) {
  struct Fetched {
    EVP_CIPHER* cbc128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER* cbc192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
    EVP_CIPHER* cbc256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  };
  static const Fetched* const fetched = new Fetched();
  switch (keyBytes) {
    case 16:
      return fetched->cbc128;
    case 24:
      return fetched->cbc192;
    case 32:
      return fetched->cbc256;
    default:
      return nullptr;
  }
}

// One message through a CBC cipher from the all-zero IV with block padding.
bool runCipher(const EVP_CIPHER* cipher, const Bytes& key, bool encrypt, const uint8_t* in, size_t n, Bytes& out) {
  if (!cipher || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) return false;
  if (n > static_cast<size_t>(INT_MAX) - 32) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  static const uint8_t kZeroIv[16] = {};
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), kZeroIv, encrypt ? 1 : 0, nullptr) != 1) return false;
  out.assign(n + 32, 0);
  int written = 0, last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in, static_cast<int>(n)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) return false;
  out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
  return true;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) b.clear();
  return b;
}

// A cipher context for a socket's messages, given back when the socket goes: one context
// of each thread is kept (reset: no key stays in it) for the thread's next socket, so a
// conversation's sockets, made and dropped request after request, do not allocate one
// each.
struct KeptCipherContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~KeptCipherContext() { EVP_CIPHER_CTX_free(ctx); }
};
thread_local KeptCipherContext gKeptCipherContext;

EVP_CIPHER_CTX* takeCipherContext() {
  if (EVP_CIPHER_CTX* kept = std::exchange(gKeptCipherContext.ctx, nullptr)) return kept;
  return EVP_CIPHER_CTX_new();
}

void giveBackCipherContext(EVP_CIPHER_CTX* ctx) {
  if (!ctx) return;
  if (gKeptCipherContext.ctx || EVP_CIPHER_CTX_reset(ctx) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  gKeptCipherContext.ctx = ctx;
}

// A socket's work room, given back when the socket goes: one room of each thread, of at
// most kKeptWorkRoom bytes (a header's, an answer's, a small file's), is kept for the
// thread's next socket, the largest given back.
constexpr size_t kKeptWorkRoom = 64 << 10;
struct KeptWorkRoom {
  std::unique_ptr<uint8_t[]> room;
  size_t size = 0;
};
thread_local KeptWorkRoom gKeptWorkRoom;

void giveBackWorkRoom(std::unique_ptr<uint8_t[]>& room, size_t size) {
  if (!room || size > kKeptWorkRoom || size <= gKeptWorkRoom.size) return;
  gKeptWorkRoom.room = std::move(room);
  gKeptWorkRoom.size = size;
}

// Sets a context up for one message. A context that holds the same cipher keeps its
// provider state and is given the key and IV alone: no new state per message.
bool initCipher(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, int encrypt) {
  const EVP_CIPHER* set = EVP_CIPHER_CTX_get0_cipher(ctx) == cipher ? nullptr : cipher;
  return EVP_CipherInit_ex2(ctx, set, key, iv, encrypt, nullptr) == 1;
}

// The old scheme's process-wide locks around every encryption and every decryption.
std::mutex gOldWriteLock;
std::mutex gOldReadLock;

}  // namespace

// ---- settings ----

namespace {
// -1: not read since the process started or the last gvReload.
std::atomic<int> gKeptOldCrypt{-1};
std::atomic<int> gKeptChecksum{-1};

bool keptDword(std::atomic<int>& kept, const settings::Setting& setting) {
  int known = kept.load();
  if (known < 0) {
    known = readCryptDword(setting) != 0 ? 1 : 0;
    // Another thread may have kept it first; its value counts.
    int expected = -1;
    if (!kept.compare_exchange_strong(expected, known) && expected >= 0) known = expected;
  }
  return known == 1;
}
}  // namespace

bool CryptSettings::gbUseOldCrypt() { return keptDword(gKeptOldCrypt, settings::kUseOldCrypt); }

void CryptSettings::gvReload() {
  gKeptOldCrypt.store(-1);
  gKeptChecksum.store(-1);
}

int CryptSettings::giAesKeyBits() {
  static const int bits = readCryptDword(settings::kUseAES128) != 0 ? 128 : 256;
  return bits;
}

bool CryptSettings::gbUseChecksum() { return keptDword(gKeptChecksum, settings::kUseChecksum); }

// ---- key state ----

long CryptKeyState::mlNewAesKey() {
  if (aesKeyBits != 128 && aesKeyBits != 192 && aesKeyBits != 256) return kBadData;
  Bytes key = randomBytes(static_cast<size_t>(aesKeyBits / 8));
  if (key.empty()) return kBadData;
  aesKey = std::move(key);
  return 0;
}

namespace {
// The peer's public key that this thread imported last, with the blob it came from. A
// client that asks one server request after request (a replication worker's kept
// conversation) gets the same blob at every key exchange, the server's process key: the
// key made of it once, whose modulus' Montgomery context OpenSSL keeps with it, serves
// them all, instead of a blob decoded, a key built and its context set up each time.
struct KeptPeerKey {
  Bytes blob;
  EvpPkeyPtr key;
};
thread_local KeptPeerKey gKeptPeerKey;
}  // namespace

long CryptKeyState::mlImportRsaKey(const uint8_t* blob, size_t size) {
  KeptPeerKey& kept = gKeptPeerKey;
  if (kept.key && kept.blob.size() == size && std::equal(blob, blob + size, kept.blob.begin())) {
    rsaKey = kept.key;
    return 0;
  }
  cryptblob::RsaPublicKey pub;
  HRESULT hr = cryptblob::decodeRsaPublicBlob(blob, size, pub);
  if (hr < 0) return hr;
  EvpPkeyPtr key = importPublic(pub);
  if (!key) return kBadData;
  kept.blob.assign(blob, blob + size);
  kept.key = key;
  rsaKey = std::move(key);
  return 0;
}

long CryptKeyState::mlImportAesKey(const uint8_t* blob, size_t size) {
  Bytes key;
  HRESULT hr = cryptblob::decodeKeyData(blob, size, key);
  if (hr < 0) return hr;
  aesKey = std::move(key);
  return 0;
}

long CryptKeyState::mlRsaEncrypt(const uint8_t* in, size_t n, Bytes& out) const {
  if (!rsaKey) return kBadData;
  out.clear();
  EVP_PKEY_CTX* ctx = threadEncryptContext(rsaKey);
  for (size_t at = 0; at < n; at += kRsaPlainChunk) {
    size_t chunk = std::min<size_t>(kRsaPlainChunk, n - at);
    if (!rsaOne(ctx, true, in + at, chunk, out)) return kBadData;
  }
  return 0;
}

long CryptKeyState::mlRsaDecrypt(const uint8_t* in, size_t n, Bytes& out) const {
  if (!rsaKey) return kBadData;
  out.clear();
  out.reserve(n);
  EVP_PKEY_CTX* ctx = threadDecryptContext(rsaKey);
  for (size_t at = 0; at < n; at += kRsaBlockSize) {
    size_t block = std::min<size_t>(kRsaBlockSize, n - at);
    if (!rsaOne(ctx, false, in + at, block, out)) {
      OPENSSL_cleanse(out.data(), out.size());
      return kBadData;
    }
  }
  return 0;
}

long CryptKeyState::mlAesEncrypt(const uint8_t* in, size_t n, Bytes& out) const {
  return runCipher(aesCipher(aesKey.size()), aesKey, true, in, n, out) ? 0 : kBadData;
}

long CryptKeyState::mlAesDecrypt(const uint8_t* in, size_t n, Bytes& out) const {
  return runCipher(aesCipher(aesKey.size()), aesKey, false, in, n, out) ? 0 : kBadData;
}

void CryptKeyState::mvRelease() {
  rsaKey.reset();
  if (!aesKey.empty()) OPENSSL_cleanse(aesKey.data(), aesKey.size());
  aesKey.clear();
}

// ---- process key store ----

CryptKeyStore& CryptKeyStore::instance() {
  // Never destroyed: sockets of other static objects may still use it at exit.
  static CryptKeyStore* const store = new CryptKeyStore();
  return *store;
}

EvpPkeyPtr CryptKeyStore::mpProcessRsaKey() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!processRsa_) {
    processRsa_ = generateRsa(CryptKeyState::kRsaKeyBits);
    cryptblob::RsaPublicKey pub;
    if (processRsa_ && exportPublic(processRsa_.get(), pub)) processRsaBlob_ = cryptblob::encodeRsaPublicBlob(pub);
  }
  return processRsa_;
}

const std::vector<uint8_t>& CryptKeyStore::maProcessRsaPublicBlob() {
  mpProcessRsaKey();
  std::lock_guard<std::mutex> lock(lock_);
  return processRsaBlob_;
}

EvpPkeyPtr CryptKeyStore::mpExchangeKey() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!exchange_) exchange_ = generateRsa(kOldExchangeBits);
  return exchange_;
}

bool CryptKeyStore::mbMakeServerKeys(bool oldScheme) {
  return oldScheme ? mpExchangeKey() != nullptr : !maProcessRsaPublicBlob().empty();
}

bool CryptKeyStore::mbHasServerKeys(bool oldScheme) {
  std::lock_guard<std::mutex> lock(lock_);
  return (oldScheme ? exchange_ : processRsa_) != nullptr;
}

std::vector<uint8_t> CryptKeyStore::maClientDesKey() {
  std::lock_guard<std::mutex> lock(lock_);
  if (clientDes_.empty()) {
    Bytes key = randomBytes(kDesKeySize);
    // Odd parity in every byte, as DES keys are exported; DES itself ignores the bit.
    for (uint8_t& b : key) {
      b = static_cast<uint8_t>(b & 0xFE);
      if ((__builtin_popcount(b) & 1) == 0) b |= 1;
    }
    clientDes_ = std::move(key);
  }
  return clientDes_;
}

// ---- socket ----

CryptSocket::CryptSocket() : CryptSocket(CryptSettings::gbUseOldCrypt()) {}

CryptSocket::CryptSocket(bool oldScheme) : oldScheme_(oldScheme) {
  // The old scheme has no AES key, and asks for no size.
  if (!oldScheme) keys_.aesKeyBits = CryptSettings::giAesKeyBits();
}

CryptSocket::CryptSocket(bool oldScheme, int aesKeyBits) : oldScheme_(oldScheme) { keys_.aesKeyBits = aesKeyBits; }

CryptSocket::~CryptSocket() {
  giveBackCipherContext(messageCtx_);
  giveBackWorkRoom(work_, workSize_);
  keys_.mvRelease();
  if (!desKey_.empty()) OPENSSL_cleanse(desKey_.data(), desKey_.size());
}

int64_t CryptSocket::glCipherSize(bool oldScheme, int64_t n) {
  const int64_t block = oldScheme ? 8 : 16;
  return block * (n / block + 1);
}

void CryptSocket::mvWriteFrame(const Bytes& blob, const Bytes& lead) {
  // Length and blob in one write: one segment on the wire, the same bytes. A key's frame
  // (a few hundred bytes) is put together on the stack.
  const size_t size = lead.size() + 4 + blob.size();
  uint8_t small[kSmallFrame];
  Bytes large;
  uint8_t* frame = small;
  if (size > sizeof small) {
    large.resize(size);
    frame = large.data();
  }
  if (!lead.empty()) std::memcpy(frame, lead.data(), lead.size());
  plat::storeLittleEndian<int32_t>(frame + lead.size(), static_cast<int32_t>(blob.size()));
  std::memcpy(frame + lead.size() + 4, blob.data(), blob.size());
  miWrite(frame, static_cast<int>(size), kExchangeTimeout);
}

Bytes CryptSocket::maReadFrame(size_t maxSize, HRESULT badLength) {
  uint8_t length[4];
  mvRead(length, 4, kExchangeTimeout);
  const int32_t n = plat::loadLittleEndian<int32_t>(length);
  if (n <= 0 || static_cast<size_t>(n) > maxSize) throwCrypto(badLength);
  Bytes blob(static_cast<size_t>(n));
  mvRead(blob.data(), n, kExchangeTimeout);
  return blob;
}

void CryptSocket::mvInitServer() { mvInitServer(Bytes()); }

void CryptSocket::mvInitServer(const Bytes& lead) { mvInitServer(lead, 0); }

void CryptSocket::mvInitServer(const Bytes& lead, size_t following, size_t readAhead) {
  encrypting_ = false;
  try {
    // Best effort: a socket that has no send delay (a local pair) refuses the option.
    mbSetNoDelay(true);
    if (oldScheme_) {
      if (!lead.empty()) miWrite(lead.data(), static_cast<int>(lead.size()), kExchangeTimeout);
      mvInitServerOld();
    } else {
      mvInitServerCurrent(lead, following, readAhead);
    }
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvInitServer");
    throw;
  }
  encrypting_ = true;
}

void CryptSocket::mvInitClient(bool holdKey) {
  encrypting_ = false;
  try {
    mbSetNoDelay(true);
    if (oldScheme_)
      mvInitClientOld(holdKey);
    else
      mvInitClientCurrent(holdKey);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvInitClient");
    throw;
  }
  encrypting_ = true;
}

Bytes CryptSocket::maReadKeyFrame(size_t following, size_t readAhead) {
  constexpr size_t kMaxKey = kMaxKeyChunks * CryptKeyState::kRsaBlockSize;
  constexpr size_t kOneBlockFrame = 4 + CryptKeyState::kRsaBlockSize;
  following = std::min<size_t>(following, 64);
  mbAwaitReadable(kExchangeTimeout);
  uint8_t first[kOneBlockFrame + 64];
  // A key of one block (every key of this scheme) and the bytes that follow it; a frame
  // shorter than one block fails the exchange below whatever came after it.
  const size_t most = kOneBlockFrame + following;
  const size_t ahead = readAhead == 0 ? 0 : std::min(most + readAhead, static_cast<size_t>(kMaxReadAhead));
  const int got =
      miReadSome(first, 4, static_cast<int>(most), kExchangeTimeout, "CWinSocket::mvRead", static_cast<int>(ahead));
  const int32_t n = plat::loadLittleEndian<int32_t>(first);
  if (n <= 0 || static_cast<size_t>(n) > kMaxKey) throwCrypto(kBadData);
  Bytes blob(static_cast<size_t>(n));
  const size_t came = static_cast<size_t>(got) - 4;
  const size_t inBlob = std::min(came, blob.size());
  std::memcpy(blob.data(), first + 4, inBlob);
  if (inBlob < blob.size())
    CWinSocket::mvRead(blob.data() + inBlob, static_cast<int>(blob.size() - inBlob), kExchangeTimeout);
  if (came > inBlob) mvPutBack(first + 4 + inBlob, came - inBlob);
  return blob;
}

void CryptSocket::mvReadStream(uint8_t* into, size_t size, int timeoutSeconds) {
  if (size > 0) CWinSocket::mvRead(into, static_cast<int>(size), timeoutSeconds);
}

void CryptSocket::mvInitServerCurrent(const Bytes& lead, size_t following, size_t readAhead) {
  mvSendServerKeyCurrent(lead);
  mvReceiveClientKeyCurrent(following, readAhead);
}

void CryptSocket::mvSendServerKeyCurrent(const Bytes& lead) {
  keys_.rsaKey = CryptKeyStore::instance().mpProcessRsaKey();
  const Bytes& blob = CryptKeyStore::instance().maProcessRsaPublicBlob();
  if (!keys_.rsaKey || blob.empty()) throwCrypto(kBadData);
  mvWriteFrame(blob, lead);
}

bool CryptSocket::mbSendServerKey() {
  if (oldScheme_) return false;
  encrypting_ = false;
  try {
    mbSetNoDelay(true);
    mvSendServerKeyCurrent(Bytes());
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvInitServer");
    throw;
  }
  return true;
}

void CryptSocket::mvReceiveClientKey() {
  try {
    mvReceiveClientKeyCurrent(0, 0);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvInitServer");
    throw;
  }
  encrypting_ = true;
}

void CryptSocket::mvReceiveClientKeyCurrent(size_t following, size_t readAhead) {
  Bytes chunks = maReadKeyFrame(following, readAhead);
  Bytes plain;
  if (keys_.mlRsaDecrypt(chunks.data(), chunks.size(), plain) < 0) throwCrypto(kBadData);
  const long status = keys_.mlImportAesKey(plain.data(), plain.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  if (status < 0) throwCrypto(kBadData);
}

void CryptSocket::mvInitClientCurrent(bool holdKey) {
  if (keys_.mlNewAesKey() < 0) throwCrypto(kBadData);
  Bytes blob = cryptblob::encodeKeyData(keys_.aesKey);

  Bytes serverKey = maReadFrame(cryptblob::kMaxRsaPublicBlobSize, kBadData);
  if (keys_.mlImportRsaKey(serverKey.data(), serverKey.size()) < 0) throwCrypto(kBadData);
  Bytes encrypted;
  const long status = keys_.mlRsaEncrypt(blob.data(), blob.size(), encrypted);
  OPENSSL_cleanse(blob.data(), blob.size());
  if (status < 0) throwCrypto(kBadData);
  if (holdKey) mvHoldWrites();
  mvWriteFrame(encrypted);
}

void CryptSocket::mvSendKey(const Bytes& blob) {
  try {
    mvWriteFrame(blob);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvSendKey");
    throw;
  }
}

Bytes CryptSocket::mhGetKey(size_t maxSize) {
  try {
    return maReadFrame(maxSize, kBadLen);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mhGetKey");
    throw;
  }
}

void CryptSocket::mvInitServerOld() {
  EvpPkeyPtr exchange = CryptKeyStore::instance().mpExchangeKey();
  cryptblob::RsaPublicKey pub;
  if (!exchange || !exportPublic(exchange.get(), pub)) throwCrypto(kBadData);
  mvSendKey(cryptblob::encodePublicKeyBlob(pub, kOldExchangeBits));

  Bytes blob = mhGetKey(cryptblob::kMaxSimpleBlobSize);
  Bytes encrypted, plain;
  HRESULT hr = cryptblob::decodeSimpleBlob(blob.data(), blob.size(), kOldExchangeBits / 8, encrypted);
  if (hr < 0) throwCrypto(hr);
  if (!rsaOne(threadDecryptContext(exchange), false, encrypted.data(), encrypted.size(), plain) ||
      plain.size() != kDesKeySize)
    throwCrypto(kBadData);
  desKey_ = std::move(plain);
}

void CryptSocket::mvInitClientOld(bool holdKey) {
  Bytes des = CryptKeyStore::instance().maClientDesKey();
  if (des.size() != kDesKeySize || !desCipher()) throwCrypto(kBadData);

  Bytes blob = mhGetKey(cryptblob::kMaxPublicKeyBlobSize);
  cryptblob::RsaPublicKey pub;
  uint32_t bits = 0;
  HRESULT hr = cryptblob::decodePublicKeyBlob(blob.data(), blob.size(), pub, bits);
  if (hr < 0) throwCrypto(hr);
  EvpPkeyPtr serverKey = importPublic(pub);
  Bytes encrypted;
  if (!serverKey || !rsaOne(rsaContext(serverKey.get(), true).get(), true, des.data(), des.size(), encrypted) ||
      encrypted.size() != bits / 8)
    throwCrypto(kBadData);
  if (holdKey) mvHoldWrites();
  mvSendKey(cryptblob::encodeSimpleBlob(encrypted));
  desKey_ = std::move(des);
}

uint8_t* CryptSocket::mpWorkRoom(size_t n) {
  if (n > workSize_) {
    if (gKeptWorkRoom.room && gKeptWorkRoom.size >= n) {
      work_ = std::move(gKeptWorkRoom.room);
      workSize_ = std::exchange(gKeptWorkRoom.size, 0);
    } else {
      work_.reset(new uint8_t[n]);  // not zeroed: every byte used is written first
      workSize_ = n;
    }
  }
  return work_.get();
}

size_t CryptSocket::muiEncryptMessage(const uint8_t* in, size_t n) {
  if (!messageCtx_ && !(messageCtx_ = takeCipherContext())) throwCrypto(kBadData);
  // A length too large for the room is refused by muiEncryptWith before it writes.
  uint8_t* out = n > static_cast<size_t>(INT_MAX) - 32 ? nullptr : mpWorkRoom(n + 32);
  return muiEncryptWith(messageCtx_, in, n, out);
}

size_t CryptSocket::muiEncryptWith(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) const {
  const EVP_CIPHER* cipher = oldScheme_ ? desCipher() : aesCipher(keys_.aesKey.size());
  const Bytes& key = oldScheme_ ? desKey_ : keys_.aesKey;
  if (!cipher || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) throwCrypto(kBadData);
  if (n > static_cast<size_t>(INT_MAX) - 32) throwCrypto(kBadLen);
  static const uint8_t kZeroIv[16] = {};
  int written = 0, last = 0;
  if (!initCipher(ctx, cipher, key.data(), kZeroIv, 1) || EVP_CIPHER_CTX_set_padding(ctx, 1) != 1 ||
      EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) != 1 ||
      EVP_CipherFinal_ex(ctx, out + written, &last) != 1)
    throwCrypto(kBadData);
  return static_cast<size_t>(written) + static_cast<size_t>(last);
}

size_t CryptSocket::muiDecryptBegin(EVP_CIPHER_CTX* ctx, size_t size, size_t n) const {
  const EVP_CIPHER* cipher = oldScheme_ ? desCipher() : aesCipher(keys_.aesKey.size());
  const Bytes& key = oldScheme_ ? desKey_ : keys_.aesKey;
  if (!cipher || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) throwCrypto(kBadData);
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  if (size < block || size % block != 0 || size - block > n) throwCrypto(kBadData);
  static const uint8_t kZeroIv[16] = {};
  if (!initCipher(ctx, cipher, key.data(), kZeroIv, 0) || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
    throwCrypto(kBadData);
  return block;
}

void CryptSocket::mvDecryptPiece(EVP_CIPHER_CTX* ctx, const uint8_t* cipherText, size_t piece, bool last, size_t block,
                                 uint8_t* out, size_t room) const {
  // Every whole block but the message's last goes straight into the caller's buffer
  // (`out` is the piece's place there, `room` what is left of it); the last one carries
  // the padding, which is checked here.
  const size_t body = last ? piece - block : piece;
  int written = 0, lastWritten = 0;
  if (body > 0 && (EVP_CipherUpdate(ctx, out, &written, cipherText, static_cast<int>(body)) != 1 ||
                   static_cast<size_t>(written) != body))
    throwCrypto(kBadData);
  if (!last) return;
  uint8_t tail[32];
  if (EVP_CipherUpdate(ctx, tail, &lastWritten, cipherText + body, static_cast<int>(block)) != 1 ||
      static_cast<size_t>(lastWritten) != block)
    throwCrypto(kBadData);
  const size_t pad = tail[block - 1];
  if (pad == 0 || pad > block) throwCrypto(kBadData);
  for (size_t i = block - pad; i < block; ++i)
    if (tail[i] != pad) throwCrypto(kBadData);
  if (body + (block - pad) != room) throw CWinSocketException(E_ZLC_UNKNOWN_ERROR, kSizeMismatch, {}, 0);
  std::memcpy(out + body, tail, block - pad);
  OPENSSL_cleanse(tail, sizeof tail);
}

size_t CryptSocket::muiEncryptApart(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) const {
  try {
    if (!mbCiphersApart() || !ctx || !in || !out) throwCrypto(kBadData);
    return muiEncryptWith(ctx, in, n, out);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvWrite");
    throw;
  }
}

bool CryptSocket::mbEncryptsTogether() const { return mbCiphersApart() && CbcLanes::gbAvailable(keys_.aesKey.size()); }

void CryptSocket::mvEncryptApartTogether(const CbcLanes::Message* messages, size_t count) const {
  try {
    if (!mbEncryptsTogether() || !messages || count == 0 || count > CbcLanes::kMaxLanes) throwCrypto(kBadData);
    for (size_t i = 0; i < count; ++i)
      if (!messages[i].in || !messages[i].out || messages[i].n > static_cast<size_t>(INT_MAX) - 32)
        throwCrypto(kBadData);
    CbcLanes::gvEncrypt(keys_.aesKey.data(), keys_.aesKey.size(), messages, count);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvWrite");
    throw;
  }
}

void CryptSocket::mvDecryptApart(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out, size_t n) const {
  try {
    if (!mbCiphersApart() || !ctx || !in || !out || n > static_cast<size_t>(INT_MAX) ||
        static_cast<int64_t>(size) != glCipherSize(false, static_cast<int64_t>(n)))
      throwCrypto(kBadData);
    const size_t block = muiDecryptBegin(ctx, size, n);
    mvDecryptPiece(ctx, in, size, true, block, out, n);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvRead");
    throw;
  }
}

void CryptSocket::mvWriteCipherText(const uint8_t* data, size_t size, int timeoutSeconds) {
  try {
    if (size > static_cast<size_t>(INT_MAX)) throwCrypto(kBadLen);
    CWinSocket::miWrite(data, static_cast<int>(size), timeoutSeconds);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvWrite");
    throw;
  }
}

void CryptSocket::mvReadCipherText(uint8_t* data, size_t size, int timeoutSeconds) {
  try {
    if (size > static_cast<size_t>(INT_MAX)) throwCrypto(kBadLen);
    mvReadStream(data, size, timeoutSeconds);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvRead");
    throw;
  }
}

int CryptSocket::miWrite(const void* buffer, int n, int timeoutSeconds) {
  if (!encrypting_) return CWinSocket::miWrite(buffer, n, timeoutSeconds);
  if (n == 0) return 0;
  try {
    if (n < 0 || !buffer) throwCrypto(kBadLen);
    const auto* in = static_cast<const uint8_t*>(buffer);
    size_t length;
    if (oldScheme_) {
      std::lock_guard<std::mutex> lock(gOldWriteLock);
      length = muiEncryptMessage(in, static_cast<size_t>(n));
    } else {
      length = muiEncryptMessage(in, static_cast<size_t>(n));
    }
    CWinSocket::miWrite(work_.get(), static_cast<int>(length), timeoutSeconds);
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvWrite");
    throw;
  }
  return n;
}

void CryptSocket::mvRead(void* buffer, int n, int timeoutSeconds) {
  if (!encrypting_) {
    CWinSocket::mvRead(buffer, n, timeoutSeconds);
    return;
  }
  if (n == 0) return;
  try {
    if (n < 0 || !buffer) throwCrypto(kBadLen);
    const int64_t size = glCipherSize(oldScheme_, n);
    if (size > INT_MAX) throwCrypto(kBadLen);
    const size_t total = static_cast<size_t>(size);
    auto* out = static_cast<uint8_t*>(buffer);
    uint8_t* room = mpWorkRoom(std::min(total, kReadPiece));
    std::unique_lock<std::mutex> lock(gOldReadLock, std::defer_lock);
    auto decrypt = [&](auto step) {
      if (oldScheme_) lock.lock();
      step();
      if (oldScheme_) lock.unlock();
    };
    size_t block = 0;
    if (!messageCtx_ && !(messageCtx_ = takeCipherContext())) throwCrypto(kBadData);
    decrypt([&] { block = muiDecryptBegin(messageCtx_, total, static_cast<size_t>(n)); });
    // Whole blocks in every piece (the piece is a multiple of both block sizes); the
    // last piece ends with the padded block.
    for (size_t done = 0; done < total;) {
      const size_t piece = std::min(kReadPiece, total - done);
      mvReadStream(room, piece, timeoutSeconds);
      const bool last = done + piece == total;
      decrypt(
          [&] { mvDecryptPiece(messageCtx_, room, piece, last, block, out + done, static_cast<size_t>(n) - done); });
      done += piece;
    }
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvRead");
    throw;
  }
}

void CryptSocket::mvSkipMessage(int n, int timeoutSeconds) {
  if (n == 0) return;
  try {
    if (n < 0) throwCrypto(kBadLen);
    const int64_t size = encrypting_ ? glCipherSize(oldScheme_, n) : n;
    if (size > INT_MAX) throwCrypto(kBadLen);
    const size_t total = static_cast<size_t>(size);
    // A room of its own, given back at the end: a refused message leaves nothing behind.
    constexpr size_t kSkipPiece = 64 << 10;
    std::vector<uint8_t> room(std::min(total, kSkipPiece));
    for (size_t done = 0; done < total;) {
      const size_t piece = std::min(room.size(), total - done);
      mvReadStream(room.data(), piece, timeoutSeconds);
      done += piece;
    }
  } catch (CWinSocketException& e) {
    e.mvSetFunction("CryptSocket::mvSkipMessage");
    throw;
  }
}
