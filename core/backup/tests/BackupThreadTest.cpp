// The settings-backup loop of the server on a test clock: a backup due every hour is made
// once an hour, and into a folder that cannot be written it is reported once an hour
// (not at every 5-second tick); mode 1 backs up once per start; a backup without a
// password is refused with a reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
