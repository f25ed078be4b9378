// The rules of the setup wizard's pages without a window: which pages a set of answers
// needs and where they lead, the buttons, the checks of the simple pages, and the
// account picker over this computer's account database (getent as the reference).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ComputerName.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/testing/Commands.h"
#include "wizard/AccountPicker.h"
#include "wizard/SetupPages.h"
#include "wizard/WizardData.h"
#include "wizard/WizardFlow.h"

namespace {

using gui::Answer;
using gui::testing::ScriptedPrompter;
using namespace gui::wizard;

// Clears every flag before setting the listed ones, so a test does not depend on the flags a new
// WizardData starts with.
void onlyPages(WizardData& data, std::initializer_list<WizardPage> pages) {
  for (int i = 0; i < kWizardPageCount; ++i) data.mvSetPageNeeded(static_cast<WizardPage>(i), false);
  for (WizardPage p : pages) data.mvSetPageNeeded(p, true);
}

TEST(WizardFlow, PagesOfTheFlagSets) {
  using P = WizardPage;
  // Welcome and Finish have no flag in these rows: they enclose the chosen pages, and without any
  // chosen page the list is empty. The order is the wizard's own, not that of the flags: SqlUser
  // is named last in the final row but comes right after AdminPwd. ldapNext is the first LDAP page
  // that is needed, so without the server page it is kPageLdapUser.
  const struct {
    const char* name;
    std::initializer_list<WizardPage> flags;
    std::vector<int> pages;
    int windowsNext;
    int ldapNext;
  } cases[] = {
      {"nothing needed", {}, {}, kPageFinish, kPageFinish},
      {"only the Admin password", {P::AdminPwd}, {kPageWelcome, kPageAdminPwd, kPageFinish}, kPageFinish, kPageFinish},
      {"log-in type and system accounts",
       {P::LoginType, P::WinSettings},
       {kPageWelcome, kPageLoginType, kPageWinSettings, kPageFinish},
       kPageWinSettings,
       kPageFinish},
      {"LDAP without its server page",
       {P::LoginType, P::LdapUser, P::LdapContexts},
       {kPageWelcome, kPageLoginType, kPageLdapUser, kPageLdapContexts, kPageFinish},
       kPageFinish,
       kPageLdapUser},
      {"every page",
       {P::RootFolder, P::AdminPwd, P::CVAccess, P::LoginType, P::WinSettings, P::LdapServer, P::LdapUser,
        P::LdapContexts, P::SqlUser},
       {kPageWelcome, kPageRootFolder, kPageAdminPwd, kPageSqlUser, kPageCVAccess, kPageLoginType, kPageWinSettings,
        kPageLdapServer, kPageLdapUser, kPageLdapContexts, kPageFinish},
       kPageWinSettings,
       kPageLdapServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WizardData data;
    onlyPages(data, c.flags);
    // This call returns the list and also sets the two routes in data, so it has to come before
    // the checks of them.
    EXPECT_EQ(gvChoosePages(data), c.pages);
    EXPECT_EQ(data.windowsNextPage, c.windowsNext);
    EXPECT_EQ(data.ldapNextPage, c.ldapNext);
  }
}

TEST(WizardFlow, TheLogInTypeRoutesByTheChoice) {
  using P = WizardPage;
  // The choice is 0 for own users, 1 for system accounts, 2 for LDAP and -1 for none. A choice
  // whose page is not needed leads straight to Finish.
  const struct {
    const char* name;
    std::initializer_list<WizardPage> flags;
    int choice;
    int next;
  } cases[] = {
      {"own users", {P::LoginType, P::WinSettings, P::LdapServer}, 0, kPageFinish},
      {"system accounts", {P::LoginType, P::WinSettings, P::LdapServer}, 1, kPageWinSettings},
      {"system accounts without their page", {P::LoginType, P::LdapServer}, 1, kPageFinish},
      {"LDAP", {P::LoginType, P::WinSettings, P::LdapServer}, 2, kPageLdapServer},
      {"LDAP without its pages", {P::LoginType, P::WinSettings}, 2, kPageFinish},
      {"nothing chosen", {P::LoginType, P::WinSettings, P::LdapServer}, -1, kPageFinish},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WizardData data;
    onlyPages(data, c.flags);
    // Has to run before mvNext and giNextPage: it sets the routes in data between which the choice
    // then decides.
    const std::vector<int> pages = gvChoosePages(data);
    LoginTypePage page;
    page.choice = c.choice;
    page.mvNext(data);
    EXPECT_EQ(giNextPage(kPageLoginType, pages, data), c.next);
    // The system-account page never leads to an LDAP page.
    EXPECT_EQ(giNextPage(kPageWinSettings, pages, data), kPageFinish);
    EXPECT_EQ(giNextPage(kPageWelcome, pages, data), kPageLoginType);
    // Nothing follows Finish, which is told by -1.
    EXPECT_EQ(giNextPage(kPageFinish, pages, data), -1);
  }
}

TEST(WizardFlow, ButtonsAndSidePictures) {
  // All eight combinations of the three flags. Back depends only on first, and last decides
  // between Finish and Next. An incomplete page shows Finish disabled if it is the last one and
  // otherwise has no Next at all, so a first page that is incomplete and not last gives 0.
  const struct {
    bool first, last, complete;
    int buttons;
  } table[] = {
      {true, true, true, kButtonFinish},
      {true, true, false, kButtonDisabledFinish},
      {true, false, true, kButtonNext},
      {true, false, false, 0},
      {false, true, true, kButtonBack | kButtonFinish},
      {false, true, false, kButtonBack | kButtonDisabledFinish},
      {false, false, true, kButtonBack | kButtonNext},
      {false, false, false, kButtonBack},
  };
  for (const auto& t : table) EXPECT_EQ(giPositionButtons(t.first, t.last, t.complete), t.buttons);
  EXPECT_EQ(giSetupPageButtons(kPageWelcome), kButtonNext);
  EXPECT_EQ(giSetupPageButtons(kPageFinish), kButtonBack | kButtonFinish);
  EXPECT_EQ(giSetupPageButtons(kPageAdminPwd), kButtonBack | kButtonNext);
  // Most pairs sit where the result changes: 19 gives 214 and 20 gives 218, 23 gives 218 and 24
  // gives 219, 39 gives 220 and 40 gives 221.
  const std::pair<int, int> widths[] = {{16, 214}, {19, 214}, {20, 218}, {23, 218}, {24, 219},
                                        {32, 220}, {39, 220}, {40, 221}, {48, 221}};
  for (auto [w, b] : widths) EXPECT_EQ(giSideBitmap(w), b) << w;
}

TEST(SimplePages, AdminPasswordSqlLoginAndSystemAccounts) {
  WizardData data;
  // The Ok closes the message about the mismatch; No and Yes answer the question about the empty
  // password, which comes twice because No does not settle it.
  ScriptedPrompter p{Answer::Ok, Answer::No, Answer::Yes};
  AdminPasswordPage admin;
  admin.password = "a";
  admin.confirmation = "b";
  EXPECT_FALSE(admin.mbNext(data, p));  // the mismatch comes before the empty-password question
  admin.password = admin.confirmation = "";
  EXPECT_FALSE(admin.mbNext(data, p));  // No
  EXPECT_TRUE(admin.mbNext(data, p));   // Yes
  EXPECT_EQ(data.blankPassword, 1u);
  EXPECT_TRUE(admin.mbNext(data, p));  // asked once
  // Storing a real password sets blankPassword back to 0, and with that the earlier consent to an
  // empty one is gone.
  admin.password = admin.confirmation = "s3cret";
  EXPECT_TRUE(admin.mbNext(data, p));
  EXPECT_EQ(data.blankPassword, 0u);
  EXPECT_EQ(data.adminPassword, "s3cret");
  admin.password = admin.confirmation = "";
  ScriptedPrompter again{Answer::Yes};
  EXPECT_TRUE(admin.mbNext(data, again));  // asked again once a password was stored
  // Five visits used this prompter and only the first three asked something.
  ASSERT_EQ(p.asked.size(), 3u);
  EXPECT_EQ(p.asked[0].text, "The confirm field does not match the password field!");
  EXPECT_EQ(p.asked[1].text, "You have not entered a password.\nAre you sure you don't want a password for \"Admin\"?");
  EXPECT_EQ(p.asked[1].title, "Velloran Corvane - Setup Wizard");
  EXPECT_EQ(again.asked.size(), 1u);

  SqlUserPage sql;
  sql.mvLoad(data);
  EXPECT_EQ(sql.username, "");  // no login is proposed
  ScriptedPrompter q;
  EXPECT_FALSE(sql.mbNext(data, q));
  sql.username = "corvane";
  // Differs from the confirmation in letter case only, which must count as a mismatch.
  sql.password = "Pw";
  sql.confirmation = "pw";
  EXPECT_FALSE(sql.mbNext(data, q));
  sql.confirmation = "Pw";
  EXPECT_TRUE(sql.mbNext(data, q));
  EXPECT_EQ(data.sqlUsername, "corvane");
  ASSERT_EQ(q.asked.size(), 2u);
  EXPECT_EQ(q.asked[0].text, "You must enter a username!");
  EXPECT_EQ(q.asked[1].text, "The confirm field does not match the password field!");

  SystemAccountsPage accounts;
  // The first character of an entry is the code of its kind. "4junk" has an unknown code and the
  // empty entry has none, so only alice reaches the list, and removing index 0 empties it.
  data.winUsers = {"4junk", "", "1HOST\\alice"};
  accounts.picker.mvLoad(0, data.winUsers);
  ASSERT_EQ(accounts.picker.target(0).size(), 1u);  // codes other than 1, 2 and 3 are dropped
  accounts.picker.mvRemove(0, {0});
  ScriptedPrompter r{Answer::No, Answer::Yes};
  EXPECT_FALSE(accounts.mbNext(data, r));
  EXPECT_TRUE(accounts.mbNext(data, r));
  EXPECT_TRUE(accounts.mbNext(data, r));  // asked once
  EXPECT_EQ(data.noUsers, 1u);
  // The page writes its list back on acceptance, so the entries it dropped are gone from the
  // answers too.
  EXPECT_TRUE(data.winUsers.empty());
  EXPECT_EQ(r.asked.size(), 2u);
}

// A lookup with a domain: names answer in the letter case the domain keeps.
class DomainLookup final : public IAccountLookup {
 public:
  // Deliberately not in order, so that a sorted list can only be the picker's work.
  std::vector<AccountRow> mvLocalAccounts() override {
    return {
        {AccountKind::User, "HOST\\zoe"}, {AccountKind::User, "HOST\\Adam"}, {AccountKind::LocalGroup, "HOST\\staff"}};
  }
  // Compares the exact text, so a name typed with blanks around it is found only if the picker
  // trims it first. The answer "host\ZOE" differs in letter case from the listed "HOST\zoe", and
  // the picker has to see both as one account.
  std::optional<AccountRow> moFind(const std::string& typed) override {
    if (typed == "zoe" || typed == "ZOE") return AccountRow{AccountKind::User, "host\\ZOE"};
    if (typed == "CORP\\Engineers") return AccountRow{AccountKind::DomainGroup, "CORP\\Engineers"};
    return std::nullopt;
  }
};

TEST(AccountPicker, CopyRemoveAndFind) {
  DomainLookup lookup;
  VaultAccessPage page;
  WizardData data;
  data.canCreate = {"2HOST\\staff"};
  data.canAttach = {};
  page.mvLoad(data, lookup);
  // A reference to the picker's own list, so rows that miFind adds later show up in it.
  const auto& all = page.picker.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].mzText(), "Adam (HOST\\Adam)");  // sorted by text, letter case aside
  EXPECT_EQ(all[2].mzText(), "zoe (HOST\\zoe)");

