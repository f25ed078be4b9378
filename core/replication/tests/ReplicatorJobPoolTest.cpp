// The job pool: which job a server takes next (priority, age, one version of a document
// at a time, rotation), and how jobs leave it (done, dropped, cancelled, aborted, the
// cancel of a requester). Waits run on a test clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "platform/ResultCodes.h"
#include "platform/testing/FakeClock.h"
#include "replication/ReplicatorJobPool.h"
#include "replication/ReplicatorRouter.h"

namespace {

struct Spec {
  const char* name;
  int32_t priority = DownloadJob::kLow;
  int32_t kind = kItemNormalFile;
  int32_t fileId = 7;
  std::vector<int32_t> sources{1};
  int32_t scheduleId = 0;
};

std::shared_ptr<DownloadJob> job(const Spec& s) {
  static int64_t uid = 1000;
  DownloadJob::Params p;
  p.priority = s.priority;
  p.item.fileId = s.fileId;
  p.item.versionUid = ++uid;
  p.item.holders = s.sources;
  p.item.kind = s.kind;
  p.key = moItemKey(p.item);
  p.sources = s.sources;
  p.scheduleId = s.scheduleId;
  p.item.localPath = s.name;
  return std::make_shared<DownloadJob>(std::move(p));
}

std::string nameOf(const std::shared_ptr<DownloadJob>& j) { return j ? j->mzGetLocalPath() : "none"; }

class JobPool : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::setClock(&clock_);
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
    gpoGetUserInterface()->mvSetLevelMask(16);
  }
  void TearDown() override {
    gpoGetUserInterface()->mvSetHost(nullptr);
    gpoGetUserInterface()->mvSetLevelMask(0);
    host_->Release();
    plat::setClock(nullptr);
  }
  // The names of the jobs server 1 is given, one after another, until none.
  std::vector<std::string> drain(int32_t server = 1) {
    std::vector<std::string> names;
    while (auto j = pool_.mpoAssignJob(server)) names.push_back(nameOf(j));
    return names;
  }
  plat::testing::FakeClock clock_;
  RecordingHost* host_ = nullptr;
  ReplicatorJobPool pool_;
};

TEST_F(JobPool, OrderOfTaking) {
  const struct {
    const char* name;
    std::vector<Spec> added;
    std::vector<std::string> taken;
  } cases[] = {
      {"FIFO within a priority", {{"a", 0, 0, 1}, {"b", 0, 0, 2}, {"c", 0, 0, 3}}, {"a", "b", "c"}},
      {"High before Low, whenever added",
       {{"low1", 0, 0, 1}, {"low2", 0, 0, 2}, {"high", 1, 0, 3}},
       {"high", "low1", "low2"}},
      {"High FIFO too", {{"h1", 1, 0, 1}, {"l", 0, 0, 2}, {"h2", 1, 0, 3}}, {"h1", "h2", "l"}},
      // While a version of document 7 downloads, the next version of 7 waits; other
      // kinds of file 7 do not.
      {"one version of a document at a time",
       {{"doc7", 0, kItemNormalFile, 7},
        {"doc7v2", 0, kItemNormalFile, 7},
        {"card7", 0, kItemCardImage, 7},
        {"doc8", 0, kItemNormalFile, 8}},
       {"doc7", "card7", "doc8"}},
      {"another server's jobs are not taken", {{"a", 0, 0, 1, {2}}, {"b", 0, 0, 2, {1, 2}}}, {"b"}},
  };
  for (const auto& c : cases) {
    ReplicatorJobPool pool;
    for (const auto& s : c.added) pool.mvAddJob(job(s));
    std::vector<std::string> taken;
    while (auto j = pool.mpoAssignJob(1)) {
      taken.push_back(nameOf(j));
      EXPECT_EQ(j->miGetState(), DownloadJob::kRunning);
    }
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_EQ(pool.muiActiveCount(), c.taken.size()) << c.name;
  }
}

