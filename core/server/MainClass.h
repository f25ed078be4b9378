// The server library's main object: its events, listening sockets and threads, the
// one-time start-up, the server loop and the ordered shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

#include "CWinSocket.h"
#include "Operations.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/ServerSignals.h"
#include "platform/Sync.h"
#include "platform/Types.h"
#include "server/DiscoveryResponder.h"
#include "server/StalledConversations.h"

struct IArchive;
class Connection;
class HeaderWaiter;
class PausedConversations;
namespace plat {
class WorkerPool;
}

// The code of the "Operation started." log lines.
constexpr HRESULT S_ZLC_STARTED = 0x00040001;

class MainClass : public ServerSignals {
 public:
  MainClass();
  ~MainClass() override;
  MainClass(const MainClass&) = delete;
  MainClass& operator=(const MainClass&) = delete;

  HRESULT mhStartup();
  HRESULT mhVerifyRegistry();
  HRESULT mhGetPort(uint16_t& serverPort, uint16_t& broadcastPort);
  void mvRunServer();
  void mvStop();
  void mvSignalStop();
  bool mbIsStopping();
  void mvCleanUp();
  bool mbCheckDirtyShutdown(plat::Event* ended, DWORD milliseconds, const std::string& threadName);

  void mvAddStopHook(std::function<void()> hook);
  void mvAddStartupListener(std::function<void()> listener);
  void mvAddListener(std::function<void(unsigned, uint64_t)> listener);
  void mvRunStartupJobs();
  void mvCallListeners(unsigned code, uint64_t data);

  // Thread bodies. An accept thread serves a conversation whose header came with its
  // connection itself (see mvAcceptLoop).
  uint32_t muiListenThread(bool ipv6);
  uint32_t muiThreadProc(SOCKET socket);
  // One connection whose first header has come (the header waiter held it until then):
  // the header, read within the `secondsLeft` of its bound, the per-host bound of
  // conversations, then the conversation.
  // `peer`: the accept's address of the socket, when the caller has it.
  // The listener's one wake that the thread that accepted a connection may hold
  // (CWinSocket::mbAccept with holdsWake): passed on once, at the latest when the
  // holder ends. While it is held no other thread wakes for the listener.
  class HeldWake {
   public:
    explicit HeldWake(CWinSocket* listener) : listener_(listener) {}
    ~HeldWake() { mvPassOn(); }
    HeldWake(const HeldWake&) = delete;
    HeldWake& operator=(const HeldWake&) = delete;
    void mvPassOn() {
      if (listener_) listener_->mvPassWakeOn();
      listener_ = nullptr;
    }
    CWinSocket* mpoListener() const { return listener_; }

   private:
    CWinSocket* listener_;
  };
  // A request header looked at in a socket's first bytes (still in its buffer), parsed
  // once as a conversation thread parses it: the accepting thread asks its operation
  // and transfer id several times (is it a data socket, which data socket is its own,
  // may its read read ahead), each answered from the one parse.
  struct LookedHeader {
    bool whole = false;  // a whole header that parses; the rest holds only then
    int32_t op = 0;
    GUID transfer{};
    int64_t frame = 0;  // the header's bytes, its frame prefix counted
    // Parses the header among `size` bytes; false (and not whole) when they do not hold
    // a whole header that parses.
    bool mbParse(const uint8_t* seen, size_t size);
    bool mbIsDataSocket() const { return whole && op == Op_Data; }
    bool mbIsControl() const { return whole && op != Op_Data; }
  };
  // A conversation's own data socket, taken by the thread that accepted the
  // conversation before its request was registered (mvTakeOwnDataSocket): paired once
  // it is, else admitted as any connection.
  struct OwnDataSocket {
    SOCKET socket = INVALID_SOCKET;
    sockaddr_storage peer{};
    std::string host;
    LookedHeader header;  // its header, still in the socket's buffer
  };
  // `own`: the conversation's own data socket, when its accepting thread took it.
  // `controlKnown`: its first header was looked at and is no data socket's, so that its
  // read may read ahead as every later header's does (Connection::mvNoteControlConnection).
  uint32_t muiThreadProc(SOCKET socket, const std::string& host, int secondsLeft,
                         const sockaddr_storage* peer = nullptr, OwnDataSocket* own = nullptr,
                         bool controlKnown = false);
  // Conversations that paused for a wait the server imposes on them (a log-in's turn,
  // the delay after failed log-ins): held without a thread (PausedConversations).
  int32_t miGetPausedConversations();
  uint32_t muiBackupProc();
  uint32_t muiNotificationProc();
  uint32_t muiReplicationProc();

