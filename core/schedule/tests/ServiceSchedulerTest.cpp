// The scheduler loop on a test clock: due order, services due in the same minute, late
// and long runs, disabled services, reloads (also through a reload service after a quiet
// time), run-once schedulers, the idle event, vault removal and the one scheduler of a
// vault in its register.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/FakeClock.h"
#include "schedule/ServiceScheduler.h"

namespace {

int64_t localNs(int hour, int minute, int second) {
  return plat::testing::localTimeNs(2026, 12, 14, hour, minute, second);
}

struct Runs {
  std::mutex m;
  std::vector<std::string> names;
  void add(const std::string& n) {
    std::lock_guard<std::mutex> hold(m);
    names.push_back(n);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> hold(m);
    return names;
  }
};

class NamedService : public ScheduleService {
 public:
  NamedService(const std::string& text, std::string name, Runs& runs, std::function<void()> during = nullptr)
      : ScheduleService(text), name_(std::move(name)), runs_(runs), during_(std::move(during)) {}
  ~NamedService() override { ++destroyed; }
  void mvRun() override {
    ScheduleService::mvRun();
    runs_.add(name_);
    if (during_) during_();
  }
  static std::atomic<int> destroyed;

 private:
  std::string name_;
  Runs& runs_;
  std::function<void()> during_;
};
std::atomic<int> NamedService::destroyed{0};

class TestScheduler : public ServiceScheduler {
 public:
  explicit TestScheduler(std::function<void(TestScheduler&)> reload, bool runOnce = false)
      : ServiceScheduler(runOnce), reload_(std::move(reload)) {}
  void mvReload() override {
    ++reloads;
    reload_(*this);
  }
  void add(IService* service) {
    std::unique_ptr<IService> owned(service);
    mvAddService(owned);
  }
  std::atomic<int> reloads{0};

 private:
  std::function<void(TestScheduler&)> reload_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : clock_(localNs(10, 0, 30)) { plat::setClock(&clock_); }
  ~SchedulerTest() override {
    if (loop_.joinable()) {
      scheduler_->mvStop();
      loop_.join();
    }
    plat::setClock(nullptr);
  }
  void start(std::function<void(TestScheduler&)> reload, bool runOnce = false) {
    scheduler_ = std::make_unique<TestScheduler>(std::move(reload), runOnce);
    loop_ = std::thread([this] { scheduler_->mvRun(); });
  }
  void stop() {
    scheduler_->mvStop();
    loop_.join();
  }

