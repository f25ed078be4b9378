// Test support for file transfers end to end: a server on a throwaway state root with
// the archive storage and vault control modules registered from their built libraries
// (a copy of the build's registered template, RegisteredRoot.h),
// one vault "T" installed by the vault tool (on SQLite, in <root>/vaults), the scheme
// settings of the test, and clients of the project's client library.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CryptDataSocket.h"
#include "FileClient.h"
#include "IArchive.h"
#include "LsaPasswordStore.h"
#include "RecordingHost.h"
#include "RegisteredRoot.h"
#include "RegistryKeys.h"
#include "TestBytes.h"
#include "base/UserInterface.h"
#include "login/LoginConnection.h"
#include "login/LoginConnectionWin.h"
#include "login/LoginFailureLines.h"
#include "login/LoginThrottle.h"
#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempStateRoot.h"
#include "requests/RequestConnection.h"
#include "server/MainClass.h"
#include "vaultdb/ArchivePath.h"

namespace transfertest {

// Waits until `done` holds (something a server reaches on a thread of its own), at most
// `ms` milliseconds; whether it held.
inline bool awaitCondition(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using Bytes = std::vector<uint8_t>;
using plat::testing::shellQuoted;

inline const std::string kBin = CV_BIN_DIR;
inline const std::string kVault = "T";

struct Scheme {
  bool oldScheme;
  bool encryption;  // UseEncryption (header) and, in the old scheme, UseEncryptionFileTransfer
};

inline std::string schemeName(const ::testing::TestParamInfo<Scheme>& info) {
  return std::string(info.param.oldScheme ? "Old" : "Current") + (info.param.encryption ? "Encrypted" : "Plain");
}

using coretest::pattern;
using coretest::readBytes;

// Runs login_peer.py, a peer of the user requests written from the wire bytes alone,
// for one request `op` with the JSON `program`; what it printed.
inline std::string runLoginPeer(uint16_t port, int op, const std::string& program) {
  const std::string script = plat::testing::sourcePath("core/tests/transfer/login_peer.py");
  return plat::testing::outputOf("echo " + shellQuoted(program) + " | python3 " + shellQuoted(script) + " " +
                                 std::to_string(port) + " " + std::to_string(op) + " " + kVault + " 2>&1");
}

// Watches the delay after repeated failed log-ins while it lives: each wait is counted
// with its name, and `during` runs in its place on the waiting request's thread (so a
// request that `during` makes is served, or not, while the other one waits).
class DelayWatch {
 public:
  explicit DelayWatch(std::function<void()> during) : during_(std::move(during)) {
    LoginThrottle::gvSetWaitHook([this](const std::string& name, DWORD) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        names_.push_back(name);
      }
      if (during_) during_();
    });
  }
  ~DelayWatch() { LoginThrottle::gvSetWaitHook({}); }
  DelayWatch(const DelayWatch&) = delete;
  DelayWatch& operator=(const DelayWatch&) = delete;
  // The names of the waits so far.
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> hold(lock_);
    return names_;
  }

 private:
  std::function<void()> during_;
  std::mutex lock_;
  std::vector<std::string> names_;
};

// Guesses of one account's password in parallel: kThreads connections from
// kAddresses loopback addresses (127.0.0.30 and on; all of 127/8 reaches this machine),
// each trying again and again for the given time, while the server's password checks
// of the account are counted as they happen (through the login layer's attempt hook).
class ParallelGuesses {
 public:
  static constexpr int kThreads = 30;
  static constexpr int kAddresses = 10;
  // One guess from the source address; its answer.
  using Guess = std::function<HRESULT(const std::string& sourceAddress)>;

  explicit ParallelGuesses(std::string account) : account_(std::move(account)), start_(Clock::now()) {
    gvSetLoginAttemptHook([this](const std::string& name, HRESULT) {
      if (!plat::iequals(name, account_)) return;
      std::lock_guard<std::mutex> hold(lock_);
      checks_.push_back(sinceStart());
    });
  }
  ~ParallelGuesses() {
    mvStop();
    gvSetLoginAttemptHook({});
  }
  ParallelGuesses(const ParallelGuesses&) = delete;
  ParallelGuesses& operator=(const ParallelGuesses&) = delete;

  // The i-th of `count` attacking addresses: ten from 127.0.0.30 on, more from
  // 127.3.0.1 on.
  static std::string address(int i, int count = kAddresses) {
    if (count <= kAddresses) return "127.0.0." + std::to_string(30 + i % kAddresses);
    i %= count;
    return "127.3." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
  }

