// cvctl: the control commands of a Corvane server, for administrators (cvctl --help,
// man cvctl).
//
//   cvctl --host H --port P [--old-crypt] [--aes128] [--timeout S]
//         [--user U [--domain D] [--password-fd N] | --ticket] [--ignore-rights] COMMAND ...
//
// The verbs, their operands and the right each needs are the rows of the control
// command table (protocol/ControlCommandTable.h): --help lists them from there, the
// operand counts are checked against them, and each verb's runner below is found by its
// row's code.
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
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ControlArguments.h"
#include "ControlClient.h"
#include "ControlCommandTable.h"
#include "LoginClient.h"
#include "Operations.h"
#include "ToolOptions.h"
#include "UnknownFolderText.h"
#include "platform/CommandLine.h"
#include "platform/ProgressLine.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;

// The help without its verbs.
const plat::CommandHelp kHelp{
    "cvctl",
    "cvctl --host H --port P [--old-crypt] [--aes128] [--timeout S]\n"
    "             [--user U [--domain D] [--password-fd N] | --ticket] [--ignore-rights] COMMAND ...",
    "Runs one control command of a Corvane server on an encrypted control connection.\n"
    "It logs in first when the command needs a right (or --user or --ticket is given).",
    {},  // the verbs: the rows of the command table (help() below)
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

// Bytes written as hex digits, two a byte ("0a0b0c"); false for anything else.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char ch = text[k];
      const int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                        : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                        : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                 : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out.push_back(static_cast<uint8_t>(value));
  }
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

// The question of a work that waits for an answer, shown and answered (with `given`, or
// by the caller); 0 when answered, -1 when there is none to fetch, kExitFailed when it
// cannot be shown or answered.
int answerQuestion(cvclient::ControlClient& client, int32_t id, int32_t given, plat::ProgressLine& progress) {
  int32_t kind = 0;
  std::vector<uint8_t> question;
  if (client.mhGetResolveData(id, kind, question) != S_OK) return -1;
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
  return 0;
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
      const int asked = answerQuestion(client, id, given, progress);
      if (asked == kExitFailed) return kExitFailed;
      if (asked == 0) continue;
    }
    ::usleep(100 * 1000);  // a poll of the server ten times a second
  }
}

void printAnalysis(const char* what, const ZLAnalyzeResult& r) {
  std::printf("%s: lock leftovers %d, replication leftovers %d, mismatches %d, not deleted %d, version failures %d\n",
              what, r.lLockCount, r.lRplCount, r.lMismatchCount, r.lDeleteFailCount, r.lVersionFailCount);
}

// The values of the options, as the command line gives them.
struct Options {
  cvclient::ClientOptions connection;
  std::string user, domain;
  long passwordFd = -1, sqlPasswordFd = -1;
  bool ignoreRights = false, repair = false, showPassword = false, ticket = false, skipMissing = false,
       serverUsers = false, follow = false, scheduled = false;
  long mask = -1, runNumber = 0;
  std::string answerText;
  std::vector<std::pair<std::string, std::string>> sets;
};

// The verb, its subcommand (properties get/set), its other operands and its row.
struct Command {
  std::string verb, sub;
  std::vector<std::string> args;
  const ControlCommand* row = nullptr;
};

// What the operands and options give besides text, checked (operandsOf, answerOf).
struct Operands {
  long workId = 0, archiveNumber = 0, sourceServer = 0;
  int32_t button = 0, givenAnswer = 0;
  GUID vaultId{};
  std::vector<uint8_t> bytes;
};

// One run of a verb: the open (and, where needed, logged-in) connection, the verb's row,
// its operands and the options that belong to it, checked already.
struct Call : Options, Operands {
  Call(cvclient::ControlClient& client, const Options& options, const Operands& operands, const Command& command)
      : Options(options),
        Operands(operands),
        client(client),
        row(*command.row),
        verb(command.verb),
        args(command.args) {}

  cvclient::ControlClient& client;
  const ControlCommand& row;
  const std::string& verb;
  const std::vector<std::string>& args;
  uint32_t rights = 0;
  // sql-account: the SQL password (main's, wiped when main ends).
  const std::string* sqlPassword = nullptr;

  // The failure of `what` with the server's reason; the exit status.
  int failed(const std::string& what) const {
    std::fprintf(stderr, "cvctl: %s failed: %s\n", what.c_str(),
                 cvclient::gzFailureText(client.mhLastResult(), client.mzLastText()).c_str());
    return kExitFailed;
  }
};

int runLogin(Call& c) {
  std::printf("logged in as %s: rights %u%s%s\n", c.ticket ? "the ticket's account" : c.user.c_str(), c.rights,
              (c.rights & cvclient::kAttachRight) ? " attach" : "",
              (c.rights & cvclient::kCreateRight) ? " create" : "");
  return 0;
}

