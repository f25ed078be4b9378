// The fetch on demand end to end: three servers of ours as processes of their own, on
// 127.0.0.2 (A), 127.0.0.3 (B) and 127.0.0.4 (C), each with its own state root, sharing
// one vault database on the test program's PostgreSQL cluster, with links that make the
// route matter (A->B 5, A->C 1, C->B 1). A client asks A for a version that only B holds.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileClient.h"
#include "InfoHeader.h"
#include "PeerServer.h"
#include "SendHook.h"
#include "TestBytes.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "platform/Time.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/PgWireCounter.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"
#include "replication/PeerRequest.h"

namespace {

using coretest::Bytes;
using coretest::pattern;
using coretest::readBytes;
using plat::testing::shellQuoted;

constexpr const char* kVault = "T";
constexpr DATE kDate = 46000.5;
constexpr const char* kControlPassword = "admin-pass";
const std::string kBin = CV_BIN_DIR;

using plat::testing::currentAccount;

class OnDemandFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    // Names of this case's own (a program that runs several cases shares the cluster).
    db_ = "rig_" + plat::testing::randomHex(4);
    cluster.createUserAndDatabase(db_, "rig-pass", db_);
    passwordFile_ = dir_.path() + "/pw";
    ASSERT_EQ(plat::writeFileAtomic(passwordFile_, "rig-pass", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    // A's control connection logs the administrator in through a PAM stack of the test.
    plat::testing::PamWrapperStack stack;
    ASSERT_TRUE(plat::testing::writePamWrapperStack(dir_.path() + "/pam", "corvane",
                                                    {{currentAccount(), kControlPassword}}, stack));
    // A reaches the database through a relay that counts its round trips.
    relay_ = std::make_unique<plat::testing::PgWireCounter>(cluster.port());
    ASSERT_NE(relay_->port(), 0);
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.2"}) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.serverName = address;
      s.databaseServer =
          "127.0.0.1:" + std::to_string(std::string(address) == "127.0.0.2" ? relay_->port() : cluster.port());
      s.databaseName = db_;
      s.sqlUser = db_;
      s.sqlPasswordFile = passwordFile_;
      s.replicate = true;
      s.environment = hooks_[address].environment();
      if (std::string(address) == "127.0.0.2") {
        s.environment.insert(s.environment.end(), stack.environment.begin(), stack.environment.end());
        s.administrators = {currentAccount()};
      }
      auto server = std::make_unique<peertest::PeerServer>(s);
      ASSERT_TRUE(server->start()) << address << ": " << server->failure();
      servers_[address] = std::move(server);
    }
    std::string sql;
    for (auto& [address, server] : servers_) sql += peertest::portRow(address, server->port());
    sql += peertest::linkRow("127.0.0.2", "127.0.0.3", 5) + peertest::linkRow("127.0.0.2", "127.0.0.4", 1) +
           peertest::linkRow("127.0.0.4", "127.0.0.3", 1);
    cluster.psql(db_, sql);
    ASSERT_EQ(cluster.psql(db_, "SELECT count(*) FROM cv_server_links;"), "3\n");
  }

  cvclient::ClientOptions options(const char* address) {
    cvclient::ClientOptions o;
    o.host = address;
    o.port = servers_[address]->port();
    o.timeoutSeconds = 60;
    o.replicatedVault = true;
    return o;
  }
  static cvclient::FileRequest request(int32_t fileId) {
    cvclient::FileRequest r;
    r.vault = kVault;
    r.fileId = fileId;
    r.archiveType = 0;
    r.fileName = "part.bin";
    r.dateStamp = kDate;
    return r;
  }
  std::string events(const char* address) {
    std::string out;
    plat::testing::run(shellQuoted(std::string(CV_BIN_DIR) + "/cvevents") + " --root " +
                           shellQuoted(servers_[address]->root()) + " 2>&1",
                       &out);
    return out;
  }

