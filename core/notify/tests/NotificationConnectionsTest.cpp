/*
 * Drives the notification record, the client registry and the settings from outside, over real
 * sockets. A test registers one end of a socket pair, keeps the other, posts events and compares
 * the bytes that arrive with records packed by Python's struct module. No notification thread runs
 * here, so queued events move when a test itself calls mhSendNotifications or mvShutdown. Tables
 * of cases share the fixture's one registry and empty it with mvShutdown before each row. A
 * registered server end belongs to the registry, while a refused one has to be closed by the test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RecordingHost.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "base/UserInterface.h"
#include "notify/NotificationConnections.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempStateRoot.h"

namespace {

using plat::testing::Bytes;
using plat::testing::pythonBytes;

// The registry tells callers apart by this address alone, so two different strings are enough to
// play an owner and a stranger.
const NotificationCaller kOwner{"10.0.0.1"};
const NotificationCaller kStranger{"10.0.0.2"};

// The record the server sends, made by Python's struct.
Bytes expectedRecord(const std::string& vault, int event, int a1, int a2) {
  // Layout: 4 bytes of client id, 514 of name (257 UTF-16 units), 2 of padding and four 4-byte
  // integers, 536 in all. The id and the result are 0 in what the server sends. The vault name is
  // pasted between single quotes into Python source, so it must not hold a quote or a backslash
  // that Python would read differently.
  return pythonBytes("struct.pack('<i', 0) + '" + vault + "'.encode('utf-16-le').ljust(514, b'\\0') + b'\\0\\0' + " +
                     "struct.pack('<iiii', " + std::to_string(event) + ", " + std::to_string(a1) + ", " +
                     std::to_string(a2) + ", 0)");
}

// With the default client id of 0 a posting names no poster, so mbAddNotification accepts it from
// any caller.
NotificationConnection message(const std::u16string& vault, int32_t event, int32_t a1, int32_t a2,
                               int32_t clientId = 0) {
  NotificationConnection m;
  m.mvSetClientId(clientId);
  m.mvSetVaultName(vault);
  m.mvSetEvent(event);
  m.mvSetArgument1(a1);
  m.mvSetArgument2(a2);
  return m;
}

// Reads one record from the client end; nothing when the peer closed (or, as a guard
// against a hanging test, nothing came for a long while).
std::optional<Bytes> readRecord(int fd) {
  Bytes out(kNotificationMessageSize);
  size_t got = 0;
  // A stream socket may hand over a record in pieces, so reading goes on until all the bytes are
  // there. A close in the middle of a record gives nothing, like a close before it.
  while (got < out.size()) {
    pollfd p{fd, POLLIN, 0};
    // The minute counts for each wait, not for the whole record.
    if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
    ssize_t r = ::recv(fd, out.data() + got, out.size() - got, 0);
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

// True when nothing at all is waiting on the client end (sending has returned, so
// everything sent is already there).
bool nothingWaiting(int fd) {
  // A closed peer makes recv return 0, which counts as false here, so the check also shows that
  // the other end is still open. When a byte is waiting it is consumed, so the stream no longer
  // stands at a record's start after a false result.
  char c;
  ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Reads the end of the stream as a recv of 0 bytes. Data still unread would be returned first and
// make this false, so a test reads the expected records before it asks.
bool peerClosed(int fd) {
  char c;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 60000) <= 0) return false;
  return ::recv(fd, &c, 1, 0) == 0;
}

// The destructor closes the client end alone, because the registry closes a server end it has
// accepted. A copy would close the same client handle twice, so pairs are passed by reference and
// vectors of them are made at their full size.
struct Pair {
  int server = -1;  // handed to the registry
  int client = -1;  // kept by the test
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
};

// GoogleTest makes a new fixture object for each test, so each one starts with an empty registry,
// its own state root and the default limits.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host records the messages that the registry logs, so that a test can ask for them with
    // has().
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
    registry_.mvSetLimits(NotificationLimits{});
  }
  void TearDown() override {
    // The registry is shut down while the host is still attached, since the last sending may log
    // failures. The host is then detached before its reference is released, so the user interface
    // is not left with a host that has been let go.
    registry_.mvShutdown();
    gpoGetUserInterface()->mvSetHost(nullptr);
    host_->Release();
  }
  // Registers a new client for a vault and event (any arguments).
  int32_t addClient(Pair& pair, const std::u16string& vault, int32_t event, int32_t a1 = -1, int32_t a2 = -1,
                    const NotificationCaller& caller = kOwner) {
    // Starts at -1 so that an id the registry never stored differs from the 0 it stores on a
    // refusal. The check below is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    int32_t id = -1;
    EXPECT_EQ(registry_.mlAddClient(message(vault, event, a1, a2), pair.server, caller, id), 1);
    return id;
  }

  // Declared before the registry, so it is set up first and goes last: the registry's default
  // constructor reads its limits from the settings.
  plat::testing::TempStateRoot root_;
  RecordingHost* host_ = nullptr;
  NotificationConnections registry_;
};

// ---- the message ----

TEST(NotificationMessage, LayoutMatchesPythonStruct) {
  // The rows cover the empty name, negative numbers, both ends of the int32 range, characters
  // beyond ASCII and the length limit. A name of 257 units fills all 514 bytes, with no terminator
  // inside the field, and 300 units are cut to the same 257. The result 0x80004005 is cast to a
  // signed value, giving -2147467259, because Python's 'i' format rejects the unsigned number.
  struct Case {
    std::u16string name;
    std::string pythonName;
    int32_t id, event, a1, a2, result;
  } cases[] = {
      {u"", "''", 0, 6, 0, 0, 0},
      {u"Vault1", "'Vault1'", 7, 3, -1, -1, static_cast<int32_t>(0x80004005)},
      {u"Z\u00fcrich \u6771", "'Z\\u00fcrich \\u6771'", -5, 2147483647, -2147483647 - 1, 12, 0},
      {std::u16string(257, u'x'), "'x' * 257", 1, 1, 2, 3, 4},
      {std::u16string(300, u'y'), "'y' * 257", 1, 1, 2, 3, 4},  // cut to 257 units
  };
  for (const auto& c : cases) {
    NotificationConnection m;
    m.mvSetClientId(c.id);
    m.mvSetVaultName(c.name);
    m.mvSetEvent(c.event);
    m.mvSetArgument1(c.a1);
    m.mvSetArgument2(c.a2);
    m.mvSetResult(c.result);
    Bytes expected = pythonBytes("struct.pack('<i', " + std::to_string(c.id) + ") + (" + c.pythonName +
                                 ").encode('utf-16-le').ljust(514, b'\\0') + b'\\0\\0' + struct.pack('<iiii', " +
                                 std::to_string(c.event) + ", " + std::to_string(c.a1) + ", " + std::to_string(c.a2) +
                                 ", " + std::to_string(c.result) + ")");
    Bytes made(m.msGetBytes().begin(), m.msGetBytes().end());
    EXPECT_EQ(plat::testing::hex(made), plat::testing::hex(expected)) << c.pythonName;
  }
}

TEST(NotificationMessage, ReadsARequestMadeByPython) {
  // The name ends at the first NUL; what follows it and the padding are ignored.
  Bytes request = pythonBytes(
      "struct.pack('<i', 42) + ('Docs' + '\\0' + 'junk').encode('utf-16-le').ljust(514, b'\\x41') + b'\\xff\\xff' + "
      "struct.pack('<iiii', 3, -1, 9, 0)");
  // The name part is 9 units, or 18 bytes, filled up with 496 letters 'A' to 514. With the id, the
  // two 0xff bytes and four integers that makes 4 + 514 + 2 + 16 = 536.
  ASSERT_EQ(request.size(), 536u);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(::send(fds[1], request.data(), request.size(), 0), 536);
  CWinSocket socket(fds[0]);
  NotificationConnection m(&socket);
  EXPECT_EQ(m.mhRecv(kNotificationRequestTimeout), S_OK);
  EXPECT_EQ(m.mlGetClientId(), 42);
  EXPECT_EQ(m.mzGetVaultName(), u"Docs");
  EXPECT_EQ(m.mlGetEvent(), 3);
  EXPECT_EQ(m.mlGetArgument1(), -1);
  EXPECT_EQ(m.mlGetArgument2(), 9);
  // The answer goes back byte for byte, with the result filled in.
  m.mvSetResult(static_cast<HRESULT>(0x80004005));
  m.mvSend(kNotificationRequestTimeout);
  auto answer = readRecord(fds[1]);
  ASSERT_TRUE(answer);
  Bytes expected = request;
  // The result is the last field, at offset 4 + 514 + 2 + 12 = 532, and 0x80004005 in
  // little-endian order is 05 40 00 80. All other bytes must equal the request, the junk after the
  // name included, so the answer cannot be rebuilt from the parsed fields.
  expected[532] = 0x05, expected[533] = 0x40, expected[534] = 0x00, expected[535] = 0x80;
  EXPECT_EQ(plat::testing::hex(*answer), plat::testing::hex(expected));

  // A peer that closes half way: the failure names the routine.
  ASSERT_EQ(::send(fds[1], request.data(), 100, 0), 100);
  ::close(fds[1]);
  // The 100 bytes sent before the close are still delivered. The stream then ends with 436 bytes
  // of the record outstanding, which mhRecv must report by throwing.
  try {
    m.mhRecv(kNotificationRequestTimeout);
    ADD_FAILURE() << "no exception";
  } catch (const CWinSocketException& e) {
    EXPECT_EQ(e.mhGetCode(), E_ZLC_SOCKET_CLOSED);
    // rfind with position 0 tests for a prefix, so the function chain may go on after this
    // routine's name.
    EXPECT_EQ(e.mzGetFunction().rfind("NotificationConnection::mhRecv", 0), 0u) << e.mzGetFunction();
  }
  socket.mvCloseQuiet();
}

// ---- registration and delivery ----

TEST_F(NotificationTest, NewIdsAreDrawnAndNeverOneInUse) {
  // Injected draws: only the low 31 bits count; 0 and an id in use are drawn again.
  struct Case {
    const char* what;
    // What the injected source returns, in order, and below it the ids that must come out. For
    // example 0xfffffffe without its top bit is 2147483646, and 0x80000000 becomes 0 and is drawn
    // again.
    std::vector<uint32_t> draws;
    std::vector<int32_t> ids;
  } cases[] = {
      {"as drawn", {7, 2147483647}, {7, 2147483647}},
      {"the top bit is dropped", {0x80000005u, 0xfffffffeu}, {5, 2147483646}},
      {"0 is drawn again", {0, 0x80000000u, 12}, {12}},
      {"an id in use is drawn again", {5, 5, 5, 6}, {5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Frees the ids of the row before; id 5, for one, is used by two rows.
    registry_.mvShutdown();
    size_t next = 0;
    // Once the list is used up the source gives 0, which is no usable id, so a draw too many ends
    // in a refusal instead of a read past the vector. The lambda refers to locals of this round
    // and must be replaced before the next registration.
    registry_.mvSetIdSource([&] { return next < c.draws.size() ? c.draws[next++] : 0u; });
    std::vector<Pair> pairs(c.ids.size());
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(addClient(pairs[i], u"V", 1), c.ids[i]);
    // Checks that no draw was skipped or left over: the draws 5, 5, 5, 6 give the first client one
    // draw and the second three.
    EXPECT_EQ(next, c.draws.size());
  }
  // A source that gives nothing usable: the registration is refused and the socket
  // stays the caller's.
  registry_.mvSetIdSource([] { return 0u; });
  Pair refused;
  int32_t id = -1;
  // The source never gives a usable id, so this call returns only because the registry stops
  // drawing after a finite number of tries.
  EXPECT_EQ(registry_.mlAddClient(message(u"V", 1, -1, -1), refused.server, kOwner, id), E_FAIL);
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(nothingWaiting(refused.client));
  ::close(refused.server);
}

TEST_F(NotificationTest, IdsComeFromTheSystemsRandomNumbers) {
  // 64 ids: distinct, positive, and every one of the 31 bits is set in some and clear in
  // others (sequential or narrow ids would leave the high bits alike).
  registry_.mvSetLimits(NotificationLimits{64, 1, 1, 5, 64});
  // All 64 clients come from one address, whose default bound is 32, which is why the limits above
  // raise the fifth value as well as the first.
  std::vector<Pair> pairs(64);
  std::set<int32_t> ids;
  uint32_t anySet = 0, anyClear = 0;
  for (auto& pair : pairs) {
    int32_t id = addClient(pair, u"V", 1);
    ASSERT_GT(id, 0);
    ids.insert(id);
    // Gathers the bits seen as 1 and, below, those seen as 0. With 64 random ids the chance that
    // some bit is the same in all of them is about 31 in 2 to the power of 63, so the test does
    // not fail by bad luck.
    anySet |= static_cast<uint32_t>(id);
    anyClear |= ~static_cast<uint32_t>(id);
  }
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(anySet, 0x7fffffffu);
  // Bit 31 is masked off because it is clear in every positive id and so always set in the
  // complement.
  EXPECT_EQ(anyClear & 0x7fffffffu, 0x7fffffffu);
}

TEST_F(NotificationTest, DeliveryFollowsVaultListsSubscriptionsAndPoster) {
  // An event is delivered when the client is listed for the vault, has a subscription with the
  // same event and matching arguments, and is not the poster. In a subscription -1 matches any
  // argument, each one on its own: (-1, 5) takes 77 as the first argument but refuses 6 as the
  // second.
  struct Case {
    const char* what;
    std::u16string listedVault;  // the vault of the registration
    int32_t event, a1, a2;       // of the subscription
    std::u16string postVault;
    int32_t postEvent, postA1, postA2;
    bool postedBySubscriber;
    bool delivered;
  } cases[] = {
      {"exact match", u"Vault1", 3, 4, 5, u"Vault1", 3, 4, 5, false, true},
      {"wildcards take any arguments", u"Vault1", 3, -1, -1, u"Vault1", 3, 77, -9, false, true},
      {"argument 1 wildcard only", u"Vault1", 3, -1, 5, u"Vault1", 3, 77, 6, false, false},
      {"other event", u"Vault1", 3, -1, -1, u"Vault1", 4, 1, 1, false, false},
      {"other argument", u"Vault1", 3, 4, 5, u"Vault1", 3, 4, 6, false, false},
      {"the poster does not get its own event", u"Vault1", 3, -1, -1, u"Vault1", 3, 1, 2, true, false},
      {"vault lists ignore letter case", u"Vault1", 3, -1, -1, u"VAULT1", 3, 1, 2, false, true},
      {"vault lists ignore letter case beyond ASCII", u"\u00c4rger", 3, -1, -1, u"\u00e4RGER", 3, 1, 2, false, true},
      {"other vault", u"Vault1", 3, -1, -1, u"Vault2", 3, 1, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clients of the row before are still registered although their test ends are closed, so
    // they are removed here.
    registry_.mvShutdown();
    Pair subscriber, poster;
    int32_t id = addClient(subscriber, c.listedVault, c.event, c.a1, c.a2);
    // A second client of the same owner, subscribed to a vault and event that no row posts. It
    // supplies a valid poster id other than the subscriber's and must itself receive nothing.
    int32_t other = addClient(poster, u"Elsewhere", 99);
    int32_t posterId = c.postedBySubscriber ? id : other;
    ASSERT_TRUE(registry_.mbAddNotification(message(c.postVault, c.postEvent, c.postA1, c.postA2, posterId), kOwner));
    ASSERT_EQ(registry_.mhSendNotifications(), S_OK);
    // The pass empties the queue even when no client matched the event.
    EXPECT_EQ(registry_.miGetQueueLength(), 0u);
    if (c.delivered) {
      auto record = readRecord(subscriber.client);
      ASSERT_TRUE(record);
      // The notification's values are sent, not the subscription's.
      std::string vault = plat::utf16ToUtf8(c.postVault);
      EXPECT_EQ(plat::testing::hex(*record),
                plat::testing::hex(expectedRecord(vault, c.postEvent, c.postA1, c.postA2)));
    }
    // Checked after the record has been read, so a delivered event must also have come just once.
    EXPECT_TRUE(nothingWaiting(subscriber.client));
    EXPECT_TRUE(nothingWaiting(poster.client));
  }
}

TEST_F(NotificationTest, SubscriptionsMatchVaultNamesInAnyLetterCase) {
  // Listed under "Vault1", subscribed once more under "VAULT1": a posting under the
  // listed name matches that subscription.
  Pair a;
  // Subscribed to event 1 here, so the posting of event 2 below can match nothing but the second
  // subscription.
  int32_t id = addClient(a, u"Vault1", 1, 0, 0);
  ASSERT_TRUE(registry_.mbAddClientNotSubscription(id, message(u"VAULT1", 2, -1, -1), kOwner));
  ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 2, 8, 9), kOwner));
  ASSERT_EQ(registry_.mhSendNotifications(), S_OK);
  auto record = readRecord(a.client);
  ASSERT_TRUE(record);
  EXPECT_EQ(plat::testing::hex(*record), plat::testing::hex(expectedRecord("Vault1", 2, 8, 9)));
}

TEST_F(NotificationTest, TheSameEventPostedTwiceIsSentOnce) {
  Pair a;
  addClient(a, u"Vault1", 3);
  ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, 1, 2), kOwner));
  ASSERT_TRUE(registry_.mbAddNotification(message(u"vAULT1", 3, 1, 2), kOwner));  // the same
  ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, 1, 3), kOwner));  // another
  // The second posting reports true because its event is already in the queue, yet adds nothing.
  // The third differs in argument 2 and gets a place of its own, which makes 2.
  EXPECT_EQ(registry_.miGetQueueLength(), 2u);
  ASSERT_EQ(registry_.mhSendNotifications(), S_OK);
  std::vector<Bytes> got;
  std::thread reader([&] {
    for (int i = 0; i < 2; ++i)
      if (auto r = readRecord(a.client)) got.push_back(*r);
  });
  reader.join();
  ASSERT_EQ(got.size(), 2u);
  // The entry queued first stays as it was, so the name goes out as "Vault1" and not in the later
  // spelling. The records arrive in posting order.
  EXPECT_EQ(plat::testing::hex(got[0]), plat::testing::hex(expectedRecord("Vault1", 3, 1, 2)));
  EXPECT_EQ(plat::testing::hex(got[1]), plat::testing::hex(expectedRecord("Vault1", 3, 1, 3)));
  EXPECT_TRUE(nothingWaiting(a.client));
}

TEST_F(NotificationTest, RemovingASubscriptionNeedsTheExactArguments) {
  Pair a;
  int32_t id = addClient(a, u"Vault1", 3, -1, 4);
  // When removing, -1 is an ordinary value and not a wildcard: neither (7, 4) nor (-1, -1) equals
  // the stored (-1, 4). The vault name still compares without regard to case.
  EXPECT_FALSE(registry_.mbRemoveClientNotSubscription(id, message(u"Vault1", 3, 7, 4), kOwner));
  EXPECT_FALSE(registry_.mbRemoveClientNotSubscription(id, message(u"Vault1", 3, -1, -1), kOwner));
  EXPECT_TRUE(registry_.mbRemoveClientNotSubscription(id, message(u"VAULT1", 3, -1, 4), kOwner));
  EXPECT_FALSE(registry_.mbRemoveClientNotSubscription(id, message(u"Vault1", 3, -1, 4), kOwner));
  // The arguments (1, 4) would have matched the removed subscription, so silence on the socket
  // shows that it is gone.
  ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, 1, 4), kOwner));
  ASSERT_EQ(registry_.mhSendNotifications(), S_OK);
  EXPECT_TRUE(nothingWaiting(a.client));
}

TEST_F(NotificationTest, AClientInNoVaultListIsRemovedAllTheSame) {
  Pair a;
  int32_t id = addClient(a, u"Vault1", 3);
  EXPECT_FALSE(registry_.mbRemoveVault(id, message(u"Other", 3, -1, -1), kOwner));  // no such list
  EXPECT_TRUE(registry_.mbRemoveVault(id, message(u"Vault1", 3, -1, -1), kOwner));
  // False says that the client stood in no vault list, not that it was kept. It has been removed
  // and its socket closed, as the next checks show.
  EXPECT_FALSE(registry_.mbRemoveClient(id, kOwner));  // answered with E_FAIL
  EXPECT_FALSE(registry_.mbHasClient(id));
  EXPECT_TRUE(peerClosed(a.client));
  // The id is now unknown, so both a second removal and a new listing under it fail.
  EXPECT_FALSE(registry_.mbRemoveClient(id, kOwner));
  EXPECT_FALSE(registry_.mbAddVault(id, message(u"Vault1", 3, -1, -1), kOwner));
}

TEST_F(NotificationTest, OnlyTheRegisteringCallerActsOnItsId) {
  // Each action names a valid id but comes from the other address, so the address is the sole
  // ground for refusing it.
  struct Case {
    const char* what;
    std::function<bool(NotificationConnections&, int32_t)> act;
  } cases[] = {
      {"remove client", [](auto& r, int32_t id) { return r.mbRemoveClient(id, kStranger); }},
      {"add vault", [](auto& r, int32_t id) { return r.mbAddVault(id, message(u"Vault1", 3, -1, -1), kStranger); }},
      {"remove vault",
       [](auto& r, int32_t id) { return r.mbRemoveVault(id, message(u"Vault1", 3, -1, -1), kStranger); }},
      {"subscribe",
       [](auto& r, int32_t id) { return r.mbAddClientNotSubscription(id, message(u"Vault1", 4, -1, -1), kStranger); }},
      {"unsubscribe",
       [](auto& r, int32_t id) {
         return r.mbRemoveClientNotSubscription(id, message(u"Vault1", 3, -1, -1), kStranger);
       }},
      {"post as the client",
       [](auto& r, int32_t id) { return r.mbAddNotification(message(u"Vault1", 3, 1, 1, id), kStranger); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.mvShutdown();
    Pair a;
    int32_t id = addClient(a, u"Vault1", 3);
    EXPECT_FALSE(c.act(registry_, id));
    // The return value alone would not show that nothing was changed. Had a removal, an unlisting
    // or an unsubscription been carried out, the event posted below would not arrive.
    EXPECT_TRUE(registry_.mbHasClient(id));
    // The client still gets its events, and nothing more.
    ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, 5, 6), kStranger));
    // The posting above came from the stranger and was accepted, because it names no poster.
    ASSERT_EQ(registry_.mhSendNotifications(), S_OK);
    auto record = readRecord(a.client);
    ASSERT_TRUE(record);
    EXPECT_EQ(plat::testing::hex(*record), plat::testing::hex(expectedRecord("Vault1", 3, 5, 6)));
    EXPECT_TRUE(nothingWaiting(a.client));
  }
}

TEST_F(NotificationTest, ShutdownNoticeGoesToEveryClientThenTheSocketCloses) {
  Pair a, b, c;
  addClient(a, u"Vault1", 3);
  addClient(b, u"Vault2", 3);
  addClient(c, u"Vault1", 4);
  ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, 1, 1), kOwner));
  // Returns before the test has read anything, which works because the few 536-byte records fit
  // into the socket buffers.
  registry_.mvShutdown();
  // The queued event goes out first.
  auto first = readRecord(a.client);
  ASSERT_TRUE(first);
  EXPECT_EQ(plat::testing::hex(*first), plat::testing::hex(expectedRecord("Vault1", 3, 1, 1)));
  // The notice has an empty vault name, event 6 and zero arguments, and reaches clients without a
  // subscription to it. It must be read before the close can be seen.
  for (Pair* p : {&a, &b, &c}) {
    auto notice = readRecord(p->client);
    ASSERT_TRUE(notice);
    EXPECT_EQ(plat::testing::hex(*notice), plat::testing::hex(expectedRecord("", 6, 0, 0)));
    EXPECT_TRUE(peerClosed(p->client));
  }
  EXPECT_EQ(registry_.miGetClientCount(), 0u);
  // The vault lists go with the clients, and the registry accepts registrations again after a
  // shutdown.
  EXPECT_EQ(registry_.msTakeCensus().vaultNames, 0u);
  Pair d;
  EXPECT_GT(addClient(d, u"Vault1", 3), 0);  // a new, empty registry
  EXPECT_EQ(registry_.miGetClientCount(), 1u);
}

// ---- bounds ----

TEST_F(NotificationTest, BoundsRefuseClientsAndSubscriptionsAndDropTheOldestEvent) {
  // Two clients, two subscriptions per client, two queued events and a send time-out of 5 seconds.
  // The bound per address keeps its default of 32, so the bound on all clients is the one reached.
  registry_.mvSetLimits(NotificationLimits{2, 2, 2, 5});
  Pair a, b, c;
  int32_t id = addClient(a, u"Vault1", 3);
  addClient(b, u"Vault1", 9);
  int32_t refused = -1;
  EXPECT_EQ(registry_.mlAddClient(message(u"Vault1", 3, -1, -1), c.server, kOwner, refused), E_ZLC_TOO_MANY_FILES);
  EXPECT_EQ(refused, 0);
  // The refused socket is still the caller's: open, and closed by the caller.
  EXPECT_TRUE(nothingWaiting(c.client));
  ::close(c.server);

  // Registration already used one of the two subscriptions, so this one fits and the next is
  // refused. mbAddVault gives true only when the client was both listed and subscribed, so full
  // subscriptions are enough to make it false.
  EXPECT_TRUE(registry_.mbAddClientNotSubscription(id, message(u"Vault1", 4, -1, -1), kOwner));
  EXPECT_FALSE(registry_.mbAddClientNotSubscription(id, message(u"Vault1", 5, -1, -1), kOwner));
  EXPECT_FALSE(registry_.mbAddVault(id, message(u"Vault2", 5, -1, -1), kOwner));  // list entries too

  // All three postings succeed, although the queue holds two: the third pushes out argument 1, and
  // 2 and 3 are left to be sent in that order.
  for (int arg : {1, 2, 3}) ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, arg, 0), kOwner));
  EXPECT_EQ(registry_.miGetQueueLength(), 2u);
  EXPECT_TRUE(host_->has("oldest event was dropped"));
  ASSERT_EQ(registry_.mhSendNotifications(), S_OK);
  for (int arg : {2, 3}) {
    auto record = readRecord(a.client);
    ASSERT_TRUE(record);
    EXPECT_EQ(plat::testing::hex(*record), plat::testing::hex(expectedRecord("Vault1", 3, arg, 0)));
  }
  EXPECT_TRUE(nothingWaiting(a.client));
}

// ---- failing and stalled clients (loopback TCP) ----

struct TcpPair {
  // Both ends stay -1 when the set-up fails, so the tests check the server end before they use it.
  // As with Pair, the destructor leaves the server end to the registry.
  int server = -1, client = -1;
  TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one. getsockname then
    // writes that port back into the same structure, from which connect takes it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener);
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Small buffers let a stalled connection fill up quickly. The receive buffer is set before
    // connect because the TCP window is negotiated there.
    int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The connection completes in the listener's backlog, so one thread can connect first and
    // accept afterwards.
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) == 0) server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (server >= 0) ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~TcpPair() {
    if (client >= 0) ::close(client);
  }
  // Fills the way from server to client, as a client that never reads.
  size_t stall() {
    size_t sent = 0;
    std::vector<char> junk(4096, 'j');
    // Until not even one more byte is taken, and the way stays full after the peer's
    // window has settled.
    auto fill = [&] {
      // Large blocks fill the buffer fast, then single bytes take up the room that is too small
      // for a block.
      ssize_t r;
      while ((r = ::send(server, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
        sent += static_cast<size_t>(r);
      while ((r = ::send(server, junk.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0) sent += static_cast<size_t>(r);
    };
    for (;;) {
      fill();
      pollfd p{server, POLLOUT, 0};
      // A time-out means that the socket stayed unwritable for the whole 200 ms. Otherwise the
      // peer has taken more data in the meantime and the filling starts again.
      if (::poll(&p, 1, 200) == 0) break;
    }
    // Linux reports a TCP socket as writable only when a fair part of its send buffer is free, so
    // a few bytes may still fit after poll has timed out.
    fill();
    return sent;
  }
};

TEST_F(NotificationTest, AStalledClientDoesNotDelayTheOthers) {
  // The 60 second send time-out keeps the stalled client from being dropped while the test looks
  // at the healthy one.
  registry_.mvSetLimits(NotificationLimits{16, 16, 16, 60});
  TcpPair stalled, healthy;
  ASSERT_GE(stalled.server, 0);
  ASSERT_GE(healthy.server, 0);
  // Stalled before registration, while the test still owns the server end. The returned count
  // tells later how many bytes lie ahead of the record.
  size_t junk = stalled.stall();
  int32_t stalledId = -1, healthyId = -1;
  ASSERT_EQ(registry_.mlAddClient(message(u"Vault1", 3, -1, -1), stalled.server, kOwner, stalledId), 1);
  // The stalled one comes first in the vault list, as it registered first.
  ASSERT_EQ(registry_.mlAddClient(message(u"Vault1", 3, -1, -1), healthy.server, kOwner, healthyId), 1);
  ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, 1, 2), kOwner));

  // Written by the sending thread and read here while that thread still runs, hence atomic.
  std::atomic<bool> sendingDone{false};
  // mhSendNotifications returns once all its sends have ended, so it needs a thread of its own
  // while one of them is blocked.
  std::thread sender([&] {
    EXPECT_EQ(registry_.mhSendNotifications(), S_OK);
    sendingDone = true;
  });
  std::optional<Bytes> got;
  std::thread reader([&] { got = readRecord(healthy.client); });
  reader.join();
  // The healthy client has its record while the stalled send is still blocked.
  EXPECT_FALSE(sendingDone.load());
  // Requests are served meanwhile: the locks are not held during sends.
  EXPECT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, 9, 9), kOwner));
  EXPECT_EQ(registry_.miGetClientCount(), 2u);
  ASSERT_TRUE(got);
  EXPECT_EQ(plat::testing::hex(*got), plat::testing::hex(expectedRecord("Vault1", 3, 1, 2)));

  // The stalled client reads again: its record arrives after what was waiting before.
  std::vector<char> drain(junk);
  size_t drained = 0;
  // Reads exactly the junk, which leaves the stream at the start of the record. Emptying the
  // buffers is also what lets the blocked send go on.
  while (drained < junk) {
    ssize_t r = ::recv(stalled.client, drain.data() + drained, junk - drained, 0);
    ASSERT_GT(r, 0);
    drained += static_cast<size_t>(r);
  }
  auto late = readRecord(stalled.client);
  // Joined after the reading, because the sending pass cannot finish before the stalled client
  // takes its data.
  sender.join();
  ASSERT_TRUE(late);
  EXPECT_EQ(plat::testing::hex(*late), plat::testing::hex(expectedRecord("Vault1", 3, 1, 2)));
  // A send that is slow but ends within its time-out is no failure, so both clients are kept.
  EXPECT_TRUE(registry_.mbHasClient(stalledId));
  EXPECT_TRUE(registry_.mbHasClient(healthyId));
}

TEST_F(NotificationTest, ADeadClientIsDroppedAndTheOthersStillGetTheEvent) {
  Pair dead, alive;
  int32_t deadId = addClient(dead, u"Vault1", 3);
  int32_t aliveId = addClient(alive, u"Vault1", 3);
  ::close(dead.client);
  // The handle is closed already, so -1 keeps the destructor from closing a number that the system
  // may have given to another socket.
  dead.client = -1;
  ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, 1, 1), kOwner));
  ASSERT_EQ(registry_.mhSendNotifications(), S_OK);
  EXPECT_FALSE(registry_.mbHasClient(deadId));
  EXPECT_TRUE(registry_.mbHasClient(aliveId));
  auto record = readRecord(alive.client);
  ASSERT_TRUE(record);
  EXPECT_EQ(plat::testing::hex(*record), plat::testing::hex(expectedRecord("Vault1", 3, 1, 1)));
}

TEST_F(NotificationTest, AClientWhosePeerClosesIsDroppedAtTheNextPass) {
  // Nothing subscribed is ever posted: only the pass itself notices the closed peer.
  struct Case {
    const char* what;
    // Takes the handle by reference, so that a case which closes it can leave -1 behind for the
    // destructor. Ending just the sending side counts as gone too, though that peer could still
    // read. Unread bytes alone do not count, but they must not hide an end of stream that follows
    // them.
    std::function<void(int& fd)> peer;
    bool kept;
  } cases[] = {
      {"the peer closes", [](int& fd) { ::close(std::exchange(fd, -1)); }, false},
      {"the peer ends its side", [](int& fd) { ::shutdown(fd, SHUT_WR); }, false},
      {"the peer sends a few bytes and stays", [](int& fd) { ASSERT_EQ(::send(fd, "hello", 5, 0), 5); }, true},
      {"the peer sends a few bytes and closes",
       [](int& fd) {
         ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
         ::close(std::exchange(fd, -1));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.mvShutdown();
    TcpPair gone, other;
    ASSERT_GE(gone.server, 0);
    ASSERT_GE(other.server, 0);
    int32_t goneId = -1, otherId = -1;
    ASSERT_EQ(registry_.mlAddClient(message(u"Vault1", 3, -1, -1), gone.server, kOwner, goneId), 1);
    ASSERT_EQ(registry_.mlAddClient(message(u"Vault2", 3, -1, -1), other.server, kOwner, otherId), 1);
    c.peer(gone.client);
    ASSERT_EQ(registry_.mhSendNotifications(), S_OK);
    EXPECT_EQ(registry_.mbHasClient(goneId), c.kept);
    EXPECT_TRUE(registry_.mbHasClient(otherId));
    // Each client is the only one in its vault's list, so a dropped client takes one of the two
    // names with it.
    EXPECT_EQ(registry_.msTakeCensus().vaultNames, c.kept ? 2u : 1u);
    if (c.kept) {
      // Still served, and the next pass keeps it too.
      ASSERT_TRUE(registry_.mbAddNotification(message(u"Vault1", 3, 1, 2), kOwner));
      ASSERT_EQ(registry_.mhSendNotifications(), S_OK);
      auto record = readRecord(gone.client);
      ASSERT_TRUE(record);
      EXPECT_EQ(plat::testing::hex(*record), plat::testing::hex(expectedRecord("Vault1", 3, 1, 2)));
      EXPECT_TRUE(registry_.mbHasClient(goneId));
    }
  }
}

TEST_F(NotificationTest, AtABoundAClosedPeerMakesRoomAtOnce) {
  struct Case {
    const char* what;
    NotificationLimits limits;
    // The caller of the second registration. A stranger in the first row leaves the bound per
    // address out of play, so the total of 1 is what is reached; in the second row the owner meets
    // its own bound of 1 while the total allows 4.
    NotificationCaller second;
  } cases[] = {
      {"all clients", NotificationLimits{1, 4, 4, 5, 4}, kStranger},
      {"clients of the address", NotificationLimits{4, 4, 4, 5, 1}, kOwner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.mvShutdown();
    registry_.mvSetLimits(c.limits);
    Pair first, second;
    int32_t firstId = addClient(first, u"Vault1", 3);
    ::close(first.client);
    first.client = -1;
    int32_t secondId = -1;
    // No sending pass has run since the peer closed, so the registration itself has to find and
    // drop the dead client.
    EXPECT_EQ(registry_.mlAddClient(message(u"Vault1", 3, -1, -1), second.server, c.second, secondId), 1);
    EXPECT_FALSE(registry_.mbHasClient(firstId));
    EXPECT_TRUE(registry_.mbHasClient(secondId));
  }
}

TEST_F(NotificationTest, EachAddressHasABoundOfItsOwn) {
  // Five clients in all but two per address: the test never has more than four registered, so a
  // refusal can come from the address bound alone.
  registry_.mvSetLimits(NotificationLimits{5, 4, 4, 5, 2});
  Pair a, b, c, d, e, f;
  int32_t first = addClient(a, u"Vault1", 3);
  addClient(b, u"Vault1", 3);
  int32_t refused = -1;
  EXPECT_EQ(registry_.mlAddClient(message(u"Vault1", 3, -1, -1), c.server, kOwner, refused), E_ZLC_TOO_MANY_FILES);
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(host_->has("clients of its address are at their limit"));
  // The refused socket is still the caller's.
  EXPECT_TRUE(nothingWaiting(c.client));
  ::close(c.server);
  // Other addresses still register, up to their own bound.
  addClient(d, u"Vault1", 3, -1, -1, kStranger);
  addClient(e, u"Vault1", 3, -1, -1, kStranger);
  EXPECT_EQ(registry_.miGetClientCount(), 4u);
  EXPECT_EQ(registry_.msTakeCensus().mostClientsOfOneAddress, 2u);
  // A client removed gives its address the place back.
  EXPECT_TRUE(registry_.mbRemoveClient(first, kOwner));
  // The owner went from two clients to one, so this registration brings it back to its bound of 2
  // and the total to 4.
  EXPECT_GT(addClient(f, u"Vault1", 3), 0);
}

TEST_F(NotificationTest, AVaultListGoesWithItsLastEntry) {
  // Each case leaves the registry with the given vault names, no empty list and no
  // entry that names nothing.
  struct Case {
    const char* what;
    std::function<void(NotificationConnections&)> steps;
    // The number of vault names that must be left after the steps.
    size_t names;
  } cases[] = {
      {"8000 clients of new names, each added and removed",
       [](NotificationConnections& r) {
         // Far more rounds than the default bound of 256 clients, so they pass only if each
         // removal gives its place back. The handles do not pile up either: the registry closes
         // the server end and the pair closes the other.
         for (int i = 0; i < 8000; ++i) {
           Pair p;
           int32_t id = -1;
           ASSERT_EQ(
               r.mlAddClient(message(u"V" + plat::utf8ToUtf16(std::to_string(i)), 3, -1, -1), p.server, kOwner, id), 1);
           ASSERT_TRUE(r.mbRemoveClient(id, kOwner));
         }
       },
       0},
      {"one name in other letter cases: DEMO added, removed, then Demo",
       [](NotificationConnections& r) {
         // Both spellings fold to the same key. The second client is still registered at the end,
         // so one name remains.
         Pair a, b;
         int32_t id = -1;
         ASSERT_EQ(r.mlAddClient(message(u"DEMO", 1, -1, -1), a.server, kOwner, id), 1);
         ASSERT_TRUE(r.mbRemoveClient(id, kOwner));
         ASSERT_EQ(r.mlAddClient(message(u"Demo", 1, -1, -1), b.server, kOwner, id), 1);
       },
       1},
      {"1000 vaults of one client, each listed and taken off",
       [](NotificationConnections& r) {
         Pair a;
         int32_t id = -1;
         ASSERT_EQ(r.mlAddClient(message(u"A", 3, -1, -1), a.server, kOwner, id), 1);
         for (int i = 0; i < 1000; ++i) {
           const std::u16string name = u"B" + plat::utf8ToUtf16(std::to_string(i));
           // Listing also subscribes, and the removal below takes off the subscription with
           // exactly the same values. It must therefore repeat this message, or it would give
           // false and the subscriptions would grow to their bound.
           ASSERT_TRUE(r.mbAddVault(id, message(name, 3, -1, -1), kOwner));
           ASSERT_TRUE(r.mbRemoveVault(id, message(name, 3, -1, -1), kOwner));
         }
       },
       1},
      {"taken off under another letter case",
       [](NotificationConnections& r) {
         Pair a;
         int32_t id = -1;
         ASSERT_EQ(r.mlAddClient(message(u"A", 3, -1, -1), a.server, kOwner, id), 1);
         // The upper case of the sharp s is the two letters SS, so both spellings share one key.
         // Folding letter by letter would keep them apart and leave the list behind.
         ASSERT_TRUE(r.mbAddVault(id, message(u"Stra\u00dfe", 3, -1, -1), kOwner));
         ASSERT_TRUE(r.mbRemoveVault(id, message(u"STRASSE", 3, -1, -1), kOwner));
       },
       1},
      {"a client whose send fails",
       [](NotificationConnections& r) {
         // The client of "A" is lost in the sending pass and its list with it, while "B" keeps its
         // client and stays as the one name.
         Pair dead, alive;
         int32_t id = -1;
         ASSERT_EQ(r.mlAddClient(message(u"A", 3, -1, -1), dead.server, kOwner, id), 1);
         ASSERT_EQ(r.mlAddClient(message(u"B", 3, -1, -1), alive.server, kOwner, id), 1);
         ::close(dead.client);
         dead.client = -1;
         ASSERT_TRUE(r.mbAddNotification(message(u"A", 3, 1, 1), kOwner));
         ASSERT_EQ(r.mhSendNotifications(), S_OK);
       },
       1},
      {"the shutdown notices",
       [](NotificationConnections& r) {
         Pair a, b;
         int32_t id = -1;
         ASSERT_EQ(r.mlAddClient(message(u"A", 3, -1, -1), a.server, kOwner, id), 1);
         ASSERT_EQ(r.mlAddClient(message(u"B", 3, -1, -1), b.server, kStranger, id), 1);
         // Called directly, without mvShutdown, to show that the notices alone remove the clients
         // of both owners and their lists.
         r.mvSendShutdownNotifications();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.mvShutdown();
    c.steps(registry_);
    // The pairs of the steps are closed by now, but taking the census drops nobody. Clients left
    // by the steps still count until a sending pass or a bound removes them.
    NotificationCensus census = registry_.msTakeCensus();
    EXPECT_EQ(census.vaultNames, c.names);
    EXPECT_EQ(census.emptyVaultLists, 0u);
    EXPECT_EQ(census.strayEntries, 0u);
  }
}

// ---- settings ----

TEST(NotificationSettingsLoad, IntervalAndBounds) {
  // Gives the test a registry state of its own, in which the server key does not exist yet.
  plat::testing::TempStateRoot root;
  {
    NotificationSettings settings;
    EXPECT_EQ(settings.mhLoad(), E_ZLC_CANT_OPEN_REGISTRY);  // no server key
  }
  Registry server;
  ASSERT_TRUE(server.mbCreate(HKEY_LOCAL_MACHINE, kServerKey, KEY_ALL_ACCESS));
  NotificationSettings missing;
  // Only a missing server key is an error; without the "Notifications" key under it the load
  // succeeds with the defaults.
  ASSERT_EQ(missing.mhLoad(), S_OK);
  EXPECT_EQ(missing.mulGetSendInterval(), 5u);
  EXPECT_EQ(missing.msGetLimits().maxClients, 256u);
  EXPECT_EQ(missing.msGetLimits().maxClientsPerAddress, 32u);

  ASSERT_TRUE(server.mbOpenKey("Notifications", KEY_ALL_ACCESS, true));
  struct Case {
    // A stored interval of 0 is raised to the minimum of 1 and does not fall back to the default
    // of 5, which applies to a missing value.
    DWORD stored, interval;
  } cases[] = {{0, 1}, {1, 1}, {7, 7}, {3600, 3600}};
  for (const auto& c : cases) {
    ASSERT_TRUE(server.mbSetDword("SendInterval", c.stored));
    NotificationSettings settings;
    ASSERT_EQ(settings.mhLoad(), S_OK);
    EXPECT_EQ(settings.mulGetSendInterval(), c.interval) << c.stored;
  }
  // The five stored numbers all differ, so a bound read into the wrong field would show up below.
  ASSERT_TRUE(server.mbSetDword("MaxClients", 3));
  ASSERT_TRUE(server.mbSetDword("MaxSubscriptions", 4));
  ASSERT_TRUE(server.mbSetDword("MaxQueuedEvents", 5));
  ASSERT_TRUE(server.mbSetDword("SendTimeout", 2));
  ASSERT_TRUE(server.mbSetDword("MaxClientsPerAddress", 6));
  // A new object, loaded after the values were written, so that nothing from the earlier loads can
  // stand in for them.
  NotificationSettings bounded;
  ASSERT_EQ(bounded.mhLoad(), S_OK);
  EXPECT_EQ(bounded.msGetLimits().maxClients, 3u);
  EXPECT_EQ(bounded.msGetLimits().maxSubscriptions, 4u);
  EXPECT_EQ(bounded.msGetLimits().maxQueue, 5u);
  EXPECT_EQ(bounded.msGetLimits().sendTimeoutSeconds, 2);
  EXPECT_EQ(bounded.msGetLimits().maxClientsPerAddress, 6u);
}

}  // namespace