int runServerName(Call& c) {
  std::string name;
  if (c.client.mhGetServerName(name) < 0) return c.failed(c.verb);
  std::printf("%s\n", name.c_str());
  return 0;
}

int runListing(Call& c) {
  const std::string& folder = c.args[0];
  const bool vaults = c.row.code == Op_SCGetVaultsInFolder;
  std::vector<std::string> list;
  const HRESULT hr = vaults ? c.client.mhGetVaultsInFolder(folder, list) : c.client.mhGetSubFolders(folder, list);
  if (hr < 0) return c.failed(c.verb);
  for (const std::string& entry : list) std::printf("%s\n", entry.c_str());
  if (list.empty()) {
    // The server answers an empty list also for a folder it does not have: the
    // folder's parent says which it is.
    bool exists = false;
    if (plat::iequals(folder, "<local>")) {
      exists = true;
    } else if (const size_t bs = folder.rfind('\\'); bs != std::string::npos) {
      std::vector<std::string> siblings;
      if (c.client.mhGetSubFolders(folder.substr(0, bs), siblings) < 0) return c.failed(c.verb);
      for (const std::string& s : siblings) exists = exists || plat::iequals(s, folder.substr(bs + 1));
    }
    if (!exists) {
      std::fprintf(stderr,
                   "cvctl: there is no folder \"%s\" on the server; folders are named from their computer,"
                   " as \"<local>\\Vaults\" (cvctl folders '<local>' lists them)\n",
                   folder.c_str());
      return kExitFailed;
    }
    std::fprintf(stderr, "cvctl: folder \"%s\" holds no %s\n", folder.c_str(), vaults ? "vaults" : "sub-folders");
  }
  return 0;
}

int runReloadReplication(Call& c) {
  std::vector<uint8_t> reply;
  if (c.client.mhCommand(Op_SCReloadReplicationSchedules, cvclient::gaTextsBlob({c.args[0]}), reply) < 0)
    return c.failed(c.verb);
  std::printf("replication schedules and servers of vault %s read again\n", c.args[0].c_str());
  return 0;
}

int runExists(Call& c) {
  const HRESULT hr = c.client.mhDoesVaultExist(c.args[0]);
  if (hr < 0) return c.failed(c.verb);
  std::printf("%s\n", hr == S_OK ? "exists" : "does not exist");
  return hr == S_OK ? 0 : kExitFailed;
}

int runFolder(Call& c) {
  std::string folder;
  if (c.client.mhGetVaultFolder(c.args[0], folder) < 0) return c.failed(c.verb);
  if (folder.empty()) {
    std::fprintf(stderr, "cvctl: vault %s is registered in no folder\n", c.args[0].c_str());
    return kExitFailed;
  }
  std::printf("%s\n", folder.c_str());
  return 0;
}

// info and properties get: NAME=VALUE lines.
int runValues(Call& c) {
  const bool info = c.row.code == Op_SCGetVaultInfo;
  const std::vector<std::string> names(c.args.begin() + 1, c.args.end());
  std::vector<std::string> values;
  const HRESULT hr =
      info ? c.client.mhGetVaultInfo(c.args[0], names, values) : c.client.mhGetProperties(c.args[0], names, values);
  if (hr == E_ZLC_IO_ERROR && info) {
    // The server answers this code also for a name its settings file does not hold.
    std::fprintf(stderr,
                 "cvctl: info failed: %s\ninfo reads section [General] of the vault's settings file; a name"
                 " it does not hold (or a file it cannot read) gives this answer. The vault's properties"
                 " (Description and the other values of its key) are read with: cvctl properties get %s"
                 " NAME...\n",
                 c.client.mzLastText().c_str(), c.args[0].c_str());
    return kExitFailed;
  }
  if (hr < 0) return c.failed(c.verb);
  for (size_t i = 0; i < names.size(); ++i)
    std::printf("%s=%s\n", names[i].c_str(), i < values.size() ? values[i].c_str() : "");
  return 0;
}

int runSetProperties(Call& c) {
  if (c.client.mhSetProperties(c.args[0], c.sets) < 0) return c.failed("properties set");
  return 0;
}

int runInstall(Call& c) {
  std::string target = c.args[0];
  if (target.find('\\') == std::string::npos) {
    // A bare name, as every other command takes: into <local>\Vaults, else into the
    // one root folder that <local> holds.
    std::vector<std::string> roots;
    if (c.client.mhGetSubFolders("<local>", roots) < 0) return c.failed("listing the folders of <local>");
    std::string root;
    for (const std::string& r : roots)
      if (plat::iequals(r, "Vaults")) root = r;
    if (root.empty() && roots.size() == 1) root = roots[0];
    if (root.empty()) {
      std::string listed;
      for (const std::string& r : roots) listed += (listed.empty() ? "" : ", ") + r;
      std::fprintf(stderr, "cvctl: install: no folder <local>\\Vaults; give FOLDER\\%s (folders of <local>: %s)\n",
                   target.c_str(), listed.empty() ? "none" : listed.c_str());
      return kExitFailed;
    }
    target = "<local>\\" + root + "\\" + target;
  }
  if (c.client.mhInstallVault(target, c.sets) < 0) {
    c.failed(c.verb);
    std::fprintf(stderr, "cvctl: the server's event log names the folder or key refused and why (cvevents)\n");
    return kExitFailed;
  }
  std::printf("vault %s installed in %s with its database\n", c.args[0].c_str(), target.c_str());
  return 0;
}

