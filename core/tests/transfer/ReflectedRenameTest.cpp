// Renames in a replicated vault, forwarded to the vault's database server through the
// command reflector: a test database server takes the commands from the database-server
// bridge as a registered control connection would. A rename made while no database
// server is there waits in the command stores (also across a restart of the server) and
// reaches it in order once it registers; the "already reflected" mark counts only on a
// request from the database server's host.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Blob.h"
#include "CHeader.h"
#include "TransferFixture.h"
#include "control/DbServerBridge.h"
#include "peersync/CommandStore.h"
#include "platform/ResultCodes.h"
#include "replication/ReplicationReflector.h"
#include "vaultdb/VaultIds.h"

namespace transfertest {
namespace {

using cvclient::FileClient;
using cvclient::LocalSource;

// A database server registered for one vault from a host address: it takes each
// command the bridge hands over and answers it with `answer`.
class TestDbServer {
 public:
  TestDbServer(const GUID& vaultId, const std::string& address, int32_t answer = 0) : answer_(answer) {
    DbServerBridge::Timing timing;
    timing.pollMs = 10;
    EXPECT_EQ(DbServerBridges::instance().mhRegister(this, {vaultId}, bridge_, {}, timing), S_OK);
    bridge_->mvSetPeerAddress(address);
    repl::gvWakeReplicationReflector();
    thread_ = std::thread([this, bridge = bridge_] {
      for (;;) {
        Blob command;
        if (bridge->mhTakeCommand(command, INFINITE, nullptr) != S_OK) return;
        {
          std::lock_guard hold(m_);
          commands_.emplace_back(reinterpret_cast<const char*>(command.mpGetData()), command.miGetLength());
        }
        Blob reply;
        reply << answer_;
        reply.mvSetPosition(0);
        bridge->mbPostReply(reply);
      }
    });
  }
  ~TestDbServer() {
    DbServerBridges::instance().mvWithdraw(bridge_);
    thread_.join();
  }
  std::vector<std::string> commands() {
    std::lock_guard hold(m_);
    return commands_;
  }
  bool awaitCommands(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (commands().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return commands().size() >= n;
  }

 private:
  int32_t answer_;
  std::shared_ptr<DbServerBridge> bridge_;
  std::mutex m_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

bool awaitDelivered() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto reflector = repl::gpoGetReplicationReflector();
    if (reflector && reflector->muWaiting() == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class ReflectedRename : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    if (HasFatalFailure()) return;
    log();
    ASSERT_TRUE(gzGetVaultGuid(gpoGetVaultGuidCache(), kVault, vaultId_));
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + kVault, "Replicate", 1),
              ERROR_SUCCESS);
  }

  void add(int32_t fileId) {
    FileClient client(options());
    ASSERT_EQ(client.AddFile(request(fileId), LocalSource{-1, file(pattern(500, static_cast<uint32_t>(fileId))), -1}),
              S_OK)
        << client.last().text;
  }
  HRESULT rename(int32_t fileId, const std::string& name, int32_t extraFlags = 0) {
    FileClient client(options());
    cvclient::FaultHooks faults;
    faults.extraFlags = extraFlags;
    client.mvSetFaults(faults);
    cvclient::FileRequest r = request(fileId);
    r.fileName = name;
    return client.RenameArchive(r);
  }
  // The records in the stores, in order: the outgoing ones, then those still in the
  // in-box. The in-box is read first: a record the reflector moves in between is then
  // in both (every record differs, by its transfer GUID at least) and counted once.
  std::vector<std::string> stored() {
    const auto read = [&](const char* ext) {
      std::string bytes;
      std::vector<std::string> records;
      if (plat::readFile(root_->path() + "/RfCmds/BcstCmd" + ext, bytes) == 0) {
        EXPECT_EQ(repl::ghDecodeCommandStore(bytes, records), S_OK);
      }
      return records;
    };
    const std::vector<std::string> in = read(".ncmd");
    std::vector<std::string> all = read(".qcmd");
    for (const auto& r : in)
      if (std::find(all.begin(), all.end(), r) == all.end()) all.push_back(r);
    return all;
  }
  // File and name of a record, checking the rest of it.
  std::string renameOf(const std::string& record, bool withVaultId = true) {
    std::string bytes = record;
    if (!withVaultId) bytes = std::string(reinterpret_cast<const char*>(&vaultId_), 16) + record;
    GUID id{};
    CHeader header;
    std::string server;
    if (!repl::gbReadReflectedRecord(bytes, id, header, server)) return "not a record";
    EXPECT_EQ(std::memcmp(&id, &vaultId_, sizeof id), 0);
    EXPECT_TRUE(header.mbIsReflected());
    EXPECT_EQ(header.miGetOperation(), Op_RenameArchive);
    EXPECT_EQ(header.mzGetVault(), kVault);
    EXPECT_FALSE(server.empty());
    return std::to_string(header.mlGetFileID()) + ":" + header.mzGetFileName();
  }

