// The encrypted settings backup file, as older servers of this system wrote it and as
// their backups must still restore: the plain text cut into chunks of 64 bytes (only the
// last may be shorter), each chunk encrypted alone with the weak DES cipher of
// platform/LegacyDes.h under a key made from the backup password, and stored behind its
// length:
//   [u32 little-endian L][L bytes]  [u32 L][L bytes]  ...   (no header, no checksum)
// A chunk of n bytes becomes 8 * (n / 8 + 1) bytes, so 64 bytes give a file of 4 + 72
// bytes and 65 bytes 4 + 72 + 4 + 8; an empty text an empty file. The same text and
// password always give the same file.
//
// The format gives no real protection (single DES, a key from half the password's
// bytes, no salt, no MAC); it is kept so that old backups restore and new ones restore on
// old servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/LegacyDes.h"
#include "platform/Types.h"

namespace backupfile {

constexpr size_t kChunk = 64;
// The largest file the reader takes (a server's settings are far smaller).
constexpr size_t kMaxFileSize = 64u << 20;

// The key of a password (UTF-8 here; hashed as its UTF-16 text, see LegacyDes.h).
plat::LegacyDesKey keyOf(const std::string& password);

// The file for the plain text.
std::vector<uint8_t> encode(const plat::LegacyDesKey& key, const std::vector<uint8_t>& plain);

// The plain text of a file, read to its end with bounds: every length is a multiple of
// 8 from 8 to 72 and lies inside the file, every block decrypts to at most 64 bytes.
// S_OK; E_ACCESSDENIED when a block does not decrypt (a wrong password, or a block that
// was altered); HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when the file is cut, a length is
// out of bounds or the file is larger than kMaxFileSize. `problem` says where, in
// words that never hold the text.
HRESULT decode(const plat::LegacyDesKey& key, const uint8_t* data, size_t size, std::vector<uint8_t>& plain,
               std::string& problem);

}  // namespace backupfile
