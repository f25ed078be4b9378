/*
 * Keeps the registry of connected notification clients, the vaults and events each one subscribes
 * to, and the queue of events waiting to go out. Requests change the registry under clientsLock_
 * and add events under queueLock_; mbWaitForQueued tells a sending thread when there is work.
 * mhSendNotifications takes the whole queue, sorts the events into one batch per client under
 * clientsLock_, then sends without that lock and removes the clients whose send failed. Where
 * locks nest, the order is sendLock_, queueLock_, clientsLock_. Methods ending in Locked expect
 * clientsLock_ to be held already.
 */
#include "notify/NotificationConnections.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

constexpr WORD kCategoryNotification = kCatNotification;

// Equal spellings match at once; only differing ones pay for the conversion to UTF-8 and the
// caseless comparison.
bool sameNameNoCase(const std::u16string& a, const std::u16string& b) {
  return a == b || plat::iequals(plat::utf16ToUtf8(a), plat::utf16ToUtf8(b));
}

// The key of a vault's list: its name folded to one letter case, so that every spelling
// of a name finds the same list (as sameNameNoCase matches them).
std::string vaultKey(const std::u16string& name) { return plat::foldCase(plat::utf16ToUtf8(name)); }

// Four bytes of the system's random numbers; 0 when there are none (the caller draws
// again and gives up after a few tries).
uint32_t systemRandom() {
  uint32_t value = 0;
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t got = ::getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    // An interrupted call or a short read is tried again, up to eight times in all; any other
    // error ends the loop at once.
    if (got < 0 && errno != EINTR) break;
  }
  return 0;
}

// Logs an unexpected exception of an adding or removing operation; the operation then
// gives false.
void logUnexpected(const char* source, WORD category) {
  try {
    gpoGetUserInterface()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.", source, category);
  } catch (const std::exception&) {
    // A log call never fails its caller.
  }
}

// Runs f and turns an exception into a logged error and false. Locks that f takes itself are
// released by the unwinding before the log call; mlAddClient calls this with clientsLock_ already
// held.
template <class F>
bool guarded(const char* source, F f) {
  try {
    return f();
  } catch (const CWinSocketException&) {
  } catch (const std::exception&) {
    // Logged just below.
  }
  logUnexpected(source, kCategoryNotification);
  return false;
}

}  // namespace

// ---- the kept socket ----

class NotificationConnections::KeptSocket {
 public:
  // Takes over the handle: from here on, the destructor closes it. Registry and senders share the
  // object through shared_ptr, so a client can leave the registry while a send to it is still
  // running.
  explicit KeptSocket(SOCKET handle) : socket_(handle) {}
  ~KeptSocket() { socket_.mvCloseQuiet(); }
  // A copy would close the same handle a second time.
  KeptSocket(const KeptSocket&) = delete;
  KeptSocket& operator=(const KeptSocket&) = delete;
  CWinSocket& socket() { return socket_; }
  // Ends any send in progress; the handle itself closes with the last reference.
  void mvAbort() {
    // shutdown wakes a blocked send but leaves the handle number taken. Closing it here could let
    // the system give the number to a new connection while a sender still uses it.
    if (socket_.mbIsOpen()) ::shutdown(socket_.miGetHandle(), SHUT_RDWR);
  }

 private:
  CWinSocket socket_;
};

// ---- NotificationConnections ----

NotificationConnections::NotificationConnections() : idSource_(systemRandom) {
  NotificationSettings settings;
  // If the settings cannot be loaded, limits_ keeps its initial values.
  if (settings.mhLoad() >= 0) limits_ = settings.msGetLimits();
}

NotificationConnections::NotificationConnections(const NotificationLimits& limits)
    : idSource_(systemRandom), limits_(limits) {}

// Sends no notice to the clients; that is the work of mvShutdown. Their sockets close with the
// last references.
NotificationConnections::~NotificationConnections() = default;

