// The archive procedures, each case on SQLite and on PostgreSQL.
#include <functional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "FaultHooks.h"
#include "VaultDatabases.h"
#include "platform/ResultCodes.h"
#include "platform/testing/PgWireCounter.h"

using namespace querrow::testing;

namespace {

template <class T>
std::vector<T> items(const Lst<T>& list) {
  std::vector<T> out;
  for (LstPosition p = list.GetHeadPosition(); p;) out.push_back(list.GetNext(p));
  return out;
}

}  // namespace

void PrintTo(const FileSetVersion& v, std::ostream* os) {
  *os << "{" << v.miDocumentId << " v" << v.miVersion << " date " << v.mdDate << " cold " << v.mbColdStored << " uid "
      << v.mllVersionUid << " check " << v.mbToBeChecked << " optional " << v.mbUidOptional << " size " << v.mllFileSize
      << "}";
}
void PrintTo(const FileSetDocument& d, std::ostream* os) {
  *os << "{" << d.miDocumentId << " '" << d.moFileName.str() << "' '" << d.moFolderText.str() << "' " << d.miKept;
  for (const FileSetVersion& v : d.versions) PrintTo(v, os);
  *os << "}";
}

class ArchiveProcedures : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    db = freshDatabase(GetParam());
    mgr = db.connect();
    ASSERT_TRUE(mgr);
    archive = mgr->mpoGetArchive();
    ASSERT_EQ(archive->mhGetCorvaneID("alpha", alpha), S_OK);
    ASSERT_EQ(archive->mhGetCorvaneID("beta", beta), S_OK);
    ASSERT_EQ(archive->mhGetCorvaneID("gamma", gamma), S_OK);
  }
  void TearDown() override { querrow::detail::setFaultHook(nullptr); }

  // Runs a fixed statement of the test's own (seeding tables no procedure writes yet).
  void exec(const std::string& statement) {
    SpResultPtr r;
    ASSERT_EQ(mgr->mhExecuteDirect(statement, r, true, false), S_OK) << mgr->moGetLastError();
  }

  VaultDatabase db;
  SpMgrPtr mgr;
  SpArchive* archive = nullptr;
  int32_t alpha = 0, beta = 0, gamma = 0;
};

INSTANTIATE_TEST_SUITE_P(Backends, ArchiveProcedures, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backendName);

TEST_P(ArchiveProcedures, ServerIdOfANameIsStableAcrossCallsAndSessions) {
  EXPECT_EQ(std::vector<int32_t>({alpha, beta, gamma}), std::vector<int32_t>({1, 2, 3}));
  int32_t id = 0;
  ASSERT_EQ(archive->mhGetCorvaneID("ALPHA", id), S_OK);
  EXPECT_EQ(id, alpha);
  SpMgrPtr other = db.connect();
  ASSERT_TRUE(other);
  ASSERT_EQ(other->mpoGetArchive()->mhGetCorvaneID("Beta", id), S_OK);
  EXPECT_EQ(id, beta);
  ASSERT_EQ(other->mpoGetArchive()->mhGetCorvaneID("Delta", id), S_OK);
  EXPECT_EQ(id, 4);
  // The name is stored as first given.
  EXPECT_EQ(db.reference("SELECT server_id, name FROM cv_servers ORDER BY server_id"),
            "1|alpha\n2|beta\n3|gamma\n4|Delta\n");
  EXPECT_EQ(archive->mhGetCorvaneID("", id), E_INVALIDARG);
}

TEST_P(ArchiveProcedures, FileStatusListsTheHoldersOfAVersion) {
  Lst<int64_t> oneTwo, two;
  oneTwo.AddTail(1);
  oneTwo.AddTail(2);
  two.AddTail(2);
  ASSERT_EQ(archive->mhSetFile(beta, 10, 1, oneTwo), S_OK);
  ASSERT_EQ(archive->mhSetFile(alpha, 10, 1, two), S_OK);
  ASSERT_EQ(archive->mhAddSysFile(gamma, 20, 3), S_OK);
  ASSERT_EQ(archive->mhSetBackupFile(gamma, 10, 1), S_OK);
  ASSERT_EQ(archive->mhSetBackupFile(alpha, 10, 1), S_OK);

  struct Case {
    int32_t item, type;
    int64_t uid;
    int32_t versionIn, versionOut;
    std::vector<int32_t> holders;
  } cases[] = {
      {10, 1, 0, 0, 2, {alpha, beta}},  // latest version
      {10, 1, 0, 1, 1, {beta}},         // a named version
      {10, 1, 0, 7, 7, {}},             // a version nobody holds
      {20, 3, 0, 0, 0, {}},             // no versions: version 0 is not looked up
      {99, 1, 0, 0, 0, {}},             // unknown item
      {10, 2, 0, 0, 0, {}},             // same id, other type
  };
  for (const Case& c : cases) {
    int32_t version = c.versionIn;
    int64_t value = -1;
    DATE date = -1;
    Lst<int32_t> holders;
    ASSERT_EQ(archive->mhGetFileStatus(alpha, c.item, c.type, c.uid, version, value, holders, date), S_OK);
    EXPECT_EQ(version, c.versionOut) << c.item << "/" << c.versionIn;
    EXPECT_EQ(items(holders), c.holders) << c.item << "/" << c.versionIn;
    EXPECT_EQ(value, 0);
    EXPECT_EQ(date, 0);
  }
  Lst<int32_t> backups;
  ASSERT_EQ(archive->mhGetFileStatusForBackupFile(beta, 10, 1, backups), S_OK);
  EXPECT_EQ(items(backups), std::vector<int32_t>({alpha, gamma}));
  EXPECT_EQ(db.reference("SELECT latest_version FROM cv_items WHERE item_id = 10 AND item_type = 1"), "2\n");
  EXPECT_EQ(db.reference("SELECT server_id FROM cv_holdings WHERE item_id = 20 AND version = 0"),
            std::to_string(gamma) + "\n");
}

