// The pages that check their answers against something outside: the root folder page
// on real folders and POSIX ACLs (the service account is "nobody"), the share account
// against a throwaway smbd, and the LDAP pages against a throwaway slapd with the
// standard data set (see TestDirectory.h).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "ShareConnector.h"
#include "kit/testing/ScriptedPrompter.h"
#include "platform/testing/Commands.h"
#include "platform/testing/SambaServer.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestDirectory.h"
#include "wizard/RootFolderPage.h"
#include "wizard/SetupPages.h"
#include "wizard/WizardData.h"

namespace {

using gui::Answer;
using gui::testing::ScriptedPrompter;
using namespace gui::wizard;
using plat::testing::run;
using plat::testing::shellQuoted;
using plat::testing::TestDirectory;

// False for a missing path as well as for a path that is no folder, so one test serves both for
// "was made" and "was not made".
bool isFolder(const std::string& p) { return std::filesystem::is_directory(p); }

TEST(RootFolderPage, FoldersOnThisComputer) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make folders of other accounts' access";
  // The chmod that follows lets other accounts pass through this folder to the ones made below it.
  plat::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string d = dir.path();
  // "granted" names nobody with rwx, both on the folder and as a default entry for what is made in
  // it. "everyone" and "denied" both give rwx to all through mode 777 and a default entry for
  // others, but "denied" also has an entry for nobody without any right. A POSIX ACL takes the
  // named user entry before the one for others, so nobody has no access there. The chmod comes
  // before setfacl because on a folder with an extended ACL it would change the mask and not the
  // group's entry.
  ASSERT_EQ(run("mkdir " + shellQuoted(d + "/granted") + " " + shellQuoted(d + "/everyone") + " " +
                shellQuoted(d + "/denied") + " && setfacl -m u:nobody:rwx,d:u:nobody:rwx " +
                shellQuoted(d + "/granted") + " && chmod 777 " + shellQuoted(d + "/everyone") + " " +
                shellQuoted(d + "/denied") + " && setfacl -m d:o::rwx " + shellQuoted(d + "/everyone") +
                " && setfacl -m u:nobody:---,d:o::rwx " + shellQuoted(d + "/denied")),
            0);
  // One visit to the page: the answers are given in order to the prompts as they come, and asked
  // holds how each expected message begins. The flag created means that the page itself makes the
  // folder, not that the folder exists.
  struct Case {
    const char* name;
    std::string folder;
    std::string createPath;  // kept from an earlier run
    std::vector<Answer> answers;
    bool accepted;
    std::vector<std::string> asked;
    bool created;
    // True only in the row where the question about the service account's access is answered with
    // Yes.
    bool setSystem;
  };
  // Begins with the quote that closes the path, so a row builds the message as the opening words,
  // the folder and this text.
  const std::string kCreate = "\" does not exist.\nDo you wish to create it?";
  const std::string kAccess = "The service account \"nobody\" does not have sufficient rights in the folder:\n";
  // The rows share the folders made above and run in this order: "new" must still be missing when
  // the second row about it starts, which holds because the first one answers No. A folder two
  // levels down is not made with its parent: after Yes the page tells the failure, and the Ok
  // closes that message.
  const std::vector<Case> cases = {
      {"empty", "", "", {Answer::Ok}, false, {"You must specify a path!"}, false, false},
      {"relative", "vaults", "", {Answer::Ok}, false, {"Invalid Folder!"}, false, false},
      {"missing, not created",
       d + "/new",
       "",
       {Answer::No},
       false,
       {"The path \"" + d + "/new" + kCreate},
       false,
       false},
      {"missing, created; access to add",
       d + "/new",
       "",
       {Answer::Yes, Answer::Yes},
       true,
       {"The path \"" + d + "/new" + kCreate, kAccess + d + "/new" + ".\n"},
       true,
       true},
      {"two levels below a missing folder",
       d + "/gone/deeper",
       "",
       {Answer::Yes, Answer::Ok},
       false,
       {"The path \"" + d + "/gone/deeper" + kCreate,
        "The folder \"" + d + "/gone/deeper\" could not be created: The system cannot find the file specified."},
       false,
       false},
      {"missing but accepted before: its parent is examined",
       d + "/granted/later",
       d + "/granted/later",
       {},
       true,
       {},
       false,
       false},
      {"a named entry with its default", d + "/granted", "", {}, true, {}, false, false},
      {"everyone has full access", d + "/everyone", "", {}, true, {}, false, false},
      {"a deny entry is not outweighed by everyone's access",
       d + "/denied",
       "",
       {Answer::No},
       false,
       {kAccess + d + "/denied" + ".\n"},
       false,
       false},
  };
  // Each row gets its own answers and page, so a folder accepted in one row cannot spare the next
  // row its examination.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardData data;
    data.serviceAccount = "nobody";
    data.createPath = c.createPath;
    RootFolderPage page;
    page.mvLoad(data);
    // Set after mvLoad, so that nothing the load puts into the page can replace the row's folder.
    page.folder = c.folder;
    ScriptedPrompter p;
    for (Answer a : c.answers) p.push(a);
    // No asker for a share account is passed, as no row names a network path.
    EXPECT_EQ(page.mbNext(data, p, nullptr), c.accepted);
    // Must stop the test on a difference, because the loop below indexes the recorded prompts by
    // the number of expected ones.
    ASSERT_EQ(p.asked.size(), c.asked.size());
    // rfind with position 0 can match only at the start, so this is a "begins with" test, and a
    // message may go on after the part the row gives.
    for (size_t i = 0; i < c.asked.size(); ++i)
      EXPECT_EQ(p.asked[i].text.toStdString().rfind(c.asked[i], 0), 0u) << p.asked[i].text.toStdString();
    EXPECT_EQ(p.unexpected, 0);
    // Only absolute paths are looked up on disk. A folder must exist afterwards if the page made
    // it or the setup did; "granted/later" is accepted and yet must not exist, since the page only
    // examined its parent. The name is compared as a std::string because two char pointers would
    // compare addresses.
    if (!c.folder.empty() && c.folder[0] == '/') {
      EXPECT_EQ(isFolder(c.folder), c.created || c.name == std::string("a named entry with its default") ||
                                        c.folder == d + "/everyone" || c.folder == d + "/denied");
    }
    EXPECT_EQ(data.setSystem, c.setSystem);
    // Only an accepted visit writes the folder into the answers; after a refusal rootFolder is
    // still empty.
    if (c.accepted) {
      EXPECT_EQ(data.rootFolder, c.folder);
      EXPECT_EQ(data.compName, "<local>");
    } else {
      EXPECT_EQ(data.rootFolder, "");
    }
    if (c.created) std::filesystem::remove(c.folder);
  }
  // Accepted once, the same folder is not examined again.
  WizardData data;
  data.serviceAccount = "nobody";
  RootFolderPage page;
  page.mvLoad(data);
  page.folder = d + "/denied";
  ScriptedPrompter yes{Answer::Yes};
  // The same folder was refused in the last row of the table, where the answer was No. Here Yes
  // accepts it, and setSystem and realRootPath record that for the next visit.
  ASSERT_TRUE(page.mbNext(data, yes, nullptr));
  EXPECT_TRUE(data.setSystem);
  EXPECT_EQ(data.realRootPath, d + "/denied");
  // Holds no answer, so the second visit has to pass without a question; it must also leave
  // setSystem as the first one set it.
  ScriptedPrompter none;
  EXPECT_TRUE(page.mbNext(data, none, nullptr));
  EXPECT_TRUE(none.asked.empty());
  EXPECT_TRUE(data.setSystem);
}

