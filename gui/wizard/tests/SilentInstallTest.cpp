// The silent installation as an administrator runs it: cvsetup in a process of its own
// on a fresh state root, read back with the real tools (cvreg export, getfacl, the
// vault control component that lists a folder's vaults, the server itself with cvfile).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ComputerName.h"
#include "IZLControl.h"
#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/Network.h"
#include "platform/testing/NssWrapper.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "wizard/WizardData.h"

using plat::testing::outputOf;
using plat::testing::run;
using plat::testing::shellQuoted;

namespace {

const std::string kBin = CV_BIN_DIR;
const std::string kServer = kServerKey;
constexpr uid_t kServiceUid = 54321;  // "vaultsvc" under nss_wrapper

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A GUID text as names of secrets are written: 8-4-4-4-12 lower-case hexadecimal digits.
bool isGuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Waits for a condition, checking it every few milliseconds, at most `ms`.
bool waitUntil(const std::function<bool()>& condition, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SilentInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* k = ::getenv("CORVANE_MACHINE_KEY")) savedKey_ = k;
    ::unsetenv("CORVANE_MACHINE_KEY");
    plat::resetRegistryForTests();
    root_.emplace();
    ASSERT_FALSE(root_->path().empty());
    rootArg_ = " --root " + shellQuoted(root_->path());
  }
  void TearDown() override {
    plat::resetRegistryForTests();
    root_.reset();
    if (savedKey_) ::setenv("CORVANE_MACHINE_KEY", savedKey_->c_str(), 1);
  }

  // Runs cvsetup with the arguments (and the shell text before it); its exit status.
  int cvsetup(const std::string& args, std::string* output = nullptr, const std::string& before = "") {
    plat::resetRegistryForTests();
    const int rc = run(before + shellQuoted(kBin + "/cvsetup") + rootArg_ + " " + args + " 2>&1", output);
    plat::resetRegistryForTests();
    return rc;
  }

  // The SQL login the settings hold, as the registry tool reads it.
  void expectStoredSqlLogin(const std::string& login) {
    std::string out;
    ASSERT_EQ(run(shellQuoted(kBin + "/cvreg") + rootArg_ + " query " + shellQuoted("HKLM\\" + kServer) +
                      " /v SqlUsername 2>&1",
                  &out),
              0);
    EXPECT_NE(out.find("REG_SZ    " + login), std::string::npos) << out;
  }

  // The product key as the registry tool exports it, with the state root's path as
  // <root> and every GUID text as <guid>; the GUIDs found go to `guids`.
  std::string exported(std::vector<std::string>* guids = nullptr) {
    const std::string file = root_->path() + "/export.reg";
    EXPECT_EQ(run(shellQuoted(kBin + "/cvreg") + rootArg_ + " export " +
                  shellQuoted(std::string("HKLM\\") + kProductKey) + " " + shellQuoted(file) + " >/dev/null"),
              0);
    std::string text = readText(file);
    std::filesystem::remove(file);
    for (size_t i = 0; i + 36 <= text.size(); ++i) {
      if (!isGuidText(text.substr(i, 36))) continue;
      if (guids) guids->push_back(text.substr(i, 36));
      text.replace(i, 36, "<guid>");
    }
    for (size_t at; (at = text.find(root_->path())) != std::string::npos;)
      text.replace(at, root_->path().size(), "<root>");
    return machineIndependent(text);
  }

  // The account lists name this machine's administrators' group under this computer's
  // name ("2HOST\sudo"), which differs between machines: a REG_MULTI_SZ value (hex(7),
  // UTF-16LE, continued over lines ending in a backslash) that holds it is written as
  // multi:"..." with <computer> and <admins> in its place (the group as getent finds
  // it: sudo, else wheel, else admin).
  static std::string machineIndependent(const std::string& text) {
    std::string group;
    for (const char* g : {"sudo", "wheel", "admin"})
      if (group.empty() && outputOf(std::string("getent group ") + g + " >/dev/null && echo yes") == "yes\n") group = g;
    const std::string computer = ComputerName::gzGetName();
    if (group.empty() || computer.empty()) return text;
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
      const size_t at = line.find("=hex(7):");
      if (at == std::string::npos) {
        out += line + "\n";
        continue;
      }
      std::string hex = line.substr(at + 8), whole = line;
      while (!hex.empty() && hex.back() == '\\' && std::getline(in, line)) {
        hex.pop_back();
        hex += line;
        whole += "\n" + line;
      }
      std::string decoded;  // UTF-16LE, ASCII here; NULs between the strings become '|'
      std::istringstream bytes(hex);
      std::vector<int> b;
      for (std::string part; std::getline(bytes, part, ',');) {
        part.erase(0, part.find_first_not_of(' '));
        if (!part.empty()) b.push_back(std::stoi(part, nullptr, 16));
      }
      for (size_t i = 0; i + 1 < b.size(); i += 2) decoded += b[i] ? static_cast<char>(b[i]) : '|';
      const std::string entry = computer + "\\" + group;
      const size_t found = decoded.find(entry);
      if (found == std::string::npos) {
        out += whole + "\n";
        continue;
      }
      decoded.replace(found, entry.size(), "<computer>\\<admins>");
      out += line.substr(0, 0) + whole.substr(0, at) + "=multi:\"" + decoded + "\"\n";
    }
    return out;
  }

  // Compares with a fixture; CV_UPDATE_GOLDEN=1 writes the fixture instead.
  static void expectGolden(const std::string& text, const std::string& name) {
    const std::string path = plat::testing::sourcePath("gui/wizard/tests/data/") + name;
    if (::getenv("CV_UPDATE_GOLDEN")) {
      std::ofstream(path, std::ios::binary) << text;
      return;
    }
    EXPECT_EQ(text, readText(path)) << "fixture " << path;
  }

  size_t secretCount() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(root_->path() + "/secrets", ec);
         it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  std::optional<plat::testing::TempStateRoot> root_;
  std::optional<std::string> savedKey_;
  std::string rootArg_;
};

}  // namespace

