// The vault check through the registered module, on vaults laid out by hand whose
// database is a real SQLite file (and one on a throwaway PostgreSQL cluster); what it
// writes is read back with sqlite3 and psql.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HandMadeVault.h"
#include "SqlCredentials.h"
#include "ZLAnalyze.h"
#include "ZLControlFixture.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/PostgresCluster.h"
#include "platform/testing/TempDir.h"

using zltest::HandMadeVault;

namespace {

using Steps = std::vector<std::pair<int32_t, int32_t>>;

// Records the progress; Abort answers "go on" (S_FALSE) until `goOnAnswers` are used up,
// then `stopAnswer`.
class Recorder : public plat::ComObject<Recorder, IZLAnalyzeCallback> {
 public:
  HRESULT Progress(int32_t step, int32_t max) override {
    steps.emplace_back(step, max);
    return S_OK;
  }
  HRESULT Abort() override {
    ++aborts;
    return goOnAnswers-- > 0 ? S_FALSE : stopAnswer;
  }
  Steps steps;
  int aborts = 0;
  int goOnAnswers = 1 << 30;
  HRESULT stopAnswer = S_OK;
};

Steps range(int32_t first, int32_t last, int32_t max) {
  Steps s;
  for (int32_t i = first; i <= last; ++i) s.emplace_back(i, max);
  return s;
}

std::string takeErrorDescription() {
  plat::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return "(none)";
  std::string text;
  info->GetDescription(text);
  return text;
}

class ZLAnalyze : public zltest::ZLControlFixture {
 protected:
  void SetUp() override {
    ZLControlFixture::SetUp();
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, kServerKey, "ServerName", "corvane-test"), ERROR_SUCCESS);
    ASSERT_EQ(CoCreateInstance(CLSID_ZLAnalyze, analyze_), S_OK);
    callback_ = plat::ComPtr<Recorder>::attach(new Recorder);
  }
  void TearDown() override {
    analyze_.reset();
    callback_.reset();
    ZLControlFixture::TearDown();
  }
  HandMadeVault sqliteVault() {
    return HandMadeVault::make(dir_.path(), "Parts", HandMadeVault::sqliteSettings("parts.db"));
  }
  ZLAnalyzeResult result() {
    ZLAnalyzeResult r{-1, -1, -1, -1, -1};
    EXPECT_EQ(analyze_->get_Result(&r), S_OK);
    return r;
  }
  static std::vector<int32_t> fields(const ZLAnalyzeResult& r) {
    return {r.lLockCount, r.lRplCount, r.lMismatchCount, r.lDeleteFailCount, r.lVersionFailCount};
  }

  plat::testing::TempDir dir_;
  plat::ComPtr<IZLAnalyze> analyze_;
  plat::ComPtr<Recorder> callback_;
};

TEST_F(ZLAnalyze, CompleteAnalysisReportsEveryStepAndRegistersThisServer) {
  HandMadeVault v = sqliteVault();
  ASSERT_EQ(analyze_->Analyze("Parts", callback_.get()), S_OK) << takeErrorDescription();
  EXPECT_EQ(callback_->steps, range(0, 17, 18));
  EXPECT_EQ(fields(result()), std::vector<int32_t>(5, 0));
  // The database is the SQLite file of the settings file, in the vault folder, and it
  // now knows this server by name.
  EXPECT_EQ(plat::testing::outputOf("sqlite3 -batch " + plat::testing::shellQuoted(v.folder + "/parts.db") +
                                    " 'SELECT name FROM cv_servers'"),
            "corvane-test\n");
  callback_->steps.clear();
  EXPECT_EQ(analyze_->FixErrors(), S_OK);
  EXPECT_EQ(callback_->steps, range(0, 0, 0));
  // A second analysis on the same object works and keeps the server's id.
  ASSERT_EQ(analyze_->Analyze("Parts", nullptr), S_OK);
  EXPECT_EQ(plat::testing::outputOf("sqlite3 -batch " + plat::testing::shellQuoted(v.folder + "/parts.db") +
                                    " 'SELECT count(*) FROM cv_servers'"),
            "1\n");
}

