// What a real run leaves in a state root belongs to the service's account alone:
//
//  - a state root made by the tools and the server as processes (settings imported,
//    components registered, a vault installed, a file stored through the server, a
//    settings backup made) holds no file or folder that "other" may read, write or
//    enter; as root, a process of the account nobody cannot open the registry, the
//    event log, the vault's database, its users file or a stored version;
//  - as root, on a state root that belongs to another account (the service's), the
//    first cvreg, cvvault install and cvbackup now leave every file and folder they make
//    (the vault folder and database, the backup folder and file too) to that account,
//    which can then open them; the server started there as root runs as that account;
//  - the server takes "other" off a state root and vault folder left by an older build,
//    and opens the command stores' folder (0700 then) to the state root's group.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "RegistryKeys.h"
#include "TestHelpers.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempDir.h"

using namespace svctest;
using plat::testing::shellQuoted;
using plat::testing::TempDir;

namespace {

const std::string kBin = CV_BIN_DIR;
constexpr uid_t kService = 45678;  // an account of no name, as the service's stands in

// Runs `command` (a shell line) and fails the test with its output when it fails.
void mustRun(const std::string& command) {
  std::string out;
  ASSERT_EQ(plat::testing::run(command + " 2>&1", &out), 0) << command << "\n" << out;
}

std::string serverKey() { return plat::testing::shellQuoted(std::string("HKLM\\") + kServerKey); }

// A state root made by processes only, as scripts/run.sh makes one: the first-run
// settings and the server's ports, the components, the vault Demo in <root>/vaults.
void prepareByTools(const std::string& root, uint16_t port) {
  const std::string in = " --root " + shellQuoted(root);
  mustRun(kBin + "/cvreg" + in + " import " + shellQuoted(std::string(CV_SOURCE_DIR) + "/config/first-run.reg"));
  for (const char* value : {"ServerPort", "BroadcastPort"})
    mustRun(kBin + "/cvreg" + in + " add " + serverKey() + " /v " + value + " /t REG_DWORD /d " + std::to_string(port) +
            " /f >/dev/null");
  // The vaults' own users log in (the setup wizard's default answer).
  mustRun(kBin + "/cvreg" + in + " add " + serverKey() + " /v DefaultConnectType /t REG_DWORD /d 6 /f >/dev/null");
  mustRun(kBin + "/cvregsvr" + in + " " + kBin + "/libCorvaneModule.so " + kBin + "/libZLControlService.so >/dev/null");
  mustRun(kBin + "/cvvault" + in + " install --register-root " + shellQuoted("Vaults=" + root + "/vaults") + " " +
          shellQuoted("<local>\\Vaults\\Demo"));
}

// A settings backup into `folder`, made at once by cvbackup.
void backUpInto(const std::string& root, const std::string& folder) {
  const std::string in = " --root " + shellQuoted(root);
  mustRun("CORVANE_BACKUP_PASSWORD=Backup-pw-1 " + kBin + "/cvbackup" + in + " password");
  mustRun(kBin + "/cvbackup" + in + " schedule --folder " + shellQuoted(folder));
  mustRun(kBin + "/cvbackup" + in + " now");
}

// Every file and folder at and below `top` (links not followed), with its lstat.
std::vector<std::pair<std::string, struct stat>> walk(const std::string& top) {
  std::vector<std::pair<std::string, struct stat>> entries;
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0) return entries;
  entries.emplace_back(top, st);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0) entries.emplace_back(it->path().string(), st);
  }
  return entries;
}

// The exit status of `body` run in a forked child as `uid`:`gid` without other groups
// (10 when the switch fails).
int asAccount(uid_t uid, gid_t gid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The first regular file below `top` whose name `pick` takes; empty when none.
std::string findFile(const std::string& top, const std::function<bool(const std::string&)>& pick) {
  for (const auto& [path, st] : walk(top))
    if (S_ISREG(st.st_mode) && pick(std::filesystem::path(path).filename().string())) return path;
  return {};
}

}  // namespace

