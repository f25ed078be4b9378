// The cvreg tool, run as its own process against the test's state root, while this
// process keeps its own connection to the same store.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/testing/Commands.h"

using namespace regtest;
using namespace std::literals;

namespace {

// Starts cvreg as a child process on the fixture's state root and checks its exit code, its
// printed text and what the store holds afterwards. Data goes both ways: some tests write through
// this process's own registry functions and read with the tool, others let the tool write and read
// the result here. The tests about refused accounts change the modes of folders and store files
// and run the tool behind a prefix that takes privileges away; they set the modes back before they
// end. Failures are expected to exit with 1 and to give the cause as text.
class CvregToolTest : public RegistryFixture {
 protected:
  // Hands over the fixture's root, so the child opens the same store that this process has open.
  ToolResult cvreg(const std::vector<std::string>& args) { return runCvreg(args, rootPath()); }
};

// The values are listed in the order they were set here, not sorted. A subkey shows up as a path
// alone unless /s is given.
TEST_F(CvregToolTest, QueryShowsWhatThisProcessWrote) {
  const char* key = "Software\\Tool";
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "Greeting", "hello world"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, "Count", 42), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Blob", REG_BINARY, bytes({0x01, 0xAB})), ERROR_SUCCESS);
  // The sv suffix keeps the nulls inside the literal: a and b each end with one, and a further one
  // ends the list. The query prints the separator as \0 and leaves out the closing nulls, which
  // gives a\0b.
  ASSERT_EQ(plat::regSetValue(HKEY_LOCAL_MACHINE, key, "List", REG_MULTI_SZ, utf16(u"a\0b\0\0"sv)), ERROR_SUCCESS);
  // The empty name stands for the key's default value, which the query prints as (Default).
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, key, "", "def"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Tool\\Sub", "Inner", 1), ERROR_SUCCESS);

