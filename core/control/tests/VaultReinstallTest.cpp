// A vault removed and installed again under the same name, on a server of ours as a
// process of its own (core/testing/PeerServer.h), driven by the administrators' tools
// alone: `cvctl install` and `cvctl remove` over the control connection, `cvfile` for
// the file requests. The vault databases are read with the sqlite3 tool, so what the
// server wrote where is seen from outside: a version recorded after the reinstall must
// be in the new vault's own database file, never in the removed vault's, and must still
// be there (and readable through the server) after a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "PeerServer.h"
#include "TestBytes.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::pathExists;
using plat::testing::shellQuoted;

constexpr const char* kPassword = "reinstall-pass";
const std::string kBin = CV_BIN_DIR;

class VaultReinstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    server_ = peertest::startAdministeredServer(dir_.path() + "/pam", kPassword, failure);
    ASSERT_TRUE(server_) << failure;
  }

  // `cvctl ARGS` as the administrator: its exit status, its output in `out`.
  int cvctl(const std::string& args, std::string& out) {
    return plat::testing::run("CORVANE_PASSWORD=" + shellQuoted(kPassword) + " " + shellQuoted(kBin + "/cvctl") +
                                  " --host 127.0.0.1 --port " + std::to_string(server_->port()) + " --user " +
                                  shellQuoted(plat::testing::currentAccount()) + " " + args + " 2>&1",
                              &out);
  }
  // `cvfile OPERATION --vault VAULT --file-id ID ARGS`: its exit status, its output.
  int cvfile(const std::string& operation, const std::string& vault, int fileId, const std::string& args,
             std::string& out) {
    return plat::testing::run(shellQuoted(kBin + "/cvfile") + " --host 127.0.0.1 --port " +
                                  std::to_string(server_->port()) + " " + operation + " --vault " + shellQuoted(vault) +
                                  " --file-id " + std::to_string(fileId) + " " + args + " 2>&1",
                              &out);
  }
  // One answer of a vault database file, through the sqlite3 tool (waiting for the
  // server's lock as its sessions do).
  static std::string sql(const std::string& file, const std::string& query) {
    return plat::testing::outputOf("sqlite3 -readonly -cmd '.timeout 20000' " + shellQuoted(file) + " " +
                                   shellQuoted(query));
  }
  static std::string versionUid(const std::string& file, int fileId) {
    std::string uid = sql(
        file, "SELECT version_uid FROM cv_versions WHERE item_id = " + std::to_string(fileId) + " AND version = 1;");
    while (!uid.empty() && uid.back() == '\n') uid.pop_back();
    return uid;
  }
  std::string write(const std::string& name, const coretest::Bytes& bytes) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_EQ(plat::writeFileAtomic(path, std::string(bytes.begin(), bytes.end()), 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    return path;
  }
  std::string read(const std::string& path) {
    std::string text;
    plat::readFile(path, text);
    return text;
  }
  // Version 1 of a document through the server: added, then its content replaced,
  // which records the version (with a new identifier) in the vault database. The
  // content it ends with.
  std::string storeRecordedVersion(const std::string& vault, int fileId) {
    const coretest::Bytes first = coretest::pattern(3000, static_cast<uint32_t>(fileId));
    const coretest::Bytes second = coretest::pattern(5000 + fileId, static_cast<uint32_t>(fileId) + 100);
    std::string out;
    EXPECT_EQ(
        cvfile("add", vault, fileId, "--name part.bin " + shellQuoted(write("a" + std::to_string(fileId), first)), out),
        0)
        << out;
    EXPECT_EQ(cvfile("replace2", vault, fileId,
                     "--revision 1 --name part.bin " + shellQuoted(write("b" + std::to_string(fileId), second)), out),
              0)
        << out;
    return std::string(second.begin(), second.end());
  }
  // Version 1 of the document read back through the server with its identifier.
  std::string readBack(const std::string& vault, int fileId, const std::string& uid, std::string& out) {
    const std::string target = dir_.path() + "/got-" + std::to_string(fileId) + "-" + std::to_string(++reads_);
    if (cvfile("get", vault, fileId, "--revision 1 --uid " + uid + " " + shellQuoted(target), out) != 0) return {};
    return read(target);
  }

  plat::testing::TempDir dir_;
  std::unique_ptr<peertest::PeerServer> server_;
  int reads_ = 0;
};

