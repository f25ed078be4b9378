// The file-retrieval log: records queued by the request side reach the vault's
// database (read back with sqlite3 and psql), in order and with their fields; reads
// that are not to be logged leave nothing; a failing database is retried; a full queue
// drops with one log line and a count; stop writes what is queued within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "CHeader.h"
#include "ComputerName.h"
#include "RecordingHost.h"
#include "ServerFixture.h"
#include "VaultDbFixture.h"
#include "base/UserInterface.h"
#include "platform/ResultCodes.h"
#include "server/MainClass.h"
#include "vaultdb/ArchiveGetLogger.h"
#include "vaultdb/DbsMgr.h"
#include "vaultdb/GetLogDbPusher.h"

namespace {

using namespace vaultdb_testing;

// An aggregate, so the tests can list its fields in this order. The defaults for kind, revision
// and archive type make a record that is logged; only the vault has to be filled in.
struct Retrieval {
  std::string vault;
  int32_t number = 1;
  int32_t kind = 1;
  int32_t revision = 1;
  int32_t archiveType = 0;
  std::string text1 = "t1", text2 = "t2", text3 = "t3";
  std::string fileName = "part.dwg";
  int32_t fileId = 42;
};

// Builds the header that gbLogRetrieval takes. Every field of the record is passed on unchanged
// and the operation is fixed, so a test changes one field of a Retrieval to see what that field
// alone does.
CHeader headerOf(const Retrieval& r) {
  CHeader h;
  h.mvSetOperation(12);
  h.mvSetVault(r.vault);
  h.mvSetArchiveType(r.archiveType);
  h.mvSetFileID(r.fileId);
  h.mvSetRevision(r.revision);
  h.mvSetFileName(r.fileName);
  h.mvSetLogTexts(r.text1, r.text2, r.text3);
  h.mvSetLogNumber(r.number);
  h.mvSetLogKind(r.kind);
  return h;
}

// Settings that let a test see writes within milliseconds.
GetLogSettings fastSettings() {
  GetLogSettings s;
  // All of these waits are far below the limits the tests poll with, so several failed attempts
  // and a recovery fit into one test.
  s.firstWriteMs = 50;
  s.intervalMs = 50;
  s.retryFirstMs = 20;
  s.retryMaxMs = 100;
  s.stopFlushMs = 5000;
  return s;
}

// Runs each test with fast settings and a host that keeps the log entries. A test sets vault_ and
// calls one of the addLogged functions before it uses rows, count or waitForCount: rows_ is empty
// until then, and calling an empty std::function throws.
class RetrievalLog : public VaultDbFixture {
 protected:
  void SetUp() override {
    VaultDbFixture::SetUp();
    host_ = new RecordingHost();
    gpoGetUserInterface()->mvSetHost(host_);
    useSettings(fastSettings());
  }
  void TearDown() override {
    // The writers are stopped while the hook, the settings and the host are still in place,
    // because a flush can use all three. Only then are these reset, one after the other.
    GetLogDbPusher::mvStopAll(5000);
    getlog::setWriteHook(nullptr);
    getlog::setSettingsForTests(nullptr);
    gpoGetUserInterface()->mvSetHost(nullptr);
    // Drops the fixture's own reference, after the user interface has been given a null host in
    // its place.
    host_->Release();
    VaultDbFixture::TearDown();
  }

  void useSettings(const GetLogSettings& s) { getlog::setSettingsForTests(&s); }

