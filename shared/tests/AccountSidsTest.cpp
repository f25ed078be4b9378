// SID texts of the account lists against an account database of our own (nss_wrapper):
// what each one names, that what names nothing stays as its text, and the conversion of
// an older list text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AccountSids.h"
#include "platform/testing/NssWrapper.h"
#include "platform/testing/PamWrapper.h"
#include "platform/testing/TempDir.h"

namespace {

using Entries = std::vector<std::string>;

// Runs the calling case again in a child whose account database holds only these
// accounts; true in that child.
bool underOwnAccounts() {
  if (plat::testing::underNssWrapper()) return true;
  plat::testing::TempDir dir;
  plat::testing::NssWrapperFiles nss;
  EXPECT_TRUE(plat::testing::writeNssWrapperFiles(dir.path(), {{"ivy", 71001, 71100}, {"jon", 71002, 71100}},
                                                  {{"drafters", 71100, {}}, {"checkers", 71200, {"jon"}}}, nss));
  std::string output;
  EXPECT_EQ(plat::testing::rerunCurrentTest(nss.environment, output), 0) << output;
  return false;
}

}  // namespace

TEST(AccountSids, FormsOfSidTexts) {
  const struct {
    const char* text;
    bool sid, local;
    const char* builtin;
  } cases[] = {
      {"S-1-22-1-1000", true, true, ""},
      {"s-1-22-2-0", true, true, ""},
      {"S-1-22-1-4294967295", true, true, ""},
      {"S-1-22-1-4294967296", true, false, ""},  // past 32 bits: no uid
      {"S-1-22-1-", false, false, ""},
      {"S-1-22-1-12a", false, false, ""},
      {"S-1-22-3-5", true, false, ""},
      {"S-1-5-32-544", true, false, "Administrators"},
      {"s-1-5-32-547", true, false, "Power Users"},
      {"S-1-5-32-548", true, false, ""},
      {"S-1-5-21-1-2-3-1001", true, false, ""},
      {"S-1-1-0", true, false, ""},
      {"S-1-", false, false, ""},
      {"S-1-5-", false, false, ""},
      {"S-1-5--5", false, false, ""},
      {"S-2-5", false, false, ""},
      {"DOM\\S-1-5-32-544", false, false, ""},
      {"not-a-sid", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gbIsSidText(c.text), c.sid) << c.text;
    EXPECT_EQ(gbIsLocalAccountSid(c.text), c.local) << c.text;
    EXPECT_EQ(gzBuiltinGroupOfSid(c.text), c.builtin) << c.text;
  }
}

// S-1-22 SIDs name this computer's accounts by id, the built-in groups' SIDs their
// BUILTIN names; every other text stays as it is, so a list entry is never lost.
TEST(AccountSids, EntriesOfOlderListsAreNamedOrKeptAsText) {
  if (!underOwnAccounts()) return;
  const struct {
    const char* text;
    const char* entry;
  } cases[] = {
      {"S-1-22-1-71001", "SRVX\\ivy"},
      {"s-1-22-1-71002", "SRVX\\jon"},
      {"S-1-22-2-71200", "SRVX\\checkers"},
      {"S-1-22-2-71100", "SRVX\\drafters"},
      {"S-1-5-32-544", "BUILTIN\\Administrators"},
      {"S-1-5-32-545", "BUILTIN\\Users"},
      {"S-1-22-1-71999", "S-1-22-1-71999"},  // no such uid here
      {"S-1-22-2-71999", "S-1-22-2-71999"},
      {"S-1-22-1-4294967296", "S-1-22-1-4294967296"},
      {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},  // a domain's account
      {"S-1-1-0", "S-1-1-0"},
      {"not-a-sid", "not-a-sid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gzListEntryOfSidText(c.text, "SRVX"), c.entry) << c.text;
    const bool named = std::string(c.text) != c.entry;
    EXPECT_EQ(gzAccountOfSidText(c.text, "SRVX"), named ? c.entry : "") << c.text;
  }

  // A whole older text: runs of blanks count as one, nothing already listed (letter
  // case aside) is added again.
  Entries entries{"srvx\\IVY"};
  gvAppendOlderListEntries("  S-1-22-1-71001 S-1-5-21-1-2-3-1001   s-1-5-21-1-2-3-1001 S-1-22-1-71999 S-1-22-1-71999 ",
                           "SRVX", entries);
  EXPECT_EQ(entries, (Entries{"srvx\\IVY", "S-1-5-21-1-2-3-1001", "S-1-22-1-71999"}));
  entries.clear();
  gvAppendOlderListEntries("", "SRVX", entries);
  gvAppendOlderListEntries("   ", "SRVX", entries);
  EXPECT_TRUE(entries.empty());
}
