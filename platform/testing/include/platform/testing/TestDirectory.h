// Test support: a throwaway LDAP directory (OpenLDAP slapd) shaped like a small Active
// Directory. start() writes a cn=config set-up in a fresh temporary folder, loads it
// and the root entry with slapadd, and starts slapd as the current account, listening
// on ldap://127.0.0.1 at a free port and on a Unix socket (ldapi) in the folder; the
// destructor (or stop()) ends slapd (SIGTERM, SIGKILL when it does not end in time)
// and removes the folder. Nothing of the machine's own directory set-up is used or
// changed, and nothing depends on port 389.
//
// The directory:
//  - one MDB database under baseDn() "dc=corvane,dc=test"; its administrator adminDn()
//    has a random password made per directory (adminPassword()). The configuration
//    (cn=config) has its administrator configAdminDn() with the same password, so a
//    test can change limits or overlays while the server runs;
//  - the core, cosine and inetOrgPerson schemas plus an AD-like one of our own: the
//    attributes sAMAccountName, userPrincipalName, employeeID (these three with
//    ordering, so they sort and take ">=" filters), proxyAddresses (multi-valued),
//    objectCategory and userAccountControl (an integer: the bit filter
//    "(userAccountControl:1.2.840.113556.1.4.803:=2)" finds disabled accounts), and
//    the auxiliary classes "user" and "group" that carry them. Users are inetOrgPerson +
//    user (cn, sn, givenName, displayName, mail, telephoneNumber... all exist); groups
//    are groupOfNames + group. objectCategory holds the short name ("person",
//    "group"), so the filters an AD client writes, "(&(objectClass=user)
//    (objectCategory=person))", match as they do there (AD keeps a DN and expands the
//    short name itself);
//  - the memberof overlay: an entry named in a group's "member" gets the group's DN in
//    "memberOf". memberOf is operational here: it comes back only when asked for by
//    name (or with "+");
//  - the sssvlv overlay: the server-side sort control (RFC 2891) works on attributes
//    with an ordering rule (others give result 18, inappropriateMatching, when the
//    control is critical); the whole result is sorted before the size limit cuts it;
//  - a size limit of sizeLimit() entries for every account but the administrators
//    (the administrators have none): a search that finds more ends with result 4
//    (sizeLimitExceeded) after that many entries. A search with the paged-results
//    control is not held to it: every page size is honoured (AD would cut a page to
//    its own maximum instead) and any number of pages may follow. Sorting and paging
//    combine;
//  - access: anonymous may read the root DSE and the schema and may bind; bound users
//    read everything but passwords; an entry may change its own password.
//
// populateStandard() loads this data set (every DN ends in ",dc=corvane,dc=test";
// "base" stands for it below; passwords are stored in clear text):
//
//   ou=People,base       ou=Sub,ou=People,base   ou=Staff,base
//   ou=Service,base      ou=Groups,base
//
//   DN (cn=...)                  sAMAccountName  password      employeeID  uAC  notes
//   John Doe,ou=People           jdoe            john-pw-1     1001        512
//   Alice Smith,ou=People        asmith          alice-pw-2    1002        512
//   Bob Jones,ou=People          bjones          bob-pw-3      1003        512
//   Carol White,ou=People        cwhite          carol-pw-4    1004        514  disabled
//   Emile Zola,ou=People         ezola           emile-pw-5    1005        512  displayName "Émile Zola"
//   paren(s),ou=People           star*name       star-pw-6     1006        512  filter-escaping case
//   Dan Lee,ou=Sub,ou=People     dlee            dan-pw-7      1007        512  in the sub-container
//   Jane Doe,ou=Staff            jdoe            jane-pw-8     2001        512  same account name as John
//   Maria Garcia,ou=Staff        mgarcia         maria-pw-9    2002        512
//   svc-corvane,ou=Service       svc-corvane     svc-pw-10     -           66048 the service account
//
//   Every user: objectClass inetOrgPerson + user, objectCategory "person", sn and
//   givenName from the name, displayName = the cn (Emile: "Émile Zola"),
//   userPrincipalName <sAMAccountName>@corvane.test (Jane: jdoe@staff.corvane.test,
//   the star: "star*name@corvane.test"), mail <given>.<sn>@corvane.test in lower case
//   (Jane: jane.doe@corvane.test; the star: star@corvane.test; none for the service
//   account), proxyAddresses "SMTP:<mail>" plus, for John, "smtp:jdoe@corvane.test"
//   and, for Alice, "smtp:asmith@corvane.test". John has telephoneNumber
//   "+1 555 0101".
//   svc-corvane is the account a server binds as: it reads everything (passwords
//   excepted) and is held to the size limit, so listing ou=People (6 users) or all
//   users needs paging.
//
//   Groups (groupOfNames + group, objectCategory "group", sAMAccountName = the cn in
//   lower case):
//   cn=Engineers,ou=Groups       members: John Doe, Alice Smith, Dan Lee
//   cn=Staff Users,ou=Groups     members: Jane Doe, Maria Garcia, Bob Jones
//   so John, Alice and Dan have memberOf "cn=Engineers,ou=Groups,base" and Jane, Maria
//   and Bob "cn=Staff Users,ou=Groups,base"; the others have none.
//
// populateGroupSet() adds, on top of the standard set, what the group listings need
// (the standard set and its counts stay as they are for the tests that do not load it):
//
//   ou=Extra,base
//   cn=Nadia Noname,ou=Extra    user nnoname, uAC 512, no displayName and no mail
//   cn=Dora Disabled,ou=Extra   user ddisabled, uAC 514 (disabled), displayName "Dora
//                               Disabled", mail dora.disabled@corvane.test
//   cn=All Engineering,ou=Extra group "all engineering"; members, in this order:
//                               cn=Engineers,ou=Groups (a nested group), Dora Disabled,
//                               Nadia Noname, cn=Cycle A,ou=Extra
//   cn=Cycle A,ou=Extra         group "cycle a"; members cn=Cycle B,ou=Extra, Bob Jones
//   cn=Cycle B,ou=Extra         group "cycle b"; members cn=Cycle A,ou=Extra, Emile Zola
//                               (the two groups contain each other)
//   cn=R/D,ou=Extra             group "r/d" (a slash in its name); member Maria Garcia
//   Every member has memberOf for its groups, except that Cycle B has none for Cycle A
//   (added before it).
//
// Users and groups as in the standard set (objectCategory "person" and "group",
// sAMAccountName = the cn in lower case for groups).
//
// Command-line tools the tests run should set LDAPNOINIT=1 (toolPrefix()) so the
// machine's ldap.conf and the user's .ldaprc play no part.
#pragma once