  // Starts the guessing threads; each stops at `forMs` after the start, and after at
  // most `maxGuesses` guesses of its own. Thread t guesses from addresses t, t + kThreads,
  // t + 2 * kThreads, ... of `addresses` in turn.
  void mvStart(const Guess& guess, int64_t forMs, int maxGuesses = 2000, int addresses = kAddresses) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      perAddress_.assign(addresses, 0);
    }
    for (int i = 0; i < kThreads; ++i)
      threads_.emplace_back([this, guess, forMs, maxGuesses, addresses, i] {
        for (int n = 0; n < maxGuesses && sinceStart() < forMs && !stopNow_; ++n) {
          const int from = (i + n * kThreads) % addresses;
          const HRESULT hr = guess(address(from, addresses));
          std::lock_guard<std::mutex> hold(lock_);
          ++answers_;
          ++perAddress_[from];
          if (hr == S_OK) ++successes_;
        }
      });
  }
  // Ends the guessing: each thread stops after the guess it is in.
  void mvStopNow() {
    stopNow_ = true;
    mvStop();
  }
  // Waits for the threads to end.
  void mvStop() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }
  // Milliseconds since this object was made.
  int64_t sinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }
  // The checks of the account that happened in [fromMs, toMs) after the start.
  int checksBetween(int64_t fromMs, int64_t toMs) {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (int64_t at : checks_) n += at >= fromMs && at < toMs;
    return n;
  }
  int checks() { return checksBetween(0, INT64_MAX); }
  int answers() {
    std::lock_guard<std::mutex> hold(lock_);
    return answers_;
  }
  int successes() {
    std::lock_guard<std::mutex> hold(lock_);
    return successes_;
  }
  // The fewest guesses answered from one address.
  int fewestFromAnAddress() {
    std::lock_guard<std::mutex> hold(lock_);
    return perAddress_.empty() ? 0 : *std::min_element(perAddress_.begin(), perAddress_.end());
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::string account_;
  Clock::time_point start_;
  std::mutex lock_;
  std::vector<int64_t> checks_;
  int answers_ = 0;
  int successes_ = 0;
  std::vector<int> perAddress_;  // guesses answered, by address
  std::atomic<bool> stopNow_{false};
  std::vector<std::thread> threads_;
};

class TransferTest : public ::testing::TestWithParam<Scheme> {
 protected:
  // Settings a test wants before the server starts (registry is ready).
  virtual void configure() {}
  // Further options of the vault tool's install of vault T (its database); none: SQLite.
  virtual std::string vaultInstallOptions() { return {}; }

  void SetUp() override {
    plat::resetRegistryForTests();
    root_ = std::make_unique<plat::testing::TempStateRoot>();
    const std::string rootArg = " --root " + shellQuoted(root_->path());
    std::string registered;
    ASSERT_TRUE(coretest::registerComponents(root_->path(), false, registered)) << registered;
    std::string installed;
    ASSERT_EQ(plat::testing::run(shellQuoted(kBin + "/cvvault") + rootArg + " install --register-root " +
                                     shellQuoted("Vaults=" + root_->path() + "/vaults") + vaultInstallOptions() + " " +
                                     shellQuoted("<local>\\Vaults\\" + kVault) + " 2>&1",
                                 &installed),
              0)
        << installed;
    plat::resetRegistryForTests();
    // The keys a server checks for at start-up.
    for (const char* sub : {"\\CanCreate", "\\CanAttachTo", "\\VelloranUsers", "\\Computers"}) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (std::string(kServerKey) + sub).c_str(), 0, nullptr, 0,
                               KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    port_ = plat::testing::freePort();
    setServerDword("ServerPort", port_);
    setServerDword("BroadcastPort", plat::testing::freePort());
    setServerDword("ListenThreads", 2);
    scheme_ = GetParam();
    setProductDword("Cryptography", "UseOldCrypt", scheme_.oldScheme ? 1 : 0);
    setProductDword("", "UseEncryption", scheme_.encryption ? 1 : 0);
    setProductDword("", "UseEncryptionFileTransfer", scheme_.encryption ? 1 : 0);
    configure();
    gvForgetUseEncryption();
    gvForgetTokenSettings();
    LoginThrottle::instance().mvForget();      // each case's server starts with no past tries
    LoginFailureLines::instance().mvForget();  // nor past refusals' lines
    TransferSettings::gvReload();
    TransferSecret::instance().mvForget();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // A port found free may be taken by another test's process before the server binds
    // it: the server then starts again on other free ports.
    for (int attempt = 1;; ++attempt) {
      server_ = std::make_unique<MainClass>();
      const HRESULT started = server_->mhStartup();
      if (started == E_ZLC_SOCKET_CANT_BIND && attempt < 4) {
        server_.reset();
        port_ = plat::testing::freePort();
        setServerDword("ServerPort", port_);
        setServerDword("BroadcastPort", plat::testing::freePort());
        continue;
      }
      ASSERT_EQ(started, S_OK);
      break;
    }
    loop_ = plat::ThreadHandle::start([this] { server_->mvRunServer(); });
  }