void NotificationConnections::mvSetLimits(const NotificationLimits& limits) {
  // Both locks are needed for writing, because mbAddNotification reads limits_ under queueLock_
  // alone and the client methods read it under clientsLock_ alone. Clients already registered
  // stay, even above a lowered bound; only later additions are measured against it.
  utility::CSingleLock queueHold(queueLock_);
  utility::CSingleLock clientsHold(clientsLock_);
  limits_ = limits;
}

NotificationLimits NotificationConnections::msGetLimits() {
  utility::CSingleLock hold(clientsLock_);
  return limits_;
}

size_t NotificationConnections::miGetClientCount() {
  utility::CSingleLock hold(clientsLock_);
  return clients_.size();
}

size_t NotificationConnections::miGetQueueLength() {
  utility::CSingleLock hold(queueLock_);
  return queue_.size();
}

bool NotificationConnections::mbHasClient(int32_t clientId) {
  utility::CSingleLock hold(clientsLock_);
  return clients_.count(clientId) != 0;
}

void NotificationConnections::mvSetIdSource(std::function<uint32_t()> source) {
  utility::CSingleLock hold(clientsLock_);
  // An empty function brings the system's random source back.
  idSource_ = source ? std::move(source) : systemRandom;
}

// Counts the registry and checks that its maps agree with each other. The two locks are taken one
// after the other, so the queue length and the client figures may come from slightly different
// moments.
NotificationCensus NotificationConnections::msTakeCensus() {
  NotificationCensus census;
  {
    utility::CSingleLock hold(queueLock_);
    census.queued = queue_.size();
  }
  utility::CSingleLock hold(clientsLock_);
  census.clients = clients_.size();
  std::map<std::string, size_t> perOwner;
  size_t known = 0;
  for (const auto& [id, client] : clients_) {
    census.mostClientsOfOneAddress = std::max(census.mostClientsOfOneAddress, ++perOwner[client.owner]);
    census.mostEntriesOfOneClient = std::max(census.mostEntriesOfOneClient, client.listed.size());
    // The sum is compared with vaultEntries at the end: 3 here against 5 there adds 2 to
    // strayEntries. That comes on top of what the loops find, so one bad entry can count twice;
    // read strayEntries as zero or not zero, not as an exact number.
    known += client.listed.size();
  }
  for (const auto& [id, list] : subscriptions_) {
    census.mostSubscriptionsOfOneClient = std::max(census.mostSubscriptionsOfOneClient, list.size());
    if (!clients_.count(id)) census.strayEntries += list.size();
  }
  census.vaultNames = vaults_.size();
  for (const auto& [key, list] : vaults_) {
    if (list.empty()) ++census.emptyVaultLists;
    census.vaultEntries += list.size();
    for (int32_t id : list) {
      auto client = clients_.find(id);
      if (client == clients_.end() ||
          std::find(client->second.listed.begin(), client->second.listed.end(), key) == client->second.listed.end())
        ++census.strayEntries;
    }
  }
  // Every entry stands both in its list and in its client's own record of it.
  if (known != census.vaultEntries)
    census.strayEntries += known > census.vaultEntries ? known - census.vaultEntries : census.vaultEntries - known;
  return census;
}

// Needs clientsLock_. An id that does not exist and an id that belongs to another address both
// give false, so the caller cannot tell them apart.
bool NotificationConnections::mbOwns(int32_t clientId, const NotificationCaller& caller) const {
  auto it = clients_.find(clientId);
  return it != clients_.end() && it->second.owner == caller.address;
}

size_t NotificationConnections::miClientsOf(const std::string& owner) const {
  return static_cast<size_t>(
      std::count_if(clients_.begin(), clients_.end(), [&](const auto& entry) { return entry.second.owner == owner; }));
}