  // A SQLite vault; `rows` reads its database with sqlite3.
  void addLoggedSqliteVault(const std::string& name) {
    // The database lies in the folder that addSqliteVault returns and carries the vault's name,
    // for example Logged/Logged.sqlite.
    const std::string file = addSqliteVault(name) + "/" + name + ".sqlite";
    rows_ = [file](const std::string& sql) { return sqlite(file, sql + ";"); };
    // With rows only ever inserted, rowid grows with each insert, so sorting by it shows the order
    // of arrival.
    order_ = "rowid";
  }
  void addLoggedPostgresVault(const std::string& name) {
    std::string database;
    addPostgresVault(name, "pw", &database);
    rows_ = [database](const std::string& sql) { return plat::testing::programCluster().psql(database, sql); };
    // PostgreSQL has no rowid; ctid is the physical place of a row. It follows the order of
    // insertion here because the tests neither update nor delete rows.
    order_ = "ctid";
  }
  // Returns the client's output as text, with columns parted by "|" and a newline after each row.
  // Both clients give the same form, so one expected string serves both backends.
  std::string rows(const std::string& sql) {
    DbsMgr::mpoGetInstance()->mpoGetSpArchive(vault_);  // the schema exists before it is read
    return rows_(sql);
  }
  std::string count() { return rows("SELECT COUNT(*) FROM cv_get_log"); }
  // Polls until the table holds exactly the expected number of rows. The comparison is for
  // equality, so a table that already holds more, for example through a record written twice, ends
  // in false after the timeout.
  bool waitForCount(int expected, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (count() == std::to_string(expected) + "\n") return true;
      plat::sleepMs(50);
    }
    return false;
  }
  // Source and kind must match exactly, the text only has to occur in the message. The kinds asked
  // for in these tests are 'E', 'W' and 'I'.
  int entriesFrom(const std::string& source, char kind, const std::string& text) {
    int n = 0;
    for (const auto& e : host_->entries())
      if (e.source == source && e.kind == kind && e.message.find(text) != std::string::npos) ++n;
    return n;
  }

  // Apart from the vault and the number the defaults stay, so log_number is what tells the rows of
  // a test apart.
  Retrieval retrieval(int32_t number) {
    Retrieval r;
    r.vault = vault_;
    r.number = number;
    return r;
  }

  // Created in SetUp and held by one reference until TearDown releases it.
  RecordingHost* host_ = nullptr;
  std::string vault_;
  // Runs SQL through the database's own command-line client, so what the tests read back does not
  // depend on the code that wrote it.
  std::function<std::string(const std::string&)> rows_;
  // The expression put after ORDER BY to get the rows in order of arrival; it differs by backend.
  std::string order_;
};

// Runs each of its tests once per backend: the parameter is true for PostgreSQL and false for
// SQLite.
class RetrievalLogBackends : public RetrievalLog, public ::testing::WithParamInterface<bool> {
 protected:
  void addVaultOfBackend(const std::string& name) {
    vault_ = name;
    if (GetParam())
      addLoggedPostgresVault(name);
    else
      addLoggedSqliteVault(name);
  }
};

}  // namespace

TEST_P(RetrievalLogBackends, RecordsArriveInOrderWithTheirFields) {
  addVaultOfBackend("Logged");
  const std::string me = ComputerName::gzGetName();
  // An OLE date counts days from 30 December 1899, and 1 January 1970 is day 25569. The clock's
  // nanoseconds are divided by 86400e9, the nanoseconds of a day: 43200e9 ns after the epoch gives
  // 25569.5.
  const double before = 25569.0 + static_cast<double>(plat::clock().realtimeNs()) / 86400e9;
  struct Case {
    Retrieval r;
    HRESULT result;
  };
  // The vault name comes in three spellings, and all four records still have to land in one table
  // in the order they were queued. The result given with each record decides the failed column:
  // only the E_FAIL row expects 1.
  std::vector<Case> cases = {
      {{"Logged", 7, 1, 3, 0, "one", "two", "th'ree", "Drawing ä.dwg", 10}, S_OK},
      {{"LOGGED", 8, 3, 1, 0, "hidden", "b", "c", "x.prt", 11}, S_OK},      // kind 3: no text 1
      {{"logged", 9, 5, 2, 0, "hidden", "", "", "y.asm", 12}, E_FAIL},      // kind 5, failed read
      {{"Logged", 10, 2, 4, 0, "refresh", "r2", "r3", "z.drw", 13}, S_OK},  // kind 2, switch on by default
  };
  for (const Case& c : cases) EXPECT_TRUE(gbLogRetrieval(headerOf(c.r), c.result)) << c.r.number;
  ASSERT_TRUE(waitForCount(4));
  // Together with the earlier reading this brackets the log dates. The query below widens the
  // range by 1e-6 day, about 86 ms, which also covers the rounding of std::to_string to six
  // decimals.
  const double after = 25569.0 + static_cast<double>(plat::clock().realtimeNs()) / 86400e9;
  // The reserved column comes back empty, hence the "|" that ends each row. In the third row the
  // text 1 was "hidden" but is not stored for kind 5, and texts 2 and 3 were empty, so four
  // separators stand between the kind and number 9.
  EXPECT_EQ(rows("SELECT failed, log_kind, text1, text2, text3, log_number, file_name, file_id, computer_name,"
                 " revision, reserved FROM cv_get_log ORDER BY " +
                 order_),
            "0|1|one|two|th'ree|7|Drawing ä.dwg|10|" + me + "|3|\n" +  //
                "0|3||b|c|8|x.prt|11|" + me + "|1|\n" +                //
                "1|5|||" + "|9|y.asm|12|" + me + "|2|\n" +             //
                "0|2|refresh|r2|r3|10|z.drw|13|" + me + "|4|\n");
  // The time is now, in UTC, as an OLE date.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM cv_get_log WHERE log_date >= " + std::to_string(before - 1e-6) +
                 " AND log_date <= " + std::to_string(after + 1e-6)),
            "4\n");
}

