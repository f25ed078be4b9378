// The queue of one source server with a scripted pool, jobs and download clients: what
// one call does with a job and what it logs, the worker-thread setting, the client kept
// per thread, a failing client creation, the rollback-only queue, and the run's end
// (a throwing run loop, a bounded stop).
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingHost.h"
#include "RegistryKeys.h"
#include "base/UserInterface.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/TempStateRoot.h"
#include "replication/ServerQueue.h"

namespace {

class ScriptedClient : public PeerFetchClient {
 public:
  void mvSetServer(const std::string&, const std::string& address, int32_t port) override {
    address_ = gzTrimAddress(address);
    port_ = port;
  }
  const std::string& mzGetServer() const override { return address_; }
  int32_t miGetPort() const override { return port_; }
  void mvSetStopCheck(std::function<HRESULT()>) override {}
  HRESULT mhDownloadFile(int32_t, int32_t, int32_t, int64_t, int64_t, const std::string&, FetchSink*,
                         FetchProgress*) override {
    return S_OK;
  }
  HRESULT mhDownloadFileBackup(int32_t, const std::string&) override { return S_OK; }
  HRESULT mhGetThumbnail(int32_t, DATE, std::vector<uint8_t>&) override { return S_OK; }
  HRESULT mhTestConnection() override { return S_OK; }
  std::string mzGetLastError() const override { return {}; }

 private:
  std::string address_;
  int32_t port_ = 0;
};

class ScriptedJob : public QueueJob {
 public:
  ScriptedJob(std::vector<int32_t> sources, int32_t perServer) : sources_(std::move(sources)), perServer_(perServer) {}
  std::string mzKindName() const override { return "Normal file"; }
  int32_t miFileId() const override { return 0x51; }
  int32_t miVersion() const override { return 2; }
  int64_t mllVersionUid() const override { return 0x77; }
  bool mbHasSource(int32_t id) const override {
    return std::find(sources_.begin(), sources_.end(), id) != sources_.end();
  }
  bool mbWasTried(int32_t id) const override { return miAttemptsOn(id) > 0; }
  int32_t miAttemptsOn(int32_t id) const override {
    auto found = attempts_.find(id);
    return found == attempts_.end() ? 0 : found->second;
  }
  int32_t miAttemptsPerServer() const override { return perServer_; }
  void mvCountAttempt(int32_t id) override { ++attempts_[id]; }
  bool mbHasAttemptsLeft() const override {
    for (int32_t id : sources_)
      if (miAttemptsOn(id) < perServer_) return true;
    return false;
  }
  bool mbHasSources() const override { return !sources_.empty(); }
  void mvSetAttemptStatus(const std::string& source, int32_t attempt, int32_t) override {
    statuses.push_back(source + " " + std::to_string(attempt));
  }
  void mvDownload(PeerFetchClient& client) override {
    clients.push_back(&client);
    if (during) during();
    if (failWith < 0) plat::throwComError(failWith, "scripted failure");
    mvComplete(S_OK);
  }
  void mvComplete(HRESULT code) override {
    completed = true;
    result = code;
  }

  HRESULT failWith = S_OK;
  std::function<void()> during;
  std::vector<PeerFetchClient*> clients;
  std::vector<std::string> statuses;
  bool completed = false;
  HRESULT result = S_OK;

 private:
  std::vector<int32_t> sources_;
  int32_t perServer_;
  std::map<int32_t, int32_t> attempts_;
};

class ScriptedPool : public QueueJobPool {
 public:
  std::shared_ptr<QueueJob> mpoAssignJob(int32_t) override {
    std::lock_guard<std::mutex> hold(m_);
    if (waiting.empty()) return nullptr;
    auto job = waiting.front();
    waiting.pop_front();
    return job;
  }
  void mvRequeueJob(const std::shared_ptr<QueueJob>& job) override {
    std::lock_guard<std::mutex> hold(m_);
    ++requeued;
    if (requeueToWaiting) waiting.push_back(job);
  }
  void mvJobDone(const std::shared_ptr<QueueJob>&) override {
    std::lock_guard<std::mutex> hold(m_);
    ++done;
  }
  plat::Event* mpoJobAdded() override { return &added; }
  void add(std::shared_ptr<QueueJob> job) {
    {
      std::lock_guard<std::mutex> hold(m_);
      waiting.push_back(std::move(job));
    }
    added.set();
  }

