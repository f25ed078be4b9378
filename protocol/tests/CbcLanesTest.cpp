// Messages encrypted side by side (CbcLanes) against OpenSSL's AES-256-CBC of each one
// alone (EVP, zero IV, PKCS#7 padding): random keys, every length around the block size
// and a piece's size, batches of every lane count with lengths that differ (the lanes
// leave at different blocks), and the hook that turns the path off.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "CbcLanes.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random(size_t n) {
  Bytes b(n);
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}

Bytes evpEncrypt(const Bytes& key, const Bytes& plain) {
  static const uint8_t kZeroIv[16] = {};
  Bytes out(plain.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0, last = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), kZeroIv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + written, &last), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(written + last));
  return out;
}

// Encrypts the plains together; each result sized as the cipher size (16 * (n/16 + 1)).
std::vector<Bytes> together(const Bytes& key, const std::vector<Bytes>& plains) {
  std::vector<Bytes> outs;
  std::vector<CbcLanes::Message> messages;
  for (const Bytes& p : plains) outs.emplace_back(16 * (p.size() / 16 + 1), 0xEE);
  for (size_t i = 0; i < plains.size(); ++i) messages.push_back({plains[i].data(), plains[i].size(), outs[i].data()});
  CbcLanes::gvEncrypt(key.data(), key.size(), messages.data(), messages.size());
  return outs;
}

}  // namespace

TEST(CbcLanes, EachMessageIsOpensslsAes256CbcOfItAlone) {
  if (!CbcLanes::gbAvailable(32)) GTEST_SKIP() << "no AES instructions on this processor";
  const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 4095, 4096, 4097, 65536 + 5};
  for (size_t n : lengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const Bytes key = random(32);
    const Bytes plain = random(n);
    const std::vector<Bytes> outs = together(key, {plain});
    EXPECT_EQ(outs[0], evpEncrypt(key, plain));
  }
}

TEST(CbcLanes, EveryLaneCountWithLengthsThatDifferGivesEachMessagesOwnBytes) {
  if (!CbcLanes::gbAvailable(32)) GTEST_SKIP() << "no AES instructions on this processor";
  struct Case {
    const char* name;
    size_t base;
    size_t step;  // message i has base + i * step bytes
  };
  const Case cases[] = {
      {"equal pieces of a transfer", 1 << 20, 0},
      {"the transfer's short last piece among whole ones", 1 << 16, 1000},
      {"lengths falling by a block", 4096, static_cast<size_t>(-16)},
      {"an empty message first", 0, 33},
      {"lengths within one block", 1, 3},
  };
  for (const Case& c : cases) {
    for (size_t count = 1; count <= CbcLanes::kMaxLanes; ++count) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(count) + " lanes");
      const Bytes key = random(32);
      std::vector<Bytes> plains;
      for (size_t i = 0; i < count; ++i) plains.push_back(random(c.base + i * c.step));
      const std::vector<Bytes> outs = together(key, plains);
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(outs[i], evpEncrypt(key, plains[i])) << "message " << i;
    }
  }
}

TEST(CbcLanes, OnlyTheCurrentSchemesKeySizeAndTheHookTurnsItOff) {
  EXPECT_FALSE(CbcLanes::gbAvailable(16));
  EXPECT_FALSE(CbcLanes::gbAvailable(24));
  const bool here = CbcLanes::gbAvailable(32);
  CbcLanes::gvSetDisabled(true);
  EXPECT_FALSE(CbcLanes::gbAvailable(32));
  CbcLanes::gvSetDisabled(false);
  EXPECT_EQ(CbcLanes::gbAvailable(32), here);
}
