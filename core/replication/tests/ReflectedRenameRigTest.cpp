// A rename reflected from one server to another, end to end: servers A and B of ours as
// processes of their own, each with the vault "T" and replication on, and a test
// database server as a third process (db_server_peer.py, written from the wire bytes)
// that registers for the vault on both over their control connections, takes A's
// reflected commands and has B repeat each rename. Also when A is killed and started
// again while the command still waits in its command store. The servers check the
// database server's control log-in with PAM through pam_wrapper.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileClient.h"
#include "PeerServer.h"
#include "TestBytes.h"
#include "peersync/CommandStore.h"
#include "platform/Files.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/PythonBytes.h"
#include "platform/testing/TempDir.h"
#include "vaultdb/VaultIds.h"

namespace {

using plat::testing::shellQuoted;

constexpr const char* kVault = "T";
constexpr const char* kPassword = "Db-Server-Pw5";
const std::string kVaultKey = "HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane\\Vaults\\T";

using plat::testing::currentAccount;

// The database server as a process; its lines are read as it prints them.
class DbServerPeer {
 public:
  explicit DbServerPeer(const std::string& command) { pipe_ = ::popen(command.c_str(), "r"); }
  ~DbServerPeer() { finish(); }
  // The next line ("" at the end of its output).
  std::string line() {
    char buffer[4096];
    if (!pipe_ || !std::fgets(buffer, sizeof buffer, pipe_)) return "";
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  int finish() {
    if (!pipe_) return status_;
    status_ = ::pclose(pipe_);
    pipe_ = nullptr;
    return status_;
  }

 private:
  FILE* pipe_ = nullptr;
  int status_ = -1;
};

class ReflectedRenameRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plat::writeFileAtomic(dir_.path() + "/pw", kPassword, 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    ASSERT_TRUE(
        plat::testing::writePamWrapperStack(dir_.path() + "/pam", "corvane", {{currentAccount(), kPassword}}, stack_));
    for (auto* server : {&a_, &b_}) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.replicate = true;
      s.environment = stack_.environment;
      s.administrators = {currentAccount()};
      *server = std::make_unique<peertest::PeerServer>(s);
      ASSERT_TRUE((*server)->start()) << (*server)->failure();
    }
  }

  // The vault's id on a server, as the hexadecimal of its 16 bytes (Windows layout).
  std::string vaultId(peertest::PeerServer& server) {
    const std::string out =
        plat::testing::outputOf(shellQuoted(std::string(CV_BIN_DIR) + "/cvreg") + " --root " +
                                shellQuoted(server.root()) + " query " + shellQuoted(kVaultKey) + " /v VaultID 2>&1");
    // The value is the GUID's text without braces.
    const size_t type = out.find("REG_SZ");
    std::string text = type == std::string::npos ? std::string() : out.substr(type + 6);
    text.erase(0, text.find_first_not_of(" \t"));
    text = text.substr(0, text.find_first_of("\r\n"));
    GUID id{};
    EXPECT_TRUE(gbGuidFromText("{" + text + "}", id)) << out;
    return plat::testing::hex(reinterpret_cast<const uint8_t*>(&id), sizeof id);
  }
  std::string peerCommand() {
    return "python3 " + shellQuoted(std::string(CV_SOURCE_DIR) + "/core/replication/tests/db_server_peer.py") +
           " --source-port " + std::to_string(a_->port()) + " --source-vault-id " + vaultId(*a_) + " --target-port " +
           std::to_string(b_->port()) + " --target-vault-id " + vaultId(*b_) + " --user " +
           shellQuoted(currentAccount()) + " --password-file " + shellQuoted(dir_.path() + "/pw") + " --count 1 2>&1";
  }