// The page on a new state root, in a process of the account that runs the setup (the
// service account): the folder it makes is that account's, so it is accepted without a
// question of access, and the page's service account is that account (an account the
// account database does not name, which owns what it makes, is asked nothing of access
// either: before, it was asked about the account ""); a folder it cannot make is
// told with the system's reason, in New Root Folder's words. Each row runs in a child
// process of that account, whose state root is not made yet.
TEST(RootFolderPage, ANewStateRootAsTheServiceAccount) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Counts up from 45999 to the first number that has no entry in the account database, so the
  // test does not depend on one fixed number being free.
  uid_t unnamed = 45999;
  while (::getpwuid(unnamed)) ++unnamed;
  struct Account {
    uid_t uid;
    gid_t gid;
    std::string name;  // as the page names it
  };
  // The second account has no entry to take a group or a name from: its group gets the same number
  // as the user, and the page is expected to show an empty name.
  const Account accounts[] = {{nobody->pw_uid, nobody->pw_gid, "nobody"}, {unnamed, static_cast<gid_t>(unnamed), ""}};
  plat::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  for (const Account& account : accounts) {
    SCOPED_TRACE(std::to_string(account.uid));
    // Each account owns a home of its own and can make folders in it. The folder above stays
    // root's with mode 0755, which is why "closed", directly below it, cannot be made by either
    // account.
    const std::string home = dir.path() + "/home-" + std::to_string(account.uid);
    ::mkdir(home.c_str(), 0755);
    ASSERT_EQ(::chown(home.c_str(), account.uid, account.gid), 0);
    struct Case {
      const char* name;
      std::string root;    // the state root, not made yet
      std::string folder;  // the page's folder
      bool accepted;
      std::vector<std::string> asked;  // each message's text
    };
    const std::string kCreate = "\" does not exist.\nDo you wish to create it?";
    // The first two rows both name a folder whose parent is not there yet. Only the one whose
    // parent is the state root itself is expected to be made; the other fails as it does in the
    // test above.
    const std::vector<Case> cases = {
        {"the root's vaults",
         home + "/root1",
         home + "/root1/vaults",
         true,
         {"The path \"" + home + "/root1/vaults" + kCreate}},
        {"two levels below a missing folder",
         home + "/root2",
         home + "/gone/deeper",
         false,
         {"The path \"" + home + "/gone/deeper" + kCreate,
          "The folder \"" + home + "/gone/deeper\" could not be created: The system cannot find the file specified."}},
        {"where the account may not write",
         home + "/root3",
         dir.path() + "/closed",
         false,
         {"The path \"" + dir.path() + "/closed" + kCreate,
          "The folder \"" + dir.path() + "/closed\" could not be created: Access is denied."}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Carries the child's report to the parent. A failed check inside the child would be lost
      // with that process, so the child only reports and the parent does all the checking.
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      // A process that has given up root cannot take it back, and the state root is set for the
      // whole process, so each row changes both in a child and leaves the test process as it was.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(out[0]);
        // The order matters: the extra groups and the group go first, because after setuid the
        // process no longer has the right to change them. Exit code 3 tells the parent that this
        // step failed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(3);
        // Set after the change of account, so that whatever is made under the root from here on is
        // made by that account.
        plat::setStateRoot(c.root);
        WizardData data;
        // Here the folder reaches the page through the answers and the two loads, not by setting
        // page.folder as the test above does.
        data.rootFolder = c.folder;
        data.mvLoad();  // as the wizard loads it
        RootFolderPage page;
        page.mvLoad(data);
        // One more Yes than an accepted row needs: if a question of access came up, it would be
        // answered and recorded, and the comparison of the messages would show it. In the refused
        // rows the second answer closes the message about the failure.
        ScriptedPrompter p{Answer::Yes, Answer::Yes};
        const bool ok = page.mbNext(data, p, nullptr);
        // The report is three lines, the verdict, the account's name and setSystem, followed by
        // the messages, for example "accepted", "nobody", "0" and then the question. The messages
        // contain line breaks themselves, so each one is ended by the character 0x1e instead.
        std::string said = std::string(ok ? "accepted" : "refused") + "\n" + page.serviceAccount + "\n" +
                           std::to_string(data.setSystem) + "\n";
        for (const auto& asked : p.asked) said += asked.text.toStdString() + "\x1e";
        // A short or failed write ends the child with code 4. It leaves by _exit, so the exit
        // handlers and the unwritten output it took over from the test process are not run a
        // second time.
        const ssize_t written = ::write(out[1], said.data(), said.size());
        ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 4);
      }
      ::close(out[1]);
      // The parent had to close its own writing end first; while that is open, the read below
      // would never see the end of the data.
      std::string said;
      char buffer[4096];
      // Reads until the child's end is closed and only then waits for the child. The other way
      // round, a report larger than the pipe holds would block both processes.
      for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
      ::close(out[0]);
      int status = 0;
      ::waitpid(child, &status, 0);
      // Checked before the report is used. On Linux the printed status holds the exit code in its
      // second byte, so a failed change of account (3) shows as 768 and a short write (4) as 1024.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      std::istringstream lines(said);
      std::string verdict, name, setSystem, questions;
      std::getline(lines, verdict);
      std::getline(lines, name);
      std::getline(lines, setSystem);
      // Takes everything that is left, line breaks included, because the messages contain no zero
      // character.
      std::getline(lines, questions, '\0');
      std::vector<std::string> asked;
      // Each message has its own end mark, so "a", mark, "b", mark gives exactly two pieces and no
      // empty one at the end.
      for (size_t at = 0, end; (end = questions.find('\x1e', at)) != std::string::npos; at = end + 1)
        asked.push_back(questions.substr(at, end - at));
      EXPECT_EQ(verdict, c.accepted ? "accepted" : "refused");
      EXPECT_EQ(name, account.name);
      // The account owns what it made, so there is no access to add, in the refused rows as little
      // as in the accepted one.
      EXPECT_EQ(setSystem, "0");
      EXPECT_EQ(asked, c.asked);
      if (c.accepted) {
        // Looked up from the parent, which is still root: the owner shows that the folder was
        // really made under the child's account.
        struct stat st {};
        ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, account.uid);
      }
    }
  }
}

