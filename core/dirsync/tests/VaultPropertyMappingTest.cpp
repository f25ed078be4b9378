// A vault's property mapping read from its database, on SQLite and on PostgreSQL: the
// entries are written with each database's own command-line client (sqlite3, psql), not
// through the library that reads them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dirsync/VaultPropertyMapping.h"
#include "platform/Com.h"
#include "platform/testing/Commands.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"

namespace {

enum class Backend { Sqlite, Postgres };

// A fresh vault database with a session on it, and SQL run by the database's own client.
class VaultPropertyMapping : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    session_ = SpMgrPtr::make();
    session_->mvSetLocalFolder(dir_.path());
    if (GetParam() == Backend::Sqlite) {
      ASSERT_EQ(session_->mhCreate(1, "", "vault.db", "", "", "Vault", "", -1), S_OK) << session_->moGetLastError();
      return;
    }
    static int counter = 0;
    const std::string n = std::to_string(++counter);
    database_ = "mapping_" + n;
    user_ = "mapping_user_" + n;
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    cluster.createUserAndDatabase(user_, "pw-" + n, database_);
    ASSERT_EQ(session_->mhCreate(1, cluster.server(), database_, user_, "pw-" + n, "Vault", "", -1), S_OK)
        << session_->moGetLastError();
  }

  // True when every statement ran.
  bool sql(const std::string& statements) {
    if (GetParam() == Backend::Sqlite)
      return plat::testing::run("sqlite3 -batch -bail " + plat::testing::shellQuoted(dir_.path() + "/vault.db") + " " +
                                plat::testing::shellQuoted(statements)) == 0;
    const std::string out = plat::testing::programCluster().psql(
        database_, "SET ROLE :\"user\";\n" + statements + "\nSELECT 'ran';", {{"user", user_}});
    return out.find("ran") != std::string::npos;
  }

  plat::testing::TempDir dir_;
  SpMgrPtr session_;
  std::string database_, user_;
};

INSTANTIATE_TEST_SUITE_P(Backends, VaultPropertyMapping, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

// What the vault's database holds is what the look-ups get, in its stored order; a
// mapping that cannot be read gives the standard attributes.
TEST_P(VaultPropertyMapping, TheStoredEntriesAreTheMappingText) {
  const struct {
    const char* what;
    const char* statements;
    std::string text;
  } cases[] = {
      {"nothing stored", "DELETE FROM cv_ad_property_mapping;", ""},
      {"entries in their stored order",
       "DELETE FROM cv_ad_property_mapping;"
       "INSERT INTO cv_ad_property_mapping VALUES (2, 'User data', 'Userdata', '');"
       "INSERT INTO cv_ad_property_mapping VALUES (1, 'Email', 'mail', 'userPrincipalName');"
       "INSERT INTO cv_ad_property_mapping VALUES (3, 'Job title', 'title', 'DoNotMapProperty');",
       "mail,userPrincipalName;Userdata,;title,DoNotMapProperty;"},
      {"texts as stored",
       "DELETE FROM cv_ad_property_mapping;"
       "INSERT INTO cv_ad_property_mapping VALUES (7, 'Fonction', 'Title', 'extensionAttribute1');",
       "Title,extensionAttribute1;"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sql(c.statements)) << c.what;
    EXPECT_EQ(gzGetPropertyMappingText(session_), c.text) << c.what;
  }
  std::vector<PropertyMappingEntry> entries;
  ASSERT_EQ(ghReadPropertyMapping(session_, entries), S_OK);
  EXPECT_EQ(entries, (std::vector<PropertyMappingEntry>{{"Fonction", "Title", "extensionAttribute1"}}));

  ASSERT_TRUE(sql("DROP TABLE cv_ad_property_mapping;"));
  EXPECT_TRUE(FAILED(ghReadPropertyMapping(session_, entries)));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(gzGetPropertyMappingText(session_), "");
  EXPECT_EQ(ghReadPropertyMapping(SpMgrPtr(), entries), E_POINTER);
}

}  // namespace