  plat::testing::FakeClock clock_;
  std::unique_ptr<TestScheduler> scheduler_;
  std::thread loop_;
  Runs runs_;
};

TEST_F(SchedulerTest, ADisabledServiceNeverRunsAndTheStopEndsTheLoop) {
  start([&](TestScheduler& s) { s.add(new NamedService("Off", "off", runs_)); });
  ASSERT_TRUE(clock_.awaitWaits(1));
  EXPECT_EQ(clock_.pendingTimeoutMs(), INFINITE);
  clock_.advanceMs(8ull * 24 * 3600 * 1000);
  stop();
  EXPECT_TRUE(runs_.get().empty());
  EXPECT_EQ(clock_.waitsStarted(), 1u);
}

TEST_F(SchedulerTest, ServicesRunInDueOrderAndThoseOfOneMinuteBackToBack) {
  start([&](TestScheduler& s) {
    s.add(new NamedService("5 * *", "A", runs_));
    s.add(new NamedService("2 * *", "B", runs_));
    s.add(new NamedService("2 * *", "C", runs_));
  });
  ASSERT_TRUE(clock_.awaitWaits(1));
  EXPECT_EQ(clock_.pendingTimeoutMs(), 90000u);  // 10:00:30 to 10:02
  clock_.advanceMs(90000);
  ASSERT_TRUE(clock_.awaitWaits(2));  // B and C ran, the second without a wait of its own
  auto seen = runs_.get();
  ASSERT_EQ(seen.size(), 2u);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(clock_.pendingTimeoutMs(), 180000u);  // A at 10:05
  clock_.advanceMs(180000);
  ASSERT_TRUE(clock_.awaitWaits(3));
  EXPECT_EQ(runs_.get().back(), "A");
  EXPECT_EQ(clock_.pendingTimeoutMs(), 57u * 60000);  // B and C at 11:02
}

TEST_F(SchedulerTest, OccurrencesMissedWhileLateAreRunOnce) {
  start([&](TestScheduler& s) { s.add(new NamedService("0,15,30,45 * *", "Q", runs_)); });
  ASSERT_TRUE(clock_.awaitWaits(1));
  clock_.advanceMs(40 * 60000);  // 10:40:30: 10:15 and 10:30 have passed
  ASSERT_TRUE(clock_.awaitWaits(2));
  EXPECT_EQ(runs_.get().size(), 1u);
  EXPECT_EQ(clock_.pendingTimeoutMs(), 270000u);  // 10:45
}

TEST_F(SchedulerTest, ARunLongerThanTheGapIsFollowedByOneRunAtOnce) {
  int calls = 0;
  start([&](TestScheduler& s) {
    s.add(new NamedService("0,15,30,45 * *", "Long", runs_, [&] {
      if (++calls == 1) clock_.advanceMs(40 * 60000);  // the run at 10:15 ends at 10:55
    }));
  });
  ASSERT_TRUE(clock_.awaitWaits(1));
  clock_.advanceMs(14 * 60000 + 30000);  // 10:15
  ASSERT_TRUE(clock_.awaitWaits(2));
  EXPECT_EQ(runs_.get().size(), 2u);              // once more at 10:55, not once per quarter
  EXPECT_EQ(clock_.pendingTimeoutMs(), 300000u);  // then 11:00
}

TEST_F(SchedulerTest, AReloadDropsTheServicesAndBuildsThemAgain) {
  const int before = NamedService::destroyed.load();
  start([&](TestScheduler& s) {
    s.add(new NamedService("off", "off", runs_));
    // The retry of a reload that found nothing: after a minute of quiet.
    s.add(new ReloadService(&s, 60000));
  });
  ASSERT_TRUE(clock_.awaitWaits(1));
  EXPECT_EQ(clock_.pendingTimeoutMs(), 60000u);
  clock_.advanceMs(60000);
  ASSERT_TRUE(clock_.awaitWaits(3));  // the reload service's wake-up, then the rebuilt heap
  EXPECT_EQ(scheduler_->reloads.load(), 2);
  EXPECT_EQ(NamedService::destroyed.load() - before, 1);
  scheduler_->moGetReloadEvent().set();
  ASSERT_TRUE(clock_.awaitWaits(4));
  EXPECT_EQ(scheduler_->reloads.load(), 3);
  EXPECT_EQ(NamedService::destroyed.load() - before, 2);
  EXPECT_TRUE(runs_.get().empty());
}

class OnceService : public ScheduleService {
 public:
  OnceService(const std::string& text, ServiceScheduler& s, bool stopFirst, Runs& runs)
      : ScheduleService(text), s_(s), stopFirst_(stopFirst), runs_(runs) {}
  void mvRun() override {
    ScheduleService::mvRun();
    runs_.add(s_.moGetIdleEvent().isSet() ? "idle" : "busy");
    if (stopFirst_) s_.mvStop();
    mvSetRecurring(false);
  }

