// The users-file cipher against openssl(1) (DES-CBC, zero IV, PKCS#5, legacy provider)
// and its key against Python's hashlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "BlobBytes.h"
#include "UserFileCipher.h"
#include "UsersFile.h"
#include "platform/Errors.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::Bytes;
using plat::testing::hex;

const char* const kVaultIds[] = {
    "6f9619ff-8b86-d011-b42d-00c04fc964ff\n",        "6F9619FF-8B86-D011-B42D-00C04FC964FF\n", "", "x",
    "Tr\xc3\xa9sor \xe2\x82\xac \xf0\x9f\x98\x80\n",  // non-ASCII and a surrogate pair
};

Bytes patterned(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  return b;
}

void writeFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string keyHex(const UserFileCipher::DesKey& k) { return hex(k.data(), k.size()); }

// openssl enc with DES-CBC under the key, zero IV; returns its exit status.
int openssl(bool decrypt, const std::string& key, const std::string& in, const std::string& out) {
  std::string cmd = "openssl enc -des-cbc " + std::string(decrypt ? "-d " : "") + "-K " + key +
                    " -iv 0000000000000000 -provider legacy -provider default -in " + plat::testing::shellQuoted(in) +
                    " -out " + plat::testing::shellQuoted(out);
  std::string output;
  return plat::testing::run(cmd, &output);
}

HRESULT failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const plat::ComError& e) {
    return e.Error();
  }
  return S_OK;
}

TEST(UserFileCipher, EncryptedSizeIsTheNextMultipleOfEightAboveN) {
  const struct {
    uint32_t n, size;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {9, 16}, {15, 16}, {16, 24}, {1000, 1008}, {1001, 1008}};
  for (const auto& c : cases) EXPECT_EQ(UserFileCipher::mlEncryptedSize(c.n), c.size) << c.n;
}

TEST(UserFileCipher, KeyIsMd5OfHalfTheUtf16Bytes) {
  for (const char* id : kVaultIds) {
    const std::string utf8Hex = hex(reinterpret_cast<const uint8_t*>(id), std::strlen(id));
    // N = the text's length in UTF-16 units; the hash covers its first N bytes.
    const Bytes expected = plat::testing::pythonBytes(
        "(lambda u: __import__('hashlib').md5(u[:len(u) // 2]).digest()[:8])(bytes.fromhex('" + utf8Hex +
        "').decode('utf-8').encode('utf-16-le'))");
    const UserFileCipher::DesKey key = UserFileCipher::maDeriveKey(id);
    EXPECT_EQ(hex(key.data(), key.size()), hex(expected)) << id;
  }
}

TEST(UserFileCipher, EncryptThenDecryptGivesTheBytesBack) {
  for (size_t n : {0, 1, 7, 8, 9, 64, 1000}) {
    UserFileCipher cipher(kVaultIds[0]);
    const Bytes plain = patterned(n);
    Blob b = blobOf(plain);
    cipher.mvEncrypt(b);
    EXPECT_EQ(b.miGetLength(), UserFileCipher::mlEncryptedSize(static_cast<uint32_t>(n)));
    EXPECT_EQ(b.miGetPosition(), 0u);
    cipher.mvDecrypt(b);
    EXPECT_EQ(bytesOf(b), plain) << n;
    EXPECT_EQ(b.miGetPosition(), 0u);
  }
}

TEST(UserFileCipher, DataThatIsNoWholeBlockIsBadDataAndLeftAlone) {
  UserFileCipher cipher(kVaultIds[0]);
  for (size_t n : {0, 1, 7, 9, 15}) {
    const Bytes data = patterned(n);
    Blob b = blobOf(data);
    EXPECT_EQ(failureOf([&] { cipher.mvDecrypt(b); }), NTE_BAD_DATA) << n;
    EXPECT_EQ(bytesOf(b), data);
  }
}

// A file encrypted under one vault's key, decrypted under others': either the padding
// check or the users-file reader refuses it. It never yields a user list.
TEST(UserFileCipher, WrongVaultIdNeverYieldsUsers) {
  UsersFileContent content;
  content.connectType = settings::kConnectOwn | settings::kConnectWindows;
  content.ownUsers = {{"Admin", "{0B1C2D3E-0000-4000-8000-000000000001}", "s3cret"},
                      {"Ana", "{0B1C2D3E-0000-4000-8000-000000000002}", "pw"}};
  content.hasWindowsLists = true;
  content.windowsLists.users = {"CORP\\ana", "CORP\\bo"};
  Blob encrypted;
  ASSERT_EQ(ghWriteUsersFileContent(content, encrypted), S_OK);
  UserFileCipher("6f9619ff-8b86-d011-b42d-00c04fc964ff\n").mvEncrypt(encrypted);

  int paddingPassed = 0;
  for (int i = 0; i < 2000; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%08x-8b86-d011-b42d-00c04fc964ff\n", i);
    Blob b = encrypted;
    const HRESULT hr = failureOf([&] { UserFileCipher(id).mvDecrypt(b); });
    if (FAILED(hr)) {
      EXPECT_EQ(hr, NTE_BAD_DATA);
      continue;
    }
    ++paddingPassed;
    UsersFileContent read;
    EXPECT_TRUE(FAILED(ghReadUsersFileContent(b, read))) << id;
    EXPECT_TRUE(read.ownUsers.empty());
  }
  // About one wrong key in 256 leaves valid padding; the reader must have met some.
  EXPECT_GT(paddingPassed, 0);
}