// On an empty state root: the kept answers and the applied settings, each against its
// fixture, with a secret behind every GUID; the Admin and SQL passwords come from
// standard input.
TEST_F(SilentInstall, AnEmptyStateRootGetsTheGoldenSettings) {
  std::string out;
  ASSERT_EQ(cvsetup("answers --root-folder " + shellQuoted(root_->path() + "/vaults") +
                        " --admin-password-file - --sql-user vaults --sql-password-file -",
                    &out, "printf 'admin pw\\nsql pw\\n' | "),
            0)
      << out;
  std::vector<std::string> guids;
  expectGolden(exported(&guids), "silent-install-answers.reg");
  ASSERT_EQ(guids.size(), 4u);  // Admin, directory account, share account, SQL login
  // In the order of their keys: Admin, LdapSettings, RootFolder, SQL.
  const std::vector<std::string> kept = {"admin pw", "", "", "sql pw"};
  for (size_t i = 0; i < guids.size(); ++i) EXPECT_EQ(gzRetrievePrivateData(guids[i]), kept[i]) << guids[i];

  ASSERT_EQ(cvsetup("apply", &out), 0) << out;
  guids.clear();
  expectGolden(exported(&guids), "silent-install-applied.reg");
  // Admin and the SQL login: the own users' log-in writes nothing of the directory (no
  // LdapUsers key, no secret of an empty directory account).
  ASSERT_EQ(guids.size(), 2u);
  std::multiset<std::string> secrets;
  for (const std::string& g : guids) secrets.insert(gzRetrievePrivateData(g));
  EXPECT_EQ(secrets, (std::multiset<std::string>{"admin pw", "sql pw"}));
  EXPECT_EQ(secretCount(), 2u);  // the kept answers' passwords are gone
  struct stat st {};
  ASSERT_EQ(::stat((root_->path() + "/vaults").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Passwords never come from the command line, nor from a file that others may read.
TEST_F(SilentInstall, PasswordsComeOnlyFromPrivateFilesOrStandardInput) {
  const std::string file = root_->path() + "/admin.pw";
  ASSERT_TRUE(plat::testing::writeWhole(file, "admin pw\n", 0644));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  std::string out;
  EXPECT_EQ(cvsetup("install --root-folder /srv/x --admin-password-file " + shellQuoted(file), &out), 1) << out;
  EXPECT_NE(out.find("may be read by others"), std::string::npos) << out;
  EXPECT_EQ(out.find("admin pw"), std::string::npos);
  // Nothing was written.
  EXPECT_NE(
      run(shellQuoted(kBin + "/cvreg") + rootArg_ + " query " + shellQuoted("HKLM\\" + kServer) + " >/dev/null 2>&1"),
      0);
  // No option takes a password itself: each one about a password names its file.
  std::string options;
  ASSERT_EQ(run("CORVANE_HELP_LIST=1 " + shellQuoted(kBin + "/cvsetup") + " --help", &options), 0);
  std::istringstream lines(options);
  int passwordOptions = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("password") == std::string::npos) continue;
    ++passwordOptions;
    EXPECT_EQ(line.substr(line.size() - 5), "-file") << line;
  }
  EXPECT_EQ(passwordOptions, 3) << options;  // Admin's, the SQL login's, the directory account's
}

// The account the service runs as (the state root's owner) gets full access to the root
// folder and everything in it, with a default entry on every folder; getfacl reads it
// back and the kernel lets that account write there.
TEST_F(SilentInstall, TheServiceAccountGetsFullAccessOnTheRootFolderTree) {
  plat::testing::TempDir accounts;
  plat::testing::NssWrapperFiles nss;
  ASSERT_TRUE(plat::testing::writeNssWrapperFiles(accounts.path(), {{"vaultsvc", kServiceUid, kServiceUid}}, {}, nss));
  ASSERT_EQ(::chown(root_->path().c_str(), kServiceUid, kServiceUid), 0);
  ASSERT_EQ(::chmod(root_->path().c_str(), 0755), 0);
  const std::string folder = root_->path() + "/vaults";
  std::filesystem::create_directories(folder + "/Parts/sub");
  ASSERT_TRUE(plat::testing::writeWhole(folder + "/Parts/Parts.keshdb", "[General]\nFileVersion=9.0\n"));
  ASSERT_TRUE(plat::testing::writeWhole(folder + "/Parts/sub/00000001", "version\n"));
  std::string environment = "env";
  for (const std::string& e : nss.environment) environment += " " + shellQuoted(e);
  // (Under AddressSanitizer the preloaded wrapper comes before its runtime, which the
  // runtime is told to accept, and the wrapper must not load the C library with its own
  // symbol lookup, which the runtime refuses.)
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment += " " +
                 shellQuoted("ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
                             "verify_asan_link_order=0") +
                 " NSS_WRAPPER_DISABLE_DEEPBIND=1";
  std::string out;
  ASSERT_EQ(cvsetup("install --root-folder " + shellQuoted(folder), &out, environment + " "), 0) << out;

  const std::string acl = outputOf("getfacl -R -n -p " + shellQuoted(folder));
  std::istringstream items(acl);
  std::string block, line;
  int folders = 0, files = 0;
  auto check = [&](const std::string& entry) {
    if (entry.empty()) return;
    const bool isFolder = entry.find("default:") != std::string::npos || entry.find("# file: " + folder + "\n") == 0 ||
                          entry.find("/sub\n") != std::string::npos || entry.find("/Parts\n") != std::string::npos;
    EXPECT_NE(entry.find("\nuser:54321:rwx\n"), std::string::npos) << entry;
    if (isFolder) {
      ++folders;
      EXPECT_NE(entry.find("\ndefault:user:54321:rwx\n"), std::string::npos) << entry;
    } else {
      ++files;
    }
  };
  while (std::getline(items, line)) {
    if (line.empty()) {
      check(block);
      block.clear();
    } else {
      block += line + "\n";
    }
  }
  check(block);
  EXPECT_EQ(folders, 3) << acl;
  EXPECT_EQ(files, 2) << acl;
  // The kernel agrees: the account may write in the tree (root may switch uids).
  EXPECT_EQ(
      run("setpriv --reuid=54321 --regid=54321 --clear-groups test -w " + shellQuoted(folder + "/Parts/sub/00000001")),
      0);
  EXPECT_EQ(run("setpriv --reuid=54321 --regid=54321 --clear-groups touch " + shellQuoted(folder + "/Parts/new")), 0);
}

// The vault folders already in the root folder are listed where the vault control
// component reads a folder's vaults.
TEST_F(SilentInstall, VaultsFoundInTheRootFolderAreListedByTheVaultControl) {
  const std::string folder = root_->path() + "/vaults";
  std::filesystem::create_directories(folder + "/Parts");
  ASSERT_TRUE(plat::testing::writeWhole(folder + "/Parts/Parts.keshdb", "[General]\nFileVersion=9.0\n"));
  std::string out;
  ASSERT_EQ(cvsetup("install --root-folder " + shellQuoted(folder), &out), 0) << out;
  // The setup is confirmed by one information line in the server's event log.
  std::string events;
  ASSERT_EQ(run(shellQuoted(kBin + "/cvevents") + rootArg_ + " 2>&1", &events), 0) << events;
  EXPECT_NE(events.find("Setup applied: archive root folder " + folder + "; "), std::string::npos) << events;
  EXPECT_NE(events.find("1 vault(s) found in the root folder registered (Parts), 0 already registered."),
            std::string::npos)
      << events;
  ASSERT_EQ(run(shellQuoted(kBin + "/cvregsvr") + rootArg_ + " " + shellQuoted(kBin + "/libZLControlService.so") +
                " >/dev/null"),
            0);
  plat::resetRegistryForTests();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    plat::ComPtr<IZLControl> control;
    ASSERT_EQ(CoCreateInstance(CLSID_ZLControl, control), S_OK);
    std::string folders, vaults;
    EXPECT_EQ(control->GetSubFolders("<local>", folders), S_OK);
    EXPECT_EQ(folders, "Archives");
    EXPECT_EQ(control->GetVaultsInFolder("<local>\\Archives", vaults), S_OK);
    EXPECT_EQ(vaults, "Parts");
  }
  CoUninitialize();
  plat::freeUnusedLibraries();
}

