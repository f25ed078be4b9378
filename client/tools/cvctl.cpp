// cvctl: the control commands of a Corvane server, for administrators (cvctl --help,
// man cvctl).
//
//   cvctl --host H --port P [--old-crypt] [--aes128] [--timeout S]
//         [--user U [--domain D] [--password-fd N] | --ticket] [--ignore-rights] COMMAND ...
//
//   servername                       the server's name
//   login                            logs in and prints the rights it gave
//   vaults [FOLDER]                  the vaults of a folder (default: the top folder;
//                                    computers' folders such as "<local>" lie below it)
//   folders [FOLDER]                 the sub-folders of a folder
//   exists VAULT                     whether the vault exists
//   folder VAULT                     the folder that holds the vault
//   info VAULT NAME...               values of the vault's settings
//   install VAULT [--set NAME=VALUE...]
//                                    installs a vault: a bare name goes into the folder
//                                    <local>\Vaults (else the one root folder below
//                                    <local>), or give FOLDER\VAULT; --set Description=T,
//                                    VaultID=GUID (made when not given), VaultType=N
//                                    (after a VaultID); other names become text values
//                                    of the vault's key. Its database is made on SQLite
//                                    in its folder and the server serves it at once
//   properties get VAULT KEY...
//   properties set VAULT --set KEY=VALUE...
//   remove VAULT
//   move-archive VAULT N FOLDER      moves archive folder N (0-15) of the vault to FOLDER
//                                    on the server's computer; the server holds the
//                                    vault's requests off meanwhile (they wait, then go on)
//   eventlog                         the server's event log, oldest first
//   analyse VAULT [--repair]         checks the vault's archive folders (and repairs)
//   check VAULT [--skip-missing]     checks the vault's archive folders against its
//                                    database, each finding shown as it comes; a folder
//                                    the database does not know gets a note of what to
//                                    do with it (it stays until removed by hand)
//   repair KIND VAULT [--skip-missing]
//                                    the same check, mending what it finds: KIND index,
//                                    dates, references, gzip or servers (missing
//                                    files from the vault's other servers)
//   sqlinfo VAULT [--show-password]  the vault's database connection data
//   works [--mask M]                 the works and their state and last message
//   work ID                          one work's data and its log
//   question ID                      the question a suspended work asks
//   answer ID BUTTON                 answers it (ok, cancel, abort, retry, ignore, yes,
//                                    no or the button's number)
//   cancel-work ID
//   delete-work ID                   forgets a finished (or still queued) work
//   upgrade VAULT-ID [--follow] [--answer BUTTON]
//                                    starts the upgrade of the vault (its identifier) and
//                                    prints the work's id; --follow shows its progress and
//                                    log as they come, puts its questions to the caller
//                                    (or answers them with --answer) and waits for its end
//   sync VAULT [--follow] [--run-number N] [--scheduled]
//                                    starts the directory synchronisation of the vault: one
//                                    run now (its number N, default the seconds since
//                                    2020-01-01 UTC, so each run gets a new one) and prints
//                                    the work's id; --follow shows its log and waits for
//                                    its end; --scheduled sets up the vault's scheduled
//                                    synchronisation instead
//   test-replication VAULT SERVER-ID whether the server can fetch the vault's files from
//                                    another server of the vault (its id in the vault
//                                    database); exit 1 when it cannot
//
// Each call opens one control connection, logs in first when the command needs a right
// (or --user or --ticket is given), runs the command and closes the connection. With
// --ticket the log-in uses the caller's Kerberos ticket ($KRB5CCNAME) and no password.
// The password comes
// from the descriptor of --password-fd (its first line), else from the environment
// variable CORVANE_PASSWORD, else from the terminal without echo; never from the command
// line, and it is never printed. Exit status: 0 success, 1 the command failed, 2 usage
// error, 3 the connection or the log-in failed.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ControlClient.h"
#include "ControlRights.h"
#include "LoginClient.h"
#include "Operations.h"
#include "UnknownFolderText.h"
#include "platform/CommandLine.h"
#include "platform/ProgressLine.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;