TEST_P(RetrievalLogBackends, FailedWritesAreRetriedAndArriveInOrderOnceTheDatabaseIsBack) {
  addVaultOfBackend("Flaky");
  // Atomic because the hook counts on the writer's side while the test thread reads the value.
  std::atomic<int> attempts{0};
  getlog::setWriteHook([&](const std::string& vault, const Lst<GetLogInfo>& records) -> HRESULT {
    EXPECT_TRUE(plat::iequals(vault, "Flaky"));
    // Calls 1 to 3 fail. From the fourth on S_OK lets the real write go ahead, which is why the
    // rows can be found in the database afterwards.
    return ++attempts <= 3 ? E_KESH_DATABASE_ACCESS : S_OK;
  });
  ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(1)), S_OK));
  ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(2)), S_OK));
  // Waits up to 200 times 10 ms for the second failed attempt, so that record 3 is queued behind
  // records that have already been tried.
  for (int i = 0; i < 200 && attempts < 2; ++i) plat::sleepMs(10);
  ASSERT_GE(attempts.load(), 2);
  ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(3)), S_OK));  // arrives while the database fails
  ASSERT_TRUE(waitForCount(3));
  EXPECT_EQ(rows("SELECT log_number FROM cv_get_log ORDER BY " + order_), "1\n2\n3\n");
  // Three failures and at least one success; there can be more calls if record 3 goes out in a
  // write of its own.
  EXPECT_GE(attempts.load(), 4);
  // Each failure is in the log, as an error of the database code; the recovery too.
  int failures = 0;
  for (const auto& e : host_->entries())
    if (e.kind == 'E' && e.source == "GetLogDbPusher::RunFunc") {
      EXPECT_EQ(e.code, E_KESH_DATABASE_ACCESS);
      EXPECT_NE(e.message.find("Unable to write logs to database for vault: Flaky"), std::string::npos) << e.message;
      ++failures;
    }
  // One error entry for each failed attempt, and below a single information entry for the
  // recovery, however many records were waiting.
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(entriesFrom("GetLogDbPusher::RunFunc", 'I', "resumed"), 1);
}

// A real failure of the database: the table is moved away with the database's own
// client while records wait, and moved back.
TEST_P(RetrievalLogBackends, ARealDatabaseFailureIsLoggedAndTheRecordsArriveAfterIt) {
  addVaultOfBackend("Moved");
  // Makes sure that the table exists and is empty before it is renamed.
  EXPECT_EQ(count(), "0\n");
  rows("ALTER TABLE cv_get_log RENAME TO cv_get_log_away");
  ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(1)), S_OK));
  ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(2)), S_OK));
  EXPECT_TRUE(host_->waitFor("Unable to write logs to database for vault: Moved", 10000));
  EXPECT_GE(entriesFrom("GetLogDbPusher::RunFunc", 'E', "cv_get_log"), 1) << "the database's own words say why";
  // Nothing is queued again after this: the two records must have been kept through the failures
  // to arrive now.
  rows("ALTER TABLE cv_get_log_away RENAME TO cv_get_log");
  ASSERT_TRUE(waitForCount(2));
  EXPECT_EQ(rows("SELECT log_number FROM cv_get_log ORDER BY " + order_), "1\n2\n");
}

TEST_P(RetrievalLogBackends, StopWritesWhatIsQueued) {
  addVaultOfBackend("Stopping");
  GetLogSettings slow = fastSettings();
  // Puts the first write and the ones after it an hour away (3,600,000 ms), so within the test
  // only the stop can write.
  slow.firstWriteMs = slow.intervalMs = 3600 * 1000;
  useSettings(slow);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(n)), S_OK));
  EXPECT_EQ(count(), "0\n") << "nothing is written before the first write is due";
  // The rows are read straight afterwards without polling, so the call must not return before the
  // writer has finished.
  GetLogDbPusher::mvStopAll(5000);
  EXPECT_EQ(rows("SELECT log_number FROM cv_get_log ORDER BY " + order_), "1\n2\n3\n");
}