  void mvLogOperation(Connection* connection, HRESULT code, uint32_t level);

  // Events other subsystems wait on or set.
  plat::Event* mpoGetStopEvent() { return events_.stop.get(); }
  plat::Event* mpoGetReloadSchedulesEvent() { return events_.reloadSchedules.get(); }
  plat::Event* mpoGetSettingsChangedEvent() { return events_.settingsChanged.get(); }

  // What the rooms below the server see of it.
  bool isStopping() override { return mbIsStopping(); }
  void addListener(std::function<void(unsigned, uint64_t)> listener) override { mvAddListener(std::move(listener)); }
  void callListeners(unsigned code, uint64_t data) override { mvCallListeners(code, data); }
  plat::Event* reloadSchedulesEvent() override { return mpoGetReloadSchedulesEvent(); }
  plat::Event* replicationWakeEvent() override { return events_.replicationWake.get(); }

  uint16_t muiGetServerPort() const { return serverPort_; }
  uint16_t muiGetBroadcastPort() const { return broadcastPort_; }
  // Number of connection threads now running (bounded by `MaxConnectionThreads`).
  int32_t miGetConnectionThreads() const { return connectionThreads_.load(); }
  // Threads of the conversation pool started since the server started (0 before): the
  // pool keeps a thread for the next conversation, so sequential conversations reuse
  // one rather than each starting its own.
  uint64_t mullGetConversationThreadStarts() const;
  // Number of connections now open for the peer host of `address` (an IPv4 address or
  // an IPv6 /64): conversations, connections without a request header yet and data
  // sockets not yet paired (counted only while `MaxConnectionsPerAddress` bounds them).
  int32_t miGetPeerConnections(const sockaddr_storage& address);
  // Number of connections that have not sent a whole first request header: they wait
  // in the header waiter, without a thread (bounded by `MaxWaitingConnections`).
  int32_t miGetWaitingConnections();
  int32_t miGetRunningAcceptThreads() const { return runningAcceptThreads_.load(); }
  // Number of data sockets now waiting for their request.
  int32_t miGetPendingDataSockets() const { return pendingDataSockets_.load(); }
  // Conversations now waiting for their client (their thread held by it), and those
  // closed since the start to make room for new ones (see StalledConversations.h).
  int32_t miGetStalledConversations() { return static_cast<int32_t>(stalls_.muiGetStalled()); }
  uint64_t mullGetClosedStalls() { return stalls_.mullGetClosed(); }

  struct Events {
    std::unique_ptr<plat::Event> stop, serverEnded, acceptThreadEnded, backupStop, backupEnded, notificationStop,
        notificationEnded, replicationStop, reloadSchedules, settingsChanged, replicationEnded, replicationWake;
  };