// The server started on a state root that cvsetup set up (as ./scripts/run.sh does)
// serves the vault Demo installed in its root folder: a file added comes back whole.
TEST_F(SilentInstall, AServerOnTheSetUpStateRootServesDemo) {
  std::string error;
  ASSERT_EQ(plat::regImportFile(std::string(CV_SOURCE_DIR) + "/config/first-run.reg", &error), ERROR_SUCCESS) << error;
  const uint16_t port = plat::testing::freePort();
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, kServer, "ServerPort", port), ERROR_SUCCESS);
  const std::string password = root_->path() + "/admin.pw";
  ASSERT_TRUE(plat::testing::writeWhole(password, "admin pw\n", 0600));
  std::string out;
  ASSERT_EQ(cvsetup("install --root-folder " + shellQuoted(root_->path() + "/vaults") + " --admin-password-file " +
                        shellQuoted(password),
                    &out),
            0)
      << out;
  ASSERT_EQ(run(shellQuoted(kBin + "/cvregsvr") + rootArg_ + " " + shellQuoted(kBin + "/libCorvaneModule.so") + " " +
                shellQuoted(kBin + "/libZLControlService.so") + " >/dev/null"),
            0);
  ASSERT_EQ(run(shellQuoted(kBin + "/cvvault") + rootArg_ + " install --description 'Demo vault' " +
                    shellQuoted("<local>\\Archives\\Demo") + " 2>&1",
                &out),
            0)
      << out;
  plat::resetRegistryForTests();

  plat::testing::Child service;
  const std::string serviceOut = root_->path() + "/out.txt", serviceErr = root_->path() + "/err.txt";
  ASSERT_TRUE(service.Start(kBin + "/CorvaneService", {"-Service"}, {"CORVANE_ROOT=" + root_->path(), "NOTIFY_SOCKET="},
                            serviceOut, serviceErr));
  auto logged = [](const std::string& text) {
    std::vector<plat::EventLogEntry> entries;
    plat::eventLogRead("VelloranCorvaneLog", entries);
    for (const auto& e : entries)
      if (!e.strings.empty() && e.strings[0].find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil([&] { return logged("Opened the database of vault 'Demo'"); }, 20000)) << readText(serviceErr);
  ASSERT_TRUE(waitUntil([&] { return logged("Started listening on"); }, 20000)) << readText(serviceErr);

  const std::string sent = root_->path() + "/sent.bin", back = root_->path() + "/back.bin";
  ASSERT_TRUE(plat::testing::writeWhole(sent, std::string(100000, 'v') + "the end\n"));
  const std::string client = shellQuoted(kBin + "/cvfile") + " --host 127.0.0.1 --port " + std::to_string(port);
  EXPECT_EQ(run(client + " add --vault Demo --file-id 7 --name a.bin " + shellQuoted(sent) + " 2>&1", &out), 0) << out;
  EXPECT_EQ(run(client + " get --vault Demo --file-id 7 --revision 1 --uid 1001 " + shellQuoted(back) + " 2>&1", &out),
            0)
      << out;
  EXPECT_EQ(readText(back), readText(sent));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(30000), 0) << readText(serviceErr);
}

