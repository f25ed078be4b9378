// The cipher of the vault users file (users.dat): DES with a key made from the vault's
// identifier, byte-compatible with the files that older servers of this system wrote
// through the Windows CryptoAPI, because those servers and their stored files read and
// write the same bytes.
//
// Key. MD5 over the first N BYTES of the UTF-16LE text of the vault identifier as the
// vault's "VaultID" property gives it (the identifier without braces and its final
// newline), N being the text's length in UTF-16 characters: only about half of the
// text's bytes enter the hash. Stored files depend on this, so it is kept as it is.
//
// CryptDeriveKey(CALG_DES, md5, flags 0) takes the first 8 bytes of the 16-byte hash as
// the DES key (the hash is long enough, so no 0x36/0x5C expansion applies, and DES has
// no salt). The CryptoAPI also sets the odd-parity bit of each key byte; DES never uses
// the lowest bit of a key byte, so the ciphertext is the same either way and we pass
// the hash bytes unchanged. No key parameters are set, so the provider's defaults for
// a block cipher apply: CBC, an all-zero IV, PKCS#5 padding (1 to 8 bytes, always
// added). In openssl(1) terms:
//   openssl enc -des-cbc -K <first 8 hash bytes> -iv 0000000000000000
//               -provider legacy -provider default
//
// The key lives only in the object, which is made for one read or one write.
//
// The DES code itself is platform/LegacyDes.h's, shared with the settings backup file;
// this class keeps the users file's key text and its result codes.
//
// Failures are plat::ComError with the CryptoAPI result code that older servers of this
// system report for the same failure:
//   NTE_BAD_DATA           the data does not decrypt: its length is not a positive
//                          multiple of 8, or the padding is wrong. A wrong key usually
//                          shows here, but about one in 256 wrong keys leaves valid
//                          padding; the users-file reader's checks catch those.
//   NTE_BAD_LEN            the data is longer than 2 GiB (OpenSSL counts in int).
//   NTE_PROVIDER_DLL_FAIL  OpenSSL's legacy provider (DES, MD5) cannot be loaded.
//   NTE_FAIL               any other failure inside OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "Blob.h"
#include "platform/Com.h"
#include "platform/Types.h"

// CryptoAPI result codes (winerror.h values); only this cipher produces them.

class UserFileCipher {
 public:
  using DesKey = std::array<uint8_t, 8>;

  // Makes the key from the vault identifier text (UTF-8 here; hashed as described above).
  explicit UserFileCipher(std::string_view vaultId);
  ~UserFileCipher();
  UserFileCipher(const UserFileCipher&) = delete;
  UserFileCipher& operator=(const UserFileCipher&) = delete;

  // The key as it is derived; for tests and diagnostics, never logged.
  static DesKey maDeriveKey(std::string_view vaultId);

  // The size n plain bytes take once encrypted as the final block: the next multiple of
  // 8 above n (a full block of padding when n is already a multiple).
  static uint32_t mlEncryptedSize(uint32_t n);

  // Encrypts the whole buffer (its length, not its position) in place as one final
  // block; the length grows to mlEncryptedSize and the position goes to 0.
  void mvEncrypt(Blob& blob) const;
  // Decrypts the whole buffer in place as one final block; the length becomes the plain
  // length and the position 0. On failure the buffer is left as it was.
  void mvDecrypt(Blob& blob) const;

 private:
  DesKey key_;
};
