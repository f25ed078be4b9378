// The download job: rotation and tries, waits with progress, the stop of its controller,
// the progress record and the description. Waits run on a test clock.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "RecordingHost.h"
#include "base/UserInterface.h"
#include "platform/ResultCodes.h"
#include "platform/testing/FakeClock.h"
#include "replication/DownloadJob.h"

namespace {

using Rotation = std::vector<std::pair<int32_t, uint64_t>>;

std::shared_ptr<DownloadJob> makeJob(std::vector<int32_t> sources, int32_t priority = DownloadJob::kHigh,
                                     int32_t version = 3, std::shared_ptr<StopSignal> stop = {}) {
  DownloadJob::Params p;
  p.priority = priority;
  p.item.localPath = "/srv/vaults/Parts/0/00/1f";
  p.item.fileId = 0x1f;
  p.item.version = version;
  p.item.versionUid = 0x5000;
  p.item.holders = sources;
  p.key = moItemKey(p.item);
  p.sources = std::move(sources);
  p.item.fileSize = 4096;
  p.item.vault = "Parts";
  p.stop = std::move(stop);
  return std::make_shared<DownloadJob>(std::move(p));
}

class DownloadJobTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::setClock(&clock_); }
  void TearDown() override { plat::setClock(nullptr); }
  plat::testing::FakeClock clock_;
};

TEST_F(DownloadJobTest, RotationDecidesWhoMayTakeTheJobNext) {
  // Each step: an attempt counted for a server, then the rotation and who may take it.
  const struct {
    int32_t counted;  // 0: none (the new job)
    Rotation rotation;
    std::vector<int32_t> mayTake, mayNot;
  } steps[] = {
      {0, {{3, 0}, {2, 0}}, {3}, {2}},  // the server at the back waits for the front one
      {3, {{2, 0}, {3, 1}}, {2}, {3}},  // a tried server moves to the back
      {2, {{3, 1}, {2, 1}}, {3}, {2}},
      {9, {{3, 1}, {2, 1}, {9, 1}}, {2, 3}, {9}},  // a server not in the rotation is appended with 1
      {3, {{2, 1}, {9, 1}, {3, 2}}, {2, 9}, {3}},
  };
  auto job = makeJob({3, 2});
  for (const auto& s : steps) {
    if (s.counted) job->mvCountAttempt(s.counted);
    EXPECT_EQ(job->mvGetRotation(), s.rotation) << "after " << s.counted;
    for (int32_t id : s.mayTake) EXPECT_TRUE(job->mbMayTake(id)) << id << " after " << s.counted;
    for (int32_t id : s.mayNot) EXPECT_FALSE(job->mbMayTake(id)) << id << " after " << s.counted;
  }
  EXPECT_EQ(job->mlGetAttempts(3), 2u);
  EXPECT_EQ(job->mlGetAttempts(4), 0u);
  EXPECT_TRUE(job->mbWasTried(9));
  EXPECT_FALSE(job->mbWasTried(4));
  // One entry: its own server takes it again.
  auto single = makeJob({5});
  single->mvCountAttempt(5);
  EXPECT_TRUE(single->mbMayTake(5));
}

TEST_F(DownloadJobTest, TriesPerServer) {
  const struct { uint64_t set, tries; } cases[] = {{0, 1}, {0xFFFFFFFFu, 1}, {1, 1}, {2, 2}, {5, 5}};
  for (const auto& c : cases) {
    auto job = makeJob({3, 2});
    job->mvSetRetries(c.set);
    EXPECT_EQ(job->mulGetRetries(), c.tries) << c.set;
    for (uint64_t i = 0; i < c.tries; ++i) {
      EXPECT_TRUE(job->mbHasAttemptsLeft()) << c.set;
      job->mvCountAttempt(3);
      job->mvCountAttempt(2);
    }
    EXPECT_FALSE(job->mbHasAttemptsLeft()) << c.set;
    job->mvSetAttemptStatus(2, "srv-b:3030");
    EXPECT_EQ(job->mvGetStatus().currentItem, static_cast<int32_t>(c.tries + 1));
    EXPECT_EQ(job->mvGetStatus().itemCount, static_cast<int32_t>(c.tries));
  }
  // Marking done uses up every server's tries.
  auto job = makeJob({3, 2});
  job->mvSetRetries(3);
  job->mvMarkDone();
  EXPECT_FALSE(job->mbHasAttemptsLeft());
  EXPECT_EQ(job->mvGetRotation(), (Rotation{{3, 3}, {2, 3}}));
  // A server that failed after it stopped being a source (the links changed while it
  // ran) is counted, but gives the job no tries: only sources have tries left.
  auto moved = makeJob({3});
  moved->mvSetRetries(2);
  moved->mvSetSources({});
  moved->mvCountAttempt(3);
  EXPECT_FALSE(moved->mbHasAttemptsLeft());
}