namespace {

// One run of cvsetup in a sequence on one state root: what it is given, the exit status
// and the lines it must (and must not) write, and the account lists cvreg reads back.
struct SetupRun {
  const char* what;
  std::string args;   // after the verb install; <root> is the state root's path
  std::string input;  // standard input (the passwords), "" for none
  int status;
  std::vector<std::string> told;     // texts its output holds
  std::vector<std::string> notTold;  // texts it must not hold
  std::string canCreate, canAttach;  // UsersList of CanCreate and CanAttachTo afterwards
  std::string logged;                // the last event-log line it adds ("" none)
};

}  // namespace

class SilentInstallAgain : public SilentInstall {
 protected:
  // The REG_MULTI_SZ `value` of the server key's sub-key `key`, as cvreg query shows it
  // ("a\0b"); "<none>" when cvreg finds no such value.
  std::string listValue(const std::string& key, const std::string& value) {
    std::string out;
    if (run(shellQuoted(kBin + "/cvreg") + rootArg_ + " query " + shellQuoted("HKLM\\" + kServer + "\\" + key) +
                " /v " + value + " 2>/dev/null",
            &out) != 0)
      return "<none>";
    const std::string marker = "REG_MULTI_SZ    ";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return "<none>";
    const size_t end = out.find('\n', at);
    return out.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
  }
  // The event log's lines from the setup, as cvevents shows them (none before the
  // first); `sources` gets the source each is signed with.
  std::vector<std::string> setupLines(std::vector<std::string>* sources = nullptr) {
    std::string events;
    std::vector<std::string> lines;
    if (run(shellQuoted(kBin + "/cvevents") + rootArg_ + " 2>&1", &events) != 0) {
      EXPECT_NE(events.find("no event log"), std::string::npos) << events;  // none written yet
      return lines;
    }
    std::istringstream in(events);
    // Each entry: "#N <date> <time> information cat 0  <source>", then its text indented.
    std::string source = "<none>";
    const std::regex header(R"(^#[0-9]+ .* cat [0-9]+ +(\S+))");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, header)) source = m[1].str();
      const size_t text = line.find("Setup applied: ");
      if (text == std::string::npos) continue;
      lines.push_back(line.substr(text));
      if (sources) sources->push_back(source);
    }
    return lines;
  }
  // No answers are left kept (a refused run keeps none either).
  bool answersKept() {
    return run(shellQuoted(kBin + "/cvreg") + rootArg_ + " query " +
               shellQuoted("HKLM\\" + kServer + "\\InstallSettings") + " >/dev/null 2>&1") == 0;
  }
  // The event-log line of a first installation on <root>/vaults without vaults in it.
  std::string firstLine() const {
    return "Setup applied: archive root folder " + root_->path() +
           "/vaults; 1 account(s) may create vaults, 1 may attach them; Admin password set; 0 vault(s) found in the "
           "root folder registered, 0 already registered.";
  }
  // The configuration program's silent installation on the state root, with the
  // arguments after /setupsilent (and the shell text before it); its exit status.
  int setupSilent(const std::string& args, std::string* output, const std::string& before) {
    plat::resetRegistryForTests();
    const int rc = run(before + "CORVANE_ROOT=" + shellQuoted(root_->path()) + " QT_QPA_PLATFORM=offscreen " +
                           shellQuoted(kBin + "/CorvaneGUI") + " /setupsilent " + args + " 2>&1",
                       output);
    plat::resetRegistryForTests();
    return rc;
  }
  // Who runs the setup: cvsetup install, or CorvaneGUI /setupsilent.
  enum class Setup { Cvsetup, ConfigurationProgram };
  void runAll(const std::vector<SetupRun>& runs, Setup setup = Setup::Cvsetup) {
    for (const SetupRun& r : runs) {
      SCOPED_TRACE(r.what);
      std::string args = r.args;
      for (size_t at; (at = args.find("<root>")) != std::string::npos;) args.replace(at, 6, root_->path());
      const size_t before = setupLines().size();
      std::string out;
      const std::string input = r.input.empty() ? "" : "printf '" + r.input + "' | ";
      EXPECT_EQ(setup == Setup::Cvsetup ? cvsetup("install " + args, &out, input) : setupSilent(args, &out, input),
                r.status)
          << out;
      for (const std::string& text : r.told) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
      for (const std::string& text : r.notTold) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
      EXPECT_EQ(listValue("CanCreate", "UsersList"), r.canCreate);
      EXPECT_EQ(listValue("CanAttachTo", "UsersList"), r.canAttach);
      EXPECT_FALSE(answersKept());
      std::vector<std::string> sources;
      const std::vector<std::string> lines = setupLines(&sources);
      if (r.logged.empty()) {
        EXPECT_EQ(lines.size(), before);
      } else {
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), r.logged);
        // Signed by the program that ran the setup.
        EXPECT_EQ(sources.back(), setup == Setup::Cvsetup ? "cvsetup" : "CorvaneGUI");
      }
    }
  }
};