// The generator turns the parameter into the end of the test name, so a failure shows its backend:
// false gives a name ending in /Sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, RetrievalLogBackends, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

TEST_F(RetrievalLog, ReadsThatAreNotToBeLoggedLeaveNothing) {
  vault_ = "Quiet";
  addLoggedSqliteVault(vault_);
  struct Case {
    const char* what;
    int32_t kind, revision, archiveType;
    DWORD enableGetLog, refreshCacheOnLogin;
    const char* vault;
  };
  // Each row spoils one condition of a read that would otherwise be logged. The row for the cache
  // refresh, for example, has kind 2, a valid revision and EnableGetLog on, so only the second
  // switch can stop it.
  const Case cases[] = {
      {"log kind 0", 0, 1, 0, 1, 1, "Quiet"},
      {"not a document (simple archive)", 1, 1, 3, 1, 1, "Quiet"},
      {"not a document (thumbnail)", 1, 1, 4, 1, 1, "Quiet"},
      {"revision 0", 1, 0, 0, 1, 1, "Quiet"},
      {"negative revision", 1, -2, 0, 1, 1, "Quiet"},
      {"logging switched off", 1, 1, 0, 0, 1, "Quiet"},
      {"cache refresh at log-in switched off", 2, 1, 0, 1, 0, "Quiet"},
      {"vault name with a separator", 1, 1, 0, 1, 1, "Quiet/../x"},
      {"empty vault name", 1, 1, 0, 1, 1, ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "EnableGetLog", c.enableGetLog), ERROR_SUCCESS);
    ASSERT_EQ(
        plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "EnableGetLog_RefreshCacheOnLogin", c.refreshCacheOnLogin),
        ERROR_SUCCESS);
    useSettings(fastSettings());  // the switches are read again
    Retrieval r = retrieval(1);
    r.kind = c.kind;
    r.revision = c.revision;
    r.archiveType = c.archiveType;
    r.vault = c.vault;
    EXPECT_FALSE(gbLogRetrieval(headerOf(r), S_OK)) << c.what;
  }
  // With both switches on, the same pipeline does write.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "EnableGetLog", 1), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "EnableGetLog_RefreshCacheOnLogin", 1), ERROR_SUCCESS);
  useSettings(fastSettings());
  // The number 99 tells this record from the refused ones, which all carry 1. As the query below
  // has no filter, the single row it expects also proves that none of those was written.
  Retrieval refresh = retrieval(99);
  refresh.kind = 2;
  EXPECT_TRUE(gbLogRetrieval(headerOf(refresh), S_OK));
  GetLogDbPusher::mvStopAll(5000);
  EXPECT_EQ(rows("SELECT log_number, log_kind FROM cv_get_log"), "99|2\n");
  // A kind-0 record handed to the logger directly is not queued either.
  GetLogInfo kindZero;
  // Goes round gbLogRetrieval, so the logger itself has to refuse the record.
  EXPECT_FALSE(ArchiveGetLogger::mpoGetLogger("Quiet")->mvAddRecord(kindZero));
  EXPECT_EQ(ArchiveGetLogger::mpoGetLogger("Quiet")->muiGetQueued(), 0u);
}

TEST_F(RetrievalLog, AFullQueueDropsWithOneLogLineAndCountsWhatWasDropped) {
  vault_ = "Crowded";
  addLoggedSqliteVault(vault_);
  GetLogSettings s = fastSettings();
  // Of seven records, 1 to 3 fill the queue and 4 to 7 are dropped. The writes are set an hour
  // away so that the writer cannot make room in between.
  s.queueLimit = 3;
  s.firstWriteMs = s.intervalMs = 3600 * 1000;
  useSettings(s);
  std::shared_ptr<ArchiveGetLogger> logger = ArchiveGetLogger::mpoGetLogger(vault_);
  // The count is compared as a difference, so the test does not depend on the logger starting at
  // zero.
  const uint64_t droppedBefore = logger->mullGetDropped();
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(gbLogRetrieval(headerOf(retrieval(n)), S_OK), n <= 3) << n;
  EXPECT_EQ(logger->mullGetDropped() - droppedBefore, 4u);
  EXPECT_EQ(entriesFrom("ArchiveGetLogger::mvAddRecord", 'W', "GetLogQueueLimit"), 1) << "said once, not per record";
  // The stop empties the queue and also brings out the summary line with the number of drops,
  // checked below.
  GetLogDbPusher::mvStopAll(5000);
  EXPECT_EQ(rows("SELECT log_number FROM cv_get_log ORDER BY rowid"), "1\n2\n3\n");
  EXPECT_EQ(entriesFrom("ArchiveGetLogger::mvReportDrops", 'W', "4 file retrievals of vault Crowded were not logged"),
            1);
  // The next overflow is reported again.
  for (int n = 8; n <= 12; ++n) gbLogRetrieval(headerOf(retrieval(n)), S_OK);
  // The stop emptied the queue, so records 8 to 10 fit and 11 and 12 are dropped. Those two add
  // one more warning, which makes two in the whole test.
  EXPECT_EQ(entriesFrom("ArchiveGetLogger::mvAddRecord", 'W', "GetLogQueueLimit"), 2);
}

