// Kill campaign of installs and archive moves: a server of ours as a process of its own
// (core/testing/PeerServer.h) is killed (SIGKILL) at random moments of `cvctl install`
// while a client adds to the vault being installed, and of `cvctl move-archive`; it is
// started again on the same state root, and after its start nothing is left half done:
// no vault keeps the mark of an install that has not ended, no record of a move is
// left, an archive folder's items lie in the folder its table names and its other folder
// (the old one or the copy) is gone, and every add that was acknowledged is still there
// (the vault it went to was never undone). The moments come from a fixed seed, printed
// with each failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PeerServer.h"
#include "RegistryKeys.h"
#include "TestBytes.h"
#include "platform/Files.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace {

using coretest::documentFolderName;
using plat::testing::pathExists;
using plat::testing::shellQuoted;

constexpr const char* kPassword = "kill-campaign-pass";
// The vaults key as cvreg names it.
const std::string kVaultsKeyText = std::string("HKLM\\") + kVaultsKey;
const std::string kBin = CV_BIN_DIR;

class InstallMoveKills : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    server_ = peertest::startAdministeredServer(dir_.path() + "/pam", kPassword, failure);
    ASSERT_TRUE(server_) << failure;
  }

  std::string tool(const std::string& name) const {
    return "CORVANE_PASSWORD=" + shellQuoted(kPassword) + " " + shellQuoted(kBin + "/" + name) +
           " --host 127.0.0.1 --port " + std::to_string(server_->port());
  }
  int cvctl(const std::string& args, std::string& out) {
    return plat::testing::run(
        tool("cvctl") + " --user " + shellQuoted(plat::testing::currentAccount()) + " " + args + " 2>&1", &out);
  }
  int cvfileAdd(const std::string& vault, int fileId) {
    const coretest::Bytes bytes = coretest::pattern(2000 + fileId, static_cast<uint32_t>(fileId));
    const std::string path = dir_.path() + "/in-" + std::to_string(fileId);
    plat::writeFileAtomic(path, std::string(bytes.begin(), bytes.end()), 0644, plat::kTempBesideTarget,
                          plat::FolderSync::kIgnoreFailure);
    std::string out;
    return plat::testing::run(tool("cvfile") + " add --vault " + shellQuoted(vault) + " --file-id " +
                                  std::to_string(fileId) + " --name part.bin " + shellQuoted(path) + " 2>&1",
                              &out);
  }
  // `cvreg query` on the server's state root: its exit status, its output.
  int reg(const std::string& args, std::string& out) {
    return plat::testing::run(
        shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(server_->root()) + " query " + args + " 2>&1", &out);
  }
  std::string regText(const std::string& key, const std::string& name) {
    std::string out;
    if (reg(shellQuoted(key) + " /v " + name, out) != 0) return {};
    const size_t at = out.find("REG_SZ");
    if (at == std::string::npos) return {};
    std::string text = out.substr(out.find_first_not_of(' ', at + 6));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  bool installPending(const std::string& vault) {
    std::string out;
    return reg(shellQuoted(kVaultsKeyText + "\\" + vault) + " /v InstallPending", out) == 0;
  }
  bool vaultExists(const std::string& vault) {
    std::string out;
    return reg(shellQuoted(kVaultsKeyText + "\\" + vault), out) == 0;
  }
  // Read in this process, not by a command: the kill waits on it, and a move of one item
  // ends within the time a command takes to start on a loaded machine.
  int moveRecords() {
    std::error_code ec;
    int count = 0;
    for (std::filesystem::directory_iterator it(server_->root() + "/archive-moves", ec), end; !ec && it != end;
         it.increment(ec))
      ++count;
    return count;
  }
  // The server killed and started again on its state root; true once its start settled
  // what the kill cut off (bounded).
  bool restartAndSettle(const std::vector<std::string>& vaults) {
    server_->crash();
    if (!server_->start()) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool settled = moveRecords() == 0;
      for (const std::string& v : vaults) settled = settled && !installPending(v);
      if (settled) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // What the server said on standard error, and whether it still runs: a start that
  // settles nothing may have ended on its own.
  std::string serverState() {
    // A process that has ended but is not reaped yet (state Z) still takes signal 0.
    const std::string state =
        server_->pid() > 0 ? plat::testing::outputOf("ps -o stat= -p " + std::to_string(server_->pid())) : "";
    const bool alive = !state.empty() && state[0] != 'Z';
    return std::string(alive ? "the server runs" : "the server has ended") + "; its standard error:\n" +
           plat::testing::outputOf("tail -n 30 " + shellQuoted(server_->root() + "/err.txt") + " 2>&1");
  }

  // The last lines of the server's event log.
  std::string events() {
    return plat::testing::outputOf(shellQuoted(kBin + "/cvevents") + " --root " + shellQuoted(server_->root()) +
                                   " --last 8 2>&1");
  }

  // Until the server has begun the step (or the command has ended), bounded; what
  // ended the wait, for a failure's message.
  template <class Done>
  static std::string awaitBegun(std::future<int>& command, Done begun) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (begun()) return "the server had begun the step";
      if (command.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
        return "the command had ended before the server began the step";
      if (std::chrono::steady_clock::now() >= until) return "the server had not begun the step within 30 s";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  plat::testing::TempDir dir_;
  std::unique_ptr<peertest::PeerServer> server_;
};

TEST_F(InstallMoveKills, KilledInstallsAndMovesLeaveNoHalfStateAfterTheNextStart) {
  const unsigned seed = 6601;
  std::mt19937 random(seed);
  int installsCut = 0, movesCut = 0;

  // Installs, a client adding to the vault the whole time.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("install round " + std::to_string(round) + ", seed " + std::to_string(seed));
    const std::string vault = "K" + std::to_string(round);
    std::atomic<bool> stop{false};
    std::vector<int> acknowledged;
    std::thread adder([&] {
      for (int id = 1; !stop; ++id)
        if (cvfileAdd(vault, id) == 0) acknowledged.push_back(id);
    });
    std::string out;
    std::future<int> install = std::async(std::launch::async, [&] { return cvctl("install " + vault, out); });
    // The kill comes once the server has begun the install (the vault's folder is made),
    // at a moment of its steps.
    awaitBegun(install, [&] { return pathExists(server_->root() + "/vaults/" + vault); });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
    server_->kill();
    const int installed = install.get();
    stop = true;
    adder.join();
    installsCut += installed != 0;
    ASSERT_TRUE(restartAndSettle({vault}))
        << "the start left the install of " << vault << " half done; " << server_->failure() << "\n"
        << serverState() << "\n"
        << events();
    EXPECT_FALSE(installPending(vault));
    if (installed == 0 || !acknowledged.empty()) {
      EXPECT_TRUE(vaultExists(vault)) << "an install that answered, or a vault that acknowledged adds, was undone";
    }
    for (int id : acknowledged) {
      const std::string item =
          server_->root() + "/vaults/" + vault + "/" + "0123456789ABCDEF"[id % 16] + "/" + documentFolderName(id);
      EXPECT_TRUE(pathExists(item)) << "acknowledged add " << id << " of " << vault << " is gone";
    }
    if (vaultExists(vault)) {
      EXPECT_EQ(cvfileAdd(vault, 900), 0) << "the vault is served after the start";
    } else {
      EXPECT_FALSE(pathExists(server_->root() + "/vaults/" + vault))
          << "a vault folder that no vault names stays:\n"
          << plat::testing::outputOf("find " + shellQuoted(server_->root() + "/vaults/" + vault)) << events();
    }
  }

  // Moves of archive folders of vault T holding items.
  for (int id = 1; id <= 4; ++id) ASSERT_EQ(cvfileAdd("T", id), 0);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("move round " + std::to_string(round) + ", seed " + std::to_string(seed));
    const int folder = 1 + round % 4;
    const std::string key = kVaultsKeyText + "\\T\\ArchiveTable";
    const std::string value = std::string("ArchiveTable") + "0123456789abcdef"[folder];
    const std::string source = regText(key, value);
    ASSERT_FALSE(source.empty());
    const std::string dest = dir_.path() + "/moved-" + std::to_string(round);
    std::string out;
    std::future<int> move = std::async(std::launch::async, [&] {
      return cvctl("move-archive T " + std::to_string(folder) + " " + shellQuoted(dest), out);
    });
    // The kill comes once the server has begun the move (its record is written).
    const std::string waited = awaitBegun(move, [&] { return moveRecords() > 0 || pathExists(dest); });
    // Whether the server still ran when the kill came (one that ended on its own leaves
    // the command refused, not cut off); a look that does not delay the kill.
    const bool ranBefore = server_->pid() > 0 && ::kill(server_->pid(), 0) == 0;
    // A move of a folder of one item ends within milliseconds of its record on a quiet
    // machine: the kill comes within 4 ms, so that most rounds cut one off.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
    server_->kill();
    const int moved = move.get();
    movesCut += moved != 0;
    if (moved != 0) {
      EXPECT_NE(out.find("may be half done"), std::string::npos)
          << out << "\n"
          << waited << "; before the kill the server " << (ranBefore ? "ran" : "had ended") << "\n"
          << serverState() << "\n"
          << events();
    }
    ASSERT_TRUE(restartAndSettle({})) << "the start left a move's record; " << server_->failure() << "\n"
                                      << serverState() << "\n"
                                      << events();
    const std::string named = regText(key, value);
    ASSERT_TRUE(named == source || named == dest) << named;
    const std::string other = named == source ? dest : source;
    EXPECT_FALSE(pathExists(other)) << "the folder the table no longer names stays: " << other;
    EXPECT_TRUE(pathExists(named + "/" + documentFolderName(folder)))
        << "the items are not in the folder the table names";
  }
  std::printf("installs cut off: %d of 8; moves cut off: %d of 8\n", installsCut, movesCut);
  EXPECT_GT(installsCut, 0) << "no install was cut off: the campaign tried nothing";
  EXPECT_GT(movesCut, 0) << "no move was cut off: the campaign tried nothing";
}

}  // namespace