  std::deque<std::shared_ptr<QueueJob>> waiting;
  bool requeueToWaiting = false;
  int requeued = 0, done = 0;
  plat::Event added{false};

 private:
  std::mutex m_;
};

class ServerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::resetRegistryForTests();
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
    gpoGetUserInterface()->mvSetLevelMask(0xFFFFFFFFu);
  }
  void TearDown() override {
    gvSetServerQueueHook({});
    gpoGetUserInterface()->mvSetHost(nullptr);
    host_->Release();
    plat::resetRegistryForTests();
  }
  int logged(const std::string& text) {
    int n = 0;
    for (const RecordingHost::Entry& e : host_->entries()) n += e.message.find(text) != std::string::npos;
    return n;
  }
  ServerQueue::ClientFactory factory() {
    return [] { return std::make_unique<ScriptedClient>(); };
  }
  static QueueServer server(const std::string& address = "127.0.0.2") { return QueueServer{"T", address, 3030}; }

  plat::testing::TempStateRoot root_;
  RecordingHost* host_ = nullptr;
  ScriptedPool pool_;
};

TEST_F(ServerQueueTest, WorkerThreadsFollowTheSetting) {
  struct Case {
    const char* name;
    bool present;
    DWORD value;
    uint32_t workers;
  };
  const Case cases[] = {{"absent", false, 0, 10}, {"zero", true, 0, 0}, {"one", true, 1, 0},
                        {"two", true, 2, 2},      {"65", true, 65, 64}, {"all bits", true, 0xFFFFFFFFu, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.present) {
      ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ReplicationThreads", c.value), 0);
    }
    EXPECT_EQ(ServerQueue::guWorkerThreads(), c.workers);
  }
}

TEST_F(ServerQueueTest, AJobDownloadedAtTheFirstAttempt) {
  ServerQueue queue(2, pool_, factory());
  queue.mvSetServerInfo(server());
  auto job = std::make_shared<ScriptedJob>(std::vector<int32_t>{2}, 3);
  pool_.add(job);
  queue.mvDoCheckAndReplicate();
  EXPECT_TRUE(job->completed);
  EXPECT_EQ(job->result, S_OK);
  EXPECT_EQ(pool_.done, 1);
  EXPECT_EQ(logged("Starting replication.\nSource server: 127.0.0.2:3030\nVault: T\nFile ID: 0x00000051 Normal file\n"
                   "Version: 2\nUnique version: 0x00000077\nAttempt 1 of 3\n"),
            1);
  EXPECT_EQ(logged("Replication retries count"), 0);
  EXPECT_EQ(job->statuses, std::vector<std::string>{"127.0.0.2 1"});
}

// The first failure on a server logs only the retries count; the second also the
// failure; with no attempts left the job ends with the last failure's code.
TEST_F(ServerQueueTest, RetriesAndTheirMessages) {
  ServerQueue queue(2, pool_, factory());
  queue.mvSetServerInfo(server());
  auto job = std::make_shared<ScriptedJob>(std::vector<int32_t>{2}, 2);
  job->failWith = E_ZLC_IO_ERROR;
  pool_.add(job);
  queue.mvDoCheckAndReplicate();
  EXPECT_EQ(logged("Failed to replicate file from server!"), 0);
  EXPECT_EQ(logged("Replication retries count for source server: 127.0.0.2:3030\nremains: 1\n"), 1);
  EXPECT_EQ(pool_.requeued, 1);
  EXPECT_FALSE(job->completed);
  pool_.add(job);
  queue.mvDoCheckAndReplicate();
  EXPECT_EQ(logged("Failed to replicate file from server!"), 1);
  EXPECT_EQ(logged("remains: 0\n"), 1);
  EXPECT_TRUE(job->completed);
  EXPECT_EQ(job->result, E_ZLC_IO_ERROR);
  EXPECT_EQ(pool_.done, 1);

  // A job that does not list this server: not downloaded, one attempt counted, handed back.
  pool_.add(std::make_shared<ScriptedJob>(std::vector<int32_t>{5}, 1));
  queue.mvDoCheckAndReplicate();
  EXPECT_EQ(logged("Server ID 2 is not a neighbour. Can't get file 81 from this server\n"), 1);
  EXPECT_EQ(pool_.requeued, 2);
}

