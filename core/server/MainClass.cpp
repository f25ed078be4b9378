#include "server/MainClass.h"
#include "server/DirectoryPictures.h"
#include "server/HeaderWaiter.h"
#include "server/PausedConversations.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "Connection.h"
#include "Connections.h"
#include "CryptSocket.h"
#include "IArchive.h"
#include "Registry.h"
#include "SecretReferences.h"
#include "SettingsCatalogue.h"
#include "SettingsLight.h"
#include "backup/CVBackupSettings.h"
#include "base/ErrLog.h"
#include "base/StrFile.h"
#include "base/UserInterface.h"
#include "control/ArchiveMove.h"
#include "control/DbServerCommands.h"
#include "control/VaultCommands.h"
#include "notify/NotificationConnections.h"
#include "platform/Boundary.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/WorkerPool.h"
#include "replication/ReplicationReflector.h"
#include "replication/ReplicatorSet.h"
#include "requests/RequestConnection.h"
#include "requests/WaitHandler.h"
#include "schedule/ScheduledServices.h"
#include "vaultdb/ArchiveGetLogger.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/GetLogDbPusher.h"
#include "works/VaultUpgrade.h"
#include "works/WorkRegistry.h"

namespace {

constexpr size_t kMaxLogText = 200;

std::atomic<MainClass::StartupHook> startupHook{nullptr};

std::string cut(const std::string& s, size_t n = kMaxLogText) { return s.size() > n ? s.substr(0, n) : s; }

UserInterface* ui() { return gpoGetUserInterface(); }

// Reads a port value: 4 bytes of REG_DWORD or REG_DWORD_BIG_ENDIAN.
bool readPort(Registry& key, const char* name, DWORD& value) { return key.mbQueryDword(name, value); }

std::string addressText(const sockaddr_storage& ss, bool& allZero) {
  char buf[INET6_ADDRSTRLEN] = {0};
  allZero = false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return {};
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    static const uint8_t zero[16] = {0};
    allZero = std::memcmp(&a->sin6_addr, zero, 16) == 0;
    if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return {};
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

}  // namespace

MainClass* gpoGetMainClass() {
  // Never destroyed: detached connection threads may still look at it while the
  // process ends.
  static MainClass* instance = new MainClass();
  return instance;
}

namespace {
// The rooms below the server reach this server object through its signals.
[[maybe_unused]] const bool signalsInstalled = [] {
  setServerSignalsSource([]() -> ServerSignals* { return gpoGetMainClass(); });
  return true;
}();
}  // namespace

MainClass::MainClass() {
  // The connection registry sits below the core; the client count reaches the host
  // through the log sink.
  Connections::mpoGetInstance()->mvSetClientCountListener([](int32_t) {
    gpoGetUserInterface()->mvSetConnectedClients([] { return Connections::mpoGetInstance()->miGetCount(); });
  });
  Registry key;
  if (key.mbOpen(HKEY_LOCAL_MACHINE, serverKey_.c_str(), KEY_READ)) {
    DWORD v;
    if (settings::glReadDword(key.hKey, settings::kEventLogLevel, v) == ERROR_SUCCESS) ui()->mvSetLevelMask(v);
    // The catalogue's typed read keeps each entry's bounds (0 keeps a default, the header's
    // time-out counts up to its maximum).
    listenThreads_ = settings::guiReadDwordOr(key.hKey, settings::kListenThreads);
    maxConnectionThreads_ = settings::guiReadDwordOr(key.hKey, settings::kMaxConnectionThreads);
    connectionStackKb_ = settings::guiReadDwordOr(key.hKey, settings::kConnectionThreadStackKB);
    maxConnectionsPerAddress_ = settings::guiReadDwordOr(key.hKey, settings::kMaxConnectionsPerAddress);
    maxPendingDataSockets_ = settings::guiReadDwordOr(key.hKey, settings::kMaxPendingDataSockets);
    headerTimeout_ = settings::guiReadDwordOr(key.hKey, settings::kHeaderTimeoutSeconds);
    maxWaitingConnections_ = settings::guiReadDwordOr(key.hKey, settings::kMaxWaitingConnections);
  }
  stalls_.mvSetHeaderBound(headerTimeout_);
  // One address's share of the conversation threads is bounded whatever the settings.
  if (maxConnectionsPerAddress_ != 0)
    maxConnectionsPerAddress_ =
        std::min(maxConnectionsPerAddress_, std::max(kAddressShareFloor, maxConnectionThreads_ / kAddressShareOfPool));
}

MainClass::~MainClass() {
  // The waiter's closings reach the per-host counts: it ends before they go.
  if (waiter_) waiter_->mvStop();
  if (paused_) paused_->mvStop();
  // Accept threads serve conversations too, and take the pool's queued ones after them.
  {
    std::unique_lock<std::mutex> hold(acceptLoopsLock_);
    if (!acceptLoopsEnded_.wait_for(hold, std::chrono::milliseconds(kConversationsEndMs),
                                    [this] { return acceptLoops_ == 0; }))
      ui()->mvLogError(E_UNEXPECTED, "Accept threads still run at the server's end.", "MainClass::~MainClass",
                       kCatNone);
  }
  // The conversation threads use the members below (the stall registry, the per-host
  // counts) until they end: they end while every member is still there. After the
  // server's stop each ends within its read's time-out at the most.
  if (conversations_) {
    conversations_->mvStop();
    if (!conversations_->mbWaitForNoThreads(kConversationsEndMs))
      ui()->mvLogError(E_UNEXPECTED, "Conversation threads still run at the server's end.", "MainClass::~MainClass",
                       kCatNone);
    conversations_.reset();
  }
  // The archive object that keeps the archive module loaded while the server runs.
  if (archive_) archive_->Release();
}

std::shared_ptr<plat::ThreadHandle> MainClass::startThread(std::function<void()> body, const char* name) {
  try {
    return plat::ThreadHandle::start(std::move(body), 0, name);
  } catch (const std::exception& e) {
    ui()->mvLogError(E_UNEXPECTED, std::string("Could not start the ") + name + " thread: " + e.what(),
                     "MainClass::mhStartup", kCatStartup);
    return nullptr;
  }
}

namespace {

// The passive addresses of `port` for one kind of socket; the failure of the look-up as
// a Windows Sockets code.
HRESULT passiveAddresses(int family, int type, int protocol, uint16_t port, addrinfo*& list) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  hints.ai_protocol = protocol;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(nullptr, service.c_str(), &hints, &list);
  if (rc != 0) return HRESULT_FROM_WIN32(rc == EAI_SYSTEM ? plat::wsaFromErrno(errno) : WSANO_RECOVERY);
  return S_OK;
}

// The end events of the threads and of the server loop, as mvMakeEndEvents makes them.
struct EndEvent {
  std::unique_ptr<plat::Event> MainClass::Events::*event;
  bool manualReset;
  bool initiallySet;
};
constexpr EndEvent kEndEvents[] = {
    {&MainClass::Events::stop, true, false},
    {&MainClass::Events::serverEnded, true, true},
    {&MainClass::Events::acceptThreadEnded, false, false},
    {&MainClass::Events::backupStop, true, false},
    {&MainClass::Events::backupEnded, true, true},
    {&MainClass::Events::notificationStop, true, false},
    {&MainClass::Events::notificationEnded, true, true},
    {&MainClass::Events::replicationStop, true, false},
    {&MainClass::Events::reloadSchedules, false, false},
    {&MainClass::Events::settingsChanged, false, false},
    {&MainClass::Events::replicationWake, false, false},
    {&MainClass::Events::replicationEnded, true, true},
};

}  // namespace