int runRemove(Call& c) {
  const HRESULT hr = c.client.mhRemoveVault(c.args[0]);
  if (hr == E_KESH_LOCKED) {
    std::fprintf(stderr,
                 "cvctl: remove refused: operations of vault %s (file requests, downloads, or a check, repair, "
                 "upgrade, cleaner, compressor or cold-storage run) still used its archive folders when the "
                 "server's wait for them ended (its ArchiveMoveWaitSeconds); nothing was removed. Try again when "
                 "they have ended; the server's event log says how many there were.\n",
                 c.args[0].c_str());
    return kExitFailed;
  }
  if (hr < 0) return c.failed(c.verb);
  std::printf("vault %s removed\n", c.args[0].c_str());
  if (hr == S_FALSE)
    std::fprintf(stderr, "cvctl: some of the vault's archive folders could not be deleted; they are left in place\n");
  return 0;
}

int runMoveArchive(Call& c) {
  const HRESULT hr = c.client.mhMoveArchive(c.args[0], static_cast<int32_t>(c.archiveNumber), c.args[2]);
  if (hr == E_KESH_LOCKED) {
    std::fprintf(stderr,
                 "cvctl: move-archive refused: operations of vault %s (file requests, downloads, or a check, "
                 "repair, upgrade, cleaner, compressor or cold-storage run) still used its archive folders when "
                 "the server's wait for them ended (its ArchiveMoveWaitSeconds); nothing was moved. Try again "
                 "when they have ended; the server's event log says how many there were.\n",
                 c.args[0].c_str());
    return kExitFailed;
  }
  // The connection ended before the answer: the server stopped or was killed while it
  // moved, and what a file request's failure would suggest (a full disk, the crypto
  // settings) is beside the point.
  if (hr == E_ZLC_SOCKET_CLOSED || hr == E_ZLC_SOCKET_CANT_RECEIVE || hr == E_ZLC_SOCKET_RECEIVE_TIMEOUT ||
      hr == E_ZLC_SOCKET_CANT_SEND || hr == E_ZLC_SERVER_SHUTTING_DOWN || hr == E_ZLC_SERVER_DISCONNECTED) {
    std::fprintf(stderr,
                 "cvctl: move-archive: the connection to the server ended before the move's answer (the server "
                 "stopped or was killed): the move of archive folder %ld of vault %s may be half done. The vault "
                 "uses the folder its archive table names (the ArchiveTable key of vault %s, cvreg); the server's next "
                 "start ends the "
                 "move: it deletes a partial copy in %s, or what is left of the old folder, and says which in its "
                 "event log (cvevents). Look there before moving the folder again.\n",
                 c.archiveNumber, c.args[0].c_str(), c.args[0].c_str(), c.args[2].c_str());
    return kExitFailed;
  }
  if (hr == E_INVALIDARG || hr == E_ACCESSDENIED) {
    std::fprintf(stderr,
                 "cvctl: move-archive refused (%s): the server refused the destination %s or could not copy the "
                 "folder; nothing was moved. Its event log (cvevents) names the reason: the destination lies in "
                 "the server's state root or in vault data, is the folder itself, is a network path no mount on "
                 "the server reaches, or the copy could not be made whole.\n",
                 cvclient::gzFailureText(hr, c.client.mzLastText()).c_str(), c.args[2].c_str());
    return kExitFailed;
  }
  if (hr < 0) return c.failed(c.verb);
  std::printf("archive folder %ld of vault %s moved to %s\n", c.archiveNumber, c.args[0].c_str(), c.args[2].c_str());
  if (hr == S_FALSE)
    std::fprintf(stderr, "cvctl: the old folder could not be deleted completely; what is left of it stays\n");
  return 0;
}

int runUsers(Call& c) {
  const bool setup = c.row.code == Op_SCSetupReplicatedUsers;
  const HRESULT hr = setup ? c.client.mhSetupReplicatedUsers(c.args[0]) : c.client.mhUpdateReplicatedUsers(c.args[0]);
  if (hr < 0) return c.failed(c.verb);
  std::printf(setup ? "vault %s has user lists of its own and its users file\n"
                    : "vault %s has the newest users file of its servers\n",
              c.args[0].c_str());
  return 0;
}

int runRemoveUsers(Call& c) {
  if (c.client.mhRemoveReplicatedUsers(c.args[0], c.serverUsers) < 0) return c.failed(c.verb);
  std::printf(c.serverUsers ? "vault %s has no users file and no user lists of its own: it uses the server's users\n"
                            : "vault %s has no users file (its own user lists stay)\n",
              c.args[0].c_str());
  return 0;
}

