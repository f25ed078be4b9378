// Accepted connections that have not sent a whole request header yet (the accepting
// thread sends one whose header came with it on at once, see geLook), held on one thread
// (epoll) instead of a thread each: an idle connection costs its descriptor and a few
// bytes here, so many of them cannot use up the server's threads or memory. A connection
// leaves in one of four ways:
//  - its whole first header has come (or a header too large to wait for in the socket's
//    buffer has begun): it is handed to `ready` with the time left of its header bound,
//    and the receiver gives it a thread;
//  - its header bound passed, the peer closed, or its first bytes cannot begin a header:
//    it is closed here;
//  - the waiter is full (`maxWaiting`): the oldest connection is closed to make room for
//    the new one (an idle connection cannot hold the last place);
//  - the waiter stops: every connection still waiting is closed.
// `dropped` is told the host of every connection closed here (the per-host bound's
// slot), outside the waiter's lock; `ready` is called on the waiter's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CWinSocket.h"
#include "platform/Sync.h"

class HeaderWaiter {
 public:
  // `seen`: the header's first bytes as the waiter looked at them (up to kLookBytes;
  // still in the socket's buffer).
  using Ready =
      std::function<void(SOCKET socket, const std::string& host, int secondsLeft, const std::vector<uint8_t>& seen)>;
  using Dropped = std::function<void(const std::string& host)>;

  HeaderWaiter(uint32_t headerTimeoutSeconds, uint32_t maxWaiting, Ready ready, Dropped dropped);
  ~HeaderWaiter();
  HeaderWaiter(const HeaderWaiter&) = delete;
  HeaderWaiter& operator=(const HeaderWaiter&) = delete;

  // Starts the waiter's thread; false (and nothing started) when the system refuses
  // the epoll or event descriptor or the thread.
  bool mbStart();
  // Ends the thread and closes every connection still waiting.
  void mvStop();
  // Takes an accepted socket over. True when the oldest waiting connection was closed to
  // make room for it.
  bool mbAdd(SOCKET socket, const std::string& host);
  size_t muiGetCount();

  // Looks at the bytes that have come on a connection, without taking them: whole
  // header (or a header too large to wait for that has begun), more to wait for, or not
  // a header (`peerDone`: the peer has shut its side down or the connection failed).
  // One receive (a look at up to kLookBytes) answers for a header that fits in it, which
  // every request's first header does; a larger one asks the socket how much has come.
  // The accepting thread asks it too: a connection whose header has come with it needs
  // no wait here.
  enum class Look { Wait, Ready, Close };
  // The bytes looked at (up to kLookBytes) are copied to `seen` when it is given.
  static constexpr size_t kLookBytes = 512;
  static Look geLook(SOCKET socket, bool peerDone, uint8_t* seen = nullptr, size_t* seenSize = nullptr);
  // Closes a connection given up on; what it sent is read first (a little, without
  // waiting), so that the peer sees an orderly close rather than a reset where it can.
  static void gvCloseConnection(SOCKET socket);

 private:
  struct Entry {
    SOCKET socket;
    std::string host;
    uint64_t deadline;  // plat::tickCount64 of the header bound's end
  };
  void mvRun();
  // Takes the entry out (epoll and lists) under the lock; its socket stays open.
  Entry mvTakeLocked(std::list<Entry>::iterator it);
  void mvWake();

  const uint32_t headerTimeoutMs_;
  const uint32_t maxWaiting_;
  Ready ready_;
  Dropped dropped_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: a new first entry, or the stop
  std::mutex lock_;
  // In order of arrival, which is the order of their deadlines (one bound for all).
  std::list<Entry> entries_;
  std::unordered_map<SOCKET, std::list<Entry>::iterator> bySocket_;
  bool stopping_ = false;
  std::shared_ptr<plat::ThreadHandle> thread_;
};