// One page goes through a refusal, a log-in and a second visit; then a new page meets an account
// kept for the computer. The counter dialogs shows which of these visits opened the log-in dialog:
// only the second.
TEST(ShareAccount, AgainstARealSambaServer) {
  plat::testing::TempStateRoot root;
  plat::testing::SambaServer smb;
  if (plat::testing::SambaServer::smbdPath().empty()) GTEST_SKIP() << "smbd is not installed";
  ASSERT_TRUE(smb.start("share-pw-1")) << smb.log();
  // The connector is set for the whole process, so the last line of the test sets it back to
  // nullptr and later tests do not reach for this server.
  gvSetShareConnector(std::make_shared<SmbShareConnector>(smb.port(), 5000));
  const std::string path = "//127.0.0.1/data/vaults";

  WizardData data;
  RootFolderPage page;
  page.mvLoad(data);
  page.folder = path;
  int dialogs = 0;
  // Plays the user in front of the log-in dialog: mbNext calls it when it needs an account. It
  // makes three attempts on one dialog, and its return value true tells the page that the dialog
  // ended with Ok.
  ShareAccountAsker asker = [&](ShareAccountDialog& dialog) {
    ++dialogs;
    EXPECT_NE(dialog.mzExplanation().find(path), std::string::npos);
    ScriptedPrompter p;
    dialog.username = "";
    EXPECT_FALSE(dialog.mbOk(p));  // no name
    dialog.username = smb.account();
    dialog.password = "wrong";
    EXPECT_FALSE(dialog.mbOk(p));  // the dialog stays
    dialog.password = "share-pw-1";
    EXPECT_TRUE(dialog.mbOk(p));
    EXPECT_EQ(p.asked.size(), 2u);
    // The size is tested again before indexing because EXPECT_EQ goes on after a failure, and
    // ASSERT_EQ cannot be used in a lambda that returns a value.
    if (p.asked.size() == 2u) {
      EXPECT_EQ(p.asked[0].text, "You must enter a username!");
      EXPECT_EQ(p.asked[1].text, "Invalid username and/or password!");
    }
    return true;
  };
  ScriptedPrompter no{Answer::No};
  EXPECT_FALSE(page.mbNext(data, no, asker));  // the network-traffic question, No
  EXPECT_EQ(dialogs, 0);
  ScriptedPrompter yes{Answer::Yes};
  ASSERT_TRUE(page.mbNext(data, yes, asker));
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(data.compName, "127.0.0.1");
  EXPECT_EQ(data.shareUser, smb.account());  // kept with the answers
  EXPECT_EQ(data.sharePassword, "share-pw-1");
  // The account kept still works: nothing is asked again.
  ScriptedPrompter none;
  EXPECT_TRUE(page.mbNext(data, none, asker));
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(none.asked.empty());

  // An account kept for that computer that works: only the network-traffic question;
  // it stays where it is kept and is not copied into the answers.
  {
    Registry key;
    // The key is created only if it cannot be opened, so it does not matter whether the visits
    // above have left one.
    ASSERT_TRUE(key.mbOpen(HKEY_LOCAL_MACHINE, (std::string(kComputersKey) + "\\127.0.0.1").c_str(), KEY_ALL_ACCESS) ||
                key.mbCreate(HKEY_LOCAL_MACHINE, (std::string(kComputersKey) + "\\127.0.0.1").c_str(), KEY_ALL_ACCESS));
    // The identifier comes first, since the password is stored under it and not in the key; the
    // key itself gets the user name.
    const std::string guid = gzGetPasswordGuid(key, settings::kComputerPasswordName);
    ASSERT_FALSE(guid.empty());
    ASSERT_TRUE(gbStorePassword(guid, "share-pw-1"));
    ASSERT_TRUE(key.mbSetString("Username", smb.account()));
  }
  // New answers hold no share account, so this visit can succeed without the dialog only through
  // the account kept under the key.
  WizardData fresh;
  RootFolderPage again;
  again.mvLoad(fresh);
  again.folder = path;
  ScriptedPrompter onlyTraffic{Answer::Yes};
  EXPECT_TRUE(again.mbNext(fresh, onlyTraffic, asker));
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(onlyTraffic.asked.size(), 1u);
  EXPECT_TRUE(fresh.shareUser.empty());
  gvSetShareConnector(nullptr);
}

