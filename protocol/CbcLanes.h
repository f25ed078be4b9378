// Several AES-CBC messages encrypted side by side on one core. CBC encryption is serial
// within a message (each block waits for the one before it), so one message keeps the
// core's AES unit waiting for its own latency most of the time; independent messages
// (a transfer's pieces, each its own message from the zero IV under the one session
// key) interleaved block by block keep it busy, several times the one-message rate on
// the same core. The bytes are exactly those of OpenSSL's AES-CBC from the all-zero IV
// with PKCS#7 padding (EVP_aes_*_cbc, padding on), message by message.
//
// Only where the processor has the AES instructions and for 256-bit keys (the current
// scheme's); gbAvailable says so, and a caller without it uses EVP as before.
#pragma once

#include <cstddef>
#include <cstdint>

class CbcLanes {
 public:
  // Messages encrypted side by side at most (more than the AES unit can overlap gains
  // nothing and spills registers).
  static constexpr size_t kMaxLanes = 8;

  struct Message {
    const uint8_t* in = nullptr;
    size_t n = 0;            // plain bytes
    uint8_t* out = nullptr;  // room for 16 * (n / 16 + 1) bytes
  };

  // Whether this machine encrypts keys of `keyBytes` here.
  static bool gbAvailable(size_t keyBytes);

  // Encrypts count (1..kMaxLanes) messages, each from the all-zero IV with PKCS#7
  // padding, into their out buffers (16 * (n / 16 + 1) bytes each). The key has
  // keyBytes bytes, for which gbAvailable is true; in and out may not overlap.
  static void gvEncrypt(const uint8_t* key, size_t keyBytes, const Message* messages, size_t count);

  // Test hook: while set, gbAvailable answers false (the EVP path is taken).
  static void gvSetDisabled(bool disabled);
};