TEST(StateRootPrivacy, WhatTheToolsAndTheServerMakeIsNotForOtherAccounts) {
  TempDir top;
  // Only the state root's own modes stand between another account and its files.
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string root = top / "root";
  const uint16_t port = plat::testing::freePort();
  prepareByTools(root, port);
  if (HasFatalFailure()) return;
  const std::string passwordFile = top / "admin-password";
  mustRun("printf 'Demo-Adm1n\\n' > " + shellQuoted(passwordFile));
  mustRun(kBin + "/cvvault --root " + shellQuoted(root) + " admin-password --password-file " +
          shellQuoted(passwordFile));

  Child service;
  const std::string out = top / "out.txt", err = top / "err.txt";
  ASSERT_TRUE(
      service.Start(kBin + "/CorvaneService", {"-Service"}, {"CORVANE_ROOT=" + root, "NOTIFY_SOCKET="}, out, err));
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 10000)) << readText(err);
  const std::string original = top / "original.bin";
  mustRun("head -c 65536 /dev/urandom > " + shellQuoted(original));
  mustRun(kBin + "/cvfile --host 127.0.0.1 --port " + std::to_string(port) +
          " add --vault Demo --file-id 4242 --name kept.bin " + shellQuoted(original));
  // A new own user: the server writes the vault's users file.
  mustRun(kBin + "/cvlogin --host 127.0.0.1 --port " + std::to_string(port) +
          " --vault Demo add-user --user Bob --password-file " + shellQuoted(passwordFile) + " --admin-password-file " +
          shellQuoted(passwordFile));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);
  backUpInto(root, root + "/backup");
  if (HasFatalFailure()) return;

  std::vector<std::string> forOthers;
  for (const auto& [path, st] : walk(root))
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IRWXO) != 0) forOthers.push_back(path);
  EXPECT_TRUE(forOthers.empty()) << forOthers.size() << " entries others may use, the first " << forOthers.front();

  // A stored version: a file of the vault's archive folders that holds the bytes sent.
  std::string bytes;
  ASSERT_EQ(plat::readFile(original, bytes), 0);
  std::string version;
  for (const auto& [path, st] : walk(root + "/vaults/Demo")) {
    std::string content;
    if (S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(bytes.size()) && plat::readFile(path, content) == 0 &&
        content == bytes)
      version = path;
  }
  const std::string usersFile =
      findFile(root + "/vaults", [](const std::string& name) { return name.rfind("users.dat", 0) == 0; });
  // (The users file is written for a vault kept on several servers: tried when there.)
  std::vector<std::string> privateFiles = {root + "/registry.db", root + "/eventlog.db",
                                           root + "/vaults/Demo/Demo.sqlite", version, root + "/backup/Backup.dat"};
  if (!usersFile.empty()) privateFiles.push_back(usersFile);
  for (const std::string& path : privateFiles) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(path.empty()) << "no such file was made; the root holds " << [&] {
      std::string all;
      for (const auto& entry : walk(root)) all += entry.first + "\n";
      return all;
    }();
    EXPECT_TRUE(plat::testing::pathExists(path));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try the files as the account nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const std::string& path : privateFiles) {
    EXPECT_EQ(asAccount(nobody->pw_uid, nobody->pw_gid,
                        [&] {
                          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                          if (fd >= 0) return 1;
                          return errno == EACCES ? 0 : 2;
                        }),
              0)
        << "nobody opens " << path;
  }
  // An administrator put in the state root's group (another account, the root's group
  // its only one) reads the server's status in full, the renames waiting among it.
  struct stat rootStat {};
  ASSERT_EQ(::stat(root.c_str(), &rootStat), 0);
  std::string status;
  plat::testing::run("setpriv --reuid=" + std::to_string(kService + 1) + " --regid=" + std::to_string(rootStat.st_gid) +
                         " --clear-groups " + kBin + "/cvstatus --root " + shellQuoted(root) + " 2>&1",
                     &status);
  EXPECT_NE(status.find("server: not running"), std::string::npos) << status;
  EXPECT_NE(status.find("renames waiting for a database-server connection: 0"), std::string::npos) << status;
  EXPECT_EQ(status.find("unknown"), std::string::npos) << status;
}