  // Conversations at once that wait for the next thread to free when every thread is
  // taken and none waits for its client (just after many clients went away, their
  // threads are ending); over it a new conversation is closed.
  static constexpr int32_t kMaxQueuedConversations = 64;
  // One address (an IPv4 address or an IPv6 /64) holds at most MaxConnectionsPerAddress
  // conversations, and never more than a quarter of MaxConnectionThreads unless that is
  // below the setting's default (64, so a small pool still serves one busy client as
  // before); 0 (no bound) leaves it unbounded.
  static constexpr uint32_t kAddressShareOfPool = 4;
  static constexpr uint32_t kAddressShareFloor = settings::kMaxConnectionsPerAddress.defaultValue;
  int32_t miGetQueuedConversations() const { return queuedConversations_.load(); }
  // Conversations that went on after a pause and waited in that queue, since the start,
  // and the longest time one of them waited there (ms).
  uint64_t mullGetQueuedResumes() const { return resumesQueued_.load(); }
  uint64_t mullGetLongestResumeWaitMs() const { return longestResumeWaitMs_.load(); }
  // Test hook: called with the server right after a stall was closed to make room at the
  // bound, before the new conversation is placed (a test lets the closed conversation's
  // thread end first). Null: none.
  using RoomMadeHook = void (*)(const MainClass&);
  static void gvSetRoomMadeHookForTests(RoomMadeHook hook);
  // Test hook: called by the start-up jobs once every vault is opened, before the
  // scheduled services (the directory synchronisation among them) are started; the
  // listeners take control connections meanwhile. A test holds the start-up in that
  // window. Null: none.
  using StartupHook = void (*)();
  static void gvSetStartupHookForTests(StartupHook hook);