TEST_F(RetrievalLog, StopGivesUpAtItsBoundAndCountsWhatIsLost) {
  vault_ = "Down";
  addLoggedSqliteVault(vault_);
  GetLogSettings s = fastSettings();
  s.firstWriteMs = s.intervalMs = 3600 * 1000;
  useSettings(s);
  // Every write fails, so the stop can only end by reaching its time limit.
  getlog::setWriteHook([](const std::string&, const Lst<GetLogInfo>&) -> HRESULT { return E_KESH_DATABASE_ACCESS; });
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(n)), S_OK));
  const auto start = std::chrono::steady_clock::now();
  GetLogDbPusher::mvStopAll(300);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(3));
  // The lower bound leaves 50 ms of slack under the 300 ms given to the stop, and the upper one is
  // wide enough for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(250)) << "the writer keeps trying until its bound";
  EXPECT_EQ(entriesFrom("GetLogDbPusher::RunFunc", 'E', "2 file-retrieval records of vault Down could not be written"),
            1);
  EXPECT_EQ(count(), "0\n");
  // Records given up at the stop leave the queue as well; they are not kept for a later writer.
  EXPECT_EQ(ArchiveGetLogger::mpoGetLogger(vault_)->muiGetQueued(), 0u);
  // Dropped records are counted at stop too, even when nothing could be written.
  GetLogSettings small = s;
  // With room for one, record 1 is queued and records 2 and 3 are dropped. Record 1 is lost too
  // because the hook still fails, but it is not a drop, so the line below says 2 and not 3.
  small.queueLimit = 1;
  useSettings(small);
  for (int n = 1; n <= 3; ++n) gbLogRetrieval(headerOf(retrieval(n)), S_OK);
  GetLogDbPusher::mvStopAll(100);
  EXPECT_EQ(entriesFrom("ArchiveGetLogger::mvReportDrops", 'W', "2 file retrievals of vault Down were not logged"), 1);
}

// A vault removed and set up again under its name in another folder: what the removed
// vault queued is written into its own database at the removal, its logger takes no
// more, and the vault of the name afterwards logs into its new database only.
TEST_F(RetrievalLog, ARemovedVaultsQueueGoesIntoItsOwnDatabase) {
  vault_ = "Gone";
  // This test reads two databases of one vault name, so it keeps both paths and calls sqlite
  // directly instead of using rows().
  const std::string first = addSqliteVault(vault_) + "/Gone.sqlite";
  DbsMgr::mpoGetInstance()->mpoGetSpArchive(vault_);  // the schema, for sqlite3
  GetLogSettings s = fastSettings();
  s.firstWriteMs = s.intervalMs = 3600 * 1000;  // nothing is written but at a stop or removal
  useSettings(s);
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(n)), S_OK));
  // Keeps the old logger alive past the removal, so that it can be tried and compared later.
  std::shared_ptr<ArchiveGetLogger> removed = ArchiveGetLogger::mpoGetLogger(vault_);

  // The name is set up in its new folder before the log is closed, so the flush must not follow
  // the name to the new database.
  const std::string second = addSqliteVault(vault_) + "/Gone.sqlite";
  // The log is closed before DbsMgr closes the vault, so that the queued records are written
  // first; the next use then opens the second database. The upper-case name shows that the match
  // ignores case.
  gvCloseRetrievalLog("GONE", 5000);
  DbsMgr::mpoGetInstance()->mvClose(vault_);
  GetLogInfo late;
  // Kind 0 would be refused by any logger, so the record needs another kind for the refusal to say
  // something about the removal.
  late.miLogKind = 1;
  EXPECT_FALSE(removed->mvAddRecord(late)) << "a removed vault's logger takes no more";
  EXPECT_EQ(sqlite(first, "SELECT log_number FROM cv_get_log ORDER BY rowid;"), "1\n2\n");

  ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(3)), S_OK));
  EXPECT_NE(ArchiveGetLogger::mpoGetLogger(vault_), removed);
  GetLogDbPusher::mvStopAll(5000);
  EXPECT_EQ(sqlite(second, "SELECT log_number FROM cv_get_log ORDER BY rowid;"), "3\n");
  // Still the two rows from before the removal: record 3 went to the second database alone.
  EXPECT_EQ(sqlite(first, "SELECT COUNT(*) FROM cv_get_log;"), "2\n");
}

