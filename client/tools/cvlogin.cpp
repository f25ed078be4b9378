// cvlogin: the log-in requests of a Corvane server, for administrators and tests
// (cvlogin --help, man cvlogin).
//
//   cvlogin --host H --port P [--old-crypt] [--aes128] [--timeout S] --vault V VERB ...
//
//   identify                         the server's identification value
//   connect-type                     how the vault's users log in
//   login --user U --password-file F log-in; the vault's format version and server id
//   users --user U --password-file F [--extended]
//                                    log-in, then the vault's user list
//   user-exists --user U --password-file F NAME...
//                                    log-in, then which of the names are no user
//   add-user --user U --password-file F [--admin A] --admin-password-file F2
//                                    adds U with the password, or sets U's password;
//                                    A (default "Admin", or U itself with its current
//                                    password) proves the right
//   sql-login --user U --password-file F
//                                    log-in, then the vault's SQL user name
//   token-login [--user U] [--package P]
//                                    log-in with the caller's own Kerberos ticket
//                                    ($KRB5CCNAME); P is Kerberos (default) or Negotiate
//   groups [NAME] [--package P]     the directory's groups (named NAME), after a log-in
//                                    with the caller's own Kerberos ticket
//   user-groups ACCOUNT [--package P]
//                                    the groups of an account, likewise
//   group-domain GROUP [--package P] the domain of a group, likewise
//   watch --event E [--argument1 A] [--argument2 B] [--count N] [--wait S]
//                                    registers for the vault's notices of event E (with
//                                    those arguments; default any) and prints each one
//                                    as it comes, N of them
//                                    (default: until the server ends the connection or S
//                                    seconds pass without one)
//   notify --event E [--argument1 A] [--argument2 B]
//                                    posts an event for the vault's registered clients
//
// Passwords come from a file (its first line) or from standard input ("-": one line per
// password, in the order --password-file, --admin-password-file); they are never
// printed. Exit status 0 on success, 1 on a failed request, 2 on a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "LoginClient.h"
#include "Operations.h"
#include "SettingsCatalogue.h"
#include "ToolOptions.h"
#include "platform/CommandLine.h"
#include "platform/ResultCodes.h"

namespace {

const plat::CommandHelp kHelp{
    "cvlogin",
    "cvlogin --host H --port P [--old-crypt] [--aes128] [--timeout S] --vault V VERB ...",
    "Runs the log-in requests of a vault of a Corvane server.",
    {
        {"identify", "", "the server's identification value"},
        {"connect-type", "", "how the vault's users log in"},
        {"login", "--user U --password-file F", "logs in; the SQL user, the vault's format version and server id"},
        {"users", "--user U --password-file F [--extended]", "logs in, then lists the vault's users"},
        {"user-exists", "--user U --password-file F NAME...", "logs in, then names those that are no user"},
        {"add-user", "--user U --password-file F [--admin A] --admin-password-file F2",
         "adds U with the password, or sets U's password; A (default Admin, or U itself) proves the right"},
        {"sql-login", "--user U --password-file F", "logs in, then the vault's SQL user name"},
        {"token-login", "[--user U] [--package P]",
         "logs in with the caller's own Kerberos ticket ($KRB5CCNAME); P is Kerberos or Negotiate"},
        {"groups", "[NAME] [--package P]", "the directory's groups (named NAME), after a ticket log-in"},
        {"user-groups", "ACCOUNT [--package P]", "the groups of an account, likewise"},
        {"group-domain", "GROUP [--package P]", "the domain of a group, likewise"},
        {"watch", "--event E [--argument1 A] [--argument2 B] [--count N] [--wait S]",
         "registers for the vault's notices of event E and prints each as it comes"},
        {"notify", "--event E [--argument1 A] [--argument2 B]", "posts an event for the vault's registered clients"},
    },
    "Passwords come from a file's first line or from standard input (\"-\": one line per\n"
    "password, --password-file's before --admin-password-file's); never from the command\n"
    "line, and they are never printed. The host is --host only: -h asks for this help.\n"
    "Exit status: 0 done, 1 the request failed, 2 usage error."};

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "cvlogin: %s\n", problem.c_str());
  std::fprintf(stderr, "usage: %s\nRun cvlogin --help for the verbs and options.\n", kHelp.usage);
  return 2;
}