HRESULT MainClass::mhStartup() {
  if (!runOnce_) return S_OK;
  runOnce_ = false;
  mvInstallFailureLogs();
  mvStartStringsAndCaches();
  mvMakeEndEvents();
  HRESULT hr = mhStartCom();
  if (FAILED(hr)) return hr;
  if (FAILED(hr = mhVerifyRegistry())) return hr;
  if (FAILED(hr = mhGetPort(serverPort_, broadcastPort_))) return hr;
  return mhListen();
}

void MainClass::mvInstallFailureLogs() {
  // Connections to other servers that fail are written to the server's own log file
  // with their full text, where an administrator looks for connection trouble.
  CWinSocket::gvSetFailureLog(
      [](const CWinSocketException& e) { gbLogFailure(e.mhGetCode(), e.mzGetFunction(), e.mzGetErrorText()); });
  // The user-picture listing keeps the directory's pictures in the vault.
  gvInstallDirectoryPictureWriter();
}

void MainClass::mvStartStringsAndCaches() {
  std::string language = "GB";
  {
    Registry product;
    std::string value;
    if (product.mbOpen(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ) &&
        settings::glReadString(product.hKey, settings::kDefaultLanguage, value) == ERROR_SUCCESS)
      language = value;
  }
  gvInitStringManager(gpoGetStrFile(), "Corvane", nullptr, true, language);
  // Settings and vault facts that requests keep are read afresh from this start on.
  gvStartRequestCaches();
  // The vault control's UpgradeVaultEx runs the upgrade of this server.
  gvRegisterVaultUpgradeClass();
  gvForgetWriteThrough();
}