TEST(StateRootPrivacy, RootToolsOnAnotherAccountsRootLeaveWhatTheyMakeToThatAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another account";
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string root = top / "root", backup = top / "backups/settings";
  ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
  ASSERT_EQ(::chown(root.c_str(), kService, kService), 0);
  const uint16_t port = plat::testing::freePort();
  prepareByTools(root, port);
  if (HasFatalFailure()) return;
  backUpInto(root, backup);
  if (HasFatalFailure()) return;

  std::vector<std::string> others;
  for (const std::string& folder : {root, backup})
    for (const auto& [path, st] : walk(folder))
      if (st.st_uid != kService || st.st_gid != kService) others.push_back(path);
  EXPECT_TRUE(others.empty()) << others.size() << " entries not the service's, the first " << others.front();

  // The service's account opens and writes them: the registry and the vault's database
  // (with their WAL files), the backup.
  const std::string database = root + "/vaults/Demo/Demo.sqlite";
  EXPECT_EQ(asAccount(kService, kService,
                      [&] {
                        plat::setStateRoot(root);
                        plat::resetRegistryForTests();
                        if (plat::regSetDword(HKEY_LOCAL_MACHINE, kServerKey, "PrivacyCheck", 1) != ERROR_SUCCESS)
                          return 1;
                        for (const std::string& path : {database, backup + "/Backup.dat"}) {
                          const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                          if (fd < 0) return 2;
                          ::close(fd);
                        }
                        const std::string probe = root + "/vaults/Demo/probe";
                        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                        if (fd < 0) return 3;
                        ::close(fd);
                        return ::unlink(probe.c_str()) == 0 ? 0 : 4;
                      }),
            0);

  // The server started by root there runs as that account.
  Child service;
  const std::string out = top / "out.txt", err = top / "err.txt";
  ASSERT_TRUE(
      service.Start(kBin + "/CorvaneService", {"-Service"}, {"CORVANE_ROOT=" + root, "NOTIFY_SOCKET="}, out, err));
  const bool listening = waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 10000);
  struct stat pid {};
  EXPECT_EQ(::lstat((root + "/CorvaneService.pid").c_str(), &pid), 0);
  EXPECT_EQ(pid.st_uid, kService);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);
  EXPECT_TRUE(listening) << readText(err);
  others.clear();
  for (const auto& [path, st] : walk(root))
    if (st.st_uid != kService) others.push_back(path);
  EXPECT_TRUE(others.empty()) << others.size() << " entries not the service's, the first " << others.front();
}

// A state root left by an older build (everything readable by all, stored versions
// 0444), its vault folder kept outside it: the server's start takes "other" off the
// root, its entries and theirs, and the vault folder with its own entries, so nobody
// reaches a stored version any more. The archive root folder that holds the vault
// folder is left as it was.
TEST(StateRootPrivacy, AnOlderRootLosesWhatOthersCouldUseAtTheServersStart) {
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string root = top / "root", shared = top / "shared";
  const uint16_t port = plat::testing::freePort();
  const std::string in = " --root " + shellQuoted(root);
  mustRun(kBin + "/cvreg" + in + " import " + shellQuoted(std::string(CV_SOURCE_DIR) + "/config/first-run.reg"));
  for (const char* value : {"ServerPort", "BroadcastPort"})
    mustRun(kBin + "/cvreg" + in + " add " + serverKey() + " /v " + value + " /t REG_DWORD /d " + std::to_string(port) +
            " /f >/dev/null");
  mustRun(kBin + "/cvregsvr" + in + " " + kBin + "/libCorvaneModule.so " + kBin + "/libZLControlService.so >/dev/null");
  mustRun(kBin + "/cvvault" + in + " install --register-root " + shellQuoted("Shared=" + shared) + " " +
          shellQuoted("<local>\\Shared\\Demo"));
  const std::string version = shared + "/Demo/1/00000001/00000001.bin";
  ASSERT_EQ(::mkdir((shared + "/Demo/1/00000001").c_str(), 0755), 0);
  mustRun("printf 'a stored version' > " + shellQuoted(version));
  // What an older build left: every folder 0755, every file 0644, the version 0444.
  mustRun("chmod -R u+rwX,go+rX " + shellQuoted(root) + " " + shellQuoted(shared) + " && chmod 0444 " +
          shellQuoted(version));
  // ... and the command stores' folder closed to the state root's group.
  ASSERT_EQ(::mkdir((root + "/RfCmds").c_str(), 0700), 0);

  Child service;
  const std::string out = top / "out.txt", err = top / "err.txt";
  ASSERT_TRUE(
      service.Start(kBin + "/CorvaneService", {"-Service"}, {"CORVANE_ROOT=" + root, "NOTIFY_SOCKET="}, out, err));
  ASSERT_TRUE(waitUntil([&] { return plat::testing::portAcceptsConnections(port); }, 10000)) << readText(err);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(20000), 0) << readText(err);

  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  for (const std::string& path : {root, root + "/registry.db", root + "/secrets", shared + "/Demo",
                                  shared + "/Demo/Demo.sqlite", shared + "/Demo/1"})
    EXPECT_EQ(mode(path) & S_IRWXO, 0u) << path << " " << std::oct << mode(path);
  EXPECT_EQ(mode(shared) & S_IRWXO, 05u) << "the archive root folder, maybe others' too, was changed";
  EXPECT_EQ(mode(root + "/RfCmds"), 0750u) << std::oct << mode(root + "/RfCmds");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try the version as the account nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(asAccount(nobody->pw_uid, nobody->pw_gid,
                      [&] {
                        const int fd = ::open(version.c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd >= 0) return 1;
                        return errno == EACCES ? 0 : 2;
                      }),
            0);
}
