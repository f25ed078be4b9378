#include "backup/BackupFile.h"

#include <algorithm>

#include "platform/Bytes.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace backupfile {

plat::LegacyDesKey keyOf(const std::string& password) {
  std::u16string units = plat::utf8ToUtf16(password);
  const plat::LegacyDesKey key = plat::legacyDesKey(units);
  std::fill(units.begin(), units.end(), u'\0');
  return key;
}

std::vector<uint8_t> encode(const plat::LegacyDesKey& key, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> file;
  file.reserve(plain.size() / kChunk * (kChunk + 12) + 16);
  for (size_t at = 0; at < plain.size(); at += kChunk) {
    const size_t n = std::min(kChunk, plain.size() - at);
    const std::vector<uint8_t> block = plat::legacyDesEncrypt(key, plain.data() + at, n);
    uint8_t length[4];
    plat::storeLittleEndian<uint32_t>(length, static_cast<uint32_t>(block.size()));
    file.insert(file.end(), length, length + 4);
    file.insert(file.end(), block.begin(), block.end());
  }
  return file;
}

namespace {

HRESULT decodeBlocks(const plat::LegacyDesKey& key, const uint8_t* data, size_t size, std::vector<uint8_t>& plain,
                     std::string& problem) {
  if (size > kMaxFileSize) {
    problem = "the file is larger than a settings backup can be";
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  std::vector<uint8_t> block;
  for (size_t at = 0, index = 0; at < size; ++index) {
    if (size - at < 4) {
      problem = "the file is cut inside the length of block " + std::to_string(index);
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    const uint32_t length = plat::loadLittleEndian<uint32_t>(data + at);
    at += 4;
    if (length < 8 || length > kChunk + 8 || length % 8 != 0) {
      problem = "block " + std::to_string(index) + " has a length of " + std::to_string(length) + " bytes";
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    if (size - at < length) {
      problem = "the file is cut inside block " + std::to_string(index);
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    if (!plat::legacyDesDecrypt(key, data + at, length, block)) {
      plat::wipeSecret(plain);
      problem = "block " + std::to_string(index) + " does not decrypt with this password";
      return E_ACCESSDENIED;
    }
    at += length;
    if (block.size() > kChunk) {
      plat::wipeSecret(plain);
      plat::wipeSecret(block);
      problem = "block " + std::to_string(index) + " holds more than " + std::to_string(kChunk) + " bytes";
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    plain.insert(plain.end(), block.begin(), block.end());
    plat::wipeSecret(block);
  }
  return S_OK;
}

}  // namespace

HRESULT decode(const plat::LegacyDesKey& key, const uint8_t* data, size_t size, std::vector<uint8_t>& plain,
               std::string& problem) {
  plain.clear();
  const HRESULT hr = decodeBlocks(key, data, size, plain, problem);
  if (FAILED(hr)) plat::wipeSecret(plain);
  return hr;
}

}  // namespace backupfile
