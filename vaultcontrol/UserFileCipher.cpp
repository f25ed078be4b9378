#include "UserFileCipher.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "platform/Errors.h"
#include "platform/LegacyDes.h"
#include "platform/Text.h"

namespace {

// Runs one call of the shared DES code and gives its failures the CryptoAPI codes this
// cipher reports (see UserFileCipher.h): the legacy provider missing becomes
// NTE_PROVIDER_DLL_FAIL, any other failure inside OpenSSL NTE_FAIL.
template <typename Call>
auto withCryptoApiCodes(Call&& call) {
  try {
    return call();
  } catch (const plat::ComError& e) {
    plat::throwComError(e.Error() == E_NOTIMPL ? NTE_PROVIDER_DLL_FAIL : NTE_FAIL);
  }
}

// OpenSSL counts in int; the users file is far smaller (kMaxUsersFileSize).
void checkLength(uint32_t n) {
  if (n > 0x7FFFFFF0u) plat::throwComError(NTE_BAD_LEN);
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
  return withCryptoApiCodes([&] { return plat::legacyDesKey(units); });
}

UserFileCipher::UserFileCipher(std::string_view vaultId) : key_(maDeriveKey(vaultId)) {}

UserFileCipher::~UserFileCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

uint32_t UserFileCipher::mlEncryptedSize(uint32_t n) { return static_cast<uint32_t>(plat::legacyDesEncryptedSize(n)); }

void UserFileCipher::mvEncrypt(Blob& blob) const {
  const uint32_t n = blob.miGetLength();
  checkLength(n);
  std::vector<uint8_t> out = withCryptoApiCodes([&] { return plat::legacyDesEncrypt(key_, blob.mpGetData(), n); });
  replaceContents(blob, out);
  OPENSSL_cleanse(out.data(), out.size());
}

void UserFileCipher::mvDecrypt(Blob& blob) const {
  const uint32_t n = blob.miGetLength();
  // The encrypted form is always at least one whole block.
  if (n == 0 || n % 8 != 0) plat::throwComError(NTE_BAD_DATA);
  checkLength(n);
  std::vector<uint8_t> out;
  // Padding that does not check out (as a rule a wrong key).
  if (!withCryptoApiCodes([&] { return plat::legacyDesDecrypt(key_, blob.mpGetData(), n, out); }))
    plat::throwComError(NTE_BAD_DATA);
  replaceContents(blob, out);
  OPENSSL_cleanse(out.data(), out.size());
}