TEST_F(ZLAnalyze, AbortBeforeTheFirstStepCancelsForTheLifeOfTheObject) {
  sqliteVault();
  for (HRESULT stop : {S_OK, E_FAIL}) {
    ASSERT_EQ(CoCreateInstance(CLSID_ZLAnalyze, analyze_), S_OK);
    callback_ = plat::ComPtr<Recorder>::attach(new Recorder);
    callback_->goOnAnswers = 0;
    callback_->stopAnswer = stop;
    EXPECT_EQ(analyze_->Analyze("Parts", callback_.get()), E_KESH_CANCELLED_BY_USER);
    EXPECT_TRUE(callback_->steps.empty());
    EXPECT_EQ(callback_->aborts, 1);
    EXPECT_EQ(analyze_->Analyze("Parts", callback_.get()), E_KESH_CANCELLED_BY_USER);
    EXPECT_EQ(analyze_->FixErrors(), E_KESH_CANCELLED_BY_USER);
    EXPECT_EQ(callback_->aborts, 1);
    EXPECT_TRUE(callback_->steps.empty());
  }
}

TEST_F(ZLAnalyze, AbortAfterConnectingStopsBeforeTheFolders) {
  sqliteVault();
  callback_->goOnAnswers = 1;
  EXPECT_EQ(analyze_->Analyze("Parts", callback_.get()), E_KESH_CANCELLED_BY_USER);
  EXPECT_EQ(callback_->steps, range(0, 0, 18));
}

TEST_F(ZLAnalyze, FixErrorsBeforeAnalyzeFails) {
  EXPECT_EQ(analyze_->FixErrors(), E_FAIL);
  EXPECT_EQ(fields(result()), std::vector<int32_t>(5, 0));
}

TEST_F(ZLAnalyze, MissingArchiveFolderValueFailsAfterTheDigitsBeforeIt) {
  HandMadeVault v = sqliteVault();
  CRegKey table;
  ASSERT_EQ(table.Open(HKEY_LOCAL_MACHINE, v.key + "\\ArchiveTable", KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(table, "ArchiveTable5"), ERROR_SUCCESS);
  EXPECT_EQ(analyze_->Analyze("Parts", callback_.get()), E_ZLC_CANT_READ_REGISTRY);
  EXPECT_EQ(callback_->steps, range(0, 6, 18));  // 0, 1, then digits 0 to 4
  EXPECT_EQ(analyze_->FixErrors(), E_FAIL);
}

TEST_F(ZLAnalyze, FailuresOfTheConnectionData) {
  EXPECT_EQ(analyze_->Analyze("Parts", callback_.get()), E_ZLC_VAULT_DOESNT_EXIST);
  EXPECT_EQ(callback_->steps, range(0, 0, 18));
  // A database server with no SQL account anywhere.
  HandMadeVault::make(dir_.path(), "Remote", "[General]\nServer=db.example.com\nSQLDbName=remote\n");
  callback_->steps.clear();
  EXPECT_EQ(analyze_->Analyze("Remote", callback_.get()), E_ZLC_CANT_READ_REGISTRY);
  EXPECT_EQ(callback_->steps, range(0, 0, 18));
}

TEST_F(ZLAnalyze, LeftoversAreCountedAndFixErrorsDeletesExactlyThem) {
  HandMadeVault v = sqliteVault();
  auto plant = [](const std::string& path) { ASSERT_TRUE(plat::testing::writeWhole(path, "x")) << path; };
  // Leftovers the scan must take: lock (rcl), replication (rpl), mismatch (rca).
  const std::vector<std::string> deleted = {
      v.archive(3) + "/00000013.rcl",         v.archive(0) + "/Images/0000abcd.rcl", v.archive(15) + "/7fffffff.rpl",
      v.archive(0) + "/Plugins/00000007.rpl", v.archive(0) + "/00000010.rpl",
  };
  const std::vector<std::string> kept = {
      v.archive(3) + "/00000033.rca",  // a mismatch is counted, never deleted
      // Not leftovers of this vault's naming: FixErrors would name another file.
      v.archive(3) + "/00000014.rcl",  // id of digit 4 in the folder of digit 3
      v.archive(3) + "/00000013.RCL", v.archive(3) + "/0000001G.rcl", v.archive(3) + "/0000013.rcl",
      v.archive(3) + "/00000013.rcl.bak", v.archive(8) + "/80000008.rcl",  // id beyond 32-bit signed
      v.archive(1) + "/Images/00000001.rcl",                               // Images only of digit 0
      v.archive(0) + "/00000013.rca",                                      // id of digit 3 in the folder of digit 0
  };
  std::filesystem::create_directory(v.archive(1) + "/Images");
  for (const auto& p : deleted) plant(p);
  for (const auto& p : kept) plant(p);
  std::filesystem::create_directory(v.archive(4) + "/00000004.rcl");  // a folder, not a file
  std::filesystem::create_symlink(v.archive(3) + "/00000014.rcl", v.archive(5) + "/00000005.rcl");

  ASSERT_EQ(analyze_->Analyze("Parts", callback_.get()), S_OK) << takeErrorDescription();
  EXPECT_EQ(fields(result()), (std::vector<int32_t>{2, 3, 1, 0, 0}));

  callback_->steps.clear();
  EXPECT_EQ(analyze_->FixErrors(), S_OK);
  EXPECT_EQ(callback_->steps, range(0, 6, 6));
  for (const auto& p : deleted) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_directory(v.archive(4) + "/00000004.rcl"));
  EXPECT_TRUE(std::filesystem::is_symlink(v.archive(5) + "/00000005.rcl"));
  EXPECT_EQ(fields(result()), std::vector<int32_t>(5, 0));
}

