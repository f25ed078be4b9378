// The settings-backup loop of the server on a test clock: a backup due every hour is made
// once an hour, and into a folder that cannot be written it is reported once an hour
// (not at every 5-second tick); mode 1 backs up once per start; a backup without a
// password is refused with a reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "backup/BackupThread.h"
#include "backup/CVBackupSettings.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/RegistryWatch.h"
#include "platform/Sync.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

const std::string kSettingsKey = std::string(kServerKey) + "\\BackupSettings";
const std::string kPasswordName = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

struct LoopCase {
  const char* name;
  uint32_t mode;
  bool blocked;       // "_Backup.dat" is a folder: the file cannot be written
  bool withPassword;  // PWGuid and its secret are set
  size_t errors, made;
  const char* reason;  // in every error line
};

class BackupLoop : public ::testing::TestWithParam<LoopCase> {
 protected:
  void SetUp() override { plat::resetRegistryForTests(); }
  void TearDown() override {
    plat::setClock(nullptr);
    plat::resetRegistryForTests();
  }
  plat::testing::TempStateRoot root_;
  plat::testing::TempDir dir_;
};

TEST_P(BackupLoop, LogsOneLinePerRun) {
  const LoopCase& c = GetParam();
  plat::testing::FakeClock clock(plat::testing::localTimeNs(2024, 3, 10, 10, 30, 0));
  plat::setClock(&clock);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ServerPort", 3030), ERROR_SUCCESS);
  if (c.withPassword) {
    gvStorePrivateData(kPasswordName, "backup pw");
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kSettingsKey, "PWGuid", kPasswordName), ERROR_SUCCESS);
  }
  if (c.blocked) {
    ASSERT_EQ(::mkdir((dir_ / "_Backup.dat").c_str(), 0700), 0);
  }
  {
    CVBackupSettings settings;  // today, every hour of the day
    settings.mvSetMode(c.mode);
    settings.mvSetFolder(dir_.path());
    settings.mvSetTimes(false, SYSTEMTIME{1980, 1, 2, 1, 0, 0, 0, 0}, SYSTEMTIME{1980, 1, 2, 1, 23, 0, 0, 0}, 1);
    ASSERT_TRUE(settings.mbSave());
  }
  std::mutex m;
  std::vector<std::string> errors, made;
  plat::Event stop(true);
  std::thread loop([&] {
    gvRunBackupLoop(stop, {[&](HRESULT, const std::string& text) {
                             std::lock_guard<std::mutex> hold(m);
                             errors.push_back(text);
                           },
                           [&](const std::string& text) {
                             std::lock_guard<std::mutex> hold(m);
                             made.push_back(text);
                           }});
  });
  // Three hours in ticks of 5 seconds: 10:30 to 13:30.
  for (uint64_t tick = 1; tick <= 3 * 720; ++tick) {
    ASSERT_TRUE(clock.awaitWaits(tick));
    clock.advanceMs(5000);
  }
  ASSERT_TRUE(clock.awaitWaits(3 * 720 + 1));
  stop.set();
  loop.join();
  EXPECT_EQ(errors.size(), c.errors);
  EXPECT_EQ(made.size(), c.made);
  for (const std::string& e : errors) {
    EXPECT_NE(e.find("Failed to make backup!"), std::string::npos) << e;
    EXPECT_NE(e.find(c.reason), std::string::npos) << e;
    EXPECT_EQ(e.find("backup pw"), std::string::npos) << e;
  }
  EXPECT_EQ(plat::testing::pathExists(dir_ / "Backup.dat"), c.made > 0);
  if (!c.blocked) {
    EXPECT_FALSE(plat::testing::pathExists(dir_ / "_Backup.dat"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BackupLoop,
                         ::testing::Values(LoopCase{"EveryHour", 3, false, true, 0, 3, ""},
                                           LoopCase{"EveryHourIntoABlockedFolder", 3, true, true, 3, 0, "_Backup.dat"},
                                           LoopCase{"AtStartOnce", 1, false, true, 0, 1, ""},
                                           LoopCase{"WithoutAPassword", 1, false, false, 1, 0, "password"}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

// With a watch of the settings, the loop sleeps until the next backup is due: three
// hours of hourly backups take a few waits, not one every 5 seconds; and a change of the
// settings seen through the watch is taken at once.
class BackupSleep : public ::testing::Test {
 protected:
  void SetUp() override { plat::resetRegistryForTests(); }
  void TearDown() override {
    plat::setClock(nullptr);
    plat::resetRegistryForTests();
  }
  // Mode 2 (once, at `start`) or 3 (today, every hour of the day); 0: none.
  void save(uint32_t mode, const SYSTEMTIME& start) {
    CVBackupSettings settings;
    settings.mvSetMode(mode);
    settings.mvSetFolder(dir_.path());
    if (mode == 2) settings.mvSetStart(start);
    settings.mvSetTimes(false, SYSTEMTIME{1980, 1, 2, 1, 0, 0, 0, 0}, SYSTEMTIME{1980, 1, 2, 1, 23, 0, 0, 0}, 1);
    ASSERT_TRUE(settings.mbSave());
  }
  plat::testing::TempStateRoot root_;
  plat::testing::TempDir dir_;
};

TEST_F(BackupSleep, TheLoopSleepsUntilTheNextBackupAndWakesForAChangedSetting) {
  plat::testing::FakeClock clock(plat::testing::localTimeNs(2024, 3, 10, 10, 30, 0));
  plat::setClock(&clock);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "ServerPort", 3030), ERROR_SUCCESS);
  gvStorePrivateData(kPasswordName, "backup pw");
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kSettingsKey, "PWGuid", kPasswordName), ERROR_SUCCESS);
  save(0, SYSTEMTIME{});  // no backup
  if (HasFatalFailure()) return;
  plat::RegistryWatch watch;
  ASSERT_TRUE(watch.active());
  std::mutex m;
  size_t made = 0;
  plat::Event stop(true);
  std::thread loop([&] {
    gvRunBackupLoop(stop,
                    {[&](HRESULT, const std::string& text) { ADD_FAILURE() << text; },
                     [&](const std::string&) {
                       std::lock_guard<std::mutex> hold(m);
                       ++made;
                     }},
                    &watch);
  });
  struct Ends {  // the loop ends on every way out of the case
    plat::Event& stop;
    std::thread& loop;
    ~Ends() {
      stop.set();
      if (loop.joinable()) loop.join();
    }
  } ends{stop, loop};
  ASSERT_TRUE(clock.awaitWaits(1));
  EXPECT_EQ(clock.pendingTimeoutMs(), static_cast<DWORD>(INFINITE)) << "nothing scheduled, yet a time-out";

  // The loop's wait in progress comes to hold `holds` within 10 s of real time (the
  // store's write reaches the loop's own wait through the kernel).
  const auto comesTo = [&](const std::function<bool(DWORD)>& holds) {
    for (int i = 0; i < 1000; ++i) {
      if (holds(clock.pendingTimeoutMs())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Once, at 10:40: the change reaches the sleeping loop through the watch.
  save(2, SYSTEMTIME{2024, 3, 0, 10, 10, 40, 0, 0});
  EXPECT_TRUE(comesTo([](DWORD ms) { return ms > 9u * 60000 && ms <= 10u * 60000 + 1000; }))
      << "the loop did not take the change: " << clock.pendingTimeoutMs();

  // Every hour from then on: three hours in as few waits as the schedule needs.
  save(3, SYSTEMTIME{});
  EXPECT_TRUE(comesTo([](DWORD ms) { return ms > 29u * 60000 && ms <= 30u * 60000 + 1000; }))
      << "the loop did not take the change: " << clock.pendingTimeoutMs();
  const uint64_t start = clock.waitsStarted();
  uint64_t elapsed = 0;
  while (elapsed < 3 * 3600000ull) {
    const DWORD step = clock.pendingTimeoutMs();
    ASSERT_NE(step, static_cast<DWORD>(INFINITE));
    const uint64_t waits = clock.waitsStarted();
    if (step >= 3 * 3600000ull - elapsed) {  // the three hours end within this wait
      clock.advanceMs(3 * 3600000ull - elapsed);
      break;
    }
    clock.advanceMs(step);
    elapsed += step;
    ASSERT_TRUE(clock.awaitWaits(waits + 1));
  }
  const uint64_t waits = clock.waitsStarted() - start;
  stop.set();
  loop.join();
  std::lock_guard<std::mutex> hold(m);
  EXPECT_EQ(made, 3u);
  // One wait per hour, and one more for each backup's own writes to the store that the
  // watch reports; a look every 5 s would be 2,160.
  EXPECT_LE(waits, 12u);
}

}  // namespace
