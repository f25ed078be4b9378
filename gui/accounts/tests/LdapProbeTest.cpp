// The directory settings test against a throwaway slapd with the standard data set (see
// TestDirectory.h). Each case's verdict is checked against ldapsearch run on the same
// directory with the same account, context and password (the reference), and against
// the one message the user sees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "accounts/LdapProbe.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TestDirectory.h"

namespace {

using gui::accounts::LdapProbeSettings;
using plat::testing::shellQuoted;
using plat::testing::TestDirectory;

// Runs the directory settings test against a slapd started for each test and compares its verdict
// and message with the expected ones. valid() gives settings that pass; a table case breaks
// something in them, and reference() asks ldapsearch about the same account and context. The
// directory must be started before valid() is called, since the port comes from it. The expected
// texts spell the base out as dc=corvane,dc=test, so they hold only while baseDn() returns that.
const std::string kBase = TestDirectory::baseDn();
const std::string kService = "ou=Service," + kBase;
const std::string kPeople = "ou=People," + kBase;

class LdapSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start()) << directory_.log();
    std::string out;
    ASSERT_TRUE(directory_.populateStandard(&out)) << out;
  }
  LdapProbeSettings valid() const {
    LdapProbeSettings s;
    s.server = "127.0.0.1";
    s.port = directory_.port();
    s.username = "svc-corvane";
    s.userContext = kService;
    s.password = "svc-pw-10";
    s.contexts = {kPeople, "ou=Staff," + kBase};
    s.connection.allowPlainBind = true;  // the throwaway directory offers no TLS
    s.connection.networkTimeoutSeconds = 3;
    s.connection.operationTimeoutSeconds = 5;
    return s;
  }
  // ldapsearch's exit status for a base search of `base` bound as the settings' account
  // (the password through a 0600 file, never on the command line).
  int reference(const LdapProbeSettings& s, const std::string& base) {
    const std::string file = directory_.folder() + "/pw";
    {
      // The inner block closes the stream, so the password is in the file before ldapsearch reads
      // it; trunc drops what an earlier call wrote.
      std::ofstream f(file, std::ios::trunc);
      // No line end is written, because ldapsearch -y takes the whole file as the password.
      f << s.password;
    }
    ::chmod(file.c_str(), 0600);
    // The bind name is put together from the settings: svc-corvane in kService becomes
    // CN=svc-corvane,ou=Service, followed by the base.
    return directory_.search("-D " + shellQuoted("CN=" + s.username + "," + s.userContext) + " -y " +
                             shellQuoted(file) + " -s base -b " + shellQuoted(base) + " dn");
  }
  TestDirectory directory_;
};

TEST_F(LdapSettingsTest, EachCaseGivesItsMessageAndAgreesWithLdapsearch) {
  struct Case {
    const char* name;
    // A plain function pointer is enough: the lambdas capture nothing and reach kBase and kPeople
    // as namespace constants.
    void (*change)(LdapProbeSettings&);
    const char* base;     // ldapsearch's base for the reference, or null for none
    int referenceStatus;  // its exit status
    std::string message;  // what the user sees; empty: the settings are valid
  };
  // The statuses are LDAP result codes, which ldapsearch returns as its exit status: 49 invalid
  // credentials, 34 invalid DN syntax, 32 no such object. A user given as a context yields 0,
  // since the entry exists; only the probe's message tells that it is the wrong kind.
  const std::vector<Case> cases = {
      {"valid", [](LdapProbeSettings&) {}, "ou=People,dc=corvane,dc=test", 0, ""},
      {"wrong password", [](LdapProbeSettings& s) { s.password = "wrong"; }, "ou=People,dc=corvane,dc=test", 49,
       "Invalid username and/or password entered.\n"},
      {"empty password", [](LdapProbeSettings& s) { s.password.clear(); }, nullptr, 0,
       "No password entered! A directory account is tested with its password.\n"},
      {"bad DN syntax of the user's context",
       [](LdapProbeSettings& s) {
         s.userContext = "ou=Service," + kBase;
         s.contexts = {"not a name", kPeople};
       },
       "not a name", 34, "The following contexts are invalid:\n    Bad syntax\t\t: not a name\n"},
      {"missing context", [](LdapProbeSettings& s) { s.contexts = {"ou=Nowhere," + kBase}; },
       "ou=Nowhere,dc=corvane,dc=test", 32,
       "The following contexts are invalid:\n    Does not exist\t\t: ou=Nowhere,dc=corvane,dc=test\n"},
      {"a context that is a user", [](LdapProbeSettings& s) { s.contexts = {"cn=John Doe," + kPeople}; },
       "cn=John Doe,ou=People,dc=corvane,dc=test", 0,
       "The following contexts are invalid:\n    Context is a user\t\t: cn=John Doe,ou=People,dc=corvane,dc=test\n"},
      {"three bad contexts in one message",
       [](LdapProbeSettings& s) {
         // The good context in second place is left out of the message, and the three bad ones
         // keep the order in which they were entered.
         s.contexts = {"ou=Gone," + kBase, kPeople, "bad=", "cn=Alice Smith," + kPeople};
       },
       nullptr, 0,
       "The following contexts are invalid:\n    Does not exist\t\t: ou=Gone,dc=corvane,dc=test\n    Bad syntax\t\t: "
       "bad=\n    Context is a user\t\t: cn=Alice Smith,ou=People,dc=corvane,dc=test\n"},
      {"an account's context that is not written as a name", [](LdapProbeSettings& s) { s.userContext = "Service"; },
       nullptr, 0, "Context \"Service\" is not written with a valid syntax!\n"},
      {"an unresolvable host", [](LdapProbeSettings& s) { s.server = "no-such-host.invalid"; }, nullptr, 0,
       "Cannot find the server \"no-such-host.invalid\"!\n"},
      {"a password in clear without consent", [](LdapProbeSettings& s) { s.connection.allowPlainBind = false; },
       nullptr, 0,
       "The connection to \"127.0.0.1\" is not encrypted (no StartTLS, no ldaps), and sending the password in "
       "clear is not allowed.\nEnable StartTLS on the directory, use ldaps (port 636), or choose an Encryption "
       "setting that allows the password in clear.\n"},
      {"a name that would add a component", [](LdapProbeSettings& s) { s.username = "svc-corvane,ou=Service"; },
       nullptr, 0, "Invalid username and/or password entered.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LdapProbeSettings s = valid();
    c.change(s);
    if (c.base) {
      EXPECT_EQ(reference(s, c.base), c.referenceStatus);
    }
    std::string message;
    const bool ok = gui::accounts::gbTestLdapSettings(s, message);
    EXPECT_EQ(ok, c.message.empty());
    EXPECT_EQ(message, c.message.empty() ? "" : "The information entered is not correct:\n\n" + c.message);
    // The password must not show in the message. An empty one would be found at position 0 of any
    // text, so a character that does not occur is searched for instead.
    EXPECT_EQ(message.find(s.password.empty() ? "\x01" : s.password), std::string::npos);
  }
}

// A directory that went away: the network text, once.
TEST_F(LdapSettingsTest, AStoppedServerIsANetworkFailure) {
  LdapProbeSettings s = valid();
  directory_.stop();
  std::string message;
  EXPECT_FALSE(gui::accounts::gbTestLdapSettings(s, message));
  EXPECT_EQ(message, "The information entered is not correct:\n\nNetwork failure when testing settings!\n");
}

}  // namespace
