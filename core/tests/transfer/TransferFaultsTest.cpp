// File transfers that go wrong, and the load and sizes a server must take: uploads
// that stop, lie about their size or digest, or are answered negatively commit nothing
// and leave no stray files; a client process killed in mid-data likewise; many clients
// at once, and many first reads of one version; a file larger than 2^31 bytes;
// Op_MoveFile's drop folder; keep-alive pairing of data sockets; and an independent
// client written from the wire bytes alone (wire_client.py).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "CHeader.h"
#include "CWinSocket.h"
#include "FileDataStream.h"
#include "TransferFixture.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TestMount.h"

namespace transfertest {
namespace {

using cvclient::FaultHooks;
using cvclient::FileClient;
using cvclient::LocalSink;
using cvclient::LocalSource;

// Waits for a condition the server reaches on its own thread (an abandoned upload's
// clean-up, a socket it closes); false when it is not reached within the bound.
bool eventually(const std::function<bool()>& done, int boundMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The names under a folder (recursively, relative to it); empty when it does not exist.
std::set<std::string> entriesUnder(const std::string& folder, const std::string& prefix = "") {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.insert(prefix + name);
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      for (const auto& inner : entriesUnder(folder + "/" + name, prefix + name + "/")) names.insert(inner);
  }
  ::closedir(dir);
  return names;
}

// The largest regular file under a folder.
int64_t largestFileUnder(const std::string& folder) {
  int64_t largest = 0;
  for (const auto& name : entriesUnder(folder)) {
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      largest = std::max<int64_t>(largest, st.st_size);
  }
  return largest;
}

std::string text(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// The server side of established TCP connections on `port` (IPv4 and IPv6).
int serverSocketsOn(uint16_t port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string contents;
    if (plat::readFile(table, contents) != 0) continue;
    std::istringstream lines(contents);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "01") ++count;
    }
  }
  return count;
}

std::string sha256Of(const std::string& path) {
  std::string sum = plat::testing::outputOf("sha256sum " + shellQuoted(path));
  return sum.substr(0, sum.find(' '));
}

class TransferFaults : public TransferTest {
 protected:
  bool digestTravels() const { return !scheme_.oldScheme; }
};

// --- Interrupted and refused uploads -------------------------------------------------

struct UploadFault {
  const char* name;
  FaultHooks hooks;
  bool needsDigest;  // only where a digest follows the data
  bool addOnly;      // the announced size is held against the header's for every store but Op_PutFile
  HRESULT expected;  // the client's result; 0 = any failure
};

std::vector<UploadFault> uploadFaults() {
  std::vector<UploadFault> cases;
  auto add = [&](const char* name, auto set, bool needsDigest, HRESULT expected) {
    UploadFault f{name, {}, needsDigest, false, expected};
    set(f.hooks);
    cases.push_back(f);
  };
  add(
      "stops after 1.5 MB", [](FaultHooks& h) { h.stopAfterBytes = 1500000; }, false, 0);
  add(
      "stops before any data", [](FaultHooks& h) { h.stopAfterBytes = 0; }, false, 0);
  add(
      "wrong digest", [](FaultHooks& h) { h.digest = FaultHooks::Digest::Wrong; }, true, cvclient::kBadDigest);
  add(
      "short digest", [](FaultHooks& h) { h.digest = FaultHooks::Digest::Short; }, true, cvclient::kBadDigest);
  add(
      "negative answer", [](FaultHooks& h) { h.answerWord = static_cast<int32_t>(E_FAIL); }, false, E_FAIL);
  add(
      "announces more than the header", [](FaultHooks& h) { h.sizeDelta = 4096; }, false, E_ZLC_SOCKET_CANT_RECEIVE);
  add(
      "announces less than the header", [](FaultHooks& h) { h.sizeDelta = -4096; }, false, E_ZLC_SOCKET_CANT_RECEIVE);
  cases[cases.size() - 1].addOnly = cases[cases.size() - 2].addOnly = true;
  return cases;
}

