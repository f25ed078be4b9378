#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "CHeader.h"
#include "Connections.h"
#include "CryptSocket.h"
#include "RegistryKeys.h"
#include "ServerFixture.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

using namespace servertest;

namespace {

class MainClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host);
  }
  void TearDown() override {
    gpoGetUserInterface()->mvSetHost(nullptr);
    host->Release();
  }
  plat::testing::TempStateRoot root;
  RecordingHost* host = nullptr;
};

TEST_F(MainClassTest, PortSettings) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<uint8_t> bytes;
    HRESULT result;
    uint16_t port;
    const char* message;
  } cases[] = {
      {"big-endian", REG_DWORD_BIG_ENDIAN, {0x00, 0x00, 0x0B, 0xD6}, S_OK, 3030, nullptr},
      {"dword", REG_DWORD, {0x88, 0x13, 0, 0}, S_OK, 5000, nullptr},
      {"zero", REG_DWORD, {0, 0, 0, 0}, S_OK, 0, nullptr},
      {"text",
       REG_SZ,
       {'1', 0, 0, 0},
       S_OK,
       3030,
       "Could not read server port value from the registry. Using default port 3030."},
      {"too big", REG_DWORD, {0xFF, 0xFF, 0, 0}, E_INVALIDARG, 0, "Server port specified in registry is invalid."},
      {"short", REG_DWORD, {0x10, 0x27}, S_OK, 3030, "Using default port 3030."},
  };
  for (const auto& c : cases) {
    plat::testing::TempStateRoot caseRoot;
    writeServerSettings(1);
    setRaw(kServer, "ServerPort", c.type, c.bytes);
    MainClass m;
    uint16_t port = 0, bport = 0;
    EXPECT_EQ(m.mhGetPort(port, bport), c.result) << c.what;
    if (c.result == S_OK) {
      EXPECT_EQ(port, c.port) << c.what;
      EXPECT_EQ(bport, c.port) << c.what;
    }
    if (c.message) {
      EXPECT_TRUE(host->has(c.message)) << c.what;
    }
  }

  writeServerSettings(3030);
  setDword(kServer, "BroadcastPort", 5000);
  MainClass m;
  uint16_t port = 0, bport = 0;
  ASSERT_EQ(m.mhGetPort(port, bport), S_OK);
  EXPECT_EQ(port, 3030);
  EXPECT_EQ(bport, 5000);
  setDword(kServer, "BroadcastPort", 70000);
  EXPECT_EQ(m.mhGetPort(port, bport), E_INVALIDARG);
  EXPECT_TRUE(host->has("Broadcast port specified in registry is invalid."));
}

TEST_F(MainClassTest, MissingKeyFailsStartupNamingIt) {
  for (const char* sub : {"", "\\CanCreate", "\\CanAttachTo", "\\Computers"}) createKey(kServer + sub);
  MainClass m;
  EXPECT_EQ(m.mhStartup(), E_ZLC_CANT_OPEN_REGISTRY);
  auto e = host->entries();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back().kind, 'E');
  EXPECT_EQ(e.back().category, 1);
  EXPECT_EQ(e.back().message,
            "Could not read necessary registry information for the operation of this Corvane. Missing or corrupt "
            "key:\n\nHKEY_LOCAL_MACHINE\\" +
                kServer + "\\VelloranUsers");
  // A second start-up of the same object does nothing.
  EXPECT_EQ(m.mhStartup(), S_OK);
}

bool connects(int family, uint16_t port) {
  int s = ::socket(family, SOCK_STREAM, 0);
  bool ok;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(s);
  return ok;
}