TEST_F(ZLAnalyze, FilesThatCannotBeDeletedAreCounted) {
  HandMadeVault v = sqliteVault();
  for (const char* name : {"/00000003.rcl", "/00000013.rcl", "/00000023.rpl"})
    ASSERT_TRUE(plat::testing::writeWhole(v.archive(3) + name, "x"));
  ASSERT_EQ(analyze_->Analyze("Parts", callback_.get()), S_OK);
  EXPECT_EQ(fields(result()), (std::vector<int32_t>{2, 1, 0, 0, 0}));
  // Gone before FixErrors comes to them.
  std::filesystem::remove(v.archive(3) + "/00000013.rcl");
  std::filesystem::remove(v.archive(3) + "/00000023.rpl");
  EXPECT_EQ(analyze_->FixErrors(), S_OK);
  EXPECT_EQ(fields(result()), (std::vector<int32_t>{0, 0, 0, 2, 0}));
  EXPECT_FALSE(std::filesystem::exists(v.archive(3) + "/00000003.rcl"));
}

// The PostgreSQL cluster of this test program, started by the first case that needs it.
plat::testing::PostgresCluster& cluster() {
  static plat::testing::PostgresCluster c;
  return c;
}

TEST_F(ZLAnalyze, VaultOnADatabaseServer) {
  if (plat::testing::PostgresCluster::binDir().empty()) GTEST_SKIP() << "no PostgreSQL server programs";
  ASSERT_TRUE(cluster().start()) << cluster().log();
  cluster().createUserAndDatabase("parts_role", "r1ght pw", "parts_db");
  HandMadeVault::make(dir_.path(), "Parts", "[General]\nServer=" + cluster().server() + "\nSQLDbName=parts_db\n");
  ASSERT_EQ(ghSetSqlCredentials("Parts", "parts_role", "r1ght pw"), S_OK);
  ASSERT_EQ(analyze_->Analyze("Parts", callback_.get()), S_OK) << takeErrorDescription();
  EXPECT_EQ(callback_->steps, range(0, 17, 18));
  EXPECT_EQ(cluster().psql("parts_db", "SELECT name FROM cv_servers;"), "corvane-test\n");

  // A refused log-in names server, database and user, never the password.
  ASSERT_EQ(ghSetSqlCredentials("Parts", "parts_role", "wr0ng pw"), S_OK);
  callback_->steps.clear();
  EXPECT_LT(analyze_->Analyze("Parts", callback_.get()), 0);
  const std::string text = takeErrorDescription();
  EXPECT_NE(text.find(cluster().server()), std::string::npos) << text;
  EXPECT_NE(text.find("parts_db"), std::string::npos) << text;
  EXPECT_NE(text.find("parts_role"), std::string::npos) << text;
  EXPECT_EQ(text.find("wr0ng"), std::string::npos) << text;
  EXPECT_EQ(callback_->steps, range(0, 0, 18));
}

}  // namespace