// A queue whose server address has blanks around it keeps its thread's client: the
// comparison is of trimmed texts. A new address gets a new client.
TEST_F(ServerQueueTest, AnAddressWithBlanksKeepsItsClient) {
  ServerQueue queue(2, pool_, factory());
  queue.mvSetServerInfo(server(" 127.0.0.2\t"));
  std::vector<std::shared_ptr<ScriptedJob>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(std::make_shared<ScriptedJob>(std::vector<int32_t>{2}, 1));
    pool_.add(jobs.back());
    queue.mvDoCheckAndReplicate();
  }
  EXPECT_EQ(queue.miClientsMade(), 1);
  EXPECT_EQ(jobs[0]->clients[0], jobs[2]->clients[0]);
  EXPECT_EQ(jobs[0]->clients[0]->mzGetServer(), "127.0.0.2");
  queue.mvSetServerInfo(server("127.0.0.3"));
  pool_.add(std::make_shared<ScriptedJob>(std::vector<int32_t>{2}, 1));
  queue.mvDoCheckAndReplicate();
  EXPECT_EQ(queue.miClientsMade(), 2);
  EXPECT_EQ(queue.miClientsHeld(), 1u);
}

// A client that cannot be made is logged once; the queue stops and the jobs are
// handled as by a server that cannot deliver them.
TEST_F(ServerQueueTest, AFailingClientCreationStopsTheQueueOnce) {
  ServerQueue queue(2, pool_, [] { return std::unique_ptr<PeerFetchClient>(); });
  queue.mvSetServerInfo(server());
  for (int i = 0; i < 2; ++i) {
    pool_.add(std::make_shared<ScriptedJob>(std::vector<int32_t>{2, 3}, 1));
    queue.mvDoCheckAndReplicate();
  }
  EXPECT_EQ(logged("An error occurred when creating the download client."), 1);
  EXPECT_TRUE(queue.mbStopping());
  EXPECT_EQ(pool_.requeued, 2);
  EXPECT_EQ(logged("is not a neighbour"), 2);
}

TEST_F(ServerQueueTest, TheRollbackOnlyQueueSettlesWithoutDownloading) {
  RollbackOnlyQueue queue(pool_);
  auto none = std::make_shared<ScriptedJob>(std::vector<int32_t>{}, 1);
  auto some = std::make_shared<ScriptedJob>(std::vector<int32_t>{4}, 1);
  pool_.add(none);
  pool_.add(some);
  queue.mvDoCheckAndReplicate();
  queue.mvDoCheckAndReplicate();
  EXPECT_TRUE(none->completed);
  EXPECT_EQ(none->result, E_ZLC_COULD_NOT_REPLICATE);
  EXPECT_FALSE(some->completed);
  EXPECT_TRUE(some->clients.empty());
  EXPECT_EQ(pool_.done, 1);
  EXPECT_EQ(pool_.requeued, 1);
}