const plat::CommandHelp kHelp{
    "cvctl",
    "cvctl --host H --port P [--old-crypt] [--aes128] [--timeout S]\n"
    "             [--user U [--domain D] [--password-fd N] | --ticket] [--ignore-rights] COMMAND ...",
    "Runs one control command of a Corvane server on an encrypted control connection.\n"
    "It logs in first when the command needs a right (or --user or --ticket is given).",
    {
        {"servername", "", "the server's name"},
        {"login", "", "logs in and prints the rights it gave (attach, create)"},
        {"vaults", "FOLDER", "the vaults of a folder, e.g. \"<local>\\Vaults\" (exit 1 when there is no such folder)"},
        {"folders", "FOLDER", "the sub-folders of a folder, e.g. \"<local>\" (exit 1 when there is no such folder)"},
        {"exists", "VAULT", "whether the vault exists (exit 1 when not)"},
        {"folder", "VAULT", "the folder that holds the vault"},
        {"info", "VAULT NAME...",
         "values of the vault's settings file (Server, SQLDbName, FileVersion, VaultID); Description: properties get"},
        {"install", "VAULT [--set NAME=VALUE...]",
         "installs a vault and its database; a bare name goes into <local>\\Vaults"},
        {"properties", "get VAULT KEY... | set VAULT --set KEY=VALUE...", "reads or writes the vault's properties"},
        {"remove", "VAULT", "removes the vault"},
        {"move-archive", "VAULT N FOLDER",
         "moves archive folder N (0-15) of the vault to FOLDER on the server's computer; the vault's requests wait "
         "meanwhile"},
        {"setup-users", "VAULT", "gives the vault own user lists (copied from the server's) to replicate"},
        {"update-users", "VAULT", "fetches the vault's newest users file from another server and applies it"},
        {"eventlog", "", "the server's event log, oldest first (time, level, code, source, routine, message)"},
        {"analyse", "VAULT [--repair]", "checks the vault's archive folders (and repairs them)"},
        {"check", "VAULT [--skip-missing]",
         "checks the vault's archive folders against its database; each record as it comes"},
        {"repair", "KIND VAULT [--skip-missing]",
         "the check, mending its findings: KIND index, dates, references, gzip or servers"},
        {"sqlinfo", "VAULT [--show-password]", "the vault's database connection data"},
        {"works", "[--mask M]", "the works: id, state, progress, name, last message"},
        {"work", "ID", "one work's data and its log"},
        {"question", "ID", "the question a suspended work asks"},
        {"answer", "ID BUTTON", "answers it: ok, cancel, abort, retry, ignore, yes, no or the button's number"},
        {"cancel-work", "ID", "cancels a work"},
        {"delete-work", "ID", "forgets a finished (or still queued) work"},
        {"upgrade", "VAULT-ID [--follow] [--answer BUTTON]",
         "starts the upgrade of the vault (its identifier); --follow shows its progress and log, asks its "
         "questions and waits for its end"},
        {"sync", "VAULT [--follow] [--run-number N] [--scheduled]",
         "starts the directory synchronisation of the vault (one run now, or --scheduled its schedule); --follow "
         "shows the run's log and waits for its end"},
        {"reload-replication", "VAULT",
         "reads the replicated vault's schedules and servers again from its database (after a change there)"},
        {"test-replication", "VAULT SERVER-ID",
         "whether the server can fetch the vault's files from the server of that id in the vault database"
         " (a log-in; exit 1 when it cannot)"},
    },
    "The password comes from --password-fd (the descriptor's first line), the variable\n"
    "CORVANE_PASSWORD or the terminal without echo; never from the command line, and it is\n"
    "never printed. --ticket logs in with the caller's Kerberos ticket ($KRB5CCNAME).\n"
    "The host is --host only: -h asks for this help.\n"
    "install: --set Description=TEXT, VaultID=GUID (made when not given), VaultType=N (after a\n"
    "VaultID); a bare VAULT goes into <local>\\Vaults, else the one root folder below <local>,\n"
    "or give FOLDER\\VAULT; the database is made on SQLite in the vault's folder.\n"
    "check, repair: each status record is printed as it comes, \"[DONE/TOTAL] TEXT\"; Ctrl-C asks\n"
    "the server to stop at its next record (an error record and the closing record follow).\n"
    "A record about a folder the vault database does not list says so (a document being added,\n"
    "or one removed from the database) and is followed by a \"note:\" line: nothing removes it.\n"
    "--skip-missing passes over documents whose folder is not on this server.\n"
    "upgrade --follow: the log lines go to standard output as they come, the progress to a\n"
    "terminal's line; a question is asked on the terminal (or standard input) unless --answer\n"
    "gives the button; exit 0 when the upgrade is done, 1 when it failed or was rolled back.\n"
    "sync: prints the work's id (exit 1 when the vault has no directory synchronisation\n"
    "settings); --follow shows the run's log as it comes and waits for its end: exit 0 when the\n"
    "run took place, 1 when it failed or was cancelled.\n"
    "Exit status: 0 done, 1 the command failed, 2 usage error, 3 no connection or a failed log-in.",
    "commands"};

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "cvctl: %s\n", problem.c_str());
  std::fprintf(stderr, "usage: %s\nRun cvctl --help for the commands and options.\n", kHelp.usage);
  return kExitUsage;
}

// The password, wiped when the command ends.
struct Secret {
  std::string text;
  ~Secret() { cvclient::gvWipeText(text); }
};

// What is true about an unknown document folder, printed in place of the check's record
// about it. That record (its wording is fixed for the clients that recognise it) says
// the document was deleted and the folder goes at the next archive clean up; neither
// need hold: the folder of a document just stored (cvfile add, or a client that has not
// yet recorded it) is not listed by the database either, and the clean up removes only
// what the database marks destroyed, as no repair touches such a folder.
std::string unknownFolderText(const UnknownFolderRecord& record) {
  return "Folder " + record.folder + " (ID = " + record.id +
         ") holds files of a document the vault database does not list: one being added now whose document is "
         "not yet recorded, or one removed from the database. Nothing removes it by itself.";
}
std::string unknownFolderAdvice(const UnknownFolderRecord&) {
  return "    note: if no one is adding that document, inspect the folder, then move it out of the archive root or "
         "delete it by hand.";
}

// Set by Ctrl-C during a check or repair: the next record asks the server to stop.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void onInterrupt(int) { g_interrupted = 1; }

// The repair kinds of `repair`, in the order of their commands (162 on); "servers" is 166.
int repairKind(const std::string& kind) {
  static const char* kinds[] = {"index", "dates", "references", "gzip", "servers"};
  for (int i = 0; i < 5; ++i)
    if (kind == kinds[i]) return i + 1;
  return 0;
}

