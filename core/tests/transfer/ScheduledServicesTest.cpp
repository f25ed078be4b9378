// The scheduled services of a running server on a test clock: each kind sets up its
// scheduler for the vault at start-up and runs at the minutes of its schedule text (the
// cleaner's default 03:00, the version-backup clean-up's default quarter hours, the
// compressor's text from the server key); a late wake-up runs a service once for all
// the occurrences it missed; the stop ends every scheduler. The settings backup falls
// due as its settings say, and each backup that falls due is made once, also when the
// backup tool saved its schedule from a process of its own.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "LsaPasswordStore.h"
#include "TransferFixture.h"
#include "platform/Process.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "platform/testing/FakeClock.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TempDir.h"
#include "schedule/ScheduledServices.h"

namespace transfertest {
namespace {

int64_t localNs(int hour, int minute, int second) {
  return plat::testing::localTimeNs(2026, 12, 14, hour, minute, second);
}

class ScheduledServices : public TransferTest {
 protected:
  void configure() override {
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "CompressionSchedule", "30 3 *"), ERROR_SUCCESS);
    gvSetScheduledRunObserverForTests([this](const std::string& kind, const std::string& vault) {
      std::lock_guard<std::mutex> hold(m_);
      runs_.push_back(kind + " " + vault);
      ran_.notify_all();
    });
    plat::setClock(&clock_);
  }
  void TearDown() override {
    TransferTest::TearDown();
    plat::setClock(nullptr);
    gvSetScheduledRunObserverForTests(nullptr);
  }
  // The runs so far, once at least `count` have been made (or after 60 s without):
  // the waits counted on the clock are not the runs' own alone (the settings backup also
  // wakes for each write of the settings store), so a run may end after the count.
  std::vector<std::string> runs(size_t count = 0) {
    std::unique_lock<std::mutex> hold(m_);
    ran_.wait_for(hold, std::chrono::seconds(60), [&] { return runs_.size() >= count; });
    std::vector<std::string> sorted = runs_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  plat::testing::FakeClock clock_{localNs(2, 59, 30)};
  std::mutex m_;
  std::condition_variable ran_;
  std::vector<std::string> runs_;
};

TEST_P(ScheduledServices, RunAtTheMinutesOfTheirSchedules) {
  // Four schedulers for vault T at rest: cold storage (no schema: no time-out), the
  // cleaner, the compressor and the version-backup clean-up; and the settings-backup
  // thread, which looks at its settings every five seconds and so waits once more after
  // each advance.
  ASSERT_TRUE(clock_.awaitWaits(5));
  clock_.advanceMs(30000);  // 03:00
  ASSERT_TRUE(clock_.awaitWaits(8));
  EXPECT_EQ(runs(2), (std::vector<std::string>{"backup clean-up T", "cleaner T"}));
  clock_.advanceMs(30 * 60000);  // 03:30: the clean-up missed 03:15 and runs once
  ASSERT_TRUE(clock_.awaitWaits(11));
  EXPECT_EQ(runs(4), (std::vector<std::string>{"backup clean-up T", "backup clean-up T", "cleaner T", "compressor T"}));
}

INSTANTIATE_TEST_SUITE_P(Current, ScheduledServices, ::testing::Values(Scheme{false, true}), schemeName);

// The cleaner of vault T every minute, the other services off: at each run it removes
// from the disk what the vault database marks destroyed, and the database forgets it.
// A run whose database call fails says so in one line and the next minute tries again.
class ScheduledCleaner : public TransferTest {
 protected:
  void configure() override {
    ASSERT_EQ(
        plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "CleanerSchedule", "* * *"),
        ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "RunArchiveFileBackupCleanupThread", 0), ERROR_SUCCESS);
    gvSetScheduledRunObserverForTests([this](const std::string& kind, const std::string&) {
      std::lock_guard<std::mutex> hold(m_);
      if (kind != kind_) return;
      ++runs_;
      // On the run's own thread: the priority it ran at.
      nice_ = plat::threadNice();
      ioClass_ = plat::threadIoClass();
      cv_.notify_all();
    });
    log();
    plat::setClock(&clock_);
  }
  void TearDown() override {
    TransferTest::TearDown();
    plat::setClock(nullptr);
    gvSetScheduledRunObserverForTests(nullptr);
  }
  // Moves the clock to the next minute and waits for that run of the cleaner.
  void nextRun() {
    std::unique_lock<std::mutex> hold(m_);
    const int before = runs_;
    hold.unlock();
    clock_.advanceMs(60000);
    hold.lock();
    ASSERT_TRUE(cv_.wait_for(hold, std::chrono::seconds(60), [&] { return runs_ > before; }));
  }
  void add(int32_t doc, int versions) {
    for (int v = 1; v <= versions; ++v) {
      cvclient::FileClient client(options());
      cvclient::FileRequest r = request(doc);
      r.revision = v - 1;
      const Bytes data = pattern(1000 + v, static_cast<unsigned>(doc * 10 + v));
      const HRESULT hr = v == 1 ? client.AddFile(r, cvclient::LocalSource{-1, file(data), -1})
                                : client.PutFile(r, cvclient::LocalSource{-1, file(data), -1});
      ASSERT_EQ(hr, S_OK) << client.last().text;
    }
  }

  plat::testing::FakeClock clock_{localNs(10, 0, 30)};
  std::mutex m_;
  std::condition_variable cv_;
  std::string kind_ = "cleaner";
  int runs_ = 0, nice_ = 0, ioClass_ = 0;
};

