// The write route of a process that may read the registry but not write it: every
// write transaction runs on a copy in memory and its changes reach the file only through
// the route, as ".reg" text that the real cvreg imports here (a second process), all or
// none.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/SecretStore.h"

namespace {

using regtest::getValue;
using regtest::Key;
using regtest::runCvreg;
using regtest::value;

// Runs registry writes and secret-store calls against replaceable routes, then checks both what a
// route was handed and what the store holds afterwards. A route is a callback that stays installed
// until another is set, so a test does its plain set-up writes first, installs the route, acts,
// and puts an empty route back before it reads the results. The recorded texts and the scratch
// folder belong to the fixture, because the importing callback uses them while a commit is
// running.
class RegistryRouteTest : public regtest::RegistryFixture {
 protected:
  // The installed callback may hold a pointer to this fixture, so it is cleared before the base
  // class tears down. This also covers a test that left early at a failed ASSERT.
  void TearDown() override {
    plat::setRegistryWriteRoute({});
    RegistryFixture::TearDown();
  }
  // A route that imports the text with cvreg and records it.
  void routeThroughCvreg() {
    plat::setRegistryWriteRoute([this](const std::string& text) -> LONG {
      // Recorded before the import is tried, so a text whose import fails still counts as sent.
      texts.push_back(text);
      const std::string file = io.path() + "/change.reg";
      if (plat::writeFileAtomic(file, text, 0600, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure) != 0)
        return ERROR_WRITE_FAULT;
      // A non-zero exit code of the second process becomes ERROR_WRITE_FAULT, which is the route's
      // answer to the commit. The root path points that process at this test's store.
      return runCvreg({"import", file}, rootPath()).exitCode == 0 ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
    });
  }
  std::vector<std::string> texts;
  plat::testing::TempDir io;
};

TEST_F(RegistryRouteTest, TransactionReachesTheFileOnlyThroughTheRoute) {
  // These two writes come before the route is installed, so they go straight to the file and do
  // not appear in texts.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\R", "Old", 1), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\R", "Gone", "x"), ERROR_SUCCESS);
  routeThroughCvreg();
  {
    plat::RegistryTransaction txn;
    ASSERT_EQ(txn.result(), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\R\\New", "Five", 5), ERROR_SUCCESS);
    ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\R", "Text", "h\xC3\xA9"), ERROR_SUCCESS);
    Key r(HKEY_LOCAL_MACHINE, "Software\\R");
    ASSERT_EQ(RegDeleteValue(r, "Gone"), ERROR_SUCCESS);
    // Inside the transaction its own writes are seen.
    DWORD five = 0;
    ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\R\\New", "Five", five), ERROR_SUCCESS);
    EXPECT_EQ(five, 5u);
    // Two values and a deletion are pending here, and nothing has been sent yet: the route is
    // called at commit.
    EXPECT_TRUE(texts.empty());
    ASSERT_EQ(txn.commit(), ERROR_SUCCESS);
  }
  // The three changes travel as one text, not one text per call.
  ASSERT_EQ(texts.size(), 1u);
  // The file holds the changes, as a second process reads them.
  plat::setRegistryWriteRoute({});
  const auto shown = runCvreg({"query", "HKLM\\Software\\R", "/s"}, rootPath());
  EXPECT_NE(shown.out.find("Five"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("h\xC3\xA9"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("Gone"), std::string::npos) << shown.out;
  // The transaction did not touch this value, so finding it shows that the import merged into the
  // key instead of replacing it.
  EXPECT_NE(shown.out.find("Old"), std::string::npos) << shown.out;
}

TEST_F(RegistryRouteTest, RolledBackOrRefusedChangesLeaveTheFileAsItWas) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\R", "Old", 1), ERROR_SUCCESS);
  std::string before;
  ASSERT_EQ(plat::regExport("HKEY_LOCAL_MACHINE\\Software\\R", before), ERROR_SUCCESS);
  int calls = 0;
  // Counting the calls tells a change that was not sent from one that was sent and refused.
  plat::setRegistryWriteRoute([&calls](const std::string&) -> LONG {
    ++calls;
    return ERROR_ACCESS_DENIED;
  });
  {
    plat::RegistryTransaction txn;
    ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\R", "Old", 2), ERROR_SUCCESS);
    // A nested part rolled back is not sent either.
    {
      plat::RegistryTransaction inner;
      ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\R", "Inner", 3), ERROR_SUCCESS);
      inner.rollback();
    }
    txn.rollback();
  }
  EXPECT_EQ(calls, 0);
  // A single write outside a transaction is one routed transaction; the route refuses.
  EXPECT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\R", "Old", 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(calls, 1);
  // A transaction that changes nothing calls no route.
  {
    plat::RegistryTransaction txn;
    DWORD v = 0;
    // The result is of no interest; the read is here to show that reading alone gives the commit
    // nothing to send.
    plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\R", "Old", v);
    EXPECT_EQ(txn.commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(calls, 1);
  plat::setRegistryWriteRoute({});
  std::string after;
  ASSERT_EQ(plat::regExport("HKEY_LOCAL_MACHINE\\Software\\R", after), ERROR_SUCCESS);
  // The attempts wrote 2 and 4 to Old and 3 to Inner. Equal exports mean that Old is still 1 and
  // Inner was not created.
  EXPECT_EQ(after, before);
}

TEST_F(RegistryRouteTest, NestedChangesAndKeyDeletionsTravelInOrder) {
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\R\\Drop\\Below", "V", 1), ERROR_SUCCESS);
  routeThroughCvreg();
  {
    plat::RegistryTransaction txn;
    // The tree goes first and a value is then set at the same path. Imported the other way round,
    // the deletion would take the new value with it.
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\R\\Drop"), ERROR_SUCCESS);
    {
      plat::RegistryTransaction inner;
      ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\R\\Drop", "Again", 2), ERROR_SUCCESS);
      ASSERT_EQ(inner.commit(), ERROR_SUCCESS);
    }
    ASSERT_EQ(txn.commit(), ERROR_SUCCESS);
  }
  // The inner commit sent nothing by itself; its change went out with the outer one.
  ASSERT_EQ(texts.size(), 1u);
  plat::setRegistryWriteRoute({});
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\R\\Drop", "Again").rc, ERROR_SUCCESS);
  // The last argument keeps the helper from creating the key, so the check does not bring back
  // what it looks for.
  Key below(HKEY_LOCAL_MACHINE, "Software\\R\\Drop\\Below", KEY_READ, false);
  EXPECT_EQ(below.rc(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryRouteTest, CheckedImportRefusesTheWholeTextForOneEntry) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Ok]\n\"A\"=dword:00000001\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"B\"=dword:00000002\n";
  std::vector<std::string> seen;
  // rfind with position 0 matches at the start of the path or not at all, so this is a prefix
  // test.
  auto allowOk = [&seen](const plat::RegChange& c) {
    seen.push_back(std::to_string(c.kind) + " " + c.path + "|" + c.name);
    return c.path.rfind("HKEY_LOCAL_MACHINE\\Software\\Ok", 0) == 0;
  };
  std::string error;
  EXPECT_EQ(plat::regImportChecked(text, allowOk, &error), ERROR_ACCESS_DENIED);
  EXPECT_NE(error.find("line 5"), std::string::npos) << error;
  // This entry was allowed and came before the refused one, yet nothing of it was kept.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Ok", "A").rc, ERROR_FILE_NOT_FOUND);
  // A key section is offered before its values, and the checking stops at the first refusal: B is
  // not offered.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"0 HKEY_LOCAL_MACHINE\\Software\\Ok|", "2 HKEY_LOCAL_MACHINE\\Software\\Ok|A",
                                      "0 HKEY_LOCAL_MACHINE\\Software\\Other|"}));
  EXPECT_EQ(plat::regImportChecked(
                text, [](const plat::RegChange&) { return true; }, &error),
            ERROR_SUCCESS);
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Other", "B"), value(REG_DWORD, regtest::bytes({2, 0, 0, 0})));
}

TEST_F(RegistryRouteTest, SecretRouteCarriesStoreRemoveAndMatch) {
  std::vector<std::string> calls;
  plat::SecretRoute route;
  route.store = [&calls](const std::string& name, const std::vector<uint8_t>& v) {
    calls.push_back("store " + name + " " + std::string(v.begin(), v.end()));
    return S_OK;
  };
  route.remove = [&calls](const std::string& name) {
    calls.push_back("remove " + name);
    return S_OK;
  };
  // S_FALSE stands for "no match" and has to come back to the caller unchanged.
  route.matches = [&calls](const std::string& name, const std::vector<uint8_t>&) {
    calls.push_back("matches " + name);
    return S_FALSE;
  };
  plat::setSecretRoute(route);
  const std::string name = "01234567-89ab-cdef-0123-456789abcdef";
  EXPECT_EQ(plat::secretStore(name, {'p', 'w'}), S_OK);
  EXPECT_EQ(plat::secretMatches(name, {'p'}), S_FALSE);
  EXPECT_EQ(plat::secretRemove(name), S_OK);
  // The name is checked before the route is called, so the recorded list below has no entry for
  // it.
  EXPECT_EQ(plat::secretStore("not-a-name", {'p'}), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  plat::setSecretRoute({});
  EXPECT_EQ(calls, (std::vector<std::string>{"store " + name + " pw", "matches " + name, "remove " + name}));
  // Without a route the store itself answers.
  ASSERT_EQ(plat::secretStore(name, {'p', 'w'}), S_OK);
  EXPECT_EQ(plat::secretMatches(name, {'p', 'w'}), S_OK);
  // A mismatch is S_FALSE, which is a success code: a caller has to compare with S_OK, since
  // SUCCEEDED would accept both answers.
  EXPECT_EQ(plat::secretMatches(name, {'p', 'x'}), S_FALSE);
}

}  // namespace
