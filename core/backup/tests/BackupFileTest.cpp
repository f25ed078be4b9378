// The encrypted backup file: its sizes, blocks that the openssl command line decrypts
// and blocks it made that we read (the legacy provider's DES-CBC under MD5 of the
// password, the key worked out by python3's hashlib), and damaged files that are refused
// with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/BackupFile.h"
#include "platform/Bytes.h"
#include "platform/Com.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes textOf(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + i % 26);
  return b;
}

// The block lengths of a file, read by hand.
std::vector<uint32_t> blockLengths(const Bytes& file) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at + 4 <= file.size();) {
    const uint32_t n = plat::loadLittleEndian<uint32_t>(file.data() + at);
    out.push_back(n);
    at += 4 + n;
  }
  return out;
}

struct SizeCase {
  size_t plain;
  size_t file;
  std::vector<uint32_t> blocks;
};

TEST(BackupFile, SizesFollowTheChunksOfSixtyFourBytes) {
  const plat::LegacyDesKey key = backupfile::keyOf("secret");
  const SizeCase cases[] = {
      {0, 0, {}},     {1, 12, {8}},      {8, 20, {16}},        {63, 68, {64}},
      {64, 76, {72}}, {65, 88, {72, 8}}, {128, 152, {72, 72}}, {200, 4 * 4 + 3 * 72 + 16, {72, 72, 72, 16}},
  };
  for (const SizeCase& c : cases) {
    const Bytes file = backupfile::encode(key, textOf(c.plain));
    EXPECT_EQ(file.size(), c.file) << c.plain;
    EXPECT_EQ(blockLengths(file), c.blocks) << c.plain;
    Bytes back;
    std::string problem;
    EXPECT_EQ(backupfile::decode(key, file.data(), file.size(), back, problem), S_OK) << problem;
    EXPECT_EQ(back, textOf(c.plain));
    EXPECT_EQ(backupfile::encode(key, textOf(c.plain)), file) << "the same text gives the same file";
  }
}

// The key as python3 works it out: MD5 over the first N bytes of the UTF-16LE text of a
// password of N characters, its first 8 bytes.
std::string pythonKey(const std::string& password) {
  return plat::testing::hex(plat::testing::pythonBytes(
      "__import__('hashlib').md5('" + password + "'.encode('utf-16-le')[:len('" + password + "')]).digest()[:8]"));
}

std::string openssl(const std::string& direction, const std::string& key, const std::string& in,
                    const std::string& out) {
  return "openssl enc " + direction + " -des-cbc -K " + key +
         " -iv 0000000000000000 -provider legacy -provider default -in " + in + " -out " + out;
}

TEST(BackupFileOpenssl, OurBlocksDecryptWithTheOpensslCommand) {
  plat::testing::TempDir dir;
  const std::string password = "Backup pass 1";
  const Bytes plain = textOf(100);
  const Bytes file = backupfile::encode(backupfile::keyOf(password), plain);
  ASSERT_EQ(blockLengths(file), (std::vector<uint32_t>{72, 40}));
  const std::string key = pythonKey(password);
  std::string decrypted;
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    const uint32_t n = plat::loadLittleEndian<uint32_t>(file.data() + at);
    ASSERT_TRUE(
        plat::testing::writeWhole(dir / "block", std::string(file.begin() + at + 4, file.begin() + at + 4 + n)));
    ASSERT_EQ(plat::testing::run(openssl("-d", key, dir / "block", dir / "plain")), 0);
    decrypted += plat::testing::readWhole(dir / "plain");
    at += 4 + n;
  }
  EXPECT_EQ(decrypted, std::string(plain.begin(), plain.end()));
}

TEST(BackupFileOpenssl, BlocksOfTheOpensslCommandDecryptHere) {
  plat::testing::TempDir dir;
  const std::string password = "x7";
  const std::string key = pythonKey(password);
  Bytes file;
  std::string expected;
  for (const size_t n : {64u, 64u, 5u}) {
    const std::string chunk(n, static_cast<char>('A' + file.size() % 26));
    expected += chunk;
    ASSERT_TRUE(plat::testing::writeWhole(dir / "plain", chunk));
    ASSERT_EQ(plat::testing::run(openssl("-e", key, dir / "plain", dir / "block")), 0);
    const std::string block = plat::testing::readWhole(dir / "block");
    uint8_t length[4];
    plat::storeLittleEndian<uint32_t>(length, static_cast<uint32_t>(block.size()));
    file.insert(file.end(), length, length + 4);
    file.insert(file.end(), block.begin(), block.end());
  }
  Bytes back;
  std::string problem;
  ASSERT_EQ(backupfile::decode(backupfile::keyOf(password), file.data(), file.size(), back, problem), S_OK) << problem;
  EXPECT_EQ(std::string(back.begin(), back.end()), expected);
}

// A wrong password, a cut file, lengths out of bounds and an altered block: refused, no
// text, a reason.
TEST(BackupFile, DamagedFilesAndAWrongPasswordAreRefused) {
  const plat::LegacyDesKey key = backupfile::keyOf("right");
  const Bytes good = backupfile::encode(key, textOf(100));
  struct Case {
    const char* name;
    Bytes file;
    const char* password;
    HRESULT expected;
  };
  auto withLength = [&](uint32_t n) {
    Bytes b = good;
    plat::storeLittleEndian<uint32_t>(b.data(), n);
    return b;
  };
  Bytes altered = good;
  altered[4 + 71] ^= 0x5A;  // the last byte of the first block: its padding
  const Case cases[] = {
      {"WrongPassword", good, "wrong", E_ACCESSDENIED},
      {"CutInsideALength", Bytes(good.begin(), good.begin() + 78), "right", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"CutInsideABlock", Bytes(good.begin(), good.end() - 1), "right", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"LengthZero", withLength(0), "right", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"LengthNotOfWholeBlocks", withLength(71), "right", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"LengthAboveAChunk", withLength(80), "right", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"LengthHuge", withLength(0xFFFFFFF8u), "right", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"AlteredBlock", altered, "right", E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    Bytes back{1, 2, 3};
    std::string problem;
    EXPECT_EQ(backupfile::decode(backupfile::keyOf(c.password), c.file.data(), c.file.size(), back, problem),
              c.expected)
        << c.name;
    EXPECT_TRUE(back.empty()) << c.name;
    EXPECT_FALSE(problem.empty()) << c.name;
  }
}

// Only the low byte of a one-character password enters the key.
TEST(BackupFile, OneCharacterPasswordsWithTheSameLowByteShareTheKey) {
  EXPECT_EQ(backupfile::keyOf("A"), backupfile::keyOf("\xC5\x81"));  // U+0041 and U+0141
  EXPECT_NE(backupfile::keyOf("A"), backupfile::keyOf("B"));
}

}  // namespace