TEST_P(ScheduledCleaner, RemovesWhatTheDatabaseMarksAtEachRun) {
  add(7, 3);
  add(8, 1);
  const std::string doc7 = localPath(7), doc8 = localPath(8);
  ASSERT_TRUE(std::filesystem::exists(doc7 + "/00000001.bin"));
  // The versions as the vault database knows them, two of them marked destroyed.
  sql("INSERT INTO cv_versions (item_id, item_type, version) VALUES (7, 1, 1), (7, 1, 2), (7, 1, 3), (8, 1, 1);"
      "INSERT INTO cv_destroyed (item_id, version) VALUES (7, 1), (8, 0)");
  nextRun();
  EXPECT_FALSE(std::filesystem::exists(doc7 + "/00000001.bin"));
  EXPECT_TRUE(std::filesystem::exists(doc7 + "/00000002.bin"));
  EXPECT_FALSE(std::filesystem::exists(doc8));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM cv_destroyed"), "0\n");
  EXPECT_EQ(sql("SELECT item_id, version FROM cv_versions WHERE item_id IN (7, 8) ORDER BY 1, 2"), "7|2\n7|3\n");
  EXPECT_EQ(fetch(7, 2, 902).size(), 1002u);
  // The run is confirmed by one information line with what it removed.
  EXPECT_EQ(logged("Cleaner run on vault " + std::string(kVault) +
                   " done: removed 1 version(s) and 1 document(s) that the vault database marks destroyed; 0 left "
                   "for the next run."),
            1);

  // The database cannot answer (its table is gone) and no retry is allowed: one line,
  // and the next minute's run, with the table back, removes what is marked.
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "CleanerDBRetries", "0"),
            ERROR_SUCCESS);
  sql("ALTER TABLE cv_destroyed RENAME TO cv_destroyed_away");
  nextRun();
  EXPECT_EQ(logged("Could not run cleaner service on vault " + std::string(kVault) + ".\nDetails:\n"), 1);
  sql("ALTER TABLE cv_destroyed_away RENAME TO cv_destroyed; INSERT INTO cv_destroyed VALUES (7, 2)");
  nextRun();
  EXPECT_EQ(logged("Could not run cleaner service"), 1);
  EXPECT_FALSE(std::filesystem::exists(doc7 + "/00000002.bin"));
  EXPECT_EQ(fetch(7, 3, 903).size(), 1003u);
}

INSTANTIATE_TEST_SUITE_P(Current, ScheduledCleaner, ::testing::Values(Scheme{false, true}), schemeName);

// The compressor of every vault every minute (the server key's schedule), the cleaner
// off: the older versions become gzip files that zcat reads and the server serves as
// they were, compressed at the lowest CPU and I/O priority.
class ScheduledCompressor : public ScheduledCleaner {
 protected:
  void configure() override {
    ScheduledCleaner::configure();
    kind_ = "compressor";
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "CleanerSchedule", "off"),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "CompressionSchedule", "* * *"), ERROR_SUCCESS);
  }
};

