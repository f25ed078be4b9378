// The removal of a vault (`cvctl remove`) on a server of ours as a process of its own
// (core/testing/PeerServer.h), seen from outside: its archive files on disk, the
// server's open descriptors in /proc/<pid>/fd, its event log (cvevents) and its
// settings store (cvreg).
//  - a removal cut by a real SIGKILL of the server at varied moments is ended by the
//    next start, with a warning line, and nothing of the other vault is lost (the
//    moments come from a fixed seed, printed with each failure);
//  - a removal while another client adds to the vault leaves no document folder and
//    answers, and audits, what it did;
//  - a removal that cannot delete every folder says so;
//  - the server keeps no descriptor of a removed vault's files open.
// And the full disk: adds that fail there keep nothing of theirs open (the archive's
// file system can be remounted read-only), and the failures say their cause.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileClient.h"
#include "PeerServer.h"
#include "RegistryKeys.h"
#include "TestBytes.h"
#include "platform/Files.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TestMount.h"

namespace {

using coretest::documentFolderName;
using plat::testing::pathExists;
using plat::testing::shellQuoted;

constexpr const char* kPassword = "removal-pass";
// The vaults key as cvreg names it.
const std::string kVaultsKeyText = std::string("HKLM\\") + kVaultsKey;
const std::string kBin = CV_BIN_DIR;

// The regular files at the folder or below it.
std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) found.push_back(it->path().string());
  }
  return found;
}

// The process's open descriptors whose target lies at the folder or below it (a
// deleted file's target ends in " (deleted)").
std::vector<std::string> descriptorsBelow(pid_t pid, const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (!linkError && target.compare(0, folder.size() + 1, folder + "/") == 0) found.push_back(target);
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

class VaultRemovals : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    server_ = peertest::startAdministeredServer(dir_.path() + "/pam", kPassword, failure);
    ASSERT_TRUE(server_) << failure;
  }

  int cvctl(const std::string& args, std::string& out) {
    return peertest::runCvctl("127.0.0.1", server_->port(), plat::testing::currentAccount(), kPassword, args, &out);
  }
  int cvfile(const std::string& args, std::string& out) {
    return plat::testing::run(shellQuoted(kBin + "/cvfile") + " --host 127.0.0.1 --port " +
                                  std::to_string(server_->port()) + " " + args + " 2>&1",
                              &out);
  }
  bool vaultExists(const std::string& vault) {
    std::string out;
    return plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(server_->root()) + " query " +
                                  shellQuoted(kVaultsKeyText + "\\" + vault) + " 2>&1",
                              &out) == 0;
  }
  // Whether the server still runs, what it said on standard error and its last events.
  std::string serverState() {
    const std::string state =
        server_->pid() > 0 ? plat::testing::outputOf("ps -o stat= -p " + std::to_string(server_->pid())) : "";
    const bool alive = !state.empty() && state[0] != 'Z';
    return std::string(alive ? "the server runs" : "the server has ended") + "; its standard error:\n" +
           plat::testing::outputOf("tail -n 30 " + shellQuoted(server_->root() + "/err.txt") + " 2>&1") +
           "its last events:\n" + events(20);
  }
  // The last lines of the server's event log.
  std::string events(int last = 40) {
    return plat::testing::outputOf(shellQuoted(kBin + "/cvevents") + " --root " + shellQuoted(server_->root()) +
                                   " --last " + std::to_string(last) + " 2>&1");
  }

  cvclient::ClientOptions options() const {
    cvclient::ClientOptions o;
    o.port = server_->port();
    o.timeoutSeconds = 30;
    return o;
  }
  // A small document added through the server by a client of this process; the result.
  HRESULT add(const std::string& vault, int fileId, size_t size = 0) {
    const coretest::Bytes bytes = coretest::pattern(size ? size : 600 + fileId % 100, static_cast<uint32_t>(fileId));
    const std::string path = dir_.path() + "/in-" + vault + "-" + std::to_string(fileId);
    plat::writeFileAtomic(path, std::string(bytes.begin(), bytes.end()), 0644, plat::kTempBesideTarget,
                          plat::FolderSync::kIgnoreFailure);
    cvclient::FileClient client(options());
    cvclient::FileRequest r;
    r.vault = vault;
    r.fileId = fileId;
    r.fileName = "part.bin";
    r.dateStamp = 46000.5;
    const HRESULT hr = client.AddFile(r, cvclient::LocalSource{-1, path, -1});
    ::unlink(path.c_str());
    return hr;
  }
  // Documents 1..count added by four clients at once; how many were acknowledged.
  int addMany(const std::string& vault, int count) {
    std::atomic<int> next{1}, acknowledged{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&] {
        for (int id = next++; id <= count; id = next++)
          if (add(vault, id) == S_OK) ++acknowledged;
      });
    for (std::thread& t : clients) t.join();
    return acknowledged;
  }
  std::string archiveFolder(const std::string& vault, int folder) const {
    return server_->root() + "/vaults/" + vault + "/" + "0123456789ABCDEF"[folder];
  }
  std::string item(const std::string& vault, int fileId) const {
    return archiveFolder(vault, fileId % 16) + "/" + documentFolderName(fileId);
  }
  // The archive files of the vault still on disk (the vault folder's own files, its
  // settings file and database, are not archive files).
  std::vector<std::string> archiveFiles(const std::string& vault) const {
    std::vector<std::string> left;
    for (int f = 0; f < 16; ++f)
      for (std::string& file : filesBelow(archiveFolder(vault, f))) left.push_back(std::move(file));
    return left;
  }

  plat::testing::TempDir dir_;
  std::unique_ptr<peertest::PeerServer> server_;
};