bool NotificationConnections::mbDrawIdLocked(int32_t& id) {
  // With at most a few hundred ids in use among 2^31, a second draw is already rare.
  for (int tries = 0; tries < 64; ++tries) {
    // The mask clears the sign bit, so an id is never negative: 0xffffffff becomes 0x7fffffff, and
    // 0x80000000 becomes 0. Zero is refused because it stands for "no client" in newId and in an
    // event's poster. A source that gives nothing but 0 therefore ends in false after 64 draws.
    const int32_t candidate = static_cast<int32_t>(idSource_() & 0x7fffffffu);
    if (candidate != 0 && !clients_.count(candidate)) {
      id = candidate;
      return true;
    }
  }
  return false;
}

// Removes the clients whose connection has ended and returns how many. It collects handles and ids
// first, index by index, because mbRemoveClientLocked erases from clients_ and must not run inside
// the loop over it.
size_t NotificationConnections::miDropClosedLocked() {
  std::vector<pollfd> watched;
  std::vector<int32_t> ids;
  watched.reserve(clients_.size());
  ids.reserve(clients_.size());
  for (const auto& [id, client] : clients_) {
    if (!client.socket || !client.socket->socket().mbIsOpen()) continue;
    watched.push_back(pollfd{client.socket->socket().miGetHandle(), POLLIN | POLLRDHUP, 0});
    ids.push_back(id);
  }
  // The time-out of 0 makes this a mere look, so clientsLock_ is not held for a wait. A failed
  // poll removes nobody.
  if (watched.empty() || ::poll(watched.data(), watched.size(), 0) <= 0) return 0;
  size_t dropped = 0;
  for (size_t i = 0; i < watched.size(); ++i) {
    const short events = watched[i].revents;
    if (events == 0) continue;
    bool closed = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if (!closed && (events & (POLLIN | POLLRDHUP))) {
      // Nothing is ever read from a client's socket: what a client sends is read and
      // set aside, up to the end of its stream, which means it has gone.
      char scratch[4096];
      // At most 16 reads of 4096 bytes, 65536 in all, so a client that keeps sending cannot hold
      // up the registry. If data is still coming after that, the client counts as alive until the
      // next look.
      for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t got = ::recv(watched[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0) continue;
        // A read of 0 bytes is the end of the stream. The three listed errors only mean that
        // nothing can be read right now, so the client stays; any other error counts as gone.
        closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
      }
    }
    if (!closed) continue;
    mbRemoveClientLocked(ids[i]);
    ++dropped;
  }
  return dropped;
}

// Registers a client and its first vault. The result is 1 when the subscription was stored, 0 when
// it was not, or an error code when the client was refused. With such a code no KeptSocket was
// made, so the handle still belongs to the caller. A result of 0 with a newId other than 0 means
// that the client is registered but its subscription is not.
long NotificationConnections::mlAddClient(const NotificationConnection& message, SOCKET socket,
                                          const NotificationCaller& caller, int32_t& newId) {
  static const char* const kRoutine = "NotificationConnections::mlAddClient";
  newId = 0;
  if (socket == INVALID_SOCKET) return E_INVALIDARG;
  bool subscribed = false;
  {
    utility::CSingleLock hold(clientsLock_);
    if (stopping_) return E_ZLC_SERVER_SHUTTING_DOWN;
    auto atBound = [&] {
      return clients_.size() >= limits_.maxClients || miClientsOf(caller.address) >= limits_.maxClientsPerAddress;
    };
    // Clients that have gone but were not yet noticed do not keep a place.
    if (atBound()) miDropClosedLocked();
    if (clients_.size() >= limits_.maxClients) {
      gpoGetUserInterface()->mvLogWarning(E_ZLC_TOO_MANY_FILES,
                                          "Notification client refused: the number of clients is at its limit.",
                                          kRoutine, kCategoryNotification);
      return E_ZLC_TOO_MANY_FILES;
    }
    if (miClientsOf(caller.address) >= limits_.maxClientsPerAddress) {
      gpoGetUserInterface()->mvLogWarning(E_ZLC_TOO_MANY_FILES,
                                          "Notification client refused: the clients of its address are at their limit.",
                                          kRoutine, kCategoryNotification);
      return E_ZLC_TOO_MANY_FILES;
    }
    int32_t id = 0;
    if (!mbDrawIdLocked(id)) {
      gpoGetUserInterface()->mvLogError(E_FAIL, "Notification client refused: no random number for its id.", kRoutine,
                                        kCategoryNotification);
      return E_FAIL;
    }
    try {
      clients_[id] = Client{std::make_shared<KeptSocket>(socket), caller.address, {}};
      // Set before the subscription is tried: a failure there is caught by guarded and leaves the
      // client registered under this id.
      newId = id;
      subscribed = guarded("NotificationConnections::mbAddVault", [&] { return mbAddVaultLocked(id, message); });
    } catch (const std::exception&) {
      logUnexpected(kRoutine, kCategoryNotification);
    }
  }
  return subscribed ? 1 : 0;
}