TEST_P(ScheduledCompressor, OlderVersionsBecomeGzipFilesAtLowPriority) {
  const Bytes big = pattern(3 << 20, 5);  // several blocks
  Bytes text;
  for (int i = 0; text.size() < (3u << 20); ++i)
    for (char c : "line " + std::to_string(i) + " of the part list\n") text.push_back(static_cast<uint8_t>(c));
  int32_t revision = 0;
  for (const Bytes* data : std::vector<const Bytes*>{&text, &big, &text}) {
    cvclient::FileClient client(options());
    cvclient::FileRequest r = request(9);
    r.revision = revision;
    const HRESULT hr = revision == 0 ? client.AddFile(r, cvclient::LocalSource{-1, file(*data), -1})
                                     : client.PutFile(r, cvclient::LocalSource{-1, file(*data), -1});
    ASSERT_EQ(hr, S_OK) << client.last().text;
    ++revision;
  }
  const std::string doc = localPath(9);
  nextRun();
  EXPECT_EQ(nice_, 19);
  EXPECT_EQ(ioClass_, 3);
  ASSERT_TRUE(std::filesystem::exists(doc + "/00000001.bin.gz"));
  EXPECT_FALSE(std::filesystem::exists(doc + "/00000001.bin"));
  EXPECT_TRUE(std::filesystem::exists(doc + "/00000003.bin")) << "the newest stays plain";
  const std::string unzipped = root_->path() + "/zcat.out";
  ASSERT_EQ(plat::testing::run("zcat " + shellQuoted(doc + "/00000001.bin.gz") + " > " + shellQuoted(unzipped)), 0);
  EXPECT_TRUE(readBytes(unzipped) == text);
  EXPECT_TRUE(fetch(9, 1, 901) == text);
  EXPECT_TRUE(fetch(9, 2, 902) == big);
  // The run is confirmed by one information line with how many documents it did.
  EXPECT_EQ(logged("Compressor run on vault " + std::string(kVault) +
                   " done: compressed the older versions of 1 of 1 "
                   "document(s); 0 left for the next run."),
            1);
}

INSTANTIATE_TEST_SUITE_P(Current, ScheduledCompressor, ::testing::Values(Scheme{false, true}), schemeName);

// The settings backup record of the server key's BackupSettings: the mode (1 at the
// server's start, 2 once at the start time, 3 recurring), the start, and a daily
// recurrence once a day at the start's time of day.
std::vector<uint8_t> backupRecord(uint32_t mode, int hour, int minute, const std::string& folder) {
  std::vector<uint8_t> b(620, 0);
  auto u16 = [&](size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto time = [&](size_t at, int y, int mo, int d, int h, int mi) {
    const int fields[8] = {y, mo, 0, d, h, mi, 0, 0};
    for (int i = 0; i < 8; ++i) u16(at + 2 * i, static_cast<uint32_t>(fields[i]));
  };
  u16(0, mode);
  b[4] = 1;  // every vault
  const std::u16string units = plat::utf8ToUtf16(folder);
  for (size_t i = 0; i < units.size() && i < 259; ++i) u16(6 + 2 * i, units[i]);  // the backup folder
  time(526, 2026, 12, 14, hour, minute);                                          // start
  u16(548, 1);                                                                    // daily, every day
  b[583] = 1;                                                                     // once a day
  time(584, 1980, 1, 1, hour, minute);                                            // at this time of day
  time(600, 1980, 1, 1, 23, 59);
  u16(616, 1);
  return b;
}

class SettingsBackup : public TransferTest {
 protected:
  void configure() override {
    // Three schedulers at rest besides the backup thread: cold storage, the cleaner and
    // the compressor; none falls due before 03:00.
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "CompressionSchedule", "30 3 *"), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "RunArchiveFileBackupCleanupThread", 0), ERROR_SUCCESS);
    gvStorePrivateData(kPasswordName, "backup password");
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key_, "PWGuid", kPasswordName), ERROR_SUCCESS);
    configureBackup(1, 0, 0);
    log();
    plat::setClock(&clock_);
  }
  void TearDown() override {
    TransferTest::TearDown();
    plat::setClock(nullptr);
  }
  void configureBackup(uint32_t mode, int hour, int minute) {
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key_, "Settings", REG_BINARY,
                                backupRecord(mode, hour, minute, folder_.path())),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key_, "UpdateCount", ++updates_), ERROR_SUCCESS);
  }
  int made() { return logged("Backup successfully made."); }

  const std::string kPasswordName = "0d9c8b7a-6f5e-4d3c-8b2a-1f0e9d8c7b6a";
  plat::testing::TempDir folder_;

  const std::string key_ = std::string(kServerKey) + "\\BackupSettings";
  DWORD updates_ = 0;
  plat::testing::FakeClock clock_{localNs(10, 0, 0)};
};