// The first line of a file, or the next line of standard input for "-".
bool readSecret(const std::string& source, std::string& secret, std::string& problem) {
  secret.clear();
  if (source == "-") {
    if (!std::getline(std::cin, secret)) {
      problem = "no password on standard input";
      return false;
    }
  } else {
    std::ifstream in(source);
    if (!in) {
      // The name is not repeated: a password given by mistake in its place stays unseen.
      problem = std::string("cannot read the password file: ") + std::strerror(errno);
      return false;
    }
    std::getline(in, secret);
  }
  while (!secret.empty() && (secret.back() == '\r' || secret.back() == '\n')) secret.pop_back();
  return true;
}

// Wipes the passwords when the command ends.
struct Secrets {
  std::string password, adminPassword;
  ~Secrets() {
    cvclient::gvWipeText(password);
    cvclient::gvWipeText(adminPassword);
  }
};

std::string hex(int32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
  return b;
}

int failed(const std::string& verb, const cvclient::LoginOutcome& out) {
  std::fprintf(stderr, "cvlogin: %s failed: %s\n", verb.c_str(), cvclient::gzFailureText(out.hr, out.text).c_str());
  return 1;
}

void printReplication(const cvclient::LoginOutcome& out) {
  if (out.replicationNotices > 0) std::printf("users file replicated first (estimate %d s)\n", out.replicationEstimate);
}

// The values of the options, as the command line gives them.
struct Values {
  cvclient::ClientOptions connection;
  std::string vault, user, passwordFile, admin = settings::kAdministrator.value, adminPasswordFile;
  bool extended = false;
  int event = -1, argument1 = -1, argument2 = -1, count = 0, wait = 0;
  std::string package = "Kerberos";
  bool eventGiven = false;
};

// How an option takes its value (plat::CommandOption::take).
using Take = decltype(plat::CommandOption::take);

Take textOption(std::string& target) {
  return [&target](const std::string& v, std::string&) {
    target = v;
    return true;
  };
}

// A number from `low` to 65535000.
Take numberOption(int& target, long low = 0) {
  return [&target, low](const std::string& v, std::string& problem) {
    char* end = nullptr;
    errno = 0;
    const long x = std::strtol(v.c_str(), &end, 0);
    if (v.empty() || *end != 0 || errno != 0 || x < low || x > 65535 * 1000L) {
      problem = "not a number: " + v;
      return false;
    }
    target = static_cast<int>(x);
    return true;
  };
}

std::vector<plat::CommandOption> optionsOf(Values& v) {
  std::vector<plat::CommandOption> options = cvclient::gaConnectionOptions(v.connection);
  options.insert(
      options.end(),
      {
          {"vault", 'v', true, textOption(v.vault), "VAULT", "the vault's name"},
          {"user", 'u', true, textOption(v.user), "USER", "the user who logs in (add-user: the user to add)"},
          {"password-file", 0, true, textOption(v.passwordFile), "FILE",
           "the file whose first line is the password (- stdin)"},
          {"admin", 0, true, textOption(v.admin), "ADMIN",
           "add-user: the administrator who proves the right (default Admin)"},
          {"admin-password-file", 0, true, textOption(v.adminPasswordFile), "FILE",
           "add-user: the file of the administrator's password (- stdin)"},
          {"extended", 0, false,
           [&v](const std::string&, std::string&) {
             v.extended = true;
             return true;
           },
           nullptr, "users: each user's details as well"},
          {"event", 0, true,
           [&v](const std::string& text, std::string& p) {
             v.eventGiven = true;
             return numberOption(v.event, -1)(text, p);
           },
           "E", "watch, notify: the event's number"},
          {"argument1", 0, true, numberOption(v.argument1, -1), "A",
           "watch, notify: the event's first argument (default any)"},
          {"argument2", 0, true, numberOption(v.argument2, -1), "B",
           "watch, notify: the event's second argument (default any)"},
          {"count", 0, true, numberOption(v.count), "N", "watch: stop after N notices"},
          {"package", 0, true, textOption(v.package), "P", "token-login and listings: Kerberos (default) or Negotiate"},
          {"wait", 0, true, numberOption(v.wait), "SECONDS", "watch: stop when no notice came for this long"},
      });
  return options;
}