// Enters the client in the vault's list and the vault's key in the client's own listed. The two
// must always change together, since removal finds a client's lists through listed. The same vault
// may be added twice and then stands twice in both.
bool NotificationConnections::mbAddVaultLocked(int32_t clientId, const NotificationConnection& message) {
  auto client = clients_.find(clientId);
  if (client == clients_.end()) return false;
  auto& listed = client->second.listed;
  if (listed.size() >= limits_.maxSubscriptions) return false;
  std::string key = vaultKey(message.mzGetVaultName());
  listed.push_back(key);
  // If the list cannot grow, the key just added to listed is taken back, and so is a list that was
  // newly made and is still empty; then the exception goes on to the caller.
  try {
    vaults_[key].push_back(clientId);
  } catch (...) {
    listed.pop_back();
    auto list = vaults_.find(key);
    if (list != vaults_.end() && list->second.empty()) vaults_.erase(list);
    throw;
  }
  return mbAddSubscriptionLocked(clientId, message);
}

bool NotificationConnections::mbAddSubscriptionLocked(int32_t clientId, const NotificationConnection& message) {
  // This creates the client's list if there is none, so the caller must have made sure that the id
  // is in clients_.
  auto& list = subscriptions_[clientId];
  if (list.size() >= limits_.maxSubscriptions) return false;
  list.push_back(
      Not{message.mzGetVaultName(), message.mlGetEvent(), message.mlGetArgument1(), message.mlGetArgument2(), 0});
  return true;
}

bool NotificationConnections::mbAddVault(int32_t clientId, const NotificationConnection& message,
                                         const NotificationCaller& caller) {
  return guarded("NotificationConnections::mbAddVault", [&] {
    // One hold covers the check and the change. Otherwise the client could be removed in between,
    // and its id would get a subscription with no client behind it.
    utility::CSingleLock hold(clientsLock_);
    return mbOwns(clientId, caller) && mbAddVaultLocked(clientId, message);
  });
}

// Adds only the event, not an entry in vaults_. mhSendNotifications looks for receivers through
// vaults_, so the subscription takes effect only while the client is also listed for that vault.
bool NotificationConnections::mbAddClientNotSubscription(int32_t clientId, const NotificationConnection& message,
                                                         const NotificationCaller& caller) {
  return guarded("NotificationConnections::mbAddClientNotSubscription", [&] {
    utility::CSingleLock hold(clientsLock_);
    return mbOwns(clientId, caller) && mbAddSubscriptionLocked(clientId, message);
  });
}

