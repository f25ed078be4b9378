#include "UserFileCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/Errors.h"
#include "platform/Text.h"

namespace {

// DES and MD5 come from a library context of our own in which the legacy and default
// providers are loaded once per process, so that nothing depends on the system's
// openssl.cnf and the process-wide default context stays as others left it.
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
  static const CryptoContext* const instance = new CryptoContext();
  if (!instance->des || !instance->md5) plat::throwComError(NTE_PROVIDER_DLL_FAIL);
  return *instance;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs DES-CBC with a zero IV and PKCS#5 padding over all of `in`; false when OpenSSL
// refuses the data (for decryption: bad length or bad padding).
bool runDes(const UserFileCipher::DesKey& key, bool encrypt, const uint8_t* in, uint32_t n,
            std::vector<uint8_t>& out) {
  // OpenSSL counts in int; the users file is far smaller (kMaxUsersFileSize).
  if (n > 0x7FFFFFF0u) plat::throwComError(NTE_BAD_LEN);
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) plat::throwComError(NTE_FAIL);
  static const uint8_t kZeroIv[8] = {};
  if (EVP_CipherInit_ex2(ctx.get(), crypto().des, key.data(), kZeroIv, encrypt ? 1 : 0, nullptr) != 1)
    plat::throwComError(NTE_FAIL);
  out.assign(static_cast<size_t>(n) + 8, 0);
  int written = 0, last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in, static_cast<int>(n)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) return false;
  out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
  return true;
}

// Puts `bytes` into the blob as its whole contents, position 0.
void replaceContents(Blob& blob, const std::vector<uint8_t>& bytes) {
  const auto n = static_cast<uint32_t>(bytes.size());
  BYTE* data = blob.mpReserve(n);
  if (n) std::memcpy(data, bytes.data(), n);
  blob.mvSetLength(n);
  blob.mvSetPosition(0);
}

}  // namespace

UserFileCipher::DesKey UserFileCipher::maDeriveKey(std::string_view vaultId) {
  const std::u16string units = plat::utf8ToUtf16(vaultId);
  const std::vector<uint8_t> bytes = plat::toUtf16le(std::u16string_view(units));
  // N bytes for a text of N characters: older servers of this system hashed a character
  // count as a byte count, and every stored file was made that way.
  const size_t hashed = units.size();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(bytes.data(), hashed, digest, &digestLength, crypto().md5, nullptr) != 1 || digestLength != 16)
    plat::throwComError(NTE_FAIL);
  DesKey key;
  std::memcpy(key.data(), digest, key.size());
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

UserFileCipher::UserFileCipher(std::string_view vaultId) : key_(maDeriveKey(vaultId)) {}

UserFileCipher::~UserFileCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

uint32_t UserFileCipher::mlEncryptedSize(uint32_t n) { return (n & ~7u) + 8u; }

void UserFileCipher::mvEncrypt(Blob& blob) const {
  const uint32_t n = blob.miGetLength();
  std::vector<uint8_t> out;
  if (!runDes(key_, true, blob.mpGetData(), n, out)) plat::throwComError(NTE_FAIL);
  replaceContents(blob, out);
  OPENSSL_cleanse(out.data(), out.size());
}

void UserFileCipher::mvDecrypt(Blob& blob) const {
  const uint32_t n = blob.miGetLength();
  // The encrypted form is always at least one whole block.
  if (n == 0 || n % 8 != 0) plat::throwComError(NTE_BAD_DATA);
  std::vector<uint8_t> out;
  if (!runDes(key_, false, blob.mpGetData(), n, out)) {
    OPENSSL_cleanse(out.data(), out.size());
    plat::throwComError(NTE_BAD_DATA);
  }
  replaceContents(blob, out);
  OPENSSL_cleanse(out.data(), out.size());
}