TEST_F(JobPool, NextVersionOfADocumentIsTakenOnceTheFirstIsDone) {
  auto first = job({"doc7"});
  pool_.mvAddJob(first);
  pool_.mvAddJob(job({"doc7v2"}));
  EXPECT_EQ(drain(), (std::vector<std::string>{"doc7"}));
  EXPECT_EQ(pool_.mpoFindJob(first->moGetKey()), first) << "an active job is found";
  pool_.mvJobDone(first);
  EXPECT_EQ(pool_.mpoFindJob(first->moGetKey()), nullptr);
  EXPECT_EQ(drain(), (std::vector<std::string>{"doc7v2"}));
}

TEST_F(JobPool, RotationRefusesTheServerThatTriedLast) {
  // Sources [2, 1]: the rotation ends with 1, so 1 waits for 2 and gets nothing, even
  // though the next job could run on it.
  auto tried = job({"tried", 0, 0, 1, {2, 1}});
  pool_.mvAddJob(tried);
  pool_.mvAddJob(job({"other", 0, 0, 2, {1}}));
  EXPECT_EQ(pool_.mpoAssignJob(1), nullptr);
  EXPECT_TRUE(
      host_->has("No jobs for server 1. Active jobs: 0, Jobs Total: 2 \n"
                 "Server is neighbour but can't be next server for job.\n\n"));
  EXPECT_EQ(pool_.muiQueuedCount(), 2u);
  // Server 2 takes it, fails once and puts it back: now 1 may take it.
  auto taken = pool_.mpoAssignJob(2);
  ASSERT_EQ(taken, tried);
  tried->mvCountAttempt(2);
  pool_.mvRequeueJob(tried);
  EXPECT_EQ(tried->miGetState(), DownloadJob::kQueued);
  EXPECT_EQ(pool_.mpoAssignJob(2), nullptr);
  // Put back, it stands behind the older job.
  EXPECT_EQ(drain(), (std::vector<std::string>{"other", "tried"}));
  // A rotation of one entry goes to its own server again.
  auto single = job({"single", 0, 0, 3, {1}});
  pool_.mvAddJob(single);
  ASSERT_EQ(pool_.mpoAssignJob(1), single);
  single->mvCountAttempt(1);
  pool_.mvRequeueJob(single);
  EXPECT_EQ(pool_.mpoAssignJob(1), single);
}

TEST_F(JobPool, RaisingPriority) {
  auto low = job({"low", 0, 0, 1});
  auto high = job({"high", 1, 0, 2});
  pool_.mvAddJob(job({"first", 0, 0, 3}));
  pool_.mvAddJob(low);
  pool_.mvAddJob(high);
  pool_.mvRaisePriority(high, DownloadJob::kLow);  // lower: nothing
  pool_.mvRaisePriority(low, DownloadJob::kHigh);  // a client asks for what a schedule queued
  EXPECT_EQ(low->miGetPriority(), DownloadJob::kHigh);
  EXPECT_EQ(high->miGetPriority(), DownloadJob::kHigh);
  EXPECT_EQ(drain(), (std::vector<std::string>{"high", "low", "first"}));
  auto running = job({"running", 0, 0, 4});
  pool_.mvAddJob(running);
  ASSERT_EQ(pool_.mpoAssignJob(1), running);
  pool_.mvRaisePriority(running, DownloadJob::kHigh);
  EXPECT_EQ(running->miGetPriority(), DownloadJob::kLow) << "a running job keeps its priority";
}