bool NotificationConnections::mbAddNotification(const NotificationConnection& message,
                                                const NotificationCaller& caller) {
  return guarded("NotificationConnections::mbAddNotification", [&] {
    // An id of 0 is an event without a posting client and needs no ownership check. Any other id
    // must belong to the caller, and that client is later left out when the event is sent.
    int32_t poster = message.mlGetClientId();
    if (poster != 0) {
      utility::CSingleLock hold(clientsLock_);
      if (!mbOwns(poster, caller)) return false;
    }
    Not item{message.mzGetVaultName(), message.mlGetEvent(), message.mlGetArgument1(), message.mlGetArgument2(),
             poster};
    utility::CSingleLock hold(queueLock_);
    // An equal event that is still waiting counts as accepted, and nothing is added. Vault names
    // are compared without regard to case.
    for (const Not& queued : queue_)
      if (queued.event == item.event && queued.argument1 == item.argument1 && queued.argument2 == item.argument2 &&
          sameNameNoCase(queued.vaultName, item.vaultName))
        return true;
    // Must come before the next test: with a bound of 0 an empty queue would already count as
    // full, and pop_front on an empty deque is undefined.
    if (limits_.maxQueue == 0) return false;
    if (queue_.size() >= limits_.maxQueue) {
      // With a bound of 3 and A, B, C waiting, D leaves B, C, D.
      queue_.pop_front();
      gpoGetUserInterface()->mvLogWarning(E_FAIL, "Notification queue full: the oldest event was dropped.",
                                          "NotificationConnections::mbAddNotification", kCategoryNotification);
    }
    queue_.push_back(std::move(item));
    // Only the first event needs the signal, because mbWaitForQueued looks at the length before
    // each wait and so sees a queue that is already filled.
    if (queue_.size() == 1) queued_.set();
    return true;
  });
}

bool NotificationConnections::mbWaitForQueued(plat::Event& stop) {
  for (;;) {
    // A stop wins over waiting events; those stay in the queue, and mvShutdown still sends them.
    if (stop.isSet()) return false;
    if (miGetQueueLength() > 0) return true;
    // A set left from an event sent since only costs one more look at the queue.
    if (plat::waitForAny({&stop, &queued_}, INFINITE) == WAIT_OBJECT_0) return false;
  }
}

// Removes the first subscription that is equal in every field. Here -1 is no wildcard: a
// subscription stored with -1 is removed only by a message with -1. If it was stored twice, one
// remains.
bool NotificationConnections::mbRemoveSubscriptionLocked(int32_t clientId, const NotificationConnection& message) {
  auto it = subscriptions_.find(clientId);
  if (it == subscriptions_.end()) return false;
  std::u16string name = message.mzGetVaultName();
  auto& list = it->second;
  for (auto sub = list.begin(); sub != list.end(); ++sub) {
    if (sub->event == message.mlGetEvent() && sub->argument1 == message.mlGetArgument1() &&
        sub->argument2 == message.mlGetArgument2() && sameNameNoCase(sub->vaultName, name)) {
      list.erase(sub);
      return true;
    }
  }
  return false;
}

bool NotificationConnections::mbRemoveClientNotSubscription(int32_t clientId, const NotificationConnection& message,
                                                            const NotificationCaller& caller) {
  return guarded("NotificationConnections::mbRemoveClientNotSubscription", [&] {
    utility::CSingleLock hold(clientsLock_);
    return mbOwns(clientId, caller) && mbRemoveSubscriptionLocked(clientId, message);
  });
}

bool NotificationConnections::mbRemoveVault(int32_t clientId, const NotificationConnection& message,
                                            const NotificationCaller& caller) {
  return guarded("NotificationConnections::mbRemoveVault", [&] {
    utility::CSingleLock hold(clientsLock_);
    if (!mbOwns(clientId, caller)) return false;
    const std::string key = vaultKey(message.mzGetVaultName());
    auto it = vaults_.find(key);
    // A vault that nobody is listed for ends the call before any subscription is touched.
    if (it == vaults_.end()) return false;
    auto entry = std::find(it->second.begin(), it->second.end(), clientId);
    // Takes out one entry on each side, so a vault added twice needs two calls. If the client is
    // not in this list, its subscription is still looked for, and that search alone decides the
    // result.
    if (entry != it->second.end()) {
      it->second.erase(entry);
      if (it->second.empty()) vaults_.erase(it);
      auto& listed = clients_.at(clientId).listed;
      auto mine = std::find(listed.begin(), listed.end(), key);
      if (mine != listed.end()) listed.erase(mine);
    }
    return mbRemoveSubscriptionLocked(clientId, message);
  });
}

