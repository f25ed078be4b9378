// Fuzz target of the key blobs a peer sends during the encrypting socket's exchange:
// the same bytes go to the RSA public blob, key-data blob, public-key blob and simple
// blob parsers, and to the socket's RSA key import (which hands the numbers to OpenSSL).
// A parser answers a result code and never throws or reads past the input; what it
// accepts must survive its writer: writing the parsed key and parsing that again gives
// the same key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "CryptKeyBlobs.h"
#include "CryptSocket.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "KeyBlobFuzz: %s\n", what);
  std::abort();
}

void checkResult(HRESULT hr) {
  if (hr != S_OK && hr != cryptblob::kBadLen && hr != cryptblob::kBadData && hr != cryptblob::kBadVer &&
      hr != cryptblob::kBadAlgId && hr != cryptblob::kBadType)
    fault("an undocumented result code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    cryptblob::RsaPublicKey key;
    HRESULT hr = cryptblob::decodeRsaPublicBlob(data, size, key);
    checkResult(hr);
    if (hr == S_OK) {
      std::vector<uint8_t> again = cryptblob::encodeRsaPublicBlob(key);
      cryptblob::RsaPublicKey back;
      if (cryptblob::decodeRsaPublicBlob(again.data(), again.size(), back) != S_OK || back.exponent != key.exponent ||
          back.modulus != key.modulus)
        fault("an RSA public blob does not survive its writer");
    }
    CryptKeyState state;
    long status = state.mlImportRsaKey(data, size);
    if (status >= 0 && hr != S_OK) fault("the import took a blob the parser refused");
  }
  {
    std::vector<uint8_t> key;
    HRESULT hr = cryptblob::decodeKeyData(data, size, key);
    checkResult(hr);
    if (hr == S_OK && cryptblob::encodeKeyData(key) != std::vector<uint8_t>(data, data + size))
      fault("a key-data blob does not survive its writer");
  }
  {
    cryptblob::RsaPublicKey key;
    uint32_t bits = 0;
    HRESULT hr = cryptblob::decodePublicKeyBlob(data, size, key, bits);
    checkResult(hr);
    if (hr == S_OK) {
      std::vector<uint8_t> again = cryptblob::encodePublicKeyBlob(key, bits);
      if (again != std::vector<uint8_t>(data, data + size)) fault("a public-key blob does not survive its writer");
    }
  }
  {
    std::vector<uint8_t> encrypted;
    const size_t keyBytes = size >= cryptblob::kSimpleBlobHeaderSize ? size - cryptblob::kSimpleBlobHeaderSize : 0;
    HRESULT hr = cryptblob::decodeSimpleBlob(data, size, keyBytes, encrypted);
    checkResult(hr);
    if (hr == S_OK && cryptblob::encodeSimpleBlob(encrypted) != std::vector<uint8_t>(data, data + size))
      fault("a simple blob does not survive its writer");
  }
  return 0;
}