 private:
  // The steps of mhStartup, in their order. The process-wide failure logs and writers;
  // the string table, the request caches and the classes the server registers; the end
  // events (kEndEvents); COM and the archive module. mhListen: the listeners, the
  // discovery socket, the server's keys, the log line, then the threads
  // (mvStartServing); a socket failure on the way closes what it opened
  // (mhFailListening).
  void mvInstallFailureLogs();
  void mvStartStringsAndCaches();
  void mvMakeEndEvents();
  HRESULT mhStartCom();
  HRESULT mhListen();
  void mvOpenListeners(const addrinfo* addresses);
  void mvSetListenerOptions();
  HRESULT mhOpenDiscoverySocket();
  void mvLogListening();
  void mvStartServing();
  HRESULT mhFailListening(CWinSocketException& e);
  void mvStartThreads(bool ipv4, bool ipv6);
  // The kept DisableWriteThrough policy of the conversations is read again at its next
  // use; from the first call on, the settings-changed notice does the same.
  static void gvForgetWriteThrough();
  // Gives a connection whose first header has come a thread of the conversation pool
  // (under `MaxConnectionThreads`; over it the connection is closed).
  void mvStartConnectionThread(SOCKET socket, const std::string& host, int secondsLeft);
  // The per-address bound. MaxConnectionsPerAddress bounds the conversations of a
  // peer host; a connection counts as one once its first header names a request. Until
  // then it waits (no header yet, or a data socket not yet paired); a host may hold
  // twice the bound in all, room for one data socket beside each conversation (whose
  // header the server may not have read yet when the data socket comes): a paired data
  // socket belongs to its conversation and is not counted again.
  // mbTakePeerSlot takes a waiting slot (false at the bound; the first refusal of an
  // episode is logged), mbBecomeConversation turns it into a conversation (false, and
  // the slot given back, when the host has the bound's conversations already),
  // mvReleasePeerSlot gives back what the connection holds.
  enum class PeerSlot { None, Waiting, Conversation };
  // At the bound of conversations, the host's longest stall is closed to make room
  // (StalledConversations); the new conversation takes its place at once, and the
  // closed one, counted as closing until it ends, gives back its slot with
  // `closedToMakeRoom`.
  bool mbTakePeerSlot(const std::string& host);
  bool mbBecomeConversation(const std::string& host);
  void mvReleasePeerSlot(const std::string& host, PeerSlot slot, bool closedToMakeRoom = false);
  // Logs the closing of stalled conversations to make room: the first at once, then at
  // most one line a minute with the count since the last line (a flood of stalls is
  // not one line per connection).
  void mvNoteStallClosed(const StalledConversations::Closed& closed, const char* bound);
  void mvWarnPeerBound(const std::string& host);
  // Takes an accepted connection in, after the per-host bound: one whose whole first
  // header came with it goes on at once (a data socket to its request, anything else to
  // a conversation thread); the others wait in the header waiter. True when the calling
  // accept thread served the conversation itself.
  // `wake`: the listener's wake this thread holds, if any (passed on before any wait);
  // null for a connection the thread took beside its own conversation, which is never
  // served on this thread.
  bool mvAdmitConnection(SOCKET socket, const sockaddr_storage& peer, bool ipv6, HeldWake* wake);
  // The accept loop of one listener, on an accept thread or on a thread of the
  // conversation pool (`pooled`). A connection whose header came with it is served on
  // the thread that accepted it (no hand-off to another thread and no wake-up of one);
  // the rule that keeps accepting going: the last thread that waits in accept on a
  // listener hands the accept on to a pool thread before it serves, so a slow or
  // stalled peer never stops the accepting. After its conversation the thread runs the
  // conversations queued for the next free thread, then accepts again; a pooled one
  // whose listener has `ListenThreads` threads waiting in accept ends its task instead.
  void mvAcceptLoop(bool ipv6, bool pooled);
  // A pooled accept loop's leave after a conversation it served: counts it out of
  // `free` and answers true only while ListenThreads others stay in accept.
  bool mbLeaveAcceptLoop(std::atomic<int32_t>& free) const;
  // A client sends its header right after its connect, but a thread that waits in accept
  // may wake before those bytes come: the accepting thread waits for them up to
  // kHeaderGraceMs (a wake-up on the socket, not a hand-off through the header waiter
  // and then to a conversation thread), unless it is the last thread in accept on its
  // listener. True when bytes came (or the peer closed) meanwhile.
  static constexpr uint32_t kHeaderGraceMs = 2;
  // How long the thread that accepted a request that moves data waits for the request's
  // data socket, which its client connects right after the header
  // (mvTakeOwnDataSocket): on a busy machine a client often takes a few milliseconds for
  // it, and any other connection that comes meanwhile ends the wait.
  static constexpr uint32_t kDataSocketGraceMs = 10;
  bool mbAwaitHeaderBriefly(SOCKET socket, bool ipv6);
  // How long the system holds a connection whose client has sent nothing before it
  // hands it to accept all the same (CWinSocket::mbAcceptOnceDataCame).
  static constexpr int kAcceptWithDataSeconds = 1;
  // Serves a conversation whose whole header has come on the calling accept thread;
  // false (nothing done) when it must go the pool's way: at the bound of conversation
  // threads, or when no thread could take the accept over.
  bool mbServeOnAcceptingThread(SOCKET socket, const sockaddr_storage& peer, const std::string& host, bool ipv6,
                                OwnDataSocket* own, bool controlKnown);
  // A data socket whose whole header is in `seen` (its first `size` bytes, still in the
  // socket's buffer), paired with its waiting request on the thread that looked at it,
  // without a conversation thread of its own: true when it was handed over (its slot of
  // the host's bound given back). False, with nothing read, for any other header and
  // for a request not there yet or that cannot take it: the conversation thread's path
  // then reads and answers it as before. `peer` is the accept's address of the socket
  // (null: looked up for a data socket only). `looked`: the header parsed already from
  // `seen` (null: parsed here).
  bool mbPairDataSocketAtOnce(SOCKET socket, const sockaddr_storage* peer, const std::string& host, const uint8_t* seen,
                              size_t size, const LookedHeader* looked = nullptr);
  // One conversation's state across its run (MainThreads.cpp): a conversation runs on
  // one thread from its first header on, except across a wait the server imposes on
  // it, which it spends paused without a thread (PausedConversations); the rest of its
  // request then runs on a thread of the pool.
  struct Conversation;
  // Runs (or goes on with) a conversation on the calling thread, until it ends or pauses.
  void mvRunConversation(std::shared_ptr<Conversation> conversation);
  // Holds a conversation whose request paused: true when it is held without a thread,
  // false when the wait was made on the calling thread instead (the holder is full or
  // stops): the caller goes on with it then.
  bool mbPauseConversation(const std::shared_ptr<Conversation>& conversation);
  // A paused conversation whose wait is over goes on within the bound of
  // MaxConnectionThreads: on a thread of the pool while a place is free, else queued for
  // the next thread that frees, ahead of every new conversation queued (it had its place
  // before its pause). It never takes a thread above the bound.
  void mvResumeConversation(const std::shared_ptr<Conversation>& conversation);
  // Its registration ends and its sockets close (unless handed over).
  void mvEndConversation(Conversation& conversation);
  // A conversation about to be served on the thread that accepted it, which holds the
  // listener's wake: a client connects its data socket right after its request's
  // header, so it is most often in the listener's queue already, and this thread takes
  // it (one accept that does not wait) where another thread would wake for it; the
  // wake is passed on right after, before anything that may wait. Kept in `own` when it
  // is a data socket of this conversation (its transfer id, its address), paired once
  // the request is registered; any other connection taken is admitted as from another
  // thread, never served on this one.
  void mvTakeOwnDataSocket(HeldWake& wake, const std::string& host, const LookedHeader& ours, OwnDataSocket& own);
  // Pairs it with its registered request, else lets it go the way of any connection.
  void mvPairOwnDataSocket(OwnDataSocket& own);
  std::shared_ptr<plat::ThreadHandle> startThread(std::function<void()> body, const char* name);
  // The bound of the conversation pool's tasks: conversations and the accept loops that
  // run on its threads.
  size_t mullConversationPoolBound() const;