// Each backup that falls due is made, once: at the server's start (mode 1), once at a
// time (mode 2), and at each occurrence of a recurrence (mode 3). A changed configuration
// is taken up as soon as it is written (the backup thread watches the settings store),
// and between backups the thread sleeps until the next one is due.
TEST_P(SettingsBackup, EachDueBackupIsMadeOnce) {
  struct Step {
    const char* what;
    uint64_t advanceMs;
    int reported;
    int mode = 0;  // a new configuration before the step (0: none)
    int hour = 0, minute = 0;
    // The backup thread's time-out once it has taken the configuration up (ms; INFINITE:
    // none; 0: not checked).
    DWORD lowest = 0, highest = 0;
  };
  ASSERT_TRUE(clock_.awaitWaits(4));
  ASSERT_TRUE(awaitCondition([&] { return made() == 1; }, 10000)) << "at the server's start";
  // The latest wait begun is the backup thread's: the other schedulers are at rest.
  const auto takenUp = [&](DWORD lowest, DWORD highest) {
    return awaitCondition(
        [&] {
          const DWORD ms = clock_.pendingTimeoutMs();
          return ms >= lowest && ms <= highest;
        },
        10000);
  };
  for (const Step& s :
       {Step{"mode 2 read, its time ahead", 5000, 1, 2, 10, 1, 50000, 60001}, Step{"mode 2 due", 60000, 2},
        Step{"mode 2 made no more", 5000, 2, 0, 0, 0, INFINITE, INFINITE},
        Step{"mode 1 changed to while running", 5000, 2, 1},
        Step{"daily at 10:30 read", 5000, 2, 3, 10, 30, 28 * 60000, 29 * 60000 + 1},
        Step{"daily at 10:30 due", 30 * 60000, 3}, Step{"daily next due tomorrow", 5000, 3, 0, 0, 0, 1, 3600000}}) {
    SCOPED_TRACE(s.what);
    if (s.mode) {
      configureBackup(static_cast<uint32_t>(s.mode), s.hour, s.minute);
      if (s.lowest) {
        ASSERT_TRUE(takenUp(s.lowest, s.highest)) << clock_.pendingTimeoutMs();
      }
    }
    clock_.advanceMs(s.advanceMs);
    ASSERT_TRUE(awaitCondition([&] { return made() >= s.reported; }, 10000));
    if (!s.mode && s.lowest) {
      ASSERT_TRUE(takenUp(s.lowest, s.highest)) << clock_.pendingTimeoutMs();
    }
    EXPECT_EQ(made(), s.reported);
  }
  EXPECT_EQ(logged("Failed to make backup!"), 0);
  for (const RecordingHost::Entry& e : log().entries())
    if (e.message.find("Backup successfully made.") != std::string::npos) {
      EXPECT_EQ(e.kind, 'I');
      EXPECT_EQ(e.source, "MainClass::muiBackupProc");
    }
  EXPECT_TRUE(plat::testing::pathExists(folder_ / "Backup.dat"));
  EXPECT_FALSE(plat::testing::pathExists(folder_ / "_Backup.dat"));
}

INSTANTIATE_TEST_SUITE_P(Current, SettingsBackup, ::testing::Values(Scheme{false, true}), schemeName);

// The settings backup as an administrator schedules it while the server runs: the
// backup tool (the configuration program's Backup Settings save the same way) is a
// process of its own, which saves the whole schedule in one transaction of the settings
// store. Each schedule it saves reaches the running server's backup thread: once its
// time has come, the backup is made and logged within seconds; three schedules, one
// after the other.
class SettingsBackupSavedByTheTool : public TransferTest {
 protected:
  void configure() override {
    // Three schedulers at rest besides the backup thread, as in SettingsBackup; no
    // backup settings yet.
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "CompressionSchedule", "30 3 *"), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "RunArchiveFileBackupCleanupThread", 0), ERROR_SUCCESS);
    log();
    plat::setClock(&clock_);
  }
  void TearDown() override {
    TransferTest::TearDown();
    plat::setClock(nullptr);
  }
  // The backup tool on the test's state root; its exit status, its output in `out`.
  int cvbackup(const std::string& arguments, std::string& out) {
    return plat::testing::run(
        shellQuoted(kBin + "/cvbackup") + " --root " + shellQuoted(root_->path()) + " " + arguments + " 2>&1", &out);
  }
  int made() { return logged("Backup successfully made."); }

  plat::testing::TempDir folder_, files_;
  plat::testing::FakeClock clock_{localNs(10, 0, 1)};
};