// The administrator's sequence: a first installation gives root the rights; a second
// run of the same script succeeds and changes nothing; a run that names other accounts,
// another root folder or another SQL login is refused with status 3, names the setting,
// what it holds and how to change it, and changes nothing (cvreg reads the lists back,
// cvevents the log); a password given again is a note. After the change the refusal
// named (cvreg add), the new accounts are the same as stored and the run succeeds.
// The server's log-in (creating and attaching vaults) is for the system accounts of
// CanCreate and CanAttachTo; the own user Admin is the built-in member of every vault and
// is not put on them. The help says what the install writes: it does not give Admin the
// rights of the accounts named.
TEST_F(SilentInstallAgain, TheHelpGivesCreateAndAttachToTheAccountsNamedNotToAdmin) {
  std::string out;
  ASSERT_EQ(cvsetup("install --root-folder " + shellQuoted(root_->path() + "/vaults") +
                        " --admin-password-file - --can-create root --can-attach root",
                    &out, "printf 'admin pw\\n' | "),
            0)
      << out;
  EXPECT_EQ(listValue("CanCreate", "UsersList"), "root");
  EXPECT_EQ(listValue("CanAttachTo", "UsersList"), "root");
  std::string help;
  ASSERT_EQ(run(shellQuoted(kBin + "/cvsetup") + " --help", &help), 0);
  std::string text;  // the help as one line
  for (char c : help) text += c == '\n' ? ' ' : c;
  const size_t admin = text.find("own user Admin");
  ASSERT_NE(admin, std::string::npos) << help;
  // The words about Admin, up to the next item of the list.
  const std::string aboutAdmin = text.substr(admin, text.find(", and ", admin) - admin);
  EXPECT_EQ(aboutAdmin.find("may create"), std::string::npos) << aboutAdmin;
  EXPECT_NE(aboutAdmin.find("member of every vault"), std::string::npos) << aboutAdmin;
  EXPECT_NE(text.find("system accounts who may create and attach vaults on the server (--can-create, --can-attach)"),
            std::string::npos)
      << help;
}