void MainClass::mvMakeEndEvents() {
  // The end events of the threads and of the server loop start set: none of them runs
  // yet. Each is reset just before its thread starts (mvStartThreads), so a stop after a
  // start-up that failed before that waits for nothing that will never end.
  for (const EndEvent& e : kEndEvents) events_.*e.event = std::make_unique<plat::Event>(e.manualReset, e.initiallySet);
}

HRESULT MainClass::mhStartCom() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    ui()->mvLogError(hr, "Could not initialize the COM library.", "MainClass::mhStartup", kCatStartup);
    return hr;
  }
  void* archive = nullptr;
  if (!archive_ &&
      SUCCEEDED(CoCreateInstance(CLSID_Archive, nullptr, CLSCTX_INPROC_SERVER, IID_OF(IArchive), &archive)))
    archive_ = static_cast<IArchive*>(archive);
  return hr;
}

HRESULT MainClass::mhListen() {
  addrinfo* list = nullptr;
  if (HRESULT hr = passiveAddresses(AF_UNSPEC, SOCK_STREAM, 0, serverPort_, list); FAILED(hr)) return hr;
  try {
    try {
      mvOpenListeners(list);
    } catch (CWinSocketException&) {
      freeaddrinfo(list);
      throw;
    }
    freeaddrinfo(list);
    mvSetListenerOptions();
    if (HRESULT hr = mhOpenDiscoverySocket(); FAILED(hr)) return hr;
    // The server's RSA pair is made before the first client is accepted, not in the first
    // conversation's time; and once the ports are bound, so that the time it takes never
    // lies between the choice of a port and its bind.
    CryptKeyStore::instance().mbMakeServerKeys(CryptSettings::gbUseOldCrypt());
    mvLogListening();
    mvStartServing();
  } catch (CWinSocketException& e) {
    return mhFailListening(e);
  }
  return S_OK;
}

void MainClass::mvOpenListeners(const addrinfo* addresses) {
  // A port that cannot be had is named with the setting that chose it.
  auto bindListener = [](CWinSocket& socket, const addrinfo& a) {
    try {
      socket.mvBind(a);
    } catch (const CWinSocketException& e) {
      throw CWinSocketException(
          e.mhGetCode(),
          "Could not bind to " + CWinSocket::mzEndpointText(a.ai_addr) + " (the server key's ServerPort).",
          e.mzGetFunction(), e.miGetWsaError());
    }
  };
  for (const addrinfo* a = addresses; a; a = a->ai_next) {
    // Each connection wakes one accept thread rather than every one: the thread that
    // waited least, once the listener waits last come, first served
    // (mvSetListenerOptions); blocking listeners until then (an accept thread waits in
    // accept itself).
    if (a->ai_family == AF_INET && !ipv4Listening_) {
      listen4_.mvCreate(*a, true);
      bindListener(listen4_, *a);
      listen4_.mvListen();
      ipv4Listening_ = true;
    } else if (a->ai_family == AF_INET6 && !ipv6Listening_) {
      listen6_.mvCreate(*a, true);
      bindListener(listen6_, *a);
      listen6_.mvListen();
      ipv6Listening_ = true;
    }
  }
}