void NotificationConnections::mvUnlistLocked(int32_t clientId, Client& client) {
  for (const std::string& key : client.listed) {
    auto list = vaults_.find(key);
    if (list == vaults_.end()) continue;
    // Takes out all entries of the client at once. If the same key comes again in listed, it finds
    // a list without the client or no list at all, and both do no harm.
    list->second.erase(std::remove(list->second.begin(), list->second.end(), clientId), list->second.end());
    if (list->second.empty()) vaults_.erase(list);
  }
  client.listed.clear();
}

bool NotificationConnections::mbRemoveClientLocked(int32_t clientId) {
  auto it = clients_.find(clientId);
  if (it == clients_.end()) return false;
  // The result tells whether the client stood in any vault list, not whether it was removed. It
  // must be read before mvUnlistLocked empties the record.
  const bool listed = !it->second.listed.empty();
  mvUnlistLocked(clientId, it->second);
  // Moved out first, because the erase below destroys the client's record and the socket is still
  // needed for mvAbort.
  std::shared_ptr<KeptSocket> socket = std::move(it->second.socket);
  clients_.erase(it);
  subscriptions_.erase(clientId);
  if (socket) socket->mvAbort();
  return listed;
}

bool NotificationConnections::mbRemoveClient(int32_t clientId, const NotificationCaller& caller) {
  return guarded("NotificationConnections::mbRemoveClient", [&] {
    utility::CSingleLock hold(clientsLock_);
    return mbOwns(clientId, caller) && mbRemoveClientLocked(clientId);
  });
}

// Sends each batch to its client, with one thread per client so that a slow one does not delay the
// others, and returns when all are done. Callers hold sendLock_, so two rounds never write to one
// socket at once. clientsLock_ is held only to read the time-out, so requests go on meanwhile.
void NotificationConnections::mvSendAll(std::vector<Outgoing>& batches, const char* routine) {
  int timeout;
  {
    utility::CSingleLock hold(clientsLock_);
    timeout = limits_.sendTimeoutSeconds > 0 ? limits_.sendTimeoutSeconds : 1;
  }
  // Each thread touches only its own batch, so failed needs no lock; the caller reads it after the
  // joins.
  auto sendOne = [timeout, routine](Outgoing& batch) {
    NotificationConnection connection(&batch.socket->socket());
    for (const auto& bytes : batch.messages) {
      connection.msGetBytes() = bytes;
      try {
        connection.mvSend(timeout);
      } catch (CWinSocketException& e) {
        e.mvSetFunction(routine);
        char text[200];
        if (!e.mbGetErrorMessage(text, sizeof text)) text[0] = '\0';
        try {
          gpoGetUserInterface()->mvLogWarning(e.mhGetCode(), text, e.mzGetFunction(), kCategoryNotification);
        } catch (const std::exception&) {
          // A log call never fails its caller.
        }
        // The first failure ends this client's batch, and its remaining messages are not tried.
        // mvDropFailed later removes the client.
        batch.failed = true;
        return;
      }
    }
  };
  if (batches.size() == 1) {
    sendOne(batches.front());
    return;
  }
  std::vector<std::thread> senders;
  senders.reserve(batches.size());
  // std::ref is needed because std::thread copies its arguments; a copied batch would lose the
  // failed flag.
  for (auto& batch : batches) senders.emplace_back(sendOne, std::ref(batch));
  for (auto& sender : senders) sender.join();
}

void NotificationConnections::mvDropFailed(const std::vector<Outgoing>& batches) {
  utility::CSingleLock hold(clientsLock_);
  for (const auto& batch : batches) {
    if (!batch.failed) continue;
    auto it = clients_.find(batch.clientId);
    // The id may have been removed and given out again meanwhile; drop only the client
    // whose socket failed.
    if (it != clients_.end() && it->second.socket == batch.socket) mbRemoveClientLocked(batch.clientId);
  }
}

