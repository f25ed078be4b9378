// The growable little-endian byte buffer in which everything that crosses a socket or
// lands in one of our small files is serialised. One position serves reading and
// writing. Integers are little-endian, unaligned, without type tags.
//
// Texts are UTF-8 std::string inside the code and UTF-16LE in the buffer. There are two
// text kinds, which differ only in the unit of their count:
//   counted text (operator<< / >> on std::string): int32 BYTE count, then the UTF-16LE
//     characters, no terminator;
//   automation text (operator<< / >> on asBstr(text)): int32 CHARACTER count, then
//     count x 2 bytes of UTF-16LE, no terminator; a text written this way ends at its
//     first NUL.
//
// Failures are std::runtime_error with a fixed text:
//   "Out of memory"  the buffer could not grow (it keeps its old contents), or the data
//                    would not fit a 32-bit length;
//   "End of blob"    a read needs more bytes than remain between the position and the
//                    length (the position is unchanged). A count read from the data is
//                    checked against the bytes left before anything is allocated.
// Making a target text can also throw std::bad_alloc.
//
// A Blob has no lock; one thread uses it at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/Types.h"

// Marks a text as an automation text for Blob's operators: blob << asBstr(name) writes,
// blob >> asBstr(name) reads. BstrOut with a null text writes a null text (count 0).
struct BstrOut {
  const std::string* text;
};
struct BstrIn {
  std::string* text;
};
inline BstrOut asBstr(const std::string& text) { return BstrOut{&text}; }
inline BstrIn asBstr(std::string& text) { return BstrIn{&text}; }

class Blob {
 public:
  static constexpr const char* kOutOfMemory = "Out of memory";
  static constexpr const char* kEndOfBlob = "End of blob";

  Blob() = default;
  ~Blob();
  Blob(const Blob& other);
  Blob& operator=(const Blob& other);
  Blob(Blob&& other) noexcept;
  Blob& operator=(Blob&& other) noexcept;

  // Makes the capacity at least `size` bytes and returns the buffer (null while nothing
  // has been reserved). Growth: the larger of `size` and twice the old capacity plus 2.
  BYTE* mpReserve(uint32_t size);
  // Copies n bytes at the position; position += n; length = max(length, position).
  void mvWrite(const void* source, uint32_t n);
  // Copies n bytes from the position; position += n.
  void mvRead(void* destination, uint32_t n);

  BYTE* mpGetData() { return data_; }
  const BYTE* mpGetData() const { return data_; }
  uint32_t miGetLength() const { return length_; }
  uint32_t miGetCapacity() const { return capacity_; }
  uint32_t miGetPosition() const { return position_; }
  uint32_t miGetRemaining() const { return length_ - position_; }
  // Sets the number of meaningful bytes (after filling the buffer from mpReserve).
  // Throws "End of blob" beyond the capacity; a position past the new length is pulled
  // back to it.
  void mvSetLength(uint32_t length);
  // Moves the position; throws "End of blob" beyond the length.
  void mvSetPosition(uint32_t position);
  // Frees the buffer; all fields zero.
  void mvClear();

  Blob& operator<<(int16_t v);
  Blob& operator<<(int32_t v);
  Blob& operator<<(uint32_t v);
  Blob& operator<<(int64_t v);
  Blob& operator<<(double v);
  Blob& operator<<(uint8_t v);
  Blob& operator<<(const GUID& v);            // 16 bytes in the Windows layout
  Blob& operator<<(const std::string& text);  // counted text
  Blob& operator<<(BstrOut text);             // automation text
  Blob& operator<<(BstrIn text) { return *this << BstrOut{text.text}; }

  Blob& operator>>(int16_t& v);
  Blob& operator>>(int32_t& v);
  Blob& operator>>(uint32_t& v);
  Blob& operator>>(int64_t& v);
  Blob& operator>>(double& v);
  Blob& operator>>(uint8_t& v);
  Blob& operator>>(GUID& v);
  // Counted text: uint32 byte count; 0 empties the text; otherwise that many bytes are
  // consumed and count / 2 characters (rounded down) kept.
  Blob& operator>>(std::string& text);
  // Automation text: int32 character count (a negative count is refused with
  // "End of blob"), then count x 2 bytes.
  Blob& operator>>(BstrIn text);

 private:
  BYTE* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
  uint32_t position_ = 0;
};