 private:
  ServiceScheduler& s_;
  bool stopFirst_;
  Runs& runs_;
};

TEST_F(SchedulerTest, ARunOnceSchedulerEndsAfterAServiceThatDoesNotRecur) {
  for (bool stopFirst : {false, true}) {
    const uint64_t waits = clock_.waitsStarted();
    start([&, stopFirst](TestScheduler& s) { s.add(new OnceService("*/1 * *", s, stopFirst, runs_)); }, true);
    ASSERT_TRUE(clock_.awaitWaits(waits + 1));
    clock_.advanceMs(clock_.pendingTimeoutMs());  // the next minute
    loop_.join();                                 // ends by itself
    EXPECT_TRUE(scheduler_->mbIsStopping());
    EXPECT_TRUE(scheduler_->moGetIdleEvent().isSet());
    // Stopped by the run-once rule: one more wait sees the stop. Already stopping: none.
    EXPECT_EQ(clock_.waitsStarted(), waits + (stopFirst ? 1 : 2)) << stopFirst;
  }
  EXPECT_EQ(runs_.get(), (std::vector<std::string>{"busy", "busy"}));  // idle is clear while a service runs
}

TEST(ScheduleServiceTest, UnusableTextsAreRefusedAndOffDisables) {
  struct Case {
    const char* text;
    bool throws, enabled;
  };
  const Case cases[] = {{"0 3 *", false, true},   {"", false, false},      {"off", false, false},
                        {"OfF", false, false},    {"0 3", true, false},    {"10-1 * *", true, false},
                        {"*/0 * *", true, false}, {"0 24 *", true, false}, {"offline", true, false}};
  for (const Case& c : cases) {
    if (c.throws) {
      EXPECT_THROW(ScheduleService{c.text}, ScheduleParseError) << c.text;
      continue;
    }
    ScheduleService s(c.text);
    uint32_t ms = 0;
    EXPECT_EQ(s.mbGetTimeToDue(ms), c.enabled) << c.text;
    EXPECT_EQ(s.mbIsEnabled(), c.enabled) << c.text;
  }
  EXPECT_STREQ(ScheduleParseError().what(), "Could not parse the schedule.");
}

TEST(VaultSchedulerTest, OnlyTheRemovalOfExactlyItsVaultStopsIt) {
  class Scheduler : public VaultScheduler {
   public:
    using VaultScheduler::VaultScheduler;
    void mvReload() override {}
  };
  Scheduler s("Parts");
  s.mvOnVaultEvent(VE_Removed, "parts");
  s.mvOnVaultEvent(VE_Installed, "Parts");
  s.mvOnVaultEvent(7, "Parts");
  EXPECT_FALSE(s.mbIsStopping());
  EXPECT_FALSE(s.moGetStopEvent().isSet());
  s.mvOnVaultEvent(VE_Removed, "Parts");
  EXPECT_TRUE(s.mbIsStopping());
  EXPECT_TRUE(s.moGetStopEvent().isSet());
}

}  // namespace

// The register starts a vault's scheduler only when the vault has no running one: set-ups
// by name (as the start-up's listing does), an installation's event for a vault set up
// already, and many set-ups of one vault at once leave one scheduler each; a removal lets
// the vault be set up again, and letter case names another vault.
TEST(VaultSchedulerRegisterTest, AVaultHasOneRunningSchedulerHoweverOftenItIsSetUp) {
  class Scheduler : public VaultScheduler {
   public:
    using VaultScheduler::VaultScheduler;
    void mvReload() override {}
  };
  std::atomic<int> made{0};
  VaultSchedulerRegister r(
      [&](const std::string& vault) -> std::shared_ptr<VaultScheduler> {
        ++made;
        return std::make_shared<Scheduler>(vault);
      },
      "no list: %1%", "Test");
  auto running = [&](const std::string& vault) {
    int n = 0;
    for (const auto& s : r.maGetSchedulers()) n += s->mzGetVault() == vault && !s->mbIsStopping();
    return n;
  };

  EXPECT_TRUE(r.mbSetUpVault("Parts"));
  EXPECT_FALSE(r.mbSetUpVault("Parts"));
  r.mvOnVaultEvent(VE_Installed, "Parts");
  EXPECT_EQ(running("Parts"), 1);
  EXPECT_EQ(made.load(), 1);

  std::atomic<int> started{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&, i] {
      if (i % 2 ? r.mbSetUpVault("Tools") : (r.mvOnVaultEvent(VE_Installed, "Tools"), false)) ++started;
    });
  for (auto& t : racers) t.join();
  EXPECT_LE(started.load(), 1);
  EXPECT_EQ(running("Tools"), 1);
  EXPECT_EQ(made.load(), 2);

  EXPECT_TRUE(r.mbSetUpVault("parts"));
  r.mvOnVaultEvent(VE_Removed, "Parts");
  EXPECT_EQ(running("Parts"), 0);
  EXPECT_TRUE(r.mbSetUpVault("Parts"));
  EXPECT_EQ(running("Parts"), 1);
  EXPECT_EQ(running("parts"), 1);
  // The stopped scheduler is let go of: one per vault is listed.
  EXPECT_EQ(r.maGetSchedulers().size(), 3u);
}