TEST_P(SettingsBackupSavedByTheTool, EachScheduleTheToolSavesIsTakenAndItsBackupMade) {
  ASSERT_TRUE(clock_.awaitWaits(4));  // the server at rest
  std::string out;
  ASSERT_TRUE(plat::testing::writeWhole(files_ / "pw", "Tool pass 3\n", 0600));
  ASSERT_EQ(cvbackup("password --password-fd 3 3<" + shellQuoted(files_ / "pw"), out), 0) << out;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Once, at 10:01, 10:02 and 10:03; the clock stands a minute before (and a second:
    // a backup is made once its time has passed).
    const std::string start = "2026-12-14 10:0" + std::to_string(round);
    const uint64_t waitsBefore = clock_.waitsStarted();
    ASSERT_EQ(
        cvbackup("schedule --folder " + shellQuoted(folder_.path()) + " --mode once --start " + shellQuoted(start),
                 out),
        0)
        << out;
    // The tool has ended, its save committed. The server takes the schedule within
    // seconds: its backup thread then sleeps until that time, a minute away (a schedule
    // of one time that has passed when the server reads it is not run, so the clock
    // stands still until then).
    const auto saved = std::chrono::steady_clock::now();
    ASSERT_TRUE(awaitCondition(
        [&] {
          const DWORD sleep = clock_.pendingTimeoutMs();
          return clock_.waitsStarted() > waitsBefore && sleep != INFINITE && sleep > 0 && sleep <= 60000;
        },
        10000))
        << "the schedule the tool saved for " << start << " was not taken";
    // The time comes.
    clock_.advanceMs(60000);
    ASSERT_TRUE(awaitCondition([&] { return made() == round; }, 10000))
        << "the schedule the tool saved for " << start << " was not taken; backups made: " << made();
    const auto took = std::chrono::steady_clock::now() - saved;
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  EXPECT_EQ(logged("Failed to make backup!"), 0);
  for (const RecordingHost::Entry& e : log().entries())
    if (e.message.find("Backup successfully made.") != std::string::npos) {
      EXPECT_EQ(e.kind, 'I');
      EXPECT_EQ(e.source, "MainClass::muiBackupProc");
    }
  EXPECT_TRUE(plat::testing::pathExists(folder_ / "Backup.dat"));
}

INSTANTIATE_TEST_SUITE_P(Current, SettingsBackupSavedByTheTool, ::testing::Values(Scheme{false, true}), schemeName);

// A vault database whose cold-storage schema and replication schedule of this server
// hold a schedule text of 160,000 list items (as any SQL account of the vault can write
// one): the server starts with it, refuses the text with a line naming the vault and
// the row, and serves.
class LongScheduleText : public TransferTest {
 protected:
  void restartServer() {
    server_->mvStop();
    ASSERT_EQ(loop_->wait(30000), WAIT_OBJECT_0);
    ASSERT_TRUE(awaitCondition([&] { return server_->miGetConnectionThreads() == 0; }, 60000));
    server_ = std::make_unique<MainClass>();
    ASSERT_EQ(server_->mhStartup(), S_OK);
    loop_ = plat::ThreadHandle::start([this] { server_->mvRunServer(); });
  }
};

TEST_P(LongScheduleText, AServerWhoseVaultHoldsOneStartsAndServes) {
  log();
  const Bytes data = pattern(5000, 31);
  cvclient::FileClient add(options());
  cvclient::FileRequest r = request(0x31);
  r.versionUid = 901;
  ASSERT_EQ(add.AddFile(r, cvclient::LocalSource{-1, file(data), -1}), S_OK) << add.last().text;
  EXPECT_EQ(fetch(0x31, 1, 901), data);
  // "0," 160,000 times and "0 * *", made by the database itself (no command line holds it).
  const std::string text = "replace(hex(zeroblob(160000)), '00', '0,') || '0 * *'";
  sql("INSERT INTO cv_cold_storage_schemas (schema_id, server_id, schedule, store_action, media_tag, media_path)"
      " SELECT 9, server_id, " +
      text + ", 0, 'tape', '" + root_->path() +
      "/media' FROM cv_servers;"
      "INSERT INTO cv_schedules (schedule_id, server_id, source_server, schedule)"
      " SELECT 4, server_id, server_id, " +
      text + " FROM cv_servers;");
  ASSERT_EQ(sql("SELECT length(schedule) FROM cv_cold_storage_schemas WHERE schema_id = 9"), "320005\n");
  restartServer();
  EXPECT_TRUE(awaitCondition([&] { return logged("of schema 9 of vault 'T' cannot be used") == 1; }, 20000));
  EXPECT_EQ(logged("The text is 320005 characters long; a schedule text may have at most 1024."), 1);
  EXPECT_EQ(fetch(0x31, 1, 901), data);
}

INSTANTIATE_TEST_SUITE_P(Current, LongScheduleText, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