TEST_P(ArchiveProcedures, SetVersionIfLatestAcceptsOnlyTheCurrentLatest) {
  struct Step {
    int32_t server, current, next;
    HRESULT result;
    int latestAfter;
  } steps[] = {
      {alpha, 0, 1, S_OK, 1},                                // an item the vault does not know has latest 0
      {beta, 0, 1, S_FALSE, 1},                              // the other server lost the race for version 1
      {beta, 1, 2, S_OK, 2},     {alpha, 1, 5, S_FALSE, 2},  // stale current
      {alpha, 3, 4, S_FALSE, 2},                             // a current above the latest
  };
  for (const Step& s : steps) {
    EXPECT_EQ(archive->mhSetVersionIfLatest(s.server, 1, 5, s.current, s.next), s.result) << s.current;
    EXPECT_EQ(db.reference("SELECT latest_version FROM cv_items WHERE item_id = 1 AND item_type = 5"),
              std::to_string(s.latestAfter) + "\n");
  }
  // Each accepted server holds the version it made.
  EXPECT_EQ(db.reference("SELECT version, server_id FROM cv_holdings WHERE item_id = 1 ORDER BY version"),
            "1|" + std::to_string(alpha) + "\n2|" + std::to_string(beta) + "\n");
}

TEST_P(ArchiveProcedures, ReplaceFileVersionGivesANewUidAndTellsAKeptVersionApart) {
  Lst<SpTimeStamp> stamps;
  stamps.AddTail({0x0123456789ABCDEFull, 7});
  stamps.AddTail({0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu});
  int32_t uid1 = 0, uid2 = 0, uid3 = 0;
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 5, 1, stamps, 45000.5, 45001.25, 1234, uid1, false), S_OK);
  EXPECT_GT(uid1, 0);
  // Kept: no overwrite asked.
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 5, 1, Lst<SpTimeStamp>(), 1, 1, 1, uid2, false), S_FALSE);
  EXPECT_EQ(uid2, uid1);
  Lst<int64_t> one;
  one.AddTail(1);
  ASSERT_EQ(archive->mhSetFile(beta, 5, 1, one), S_OK);
  int32_t version = 1;
  int64_t value = 0;
  DATE date = 0;
  Lst<int32_t> holders;
  ASSERT_EQ(archive->mhGetFileStatus(gamma, 5, 1, 0, version, value, holders, date), S_OK);
  EXPECT_EQ(value, uid1);
  EXPECT_EQ(date, 45000.5);
  EXPECT_EQ(items(holders), std::vector<int32_t>({alpha, beta}));
  // Replaced: a new UID, and only the replacing server holds the new file.
  ASSERT_EQ(archive->mhReplaceFileVersion(gamma, 5, 1, stamps, 45002, 0, 99, uid3, true), S_OK);
  EXPECT_NE(uid3, uid1);
  holders.RemoveAll();
  ASSERT_EQ(archive->mhGetFileStatus(alpha, 5, 1, uid3, version = 0, value, holders, date), S_OK);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(items(holders), std::vector<int32_t>({gamma}));
  EXPECT_EQ(db.reference("SELECT version_uid, file_size FROM cv_versions WHERE item_id = 5"),
            std::to_string(uid3) + "|99\n");
  // The stamps keep all 64 and 32 bits.
  EXPECT_EQ(db.reference("SELECT seq, stamp_value, stamp_number FROM cv_version_stamps WHERE item_id = 5 ORDER BY seq"),
            "0|81985529216486895|7\n1|-1|4294967295\n");
  EXPECT_EQ(archive->mhReplaceFileVersion(alpha, 5, 0, stamps, 0, 0, 0, uid3, true), E_INVALIDARG);
}