bool parseInt(const std::string& v, long min, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  const long x = std::strtol(v.c_str(), &end, 0);
  if (v.empty() || *end != 0 || errno != 0 || x < min || x > max) return false;
  out = x;
  return true;
}

std::string hex(int32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
  return b;
}

const char* levelName(uint32_t level) {
  if (level == cvclient::kEventLevelError) return "error";
  if (level == cvclient::kEventLevelWarning) return "warning";
  return "info";
}

const char* workStateName(int32_t state) {
  switch (state) {
    case 1:
      return "queued";
    case 2:
      return "running";
    case 4:
      return "done";
    case 8:
      return "failed";
    case 16:
      return "suspended";
    case 32:
      return "cancelled";
    default:
      return "new";
  }
}

// The right a command needs (0 none, 1 attach, 2 create). A command that needs a proven
// log-in but no right (update-users, test-replication) counts as attach here: it logs in
// all the same.
// The control command a verb sends first (0: none, or only reads that need no right).
int32_t commandOf(const std::string& verb, const std::string& sub) {
  static const std::map<std::string, int32_t> commands = {{"servername", Op_SCGetServerName},
                                                          {"vaults", Op_SCGetVaultsInFolder},
                                                          {"folders", Op_SCGetSubFolders},
                                                          {"exists", Op_SCDoesVaultExist},
                                                          {"folder", Op_SCGetVaultFolder},
                                                          {"info", Op_SCGetVaultInfo},
                                                          {"install", Op_SCInstallVault},
                                                          {"remove", Op_SCRemoveVault},
                                                          {"eventlog", Op_SCGetLogFile},
                                                          {"analyse", Op_SCAnalyze},
                                                          {"check", Op_SCArchiveTable1},
                                                          {"repair", Op_SCArchiveTable1},
                                                          {"sqlinfo", Op_SCGetSqlInfo},
                                                          {"works", Op_SCGetWorkIDs},
                                                          {"work", Op_SCGetWorkData},
                                                          {"question", Op_SCGetResolveData},
                                                          {"answer", Op_SCSetResolveData},
                                                          {"cancel-work", Op_SCCancelWork},
                                                          {"delete-work", Op_SCDeleteWork},
                                                          {"upgrade", Op_SCUpgradeVault},
                                                          {"sync", Op_SCDoADSync},
                                                          {"test-replication", Op_SCTestReplication},
                                                          {"setup-users", Op_SCSetupReplicatedUsers},
                                                          {"update-users", Op_SCUpdateReplicatedUsers},
                                                          {"reload-replication", Op_SCReloadReplicationSchedules},
                                                          {"move-archive", Op_SCMoveArchive}};
  if (verb == "properties") return sub == "set" ? Op_SCSetProperties : Op_SCGetProperties;
  auto it = commands.find(verb);
  return it == commands.end() ? 0 : it->second;
}

// The rights the verb's command needs, from the server's own table.
int neededRight(const std::string& verb, const std::string& sub) {
  const int32_t code = commandOf(verb, sub);
  return code == 0 ? 0 : giControlCommandRights(code);
}

// A message box's button by name or number; 0 when unknown.
int32_t buttonOf(const std::string& text) {
  static const char* names[] = {"ok", "cancel", "abort", "retry", "ignore", "yes", "no"};
  for (int i = 0; i < 7; ++i)
    if (text == names[i]) return i + 1;
  long n = 0;
  return parseInt(text, 1, 10, n) ? static_cast<int32_t>(n) : 0;
}

// Reads the administrator's answer to a question: from the terminal when there is one,
// else a line of standard input. 0 when none could be read.
int32_t askButton(int32_t type) {
  static const char* choices[] = {"ok", "ok/cancel", "abort/retry/ignore", "yes/no/cancel", "yes/no", "retry/cancel"};
  const int buttons = type & 0x0F;
  const std::string prompt = std::string("Answer (") + (buttons <= 5 ? choices[buttons] : "button number") + "): ";
  FILE* tty = std::fopen("/dev/tty", "r+");
  FILE* in = tty ? tty : stdin;
  FILE* out = tty ? tty : stderr;
  int32_t button = 0;
  char line[64];
  while (button == 0) {
    std::fputs(prompt.c_str(), out);
    std::fflush(out);
    if (!std::fgets(line, sizeof line, in)) break;
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // An answer read from a pipe was not echoed: the prompt's line is ended here.
    if (!tty) std::fprintf(out, "%s\n", text.c_str());
    button = buttonOf(plat::asciiLower(text));
  }
  if (tty) std::fclose(tty);
  return button;
}