// Removals of vaults of 160 documents, each cut by a SIGKILL of the server at a random
// moment once its deletion has begun, then a start on the same state root: no archive
// file of the removed vault is left, a removal that the kill cut off is ended with a
// warning line that says so, and every document of the server's other vault is still
// there.
TEST_F(VaultRemovals, KilledRemovalsLeaveNoArchiveFilesAfterTheNextStart) {
  const unsigned seed = 7601;
  std::mt19937 random(seed);
  for (int id = 1; id <= 8; ++id) ASSERT_EQ(add("T", id), S_OK);
  int cut = 0;
  const int kRounds = 6, kDocuments = 160;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    const std::string vault = "R" + std::to_string(round);
    std::string out;
    ASSERT_EQ(cvctl("install " + vault, out), 0) << out;
    ASSERT_EQ(addMany(vault, kDocuments), kDocuments);
    std::string removeOut;
    std::future<int> removal = std::async(std::launch::async, [&] { return cvctl("remove " + vault, removeOut); });
    // The kill comes once the deletion has begun (documents of archive folder 0, the
    // first one deleted, are going), at a moment of it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pathExists(item(vault, 16)) && pathExists(item(vault, 32)) && pathExists(item(vault, 48)) &&
           removal.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 12000)(random)));
    server_->kill();
    removal.get();
    server_->crash();
    // A key left is a removal the kill cut off (read while no server runs).
    const bool cutOff = vaultExists(vault);
    const size_t leftAtKill = archiveFiles(vault).size();
    cut += cutOff;
    ASSERT_TRUE(server_->start()) << server_->failure();
    // The start settles what the kill cut off (bounded): the key goes, then the line that
    // says so is written.
    const std::string endedLine = "The removal of vault '" + vault + "', which a stop of the server cut off, was ended";
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (vaultExists(vault) && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (cutOff && events().find(endedLine) == std::string::npos && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(vaultExists(vault)) << "the removed vault is there after the start\n" << serverState();
    const std::vector<std::string> left = archiveFiles(vault);
    EXPECT_TRUE(left.empty()) << left.size() << " archive files of the removed vault " << vault
                              << " stay after the start (" << leftAtKill << " at the kill):\n"
                              << joined(std::vector<std::string>(left.begin(),
                                                                 left.begin() + std::min<size_t>(left.size(), 5)))
                              << events();
    if (cutOff) {
      EXPECT_NE(events().find(endedLine), std::string::npos) << events();
    }
    for (int id = 1; id <= 8; ++id) EXPECT_TRUE(pathExists(item("T", id))) << "document " << id << " of T is gone";
  }
  std::printf("removals cut off with their key left: %d of %d\n", cut, kRounds);
  EXPECT_EQ(add("T", 9), S_OK) << "the other vault is served after the starts";
}

