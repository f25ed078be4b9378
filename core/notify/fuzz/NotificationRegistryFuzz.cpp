// Fuzz target of the notification registry: the bytes are a program of registry
// operations, as clients of three peer hosts would send them (requests 109 to 115), with
// sending passes and clients that go away in between. After every operation the
// registry must hold no empty vault list and no entry that names nothing, stay within
// its bounds, and agree with a simple model of which ids are registered and whose they
// are.
//
// The program, one operation after the other (an operation cut short ends it):
//   op byte: kind = op & 7, selector = op >> 3
//   kind 0  add a client          caller, name, event, argument 1, argument 2
//   kind 1  list for a vault      caller, name, event, argument 1, argument 2
//   kind 2  remove a client       caller
//   kind 3  take off a vault      caller, name, event, argument 1, argument 2
//   kind 4  subscribe             caller, name, event, argument 1, argument 2
//   kind 5  unsubscribe           caller, name, event, argument 1, argument 2
//   kind 6  post an event         caller, name, event, argument 1, argument 2
//   kind 7  selector even: a sending pass; odd: the peer of a client closes its socket
// The client acted on is the selector's among the registered ones (in registration
// order; with none, the selector is taken as a guessed id); the poster of kind 6 is
// none for selector 0, else the client of selector - 1. Caller byte % 3 picks the peer
// host. Name byte: its low six bits pick a name (a few real ones, then "V<n>"), its top
// two bits the letter case (upper, lower, as written, capitalised). Event byte & 7 is
// the event; an argument byte & 3, less one, the argument (-1 to 2).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "notify/NotificationConnections.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "NotificationRegistryFuzz: %s\n", what);
  std::abort();
}

