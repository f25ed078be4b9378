// The socket of the protocol fuzz targets: reads come from the fuzzer's bytes, writes
// are collected. A read past the end fails as a peer that closed the connection does.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "CWinSocket.h"
#include "CWinSocketException.h"
#include "platform/ResultCodes.h"

class BufferSocket : public CWinSocket {
 public:
  BufferSocket(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  void mvRead(void* buffer, int n, int) override {
    if (n < 0 || static_cast<size_t>(n) > size_ - at_) {
      at_ = size_;
      throw CWinSocketException(E_ZLC_SOCKET_CLOSED, "Could not read more data from socket.", "CWinSocket::mvRead", 0);
    }
    if (n) std::memcpy(buffer, data_ + at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
  }
  int miWrite(const void* buffer, int n, int) override {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    if (n > 0) written.insert(written.end(), p, p + n);
    return n;
  }

  std::vector<uint8_t> written;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};
