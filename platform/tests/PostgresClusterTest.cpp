// The throwaway PostgreSQL cluster of the tests (PostgresCluster.h): its data folder is a
// copy of the build folder's template, and two clusters at once are servers of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PostgresCluster.h"

namespace {

using plat::testing::PostgresCluster;

// A database made on one cluster is not on the other; each takes a TCP log-in with a
// password (psql, the reference client) on its own port; the template the copies came
// from is whole (its PG_VERSION is there).
TEST(PostgresClusterTest, ClustersCopiedFromTheTemplateAreServersOfTheirOwn) {
  const std::string bin = PostgresCluster::binDir();
  if (bin.empty()) GTEST_SKIP() << "PostgreSQL is not installed";
  PostgresCluster one, two;
  ASSERT_TRUE(one.start()) << one.log();
  ASSERT_TRUE(two.start()) << two.log();
  EXPECT_NE(one.port(), two.port());
  one.createUserAndDatabase("tmpl_user", "tmpl-pass", "tmpl_db");
  const std::string count = "SELECT count(*) FROM pg_database WHERE datname = 'tmpl_db';";
  EXPECT_EQ(one.psql("postgres", count), "1\n");
  EXPECT_EQ(two.psql("postgres", count), "0\n");
  std::string out;
  EXPECT_EQ(plat::testing::run("PGPASSWORD=tmpl-pass psql -X -At -h 127.0.0.1 -p " + std::to_string(one.port()) +
                                   " -U tmpl_user -d tmpl_db -c 'SELECT 41 + 1' 2>&1",
                               &out),
            0)
      << out;
  EXPECT_EQ(out, "42\n");
  const std::string version = std::filesystem::path(bin).parent_path().filename().string();
  EXPECT_TRUE(
      std::filesystem::exists(plat::testing::buildPath("test-postgres/template-" + version + "/data/PG_VERSION")));
}

}  // namespace