int runSqlAccount(Call& c) {
  if (!c.sqlPassword) return kExitUsage;
  const HRESULT hr = c.client.mhSetSqlCredentials(c.args[0], c.args[1], *c.sqlPassword);
  if (hr < 0) return c.failed(c.verb);
  std::printf("vault %s uses the SQL account %s\n", c.args[0].c_str(), c.args[1].c_str());
  return 0;
}

int runCallDb(Call& c) {
  std::vector<uint8_t> reply;
  if (c.client.mhCallDbServer(c.vaultId, c.bytes, reply, false) < 0) return c.failed(c.verb);
  std::string text;
  for (uint8_t b : reply) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

int runEventLog(Call& c) {
  std::vector<cvclient::EventLogEntry> entries;
  if (c.client.mhGetLogFile(entries) < 0) return c.failed(c.verb);
  for (const cvclient::EventLogEntry& e : entries)
    std::printf("%04u-%02u-%02u %02u:%02u:%02u\t%s\t%s\t%s\t%s\t%s\n", e.time.wYear, e.time.wMonth, e.time.wDay,
                e.time.wHour, e.time.wMinute, e.time.wSecond, levelName(e.level), hex(e.code).c_str(), e.source.c_str(),
                e.routine.c_str(), e.message.c_str());
  return 0;
}

int runAnalyse(Call& c) {
  ZLAnalyzeResult found{}, after{};
  bool repaired = false;
  plat::ProgressLine progress("analysing " + c.args[0]);
  const HRESULT hr = c.client.mhAnalyze(
      c.args[0],
      [&](int32_t step, int32_t max) {
        progress.steps(step, max);
        return true;
      },
      [&](const ZLAnalyzeResult&) { return c.repair; }, found, after, repaired);
  progress.finish();
  if (hr < 0) return c.failed(c.verb);
  printAnalysis("found", found);
  if (repaired) printAnalysis("after repair", after);
  return 0;
}

// check and repair: the check's code, or the repair's of its KIND.
int runCheck(Call& c) {
  const bool repair = c.row.code != Op_SCArchiveTable1;
  const int32_t code = Op_SCArchiveTable1 + (repair ? repairKind(c.args[0]) : 0);
  const std::string& vault = repair ? c.args[1] : c.args[0];
  struct sigaction on {
  }, before{};
  on.sa_handler = onInterrupt;
  sigemptyset(&on.sa_mask);
  ::sigaction(SIGINT, &on, &before);
  const HRESULT hr = c.client.mhRunCheck(code, vault, c.skipMissing, [&](const cvclient::CheckRecord& r) {
    UnknownFolderRecord unknown;
    const bool unknownFolder = gbParseUnknownFolderText(r.text, unknown);
    std::printf("[%d/%d] %s\n", r.done, r.total, unknownFolder ? unknownFolderText(unknown).c_str() : r.text.c_str());
    if (unknownFolder) std::printf("%s\n", unknownFolderAdvice(unknown).c_str());
    std::fflush(stdout);
    return g_interrupted == 0;
  });
  ::sigaction(SIGINT, &before, nullptr);
  if (hr < 0) return c.failed(repair ? "repair " + c.args[0] : c.verb);
  return 0;
}

int runSqlInfo(Call& c) {
  cvclient::SqlInfo info;
  if (c.client.mhGetSqlInfo(c.args[0], info) < 0) return c.failed(c.verb);
  std::printf("server: %s\ndatabase: %s\nuser: %s\n", info.server.c_str(), info.database.c_str(), info.user.c_str());
  if (c.showPassword) std::printf("password: %s\n", info.password.c_str());
  return 0;
}

int runWorks(Call& c) {
  std::vector<int32_t> ids;
  if (c.client.mhGetWorkIDs(static_cast<int32_t>(c.mask), ids) < 0) return c.failed(c.verb);
  for (int32_t id : ids) {
    cvclient::WorkData w;
    if (c.client.mhGetWorkData(id, w) < 0) {
      std::fprintf(stderr, "cvctl: work %d: %s\n", id, c.client.mzLastText().c_str());
      continue;
    }
    std::printf("%d\t%s\t%.0f%%\t%s\t%s\n", id, workStateName(w.state), w.progress * 100, w.title.c_str(),
                w.secondText.c_str());
  }
  return 0;
}

int runWork(Call& c) {
  cvclient::WorkData w;
  if (c.client.mhGetWorkData(static_cast<int32_t>(c.workId), w) < 0) return c.failed(c.verb);
  std::printf("name: %s\nstate: %s\ncancelled: %s\nprogress: %.0f%%\nstatus: %s\nmessage: %s\nlog:\n%s",
              w.title.c_str(), workStateName(w.state), (w.flags & 1) ? "no" : "yes", w.progress * 100,
              w.message.c_str(), w.secondText.c_str(), w.status.c_str());
  return 0;
}

int runQuestion(Call& c) {
  int32_t kind = 0;
  std::vector<uint8_t> question;
  if (c.client.mhGetResolveData(static_cast<int32_t>(c.workId), kind, question) < 0) return c.failed(c.verb);
  std::string text, problem;
  int32_t type = 0;
  if (kind != 0 || !cvclient::gbParseMsgBoxQuestion(question.data(), question.size(), text, type, problem)) {
    std::printf("kind: %d\n", kind);
  } else {
    std::printf("kind: 0 (message box, type %d)\n%s\n", type, text.c_str());
  }
  return 0;
}

int runAnswer(Call& c) {
  std::vector<uint8_t> answer(4);
  for (int i = 0; i < 4; ++i) answer[static_cast<size_t>(i)] = static_cast<uint8_t>(c.button >> (8 * i));
  if (c.client.mhSetResolveData(static_cast<int32_t>(c.workId), 0, answer) < 0) return c.failed(c.verb);
  std::printf("work %ld answered\n", c.workId);
  return 0;
}

int runCancelWork(Call& c) {
  if (c.client.mhCancelWork(static_cast<int32_t>(c.workId)) < 0) return c.failed(c.verb);
  std::printf("work %ld cancelled\n", c.workId);
  return 0;
}

int runDeleteWork(Call& c) {
  if (c.client.mhDeleteWork(static_cast<int32_t>(c.workId)) < 0) return c.failed(c.verb);
  std::printf("work %ld deleted\n", c.workId);
  return 0;
}

int runTestReplication(Call& c) {
  HRESULT test = S_OK;
  std::string text;
  if (c.client.mhTestReplication(c.args[0], static_cast<int32_t>(c.sourceServer), test, text) < 0)
    return c.failed(c.verb);
  if (test < 0) {
    std::printf("%s %s\n", hex(test).c_str(), text.c_str());
    return kExitFailed;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

int runSync(Call& c) {
  // A run is told apart from the vault's earlier ones by its number: without
  // --run-number the server takes a new one from the vault database, as for a
  // scheduled run (two runs asked for within a second get two numbers).
  long runNumber = c.runNumber;
  if (!c.scheduled && runNumber == 0) runNumber = controlargs::kSyncNumberFromDatabase;
  int32_t id = 0;
  if (c.client.mhRunDirectorySync(0, c.scheduled ? 0 : static_cast<int32_t>(runNumber), c.args[0], id) < 0)
    return c.failed(c.verb);
  if (id == 0) {
    std::fprintf(stderr,
                 "cvctl: vault %s has no directory synchronisation settings (or its database cannot be reached); "
                 "nothing was started (the server's event log says more)\n",
                 c.args[0].c_str());
    return kExitFailed;
  }
  std::printf("%d\n", id);
  if (!c.follow) return 0;
  std::fflush(stdout);
  return followWork(c.client, id, 0, "synchronising");
}

int runUpgrade(Call& c) {
  int32_t id = 0;
  if (c.client.mhUpgradeVault(c.vaultId, id) < 0) return c.failed(c.verb);
  std::printf("%d\n", id);
  if (!c.follow) return 0;
  std::fflush(stdout);
  return followWork(c.client, id, c.givenAnswer, "upgrading");
}

// What each verb runs, by the code of its row (ControlCommandTable.h).
using Runner = int (*)(Call&);
Runner runnerOf(int32_t code) {
  static const std::map<int32_t, Runner> runners = {
      {Op_SCLogin, runLogin},
      {Op_SCGetServerName, runServerName},
      {Op_SCGetVaultsInFolder, runListing},
      {Op_SCGetSubFolders, runListing},
      {Op_SCDoesVaultExist, runExists},
      {Op_SCGetVaultFolder, runFolder},
      {Op_SCGetVaultInfo, runValues},
      {Op_SCInstallVault, runInstall},
      {Op_SCGetProperties, runValues},
      {Op_SCSetProperties, runSetProperties},
      {Op_SCRemoveVault, runRemove},
      {Op_SCMoveArchive, runMoveArchive},
      {Op_SCSetupReplicatedUsers, runUsers},
      {Op_SCUpdateReplicatedUsers, runUsers},
      {Op_SCGetLogFile, runEventLog},
      {Op_SCAnalyze, runAnalyse},
      {Op_SCArchiveTable1, runCheck},
      {Op_SCArchiveTable2, runCheck},
      {Op_SCGetSqlInfo, runSqlInfo},
      {Op_SCGetWorkIDs, runWorks},
      {Op_SCGetWorkData, runWork},
      {Op_SCGetResolveData, runQuestion},
      {Op_SCSetResolveData, runAnswer},
      {Op_SCCancelWork, runCancelWork},
      {Op_SCDeleteWork, runDeleteWork},
      {Op_SCUpgradeVault, runUpgrade},
      {Op_SCDoADSync, runSync},
      {Op_SCReloadReplicationSchedules, runReloadReplication},
      {Op_SCTestReplication, runTestReplication},
      {Op_SCRemoveReplicatedUsers, runRemoveUsers},
      {Op_SCSetSQLCredentials, runSqlAccount},
      {Op_SCCallDbServer, runCallDb},
  };
  auto it = runners.find(code);
  return it == runners.end() ? nullptr : it->second;
}

// The help: its verbs are the rows of the command table that have one.
const plat::CommandHelp& help() {
  static const std::vector<ControlVerbHelp> entries = ControlCommandTable::verbHelp();
  static const plat::CommandHelp text = [] {
    plat::CommandHelp h = kHelp;
    for (const ControlVerbHelp& e : entries) h.verbs.push_back({e.verb.c_str(), e.operands.c_str(), e.help.c_str()});
    return h;
  }();
  return text;
}

// How an option takes its value (plat::CommandOption::take).
using Take = decltype(plat::CommandOption::take);

// An option whose value is a number from min to max; `problem` when it is not.
Take numberOption(long& target, long min, long max, const char* problem) {
  return [&target, min, max, problem](const std::string& v, std::string& why) {
    if (parseInt(v, min, max, target)) return true;
    why = problem;  // the value is not repeated: a password given by mistake stays unseen
    return false;
  };
}
Take textOption(std::string& target) {
  return [&target](const std::string& v, std::string&) {
    target = v;
    return true;
  };
}
Take flagOption(bool& target) {
  return [&target](const std::string&, std::string&) { return target = true; };
}

// The options of the connection and the log-in.
std::vector<plat::CommandOption> logInOptions(Options& o) {
  std::vector<plat::CommandOption> options = cvclient::gaConnectionOptions(o.connection);
  options.insert(
      options.end(),
      {
          {"user", 'u', true, textOption(o.user), "USER", "the system account that logs in"},
          {"domain", 'd', true, textOption(o.domain), "DOMAIN", "the account's domain"},
          {"password-fd", 0, true,
           numberOption(o.passwordFd, 0, 1 << 20, "--password-fd needs an open descriptor's number"), "N",
           "read the password from the first line of open descriptor N"},
          {"ignore-rights", 0, false, flagOption(o.ignoreRights), nullptr, "log in without asking for the rights"},
      });
  return options;
}

// The options of the verbs (with --ticket among them, where the help lists it), after
// those of the log-in.
void addVerbOptions(Options& o, std::vector<plat::CommandOption>& options) {
  options.insert(
      options.end(),
      {
          {"set", 's', true,
           [&o](const std::string& v, std::string& problem) {
             const size_t eq = v.find('=');
             if (eq == std::string::npos || eq == 0) {
               problem = "--set needs NAME=VALUE";
               return false;
             }
             o.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
             return true;
           },
           "NAME=VALUE", "install, properties set: one setting (repeat for more)"},
          {"repair", 0, false, flagOption(o.repair), nullptr, "analyse: repair what the check found"},
          {"show-password", 0, false, flagOption(o.showPassword), nullptr, "sqlinfo: show the database password too"},
          {"sql-password-fd", 0, true,
           numberOption(o.sqlPasswordFd, 0, 1 << 20, "--sql-password-fd needs an open descriptor's number"), "N",
           "sql-account: read the SQL password from the first line of open descriptor N (else the variable "
           "CORVANE_SQL_PASSWORD or the terminal)"},
          {"server-users", 0, false, flagOption(o.serverUsers), nullptr,
           "remove-users: the vault's own user lists go too, and it uses the server's users"},
          {"skip-missing", 0, false, flagOption(o.skipMissing), nullptr,
           "check, repair: pass over documents whose folder is not on this server"},
          {"ticket", 0, false, flagOption(o.ticket), nullptr, "log in with the caller's Kerberos ticket, no password"},
          {"mask", 0, true, numberOption(o.mask, INT32_MIN, UINT32_MAX, "--mask needs a number"), "M",
           "works: the mask of the works to list (default all)"},
          {"follow", 0, false, flagOption(o.follow), nullptr,
           "upgrade, sync: show the work's progress and log, ask its questions and wait for its end"},
          {"scheduled", 0, false, flagOption(o.scheduled), nullptr,
           "sync: set up the vault's scheduled synchronisation"},
          {"run-number", 0, true,
           numberOption(o.runNumber, 1, controlargs::kSyncNumberFromDatabase - 1,
                        "--run-number needs a number from 1 to 2147483646"),
           "N",
           "sync: the run's number (default a new one from the vault database); a run under the number of an "
           "earlier run leaves what that run did as done"},
          {"answer", 0, true, textOption(o.answerText), "BUTTON",
           "upgrade: the answer to every question of the work (ok, cancel, yes, no, ...); implies --follow"},
      });
}

// Long options may be shortened: "--password X" would otherwise reach --password-fd.
// Whether a shortened or unknown "--pass..." is given (refused before its value is
// looked at).
bool passwordOptionShortened(int argc, char** argv, const std::vector<plat::CommandOption>& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (a.compare(0, 2, "--") != 0) continue;
    const std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
    bool exact = false;
    for (const plat::CommandOption& option : options) exact = exact || name == option.name;
    if (exact) continue;
    if (name.find("pass") != std::string::npos || std::string("password-fd").compare(0, name.size(), name) == 0)
      return true;
  }
  return false;
}

// The verb and its row from the operands; 0, or the exit status of a usage error.
int commandOf(const Options& o, const std::vector<std::string>& operands, Command& command) {
  if (operands.empty()) return usage("no command");
  if (o.connection.port <= 0) return usage("--port is required");
  const std::string& verb = command.verb = operands[0];
  command.args.assign(operands.begin() + 1, operands.end());
  std::vector<std::string>& args = command.args;
  if (const std::string subs = ControlCommandTable::subcommandsOf(verb); !subs.empty()) {
    if (args.empty() || !ControlCommandTable::findVerb(verb, args[0])) return usage(verb + " " + subs + " VAULT ...");
    command.sub = args[0];
    args.erase(args.begin());
  }
  if ((verb == "vaults" || verb == "folders") && args.empty())
    return usage(verb +
                 " needs a FOLDER: vaults live in folders such as \"<local>\\Vaults\"; \"cvctl folders "
                 "'<local>'\" lists the folders of this server's computer");
  command.row = ControlCommandTable::findVerb(verb, command.sub);
  if (!command.row || args.size() < command.row->minOperands || args.size() > command.row->maxOperands)
    return usage("unknown command or wrong operands: " + verb);
  if (command.sub == "set" && o.sets.empty()) return usage(verb + " needs at least one --set NAME=VALUE");
  if (!o.sets.empty() && verb != "install" && command.sub != "set")
    return usage("--set belongs to install and properties set");
  return 0;
}

// The operands that are numbers, buttons, identifiers or bytes; 0, or the exit status of
// a usage error.
int operandsOf(const Options& o, const Command& command, Operands& p) {
  const std::string& verb = command.verb;
  const std::vector<std::string>& args = command.args;
  if ((verb == "cancel-work" || verb == "work" || verb == "question" || verb == "answer" || verb == "delete-work") &&
      !parseInt(args[0], INT32_MIN, INT32_MAX, p.workId))
    return usage("not a work id");
  if (verb == "repair" && repairKind(args[0]) == 0)
    return usage("not a repair: " + args[0] + " (index, dates, references, gzip or servers)");
  if (o.skipMissing && verb != "check" && verb != "repair") return usage("--skip-missing belongs to check and repair");
  if (verb == "answer" && (p.button = buttonOf(args[1])) == 0) return usage("not a button: " + args[1]);
  if (verb == "move-archive" && !parseInt(args[1], 0, 15, p.archiveNumber))
    return usage("not an archive folder number (0-15): " + args[1]);
  if (verb == "test-replication" && !parseInt(args[1], 1, INT32_MAX, p.sourceServer))
    return usage("not a server id: " + args[1]);
  if ((verb == "upgrade" || verb == "call-db") && !plat::guidFromString(args[0], p.vaultId))
    return usage("not a vault identifier: " + args[0]);
  if (verb == "call-db" && !parseHexBytes(args[1], p.bytes))
    return usage("not bytes in hex (two digits a byte): " + args[1]);
  return 0;
}

// The options that belong to some verbs only, each given with another: the option's
// use, the verbs it belongs to, the refusal.
struct OptionUse {
  bool given;
  std::vector<const char*> verbs;
  const char* problem;
};

// The options given to a verb they do not belong to, and the answer to every question
// (--answer, which implies --follow); 0, or the exit status of a usage error.
int optionsBelong(Options& o, const Command& command, Operands& p) {
  const OptionUse uses[] = {
      {o.sqlPasswordFd >= 0, {"sql-account"}, "--sql-password-fd belongs to sql-account"},
      {o.serverUsers, {"remove-users"}, "--server-users belongs to remove-users"},
      {o.follow, {"upgrade", "sync"}, "--follow belongs to upgrade and sync"},
      {!o.answerText.empty(), {"upgrade"}, "--answer belongs to upgrade"},
      {o.scheduled || o.runNumber != 0, {"sync"}, "--scheduled and --run-number belong to sync"},
  };
  for (const OptionUse& use : uses)
    if (use.given &&
        std::none_of(use.verbs.begin(), use.verbs.end(), [&](const char* verb) { return command.verb == verb; }))
      return usage(use.problem);
  if (o.scheduled && (o.follow || o.runNumber != 0)) return usage("--scheduled excludes --follow and --run-number");
  if (!o.answerText.empty() && (p.givenAnswer = buttonOf(o.answerText)) == 0)
    return usage("not a button: " + o.answerText);
  if (p.givenAnswer) o.follow = true;
  return 0;
}

// The log-in's password: from --password-fd, CORVANE_PASSWORD or the terminal; 0, or the
// exit status of its failure.
int readLogInPassword(const Options& o, const std::string& verb, Secret& password) {
  std::string problem;
  if (o.user.empty()) return usage(verb + " needs --user (and a password)");
  const char* env = std::getenv("CORVANE_PASSWORD");
  if (o.passwordFd >= 0) {
    if (!plat::readSecretLine(static_cast<int>(o.passwordFd), "", password.text, problem)) return usage(problem);
  } else if (env) {
    password.text = env;
  } else if (!plat::readSecretLine(-1, "Password for " + o.user + ": ", password.text, problem)) {
    std::fprintf(stderr, "cvctl: %s for %s: give it with --password-fd N or the variable CORVANE_PASSWORD\n",
                 problem.c_str(), o.user.c_str());
    return kExitConnection;
  }
  // The copy in the environment is not needed any more.
  if (env) ::explicit_bzero(const_cast<char*>(env), std::strlen(env));
  return 0;
}

// The SQL password of sql-account, read as the log-in's is, before any connection; 0,
// or the exit status of its failure.
int readSqlPassword(const Options& o, const Command& command, Secret& sqlPassword) {
  std::string problem;
  const char* env = std::getenv("CORVANE_SQL_PASSWORD");
  if (o.sqlPasswordFd >= 0) {
    if (o.sqlPasswordFd == o.passwordFd)
      return usage("--sql-password-fd and --password-fd name one descriptor: give each password its own");
    if (!plat::readSecretLine(static_cast<int>(o.sqlPasswordFd), "", sqlPassword.text, problem)) return usage(problem);
  } else if (env) {
    sqlPassword.text = env;
  } else if (!plat::readSecretLine(-1, "SQL password for " + command.args[1] + ": ", sqlPassword.text, problem)) {
    std::fprintf(stderr,
                 "cvctl: %s for the SQL account %s: give it with --sql-password-fd N or the variable "
                 "CORVANE_SQL_PASSWORD\n",
                 problem.c_str(), command.args[1].c_str());
    return kExitUsage;
  }
  if (env) ::explicit_bzero(const_cast<char*>(env), std::strlen(env));
  return 0;
}

// Opens the control connection, logs in when `needsLogin` (the password is wiped then)
// and runs the verb; the exit status.
int runCommand(const Options& o, const Command& command, const Operands& operands, bool needsLogin, Secret& password,
               const Secret& sqlPassword) {
  cvclient::ControlClient client(o.connection);
  if (client.mhOpen() < 0) {
    std::fprintf(stderr, "cvctl: cannot open the control connection to %s:%d: %s\n", o.connection.host.c_str(),
                 o.connection.port, cvclient::gzFailureText(client.mhLastResult(), client.mzLastText()).c_str());
    return kExitConnection;
  }
  uint32_t rights = 0;
  if (needsLogin) {
    const HRESULT hr = client.mhLogin(o.user, password.text, o.domain, o.ignoreRights, rights);
    cvclient::gvWipeText(password.text);
    if (hr < 0) {
      std::fprintf(stderr, "cvctl: log-in of %s failed: %s\n", o.ticket ? "the ticket's account" : o.user.c_str(),
                   client.mzLastText().c_str());
      client.mhClose();
      return kExitConnection;
    }
  }
  Call call(client, o, operands, command);
  call.rights = rights;
  call.sqlPassword = &sqlPassword.text;
  const Runner runner = runnerOf(command.row->code);
  const int status = runner ? runner(call) : kExitUsage;
  client.mhClose();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<plat::CommandOption> options = logInOptions(o);
  addVerbOptions(o, options);
  if (passwordOptionShortened(argc, argv, options))
    return usage("passwords are read from --password-fd, CORVANE_PASSWORD or the terminal only");
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, operands, problem, help()))
    return usage(problem);
  Command command;
  Operands values;
  if (const int status = commandOf(o, operands, command); status != 0) return status;
  if (const int status = operandsOf(o, command, values); status != 0) return status;
  if (const int status = optionsBelong(o, command, values); status != 0) return status;

  const bool needsLogin = command.row->rights > 0 || command.row->code == Op_SCLogin || !o.user.empty() || o.ticket;
  if (o.ticket && !o.user.empty()) return usage("--ticket and --user exclude each other");
  Secret password, sqlPassword;
  if (needsLogin && !o.ticket) {
    if (const int status = readLogInPassword(o, command.verb, password); status != 0) return status;
  }
  if (command.verb == "sql-account") {
    if (const int status = readSqlPassword(o, command, sqlPassword); status != 0) return status;
  }
  return runCommand(o, command, values, needsLogin, password, sqlPassword);
}