  ScriptedPrompter p;
  EXPECT_FALSE(page.mbNext(data, p));  // the attach list is empty
  page.picker.mvCopy(VaultAccessPage::kAttach, {0, 2});
  page.picker.mvCopy(VaultAccessPage::kAttach, {2});  // a duplicate adds nothing
  EXPECT_EQ(page.picker.target(VaultAccessPage::kAttach).size(), 2u);
  // mvRemove counts in the target list, mvCopy in the list of all accounts. The target holds Adam
  // and zoe, so index 1 removes zoe, and copying row 2 brings zoe back.
  page.picker.mvRemove(VaultAccessPage::kAttach, {1});
  page.picker.mvCopy(VaultAccessPage::kAttach, {2});  // after removing, it comes back
  EXPECT_EQ(page.picker.target(VaultAccessPage::kAttach).size(), 2u);

  // Found in another letter case: the listed row, nothing added.
  EXPECT_EQ(page.picker.miFind("  ZOE ", lookup, p), 2);
  EXPECT_EQ(all.size(), 3u);
  // A domain group: appended at the end, stored with code 3.
  const int row = page.picker.miFind("CORP\\Engineers", lookup, p);
  // Three rows were there, so the new one gets index 3. It is not sorted in, and indexes handed
  // out before stay valid.
  EXPECT_EQ(row, 3);
  page.picker.mvCopy(VaultAccessPage::kCreate, {row});
  EXPECT_EQ(page.picker.miFind("   ", lookup, p), -1);
  EXPECT_EQ(page.picker.miFind("nobody-here", lookup, p), -1);
  // The refusal for the empty attach list, the blank name and the unknown name; the two successful
  // searches asked nothing.
  ASSERT_EQ(p.asked.size(), 3u);
  EXPECT_EQ(p.asked[1].text, "Please enter a name.");
  EXPECT_EQ(p.asked[2].text, "Failed to look up the account name 'nobody-here'.");