// gtest makes a new fixture object for each test, so every test has a directory of its own and may
// stop it or change its configuration without harm to the others.
class LdapPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp also keeps the test body from running, so no test goes on with a
    // directory that did not start.
    ASSERT_TRUE(directory_.start()) << directory_.log();
    std::string out;
    ASSERT_TRUE(directory_.populateStandard(&out)) << out;
    options_.allowPlainBind = true;  // the throwaway directory offers no TLS
    options_.networkTimeoutSeconds = 3;
    options_.operationTimeoutSeconds = 5;
    data_.ldapServer = "127.0.0.1";
    data_.ldapPort = directory_.port();
  }
  // Joins the messages with "|" after each one, so a single comparison checks both their number
  // and their text: no prompt gives "", one message gives that message and "|".
  static std::string said(const ScriptedPrompter& p) {
    std::string all;
    for (const gui::Prompt& q : p.asked) all += q.text.toStdString() + "|";
    return all;
  }
  TestDirectory directory_;
  DirectorySettings options_;
  WizardData data_;
};

TEST_F(LdapPages, ServerPage) {
  const std::string port = std::to_string(directory_.port());
  // 0 and 65536 lie just outside the range of valid ports, and "38x" must not be read as 38. The
  // name under .invalid can never exist, since that ending is reserved for this use.
  const struct {
    const char* server;
    std::string port;
    std::string message;  // empty: accepted
  } cases[] = {
      {"127.0.0.1", port, ""},
      {"127.0.0.1", "0", "Please enter an integer between 1 and 65535."},
      {"127.0.0.1", "65536", "Please enter an integer between 1 and 65535."},
      {"127.0.0.1", "38x", "Please enter an integer between 1 and 65535."},
      {"", port, "You must enter a server name!"},
      {"no-such-host.invalid", port, "Cannot find the server \"no-such-host.invalid\"!"},
  };
  for (const auto& c : cases) {
    // The parentheses are needed: server is a char pointer, and adding " " to it directly would be
    // a sum of two pointers, which does not compile.
    SCOPED_TRACE(c.server + (" " + c.port));
    WizardData data;
    LdapServerPage page;
    page.options = options_;
    page.server = c.server;
    page.port = c.port;
    ScriptedPrompter p;
    EXPECT_EQ(page.mbNext(data, p), c.message.empty());
    EXPECT_EQ(said(p), c.message.empty() ? "" : c.message + "|");
    if (c.message.empty()) {
      EXPECT_EQ(data.ldapPort, directory_.port());
    }
  }
  // Name and port are the ones accepted above, so now only the connection itself can fail; that
  // gets another message than an unknown server.
  directory_.stop();
  LdapServerPage page;
  page.options = options_;
  page.server = "127.0.0.1";
  page.port = port;
  ScriptedPrompter p;
  EXPECT_FALSE(page.mbNext(data_, p));
  EXPECT_EQ(said(p), "Network failure when testing settings!|");
}

