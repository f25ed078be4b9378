// Counts the system calls a socket makes: while a watch lives, every poll that asks
// about its descriptor and every send and receive on it is counted (the test program
// puts its own poll, send and recv in front of the C library's; they pass every call on
// unchanged). One watch at a time.
#pragma once

namespace testsupport {

class SocketCallWatch {
 public:
  explicit SocketCallWatch(int fd);
  ~SocketCallWatch();
  SocketCallWatch(const SocketCallWatch&) = delete;
  SocketCallWatch& operator=(const SocketCallWatch&) = delete;

  int polls() const;
  int sends() const;
  int receives() const;
};

}  // namespace testsupport
