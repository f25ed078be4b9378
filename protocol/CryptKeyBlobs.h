// The key blobs of the encrypting socket's key exchange: what the peers send each other
// before the first encrypted message. All integers are little-endian uint32 unless said.
//
// Current scheme
//   RSA public blob (server -> client), 24-byte header then the numbers:
//     magic 0x31415352 ("RSA1"), bit length 2048, exponent byte count e,
//     modulus byte count 256, 0, 0; then the exponent (e bytes) and the modulus
//     (256 bytes), both big-endian. 283 bytes for the exponent 65537.
//   Key-data blob (client -> server, before RSA encryption):
//     magic 0x4D42444B ("KDBM"), version 1, key length k in bytes, then the k key
//     bytes: 44 bytes for an AES-256 key, 28 for AES-128. The server accepts 16, 24
//     and 32-byte keys, whatever the client chose.
//
// Old scheme
//   Public-key blob (server -> client): bType 6, version 2, reserved uint16 0, key
//     algorithm 0xA400 (RSA key exchange); magic "RSA1", bit length, public exponent;
//     then the modulus, bit length / 8 bytes, little-endian.
//   Simple blob (client -> server): bType 1, version 2, reserved uint16 0, algorithm
//     0x6601 (DES); the exchange key's algorithm 0xA400; then the PKCS#1 v1.5 RSA
//     encryption of the 8-byte DES key under the exchange key, byte-reversed (least
//     significant byte first), bit length / 8 bytes.
//
// Every parser checks every size and count before it uses it, takes nothing it does
// not understand, and answers a result code instead of throwing, so that bytes from
// the network can never make it allocate without bound or read past the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Com.h"
#include "platform/Types.h"

namespace cryptblob {

using Bytes = std::vector<uint8_t>;

// Result codes of the key exchange (winerror.h values of the cryptographic providers).
inline constexpr HRESULT kBadLen = NTE_BAD_LEN;
inline constexpr HRESULT kBadData = NTE_BAD_DATA;
inline constexpr HRESULT kBadVer = NTE_BAD_VER;
inline constexpr HRESULT kBadAlgId = NTE_BAD_ALGID;
inline constexpr HRESULT kBadType = NTE_BAD_TYPE;

inline constexpr uint32_t kRsaPublicMagic = 0x31415352u;  // "RSA1"
inline constexpr uint32_t kKeyDataMagic = 0x4D42444Bu;    // "KDBM"
inline constexpr uint32_t kKeyDataVersion = 1;
inline constexpr uint32_t kCalgRsaKeyx = 0xA400u;
inline constexpr uint32_t kCalgDes = 0x6601u;
inline constexpr uint8_t kPublicKeyBlobType = 6;
inline constexpr uint8_t kSimpleBlobType = 1;
inline constexpr uint8_t kBlobVersion = 2;

// The only RSA size of the current scheme.
inline constexpr uint32_t kRsaBits = 2048;
inline constexpr uint32_t kRsaBytes = kRsaBits / 8;
// Exponents longer than 8 bytes are not RSA keys anyone makes; refusing them bounds the blob.
inline constexpr uint32_t kMaxExponentBytes = 8;
inline constexpr size_t kRsaPublicHeaderSize = 24;
inline constexpr size_t kMaxRsaPublicBlobSize = kRsaPublicHeaderSize + kMaxExponentBytes + kRsaBytes;
inline constexpr size_t kKeyDataHeaderSize = 12;
inline constexpr size_t kMaxKeyDataBlobSize = kKeyDataHeaderSize + 32;

// Bounds of the old scheme's exchange key (the blob carries its size).
inline constexpr uint32_t kMinOldRsaBits = 512;
inline constexpr uint32_t kMaxOldRsaBits = 4096;
inline constexpr size_t kPublicKeyBlobHeaderSize = 20;
inline constexpr size_t kMaxPublicKeyBlobSize = kPublicKeyBlobHeaderSize + kMaxOldRsaBits / 8;
inline constexpr size_t kSimpleBlobHeaderSize = 12;
inline constexpr size_t kMaxSimpleBlobSize = kSimpleBlobHeaderSize + kMaxOldRsaBits / 8;

// An RSA public key as two unsigned big-endian numbers without leading zero bytes
// (except that the modulus of the current scheme keeps its full 256 bytes).
struct RsaPublicKey {
  Bytes exponent;
  Bytes modulus;
};

// Current scheme. The encoder takes a 2048-bit key with an exponent of 1 to 8 bytes.
Bytes encodeRsaPublicBlob(const RsaPublicKey& key);
// S_OK, or kBadLen (size), kBadType (magic), kBadData (bit length, counts, a zero or
// even modulus).
HRESULT decodeRsaPublicBlob(const uint8_t* data, size_t size, RsaPublicKey& key);

// The key-data blob of a 16, 24 or 32-byte symmetric key.
Bytes encodeKeyData(const Bytes& key);
// S_OK, or kBadLen (size), kBadType (magic), kBadVer (version), kBadData (key length
// other than 16, 24 or 32, or not matching the blob's size).
HRESULT decodeKeyData(const uint8_t* data, size_t size, Bytes& key);

// Old scheme. The modulus is given big-endian and must fill bitLength / 8 bytes.
Bytes encodePublicKeyBlob(const RsaPublicKey& key, uint32_t bitLength);
// S_OK, or kBadLen (size), kBadType (bType, magic), kBadVer, kBadAlgId, kBadData
// (reserved field not 0, bit length outside 512..4096 or not a multiple of 8, exponent
// below 3 or even, modulus even or shorter than the bit length). The exponent
// comes out without leading zeros, the modulus big-endian in bitLength / 8 bytes.
HRESULT decodePublicKeyBlob(const uint8_t* data, size_t size, RsaPublicKey& key, uint32_t& bitLength);

// `encrypted` is the RSA output in the usual big-endian order; the blob carries it reversed.
Bytes encodeSimpleBlob(const Bytes& encrypted);
// S_OK, or kBadLen (size other than 12 + exchangeKeyBytes), kBadType, kBadVer,
// kBadAlgId (not DES under an RSA exchange key), kBadData (reserved field not 0).
// `encrypted` comes out big-endian.
HRESULT decodeSimpleBlob(const uint8_t* data, size_t size, size_t exchangeKeyBytes, Bytes& encrypted);

}  // namespace cryptblob
