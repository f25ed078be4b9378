// The privileged road end to end. The server runs as one account (the service's, which
// owns the state root, as an installed server's does); the configuration program's
// presenters run as another account (an administrator in the state root's group, who may
// read the settings but write none of them), in the driver cvroaddriver. The road's
// launcher is the hook pkexec fills in the program: here a set-user-ID copy of setpriv
// that starts the helper as the service account (polkitd cannot run in the test's
// container: it needs the system bus). Every change is read back from outside: cvreg,
// cvlogin against the running server for the Admin password, cvbackup show; the
// service's state, stop and start as the administrator sees and asks them. An account
// the road refuses (its launcher answers as pkexec does when polkit says no) is told once
// and nothing changes on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "RegistryKeys.h"
#include "platform/ServiceControl.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempDir.h"

namespace {

using plat::testing::shellQuoted;

const std::string kBin = CV_BIN_DIR;
constexpr uid_t kService = 45941;  // accounts of no name, as an installed server's stands in
constexpr uid_t kAdmin = 45942;

std::string mustRun(const std::string& command) {
  std::string out;
  EXPECT_EQ(plat::testing::run(command + " 2>&1", &out), 0) << command << "\n" << out;
  return out;
}

std::string as(uid_t uid, const std::string& groups = "--clear-groups") {
  return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " " + groups + " ";
}

// Every file of a folder with its bytes, for "nothing changed".
std::string contentsOf(const std::string& top) {
  std::string all;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top))
    if (e.is_regular_file() && e.path().extension() != ".pid" &&
        e.path().filename().string().find("-shm") == std::string::npos)
      files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) all += f + "\n" + plat::testing::readWhole(f) + "\n";
  return all;
}

class RoadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the test needs two accounts (setpriv)";
    ASSERT_EQ(::chmod(top_.path().c_str(), 0755), 0);
    root_ = top_ / "root";
    port_ = plat::testing::freePort();
    const std::string in = " --root " + shellQuoted(root_);
    const std::string server = shellQuoted(std::string("HKLM\\") + kServerKey);
    mustRun(kBin + "/cvreg" + in + " import " + shellQuoted(std::string(CV_SOURCE_DIR) + "/config/first-run.reg"));
    for (const char* value : {"ServerPort", "BroadcastPort"})
      mustRun(kBin + "/cvreg" + in + " add " + server + " /v " + value + " /t REG_DWORD /d " + std::to_string(port_) +
              " /f");
    mustRun(kBin + "/cvreg" + in + " add " + server + " /v DefaultConnectType /t REG_DWORD /d 6 /f");
    mustRun(kBin + "/cvregsvr" + in + " " + kBin + "/libCorvaneModule.so " + kBin + "/libZLControlService.so");
    mustRun(kBin + "/cvvault" + in + " install --register-root " + shellQuoted("Vaults=" + root_ + "/vaults") + " " +
            shellQuoted("<local>\\Vaults\\Demo"));
    writePassword("old", "Adm1n-old");
    mustRun(kBin + "/cvvault" + in + " admin-password --password-file " + shellQuoted(top_ / "old"));
    // The state root becomes the service account's; the administrator is in its group.
    mustRun("chown -R " + std::to_string(kService) + ":" + std::to_string(kService) + " " + shellQuoted(root_));
    // The tools left it as an installed server has it: folders 0750, files 0640, the
    // secret store 0700 and the machine key 0600.
    struct stat secrets {};
    ASSERT_EQ(::stat((root_ + "/secrets").c_str(), &secrets), 0);
    ASSERT_EQ(secrets.st_mode & 077, 0u);
    // The launcher: set-user-ID like pkexec, it starts the helper as the service account.
    const std::string launch = top_ / "launch";
    std::filesystem::create_directory(launch);
    ::chmod(launch.c_str(), 0755);
    launcher_ = launch + "/setpriv";
    mustRun("cp /usr/bin/setpriv " + shellQuoted(launcher_) + " && chmod 4755 " + shellQuoted(launcher_));
    // A folder of the administrator's own for a new root folder.
    adminArea_ = top_ / "admin";
    std::filesystem::create_directory(adminArea_);
    ::chown(adminArea_.c_str(), kAdmin, kAdmin);
  }

  void writePassword(const std::string& name, const std::string& text) {
    mustRun("printf '%s\\n' " + shellQuoted(text) + " > " + shellQuoted(top_ / name) + " && chmod 0644 " +
            shellQuoted(top_ / name));
  }

  // The driver as the administrator, `input` on its standard input; its output.
  int drive(const std::string& launcher, const std::string& steps, const std::string& input, std::string& out) {
    const std::string command = "printf %s " + shellQuoted(input) + " | " +
                                as(kAdmin, "--groups=" + std::to_string(kService)) + kBin + "/cvroaddriver --root " +
                                shellQuoted(root_) + " --helper " + kBin + "/cvguihelper --cvbackup " + kBin +
                                "/cvbackup --launcher " + launcher + " -- " + steps + " 2>&1";
    return plat::testing::run(command, &out);
  }
  std::string viaService() const {
    return shellQuoted(launcher_) + " --reuid=" + std::to_string(kService) + " --regid=" + std::to_string(kService) +
           " --clear-groups";
  }
  // The server as the service account; false when it does not listen.
  bool startServer(plat::testing::Child& service) {
    if (!service.Start("/usr/bin/setpriv",
                       {"--reuid=" + std::to_string(kService), "--regid=" + std::to_string(kService), "--clear-groups",
                        kBin + "/CorvaneService", "-Service"},
                       {"CORVANE_ROOT=" + root_, "NOTIFY_SOCKET="}, top_ / "server.out", top_ / "server.err"))
      return false;
    return waitForPort();
  }
  bool waitForPort() {
    for (int i = 0; i < 400 && !plat::testing::portAcceptsConnections(port_); ++i) ::usleep(25000);
    return plat::testing::portAcceptsConnections(port_);
  }
  // A folder of the service account's, for archives to move to.
  std::string serviceFolder(const std::string& name) {
    const std::string folder = top_ / name;
    std::filesystem::create_directory(folder);
    ::chown(folder.c_str(), kService, kService);
    ::chmod(folder.c_str(), 0750);
    return folder;
  }
  std::string query(const std::string& key) {
    return mustRun(kBin + "/cvreg --root " + shellQuoted(root_) + " query " + shellQuoted("HKLM\\" + key) + " /s");
  }

  plat::testing::TempDir top_;
  std::string root_, launcher_, adminArea_;
  uint16_t port_ = 0;
};