void MainClass::mvSetListenerOptions() {
  // Every accepted socket takes the conversations' send time-out and no delay from
  // its listener (a status word goes at once): its conversation sets neither again.
  listenerOptions_ = (ipv4Listening_ || ipv6Listening_) &&
                     (!ipv4Listening_ || listen4_.mbSetAcceptedOptions(Connection::kWordTimeout, true)) &&
                     (!ipv6Listening_ || listen6_.mbSetAcceptedOptions(Connection::kWordTimeout, true));
  if (listenerOptions_) Connections::mpoGetInstance()->mvSetListenerOptions(Connection::kWordTimeout, true);
  // Every conversation begins with the client's header, which a client sends as it
  // connects: a connection is handed to accept with its header (one wake-up of the
  // accepting thread, not one for the connection and one for the header that follows
  // it), and one whose client says nothing for a second as before.
  if (ipv4Listening_) listen4_.mbAcceptOnceDataCame(kAcceptWithDataSeconds);
  if (ipv6Listening_) listen6_.mbAcceptOnceDataCame(kAcceptWithDataSeconds);
  // The accept thread that waited least takes the next connection: a server of sporadic
  // requests serves them on the same warm thread rather than on each of its accept
  // threads in turn.
  if (ipv4Listening_) listen4_.mbAcceptLastWaiterFirst();
  if (ipv6Listening_) listen6_.mbAcceptLastWaiterFirst();
}

HRESULT MainClass::mhOpenDiscoverySocket() {
  if (!ipv4Listening_) return S_OK;
  addrinfo* ul = nullptr;
  if (HRESULT hr = passiveAddresses(AF_INET, SOCK_DGRAM, IPPROTO_UDP, broadcastPort_, ul); FAILED(hr)) {
    listen4_.mvCloseQuiet();
    listen6_.mvCloseQuiet();
    return hr;
  }
  try {
    discovery_.mvOpen(*ul);
  } catch (CWinSocketException&) {
    freeaddrinfo(ul);
    throw;
  }
  freeaddrinfo(ul);
  return S_OK;
}

void MainClass::mvLogListening() {
  std::string text;
  if (ipv4Listening_ || ipv6Listening_) {
    sockaddr_storage local{};
    (ipv4Listening_ ? listen4_ : listen6_).mvGetSockAddr(local);
    bool allZero = false;
    std::string addr = addressText(local, allZero);
    if (addr.empty() || allZero)
      text = "Started listening on port " + std::to_string(serverPort_) + ".";
    else
      text = "Started listening on " + addr + ".";
  } else {
    text = "No address to listen on was found; the server accepts no connections.";
  }
  if (broadcastPort_ != serverPort_ && ipv4Listening_)
    text = text + " (using port " + std::to_string(broadcastPort_) + " for broadcast)";
  ui()->mvLogInformation(text, "MainClass::mhStartup", 0, kCatStartup, 0);
}

void MainClass::mvStartServing() {
  // Renames to forward to the other servers of replicated vaults, also those a
  // previous run left in the stores, go to the vaults' database-server connections.
  repl::gvStartReplicationReflector(repl::goServerReflectorSettings(),
                                    [](const GUID& vaultId, const Blob& command, Blob& reply) {
                                      return DbServerCommands::ghCallDbServer(vaultId, command, reply, nullptr);
                                    });
  // Control connections are taken from here on, before the start-up jobs have
  // started the directory synchronisation: its requests wait for that start.
  gvExpectADSyncStart();
  mvStartThreads(ipv4Listening_, ipv6Listening_);
}