TEST_P(TransferFaults, InterruptedAndRefusedUploadsCommitNothing) {
  const Bytes data = pattern(2500000, 11);
  const Bytes v1 = pattern(30000, 12);
  int32_t doc = 100;
  for (const UploadFault& fault : uploadFaults()) {
    if (fault.needsDigest && !digestTravels()) continue;
    for (const bool put : {false, true}) {
      if (put && fault.addOnly) continue;
      SCOPED_TRACE(std::string(fault.name) + (put ? ", Op_PutFile of version 2" : ", Op_AddFile"));
      ++doc;
      cvclient::FileRequest r = request(doc);
      if (put) {
        FileClient first(options());
        ASSERT_EQ(first.AddFile(r, LocalSource{-1, file(v1), -1}), S_OK) << first.last().text;
        r.revision = 1;
      }
      const std::set<std::string> before = entriesUnder(localPath(doc));
      const int32_t head = put ? 1 : 0;

      FileClient faulty(options());
      faulty.mvSetFaults(fault.hooks);
      const HRESULT hr =
          put ? faulty.PutFile(r, LocalSource{-1, file(data), -1}) : faulty.AddFile(r, LocalSource{-1, file(data), -1});
      if (fault.expected != 0)
        EXPECT_EQ(hr, fault.expected) << faulty.last().text;
      else
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
      faulty.mvClose();

      // The server abandons on its own thread; the folder returns to what it was.
      EXPECT_TRUE(eventually([&] { return entriesUnder(localPath(doc)) == before; }))
          << "before: " << text(before) << "\nafter: " << text(entriesUnder(localPath(doc)));
      EXPECT_EQ(headRevision(doc), head);

      // The server still serves the document.
      if (put) {
        EXPECT_EQ(fetch(doc, 1, 700 + doc), v1);
      }
      FileClient normal(options());
      const HRESULT again =
          put ? normal.PutFile(r, LocalSource{-1, file(data), -1}) : normal.AddFile(r, LocalSource{-1, file(data), -1});
      ASSERT_EQ(again, S_OK) << normal.last().text;
      EXPECT_EQ(headRevision(doc), head + 1);
      EXPECT_EQ(fetch(doc, head + 1, 900 + doc), data);
    }
  }
}

// --- A piece that fails in the middle of the data -----------------------------------

// Fails piece `at` of the transfers in one direction while it lives (FileDataStream's
// piece hook; client and server share the process, and in each operation one side
// sends and the other receives).
struct PieceFailure {
  PieceFailure(bool sending, int64_t at) {
    FileDataStream::gvSetPieceHook([sending, at](bool direction, int64_t piece) {
      if (direction == sending && piece == at) throw CWinSocketException(NTE_BAD_DATA, "Cryptographic failure.", {}, 0);
    });
  }
  ~PieceFailure() { FileDataStream::gvSetPieceHook({}); }
};

TEST_P(TransferFaults, APieceFailingInTheMiddleOnEitherSideCommitsNothing) {
  struct Case {
    const char* name;
    bool add;      // Op_AddFile, else Op_GetFile
    bool sending;  // the side that sends fails its piece, else the side that receives
    // The client's result is the same for every size. Not so when the server fails an
    // add: a client still sending may find the data socket closed before it reads the
    // server's code, depending on how much the socket buffers took.
    bool sameResult;
  };
  const Case cases[] = {
      {"add, the client's piece", true, true, true},
      {"add, the server's piece", true, false, false},
      {"get, the server's piece", false, true, true},
      {"get, the client's piece", false, false, true},
  };
  // Three pieces of 1 MiB take the direct path, twelve the parallel one (where the
  // scheme has it); both must end alike.
  struct Size {
    size_t bytes;
    int64_t failing;
  };
  const Size sizes[] = {{3u << 20, 1}, {(12u << 20) + 77, 7}};
  int32_t doc = 300;
  for (const Case& c : cases) {
    HRESULT first = S_OK;
    for (const Size& size : sizes) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size.bytes) + " bytes");
      const Bytes data = pattern(size.bytes, static_cast<uint32_t>(++doc));
      cvclient::FileRequest r = request(doc);
      const std::set<std::string> before = entriesUnder(localPath(doc));
      HRESULT hr;
      if (c.add) {
        FileClient client(options());
        {
          PieceFailure failure(c.sending, size.failing);
          hr = client.AddFile(r, LocalSource{-1, file(data), -1});
        }
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        // The server abandons on its own thread; the folder returns to what it was.
        EXPECT_TRUE(eventually([&] { return entriesUnder(localPath(doc)) == before; }))
            << "before: " << text(before) << "\nafter: " << text(entriesUnder(localPath(doc)));
        EXPECT_EQ(headRevision(doc), 0);
        FileClient again(options());
        ASSERT_EQ(again.AddFile(r, LocalSource{-1, file(data), -1}), S_OK) << again.last().text;
      } else {
        FileClient adder(options());
        ASSERT_EQ(adder.AddFile(r, LocalSource{-1, file(data), -1}), S_OK) << adder.last().text;
        r.revision = 1;
        r.versionUid = 500 + doc;
        const std::string out = outPath();
        FileClient client(options());
        {
          PieceFailure failure(c.sending, size.failing);
          hr = client.GetFile(r, LocalSink{-1, out});
        }
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        EXPECT_FALSE(plat::testing::pathExists(out)) << "a failed get leaves no file";
      }
      // The server still serves the document whole.
      EXPECT_EQ(fetch(doc, 1, 700 + doc), data);
      if (first == S_OK) first = hr;
      if (c.sameResult) {
        EXPECT_EQ(hr, first) << "the parallel path ends as the direct one";
      }
    }
  }
}