TEST_F(RoadEndToEnd, EveryChangeOfAnAdministratorReachesTheServersStateRoot) {
  plat::testing::Child service;
  ASSERT_TRUE(startServer(service)) << plat::testing::readWhole(top_ / "server.err");

  // The administrator may not write the registry: every change takes the road.
  EXPECT_NE(plat::testing::run(as(kAdmin, "--groups=" + std::to_string(kService)) + "test -w " +
                               shellQuoted(root_ + "/registry.db")),
            0);
  const std::string parts = adminArea_ + "/Parts";
  std::string out;
  const int status = drive(viaService(),
                           "notifications 42 admin-password backup " + shellQuoted(top_ / "backups") +
                               " root-folder Parts " + shellQuoted(parts),
                           "Adm1n-old\nAdm1n-new\nBackup-pw-2\n", out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok notifications\nok admin-password\nok backup\nok root-folder\n");

  // Read back from outside.
  EXPECT_NE(query(std::string(kServerKey) + "\\Notifications").find("SendInterval    REG_DWORD    0x2a"),
            std::string::npos);
  const std::string folders = query(std::string(kComputersKey) + "\\<local>");
  EXPECT_NE(folders.find(parts), std::string::npos) << folders;
  EXPECT_TRUE(std::filesystem::is_directory(parts));
  const std::string shown = mustRun(kBin + "/cvbackup --root " + shellQuoted(root_) + " show");
  EXPECT_NE(shown.find(top_ / "backups"), std::string::npos) << shown;
  // The server takes the new Admin password and no longer the old one.
  writePassword("new", "Adm1n-new");
  writePassword("user", "B0b-pass");
  const std::string cvlogin = kBin + "/cvlogin --host 127.0.0.1 --port " + std::to_string(port_) + " --vault Demo ";
  std::string login;
  EXPECT_NE(plat::testing::run(cvlogin + "add-user --user Carol --password-file " + shellQuoted(top_ / "user") +
                                   " --admin-password-file " + shellQuoted(top_ / "old") + " 2>&1",
                               &login),
            0)
      << login;
  EXPECT_EQ(plat::testing::run(cvlogin + "add-user --user Bob --password-file " + shellQuoted(top_ / "user") +
                                   " --admin-password-file " + shellQuoted(top_ / "new") + " 2>&1",
                               &login),
            0)
      << login;

  // The service's state as the administrator sees it, and its stop and start through
  // the road (the pid file's lock tells the state; the helper signals and starts the
  // service as its own account).
  EXPECT_EQ(drive(viaService(), "service-state service-stop service-state", "", out), 0) << out;
  EXPECT_EQ(out, "running\nok service-stop\nstopped\n");
  EXPECT_EQ(service.Wait(20000), 0) << plat::testing::readWhole(top_ / "server.err");
  EXPECT_EQ(drive(viaService(), "service-start service-state", "", out), 0) << out;
  EXPECT_EQ(out, "ok service-start\nrunning\n");
  const pid_t started = plat::lockedPid(root_ + "/CorvaneService.pid");
  struct stat process {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(started)).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, kService);

  // Delete Folder through the road.
  EXPECT_EQ(drive(viaService(), "delete-folder " + shellQuoted("<local>\\Parts"), "", out), 0) << out;
  EXPECT_EQ(query(std::string(kComputersKey) + "\\<local>").find(parts), std::string::npos);

  // What the road wrote stays the service account's.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (e.path().filename() != "CorvaneService.pid") {
      EXPECT_EQ(st.st_uid, kService) << e.path();
    }
  }
  EXPECT_EQ(drive(viaService(), "service-stop", "", out), 0) << out;
  for (int i = 0; i < 400 && plat::lockedPid(root_ + "/CorvaneService.pid") > 0; ++i) ::usleep(25000);
  EXPECT_EQ(plat::lockedPid(root_ + "/CorvaneService.pid"), 0);
}

