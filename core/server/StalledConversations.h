// The conversations that wait for their client, and the closing of the longest waits
// when their threads are wanted.
//
// A conversation runs on a thread of the pool from its first whole header on, and most
// of its time it waits for its client (its next bytes, room to send, its data socket).
// A client that sends a header and then nothing holds that thread for the wait's whole
// time-out; enough of them would hold every thread. Each conversation is registered
// here for its run (Registration, the PeerWaitWatch of the thread that runs it): a wait on
// the conversation's own sockets (control or data socket) is a stall from its start to
// its end; waits on other sockets (another server asked during a request) are not.
//
// When a new conversation wants a thread and none is free, or its host has its bound of
// conversations, mbCloseLongestStall shuts down the socket that the longest stall waits
// on (and the conversation's control socket): its wait returns at once, the conversation
// ends and its thread and slot go to the new one. Stalls are taken in two ranks: first
// those of half-open conversations (the client has not logged in and moves no file),
// and only when there is none of those, those of conversations whose client has logged
// in (mvNoteProven, told through gvNoteClientProven) or that move a file's bytes
// (mvSetMovingFile): how young a stall is, which its client chooses (a byte now and
// then), never puts a logged-in session or a transfer ahead of an attacker's half-open
// conversation. Within the rank, without a host, the victim is the longest stall of the
// host that holds the most stalls (a flood from a few addresses pays for itself); with
// a host, that host's longest stall. Conversations that are working (not waiting on
// their client) are never closed here.
//
// A shutdown never meets a reused descriptor: the victim's wait is ended under its
// entry's lock, which the victim takes to end its wait, and a conversation closes its
// sockets only after its waits have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "CWinSocket.h"
#include "PeerWait.h"
#include "platform/Sync.h"

class Connection;

class StalledConversations {
 public:
  class Registration;

  // What mbCloseLongestStall closed.
  struct Closed {
    std::string host;
    uint64_t stalledMs = 0;  // how long it had waited for its client
  };

  // One conversation for its run (the watch of its waits on the peer, set for each
  // thread that runs it with a PeerWaitScope).
  class Registration : public PeerWaitWatch {
   public:
    Registration(StalledConversations& registry, Connection& connection, std::string host);
    ~Registration() override;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    bool mbBeginWait(SOCKET socket, Awaits what) override;
    // Its first request header has been read: from now until its client sends anything
    // more (or connects its data socket), a wait on it is a silent stall.
    void mvNoteHeaderRead();
    void mvEndWait() override;
    bool mbClosedToMakeRoom() override { return mbWasClosed(); }
    void mvNoteProven() override { proven_.store(true); }
    // While the conversation moves a file's bytes on its data socket.
    void mvSetMovingFile(bool moving) { moving_.store(moving); }
    // True when the registry closed this conversation to make room (for one of its
    // own host's conversations).
    bool mbWasClosed();
    bool mbClosedForItsHost();

   private:
    friend class StalledConversations;
    StalledConversations& registry_;
    Connection& connection_;
    const std::string host_;
    std::mutex lock_;  // the wait's state, and a shutdown against the wait's end
    // plat::tickCount64 at the wait's start, 0 while not waiting (written under lock_,
    // read without it when the registry looks for the longest stall).
    std::atomic<uint64_t> since_{0};
    // The registry's count of waits begun, at this wait's start: of stalls that began in
    // one millisecond the one that began first is the longest.
    std::atomic<uint64_t> order_{0};
    const uint64_t began_ = plat::tickCount64();  // the conversation's start
    SOCKET waitedOn_ = INVALID_SOCKET;
    bool closed_ = false;
    bool closedForHost_ = false;
    std::atomic<bool> proven_{false};
    std::atomic<bool> moving_{false};
    // The current wait is for the client's bytes (not for room to send).
    std::atomic<bool> forBytes_{false};
    // The bytes its client had sent when its first header was read (gbBytesFromPeer);
    // kNotRead before, or when the system cannot say. headerCame_: the tick the last of
    // them came (it may have waited in the queue for a thread since).
    static constexpr uint64_t kNotRead = UINT64_MAX;
    std::atomic<uint64_t> headerBytes_{kNotRead};
    std::atomic<uint64_t> headerCame_{0};
    // Its client has been seen to send more than its header: never silent again (under
    // the registry's lock).
    bool heard_ = false;
    // 0: half-open, closed first; 1: logged in or moving a file.
    int miRank() const { return proven_.load() || moving_.load() ? 1 : 0; }
  };

  // Closes the longest stall (of `host`, when given; see above). False when no
  // conversation waits on its client (none closed). With `arriving` (the host of the
  // new conversation, without `host`), a stall is taken only from a host that has at
  // least two stalls more than `arriving` holds conversations, the new one counted, or
  // from a conversation that began kYoungMs ago or more: a flood's arrivals, from
  // however many addresses, never close a new client's conversations that are under
  // way (their waits on their client are short), and the arrival waits for the next
  // free thread instead. Only stalls count for that: a conversation already closed to
  // make room, or ending on its own, is no reason to close the address's next one.
  //
  // Beside those, a young conversation that waits for its client's bytes, whose client
  // has sent nothing at all since its first header (no byte on its control socket, no
  // data socket) and whose header came 1/kSilentShareOfHeaderBound of the header bound
  // ago or more (HeaderTimeoutSeconds, mvSetHeaderBound; a wait in the queue for a thread
  // counts) gives way to the arrival, whose header has come whole: at the
  // pool's bound a client that stops after its header cannot keep one that sends its
  // request from being served by renewing its conversations faster than kYoungMs. A
  // prompt client answers the server within a round trip; one that takes longer than
  // that share of the bound after its header may lose its conversation to an arrival
  // while the pool is full (at the default 60 s bound: 234 ms). An attacker then has
  // to open a connection per thread every share of the bound (1024 threads: some 4,400
  // a second) to keep the pool full.
  static constexpr uint64_t kYoungMs = 1000;
  static constexpr uint32_t kSilentShareOfHeaderBound = 256;
  void mvSetHeaderBound(uint32_t seconds);
  uint64_t mullGetSilentMs() const { return silentMs_.load(); }
  bool mbCloseLongestStall(const std::string* host, Closed& closed, const std::string* arriving = nullptr);
  // Conversations now waiting on their client (of every host).
  size_t muiGetStalled();
  // Conversations closed to make room since the start.
  uint64_t mullGetClosed();

 private:
  std::mutex lock_;  // the set; taken before an entry's lock
  std::unordered_set<Registration*> entries_;
  // Per host, its registered conversations not closed to make room: an arrival's own
  // count without a walk of every conversation (paused log-ins are registered too, ten
  // thousand of them in a flood, and each arrival at the bound looks under lock_).
  std::unordered_map<std::string, size_t> perHost_;
  uint64_t closedCount_ = 0;
  std::atomic<uint64_t> waitsBegun_{0};
  std::atomic<uint64_t> silentMs_{60000 / kSilentShareOfHeaderBound};
  // Whether `e` (a young conversation that waits) is silent since its header long enough
  // to give way (see above); asks the system (gbBytesFromPeer) and notes a client heard
  // (under lock_).
  bool mbSilentLocked(Registration* e, uint64_t now);
  void mvCountOutLocked(const std::string& host);
  // Whether the wait of `a` (begun at `aSince`) began before that of `b`: by the clock,
  // and within one millisecond by the order the waits began in.
  static bool beganBefore(const Registration* a, uint64_t aSince, const Registration* b, uint64_t bSince);
};