HRESULT MainClass::mhFailListening(CWinSocketException& e) {
  // Every socket made, also one not yet listening, is closed.
  listen4_.mvCloseQuiet();
  listen6_.mvCloseQuiet();
  discovery_.mvClose(false);
  e.mvSetFunction("MainClass::mhStartup");
  HRESULT code = e.mhGetCode();
  ui()->mvLogError(code, cut(e.mzGetErrorText()), e.mzGetFunction(), kCatStartup);
  return code;
}

void MainClass::mvStartThreads(bool ipv4, bool ipv6) {
  // The listeners listen: from here on the server loop (mvRunServer) closes them and
  // ends the accept threads, and the stop waits for it.
  events_.serverEnded->reset();
  conversations_ = std::make_unique<plat::WorkerPool>(
      mullConversationPoolBound(), static_cast<size_t>(connectionStackKb_) * 1024, kConversationIdleMs, "connection");
  // Accepted connections wait for their first header here, before the accept threads run.
  waiter_ = std::make_unique<HeaderWaiter>(
      headerTimeout_, maxWaitingConnections_,
      [this](SOCKET socket, const std::string& host, int secondsLeft, const std::vector<uint8_t>& seen) {
        // A data socket is paired on the waiter's thread as on the accepting one.
        if (!mbPairDataSocketAtOnce(socket, nullptr, host, seen.data(), seen.size()))
          mvStartConnectionThread(socket, host, secondsLeft);
      },
      [this](const std::string& host) { mvReleasePeerSlot(host, PeerSlot::Waiting); });
  if (!waiter_->mbStart()) {
    ui()->mvLogError(E_UNEXPECTED, "Could not start the header waiter; each connection waits on a thread of its own.",
                     "MainClass::mhStartup", kCatStartup);
    waiter_.reset();
  }
  // Conversations paused for a wait the server imposes are held here, without a thread.
  paused_ = std::make_unique<PausedConversations>(maxWaitingConnections_);
  if (!paused_->mbStart()) {
    ui()->mvLogError(E_UNEXPECTED,
                     "Could not start the holder of paused conversations; each waits on its own thread instead.",
                     "MainClass::mhStartup", kCatStartup);
    paused_.reset();
  }
  uint32_t perFamily = listenThreads_ == 0 ? 1 : listenThreads_;
  for (int family = 0; family < 2; ++family) {
    bool v6 = family == 1;
    if (v6 ? !ipv6 : !ipv4) continue;
    for (uint32_t i = 0; i < perFamily; ++i) {
      auto h = startThread([this, v6] { muiListenThread(v6); }, v6 ? "accept6" : "accept4");
      if (i == 0) (v6 ? accept6Thread_ : accept4Thread_) = h;
    }
  }

  try {
    // A server started again in the same process finds the work manager of the last
    // one stopped.
    gpoGetWorkExecutor()->mvRenewManagerIfStopped();
    gpoGetWorkExecutor()->mlStartWork(std::make_shared<FunctorWorkItem<MainClass>>(this, &MainClass::mvRunStartupJobs),
                                      kWorkDeleteWhenFinished, "");
  } catch (const plat::ComError& e) {
    ui()->mvLogError(e.Error(), e.Description(), "MainClass::mhStartup", kCatStartup);
  }

  // A thread that does not run must not hold up the shutdown: its end event is set.
  events_.backupEnded->reset();
  backupThread_ = startThread([this] { muiBackupProc(); }, "backup");
  if (!backupThread_) events_.backupEnded->set();
  events_.notificationEnded->reset();
  notificationThread_ = startThread([this] { muiNotificationProc(); }, "notification");
  if (!notificationThread_) events_.notificationEnded->set();
  events_.replicationEnded->reset();
  replicationThread_ = startThread([this] { muiReplicationProc(); }, "replication");
  if (!replicationThread_) events_.replicationEnded->set();
  if (ipv4)
    discovery_.mvStart(serverPort_, [this](std::function<void()> body, const char* name) {
      return startThread(std::move(body), name);
    });
}