// The status and size of a version in one read agree with the status and the size read
// apart, and with the size the back end's own client reads, for every way of naming it.
TEST_P(ArchiveProcedures, VersionStatusIsTheFileStatusAndTheSizeInOneRead) {
  Lst<SpTimeStamp> none;
  int32_t uid1 = 0, uid2 = 0;
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 10, 1, none, 45000.5, 0, 1234, uid1, false), S_OK);
  ASSERT_EQ(archive->mhReplaceFileVersion(beta, 10, 2, none, 45001.5, 0, 77, uid2, false), S_OK);
  Lst<int64_t> two;
  two.AddTail(2);
  ASSERT_EQ(archive->mhSetFile(gamma, 10, 1, two), S_OK);
  ASSERT_EQ(archive->mhAddSysFile(gamma, 20, 3), S_OK);
  Lst<int64_t> one;
  one.AddTail(1);
  ASSERT_EQ(archive->mhSetFile(beta, 30, 3, one), S_OK);  // a held version without a row of its own
  struct Case {
    int32_t item, type;
    int64_t uid;
    int32_t versionIn;
  } cases[] = {
      {10, 1, 0, 0},     // the latest
      {10, 1, 0, 1},     // by number
      {10, 1, uid1, 0},  // by UID
      {10, 1, uid2, 0},  // the other by UID
      {10, 1, 999, 0},   // an unknown UID
      {10, 1, 0, 7},     // a number nobody holds
      {20, 3, 0, 0},     // latest 0: not looked up
      {30, 3, 0, 1},     // held, no version row
      {99, 1, 0, 0},     // an unknown item
      {10, 2, 0, 0},     // the same id, another type
  };
  for (const Case& c : cases) {
    int32_t version = c.versionIn, expectedVersion = c.versionIn;
    int64_t value = -5, expectedValue = -5, size = -5, expectedSize = -5;
    DATE date = -1, expectedDate = -1;
    Lst<int32_t> holders, expectedHolders;
    ASSERT_EQ(archive->mhGetVersionStatus(c.item, c.type, c.uid, version, value, size, holders, date), S_OK);
    ASSERT_EQ(archive->mhGetFileStatus(alpha, c.item, c.type, c.uid, expectedVersion, expectedValue, expectedHolders,
                                       expectedDate),
              S_OK);
    ASSERT_EQ(archive->mhGetVersionSize(c.item, c.type, expectedVersion, expectedSize), S_OK);
    const std::string at = std::to_string(c.item) + "/" + std::to_string(c.uid) + "/" + std::to_string(c.versionIn);
    EXPECT_EQ(version, expectedVersion) << at;
    EXPECT_EQ(value, expectedValue) << at;
    EXPECT_EQ(date, expectedDate) << at;
    EXPECT_EQ(items(holders), items(expectedHolders)) << at;
    EXPECT_EQ(size, version == 0 ? -1 : expectedSize) << at;
    if (version > 0 && size >= 0) {
      EXPECT_EQ(
          db.reference("SELECT file_size FROM cv_versions WHERE item_id = " + std::to_string(c.item) +
                       " AND item_type = " + std::to_string(c.type) + " AND version = " + std::to_string(version)),
          std::to_string(size) + "\n")
          << at;
    }
  }
}

// Versions are recorded as held by their UIDs, all or none: a UID the database knows
// under no version (its version was replaced) leaves every record as it was.
TEST_P(ArchiveProcedures, VersionsHeldAreRecordedByUidAllOrNone) {
  Lst<SpTimeStamp> none;
  int32_t uid1 = 0, uid2 = 0, uid3 = 0;
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 10, 1, none, 1, 0, 10, uid1, false), S_OK);
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 10, 2, none, 1, 0, 20, uid2, false), S_OK);
  const std::string held =
      "SELECT version FROM cv_holdings WHERE item_id = 10 AND server_id = " + std::to_string(beta) +
      " ORDER BY version";
  Lst<int64_t> firstAndUnknown;
  firstAndUnknown.AddTail(uid1);
  firstAndUnknown.AddTail(uid2 + 1000);
  EXPECT_EQ(archive->mhSetVersionsHeld(beta, 10, 1, firstAndUnknown), S_FALSE) << mgr->moGetLastError();
  EXPECT_EQ(db.reference(held), "");
  Lst<int64_t> first;
  first.AddTail(uid1);
  EXPECT_EQ(archive->mhSetVersionsHeld(beta, 10, 1, first), S_OK);
  EXPECT_EQ(db.reference(held), "1\n");
  EXPECT_EQ(archive->mhSetVersionsHeld(beta, 10, 1, first), S_OK);  // held already: kept once
  // Version 2 replaced by another server: its old UID records nothing.
  ASSERT_EQ(archive->mhReplaceFileVersion(gamma, 10, 2, none, 1, 0, 21, uid3, true), S_OK);
  Lst<int64_t> old;
  old.AddTail(uid2);
  EXPECT_EQ(archive->mhSetVersionsHeld(beta, 10, 1, old), S_FALSE);
  EXPECT_EQ(db.reference(held), "1\n");
  Lst<int64_t> now;
  now.AddTail(uid3);
  EXPECT_EQ(archive->mhSetVersionsHeld(beta, 10, 1, now), S_OK);
  EXPECT_EQ(db.reference(held), "1\n2\n");
  EXPECT_EQ(db.reference("SELECT latest_version FROM cv_items WHERE item_id = 10 AND item_type = 1"), "2\n");
  // A version and a reference to it in one record (two UIDs, one of them twice) on an
  // item without a row of its own yet: both held, the latest raised to the higher.
  int32_t uid4 = 0, uid5 = 0;
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 11, 1, none, 1, 0, 10, uid4, false), S_OK);
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 11, 2, none, 1, 0, 10, uid5, false), S_OK);
  exec("DELETE FROM cv_items WHERE item_id = 11");
  Lst<int64_t> both;
  both.AddTail(uid5);
  both.AddTail(uid4);
  both.AddTail(uid5);
  EXPECT_EQ(archive->mhSetVersionsHeld(beta, 11, 1, both), S_OK);
  EXPECT_EQ(db.reference("SELECT version FROM cv_holdings WHERE item_id = 11 AND server_id = " + std::to_string(beta) +
                         " ORDER BY version"),
            "1\n2\n");
  EXPECT_EQ(db.reference("SELECT latest_version FROM cv_items WHERE item_id = 11 AND item_type = 1"), "2\n");
  Lst<int64_t> empty;
  EXPECT_EQ(archive->mhSetVersionsHeld(beta, 11, 1, empty), S_OK);
}

