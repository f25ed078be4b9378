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

}  // namespace

int main(int argc, char** argv) {
  cvclient::ClientOptions o;
  std::string vault, user, passwordFile, admin = settings::kAdministrator.value, adminPasswordFile;
  bool extended = false;
  int event = -1, argument1 = -1, argument2 = -1, count = 0, wait = 0;
  std::string package = "Kerberos";
  bool eventGiven = false;
  auto text = [](std::string& target) {
    return [&target](const std::string& v, std::string&) {
      target = v;
      return true;
    };
  };
  auto number = [](int& target, long low = 0) {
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
  };
  std::vector<plat::CommandOption> options = cvclient::gaConnectionOptions(o);
  options.insert(
      options.end(),
      {
          {"vault", 'v', true, text(vault), "VAULT", "the vault's name"},
          {"user", 'u', true, text(user), "USER", "the user who logs in (add-user: the user to add)"},
          {"password-file", 0, true, text(passwordFile), "FILE", "the file whose first line is the password (- stdin)"},
          {"admin", 0, true, text(admin), "ADMIN", "add-user: the administrator who proves the right (default Admin)"},
          {"admin-password-file", 0, true, text(adminPasswordFile), "FILE",
           "add-user: the file of the administrator's password (- stdin)"},
          {"extended", 0, false,
           [&](const std::string&, std::string&) {
             extended = true;
             return true;
           },
           nullptr, "users: each user's details as well"},
          {"event", 0, true,
           [&](const std::string& v, std::string& p) {
             eventGiven = true;
             return number(event, -1)(v, p);
           },
           "E", "watch, notify: the event's number"},
          {"argument1", 0, true, number(argument1, -1), "A", "watch, notify: the event's first argument (default any)"},
          {"argument2", 0, true, number(argument2, -1), "B",
           "watch, notify: the event's second argument (default any)"},
          {"count", 0, true, number(count), "N", "watch: stop after N notices"},
          {"package", 0, true, text(package), "P", "token-login and listings: Kerberos (default) or Negotiate"},
          {"wait", 0, true, number(wait), "SECONDS", "watch: stop when no notice came for this long"},
      });
  // Long options may be shortened, so "--password X" would name a file X; a password
  // option in any short form is refused before anything else looks at its value.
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
        return usage("write " + f + " in full; passwords are read from a file or standard input only");
    }
  }
  std::vector<std::string> operands;
  std::string problem;
  if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, operands, problem, kHelp))
    return usage(problem);
  if (operands.empty()) return usage("no verb");
  if (o.port <= 0) return usage("--port is required");
  const std::string verb = operands[0];
  const std::vector<std::string> names(operands.begin() + 1, operands.end());
  const bool listing = verb == "groups" || verb == "user-groups" || verb == "group-domain";
  if (listing && (names.size() > 1 || (verb != "groups" && names.size() != 1)))
    return usage(verb + " takes " + (verb == "groups" ? "at most one name" : "one name"));
  if (!names.empty() && verb != "user-exists" && !listing) return usage("unexpected operand " + names[0]);

  Secrets secrets;
  const bool needsLogin =
      verb == "login" || verb == "users" || verb == "user-exists" || verb == "add-user" || verb == "sql-login";
  if (needsLogin) {
    if (user.empty()) return usage("--user is required");
    if (passwordFile.empty()) return usage("--password-file is required");
    if (!readSecret(passwordFile, secrets.password, problem)) return usage(problem);
  }
  if (verb == "add-user") {
    if (adminPasswordFile.empty()) return usage("--admin-password-file is required");
    if (!readSecret(adminPasswordFile, secrets.adminPassword, problem)) return usage(problem);
  }

  cvclient::LoginClient client(o);
  const cvclient::LoginOutcome& out = client.last();
  if (verb == "identify") {
    if (client.Identify(vault) < 0) return failed(verb, out);
    std::printf("identification: 0x%08X\n", out.identification);
    return 0;
  }
  if (verb == "connect-type") {
    if (client.GetConnectType(vault) < 0) return failed(verb, out);
    const int32_t t = out.record.miGetConnectType();
    std::printf("connect type: %s\n", hex(t).c_str());
    if (t & 0x04) std::printf("  own users\n");
    if (t & 0x08) std::printf("  Windows accounts\n");
    if (t & 0x01) std::printf("  listings and single-point log-in allowed\n");
    if (t & 0x02) std::printf("  adding users allowed\n");
    if (t & 0x20) std::printf("  bit 0x20 set\n");
    return 0;
  }
  if (verb == "sql-login") {
    if (client.GetSqlCredentials(vault, user, secrets.password) < 0) return failed(verb, out);
    std::printf("SQL user: %s\n", out.record.mzGetDomain().c_str());
    return 0;
  }
  if (verb == "token-login") {
    const char* login = std::getenv("USER");
    const std::string name = !user.empty() ? user : login ? login : "";
    const HRESULT hr = client.SinglePointConnect(vault, name, package, true);
    if (hr < 0) return failed("token-login", out);
    std::printf("logged in to vault '%s' with a %s ticket (%s)\n", vault.c_str(), out.acceptedPackage.c_str(),
                hex(hr).c_str());
    if (!out.serviceName.empty()) std::printf("server principal: %s\n", out.serviceName.c_str());
    const std::string sqlUser = out.record.mzGetDomain();
    if (!sqlUser.empty()) std::printf("SQL user: %s\n", sqlUser.c_str());
    return 0;
  }
  if (listing) {
    if (package == "Kerberos" && verb == "groups") package = "Negotiate";
    if (verb == "groups") {
      if (client.GetGroups(vault, names.empty() ? std::string() : names[0], package) < 0) return failed(verb, out);
      for (const std::string& g : out.groups) std::printf("%s\n", g.c_str());
      return 0;
    }
    const char* login = std::getenv("USER");
    LoginStruct request;
    request.mvSetText(LoginStruct::Field::UserName, !user.empty() ? user : login ? login : "");
    const int32_t op = verb == "user-groups" ? Op_GetUserGroups : Op_GetGroupDomain;
    const HRESULT hr = client.WindowsListing(op, vault, request, names, package);
    if (out.listingStatus < 0) {
      std::fprintf(stderr, "cvlogin: %s failed: %s\n", verb.c_str(), cvclient::gzResultText(out.listingStatus).c_str());
      return 1;
    }
    std::printf("%s", out.answer.c_str());
    if (verb == "group-domain") std::printf("\n");
    if (hr < 0) std::fprintf(stderr, "cvlogin: this account gets no SQL login for the vault (%s)\n", hex(hr).c_str());
    return 0;
  }
  if (verb == "watch") {
    if (!eventGiven || event < 0) return usage("watch needs --event");
    if (client.RegisterForNotices(vault, event, argument1, argument2) < 0) return failed(verb, out);
    std::printf("registered for notices of vault '%s' (client id %d)\n", vault.c_str(), out.clientId);
    std::fflush(stdout);
    for (int seen = 0; count == 0 || seen < count; ++seen) {
      const HRESULT hr = client.WaitForNotice(wait > 0 ? wait : 3600);
      if (hr == S_FALSE) {
        if (wait > 0) {
          std::fprintf(stderr, "cvlogin: no notice within %d seconds\n", wait);
          return 1;
        }
        --seen;
        continue;
      }
      if (hr < 0) {
        if (hr == E_ZLC_SOCKET_CLOSED) return 0;  // the server ended the registration
        return failed(verb, out);
      }
      std::printf("notice: vault '%s' event %d arguments %d %d\n", out.noticeVault.c_str(), out.noticeEvent,
                  out.noticeArgument1, out.noticeArgument2);
      std::fflush(stdout);
    }
    return 0;
  }
  if (verb == "notify") {
    if (!eventGiven || event < 0) return usage("notify needs --event");
    if (client.PostNotice(vault, event, argument1, argument2) < 0) return failed(verb, out);
    std::printf("event %d posted for vault '%s'\n", event, vault.c_str());
    return 0;
  }
  if (verb == "add-user") {
    const HRESULT hr = client.AddUser(vault, user, secrets.password, admin, secrets.adminPassword);
    printReplication(out);
    if (hr < 0) return failed(verb, out);
    std::printf("user '%s' added (or its password changed) in vault '%s' (%s)\n", user.c_str(), vault.c_str(),
                hex(hr).c_str());
    return 0;
  }
  if (verb != "login" && verb != "users" && verb != "user-exists") return usage("unknown verb " + verb);

  // The log-in first: its answer carries the SQL login that the other requests show.
  const HRESULT hr = client.SimpleConnect(vault, user, secrets.password, true);
  printReplication(out);
  if (hr < 0) return failed("login", out);
  const LoginStruct request = cvclient::gSqlLoginRecord(user, out.record);
  if (verb == "login") {
    std::printf("user '%s' logged in to vault '%s' (%s)\n", user.c_str(), vault.c_str(), hex(hr).c_str());
    const std::string sqlUser = out.record.mzGetDomain();
    if (!sqlUser.empty()) std::printf("SQL user: %s\n", sqlUser.c_str());
    if (out.haveVaultInfo)
      std::printf("vault format version: %u\nserver id: %u\n", out.vaultFormatVersion, out.serverId);
    return 0;
  }
  if (verb == "users") {
    if (client.GetUsers(vault, request, extended) < 0) return failed(verb, out);
    for (size_t i = 0; i < out.users.size(); ++i) {
      if (extended && !out.userDetails[i].empty())
        std::printf("%s\t%s\n", out.users[i].c_str(), out.userDetails[i].c_str());
      else
        std::printf("%s\n", out.users[i].c_str());
    }
    return 0;
  }
  if (names.empty()) return usage("user-exists needs at least one name");
  if (client.UserExists(vault, request, names) < 0) return failed(verb, out);
  for (const std::string& name : out.unknownNames) std::printf("not a user: %s\n", name.c_str());
  if (out.unknownNames.empty()) std::printf("every name is a user\n");
  return 0;
}
