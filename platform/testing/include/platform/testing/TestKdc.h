// Test support: a throwaway MIT Kerberos KDC. start() makes a fresh temporary folder
// with a krb5.conf and a kdc.conf of its own, creates the realm's database there
// (kdb5_util create -s, a random master password made per KDC), loads the standard
// principals below and starts krb5kdc in the foreground as the current account,
// listening on 127.0.0.1 at a free port over UDP and TCP (clients are set to use TCP);
// it returns once a kinit against it succeeds. The destructor (or stop()) ends krb5kdc
// (SIGTERM, SIGKILL when it does not end in time) and removes the folder. Nothing of
// the machine's own Kerberos set-up (/etc/krb5.conf, /etc/krb5kdc, the system KDC) is
// read or changed: every program started for this realm must get environment() (or,
// in shell text, toolPrefix()).
//
// The realm, CORVANE.TEST:
//  - clients: no DNS look-ups of KDCs or realms, no host name canonicalisation and no
//    reverse look-ups, so a service name is used exactly as written; the host names
//    corvane.test and *.corvane.test belong to the realm;
//  - a clock skew allowance of 1 second (the usual one is 5 minutes), so a ticket is
//    refused by an acceptor almost as soon as it ends;
//  - tickets live 1 day unless asked for less; any lifetime down to 1 second may be
//    asked for (the KDC allows up to 7 days, renewable for 7 days);
//  - encryption types AES-256 and AES-128 (SHA-1), the ones every Kerberos peer knows.
//
// The standard principals (all @CORVANE.TEST):
//
//   principal                 key                 notes
//   alice                     password alice-krb-1
//   bob                       password bob-krb-2
//   HOST/srv.corvane.test     random              its keys are in serviceKeytab()
//
// MIT principal names are case-sensitive: the service is "HOST/...", upper case, the
// way a Windows client names it; "host/srv.corvane.test" is a different, unknown
// principal. A GSSAPI client names the service as the host-based service
// gssServiceName() "HOST@srv.corvane.test" (GSS_C_NT_HOSTBASED_SERVICE), which maps to
// exactly that principal because nothing canonicalises the host name; a server
// accepts with the keytab in KRB5_KTNAME (or gsskrb5_register_acceptor_identity).
//
// An expired ticket: kinit with a short lifetime and wait past it, e.g.
//
//   auto r = kdc.kinit("alice", TestKdc::alicePassword(), cache, "2s");
//   std::this_thread::sleep_for(std::chrono::seconds(3));
//
// after which `klist -s -c <cache>` fails and kvno refuses the cache ("Ticket
// expired"), as a GSSAPI initiator does. An acceptor using this krb5.conf allows
// only the 1 second of clock skew, so a token made while the ticket was valid is
// refused once the ticket has been over for longer than that.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/ChildServer.h"
#include "platform/testing/Commands.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/Network.h"
#include "platform/testing/TempDir.h"

namespace plat::testing {

class TestKdc {
 public:
  TestKdc() = default;
  TestKdc(const TestKdc&) = delete;
  TestKdc& operator=(const TestKdc&) = delete;
  ~TestKdc() { stop(); }

  // The krb5kdc program; empty when it is not installed.
  static std::string kdcPath() { return firstExistingPath({"/usr/sbin/krb5kdc", "/usr/local/sbin/krb5kdc"}); }

  // Makes the realm with the standard principals and starts the KDC; false with log()
  // holding what went wrong, the KDC's own log included.
  bool start() {
    if (server_.running()) return true;
    std::string kdc = kdcPath();
    if (kdc.empty()) {
      log_ = "krb5kdc is not installed (krb5-kdc)";
      return false;
    }
    for (const char* tool : {"kdb5_util", "kadmin.local", "kinit"})
      if (run(std::string("command -v ") + tool + " >/dev/null") != 0) {
        log_ = std::string(tool) + " is not installed (krb5-kdc, krb5-admin-server, krb5-user)";
        return false;
      }
    if (!server_.makeFolder()) {
      log_ = "cannot make a temporary folder";
      return false;
    }
    // The database is made with the configuration in place, so the port is picked now.
    server_.reservePort();
    writeConfiguration();
    std::string out;
    if (run(toolPrefix() + "kdb5_util create -s -r " + realm() + " -P " + randomHex(), &out) != 0) {
      log_ = "kdb5_util create failed: " + out;
      return false;
    }
    if (!addPrincipal("alice", alicePassword(), &out) || !addPrincipal("bob", bobPassword(), &out) ||
        !addRandomKeyPrincipal(servicePrincipal(), &out) || !keytab({servicePrincipal()}, serviceKeytab(), &out)) {
      log_ = "the standard principals were not made: " + out;
      return false;
    }
    // A later attempt has a port of its own: the configuration is written again for it.
    auto prepare = [&](int attempt, ChildServer::Launch& launch, std::string&) {
      if (attempt > 0) writeConfiguration();
      launch.program = kdc;
      launch.args = {"-n"};
      launch.environment = {"KRB5_CONFIG=" + configFile(), "KRB5_KDC_PROFILE=" + kdcProfile()};
      launch.outPath = inFolder("krb5kdc.out");
      launch.errPath = inFolder("krb5kdc.err");
      launch.logs = {inFolder("krb5kdc.err"), logFile()};
      return true;
    };
    if (server_.start(prepare, [this] { return answers(); })) return true;
    log_ = server_.failure();
    return false;
  }

