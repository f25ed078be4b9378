/*
 * Turns RSA public keys and symmetric keys into the byte layouts the peers exchange, and back.
 * Encoders append their header fields in wire order to a fresh vector and check nothing, so the
 * caller must supply keys that fit the layout. Decoders test the pointer and size before reading a
 * field, then the fields, and assign their outputs only once every check has passed, so a refused
 * blob leaves the caller's variables unchanged. No state is kept between calls.
 */
#include "CryptKeyBlobs.h"

#include <algorithm>

#include "platform/Bytes.h"

namespace cryptblob {

namespace {

void putU32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  plat::storeLittleEndian<uint32_t>(b, v);
  out.insert(out.end(), b, b + 4);
}

// Does no bounds check: a decoder must have compared the size with its header size first.
uint32_t u32(const uint8_t* p) { return plat::loadLittleEndian<uint32_t>(p); }

// Input of nothing but zeros gives an empty vector, which decodeRsaPublicBlob relies on to refuse
// a zero exponent.
Bytes withoutLeadingZeros(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == 0) ++i;
  return Bytes(p + i, p + n);
}

// Big-endian number -> exactly n little-endian bytes (zero-filled at the top).
Bytes reversedPadded(const Bytes& bigEndian, size_t n) {
  Bytes out(n, 0);
  // Walks from the least significant end: 01 02 with n = 4 becomes 02 01 00 00. A number longer
  // than n bytes loses its most significant ones.
  for (size_t i = 0; i < bigEndian.size() && i < n; ++i) out[i] = bigEndian[bigEndian.size() - 1 - i];
  return out;
}

}  // namespace

Bytes encodeRsaPublicBlob(const RsaPublicKey& key) {
  Bytes exponent = withoutLeadingZeros(key.exponent.data(), key.exponent.size());
  Bytes out;
  out.reserve(kRsaPublicHeaderSize + exponent.size() + kRsaBytes);
  putU32(out, kRsaPublicMagic);
  putU32(out, kRsaBits);
  putU32(out, static_cast<uint32_t>(exponent.size()));
  putU32(out, kRsaBytes);
  putU32(out, 0);
  putU32(out, 0);
  out.insert(out.end(), exponent.begin(), exponent.end());
  Bytes modulus = withoutLeadingZeros(key.modulus.data(), key.modulus.size());
  // Left-pads a short modulus to the fixed width: 255 bytes get one zero in front. The min keeps
  // the unsigned subtraction from wrapping on a longer one.
  out.insert(out.end(), kRsaBytes - std::min<size_t>(modulus.size(), kRsaBytes), 0);
  out.insert(out.end(), modulus.begin(), modulus.end());
  return out;
}

HRESULT decodeRsaPublicBlob(const uint8_t* data, size_t size, RsaPublicKey& key) {
  if (!data || size < kRsaPublicHeaderSize || size > kMaxRsaPublicBlobSize) return kBadLen;
  if (u32(data) != kRsaPublicMagic) return kBadType;
  const uint32_t bits = u32(data + 4), expBytes = u32(data + 8), modBytes = u32(data + 12);
  if (bits != kRsaBits || modBytes != kRsaBytes || u32(data + 16) != 0 || u32(data + 20) != 0) return kBadData;
  if (expBytes == 0 || expBytes > kMaxExponentBytes) return kBadData;
  // Both counts are bounded by now, so the sum is at most 24 + 8 + 256 = 288, and an exact match
  // keeps the two pointers below inside the input.
  if (size != kRsaPublicHeaderSize + expBytes + modBytes) return kBadLen;
  const uint8_t* e = data + kRsaPublicHeaderSize;
  const uint8_t* n = e + expBytes;
  // The modulus must be odd and use its top byte (a 2048-bit number); the exponent odd and > 1.
  if (n[0] == 0 || (n[modBytes - 1] & 1) == 0) return kBadData;
  Bytes exponent = withoutLeadingZeros(e, expBytes);
  // The empty test must come first, since back() on an empty vector is undefined.
  if (exponent.empty() || (exponent.back() & 1) == 0 || (exponent.size() == 1 && exponent[0] == 1)) return kBadData;
  key.exponent = std::move(exponent);
  key.modulus.assign(n, n + modBytes);
  return S_OK;
}