#include <unistd.h>

#include <cctype>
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

class TestDirectory {
 public:
  TestDirectory() = default;
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;
  ~TestDirectory() { stop(); }

  // The slapd program; empty when it is not installed.
  static std::string slapdPath() { return firstExistingPath({"/usr/sbin/slapd", "/usr/libexec/slapd"}); }

  // Before start(): lets clients bind with Kerberos (SASL GSSAPI) in `realm`. The
  // directory's principal ldap/127.0.0.1 must have its keys in `keytab`; `environment`
  // ("NAME=value" entries: the realm's KRB5_CONFIG ...) is slapd's.
  void useKerberos(const std::string& realm, const std::string& keytab, std::vector<std::string> environment) {
    saslRealm_ = realm;
    slapdEnvironment_.clear();
    for (std::string& e : environment)
      if (e.rfind("KRB5_KTNAME=", 0) != 0) slapdEnvironment_.push_back(std::move(e));
    slapdEnvironment_.push_back("KRB5_KTNAME=FILE:" + keytab);
  }
  // The principal a Kerberos bind to uri() asks for, without the realm.
  static std::string kerberosPrincipal() { return "ldap/127.0.0.1"; }

  // Makes and starts the directory (empty: only the root entry); false with log()
  // holding what went wrong, slapd's own output included.
  bool start() {
    if (server_.running()) return true;
    std::string slapd = slapdPath();
    if (slapd.empty()) {
      log_ = "slapd is not installed";
      return false;
    }
    if (!server_.makeFolder()) {
      log_ = "cannot make a temporary folder";
      return false;
    }
    const std::string d = folder();
    password_ = randomHex();
    std::filesystem::create_directories(configDir());
    std::filesystem::create_directories(d + "/db");
    writeWhole(passwordFile(), password_);
    writeWhole(d + "/corvane-ad.ldif", schemaLdif());
    writeWhole(d + "/config.ldif", configLdif());
    std::string out;
    if (run("slapadd -n 0 -F " + shellQuoted(configDir()) + " -l " + shellQuoted(d + "/config.ldif"), &out) != 0) {
      log_ = "slapadd of the configuration failed: " + out;
      return false;
    }
    writeWhole(d + "/root.ldif", "dn: " + baseDn() +
                                     "\nobjectClass: dcObject\nobjectClass: organization\n"
                                     "dc: corvane\no: Corvane test directory\n");
    if (run("slapadd -F " + shellQuoted(configDir()) + " -b " + shellQuoted(baseDn()) + " -l " +
                shellQuoted(d + "/root.ldif"),
            &out) != 0) {
      log_ = "slapadd of the root entry failed: " + out;
      return false;
    }
    // Each attempt listens at the port the server picked for it.
    auto prepare = [&](int, ChildServer::Launch& launch, std::string&) {
      launch.program = slapd;
      launch.args = {"-d", "stats", "-h", uri() + "/ " + ldapiUri(), "-F", configDir()};
      launch.environment = slapdEnvironment_;
      launch.outPath = d + "/slapd.out";
      launch.errPath = logFile();
      launch.logs = {logFile()};
      return true;
    };
    if (server_.start(prepare, [this] { return answers(); })) return true;
    log_ = server_.failure();
    return false;
  }