TEST_F(RoadEndToEnd, AnAccountTheRoadRefusesIsToldOnceAndNothingChanges) {
  const std::string before = contentsOf(root_);
  std::string out;
  // As pkexec ends when polkit does not authorise the user.
  const int status =
      drive("/bin/sh -c " + shellQuoted("exit 127") + " refused", "notifications 42 admin-password", "a\nb\n", out);
  EXPECT_EQ(status, 3) << "\n" << out;
  EXPECT_EQ(out.rfind("refused: This account may not change the Corvane server on this computer.", 0), 0u) << out;
  EXPECT_NE(out.find("polkit does not allow this account"), std::string::npos) << out;
  EXPECT_EQ(out.find("ok "), std::string::npos) << out;
  EXPECT_EQ(contentsOf(root_), before);
}

// Relocate on an installed server: the administrator agrees to stop the running service,
// every archive folder of the vault moves as the service account (through the road's
// relocate verb), the registry names the new folders, the service runs again and serves
// the vault's bytes from there.
TEST_F(RoadEndToEnd, RelocateMovesTheArchivesAsTheServiceAccountAndTheServerServesThem) {
  plat::testing::Child service;
  ASSERT_TRUE(startServer(service)) << plat::testing::readWhole(top_ / "server.err");
  const std::string sent = top_ / "sent.bin", back = top_ / "back.bin";
  mustRun("head -c 70000 /dev/urandom > " + shellQuoted(sent) + " && chmod 0644 " + shellQuoted(sent));
  const std::string client = kBin + "/cvfile --host 127.0.0.1 --port " + std::to_string(port_);
  mustRun(client + " add --vault Demo --file-id 7 --name a.bin " + shellQuoted(sent));

  const std::string moved = serviceFolder("moved");
  std::string out;
  EXPECT_EQ(drive(viaService(), "relocate Demo " + shellQuoted(moved) + " 16", "", out), 0) << out;
  EXPECT_NE(out.find("asked: The service must be stopped while archives are moved"), std::string::npos) << out;
  EXPECT_NE(out.find("\nok relocate\n"), std::string::npos) << out;
  EXPECT_EQ(service.Wait(20000), 0) << plat::testing::readWhole(top_ / "server.err");

  // The registry names the new folders; each is the service account's, the old ones are gone.
  const std::string table = query(std::string(kVaultsKey) + "\\Demo\\ArchiveTable");
  for (const char digit : std::string("0123456789ABCDEF")) {
    const std::string folder = moved + "/Demo/" + digit;
    EXPECT_NE(table.find(folder), std::string::npos) << table;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, kService) << folder;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/vaults/Demo/" + digit)) << digit;
  }
  // The road started the service again; it serves the bytes from the new folders.
  ASSERT_TRUE(waitForPort()) << out;
  mustRun(client + " get --vault Demo --file-id 7 --revision 1 --uid 1001 " + shellQuoted(back));
  EXPECT_EQ(plat::testing::readWhole(back), plat::testing::readWhole(sent));

  EXPECT_EQ(drive(viaService(), "service-stop", "", out), 0) << out;
  for (int i = 0; i < 400 && plat::lockedPid(root_ + "/CorvaneService.pid") > 0; ++i) ::usleep(25000);
  EXPECT_EQ(plat::lockedPid(root_ + "/CorvaneService.pid"), 0);
}

