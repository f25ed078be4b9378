// What the secret store keeps once nothing names a secret, read from outside: a server of
// ours as a process of its own (core/testing/PeerServer.h), its store's folder listed by
// this process, its registry read by cvreg, its event log by cvevents.
//  - `cvctl remove-users VAULT --server-users` takes the vault's own user keys and the
//    sealed passwords they named with them;
//  - a kill of the server (SIGKILL, from the preloaded cv_secret_kill_hook.so) in the
//    middle of `cvlogin add-user`, at the write of the new password (its temporary file
//    only) or between the password and the value that names it, leaves a file that
//    nothing names but that the write listed as pending; the next start removes it at
//    once (no file's time set back), keeps every secret something names, and says so in
//    one line of the event log;
//  - a kill of the server in the middle of `cvctl remove-users VAULT --server-users` or
//    `cvctl remove VAULT` (at the deletion of the first password, after it, or at a random
//    moment of the test's choice) leaves, after the next start, no secret that nothing
//    names, every secret that something names, no pending record, and at most one line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PeerServer.h"
#include "platform/Files.h"
#include "platform/SecretStore.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::shellQuoted;

constexpr const char* kPassword = "sweep-pass";
constexpr const char* kAdminPassword = "Sweep-Adm1n";
const std::string kBin = CV_BIN_DIR;
const std::string kServerKey = "HKLM\\Software\\Quillmont\\Applications\\Halvane Tavrell\\Corvane";
const std::string kOwnUsersKey = kServerKey + "\\Vaults\\T\\VelloranUsers";
const std::string kPendingKey = kServerKey + "\\SecretsPending";
// The start's line when it settled pending records.
constexpr const char* kSettledLine = "listed as pending";

class SecretSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    arm_ = dir_.path() + "/arm";
    adminFile_ = dir_.path() + "/admin-password";
    userFile_ = dir_.path() + "/user-password";
    ASSERT_EQ(write(adminFile_, std::string(kAdminPassword) + "\n"), 0);
    ASSERT_EQ(write(userFile_, "User-Pw-1\n"), 0);
    peertest::PeerSettings settings;
    const char* asan = std::getenv("ASAN_OPTIONS");
    settings.environment = {
        "LD_PRELOAD=" + kBin + "/cv_secret_kill_hook.so", "CORVANE_TEST_SECRET_KILL=" + arm_,
        "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    // The server's own users (Admin with a password) are the vault's once setup-users
    // copies them: the vault's own key then names their secrets.
    settings.prepareRoot = [this](const std::string& root, std::string& error) {
      std::string out;
      if (plat::testing::run(shellQuoted(kBin + "/cvvault") + " --root " + shellQuoted(root) +
                                 " admin-password --password-file " + shellQuoted(adminFile_) + " 2>&1",
                             &out) != 0 ||
          plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(root) + " add " +
                                 shellQuoted(kServerKey) + " /v DefaultConnectType /t REG_DWORD /d 6 /f 2>&1",
                             &out) != 0) {
        error = out;
        return false;
      }
      return true;
    };
    std::string failure;
    server_ = peertest::startAdministeredServer(dir_.path() + "/pam", kPassword, failure, settings);
    ASSERT_TRUE(server_) << failure;
    std::string out;
    ASSERT_EQ(cvctl("setup-users T", out), 0) << out;
  }

  static int write(const std::string& path, const std::string& text) {
    return plat::writeFileAtomic(path, text, 0600, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure);
  }
  int cvctl(const std::string& args, std::string& out) {
    return peertest::runCvctl("127.0.0.1", server_->port(), plat::testing::currentAccount(), kPassword, args, &out);
  }
  int addUser(const std::string& user, std::string& out) {
    return plat::testing::run("env -u LD_PRELOAD " + shellQuoted(kBin + "/cvlogin") + " --host 127.0.0.1 --port " +
                                  std::to_string(server_->port()) + " --vault T add-user --user " + shellQuoted(user) +
                                  " --password-file " + shellQuoted(userFile_) +
                                  " --admin Admin --admin-password-file " + shellQuoted(adminFile_) + " 2>&1",
                              &out);
  }
  // The file names in the server's secret store, as the folder lists them.
  std::set<std::string> secretFiles() {
    std::set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(server_->root() + "/secrets", ec), end; !ec && it != end;
         it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  }
  static std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    for (const std::string& name : a)
      if (b.count(name) == 0) out.insert(name);
    return out;
  }
  // What cvreg prints of a key and everything below it (lower case: the store's names
  // are).
  std::string registryText(const std::string& key) {
    std::string out;
    plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(server_->root()) + " query " +
                           shellQuoted(key) + " /s 2>&1",
                       &out);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  std::string events() {
    return plat::testing::outputOf(shellQuoted(kBin + "/cvevents") + " --root " + shellQuoted(server_->root()) +
                                   " 2>&1");
  }
  // The secret files (entries and temporaries) whose name the registry does not hold,
  // read by cvreg over the whole machine hive, the pending records left out.
  std::set<std::string> unnamedFiles() {
    const std::string all = registryText("HKLM");
    const std::string pending = registryText(kPendingKey);
    std::set<std::string> unnamed;
    for (const std::string& file : secretFiles()) {
      const std::string name = file.substr(0, 36);
      size_t count = 0;
      for (size_t at = all.find(name); at != std::string::npos; at = all.find(name, at + 1)) ++count;
      size_t listed = 0;
      for (size_t at = pending.find(name); at != std::string::npos; at = pending.find(name, at + 1)) ++listed;
      if (count <= listed) unnamed.insert(file);
    }
    return unnamed;
  }
  // Whether the pending records list a secret.
  bool anythingPending() {
    const std::string text = registryText(kPendingKey);
    for (size_t i = 0; i + 36 <= text.size(); ++i)
      if (plat::isSecretName(text.substr(i, 36))) return true;
    return false;
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }

  plat::testing::TempDir dir_;
  std::string arm_, adminFile_, userFile_;
  std::unique_ptr<peertest::PeerServer> server_;
};