  // Ends slapd and removes the folder.
  void stop() { server_.stop(); }

  bool running() const { return server_.running(); }
  // The TCP address, "ldap://127.0.0.1:<port>".
  std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(port()); }
  // The Unix socket address, "ldapi://<the socket's path, URL-encoded>".
  std::string ldapiUri() const { return "ldapi://" + urlEncoded(folder().empty() ? "" : folder() + "/ldapi"); }
  uint16_t port() const { return server_.port(); }
  // slapd's process, for tests that check it has gone; -1 when none runs.
  pid_t pid() const { return server_.pid(); }
  // The folder everything lives in; empty before start() and after stop().
  std::string folder() const { return server_.folder(); }
  static std::string baseDn() { return "dc=corvane,dc=test"; }
  static std::string adminDn() { return "cn=admin," + baseDn(); }
  static std::string configAdminDn() { return "cn=admin,cn=config"; }
  // The password of adminDn() and configAdminDn().
  const std::string& adminPassword() const { return password_; }
  // The most entries one search returns to an account other than the administrators.
  static int sizeLimit() { return 3; }
  // slapd's log (its "stats" output: connections, binds, operations and their results).
  std::string logFile() const { return folder().empty() ? std::string() : folder() + "/slapd.log"; }
  const std::string& log() const { return log_; }

  // Put before an LDAP command-line tool so it reads no ldap.conf or .ldaprc.
  static std::string toolPrefix() { return "LDAPNOINIT=1 "; }

  // Adds the entries of `ldif` with ldapadd, bound as the administrator over the Unix
  // socket; true when all were added. `output` gets what ldapadd printed.
  bool addLdif(const std::string& ldif, std::string* output = nullptr) { return asAdmin("ldapadd", ldif, output); }
  // Applies the changes of `ldif` (changetype records) with ldapmodify, likewise.
  bool modify(const std::string& ldif, std::string* output = nullptr) { return asAdmin("ldapmodify", ldif, output); }

  // Loads the standard data set described at the top of this file.
  bool populateStandard(std::string* output = nullptr) { return addLdif(standardLdif(), output); }
  // Loads the group set described at the top of this file (after the standard set).
  bool populateGroupSet(std::string* output = nullptr) { return addLdif(groupSetLdif(), output); }

  // Runs ldapsearch against uri() with a simple bind ("-x -LLL -o ldif-wrap=no" and
  // then `arguments`, given as shell text) and returns its exit status: 0 found, 32 no
  // such base, 49 wrong credentials, 4 size limit exceeded...
  int search(const std::string& arguments, std::string* output = nullptr) const {
    return run(toolPrefix() + "ldapsearch -x -LLL -o ldif-wrap=no -H " + shellQuoted(uri()) + " " + arguments, output);
  }

  // The group set as LDIF.
  static std::string groupSetLdif() {
    const std::string b = baseDn();
    const std::string extra = "ou=Extra," + b;
    std::string l = "dn: " + extra + "\nobjectClass: organizationalUnit\nou: Extra\n\n";
    l += "dn: cn=Nadia Noname," + extra +
         "\nobjectClass: inetOrgPerson\nobjectClass: user\ncn: Nadia Noname\nsn: Noname\n"
         "sAMAccountName: nnoname\nuserPrincipalName: nnoname@corvane.test\nobjectCategory: person\n"
         "userAccountControl: 512\nuserPassword: nadia-pw-11\n\n";
    l += "dn: cn=Dora Disabled," + extra +
         "\nobjectClass: inetOrgPerson\nobjectClass: user\ncn: Dora Disabled\nsn: Disabled\ngivenName: Dora\n"
         "displayName: Dora Disabled\nsAMAccountName: ddisabled\nuserPrincipalName: ddisabled@corvane.test\n"
         "mail: dora.disabled@corvane.test\nobjectCategory: person\nuserAccountControl: 514\n"
         "userPassword: dora-pw-12\n\n";
    auto group = [&](const std::string& cn, const std::vector<std::string>& members) {
      std::string g = "dn: cn=" + cn + "," + extra + "\nobjectClass: groupOfNames\nobjectClass: group\ncn: " + cn +
                      "\nsAMAccountName: ";
      for (char c : cn) g += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      g += "\nobjectCategory: group\n";
      for (const std::string& m : members) g += "member: " + m + "\n";
      return g + "\n";
    };
    // Members before their groups, so that the memberof overlay, which acts as an entry
    // is added, gives them memberOf (only Cycle B, named by Cycle A before it exists,
    // has none for that group).
    l += group("Cycle A", {"cn=Cycle B," + extra, "cn=Bob Jones,ou=People," + b});
    l += group("Cycle B", {"cn=Cycle A," + extra, "cn=Emile Zola,ou=People," + b});
    l += group("R/D", {"cn=Maria Garcia,ou=Staff," + b});
    l += group("All Engineering", {"cn=Engineers,ou=Groups," + b, "cn=Dora Disabled," + extra,
                                   "cn=Nadia Noname," + extra, "cn=Cycle A," + extra});
    return l;
  }

  // The standard data set as LDIF.
  static std::string standardLdif() {
    std::string b = baseDn();
    std::string l;
    for (const char* ou : {"ou=People", "ou=Sub,ou=People", "ou=Staff", "ou=Service", "ou=Groups"}) {
      std::string name = ou;
      std::string first = name.substr(3, name.find(',') == std::string::npos ? std::string::npos : name.find(',') - 3);
      l += "dn: " + name + "," + b + "\nobjectClass: organizationalUnit\nou: " + first + "\n\n";
    }
    struct U {
      const char* cn;
      const char* container;
      const char* given;
      const char* sn;
      const char* account;
      const char* upn;
      const char* mail;
      const char* password;
      const char* employeeId;
      const char* uac;
      const char* display;
      std::vector<std::string> extra;
    };
    const std::vector<U> users = {
        {"John Doe",
         "ou=People",
         "John",
         "Doe",
         "jdoe",
         "jdoe@corvane.test",
         "john.doe@corvane.test",
         "john-pw-1",
         "1001",
         "512",
         "John Doe",
         {"proxyAddresses: smtp:jdoe@corvane.test", "telephoneNumber: +1 555 0101"}},
        {"Alice Smith",
         "ou=People",
         "Alice",
         "Smith",
         "asmith",
         "asmith@corvane.test",
         "alice.smith@corvane.test",
         "alice-pw-2",
         "1002",
         "512",
         "Alice Smith",
         {"proxyAddresses: smtp:asmith@corvane.test"}},
        {"Bob Jones",
         "ou=People",
         "Bob",
         "Jones",
         "bjones",
         "bjones@corvane.test",
         "bob.jones@corvane.test",
         "bob-pw-3",
         "1003",
         "512",
         "Bob Jones",
         {}},
        {"Carol White",
         "ou=People",
         "Carol",
         "White",
         "cwhite",
         "cwhite@corvane.test",
         "carol.white@corvane.test",
         "carol-pw-4",
         "1004",
         "514",
         "Carol White",
         {}},
        {"Emile Zola",
         "ou=People",
         "Emile",
         "Zola",
         "ezola",
         "ezola@corvane.test",
         "emile.zola@corvane.test",
         "emile-pw-5",
         "1005",
         "512",
         "\xC3\x89mile Zola",
         {}},
        {"paren(s)",
         "ou=People",
         "Star",
         "Name",
         "star*name",
         "star*name@corvane.test",
         "star@corvane.test",
         "star-pw-6",
         "1006",
         "512",
         "paren(s)",
         {}},
        {"Dan Lee",
         "ou=Sub,ou=People",
         "Dan",
         "Lee",
         "dlee",
         "dlee@corvane.test",
         "dan.lee@corvane.test",
         "dan-pw-7",
         "1007",
         "512",
         "Dan Lee",
         {}},
        {"Jane Doe",
         "ou=Staff",
         "Jane",
         "Doe",
         "jdoe",
         "jdoe@staff.corvane.test",
         "jane.doe@corvane.test",
         "jane-pw-8",
         "2001",
         "512",
         "Jane Doe",
         {}},
        {"Maria Garcia",
         "ou=Staff",
         "Maria",
         "Garcia",
         "mgarcia",
         "mgarcia@corvane.test",
         "maria.garcia@corvane.test",
         "maria-pw-9",
         "2002",
         "512",
         "Maria Garcia",
         {}},
        {"svc-corvane",
         "ou=Service",
         "",
         "svc-corvane",
         "svc-corvane",
         "svc-corvane@corvane.test",
         "",
         "svc-pw-10",
         "",
         "66048",
         "svc-corvane",
         {}},
    };
    for (const auto& u : users) {
      l += "dn: cn=" + std::string(u.cn) + "," + u.container + "," + b + "\nobjectClass: inetOrgPerson\n" +
           "objectClass: user\ncn: " + u.cn + "\nsn: " + u.sn + "\n";
      if (*u.given) l += std::string("givenName: ") + u.given + "\n";
      // LDIF carries text that is not plain ASCII in base64.
      std::string display = u.display;
      bool ascii = true;
      for (unsigned char c : display) ascii = ascii && c < 0x80;
      l += ascii ? "displayName: " + display + "\n" : "displayName:: " + base64(display) + "\n";
      l += std::string("sAMAccountName: ") + u.account + "\nuserPrincipalName: " + u.upn + "\n";
      if (*u.mail) l += std::string("mail: ") + u.mail + "\nproxyAddresses: SMTP:" + u.mail + "\n";
      l += std::string("objectCategory: person\nuserAccountControl: ") + u.uac + "\n";
      if (*u.employeeId) l += std::string("employeeID: ") + u.employeeId + "\n";
      l += std::string("userPassword: ") + u.password + "\n";
      for (const auto& e : u.extra) l += e + "\n";
      l += "\n";
    }
    l += "dn: cn=Engineers,ou=Groups," + b +
         "\nobjectClass: groupOfNames\nobjectClass: group\ncn: Engineers\nsAMAccountName: engineers\n"
         "objectCategory: group\nmember: cn=John Doe,ou=People," +
         b + "\nmember: cn=Alice Smith,ou=People," + b + "\nmember: cn=Dan Lee,ou=Sub,ou=People," + b + "\n\n";
    l += "dn: cn=Staff Users,ou=Groups," + b +
         "\nobjectClass: groupOfNames\nobjectClass: group\ncn: Staff Users\nsAMAccountName: staff users\n"
         "objectCategory: group\nmember: cn=Jane Doe,ou=Staff," +
         b + "\nmember: cn=Maria Garcia,ou=Staff," + b + "\nmember: cn=Bob Jones,ou=People," + b + "\n";
    return l;
  }

 private:
  std::string configDir() const { return folder() + "/slapd.d"; }
  std::string passwordFile() const { return folder() + "/admin.pw"; }

  static std::string urlEncoded(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        r += static_cast<char>(c);
      } else {
        r += '%';
        r += hex[c >> 4];
        r += hex[c & 15];
      }
    }
    return r;
  }

  static std::string base64(const std::string& s) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string r;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
      unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
      for (int k = 18; k >= 0; k -= 6) r += digits[(v >> k) & 63];
    }
    if (i + 1 == s.size()) {
      unsigned v = (unsigned char)s[i] << 16;
      r += digits[(v >> 18) & 63];
      r += digits[(v >> 12) & 63];
      r += "==";
    } else if (i + 2 == s.size()) {
      unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
      r += digits[(v >> 18) & 63];
      r += digits[(v >> 12) & 63];
      r += digits[(v >> 6) & 63];
      r += '=';
    }
    return r;
  }

  bool asAdmin(const std::string& tool, const std::string& ldif, std::string* output) {
    if (!running()) {
      if (output) *output = "the directory is not running";
      return false;
    }
    std::string file = folder() + "/input-" + std::to_string(++inputs_) + ".ldif";
    writeWhole(file, ldif);
    std::string out;
    int rc = run(toolPrefix() + tool + " -x -H " + shellQuoted(ldapiUri()) + " -D " + shellQuoted(adminDn()) + " -y " +
                     shellQuoted(passwordFile()) + " -f " + shellQuoted(file),
                 &out);
    if (output) *output = out;
    return rc == 0;
  }

  // Whether slapd answers a root DSE read on both listeners: once the Unix socket
  // answers, slapd is up, so a TCP listener that does not answer then never will at
  // this port.
  ChildServer::Answer answers() const {
    std::string ignored;
    if (run(toolPrefix() + "ldapsearch -x -H " + shellQuoted(ldapiUri()) + " -b '' -s base namingContexts", &ignored) !=
        0)
      return ChildServer::Answer::NotYet;
    return run(toolPrefix() + "ldapsearch -x -H " + shellQuoted(uri()) + " -b '' -s base namingContexts", &ignored) == 0
               ? ChildServer::Answer::Ready
               : ChildServer::Answer::Never;
  }

  // The AD-like attributes and classes, under a private OID arc.
  static std::string schemaLdif() {
    const std::string dstr = "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15";
    const std::string text = "EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch ";
    const std::string ordered =
        "EQUALITY caseIgnoreMatch ORDERING caseIgnoreOrderingMatch "
        "SUBSTR caseIgnoreSubstringsMatch ";
    const std::string a = "olcAttributeTypes: ( 1.3.6.1.4.1.99999.1.1.";
    return "dn: cn=corvane-ad,cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: corvane-ad\n" + a +
           "1 NAME 'sAMAccountName' " + ordered + dstr + "{256} SINGLE-VALUE )\n" + a + "2 NAME 'userPrincipalName' " +
           ordered + dstr + "{1024} SINGLE-VALUE )\n" + a + "3 NAME 'proxyAddresses' " + text + dstr + "{1123} )\n" +
           a + "4 NAME 'objectCategory' " + text + dstr + " SINGLE-VALUE )\n" + a +
           "5 NAME 'userAccountControl' EQUALITY integerMatch ORDERING integerOrderingMatch "
           "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )\n" +
           a + "6 NAME 'employeeID' " + ordered + dstr + "{16} SINGLE-VALUE )\n" +
           "olcObjectClasses: ( 1.3.6.1.4.1.99999.1.2.1 NAME 'user' AUXILIARY MAY ( sAMAccountName $ "
           "userPrincipalName $ proxyAddresses $ objectCategory $ userAccountControl $ employeeID ) )\n"
           "olcObjectClasses: ( 1.3.6.1.4.1.99999.1.2.2 NAME 'group' AUXILIARY MAY ( sAMAccountName $ "
           "proxyAddresses $ objectCategory $ mail $ displayName ) )\n";
  }

  std::string configLdif() const {
    const std::string d = folder();
    const std::string limit = std::to_string(sizeLimit());
    const std::string sasl =
        saslRealm_.empty() ? std::string() : "olcSaslHost: 127.0.0.1\nolcSaslRealm: " + saslRealm_ + "\n";
    return "dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: " + d + "/slapd.pid\nolcArgsFile: " + d +
           "/slapd.args\n" + sasl +
           "\n"
           "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
           "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\nolcModuleLoad: memberof\n"
           "olcModuleLoad: sssvlv\n\n"
           "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
           "include: file:///etc/ldap/schema/core.ldif\n\n"
           "include: file:///etc/ldap/schema/cosine.ldif\n\n"
           "include: file:///etc/ldap/schema/inetorgperson.ldif\n\n"
           "include: file://" +
           d +
           "/corvane-ad.ldif\n\n"
           "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\n"
           "objectClass: olcFrontendConfig\nolcDatabase: {-1}frontend\n"
           "olcAccess: {0}to dn.base=\"\" by * read\n"
           "olcAccess: {1}to dn.base=\"cn=Subschema\" by * read\n\n"
           "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\nolcDatabase: {0}config\n"
           "olcRootDN: " +
           configAdminDn() + "\nolcRootPW: " + password_ +
           "\n\n"
           "dn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcMdbConfig\n"
           "olcDatabase: {1}mdb\nolcSuffix: " +
           baseDn() + "\nolcRootDN: " + adminDn() + "\nolcRootPW: " + password_ + "\nolcDbDirectory: " + d +
           "/db\nolcDbMaxSize: 67108864\n"
           "olcDbIndex: objectClass eq\nolcDbIndex: sAMAccountName eq\nolcDbIndex: userPrincipalName eq\n"
           "olcLimits: {0}users size.soft=" +
           limit + " size.hard=" + limit +
           " size.pr=unlimited size.prtotal=unlimited\n"
           "olcLimits: {1}anonymous size.soft=" +
           limit + " size.hard=" + limit +
           "\n"
           "olcAccess: {0}to attrs=userPassword by self write by anonymous auth by * none\n"
           "olcAccess: {1}to * by users read by * none\n\n"
           "dn: olcOverlay={0}memberof,olcDatabase={1}mdb,cn=config\nobjectClass: olcOverlayConfig\n"
           "objectClass: olcMemberOf\nolcOverlay: {0}memberof\nolcMemberOfGroupOC: groupOfNames\n"
           "olcMemberOfMemberAD: member\nolcMemberOfMemberOfAD: memberOf\nolcMemberOfRefInt: TRUE\n\n"
           "dn: olcOverlay={1}sssvlv,olcDatabase={1}mdb,cn=config\nobjectClass: olcOverlayConfig\n"
           "objectClass: olcSssVlvConfig\nolcOverlay: {1}sssvlv\n";
  }

  static ChildServer::Settings serverSettings() {
    ChildServer::Settings s;
    s.name = "slapd";
    return s;
  }

  ChildServer server_{serverSettings()};
  std::string password_;
  std::string saslRealm_;
  std::vector<std::string> slapdEnvironment_;
  std::string log_;
  int inputs_ = 0;
};

}  // namespace plat::testing