// Removals while four clients add new documents to the vault: once the removal has
// answered (and the adds in flight have ended), no archive folder of the vault is left,
// and the removal's answer and audit line say it was done in full.
TEST_F(VaultRemovals, ARemovalRacingAddsLeavesNothingAndSaysSo) {
  int leftOver = 0;
  const int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string vault = "Q" + std::to_string(round);
    std::string out;
    ASSERT_EQ(cvctl("install " + vault, out), 0) << out << "\n" << serverState();
    ASSERT_EQ(addMany(vault, 16), 16) << serverState();
    std::atomic<bool> stop{false};
    std::atomic<int> next{1000}, acknowledged{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      // A client stops at its first refused add (the vault is being removed, or gone).
      clients.emplace_back([&] {
        while (!stop && add(vault, next++) == S_OK) ++acknowledged;
      });
    // The removal comes while the clients add.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (acknowledged < 8 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int removed = cvctl("remove " + vault, out);
    stop = true;
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(removed, 0) << out << "\n" << serverState();
    const std::vector<std::string> left = archiveFiles(vault);
    std::vector<std::string> folders;
    for (int f = 0; f < 16; ++f)
      if (pathExists(archiveFolder(vault, f))) folders.push_back(archiveFolder(vault, f));
    if (!left.empty() || !folders.empty()) ++leftOver;
    EXPECT_TRUE(left.empty() && folders.empty())
        << "the removal left " << left.size() << " files and " << folders.size() << " archive folders:\n"
        << joined(left) << joined(folders);
    const std::string log = events(400);
    const size_t audit = log.rfind("Remove vault '" + vault + "'");
    ASSERT_NE(audit, std::string::npos) << log;
    const std::string auditLine = log.substr(audit, log.find('\n', audit) - audit);
    EXPECT_NE(auditLine.find(": done."), std::string::npos) << auditLine;
    // The entry's code, on the line before: S_OK, not S_FALSE.
    const size_t lineStart = log.rfind('\n', audit);
    const size_t headerStart = lineStart == std::string::npos ? std::string::npos : log.rfind('\n', lineStart - 1);
    const std::string header = headerStart == std::string::npos
                                   ? log.substr(0, lineStart)
                                   : log.substr(headerStart + 1, lineStart - headerStart - 1);
    EXPECT_NE(header.find("[0x00000000]"), std::string::npos) << header << "\n" << auditLine;
    EXPECT_FALSE(vaultExists(vault));
    EXPECT_NE(add(vault, 5000), S_OK) << "a removed vault took an add";
    EXPECT_FALSE(pathExists(item(vault, 5000)));
  }
  std::printf("removals racing adds that left something: %d of %d\n", leftOver, kRounds);
}