// The round trips to PostgreSQL of the calls a fetched item makes, counted on the wire
// by a relay between the session and the server: each read is one, and so is the record
// of a fetched version (one statement; it was a transaction of six: BEGIN, the UID's
// look-up, the item's row, the holding, the latest version, COMMIT). The status read and
// the record are statements prepared once per session: their first call is one more. (A prepared statement of the
// library's own, as mhExecuteDirect runs one, is three: the relay's count is checked on it.)
TEST_P(ArchiveProcedures, TheCallsOfAFetchedItemMakeFewRoundTrips) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "round trips are PostgreSQL's";
  Lst<SpTimeStamp> none;
  int32_t uid1 = 0;
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 10, 1, none, 1, 0, 10, uid1, false), S_OK);
  exec("INSERT INTO cv_server_links (from_server, to_server, cost, note) VALUES (1, 2, 1, '')");
  plat::testing::PgWireCounter relay(static_cast<uint16_t>(cluster().port()));
  ASSERT_NE(relay.port(), 0);
  VaultDatabase through;
  through.backend = db.backend;
  through.database = db.database;
  through.user = db.user;
  through.password = db.password;
  through.folder = db.folder;
  through.server = "127.0.0.1:" + std::to_string(relay.port());
  SpMgrPtr counted = through.connect();
  ASSERT_TRUE(counted);
  SpArchive& a = *counted->mpoGetArchive();
  const auto tripsOf = [&](const std::function<HRESULT()>& call) {
    const size_t before = relay.roundTrips();
    EXPECT_GE(call(), 0) << counted->moGetLastError();
    return relay.roundTrips() - before;
  };
  SpResultPtr rows;
  EXPECT_EQ(tripsOf([&] { return counted->mhExecuteDirect("SELECT 1", rows, true, false); }), 3u);
  int32_t version = 0;
  int64_t value = 0, size = 0;
  DATE date = 0;
  Lst<int32_t> holders;
  Lst<SpCorvaneInfo> servers;
  // The session's first call of a prepared statement prepares it: one round trip more.
  EXPECT_EQ(tripsOf([&] { return a.mhGetVersionStatus(10, 1, uid1, version, value, size, holders, date); }), 2u);
  holders.RemoveAll();
  version = 0;  // asked by its UID again (a version number given is asked by number)
  EXPECT_EQ(tripsOf([&] { return a.mhGetVersionStatus(10, 1, uid1, version, value, size, holders, date); }), 1u);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(tripsOf([&] { return a.mhGetNeighbours(alpha, servers); }), 1u);
  EXPECT_EQ(servers.GetCount(), 1u);
  EXPECT_EQ(tripsOf([&] { return a.mhGetVersionSize(10, 1, 1, size); }), 1u);
  EXPECT_EQ(tripsOf([&] { return a.mhGetFileStatusForBackupFile(alpha, 10, 1, holders); }), 1u);
  version = 0;
  // The holder's check of a peer's request: the status read's kept statement (it was three
  // statements, parsed and planned for every item).
  EXPECT_EQ(tripsOf([&] { return a.mhGetFileStatus(alpha, 10, 1, uid1, version, value, holders, date); }), 1u);
  EXPECT_EQ(version, 1);
  Lst<int64_t> uids;
  uids.AddTail(uid1);
  EXPECT_EQ(tripsOf([&] { return a.mhSetVersionsHeld(beta, 10, 1, uids); }), 2u);
  EXPECT_EQ(tripsOf([&] { return a.mhSetVersionsHeld(beta, 10, 1, uids); }), 1u);
  EXPECT_EQ(db.reference("SELECT count(*) FROM cv_holdings WHERE item_id = 10 AND server_id = " + std::to_string(beta)),
            "1\n");
}

// The reads a fetch of an item makes commit no transaction of their own on PostgreSQL
// (each would be two more round trips to the database for nothing: a statement there
// sees what was committed when it starts either way); they read the same as before.
TEST_P(ArchiveProcedures, ReadsOnPostgresCommitNoTransaction) {
  Lst<int64_t> one;
  one.AddTail(1);
  ASSERT_EQ(archive->mhSetFile(beta, 10, 1, one), S_OK);
  std::vector<std::string> commits;
  querrow::detail::setFaultHook([&](const std::string& point) { commits.push_back(point); });
  int32_t version = 0;
  int64_t value = -1, size = 0;
  DATE date = -1;
  Lst<int32_t> holders, backups;
  Lst<SpCorvaneInfo> neighbours;
  ASSERT_EQ(archive->mhGetFileStatus(alpha, 10, 1, 0, version, value, holders, date), S_OK);
  ASSERT_EQ(archive->mhGetVersionSize(10, 1, 1, size), S_OK);
  ASSERT_EQ(archive->mhGetFileStatusForBackupFile(alpha, 10, 1, backups), S_OK);
  ASSERT_EQ(archive->mhGetNeighbours(alpha, neighbours), S_OK);
  querrow::detail::setFaultHook(nullptr);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(items(holders), std::vector<int32_t>({beta}));
  if (GetParam() == Backend::Postgres) {
    EXPECT_EQ(commits, std::vector<std::string>{});
  } else {
    EXPECT_EQ(commits.size(), 4u);  // SQLite keeps one transaction per call
  }
}