  Events events_;
  CWinSocket listen4_;
  CWinSocket listen6_;
  // The answers to discovery datagrams: its socket, thread and end event.
  DiscoveryResponder discovery_;
  IArchive* archive_ = nullptr;
  std::shared_ptr<plat::ThreadHandle> accept4Thread_, accept6Thread_, backupThread_, notificationThread_,
      replicationThread_;
  uint16_t serverPort_ = 0;
  uint16_t broadcastPort_ = 0;
  std::string serverKey_ = kServerKey;
  std::atomic<int32_t> runningAcceptThreads_{0};
  // Per listener (IPv4, IPv6): the accept loops now waiting in accept, not serving.
  std::atomic<int32_t> freeAccepters_[2] = {0, 0};
  // Accept loops alive (serving or not): the server object's end waits until none is.
  std::mutex acceptLoopsLock_;
  std::condition_variable acceptLoopsEnded_;
  int32_t acceptLoops_ = 0;
  std::atomic<int32_t> connectionThreads_{0};
  uint32_t listenThreads_ = settings::kListenThreads.defaultValue;
  uint32_t maxConnectionThreads_ = settings::kMaxConnectionThreads.defaultValue;
  uint32_t connectionStackKb_ = settings::kConnectionThreadStackKB.defaultValue;
  // The bound of a whole request header, in seconds (settings::kHeaderTimeoutSeconds).
  uint32_t headerTimeout_ = settings::kHeaderTimeoutSeconds.defaultValue;
  // Connections without a whole first header (settings::kMaxWaitingConnections): one thread
  // holds them all; at the bound the oldest is closed to make room.
  uint32_t maxWaitingConnections_ = settings::kMaxWaitingConnections.defaultValue;
  std::unique_ptr<HeaderWaiter> waiter_;
  // Paused conversations (at most MaxWaitingConnections, the bound of connections held
  // without a thread); null when the system refused its thread (they wait on theirs).
  std::unique_ptr<PausedConversations> paused_;
  // The conversations' threads: one runs a conversation, then waits for the next ready
  // connection; one idle for kConversationIdleMs ends. Made before the waiter starts
  // handing connections to it (the destructor stops the waiter first).
  static constexpr uint32_t kConversationIdleMs = 30000;
  // How long the server's end waits for its conversation threads (a read's longest
  // time-out, with room).
  static constexpr uint32_t kConversationsEndMs = 120000;
  std::atomic<int32_t> queuedConversations_{0};
  // Resumed conversations queued for the next free thread (beside queuedConversations_,
  // outside its bound of kMaxQueuedConversations: each is a paused one, whose number
  // the holder of paused conversations bounds).
  std::atomic<int32_t> queuedResumes_{0};
  std::atomic<uint64_t> resumesQueued_{0};
  std::atomic<uint64_t> longestResumeWaitMs_{0};
  // The conversations queued for the next free thread (under queueLock_), each with a
  // runner in the pool's queue: new ones (a socket whose header has come) and resumed
  // ones (`resumed`, its socket in the conversation).
  struct Queued {
    SOCKET socket = INVALID_SOCKET;
    std::string host;
    int secondsLeft = 0;
    uint64_t queuedAt = 0;
    std::shared_ptr<Conversation> resumed;
  };
  std::deque<Queued> queued_;
  // A runner: takes the queued conversation that goes first and runs it on this thread.
  void mvRunNextQueued();
  // The queued conversation that goes first: the oldest resumed one, else, of the
  // address that holds the fewest, the oldest new one (under queueLock_).
  std::deque<Queued>::iterator mitFirstQueuedLocked();
  // While conversations are queued, every kRoomRetryMs a stall that may be closed for
  // them now is closed (mvMakeRoomForQueued, on the paused conversations' thread).
  static constexpr uint32_t kRoomRetryMs = 250;
  std::atomic<bool> roomRetryScheduled_{false};
  size_t roomMadeForQueued_ = 0;  // stalls closed for queued ones not yet run (queueLock_)
  void mvScheduleRoomForQueued();
  void mvMakeRoomForQueued();
  // A host's conversations and waiting connections (under peersLock_).
  uint32_t miPeerHoldingsLocked(const std::string& host) const;
  void mvReleasePeerSlotLocked(const std::string& host, PeerSlot slot, bool closedToMakeRoom = false);
  // Orders a conversation's queuing for the next free thread against the end of a
  // conversation on a thread outside the pool (which then looks for queued ones, and
  // does not wait in the pool): held while the queuing looks at the bound and queues.
  std::mutex queueLock_;
  // After a conversation on a thread outside the pool: runs the conversations queued for
  // the next free thread meanwhile, one after another (none is left for a thread that
  // never comes).
  void mvRunQueuedConversations();
  std::unique_ptr<plat::WorkerPool> conversations_;
  std::atomic<bool> waitingWarned_{false};
  std::atomic<bool> capWarned_{false};
  // Connection threads per peer host (settings::kMaxConnectionsPerAddress, 0 = no bound).
  struct PeerSlots {
    uint32_t conversations = 0;
    uint32_t waiting = 0;
    uint32_t closing = 0;  // conversations closed to make room that have not ended yet
    bool warned = false;
  };
  // The conversations that wait for their client.
  StalledConversations stalls_;
  std::mutex stallLogLock_;
  uint64_t stallLogAt_ = 0;      // tick of the last line; 0: none yet
  uint64_t stallsUnlogged_ = 0;  // closed since the last line
  uint64_t stallLongestMs_ = 0;  // the longest of those stalls
  uint32_t maxConnectionsPerAddress_ = settings::kMaxConnectionsPerAddress.defaultValue;
  // Data sockets that wait for their request (settings::kMaxPendingDataSockets, 0 = no bound):
  // each holds a connection thread for up to a minute, so their number is bounded on its
  // own, below the connection bound.
  uint32_t maxPendingDataSockets_ = settings::kMaxPendingDataSockets.defaultValue;
  std::atomic<int32_t> pendingDataSockets_{0};
  std::mutex peersLock_;
  std::map<std::string, PeerSlots> peers_;
  plat::CriticalSection lock_;
  std::vector<std::function<void()>> stopHooks_;
  std::vector<std::function<void()>> startupListeners_;
  std::vector<std::function<void(unsigned, uint64_t)>> listeners_;
  bool ipv4Listening_ = false;
  // The listeners give their accepted sockets Connection::kWordTimeout and no delay.
  bool listenerOptions_ = false;
  bool ipv6Listening_ = false;
  bool runOnce_ = true;
  bool cleanedUp_ = false;
};

MainClass* gpoGetMainClass();