// A removal that cannot delete every archive folder (one of its archive table's rows names
// the folder of the server's other vault, which stays) says so: cvctl's words, a warning
// in the event log, and an audit line that says "done in part", not "done".
TEST_F(VaultRemovals, APartialRemovalSaysItWasPartial) {
  std::string out;
  ASSERT_EQ(cvctl("install P", out), 0) << out;
  ASSERT_EQ(add("T", 3), S_OK);
  const std::string other = server_->root() + "/vaults/T";
  ASSERT_EQ(plat::testing::run(shellQuoted(kBin + "/cvreg") + " --root " + shellQuoted(server_->root()) + " add " +
                                   shellQuoted(kVaultsKeyText + "\\P\\ArchiveTable") +
                                   " /v ArchiveTable5 /t REG_SZ /d " + shellQuoted(other) + " /f 2>&1",
                               &out),
            0)
      << out;
  EXPECT_EQ(cvctl("remove P", out), 0) << out;
  EXPECT_NE(out.find("could not be deleted"), std::string::npos) << out;
  EXPECT_TRUE(pathExists(item("T", 3))) << "the other vault's document went with the removal";
  const std::string log = events(10);
  EXPECT_NE(log.find("Vault 'P' was removed, but not all of its archive folders could be deleted"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Remove vault 'P' by '" + plat::testing::currentAccount() + "' from 127.0.0.1: done in part"),
            std::string::npos)
      << log;
  EXPECT_FALSE(vaultExists("P"));
}

// After adds to four documents and reads of them, the removal of the vault leaves no
// descriptor of the server open in the vault's folders.
TEST_F(VaultRemovals, TheServerKeepsNoDescriptorOfARemovedVaultOpen) {
  std::string out;
  ASSERT_EQ(cvctl("install D", out), 0) << out;
  for (int id = 1; id <= 4; ++id) ASSERT_EQ(add("D", id), S_OK);
  const std::string folder = server_->root() + "/vaults/D";
  ASSERT_EQ(cvctl("remove D", out), 0) << out;
  const std::vector<std::string> open = descriptorsBelow(server_->pid(), folder);
  EXPECT_TRUE(open.empty()) << "the server keeps " << open.size() << " descriptors of the removed vault open:\n"
                            << joined(open);
}

// Adds that fail on a full archive file system (a 1 MiB tmpfs over archive folder 0 of
// vault T) keep nothing of what they made and took away again open in the server, and
// what the server keeps of a document there is open for reading only, so the file
// system can be remounted read-only at once; a version then refused by the read-only
// file system says why in the event log.
TEST_F(VaultRemovals, AddsThatFailOnAFullDiskKeepNothingOpenAndSayWhy) {
  const std::string folder = archiveFolder("T", 0);
  plat::testing::TestMount disk = plat::testing::TestMount::tmpfs(folder, "1m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
  ASSERT_EQ(add("T", 16), S_OK);  // a document there before the disk is full
  // Documents 0x40 and 0x50 lie in folder 0; each is larger than the file system.
  EXPECT_NE(add("T", 0x40, 2 << 20), S_OK);
  EXPECT_NE(add("T", 0x50, 2 << 20), S_OK);
  EXPECT_FALSE(pathExists(item("T", 0x40)));
  EXPECT_FALSE(pathExists(item("T", 0x50)));
  // Descriptors of document 0x10 may stay (its folder and index, both read-only); none of
  // what the failed adds made and took away again.
  std::vector<std::string> failed;
  for (const std::string& target : descriptorsBelow(server_->pid(), folder))
    if (target.find(" (deleted)") != std::string::npos || target.find(documentFolderName(0x40)) != std::string::npos ||
        target.find(documentFolderName(0x50)) != std::string::npos)
      failed.push_back(target);
  EXPECT_TRUE(failed.empty()) << "the server keeps " << failed.size()
                              << " descriptors of what the failed adds made open:\n"
                              << joined(failed);
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << "remounting the archive file system read-only: " << std::strerror(errno) << "\n"
      << joined(descriptorsBelow(server_->pid(), folder));
  // A new version of the document there is refused by the read-only file system, and
  // the log says so.
  const std::string path = dir_.path() + "/v2.bin";
  plat::writeFileAtomic(path, std::string(900, 'v'), 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure);
  std::string out;
  EXPECT_NE(cvfile("put --vault T --file-id 16 --revision 1 --name part.bin " + shellQuoted(path), out), 0) << out;
  const std::string log = events(12);
  EXPECT_NE(log.find("Read-only file system"), std::string::npos) << log;
}

}  // namespace
