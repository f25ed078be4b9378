// The weak DES cipher of files that older servers of this system wrote through the
// Windows CryptoAPI and that must stay readable (and writable) byte for byte: the
// settings backup file and the vault users file. It is no protection against a
// determined reader; it is kept only because those files exist.
//
// Key. MD5 over the first N BYTES of the UTF-16LE text, N being the text's length in
// UTF-16 characters (only about half of the text's bytes enter the hash: stored files
// depend on this); the first 8 bytes of the digest are the DES key. The CryptoAPI also
// sets the odd-parity bit of each key byte, which DES never uses, so the hash bytes go
// in unchanged.
//
// Cipher. DES-CBC, an all-zero IV, PKCS#5 padding (1 to 8 bytes, always added), each
// call one final block. In openssl(1) terms:
//   openssl enc -des-cbc -K <key> -iv 0000000000000000 -provider legacy -provider default
//
// DES and MD5 come from an OpenSSL library context of this library's own with the
// legacy and default providers loaded, so nothing depends on the system's openssl.cnf.
// Failures of OpenSSL itself throw plat::ComError (E_FAIL; E_NOTIMPL when the legacy
// provider cannot be loaded).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace plat {

using LegacyDesKey = std::array<uint8_t, 8>;

LegacyDesKey legacyDesKey(std::u16string_view text);

// The size n plain bytes take once encrypted: the next multiple of 8 above n.
inline size_t legacyDesEncryptedSize(size_t n) { return (n & ~size_t{7}) + 8; }

// Encrypts `n` bytes as one final block.
std::vector<uint8_t> legacyDesEncrypt(const LegacyDesKey& key, const uint8_t* data, size_t n);
// Decrypts `n` bytes as one final block into `plain`; false when they do not decrypt (a
// length that is no positive multiple of 8, or padding that does not check out: as a
// rule a wrong key). `plain` is empty then.
bool legacyDesDecrypt(const LegacyDesKey& key, const uint8_t* data, size_t n, std::vector<uint8_t>& plain);

}  // namespace plat