  cvclient::ClientOptions options(peertest::PeerServer& server) {
    cvclient::ClientOptions o;
    o.port = server.port();
    o.timeoutSeconds = 60;
    o.replicatedVault = true;
    return o;
  }
  static cvclient::FileRequest request(const std::string& name) {
    cvclient::FileRequest r;
    r.vault = kVault;
    r.fileId = 7;
    r.archiveType = 0;
    r.fileName = name;
    r.dateStamp = 46000.5;
    return r;
  }
  void add(peertest::PeerServer& server) {
    cvclient::FileClient client(options(server));
    const std::string path = dir_.path() + "/part.bin";
    ASSERT_EQ(plat::writeFileAtomic(path, std::string(3000, 'p'), 0644, plat::kTempBesideTarget,
                                    plat::FolderSync::kIgnoreFailure),
              0);
    ASSERT_EQ(client.AddFile(request("part.bin"), cvclient::LocalSource{-1, path, -1}), S_OK) << client.last().text;
  }
  HRESULT rename(peertest::PeerServer& server, const std::string& name) {
    cvclient::FileClient client(options(server));
    return client.RenameArchive(request(name));
  }
  // The name the server's archive gives file 7 (its index text holds it).
  static bool archiveNames(peertest::PeerServer& server, const std::string& name) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(server.root() + "/vaults")) {
      if (e.path().filename() != "index.xml") continue;
      std::string text;
      if (plat::readFile(e.path().string(), text) == 0 &&
          text.find("<filename>" + name + "</filename>") != std::string::npos)
        return true;
    }
    return false;
  }
  // The records waiting in a server's command stores. The in-box is read first: a
  // record moved on in between is then in both and counted once.
  static size_t waiting(peertest::PeerServer& server) {
    std::vector<std::string> all;
    for (const char* ext : {".ncmd", ".qcmd"}) {
      std::string bytes;
      std::vector<std::string> records;
      if (plat::readFile(server.root() + "/RfCmds/BcstCmd" + ext, bytes) != 0) continue;
      EXPECT_EQ(repl::ghDecodeCommandStore(bytes, records), S_OK);
      for (auto& r : records)
        if (std::find(all.begin(), all.end(), r) == all.end()) all.push_back(std::move(r));
    }
    return all.size();
  }
  // The renames that cvstatus says wait on the server for a database-server
  // connection: its total and its count for vault T (-1: a line is missing).
  static std::pair<int, int> statusCounts(peertest::PeerServer& server) {
    std::string out;
    plat::testing::run(plat::testing::shellQuoted(std::string(CV_BIN_DIR) + "/cvstatus") + " --root " +
                           plat::testing::shellQuoted(server.root()) + " 2>&1",
                       &out);
    const std::string head = "renames waiting for a database-server connection: ";
    const size_t at = out.find(head);
    if (at == std::string::npos) return {-1, -1};
    const int total = std::atoi(out.c_str() + at + head.size());
    const size_t vault = out.find("\n  T\t", at);
    return {total, vault == std::string::npos ? -1 : std::atoi(out.c_str() + vault + 5)};
  }
  // Whether the server's command stores become empty within ten seconds.
  static bool becomesEmpty(peertest::PeerServer& server) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waiting(server) != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Runs the database server for one command and checks what it saw and did.
  void deliverOne(const std::string& name) {
    DbServerPeer peer(peerCommand());
    ASSERT_EQ(peer.line(), "registered");
    if (!delivered_) {
      // The database server came first: the rename is forwarded as it is made.
      EXPECT_EQ(rename(*a_, name), S_OK);
    }
    const std::string record = peer.line();
    EXPECT_EQ(record.rfind("record op=13 flags=22 file=7 type=0 vault=T name=" + name + " server=", 0), 0u) << record;
    EXPECT_EQ(peer.line(), "forwarded 0");
    EXPECT_EQ(peer.finish(), 0);
    EXPECT_TRUE(archiveNames(*b_, name)) << "B does not have the new name " << name;
    // B took the database server's "already reflected" mark: it forwards nothing again.
    EXPECT_EQ(waiting(*b_), 0u);
    // A drops the record once the database server's answer reaches it, which may be just
    // after the database server has said what it did.
    EXPECT_TRUE(becomesEmpty(*a_)) << "A still holds " << waiting(*a_) << " record(s)";
    delivered_ = true;
  }

  plat::testing::TempDir dir_;
  plat::testing::PamWrapperStack stack_;
  std::unique_ptr<peertest::PeerServer> a_, b_;
  bool delivered_ = false;
};

TEST_F(ReflectedRenameRig, ARenameOnAReachesBAlsoAfterARestartOfA) {
  add(*a_);
  add(*b_);
  // While the database server is there.
  deliverOne("renamed-on-a.dat");
  EXPECT_TRUE(archiveNames(*a_, "renamed-on-a.dat"));
  // While it is not: the rename waits in A's store, A is killed and started again, and
  // the database server's registration on the new A brings the rename to B.
  EXPECT_EQ(rename(*a_, "after-restart.dat"), S_OK);
  EXPECT_EQ(waiting(*a_), 1u);
  // cvstatus counts it for vault T, as the server's warning does.
  EXPECT_EQ(statusCounts(*a_), std::make_pair(1, 1));
  EXPECT_EQ(statusCounts(*b_), std::make_pair(0, -1));
  EXPECT_FALSE(archiveNames(*b_, "after-restart.dat"));
  a_->crash();
  ASSERT_TRUE(a_->start()) << a_->failure();
  EXPECT_EQ(waiting(*a_), 1u);
  deliverOne("after-restart.dat");
  EXPECT_EQ(statusCounts(*a_), std::make_pair(0, -1));
}

}  // namespace