std::string hexOf(const std::string& s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

TEST_F(MainClassTest, ListensOnBothFamiliesAnswersDiscoveryAndStopsInOrder) {
  uint16_t port = freePort();
  ASSERT_NE(port, 0);
  writeServerSettings(port);
  const std::string vaultId = "6b29fc40-ca47-1067-b31d-00dd010662da";
  createKey(kServer + "\\Vaults\\Known");
  {
    Registry r;
    r.mbCreate(HKEY_LOCAL_MACHINE, (kServer + "\\Vaults\\Known").c_str(), KEY_ALL_ACCESS);
    r.mbSetString("VaultID", vaultId);
    r.mbCreate(HKEY_LOCAL_MACHINE, (kServer + "\\Vaults\\Braced").c_str(), KEY_ALL_ACCESS);
    r.mbSetString("VaultID", "{11111111-2222-3333-4444-555555555555}");
    r.mbCreate(HKEY_LOCAL_MACHINE, (kServer + "\\Vaults\\Installing").c_str(), KEY_ALL_ACCESS);
    r.mbSetString("VaultID", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    r.mbSetString("InstallPending", "1");
  }

  auto server = std::make_unique<RunningServer>();
  ASSERT_EQ(server->result(), S_OK);
  EXPECT_TRUE(host->has("Started listening on "));
  EXPECT_TRUE(connects(AF_INET, port));
  EXPECT_TRUE(connects(AF_INET6, port));

  // The reply: kind, the TCP port, the host name in UTF-16, the load, zeros.
  std::string reply = discover(port, 512);
  ASSERT_EQ(reply.size(), 516u * 2) << reply;
  EXPECT_EQ(reply.substr(0, 8), "02000222");
  char portHex[5];
  snprintf(portHex, sizeof portHex, "%02x%02x", port & 0xFF, port >> 8);
  EXPECT_EQ(reply.substr(8, 4), portHex);
  char hostName[256] = {0};
  gethostname(hostName, sizeof hostName - 1);
  std::string shortName(hostName);
  shortName = shortName.substr(0, shortName.find('.'));
  std::vector<uint8_t> nameBytes = plat::toUtf16le(shortName);
  EXPECT_EQ(reply.substr(12, nameBytes.size() * 2), hexOf(std::string(nameBytes.begin(), nameBytes.end())));
  EXPECT_EQ(reply.substr(824), std::string(208, '0'));

  // The vault identifier in the Windows layout: the first three groups little-endian.
  GUID g;
  ASSERT_TRUE(plat::guidFromString(vaultId, g));
  std::string known = hexOf(std::string(reinterpret_cast<const char*>(&g), 16));
  EXPECT_NE(discover(port, 512, 8, known), "none");
  EXPECT_NE(discover(port, 512, 0xFF), "none");
  ASSERT_TRUE(plat::guidFromString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", g));
  const std::string installing = hexOf(std::string(reinterpret_cast<const char*>(&g), 16));

  struct Silent {
    const char* what;
    size_t size;
    int kind;
    std::string vault;
  } silent[] = {
      {"511 bytes", 511, 8, ""},
      {"513 bytes", 513, 8, ""},
      {"kind 7", 512, 7, ""},
      {"unknown vault", 512, 8, "00112233445566778899aabbccddeeff"},
      {"braced vault id", 512, 8, "11111111222233334444555555555555"},
      {"vault whose install has not ended", 512, 8, installing},
  };
  for (const auto& s : silent) EXPECT_EQ(discover(port, s.size, s.kind, s.vault, 1.2), "none") << s.what;

  server->stop();
  EXPECT_TRUE(host->has("Stopped accepting new requests."));
  EXPECT_FALSE(host->has("Timeout occurred while waiting"));
  EXPECT_FALSE(connects(AF_INET, port));
  EXPECT_EQ(discover(port, 512, 8, "", 0.5), "none");
}

TEST_F(MainClassTest, BroadcastPortOfItsOwn) {
  uint16_t port = freePort(), bport = freePort();
  writeServerSettings(port);
  setDword(kServer, "BroadcastPort", bport);
  RunningServer server;
  ASSERT_EQ(server.result(), S_OK);
  EXPECT_TRUE(host->has("(using port " + std::to_string(bport) + " for broadcast)"));
  std::string reply = discover(bport, 512);
  ASSERT_EQ(reply.size(), 1032u);
  char portHex[5];
  snprintf(portHex, sizeof portHex, "%02x%02x", port & 0xFF, port >> 8);
  EXPECT_EQ(reply.substr(8, 4), portHex);
}

// A port that another socket holds fails the start with the address, the port and the
// setting that chose it: the server's TCP port and the discovery's UDP port.
TEST_F(MainClassTest, PortInUseFailsStartupWithTheBindError) {
  struct Case {
    const char* name;
    int type;  // of the socket that holds the port
    bool ownBroadcastPort;
    const char* text;  // the message up to the port
    const char* setting;
  } cases[] = {
      {"server port", SOCK_STREAM, false, "Could not bind to 0.0.0.0:", " (the server key's ServerPort)."},
      {"broadcast port", SOCK_DGRAM, true, "Could not bind the discovery socket to UDP 0.0.0.0:",
       " (the server key's BroadcastPort, else its ServerPort)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = freePort();
    writeServerSettings(port);
    uint16_t held = port;
    if (c.ownBroadcastPort) {
      held = freePort();
      setDword(kServer, "BroadcastPort", held);
    }
    int blocker = ::socket(AF_INET, c.type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(held);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (c.type == SOCK_STREAM) ::listen(blocker, 1);
    MainClass m;
    EXPECT_EQ(m.mhStartup(), E_ZLC_SOCKET_CANT_BIND);
    auto e = host->entries();
    ASSERT_FALSE(e.empty());
    EXPECT_NE(e.back().source.find("MainClass::mhStartup"), std::string::npos);
    EXPECT_EQ(e.back().message, c.text + std::to_string(held) + c.setting + " (EADDRINUSE: Address already in use)");
    ::close(blocker);
  }
}

// A stop after a start-up that failed (its port taken by another program in the
// meantime, a settings key missing) ends at once: it does not wait for threads and a
// server loop that never started. The stop runs on a thread of its own, so that a stop
// that hangs fails the case instead of the whole program (the object is then left).
TEST_F(MainClassTest, StopAfterAFailedStartUpEnds) {
  const struct {
    const char* name;
    bool takePort;
    HRESULT expected;
  } cases[] = {
      // In this order: the second case's settings have every key.
      {"key missing", false, E_ZLC_CANT_OPEN_REGISTRY},
      {"port in use", true, E_ZLC_SOCKET_CANT_BIND},
  };
  for (const auto& c : cases) {
    uint16_t port = freePort();
    int blocker = -1;
    if (c.takePort) {
      writeServerSettings(port);
      blocker = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.name;
      ::listen(blocker, 1);
    } else {
      for (const char* sub : {"", "\\CanCreate", "\\CanAttachTo", "\\Computers"}) createKey(kServer + sub);
    }
    auto* m = new MainClass();
    EXPECT_EQ(m->mhStartup(), c.expected) << c.name;
    auto stop = plat::ThreadHandle::start([m] { m->mvStop(); });
    const bool ended = stop->wait(20000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << c.name << ": the stop waits for threads that never started";
    if (ended) delete m;
    if (blocker >= 0) ::close(blocker);
  }
}

// The RSA pair of the scheme in use is made during the start-up, before the server
// accepts: the first conversation then waits for no key to be made (0.1 to 0.3 s of one
// core, more than a 1 GiB add's transfer takes to begin). The other scheme's pair is not
// made. Each case starts a server of its own on a process whose pairs were not made.
TEST_F(MainClassTest, TheSchemesKeyPairIsMadeBeforeTheServerAccepts) {
  const struct {
    const char* name;
    DWORD useOldCrypt;
  } cases[] = {{"old scheme", 1}, {"current scheme", 0}};
  const bool madeBefore =
      CryptKeyStore::instance().mbHasServerKeys(false) || CryptKeyStore::instance().mbHasServerKeys(true);
  if (madeBefore) GTEST_SKIP() << "this process made a server pair before the test (run it alone)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool old = c.useOldCrypt != 0;
    writeServerSettings(freePort());
    setDword(std::string(kProductKey) + "\\Cryptography", "UseOldCrypt", c.useOldCrypt);
    CryptSettings::gvReload();
    ASSERT_FALSE(CryptKeyStore::instance().mbHasServerKeys(old));
    RunningServer server;
    ASSERT_EQ(server.result(), S_OK);
    EXPECT_TRUE(CryptKeyStore::instance().mbHasServerKeys(old));
    if (old) {
      EXPECT_FALSE(CryptKeyStore::instance().mbHasServerKeys(false)) << "the unused scheme's pair was made";
    }
  }
}

// A request whose operation no handler serves: the connection ends after the header.
TEST_F(MainClassTest, UnservedOperationClosesTheConnection) {
  uint16_t port = freePort();
  writeServerSettings(port);
  setDword(kServer, "EventLogLevel", 2);
  gpoGetUserInterface()->mvSetLevelMask(2);
  RunningServer server;
  ASSERT_EQ(server.result(), S_OK);

  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  CWinSocket client(s);
  CHeader header;
  header.mvSetOperation(Op_Identify + 1000);
  header.mvSendHeader(client, 5);
  char byte;
  EXPECT_EQ(::recv(s, &byte, 1, 0), 0);  // closed by the server without an answer
  client.mvCloseQuiet();
  EXPECT_TRUE(host->waitFor("Operation started."));
  gpoGetUserInterface()->mvSetLevelMask(0);
}

}  // namespace