  EXPECT_TRUE(page.mbNext(data, p));
  EXPECT_EQ(data.canAttach, (std::vector<std::string>{"1HOST\\Adam", "1HOST\\zoe"}));
  // Engineers was copied after staff but stands first: the target list is ordered by the text
  // shown, not by the order of copying or by the code.
  EXPECT_EQ(data.canCreate, (std::vector<std::string>{"3CORP\\Engineers", "2HOST\\staff"}));

  // Both lists are required, each on its own.
  WizardData other;
  VaultAccessPage onlyCreate;
  other.canCreate = {"1HOST\\zoe"};
  onlyCreate.mvLoad(other, lookup);
  ScriptedPrompter q;
  EXPECT_FALSE(onlyCreate.mbNext(other, q));
  ASSERT_EQ(q.asked.size(), 1u);
  EXPECT_EQ(q.asked[0].tone, gui::Tone::Error);
}

// This computer's accounts through NSS, against getent.
TEST(AccountPicker, LocalAccountsAreThoseOfGetent) {
  std::string passwd, group;
  ASSERT_EQ(plat::testing::run("getent passwd | cut -d: -f1", &passwd), 0);
  ASSERT_EQ(plat::testing::run("getent group | cut -d: -f1", &group), 0);
  const std::string host = ComputerName::gzGetName().empty() ? "LOCALHOST" : ComputerName::gzGetName();
  // A multiset ignores the order but keeps count, so an account listed twice by one side only
  // would still show.
  std::multiset<std::string> expected, ours;
  // Turns each line of the output into an entry as the picker writes it: the line "root" with code
  // 1 becomes "1", the host, a backslash and "root". Empty lines are skipped.
  auto add = [&](const std::string& text, int code) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      if (end > start) expected.insert(std::to_string(code) + host + "\\" + text.substr(start, end - start));
  };
  add(passwd, 1);
  add(group, 2);
  AccountPicker picker(1);
  picker.mvFillAll(grAccountLookup());
  for (const AccountRow& r : picker.all()) ours.insert(r.mzEntry());
  EXPECT_EQ(ours, expected);
  ScriptedPrompter p;
  std::string lower = host;
  // The cast to unsigned char is required, since std::tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The host is given in small letters, so the search finds the row only if the part before the
  // backslash is compared without regard to letter case.
  const int root = picker.miFind(lower + "\\root", grAccountLookup(), p);
  ASSERT_GE(root, 0);
  EXPECT_LT(static_cast<size_t>(root), expected.size());  // the listed row, not a new one
  EXPECT_EQ(picker.all()[static_cast<size_t>(root)].mzEntry(), "1" + host + "\\root");
}

}  // namespace