TEST_F(RetrievalLog, NamesInAnyCaseShareOneQueueUnderTheFirstName) {
  std::shared_ptr<ArchiveGetLogger> first = ArchiveGetLogger::mpoGetLogger("CaseVault");
  EXPECT_EQ(ArchiveGetLogger::mpoGetLogger("CASEVAULT"), first);
  // The name keeps the spelling of the first call, whatever case later callers use.
  EXPECT_EQ(ArchiveGetLogger::mpoGetLogger("casevault")->mzGetVaultName(), "CaseVault");
}

TEST_F(RetrievalLog, SettingsComeFromTheServerKeyAndFallBackToTheirDefaults) {
  struct Case {
    const char* what;
    DWORD type;
    // The raw bytes of the value, so that a row can give a wrong length or another byte order.
    std::vector<uint8_t> limit;
    size_t expectedLimit;
  };
  // The bytes 0, 0, 1, 0 read big-endian give 256. The text row is four bytes long like a DWORD
  // and would read as 53, so only its type can cause the default there.
  const Case cases[] = {
      {"a DWORD", REG_DWORD, {5, 0, 0, 0}, 5},
      {"a big-endian DWORD", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 0}, 256},
      {"zero gives the default", REG_DWORD, {0, 0, 0, 0}, GetLogSettings::kDefaultQueueLimit},
      {"a text gives the default", REG_SZ, {'5', 0, 0, 0}, GetLogSettings::kDefaultQueueLimit},
      {"a short value gives the default", REG_DWORD, {5, 0}, GetLogSettings::kDefaultQueueLimit},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, kServerKey, "GetLogQueueLimit", c.type, c.limit), ERROR_SUCCESS);
    EXPECT_EQ(GetLogSettings::mvRead().queueLimit, c.expectedLimit) << c.what;
  }
  EXPECT_EQ(GetLogSettings::mvRead().stopFlushMs, GetLogSettings::kDefaultStopFlushSeconds * 1000);
  // The registry value is in seconds and the setting in milliseconds, so 3 becomes 3000.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "GetLogStopFlushSeconds", 3), ERROR_SUCCESS);
  EXPECT_EQ(GetLogSettings::mvRead().stopFlushMs, 3000u);
}

// The server's stop path writes the queue: with the first write an hour away, only the
// stop can have written these records.
TEST_F(RetrievalLog, ServerStopWritesTheQueueBeforeTheSessionsClose) {
  const uint16_t port = servertest::freePort();
  ASSERT_NE(port, 0);
  // The port has to be in the server's settings before mhStartup is called.
  servertest::writeServerSettings(port);
  vault_ = "Served";
  addLoggedSqliteVault(vault_);
  GetLogSettings s = fastSettings();
  s.firstWriteMs = s.intervalMs = 3600 * 1000;
  useSettings(s);
  MainClass server;
  ASSERT_EQ(server.mhStartup(), S_OK);
  // mvRunServer gets a thread of its own so that the test can queue records and call mvStop while
  // it runs.
  std::shared_ptr<plat::ThreadHandle> loop = plat::ThreadHandle::start([&] { server.mvRunServer(); });
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(gbLogRetrieval(headerOf(retrieval(n)), S_OK));
  server.mvStop();
  // The loop must have ended before the rows are read, and also before the server object that the
  // thread refers to goes out of scope.
  EXPECT_EQ(loop->wait(20000), WAIT_OBJECT_0);
  EXPECT_EQ(rows("SELECT log_number FROM cv_get_log ORDER BY rowid"), "1\n2\n3\n");
  EXPECT_EQ(entriesFrom("GetLogDbPusher::RunFunc", 'E', "could not be written"), 0);
}
