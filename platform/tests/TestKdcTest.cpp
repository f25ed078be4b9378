// The throwaway KDC the tests of Kerberos log-ins run against, checked with the real
// MIT command-line tools: passwords, service tickets, the service keytab, tickets that
// expire, and that nothing is left behind.
#include "platform/testing/TestKdc.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/testing/Commands.h"

namespace {

using plat::testing::outputOf;
using plat::testing::shellQuoted;
using plat::testing::TestKdc;

// The suite shares one KDC and its folder, so the tests give their credential caches different
// names through cache(). Otherwise a ticket left by one test could let another pass.
class TestKdcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kdc_ = new TestKdc;
    // A failed start is kept as text. SetUp then fails each test with it, and GoogleTest does not
    // run the body.
    if (!kdc_->start()) reason_ = kdc_->log();
  }
  static void TearDownTestSuite() {
    delete kdc_;
    kdc_ = nullptr;
  }
  void SetUp() override {
    if (!reason_.empty()) GTEST_FAIL() << "the KDC did not start: " << reason_;
  }

  // A credential cache file of this test's own in the KDC's folder.
  static std::string cache(const std::string& name) { return kdc_->folder() + "/" + name + ".ccache"; }
  // Runs a Kerberos tool (shell text after the environment of the realm).
  static int tool(const std::string& command, std::string* output) {
    return plat::testing::run(kdc_->toolPrefix() + command, output);
  }

  static TestKdc* kdc_;
  static std::string reason_;
};
TestKdc* TestKdcTest::kdc_ = nullptr;
std::string TestKdcTest::reason_;

TEST_F(TestKdcTest, StandardUsersLogInWithTheirPasswords) {
  auto alice = kdc_->kinit("alice", TestKdc::alicePassword(), cache("alice"));
  EXPECT_TRUE(alice.ok) << alice.output;
  // A name may carry its realm; alice, given without one above, ends up in the same realm.
  auto bob = kdc_->kinit("bob@CORVANE.TEST", TestKdc::bobPassword(), cache("bob"));
  EXPECT_TRUE(bob.ok) << bob.output;
  std::string out;
  ASSERT_EQ(tool("klist -c " + shellQuoted(cache("alice")), &out), 0) << out;
  EXPECT_NE(out.find("Default principal: alice@CORVANE.TEST"), std::string::npos) << out;
  EXPECT_NE(out.find("krbtgt/CORVANE.TEST@CORVANE.TEST"), std::string::npos) << out;
}

TEST_F(TestKdcTest, WrongPasswordAndUnknownUserAreRefused) {
  auto wrong = kdc_->kinit("alice", TestKdc::bobPassword(), cache("wrong"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.output.find("Password incorrect"), std::string::npos) << wrong.output;
  auto unknown = kdc_->kinit("mallory", "anything", cache("unknown"));
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.output.find("not found in Kerberos database"), std::string::npos) << unknown.output;
  // A refused log-in must not leave a cache file behind that a later step could take for a ticket.
  EXPECT_FALSE(std::filesystem::exists(cache("wrong")));
}

TEST_F(TestKdcTest, AliceGetsAServiceTicketForTheHostService) {
  ASSERT_TRUE(kdc_->kinit("alice", TestKdc::alicePassword(), cache("kvno")).ok);
  std::string out;
  // kvno uses the ticket-granting ticket in the cache to ask for a service ticket and stores that
  // in the same cache, which is why the klist after it finds the service.
  EXPECT_EQ(tool("kvno -c " + shellQuoted(cache("kvno")) + " HOST/srv.corvane.test", &out), 0) << out;
  ASSERT_EQ(tool("klist -c " + shellQuoted(cache("kvno")), &out), 0) << out;
  EXPECT_NE(out.find(TestKdc::servicePrincipal()), std::string::npos) << out;
  // Principal names are case-sensitive: the lower-case service is another, unknown one.
  EXPECT_NE(tool("kvno -c " + shellQuoted(cache("kvno")) + " host/srv.corvane.test", &out), 0) << out;
  EXPECT_NE(out.find("not found in Kerberos database"), std::string::npos) << out;
  // The host-based name a GSSAPI client uses maps to the same principal.
  EXPECT_EQ(tool("kvno -c " + shellQuoted(cache("kvno")) + " -S HOST srv.corvane.test", &out), 0) << out;
}

TEST_F(TestKdcTest, ServiceKeytabHoldsTheServicesCurrentKey) {
  std::string out;
  ASSERT_EQ(tool("klist -k " + shellQuoted(kdc_->serviceKeytab()), &out), 0) << out;
  EXPECT_NE(out.find(TestKdc::servicePrincipal()), std::string::npos) << out;
  // The key in the keytab is the one the KDC has: it gets the service a ticket.
  EXPECT_EQ(tool("kinit -k -t " + shellQuoted(kdc_->serviceKeytab()) + " -c " + shellQuoted(cache("service")) + " " +
                     shellQuoted(TestKdc::servicePrincipal()),
                 &out),
            0)
      << out;
  // And a service ticket made for alice decrypts with it.
  ASSERT_TRUE(kdc_->kinit("alice", TestKdc::alicePassword(), cache("kvno-k")).ok);
  // With -k, kvno also decrypts the ticket with the keytab. The ticket is encrypted with the
  // service's key, so this works only if the keytab holds the key the KDC used.
  EXPECT_EQ(tool("kvno -c " + shellQuoted(cache("kvno-k")) + " -k " + shellQuoted(kdc_->serviceKeytab()) +
                     " HOST/srv.corvane.test",
                 &out),
            0)
      << out;
  EXPECT_NE(out.find("keytab entry valid"), std::string::npos) << out;
}