HRESULT MainClass::mhVerifyRegistry() {
  // The server key, the account lists' CanCreate and CanAttachTo, the own users' and the
  // computers' keys.
  const std::string paths[] = {
      serverKey_, settings::gzSettingKey(settings::kUsersList, 1), settings::gzSettingKey(settings::kUsersList, 2),
      settings::gzSettingKey(settings::kAdministrator), settings::gzSettingKey(settings::kFolders)};
  for (const std::string& path : paths) {
    Registry key;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ)) {
      ui()->mvLogError(E_ZLC_CANT_OPEN_REGISTRY,
                       "Could not read necessary registry information for the operation of this Corvane. Missing or "
                       "corrupt key:\n\nHKEY_LOCAL_MACHINE\\" +
                           path,
                       "MainClass::mhVerifyRegistry", kCatStartup);
      return E_ZLC_CANT_OPEN_REGISTRY;
    }
  }
  return S_OK;
}

HRESULT MainClass::mhGetPort(uint16_t& serverPort, uint16_t& broadcastPort) {
  Registry key;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, serverKey_.c_str(), KEY_READ)) {
    ui()->mvLogError(E_ZLC_CANT_OPEN_REGISTRY, "Could not open the Corvane registry section.", "MainClass::mhGetPort",
                     kCatStartup);
    return E_ZLC_CANT_OPEN_REGISTRY;
  }
  DWORD port = 0;
  if (settings::glReadDword(key.hKey, settings::kServerPort, port) != ERROR_SUCCESS) {
    ui()->mvLogWarning(E_ZLC_CANT_READ_REGISTRY,
                       "Could not read server port value from the registry. Using default port 3030.",
                       "MainClass::mhGetPort", kCatStartup);
    port = settings::kServerPort.defaultValue;
  }
  if (port >= 65535) {
    ui()->mvLogError(E_INVALIDARG, "Server port specified in registry is invalid.", "MainClass::mhGetPort",
                     kCatStartup);
    return E_INVALIDARG;
  }
  DWORD bport = 0;
  if (!readPort(key, settings::kBroadcastPort.value, bport)) bport = port;
  if (bport >= 65535) {
    ui()->mvLogError(E_INVALIDARG, "Broadcast port specified in registry is invalid.", "MainClass::mhGetPort",
                     kCatStartup);
    return E_INVALIDARG;
  }
  serverPort = static_cast<uint16_t>(port);
  broadcastPort = static_cast<uint16_t>(bport);
  return S_OK;
}

void MainClass::mvRunServer() {
  events_.stop->wait(INFINITE);
  ui()->mvLogInformation("Stopped accepting new requests.", "MainClass::mvRunServer", 0, kCatShutdown, 0);
  for (int i = 0; i < 120 && Connections::mpoGetInstance()->miGetCount() > 0; ++i) plat::sleepMs(500);
  for (CWinSocket* s : {&listen4_, &listen6_}) {
    if (s->miGetHandle() == INVALID_SOCKET) continue;
    try {
      s->mvClose();
    } catch (CWinSocketException& e) {
      e.mvSetFunction("MainClass::mvRunServer");
      ui()->mvLogError(e.mhGetCode(), cut(e.mzGetErrorText()), e.mzGetFunction(), kCatShutdown);
    }
  }
  while (runningAcceptThreads_.load() > 0) {
    if (events_.acceptThreadEnded->wait(10000) == WAIT_TIMEOUT) break;
  }
  // No accept thread adds to it any more: the connections still waiting for a header
  // are closed.
  if (waiter_) waiter_->mvStop();
  // Nor do paused conversations go on: they are closed.
  if (paused_) paused_->mvStop();
  events_.serverEnded->set();
}

void MainClass::mvSignalStop() {
  if (events_.stop) events_.stop->set();
}

bool MainClass::mbIsStopping() { return events_.stop && events_.stop->isSet(); }

