// Notifications to subscribed clients.
//
// A client program registers one of its sockets as a notification client (request 109)
// and leaves it open; the registry owns that socket from then on and closes it when the
// client is removed, a send to it fails, its peer closes it or the server stops. Clients
// list themselves for vaults and subscribe to events (111 to 114); anybody posts events
// (115). The notification thread sends the queued events every `SendInterval` seconds.
//
// Safety rules that the request handlers rely on:
// - A client id is drawn at random (31 bits, positive, never one in use), so that only
//   the client that registered knows it; the requests that change a registration come
//   on new connections of that client, so the id is its proof. An id also belongs to the
//   caller that registered it (the peer host of the registering connection): removing,
//   listing, subscribing, unsubscribing and posting with an id as poster are refused for
//   any other caller.
// - Vault names compare without regard to letter case everywhere (lists, subscriptions,
//   the queue's de-duplication and the delivery), as vault names do.
// - Messages are sent outside both locks, to all recipients at once, each with a short
//   time-out, so one stalled client never holds up the others or the request handlers.
//   A client whose send fails or times out is dropped, and so is one whose peer has
//   closed the socket (checked at every sending pass, and at once when a bound is
//   reached).
// - Clients (in all and per peer host), vault entries and subscriptions per client, and
//   the queue are bounded (values under the `Notifications` key, see
//   NotificationSettings); a vault's list goes with its last entry, so the registry
//   holds no more than its clients' entries.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CCriticalSection.h"
#include "CWinSocket.h"
#include "NotificationConnection.h"
#include "SettingsCatalogue.h"
#include "platform/Com.h"
#include "platform/Sync.h"
#include "platform/Types.h"

// Who makes a request: the peer address (numeric, without port) of the request
// connection. The handler of a request fills it from its own connection.
struct NotificationCaller {
  std::string address;
};

// Bounds and the per-client send time-out (see NotificationSettings).
struct NotificationLimits {
  size_t maxClients = settings::kMaxClients.defaultValue;
  size_t maxSubscriptions = settings::kMaxSubscriptions.defaultValue;  // per client, and vault-list entries per client
  size_t maxQueue = settings::kMaxQueuedEvents.defaultValue;
  int sendTimeoutSeconds = static_cast<int>(settings::kSendTimeout.defaultValue);
  size_t maxClientsPerAddress =
      settings::kMaxClientsPerAddress.defaultValue;  // clients of one peer host, so one host cannot fill the rest
};

// What the registry holds (tests and the fuzz target check it against the bounds).
struct NotificationCensus {
  size_t clients = 0;
  size_t mostClientsOfOneAddress = 0;
  size_t vaultNames = 0;       // vault names with a list
  size_t emptyVaultLists = 0;  // lists without an entry (none: a list goes with its last entry)
  size_t vaultEntries = 0;
  size_t strayEntries = 0;  // entries that name no client, or that the client does not know of
  size_t mostEntriesOfOneClient = 0;
  size_t mostSubscriptionsOfOneClient = 0;
  size_t queued = 0;
};

class NotificationConnections {
 public:
  // One subscription or one queued notification.
  struct Not {
    std::u16string vaultName;
    int32_t event = 0;
    int32_t argument1 = 0;
    int32_t argument2 = 0;
    int32_t poster = 0;  // queued notifications only
  };

  // The limits of the `Notifications` settings (defaults when they cannot be read).
  NotificationConnections();
  explicit NotificationConnections(const NotificationLimits& limits);
  virtual ~NotificationConnections();
  NotificationConnections(const NotificationConnections&) = delete;
  NotificationConnections& operator=(const NotificationConnections&) = delete;

  // Registers the socket of the caller's request as a new client bound to the caller,
  // under a new random id, lists it for the message's vault and subscribes it. The new
  // id is stored in every case the client was registered (0 when refused). Gives 1 when
  // listed and subscribed, 0 when registered but not subscribed, or a refusal code:
  // E_ZLC_TOO_MANY_FILES when the client bound or the caller's bound is reached (after
  // dropping the clients whose peers have closed), E_ZLC_SERVER_SHUTTING_DOWN while the
  // server stops, E_INVALIDARG for an invalid socket, E_FAIL when no id could be drawn.
  // On a refusal the socket stays the caller's; otherwise it belongs to the registry.
  long mlAddClient(const NotificationConnection& message, SOCKET socket, const NotificationCaller& caller,
                   int32_t& newId);
  // True when the caller's client was listed for the vault and subscribed.
  bool mbAddVault(int32_t clientId, const NotificationConnection& message, const NotificationCaller& caller);
  // True when the subscription was added.
  bool mbAddClientNotSubscription(int32_t clientId, const NotificationConnection& message,
                                  const NotificationCaller& caller);
  // Queues the event; the message's client id is the poster (0: none), which must be
  // the caller's own. True when the event is in the queue.
  bool mbAddNotification(const NotificationConnection& message, const NotificationCaller& caller);
  // True when the client stood in at least one vault list; the client is removed and
  // its socket closed whenever it is the caller's.
  bool mbRemoveClient(int32_t clientId, const NotificationCaller& caller);
  // True when a subscription with exactly these values was removed.
  bool mbRemoveClientNotSubscription(int32_t clientId, const NotificationConnection& message,
                                     const NotificationCaller& caller);
  // Takes one entry of the client off the vault's list; the result of removing the
  // subscription.
  bool mbRemoveVault(int32_t clientId, const NotificationConnection& message, const NotificationCaller& caller);