// A run loop that throws still ends the run as idle, inline and with workers, so a
// stop never waits for it; a stop while a download runs is bounded.
TEST_F(ServerQueueTest, TheRunEndsIdleByAThrowAndTheStopIsBounded) {
  for (DWORD threads : {0u, 2u}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ReplicationThreads", threads), 0);
    ServerQueue queue(2, pool_, factory());
    gvSetServerQueueHook([](const std::string&) { throw std::runtime_error("run loop fault"); });
    if (threads == 0) {
      EXPECT_THROW(queue.mvRun(), std::runtime_error);
    } else {
      queue.mvRun();
    }
    gvSetServerQueueHook({});
    EXPECT_TRUE(queue.mbStop(0)) << "the run ended idle";
  }

  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ReplicationThreads", 0), 0);
  plat::testing::FakeClock clock;
  plat::setClock(&clock);
  {
    ServerQueue queue(2, pool_, factory());
    queue.mvSetServerInfo(server());
    plat::Event inDownload(true), release(true);
    auto job = std::make_shared<ScriptedJob>(std::vector<int32_t>{2}, 1);
    job->during = [&] {
      inDownload.set();
      release.wait(INFINITE);
    };
    pool_.add(job);
    std::thread run([&] { queue.mvRun(); });
    ASSERT_EQ(inDownload.wait(30000), WAIT_OBJECT_0);
    bool stopped = true;
    std::thread stop([&] { stopped = queue.mbStop(5000); });
    ASSERT_TRUE(clock.awaitWaits(1));
    clock.advanceMs(5000);
    stop.join();
    EXPECT_FALSE(stopped) << "the stop gave up after its time";
    release.set();
    run.join();
    EXPECT_TRUE(queue.mbStop(0));
    EXPECT_EQ(queue.miClientsHeld(), 0u) << "the clients go with the run";
  }
  plat::setClock(nullptr);
}

// The set starts one queue per server id, each on a thread of its own; a refresh
// tells the queue of a server that is no longer listed to stop, without waiting for
// its download, and lets it go: a later start of the server makes a new queue.
TEST_F(ServerQueueTest, TheSetStartsRefreshesAndStopsQueues) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ReplicationThreads", 2), 0);
  bool listed = true;
  std::mutex listedLock;
  auto lookup = [&](int32_t id) -> std::optional<QueueServer> {
    std::lock_guard<std::mutex> hold(listedLock);
    if (id == 2 && listed) return server();
    return std::nullopt;
  };
  {
    ServerQueueSet set(pool_, lookup, factory());
    try {
      set.mvStartQueue(7);
      ADD_FAILURE() << "a server without a record was started";
    } catch (const plat::ComError& e) {
      EXPECT_EQ(e.Error(), E_ZLC_UNKNOWN_ERROR);
      EXPECT_EQ(e.Description(), "No server info found for server 7.");
    }
    EXPECT_FALSE(set.mpoQueue(7));

    set.mvStartQueue(2);
    std::shared_ptr<ServerQueue> queue = set.mpoQueue(2);
    ASSERT_TRUE(queue);
    set.mvStartQueue(2);
    EXPECT_EQ(set.mpoQueue(2), queue);
    // A download that holds its worker until it is released.
    plat::Event downloading(true), release(true);
    auto job = std::make_shared<ScriptedJob>(std::vector<int32_t>{2}, 1);
    job->during = [&] {
      downloading.set();
      release.wait(60000);
    };
    pool_.add(job);
    ASSERT_EQ(downloading.wait(30000), WAIT_OBJECT_0);

    {
      std::lock_guard<std::mutex> hold(listedLock);
      listed = false;
    }
    // The refresh tells the queue to stop and does not wait for its download.
    const auto before = std::chrono::steady_clock::now();
    set.mvRefreshServerInfo();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2)) << "the refresh waited for it";
    EXPECT_TRUE(queue->mbStopping());
    EXPECT_FALSE(set.mpoQueue(2)) << "a stopped queue stays in the set";
    release.set();
    EXPECT_TRUE(queue->mbStop(30000));

    // Listed again: a start makes a new queue, which downloads.
    {
      std::lock_guard<std::mutex> hold(listedLock);
      listed = true;
    }
    set.mvStartQueue(2);
    ASSERT_TRUE(set.mpoQueue(2));
    EXPECT_NE(set.mpoQueue(2), queue) << "the stopped queue was kept";
    plat::Event again(true);
    auto second = std::make_shared<ScriptedJob>(std::vector<int32_t>{2}, 1);
    second->during = [&] { again.set(); };
    pool_.add(second);
    EXPECT_EQ(again.wait(30000), WAIT_OBJECT_0) << "the new queue does not download";

    set.mvStartQueue(0);
    ASSERT_TRUE(set.mpoQueue(0));
    set.mpoQueue(0)->mbStop(0);  // the rollback-only queue's own cases are above
  }
  EXPECT_EQ(pool_.done, 2);
}