// A procedure that fails before its commit changes nothing.
TEST_P(ArchiveProcedures, FailedProcedureChangesNothing) {
  querrow::detail::setFaultHook([](const std::string& point) {
    if (point == "commit:mhReplaceFileVersion" || point == "commit:mhWriteCorvaneGetLogs")
      throw std::runtime_error("injected");
  });
  int32_t uid = 0;
  Lst<SpTimeStamp> stamps;
  stamps.AddTail({1, 2});
  EXPECT_EQ(archive->mhReplaceFileVersion(alpha, 5, 1, stamps, 1, 1, 1, uid, false), E_KESH_DATABASE_ACCESS);
  EXPECT_NE(mgr->moGetLastError().find("injected"), std::string::npos);
  EXPECT_EQ(takeErrorDescription(), mgr->moGetLastError());
  Lst<GetLogInfo> logs;
  logs.AddTail(GetLogInfo{});
  logs.AddTail(GetLogInfo{});
  EXPECT_EQ(archive->mhWriteCorvaneGetLogs(logs), E_KESH_DATABASE_ACCESS);
  EXPECT_EQ(db.reference("SELECT (SELECT COUNT(*) FROM cv_versions) + (SELECT COUNT(*) FROM cv_version_stamps)"
                         " + (SELECT COUNT(*) FROM cv_holdings) + (SELECT COUNT(*) FROM cv_items)"
                         " + (SELECT COUNT(*) FROM cv_get_log)"),
            "0\n");
  EXPECT_EQ(db.reference("SELECT value FROM cv_counters WHERE name = 'version_uid'"), "0\n");
}

TEST_P(ArchiveProcedures, ObsoleteFilesAreTheVersionsThisServerLacks) {
  Lst<int64_t> v12, v1;
  v12.AddTail(1);
  v12.AddTail(2);
  v1.AddTail(1);
  int32_t uid = 0;
  ASSERT_EQ(archive->mhReplaceFileVersion(beta, 7, 1, Lst<SpTimeStamp>(), 45000, 0, 300, uid, false), S_OK);
  ASSERT_EQ(archive->mhSetFile(gamma, 7, 1, v1), S_OK);  // doc 7 v1: beta and gamma
  ASSERT_EQ(archive->mhSetFile(beta, 8, 1, v12), S_OK);  // doc 8 v1, v2: beta
  ASSERT_EQ(archive->mhSetFile(alpha, 8, 1, v1), S_OK);  // alpha holds doc 8 v1 already
  ASSERT_EQ(archive->mhAddSysFile(gamma, 3, 4), S_OK);   // a system file: gamma

  using Row = std::tuple<int32_t, int32_t, int32_t, int32_t>;  // item, type, version, server
  auto rows = [&](int32_t source, int32_t type, int32_t from, int32_t most, bool every) {
    Lst<SpArchiveInfo> files;
    EXPECT_EQ(archive->mhGetObsoleteFiles(alpha, source, type, from, most, every, files), S_OK);
    std::vector<Row> out;
    for (const SpArchiveInfo& f : items(files)) out.emplace_back(f.miItemId, f.miItemType, f.miVersion, f.miServerId);
    return out;
  };
  EXPECT_EQ(rows(0, 0, 0, 0, true),
            (std::vector<Row>{{7, 1, 1, beta}, {7, 1, 1, gamma}, {8, 1, 2, beta}, {3, 4, 0, gamma}}));
  EXPECT_EQ(rows(gamma, 0, 0, 0, true), (std::vector<Row>{{7, 1, 1, beta}, {7, 1, 1, gamma}, {3, 4, 0, gamma}}));
  EXPECT_EQ(rows(gamma, 0, 0, 0, false), (std::vector<Row>{{7, 1, 1, gamma}, {3, 4, 0, gamma}}));
  EXPECT_EQ(rows(0, 0, 0, 0, false), (std::vector<Row>{{7, 1, 1, beta}, {8, 1, 2, beta}, {3, 4, 0, gamma}}));
  EXPECT_EQ(rows(0, 4, 0, 0, true), (std::vector<Row>{{3, 4, 0, gamma}}));
  EXPECT_EQ(rows(0, 1, 8, 0, true), (std::vector<Row>{{8, 1, 2, beta}}));
  EXPECT_EQ(rows(0, 0, 0, 1, true), (std::vector<Row>{{7, 1, 1, beta}, {7, 1, 1, gamma}}));
  // The version's UID, size and date travel with every row.
  Lst<SpArchiveInfo> files;
  ASSERT_EQ(archive->mhGetObsoleteFiles(alpha, beta, 1, 7, 1, false, files), S_OK);
  ASSERT_EQ(files.GetCount(), 1u);
  const SpArchiveInfo& f = files.GetAt(files.GetHeadPosition());
  EXPECT_EQ(f.mllVersionUid, uid);
  EXPECT_EQ(f.mllFileSize, 300);
  // 45000 = 2023-03-15 00:00 UTC: 133233120000000000 in FILETIME units (Python's datetime agrees).
  EXPECT_EQ(f.mllFileTime, 133233120000000000LL);
}