  // Ends krb5kdc and removes the folder.
  void stop() { server_.stop(); }

  bool running() const { return server_.running(); }
  static std::string realm() { return "CORVANE.TEST"; }
  // The host name a server under test stands for, and its service principal.
  static std::string serviceHost() { return "srv.corvane.test"; }
  static std::string servicePrincipal() { return "HOST/" + serviceHost() + "@" + realm(); }
  // The same service as a GSSAPI host-based service name.
  static std::string gssServiceName() { return "HOST@" + serviceHost(); }
  static std::string alicePassword() { return "alice-krb-1"; }
  static std::string bobPassword() { return "bob-krb-2"; }

  // The KDC's port on 127.0.0.1 (UDP and TCP).
  uint16_t port() const { return server_.port(); }
  // krb5kdc's process, for tests that check it has gone; -1 when none runs.
  pid_t pid() const { return server_.pid(); }
  // The folder everything lives in; empty before start() and after stop().
  std::string folder() const { return server_.folder(); }
  // The client configuration (KRB5_CONFIG) and the KDC's own (KRB5_KDC_PROFILE).
  std::string configFile() const { return inFolder("krb5.conf"); }
  std::string kdcProfile() const { return inFolder("kdc.conf"); }
  // The keytab holding HOST/srv.corvane.test's keys (KRB5_KTNAME).
  std::string serviceKeytab() const { return inFolder("service.keytab"); }
  // The credential cache file of environment() (KRB5CCNAME); nothing is in it until a
  // kinit into it.
  std::string credentialCache() const { return inFolder("ccache"); }
  // The KDC's log: every request with its client, service and outcome.
  std::string logFile() const { return inFolder("kdc.log"); }
  const std::string& log() const { return log_; }

  // The environment entries ("NAME=value") a program needs to work in this realm:
  // KRB5_CONFIG, KRB5CCNAME (credentialCache()), KRB5_KTNAME (serviceKeytab()) and
  // KRB5RCACHEDIR (an acceptor's replay cache stays in the folder, not /var/tmp).
  std::vector<std::string> environment() const {
    return {"KRB5_CONFIG=" + configFile(), "KRB5CCNAME=FILE:" + credentialCache(),
            "KRB5_KTNAME=FILE:" + serviceKeytab(), "KRB5RCACHEDIR=" + folder()};
  }

  // Put before a Kerberos command-line tool in shell text: environment() plus the KDC's
  // profile (for kdb5_util and kadmin.local).
  std::string toolPrefix() const {
    std::string prefix;
    for (const auto& e : environment()) {
      size_t sign = e.find('=');
      prefix += e.substr(0, sign + 1) + shellQuoted(e.substr(sign + 1)) + " ";
    }
    return prefix + "KRB5_KDC_PROFILE=" + shellQuoted(kdcProfile()) + " ";
  }

  // Runs one kadmin.local query (e.g. "getprinc alice") on the database and returns
  // its exit status; kadmin.local reports most failures only in its output.
  int kadmin(const std::string& query, std::string* output = nullptr) const {
    return run(toolPrefix() + "kadmin.local -r " + realm() + " -q " + shellQuoted(query), output);
  }