TEST_F(SilentInstallAgain, AGivenAnswerForAStoredSettingIsNamedNeverDropped) {
  const std::string same = "--root-folder <root>/vaults --can-create root --can-attach root";
  const std::string unchanged =
      "Setup applied: archive root folder unchanged; who may create and attach vaults unchanged; Admin password "
      "unchanged; registered vaults unchanged.";
  const std::string adminNote = "cvsetup: note: --admin-password-file not applied: the own user Admin's password";
  runAll({
      {"first installation",
       same + " --admin-password-file - --sql-user one --sql-password-file -",
       "admin pw\\nsql pw\\n",
       0,
       {},
       {"not applied"},
       "root",
       "root",
       firstLine()},
      {"the same script again", same, "", 0, {}, {"not applied"}, "root", "root", unchanged},
      {"the same accounts, other letter case and order",
       same + " --can-create ROOT --can-attach Root",
       "",
       0,
       {},
       {"not applied"},
       "root",
       "root",
       unchanged},
      {"other accounts",
       "--root-folder <root>/vaults --admin-password-file - --can-create cvadmin --can-attach cvadmin",
       "other pw\\n",
       3,
       {"cvsetup: --can-create not applied: the server key's CanCreate key holds root; ",
        "cvsetup: --can-attach not applied: the server key's CanAttachTo key holds root; ",
        "/v UsersList /t REG_MULTI_SZ /d 'cvadmin' /f", adminNote, "nothing was written"},
       {"other pw"},
       "root",
       "root",
       ""},
      {"one account more",
       same + " --can-create cvadmin",
       "",
       3,
       {"--can-create not applied"},
       {"--can-attach not applied"},
       "root",
       "root",
       ""},
      {"another root folder",
       "--root-folder <root>/elsewhere --can-create root --can-attach root",
       "",
       3,
       {"cvsetup: --root-folder not applied: the archive root folder setting (Computers) holds " + root_->path() +
        "/vaults; "},
       {"--can-create not applied"},
       "root",
       "root",
       ""},
      {"another SQL login",
       same + " --sql-user two --sql-password-file -",
       "sql pw\\n",
       3,
       {"cvsetup: --sql-user not applied: the server key's default SQL login (SqlUsername) holds one; "},
       {},
       "root",
       "root",
       ""},
      {"the same SQL login, its password again",
       same + " --sql-user one --sql-password-file -",
       "new sql pw\\n",
       0,
       {"cvsetup: note: --sql-password-file not applied"},
       {"new sql pw", "nothing was written"},
       "root",
       "root",
       unchanged},
      {"the Admin password again",
       same + " --admin-password-file -",
       "new pw\\n",
       0,
       {adminNote},
       {"new pw", "nothing was written"},
       "root",
       "root",
       unchanged},
  });
  EXPECT_FALSE(std::filesystem::exists(root_->path() + "/elsewhere"));
  // The SQL login is the first one still.
  expectStoredSqlLogin("one");

  // The change the refusal names, made with cvreg; then the script with the new accounts
  // matches what is stored.
  for (const char* key : {"CanCreate", "CanAttachTo"})
    ASSERT_EQ(run(shellQuoted(kBin + "/cvreg") + rootArg_ + " add " + shellQuoted("HKLM\\" + kServer + "\\" + key) +
                  " /v UsersList /t REG_MULTI_SZ /d 'cvadmin' /f >/dev/null"),
              0);
  runAll({{"the new accounts, as stored now",
           "--root-folder <root>/vaults --can-create cvadmin --can-attach cvadmin",
           "",
           0,
           {},
           {"not applied"},
           "cvadmin",
           "cvadmin",
           unchanged}});
}