// --- A client process killed in mid-data ---------------------------------------------

TEST_P(TransferFaults, ClientProcessKilledInMidDataCommitsNothing) {
  const int32_t doc = 61;
  const std::string source = root_->path() + "/big.bin";
  {
    const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 200ll << 20), 0);
    const Bytes block = pattern(1 << 20, 61);
    for (int64_t at : {0ll, 50ll << 20, 150ll << 20, (200ll << 20) - (1 << 20)})
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(port_)};
  if (scheme_.oldScheme) args.push_back("--old-crypt");
  if (!scheme_.encryption) {
    args.push_back("--no-encryption");
    args.push_back("--no-file-encryption");
  }
  for (const std::string& a : {std::string("add"), std::string("--vault"), kVault, std::string("--file-id"),
                               std::to_string(doc), std::string("--name"), std::string("big.bin"), source})
    args.push_back(a);

  plat::testing::Child client;
  ASSERT_TRUE(client.Start(kBin + "/cvfile", args, {}, root_->path() + "/cvfile.out", root_->path() + "/cvfile.err"));
  // Killed once the server holds part of the data (at least 8 MiB, far from the end).
  const bool receiving = eventually([&] { return largestFileUnder(localPath(doc)) >= (8 << 20); });
  client.Signal(SIGKILL);
  EXPECT_EQ(client.Wait(10000), 128 + SIGKILL)
      << plat::testing::outputOf("cat " + shellQuoted(root_->path() + "/cvfile.err"));
  ASSERT_TRUE(receiving) << "the server never received 8 MiB";

  EXPECT_TRUE(eventually([&] { return entriesUnder(localPath(doc)).empty(); })) << text(entriesUnder(localPath(doc)));
  EXPECT_EQ(headRevision(doc), 0);

  const Bytes small = pattern(5000, 62);
  FileClient again(options());
  ASSERT_EQ(again.AddFile(request(doc), LocalSource{-1, file(small), -1}), S_OK) << again.last().text;
  EXPECT_EQ(fetch(doc, 1, 61001), small);
}

// --- Many clients at once ------------------------------------------------------------

// One flag per concurrent client, each written by its own client's thread only. Not a
// std::vector<bool>: that packs 64 flags into one machine word, and two threads that set
// neighbouring flags at once can lose one of the writes, so that a client that got the
// right bytes was reported as having got wrong ones.
using ClientFlags = std::vector<char>;

// Each client holds two connections (control and data) from the same address.
class TransferLoad : public TransferTest {
 protected:
  void configure() override { setServerDword("MaxConnectionsPerAddress", 256); }
  // 64 clients at once, each adding its document and reading it back in one
  // conversation with its data socket; every one must succeed.
  void runSixtyFourClients();
};