  // Drops the clients whose peers have closed their sockets, then sends the queued
  // events and empties the queue. S_OK, or E_FAIL after an unexpected exception.
  HRESULT mhSendNotifications();
  // Waits until an event is in the queue (one queued before the call counts) or `stop`
  // is set: true when an event is queued. The sending thread sleeps here instead of
  // looking at an empty queue at every interval.
  bool mbWaitForQueued(plat::Event& stop);
  // Sends every client the shutdown notice (event 6) and removes it.
  void mvSendShutdownNotifications();
  // At server stop: the last sending, the shutdown notices, then an empty registry.
  void mvShutdown();

  void mvSetLimits(const NotificationLimits& limits);
  NotificationLimits msGetLimits();
  size_t miGetClientCount();
  size_t miGetQueueLength();
  bool mbHasClient(int32_t clientId);
  NotificationCensus msTakeCensus();
  // Where new ids come from (tests; by default the system's random numbers). Only the
  // low 31 bits are used; 0 and ids in use are drawn again.
  void mvSetIdSource(std::function<uint32_t()> source);

 private:
  // The kept socket of a client; closed when the last user lets go of it, so a send
  // in progress never writes to a reused handle.
  class KeptSocket;
  struct Client {
    std::shared_ptr<KeptSocket> socket;
    std::string owner;
    std::vector<std::string> listed;  // the key of each of its vault-list entries
  };
  struct Outgoing {
    int32_t clientId = 0;
    std::shared_ptr<KeptSocket> socket;
    std::vector<NotificationConnection::Bytes> messages;
    bool failed = false;
  };

  bool mbOwns(int32_t clientId, const NotificationCaller& caller) const;
  size_t miClientsOf(const std::string& owner) const;
  bool mbDrawIdLocked(int32_t& id);
  // Takes the client out of every vault list it stands in; a list left empty goes.
  void mvUnlistLocked(int32_t clientId, Client& client);
  // Drops the clients whose peers have closed their sockets; how many went.
  size_t miDropClosedLocked();
  bool mbAddVaultLocked(int32_t clientId, const NotificationConnection& message);
  bool mbAddSubscriptionLocked(int32_t clientId, const NotificationConnection& message);
  bool mbRemoveSubscriptionLocked(int32_t clientId, const NotificationConnection& message);
  bool mbRemoveClientLocked(int32_t clientId);
  // Sends every batch at once; marks the failed ones and logs each failure with the
  // routine added to its chain.
  void mvSendAll(std::vector<Outgoing>& batches, const char* routine);
  void mvDropFailed(const std::vector<Outgoing>& batches);

  std::function<uint32_t()> idSource_;
  std::map<int32_t, Client> clients_;
  // Keyed by the vault name folded to one letter case; never an empty list.
  std::map<std::string, std::vector<int32_t>> vaults_;
  std::map<int32_t, std::vector<Not>> subscriptions_;
  std::deque<Not> queue_;
  NotificationLimits limits_;
  bool stopping_ = false;

  // Lock order: send lock, then queue lock, then clients lock. Sockets are written
  // under the send lock only, never under the other two.
  utility::CCriticalSection sendLock_;
  utility::CCriticalSection queueLock_;
  plat::Event queued_{false};  // auto reset: set when an event goes into an empty queue
  utility::CCriticalSection clientsLock_;
};

// The one registry of the process; made on first use (safe against two first uses).
NotificationConnections* gpoGetNotificationConnections();
// Brings the registry back to its empty state, closing every client socket (tests).
void gvDestroyNotificationConnections();

// The notification settings under the server key's "Notifications".
class NotificationSettings {
 public:
  virtual ~NotificationSettings() = default;
  // Reads `SendInterval` (seconds; 5 when missing) and the bounds `MaxClients`,
  // `MaxClientsPerAddress`, `MaxSubscriptions`, `MaxQueuedEvents` and `SendTimeout`
  // (defaults when missing or 0). E_ZLC_CANT_OPEN_REGISTRY when the server key cannot
  // be opened.
  HRESULT mhLoad();
  // The interval in seconds, never below 1 (the catalogue's read keeps the entry's minimum).
  DWORD mulGetSendInterval() const { return sendInterval_; }
  const NotificationLimits& msGetLimits() const { return limits_; }

 private:
  DWORD sendInterval_ = settings::kSendInterval.defaultValue;
  NotificationLimits limits_;
};