// Before an attempt (not yet counted) another one follows it only when the sources
// have more than one attempt left in all: the pause after a failure is made only then.
TEST_F(DownloadJobTest, AnAttemptFollowsOnlyWhileTheSourcesHaveMoreThanOneLeft) {
  const struct {
    std::vector<int32_t> sources;
    uint64_t retries;
    std::vector<int32_t> counted;  // attempts counted before the one asked about
    bool follows;
  } cases[] = {
      {{3}, 1, {}, false},   {{3}, 2, {}, true},      {{3}, 2, {3}, false},      {{3}, 3, {3}, true},
      {{3, 2}, 1, {}, true}, {{3, 2}, 1, {3}, false}, {{3, 2}, 2, {3, 3}, true}, {{3, 2}, 2, {3, 3, 2}, false},
      {{}, 2, {}, false},
  };
  for (const auto& c : cases) {
    auto job = makeJob(c.sources);
    job->mvSetRetries(c.retries);
    for (int32_t id : c.counted) job->mvCountAttempt(id);
    EXPECT_EQ(job->mbAttemptFollows(), c.follows)
        << c.sources.size() << " sources, " << c.retries << " tries, " << c.counted.size() << " counted";
  }
  // A server that is no source any more gives no attempt.
  auto moved = makeJob({3, 2});
  moved->mvSetRetries(2);
  moved->mvSetSources({3});
  moved->mvCountAttempt(3);
  EXPECT_FALSE(moved->mbAttemptFollows());
}

TEST_F(DownloadJobTest, SourcesGrowThroughTheOfferedListAndShrinkByServer) {
  auto job = makeJob({3, 2});
  EXPECT_EQ(job->mvNewSources({2, 7, 8, 7}), (std::vector<int32_t>{7, 8, 7}));
  job->mvAddSources({2, 7});
  EXPECT_EQ(job->mvGetOffered(), (std::vector<int32_t>{3, 2, 7}));
  EXPECT_EQ(job->mvGetSources(), (std::vector<int32_t>{3, 2, 7}));
  EXPECT_EQ(job->mvGetRotation(), (Rotation{{3, 0}, {2, 0}, {7, 0}}));
  EXPECT_TRUE(job->mbHasSource(7));
  job->mvRemoveSource(2);
  EXPECT_EQ(job->mvGetSources(), (std::vector<int32_t>{3, 7}));
  EXPECT_EQ(job->mvGetRotation(), (Rotation{{3, 0}, {7, 0}}));
  EXPECT_EQ(job->mvGetOffered(), (std::vector<int32_t>{3, 2, 7})) << "the offered list only grows";
  // Rerouting keeps the tries of servers that stay.
  job->mvCountAttempt(3);
  job->mvSetSources({3, 4});
  EXPECT_EQ(job->mvGetRotation(), (Rotation{{3, 1}, {4, 0}}));
}

TEST_F(DownloadJobTest, WaitWithStatusWakesOnProgressOnlyForWaitersPresent) {
  auto job = makeJob({3});
  DWORD first = 0;
  const uint64_t before = clock_.waitsStarted();
  std::thread waiter([&] { first = job->mulWait(4000, true); });
  ASSERT_TRUE(clock_.awaitWaits(before + 1));
  EXPECT_EQ(job->miGetWaiters(), 1);
  job->mvUpdateProgress(DownloadJob::kProgressTransferring, 100, 40, 7);
  waiter.join();
  EXPECT_EQ(first, WAIT_OBJECT_0 + 1);
  EXPECT_EQ(job->miGetWaiters(), 0);
  // The last waiter left: the status event was reset, and a change without waiters
  // signals nobody, so a later waiter does not see it as news.
  job->mvUpdateProgress(0, 0, 50, DownloadJob::kUpdatePosition);
  EXPECT_EQ(job->mulWait(0, true), static_cast<DWORD>(WAIT_TIMEOUT));
  const ReplicatorJob::Status s = job->mvGetStatus();
  EXPECT_EQ(s.state, DownloadJob::kProgressTransferring);
  EXPECT_EQ(s.toFetch, 100);
  EXPECT_EQ(s.fetched, 50);
  // A wait without status sees only the end; a time-out passes on the clock.
  const uint64_t again = clock_.waitsStarted();
  DWORD second = 0;
  std::thread plain([&] { second = job->mulWait(4000, false); });
  ASSERT_TRUE(clock_.awaitWaits(again + 1));
  clock_.advanceMs(4000);
  plain.join();
  EXPECT_EQ(second, static_cast<DWORD>(WAIT_TIMEOUT));
  job->mvComplete(S_OK);
  EXPECT_EQ(job->mulWait(INFINITE, true), WAIT_OBJECT_0);
  EXPECT_EQ(job->mulWait(INFINITE, false), WAIT_OBJECT_0);
}