TEST_F(JobPool, AbortWakesTheWaitersOfQueuedAndRunningJobs) {
  auto running = job({"running", 0, 0, 1});
  auto queued = job({"queued", 0, 0, 2});
  pool_.mvAddJob(running);
  ASSERT_EQ(pool_.mpoAssignJob(1), running);
  pool_.mvAddJob(queued);
  DWORD waited[2] = {};
  const uint64_t before = clock_.waitsStarted();
  std::thread a([&] { waited[0] = running->mulWait(INFINITE, true); });
  std::thread b([&] { waited[1] = queued->mulWait(INFINITE, false); });
  ASSERT_TRUE(clock_.awaitWaits(before + 2));
  pool_.mvAbortAll(E_ZLC_SERVER_SHUTTING_DOWN);
  a.join();
  b.join();
  for (const auto& j : {running, queued}) {
    EXPECT_EQ(j->miGetState(), DownloadJob::kDone);
    EXPECT_EQ(j->mhGetResult(), E_ZLC_SERVER_SHUTTING_DOWN);
    EXPECT_TRUE(j->mbIsCancelled());
  }
  EXPECT_EQ(waited[0], WAIT_OBJECT_0);
  EXPECT_EQ(waited[1], WAIT_OBJECT_0);
  EXPECT_EQ(pool_.muiQueuedCount(), 0u);
  EXPECT_EQ(pool_.muiActiveCount(), 1u) << "until its queue reports it done";
  pool_.mvJobDone(running);
  EXPECT_EQ(pool_.muiActiveCount(), 0u);
}

TEST_F(JobPool, EndOfAScheduleWindowDropsOnlyItsLowJobs) {
  const struct {
    Spec spec;
    bool dropped;
  } cases[] = {
      {{"its low", 0, 0, 1, {1}, 4}, true},
      {{"its low too", 0, 0, 2, {1}, 4}, true},
      {{"raised to high by a client", 1, 0, 3, {1}, 4}, false},
      {{"another schedule", 0, 0, 4, {1}, 5}, false},
      {{"on demand", 1, 0, 5, {1}, 0}, false},
  };
  std::vector<std::shared_ptr<DownloadJob>> jobs;
  for (const auto& c : cases) {
    jobs.push_back(job(c.spec));
    pool_.mvAddJob(jobs.back());
  }
  auto running = job({"running", 0, 0, 6, {2}, 4});
  pool_.mvAddJob(running);
  ASSERT_EQ(pool_.mpoAssignJob(2), running);
  pool_.mvDropScheduleJobs(4);
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i]->miGetState() == DownloadJob::kDone, cases[i].dropped) << cases[i].spec.name;
    if (cases[i].dropped) {
      EXPECT_EQ(jobs[i]->mhGetResult(), S_FALSE);
    }
    EXPECT_EQ(pool_.mpoFindJob(jobs[i]->moGetKey()) != nullptr, !cases[i].dropped) << cases[i].spec.name;
  }
  EXPECT_EQ(running->miGetState(), DownloadJob::kRunning);
}

