#include "FileDataStream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "CryptSocket.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"

namespace {

constexpr HRESULT kBadData = static_cast<HRESULT>(0x80090005u);  // NTE_BAD_DATA
constexpr const char* kChecksumFailed = "Checksum verification failed";
constexpr const char* kHashFailed = "Failed to update hash";

[[noreturn]] void fail(const char* text) { throw new CWinSocketException(kBadData, text, {}, 0); }

}  // namespace

bool FileDataStream::gbHashing(bool oldScheme) { return !oldScheme && CryptSettings::gbUseChecksum(); }

FileDataStream::FileDataStream(uint32_t chunkSize, bool hashing)
    : chunk_(std::max<uint32_t>(chunkSize, 1)), hashing_(hashing) {}

FileDataStream::~FileDataStream() {
  if (md_) EVP_MD_CTX_free(md_);
  if (!buffer_.empty()) OPENSSL_cleanse(buffer_.data(), buffer_.size());
}

void FileDataStream::mvHash(const uint8_t* data, size_t n) {
  if (!hashing_) return;
  if (!md_) {
    // The digest state is made at the first piece.
    md_ = EVP_MD_CTX_new();
    if (!md_ || EVP_DigestInit_ex(md_, EVP_sha1(), nullptr) != 1) fail(kHashFailed);
  }
  if (EVP_DigestUpdate(md_, data, n) != 1) fail(kHashFailed);
}

FileDataStream::Bytes FileDataStream::maFinishDigest() {
  if (!md_) {
    md_ = EVP_MD_CTX_new();
    if (!md_ || EVP_DigestInit_ex(md_, EVP_sha1(), nullptr) != 1) return {};
  }
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md_, out.data(), &n) != 1) return {};
  out.resize(n);
  return out;
}

int64_t FileDataStream::mlSend(CWinSocket& pieces, int64_t size, const Source& source) {
  size_ = size;
  int64_t sent = 0;
  try {
    if (size > 0 && buffer_.empty()) buffer_.resize(static_cast<size_t>(std::min<int64_t>(chunk_, size)));
    while (sent < size) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_.size()), size - sent));
      const size_t got = std::min(source(buffer_.data(), want), want);
      if (got == 0) break;
      // Hash before the write: an encrypting socket may work on the buffer in place.
      mvHash(buffer_.data(), got);
      pieces.miWrite(buffer_.data(), static_cast<int>(got), kTimeout);
      sent += static_cast<int64_t>(got);
    }
  } catch (CWinSocketException* e) {
    e->mvSetFunction("FileDataStream::mlSend");
    throw;
  }
  return sent;
}

void FileDataStream::mvReceive(CWinSocket& pieces, int64_t size, const Sink& sink) {
  size_ = size;
  try {
    if (size > 0 && buffer_.empty()) buffer_.resize(static_cast<size_t>(std::min<int64_t>(chunk_, size)));
    int64_t due = size;
    while (due > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_.size()), due));
      pieces.mvRead(buffer_.data(), static_cast<int>(n), kTimeout);
      mvHash(buffer_.data(), n);
      sink(buffer_.data(), n);
      due -= static_cast<int64_t>(n);
    }
  } catch (CWinSocketException* e) {
    e->mvSetFunction("FileDataStream::mvReceive");
    throw;
  }
}

void FileDataStream::mvWriteDigest(CWinSocket& plain) {
  if (!hashing_ || size_ <= 0) return;
  const Bytes digest = maFinishDigest();
  uint8_t length[4];
  plat::storeLittleEndian<int32_t>(length, static_cast<int32_t>(digest.size()));
  try {
    plain.miWrite(length, 4, kTimeout);
    plain.miWrite(digest.data(), static_cast<int>(digest.size()), kTimeout);
  } catch (CWinSocketException* e) {
    e->mvSetFunction("FileDataStream::mvWriteDigest");
    throw;
  }
}

void FileDataStream::mvCheckDigest(CWinSocket& plain) {
  if (!hashing_ || size_ <= 0) return;
  try {
    uint8_t length[4];
    plain.mvRead(length, 4, kTimeout);
    const int32_t n = plat::loadLittleEndian<int32_t>(length);
    // A length no digest has cannot match; nothing more is read.
    if (n < 0 || n > kMaxDigestBytes) fail(kChecksumFailed);
    uint8_t theirs[kMaxDigestBytes];
    if (n > 0) plain.mvRead(theirs, n, kTimeout);
    const Bytes ours = maFinishDigest();
    if (ours.size() != static_cast<size_t>(n) || std::memcmp(ours.data(), theirs, ours.size()) != 0)
      fail(kChecksumFailed);
  } catch (CWinSocketException* e) {
    e->mvSetFunction("FileDataStream::mvCheckDigest");
    throw;
  }
}