  void TearDown() override {
    if (server_) server_->mvStop();
    if (loop_) loop_->wait(30000);
    // The stop does not wait for the connection threads, and they use the server object:
    // a data socket whose request failed waits for it, looking at the stop once a second.
    // The object goes only when they have ended.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A short pause between looks, not a spin: the other jobs of a parallel test run need
    // the processor more than this wait does.
    while (server_ && server_->miGetConnectionThreads() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server_.reset();
    if (logHost_) {
      gpoGetUserInterface()->mvSetHost(nullptr);
      logHost_->Release();
      logHost_ = nullptr;
    }
    CoUninitialize();
    plat::freeUnusedLibraries();
    plat::resetRegistryForTests();
    root_.reset();
  }

  // The vault as an installation with own users leaves it: connect type `connectType`,
  // no default users, the administrator "Admin" with `adminPassword`, and the vault's
  // database account "vaultsql" (password "sql-secret") that request 259 hands out.
  void setOwnUsersVault(DWORD connectType, const std::string& adminPassword) {
    const std::string vaultKey = std::string(kVaultsKey) + "\\" + kVault;
    const char* adminSecret = "0c000000-0000-4000-8000-000000000001";
    const char* sqlSecret = "0c000000-0000-4000-8000-0000000000ff";
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "ConnectType", connectType), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, vaultKey, "UseDefaultUsers", 0), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey + "\\VelloranUsers", "Admin", adminSecret),
              ERROR_SUCCESS);
    gvStorePrivateData(adminSecret, adminPassword);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlUsername", "vaultsql"), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, vaultKey, "SqlPWGuid", sqlSecret), ERROR_SUCCESS);
    gvStorePrivateData(sqlSecret, "sql-secret");
  }
  void setServerDword(const char* name, DWORD value) {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, name, value), ERROR_SUCCESS);
  }
  void setProductDword(const std::string& sub, const char* name, DWORD value) {
    std::string key = kProductKey;
    if (!sub.empty()) key += "\\" + sub;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, name, value), ERROR_SUCCESS);
  }

  cvclient::ClientOptions options() const {
    cvclient::ClientOptions o;
    o.port = port_;
    o.useOldCrypt = scheme_.oldScheme;
    o.useEncryption = scheme_.encryption;
    o.useEncryptionFileTransfer = scheme_.encryption;
    o.timeoutSeconds = 30;
    return o;
  }

  cvclient::FileRequest request(int32_t fileId, int32_t archiveType = 0) const {
    cvclient::FileRequest r;
    r.vault = kVault;
    r.fileId = fileId;
    r.archiveType = archiveType;
    r.fileName = "part.bin";
    r.dateStamp = 46000.5;
    return r;
  }

  // A file in the state root with the bytes.
  std::string file(const Bytes& bytes) {
    const std::string path = root_->path() + "/in-" + std::to_string(++files_) + ".bin";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string outPath() { return root_->path() + "/out-" + std::to_string(++files_) + ".bin"; }

  // Version `revision` of a document as the server sends it (a new conversation).
  Bytes fetch(int32_t fileId, int32_t revision, int64_t uid, HRESULT* result = nullptr) {
    cvclient::FileClient client(options());
    cvclient::FileRequest r = request(fileId);
    r.revision = revision;
    r.versionUid = uid;
    const std::string out = outPath();
    HRESULT hr = client.GetFile(r, cvclient::LocalSink{-1, out});
    if (result) *result = hr;
    Bytes bytes = hr == S_OK ? readBytes(out) : Bytes{};
    ::unlink(out.c_str());
    return bytes;
  }

  // The head version of an item, asked of the archive storage module directly.
  int32_t headRevision(int32_t fileId, int32_t archiveType = 0) {
    ArchivePath paths;
    plat::ComPtr<IArchive> archive;
    EXPECT_EQ(CoCreateInstance(CLSID_Archive, archive), S_OK);
    int32_t head = -1;
    EXPECT_EQ(archive->GetHeadRevision(paths.moGetLocalPath(kVault, fileId, archiveType), &head), S_OK);
    return head;
  }

  // The server's log messages from the first call on, until the case ends (call it in
  // configure() to see those of the start).
  RecordingHost& log() {
    if (!logHost_) {
      logHost_ = new RecordingHost();
      gpoGetUserInterface()->mvSetHost(logHost_);
    }
    return *logHost_;
  }
  // How many of the recorded messages hold the text.
  int logged(const std::string& text) {
    int n = 0;
    for (const RecordingHost::Entry& e : log().entries()) n += e.message.find(text) != std::string::npos;
    return n;
  }

  std::string localPath(int32_t fileId, int32_t archiveType = 0) {
    ArchivePath paths;
    return paths.moGetLocalPath(kVault, fileId, archiveType);
  }

  // One answer of the vault database, through its own command-line client. The server
  // may be writing at the same moment: the client waits for its lock (up to 20 s) as the
  // server's sessions do, instead of failing at once.
  std::string sql(const std::string& query) {
    return plat::testing::outputOf("sqlite3 -cmd '.timeout 20000' " +
                                   shellQuoted(root_->path() + "/vaults/" + kVault + "/" + kVault + ".sqlite") + " " +
                                   shellQuoted(query));
  }

  std::unique_ptr<plat::testing::TempStateRoot> root_;
  std::unique_ptr<MainClass> server_;
  std::shared_ptr<plat::ThreadHandle> loop_;
  RecordingHost* logHost_ = nullptr;
  uint16_t port_ = 0;
  Scheme scheme_{};
  int files_ = 0;
};

}  // namespace transfertest