Bytes encodeKeyData(const Bytes& key) {
  Bytes out;
  out.reserve(kKeyDataHeaderSize + key.size());
  putU32(out, kKeyDataMagic);
  putU32(out, kKeyDataVersion);
  putU32(out, static_cast<uint32_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

HRESULT decodeKeyData(const uint8_t* data, size_t size, Bytes& key) {
  if (!data || size < kKeyDataHeaderSize || size > kMaxKeyDataBlobSize) return kBadLen;
  if (u32(data) != kKeyDataMagic) return kBadType;
  if (u32(data + 4) != kKeyDataVersion) return kBadVer;
  const uint32_t n = u32(data + 8);
  if (n != 16 && n != 24 && n != 32) return kBadData;
  // The exact match means the key runs to the end of the input, so data + size can close the range
  // below.
  if (size != kKeyDataHeaderSize + n) return kBadData;
  key.assign(data + kKeyDataHeaderSize, data + size);
  return S_OK;
}

Bytes encodePublicKeyBlob(const RsaPublicKey& key, uint32_t bitLength) {
  Bytes out;
  out.reserve(kPublicKeyBlobHeaderSize + bitLength / 8);
  out.push_back(kPublicKeyBlobType);
  out.push_back(kBlobVersion);
  out.push_back(0);
  out.push_back(0);
  putU32(out, kCalgRsaKeyx);
  putU32(out, kRsaPublicMagic);
  putU32(out, bitLength);
  uint32_t exponent = 0;
  // Folds the big-endian bytes into one integer: 01 00 01 goes 0x1, 0x100, 0x10001. The field has
  // 32 bits, so the exponent must fit in four bytes.
  for (uint8_t b : withoutLeadingZeros(key.exponent.data(), key.exponent.size())) exponent = exponent << 8 | b;
  putU32(out, exponent);
  Bytes modulus = reversedPadded(withoutLeadingZeros(key.modulus.data(), key.modulus.size()), bitLength / 8);
  out.insert(out.end(), modulus.begin(), modulus.end());
  return out;
}

HRESULT decodePublicKeyBlob(const uint8_t* data, size_t size, RsaPublicKey& key, uint32_t& bitLength) {
  if (!data || size < kPublicKeyBlobHeaderSize || size > kMaxPublicKeyBlobSize) return kBadLen;
  if (data[0] != kPublicKeyBlobType) return kBadType;
  if (data[1] != kBlobVersion) return kBadVer;
  if (data[2] != 0 || data[3] != 0) return kBadData;
  if (u32(data + 4) != kCalgRsaKeyx) return kBadAlgId;
  if (u32(data + 8) != kRsaPublicMagic) return kBadType;
  const uint32_t bits = u32(data + 12), exponent = u32(data + 16);
  if (bits < kMinOldRsaBits || bits > kMaxOldRsaBits || bits % 8 != 0) return kBadData;
  // bits is a multiple of 8 and at most 4096 here, so the division is exact and the expected size
  // is at most 20 + 512 = 532.
  if (size != kPublicKeyBlobHeaderSize + bits / 8) return kBadLen;
  if (exponent < 3 || (exponent & 1) == 0) return kBadData;
  const uint8_t* n = data + kPublicKeyBlobHeaderSize;
  const size_t nBytes = bits / 8;
  // The bytes are still little-endian: the last is the most significant and the first holds the
  // parity bit, the opposite of decodeRsaPublicBlob.
  if (n[nBytes - 1] == 0 || (n[0] & 1) == 0) return kBadData;
  key.modulus.assign(n, n + nBytes);
  std::reverse(key.modulus.begin(), key.modulus.end());
  uint8_t e[4];
  // Shifts of 24, 16, 8 and 0 lay the exponent out big-endian: 65537 becomes 00 01 00 01, then 01
  // 00 01 once stripped.
  for (int i = 0; i < 4; ++i) e[i] = static_cast<uint8_t>(exponent >> (24 - 8 * i));
  key.exponent = withoutLeadingZeros(e, 4);
  bitLength = bits;
  return S_OK;
}

Bytes encodeSimpleBlob(const Bytes& encrypted) {
  Bytes out;
  out.reserve(kSimpleBlobHeaderSize + encrypted.size());
  out.push_back(kSimpleBlobType);
  out.push_back(kBlobVersion);
  out.push_back(0);
  out.push_back(0);
  putU32(out, kCalgDes);
  putU32(out, kCalgRsaKeyx);
  // Reverse iterators swap the byte order while copying, so the caller's buffer stays as it was.
  out.insert(out.end(), encrypted.rbegin(), encrypted.rend());
  return out;
}

HRESULT decodeSimpleBlob(const uint8_t* data, size_t size, size_t exchangeKeyBytes, Bytes& encrypted) {
  if (!data || size < kSimpleBlobHeaderSize || size > kMaxSimpleBlobSize) return kBadLen;
  // The length comes from the receiver's own key, not from the blob: a 2048-bit key gives 256, so
  // only 268 bytes pass.
  if (size != kSimpleBlobHeaderSize + exchangeKeyBytes) return kBadLen;
  if (data[0] != kSimpleBlobType) return kBadType;
  if (data[1] != kBlobVersion) return kBadVer;
  if (data[2] != 0 || data[3] != 0) return kBadData;
  if (u32(data + 4) != kCalgDes || u32(data + 8) != kCalgRsaKeyx) return kBadAlgId;
  encrypted.assign(data + kSimpleBlobHeaderSize, data + size);
  std::reverse(encrypted.begin(), encrypted.end());
  return S_OK;
}

}  // namespace cryptblob