TEST_F(TestKdcTest, AddedPrincipalsKeepTheirPasswordsWhenWrittenToAKeytab) {
  std::string out;
  ASSERT_TRUE(kdc_->addPrincipal("carol", "carol-krb-3", &out)) << out;
  ASSERT_TRUE(kdc_->addRandomKeyPrincipal("HTTP/web.corvane.test", &out)) << out;
  std::string keytab = kdc_->folder() + "/extra.keytab";
  ASSERT_TRUE(kdc_->keytab({"carol", "HTTP/web.corvane.test"}, keytab, &out)) << out;
  // Exporting with MIT's ktadd gives a principal new random keys unless told otherwise, which
  // would end its password. This log-in by password and the next one by keytab show that both work
  // after the export.
  EXPECT_TRUE(kdc_->kinit("carol", "carol-krb-3", cache("carol")).ok);
  EXPECT_EQ(tool("kinit -k -t " + shellQuoted(keytab) + " -c " + shellQuoted(cache("carol-k")) + " carol", &out), 0)
      << out;
  EXPECT_EQ(
      tool("kinit -k -t " + shellQuoted(keytab) + " -c " + shellQuoted(cache("web")) + " HTTP/web.corvane.test", &out),
      0)
      << out;
  EXPECT_FALSE(kdc_->addPrincipal("carol", "again", &out)) << "a second carol was made";
}

TEST_F(TestKdcTest, ShortTicketExpiresAfterItsLifetime) {
  auto r = kdc_->kinit("alice", TestKdc::alicePassword(), cache("short"), "2s");
  ASSERT_TRUE(r.ok) << r.output;
  std::string out;
  // klist -s prints nothing and answers by its exit status, 0 meaning a ticket that is still
  // valid. It has to run within the two seconds of the lifetime.
  EXPECT_EQ(tool("klist -s -c " + shellQuoted(cache("short")), &out), 0) << out;
  // Waiting past the lifetime is what makes the ticket expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  // The wait is 3.2 seconds for a lifetime of 2, which leaves room for ticket times being kept in
  // whole seconds.
  EXPECT_NE(tool("klist -s -c " + shellQuoted(cache("short")), &out), 0) << out;
  EXPECT_NE(tool("kvno -c " + shellQuoted(cache("short")) + " HOST/srv.corvane.test", &out), 0) << out;
  EXPECT_NE(out.find("expired"), std::string::npos) << out;
}

TEST_F(TestKdcTest, EnvironmentPointsAtTheFolder) {
  auto env = kdc_->environment();
  // Compares whole NAME=value entries, so a variable that is set to another value counts as
  // missing.
  auto has = [&](const std::string& entry) {
    for (const auto& e : env)
      if (e == entry) return true;
    return false;
  };
  EXPECT_TRUE(has("KRB5_CONFIG=" + kdc_->configFile()));
  EXPECT_TRUE(has("KRB5CCNAME=FILE:" + kdc_->credentialCache()));
  EXPECT_TRUE(has("KRB5_KTNAME=FILE:" + kdc_->serviceKeytab()));
  EXPECT_TRUE(has("KRB5RCACHEDIR=" + kdc_->folder()));
  // The default cache of the environment is the one kinit fills without a cache given.
  ASSERT_TRUE(kdc_->kinit("bob", TestKdc::bobPassword()).ok);
  std::string out;
  // Without -c klist opens the default cache, so finding bob here ties a kinit without a cache to
  // KRB5CCNAME.
  ASSERT_EQ(tool("klist", &out), 0) << out;
  EXPECT_NE(out.find("Default principal: bob@CORVANE.TEST"), std::string::npos) << out;
  EXPECT_NE(outputOf("cat " + shellQuoted(kdc_->logFile())).find("bob@CORVANE.TEST for krbtgt"), std::string::npos);
}

TEST(TestKdcLifetime, StopLeavesNoProcessAndNoFolder) {
  // The machine's own Kerberos configuration is read before and after, to show that running a KDC
  // leaves it alone. Where there is no such file, both reads are empty and so equal.
  std::string machineConfig = outputOf("cat /etc/krb5.conf 2>/dev/null");
  std::string folder;
  pid_t pid = -1;
  {
    TestKdc kdc;
    ASSERT_TRUE(kdc.start()) << kdc.log();
    folder = kdc.folder();
    pid = kdc.pid();
    // kill takes 0 and -1 to mean many processes, so the pid has to be a real one before it is
    // used.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  errno = 0;
  // The destructor has run by now. Signal 0 only asks whether the process exists, and errno was
  // cleared so that an old value cannot pass for this call's ESRCH.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(outputOf("cat /etc/krb5.conf 2>/dev/null"), machineConfig);
}

TEST(TestKdcLifetime, TwoKdcsRunSideBySide) {
  // Both stay up until the test ends, so they cannot share a port.
  TestKdc first, second;
  ASSERT_TRUE(first.start()) << first.log();
  ASSERT_TRUE(second.start()) << second.log();
  EXPECT_NE(first.port(), second.port());
  EXPECT_TRUE(second.kinit("alice", TestKdc::alicePassword()).ok);
}

}  // namespace