// A directory without TLS, the live settings allowing no bind in clear: the user page
// refuses and names the way forward; the server page's encryption choice (after the
// warning; declined, nothing changes) lets the user page bind, and the answers carry
// StartTls and AllowPlainBind as the server reads them.
TEST_F(LdapPages, TheEncryptionChoiceLetsADirectoryWithoutTlsBind) {
  DirectorySettings strict = options_;
  strict.allowPlainBind = false;
  const std::string service = "ou=Service," + TestDirectory::baseDn();
  // Fills in the user page and presses Next. The page's own settings stay strict in every call, so
  // only the answers in data can permit a bind in clear.
  auto userPage = [&](WizardData& data, ScriptedPrompter& p) {
    LdapUserPage page;
    page.options = strict;
    page.mvLoad(data);
    page.context = service;
    page.username = "svc-corvane";
    page.mvEditPassword("svc-pw-10");
    return page.mbNext(data, p);
  };
  ScriptedPrompter refused;
  WizardData data;
  data.ldapServer = data_.ldapServer;
  data.ldapPort = data_.ldapPort;
  EXPECT_FALSE(userPage(data, refused));
  EXPECT_NE(said(refused).find("Enable StartTLS on the directory or use ldaps"), std::string::npos) << said(refused);

  struct Case {
    gui::accounts::LdapEncryption choice;
    DWORD startTls, allowPlainBind;
  };
  // With WhenOffered the answers ask for StartTLS and still permit a bind in clear; with None they
  // do not ask for it.
  for (const Case& c :
       {Case{gui::accounts::LdapEncryption::WhenOffered, 1, 1}, Case{gui::accounts::LdapEncryption::None, 0, 1}}) {
    WizardData answers;
    LdapServerPage server;
    server.options = strict;
    server.mvLoad(answers);
    server.server = "127.0.0.1";
    server.port = std::to_string(directory_.port());
    // One answer for each of the two calls below: the warning is declined first and then
    // confirmed.
    ScriptedPrompter p{Answer::Cancel, Answer::Ok};
    EXPECT_FALSE(server.mbSetEncryption(c.choice, p));
    EXPECT_EQ(server.encryption, gui::accounts::LdapEncryption::Encrypted);
    EXPECT_TRUE(server.mbSetEncryption(c.choice, p));
    // The warning comes at each attempt, so declining it once does not count as having seen it.
    ASSERT_EQ(p.asked.size(), 2u);
    EXPECT_TRUE(p.asked[0].text.contains("in clear"));
    ASSERT_TRUE(server.mbNext(answers, p)) << said(p);
    EXPECT_EQ(answers.ldapStartTls, c.startTls);
    EXPECT_EQ(answers.ldapAllowPlainBind, c.allowPlainBind);
    EXPECT_TRUE(userPage(answers, p)) << said(p);
  }
}