TEST_P(ArchiveProcedures, NeighboursLinksAndSchedules) {
  exec(
      "INSERT INTO cv_server_links (from_server, to_server, cost, note) VALUES (1, 2, 5, 'fast'), (3, 1, 9, ''),"
      " (2, 3, 1, 'x')");
  exec("UPDATE cv_servers SET port = 30000, address = 'beta.example' WHERE server_id = 2");
  exec(
      "INSERT INTO cv_schedules (schedule_id, server_id, source_server, value_a, scope, schedule, duration, value_b,"
      " value_c) VALUES (4, 1, 2, 1, 'all', 'daily 02:00', 60, 2, 3), (2, 1, 3, 0, '', 'hourly', 0, 0, 0),"
      " (9, 2, 1, 0, '', 'weekly', 0, 0, 0)");
  Lst<SpCorvaneInfo> neighbours;
  ASSERT_EQ(archive->mhGetNeighbours(alpha, neighbours), S_OK);
  EXPECT_EQ(items(neighbours),
            (std::vector<SpCorvaneInfo>{{beta, "beta", 30000, "beta.example"}, {gamma, "gamma", 0, ""}}));
  Lst<SpServerLink> links;
  ASSERT_EQ(archive->mhGetLinks(links), S_OK);
  EXPECT_EQ(items(links), (std::vector<SpServerLink>{{1, 2, 5, "fast"}, {2, 3, 1, "x"}, {3, 1, 9, ""}}));
  Lst<SpArchive::Schedule> schedules;
  ASSERT_EQ(archive->mhGetSchedules(alpha, 0, schedules), S_OK);
  EXPECT_EQ(items(schedules), (std::vector<SpArchive::Schedule>{{2, 3, 0, "", "hourly", 0, 0, 0},
                                                                {4, 2, 1, "all", "daily 02:00", 60, 2, 3}}));
  schedules.RemoveAll();
  ASSERT_EQ(archive->mhGetSchedules(alpha, 4, schedules), S_OK);
  EXPECT_EQ(schedules.GetCount(), 1u);
}

TEST_P(ArchiveProcedures, ColdStorageRecordsPathsAndRestores) {
  exec(
      "INSERT INTO cv_cold_storage (item_id, version, server_id, media_name, folder, restore_path, completed)"
      " VALUES (12, 3, 2, 'Tape 1', '/media/tape1/set', '/vault/restore', 45100.75)");
  SpArchive::CSInfo info;
  ASSERT_EQ(archive->mhGetCSInfo(beta, 12, 3, info), S_OK);
  EXPECT_EQ(info, (SpArchive::CSInfo{"beta", "Tape 1", "/vault/restore", 45100.75, "/media/tape1/set", -1, "", false}));
  EXPECT_EQ(archive->mhGetCSInfo(alpha, 12, 3, info), E_ZLC_CS_FILE_NOT_FOUND);
  std::string folder;
  ASSERT_EQ(archive->mhGetCSPath(12, 3, beta, folder), S_OK);
  EXPECT_EQ(folder, "/media/tape1/set");
  EXPECT_EQ(archive->mhGetCSPath(12, 4, beta, folder), E_ZLC_CS_FILE_NOT_FOUND);
  ASSERT_EQ(archive->mhCSRestore(77, 12, 3, beta), S_OK);
  EXPECT_EQ(archive->mhCSRestore(77, 12, 9, beta), E_ZLC_CS_FILE_NOT_FOUND);
  EXPECT_EQ(db.reference("SELECT restored, restore_request FROM cv_cold_storage WHERE item_id = 12"), "1|77\n");
}

TEST_P(ArchiveProcedures, RetrievalRecordsAreWrittenWhole) {
  Lst<GetLogInfo> logs;
  GetLogInfo a{0, 45000.25, 2, "two", "th'ree", 17, "Drawing ä.dwg", 10, "one", "host-1", 3, ""};
  GetLogInfo b{1, 45000.5, 5, "", "", 0, "x", 11, "", "host-1", 1, ""};
  logs.AddTail(a);
  logs.AddTail(b);
  ASSERT_EQ(archive->mhWriteCorvaneGetLogs(logs), S_OK);
  ASSERT_EQ(archive->mhWriteCorvaneGetLogs(Lst<GetLogInfo>()), S_OK);
  EXPECT_EQ(db.reference("SELECT failed, log_date, log_kind, text2, text3, log_number, file_name, file_id, text1,"
                         " computer_name, revision, reserved FROM cv_get_log ORDER BY file_id"),
            "0|45000.25|2|two|th'ree|17|Drawing ä.dwg|10|one|host-1|3|\n1|45000.5|5|||0|x|11||host-1|1|\n");
}

