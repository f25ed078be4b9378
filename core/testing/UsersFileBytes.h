// Test support: a vault users file (users.dat) of own users as another encoder makes it,
// so that what our servers read and write is checked against bytes that do not come
// from our own writer or cipher. The layout is packed by python's struct (-1, format 2,
// connect type 4, then untagged triples of name, secret name and password as UTF-16LE
// texts each after its int32 byte count) and encrypted by openssl(1) with DES-CBC, a
// zero IV and the key made from MD5 over the first half of the UTF-16LE bytes of the
// vault identifier with its final newline. The reverse, plainTextOf, decrypts a file
// with openssl(1) the same way.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace coretest {

struct FileUser {
  std::string name, secret, password;
};

namespace detail {
// The DES key of the vault identifier (without its final newline) as hex, by python.
inline std::string usersFileKey(const std::string& vaultId) {
  std::string key;
  EXPECT_EQ(
      plat::testing::run("python3 -c " +
                             plat::testing::shellQuoted("import hashlib, sys\n"
                                                        "u = (sys.argv[1] + '\\n').encode('utf-16-le')\n"
                                                        "print(hashlib.md5(u[:len(u) // 2]).digest()[:8].hex())\n") +
                             " " + plat::testing::shellQuoted(vaultId),
                         &key),
      0)
      << key;
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

inline std::string openssl(const std::string& direction, const std::string& key, const std::string& in,
                           const std::string& out) {
  std::string output;
  EXPECT_EQ(
      plat::testing::run("openssl enc " + direction + " -des-cbc -K " + key +
                             " -iv 0000000000000000 -provider legacy -provider default -in " +
                             plat::testing::shellQuoted(in) + " -out " + plat::testing::shellQuoted(out) + " 2>&1",
                         &output),
      0)
      << output;
  std::string bytes;
  EXPECT_EQ(plat::readFile(out, bytes), 0);
  return bytes;
}
}  // namespace detail

// The encrypted file of these own users (connect type 4) for the vault identifier.
inline std::string usersFileOf(const std::string& vaultId, const std::vector<FileUser>& users) {
  plat::testing::TempDir dir;
  std::string triples;
  for (const FileUser& u : users) triples += " + t('" + u.name + "') + t('" + u.secret + "') + t('" + u.password + "')";
  const std::string plain = dir.path() + "/plain";
  std::string out;
  EXPECT_EQ(
      plat::testing::run("python3 -c " +
                             plat::testing::shellQuoted("import struct, sys\n"
                                                        "t = lambda x: struct.pack('<i', len(x.encode('utf-16-le'))) + "
                                                        "x.encode('utf-16-le')\n"
                                                        "open(sys.argv[1], 'wb').write(struct.pack('<iii', -1, 2, 4)" +
                                                        triples + ")\n") +
                             " " + plat::testing::shellQuoted(plain) + " 2>&1",
                         &out),
      0)
      << out;
  return detail::openssl("-e", detail::usersFileKey(vaultId), plain, dir.path() + "/sealed");
}

// The plain bytes of an encrypted users file, decrypted by openssl(1).
inline std::string plainTextOf(const std::string& vaultId, const std::string& file) {
  plat::testing::TempDir dir;
  const std::string sealed = dir.path() + "/sealed";
  EXPECT_EQ(plat::writeFileAtomic(sealed, file, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  return detail::openssl("-d", detail::usersFileKey(vaultId), sealed, dir.path() + "/plain");
}

// A text as the file carries it: UTF-16LE (ASCII texts only).
inline std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace coretest
