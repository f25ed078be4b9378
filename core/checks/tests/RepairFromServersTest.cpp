// The repair from a vault's other servers (control command 166) on two servers of ours
// as processes of their own, A on 127.0.0.2 and B on 127.0.0.3, each with its own state
// root, sharing one vault database on the test program's PostgreSQL cluster, with the
// link A->B. Both stored the same documents through the client; then A's files are
// taken away or spoiled by hand, and an administrator runs `cvctl repair servers` on A.
// B is the independent side: what A gets back must be byte-equal to what B was given,
// and B is stopped in the middle of its send (its preloaded send hook, SendHook.h) and
// killed there for the broken download.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileClient.h"
#include "PeerServer.h"
#include "SendHook.h"
#include "TestBytes.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/ProgramPostgres.h"
#include "platform/testing/TempDir.h"

namespace {

using coretest::Bytes;
using plat::testing::shellQuoted;

constexpr const char* kVault = "T";
constexpr const char* kPassword = "admin-pass";
constexpr const char* kDb = "t166_db";
constexpr size_t kLarge = 3u << 20;  // three pieces of data on the wire
constexpr int kWaitMs = 60000;

using plat::testing::currentAccount;

class RepairFromServers : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::PostgresCluster& cluster = plat::testing::programCluster();
    ASSERT_TRUE(cluster.running());
    cluster.createUserAndDatabase("t166_user", "t166-pass", kDb);
    passwordFile_ = dir_.path() + "/pw";
    ASSERT_EQ(plat::writeFileAtomic(passwordFile_, "t166-pass", 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    plat::testing::PamWrapperStack stack;
    ASSERT_TRUE(
        plat::testing::writePamWrapperStack(dir_.path() + "/pam", "corvane", {{currentAccount(), kPassword}}, stack));
    for (const char* address : {"127.0.0.3", "127.0.0.2"}) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.serverName = address;
      s.databaseServer = "127.0.0.1:" + std::to_string(cluster.port());
      s.databaseName = kDb;
      s.sqlUser = "t166_user";
      s.sqlPasswordFile = passwordFile_;
      s.replicate = true;
      if (std::string(address) == "127.0.0.2") {
        s.environment = stack.environment;
        s.administrators = {currentAccount()};
      } else {
        s.environment = hook_.environment();
      }
      auto server = std::make_unique<peertest::PeerServer>(s);
      ASSERT_TRUE(server->start()) << address << ": " << server->failure();
      servers_[address] = std::move(server);
    }
    std::string sql;
    for (auto& [address, server] : servers_) sql += peertest::portRow(address, server->port());
    sql += peertest::linkRow("127.0.0.2", "127.0.0.3", 1);
    cluster.psql(kDb, sql);
  }