// The cleaner is named only what the vault marked destroyed, among the documents it
// asks about; once no server holds a cleaned version, its rows and mark go.
TEST_P(ArchiveProcedures, DocsToCleanAreOnlyTheMarkedOnesAndCleaningForgetsThem) {
  Lst<int64_t> v123;
  for (int64_t v : {1, 2, 3}) v123.AddTail(v);
  for (int32_t doc : {10, 11, 12, 13}) ASSERT_EQ(archive->mhSetFile(alpha, doc, 1, v123), S_OK);
  ASSERT_EQ(archive->mhSetFile(beta, 11, 1, v123), S_OK);
  // 10: versions 1 and 2 destroyed; 11: version 3; 12: the whole document (and its version 1);
  // 13 and 99: nothing; 500: a mark of a document nobody asks about.
  exec("INSERT INTO cv_destroyed (item_id, version) VALUES (10, 2), (10, 1), (11, 3), (12, 0), (12, 1), (500, 0)");

  struct Case {
    std::vector<int32_t> asked;
    std::vector<StoredVersion> versions;
    std::vector<int32_t> documents;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{13, 99}, {}, {}},
      {{10, 11, 12, 13}, {{10, 1}, {10, 2}, {11, 3}}, {12}},
      {{12, 10}, {{10, 1}, {10, 2}}, {12}},
      {{11, 600}, {{11, 3}}, {}},
  };
  for (const Case& c : cases) {
    Lst<int32_t> asked, documents;
    Lst<StoredVersion> versions;
    for (int32_t id : c.asked) asked.AddTail(id);
    documents.AddTail(777);  // what a list held before is gone
    ASSERT_EQ(archive->mhGetDocsToClean(asked, versions, documents), S_OK);
    EXPECT_EQ(items(versions), c.versions) << ::testing::PrintToString(c.asked);
    EXPECT_EQ(items(documents), c.documents) << ::testing::PrintToString(c.asked);
  }

  // Version 3 of 11 is held by alpha and beta: the mark stays until both cleaned it.
  ASSERT_EQ(archive->mhSetCleaned(alpha, 11, 3), S_OK);
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_destroyed WHERE item_id = 11"), "1\n");
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_versions WHERE item_id = 11 AND version = 3"), "0\n");
  EXPECT_EQ(db.reference("SELECT server_id FROM cv_holdings WHERE item_id = 11 AND version = 3"),
            std::to_string(beta) + "\n");
  ASSERT_EQ(archive->mhSetCleaned(beta, 11, 3), S_OK);
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_destroyed WHERE item_id = 11"), "0\n");
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_holdings WHERE item_id = 11"), "4\n");
  // A whole document goes with all its rows; the others stay.
  ASSERT_EQ(archive->mhSetCleaned(alpha, 12, 0), S_OK);
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_holdings WHERE item_id = 12"), "0\n");
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_items WHERE item_id = 12"), "0\n");
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_destroyed WHERE item_id = 12"), "0\n");
  EXPECT_EQ(db.reference("SELECT COUNT(*) FROM cv_items WHERE item_id IN (10, 11, 13)"), "3\n");
  EXPECT_EQ(archive->mhSetCleaned(alpha, 12, -1), E_INVALIDARG);
}

// Documents changed since a time: any kind of history at or after it, of a document the
// vault knows and no user has checked out; each once, ascending. The time is bound as a
// value, so a text that looks like SQL is only a wrong time.
TEST_P(ArchiveProcedures, DocsChangedSinceAreThoseWithHistoryAndNotCheckedOut) {
  Lst<int64_t> v1;
  v1.AddTail(1);
  for (int32_t doc : {4660, 20, 21, 22, 23}) ASSERT_EQ(archive->mhSetFile(alpha, doc, 1, v1), S_OK);
  exec("UPDATE cv_items SET checked_out = 1 WHERE item_id = 22");
  // 4660 checked in at 45000.5, and a check-out undone later; 20 deleted at 45000.2;
  // 21 only long ago; 22 changed but checked out again; 23 checked in twice; 99 unknown.
  exec(
      "INSERT INTO cv_history (item_id, event, event_time) VALUES (4660, 1, 45000.5), (4660, 2, 45001.0),"
      " (20, 3, 45000.2), (21, 1, 44000.0), (22, 1, 45000.7), (23, 1, 45000.3), (23, 1, 45000.4), (99, 1, 45002.0)");
  struct Case {
    DATE since;
    std::vector<int32_t> documents;
  };
  for (const Case& c : std::vector<Case>{{45000.0, {20, 23, 4660}},
                                         {45000.3, {23, 4660}},
                                         {45000.6, {4660}},
                                         {45001.0, {4660}},
                                         {45001.5, {}},
                                         {0.0, {20, 21, 23, 4660}}}) {
    Lst<int32_t> docs;
    docs.AddTail(-5);
    ASSERT_EQ(archive->mhGetDocsChangedSince(c.since, docs), S_OK);
    EXPECT_EQ(items(docs), c.documents) << c.since;
  }
}