bool MainClass::mbCheckDirtyShutdown(plat::Event* ended, DWORD milliseconds, const std::string& threadName) {
  if (!ended || ended->wait(milliseconds) != WAIT_TIMEOUT) return true;
  ui()->mvLogError(E_UNEXPECTED,
                   "Timeout occurred while waiting for the " + threadName + " to stop.\nShutdown will be dirty.",
                   "MainClass::mbCheckDirtyShutdown", kCatShutdown);
  return false;
}

void MainClass::mvStop() {
  if (!events_.stop || cleanedUp_) return;
  mvSignalStop();
  events_.backupStop->set();
  events_.replicationStop->set();
  discovery_.mvSignalStop();
  events_.notificationStop->set();

  mbCheckDirtyShutdown(discovery_.mpoGetEndedEvent(), 10000, "broadcast thread");
  mbCheckDirtyShutdown(events_.backupEnded.get(), 120000, "backup thread");
  mbCheckDirtyShutdown(events_.notificationEnded.get(), 120000, "notification thread");
  mbCheckDirtyShutdown(events_.replicationEnded.get(), INFINITE, "replication thread");
  mbCheckDirtyShutdown(events_.serverEnded.get(), INFINITE, "server thread");

  discovery_.mvClose(true);
  mvCleanUp();
  // The request connections have ended: write the queued retrieval records while the
  // vault sessions are still open.
  GetLogDbPusher::mvStopAll(GetLogSettings::mvCurrent().stopFlushMs);
  ReplicatorSet::mpoGetInstance()->mvCloseAll();
  // The reflector's thread ends (joined); what it has not delivered stays in its stores.
  repl::gvStopReplicationReflector();
  DbsMgr::mpoGetInstance()->mvCloseAll();
  gpoGetWaitHandler()->mvStop(INFINITE);
  {
    std::lock_guard<plat::CriticalSection> hold(lock_);
    for (auto& hook : stopHooks_) {
      try {
        hook();
      } catch (...) {
        plat::reportCaughtException("server stop hook");  // the other hooks and the stop go on
      }
    }
  }
  gvStopColdStorage();
  gvStopCleaner();
  gvStopCompressor();
  gvStopADSync();
  gvStopFileBackupCleaner();
  WorkManager& manager = gpoGetWorkExecutor()->moGetWorkManager();
  manager.moGetStopEvent().set();
  manager.mvSync();
}

void MainClass::mvCleanUp() {
  // The event objects stay: a thread that has not ended yet may still look at them.
  // What is given up here are the thread handles.
  cleanedUp_ = true;
  accept4Thread_.reset();
  accept6Thread_.reset();
  backupThread_.reset();
  notificationThread_.reset();
  replicationThread_.reset();
  discovery_.mvForgetThread();
}

size_t MainClass::mullConversationPoolBound() const {
  // The conversations (bounded by MaxConnectionThreads on their own; a resumed one waits
  // for a place as a new one does) and, beside them, the accept loops that took the
  // accept over from an accept thread that serves and wait in accept: a listener's
  // ListenThreads and one more each. A pool thread that serves a conversation from its
  // accept loop counts as a conversation. A conversation that a stall's closing made room
  // for starts beside the closing one (mvStartConnectionThread) while the pool has room,
  // else on the next thread that frees: the pool's threads never exceed this bound.
  const size_t perFamily = listenThreads_ == 0 ? 1 : listenThreads_;
  return static_cast<size_t>(maxConnectionThreads_) + 2 * (perFamily + 1);
}

int32_t MainClass::miGetPausedConversations() { return paused_ ? static_cast<int32_t>(paused_->muiGetHeld()) : 0; }

uint64_t MainClass::mullGetConversationThreadStarts() const {
  return conversations_ ? conversations_->mullGetThreadStarts() : 0;
}

void MainClass::mvAddStopHook(std::function<void()> hook) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  stopHooks_.push_back(std::move(hook));
}

void MainClass::mvAddStartupListener(std::function<void()> listener) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  startupListeners_.push_back(std::move(listener));
}

