// The waits of a thread on its peer, made visible to whoever runs the thread.
//
// A server thread that runs one client's conversation spends most of its life waiting
// for that client: for its next bytes, for room to send, for its data socket. A client
// that sends nothing more holds the thread for as long as the wait's time-out. The
// socket layer marks each such wait (PeerWait, around every blocking wait of CWinSocket)
// and tells the thread's watch, if the thread has one (PeerWaitWatch, set for a scope by
// PeerWaitScope): the server keeps a registry of the conversations that wait and, when
// it needs their threads, ends the longest wait by shutting its socket down, which
// makes the wait return at once.
//
// A watch is told of a wait on any socket; it answers whether the wait counts (a
// conversation counts waits on its own client's sockets, not those on another server it
// asked). Waits do not nest: an inner PeerWait inside an outer one tells nothing.
#pragma once

#include <cstdint>

#include "CWinSocket.h"

class PeerWaitWatch {
 public:
  virtual ~PeerWaitWatch() = default;
  // What a wait waits for: the peer's next bytes (or its data socket), or room to send
  // (the peer reads too slowly).
  enum class Awaits { Bytes, Room };
  // A wait on `socket` begins on the watched thread; true when the watch counts it
  // (mvEndWait follows then, on the same thread).
  virtual bool mbBeginWait(SOCKET socket, Awaits what) = 0;
  virtual void mvEndWait() = 0;
  // True when the server shut the watched conversation's sockets down to make room for
  // another: its failures from then on are that closing, which the server logs itself.
  virtual bool mbClosedToMakeRoom() = 0;
  // The watched conversation's client has proven itself (a log-in succeeded): its waits
  // go last when the server makes room.
  virtual void mvNoteProven() {}
};

// Tells the calling thread's watch that its conversation's client has logged in
// (nothing on a thread without a watch).
void gvNoteClientProven();

// Whether the calling thread's conversation was closed to make room (false on a thread
// without a watch).
bool gbClosedToMakeRoom();

// The bytes the peer has sent on the TCP connection `socket` so far (read or not, by
// whichever object read them), and how many milliseconds ago the last of them came;
// false when the system cannot say (not a TCP socket). One system call: a server that
// asks it of a conversation asks it of the one it may close, not of every one it holds.
bool gbBytesFromPeer(SOCKET socket, uint64_t& bytes, uint32_t* lastCameMsAgo = nullptr);

// Sets the calling thread's watch for its lifetime (the previous one comes back after).
class PeerWaitScope {
 public:
  explicit PeerWaitScope(PeerWaitWatch* watch);
  ~PeerWaitScope();
  PeerWaitScope(const PeerWaitScope&) = delete;
  PeerWaitScope& operator=(const PeerWaitScope&) = delete;

 private:
  PeerWaitWatch* saved_;
};

// Marks a wait on `socket` for its lifetime (nothing when the thread has no watch, or
// inside another PeerWait).
class PeerWait {
 public:
  explicit PeerWait(SOCKET socket, PeerWaitWatch::Awaits what = PeerWaitWatch::Awaits::Bytes);
  ~PeerWait();
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;

 private:
  PeerWaitWatch* counted_ = nullptr;
};