TEST_F(JobPool, ServersThatLeaveAndJobsLeftWithoutASource) {
  auto only2 = job({"only 2", 0, 0, 1, {2}});
  auto both = job({"2 and 3", 0, 0, 2, {2, 3}});
  auto only4 = job({"only 4", 0, 0, 3, {4}});
  for (const auto& j : {only2, both, only4}) pool_.mvAddJob(j);
  EXPECT_EQ(pool_.mvCollectServers(), (std::vector<int32_t>{2, 3, 4}));
  pool_.mvRemoveServers({2});
  pool_.mvCancelJobsWithoutServer();
  EXPECT_EQ(only2->miGetState(), DownloadJob::kDone);
  EXPECT_EQ(only2->mhGetResult(), E_ZLC_COULD_NOT_REPLICATE);
  EXPECT_FALSE(only2->mbIsCancelled());
  EXPECT_EQ(both->mvGetSources(), (std::vector<int32_t>{3}));
  EXPECT_EQ(both->miGetState(), DownloadJob::kQueued);
  EXPECT_EQ(pool_.mvCollectServers(), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(pool_.muiQueuedCount(), 2u);
}

// A reload that leaves running jobs without a source ends them at once, not after
// their attempt (a stalled peer would hold their clients until its time-out); they stay
// active until their queue reports them done. A running job that keeps a source runs on.
TEST_F(JobPool, RunningJobsLeftWithoutASourceEndAtOnce) {
  ReplicatorRouter router;
  Lst<SpServerLink> links;
  links.AddTail({1, 3, 1, ""});  // 2 is no longer linked
  router.mvSetLinks(1, links);
  auto orphan = job({"held by 2", 0, 0, 1, {2}});
  auto kept = job({"held by 3", 0, 0, 2, {3}});
  for (const auto& j : {orphan, kept}) pool_.mvAddJob(j);
  ASSERT_EQ(pool_.mpoAssignJob(2), orphan);
  ASSERT_EQ(pool_.mpoAssignJob(3), kept);
  pool_.mvRerouteJobs(router);
  const auto ended = pool_.mvCancelJobsWithoutServer();
  EXPECT_EQ(ended, (std::vector<std::shared_ptr<DownloadJob>>{orphan}));
  EXPECT_EQ(orphan->miGetState(), DownloadJob::kDone);
  EXPECT_EQ(orphan->mhGetResult(), E_ZLC_COULD_NOT_REPLICATE);
  EXPECT_EQ(orphan->mulWait(0, false), WAIT_OBJECT_0);
  EXPECT_EQ(kept->miGetState(), DownloadJob::kRunning);
  EXPECT_EQ(pool_.muiActiveCount(), 2u);
  pool_.mvJobDone(orphan);
  EXPECT_EQ(pool_.muiActiveCount(), 1u);
}

TEST_F(JobPool, RerouteFollowsTheCheapestRoutes) {
  ReplicatorRouter router;
  Lst<SpServerLink> links;
  links.AddTail({1, 2, 5, ""});
  links.AddTail({1, 3, 1, ""});
  links.AddTail({3, 2, 1, ""});
  router.mvSetLinks(1, links);
  auto held2 = job({"held by 2", 0, 0, 1, {2}});
  auto held9 = job({"held by 9", 0, 0, 2, {9}});
  pool_.mvAddJob(held2);
  pool_.mvAddJob(held9);
  pool_.mpoGetEvent()->reset();
  pool_.mvRerouteJobs(router);
  EXPECT_EQ(pool_.mpoGetEvent()->wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(held2->mvGetSources(), (std::vector<int32_t>{3}));
  EXPECT_EQ(held2->mvGetOffered(), (std::vector<int32_t>{2}));
  EXPECT_TRUE(held9->mvGetSources().empty());
  EXPECT_EQ(pool_.mvCollectServers(), (std::vector<int32_t>{3}));
  pool_.mvCancelJobsWithoutServer();
  EXPECT_EQ(held9->mhGetResult(), E_ZLC_COULD_NOT_REPLICATE);
  EXPECT_EQ(drain(3), (std::vector<std::string>{"held by 2"}));
}

// A job made for a server's request keeps away from that server (and the servers
// waiting through it) when it is routed again: the reroute never hands a queued job
// back to its asker. Running jobs are routed again too.
TEST_F(JobPool, RerouteKeepsAJobAwayFromTheServersThatAskedForIt) {
  ReplicatorRouter router;
  Lst<SpServerLink> links;
  links.AddTail({1, 2, 1, ""});  // through 2, the asker: the cheapest route
  links.AddTail({2, 9, 1, ""});
  links.AddTail({1, 4, 1, ""});  // through 4, which waits through 2: the next
  links.AddTail({4, 9, 2, ""});
  links.AddTail({1, 3, 5, ""});
  links.AddTail({3, 9, 5, ""});
  router.mvSetLinks(1, links);
  const auto asked = [](const char* name, int32_t fileId, std::vector<int32_t> avoid) {
    static int64_t uid = 5000;
    DownloadJob::Params p;
    p.item.fileId = fileId;
    p.item.versionUid = ++uid;
    p.item.holders = {9};
    p.key = moItemKey(p.item);
    p.sources = {3};
    p.item.localPath = name;
    p.avoid = std::move(avoid);
    return std::make_shared<DownloadJob>(std::move(p));
  };
  const struct {
    const char* name;
    std::vector<int32_t> avoid;
    bool running;
    std::vector<int32_t> sources;
  } cases[] = {
      {"a client's", {}, false, {2}},
      {"asked by 2", {2}, false, {4}},
      {"asked by 2 for 4", {2, 4}, false, {3}},
      {"running, asked by 2 for 4", {2, 4}, true, {3}},
  };
  int32_t fileId = 1;
  for (const auto& c : cases) {
    ReplicatorJobPool pool;
    auto j = asked(c.name, fileId++, c.avoid);
    pool.mvAddJob(j);
    if (c.running) {
      ASSERT_EQ(pool.mpoAssignJob(3), j);
    }
    pool.mvRerouteJobs(router);
    EXPECT_EQ(j->mvGetSources(), c.sources) << c.name;
    EXPECT_EQ(j->miGetState(), c.running ? DownloadJob::kRunning : DownloadJob::kQueued) << c.name;
  }
}

// The queue of server 0 settles the jobs no server can deliver: it is given the queued
// jobs without a source, and only those.
TEST_F(JobPool, TheRollbackQueueIsGivenTheJobsWithoutASource) {
  auto none = job({"none", 0, 0, 1, {}});
  auto some = job({"some", 0, 0, 2, {2}});
  pool_.mvAddJob(some);
  pool_.mvAddJob(none);
  EXPECT_EQ(drain(0), (std::vector<std::string>{"none"}));
  EXPECT_EQ(drain(2), (std::vector<std::string>{"some"}));
}

TEST_F(JobPool, AddingSignalsTheEventOfTheServerQueues) {
  auto event = pool_.mpoGetEvent();
  EXPECT_EQ(event->wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  pool_.mvAddJob(job({"a"}));
  EXPECT_EQ(event->wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(event->wait(0), static_cast<DWORD>(WAIT_TIMEOUT)) << "auto reset";
}

// A client that cancels its wait ends only its own wait: a job that another client or a
// full replication still needs goes on, and every other job stays as it was.
TEST_F(JobPool, ClientCancelDropsOnlyThatClientsWait) {
  auto shared = job({"shared by two clients", 1, 0, 1});
  shared->mvAddRequester();
  shared->mvAddRequester();
  auto other = job({"another client's", 1, 0, 2});
  other->mvAddRequester();
  auto scheduled = job({"full replication raised by a client", 0, 0, 3, {1}, 4});
  scheduled->mvAddRequester();
  auto running = job({"running for one client", 1, 0, 4, {2}});
  running->mvAddRequester();
  for (const auto& j : {shared, other, scheduled, running}) pool_.mvAddJob(j);
  ASSERT_EQ(pool_.mpoAssignJob(2), running);

  const struct {
    std::shared_ptr<DownloadJob> job;
    bool ends;
  } steps[] = {
      {shared, false},     // the second client still waits
      {scheduled, false},  // the schedule still needs it
      {shared, true},      // the last client of it
      {running, true},     // ended; its queue reports it done later
  };
  for (const auto& s : steps) {
    EXPECT_EQ(pool_.mbCancelRequest(s.job, E_KESH_CANCELLED_BY_USER), s.ends) << nameOf(s.job);
    EXPECT_EQ(s.job->miGetState() == DownloadJob::kDone, s.ends) << nameOf(s.job);
  }
  EXPECT_EQ(shared->mhGetResult(), E_KESH_CANCELLED_BY_USER);
  EXPECT_TRUE(shared->mbIsCancelled());
  EXPECT_EQ(pool_.mpoFindJob(shared->moGetKey()), nullptr);
  EXPECT_EQ(running->mhGetResult(), E_KESH_CANCELLED_BY_USER);
  EXPECT_EQ(other->miGetState(), DownloadJob::kQueued);
  EXPECT_EQ(scheduled->miGetState(), DownloadJob::kQueued);
  EXPECT_EQ(drain(), (std::vector<std::string>{"another client's", "full replication raised by a client"}));
}

}  // namespace