// Follows a work to its end: new log lines to standard output as they come, the status
// and fraction on a terminal's progress line, each question to the caller (or answered
// with `given`). 0 when the work is done, 1 when it failed or was cancelled.
int followWork(cvclient::ControlClient& client, int32_t id, int32_t given, const char* doing) {
  plat::ProgressLine progress(doing);
  size_t printed = 0;
  for (;;) {
    cvclient::WorkData w;
    if (client.mhGetWorkData(id, w) < 0) {
      progress.finish();
      std::fprintf(stderr, "cvctl: work %d: %s\n", id,
                   cvclient::gzFailureText(client.mhLastResult(), client.mzLastText()).c_str());
      return kExitFailed;
    }
    // The log only grows; what is new is printed whole lines at a time.
    const std::string& log = w.status;
    if (log.size() > printed) {
      const size_t end = log.rfind('\n');
      if (end != std::string::npos && end + 1 > printed) {
        std::string lines = log.substr(printed, end + 1 - printed);
        lines.erase(std::remove(lines.begin(), lines.end(), '\r'), lines.end());
        progress.finish();
        std::fputs(lines.c_str(), stdout);
        std::fflush(stdout);
        printed = end + 1;
      }
    }
    progress.steps(static_cast<int64_t>(w.progress * 1000), 1000);
    if (w.state == 4 || w.state == 8 || w.state == 32) {
      progress.finish();
      std::printf("work %d %s\n", id, workStateName(w.state));
      return w.state == 4 ? 0 : kExitFailed;
    }
    if (w.state == 16) {
      int32_t kind = 0;
      std::vector<uint8_t> question;
      if (client.mhGetResolveData(id, kind, question) == S_OK) {
        std::string text, problem;
        int32_t type = 0;
        progress.finish();
        if (kind != 0 || !cvclient::gbParseMsgBoxQuestion(question.data(), question.size(), text, type, problem)) {
          std::fprintf(stderr, "cvctl: work %d asks a question of kind %d that cvctl cannot show\n", id, kind);
          return kExitFailed;
        }
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        std::printf("question of work %d:\n%s\n", id, text.c_str());
        std::fflush(stdout);
        const int32_t button = given ? given : askButton(type);
        if (button == 0) {
          std::fprintf(stderr, "cvctl: no answer; the work waits (cvctl answer %d BUTTON)\n", id);
          return kExitFailed;
        }
        std::vector<uint8_t> answer(4);
        for (int i = 0; i < 4; ++i) answer[static_cast<size_t>(i)] = static_cast<uint8_t>(button >> (8 * i));
        if (client.mhSetResolveData(id, 0, answer) < 0) {
          std::fprintf(stderr, "cvctl: answering work %d failed: %s\n", id,
                       cvclient::gzFailureText(client.mhLastResult(), client.mzLastText()).c_str());
          return kExitFailed;
        }
        std::printf("answered %d\n", button);
        std::fflush(stdout);
        continue;
      }
    }
    ::usleep(100 * 1000);  // a poll of the server ten times a second
  }
}

void printAnalysis(const char* what, const ZLAnalyzeResult& r) {
  std::printf("%s: lock leftovers %d, replication leftovers %d, mismatches %d, not deleted %d, version failures %d\n",
              what, r.lLockCount, r.lRplCount, r.lMismatchCount, r.lDeleteFailCount, r.lVersionFailCount);
}

}  // namespace