// The file set of a server, page by page: the documents it holds a version of (in its
// folder or in cold storage) and that are not destroyed as a whole, with every version
// the database knows of them; a destroyed version or one held elsewhere only is not to
// be checked, and a version without a row of its own has no UID to check.
TEST_P(ArchiveProcedures, FileSetIsTheServersDocumentsPageByPage) {
  Lst<SpTimeStamp> noStamps;
  int32_t uid10a = 0, uid10b = 0, uid14 = 0, uid15 = 0;
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 10, 1, noStamps, 45000.25, 0, 5, uid10a, false), S_OK);
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 10, 2, noStamps, 45001.5, 0, 5, uid10b, false), S_OK);
  Lst<int64_t> one;
  one.AddTail(1);
  ASSERT_EQ(archive->mhSetFile(alpha, 11, 1, one), S_OK);  // no version row
  ASSERT_EQ(archive->mhSetFile(alpha, 12, 1, one), S_OK);  // destroyed as a whole
  ASSERT_EQ(archive->mhSetFile(beta, 13, 1, one), S_OK);   // another server's
  ASSERT_EQ(archive->mhReplaceFileVersion(beta, 14, 1, noStamps, 45002, 0, 5, uid14, false), S_OK);
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 15, 1, noStamps, 45003, 0, 5, uid15, false), S_OK);
  int32_t uid15b = 0;  // version 2 held by beta only
  ASSERT_EQ(archive->mhReplaceFileVersion(beta, 15, 2, noStamps, 45004, 0, 5, uid15b, false), S_OK);
  exec("INSERT INTO cv_destroyed (item_id, version) VALUES (12, 0), (10, 2)");
  exec(
      "INSERT INTO cv_cold_storage (item_id, version, server_id, media_name, folder, restore_path, completed)"
      " VALUES (14, 1, 1, 'Tape', '/media/t', '/r', 45100)");

  auto version = [](int32_t doc, int32_t v, DATE date, bool cold, int64_t uid, bool check, bool optional,
                    int64_t size) { return FileSetVersion{doc, v, date, cold, uid, check, optional, size}; };
  auto document = [](int32_t id, int32_t latest, std::vector<FileSetVersion> versions) {
    FileSetDocument d;
    d.miDocumentId = id;
    d.miKept = latest;
    d.versions = std::move(versions);
    return d;
  };
  const std::vector<FileSetDocument> all = {
      document(10, 2,
               {version(10, 1, 45000.25, false, uid10a, true, false, 5),
                version(10, 2, 45001.5, false, uid10b, false, false, 5)}),
      document(11, 1, {version(11, 1, 0, false, 0, true, true, 0)}),
      document(14, 1, {version(14, 1, 45002, true, uid14, true, false, 5)}),
      document(
          15, 2,
          {version(15, 1, 45003, false, uid15, true, false, 5), version(15, 2, 45004, false, uid15b, false, false, 5)}),
  };
  struct Case {
    int32_t start, pageSize;
    std::vector<FileSetDocument> page;
  };
  const Case cases[] = {
      {0, 2, {all[0], all[1]}}, {11, 2, {all[2], all[3]}}, {15, 2, {}}, {0, 10, all}, {10, 1, {all[1]}},
  };
  for (const Case& c : cases) {
    std::vector<FileSetDocument> page = {document(99, 9, {})};
    ASSERT_EQ(archive->mhGetFileSet(alpha, c.start, c.pageSize, page), S_OK) << mgr->moGetLastError();
    EXPECT_EQ(page, c.page) << "start " << c.start << ", page " << c.pageSize;
  }
  int32_t count = -1;
  ASSERT_EQ(archive->mhCountFileSet(alpha, count), S_OK);
  EXPECT_EQ(count, 4);
  ASSERT_EQ(archive->mhCountFileSet(gamma, count), S_OK);
  EXPECT_EQ(count, 0);
  // The database's own answer for the documents of the set.
  EXPECT_EQ(db.reference("SELECT COUNT(DISTINCT item_id) FROM cv_holdings WHERE server_id = 1 AND version > 0"
                         " AND item_id NOT IN (SELECT item_id FROM cv_destroyed WHERE version = 0)"),
            "3\n");
  std::vector<FileSetDocument> page;
  EXPECT_EQ(archive->mhGetFileSet(alpha, 0, 0, page), E_INVALIDARG);
  EXPECT_EQ(archive->mhGetFileSet(alpha, 0, 10001, page), E_INVALIDARG);
}

// A session whose connection the database server cut (a restart, an administrator's
// pg_terminate_backend) fails its calls with the driver's text and goes without harm,
// also with statements kept prepared on it (their ends cannot reach the server).
TEST_P(ArchiveProcedures, ASessionWhoseConnectionWasCutGoesWithoutHarm) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "a cut connection is PostgreSQL's";
  Lst<SpTimeStamp> none;
  int32_t uid1 = 0;
  ASSERT_EQ(archive->mhReplaceFileVersion(alpha, 10, 1, none, 1, 0, 10, uid1, false), S_OK);
  SpMgrPtr other = db.connect();
  ASSERT_TRUE(other);
  SpArchive& a = *other->mpoGetArchive();
  int32_t version = 0;
  int64_t value = 0, size = 0;
  DATE date = 0;
  Lst<int32_t> holders;
  Lst<int64_t> uids;
  uids.AddTail(uid1);
  ASSERT_EQ(a.mhGetVersionStatus(10, 1, uid1, version, value, size, holders, date), S_OK);
  ASSERT_EQ(a.mhSetVersionsHeld(beta, 10, 1, uids), S_OK);
  // The other session's connection is cut by the server.
  SpResultPtr rows;
  ASSERT_EQ(other->mhExecuteDirect("SELECT pg_backend_pid()", rows, true, false), S_OK);
  ASSERT_TRUE(rows->mbNext());
  const int32_t pid = rows->miGetInt(1);
  rows = SpResultPtr();
  cluster().psql(db.database, "SELECT pg_terminate_backend(" + std::to_string(pid) + ");");
  version = 0;
  EXPECT_EQ(a.mhGetVersionStatus(10, 1, uid1, version, value, size, holders, date), E_KESH_DATABASE_ACCESS);
  EXPECT_EQ(a.mhSetVersionsHeld(beta, 10, 1, uids), E_KESH_DATABASE_ACCESS);
  other = SpMgrPtr();  // the last holder: the session and its kept statements go
  EXPECT_EQ(archive->mhGetVersionStatus(10, 1, uid1, version, value, size, holders, date), S_OK);
}