// An encrypted file cut at any length: the cipher refuses it (no whole block, or the
// padding of what is now the last block is wrong), or the reader does, or it ends
// exactly between records and reads as fewer of them. It never reads as something else.
TEST(UserFileCipher, TruncatedEncryptedFileIsRefusedOrAShorterWholeFile) {
  UsersFileContent content;
  content.connectType = settings::kConnectOwn | settings::kConnectWindows;
  for (int i = 0; i < 6; ++i)
    content.ownUsers.push_back({"user" + std::to_string(i),
                                "{0B1C2D3E-0000-4000-8000-00000000000" + std::to_string(i) + "}",
                                std::string(static_cast<size_t>(i), 'p')});
  content.hasWindowsLists = true;
  content.windowsLists.groups = {"CORP\\Eng"};
  const char* id = "6f9619ff-8b86-d011-b42d-00c04fc964ff\n";
  Blob encrypted;
  ASSERT_EQ(ghWriteUsersFileContent(content, encrypted), S_OK);
  UserFileCipher(id).mvEncrypt(encrypted);
  const Bytes full = bytesOf(encrypted);
  for (size_t length = 0; length < full.size(); ++length) {
    Blob b = blobOf(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length)));
    if (FAILED(failureOf([&] { UserFileCipher(id).mvDecrypt(b); }))) continue;
    UsersFileContent read;
    if (FAILED(ghReadUsersFileContent(b, read))) continue;
    ASSERT_LT(read.ownUsers.size(), content.ownUsers.size()) << length;
    EXPECT_TRUE(std::equal(read.ownUsers.begin(), read.ownUsers.end(), content.ownUsers.begin())) << length;
    EXPECT_FALSE(read.hasWindowsLists) << length;
  }
}

// Only the first half of the identifier's bytes enter the hash (of 37 characters, the
// first 18 and the low byte of the 19th): identifiers that differ only after that share
// one key, as in the files that older servers of this system wrote.
TEST(UserFileCipher, OnlyTheFirstHalfOfTheIdentifierMatters) {
  const char* id = "6f9619ff-8b86-d011-b42d-00c04fc964ff\n";  // 37 characters, 37 bytes hashed
  const struct {
    const char* other;
    bool sameKey;
  } cases[] = {
      {"6f9619ff-8b86-d011-b42d-ffffffffffff\n", true},  // differs from character 25
      {"6f9619ff-8b86-d011-b42d-00c04fc964ff", false},   // one character shorter: N changes
      {"6f9619ff-8b86-d011-b42d-00c04fc964fe\n", true},
      {"6f9619ff-8b86-d011-c42d-00c04fc964ff\n", true},   // character 19: past byte 37
      {"6f9619ff-8b86-d012-b42d-00c04fc964ff\n", false},  // character 17: bytes 34 and 35
      {"6f9619ff-8b86-d111-b42d-00c04fc964ff\n", false},
      {"7f9619ff-8b86-d011-b42d-00c04fc964ff\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UserFileCipher::maDeriveKey(c.other) == UserFileCipher::maDeriveKey(id), c.sameKey) << c.other;
}

class UserFileCipherOpenssl : public ::testing::TestWithParam<size_t> {
 protected:
  plat::testing::TempDir dir_;
};

TEST_P(UserFileCipherOpenssl, OursDecryptsWithOpenssl) {
  for (const char* id : kVaultIds) {
    const Bytes plain = patterned(GetParam());
    Blob b = blobOf(plain);
    UserFileCipher(id).mvEncrypt(b);
    writeFile(dir_ / "users.dat", bytesOf(b));
    ASSERT_EQ(openssl(true, keyHex(UserFileCipher::maDeriveKey(id)), dir_ / "users.dat", dir_ / "plain"), 0);
    EXPECT_EQ(hex(readFile(dir_ / "plain")), hex(plain)) << id;
  }
}

TEST_P(UserFileCipherOpenssl, OpensslEncryptedIsDecryptedByUs) {
  for (const char* id : kVaultIds) {
    const Bytes plain = patterned(GetParam());
    writeFile(dir_ / "plain", plain);
    ASSERT_EQ(openssl(false, keyHex(UserFileCipher::maDeriveKey(id)), dir_ / "plain", dir_ / "users.dat"), 0);
    Blob b = blobOf(readFile(dir_ / "users.dat"));
    UserFileCipher(id).mvDecrypt(b);
    EXPECT_EQ(hex(bytesOf(b)), hex(plain)) << id;
  }
}

// DES ignores the lowest bit of each key byte, so the parity the CryptoAPI sets on a
// derived key changes nothing: openssl with every parity bit flipped gives our bytes.
TEST_P(UserFileCipherOpenssl, KeyParityBitsDoNotChangeTheCiphertext) {
  const char* id = kVaultIds[0];
  UserFileCipher::DesKey flipped = UserFileCipher::maDeriveKey(id);
  for (uint8_t& k : flipped) k ^= 1;
  const Bytes plain = patterned(GetParam());
  writeFile(dir_ / "plain", plain);
  ASSERT_EQ(openssl(false, keyHex(flipped), dir_ / "plain", dir_ / "users.dat"), 0);
  Blob ours = blobOf(plain);
  UserFileCipher(id).mvEncrypt(ours);
  EXPECT_EQ(hex(bytesOf(ours)), hex(readFile(dir_ / "users.dat")));
}

INSTANTIATE_TEST_SUITE_P(Lengths, UserFileCipherOpenssl, ::testing::Values(0, 1, 7, 8, 9, 300));

}  // namespace