TEST_F(DownloadJobTest, PositionIsClampedByTheTotal) {
  const struct {
    int32_t storedTotal, storedPosition;
    int32_t total, position, flags;
    int32_t wantTotal, wantPosition;
  } cases[] = {
      {100, 40, 0, 60, DownloadJob::kUpdatePosition, 100, 60},
      {100, 40, 30, 35, DownloadJob::kUpdateTotal | DownloadJob::kUpdatePosition, 30, 30},  // stored 40 > new 30
      {100, 40, 30, 0, DownloadJob::kUpdateTotal, 30, 40},  // a new total alone leaves the position
      {100, 20, 30, 25, DownloadJob::kUpdateTotal | DownloadJob::kUpdatePosition, 30, 25},
      {100, 40, 0, 0, 0, 100, 40},
  };
  for (const auto& c : cases) {
    auto job = makeJob({3});
    job->mvUpdateProgress(0, c.storedTotal, 0, DownloadJob::kUpdateTotal);
    job->mvUpdateProgress(0, 0, c.storedPosition, DownloadJob::kUpdatePosition);
    job->mvUpdateProgress(9, c.total, c.position, c.flags);
    const auto s = job->mvGetStatus();
    EXPECT_EQ(s.toFetch, c.wantTotal) << c.flags << " " << c.total;
    EXPECT_EQ(s.fetched, c.wantPosition) << c.flags << " " << c.total;
    EXPECT_EQ(s.state, 0);
  }
}

TEST_F(DownloadJobTest, DescriptionLines) {
  const struct {
    int32_t priority, version;
    std::vector<int32_t> sources;
    const char* text;
  } cases[] = {
      {DownloadJob::kHigh,
       -1,
       {3, 2},
       "File ID\t0x1f (type 0)\nPriority\tHigh\nState\t0\nRequested ver\t<latest version>\nFile Size\t4096\n"
       "File Local Path\t/srv/vaults/Parts/0/00/1f\nServers with file(Neighbors): \t3 2 \n"},
      {DownloadJob::kLow,
       12,
       {},
       "File ID\t0x1f (type 0)\nPriority\tLow\nState\t0\nRequested ver\t12\nFile Size\t4096\n"
       "File Local Path\t/srv/vaults/Parts/0/00/1f\nServers with file(Neighbors): \t\n"},
      {7,
       0,
       {5},
       "File ID\t0x1f (type 0)\nPriority\tLow\nState\t0\nRequested ver\t0\nFile Size\t4096\n"
       "File Local Path\t/srv/vaults/Parts/0/00/1f\nServers with file(Neighbors): \t5 \n"},
  };
  auto* host = new RecordingHost();
  gpoGetUserInterface()->mvSetHost(host);
  gpoGetUserInterface()->mvSetLevelMask(8);
  for (const auto& c : cases) {
    auto job = makeJob(c.sources, c.priority, c.version);
    std::ostringstream out;
    job->mvDescribe(out);
    EXPECT_EQ(out.str(), c.text);
  }
  const auto entries = host->entries();
  gpoGetUserInterface()->mvSetHost(nullptr);
  gpoGetUserInterface()->mvSetLevelMask(0);
  host->Release();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, std::string("Replicator job created.\n") + cases[0].text + "\n");
  EXPECT_EQ(entries[0].kind, 'I');
  EXPECT_EQ(entries[0].category, kCatReplication);
  EXPECT_EQ(entries[0].source, "DownloadJob::DownloadJob");
}

TEST_F(DownloadJobTest, CompleteAndFinishWakeEveryWaiterAndTheLastResultStays) {
  auto job = makeJob({3, 2});
  job->mvSetRetries(2);
  std::vector<std::thread> waiters;
  std::vector<DWORD> results(3);
  const uint64_t before = clock_.waitsStarted();
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { results[i] = job->mulWait(INFINITE, i != 1); });
  ASSERT_TRUE(clock_.awaitWaits(before + 3));
  job->mvFinish(E_KESH_CANCELLED_BY_USER);
  for (auto& w : waiters) w.join();
  for (DWORD r : results) EXPECT_EQ(r, WAIT_OBJECT_0);
  EXPECT_EQ(job->miGetState(), DownloadJob::kDone);
  EXPECT_EQ(job->mhGetResult(), E_KESH_CANCELLED_BY_USER);
  EXPECT_TRUE(job->mbIsCancelled());
  EXPECT_FALSE(job->mbHasAttemptsLeft());
  // The running attempt ends later and completes the job again: its result replaces the
  // waiter's, and the job stays done.
  job->mvComplete(S_OK);
  EXPECT_EQ(job->mhGetResult(), S_OK);
  EXPECT_EQ(job->miGetState(), DownloadJob::kDone);
  EXPECT_EQ(job->mulWait(0, false), WAIT_OBJECT_0);
}