  // cvctl on a server as the administrator, the password on standard input; its exit
  // status.
  int cvctl(const char* server, const std::string& command, std::string* out) {
    return peertest::runCvctl(server, servers_[server]->port(), currentAccount(), kControlPassword, command, out);
  }
  // cvreg on a server's state root (read by the server at its next use of the value).
  std::string cvreg(const char* server, const std::string& arguments) {
    std::string out;
    plat::testing::run(
        shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(servers_[server]->root()) + " " + arguments + " 2>&1",
        &out);
    return out;
  }
  std::string serverId(const char* address) {
    const std::string id = plat::testing::programCluster().psql(
        db_, std::string("SELECT server_id FROM cv_servers WHERE name = '") + address + "';");
    return id.substr(0, id.find('\n'));
  }
  // Adds version 1 of the file (UID fileId * 100 + 1) through each holder, with the rows
  // the client program writes for it, and a read on each holder that records its UID
  // there. A `bare` version is added without a date and not read, as cvfile adds one: a
  // holder's index has no entry of it yet. The content's bytes are returned.
  Bytes addVersion(int32_t fileId, size_t size, std::initializer_list<const char*> holders, bool bare = false) {
    const Bytes content = pattern(size, static_cast<uint8_t>(fileId));
    const std::string in = dir_.path() + "/in" + std::to_string(fileId);
    EXPECT_EQ(plat::writeFileAtomic(in, std::string(content.begin(), content.end()), 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    std::string names;
    for (const char* holder : holders) {
      cvclient::FileClient add(options(holder));
      cvclient::FileRequest r = request(fileId);
      if (bare) r.dateStamp = 0;
      EXPECT_EQ(add.AddFile(r, cvclient::LocalSource{-1, in, -1}), S_OK) << add.last().text;
      names += std::string(names.empty() ? "" : ", ") + "'" + holder + "'";
    }
    const std::string id = std::to_string(fileId), uid = std::to_string(fileId * 100 + 1);
    plat::testing::programCluster().psql(
        db_, "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (" + id +
                 ", 1, 1);\n"
                 "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (" +
                 id + ", 1, 1, " + uid + ", " + std::to_string(content.size()) +
                 ");\n"
                 "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) SELECT " +
                 id + ", 1, 1, server_id, 0 FROM cv_servers WHERE name IN (" + names + ");");
    for (const char* holder : holders) {
      if (bare) break;
      cvclient::FileClient read(options(holder));
      EXPECT_EQ(read.GetFileInto(version(fileId), [](const uint8_t*, size_t) { return S_OK; }), S_OK)
          << read.last().text;
    }
    return content;
  }
  static cvclient::FileRequest version(int32_t fileId) {
    cvclient::FileRequest r = request(fileId);
    r.revision = 1;
    r.versionUid = fileId * 100 + 1;
    return r;
  }
  // Reads version 1 of the file through the server and expects it whole and equal.
  void expectRead(const char* address, int32_t fileId, const Bytes& expected) {
    cvclient::FileClient read(options(address));
    Bytes got;
    EXPECT_EQ(read.GetFileInto(version(fileId),
                               [&](const uint8_t* p, size_t n) {
                                 got.insert(got.end(), p, p + n);
                                 return S_OK;
                               }),
              S_OK)
        << read.last().text;
    EXPECT_EQ(got, expected) << "file " << fileId;
  }
  bool holds(const char* address, int32_t fileId) {
    return plat::testing::programCluster().psql(
               db_,
               "SELECT count(*) FROM cv_holdings h JOIN cv_servers s ON s.server_id = h.server_id "
               "WHERE h.item_id = " +
                   std::to_string(fileId) + " AND h.version = 1 AND s.name = '" + address + "';") == "1\n";
  }

  // Reads version 1 of the file from the server on a thread of its own; `waiting` is
  // set once the server has told the client to wait for a download (a keep-waiting word
  // or a progress frame).
  struct Reader {
    std::thread thread;
    HRESULT result = E_FAIL;
    std::string text;
    Bytes bytes;
    plat::Event waiting{true};
    plat::Event done{true};
    std::chrono::steady_clock::time_point ended;
  };
  // `asker` > 0 marks the read as one of that server's replication (PeerRequest.h).
  void startRead(Reader& reader, const char* address, int32_t fileId, int32_t asker = 0) {
    reader.thread = std::thread([this, &reader, o = options(address), fileId, asker] {
      struct Done {
        Reader& r;
        ~Done() {
          r.ended = std::chrono::steady_clock::now();
          r.done.set();
        }
      } done{reader};
      cvclient::FileRequest wanted = version(fileId);
      if (asker > 0) gvMarkPeerRequest(wanted, asker);
      cvclient::FileClient read(o);
      read.mvSetProgress([&reader](const InfoHeader*) {
        reader.waiting.set();
        return false;
      });
      reader.result = read.GetFileInto(wanted, [&reader](const uint8_t* p, size_t n) {
        reader.bytes.insert(reader.bytes.end(), p, p + n);
        return S_OK;
      });
      reader.text = read.last().text;
    });
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Waits for the reader's end up to the time; when it has not ended, A is killed so
  // that it does (its connection closes) and false is returned.
  bool endsWithin(Reader& reader, int milliseconds) {
    const bool ended = plat::waitForAny({&reader.done}, milliseconds) == WAIT_OBJECT_0;
    if (!ended) servers_["127.0.0.2"]->kill();
    reader.thread.join();
    return ended;
  }
  std::string linksFrom(const char* address) {
    return "DELETE FROM cv_server_links WHERE from_server = (SELECT server_id FROM cv_servers WHERE name = '" +
           std::string(address) + "');";
  }

  plat::testing::TempDir dir_;
  std::map<std::string, peertest::SendHook> hooks_;
  std::string db_;
  std::string passwordFile_;
  std::unique_ptr<plat::testing::PgWireCounter> relay_;  // goes after the servers
  std::map<std::string, std::unique_ptr<peertest::PeerServer>> servers_;
};

// Added through B alone, read through A: the cheapest route to B starts at C (A->C 1,
// C->B 1 beat A->B 5), which does not hold the version either. A asks C, C fetches it
// from B on demand, and A serves the bytes byte-equal; both log their fetch and are
// recorded as holders. B's index does not name the version yet (it was added without a
// date and not read there since).
TEST_F(OnDemandFetch, AVersionOnlyAFarServerHoldsIsFetchedThroughTheNextHop) {
  const Bytes content = addVersion(81, 300000, {"127.0.0.3"}, true);
  ASSERT_FALSE(holds("127.0.0.4", 81));

  cvclient::FileClient read(options("127.0.0.2"));
  const std::string out = dir_.path() + "/out";
  ASSERT_EQ(read.GetFile(version(81), cvclient::LocalSink{-1, out}), S_OK) << read.last().text << "\nA:\n"
                                                                           << events("127.0.0.2") << "\nC:\n"
                                                                           << events("127.0.0.4");
  EXPECT_EQ(readBytes(out), content);
  const std::string logA = events("127.0.0.2"), logC = events("127.0.0.4");
  EXPECT_NE(logA.find("Fetching version 1 of file 81 (archive type 0) of vault 'T', held by server " +
                      serverId("127.0.0.3") + ", from server " + serverId("127.0.0.4") + "."),
            std::string::npos)
      << logA;
  EXPECT_NE(logC.find("Fetching version 1 of file 81 (archive type 0) of vault 'T', held by server " +
                      serverId("127.0.0.3") + ", from server " + serverId("127.0.0.3") + "."),
            std::string::npos)
      << logC;
  // A and C hold it now: the vault database says so.
  EXPECT_TRUE(holds("127.0.0.2", 81));
  EXPECT_TRUE(holds("127.0.0.4", 81));
}

// The round trips to the vault database that A makes for each item it fetches for its
// client, counted on the wire between A and PostgreSQL: the status read of the request,
// the record of the held version (one statement) and its share of the retrieval
// records; the peer check reads the kept neighbour list. Items read one after another,
// after one that opened A's sessions. 2.8 reached (the status read and the record, and
// their first preparation on each of A's sessions), 4 allowed (the record as a
// transaction of its look-up and three writes made 7.2; statements prepared and
// deallocated for each call, a status read beside the size read and a neighbour read
// per item made about 26).
TEST_F(OnDemandFetch, AFetchedItemCostsFewDatabaseRoundTrips) {
  constexpr int kItems = 12;
  constexpr size_t kMostPerItem = 4;
  std::vector<Bytes> contents;
  for (int i = 0; i <= kItems; ++i) contents.push_back(addVersion(200 + i, 64 << 10, {"127.0.0.4"}));
  const auto readThroughA = [&](int i) { expectRead("127.0.0.2", 200 + i, contents[static_cast<size_t>(i)]); };
  readThroughA(0);
  const size_t before = relay_->roundTrips();
  for (int i = 1; i <= kItems; ++i) readThroughA(i);
  const size_t trips = relay_->roundTrips() - before;
  std::printf("vault database round trips of A per fetched item: %.1f\n", static_cast<double>(trips) / kItems);
  EXPECT_LE(trips, kItems * kMostPerItem) << events("127.0.0.2");
  for (int i = 0; i <= kItems; ++i) EXPECT_TRUE(holds("127.0.0.2", 200 + i)) << "item " << i;
}

// What a fetched item costs A besides the database, counted by strace(1) attached to A
// while a client reads items one after another that only C holds: threads started, disk
// flushes (fsync, fdatasync), fcntl calls (the record locks of A's SQLite stores: the
// registry and the event log), and the connections C accepted from A (the send hook's
// count). Reached: no thread and no new conversation. C keeps an idle conversation for one
// second (the operation's keep-alive), and under strace on a loaded machine the attach, or
// two reads in a row, may take longer; and a job that arrives while the worker holding the
// conversation is still ending the last one goes to another worker, which opens its own.
// Each new conversation's two connections start two short threads each. So three
// conversations are allowed, one more for each pair of consecutive reads slower than the
// keep-alive, at most one per two items; two threads per connection C accepted and two
// besides. The fault this guards against, a conversation or a thread per item, gives 20
// connections and 10 threads or more. 4 flushes (the archive's own for a new document,
// built beside its place and renamed in whole: the version file, the index, the build
// folder, the root's entry of the renamed folder; 6 before, when the document was made in
// place: its new index and the root's entry of its folder, the version file, the append
// mark, one folder sync for both, the appended index) and about 14 fcntl calls. Before, an item opened the event log's
// store afresh (reading its whole write-ahead log) and read the vault's sixteen archive roots and the event source's
// registration from the registry (about 87 fcntl calls), every idle download worker woke for each job, and a job went
// to a worker whose conversation had often ended. And the memory A's heaps give back to the system (madvise): none per
// item, since a server keeps freed memory for its next blocks (plat::keepFreedMemory); before, each item gave its
// transfers' blocks back, three or more madvise calls per item, each a TLB flush of every core, and faulted them in
// again at the next.
TEST_F(OnDemandFetch, AFetchedItemCostsNoThreadFewFlushesAndFewRegistryReads) {
  const std::string strace = plat::testing::firstExistingPath({"/usr/bin/strace", "/bin/strace"});
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  constexpr int kItems = 10;
  std::vector<Bytes> contents;
  for (int i = 0; i <= kItems; ++i) contents.push_back(addVersion(300 + i, 64 << 10, {"127.0.0.4"}));
  const auto readThroughA = [&](int i) { expectRead("127.0.0.2", 300 + i, contents[static_cast<size_t>(i)]); };
  readThroughA(0);  // A's sessions, its queue's worker and its conversation with C

  const std::string summary = dir_.path() + "/strace.txt";
  plat::testing::Child tracer;
  ASSERT_TRUE(tracer.Start(
      strace,
      {"-f", "-qq", "-c", "-U", "calls,name", "-e", "trace=clone,clone3,fork,vfork,fsync,fdatasync,fcntl,madvise", "-o",
       summary, "-p", std::to_string(servers_["127.0.0.2"]->pid())},
      {}, dir_.path() + "/strace.out", dir_.path() + "/strace.err"));
  // Attached once the kernel names a tracer of A.
  const auto traced = [&] {
    std::ifstream status("/proc/" + std::to_string(servers_["127.0.0.2"]->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    return false;
  };
  for (int waited = 0; !traced() && waited < 10000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(traced()) << "strace did not attach to A";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every thread of A

  const size_t acceptedBefore = hooks_["127.0.0.4"].acceptedConnections();
  std::vector<double> seconds;  // each read's wall time
  for (int i = 1; i <= kItems; ++i) {
    const auto start = std::chrono::steady_clock::now();
    readThroughA(i);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const size_t accepted = hooks_["127.0.0.4"].acceptedConnections() - acceptedBefore;
  tracer.Signal(SIGINT);  // strace detaches and writes its summary
  tracer.Wait(10000);

  std::map<std::string, long> calls;
  std::ifstream in(summary);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    long n = 0;
    std::string name;
    if (words >> n >> name) calls[name] += n;
  }
  std::string table;
  for (const auto& [name, n] : calls) table += name + " " + std::to_string(n) + "\n";
  const double items = kItems;
  const double threads = (calls["clone"] + calls["clone3"] + calls["fork"] + calls["vfork"]) / items;
  const double flushes = (calls["fsync"] + calls["fdatasync"]) / items;
  const double fcntls = calls["fcntl"] / items;
  const double madvises = calls["madvise"] / items;
  std::printf(
      "per fetched item on A: %.1f threads started, %.1f flushes, %.1f fcntl calls, %.1f madvise calls; C accepted "
      "%zu connections for %d items\n",
      threads, flushes, fcntls, madvises, accepted, kItems);
  constexpr double kKeepAliveSeconds = 1.0;
  size_t slowPairs = 0;
  std::string paces;
  for (size_t i = 0; i < seconds.size(); ++i) {
    paces += std::to_string(seconds[i]) + " s\n";
    if (i > 0 && seconds[i - 1] + seconds[i] > kKeepAliveSeconds) ++slowPairs;
  }
  const size_t conversationsAllowed = std::min<size_t>(kItems / 2, 3 + slowPairs);
  EXPECT_LE(accepted, 2 * conversationsAllowed) << "one conversation carries the items; the reads took\n" << paces;
  EXPECT_LE(threads * items, 2.0 + 2.0 * static_cast<double>(accepted)) << table;
  EXPECT_LE(flushes, 4.0) << table;
  EXPECT_LE(fcntls, 30.0) << table;
  // A thread that ends gives its stack back (one call): allowed as the threads are.
  EXPECT_LE(madvises * items, threads * items + 1.0) << table;
  for (int i = 0; i <= kItems; ++i) EXPECT_TRUE(holds("127.0.0.2", 300 + i)) << "item " << i;
}

// A server asked by another for a version whose only route leads back through the
// asker answers that it cannot be fetched (the two would wait for each other); asked
// by a client, the same server fetches it over that route.
TEST_F(OnDemandFetch, ARouteNeverLeadsBackThroughTheAskingServer) {
  plat::testing::programCluster().psql(db_, peertest::linkRow("127.0.0.4", "127.0.0.2", 1));
  const Bytes content = addVersion(82, 5000, {"127.0.0.2"});
  const struct {
    const char* asker;  // the server the request names as asking; none: a client
    HRESULT result;
  } cases[] = {{"127.0.0.2", E_ZLC_COULD_NOT_REPLICATE}, {nullptr, S_OK}};
  for (const auto& c : cases) {
    cvclient::FileRequest r = version(82);
    if (c.asker) gvMarkPeerRequest(r, std::stoi(serverId(c.asker)));
    cvclient::FileClient read(options("127.0.0.4"));
    Bytes got;
    EXPECT_EQ(read.GetFileInto(r,
                               [&](const uint8_t* p, size_t n) {
                                 got.insert(got.end(), p, p + n);
                                 return S_OK;
                               }),
              c.result)
        << (c.asker ? c.asker : "a client") << ": " << read.last().text;
    if (c.result == S_OK) {
      EXPECT_EQ(got, content);
    }
    EXPECT_EQ(holds("127.0.0.4", 82), c.result == S_OK);
  }
  EXPECT_NE(events("127.0.0.4").find("other than back through server " + serverId("127.0.0.2") + ", which asked"),
            std::string::npos);
}

constexpr size_t kLarge = 3u << 20;  // three pieces of data on the wire
constexpr int kWaitMs = 60000;

// Two clients of A ask for the same version while A fetches it from C (held in the
// middle of its send until both wait): one fetch serves both, byte-equal.
TEST_F(OnDemandFetch, TwoClientsAskingAtOnceShareOneFetch) {
  const Bytes content = addVersion(83, kLarge, {"127.0.0.4"});
  ASSERT_TRUE(hooks_["127.0.0.4"].armPause(1));
  Reader first, second;
  startRead(first, "127.0.0.2", 83);
  const bool paused = hooks_["127.0.0.4"].waitPaused(kWaitMs);
  if (paused) startRead(second, "127.0.0.2", 83);
  const bool joined = paused && plat::waitForAny({&second.waiting}, kWaitMs) == WAIT_OBJECT_0;
  hooks_["127.0.0.4"].release();
  first.thread.join();
  if (second.thread.joinable()) second.thread.join();
  ASSERT_TRUE(paused) << "C never sent the version's data";
  ASSERT_TRUE(joined) << "the second client was never told to wait";
  for (const Reader* r : {&first, &second}) {
    EXPECT_EQ(r->result, S_OK) << r->text;
    EXPECT_EQ(r->bytes, content);
  }
  const std::string logA = events("127.0.0.2");
  EXPECT_EQ(count(logA, "Fetching version 1 of file 83 "), 1u) << logA;
  EXPECT_TRUE(holds("127.0.0.2", 83));
}

// C, A's first source, is killed with SIGKILL in the middle of sending the version: A
// tries its other holder, B, and the client gets the bytes.
TEST_F(OnDemandFetch, APeerKilledMidTransferMakesATryAnotherHolder) {
  // Without C->B, B is a source of its own (A->B 5) beside C (A->C 1).
  plat::testing::programCluster().psql(
      db_,
      "DELETE FROM cv_server_links WHERE from_server = (SELECT server_id FROM cv_servers WHERE name = "
      "'127.0.0.4') AND to_server = (SELECT server_id FROM cv_servers WHERE name = '127.0.0.3');");
  const Bytes content = addVersion(84, kLarge, {"127.0.0.3", "127.0.0.4"});
  ASSERT_TRUE(hooks_["127.0.0.4"].armPause(1));
  Reader reader;
  startRead(reader, "127.0.0.2", 84);
  const bool paused = hooks_["127.0.0.4"].waitPaused(kWaitMs);
  servers_["127.0.0.4"]->kill();
  reader.thread.join();
  ASSERT_TRUE(paused) << "C never sent the version's data";
  EXPECT_EQ(reader.result, S_OK) << reader.text << "\nA:\n" << events("127.0.0.2");
  EXPECT_EQ(reader.bytes, content);
  const std::string logA = events("127.0.0.2");
  EXPECT_NE(logA.find("held by server " + serverId("127.0.0.3") + ", " + serverId("127.0.0.4") + ", from server " +
                      serverId("127.0.0.4") + ", " + serverId("127.0.0.3") + "."),
            std::string::npos)
      << logA;
  EXPECT_TRUE(holds("127.0.0.2", 84));
}

// C, the only holder, is killed with SIGKILL in the middle of sending the version: A's
// next attempt finds nobody listening, and that was the last attempt the version has
// (RetriesCount as set, each on C), so the client's read fails within seconds, not after
// a pause that no attempt follows. The client was served pieces: it never gets the whole
// version, and A keeps nothing.
TEST_F(OnDemandFetch, TheOnlyHolderKilledMidTransferEndsTheReadWithinSeconds) {
  const std::string key =
      std::string("'HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults\\") + kVault + "'";
  const struct {
    int32_t fileId;
    int retries;  // RetriesCount written before the read
  } cases[] = {{86, 1}, {87, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("RetriesCount " + std::to_string(c.retries));
    if (&c != &cases[0]) {  // C again, after the case before killed it
      ASSERT_TRUE(servers_["127.0.0.4"]->start()) << servers_["127.0.0.4"]->failure();
      plat::testing::programCluster().psql(db_, peertest::portRow("127.0.0.4", servers_["127.0.0.4"]->port()));
      std::string out;
      ASSERT_EQ(cvctl("127.0.0.2", std::string("reload-replication ") + kVault, &out), 0) << out;
    }
    const Bytes content = addVersion(c.fileId, kLarge, {"127.0.0.4"});
    cvreg("127.0.0.2", "add " + key + " /v RetriesCount /t REG_DWORD /d " + std::to_string(c.retries) + " /f");
    ASSERT_TRUE(hooks_["127.0.0.4"].armPause(1));
    Reader reader;
    startRead(reader, "127.0.0.2", c.fileId);
    const bool paused = hooks_["127.0.0.4"].waitPaused(kWaitMs);
    const auto killed = std::chrono::steady_clock::now();
    servers_["127.0.0.4"]->crash();
    const bool ended = endsWithin(reader, kWaitMs);
    ASSERT_TRUE(paused) << "C never sent the version's data";
    ASSERT_TRUE(ended);
    EXPECT_LT(reader.ended - killed, std::chrono::seconds(5)) << events("127.0.0.2");
    EXPECT_LT(reader.result, 0) << reader.text;
    EXPECT_LT(reader.bytes.size(), content.size());
    EXPECT_FALSE(holds("127.0.0.2", c.fileId));
  }
}

// C sends the version with bytes changed on the way: A refuses them, and neither the
// vault database nor A's archive shows the version. The client, served as the version
// arrives, may have received its first pieces, never the whole version: its read fails.
TEST_F(OnDemandFetch, APeerSendingWrongBytesIsRefusedAndNothingIsKept) {
  const Bytes content = addVersion(85, kLarge, {"127.0.0.4"});
  ASSERT_TRUE(hooks_["127.0.0.4"].armCorrupt());
  cvclient::FileClient read(options("127.0.0.2"));
  Bytes got;
  const HRESULT result = read.GetFileInto(version(85), [&](const uint8_t* p, size_t n) {
    got.insert(got.end(), p, p + n);
    return S_OK;
  });
  EXPECT_LT(result, 0) << "A served what C spoiled";
  EXPECT_LT(got.size(), content.size());
  EXPECT_FALSE(holds("127.0.0.2", 85));
  // No file of the version's size (or half of it) is left in A's vault folder.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(servers_["127.0.0.2"]->root() + "/vaults", ec))
    if (e.is_regular_file(ec)) {
      EXPECT_LT(e.file_size(ec), content.size() / 3) << e.path();
    }
  const std::string logA = events("127.0.0.2");
  EXPECT_NE(logA.find("An error occurred when trying to replicate a file."), std::string::npos) << logA;
}

// A serves a version to its client as it fetches it from C: it digests the bytes once,
// as they arrive from C, and sends its client the digest that C's transfer carried and
// A checked, instead of digesting the bytes again as it sends them. Counted by the send
// hook in A (every SHA-1 update A makes): the version's size once, with room for the
// small digests of the requests around it; twice the size before. Through the
// pipelined path (three pieces) and the parallel one (nine).
TEST_F(OnDemandFetch, AServerServingAVersionAsItArrivesDigestsItsBytesOnce) {
  constexpr int64_t kRoom = 256 << 10;
  const struct {
    int32_t fileId;
    size_t size;
  } cases[] = {{91, 3u << 20}, {92, 9u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE("file " + std::to_string(c.fileId));
    const Bytes content = addVersion(c.fileId, c.size, {"127.0.0.4"});
    ASSERT_TRUE(hooks_["127.0.0.2"].armSha1Count());
    expectRead("127.0.0.2", c.fileId, content);
    const int64_t digested = hooks_["127.0.0.2"].sha1Bytes();
    EXPECT_GE(digested, static_cast<int64_t>(c.size));
    EXPECT_LT(digested, static_cast<int64_t>(c.size) + kRoom) << "A digested the version's bytes more than once";
    EXPECT_TRUE(holds("127.0.0.2", c.fileId));
  }
}

// The digest A forwards still proves its client's bytes: A's sends to its client are
// spoilt (one byte of each large send) while C's are not, and the client refuses what
// got.
TEST_F(OnDemandFetch, AClientRefusesSpoiltBytesServedWithTheForwardedDigest) {
  const Bytes content = addVersion(93, 9u << 20, {"127.0.0.4"});
  ASSERT_TRUE(hooks_["127.0.0.2"].armCorrupt());
  cvclient::FileClient read(options("127.0.0.2"));
  Bytes got;
  const HRESULT result = read.GetFileInto(version(93), [&](const uint8_t* p, size_t n) {
    got.insert(got.end(), p, p + n);
    return S_OK;
  });
  EXPECT_LT(result, 0) << "the client took spoilt bytes";
  EXPECT_NE(got, content);
}

// C, the only server A reaches a version through, is down; A's client waits while A
// pauses after the failed attempt. A's links are taken away and A told to read them
// again (control command 167): the client hears at once that the version cannot be
// fetched. With the links back and C running, the next read through A is served: the
// queue that the first reload stopped is started again.
TEST_F(OnDemandFetch, AReloadEndsADownloadLeftWithoutASourceAndStartsTheQueuesAgain) {
  const Bytes first = addVersion(90, 5000, {"127.0.0.4"});
  const Bytes second = addVersion(91, 5000, {"127.0.0.4"});
  {
    cvclient::FileClient read(options("127.0.0.2"));
    ASSERT_EQ(read.GetFileInto(version(90), [](const uint8_t*, size_t) { return S_OK; }), S_OK) << read.last().text;
  }
  servers_["127.0.0.4"]->crash();
  Reader reader;
  startRead(reader, "127.0.0.2", 91);
  ASSERT_EQ(plat::waitForAny({&reader.waiting}, kWaitMs), WAIT_OBJECT_0);
  plat::testing::programCluster().psql(db_, linksFrom("127.0.0.2"));
  std::string out;
  const auto reload = std::chrono::steady_clock::now();
  ASSERT_EQ(cvctl("127.0.0.2", std::string("reload-replication ") + kVault, &out), 0) << out;
  const bool ended = endsWithin(reader, 10000);
  ASSERT_TRUE(ended) << "the client still waits 10 s after the reload\n" << events("127.0.0.2");
  EXPECT_EQ(reader.result, E_ZLC_COULD_NOT_REPLICATE) << reader.text << "\nA:\n" << events("127.0.0.2");
  EXPECT_LT(reader.ended - reload, std::chrono::seconds(5));

  ASSERT_TRUE(servers_["127.0.0.4"]->start()) << servers_["127.0.0.4"]->failure();
  plat::testing::programCluster().psql(db_, peertest::portRow("127.0.0.4", servers_["127.0.0.4"]->port()) +
                                                peertest::linkRow("127.0.0.2", "127.0.0.3", 5) +
                                                peertest::linkRow("127.0.0.2", "127.0.0.4", 1));
  ASSERT_EQ(cvctl("127.0.0.2", std::string("reload-replication ") + kVault, &out), 0) << out;
  Reader again;
  startRead(again, "127.0.0.2", 91);
  ASSERT_TRUE(endsWithin(again, 30000)) << "the read through A hangs\n" << events("127.0.0.2");
  EXPECT_EQ(again.result, S_OK) << again.text;
  EXPECT_EQ(again.bytes, second);
}

// C, A's only source of a large version, stops in the middle of sending it; a client of
// A waits for the download, on A's one download thread for C. A's links are taken away
// and control command 167 reads them again: the client's read fails within seconds, not
// when A's read of C times out, because the stalled transfer is ended. Reads of a version A holds, made while the
// reload runs, take no more than a second longer than one made before. With the links back (C going on) the next read
// of the version through A is served on the same download thread.
TEST_F(OnDemandFetch, AReloadEndsAStalledTransferLeftWithoutASource) {
  const Bytes stalled = addVersion(97, kLarge, {"127.0.0.4"});
  const Bytes held = addVersion(98, 5000, {"127.0.0.2"});
  const std::string serverKey = "'HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane'";
  const std::string set = cvreg("127.0.0.2", "add " + serverKey + " /v ReplicationThreads /t REG_DWORD /d 1 /f");
  ASSERT_NE(cvreg("127.0.0.2", "query " + serverKey + " /v ReplicationThreads").find("0x1"), std::string::npos) << set;
  // How long a read of a held version takes here and now.
  const auto readHeld = [&] {
    const auto start = std::chrono::steady_clock::now();
    cvclient::FileClient read(options("127.0.0.2"));
    Bytes got;
    const HRESULT result = read.GetFileInto(version(98), [&](const uint8_t* p, size_t n) {
      got.insert(got.end(), p, p + n);
      return S_OK;
    });
    EXPECT_EQ(result, S_OK) << read.last().text;
    EXPECT_EQ(got, held);
    return std::chrono::steady_clock::now() - start;
  };
  const auto usual = readHeld();

  ASSERT_TRUE(hooks_["127.0.0.4"].armPause(1));
  Reader reader;
  startRead(reader, "127.0.0.2", 97);
  const bool paused = hooks_["127.0.0.4"].waitPaused(kWaitMs);
  if (!paused) hooks_["127.0.0.4"].release();
  ASSERT_TRUE(paused) << "C never sent the version's data";
  plat::testing::programCluster().psql(db_, linksFrom("127.0.0.2"));
  plat::Event reloaded{true};
  int reloadExit = -1;
  std::string out;
  const auto reload = std::chrono::steady_clock::now();
  std::thread reloader([&] {
    reloadExit = cvctl("127.0.0.2", std::string("reload-replication ") + kVault, &out);
    reloaded.set();
  });
  std::chrono::steady_clock::duration slowest{};
  int reads = 0;
  do {
    slowest = std::max(slowest, readHeld());
    ++reads;
  } while (plat::waitForAny({&reloaded}, 0) != WAIT_OBJECT_0 && reads < 50);
  const bool ended = plat::waitForAny({&reader.done}, 20000) == WAIT_OBJECT_0;
  hooks_["127.0.0.4"].release();
  reloader.join();
  ASSERT_TRUE(endsWithin(reader, kWaitMs));
  EXPECT_EQ(reloadExit, 0) << out;
  EXPECT_TRUE(ended) << "the client still waits 20 s after the reload\n" << events("127.0.0.2");
  // The client was being served while the version arrived: with pieces of it sent, the
  // server can only end the read by closing the data connection; before any piece, it
  // answers the download's code. Never the whole version.
  EXPECT_TRUE(reader.result == E_ZLC_COULD_NOT_REPLICATE || (FAILED(reader.result) && !reader.bytes.empty()))
      << std::hex << reader.result << " " << reader.text;
  EXPECT_LT(reader.bytes.size(), stalled.size());
  EXPECT_LT(reader.ended - reload, std::chrono::seconds(20));
  EXPECT_LT(slowest, usual + std::chrono::seconds(1)) << reads << " reads during the reload";
  EXPECT_FALSE(holds("127.0.0.2", 97));

  plat::testing::programCluster().psql(
      db_, peertest::linkRow("127.0.0.2", "127.0.0.3", 5) + peertest::linkRow("127.0.0.2", "127.0.0.4", 1));
  ASSERT_EQ(cvctl("127.0.0.2", std::string("reload-replication ") + kVault, &out), 0) << out;
  Reader again;
  startRead(again, "127.0.0.2", 97);
  ASSERT_TRUE(endsWithin(again, 30000)) << "the read through A hangs\n" << events("127.0.0.2");
  EXPECT_EQ(again.result, S_OK) << again.text;
  EXPECT_EQ(again.bytes, stalled);
}

// RetriesCount of the vault's key (missing: 2, then written as 2; or as set) is the
// number of attempts on each source server; the log counts them down, file by file.
TEST_F(OnDemandFetch, RetriesCountGivesEachSourceThatManyAttempts) {
  const std::string key =
      std::string("'HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults\\") + kVault + "'";
  ASSERT_EQ(cvreg("127.0.0.2", "query " + key + " /v RetriesCount").find("0x2"), std::string::npos);
  const struct {
    int32_t fileId;
    int set;  // written to the key before the read; 0: left as it is
    int attempts;
  } cases[] = {{92, 0, 2}, {99, 3, 3}};
  for (const auto& c : cases) addVersion(c.fileId, 5000, {"127.0.0.4"});
  const std::string source = "count for source server: 127.0.0.4:" + std::to_string(servers_["127.0.0.4"]->port());
  servers_["127.0.0.4"]->crash();
  for (const auto& c : cases) {
    SCOPED_TRACE("file " + std::to_string(c.fileId));
    if (c.set > 0)
      cvreg("127.0.0.2", "add " + key + " /v RetriesCount /t REG_DWORD /d " + std::to_string(c.set) + " /f");
    cvclient::FileClient read(options("127.0.0.2"));
    EXPECT_LT(read.GetFileInto(version(c.fileId), [](const uint8_t*, size_t) { return S_OK; }), 0);
    const std::string logA = events("127.0.0.2");
    char file[16];
    std::snprintf(file, sizeof file, "0x%08X", static_cast<unsigned>(c.fileId));
    for (int remains = c.attempts - 1; remains >= 0; --remains) {
      EXPECT_EQ(count(logA, source + "\nremains: " + std::to_string(remains) + "\nVault: T\nFile ID: " + file), 1u)
          << "remains " << remains << "\n"
          << logA;
    }
    EXPECT_EQ(count(logA, source + "\nremains: " + std::to_string(c.attempts) + "\nVault: T\nFile ID: " + file), 0u);
    const std::string value = cvreg("127.0.0.2", "query " + key + " /v RetriesCount");
    EXPECT_NE(value.find("0x" + std::to_string(c.attempts)), std::string::npos) << value;
  }
}

// A's one download thread for C is held by a transfer that C stalls, so the next read of
// another version held only by C waits in A's queue. A request that claims to come "for
// server C" joins that download: it is refused at once (its only route is back through
// C), and the download goes on for the client that waits for it, which gets its bytes
// once C goes on.
TEST_F(OnDemandFetch, AServersClaimNeverTakesTheSourceOfADownloadOthersWaitFor) {
  const Bytes held = addVersion(93, kLarge, {"127.0.0.4"});
  const Bytes queued = addVersion(94, 5000, {"127.0.0.4"});
  // One download at a time from each server (read when A's queue of C is made).
  const std::string serverKey = "'HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane'";
  const std::string set = cvreg("127.0.0.2", "add " + serverKey + " /v ReplicationThreads /t REG_DWORD /d 1 /f");
  ASSERT_NE(cvreg("127.0.0.2", "query " + serverKey + " /v ReplicationThreads").find("0x1"), std::string::npos) << set;
  ASSERT_TRUE(hooks_["127.0.0.4"].armPause(1));
  Reader stalled, waiting, claim;
  startRead(stalled, "127.0.0.2", 93);
  const bool paused = hooks_["127.0.0.4"].waitPaused(kWaitMs);
  if (paused) startRead(waiting, "127.0.0.2", 94);
  const bool queuedUp = paused && plat::waitForAny({&waiting.waiting}, kWaitMs) == WAIT_OBJECT_0;
  if (queuedUp) startRead(claim, "127.0.0.2", 94, std::stoi(serverId("127.0.0.4")));
  const bool refused = queuedUp && plat::waitForAny({&claim.done}, 15000) == WAIT_OBJECT_0;
  hooks_["127.0.0.4"].release();
  const bool servedFirst = endsWithin(stalled, kWaitMs);
  const bool servedSecond = endsWithin(waiting, kWaitMs);
  if (claim.thread.joinable()) endsWithin(claim, kWaitMs);
  ASSERT_TRUE(paused) << "C never sent the version's data";
  ASSERT_TRUE(queuedUp) << "the second client was never told to wait";
  EXPECT_TRUE(refused) << "the claim waits";
  EXPECT_EQ(claim.result, E_ZLC_COULD_NOT_REPLICATE) << claim.text;
  ASSERT_TRUE(servedFirst);
  EXPECT_EQ(stalled.result, S_OK) << stalled.text;
  EXPECT_EQ(stalled.bytes, held);
  ASSERT_TRUE(servedSecond) << "the download the claim joined never ends\n" << events("127.0.0.2");
  EXPECT_EQ(waiting.result, S_OK) << waiting.text;
  EXPECT_EQ(waiting.bytes, queued);
}

// C holds the version with its digest, but the vault database records it 4096 bytes
// longer: A refuses what C sends (a client's header gives no size) and keeps nothing.
TEST_F(OnDemandFetch, AVersionOfAnotherSizeThanTheDatabaseRecordsIsRefused) {
  addVersion(95, 50000, {"127.0.0.4"});
  plat::testing::programCluster().psql(db_, "UPDATE cv_versions SET file_size = file_size + 4096 WHERE item_id = 95;");
  cvclient::FileClient read(options("127.0.0.2"));
  Bytes got;
  EXPECT_LT(read.GetFileInto(version(95),
                             [&](const uint8_t* p, size_t n) {
                               got.insert(got.end(), p, p + n);
                               return S_OK;
                             }),
            0)
      << "A served a version of another size";
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(holds("127.0.0.2", 95));
}

// Control command 167 answers E_ZLC_VAULT_DOESNT_EXIST for a vault A does not have;
// for the replicated vault it puts a schedule written since in force at once: A, which
// had no schedule (its replication thread waited without end), runs it at its minute.
TEST_F(OnDemandFetch, AReloadPutsANewScheduleInForceAndRefusesAnUnknownVault) {
  std::string out;
  EXPECT_NE(cvctl("127.0.0.2", "reload-replication NoSuchVault", &out), 0) << out;
  EXPECT_NE(out.find("800404CD"), std::string::npos) << out;
  plat::testing::programCluster().psql(
      db_,
      "INSERT INTO cv_schedules (schedule_id, server_id, source_server, schedule, duration) SELECT 1, "
      "a.server_id, b.server_id, '* * *', 0 FROM cv_servers a, cv_servers b WHERE a.name = '127.0.0.2' AND "
      "b.name = '127.0.0.4';");
  ASSERT_EQ(cvctl("127.0.0.2", std::string("reload-replication ") + kVault, &out), 0) << out;
  // Due at the next minute: the run's end line within 75 s.
  const std::string ran = "Replication of vault \"T\".\nJobs in queue: ";
  std::string logA;
  for (int i = 0; i < 150 && logA.find(ran) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    logA = events("127.0.0.2");
  }
  EXPECT_NE(logA.find(ran), std::string::npos) << logA;
}

// B, which alone holds the version, is down; A reaches it only through C. A's log says
// that C could not fetch it further (not that C failed), and C's log names B.
TEST_F(OnDemandFetch, TheLogNamesTheServerThatFailedNotTheOneBetween) {
  addVersion(96, 5000, {"127.0.0.3"});
  const std::string vaultKey =
      std::string("'HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults\\") + kVault + "'";
  for (const char* server : {"127.0.0.2", "127.0.0.4"})
    cvreg(server, "add " + vaultKey + " /v RetriesCount /t REG_DWORD /d 1 /f");
  const std::string c = "127.0.0.4:" + std::to_string(servers_["127.0.0.4"]->port());
  const std::string b = "127.0.0.3:" + std::to_string(servers_["127.0.0.3"]->port());
  servers_["127.0.0.3"]->crash();
  cvclient::FileClient read(options("127.0.0.2"));
  EXPECT_LT(read.GetFileInto(version(96), [](const uint8_t*, size_t) { return S_OK; }), 0);
  const std::string logA = events("127.0.0.2"), logC = events("127.0.0.4");
  EXPECT_NE(logA.find("Server " + c + " does not hold the item and could not fetch it from the servers it reaches"),
            std::string::npos)
      << logA;
  EXPECT_EQ(logA.find("(server " + c + ")"), std::string::npos) << logA;
  EXPECT_NE(logC.find("(server " + b + ")"), std::string::npos) << logC;
}

}  // namespace