  cvclient::ClientOptions options(const char* address) {
    cvclient::ClientOptions o;
    o.host = address;
    o.port = servers_[address]->port();
    o.timeoutSeconds = 60;
    o.replicatedVault = true;
    return o;
  }
  static cvclient::FileRequest request(int32_t fileId) {
    cvclient::FileRequest r;
    r.vault = kVault;
    r.fileId = fileId;
    r.fileName = "part.bin";
    r.dateStamp = 0;
    return r;
  }
  std::string serverId(const char* address) {
    const std::string id = plat::testing::programCluster().psql(
        kDb, std::string("SELECT server_id FROM cv_servers WHERE name = '") + address + "';");
    return id.substr(0, id.find('\n'));
  }
  // Version 1 of a document stored on both servers through the client, recorded in the
  // vault database as held by `holders`, and read once on each (which records its UID).
  Bytes store(int32_t fileId, size_t size, const std::vector<const char*>& holders) {
    const Bytes content = coretest::pattern(size, static_cast<uint8_t>(fileId));
    const std::string in = dir_.path() + "/in" + std::to_string(fileId);
    EXPECT_EQ(plat::writeFileAtomic(in, std::string(content.begin(), content.end()), 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
      cvclient::FileClient add(options(address));
      EXPECT_EQ(add.AddFile(request(fileId), cvclient::LocalSource{-1, in, -1}), S_OK) << add.last().text;
    }
    std::string names;
    for (const char* holder : holders) names += std::string(names.empty() ? "" : ", ") + "'" + holder + "'";
    const std::string id = std::to_string(fileId);
    plat::testing::programCluster().psql(
        kDb, "INSERT INTO cv_items (item_id, item_type, latest_version) VALUES (" + id +
                 ", 1, 1);\n"
                 "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) VALUES (" +
                 id + ", 1, 1, " + id + "01, " + std::to_string(content.size()) +
                 ");\n"
                 "INSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) SELECT " +
                 id + ", 1, 1, server_id, 0 FROM cv_servers WHERE name IN (" + names + ");");
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
      cvclient::FileRequest r = request(fileId);
      r.revision = 1;
      r.versionUid = fileId * 100 + 1;
      cvclient::FileClient read(options(address));
      EXPECT_EQ(read.GetFileInto(r, [](const uint8_t*, size_t) { return S_OK; }), S_OK) << read.last().text;
    }
    return content;
  }
  // The document's folder on A.
  std::string folder(int32_t fileId) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(fileId));
    std::string found = plat::testing::outputOf("find " + shellQuoted(servers_["127.0.0.2"]->root() + "/vaults") +
                                                " -type d -name " + hex);
    return found.substr(0, found.find('\n'));
  }
  // The names in A's folder of the document, sorted.
  std::vector<std::string> names(int32_t fileId) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder(fileId).c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // `cvctl repair servers` on A: its exit status, and its output with the counts of each
  // record ("[done/total] ") taken off.
  int repair(std::string& texts) {
    std::string out;
    const int status = plat::testing::run(
        "CORVANE_PASSWORD=" + shellQuoted(kPassword) + " " + shellQuoted(std::string(CV_BIN_DIR) + "/cvctl") +
            " --host 127.0.0.2 --port " + std::to_string(servers_["127.0.0.2"]->port()) + " --user " +
            shellQuoted(currentAccount()) + " repair servers " + kVault + " 2>&1",
        &out);
    texts.clear();
    for (const std::string& line : plat::splitLines(out)) {
      const size_t close = line.find("] ");
      texts += (line.rfind("[", 0) == 0 && close != std::string::npos ? line.substr(close + 2) : line) + "\n";
    }
    return status;
  }
  std::string finding(int32_t fileId, const std::string& text) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(fileId));
    return "Archive index error:  " + folder(fileId) + " (ID = " + hex + ", vault file part.bin, version 1); " + text +
           "\n";
  }
  std::string missing(int32_t fileId, const std::string& name) {
    return finding(fileId, "Target version file (\"" + folder(fileId) + "/" + name + "\") does not exist.");
  }
  std::string events(const char* address) {
    std::string out;
    plat::testing::run(shellQuoted(std::string(CV_BIN_DIR) + "/cvevents") + " --root " +
                           shellQuoted(servers_[address]->root()) + " 2>&1",
                       &out);
    return out;
  }

  plat::testing::TempDir dir_;
  std::string passwordFile_;
  peertest::SendHook hook_;
  std::map<std::string, std::unique_ptr<peertest::PeerServer>> servers_;
};