TEST_F(DownloadJobTest, StopOfTheControllerEndsEveryWaitAndPause) {
  // Waits without a time-out on two jobs and a pause, all watching one stop that the
  // controller gives once; the jobs outlive the controller's own hold of the stop.
  auto stop = std::make_shared<StopSignal>();
  auto first = makeJob({3}, DownloadJob::kHigh, 3, stop);
  auto second = makeJob({2});
  second->mvSetStop(stop);
  auto third = makeJob({2});
  third->mvSetStop(stop);
  DWORD a = 0, b = 0, paused = 0;
  const uint64_t before = clock_.waitsStarted();
  std::thread t1([&] { a = first->mulWait(INFINITE, true); });
  std::thread t2([&] { b = second->mulWait(INFINITE, false); });
  std::thread t3([&] { paused = third->mulPause(20000); });
  ASSERT_TRUE(clock_.awaitWaits(before + 3));
  stop->set();
  stop.reset();  // the controller is gone
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(a, WAIT_OBJECT_0);
  EXPECT_EQ(b, WAIT_OBJECT_0);
  EXPECT_EQ(paused, WAIT_OBJECT_0 + 1);
  for (const auto& job : {first, second}) {
    EXPECT_EQ(job->miGetState(), DownloadJob::kDone);
    EXPECT_EQ(job->mhGetResult(), E_ZLC_SERVER_SHUTTING_DOWN);
  }
  EXPECT_TRUE(first->mpoGetStop()->isSet()) << "nothing clears the stop";
  EXPECT_EQ(third->mulWait(0, false), WAIT_OBJECT_0) << "a later wait sees the stop too";
}

// The pause ends by mvEndPause (a reload's reroute) or a mark-done, else by the clock;
// the waiting client's answer to a progress report (mvWake) leaves it running.
TEST_F(DownloadJobTest, PauseAfterAFailureEndsByWakeOrByTheClock) {
  auto job = makeJob({3});
  job->mvEndPause();  // no pause runs: nothing is kept for the next one
  enum class End { kEndPause, kMarkDone, kClock, kAnswerThenClock };
  for (End end : {End::kEndPause, End::kMarkDone, End::kClock, End::kAnswerThenClock}) {
    SCOPED_TRACE(static_cast<int>(end));
    DWORD paused = 0;
    const uint64_t before = clock_.waitsStarted();
    std::thread t([&] { paused = job->mulPause(20000); });
    ASSERT_TRUE(clock_.awaitWaits(before + 1));
    EXPECT_EQ(clock_.pendingTimeoutMs(), 20000u);
    switch (end) {
      case End::kEndPause:
        job->mvEndPause();
        break;
      case End::kMarkDone:
        job->mvMarkDone(1);
        break;
      case End::kAnswerThenClock:
        job->mvWake();
        EXPECT_EQ(clock_.pendingTimeoutMs(), 20000u) << "the answer ended the pause";
        [[fallthrough]];
      case End::kClock:
        clock_.advanceMs(20000);
        break;
    }
    t.join();
    const bool woken = end == End::kEndPause || end == End::kMarkDone;
    EXPECT_EQ(paused, woken ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT));
  }
}

TEST_F(DownloadJobTest, CompleteLetsGoOfTheSessionAndFinishMarksTheJobCancelled) {
  auto job = makeJob({3});
  EXPECT_FALSE(job->mbIsCancelled());
  EXPECT_FALSE(job->mbIsRequested());
  job->mvSetRequested();
  EXPECT_TRUE(job->mbIsRequested());
  job->mvSetState(DownloadJob::kRunning);
  EXPECT_EQ(job->mulWait(0, false), static_cast<DWORD>(WAIT_TIMEOUT));
  job->mvComplete(E_ZLC_COULD_NOT_REPLICATE);
  EXPECT_FALSE(job->mbIsCancelled());
  EXPECT_EQ(job->mpoGetSession(), nullptr);
  EXPECT_EQ(job->mhGetResult(), E_ZLC_COULD_NOT_REPLICATE);
}

}  // namespace