// A road that refuses the move (polkit says no to the relocate action only): one message,
// the archives stay where they were, the registry and every file are unchanged.
TEST_F(RoadEndToEnd, ARefusedRelocationLeavesEveryArchiveInPlace) {
  const std::string moved = serviceFolder("moved");
  const std::string before = contentsOf(root_);
  const std::string table = query(std::string(kVaultsKey) + "\\Demo\\ArchiveTable");
  const std::string refusing = "if [ \"$2\" = relocate ]; then exit 127; fi; exec " + viaService() + " \"$@\"";
  std::string out;
  EXPECT_EQ(drive("/bin/sh -c " + shellQuoted(refusing) + " refusing", "relocate Demo " + shellQuoted(moved) + " 16",
                  "", out),
            1)
      << out;
  EXPECT_NE(out.find("\nfailed relocate: Archive 0 could not be moved"), std::string::npos) << out;
  EXPECT_NE(out.find("0x80070005"), std::string::npos) << out;
  EXPECT_EQ(contentsOf(root_), before);
  EXPECT_EQ(query(std::string(kVaultsKey) + "\\Demo\\ArchiveTable"), table);
  EXPECT_TRUE(std::filesystem::is_empty(moved));
  for (const char digit : std::string("0123456789ABCDEF"))
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/vaults/Demo/" + digit)) << digit;
}

// New Root Folder on an installed server: the administrator may not write where the
// service keeps its folders, so the folder (every missing level) is made by the service
// account through the road's new-folder verb and registered; a folder nobody lets the
// service account make is told with the system's reason, not a bare "Invalid Folder!";
// a folder in the system's own folders or in the state root is refused and not made.
TEST_F(RoadEndToEnd, ANewRootFolderIsMadeByTheServiceAccount) {
  const std::string area = serviceFolder("service-area");
  const std::string rootOnly = top_ / "root-only";
  std::filesystem::create_directory(rootOnly);
  ::chmod(rootOnly.c_str(), 0755);
  const std::string made = area + "/Archives/Parts";
  std::string out;
  EXPECT_EQ(drive(viaService(), "root-folder Parts " + shellQuoted(made), "", out), 0) << out;
  EXPECT_EQ(out, "ok root-folder\n");
  for (const std::string& folder : {area + "/Archives", made}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_uid, kService) << folder;
  }
  EXPECT_NE(query(std::string(kComputersKey) + "\\<local>").find(made), std::string::npos);

  struct Case {
    const char* name;
    std::string path;
    const char* told;
  } cases[] = {
      {"a folder the service account may not make", rootOnly + "/New", "could not be created: Access is denied"},
      {"a system folder", "/etc/corvane-road-test-" + std::to_string(::getpid()), "could not be created"},
      {"inside the state root", root_ + "/inside", "could not be created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drive(viaService(), "root-folder Other " + shellQuoted(c.path), "", out), 1) << out;
    EXPECT_NE(out.find(c.told), std::string::npos) << out;
    EXPECT_EQ(out.find("Invalid Folder!"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(c.path));
  }
  EXPECT_EQ(query(std::string(kComputersKey) + "\\<local>").find("Other"), std::string::npos);
}

}  // namespace
