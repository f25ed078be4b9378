// The privileged road's parts: the keys it may change (a table), the helper's request
// (a table), and the real helper process on a state root of the test's own, read back
// with cvreg.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "RegistryKeys.h"
#include "app/HelperRequest.h"
#include "app/PrivilegedHelper.h"
#include "app/RoadCheck.h"
#include "app/RoadKeys.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/TempStateRoot.h"

namespace {

// Checks the road in layers: two tables drive the pure checks, then a fixture runs the real helper
// process, and a last test covers the start-up check. A request passes through parseHelperRequest,
// which sees the operands alone, and then checkHelperRequest, which also sees the text from
// standard input. The fixture's tests send the same kinds of request through PrivilegedHelper or a
// shell and compare the HRESULT or exit status with what is then on disk. This process and the
// tools it starts share one state root, so tests that touch the registry here reset this process's
// view of it before the helper runs.
const std::string kBin = CV_BIN_DIR;
// Defined ahead of the three paths below because they are built from it at start-up, and objects
// of one source file are initialised in the order they are written.
const std::string kMachine = "HKEY_LOCAL_MACHINE\\";
// These are full paths with the root key spelled out, the form that RegChange and registry text
// use. Calls such as regSetDword take the root as an HKEY, so they get the bare kServerKey
// instead.
const std::string kServer = kMachine + kServerKey;
const std::string kVaults = kMachine + kVaultsKey;
const std::string kComputers = kMachine + kComputersKey;

// Fills in only what the permission check is asked about: the kind, the path and the value name.
// The value's data stays as RegChange initialises it. An empty name means the key's default value
// in a set, and is simply unused where a whole key is created or deleted.
plat::RegChange change(plat::RegChange::Kind kind, const std::string& path, const std::string& name = {}) {
  plat::RegChange c;
  c.kind = kind;
  c.path = path;
  c.name = name;
  return c;
}

// The answer depends on kind, path and name together, so a key that may be written is not thereby
// one that may be deleted.
TEST(RoadKeys, OnlyTheDialogsKeysAndValues) {
  using K = plat::RegChange;
  // One change and whether the road may carry it out; a failing row prints its kind, path and
  // name.
  struct Row {
    plat::RegChange change;
    bool allowed;
  };
  // The rows come in near pairs, so that each rule is seen from both sides. Key and value names
  // match in either case, as the NOTIFICATIONS row shows. Under Notifications, SendInterval passes
  // and Other does not. A parent such as Software may be created, since the server key cannot
  // exist without it, but the class keys beside it stay closed. Archives below <local> may be
  // deleted as a tree, while <local> itself may not. The same Notifications path under HKEY_USERS
  // is refused, so the root key counts too.
  const Row rows[] = {
      {change(K::kSetValue, kServer + "\\Notifications", "SendInterval"), true},
      {change(K::kSetValue, kServer + "\\NOTIFICATIONS", "sendinterval"), true},
      {change(K::kSetValue, kServer + "\\Notifications", "Other"), false},
      {change(K::kSetValue, kServer, "DefaultConnectType"), true},
      {change(K::kSetValue, kServer, "ServicePath"), false},
      {change(K::kDeleteTree, kServer), false},
      {change(K::kCreateKey, kMachine + "Software"), true},  // on the way to the server key
      {change(K::kCreateKey, kMachine + "Software\\Classes\\CLSID\\{X}\\InprocServer32"), false},
      {change(K::kSetValue, kMachine + "Software\\Classes\\CLSID\\{X}\\InprocServer32", ""), false},
      {change(K::kSetValue, kServer + "\\VelloranUsers", "Admin"), true},
      {change(K::kSetValue, kVaults + "\\Demo\\VelloranUsers", "Admin"), true},
      {change(K::kSetValue, kVaults + "\\Demo", ""), true},
      {change(K::kSetValue, kVaults + "\\Demo", "ConnectType"), true},
      {change(K::kDeleteValue, kVaults + "\\Demo\\LdapUsers", "PWGuid"), true},
      {change(K::kSetValue, kVaults + "\\Demo\\Elsewhere", "Admin"), false},
      {change(K::kDeleteTree, kVaults + "\\Demo"), false},
      {change(K::kSetValue, kComputers + "\\<local>", "Folders"), true},
      {change(K::kSetValue, kComputers + "\\fileserver", "PWGuid"), true},
      {change(K::kSetValue, kComputers + "\\<local>\\Archives\\2024", "Vaults"), true},
      {change(K::kDeleteTree, kComputers + "\\<local>\\Archives"), true},
      {change(K::kDeleteTree, kComputers + "\\<local>"), false},
      {change(K::kSetValue, kComputers + "\\<local>\\\\x", ""), false},  // an empty name
      {change(K::kSetValue, "HKEY_USERS\\0\\" + std::string(kServerKey) + "\\Notifications", "SendInterval"), false},
      {change(K::kSetValue, "HKEY_CLASSES_ROOT\\x", ""), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(gui::app::roadMayChange(row.change), row.allowed)
        << row.change.kind << " " << row.change.path << " | " << row.change.name;
}

// Parsing and checking are tested apart: an unknown verb or a wrong number of operands fails to
// parse, while a bad name, path or text parses and is then refused by the check with a Win32
// error.
TEST(HelperRequest, VerbsAndTheirChecks) {
  using gui::app::HelperVerb;
  // The operands as on the helper's command line, and the text it would read from standard input.
  // Where parsed is false, verb and checked carry no expectation and the loop never compares them.
  struct Row {
    std::vector<std::string> operands;
    bool parsed;
    HelperVerb verb;
    std::string input;
    long checked;
  };
  // A secret's name in the form the check accepts; "../machine.key" in the same place gives
  // ERROR_INVALID_NAME, so a name cannot lead to another path.
  const std::string name = "01234567-89ab-cdef-0123-456789abcdef";
  // Well-formed registry text for a value the key table permits. Its counterpart below is just as
  // well formed but sets ServicePath, so the two differ in permission and not in syntax.
  const std::string allowed =
      "Windows Registry Editor Version 5.00\n\n[" + kServer + "\\Notifications]\n\"SendInterval\"=dword:00000007\n";
  const std::string refused =
      "Windows Registry Editor Version 5.00\n\n[" + kServer + "]\n\"ServicePath\"=\"/bin/sh\"\n";
  // Folders in the server's own data in the state root: a root folder or a vault folder
  // registered there, an archive moved from or to there.
  const std::string root = plat::chooseStateRoot().path;
  // Builds registry text that sets a key's default value (@) to a folder. The folder goes in as it
  // is, so it must hold no backslash or quote, which registry text would need escaped.
  const auto folderAt = [&](const std::string& key, const std::string& folder) {
    return "Windows Registry Editor Version 5.00\n\n[" + kServer + "\\" + key + "]\n@=\"" + folder + "\"\n";
  };
  // The relocate input is four lines: vault, archive number, old folder, new folder. The last line
  // break may be missing, but a further empty line is refused. Numbers are decimal without a
  // leading zero: 15 passes, 16 and 03 do not.
  const auto move = [](const std::string& from, const std::string& to) {
    return "Demo\n3\n" + from + "\n" + to + "\n";
  };
  // Inside the state root only the vaults folder may hold archives: root/vaults passes, while root
  // itself, root/secrets and root/log give ERROR_ACCESS_DENIED. Malformed paths, relative or with
  // . or .. parts, give ERROR_INVALID_PARAMETER instead. A //host/share path is a valid relocate
  // target but not a valid new folder. New folders are also refused in system folders, in the
  // state root, vaults included, and at its parent. The row of semicolons is 1048577 bytes, one
  // more than 1 MiB, and is refused as a bad parameter rather than as bad data.
  const Row rows[] = {
      {{"registry"},
       true,
       HelperVerb::Registry,
       folderAt("Computers\\<local>\\Loot", root + "/secrets"),
       ERROR_ACCESS_DENIED},
      {{"registry"}, true, HelperVerb::Registry, folderAt("Computers\\<local>\\Loot", root), ERROR_ACCESS_DENIED},
      {{"registry"}, true, HelperVerb::Registry, folderAt("Vaults\\Demo", root + "/log/Demo"), ERROR_ACCESS_DENIED},
      {{"registry"},
       true,
       HelperVerb::Registry,
       folderAt("Computers\\<local>\\Vaults", root + "/vaults"),
       ERROR_SUCCESS},
      {{"registry"}, true, HelperVerb::Registry, folderAt("Computers\\<local>\\Parts", "/srv/parts"), ERROR_SUCCESS},
      {{"relocate"}, true, HelperVerb::Relocate, move(root + "/secrets", "/srv/b/Demo/3"), ERROR_ACCESS_DENIED},
      {{"relocate"}, true, HelperVerb::Relocate, move("/srv/a/Demo/3", root + "/log/x"), ERROR_ACCESS_DENIED},
      {{"relocate"}, true, HelperVerb::Relocate, move("/srv/a/Demo/3", root), ERROR_ACCESS_DENIED},
      {{"relocate"}, true, HelperVerb::Relocate, move(root + "/vaults/Demo/3", "/srv/b/Demo/3"), ERROR_SUCCESS},
      {{"registry"}, true, HelperVerb::Registry, allowed, ERROR_SUCCESS},
      {{"registry"}, true, HelperVerb::Registry, refused, ERROR_ACCESS_DENIED},
      {{"registry"}, true, HelperVerb::Registry, "not a registry text", ERROR_INVALID_DATA},
      {{"registry"}, true, HelperVerb::Registry, std::string((1 << 20) + 1, ';'), ERROR_INVALID_PARAMETER},
      {{"secret", "store", name}, true, HelperVerb::SecretStore, "pw", ERROR_SUCCESS},
      {{"secret", "check", name}, true, HelperVerb::SecretCheck, "pw", ERROR_SUCCESS},
      {{"secret", "remove", name}, true, HelperVerb::SecretRemove, "", ERROR_SUCCESS},
      {{"secret", "store", "../machine.key"}, true, HelperVerb::SecretStore, "pw", ERROR_INVALID_NAME},
      {{"secret", "read", name}, false, HelperVerb::Registry, "", 0},
      {{"remove-folder", "<local>\\A"}, true, HelperVerb::RemoveFolder, "", ERROR_SUCCESS},
      {{"remove-folder", "<local>"}, true, HelperVerb::RemoveFolder, "", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n3\n/srv/a/Demo/3\n/srv/b/Demo/3\n", ERROR_SUCCESS},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n15\n/srv/a/Demo/F\n//host/share/Demo/F", ERROR_SUCCESS},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n3\n/srv/a/Demo/3\nsrv/b\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n3\n/srv/a/Demo/3\n/srv/b/../../etc\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n3\n/srv/a/Demo/3\n/srv/./b\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n3\n../a/Demo/3\n/srv/b\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n16\n/srv/a/Demo/3\n/srv/b\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n03\n/srv/a/Demo/3\n/srv/b\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "De/mo\n3\n/srv/a/Demo/3\n/srv/b\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n3\n/srv/a/Demo/3\n/srv/b\x01\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n3\n/srv/a/Demo/3\n/srv/b\n\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n3\n/srv/a/Demo/3\n", ERROR_INVALID_PARAMETER},
      {{"relocate"}, true, HelperVerb::Relocate, "Demo\n3\n/a\n/" + std::string(20000, 'b'), ERROR_INVALID_PARAMETER},
      {{"new-folder", "/srv/archives/Parts"}, true, HelperVerb::NewFolder, "", ERROR_SUCCESS},
      {{"new-folder", "/srv/archives/Parts/"}, true, HelperVerb::NewFolder, "", ERROR_SUCCESS},
      {{"new-folder", "srv/archives"}, true, HelperVerb::NewFolder, "", ERROR_INVALID_PARAMETER},
      {{"new-folder", "/srv/a/../../etc/x"}, true, HelperVerb::NewFolder, "", ERROR_INVALID_PARAMETER},
      {{"new-folder", "//host/share/a"}, true, HelperVerb::NewFolder, "", ERROR_INVALID_PARAMETER},
      {{"new-folder", "/"}, true, HelperVerb::NewFolder, "", ERROR_ACCESS_DENIED},
      {{"new-folder", "/etc/corvane"}, true, HelperVerb::NewFolder, "", ERROR_ACCESS_DENIED},
      {{"new-folder", "/usr"}, true, HelperVerb::NewFolder, "", ERROR_ACCESS_DENIED},
      {{"new-folder", "/var/lib/x"}, true, HelperVerb::NewFolder, "", ERROR_ACCESS_DENIED},
      {{"new-folder", "/proc/1"}, true, HelperVerb::NewFolder, "", ERROR_ACCESS_DENIED},
      {{"new-folder", plat::chooseStateRoot().path + "/vaults/x"},
       true,
       HelperVerb::NewFolder,
       "",
       ERROR_ACCESS_DENIED},
      {{"new-folder", plat::parentDirectory(plat::chooseStateRoot().path)},
       true,
       HelperVerb::NewFolder,
       "",
       ERROR_ACCESS_DENIED},
      {{"new-folder"}, false, HelperVerb::Registry, "", 0},
      {{"relocate", "/srv/b"}, false, HelperVerb::Registry, "", 0},
      {{"registry", "extra"}, false, HelperVerb::Registry, "", 0},
      {{}, false, HelperVerb::Registry, "", 0},
  };
  for (const Row& row : rows) {
    // The row without operands has no first element to show, so it needs a label of its own.
    const std::string shown = row.operands.empty() ? "(none)" : row.operands[0];
    // Fresh for every row, so that nothing a previous parse stored can make this one pass.
    gui::app::HelperRequest request;
    std::string problem;
    // An ASSERT, because the checks below read a request that is only meaningful after the
    // expected parse. A mismatch here ends the whole test and leaves the later rows unrun.
    ASSERT_EQ(gui::app::parseHelperRequest(row.operands, request, problem), row.parsed) << shown;
    if (!row.parsed) continue;
    EXPECT_EQ(request.verb, row.verb) << shown;
    // The problem text is printed with a mismatch but not compared; only the error code is fixed
    // by the table.
    EXPECT_EQ(gui::app::checkHelperRequest(request, row.input, problem), row.checked) << shown << ": " << problem;
  }
}

// The real helper, started directly (this user owns the test's state root): a change is
// written all or none, and a secret goes through the pipe.
class RoadHelper : public ::testing::Test {
 protected:
  // gtest calls TearDown before it destroys the fixture, so the registry state is reset while the
  // folder of root_ still exists, and the next test starts without it.
  void TearDown() override { plat::resetRegistryForTests(); }
  // Reads through a separate cvreg process, so the answer comes from the state root on disk and
  // not from this process's view of it. The /s switch includes subkeys, which is why asking for
  // the server key also shows values under Notifications. Errors are merged into the text and
  // appear in a failure message.
  std::string query(const std::string& key) {
    return plat::testing::outputOf(kBin + "/cvreg --root " + plat::testing::shellQuoted(root_.path()) + " query " +
                                   plat::testing::shellQuoted(key) + " /s 2>&1");
  }
  // Registry and secret calls made in this process reach this root without being given its path;
  // the helper and the tools are pointed at it with root_.path().
  plat::testing::TempStateRoot root_;
};

// The refused text puts the permitted change first on purpose: a helper that wrote as it read
// would have stored 9 before it met ServicePath.
TEST_F(RoadHelper, AChangeIsWrittenWholeOrNotAtAll) {
  // The starting value 5 differs from the 9 sent later, so an untouched value and a written one
  // can be told apart.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\Notifications", "SendInterval", 5),
            ERROR_SUCCESS);
  plat::resetRegistryForTests();
  gui::app::PrivilegedHelper helper(kBin + "/cvguihelper", root_.path());
  // An ASSERT, because with a launcher the calls below would test another way of starting the
  // helper than the direct one meant here.
  ASSERT_FALSE(helper.needsLauncher());
  const std::string head = "Windows Registry Editor Version 5.00\n\n[" + kServer + "\\Notifications]\n";
  // The helper's Win32 error comes back as an HRESULT: ERROR_ACCESS_DENIED is 5, which gives
  // 0x80070005.
  EXPECT_EQ(
      helper.applyRegistry(head + "\"SendInterval\"=dword:00000009\n[" + kServer + "]\n\"ServicePath\"=\"/bin/sh\"\n"),
      HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_NE(query(kServer).find("SendInterval    REG_DWORD    0x5"), std::string::npos) << query(kServer);
  EXPECT_EQ(query(kServer).find("ServicePath"), std::string::npos);
  // The first half of the refused text, sent alone, is accepted, which shows that the ServicePath
  // line was the cause of the refusal.
  EXPECT_EQ(helper.applyRegistry(head + "\"SendInterval\"=dword:00000009\n"), S_OK);
  EXPECT_NE(query(kServer).find("SendInterval    REG_DWORD    0x9"), std::string::npos) << query(kServer);
}

// Follows one secret through store, compare and remove, reading the store directly in between, so
// that the helper's own answers are not the only evidence.
TEST_F(RoadHelper, SecretsGoThroughThePipeAndOnlyMatchesComeBack) {
  gui::app::PrivilegedHelper helper(kBin + "/cvguihelper", root_.path());
  const std::string name = "01234567-89ab-cdef-0123-456789abcdef";
  // UTF-16LE text is full of zero bytes ("s" becomes 73 00), so a pipe that handled the secret as
  // a C string would cut it after one byte. The last character, given as UTF-8 C3 A9, becomes E9
  // 00 and covers text beyond ASCII.
  const std::vector<uint8_t> secret = plat::toUtf16le("s3cret \xC3\xA9");
  for (const std::string& word : helper.commandFor({"secret", "store", name}))
    EXPECT_EQ(word.find("s3cret"), std::string::npos);
  // The secret is an argument separate from the name, as it travels on standard input; command
  // lines can be read by other accounts in the process list.
  EXPECT_EQ(helper.storeSecret(name, secret), S_OK);
  EXPECT_EQ(helper.secretMatches(name, secret), S_OK);
  // A proper beginning of the stored secret must not count as a match. S_FALSE is a success code,
  // so a caller has to compare with S_OK; SUCCEEDED would take a wrong password for a right one.
  EXPECT_EQ(helper.secretMatches(name, plat::toUtf16le("s3cret")), S_FALSE);
  // The store itself (this process reads it here) holds the bytes.
  std::vector<uint8_t> stored;
  // Must succeed before the comparison, since stored would otherwise say nothing about the secret.
  ASSERT_EQ(plat::secretRetrieve(name, stored), S_OK);
  EXPECT_EQ(stored, secret);
  EXPECT_EQ(helper.removeSecret(name), S_OK);
  // Asks the store itself again, so a removal that only reported success would be noticed.
  EXPECT_EQ(plat::secretRetrieve(name, stored), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // The helper's check of the name applies to this call too; ERROR_INVALID_NAME is 123, so the
  // result is 0x8007007B.
  EXPECT_EQ(helper.storeSecret("machine.key", secret), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
}

// The relocate verb, the helper started directly on a state root of this user's with a
// vault: a source other than the archive table's is refused and nothing moves; the
// right one moves with its progress lines, and the registry names the new folder.
TEST_F(RoadHelper, RelocateMovesOnlyTheArchiveTheRegistryNames) {
  // The three commands build on one another: the import lays down the keys, cvregsvr registers the
  // modules, and cvvault creates the Demo vault with its archive folders under root/vaults. A
  // failure stops the test at once, with the command shown.
  const std::string in = " --root " + plat::testing::shellQuoted(root_.path());
  for (const std::string& command :
       {kBin + "/cvreg" + in + " import " +
            plat::testing::shellQuoted(std::string(CV_SOURCE_DIR) + "/config/first-run.reg"),
        kBin + "/cvregsvr" + in + " " + kBin + "/libCorvaneModule.so " + kBin + "/libZLControlService.so",
        kBin + "/cvvault" + in + " install --register-root " +
            plat::testing::shellQuoted("Vaults=" + root_.path() + "/vaults") + " " +
            plat::testing::shellQuoted("<local>\\Vaults\\Demo")})
    ASSERT_EQ(plat::testing::run(command + " >/dev/null 2>&1"), 0) << command;
  // The tools changed the registry from other processes, so this process starts again with a fresh
  // view of it.
  plat::resetRegistryForTests();
  plat::testing::TempDir elsewhere;  // outside the state root, which takes no archive
  // The target does not exist yet, and its name is not the archive's digit; the registry has to
  // record the path as it was given, not one put together from the vault and the number.
  const std::string vault = root_.path() + "/vaults/Demo", target = elsewhere.path() + "/three";
  // A file with known content, used to tell whether the folder's contents stayed or travelled.
  ASSERT_EQ(plat::testing::run("echo bytes > " + plat::testing::shellQuoted(vault + "/3/mark")), 0);
  gui::app::PrivilegedHelper helper(kBin + "/cvguihelper", root_.path());
  std::vector<std::pair<int, bool>> steps;
  // Collects the progress reports in order as pairs of archive number and whether its move is
  // finished.
  auto record = [&steps](int archive, bool done) { steps.emplace_back(archive, done); };
  const std::string table = kMachine + kVaultsKey + "\\Demo\\ArchiveTable";

  // The number and the source folder must agree: archive 3 with folder 4 is refused even though
  // both belong to the same vault.
  EXPECT_EQ(helper.moveArchive({"Demo", 3, vault + "/4", target}, record), E_INVALIDARG);
  // A relative target breaks the rule for paths. ERROR_INVALID_PARAMETER is 87, so this HRESULT is
  // 0x80070057, the same number as E_INVALIDARG; the code alone does not tell this refusal from
  // the ones around it.
  EXPECT_EQ(helper.moveArchive({"Demo", 3, vault + "/3", "relative"}, record),
            HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  // A target inside the source is refused, since a folder cannot be moved into itself.
  EXPECT_EQ(helper.moveArchive({"Demo", 3, vault + "/3", vault + "/3/inner"}, record), E_INVALIDARG);
  // After three refusals the disk and the registry are both examined, as either could have changed
  // without the other.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_NE(query(table).find(vault + "/3"), std::string::npos) << query(table);
  EXPECT_EQ(plat::testing::outputOf("cat " + plat::testing::shellQuoted(vault + "/3/mark")), "bytes\n");

  // The refused calls were given the same callback, so anything they reported is dropped before
  // the exact comparison below.
  steps.clear();
  // The source carries a trailing slash that the archive table's entry does not show, and must
  // still be taken as the same folder.
  EXPECT_EQ(helper.moveArchive({"Demo", 3, vault + "/3/", target}, record), S_OK);
  EXPECT_EQ(steps, (std::vector<std::pair<int, bool>>{{3, false}, {3, true}}));
  // The line break at the end of the expected text pins the end of the path; without it a longer
  // path that begins with the target would also match.
  EXPECT_NE(query(table).find("ArchiveTable3    REG_SZ    " + target + "\n"), std::string::npos) << query(table);
  EXPECT_EQ(plat::testing::outputOf("cat " + plat::testing::shellQuoted(target + "/mark")), "bytes\n");
  // With the old folder gone and the mark at the target, the archive was moved and not merely
  // copied.
  EXPECT_FALSE(std::filesystem::exists(vault + "/3"));
}

// Started through pkexec (PKEXEC_UID set, as pkexec sets it), the helper takes no state
// root from its caller: every verb with --root naming another folder is refused before
// anything is read or written (platform/Installation.h); started directly, the same
// command runs on that root.
TEST_F(RoadHelper, UnderPkexecTheCallersRootIsRefused) {
  const std::string in = " --root " + plat::testing::shellQuoted(root_.path());
  const std::string before = query(kServer);
  // These words go into a shell command as they are, so the folder operand brings its own quotes;
  // bare, the shell would read < as a redirection.
  const char* const verbs[] = {"registry", "secret check 01234567-89ab-cdef-0123-456789abcdef", "service notify",
                               "relocate", "remove-folder '<local>\\X'"};
  for (const char* verb : verbs) {
    SCOPED_TRACE(verb);
    std::string out;
    // The variable stands after the pipe so that it reaches the helper and not echo. Exit status 2
    // marks the refusal, apart from the 1 that a secret check without a match gives below.
    EXPECT_EQ(plat::testing::run("echo x | PKEXEC_UID=1000 " + kBin + "/cvguihelper " + verb + in + " 2>&1", &out), 2)
        << out;
    EXPECT_NE(out.find("--root " + root_.path() + " is refused"), std::string::npos) << out;
    EXPECT_NE(out.find("/var/lib/corvane only"), std::string::npos) << out;
    // A CORVANE_ROOT of the caller's is not taken either (a note says so).
    EXPECT_EQ(plat::testing::run("PKEXEC_UID=1000 CORVANE_ROOT=" + plat::testing::shellQuoted(root_.path()) + " " +
                                     kBin + "/cvguihelper " + verb + in + " </dev/null 2>&1",
                                 &out),
              2)
        << out;
    // The command still carries --root, so it ends with 2 as before; the note about the variable
    // comes in addition to that refusal.
    EXPECT_NE(out.find("CORVANE_ROOT=" + root_.path() + " is ignored"), std::string::npos) << out;
  }
  // Compares the whole server key with its text from before the loop, so a write by any of the
  // verbs would show.
  EXPECT_EQ(query(kServer), before);
  std::string out;
  // The same kind of command without PKEXEC_UID gets past the root check: no secret of that name
  // was stored here, so it ends with 1 for no match.
  EXPECT_EQ(
      plat::testing::run(
          "printf x | " + kBin + "/cvguihelper secret check 01234567-89ab-cdef-0123-456789abcdef" + in + " 2>&1", &out),
      1)
      << out;
  EXPECT_EQ(out.find("refused"), std::string::npos) << out;
}

// Through pkexec the helper serves the installed state root alone: the start-up check
// names another account's root elsewhere, its owner and what to do, rather than letting
// every save fail with a bare E_UNEXPECTED; the installed root itself, also reached
// through a link or with a trailing separator, passes.
TEST(RoadCheck, AStateRootOtherThanTheInstalledOneIsToldPlainly) {
  // The check takes the installed root as a parameter, so two temporary folders can play both
  // parts and the machine's real installation is not involved.
  plat::testing::TempDir folder;
  const std::string installed = folder.path() + "/installed", other = folder.path() + "/other";
  // The link's target is relative and is resolved from the link's own folder, so it leads to
  // installed whatever the current directory is.
  ASSERT_EQ(
      plat::testing::run("mkdir " + plat::testing::shellQuoted(installed) + " " + plat::testing::shellQuoted(other) +
                         " && touch " + plat::testing::shellQuoted(other + "/registry.db") + " && ln -s installed " +
                         plat::testing::shellQuoted(folder.path() + "/link")),
      0);
  struct Row {
    std::string root;
    bool told;
  };
  // The first three rows spell one folder in different ways, so comparing the paths as plain text
  // would wrongly report two of them.
  const Row rows[] = {{installed, false}, {installed + "/", false}, {folder.path() + "/link", false}, {other, true}};
  for (const Row& row : rows) {
    // An empty answer means there is no problem; otherwise it is the message for the user.
    const std::string said = gui::app::foreignStateRootProblem(row.root, installed);
    EXPECT_EQ(!said.empty(), row.told) << row.root << ": " << said;
    if (!row.told) continue;
    // The folders were made by a child of this process, so their owner is its effective user. An
    // account without a passwd entry has no name to look for and fails at the ASSERT.
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    // Copied at once, because getpwuid returns storage that a later lookup may overwrite.
    const std::string owner = me->pw_name;
    EXPECT_NE(said.find("The state root " + other + " belongs to " + owner + "."), std::string::npos) << said;
    EXPECT_NE(said.find("the installed state root " + installed + " only"), std::string::npos) << said;
    EXPECT_NE(said.find("Run this program as " + owner), std::string::npos) << said;
  }
}

}  // namespace