// Long options may be shortened, so "--password X" would name a file X: a password
// option in any short form is refused before anything else looks at its value. The
// refusal, or empty.
std::string shortenedPasswordOption(int argc, char** argv, const std::vector<plat::CommandOption>& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    const std::string name = a.substr(0, a.find('='));
    bool exact = false;
    for (const plat::CommandOption& option : options) exact = exact || name == std::string("--") + option.name;
    if (exact) continue;
    for (const char* full : {"--password-file", "--admin-password-file"}) {
      const std::string f = full;
      if (name.size() > 2 && name != f && f.compare(0, name.size(), name) == 0)
        return "write " + f + " in full; passwords are read from a file or standard input only";
    }
  }
  return std::string();
}

// One run of a verb: the client, the options, the operands after the verb and the
// passwords read.
struct Run {
  cvclient::LoginClient& client;
  const cvclient::LoginOutcome& out;
  Values& v;
  const std::string& verb;
  const std::vector<std::string>& names;
  const Secrets& secrets;
};

int runIdentify(Run& r) {
  if (r.client.Identify(r.v.vault) < 0) return failed(r.verb, r.out);
  std::printf("identification: 0x%08X\n", r.out.identification);
  return 0;
}

int runConnectType(Run& r) {
  if (r.client.GetConnectType(r.v.vault) < 0) return failed(r.verb, r.out);
  const int32_t t = r.out.record.miGetConnectType();
  std::printf("connect type: %s\n", hex(t).c_str());
  if (t & 0x04) std::printf("  own users\n");
  if (t & 0x08) std::printf("  Windows accounts\n");
  if (t & 0x01) std::printf("  listings and single-point log-in allowed\n");
  if (t & 0x02) std::printf("  adding users allowed\n");
  if (t & 0x20) std::printf("  bit 0x20 set\n");
  return 0;
}

int runSqlLogin(Run& r) {
  if (r.client.GetSqlCredentials(r.v.vault, r.v.user, r.secrets.password) < 0) return failed(r.verb, r.out);
  std::printf("SQL user: %s\n", r.out.record.mzGetDomain().c_str());
  return 0;
}

// The account of a ticket log-in: --user, else the caller's login name.
std::string ticketAccount(const Values& v) {
  const char* login = std::getenv("USER");
  return !v.user.empty() ? v.user : login ? login : "";
}

int runTokenLogin(Run& r) {
  const HRESULT hr = r.client.SinglePointConnect(r.v.vault, ticketAccount(r.v), r.v.package, true);
  if (hr < 0) return failed("token-login", r.out);
  std::printf("logged in to vault '%s' with a %s ticket (%s)\n", r.v.vault.c_str(), r.out.acceptedPackage.c_str(),
              hex(hr).c_str());
  if (!r.out.serviceName.empty()) std::printf("server principal: %s\n", r.out.serviceName.c_str());
  const std::string sqlUser = r.out.record.mzGetDomain();
  if (!sqlUser.empty()) std::printf("SQL user: %s\n", sqlUser.c_str());
  return 0;
}

int runGroups(Run& r) {
  if (r.v.package == "Kerberos") r.v.package = "Negotiate";
  if (r.client.GetGroups(r.v.vault, r.names.empty() ? std::string() : r.names[0], r.v.package) < 0)
    return failed(r.verb, r.out);
  for (const std::string& g : r.out.groups) std::printf("%s\n", g.c_str());
  return 0;
}

// user-groups and group-domain.
int runListing(Run& r) {
  LoginStruct request;
  request.mvSetText(LoginStruct::Field::UserName, ticketAccount(r.v));
  const int32_t op = r.verb == "user-groups" ? Op_GetUserGroups : Op_GetGroupDomain;
  const HRESULT hr = r.client.WindowsListing(op, r.v.vault, request, r.names, r.v.package);
  if (r.out.listingStatus < 0) {
    std::fprintf(stderr, "cvlogin: %s failed: %s\n", r.verb.c_str(),
                 cvclient::gzResultText(r.out.listingStatus).c_str());
    return 1;
  }
  std::printf("%s", r.out.answer.c_str());
  if (r.verb == "group-domain") std::printf("\n");
  if (hr < 0) std::fprintf(stderr, "cvlogin: this account gets no SQL login for the vault (%s)\n", hex(hr).c_str());
  return 0;
}