// The vault is installed, gets a recorded version, is removed and installed again in
// another folder (its old folder left in place with its database, or deleted first).
// The reinstall makes the new vault's own database; a version recorded then is in that
// file only, reads back byte-equal, and still does after a restart of the server.
TEST_F(VaultReinstall, AReinstalledVaultWritesItsOwnDatabase) {
  const struct {
    const char* vault;
    bool deleteOldFolder;
  } cases[] = {{"W3", false}, {"W4", true}};
  int fileId = 10;
  // One case; a fatal failure ends that case only.
  const auto check = [&](const std::string& vault, bool deleteOldFolder) {
    const std::string oldFolder = server_->root() + "/vaults/" + vault;
    const std::string newFolder = server_->root() + "/vaults/Other/" + vault;
    const std::string oldDb = oldFolder + "/" + vault + ".sqlite", newDb = newFolder + "/" + vault + ".sqlite";
    std::string out;
    ASSERT_EQ(cvctl("install " + vault, out), 0) << vault << ": " << out;
    ASSERT_TRUE(pathExists(oldDb)) << vault;
    const int before = ++fileId;
    storeRecordedVersion(vault, before);
    ASSERT_FALSE(versionUid(oldDb, before).empty()) << vault;

    ASSERT_EQ(cvctl("remove " + vault, out), 0) << vault << ": " << out;
    if (deleteOldFolder) {
      ASSERT_EQ(plat::testing::run("rm -rf " + shellQuoted(oldFolder)), 0);
    }
    ASSERT_EQ(cvctl("install " + shellQuoted("<local>\\Vaults\\Other\\" + vault), out), 0) << vault << ": " << out;
    EXPECT_TRUE(pathExists(newDb)) << vault << ": the reinstall made no database of its own";

    const int after = ++fileId;
    const std::string content = storeRecordedVersion(vault, after);
    const std::string uid = versionUid(newDb, after);
    ASSERT_FALSE(uid.empty()) << vault << ": the version is not in " << newDb;
    if (deleteOldFolder) {
      EXPECT_FALSE(pathExists(oldFolder)) << vault << ": the removed vault's folder came back";
    } else {
      EXPECT_EQ(sql(oldDb, "SELECT COUNT(*) FROM cv_versions WHERE item_id = " + std::to_string(after) + ";"), "0\n")
          << vault << ": the removed vault's database was written";
      EXPECT_FALSE(versionUid(oldDb, before).empty()) << vault;
    }
    // The version written before the removal belongs to the removed vault only.
    EXPECT_EQ(sql(newDb, "SELECT COUNT(*) FROM cv_versions WHERE item_id = " + std::to_string(before) + ";"), "0\n")
        << vault;
    EXPECT_EQ(readBack(vault, after, uid, out), content) << vault << ": " << out;

    ASSERT_TRUE(server_->restart()) << server_->failure();
    EXPECT_EQ(versionUid(newDb, after), uid) << vault;
    EXPECT_EQ(readBack(vault, after, uid, out), content) << vault << " after the restart: " << out;
  };
  for (const auto& c : cases) check(c.vault, c.deleteOldFolder);
}

// A vault removed and installed again into the same folder: the removal keeps the
// folder and the removed vault's database (its archive files are gone). The install
// sets that database aside, kept for the record, with a warning in the event log that
// names where, and makes a database of its own, which lists none of the removed vault's
// versions; the new vault's versions are its own and read back.
TEST_F(VaultReinstall, AVaultInstalledAgainIntoItsFolderGetsADatabaseOfItsOwn) {
  const std::string vault = "W5";
  const std::string folder = server_->root() + "/vaults/" + vault;
  const std::string db = folder + "/" + vault + ".sqlite";
  std::string out;
  ASSERT_EQ(cvctl("install " + vault, out), 0) << out;
  storeRecordedVersion(vault, 31);
  const std::string removedUid = versionUid(db, 31);
  ASSERT_FALSE(removedUid.empty());
  ASSERT_EQ(cvctl("remove " + vault, out), 0) << out;
  EXPECT_TRUE(pathExists(db)) << "the removal keeps the vault's folder and database";

  ASSERT_EQ(cvctl("install " + vault, out), 0) << out;
  EXPECT_EQ(sql(db, "SELECT COUNT(*) FROM cv_versions WHERE item_id = 31;"), "0\n")
      << "the vault installed again lists the removed vault's versions";
  std::string aside;
  for (const std::string& name : plat::splitLines(plat::testing::outputOf("ls " + shellQuoted(folder))))
    if (name.rfind(vault + ".sqlite.removed-", 0) == 0 && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos && name.find("-journal") == std::string::npos)
      aside = folder + "/" + name;
  ASSERT_FALSE(aside.empty()) << "the removed vault's database was not set aside:\n"
                              << plat::testing::outputOf("ls -la " + shellQuoted(folder));
  EXPECT_EQ(versionUid(aside, 31), removedUid) << "the set-aside database is not the removed vault's";
  const std::string log = plat::testing::outputOf(shellQuoted(kBin + "/cvevents") + " --root " +
                                                  shellQuoted(server_->root()) + " --last 30 2>&1");
  EXPECT_NE(log.find("it was set aside as " + aside), std::string::npos) << log;

  const std::string content = storeRecordedVersion(vault, 31);
  const std::string uid = versionUid(db, 31);
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(readBack(vault, 31, uid, out), content) << out;
}

}  // namespace