// A download that ignores the stop outlasts the stop's bounded waits (30 s on the clock)
// and runs on after the set and the controller's reference to the pool are gone: it
// keeps its client, the queue and the pool until it ends, reports its job done to that
// pool, and everything goes when it lets go.
TEST_F(ServerQueueTest, AWorkerThatOutlastsTheStopKeepsWhatItUses) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ReplicationThreads", 2), 0);
  struct Watch {
    std::atomic<int> clientsGone{0};
    std::atomic<bool> poolGone{false}, clientAliveAfterStop{false}, poolAliveAtDone{false};
    plat::Event inDownload{true}, release{true}, done{true}, poolDestroyed{true}, setDestroyed{true};
  };
  class WatchedClient : public ScriptedClient {
   public:
    explicit WatchedClient(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    ~WatchedClient() override { ++watch_->clientsGone; }

   private:
    std::shared_ptr<Watch> watch_;
  };
  class WatchedPool : public ScriptedPool {
   public:
    explicit WatchedPool(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    ~WatchedPool() override {
      watch_->poolGone = true;
      watch_->poolDestroyed.set();
    }
    void mvJobDone(const std::shared_ptr<QueueJob>& job) override {
      watch_->poolAliveAtDone = !watch_->poolGone;
      ScriptedPool::mvJobDone(job);
      watch_->done.set();
    }

   private:
    std::shared_ptr<Watch> watch_;
  };
  auto watch = std::make_shared<Watch>();
  plat::testing::FakeClock clock;
  plat::setClock(&clock);
  {
    auto pool = std::make_shared<WatchedPool>(watch);
    auto job = std::make_shared<ScriptedJob>(std::vector<int32_t>{2}, 1);
    job->during = [watch] {
      watch->inDownload.set();
      watch->release.wait(INFINITE);  // the stop is not looked at
      watch->clientAliveAfterStop = watch->clientsGone == 0;
    };
    pool->add(job);
    auto set = std::make_unique<ServerQueueSet>(
        pool, [](int32_t) -> std::optional<QueueServer> { return server(); },
        [watch] { return std::make_unique<WatchedClient>(watch); });
    pool.reset();  // the set and its queues hold it now, as the controller's parts do
    set->mvStartQueue(2);
    ASSERT_EQ(watch->inDownload.wait(30000), WAIT_OBJECT_0);

    std::thread destroy([&] {
      set.reset();
      watch->setDestroyed.set();
    });
    // The set's and the run's waits end on the clock, not in real time.
    for (int i = 0; i < 600 && watch->setDestroyed.wait(0) != WAIT_OBJECT_0; ++i) {
      clock.advanceMs(1000);
      watch->setDestroyed.wait(20);
    }
    destroy.join();
    ASSERT_EQ(watch->setDestroyed.wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(watch->done.wait(0), WAIT_TIMEOUT) << "the download still runs";

    watch->release.set();
    ASSERT_EQ(watch->done.wait(30000), WAIT_OBJECT_0);
    EXPECT_TRUE(watch->clientAliveAfterStop) << "the attempt's client was destroyed under it";
    EXPECT_TRUE(watch->poolAliveAtDone) << "the job was reported to a pool that was gone";
    EXPECT_TRUE(job->completed);
  }
  // Once the worker has let go, nothing of the queue is left.
  EXPECT_EQ(watch->poolDestroyed.wait(30000), WAIT_OBJECT_0);
  EXPECT_EQ(watch->clientsGone.load(), 1);
  plat::setClock(nullptr);
}

}  // namespace