TEST_F(LdapPages, UserPage) {
  const std::string service = "ou=Service," + TestDirectory::baseDn();
  // Where edited is false the row's password never reaches the page: "ignored" would fail, and the
  // row passes because the password stored in the answers is used.
  const struct {
    const char* name;
    std::string context, username, password;
    bool edited;
    std::string message;
  } cases[] = {
      {"valid", service, "svc-corvane", "svc-pw-10", true, ""},
      {"the stored password while the field is untouched", service, "svc-corvane", "ignored", false, ""},
      {"wrong password", service, "svc-corvane", "wrong", true, "Invalid username and/or password!"},
      {"an empty password is never sent", service, "svc-corvane", "", true,
       "You must enter a password! The directory account is tested with its password."},
      {"no context", "", "svc-corvane", "svc-pw-10", true, "You must enter a context!"},
      {"no user name", service, "", "svc-pw-10", true, "You must enter a username!"},
      {"bad context syntax", "not a name", "svc-corvane", "svc-pw-10", true,
       "Context \"not a name\" is not written with a valid syntax!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WizardData data;
    data.ldapServer = data_.ldapServer;
    data.ldapPort = data_.ldapPort;
    data.ldapPassword = "svc-pw-10";  // stored earlier
    LdapUserPage page;
    page.options = options_;
    page.mvLoad(data);
    page.context = c.context;
    page.username = c.username;
    // The call alone marks the field as changed, so an edit to "" is an empty password and not a
    // return to the stored one.
    if (c.edited) page.mvEditPassword(c.password);
    ScriptedPrompter p;
    EXPECT_EQ(page.mbNext(data, p), c.message.empty());
    EXPECT_EQ(said(p), c.message.empty() ? "" : c.message + "|");
    if (c.message.empty()) {
      EXPECT_EQ(data.ldapUsername, "svc-corvane");
      EXPECT_EQ(data.ldapPassword, "svc-pw-10");
    }
  }
}

// A directory that takes a name with an empty password as an anonymous bind (as many
// do) answers success to it, as ldapsearch shows; the page refuses it before sending.
TEST_F(LdapPages, AnEmptyPasswordIsRefusedWhereTheDirectoryWouldTakeIt) {
  const std::string pw = directory_.folder() + "/config-pw";
  {
    // The block closes the file, so the whole password is on disk before ldapmodify reads it.
    std::ofstream f(pw);
    // No line break at the end: with -y the tool takes the whole content of the file as the
    // password.
    f << directory_.adminPassword();
  }
  ::chmod(pw.c_str(), 0600);
  std::string out;
  // Changes the running directory through its configuration account; bind_anon_dn is the slapd
  // setting that lets a name with an empty password through as anonymous.
  ASSERT_EQ(run("printf 'dn: cn=config\nchangetype: modify\nadd: olcAllows\nolcAllows: bind_anon_dn\n' | " +
                    TestDirectory::toolPrefix() + "ldapmodify -x -H " + shellQuoted(directory_.ldapiUri()) + " -D " +
                    shellQuoted(TestDirectory::configAdminDn()) + " -y " + shellQuoted(pw),
                &out),
            0)
      << out;
  const std::string service = "ou=Service," + TestDirectory::baseDn();
  // Makes sure of the condition the test rests on: the directory itself answers success here, so
  // the refusal below can only come from the page.
  EXPECT_EQ(directory_.search("-D " + shellQuoted("cn=svc-corvane," + service) + " -w '' -s base -b '' dn"), 0);
  WizardData data;
  data.ldapServer = data_.ldapServer;
  data.ldapPort = data_.ldapPort;
  LdapUserPage page;
  page.options = options_;
  page.context = service;
  page.username = "svc-corvane";
  page.mvEditPassword("");
  ScriptedPrompter p;
  EXPECT_FALSE(page.mbNext(data, p));
  EXPECT_EQ(said(p), "You must enter a password! The directory account is tested with its password.|");
  EXPECT_TRUE(data.ldapUsername.empty());
}

TEST_F(LdapPages, ContextsPage) {
  const std::string b = TestDirectory::baseDn();
  // The page needs this account to look the contexts up in the directory.
  data_.ldapUsername = "svc-corvane";
  data_.ldapUserContext = "ou=Service," + b;
  data_.ldapPassword = "svc-pw-10";
  LdapContextsPage page;
  page.options = options_;
  page.mvLoad(data_);
  ScriptedPrompter p;
  // Text typed but not yet added: Next adds it instead of leaving the page, and does so without a
  // message.
  page.toAdd = "ou=People," + b;
  EXPECT_FALSE(page.mbNext(data_, p));  // added; the page stays
  EXPECT_EQ(page.contexts.size(), 1u);
  page.mvAdd("OU=PEOPLE," + b);  // differs in letter case only
  EXPECT_EQ(page.contexts.size(), 1u);
  // mvAdd takes these entries unchecked; they are examined together at Next, and one message lists
  // them all.
  page.mvAdd("ou=Gone," + b);
  page.mvAdd("bad=");
  page.mvAdd("cn=John Doe,ou=People," + b);
  EXPECT_FALSE(page.mbNext(data_, p));
  EXPECT_EQ(said(p), "The following contexts are invalid:\n\n    Does not exist\t\t: ou=Gone," + b +
                         "\n    Bad syntax\t\t: bad=\n    Context is a user\t\t: cn=John Doe,ou=People," + b + "|");
  EXPECT_TRUE(data_.ldapContexts.empty());
  // The list is now People 0, Gone 1, bad= 2 and John Doe 3. The indexes are given out of order on
  // purpose: removing one row must not shift the others, so that exactly People remains.
  page.mvRemove({3, 1, 2});
  ScriptedPrompter ok;
  EXPECT_TRUE(page.mbNext(data_, ok));
  EXPECT_EQ(data_.ldapContexts, (std::vector<std::string>{"ou=People," + b}));
  // A directory gone: one network message, whatever the number of contexts.
  page.mvAdd("ou=Staff," + b);
  directory_.stop();
  ScriptedPrompter gone;
  EXPECT_FALSE(page.mbNext(data_, gone));
  EXPECT_EQ(said(gone), "Network failure when testing settings!|");
}

}  // namespace