HRESULT NotificationConnections::mhSendNotifications() {
  static const char* const kRoutine = "NotificationConnections::mhSendNotifications";
  try {
    // Held for the whole round, so that events of a later round cannot overtake those of this one.
    utility::CSingleLock sending(sendLock_);
    {
      utility::CSingleLock hold(clientsLock_);
      miDropClosedLocked();
    }
    std::deque<Not> batch;
    {
      utility::CSingleLock hold(queueLock_);
      // The swap empties the queue in one step. Events that arrive during the sends wait for the
      // next round, and posting them is not held up by slow clients.
      batch.swap(queue_);
    }
    if (batch.empty()) return S_OK;

    std::vector<Outgoing> outgoing;
    {
      utility::CSingleLock hold(clientsLock_);
      // Maps a client's id to its index in outgoing. An index stays right when the vector grows,
      // while a pointer would not.
      std::map<int32_t, size_t> slot;
      for (const Not& item : batch) {
        auto list = vaults_.find(vaultKey(item.vaultName));
        if (list == vaults_.end()) continue;
        NotificationConnection record;
        record.mvSetVaultName(item.vaultName);
        record.mvSetEvent(item.event);
        record.mvSetArgument1(item.argument1);
        record.mvSetArgument2(item.argument2);
        std::vector<int32_t> served;
        for (int32_t id : list->second) {
          if (id == item.poster) continue;
          // A client can stand in the list more than once but gets each event once.
          if (std::find(served.begin(), served.end(), id) != served.end()) continue;
          auto subs = subscriptions_.find(id);
          auto client = clients_.find(id);
          if (subs == subscriptions_.end() || client == clients_.end()) continue;
          // In a subscription, -1 matches any argument: the pair (-1, 7) takes an event with (3,
          // 7) but not one with (3, 8).
          bool match = std::any_of(subs->second.begin(), subs->second.end(), [&](const Not& sub) {
            return sub.event == item.event && (sub.argument1 == -1 || sub.argument1 == item.argument1) &&
                   (sub.argument2 == -1 || sub.argument2 == item.argument2) &&
                   sameNameNoCase(sub.vaultName, item.vaultName);
          });
          if (!match) continue;
          served.push_back(id);
          auto [at, fresh] = slot.emplace(id, outgoing.size());
          // The copied shared_ptr keeps the socket open after the lock is released. If the first
          // event goes to clients 11 and 12 and the second to 12 alone, slot holds 11 at 0 and 12
          // at 1, and outgoing[1] carries both messages in queue order.
          if (fresh) outgoing.push_back(Outgoing{id, client->second.socket, {}, false});
          outgoing[at->second].messages.push_back(record.msGetBytes());
        }
      }
    }
    if (outgoing.empty()) return S_OK;
    mvSendAll(outgoing, kRoutine);
    mvDropFailed(outgoing);
    // Clients that failed do not change the result; they have been logged and removed.
    return S_OK;
  } catch (const std::exception&) {
    try {
      gpoGetUserInterface()->mvLogError(E_UNEXPECTED, "Unhandled exception caught.", kRoutine, 0);
    } catch (const std::exception&) {
      // A log call never fails its caller.
    }
    return E_FAIL;
  }
}