  GUID vaultId_{};
};

// Made while no database server is registered, a rename is answered S_OK and waits in
// the stores; the database server's registration brings it, and a later one, in order.
TEST_P(ReflectedRename, RenamesWaitForTheDatabaseServerAndReachItInOrder) {
  add(81);
  add(82);
  EXPECT_EQ(rename(81, "first.dat"), S_OK);
  std::vector<std::string> waiting = stored();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(renameOf(waiting[0]), "81:first.dat");
  EXPECT_EQ(logged("Queued for the vault's other servers: the rename of file 81 (archive type 0) of vault 'T'"), 1);
  {
    TestDbServer db(vaultId_, "127.0.0.1");
    ASSERT_TRUE(db.awaitCommands(1));
    EXPECT_EQ(rename(82, "second.dat"), S_OK);
    ASSERT_TRUE(db.awaitCommands(2));
    const auto got = db.commands();
    EXPECT_EQ(renameOf(got[0], false), "81:first.dat");
    EXPECT_EQ(renameOf(got[1], false), "82:second.dat");
    ASSERT_TRUE(awaitDelivered());
  }
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

// A rename still waiting when the server stops is delivered by the next start.
TEST_P(ReflectedRename, ARenameWaitingAtTheStopIsDeliveredAfterTheRestart) {
  add(83);
  EXPECT_EQ(rename(83, "kept.dat"), S_OK);
  server_->mvStop();
  loop_->wait(30000);
  server_.reset();
  ASSERT_EQ(stored().size(), 1u);
  TestDbServer db(vaultId_, "127.0.0.1");
  server_ = std::make_unique<MainClass>();
  ASSERT_EQ(server_->mhStartup(), S_OK);
  loop_ = plat::ThreadHandle::start([this] { server_->mvRunServer(); });
  ASSERT_TRUE(db.awaitCommands(1));
  EXPECT_EQ(renameOf(db.commands()[0], false), "83:kept.dat");
  ASSERT_TRUE(awaitDelivered());
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

// The "already reflected" mark: from the host of the vault's database server the rename
// is made and not forwarded again (and a missing item is no error); from any other
// client the mark is ignored with a warning and the rename is forwarded.
TEST_P(ReflectedRename, TheReflectedMarkCountsOnlyFromTheDatabaseServersHost) {
  struct Case {
    const char* name;
    const char* dbServerHost;  // null: no database server registered
    int32_t fileId;
    bool exists;
    HRESULT result;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"from the database server's host", "127.0.0.1", 84, true, S_OK, false},
      {"missing item, from the database server's host", "127.0.0.1", 85, false, S_OK, false},
      {"from another host", "127.0.0.9", 86, true, S_OK, true},
      {"missing item, from another host", "127.0.0.9", 87, false, E_ZLC_FILE_NOT_FOUND, false},
      {"no database server", nullptr, 88, true, S_OK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exists) add(c.fileId);
    // A database server that refuses every command keeps them in the stores.
    std::unique_ptr<TestDbServer> db;
    if (c.dbServerHost) db = std::make_unique<TestDbServer>(vaultId_, c.dbServerHost, -1);
    const size_t before = stored().size();
    const int warnings = logged("A request marked as already reflected came from 127.0.0.1");
    EXPECT_EQ(rename(c.fileId, "mark-" + std::to_string(c.fileId) + ".dat", CHeader::kFlagReflected), c.result);
    const std::vector<std::string> now = stored();
    ASSERT_EQ(now.size(), before + (c.forwarded ? 1 : 0));
    if (c.forwarded) {
      EXPECT_EQ(renameOf(now.back()), std::to_string(c.fileId) + ":mark-" + std::to_string(c.fileId) + ".dat");
    }
    const bool trusted = c.dbServerHost && std::string(c.dbServerHost) == "127.0.0.1";
    EXPECT_EQ(logged("A request marked as already reflected came from 127.0.0.1"), warnings + (trusted ? 0 : 1));
    if (c.exists) {
      std::string index;
      ASSERT_EQ(plat::readFile(localPath(c.fileId) + "/index.xml", index), 0);
      EXPECT_NE(index.find("mark-" + std::to_string(c.fileId) + ".dat"), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Current, ReflectedRename, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