// answers takes the same options and refuses the same way, keeping no answers.
TEST_F(SilentInstallAgain, AnswersRefusesAsInstallDoes) {
  runAll({{"first installation",
           "--root-folder <root>/vaults --can-create root --can-attach root",
           "",
           0,
           {},
           {},
           "root",
           "root",
           firstLine()}});
  std::string out;
  EXPECT_EQ(cvsetup("answers --root-folder " + shellQuoted(root_->path() + "/vaults") + " --can-attach cvadmin", &out),
            3)
      << out;
  EXPECT_NE(out.find("--can-attach not applied"), std::string::npos) << out;
  EXPECT_FALSE(answersKept());
  EXPECT_NE(cvsetup("apply", &out), 0) << out;  // nothing kept, nothing to apply
  EXPECT_EQ(listValue("CanAttachTo", "UsersList"), "root");
}

// A setup needed because one list is missing fills that list and keeps the accounts of
// the other: it never replaces a list that has accounts.
TEST_F(SilentInstallAgain, AMissingListIsFilledTheOtherKeepsItsAccounts) {
  ASSERT_EQ(run(shellQuoted(kBin + "/cvreg") + rootArg_ + " add " + shellQuoted("HKLM\\" + kServer + "\\CanCreate") +
                " /v UsersList /t REG_MULTI_SZ /d 'root' /f >/dev/null"),
            0);
  runAll({{"the missing list given",
           "--root-folder <root>/vaults --can-attach cvadmin",
           "",
           0,
           {},
           {"not applied"},
           "root",
           "cvadmin",
           firstLine()}});
}