void NotificationConnections::mvSendShutdownNotifications() {
  static const char* const kRoutine = "NotificationConnections::mvSendShutdownNotifications";
  utility::CSingleLock sending(sendLock_);
  NotificationConnection notice;
  notice.mvSetEvent(kNotificationEventShutdown);
  // Repeats until no client is left, so one that registers while the notices go out gets its own
  // in the next pass.
  for (;;) {
    std::vector<Outgoing> outgoing;
    std::vector<std::shared_ptr<KeptSocket>> sockets;
    {
      utility::CSingleLock hold(clientsLock_);
      if (clients_.empty()) break;
      for (auto& [id, client] : clients_) {
        outgoing.push_back(Outgoing{id, client.socket, {notice.msGetBytes()}, false});
        sockets.push_back(client.socket);
      }
      // The notice is the last message of each client: take them all out now, so no
      // request adds to a client that is about to go.
      for (const auto& batch : outgoing) {
        auto client = clients_.find(batch.clientId);
        if (client != clients_.end()) mvUnlistLocked(batch.clientId, client->second);
        clients_.erase(batch.clientId);
        subscriptions_.erase(batch.clientId);
      }
    }
    try {
      mvSendAll(outgoing, kRoutine);
    } catch (const std::exception&) {
      // The clients have already left the registry, so after a failure here their connections are
      // still ended below.
      logUnexpected(kRoutine, 0);
    }
    for (auto& socket : sockets) socket->mvAbort();
  }
}

void NotificationConnections::mvShutdown() {
  {
    utility::CSingleLock hold(clientsLock_);
    // Set first, so that mlAddClient refuses newcomers while the last events and the notices go
    // out.
    stopping_ = true;
  }
  // Events still waiting go out before the notices, which remove the clients. Both calls take
  // sendLock_ themselves, so it is taken here only after them.
  mhSendNotifications();
  mvSendShutdownNotifications();
  utility::CSingleLock sending(sendLock_);
  utility::CSingleLock queueHold(queueLock_);
  utility::CSingleLock clientsHold(clientsLock_);
  // Drops events that were posted after the last round; posting does not look at stopping_.
  queue_.clear();
  vaults_.clear();
  subscriptions_.clear();
  for (auto& [id, client] : clients_)
    if (client.socket) client.socket->mvAbort();
  clients_.clear();
  // The registry object lives on, so it must accept clients again after a shutdown.
  stopping_ = false;
}

NotificationConnections* gpoGetNotificationConnections() {
  // Made once, on first use, safely against two first uses at once; it outlives every
  // connection thread, so a late request never reaches a deleted registry.
  static NotificationConnections* instance = new NotificationConnections();
  return instance;
}

// Empties the registry but does not delete it. If it was never used, this call creates it first.
void gvDestroyNotificationConnections() { gpoGetNotificationConnections()->mvShutdown(); }

// ---- NotificationSettings ----

HRESULT NotificationSettings::mhLoad() {
  // The keys are opened with the platform's calls and read through the catalogue.
  HKEY serverKey = nullptr, notifications = nullptr;
  // Opened only to see whether the key can be read, and closed at once. On failure the values
  // loaded earlier stay as they were.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &serverKey) != ERROR_SUCCESS)
    return E_ZLC_CANT_OPEN_REGISTRY;
  RegCloseKey(serverKey);
  // The defaults go in first, so a missing notifications key still gives S_OK with usable values
  // and nothing is left over from an earlier load.
  sendInterval_ = settings::kSendInterval.defaultValue;
  limits_ = NotificationLimits{};
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kSendInterval), 0, KEY_READ, &notifications) ==
      ERROR_SUCCESS) {
    // The catalogue's typed read keeps the bounds: the interval at least 1, a bound of 0
    // the default, the send time-out at most its maximum.
    sendInterval_ = settings::guiReadDwordOr(notifications, settings::kSendInterval);
    limits_.maxClients = settings::guiReadDwordOr(notifications, settings::kMaxClients);
    limits_.maxClientsPerAddress = settings::guiReadDwordOr(notifications, settings::kMaxClientsPerAddress);
    limits_.maxSubscriptions = settings::guiReadDwordOr(notifications, settings::kMaxSubscriptions);
    limits_.maxQueue = settings::guiReadDwordOr(notifications, settings::kMaxQueuedEvents);
    limits_.sendTimeoutSeconds = static_cast<int>(settings::guiReadDwordOr(notifications, settings::kSendTimeout));
    RegCloseKey(notifications);
  }
  return S_OK;
}