void MainClass::mvAddListener(std::function<void(unsigned, uint64_t)> listener) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  listeners_.push_back(std::move(listener));
}

void MainClass::gvSetStartupHookForTests(StartupHook hook) { startupHook.store(hook); }

namespace {

// The secret store's clean-up (SecretReferences.h): the sealed secrets nothing names any
// more (a user, a vault or a setting removed, a write a kill cut off between the secret
// and its value) once they are old enough not to be a write under way, and the
// temporary files of writes a kill cut off. One line says what went.
void sweepUnnamedSecrets(UserInterface* ui) {
  const char* source = "MainClass::mvRunStartupJobs";
  const SecretSweepReport report = gsSweepUnnamedSecrets(static_cast<int64_t>(std::time(nullptr)));
  for (const std::string& failure : report.failures)
    ui->mvLogWarning(E_FAIL, "The secret store's clean-up: " + failure, source, kCatStartup);
  const bool settled = !report.settledPending.empty() || report.pendingKept != 0;
  if (report.removedEntries.empty() && report.removedTemporaries.empty() && !settled) return;
  const auto list = [](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  std::string text = "The secret store's clean-up";
  if (settled) {
    text +=
        " settled the secrets that a stopped password change or removal of users had listed as pending: it "
        "removed " +
        std::to_string(report.settledPending.size()) + " file(s) that no setting names" +
        (report.settledPending.empty() ? std::string() : " (" + list(report.settledPending) + ")") + " and kept " +
        std::to_string(report.pendingKept) + " that a setting names";
    if (!report.removedEntries.empty() || !report.removedTemporaries.empty()) text += "; it";
  }
  if (!report.removedEntries.empty() || !report.removedTemporaries.empty()) text += " removed";
  if (!report.removedEntries.empty())
    text += " " + std::to_string(report.removedEntries.size()) +
            " sealed secret(s) that no setting names and that did not change for " +
            std::to_string(kUnnamedSecretGraceSeconds / 3600) + " hours (" + list(report.removedEntries) + ")";
  if (!report.removedTemporaries.empty())
    text += std::string(report.removedEntries.empty() ? " " : " and ") +
            std::to_string(report.removedTemporaries.size()) + " temporary file(s) of writes a stop cut off (" +
            list(report.removedTemporaries) + ")";
  ui->mvLogInformation(text + ".", source, 0, kCatStartup, 0);
}

}  // namespace

void MainClass::mvRunStartupJobs() {
  try {
    // What a stop or a kill cut off: removals are ended, installs are ended or undone,
    // moves of archive folders cleaned up, before the databases are opened.
    VaultCommands::gvSettleInterruptedRemovals();
    VaultCommands::gvSettleInterruptedInstalls();
    gvFinishInterruptedArchiveMoves();
    sweepUnnamedSecrets(ui());
    DbsMgr::mpoGetInstance()->mvOpenAll();
  } catch (const plat::ComError& e) {
    ui()->mvLogError(e.Error(), "Could not list the vaults of this server. Technical details:\n" + e.Description(),
                     "MainClass::mvRunStartupJobs", kCatStartup);
  }
  if (const StartupHook hook = startupHook.load()) hook();
  // Under the lock, and not once the stop has begun: a stop that comes first finds no
  // service it would miss, and one that comes later waits until every service it must
  // stop has started.
  std::lock_guard<plat::CriticalSection> hold(lock_);
  if (mbIsStopping()) return;
  gvStartColdStorage();
  gvStartCleaner();
  gvStartCompressor();
  gvStartADSync();
  gvStartFileBackupCleaner();
  for (auto& listener : startupListeners_) listener();
}

void MainClass::mvCallListeners(unsigned code, uint64_t data) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  auto copy = listeners_;
  for (auto& listener : copy) {
    try {
      listener(code, data);
    } catch (...) {
      plat::reportCaughtException("server event listener (event " + std::to_string(code) + ")");
    }
  }
}