int runWatch(Run& r) {
  const Values& v = r.v;
  if (!v.eventGiven || v.event < 0) return usage("watch needs --event");
  if (r.client.RegisterForNotices(v.vault, v.event, v.argument1, v.argument2) < 0) return failed(r.verb, r.out);
  std::printf("registered for notices of vault '%s' (client id %d)\n", v.vault.c_str(), r.out.clientId);
  std::fflush(stdout);
  for (int seen = 0; v.count == 0 || seen < v.count; ++seen) {
    const HRESULT hr = r.client.WaitForNotice(v.wait > 0 ? v.wait : 3600);
    if (hr == S_FALSE) {
      if (v.wait > 0) {
        std::fprintf(stderr, "cvlogin: no notice within %d seconds\n", v.wait);
        return 1;
      }
      --seen;
      continue;
    }
    if (hr < 0) {
      if (hr == E_ZLC_SOCKET_CLOSED) return 0;  // the server ended the registration
      return failed(r.verb, r.out);
    }
    std::printf("notice: vault '%s' event %d arguments %d %d\n", r.out.noticeVault.c_str(), r.out.noticeEvent,
                r.out.noticeArgument1, r.out.noticeArgument2);
    std::fflush(stdout);
  }
  return 0;
}

int runNotify(Run& r) {
  const Values& v = r.v;
  if (!v.eventGiven || v.event < 0) return usage("notify needs --event");
  if (r.client.PostNotice(v.vault, v.event, v.argument1, v.argument2) < 0) return failed(r.verb, r.out);
  std::printf("event %d posted for vault '%s'\n", v.event, v.vault.c_str());
  return 0;
}

int runAddUser(Run& r) {
  const Values& v = r.v;
  const HRESULT hr = r.client.AddUser(v.vault, v.user, r.secrets.password, v.admin, r.secrets.adminPassword);
  printReplication(r.out);
  if (hr < 0) return failed(r.verb, r.out);
  std::printf("user '%s' added (or its password changed) in vault '%s' (%s)\n", v.user.c_str(), v.vault.c_str(),
              hex(hr).c_str());
  return 0;
}

// The log-in that login, users and user-exists begin with: its answer carries the SQL
// login that the other requests show. `hr` gets its result; 0, or the exit status of its
// failure.
int logInFirst(Run& r, HRESULT& hr) {
  hr = r.client.SimpleConnect(r.v.vault, r.v.user, r.secrets.password, true);
  printReplication(r.out);
  return hr < 0 ? failed("login", r.out) : 0;
}

int runLogin(Run& r) {
  HRESULT hr = S_OK;
  if (const int status = logInFirst(r, hr); status != 0) return status;
  std::printf("user '%s' logged in to vault '%s' (%s)\n", r.v.user.c_str(), r.v.vault.c_str(), hex(hr).c_str());
  const std::string sqlUser = r.out.record.mzGetDomain();
  if (!sqlUser.empty()) std::printf("SQL user: %s\n", sqlUser.c_str());
  if (r.out.haveVaultInfo)
    std::printf("vault format version: %u\nserver id: %u\n", r.out.vaultFormatVersion, r.out.serverId);
  return 0;
}

int runUsers(Run& r) {
  HRESULT hr = S_OK;
  if (const int status = logInFirst(r, hr); status != 0) return status;
  const LoginStruct request = cvclient::gSqlLoginRecord(r.v.user, r.out.record);
  if (r.client.GetUsers(r.v.vault, request, r.v.extended) < 0) return failed(r.verb, r.out);
  for (size_t i = 0; i < r.out.users.size(); ++i) {
    if (r.v.extended && !r.out.userDetails[i].empty())
      std::printf("%s\t%s\n", r.out.users[i].c_str(), r.out.userDetails[i].c_str());
    else
      std::printf("%s\n", r.out.users[i].c_str());
  }
  return 0;
}