// A missing version comes back from B byte-equal; a version marked compressed whose
// ".gz" file is missing comes back as its plain file, and the mark goes; a version no
// other server holds is reported (texts 49, 42, 46) and its folder stays as it was; a
// file whose size is not the one the vault database records is not taken; a download
// that breaks when B dies in the middle of its send leaves no file behind.
// A check afterwards finds only what could not be mended.
TEST_F(RepairFromServers, MissingVersionsAreFetchedFromTheOtherServer) {
  const std::string b = serverId("127.0.0.3");
  const std::string bPort = std::to_string(servers_["127.0.0.3"]->port());
  ASSERT_FALSE(b.empty());
  struct Case {
    const char* name;
    int32_t id;
    std::vector<const char*> holders;
    bool compressedMark;                    // A's index marks the version compressed (its ".gz" is missing)
    bool wrongSize;                         // the vault database records another size than B's file has
    std::function<std::string()> expected;  // the records of the document (its folder is made first)
    std::vector<std::string> namesAfter;
  };
  const std::string got = "Trying to get file from other corvane(s)...\nTrying to get file from 127.0.0.3:" + bPort +
                          "\nSuccessfully got file from corvane with ID " + b + " (127.0.0.3).\n";
  const std::vector<Case> cases = {
      {"missing",
       0x61,
       {"127.0.0.2", "127.0.0.3"},
       false,
       false,
       [&] { return missing(0x61, "00000001.bin") + got; },
       {"00000001.bin", "index.xml"}},
      {"gz missing",
       0x62,
       {"127.0.0.2", "127.0.0.3"},
       true,
       false,
       [&] { return missing(0x62, "00000001.bin.gz") + got + "Set that the file isn't compressed in index.xml.\n"; },
       {"00000001.bin", "index.xml"}},
      {"no source",
       0x63,
       {"127.0.0.2"},
       false,
       false,
       [&] {
         return missing(0x63, "00000001.bin") +
                "Trying to get file from other corvane(s)...\nCouldn't find any corvane to get file from.\nFailed to "
                "repair file " +
                folder(0x63) + "/00000001.bin.\nFailed to get file from any corvane.\n";
       },
       {"index.xml"}},
      {"size differs",
       0x65,
       {"127.0.0.2", "127.0.0.3"},
       false,
       true,
       [&] {
         return missing(0x65, "00000001.bin") +
                "Trying to get file from other corvane(s)...\nTrying to get file from "
                "127.0.0.3:" +
                bPort + "\nFailed to repair file " + folder(0x65) +
                "/00000001.bin.\nFailed to get file from 127.0.0.3:" + bPort + ", 0x";
       },
       {"index.xml"}},
  };
  std::map<int32_t, Bytes> contents;
  for (const Case& c : cases) {
    contents[c.id] = store(c.id, 70000 + static_cast<size_t>(c.id), c.holders);
    ASSERT_EQ(::unlink((folder(c.id) + "/00000001.bin").c_str()), 0) << c.name;
    if (c.wrongSize)
      plat::testing::programCluster().psql(
          kDb, "UPDATE cv_versions SET file_size = file_size + 1 WHERE item_id = " + std::to_string(c.id) + ";");
    if (c.compressedMark) {
      const std::string index = folder(c.id) + "/index.xml";
      std::string text;
      ASSERT_EQ(plat::readFile(index, text), 0);
      const size_t end = text.find("/>", text.find("<version id=\"1\""));
      ASSERT_NE(end, std::string::npos) << text;
      text.replace(end, 2,
                   "><compression algo=\"zlib\" postfix=\"gz\" size=\"" + std::to_string(contents[c.id].size()) +
                       "\"/></version>");
      ::chmod(index.c_str(), 0644);
      ASSERT_EQ(plat::writeFileAtomic(index, text, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
    }
  }
  std::string texts;
  EXPECT_EQ(repair(texts), 0) << texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(texts.find(c.expected()), std::string::npos) << texts << "\nA:\n" << events("127.0.0.2");
    EXPECT_EQ(names(c.id), c.namesAfter);
    if (c.namesAfter.size() == 2) {
      std::string bytes;
      EXPECT_EQ(plat::readFile(folder(c.id) + "/00000001.bin", bytes), 0);
      EXPECT_TRUE(Bytes(bytes.begin(), bytes.end()) == contents[c.id]);
    }
  }
  EXPECT_EQ(plat::testing::outputOf("xmllint --xpath 'count(/index/version[@id=\"1\"]/compression)' " +
                                    shellQuoted(folder(0x62) + "/index.xml") + " 2>&1"),
            "0\n");

  // B stops in the middle of the next version's data and dies there.
  const Bytes large = store(0x64, kLarge, {"127.0.0.2", "127.0.0.3"});
  ASSERT_EQ(::unlink((folder(0x64) + "/00000001.bin").c_str()), 0);
  ASSERT_TRUE(hook_.armPause(1));
  std::string broken;
  std::thread running([&] { repair(broken); });
  const bool paused = hook_.waitPaused(kWaitMs);
  servers_["127.0.0.3"]->kill();
  running.join();
  ASSERT_TRUE(paused) << "B never sent the version's data";
  EXPECT_NE(broken.find(missing(0x64, "00000001.bin") +
                        "Trying to get file from other corvane(s)...\nTrying to get "
                        "file from 127.0.0.3:" +
                        bPort + "\nFailed to repair file " + folder(0x64) +
                        "/00000001.bin.\nFailed to get file from 127.0.0.3:" + bPort + ", 0x"),
            std::string::npos)
      << broken;
  EXPECT_EQ(names(0x64), std::vector<std::string>{"index.xml"});
  EXPECT_EQ(large.size(), kLarge);
}

}  // namespace