const NotificationLimits kLimits{6, 4, 8, 1, 3};  // clients, subscriptions, queue, time-out, per address
const char* const kCallers[] = {"10.0.0.1", "10.0.0.2", "fd00::7"};
const char* const kNames[] = {"Vault1", "Demo", "Stra\u00dfe", "\u00c4rger", "\u01c5emo", "T"};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool take(uint8_t& byte) {
    if (at_ >= size_) return false;
    byte = data_[at_++];
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::u16string nameOf(uint8_t byte) {
  const size_t index = byte & 0x3f;
  std::string name = index < std::size(kNames) ? kNames[index] : "V" + std::to_string(index);
  switch (byte >> 6) {
    case 0:
      name = plat::toUpper(name);
      break;
    case 1:
      name = plat::toLower(name);
      break;
    case 2:
      break;
    default: {
      std::u16string units = plat::utf8ToUtf16(name);
      if (units.empty()) break;
      const size_t first = units[0] >= 0xd800 && units[0] < 0xdc00 && units.size() > 1 ? 2 : 1;
      name = plat::toUpper(plat::utf16ToUtf8(units.substr(0, first))) +
             plat::toLower(plat::utf16ToUtf8(units.substr(first)));
    }
  }
  return plat::utf8ToUtf16(name);
}

// A registered client as the model sees it.
struct Known {
  int32_t id;
  std::string owner;
  int peer;     // our end of its socket, -1 once closed
  bool closed;  // its peer has gone
};

// The registry of the whole run (emptied after each input) and the model of one input.
struct Run {
  NotificationConnections& registry;
  std::vector<Known> known;
  std::vector<int> spare;  // our ends of sockets whose clients have gone

  void forget(int32_t id) {
    auto it = std::find_if(known.begin(), known.end(), [&](const Known& k) { return k.id == id; });
    if (it == known.end()) return;
    if (it->peer >= 0) spare.push_back(it->peer);
    known.erase(it);
  }
  void forgetClosed() {
    for (size_t i = known.size(); i-- > 0;)
      if (known[i].closed) forget(known[i].id);
  }
  size_t countOf(const std::string& owner) const {
    return static_cast<size_t>(
        std::count_if(known.begin(), known.end(), [&](const Known& k) { return k.owner == owner; }));
  }
  Known* find(int32_t id) {
    auto it = std::find_if(known.begin(), known.end(), [&](const Known& k) { return k.id == id; });
    return it == known.end() ? nullptr : &*it;
  }
  // Reads whatever the registry sent, so that no send ever waits.
  void drain() {
    char buffer[4096];
    for (const Known& k : known)
      if (k.peer >= 0)
        while (::recv(k.peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
  }

  void check() {
    const NotificationCensus census = registry.msTakeCensus();
    if (census.emptyVaultLists != 0) fault("an empty vault list was left behind");
    if (census.strayEntries != 0) fault("a vault entry names no client, or its client does not know of it");
    if (census.clients > kLimits.maxClients) fault("more clients than the bound");
    if (census.mostClientsOfOneAddress > kLimits.maxClientsPerAddress)
      fault("more clients of one address than its bound");
    if (census.mostEntriesOfOneClient > kLimits.maxSubscriptions)
      fault("more vault entries of a client than the bound");
    if (census.mostSubscriptionsOfOneClient > kLimits.maxSubscriptions) fault("more subscriptions than the bound");
    if (census.vaultNames > census.vaultEntries) fault("more vault names than entries");
    if (census.vaultEntries > census.clients * kLimits.maxSubscriptions) fault("more vault entries than the bound");
    if (census.queued > kLimits.maxQueue) fault("more queued events than the bound");
    if (census.clients != known.size()) fault("the registry and the model disagree on the number of clients");
    for (const Known& k : known)
      if (k.id <= 0 || !registry.mbHasClient(k.id)) fault("a client of the model is not registered");
  }
};

NotificationConnections& registry() {
  static NotificationConnections* instance = new NotificationConnections(kLimits);
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NotificationConnections& r = registry();
  // Ids from a fixed sequence, so that a run repeats exactly.
  uint64_t state = 0;
  r.mvSetIdSource([&state] {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(z ^ (z >> 31));
  });
  Run run{r, {}, {}};
  Reader in(data, size);
  uint8_t op;
  while (in.take(op)) {
    const int kind = op & 7;
    const int selector = op >> 3;
    uint8_t callerByte, nameByte, eventByte, a1Byte, a2Byte;
    if (kind == 7) {
      if (selector & 1) {
        if (!run.known.empty()) {
          Known& k = run.known[static_cast<size_t>(selector >> 1) % run.known.size()];
          if (k.peer >= 0) ::close(k.peer);
          k.peer = -1;
          k.closed = true;
        }
      } else {
        if (r.mhSendNotifications() != S_OK) fault("a sending pass failed");
        run.forgetClosed();  // a pass drops every client whose peer has gone
        run.drain();
      }
      run.check();
      continue;
    }
    if (!in.take(callerByte)) break;
    const NotificationCaller caller{kCallers[callerByte % 3]};
    const int32_t target =
        run.known.empty() ? selector + 1 : run.known[static_cast<size_t>(selector) % run.known.size()].id;
    if (kind == 2) {
      Known* k = run.find(target);
      const bool owner = k && k->owner == caller.address;
      r.mbRemoveClient(target, caller);
      if (owner) run.forget(target);
      if (k && !owner && !r.mbHasClient(target)) fault("a stranger removed a client");
      run.check();
      continue;
    }
    if (!in.take(nameByte) || !in.take(eventByte) || !in.take(a1Byte) || !in.take(a2Byte)) break;
    NotificationConnection message;
    message.mvSetVaultName(nameOf(nameByte));
    message.mvSetEvent(eventByte & 7);
    message.mvSetArgument1((a1Byte & 3) - 1);
    message.mvSetArgument2((a2Byte & 3) - 1);
    Known* k = run.find(target);
    const bool owner = k && k->owner == caller.address;
    bool done = false;
    switch (kind) {
      case 0: {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fault("no socket pair");
        // At a bound the registry first drops the clients whose peers have gone.
        auto atBound = [&] {
          return run.known.size() >= kLimits.maxClients || run.countOf(caller.address) >= kLimits.maxClientsPerAddress;
        };
        if (atBound()) run.forgetClosed();
        const bool room = !atBound();
        int32_t id = -1;
        const long added = r.mlAddClient(message, fds[0], caller, id);
        if (added >= 0) {
          if (!room) fault("a client was registered past a bound");
          if (id <= 0 || run.find(id)) fault("a new id is not positive or already in use");
          if (added != 1) fault("a new client was not listed and subscribed");
          run.known.push_back(Known{id, caller.address, fds[1], false});
        } else {
          if (room) fault("a client was refused below the bounds");
          if (added != E_ZLC_TOO_MANY_FILES || id != 0) fault("a refusal with another code or an id");
          ::close(fds[0]);
          ::close(fds[1]);
        }
        break;
      }
      case 1:
        done = r.mbAddVault(target, message, caller);
        break;
      case 3:
        done = r.mbRemoveVault(target, message, caller);
        break;
      case 4:
        done = r.mbAddClientNotSubscription(target, message, caller);
        break;
      case 5:
        done = r.mbRemoveClientNotSubscription(target, message, caller);
        break;
      case 6: {
        int32_t poster = 0;
        if (selector > 0 && !run.known.empty())
          poster = run.known[static_cast<size_t>(selector - 1) % run.known.size()].id;
        message.mvSetClientId(poster);
        const Known* p = run.find(poster);
        const bool allowed = poster == 0 || (p && p->owner == caller.address);
        if (r.mbAddNotification(message, caller) != allowed) fault("a posting was refused or allowed wrongly");
        break;
      }
      default:
        break;
    }
    if (kind != 0 && kind != 6 && done && !owner) fault("a stranger changed a client");
    run.check();
  }
  r.mvShutdown();
  for (const Known& k : run.known)
    if (k.peer >= 0) ::close(k.peer);
  for (int fd : run.spare) ::close(fd);
  return 0;
}