void TransferLoad::runSixtyFourClients() {
  constexpr int kClients = 64;
  std::vector<HRESULT> added(kClients, E_FAIL), read(kClients, E_FAIL);
  ClientFlags equal(kClients, false);
  std::vector<std::string> failures(kClients);
  std::vector<std::string> sources(kClients);
  for (int i = 0; i < kClients; ++i) sources[i] = file(pattern(100000 + 977 * i, 200 + i));
  std::latch start(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      FileClient client(options());
      start.arrive_and_wait();
      cvclient::FileRequest r = request(2000 + i);
      added[i] = client.AddFile(r, LocalSource{-1, sources[i], -1});
      if (added[i] != S_OK) {
        failures[i] = client.last().text;
        return;
      }
      r.revision = 1;
      r.versionUid = 50000 + i;
      const std::string out = root_->path() + "/many-" + std::to_string(i) + ".bin";
      read[i] = client.GetFile(r, LocalSink{-1, out});
      failures[i] = client.last().text;
      equal[i] = read[i] == S_OK && readBytes(out) == readBytes(sources[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(added[i], S_OK) << "client " << i << ": " << failures[i];
    EXPECT_EQ(read[i], S_OK) << "client " << i << ": " << failures[i];
    EXPECT_TRUE(equal[i]) << "client " << i;
  }
}

TEST_P(TransferLoad, SixtyFourClientsAddAndReadTheirOwnDocuments) { runSixtyFourClients(); }

INSTANTIATE_TEST_SUITE_P(Schemes, TransferLoad, ::testing::Values(Scheme{false, true}, Scheme{true, false}),
                         schemeName);

// The shipped per-address bound (64) counts conversations: 64 clients behind one
// address (an office behind NAT) each run a transfer with its data socket at once.
class TransferLoadOneAddress : public TransferLoad {
 protected:
  void configure() override {}
};

TEST_P(TransferLoadOneAddress, SixtyFourClientsUnderTheShippedBound) { runSixtyFourClients(); }

INSTANTIATE_TEST_SUITE_P(Schemes, TransferLoadOneAddress, ::testing::Values(Scheme{false, true}, Scheme{true, false}),
                         schemeName);

TEST_P(TransferFaults, SixteenFirstReadsOfOneVersionAtOnce) {
  constexpr int kReaders = 16;
  const int32_t doc = 71;
  const Bytes v1 = pattern(300000, 71);
  FileClient writer(options());
  ASSERT_EQ(writer.AddFile(request(doc), LocalSource{-1, file(v1), -1}), S_OK) << writer.last().text;

  std::vector<HRESULT> results(kReaders, E_FAIL);
  ClientFlags equal(kReaders, false);
  std::latch start(kReaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      FileClient client(options());
      cvclient::FileRequest r = request(doc);
      r.revision = 1;
      r.versionUid = 7100;  // recorded by whichever read comes first
      const std::string out = root_->path() + "/same-" + std::to_string(i) + ".bin";
      start.arrive_and_wait();
      results[i] = client.GetFile(r, LocalSink{-1, out});
      equal[i] = results[i] == S_OK && readBytes(out) == v1;
      if (results[i] == S_OK && !equal[i]) {
        const Bytes got = readBytes(out);
        size_t k = 0;
        while (k < got.size() && k < v1.size() && got[k] == v1[k]) ++k;
        std::fprintf(stderr, "reader %d: %zu bytes arrived, the first difference at byte %zu; %s\n", i, got.size(), k,
                     client.last().text.c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(results[i], S_OK) << "reader " << i << ": " << cvclient::gzResultText(results[i]);
    EXPECT_TRUE(equal[i]) << "reader " << i;
  }
}

// --- Keep-alive pairing of data sockets ----------------------------------------------

TEST_P(TransferFaults, ConversationReusesItsFirstDataSocket) {
  const Bytes a = pattern(1500000, 81), b = pattern(4000, 82);
  FileClient conversation(options());
  ASSERT_EQ(conversation.AddFile(request(81), LocalSource{-1, file(a), -1}), S_OK) << conversation.last().text;
  EXPECT_TRUE(conversation.mbDataSocketKept());
  cvclient::FileRequest get = request(81);
  get.revision = 1;
  get.versionUid = 8101;
  const std::string out = outPath();
  ASSERT_EQ(conversation.GetFile(get, LocalSink{-1, out}), S_OK) << conversation.last().text;
  EXPECT_EQ(readBytes(out), a);
  ASSERT_EQ(conversation.AddFile(request(82), LocalSource{-1, file(b), -1}), S_OK) << conversation.last().text;
  EXPECT_TRUE(conversation.mbConversationOpen());
  EXPECT_TRUE(conversation.mbDataSocketKept());
  // The server holds this conversation's control socket and one data socket.
  EXPECT_TRUE(eventually([&] { return serverSocketsOn(port_) == 2; })) << serverSocketsOn(port_);
  EXPECT_EQ(server_->miGetPendingDataSockets(), 0);
  EXPECT_EQ(fetch(82, 1, 8201), b);
}

TEST_P(TransferFaults, DataSocketNobodyWaitsForIsNotPaired) {
  AddrInfoList list;
  ASSERT_EQ(ghGetStreamAddrInfo("127.0.0.1", std::to_string(port_), list), 0);
  ASSERT_FALSE(list.mbIsEmpty());
  CWinSocket stray;
  try {
    stray.mvCreate(list[0], true);
    stray.mvConnect(list[0]);
    CHeader header;
    header.mvSetOperation(Op_Data);
    header.mvSetFlags(2);
    header.mvSetTransferGuid(plat::newGuid());
    header.mvSendHeader(stray, 10);
  } catch (const CWinSocketException& e) {
    const std::string why = e.mzGetErrorText();
    FAIL() << why;
  }
  ASSERT_TRUE(eventually([&] { return server_->miGetPendingDataSockets() == 1; }));

  // Meanwhile a real conversation pairs its own data socket and is served.
  const Bytes a = pattern(200000, 91);
  FileClient client(options());
  ASSERT_EQ(client.AddFile(request(91), LocalSource{-1, file(a), -1}), S_OK) << client.last().text;
  cvclient::FileRequest get = request(91);
  get.revision = 1;
  get.versionUid = 9101;
  const std::string out = outPath();
  ASSERT_EQ(client.GetFile(get, LocalSink{-1, out}), S_OK) << client.last().text;
  EXPECT_EQ(readBytes(out), a);
  EXPECT_EQ(server_->miGetPendingDataSockets(), 1) << "the stray socket was paired with a request";

  // A stopping server gives up on it soon.
  client.mvClose();
  server_->mvStop();
  EXPECT_TRUE(eventually([&] { return server_->miGetPendingDataSockets() == 0; }, 5000));
  stray.mvCloseQuiet();
}

// Requests the server cannot serve are answered with their code on the socket the
// client waits on, not by closing the connection: a vault that does not exist (its file
// requests, the read and the add), and an add whose file does not fit on the vault's
// disk (a 256 KiB tmpfs over the document's archive folder; the client sends the whole
// 16 MiB and hears E_ZLC_ARCHIVE_DISK_FULL, and the log says the disk is full). The
// server serves the next request as before.
TEST_P(TransferFaults, RefusedRequestsAreAnsweredWithTheirCode) {
  const int32_t doc = 61;
  const std::string archiveFolder = [&] {
    const std::string path = localPath(doc), vaultFolder = root_->path() + "/vaults/" + kVault + "/";
    return vaultFolder + path.substr(vaultFolder.size(), path.find('/', vaultFolder.size()) - vaultFolder.size());
  }();
  const Bytes big = pattern(16 << 20, 61);
  const std::string bigFile = file(big);
  const struct {
    const char* what;
    std::string vault;
    bool read;
    bool fullDisk;
    HRESULT result;
    const char* logLine;
  } cases[] = {
      {"an add to a vault that does not exist", "Nope", false, false, E_ZLC_VAULT_DOESNT_EXIST, "vault 'Nope'"},
      {"a read of a vault that does not exist", "Nope", true, false, E_ZLC_VAULT_DOESNT_EXIST, "vault 'Nope'"},
      {"an add that does not fit on the disk", kVault, false, true, E_ZLC_ARCHIVE_DISK_FULL, "Disk full."},
  };
  for (const auto& c : cases) {
    // Detached at the end of the case on every path, a file the server still holds
    // there or not (TestMount.h).
    std::optional<plat::testing::TestMount> disk;
    if (c.fullDisk) {
      disk.emplace(plat::testing::TestMount::tmpfs(archiveFolder, "256k"));
      if (!disk->mounted()) {
        std::cout << "skipped: " << c.what << " (no tmpfs could be mounted here)\n";
        continue;
      }
    }
    const int before = logged(c.logLine);
    cvclient::FileRequest r = request(doc);
    r.vault = c.vault;
    FileClient client(options());
    HRESULT hr;
    if (c.read) {
      r.revision = 1;
      r.versionUid = 5;
      hr = client.GetFile(r, LocalSink{-1, outPath()});
    } else {
      hr = client.AddFile(r, LocalSource{-1, bigFile, -1});
    }
    EXPECT_EQ(hr, c.result) << c.what << ": " << client.last().text;
    EXPECT_GT(logged(c.logLine), before) << c.what;
  }
  FileClient after(options());
  ASSERT_EQ(after.AddFile(request(doc), LocalSource{-1, file(pattern(1000, 62)), -1}), S_OK) << after.last().text;
}

// A client that sends no checksum to a server that expects one (the two sides'
// settings differ): the server stops waiting for the digest after a few seconds, not
// after the minute of a stalled peer, and both sides name the settings as the cause.
TEST_P(TransferFaults, AChecksumSettingThatDiffersIsExplainedAtOnce) {
  if (GetParam().oldScheme) return;  // the old scheme carries no digest
  log();                             // the server's messages are recorded from here on
  cvclient::ClientOptions o = options();
  o.useChecksum = false;
  FileClient client(o);
  const auto start = std::chrono::steady_clock::now();
  const HRESULT hr = client.AddFile(request(63), LocalSource{-1, file(pattern(100000, 63)), -1});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(hr, 0);
  EXPECT_LT(seconds, FileDataStream::kDigestTimeout + 10.0) << "the explanation waited for the stalled-peer bound";
  const std::string said = cvclient::gzFailureText(hr, client.last().text);
  EXPECT_NE(said.find("checksum settings of the two sides differ"), std::string::npos) << said;
  EXPECT_GT(logged(kNoDigestText), 0);
  // The same client with the server's setting stores the file.
  FileClient matching(options());
  EXPECT_EQ(matching.AddFile(request(64), LocalSource{-1, file(pattern(1000, 64)), -1}), S_OK) << matching.last().text;
}

INSTANTIATE_TEST_SUITE_P(Schemes, TransferFaults,
                         ::testing::Values(Scheme{false, true}, Scheme{false, false}, Scheme{true, true},
                                           Scheme{true, false}),
                         schemeName);

// --- A file larger than 2^31 bytes ---------------------------------------------------

class LargeTransfer : public TransferTest {};

TEST_P(LargeTransfer, ThreeGibibyteFileRoundTrips) {
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(root_->path().c_str(), &fs), 0);
  const uint64_t freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (freeBytes < (10ull << 30))
    GTEST_SKIP() << "needs 10 GiB free next to the state root, has " << (freeBytes >> 20) << " MiB";

  const int64_t size = 3ll << 30;
  const std::string source = root_->path() + "/large.bin";
  {
    const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    const Bytes block = pattern(1 << 16, 3);
    // The start, across 2^31, at 2^31 itself (a signed 32-bit size goes negative there),
    // and the end.
    for (int64_t at :
         {int64_t{0}, (int64_t{1} << 31) - 1000, int64_t{1} << 31, size - static_cast<int64_t>(block.size())})
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  const int32_t doc = 41;
  FileClient client(options());
  ASSERT_EQ(client.AddFile(request(doc), LocalSource{-1, source, -1}), S_OK) << client.last().text;
  EXPECT_EQ(client.last().bytes, size);
  cvclient::FileRequest get = request(doc);
  get.revision = 1;
  get.versionUid = 4101;
  const std::string out = outPath();
  ASSERT_EQ(client.GetFile(get, LocalSink{-1, out}), S_OK) << client.last().text;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  auto sent = std::async(std::launch::async, [&] { return sha256Of(source); });
  EXPECT_EQ(sha256Of(out), sent.get());
  ::unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(CurrentEncrypted, LargeTransfer, ::testing::Values(Scheme{false, true}), schemeName);

// --- Archive folders on a full or read-only disk -------------------------------------

class ArchiveDiskFaults : public TransferTest {};

// A document's archive folder on a small tmpfs of its own, filled to the last byte
// (a full disk) or bound read-only over itself (a read-only disk), once version 1 is
// there. What a request needs to write fails with the disk's own cause in the answer
// (E_ZLC_ARCHIVE_DISK_FULL, the write-protect code) and in the server's log (ENOSPC or
// EROFS with the path), in every failure line of the request, not only the last; a
// first read, whose recording of the version's identifier needs a write, is served all
// the same and its log says why nothing was recorded.
TEST_P(ArchiveDiskFaults, TheAnswerAndTheLogNameTheDisksCause) {
  enum class Op { Add, Put, FirstRead };
  const HRESULT kWriteProtected = HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT);
  const struct {
    const char* what;
    bool readOnly;
    Op op;
    HRESULT answer;
    const char* cause;
  } cases[] = {
      {"a put on a full disk", false, Op::Put, E_ZLC_ARCHIVE_DISK_FULL, "ENOSPC"},
      {"a first read on a full disk", false, Op::FirstRead, S_OK, "ENOSPC"},
      {"an add on a read-only disk", true, Op::Add, kWriteProtected, "EROFS"},
      {"a put on a read-only disk", true, Op::Put, kWriteProtected, "EROFS"},
      {"a first read on a read-only disk", true, Op::FirstRead, S_OK, "EROFS"},
  };
  int32_t doc = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    doc += kArchiveRootCount;  // each case a folder of its own below the same archive folder
    const std::string archiveFolder = [&] {
      const std::string path = localPath(doc), vaultFolder = root_->path() + "/vaults/" + kVault + "/";
      return vaultFolder + path.substr(vaultFolder.size(), path.find('/', vaultFolder.size()) - vaultFolder.size());
    }();
    std::optional<plat::testing::TestMount> disk;
    disk.emplace(plat::testing::TestMount::tmpfs(archiveFolder, "1m"));
    if (!disk->mounted()) GTEST_SKIP() << "no tmpfs could be mounted here (" << std::strerror(disk->error()) << ")";
    const Bytes first = pattern(20000, static_cast<uint32_t>(doc));
    FileClient adder(options());
    ASSERT_EQ(adder.AddFile(request(doc), LocalSource{-1, file(first), -1}), S_OK) << adder.last().text;
    const std::string documentFolder = localPath(doc);

    std::optional<plat::testing::TestMount> readOnly;
    if (c.readOnly) {
      readOnly.emplace(plat::testing::TestMount::readOnlyBind(archiveFolder));
      ASSERT_TRUE(readOnly->mounted()) << std::strerror(readOnly->error());
    } else {
      // Every free byte of the tmpfs taken by a file beside the documents.
      const int fd = ::open((archiveFolder + "/filler").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const Bytes block = pattern(4096, 1);
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }
    const int before = logged(c.cause);
    const int beforeFolder = logged(documentFolder);
    const size_t firstEntry = log().entries().size();
    FileClient client(options());
    HRESULT hr = S_OK;
    cvclient::FileRequest r = request(doc);
    if (c.op == Op::Add) {
      r.fileId = doc + kArchiveRootCount * 100;  // a new document in the same archive folder
      hr = client.AddFile(r, LocalSource{-1, file(pattern(300000, 3)), -1});
    } else if (c.op == Op::Put) {
      r.revision = 1;
      hr = client.PutFile(r, LocalSource{-1, file(pattern(300000, 4)), -1});
    } else {
      r.revision = 1;
      r.versionUid = 7000 + doc;
      const std::string out = outPath();
      hr = client.GetFile(r, LocalSink{-1, out});
      if (hr == S_OK) {
        EXPECT_EQ(readBytes(out), first);
      }
    }
    EXPECT_EQ(hr, c.answer) << client.last().text;
    EXPECT_GT(logged(c.cause), before) << "the log names the cause";
    // Every failure line of the request names it, not only the last.
    const std::vector<RecordingHost::Entry> entries = log().entries();
    for (size_t i = firstEntry; i < entries.size(); ++i)
      if (entries[i].message.find("Could not") != std::string::npos) {
        EXPECT_NE(entries[i].message.find(c.cause), std::string::npos)
            << "a line without the cause: " << entries[i].message;
      }
    if (c.op != Op::Add) {
      EXPECT_GT(logged(documentFolder), beforeFolder) << "the log names the folder";
    }
    readOnly.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(CurrentEncrypted, ArchiveDiskFaults, ::testing::Values(Scheme{false, true}), schemeName);

// --- An independent client ----------------------------------------------------------

// The client written from the wire bytes (next to this file), in its own process.
std::string wireClient() {
  return "python3 " + shellQuoted(plat::testing::sourcePath("core/tests/transfer/wire_client.py"));
}

class TransferWirePeer : public TransferTest {};

TEST_P(TransferWirePeer, AddsAndReadsVersionsWithTheLibraryClient) {
  std::string output;
  const std::string base = wireClient() + " --port " + std::to_string(port_);

  // Added by the independent client, read back by it and by the library client.
  const Bytes mine = pattern(2500000, 31);
  const std::string source = file(mine);
  ASSERT_EQ(plat::testing::run(
                base + " add --vault " + kVault + " --file-id 31 --file " + shellQuoted(source) + " 2>&1", &output),
            0)
      << output;
  EXPECT_EQ(headRevision(31), 1);
  const std::string back = outPath();
  ASSERT_EQ(plat::testing::run(base + " get --vault " + kVault + " --file-id 31 --revision 1 --uid 3101 --out " +
                                   shellQuoted(back) + " 2>&1",
                               &output),
            0)
      << output;
  EXPECT_EQ(readBytes(back), mine);
  EXPECT_EQ(fetch(31, 1, 3101), mine);

  // Added by the library client, read by the independent one.
  const Bytes theirs = pattern(1048576 + 17, 32);
  FileClient client(options());
  ASSERT_EQ(client.AddFile(request(32), LocalSource{-1, file(theirs), -1}), S_OK) << client.last().text;
  const std::string got = outPath();
  ASSERT_EQ(plat::testing::run(base + " get --vault " + kVault + " --file-id 32 --revision 1 --uid 3201 --out " +
                                   shellQuoted(got) + " 2>&1",
                               &output),
            0)
      << output;
  EXPECT_EQ(readBytes(got), theirs);

  // A refused read: version 2 does not exist.
  EXPECT_NE(plat::testing::run(base + " get --vault " + kVault + " --file-id 32 --revision 2 --uid 3202 --out " +
                                   shellQuoted(outPath()) + " 2>&1",
                               &output),
            0);
  EXPECT_NE(output.find("server answered 0x8"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(CurrentEncrypted, TransferWirePeer, ::testing::Values(Scheme{false, true}), schemeName);

// --- Op_MoveFile from the drop folder ------------------------------------------------

class TransferMoveFile : public TransferTest {
 protected:
  void configure() override {
    drop_ = root_->path() + "/drop";
    ASSERT_EQ(::mkdir(drop_.c_str(), 0755), 0);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "MoveFileDropFolder", drop_), ERROR_SUCCESS);
  }

  HRESULT move(int32_t fileId, const std::string& path) {
    FileClient client(options());
    cvclient::FileRequest r = request(fileId, kArchiveTypeProfilePictures);
    r.fileName = path;
    return client.MoveFile(r);
  }

  Bytes cardImage(int32_t fileId, HRESULT* result = nullptr) {
    FileClient client(options());
    cvclient::FileRequest r = request(fileId, kArchiveTypeCardImage);
    r.revision = 1;
    r.versionUid = 1;
    const std::string out = outPath();
    HRESULT hr = client.GetFile(r, LocalSink{-1, out});
    if (result) *result = hr;
    Bytes bytes = hr == S_OK ? readBytes(out) : Bytes{};
    ::unlink(out.c_str());
    return bytes;
  }

  std::string drop_;
};

TEST_P(TransferMoveFile, OnlyFilesInsideTheDropFolderBecomeCardImages) {
  const int32_t user = 51;
  const Bytes picture = pattern(40000, 51);
  const std::string inside = drop_ + "/picture.png";
  ASSERT_TRUE(plat::testing::writeWhole(inside, std::string(picture.begin(), picture.end())));
  ASSERT_EQ(move(user, inside), S_OK);
  EXPECT_EQ(cardImage(user), picture);
  EXPECT_NE(::access(inside.c_str(), F_OK), 0) << "the moved file is gone";

  const Bytes other = pattern(3000, 52);
  const std::string outside = root_->path() + "/outside.png";
  ASSERT_TRUE(plat::testing::writeWhole(outside, std::string(other.begin(), other.end())));
  const std::string link = drop_ + "/link.png";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  const struct {
    const char* name;
    std::string path;
  } refused[] = {
      {"a path outside the drop folder", outside},
      {"a symbolic link inside pointing outside", link},
      {"a path climbing out with ..", drop_ + "/../outside.png"},
      {"the drop folder itself", drop_},
      {"a relative path", "outside.png"},
      {"a file that is not there", drop_ + "/missing.png"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(move(user, c.path), E_FAIL);
    EXPECT_EQ(cardImage(user), picture);
    EXPECT_EQ(readBytes(outside), other);
  }

  // Without the setting every move is refused.
  const std::string later = drop_ + "/later.png";
  ASSERT_TRUE(plat::testing::writeWhole(later, "later"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(key, "MoveFileDropFolder"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(move(user, later), E_FAIL);
  EXPECT_EQ(move(user + 1, later), E_FAIL);
  EXPECT_EQ(::access(later.c_str(), F_OK), 0);
  EXPECT_EQ(cardImage(user), picture);
}

INSTANTIATE_TEST_SUITE_P(Schemes, TransferMoveFile, ::testing::Values(Scheme{false, true}, Scheme{true, false}),
                         schemeName);

}  // namespace
}  // namespace transfertest