int runUserExists(Run& r) {
  HRESULT hr = S_OK;
  if (const int status = logInFirst(r, hr); status != 0) return status;
  const LoginStruct request = cvclient::gSqlLoginRecord(r.v.user, r.out.record);
  if (r.names.empty()) return usage("user-exists needs at least one name");
  if (r.client.UserExists(r.v.vault, request, r.names) < 0) return failed(r.verb, r.out);
  for (const std::string& name : r.out.unknownNames) std::printf("not a user: %s\n", name.c_str());
  if (r.out.unknownNames.empty()) std::printf("every name is a user\n");
  return 0;
}

// The passwords a verb reads before it connects.
enum class Needs { Nothing, Password, Passwords };

// One verb: its name, the passwords it reads, how many names may follow it (with the
// words of a refusal; none: "unexpected operand"), its runner.
struct Verb {
  const char* name;
  Needs needs;
  size_t minNames, maxNames;
  const char* takes;
  int (*run)(Run&);
};

constexpr size_t kAnyNumber = static_cast<size_t>(-1);
const Verb kVerbs[] = {
    {"identify", Needs::Nothing, 0, 0, nullptr, runIdentify},
    {"connect-type", Needs::Nothing, 0, 0, nullptr, runConnectType},
    {"login", Needs::Password, 0, 0, nullptr, runLogin},
    {"users", Needs::Password, 0, 0, nullptr, runUsers},
    {"user-exists", Needs::Password, 0, kAnyNumber, nullptr, runUserExists},
    {"add-user", Needs::Passwords, 0, 0, nullptr, runAddUser},
    {"sql-login", Needs::Password, 0, 0, nullptr, runSqlLogin},
    {"token-login", Needs::Nothing, 0, 0, nullptr, runTokenLogin},
    {"groups", Needs::Nothing, 0, 1, "at most one name", runGroups},
    {"user-groups", Needs::Nothing, 1, 1, "one name", runListing},
    {"group-domain", Needs::Nothing, 1, 1, "one name", runListing},
    {"watch", Needs::Nothing, 0, 0, nullptr, runWatch},
    {"notify", Needs::Nothing, 0, 0, nullptr, runNotify},
};

const Verb* verbOf(const std::string& name) {
  for (const Verb& verb : kVerbs)
    if (name == verb.name) return &verb;
  return nullptr;
}

// The passwords the verb needs, from their files; 0, or the exit status of a usage error.
int readSecrets(const Verb& verb, const Values& v, Secrets& secrets) {
  std::string problem;
  if (verb.needs != Needs::Nothing) {
    if (v.user.empty()) return usage("--user is required");
    if (v.passwordFile.empty()) return usage("--password-file is required");
    if (!readSecret(v.passwordFile, secrets.password, problem)) return usage(problem);
  }
  if (verb.needs == Needs::Passwords) {
    if (v.adminPasswordFile.empty()) return usage("--admin-password-file is required");
    if (!readSecret(v.adminPasswordFile, secrets.adminPassword, problem)) return usage(problem);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Values v;
  const std::vector<plat::CommandOption> options = optionsOf(v);
  if (const std::string refused = shortenedPasswordOption(argc, argv, options); !refused.empty()) return usage(refused);
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, operands, problem, kHelp))
    return usage(problem);
  if (operands.empty()) return usage("no verb");
  if (v.connection.port <= 0) return usage("--port is required");
  const std::string verbName = operands[0];
  const std::vector<std::string> names(operands.begin() + 1, operands.end());
  const Verb* verb = verbOf(verbName);
  if (verb && verb->takes && (names.size() < verb->minNames || names.size() > verb->maxNames))
    return usage(verbName + " takes " + verb->takes);
  if ((!verb || names.size() > verb->maxNames) && !names.empty()) return usage("unexpected operand " + names[0]);
  if (!verb) return usage("unknown verb " + verbName);

  Secrets secrets;
  if (const int status = readSecrets(*verb, v, secrets); status != 0) return status;
  cvclient::LoginClient client(v.connection);
  Run run{client, client.last(), v, verbName, names, secrets};
  return verb->run(run);
}