  ToolResult r = cvreg({"query", "HKLM\\Software\\Tool"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Tool\n"
            "    Greeting    REG_SZ    hello world\n"
            "    Count    REG_DWORD    0x2a\n"
            "    Blob    REG_BINARY    01AB\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    (Default)    REG_SZ    def\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Tool\\Sub\n");

  // The name is matched without regard to case and printed as it was asked for: the stored Count
  // comes out as count.
  r = cvreg({"query", "HKEY_LOCAL_MACHINE\\Software\\Tool", "/v", "count"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\Software\\Tool\n    count    REG_DWORD    0x2a\n");

  r = cvreg({"query", "HKLM\\Software\\Tool", "/s"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("HKEY_LOCAL_MACHINE\\Software\\Tool\\Sub\n    Inner    REG_DWORD    0x1\n"), std::string::npos)
      << r.out;
}

// Each row's options are added to one "add" command, and the value is then read back through the
// handle opened before the first run, so a write by another process must show up on a connection
// that is already open.
TEST_F(CvregToolTest, AddWritesWhatThisProcessReads) {
  // This process's connection stays open across all the tool's writes.
  Key key(HKEY_LOCAL_MACHINE, "Software\\Added");
  ASSERT_EQ(key.rc(), ERROR_SUCCESS);
  // The expected bytes are the stored form. Strings are UTF-16 with their closing null; 0x10 as
  // REG_DWORD is 10 00 00 00, lowest byte first, while 3030 (0xBD6) as big endian is 00 00 0B D6.
  // A list is split at \0 unless /s names another separator, and REG_NONE without /d has no data.
  // The last row writes S a second time, so it has to come after the first one.
  struct Case {
    std::vector<std::string> options;
    const char* name;
    Value expected;
  } cases[] = {
      {{"/v", "S", "/d", "text"}, "S", value(REG_SZ, utf16(u"text\0"sv))},
      {{"/v", "E", "/t", "REG_EXPAND_SZ", "/d", "%HOME%\\x"}, "E", value(REG_EXPAND_SZ, utf16(u"%HOME%\\x\0"sv))},
      {{"/v", "M", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}, "M", value(REG_MULTI_SZ, utf16(u"a\0b\0\0"sv))},
      {{"/v", "M2", "/t", "reg_multi_sz", "/d", "x;y;z", "/s", ";"},
       "M2",
       value(REG_MULTI_SZ, utf16(u"x\0y\0z\0\0"sv))},
      {{"/v", "D", "/t", "REG_DWORD", "/d", "0x10"}, "D", value(REG_DWORD, bytes({0x10, 0, 0, 0}))},
      {{"/v", "BE", "/t", "REG_DWORD_BIG_ENDIAN", "/d", "3030"},
       "BE",
       value(REG_DWORD_BIG_ENDIAN, bytes({0x00, 0x00, 0x0B, 0xD6}))},
      {{"/v", "Q", "/t", "REG_QWORD", "/d", "0x0102030405060708"},
       "Q",
       value(REG_QWORD, bytes({8, 7, 6, 5, 4, 3, 2, 1}))},
      {{"/v", "B", "/t", "REG_BINARY", "/d", "0102fF"}, "B", value(REG_BINARY, bytes({1, 2, 0xFF}))},
      {{"/v", "N", "/t", "REG_NONE"}, "N", value(REG_NONE, {})},
      {{"/ve", "/d", "def"}, "", value(REG_SZ, utf16(u"def\0"sv))},
      {{"/v", "S", "/d", "again", "/f"}, "S", value(REG_SZ, utf16(u"again\0"sv))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"add", "HKLM\\Software\\Added"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolResult r = cvreg(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The empty subkey means the opened key itself. Type and bytes are compared together, so right
    // data under a wrong type fails too.
    EXPECT_EQ(getValue(key, "", c.name), c.expected);
  }
  // A key alone.
  EXPECT_EQ(cvreg({"add", "HKCU\\Software\\Empty\\Key"}).exitCode, 0);
  // With false the key is opened but not made; otherwise this check would create the very key it
  // looks for.
  EXPECT_EQ(Key(HKEY_CURRENT_USER, "Software\\Empty\\Key", KEY_READ, false).rc(), ERROR_SUCCESS);
}

// Runs the same command twice, with the root given once by --root and once by CORVANE_ROOT.
// Reading the value back here shows that the tool used this root and not some other one.
TEST_F(CvregToolTest, StateRootComesFromTheOptionOrTheEnvironment) {
  for (bool fromEnvironment : {false, true}) {
    SCOPED_TRACE(fromEnvironment ? "CORVANE_ROOT" : "--root");
    // Each pass writes a name of its own, so the second cannot succeed on the value left by the
    // first.
    const std::string name = fromEnvironment ? "env" : "option";
    ToolResult r = runCvreg({"add", "HKLM\\Software\\Where", "/v", name, "/t", "REG_DWORD", "/d", "1"}, rootPath(),
                            fromEnvironment);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Where", name).rc, ERROR_SUCCESS);
  }
}

TEST_F(CvregToolTest, FailuresExitWithOneAndSayWhy) {
  // The key and its value must be there, so that the rows asking for the value Missing fail on the
  // value and not on the key.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Tool", "Count", 1), ERROR_SUCCESS);
  // The message is searched for anywhere in the error text, so a row holds just the part that
  // matters. 4294967296 is 2 to the power of 32, the first number that no longer fits a REG_DWORD,
  // and 0g has a second character that is no hex digit.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"query", "HKLM\\Software\\Missing"}, "The system cannot find the file specified."},
      {{"query", "HKLM\\Software\\Tool", "/v", "Missing"}, "The system cannot find the file specified."},
      {{"delete", "HKLM\\Software\\Missing", "/f"}, "The system cannot find the file specified."},
      {{"delete", "HKLM\\Software\\Tool", "/v", "Missing", "/f"}, "The system cannot find the file specified."},
      {{"delete", "HKLM", "/f"}, "Access is denied."},
      {{"add", "HKLM\\Software\\Tool", "/v", "x", "/t", "REG_FOO"}, "Unknown type REG_FOO"},
      {{"add", "HKLM\\Software\\Tool", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"}, "not a 32-bit number"},
      {{"add", "HKLM\\Software\\Tool", "/v", "x", "/t", "REG_BINARY", "/d", "0g"}, "not hex data"},
      {{"add", "HKLM\\Software\\Tool", "/v", "x", "/ve"}, "only one of"},
      {{"query", "HKEY_NOWHERE\\Software"}, "does not start with HKLM"},
      {{"query", "HKLM\\Software\\Tool", "/q"}, "Unknown option /q"},
      {{"frobnicate"}, "Unknown command"},
      {{}, "No command"},
      {{"import", "/nonexistent/file.reg"}, "The system cannot find the file specified."},
      {{"export", "HKLM\\Software\\Missing", "never-written.reg"}, "The system cannot find the file specified."},
      // A shortened path copied from a text: no key named "..." is made.
      {{"add", "HKLM\\Software\\...\\Tool", "/v", "Port", "/t", "REG_DWORD", "/d", "3030", "/f"},
       "\"...\" is no key name"},
      {{"delete", "HKLM\\Software\\..\\Tool", "/f"}, "\"..\" is no key name"},
      {{"query", "HKLM\\Software\\.\\Tool"}, "\".\" is no key name"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ToolResult r = cvreg(c.args);
    EXPECT_EQ(r.exitCode, 1);
    // A search backwards from position 0 can match only at the very start, so the error text has
    // to begin with the prefix.
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Count must have outlived all the refused commands, among them the delete whose path reaches
  // Tool by way of "..".
  DWORD v = 0;
  EXPECT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Tool", "Count", v), ERROR_SUCCESS);
  // The refused add must not have made the "..." key on its way down the path.
  HKEY elided = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\...", 0, KEY_READ, &elided), ERROR_FILE_NOT_FOUND);
}

// An account outside the store's group (a colleague on the service account's state
// root) is refused a query with the words of a read, not of a write: whose store it is
// and that its group reads it. Only as root (the tool runs as nobody).
TEST_F(CvregToolTest, AReadRefusedByTheStoresModesSaysItMayNotRead) {
  // Writing a value first makes sure that there is a store for the other account to be refused.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Tool", "Count", 1), ERROR_SUCCESS);
  const std::optional<std::string> prefix = plat::testing::unprivilegedPrefix();
  if (!prefix || ::geteuid() != 0) GTEST_SKIP() << "root and setpriv are needed to run cvreg as another account";
  const std::string store = rootPath() + "/registry.db";
  // Others may enter the folder, so the tool gets as far as the store; what stops it is the 0640
  // on the files, which leaves others without any right.
  ASSERT_EQ(::chmod(rootPath().c_str(), 0755), 0);
  // SQLite keeps its write-ahead log and shared memory beside the database under these endings.
  // They need not be there at a given moment, hence the check before each chmod().
  for (const char* end : {"", "-wal", "-shm"})
    if (plat::testing::pathExists(store + end)) {
      ASSERT_EQ(::chmod((store + end).c_str(), 0640), 0);
    }
  std::string out;
  // The command goes through a shell, so the paths are quoted, and 2>&1 brings the error text into
  // out together with the normal output.
  EXPECT_EQ(plat::testing::run(*prefix + plat::testing::shellQuoted(plat::testing::binPath("cvreg")) + " --root " +
                                   plat::testing::shellQuoted(rootPath()) + " query 'HKLM\\Software\\Tool' 2>&1",
                               &out),
            1);
  // This process made the store, so the name of its own account is the owner the message has to
  // give.
  const std::string owner = ::getpwuid(::geteuid())->pw_name;
  EXPECT_NE(out.find("(this account may not read the settings store " + store + ", which is " + owner +
                     "'s: run cvreg as an account in its group "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("may not write"), std::string::npos) << out;
  // The folder goes back to its owner alone, as the fixture had it.
  ASSERT_EQ(::chmod(rootPath().c_str(), 0700), 0);
}

// An account that may read the settings store but not write it (an administrator on
// the service account's state root) is refused a write with whose store it is and how
// to write it. As root the tool runs as nobody on a store others may read; otherwise
// the store and its folder are made read-only to their owner.
TEST_F(CvregToolTest, AWriteRefusedByTheStoresModesNamesItsOwner) {
  // The 1 written here is what must still be there at the end; the tool below tries to make it 2.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Tool", "Count", 1), ERROR_SUCCESS);
  const std::optional<std::string> prefix = plat::testing::unprivilegedPrefix();
  if (!prefix) GTEST_SKIP() << "setpriv is needed to run cvreg as an account that is not root";
  const std::string store = rootPath() + "/registry.db";
  const bool asRoot = ::geteuid() == 0;
  // The root is a folder of its own in the temporary folder (mkdtemp, 0700).
  ASSERT_EQ(::chmod(rootPath().c_str(), asRoot ? 0755 : 0555), 0);
  // The companion files get the same mode as the database, so that the tool finds all the files
  // readable and none of them writable.
  for (const char* end : {"", "-wal", "-shm"})
    if (plat::testing::pathExists(store + end)) {
      ASSERT_EQ(::chmod((store + end).c_str(), asRoot ? 0644 : 0444), 0);
    }
  std::string out;
  EXPECT_EQ(plat::testing::run(*prefix + plat::testing::shellQuoted(plat::testing::binPath("cvreg")) + " --root " +
                                   plat::testing::shellQuoted(rootPath()) +
                                   " add 'HKLM\\Software\\Tool' /v Count /t REG_DWORD /d 2 /f 2>&1",
                               &out),
            1);
  const std::string owner = ::getpwuid(::geteuid())->pw_name;
  // The advice is compared as well as the cause: the owner's name has to appear both as whose
  // store it is and in the runuser example.
  EXPECT_NE(out.find("Access is denied. (this account may not write the settings store " + store + ", which is " +
                     owner + "'s: run cvreg as that account, e.g. runuser -u " + owner + " -- cvreg ..., or as root)"),
            std::string::npos)
      << out;
  // The modes are put back before the last read, because this process works on the same files and
  // must find them as it left them.
  ASSERT_EQ(::chmod(rootPath().c_str(), 0700), 0);
  for (const char* end : {"", "-wal", "-shm"})
    if (plat::testing::pathExists(store + end)) ::chmod((store + end).c_str(), 0640);
  DWORD v = 0;
  EXPECT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Tool", "Count", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
}

// A state root that is not there and that this account cannot make (the installed
// server's /var/lib/corvane before its package made it, for the service account) is
// named, with the cause, for every command that needs the store (before, only "An I/O
// operation initiated by the registry failed unrecoverably"). As root the tool runs as
// nobody; the folder above the root is read-only.
TEST_F(CvregToolTest, AMissingStateRootIsNamedWithTheCause) {
  const std::optional<std::string> prefix = plat::testing::unprivilegedPrefix();
  if (!prefix) GTEST_SKIP() << "setpriv is needed to run cvreg as an account that is not root";
  TempDir parent;
  const std::string missing = parent.path() + "/no-such-root";
  // The .reg file lies in a second folder, since the first one is closed to new entries below.
  TempDir files;
  const std::string reg = files.path() + "/in.reg";
  ASSERT_EQ(plat::writeFileAtomic(reg, "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\A]\n",
                                  0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  // The folder and the file (0644) are open to the other account, so an import cannot fail on its
  // input before it comes to the state root.
  ASSERT_EQ(::chmod(files.path().c_str(), 0755), 0);
  // Without the write bit no entry can be made in the folder, so the tool cannot create the root.
  // This would not hold back root itself, which is why the tool runs behind the prefix.
  ASSERT_EQ(::chmod(parent.path().c_str(), 0555), 0);
  const std::vector<std::string> commands = {
      "add 'HKLM\\Software\\A' /v Port /t REG_DWORD /d 1 /f",
      "import " + plat::testing::shellQuoted(reg),
      "import " + plat::testing::shellQuoted(reg) + " /keep",
  };
  for (const std::string& args : commands) {
    SCOPED_TRACE(args);
    std::string out;
    EXPECT_EQ(plat::testing::run(*prefix + plat::testing::shellQuoted(plat::testing::binPath("cvreg")) + " --root " +
                                     plat::testing::shellQuoted(missing) + " " + args + " 2>&1",
                                 &out),
              1);
    EXPECT_NE(out.find("the state root " + missing + " cannot be used: No such file or directory"), std::string::npos)
        << out;
  }
  ::chmod(parent.path().c_str(), 0700);
  // None of the three commands may have left a root behind.
  EXPECT_FALSE(plat::testing::pathExists(missing));
}

// import /keep adds what is missing and leaves every value that is set as it is (the
// installed server's preparation step imports first-run.reg so at every start, after an
// administrator may have set ServerPort); a file with a deletion is refused whole.
TEST_F(CvregToolTest, ImportKeepAddsOnlyWhatIsMissing) {
  // 4040 differs from the file's 0xbd6, which is 3030, so the number read back tells which of the
  // two won.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Keep", "ServerPort", 4040), ERROR_SUCCESS);
  TempDir files;
  const std::string reg = files.path() + "/defaults.reg";
  // The file mixes the three cases: ServerPort is set already, EventLogLevel is missing, and
  // CanCreate is a key without values, which has to be made all the same.
  ASSERT_EQ(plat::writeFileAtomic(reg,
                                  "Windows Registry Editor Version 5.00\n"
                                  "[HKEY_LOCAL_MACHINE\\Software\\Keep]\n"
                                  "\"ServerPort\"=dword:00000bd6\n"
                                  "\"EventLogLevel\"=dword:00000002\n"
                                  "[HKEY_LOCAL_MACHINE\\Software\\Keep\\CanCreate]\n",
                                  0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  ToolResult r = cvreg({"import", reg, "/keep"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  DWORD v = 0;
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Keep", "ServerPort", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 4040u);
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Keep", "EventLogLevel", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(Key(HKEY_LOCAL_MACHINE, "Software\\Keep\\CanCreate", KEY_READ, false).rc(), ERROR_SUCCESS);
  // Without /keep the file's value wins, as before.
  r = cvreg({"import", reg});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Keep", "ServerPort", v), ERROR_SUCCESS);
  EXPECT_EQ(v, 0xbd6u);

  // The addition stands before the deletion on purpose of the check below: if the tool applied
  // entries while reading, Added would be in the store by the time the fourth line is refused.
  ASSERT_EQ(plat::writeFileAtomic(reg,
                                  "Windows Registry Editor Version 5.00\n"
                                  "[HKEY_LOCAL_MACHINE\\Software\\Keep]\n"
                                  "\"Added\"=dword:00000001\n"
                                  "\"ServerPort\"=-\n",
                                  0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  r = cvreg({"import", reg, "/keep"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("line 4: a deletion"), std::string::npos) << r.err;
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Keep", "Added").rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Keep", "ServerPort").rc, ERROR_SUCCESS);
}

// Goes from the narrowest delete to the widest on one key: a named value, the default value, all
// values, then the key with its subkeys. Each step is checked against what the one before left, so
// the order cannot be changed freely.
TEST_F(CvregToolTest, DeleteRemovesAValueTheDefaultAllValuesOrTheTree) {
  const char* key = "Software\\Doomed";
  for (const char* name : {"a", "b", ""}) ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, key, name, 1), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Doomed\\Sub", "s", 1), ERROR_SUCCESS);
  // Gives false for a missing key as well as for a missing value, so the end of the key itself is
  // checked by opening it.
  auto has = [&](const char* sub, const char* name) {
    return getValue(HKEY_LOCAL_MACHINE, sub, name).rc == ERROR_SUCCESS;
  };

  // The value was set as "a" and is deleted as "A", since names are matched without regard to
  // case.
  EXPECT_EQ(cvreg({"delete", "HKLM\\Software\\Doomed", "/v", "A", "/f"}).exitCode, 0);
  EXPECT_FALSE(has(key, "a"));
  EXPECT_TRUE(has(key, "b"));
  // This delete goes without /f and must still finish with 0.
  EXPECT_EQ(cvreg({"delete", "HKLM\\Software\\Doomed", "/ve"}).exitCode, 0);
  EXPECT_FALSE(has(key, ""));
  EXPECT_TRUE(has(key, "b"));
  // All values of the key go, but its subkeys stay with theirs, as the check on Sub shows.
  EXPECT_EQ(cvreg({"delete", "HKLM\\Software\\Doomed", "/va", "/f"}).exitCode, 0);
  EXPECT_FALSE(has(key, "b"));
  EXPECT_TRUE(has("Software\\Doomed\\Sub", "s"));
  EXPECT_EQ(cvreg({"delete", "HKLM\\Software\\Doomed", "/f"}).exitCode, 0);
  EXPECT_EQ(Key(HKEY_LOCAL_MACHINE, key, KEY_READ, false).rc(), ERROR_FILE_NOT_FOUND);
}

// "-" is standard output for export and standard input for import: the export prints
// only the .reg text (what regExport gives) and makes no file named "-" in the folder
// the tool runs in; the import takes the same text back from a pipe-like input.
TEST_F(CvregToolTest, ADashIsStandardOutputForExportAndStandardInputForImport) {
  ASSERT_EQ(plat::regSetString(HKEY_LOCAL_MACHINE, "Software\\Dash", "Server", "db.example.org"), ERROR_SUCCESS);
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Dash", "Port", 5432), ERROR_SUCCESS);
  // The text is taken in this process while the key is still there, as the measure for what the
  // tool prints.
  std::string expected;
  ASSERT_EQ(plat::regExport("HKLM\\Software\\Dash", expected), ERROR_SUCCESS);
  TempDir work;
  // The tool gets an empty input and runs in a folder of its own, so a file named "-" could only
  // have been made by it.
  ToolResult r = runCvreg({"export", "HKLM\\Software\\Dash", "-"}, rootPath(), false, "/dev/null", work.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(::access((work.path() + "/-").c_str(), F_OK), -1) << "a file named - was written";

  // The key is removed so that the port read at the end can come from the import alone.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Dash"), ERROR_SUCCESS);
  const std::string saved = work.path() + "/saved.reg";
  ASSERT_EQ(plat::writeFileAtomic(saved, r.out, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure), 0);
  // The saved export becomes the tool's standard input, while "-" stays the only file argument.
  r = runCvreg({"import", "-"}, rootPath(), false, saved, work.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  DWORD port = 0;
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Dash", "Port", port), ERROR_SUCCESS);
  EXPECT_EQ(port, 5432u);
}

TEST_F(CvregToolTest, ImportsARegFileAndExportsTheSameValuesBack) {
  TempDir files;
  const std::string in = files.path() + "/in.reg", out = files.path() + "/out.reg";
  // Hand-written: CRLF, a comment, a continued hex list, a lower-case hive abbreviation.
  ASSERT_EQ(plat::writeFileAtomic(in,
                                  "Windows Registry Editor Version 5.00\r\n"
                                  "\r\n"
                                  "; imported by the tool\r\n"
                                  "[hklm\\Software\\Imported]\r\n"
                                  "\"Server\"=\"db.example.org\"\r\n"
                                  "\"Port\"=dword:00001538\r\n"
                                  "\"Hosts\"=hex(7):61,00,00,00,\\\r\n"
                                  "  62,00,00,00,00,00\r\n"
                                  "[HKEY_LOCAL_MACHINE\\Software\\Imported\\Child]\r\n"
                                  "@=\"x\"\r\n",
                                  0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  ToolResult r = cvreg({"import", in});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  DWORD port = 0;
  // dword data in a .reg file is hexadecimal without a prefix: 00001538 is 5432.
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Imported", "Port", port), ERROR_SUCCESS);
  EXPECT_EQ(port, 5432u);
  // The two parts of the hex list are joined at the backslash and give 61 00, 00 00, 62 00, 00 00,
  // 00 00: in UTF-16 an a, a null, a b and two nulls.
  EXPECT_EQ(getValue(HKEY_LOCAL_MACHINE, "Software\\Imported", "Hosts"), value(REG_MULTI_SZ, utf16(u"a\0b\0\0"sv)));

  r = cvreg({"export", "HKLM\\Software\\Imported", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string text;
  ASSERT_EQ(plat::readFile(out, text), 0);
  // The values are the same but the form is the tool's own: line feeds alone, no comment, the
  // hive's full name, the hex list on one line and an empty line after each key.
  EXPECT_EQ(text,
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Imported]\n"
            "\"Server\"=\"db.example.org\"\n"
            "\"Port\"=dword:00001538\n"
            "\"Hosts\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Imported\\Child]\n"
            "@=\"x\"\n"
            "\n");

  // A file with a syntax error changes nothing and names the line.
  ASSERT_EQ(plat::writeFileAtomic(in,
                                  "Windows Registry Editor Version 5.00\n"
                                  "[HKEY_LOCAL_MACHINE\\Software\\Imported]\n"
                                  "\"Port\"=dword:1\n"
                                  "\"Bad\"=dword:nope\n",
                                  0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  r = cvreg({"import", in});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("line 4"), std::string::npos) << r.err;
  // The file sets Port to 1 before its faulty line, so the old 5432 shows that nothing of it was
  // kept.
  ASSERT_EQ(plat::regGetDword(HKEY_LOCAL_MACHINE, "Software\\Imported", "Port", port), ERROR_SUCCESS);
  EXPECT_EQ(port, 5432u);

  // A key name with a carriage return is refused on import, as export would refuse it,
  // so the keys above it stay exportable.
  ASSERT_EQ(plat::writeFileAtomic(in,
                                  "Windows Registry Editor Version 5.00\n"
                                  "[HKEY_LOCAL_MACHINE\\Software\\Imported\\A\rB]\n"
                                  "\"V\"=dword:1\n",
                                  0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure),
            0);
  r = cvreg({"import", in});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line break"), std::string::npos) << r.err;
  // Exports the whole of Software, above the refused key, which would fail had a name with a
  // carriage return got into the store.
  r = cvreg({"export", "HKLM\\Software", out});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(CvregToolTest, AnUncommittedTransactionIsInvisibleToTheTool) {
  // The key is stored before the transaction begins, so the first query fails on the value and not
  // on a missing key.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Pending", "old", 1), ERROR_SUCCESS);
  plat::RegistryTransaction txn;
  ASSERT_EQ(txn.result(), ERROR_SUCCESS);
  // The write does not name the transaction; it belongs to it because it is made while txn is
  // open. The tool has its own connection and sees it only after the commit.
  ASSERT_EQ(plat::regSetDword(HKEY_LOCAL_MACHINE, "Software\\Pending", "new", 2), ERROR_SUCCESS);
  ToolResult r = cvreg({"query", "HKLM\\Software\\Pending", "/v", "new"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  ASSERT_EQ(txn.commit(), ERROR_SUCCESS);
  r = cvreg({"query", "HKLM\\Software\\Pending", "/v", "new"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("    new    REG_DWORD    0x2"), std::string::npos) << r.out;
}

// Looks only for the names of the commands and of --root, so the wording of the help may change;
// it has to come on standard output with exit code 0.
TEST_F(CvregToolTest, HelpDescribesTheCommands) {
  for (const char* flag : {"-h", "--help"}) {
    ToolResult r = cvreg({flag});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* command : {"query", "add", "delete", "import", "export", "--root"})
      EXPECT_NE(r.out.find(command), std::string::npos) << command;
  }
}

}  // namespace
