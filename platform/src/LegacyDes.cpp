/*
 * Derives a DES key from a text and encrypts or decrypts byte blocks with it through OpenSSL's EVP
 * calls. Both directions go through runDes, which takes the cipher from one process-wide
 * CryptoContext, built on first use; legacyDesKey takes MD5 from the same place. Encryption
 * reports failure by throwing, while decryption returns false for data that OpenSSL refuses.
 */
#include "platform/LegacyDes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>

#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Text.h"

namespace plat {

namespace {

// A library context of its own keeps the legacy provider out of OpenSSL's default context. Loading
// a provider explicitly stops the automatic load of the default one, so both are named: DES comes
// from "legacy", MD5 from "default". A failed step leaves des or md5 null, which crypto() tests.
struct CryptoContext {
  OSSL_LIB_CTX* context = nullptr;
  EVP_CIPHER* des = nullptr;
  EVP_MD* md5 = nullptr;
  CryptoContext() {
    context = OSSL_LIB_CTX_new();
    if (!context) return;
    if (!OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default")) return;
    des = EVP_CIPHER_fetch(context, "DES-CBC", nullptr);
    md5 = EVP_MD_fetch(context, "MD5", nullptr);
  }
  // Kept for the life of the process: the providers stay loaded until exit.
};

const CryptoContext& crypto() {
  // Built once, even with several threads calling; a failed set-up is kept too, so later calls
  // throw again without another try.
  static const CryptoContext* const instance = new CryptoContext();
  if (!instance->des || !instance->md5) throwComError(E_NOTIMPL, "OpenSSL's legacy provider (DES) is not available");
  return *instance;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// DES-CBC, zero IV, PKCS#5 over all of `in`; false when OpenSSL refuses the data.
bool runDes(const LegacyDesKey& key, bool encrypt, const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
  // EVP lengths are int: this bound keeps n, and n plus a padding block, within its range.
  if (n > 0x7FFFFFF0u) throwComError(E_INVALIDARG, "too much data for one block");
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throwComError(E_FAIL);
  static const uint8_t kZeroIv[8] = {};
  if (EVP_CipherInit_ex2(ctx.get(), crypto().des, key.data(), kZeroIv, encrypt ? 1 : 0, nullptr) != 1)
    throwComError(E_FAIL);
  // Padding adds 1 to 8 bytes, so 8 bytes of input become 16 when encrypted.
  out.assign(n + 8, 0);
  int written = 0, last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in, static_cast<int>(n)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    // A failed decryption may already have written part of the plain text here.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
  return true;
}

}  // namespace

LegacyDesKey legacyDesKey(std::u16string_view text) {
  std::vector<uint8_t> bytes = toUtf16le(text);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The length passed counts UTF-16 units, not bytes, so the digest covers the first half of the
  // buffer: 4 of the 8 bytes for a four-unit text. Any other length gives different keys.
  const bool ok =
      EVP_Digest(bytes.data(), text.size(), digest, &digestLength, crypto().md5, nullptr) == 1 && digestLength == 16;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok) throwComError(E_FAIL);
  LegacyDesKey key;
  std::memcpy(key.data(), digest, key.size());
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

std::vector<uint8_t> legacyDesEncrypt(const LegacyDesKey& key, const uint8_t* data, size_t n) {
  std::vector<uint8_t> out;
  if (!runDes(key, true, data, n, out)) throwComError(E_FAIL);
  return out;
}

bool legacyDesDecrypt(const LegacyDesKey& key, const uint8_t* data, size_t n, std::vector<uint8_t>& plain) {
  plain.clear();
  if (n == 0 || n % 8 != 0) return false;
  // True means that the padding was well formed; a wrong key can produce that by chance.
  return runDes(key, false, data, n, plain);
}

}  // namespace plat