// remove-users --server-users: the vault's own users go, and the four sealed passwords
// their values named (Admin's copy and three added users) go with them; every other
// secret stays.
TEST_F(SecretSweep, RemoveUsersTakesTheSecretsItsUsersNamed) {
  std::string out;
  for (const char* user : {"alice", "bob", "carol"}) ASSERT_EQ(addUser(user, out), 0) << user << ": " << out;
  const std::set<std::string> all = secretFiles();
  const std::string users = registryText(kOwnUsersKey);
  std::set<std::string> named;
  for (const std::string& name : all)
    if (users.find(name) != std::string::npos) named.insert(name);
  ASSERT_EQ(named.size(), 4u) << users;
  ASSERT_EQ(cvctl("remove-users T --server-users", out), 0) << out;
  const std::set<std::string> after = secretFiles();
  const std::set<std::string> kept = minus(named, minus(named, after));  // named and still there
  EXPECT_TRUE(kept.empty()) << kept.size() << " of the 4 secrets the removed users named are still there";
  EXPECT_TRUE(minus(minus(all, named), after).empty()) << "a secret the users did not name went too";
}

// A kill in the middle of add-user (at each point of the password's write), then a start
// at once: the start removes the left-over the write listed as pending, says so in one
// line of the event log, and keeps every secret that something names.
TEST_F(SecretSweep, AKillDuringAddUserLeavesNothingAfterTheNextStart) {
  const struct {
    const char* point;
    bool temporary;  // the left-over is the write's temporary file, else an entry
  } cases[] = {{"secret-written", true}, {"secret-stored", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    const std::set<std::string> before = secretFiles();
    ASSERT_EQ(write(arm_, std::string(c.point) + "\n"), 0);
    std::string out;
    EXPECT_NE(addUser(std::string("killed-") + c.point, out), 0) << out;
    server_->crash();
    ASSERT_TRUE(plat::testing::pathExists(arm_ + ".taken")) << "the server was not killed at " << c.point;
    std::remove((arm_ + ".taken").c_str());
    const std::set<std::string> left = minus(secretFiles(), before);
    ASSERT_EQ(left.size(), 1u) << "the kill at " << c.point << " left " << left.size() << " new files";
    const std::string leftover = *left.begin();
    EXPECT_EQ(leftover.find(".tmp.") != std::string::npos, c.temporary) << leftover;
    EXPECT_EQ(unnamedFiles().count(leftover), 1u) << "the registry names " << leftover;
    EXPECT_TRUE(anythingPending()) << "the write did not list " << leftover << " as pending";
    const size_t linesBefore = occurrences(events(), kSettledLine);
    ASSERT_TRUE(server_->start()) << server_->failure();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (secretFiles().count(leftover) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(secretFiles().count(leftover), 0u) << "the start kept " << leftover << "\n" << events();
    EXPECT_EQ(minus(before, secretFiles()).size(), 0u) << "the start removed a secret something names";
    // The line comes from the same step that removed the file.
    const auto logged = [&] { return events().find(leftover) != std::string::npos; };
    const auto lineUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!logged() && std::chrono::steady_clock::now() < lineUntil)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(logged()) << events();
    EXPECT_EQ(occurrences(events(), kSettledLine), linesBefore + 1) << events();
    EXPECT_EQ(registryText(kPendingKey).find(leftover.substr(0, 36)), std::string::npos) << "the record stayed";
    // The users named before the kill still log in: their secrets are there.
    EXPECT_EQ(addUser("after-" + std::string(c.point), out), 0) << out;
  }
}

// Removals cut by a kill of the server that does them, then a start: every round leaves
// no secret that nothing names, keeps every secret something names, clears the pending
// records, and logs the settling in one line (none when the kill came before anything
// was listed). The vault's own users are set up and one added before each round; the
// whole vault's removal comes last.
TEST_F(SecretSweep, ARemovalCutByAKillLeavesNoUnnamedSecretAfterTheNextStart) {
  const struct {
    const char* command;
    const char* point;  // the hook's kill point; null: the test kills after a random delay
  } rounds[] = {
      {"remove-users T --server-users", "secret-removing"},
      {"remove-users T --server-users", "secret-removed"},
      {"remove-users T --server-users", nullptr},
      {"remove-users T --server-users", nullptr},
      {"remove T", "secret-removing"},
  };
  std::mt19937 random(std::random_device{}());
  int round = 0;
  for (const auto& r : rounds) {
    ++round;
    std::string out;
    ASSERT_EQ(cvctl("setup-users T", out), 0) << out;
    ASSERT_EQ(addUser("user-" + std::to_string(round), out), 0) << out;
    const int delayMs = std::uniform_int_distribution<int>(0, 300)(random);
    SCOPED_TRACE(std::string(r.command) + " killed " +
                 (r.point ? std::string("at ") + r.point : "after " + std::to_string(delayMs) + " ms"));
    const std::set<std::string> before = secretFiles();
    const std::set<std::string> unnamedBefore = unnamedFiles();
    const std::string own = registryText(kOwnUsersKey);
    size_t ownNamed = 0;
    for (const std::string& name : before) ownNamed += own.find(name) != std::string::npos;
    ASSERT_GE(ownNamed, 2u) << own;
    const size_t linesBefore = occurrences(events(), kSettledLine);
    if (r.point) {
      ASSERT_EQ(write(arm_, std::string(r.point) + "\n"), 0);
      EXPECT_NE(cvctl(r.command, out), 0) << out;
      server_->crash();
      ASSERT_TRUE(plat::testing::pathExists(arm_ + ".taken")) << "the server was not killed at " << r.point;
      std::remove((arm_ + ".taken").c_str());
    } else {
      std::thread tool([&] {
        std::string toolOut;
        cvctl(r.command, toolOut);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      server_->crash();
      tool.join();
    }
    ASSERT_TRUE(server_->start()) << server_->failure();
    // The settling is the start's: wait for what it leaves (or the limit).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!minus(unnamedFiles(), unnamedBefore).empty() || anythingPending()) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::set<std::string> unnamed = minus(unnamedFiles(), unnamedBefore);
    EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " secret file(s) nothing names: " << *unnamed.begin() << "\n"
                                 << events();
    const std::set<std::string> after = secretFiles();
    const std::string all = registryText("HKLM");
    for (const std::string& name : before) {
      if (all.find(name) != std::string::npos) {
        EXPECT_EQ(after.count(name), 1u) << name << " is named but gone";
      }
    }
    EXPECT_FALSE(anythingPending()) << registryText(kPendingKey);
    // The line comes from the same step, after the records are cleared.
    const auto lineUntil = std::chrono::steady_clock::now() + std::chrono::seconds(r.point ? 10 : 0);
    while (occurrences(events(), kSettledLine) == linesBefore && std::chrono::steady_clock::now() < lineUntil)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t lines = occurrences(events(), kSettledLine) - linesBefore;
    if (r.point) {
      EXPECT_EQ(lines, 1u) << events();
    } else {
      EXPECT_LE(lines, 1u) << events();
    }
  }
}

}  // namespace
