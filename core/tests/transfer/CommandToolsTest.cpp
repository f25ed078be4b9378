// The administrators' commands against a running server, as a user meets them: a get
// that fails or is stopped leaves the local file as it was; transfers and the vault
// check show one rewritten progress line on a terminal (run under script(1)) and
// nothing extra when piped; the vault tool's refusals carry their texts.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "TransferFixture.h"
#include "platform/Files.h"
#include "platform/testing/Child.h"

namespace transfertest {
namespace {

// Waits until `done` holds (a child wrote what the test waits for); false after the bound.
bool waitFor(const std::function<bool()>& done, int boundMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string contents(const std::string& path) {
  std::string text;
  plat::readFile(path, text);
  return text;
}

// The names in a folder that start with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
    ::closedir(dir);
  }
  return names;
}

std::string sha256Of(const std::string& path) {
  const std::string sum = plat::testing::outputOf("sha256sum " + shellQuoted(path));
  return sum.substr(0, sum.find(' '));
}

// What a command run under script(1) put on its terminal (carriage returns kept).
std::string onTerminal(const std::string& command) {
  return plat::testing::outputOf("script -qefc " + shellQuoted(command) + " /dev/null");
}

class CommandTools : public TransferTest {
 protected:
  std::vector<std::string> connection() const { return {"--host", "127.0.0.1", "--port", std::to_string(port_)}; }
  std::string cvfileLine(const std::string& rest) const {
    return shellQuoted(kBin + "/cvfile") + " --host 127.0.0.1 --port " + std::to_string(port_) + " " + rest;
  }
};

// A get (or get-backup) that fails, is interrupted or is killed leaves the local file as
// it was (its bytes by sha256sum, its mode); an interrupted one leaves no temporary file
// either. A get that succeeds replaces it with the version and keeps its mode.
TEST_P(CommandTools, AFailedOrStoppedGetLeavesTheLocalFileAsItWas) {
  const int32_t doc = 71;
  const Bytes version = pattern(6 << 20, 71);
  cvclient::FileClient adder(options());
  ASSERT_EQ(adder.AddFile(request(doc), cvclient::LocalSource{-1, file(version), -1}), S_OK) << adder.last().text;
  const std::string folder = root_->path() + "/local";
  ASSERT_TRUE(plat::makeDirs(folder));
  const std::string target = folder + "/keep.txt";
  ASSERT_EQ(plat::writeFileAtomic(target, "the local file as it was\n", 0640, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  const std::string before = sha256Of(target);
  // The interrupted cases need the default action of SIGINT in the child.
  ::signal(SIGINT, SIG_DFL);

  struct Case {
    const char* what;
    const char* operation;
    int32_t revision;
    int signal;  // sent once the command says it paused; 0: none
    int exitStatus;
    bool temporaryRemoved;
  };
  const Case cases[] = {
      {"a version that does not exist", "get", 5, 0, 1, true},
      {"a backup that does not exist", "get-backup", 1, 0, 1, true},
      {"interrupted (Ctrl-C)", "get", 1, SIGINT, 128 + SIGINT, true},
      {"terminated", "get", 1, SIGTERM, 128 + SIGTERM, true},
      {"killed", "get", 1, SIGKILL, 128 + SIGKILL, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = connection();
    for (const std::string& a :
         {std::string(c.operation), std::string("--vault"), kVault, std::string("--file-id"), std::to_string(doc),
          std::string("--revision"), std::to_string(c.revision), std::string("--uid"), std::string("7100"), target})
      args.push_back(a);
    const std::string err = root_->path() + "/get.err";
    plat::testing::Child get;
    ASSERT_TRUE(get.Start(kBin + "/cvfile", args,
                          {c.signal ? "CVFILE_TEST_PAUSE_AFTER_BYTES=1048576" : "CVFILE_TEST_PAUSE_AFTER_BYTES="},
                          root_->path() + "/get.out", err))
        << c.what;
    if (c.signal) {
      ASSERT_TRUE(waitFor([&] { return contents(err).find("paused") != std::string::npos; })) << c.what;
      // Part of the version is on the disk beside the file, not under its name.
      EXPECT_EQ(namesStartingWith(folder, ".keep.txt.part-").size(), 1u) << c.what;
      get.Signal(c.signal);
    }
    EXPECT_EQ(get.Wait(20000), c.exitStatus) << c.what << ": " << contents(err);
    EXPECT_EQ(sha256Of(target), before) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
    if (c.temporaryRemoved) {
      EXPECT_TRUE(namesStartingWith(folder, ".keep.txt.part-").empty()) << c.what;
    }
    for (const std::string& left : namesStartingWith(folder, ".keep.txt.part-"))
      ::unlink((folder + "/" + left).c_str());
  }

  std::string out;
  ASSERT_EQ(plat::testing::run(cvfileLine("get --vault " + kVault + " --file-id " + std::to_string(doc) +
                                          " --revision 1 --uid 7100 " + shellQuoted(target)),
                               &out),
            0)
      << out;
  EXPECT_EQ(sha256Of(target), sha256Of(file(version)));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(namesStartingWith(folder, "."), (std::vector<std::string>{".", ".."}));
}

// A get that names no version (neither --revision nor --uid) is refused in words with the
// usage status, and the local file stays as it was (the server would answer with the
// document's index, which is no stored file).
TEST_P(CommandTools, AGetWithoutAVersionIsRefusedInWords) {
  const int32_t doc = 72;
  cvclient::FileClient adder(options());
  ASSERT_EQ(adder.AddFile(request(doc), cvclient::LocalSource{-1, file(pattern(4000, 72)), -1}), S_OK)
      << adder.last().text;
  const std::string target = root_->path() + "/unversioned.txt";
  ASSERT_EQ(plat::writeFileAtomic(target, "the local file as it was\n", 0640, plat::kTempBesideTarget,
                                  plat::FolderSync::kIgnoreFailure),
            0);
  const std::string before = sha256Of(target);
  std::string out;
  EXPECT_EQ(plat::testing::run(
                cvfileLine("get --vault " + kVault + " --file-id " + std::to_string(doc) + " " + shellQuoted(target)) +
                    " 2>&1",
                &out),
            2)
      << out;
  EXPECT_NE(out.find("give its number with --revision R"), std::string::npos) << out;
  EXPECT_EQ(sha256Of(target), before);
}

// On a terminal an upload and a download each show one progress line that is rewritten
// ("\r") and cleared, with the bytes, the rate and the size; piped, the output is the
// summary line alone, as it always was.
TEST_P(CommandTools, TransfersShowOneProgressLineOnATerminalOnly) {
  const std::string source = file(pattern(8 << 20, 81));
  const std::string add = cvfileLine("add --vault " + kVault + " --file-id 81 --name big.bin " + shellQuoted(source));
  const std::string shown = onTerminal(add);
  EXPECT_NE(shown.find("\radd: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("of 8.0 MiB (100%)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" MiB/s"), std::string::npos) << shown;
  // Every progress text starts a rewrite of the same line: none ends in a line feed.
  EXPECT_EQ(std::regex_search(shown, std::regex("add: [0-9.]+ [KMG]?i?B of [^\\r\\n]*\\n")), false) << shown;

  const std::string out = root_->path() + "/piped.out", err = root_->path() + "/piped.err";
  ASSERT_EQ(plat::testing::run(cvfileLine("add --vault " + kVault + " --file-id 82 --name big.bin " +
                                          shellQuoted(source) + " >" + shellQuoted(out) + " 2>" + shellQuoted(err))),
            0);
  EXPECT_TRUE(std::regex_match(contents(out), std::regex("add: 8388608 bytes in [0-9.]+ s \\([0-9.]+ MiB/s\\)\\n")))
      << contents(out);
  EXPECT_EQ(contents(err), "");

  const std::string back = root_->path() + "/back.bin";
  const std::string got =
      onTerminal(cvfileLine("get --vault " + kVault + " --file-id 81 --revision 1 --uid 8100 " + shellQuoted(back)));
  EXPECT_NE(got.find("\rget: "), std::string::npos) << got;
  EXPECT_EQ(sha256Of(back), sha256Of(source));
}

// "-" as the local file: an upload from a pipe stores exactly the piped bytes (its size
// known only at its end), a download to "-" puts only the version's bytes on standard
// output (the summary goes to standard error), and no file named "-" is made.
TEST_P(CommandTools, ADashIsStandardInputAndOutputForTheFileTool) {
  const std::string source = file(pattern(3 << 20, 83));
  const std::string work = root_->path() + "/dash";
  ASSERT_TRUE(plat::makeDirs(work));
  const std::string cd = "cd " + shellQuoted(work) + " && ";
  std::string out;
  ASSERT_EQ(plat::testing::run(cd + "cat " + shellQuoted(source) + " | " +
                                   cvfileLine("add --vault " + kVault + " --file-id 83 --name piped.bin -") + " 2>&1",
                               &out),
            0)
      << out;
  EXPECT_NE(out.find("add: 3145728 bytes"), std::string::npos) << out;
  const std::string back = root_->path() + "/dash.out", err = root_->path() + "/dash.err";
  ASSERT_EQ(plat::testing::run(cd + cvfileLine("get --vault " + kVault + " --file-id 83 --revision 1 --uid 8300 -") +
                               " >" + shellQuoted(back) + " 2>" + shellQuoted(err)),
            0)
      << contents(err);
  EXPECT_EQ(sha256Of(back), sha256Of(source));
  EXPECT_NE(contents(err).find("get: 3145728 bytes"), std::string::npos) << contents(err);
  EXPECT_NE(::access((work + "/-").c_str(), F_OK), 0) << "a file named - was written";
  // Without --uid the server refuses a document's version with no more than
  // E_INVALIDARG: the tool says what is missing.
  ASSERT_NE(plat::testing::run(cd + cvfileLine("get --vault " + kVault + " --file-id 83 --revision 1 -") + " >" +
                               shellQuoted(back) + " 2>" + shellQuoted(err)),
            0);
  EXPECT_NE(contents(err).find("give --uid U"), std::string::npos) << contents(err);
}

// The vault tool: a vault that does not exist is named as such with the code's text,
// and the check of a vault shows one progress line on a terminal and only its result
// when piped.
TEST_P(CommandTools, VaultToolRefusalsAndProgress) {
  const std::string tool = shellQuoted(kBin + "/cvvault") + " --root " + shellQuoted(root_->path());
  for (const char* verb : {"analyze", "remove"}) {
    std::string out;
    EXPECT_EQ(plat::testing::run(tool + " " + verb + " Nope", &out), 1) << verb << ": " << out;
    EXPECT_NE(out.find("0x800404CD: The specified vault does not exist"), std::string::npos) << verb << ": " << out;
  }
  std::string piped;
  EXPECT_EQ(plat::testing::run(tool + " analyze " + kVault, &piped), 0) << piped;
  EXPECT_EQ(piped, "cvvault: " + kVault + ": 0 lock leftovers, 0 replication leftovers, 0 mismatches\n");
  const std::string shown = onTerminal(tool + " analyze " + kVault);
  EXPECT_NE(shown.find("\rcvvault: analysing " + kVault + ": step "), std::string::npos) << shown;
  // One line, rewritten: no step ends with a line feed.
  EXPECT_FALSE(std::regex_search(shown, std::regex("step [0-9]+ of [0-9]+[^\r]*\n"))) << shown;
  EXPECT_NE(shown.find("0 lock leftovers"), std::string::npos) << shown;
}

// The vault tool names the directory groups a synchronisation fills: vault groups of
// kind 1 with their directory names (read back with sqlite3); a name that a live group
// has already is left as it is, and a name without its domain is refused.
TEST_P(CommandTools, VaultToolNamesDirectoryGroups) {
  const std::string tool =
      shellQuoted(kBin + "/cvvault") + " --root " + shellQuoted(root_->path()) + " directory-groups " + kVault;
  std::string out;
  EXPECT_EQ(plat::testing::run(tool + " Engineers 2>&1", &out), 2) << out;
  EXPECT_NE(out.find("a directory group is named DOMAIN\\group: Engineers"), std::string::npos) << out;
  ASSERT_EQ(
      plat::testing::run(tool + " " + shellQuoted("CORVANE\\Engineers") + " " + shellQuoted("CORVANE\\Sales"), &out), 0)
      << out;
  EXPECT_EQ(out, "Engineers\tCORVANE\\Engineers\t\nSales\tCORVANE\\Sales\t\n");
  ASSERT_EQ(plat::testing::run(tool + " " + shellQuoted("OTHER\\engineers") + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("has a group engineers already"), std::string::npos) << out;
  EXPECT_EQ(sql("SELECT name, directory_name, group_kind FROM cv_agents WHERE agent_kind = 2 AND deleted = 0"
                " ORDER BY name_key"),
            "Engineers|CORVANE\\Engineers|1\nSales|CORVANE\\Sales|1\n");
}

INSTANTIATE_TEST_SUITE_P(CurrentEncrypted, CommandTools, ::testing::Values(Scheme{false, true}), schemeName);

}  // namespace
}  // namespace transfertest