  // Adds a principal with a password ("alice" or "svc/name", the realm added when
  // missing). Names and passwords are written as words of a kadmin query: no blanks
  // and no quotes.
  bool addPrincipal(const std::string& name, const std::string& password, std::string* output = nullptr) {
    return kadminSucceeded("addprinc -pw " + password + " " + name, "created", output);
  }
  // Adds a principal with a random key (a service known only by its keytab).
  bool addRandomKeyPrincipal(const std::string& name, std::string* output = nullptr) {
    return kadminSucceeded("addprinc -randkey " + name, "created", output);
  }
  // Writes the current keys of `principals` to the keytab `path` (added to it when it
  // exists). The keys are not changed, so a principal with a password keeps it.
  bool keytab(const std::vector<std::string>& principals, const std::string& path, std::string* output = nullptr) {
    std::string query = "ktadd -norandkey -k " + path;
    for (const auto& p : principals) query += " " + p;
    return kadminSucceeded(query, "added to keytab", output);
  }

  struct KinitResult {
    bool ok = false;
    std::string output;  // what kinit printed (its prompt and any error)
  };
  // Runs the real kinit for `principal` with `password` on its standard input, into
  // the credential cache file `cache` (credentialCache() when empty); `lifetime`, when
  // given, is kinit's -l value ("2s", "10m", "1h").
  KinitResult kinit(const std::string& principal, const std::string& password, const std::string& cache = {},
                    const std::string& lifetime = {}) const {
    KinitResult r;
    std::string command = "printf '%s\\n' " + shellQuoted(password) + " | " + toolPrefix() + "kinit";
    if (!lifetime.empty()) command += " -l " + shellQuoted(lifetime);
    command +=
        " -c " + shellQuoted("FILE:" + (cache.empty() ? credentialCache() : cache)) + " " + shellQuoted(principal);
    r.ok = run(command, &r.output) == 0;
    return r;
  }

 private:
  std::string inFolder(const std::string& name) const {
    return folder().empty() ? std::string() : folder() + "/" + name;
  }

  bool kadminSucceeded(const std::string& query, const std::string& success, std::string* output) const {
    std::string out;
    bool ok = kadmin(query, &out) == 0 && out.find(success) != std::string::npos;
    if (output) *output = out;
    return ok;
  }

  void writeConfiguration() const {
    const std::string p = std::to_string(port());
    const std::string d = folder();
    const std::string enctypes = "aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96";
    writeWhole(configFile(),
               "[libdefaults]\n"
               "\tdefault_realm = " +
                   realm() +
                   "\n"
                   "\tdns_lookup_kdc = false\n"
                   "\tdns_lookup_realm = false\n"
                   "\tdns_canonicalize_hostname = false\n"
                   "\trdns = false\n"
                   "\tudp_preference_limit = 1\n"
                   "\tclockskew = 1\n"
                   "\tticket_lifetime = 1d\n"
                   "\tpermitted_enctypes = " +
                   enctypes +
                   "\n"
                   "[realms]\n"
                   "\t" +
                   realm() +
                   " = {\n"
                   "\t\tkdc = 127.0.0.1:" +
                   p +
                   "\n"
                   "\t}\n"
                   "[domain_realm]\n"
                   "\tcorvane.test = " +
                   realm() +
                   "\n"
                   "\t.corvane.test = " +
                   realm() + "\n");
    writeWhole(kdcProfile(),
               "[kdcdefaults]\n"
               "\tkdc_listen = 127.0.0.1:" +
                   p +
                   "\n"
                   "\tkdc_tcp_listen = 127.0.0.1:" +
                   p +
                   "\n"
                   "[realms]\n"
                   "\t" +
                   realm() +
                   " = {\n"
                   "\t\tdatabase_name = " +
                   d +
                   "/principal\n"
                   "\t\tkey_stash_file = " +
                   d +
                   "/stash\n"
                   "\t\tacl_file = " +
                   d +
                   "/kadm5.acl\n"
                   "\t\tmax_life = 7d\n"
                   "\t\tmax_renewable_life = 7d\n"
                   "\t\tsupported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n"
                   "\t}\n"
                   "[logging]\n"
                   "\tkdc = FILE:" +
                   d +
                   "/kdc.log\n"
                   "\tdefault = FILE:" +
                   d + "/kdc.log\n");
  }

  // Whether the KDC answers: a kinit of alice succeeds.
  ChildServer::Answer answers() const {
    const std::string probe = inFolder("probe.ccache");
    if (!kinit("alice", alicePassword(), probe).ok) return ChildServer::Answer::NotYet;
    std::filesystem::remove(probe);
    return ChildServer::Answer::Ready;
  }

  // A KDC that did not answer gets 2 seconds to end before the next port is tried.
  static ChildServer::Settings serverSettings() {
    ChildServer::Settings s;
    s.name = "krb5kdc";
    s.retryGrace = std::chrono::milliseconds(2000);
    return s;
  }

  ChildServer server_{serverSettings()};
  std::string log_;
};

}  // namespace plat::testing