// The default lists name this machine's administrators' group as "<computer>\\group";
// group:NAME on the command line names the same group.
TEST_F(SilentInstallAgain, AGroupByItsBareNameIsTheStoredGroup) {
  const std::string group = gzAdministratorsGroup();
  if (group.empty()) GTEST_SKIP() << "no administrators' group (sudo, wheel, admin) on this machine";
  runAll({{"first installation, the default lists", "--root-folder <root>/vaults", "", 0, {}, {}, "", "", firstLine()},
          {"the group by its bare name",
           "--root-folder <root>/vaults --can-create group:" + group + " --can-attach group:" + group,
           "",
           0,
           {},
           {"not applied"},
           "",
           "",
           "Setup applied: archive root folder unchanged; who may create and attach vaults unchanged; Admin password "
           "unchanged; registered vaults unchanged."},
          {"another group",
           "--root-folder <root>/vaults --can-create group:" + group + "x",
           "",
           3,
           {"--can-create not applied: the server key's CanCreate key holds group:" + ComputerName::gzGetName() + "\\" +
            group + "; "},
           {},
           "",
           "",
           ""}});
}

// The configuration program's silent installation refuses as cvsetup install does. A
// first CorvaneGUI /setupsilent sets the server up; the same command line again succeeds
// and logs every setting unchanged; another data folder or another SQL login is named
// with its switch and the stored value, nothing is written and the status is 3 (cvreg
// reads the first values back, cvevents the log); passwords given again are notes.
TEST_F(SilentInstallAgain, TheConfigurationProgramRefusesAsInstallDoes) {
  if (gzAdministratorsGroup().empty()) GTEST_SKIP() << "no administrators' group (sudo, wheel, admin) on this machine";
  const std::string same = "/data <root>/vaults /adminpwdfile - /sqllogin one /sqlpwdfile -";
  const std::string unchanged =
      "Setup applied: archive root folder unchanged; who may create and attach vaults unchanged; Admin password "
      "unchanged; registered vaults unchanged.";
  runAll(
      {
          {"first installation", same, "admin pw\\nsql pw\\n", 0, {}, {"not applied"}, "", "", firstLine()},
          {"the same command line again",
           same,
           "new admin pw\\nnew sql pw\\n",
           0,
           {"CorvaneGUI: note: /adminpwdfile not applied: the own user Admin's password stays as stored",
            "CorvaneGUI: note: /sqlpwdfile not applied: the default SQL login's password stays as stored"},
           {"nothing was written", "new admin pw", "new sql pw"},
           "",
           "",
           unchanged},
          {"another data folder",
           "/data <root>/elsewhere",
           "",
           3,
           {"CorvaneGUI: /data not applied: the archive root folder setting (Computers) holds " + root_->path() +
                "/vaults; ",
            "CorvaneGUI: nothing was written"},
           {"/sqllogin not applied"},
           "",
           "",
           ""},
          {"another SQL login",
           "/data <root>/vaults /sqllogin two /sqlpwdfile -",
           "sql pw\\n",
           3,
           {"CorvaneGUI: /sqllogin not applied: the server key's default SQL login (SqlUsername) holds one; "},
           {"/data not applied", "sql pw"},
           "",
           "",
           ""},
          {"no switches: the defaults are no answers", "", "", 0, {}, {"not applied"}, "", "", unchanged},
      },
      Setup::ConfigurationProgram);
  EXPECT_FALSE(std::filesystem::exists(root_->path() + "/elsewhere"));
  expectStoredSqlLogin("one");
  const std::string settings = exported();
  EXPECT_NE(settings.find("<root>/vaults"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("elsewhere"), std::string::npos) << settings;
}