int main(int argc, char** argv) {
  cvclient::ClientOptions o;
  std::string user, domain;
  long passwordFd = -1;
  bool ignoreRights = false, repair = false, showPassword = false, ticket = false, skipMissing = false;
  long mask = -1;
  bool follow = false, scheduled = false;
  long runNumber = 0;
  std::string answerText;
  std::vector<std::pair<std::string, std::string>> sets;
  auto text = [](std::string& target) {
    return [&target](const std::string& v, std::string&) {
      target = v;
      return true;
    };
  };
  auto flag = [](bool& target) { return [&target](const std::string&, std::string&) { return target = true; }; };
  long port = 0, timeout = o.timeoutSeconds;
  std::vector<plat::CommandOption> options = {
      {"host", 0, true, text(o.host), "HOST", "the server's name or address (default 127.0.0.1)"},
      {"port", 'p', true,
       [&](const std::string& v, std::string& problem) {
         if (parseInt(v, 1, 65535, port)) return true;
         problem = "--port needs a port number";
         return false;
       },
       "PORT", "the server's port (required)"},
      {"timeout", 0, true,
       [&](const std::string& v, std::string& problem) {
         if (parseInt(v, 1, 86400, timeout)) return true;
         problem = "--timeout needs seconds (1-86400)";
         return false;
       },
       "SECONDS", "how long to wait for the server at each step"},
      {"old-crypt", 0, false,
       [&](const std::string&, std::string&) {
         o.useOldCrypt = true;
         return true;
       },
       nullptr, "the old key exchange (the server's UseOldCrypt 1)"},
      {"aes128", 0, false,
       [&](const std::string&, std::string&) {
         o.aesKeyBits = 128;
         return true;
       },
       nullptr, "128-bit AES keys (the server's UseAES128 1)"},
      {"user", 'u', true, text(user), "USER", "the system account that logs in"},
      {"domain", 'd', true, text(domain), "DOMAIN", "the account's domain"},
      {"password-fd", 0, true,
       [&](const std::string& v, std::string& problem) {
         // The value is not repeated: a password given by mistake stays unseen.
         if (parseInt(v, 0, 1 << 20, passwordFd)) return true;
         problem = "--password-fd needs an open descriptor's number";
         return false;
       },
       "N", "read the password from the first line of open descriptor N"},
      {"ignore-rights", 0, false, flag(ignoreRights), nullptr, "log in without asking for the rights"},
      {"set", 's', true,
       [&](const std::string& v, std::string& problem) {
         const size_t eq = v.find('=');
         if (eq == std::string::npos || eq == 0) {
           problem = "--set needs NAME=VALUE";
           return false;
         }
         sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
         return true;
       },
       "NAME=VALUE", "install, properties set: one setting (repeat for more)"},
      {"repair", 0, false, flag(repair), nullptr, "analyse: repair what the check found"},
      {"show-password", 0, false, flag(showPassword), nullptr, "sqlinfo: show the database password too"},
      {"skip-missing", 0, false, flag(skipMissing), nullptr,
       "check, repair: pass over documents whose folder is not on this server"},
      {"ticket", 0, false, flag(ticket), nullptr, "log in with the caller's Kerberos ticket, no password"},
      {"mask", 0, true,
       [&](const std::string& v, std::string& problem) {
         if (parseInt(v, INT32_MIN, UINT32_MAX, mask)) return true;
         problem = "--mask needs a number";
         return false;
       },
       "M", "works: the mask of the works to list (default all)"},
      {"follow", 0, false, flag(follow), nullptr,
       "upgrade, sync: show the work's progress and log, ask its questions and wait for its end"},
      {"scheduled", 0, false, flag(scheduled), nullptr, "sync: set up the vault's scheduled synchronisation"},
      {"run-number", 0, true,
       [&](const std::string& v, std::string& problem) {
         if (parseInt(v, 1, INT32_MAX, runNumber)) return true;
         problem = "--run-number needs a number from 1 to 2147483647";
         return false;
       },
       "N", "sync: the run's number (default the seconds since 2020-01-01 UTC)"},
      {"answer", 0, true, text(answerText), "BUTTON",
       "upgrade: the answer to every question of the work (ok, cancel, yes, no, ...); implies --follow"},
  };
  // Long options may be shortened: "--password X" would otherwise reach --password-fd.
  // Any shortened or unknown "--pass..." is refused before its value is looked at.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (a.compare(0, 2, "--") != 0) continue;
    const std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
    bool exact = false;
    for (const plat::CommandOption& option : options) exact = exact || name == option.name;
    if (exact) continue;
    if (name.find("pass") != std::string::npos || std::string("password-fd").compare(0, name.size(), name) == 0)
      return usage("passwords are read from --password-fd, CORVANE_PASSWORD or the terminal only");
  }
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, operands, problem, kHelp))
    return usage(problem);
  if (operands.empty()) return usage("no command");
  if (port <= 0) return usage("--port is required");
  o.port = static_cast<int>(port);
  o.timeoutSeconds = static_cast<int>(timeout);
  const std::string verb = operands[0];
  std::vector<std::string> args(operands.begin() + 1, operands.end());
  std::string sub;
  if (verb == "properties") {
    if (args.empty() || (args[0] != "get" && args[0] != "set")) return usage("properties get|set VAULT ...");
    sub = args[0];
    args.erase(args.begin());
  }
  auto arity = [&](size_t min, size_t max) { return args.size() >= min && args.size() <= max; };
  const bool known =
      ((verb == "servername" || verb == "login" || verb == "eventlog" || verb == "works") && arity(0, 0)) ||
      ((verb == "vaults" || verb == "folders") && arity(0, 1)) ||  // none: the hint below
      ((verb == "exists" || verb == "folder" || verb == "remove" || verb == "analyse" || verb == "sqlinfo" ||
        verb == "install" || verb == "cancel-work" || verb == "work" || verb == "question" || verb == "delete-work" ||
        verb == "upgrade" || verb == "check" || verb == "reload-replication" || verb == "setup-users" ||
        verb == "update-users" || verb == "sync" || (verb == "properties" && sub == "set")) &&
       arity(1, 1)) ||
      ((verb == "answer" || verb == "repair" || verb == "test-replication") && arity(2, 2)) ||
      ((verb == "info" || (verb == "properties" && sub == "get")) && args.size() >= 2) ||
      (verb == "move-archive" && arity(3, 3));
  if (!known) return usage("unknown command or wrong operands: " + verb);
  if ((verb == "vaults" || verb == "folders") && args.empty())
    return usage(verb +
                 " needs a FOLDER: vaults live in folders such as \"<local>\\Vaults\"; \"cvctl folders "
                 "'<local>'\" lists the folders of this server's computer");
  if (sub == "set" && sets.empty()) return usage(verb + " needs at least one --set NAME=VALUE");
  if (!sets.empty() && verb != "install" && sub != "set") return usage("--set belongs to install and properties set");
  long workId = 0;
  if ((verb == "cancel-work" || verb == "work" || verb == "question" || verb == "answer" || verb == "delete-work") &&
      !parseInt(args[0], INT32_MIN, INT32_MAX, workId))
    return usage("not a work id");
  if (verb == "repair" && repairKind(args[0]) == 0)
    return usage("not a repair: " + args[0] + " (index, dates, references, gzip or servers)");
  if (skipMissing && verb != "check" && verb != "repair") return usage("--skip-missing belongs to check and repair");
  int32_t button = 0;
  if (verb == "answer" && (button = buttonOf(args[1])) == 0) return usage("not a button: " + args[1]);
  long archiveNumber = 0;
  if (verb == "move-archive" && !parseInt(args[1], 0, 15, archiveNumber))
    return usage("not an archive folder number (0-15): " + args[1]);
  long sourceServer = 0;
  if (verb == "test-replication" && !parseInt(args[1], 1, INT32_MAX, sourceServer))
    return usage("not a server id: " + args[1]);
  GUID vaultId{};
  if (verb == "upgrade" && !plat::guidFromString(args[0], vaultId)) return usage("not a vault identifier: " + args[0]);
  if (follow && verb != "upgrade" && verb != "sync") return usage("--follow belongs to upgrade and sync");
  if (!answerText.empty() && verb != "upgrade") return usage("--answer belongs to upgrade");
  if ((scheduled || runNumber != 0) && verb != "sync") return usage("--scheduled and --run-number belong to sync");
  if (scheduled && (follow || runNumber != 0)) return usage("--scheduled excludes --follow and --run-number");
  int32_t givenAnswer = 0;
  if (!answerText.empty() && (givenAnswer = buttonOf(answerText)) == 0) return usage("not a button: " + answerText);
  if (givenAnswer) follow = true;

  const bool needsLogin = neededRight(verb, sub) > 0 || verb == "login" || !user.empty() || ticket;
  if (ticket && !user.empty()) return usage("--ticket and --user exclude each other");
  Secret password;
  if (needsLogin && !ticket) {
    if (user.empty()) return usage(verb + " needs --user (and a password)");
    const char* env = std::getenv("CORVANE_PASSWORD");
    if (passwordFd >= 0) {
      if (!plat::readSecretLine(static_cast<int>(passwordFd), "", password.text, problem)) return usage(problem);
    } else if (env) {
      password.text = env;
    } else if (!plat::readSecretLine(-1, "Password for " + user + ": ", password.text, problem)) {
      std::fprintf(stderr, "cvctl: %s for %s: give it with --password-fd N or the variable CORVANE_PASSWORD\n",
                   problem.c_str(), user.c_str());
      return 3;
    }
    // The copy in the environment is not needed any more.
    if (env) ::explicit_bzero(const_cast<char*>(env), std::strlen(env));
  }

  cvclient::ControlClient client(o);
  if (client.mhOpen() < 0) {
    std::fprintf(stderr, "cvctl: cannot open the control connection to %s:%d: %s\n", o.host.c_str(), o.port,
                 cvclient::gzFailureText(client.mhLastResult(), client.mzLastText()).c_str());
    return kExitConnection;
  }
  uint32_t rights = 0;
  if (needsLogin) {
    const HRESULT hr = client.mhLogin(user, password.text, domain, ignoreRights, rights);
    cvclient::gvWipeText(password.text);
    if (hr < 0) {
      std::fprintf(stderr, "cvctl: log-in of %s failed: %s\n", ticket ? "the ticket's account" : user.c_str(),
                   client.mzLastText().c_str());
      client.mhClose();
      return kExitConnection;
    }
  }

  auto failed = [&](const std::string& what) {
    std::fprintf(stderr, "cvctl: %s failed: %s\n", what.c_str(),
                 cvclient::gzFailureText(client.mhLastResult(), client.mzLastText()).c_str());
    client.mhClose();
    return kExitFailed;
  };
  if (verb == "login") {
    std::printf("logged in as %s: rights %u%s%s\n", ticket ? "the ticket's account" : user.c_str(), rights,
                (rights & cvclient::kAttachRight) ? " attach" : "", (rights & cvclient::kCreateRight) ? " create" : "");
  } else if (verb == "servername") {
    std::string name;
    if (client.mhGetServerName(name) < 0) return failed(verb);
    std::printf("%s\n", name.c_str());
  } else if (verb == "vaults" || verb == "folders") {
    const std::string& folder = args[0];
    std::vector<std::string> list;
    const HRESULT hr =
        verb == "vaults" ? client.mhGetVaultsInFolder(folder, list) : client.mhGetSubFolders(folder, list);
    if (hr < 0) return failed(verb);
    for (const std::string& entry : list) std::printf("%s\n", entry.c_str());
    if (list.empty()) {
      // The server answers an empty list also for a folder it does not have: the
      // folder's parent says which it is.
      bool exists = false;
      if (plat::iequals(folder, "<local>")) {
        exists = true;
      } else if (const size_t bs = folder.rfind('\\'); bs != std::string::npos) {
        std::vector<std::string> siblings;
        if (client.mhGetSubFolders(folder.substr(0, bs), siblings) < 0) return failed(verb);
        for (const std::string& s : siblings) exists = exists || plat::iequals(s, folder.substr(bs + 1));
      }
      if (!exists) {
        std::fprintf(stderr,
                     "cvctl: there is no folder \"%s\" on the server; folders are named from their computer,"
                     " as \"<local>\\Vaults\" (cvctl folders '<local>' lists them)\n",
                     folder.c_str());
        client.mhClose();
        return kExitFailed;
      }
      std::fprintf(stderr, "cvctl: folder \"%s\" holds no %s\n", folder.c_str(),
                   verb == "vaults" ? "vaults" : "sub-folders");
    }
  } else if (verb == "reload-replication") {
    std::vector<uint8_t> reply;
    if (client.mhCommand(Op_SCReloadReplicationSchedules, cvclient::gaTextsBlob({args[0]}), reply) < 0)
      return failed(verb);
    std::printf("replication schedules and servers of vault %s read again\n", args[0].c_str());
  } else if (verb == "exists") {
    const HRESULT hr = client.mhDoesVaultExist(args[0]);
    if (hr < 0) return failed(verb);
    std::printf("%s\n", hr == S_OK ? "exists" : "does not exist");
    if (hr != S_OK) {
      client.mhClose();
      return kExitFailed;
    }
  } else if (verb == "folder") {
    std::string folder;
    if (client.mhGetVaultFolder(args[0], folder) < 0) return failed(verb);
    if (folder.empty()) {
      std::fprintf(stderr, "cvctl: vault %s is registered in no folder\n", args[0].c_str());
      client.mhClose();
      return kExitFailed;
    }
    std::printf("%s\n", folder.c_str());
  } else if (verb == "info" || verb == "properties") {
    if (sub == "set") {
      if (client.mhSetProperties(args[0], sets) < 0) return failed("properties set");
    } else {
      const std::vector<std::string> names(args.begin() + 1, args.end());
      std::vector<std::string> values;
      const HRESULT hr = verb == "info" ? client.mhGetVaultInfo(args[0], names, values)
                                        : client.mhGetProperties(args[0], names, values);
      if (hr == E_ZLC_IO_ERROR && verb == "info") {
        // The server answers this code also for a name its settings file does not hold.
        std::fprintf(stderr,
                     "cvctl: info failed: %s\ninfo reads section [General] of the vault's settings file; a name"
                     " it does not hold (or a file it cannot read) gives this answer. The vault's properties"
                     " (Description and the other values of its key) are read with: cvctl properties get %s"
                     " NAME...\n",
                     client.mzLastText().c_str(), args[0].c_str());
        client.mhClose();
        return kExitFailed;
      }
      if (hr < 0) return failed(verb);
      for (size_t i = 0; i < names.size(); ++i)
        std::printf("%s=%s\n", names[i].c_str(), i < values.size() ? values[i].c_str() : "");
    }
  } else if (verb == "install") {
    std::string target = args[0];
    if (target.find('\\') == std::string::npos) {
      // A bare name, as every other command takes: into <local>\Vaults, else into the
      // one root folder that <local> holds.
      std::vector<std::string> roots;
      if (client.mhGetSubFolders("<local>", roots) < 0) return failed("listing the folders of <local>");
      std::string root;
      for (const std::string& r : roots)
        if (plat::iequals(r, "Vaults")) root = r;
      if (root.empty() && roots.size() == 1) root = roots[0];
      if (root.empty()) {
        std::string listed;
        for (const std::string& r : roots) listed += (listed.empty() ? "" : ", ") + r;
        std::fprintf(stderr, "cvctl: install: no folder <local>\\Vaults; give FOLDER\\%s (folders of <local>: %s)\n",
                     target.c_str(), listed.empty() ? "none" : listed.c_str());
        client.mhClose();
        return kExitFailed;
      }
      target = "<local>\\" + root + "\\" + target;
    }
    if (client.mhInstallVault(target, sets) < 0) return failed(verb);
    std::printf("vault %s installed in %s with its database\n", args[0].c_str(), target.c_str());
  } else if (verb == "remove") {
    const HRESULT hr = client.mhRemoveVault(args[0]);
    if (hr < 0) return failed(verb);
    std::printf("vault %s removed\n", args[0].c_str());
    if (hr == S_FALSE)
      std::fprintf(stderr, "cvctl: some of the vault's archive folders could not be deleted; they are left in place\n");
  } else if (verb == "move-archive") {
    const HRESULT hr = client.mhMoveArchive(args[0], static_cast<int32_t>(archiveNumber), args[2]);
    if (hr == E_KESH_LOCKED) {
      std::fprintf(stderr,
                   "cvctl: move-archive refused: operations of vault %s (file requests, downloads, or a check, "
                   "repair, upgrade, cleaner, compressor or cold-storage run) still used its archive folders when "
                   "the server's wait for them ended (its ArchiveMoveWaitSeconds); nothing was moved. Try again "
                   "when they have ended; the server's event log says how many there were.\n",
                   args[0].c_str());
      client.mhClose();
      return kExitFailed;
    }
    if (hr < 0) return failed(verb);
    std::printf("archive folder %ld of vault %s moved to %s\n", archiveNumber, args[0].c_str(), args[2].c_str());
    if (hr == S_FALSE)
      std::fprintf(stderr, "cvctl: the old folder could not be deleted completely; what is left of it stays\n");
  } else if (verb == "setup-users" || verb == "update-users") {
    const HRESULT hr =
        verb == "setup-users" ? client.mhSetupReplicatedUsers(args[0]) : client.mhUpdateReplicatedUsers(args[0]);
    if (hr < 0) return failed(verb);
    std::printf(verb == "setup-users" ? "vault %s has user lists of its own and its users file\n"
                                      : "vault %s has the newest users file of its servers\n",
                args[0].c_str());
  } else if (verb == "eventlog") {
    std::vector<cvclient::EventLogEntry> entries;
    if (client.mhGetLogFile(entries) < 0) return failed(verb);
    for (const cvclient::EventLogEntry& e : entries)
      std::printf("%04u-%02u-%02u %02u:%02u:%02u\t%s\t%s\t%s\t%s\t%s\n", e.time.wYear, e.time.wMonth, e.time.wDay,
                  e.time.wHour, e.time.wMinute, e.time.wSecond, levelName(e.level), hex(e.code).c_str(),
                  e.source.c_str(), e.routine.c_str(), e.message.c_str());
  } else if (verb == "analyse") {
    ZLAnalyzeResult found{}, after{};
    bool repaired = false;
    plat::ProgressLine progress("analysing " + args[0]);
    const HRESULT hr = client.mhAnalyze(
        args[0],
        [&](int32_t step, int32_t max) {
          progress.steps(step, max);
          return true;
        },
        [&](const ZLAnalyzeResult&) { return repair; }, found, after, repaired);
    progress.finish();
    if (hr < 0) return failed(verb);
    printAnalysis("found", found);
    if (repaired) printAnalysis("after repair", after);
  } else if (verb == "check" || verb == "repair") {
    const int32_t code = Op_SCArchiveTable1 + (verb == "repair" ? repairKind(args[0]) : 0);
    const std::string& vault = verb == "repair" ? args[1] : args[0];
    struct sigaction on {
    }, before{};
    on.sa_handler = onInterrupt;
    sigemptyset(&on.sa_mask);
    ::sigaction(SIGINT, &on, &before);
    const HRESULT hr = client.mhRunCheck(code, vault, skipMissing, [&](const cvclient::CheckRecord& r) {
      UnknownFolderRecord unknown;
      const bool unknownFolder = gbParseUnknownFolderText(r.text, unknown);
      std::printf("[%d/%d] %s\n", r.done, r.total, unknownFolder ? unknownFolderText(unknown).c_str() : r.text.c_str());
      if (unknownFolder) std::printf("%s\n", unknownFolderAdvice(unknown).c_str());
      std::fflush(stdout);
      return g_interrupted == 0;
    });
    ::sigaction(SIGINT, &before, nullptr);
    if (hr < 0) return failed(verb == "repair" ? "repair " + args[0] : verb);
  } else if (verb == "sqlinfo") {
    cvclient::SqlInfo info;
    if (client.mhGetSqlInfo(args[0], info) < 0) return failed(verb);
    std::printf("server: %s\ndatabase: %s\nuser: %s\n", info.server.c_str(), info.database.c_str(), info.user.c_str());
    if (showPassword) std::printf("password: %s\n", info.password.c_str());
  } else if (verb == "works") {
    std::vector<int32_t> ids;
    if (client.mhGetWorkIDs(static_cast<int32_t>(mask), ids) < 0) return failed(verb);
    for (int32_t id : ids) {
      cvclient::WorkData w;
      if (client.mhGetWorkData(id, w) < 0) {
        std::fprintf(stderr, "cvctl: work %d: %s\n", id, client.mzLastText().c_str());
        continue;
      }
      std::printf("%d\t%s\t%.0f%%\t%s\t%s\n", id, workStateName(w.state), w.progress * 100, w.title.c_str(),
                  w.secondText.c_str());
    }
  } else if (verb == "work") {
    cvclient::WorkData w;
    if (client.mhGetWorkData(static_cast<int32_t>(workId), w) < 0) return failed(verb);
    std::printf("name: %s\nstate: %s\ncancelled: %s\nprogress: %.0f%%\nstatus: %s\nmessage: %s\nlog:\n%s",
                w.title.c_str(), workStateName(w.state), (w.flags & 1) ? "no" : "yes", w.progress * 100,
                w.message.c_str(), w.secondText.c_str(), w.status.c_str());
  } else if (verb == "question") {
    int32_t kind = 0;
    std::vector<uint8_t> question;
    if (client.mhGetResolveData(static_cast<int32_t>(workId), kind, question) < 0) return failed(verb);
    std::string text, problem;
    int32_t type = 0;
    if (kind != 0 || !cvclient::gbParseMsgBoxQuestion(question.data(), question.size(), text, type, problem)) {
      std::printf("kind: %d\n", kind);
    } else {
      std::printf("kind: 0 (message box, type %d)\n%s\n", type, text.c_str());
    }
  } else if (verb == "answer") {
    std::vector<uint8_t> answer(4);
    for (int i = 0; i < 4; ++i) answer[static_cast<size_t>(i)] = static_cast<uint8_t>(button >> (8 * i));
    if (client.mhSetResolveData(static_cast<int32_t>(workId), 0, answer) < 0) return failed(verb);
    std::printf("work %ld answered\n", workId);
  } else if (verb == "cancel-work") {
    if (client.mhCancelWork(static_cast<int32_t>(workId)) < 0) return failed(verb);
    std::printf("work %ld cancelled\n", workId);
  } else if (verb == "delete-work") {
    if (client.mhDeleteWork(static_cast<int32_t>(workId)) < 0) return failed(verb);
    std::printf("work %ld deleted\n", workId);
  } else if (verb == "test-replication") {
    HRESULT test = S_OK;
    std::string text;
    if (client.mhTestReplication(args[0], static_cast<int32_t>(sourceServer), test, text) < 0) return failed(verb);
    if (test < 0) {
      std::printf("%s %s\n", hex(test).c_str(), text.c_str());
      client.mhClose();
      return kExitFailed;
    }
    std::printf("%s\n", text.c_str());
  } else if (verb == "sync") {
    // A new run number each second: a run is told apart from the vault's previous one
    // by its number.
    if (!scheduled && runNumber == 0) runNumber = static_cast<long>(std::time(nullptr) - 1577836800);
    int32_t id = 0;
    if (client.mhRunDirectorySync(0, scheduled ? 0 : static_cast<int32_t>(runNumber), args[0], id) < 0)
      return failed(verb);
    if (id == 0) {
      std::fprintf(stderr,
                   "cvctl: vault %s has no directory synchronisation settings (or its database cannot be reached); "
                   "nothing was started (the server's event log says more)\n",
                   args[0].c_str());
      client.mhClose();
      return kExitFailed;
    }
    std::printf("%d\n", id);
    if (follow) {
      std::fflush(stdout);
      const int status = followWork(client, id, 0, "synchronising");
      client.mhClose();
      return status;
    }
  } else if (verb == "upgrade") {
    int32_t id = 0;
    if (client.mhUpgradeVault(vaultId, id) < 0) return failed(verb);
    std::printf("%d\n", id);
    if (follow) {
      std::fflush(stdout);
      const int status = followWork(client, id, givenAnswer, "upgrading");
      client.mhClose();
      return status;
    }
  }
  client.mhClose();
  return 0;
}
