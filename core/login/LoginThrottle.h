// The delay after repeated failed log-ins: the third consecutive failure of a user name
// (letter case aside), and every third after it, is answered 5 seconds late; a
// successful log-in starts the count again, other failures leave it as it is.
//
// The count is kept per name in a table of bounded size (the names least recently
// seen go first), so names that are tried once each cannot grow it without end; and the
// caller sleeps outside every lock, so a delayed log-in never holds up the requests of
// other clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/Types.h"

class LoginThrottle {
 public:
  static constexpr DWORD kDelayMs = 5000;
  static constexpr size_t kDefaultCapacity = 65536;

  explicit LoginThrottle(size_t capacity = kDefaultCapacity) : capacity_(capacity ? capacity : 1) {}
  // The process's table.
  static LoginThrottle& instance();

  // Counts the outcome of one log-in and gives the delay the caller is to wait before
  // it answers (0 or kDelayMs).
  DWORD mdwRecord(const std::string& userName, HRESULT result);
  // Counts the outcome and waits the delay.
  void mvThrottle(const std::string& userName, HRESULT result);
  size_t muiGetSize();
  // Forgets every count (tests start each server with a clean table).
  void mvForget();

  // Tests: runs in place of each wait, on the waiting thread, with the name and the
  // delay. Empty: the thread sleeps.
  using WaitHook = std::function<void(const std::string& userName, DWORD delayMs)>;
  static void gvSetWaitHook(WaitHook hook);

 private:
  struct Entry {
    int32_t count = 0;
    std::list<std::string>::iterator age;
  };
  std::mutex lock_;
  size_t capacity_;
  std::list<std::string> ages_;  // most recently seen first
  std::unordered_map<std::string, Entry> counts_;
};
